// Ciphers 1 (AES-256-GCM) and 2 (ChaCha20-Poly1305), on the mixed corpus
// as the packer cuts it (1 MiB Adds, each in pieces of the cipher's
// buffer, at most 65,535 bytes), four ways in alternation:
//   raw            OpenSSL's EVP AEAD interface: per piece a fresh 12-byte
//                  nonce, the update, the final and the 16-byte tag; the
//                  key set up once
//   plugin         the cipher's Encode/Decode after the copy into its
//                  input buffer (the stages make that copy too)
//   plugin-direct  the same on the caller's bytes in place
//   pack / unpack  the corpus as one stream through a packer, or its
//                  recording replayed into an unpacker
// And compression with a cipher (zstd level 3 first) against the two
// alone: for each frame the codec's Encode, then the cipher's Encode of
// the frame (its 24-byte header and data), and back.
#include <openssl/evp.h>

#include <array>
#include <cstring>
#include <map>
#include <mutex>

#include "bench/bench_codec.h"
#include "bench/bench_common.h"

namespace qcbench {
namespace {

// Ties the two sides of each comparison together: algorithm selects the cipher plug-in and the
// packer's encryption, evp the OpenSSL cipher for the raw variant. Both must mean the same cipher,
// or the ratios compare different work.
struct CipherInfo {
  const char* name;
  uint16_t algorithm;
  const EVP_CIPHER* (*evp)();
};
const CipherInfo kCiphers[] = {
    {"aes256gcm", kAesGcm, EVP_aes_256_gcm},
    {"chacha20poly1305", kChaCha, EVP_chacha20_poly1305},
};

// An EVP AEAD context with its key set once; one call per piece.
class RawAead {
 public:
  // Sets cipher and key once, without a nonce, so Seal and Open only have to supply the nonce for
  // each piece. A context made for encryption serves Seal only, one made for decryption Open only.
  RawAead(const EVP_CIPHER* cipher, bool encrypt) : encrypt(encrypt) {
    ctx = EVP_CIPHER_CTX_new();
    unsigned char key[32];
    // A fixed key, the same in every instance, so that a decrypting context can open what another
    // instance sealed. The bytes run 1, 8, 15 and so on up to 31 * 7 + 1 = 218, which still fits
    // in a byte.
    for (int i = 0; i < 32; ++i) key[i] = static_cast<unsigned char>(i * 7 + 1);
    if (encrypt) {
      EVP_EncryptInit_ex(ctx, cipher, nullptr, key, nullptr);
    } else {
      EVP_DecryptInit_ex(ctx, cipher, nullptr, key, nullptr);
    }
  }
  ~RawAead() { EVP_CIPHER_CTX_free(ctx); }
  // The object owns ctx and frees it in the destructor; a copy would free it a second time.
  RawAead(const RawAead&) = delete;
  RawAead& operator=(const RawAead&) = delete;

  // Encrypts n bytes to out and the tag to tag; the nonce from counter.
  bool Seal(uint64_t counter, const unsigned char* in, int n, unsigned char* out,
            unsigned char tag[16]) {
    unsigned char nonce[12] = {};
    // The counter fills the first 8 nonce bytes in the machine's byte order and the last 4 stay
    // zero. Under one key a counter value must not be used for two pieces, so callers step it
    // before each Seal.
    std::memcpy(nonce, &counter, sizeof counter);
    int len = 0, fin = 0;
    // Null for cipher and key keeps those already set and changes only the nonce. The order is
    // fixed: the tag exists only after the final call. The && chain stops at the first step that
    // fails.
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
    // The expected tag must be set before the final call, because that call does the
    // authentication and fails on a mismatch. By then out already holds the decrypted bytes, so
    // they count only if the result is true.
    return EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce) == 1 &&
           EVP_DecryptUpdate(ctx, out, &len, in, n) == 1 &&
           EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, const_cast<unsigned char*>(tag)) == 1 &&
           EVP_DecryptFinal_ex(ctx, out + len, &fin) == 1;
  }

 private:
  EVP_CIPHER_CTX* ctx;
  bool encrypt;
};

// The corpus sealed by EVP in the pieces of each Add, the tags apart.
struct RawSealed {
  Bytes bytes;
  std::vector<std::array<unsigned char, 16>> tags;
};

const RawSealed& RawSealedCorpus(const CipherInfo& c, const Bytes& source, uint32_t piece) {
  static std::map<uint16_t, RawSealed> cache;
  static std::mutex mutex;
  std::lock_guard<std::mutex> lock(mutex);
  // Looks up by algorithm alone, so all callers must pass the same source and piece size for a
  // given cipher. An empty tag list marks an entry not yet filled. References to map elements stay
  // valid as other entries are added, so the result can be used after the lock is released.
  RawSealed& s = cache[c.algorithm];
  if (!s.tags.empty()) return s;
  // Both ciphers give as many bytes as they take, so each sealed piece sits at the offset of its
  // plain piece and needs no table of positions.
  s.bytes.resize(source.size());
  RawAead seal(c.evp(), true);
  uint64_t counter = 0;
  for (size_t a = 0; a < AddCount(source.size()); ++a) {
    ForEachPiece(source.size(), a, piece, [&](uint64_t at, uint32_t n) {
      s.tags.emplace_back();
      // The counter is raised first, so piece 0 is sealed with 1, piece 1 with 2. The reader must
      // use the tag's index plus one.
      seal.Seal(++counter, source.data() + at, int(n), s.bytes.data() + at, s.tags.back().data());
    });
  }
  return s;
}

// A source sealed by the cipher plug-in in the pieces of each Add, made once.
const BlockSet* SealedPiecesOrSkip(benchmark::State& state, const Bytes& source,
                                   uint16_t algorithm) {
  using Key = std::pair<const void*, uint16_t>;
  // The source counts by its address, so its buffer must stay alive and unchanged while entries
  // exist. The unique_ptr keeps each BlockSet at a fixed address for callers that hold the
  // pointer. Only complete sets are entered, so a failed attempt is made again on the next call.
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
  bool ok = true;
  for (size_t a = 0; a < AddCount(source.size()); ++a) {
    // Index of this Add's first block. The blocks of Add a run from addStart[a] up to, not
    // including, addStart[a + 1]: two Adds of 17 pieces each give 0, 17, 34.
    set->addStart.push_back(set->blocks.size());
    ForEachPiece(source.size(), a, set->pieceSize, [&](uint64_t at, uint32_t n) {
      std::memcpy(h->input, source.data() + at, n);
      QC_CODEC_DATA io = {n, h->input, 0, nullptr};
      ok &= h->cipher->Encode(&io) == 0 && io.packedData != nullptr;
      // Once ok is false it stays false, so no block is appended after a failure, though the
      // remaining pieces still pass through Encode.
      if (!ok) return;
      // The offset is the arena's size before the append. Blocks keep offsets rather than pointers
      // because the arena may move as it grows.
      set->blocks.push_back({set->arena.size(), io.packedLength, n});
      set->arena.insert(set->arena.end(), io.packedData, io.packedData + io.packedLength);
    });
  }
  // Closing entry, which gives the last Add an end like the others.
  set->addStart.push_back(set->blocks.size());
  if (!ok) {
    state.SkipWithError("cipher plug-in Encode failed");
    return nullptr;
  }
  return cache.emplace(key, std::move(set)).first->second.get();
}

// Decodes one sealed piece, from a copy in the cipher's buffer or in
// place; the plain bytes, or 0 on a failure.
uint32_t OpenPiece(CipherHandle* h, const Bytes& arena, const PackedBlock& b, bool direct) {
  // With direct set, Decode receives a pointer into the cached arena itself, which later passes
  // read again; otherwise it works on a fresh copy.
  unsigned char* packed = const_cast<unsigned char*>(arena.data()) + b.offset;
  if (!direct) packed = static_cast<unsigned char*>(std::memcpy(h->input, packed, b.packedLength));
  QC_CODEC_DATA io = {0, nullptr, static_cast<uint32_t>(b.packedLength), packed};
  // A piece that decodes to zero bytes looks the same as a failure, so this suits only pieces that
  // are never empty.
  return h->cipher->Decode(&io) == 0 ? io.plainLength : 0;
}

// Each variant takes an Add's index, handles that Add's bytes and returns its plain length, so all
// four are measured over the same data. The plug-in's own capacity sets the piece size for raw
// too.
void BM_Encrypt(benchmark::State& state, const CipherInfo& c) {
  Bytes* source = CorpusOrSkip(state, "mixed");
  if (source == nullptr) return;
  auto h = OpenCipherOrSkip(state, c.algorithm, CODEC_MODE_PACK);
  if (!h) return;
  auto packer = MakePacker<CountingPacker>(state, 0, c.algorithm);
  if (!packer) return;
  const uint32_t piece = PieceSize(h->capacity);
  RawAead aead(c.evp(), true);
  Bytes out(piece + 64);
  unsigned char tag[16];
  // The counter runs on over all Adds and repeats, so the raw variant never uses a nonce twice.
  uint64_t counter = 0, sink = 0;
  bool ok = true;
  unsigned char* base = source->data();
  const uint64_t size = source->size();
  // Shared body of the two plug-in variants, which differ only in whether the piece is first
  // copied into the plug-in's input buffer.
  auto plugin = [&](size_t a, bool direct) {
    ForEachPiece(size, a, piece, [&](uint64_t at, uint32_t n) {
      unsigned char* plain = base + at;
      if (!direct) plain = static_cast<unsigned char*>(std::memcpy(h->input, plain, n));
      QC_CODEC_DATA io = {n, plain, 0, nullptr};
      ok &= h->cipher->Encode(&io) == 0;
      sink += io.packedLength;
    });
    return AddLength(size, a);
  };
  std::vector<Variant> v = {
      {"raw",
       [&](size_t a) {
         ForEachPiece(size, a, piece, [&](uint64_t at, uint32_t n) {
           // Every piece overwrites the same out and tag; only the success of the call is kept.
           ok &= aead.Seal(++counter, base + at, int(n), out.data(), tag);
         });
         return AddLength(size, a);
       }},
      {"plugin", [&](size_t a) { return plugin(a, false); }},
      {"plugin-direct", [&](size_t a) { return plugin(a, true); }},
      {"pack",
       [&](size_t a) {
         // Add 0 opens a new stream, so each pass over the corpus is a stream of its own and the
         // Adds must come in ascending order.
         if (a == 0) StartStream(packer.get(), size, QCStreamIdOf("BNCH"));
         packer->Add(base + a * kAddSize, AddLength(size, a));
         return AddLength(size, a);
       }},
  };
  RunAlternating(state, v, AddCount(size),
                 {{"plugin", "raw"}, {"plugin-direct", "raw"}, {"pack", "raw"}, {"pack", "plugin"}});
  if (!ok) state.SkipWithError("encryption failed");
  benchmark::DoNotOptimize(sink);
}

// All sealed input is prepared before the timed run: the plug-in's pieces, the recorded stream and
// the EVP pieces. Each helper reports its own failure to state, so the early returns need no
// message.
void BM_Decrypt(benchmark::State& state, const CipherInfo& c) {
  Bytes* source = CorpusOrSkip(state, "mixed");
  if (source == nullptr) return;
  const BlockSet* set = SealedPiecesOrSkip(state, *source, c.algorithm);
  const Recording* rec =
      set ? RecordingOrSkip(state, *source, 0, c.algorithm, kZstd3.method, kZstd3.level) : nullptr;
  if (rec == nullptr) return;
  auto h = OpenCipherOrSkip(state, c.algorithm, CODEC_MODE_UNPACK);
  if (!h) return;
  // Untimed: the key of the pieces' salt is derived (scrypt) on first
  // sight and kept; that one-time cost is not what is measured here.
  if (!set->blocks.empty() && OpenPiece(h.get(), set->arena, set->blocks[0], false) == 0) {
    state.SkipWithError("cipher plug-in Decode failed");
    return;
  }
  // Taken from the sealed set, so that the raw pieces are cut exactly like the plug-in's.
  const uint32_t piece = set->pieceSize;
  const RawSealed& sealed = RawSealedCorpus(c, *source, piece);
  RawAead aead(c.evp(), false);
  Bytes out(piece + 64);
  CountingUnpacker unpacker;
  unpacker.InitQCStreamUnpacker();
  bool ok = true;
  // Position in sealed.tags, carried from one Add to the next. It is right only if the Adds are
  // visited in order from 0, where it is reset.
  size_t tagIndex = 0;
  const uint64_t size = source->size();
  auto plugin = [&](size_t a, bool direct) {
    uint64_t n = 0;
    for (size_t i = set->addStart[a]; i < set->addStart[a + 1]; ++i) {
      uint32_t k = OpenPiece(h.get(), set->arena, set->blocks[i], direct);
      ok &= k != 0;
      n += k;
    }
    return n;
  };
  std::vector<Variant> v = {
      {"raw",
       [&](size_t a) {
         if (a == 0) tagIndex = 0;
         ForEachPiece(size, a, piece, [&](uint64_t at, uint32_t n) {
           // Mirrors the sealing count: the piece with tag 0 was sealed with counter 1, hence the
           // plus one.
           ok &= aead.Open(tagIndex + 1, sealed.bytes.data() + at, int(n), out.data(),
                           sealed.tags[tagIndex].data());
           ++tagIndex;
         });
         return AddLength(size, a);
       }},
      {"plugin", [&](size_t a) { return plugin(a, false); }},
      {"plugin-direct", [&](size_t a) { return plugin(a, true); }},
      {"unpack",
       [&](size_t a) {
         // The unpacker's count grows over the whole run, so the difference is what it handed out
         // during this replay.
         uint64_t before = unpacker.bytes;
         ReplayAdd(*rec, a, &unpacker);
         return unpacker.bytes - before;
       }},
  };
  RunAlternating(state, v, AddCount(size),
                 {{"plugin", "raw"}, {"plugin-direct", "raw"}, {"unpack", "raw"}, {"unpack", "plugin"}});
  if (!ok) state.SkipWithError("decryption failed");
  // The count is never reset, so it must equal the corpus size times the iterations. A shortfall
  // shows lost data even where no damage was reported.
  if (unpacker.damage != 0 || unpacker.bytes != state.iterations() * size) {
    state.SkipWithError("the stream did not unpack whole");
  }
}

// The frames of the corpus (plug-in output, or the plain bytes of a piece
// that did not shrink) behind a 24-byte header each, sealed by the cipher
// plug-in: what the packer's encryption stage seals when both run.
struct SealedFrames {
  BlockSet pieces;              // one per frame, in Add order
  // Runs parallel to pieces.blocks: the same index means the same frame.
  std::vector<bool> compressed; // the frame holds codec output
};

const SealedFrames* SealedFramesOrSkip(benchmark::State& state, const Bytes& source,
                                       const BlockSet& frames, uint16_t algorithm) {
  // Keyed by algorithm alone, so source and frames must be the same on every call.
  static std::map<uint16_t, std::unique_ptr<SealedFrames>> cache;
  static std::mutex mutex;
  std::lock_guard<std::mutex> lock(mutex);
  auto it = cache.find(algorithm);
  if (it != cache.end()) return it->second.get();
  auto h = OpenCipherOrSkip(state, algorithm, CODEC_MODE_PACK);
  if (!h) return nullptr;
  auto out = std::make_unique<SealedFrames>();
  // Blocks do not record where their plain bytes lie in the source. Since they cover it in order
  // without gaps, the sum of the plain lengths so far is the position.
  uint64_t plainAt = 0;
  // The last entry of addStart is only an end mark. Writing a + 1 on the left also keeps an empty
  // list from wrapping below zero.
  for (size_t a = 0; a + 1 < frames.addStart.size(); ++a) {
    out->pieces.addStart.push_back(out->pieces.blocks.size());
    for (size_t i = frames.addStart[a]; i < frames.addStart[a + 1]; ++i) {
      const PackedBlock& f = frames.blocks[i];
      const bool compressed = !f.Stored();
      const unsigned char* data = compressed ? frames.arena.data() + f.offset : source.data() + plainAt;
      // A piece of 60,000 bytes that compressed to 20,000 is sealed as 20,024 bytes with its
      // header; one that did not shrink as 60,024.
      const uint32_t n = compressed ? uint32_t(f.packedLength) : f.plainLength;
      std::memset(h->input, 0, 24);
      // The cipher's input buffer must have room for the header and the whole frame, 24 + n bytes.
      std::memcpy(h->input + 24, data, n);
      QC_CODEC_DATA io = {24 + n, h->input, 0, nullptr};
      if (h->cipher->Encode(&io) != 0) {
        state.SkipWithError("cipher plug-in Encode failed");
        return nullptr;
      }
      // Keeps the length of the original piece, not of the 24 + n bytes sealed, so that it can be
      // checked against the codec's output later.
      out->pieces.blocks.push_back({out->pieces.arena.size(), io.packedLength, f.plainLength});
      out->pieces.arena.insert(out->pieces.arena.end(), io.packedData, io.packedData + io.packedLength);
      out->compressed.push_back(compressed);
      // Advances for compressed frames too, or the next stored frame would be taken from the wrong
      // place.
      plainAt += f.plainLength;
    }
  }
  out->pieces.addStart.push_back(out->pieces.blocks.size());
  return cache.emplace(algorithm, std::move(out)).first->second.get();
}

void BM_CompressEncrypt(benchmark::State& state, const CipherInfo& c) {
  Bytes* source = CorpusOrSkip(state, "mixed");
  if (source == nullptr) return;
  // The method has to be selected before the codec and the packer are opened, so that both
  // compress alike.
  SelectMethod(kZstd3.method, kZstd3.level);
  auto codec = OpenCodecOrSkip(state, CODEC_MODE_PACK);
  auto cipher = codec ? OpenCipherOrSkip(state, c.algorithm, CODEC_MODE_PACK) : nullptr;
  if (!cipher) return;
  auto packer = MakePacker<CountingPacker>(state, kFramed, c.algorithm);
  if (!packer) return;
  // The codec's piece size governs here, since each compressed piece becomes one frame for the
  // cipher.
  const uint32_t piece = CodecPieceSize();
  unsigned char* base = source->data();
  const uint64_t size = source->size();
  uint64_t sink = 0;
  std::vector<Variant> v = {
      {"separately",
       [&](size_t a) {
         ForEachPiece(size, a, piece, [&](uint64_t at, uint32_t n) {
           std::memcpy(codec->input, base + at, n);
           QC_CODEC_DATA io = {n, codec->input, 0, nullptr};
           codec->codec->Encode(&io);
           // Packed output is used only if strictly shorter; a 1,000-byte piece that packs to
           // 1,000 goes on as plain bytes. As io starts with a null packedData, an Encode that
           // sets nothing also leads to the plain bytes.
           const bool shrank = io.packedData != nullptr && io.packedLength < n;
           const unsigned char* frame = shrank ? io.packedData : base + at;
           const uint32_t k = shrank ? io.packedLength : n;
           std::memset(cipher->input, 0, 24);
           std::memcpy(cipher->input + 24, frame, k);
           QC_CODEC_DATA sealed = {24 + k, cipher->input, 0, nullptr};
           cipher->cipher->Encode(&sealed);
           sink += sealed.packedLength;
         });
         return AddLength(size, a);
       }},
      {"pack",
       [&](size_t a) {
         if (a == 0) StartStream(packer.get(), size, QCStreamIdOf("BNCH"));
         packer->Add(base + a * kAddSize, AddLength(size, a));
         return AddLength(size, a);
       }},
  };
  RunAlternating(state, v, AddCount(size), {{"pack", "separately"}});
  benchmark::DoNotOptimize(sink);
  // The packer's byte count covers all iterations, so it is divided by that many corpus sizes: 80
  // MiB out after two passes over 100 MiB gives 0.4. The lower bound of 1 avoids a division by
  // zero if no iteration ran.
  state.counters["packed_fraction"] =
      double(packer->bytes) / (double(std::max<int64_t>(state.iterations(), 1)) * double(size));
}

void BM_DecryptDecompress(benchmark::State& state, const CipherInfo& c) {
  Bytes* source = CorpusOrSkip(state, "mixed");
  if (source == nullptr) return;
  // The false asks for the plug-in's frames rather than those of direct zstd calls, as the codec
  // plug-in has to decode them below.
  const BlockSet* frames = CompressedBlocksOrSkip(state, *source, kZstd3, false);
  const SealedFrames* sealed = frames ? SealedFramesOrSkip(state, *source, *frames, c.algorithm) : nullptr;
  const Recording* rec = sealed ? RecordingOrSkip(state, *source, kFramed, c.algorithm,
                                                  kZstd3.method, kZstd3.level)
                                : nullptr;
  if (rec == nullptr) return;
  auto codec = OpenCodecOrSkip(state, CODEC_MODE_UNPACK);
  auto cipher = codec ? OpenCipherOrSkip(state, c.algorithm, CODEC_MODE_UNPACK) : nullptr;
  if (!cipher) return;
  // As in BM_Decrypt, one untimed Decode gets the key derivation out of the way before measuring.
  if (!sealed->pieces.blocks.empty() &&
      OpenPiece(cipher.get(), sealed->pieces.arena, sealed->pieces.blocks[0], false) == 0) {
    state.SkipWithError("cipher plug-in Decode failed");
    return;
  }
  CountingUnpacker unpacker;
  unpacker.InitQCStreamUnpacker();
  bool ok = true;
  std::vector<Variant> v = {
      {"separately",
       [&](size_t a) {
         uint64_t n = 0;
         for (size_t i = sealed->pieces.addStart[a]; i < sealed->pieces.addStart[a + 1]; ++i) {
           const PackedBlock& b = sealed->pieces.blocks[i];
           std::memcpy(cipher->input, sealed->pieces.arena.data() + b.offset, b.packedLength);
           QC_CODEC_DATA io = {0, nullptr, static_cast<uint32_t>(b.packedLength), cipher->input};
           // The check for 24 bytes protects the subtractions below: a shorter result would wrap
           // to a huge unsigned length.
           ok &= cipher->cipher->Decode(&io) == 0 && io.plainLength >= 24;
           if (!ok) return n;
           // A stored frame is finished after decryption, its plain bytes following the header;
           // only compressed ones go on to the codec.
           if (sealed->compressed[i]) {
             std::memcpy(codec->input, io.plainData + 24, io.plainLength - 24);
             QC_CODEC_DATA d = {0, nullptr, io.plainLength - 24, codec->input};
             // The codec must restore exactly the length of the original piece; the contents are
             // not compared.
             ok &= codec->codec->Decode(&d) == 0 && d.plainLength == b.plainLength;
           }
           n += b.plainLength;
         }
         return n;
       }},
      {"unpack",
       [&](size_t a) {
         uint64_t before = unpacker.bytes;
         ReplayAdd(*rec, a, &unpacker);
         return unpacker.bytes - before;
       }},
  };
  RunAlternating(state, v, AddCount(source->size()), {{"unpack", "separately"}});
  if (!ok) state.SkipWithError("decrypting or decoding failed");
  if (unpacker.damage != 0 || unpacker.bytes != state.iterations() * source->size()) {
    state.SkipWithError("the stream did not unpack whole");
  }
}

}  // namespace

void RegisterCipherBenchmarks() {
  // The benchmarks run after this function has returned; kCiphers has static storage, so its
  // entries are still there. The names come out as, for example, encrypt/aes256gcm/mixed.
  for (const CipherInfo& c : kCiphers) {
    const std::string n = c.name;
    benchmark::RegisterBenchmark(("encrypt/" + n + "/mixed").c_str(), BM_Encrypt, c)->Iterations(1);
    benchmark::RegisterBenchmark(("decrypt/" + n + "/mixed").c_str(), BM_Decrypt, c)->Iterations(1);
    benchmark::RegisterBenchmark(("compress+encrypt/zstd3+" + n + "/mixed").c_str(),
                                 BM_CompressEncrypt, c)
        ->Iterations(1);
    benchmark::RegisterBenchmark(("decrypt+decompress/zstd3+" + n + "/mixed").c_str(),
                                 BM_DecryptDecompress, c)
        ->Iterations(1);
  }
}

}  // namespace qcbench
