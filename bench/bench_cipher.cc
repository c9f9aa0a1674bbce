// Ciphers 1 (AES-256-GCM) and 2 (ChaCha20-Poly1305).
//
// The raw rows call OpenSSL's EVP AEAD interface directly on the corpus
// cut into the pieces the encryption stage cuts (the cipher's buffer, at
// most 65,535 bytes): a fresh 12-byte nonce, the update, the final and the
// 16-byte tag per piece, key set up once. The plug-in rows call the
// cipher's Encode and Decode, including the copy into its input buffer.
// The plug-in-direct rows hand the cipher the caller's bytes in place: what
// the stages could do for a piece that lies whole in one block. Packing
// and unpacking with the cipher are measured against the raw rows.
//
// Compression and cipher together are measured against the two measured
// alone on the same data, one after the other: every block through the
// codec, then the compressed bytes through the cipher in its pieces.
#include <openssl/evp.h>

#include <array>
#include <cstring>
#include <map>
#include <mutex>

#include "bench/bench_codec.h"
#include "bench/bench_common.h"

namespace qcbench {
namespace {

struct CipherInfo {
  const char* name;
  uint16_t algorithm;
  const EVP_CIPHER* (*evp)();
};
const CipherInfo kCiphers[] = {
    {"aes256gcm", kAesGcm, EVP_aes_256_gcm},
    {"chacha20poly1305", kChaCha, EVP_chacha20_poly1305},
};

uint32_t CipherPieceSize(uint16_t algorithm) {
  static std::map<uint16_t, uint32_t> sizes;
  static std::mutex mutex;
  std::lock_guard<std::mutex> lock(mutex);
  auto it = sizes.find(algorithm);
  if (it != sizes.end()) return it->second;
  QEnDecComponent c;
  QEnDec* cipher = nullptr;
  uint32_t capacity = 0;
  if (c.Initialize(QString("ENC"), algorithm) != 0 && c.AllocateEnDec(&cipher) == 0) {
    unsigned char* input = nullptr;
    cipher->Open(CODEC_MODE_PACK, KeyText());
    cipher->GetInputBuffer(&input, &capacity);
    cipher->Close();
    c.FreeEnDec(cipher);
  }
  return sizes[algorithm] = PieceSize(capacity);
}

// An EVP AEAD context with its key set once; one call per piece.
class RawAead {
 public:
  RawAead(const EVP_CIPHER* cipher, bool encrypt) : encrypt(encrypt) {
    ctx = EVP_CIPHER_CTX_new();
    unsigned char key[32];
    for (int i = 0; i < 32; ++i) key[i] = static_cast<unsigned char>(i * 7 + 1);
    if (encrypt) {
      EVP_EncryptInit_ex(ctx, cipher, nullptr, key, nullptr);
    } else {
      EVP_DecryptInit_ex(ctx, cipher, nullptr, key, nullptr);
    }
  }
  ~RawAead() { EVP_CIPHER_CTX_free(ctx); }
  RawAead(const RawAead&) = delete;
  RawAead& operator=(const RawAead&) = delete;

  // Encrypts n bytes to out and the tag to tag; the nonce from counter.
  bool Seal(uint64_t counter, const unsigned char* in, int n, unsigned char* out,
            unsigned char tag[16]) {
    unsigned char nonce[12] = {};
    std::memcpy(nonce, &counter, sizeof counter);
    int len = 0, fin = 0;
    return EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce) == 1 &&
           EVP_EncryptUpdate(ctx, out, &len, in, n) == 1 &&
           EVP_EncryptFinal_ex(ctx, out + len, &fin) == 1 &&
           EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, tag) == 1;
  }
  bool Open(uint64_t counter, const unsigned char* in, int n, unsigned char* out,
            const unsigned char tag[16]) {
    unsigned char nonce[12] = {};
    std::memcpy(nonce, &counter, sizeof counter);
    int len = 0, fin = 0;
    return EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce) == 1 &&
           EVP_DecryptUpdate(ctx, out, &len, in, n) == 1 &&
           EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, const_cast<unsigned char*>(tag)) == 1 &&
           EVP_DecryptFinal_ex(ctx, out + len, &fin) == 1;
  }

 private:
  EVP_CIPHER_CTX* ctx;
  bool encrypt;
};

void BM_RawSeal(benchmark::State& state, const CipherInfo& c) {
  Bytes* source = CorpusOrSkip(state, "mixed");
  if (source == nullptr) return;
  const uint32_t piece = CipherPieceSize(c.algorithm);
  RawAead aead(c.evp(), true);
  Bytes out(piece + 64);
  unsigned char tag[16];
  uint64_t counter = 0;
  bool ok = true;
  for (auto _ : state) {
    for (uint64_t at = 0; at < source->size(); at += piece) {
      int n = static_cast<int>(std::min<uint64_t>(piece, source->size() - at));
      ok &= aead.Seal(++counter, source->data() + at, n, out.data(), tag);
    }
  }
  if (!ok) state.SkipWithError("EVP encryption failed");
  ReportBytes(state, source->size(), 0);
}

void BM_RawOpen(benchmark::State& state, const CipherInfo& c) {
  Bytes* source = CorpusOrSkip(state, "mixed");
  if (source == nullptr) return;
  const uint32_t piece = CipherPieceSize(c.algorithm);
  // The corpus sealed piece by piece, with the tags apart; made once.
  struct Sealed {
    Bytes bytes;
    std::vector<std::array<unsigned char, 16>> tags;
  };
  static std::map<uint16_t, Sealed> cache;
  Sealed& s = cache[c.algorithm];
  if (s.tags.empty()) {
    s.bytes.resize(source->size());
    RawAead seal(c.evp(), true);
    uint64_t counter = 0;
    for (uint64_t at = 0; at < source->size(); at += piece) {
      int n = static_cast<int>(std::min<uint64_t>(piece, source->size() - at));
      s.tags.emplace_back();
      seal.Seal(++counter, source->data() + at, n, s.bytes.data() + at, s.tags.back().data());
    }
  }
  Bytes& sealed = s.bytes;
  auto& tags = s.tags;
  RawAead aead(c.evp(), false);
  Bytes out(piece + 64);
  bool ok = true;
  for (auto _ : state) {
    uint64_t counter = 0;
    for (uint64_t at = 0; at < source->size(); at += piece) {
      int n = static_cast<int>(std::min<uint64_t>(piece, source->size() - at));
      ok &= aead.Open(counter + 1, sealed.data() + at, n, out.data(), tags[counter].data());
      ++counter;
    }
  }
  if (!ok) state.SkipWithError("EVP decryption failed");
  ReportBytes(state, source->size(), 0);
}

// direct: Encode reads the caller's bytes in place instead of a copy in
// its input buffer (the built-in ciphers read wherever plainData points).
void BM_PlugInSeal(benchmark::State& state, const CipherInfo& c, bool direct) {
  Bytes* source = CorpusOrSkip(state, "mixed");
  if (source == nullptr) return;
  auto h = OpenCipherOrSkip(state, c.algorithm, CODEC_MODE_PACK);
  if (!h) return;
  const uint32_t piece = PieceSize(h->capacity);
  uint64_t packed = 0;
  for (auto _ : state) {
    packed = 0;
    for (uint64_t at = 0; at < source->size(); at += piece) {
      uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(piece, source->size() - at));
      unsigned char* plain = source->data() + at;
      if (!direct) plain = static_cast<unsigned char*>(std::memcpy(h->input, plain, n));
      QC_CODEC_DATA io = {n, plain, 0, nullptr};
      h->cipher->Encode(&io);
      packed += io.packedLength;
    }
  }
  ReportBytes(state, source->size(), packed);
}

// A source sealed by the cipher plug-in in its pieces, made once.
const BlockSet* SealedPiecesOrSkip(benchmark::State& state, const Bytes& source,
                                   uint16_t algorithm) {
  using Key = std::pair<const void*, uint16_t>;
  static std::map<Key, std::unique_ptr<BlockSet>> cache;
  static std::mutex mutex;
  std::lock_guard<std::mutex> lock(mutex);
  Key key{source.data(), algorithm};
  auto it = cache.find(key);
  if (it != cache.end()) return it->second.get();
  auto h = OpenCipherOrSkip(state, algorithm, CODEC_MODE_PACK);
  if (!h) return nullptr;
  auto set = std::make_unique<BlockSet>();
  set->pieceSize = PieceSize(h->capacity);
  set->plainLength = source.size();
  for (uint64_t at = 0; at < source.size(); at += set->pieceSize) {
    uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(set->pieceSize, source.size() - at));
    std::memcpy(h->input, source.data() + at, n);
    QC_CODEC_DATA io = {n, h->input, 0, nullptr};
    if (h->cipher->Encode(&io) != 0 || io.packedData == nullptr) {
      state.SkipWithError("cipher plug-in Encode failed");
      return nullptr;
    }
    set->blocks.push_back({set->arena.size(), io.packedLength, n});
    set->arena.insert(set->arena.end(), io.packedData, io.packedData + io.packedLength);
  }
  return cache.emplace(key, std::move(set)).first->second.get();
}

// Decodes every piece of a sealed set (from a copy in the cipher's input
// buffer, or in place when direct); the plain bytes restored, or ~0 on a
// failure.
uint64_t OpenAll(CipherHandle* h, const BlockSet& set, bool direct) {
  uint64_t plain = 0;
  for (const PackedBlock& b : set.blocks) {
    unsigned char* packed = const_cast<unsigned char*>(set.arena.data()) + b.offset;
    if (!direct) packed = static_cast<unsigned char*>(std::memcpy(h->input, packed, b.packedLength));
    QC_CODEC_DATA io = {0, nullptr, static_cast<uint32_t>(b.packedLength), packed};
    if (h->cipher->Decode(&io) != 0) return ~0ull;
    plain += io.plainLength;
  }
  return plain;
}

// The first piece opened once, untimed: the key of the pieces' salt is
// derived (scrypt) on first sight and kept.
bool WarmUp(CipherHandle* h, const BlockSet& set) {
  if (set.blocks.empty()) return true;
  const PackedBlock& b = set.blocks.front();
  std::memcpy(h->input, set.arena.data() + b.offset, b.packedLength);
  QC_CODEC_DATA io = {0, nullptr, static_cast<uint32_t>(b.packedLength), h->input};
  return h->cipher->Decode(&io) == 0;
}

void BM_PlugInOpen(benchmark::State& state, const CipherInfo& c, bool direct) {
  Bytes* source = CorpusOrSkip(state, "mixed");
  if (source == nullptr) return;
  const BlockSet* set = SealedPiecesOrSkip(state, *source, c.algorithm);
  if (set == nullptr) return;
  auto h = OpenCipherOrSkip(state, c.algorithm, CODEC_MODE_UNPACK);
  if (!h) return;
  if (!WarmUp(h.get(), *set)) {
    state.SkipWithError("cipher plug-in Decode failed");
    return;
  }
  uint64_t plain = 0;
  for (auto _ : state) plain = OpenAll(h.get(), *set, direct);
  if (plain != set->plainLength) state.SkipWithError("cipher plug-in Decode failed");
  ReportBytes(state, source->size(), set->arena.size());
}

// compressed: zstd level 3 before the cipher.
void BM_PackCipher(benchmark::State& state, const CipherInfo& c, bool compressed) {
  Bytes* source = CorpusOrSkip(state, "mixed");
  if (source == nullptr) return;
  SelectMethod(kZstd3.method, kZstd3.level);
  auto packer = MakePacker<CountingPacker>(state, compressed ? kFramed : 0, c.algorithm);
  if (!packer) return;
  for (auto _ : state) {
    PackStream(packer.get(), source->data(), source->size(), MiB, QCStreamIdOf("BNCH"));
  }
  benchmark::DoNotOptimize(packer->lastByte);
  ReportBytes(state, source->size(), packer->bytes / std::max<uint64_t>(state.iterations(), 1));
}

void BM_UnpackCipher(benchmark::State& state, const CipherInfo& c, bool compressed) {
  Bytes* source = CorpusOrSkip(state, "mixed");
  if (source == nullptr) return;
  const Recording* rec = RecordingOrSkip(state, *source, compressed ? kFramed : 0, c.algorithm,
                                         kZstd3.method, kZstd3.level);
  if (rec == nullptr) return;
  CountingUnpacker unpacker;
  unpacker.InitQCStreamUnpacker();
  for (auto _ : state) Replay(*rec, &unpacker);
  benchmark::DoNotOptimize(unpacker.lastByte);
  if (unpacker.damage != 0) state.SkipWithError("damage reported while unpacking");
  ReportBytes(state, rec->plainLength, rec->bytes.size());
}

// The compressed frames of the corpus (plug-in output) laid end to end:
// what the cipher sees when both run, less the 24-byte frame headers.
Bytes& CompressedStream(const BlockSet& blocks) {
  static Bytes stream(blocks.arena);
  return stream;
}

// Codec alone, then cipher alone, over the same data, one after the other.
void BM_CodecThenCipher(benchmark::State& state, const CipherInfo& c) {
  Bytes* source = CorpusOrSkip(state, "mixed");
  if (source == nullptr) return;
  const BlockSet* frames = CompressedBlocksOrSkip(state, *source, kZstd3, false);
  if (frames == nullptr) return;
  SelectMethod(kZstd3.method, kZstd3.level);
  auto codec = OpenCodecOrSkip(state, CODEC_MODE_PACK);
  auto cipher = codec ? OpenCipherOrSkip(state, c.algorithm, CODEC_MODE_PACK) : nullptr;
  if (!cipher) return;
  const uint32_t piece = CodecPieceSize();
  const uint32_t cipherPiece = PieceSize(cipher->capacity);
  Bytes compressed(frames->arena.size() + frames->blocks.size() * 64);
  for (auto _ : state) {
    uint64_t used = 0;
    for (uint64_t at = 0; at < source->size(); at += piece) {
      uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(piece, source->size() - at));
      std::memcpy(codec->input, source->data() + at, n);
      QC_CODEC_DATA io = {n, codec->input, 0, nullptr};
      codec->codec->Encode(&io);
      uint32_t k = std::min<uint64_t>(io.packedLength, compressed.size() - used);
      std::memcpy(compressed.data() + used, io.packedData, k);
      used += k;
    }
    for (uint64_t at = 0; at < used; at += cipherPiece) {
      uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(cipherPiece, used - at));
      std::memcpy(cipher->input, compressed.data() + at, n);
      QC_CODEC_DATA io = {n, cipher->input, 0, nullptr};
      cipher->cipher->Encode(&io);
      benchmark::DoNotOptimize(io.packedData);
    }
  }
  ReportBytes(state, source->size(), frames->arena.size());
}

void BM_CipherThenCodec(benchmark::State& state, const CipherInfo& c) {
  Bytes* source = CorpusOrSkip(state, "mixed");
  if (source == nullptr) return;
  const BlockSet* frames = CompressedBlocksOrSkip(state, *source, kZstd3, false);
  if (frames == nullptr) return;
  const BlockSet* sealed = SealedPiecesOrSkip(state, CompressedStream(*frames), c.algorithm);
  if (sealed == nullptr) return;
  auto codec = OpenCodecOrSkip(state, CODEC_MODE_UNPACK);
  auto cipher = codec ? OpenCipherOrSkip(state, c.algorithm, CODEC_MODE_UNPACK) : nullptr;
  if (!cipher) return;
  if (!WarmUp(cipher.get(), *sealed)) {
    state.SkipWithError("cipher plug-in Decode failed");
    return;
  }
  Bytes opened(sealed->plainLength);
  uint64_t plain = 0;
  for (auto _ : state) {
    uint64_t used = 0;
    for (const PackedBlock& b : sealed->blocks) {
      std::memcpy(cipher->input, sealed->arena.data() + b.offset, b.packedLength);
      QC_CODEC_DATA io = {0, nullptr, static_cast<uint32_t>(b.packedLength), cipher->input};
      cipher->cipher->Decode(&io);
      uint32_t k = std::min<uint64_t>(io.plainLength, opened.size() - used);
      std::memcpy(opened.data() + used, io.plainData, k);
      used += k;
    }
    plain = 0;
    for (const PackedBlock& b : frames->blocks) {
      std::memcpy(codec->input, opened.data() + b.offset, b.packedLength);
      QC_CODEC_DATA io = {0, nullptr, static_cast<uint32_t>(b.packedLength), codec->input};
      codec->codec->Decode(&io);
      plain += io.plainLength;
    }
  }
  if (plain != source->size()) state.SkipWithError("decrypt then decode restored a wrong size");
  ReportBytes(state, source->size(), sealed->arena.size());
}

}  // namespace

void RegisterCipherBenchmarks() {
  for (const CipherInfo& c : kCiphers) {
    const std::string n = c.name;
    auto reg = [](const std::string& name, auto fn, auto... args) {
      benchmark::RegisterBenchmark(name.c_str(), fn, args...);
    };
    reg("cipher/" + n + "/encode/raw/mixed", BM_RawSeal, c);
    reg("cipher/" + n + "/encode/plugin/mixed", BM_PlugInSeal, c, false);
    reg("cipher/" + n + "/encode/plugin-direct/mixed", BM_PlugInSeal, c, true);
    reg("cipher/" + n + "/decode/raw/mixed", BM_RawOpen, c);
    reg("cipher/" + n + "/decode/plugin/mixed", BM_PlugInOpen, c, false);
    reg("cipher/" + n + "/decode/plugin-direct/mixed", BM_PlugInOpen, c, true);
    reg("pack/" + n + "/mixed", BM_PackCipher, c, false);
    reg("unpack/" + n + "/mixed", BM_UnpackCipher, c, false);
    reg("ref/zstd3+" + n + "/encode/mixed", BM_CodecThenCipher, c);
    reg("ref/zstd3+" + n + "/decode/mixed", BM_CipherThenCodec, c);
    reg("pack/zstd3+" + n + "/mixed", BM_PackCipher, c, true);
    reg("unpack/zstd3+" + n + "/mixed", BM_UnpackCipher, c, true);
  }
}

}  // namespace qcbench
