// Compression 2750 with zstd (level 3) and LZ4 (fast).
//
// Block rows: the plug-in's Encode and Decode on the corpus cut into the
// pieces the packer cuts (the plug-in's buffer, at most 65,535 bytes),
// beside zstd's and LZ4's own one-shot calls on the same blocks. The
// plug-in rows include the copy into the plug-in's input buffer, which its
// interface requires and which the packing and unpacking stages make too.
//
// The plugin-direct rows (mixed corpus) skip that copy: the plug-in reads
// the caller's bytes in place, as the stages could for a piece that lies
// whole in one block.
//
// Stream rows: the whole corpus packed as one stream in 1 MiB Adds, and
// the recording of that replayed into an unpacker, against the plug-in
// rows.
#include <lz4.h>
#include <zstd.h>

#include <cstring>
#include <map>
#include <mutex>

#include "bench/bench_common.h"
#include "bench/bench_codec.h"

namespace qcbench {

const CodecMethod kZstd3{"zstd3", QC_METHOD_ZSTD, 3};
const CodecMethod kLz4{"lz4", QC_METHOD_LZ4, 0};

uint32_t CodecPieceSize() {
  static const uint32_t size = [] {
    QCoDecComponent c;
    QCoDec* codec = nullptr;
    uint32_t capacity = 0;
    if (c.Initialize(QString("CMP"), kFramed) != 0 && c.AllocateCoDec(&codec) == 0) {
      unsigned char* input = nullptr;
      codec->Open(CODEC_MODE_PACK);
      codec->GetInputBuffer(&input, &capacity);
      codec->Close();
      c.FreeCoDec(codec);
    }
    return PieceSize(capacity);
  }();
  return size;
}

const BlockSet* CompressedBlocksOrSkip(benchmark::State& state, Bytes& source,
                                       const CodecMethod& m, bool raw) {
  using Key = std::tuple<const void*, int, bool>;
  static std::map<Key, std::unique_ptr<BlockSet>> cache;
  static std::mutex mutex;
  std::lock_guard<std::mutex> lock(mutex);
  Key key{source.data(), m.method, raw};
  auto it = cache.find(key);
  if (it != cache.end()) return it->second.get();

  const uint32_t piece = CodecPieceSize();
  auto set = std::make_unique<BlockSet>();
  set->pieceSize = piece;
  set->plainLength = source.size();
  set->arena.reserve(source.size() + source.size() / 8 + MiB);
  std::unique_ptr<CodecHandle> codec;
  RawCodec rawCodec(m);
  if (!raw) {
    SelectMethod(m.method, m.level);
    codec = OpenCodecOrSkip(state, CODEC_MODE_PACK);
    if (!codec) return nullptr;
  }
  Bytes out(ZSTD_compressBound(piece) + LZ4_compressBound(piece) + 64);
  for (uint64_t at = 0; at < source.size(); at += piece) {
    uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(piece, source.size() - at));
    const unsigned char* packed;
    size_t packedLength;
    if (raw) {
      packedLength = rawCodec.Compress(source.data() + at, n, out.data(), out.size());
      packed = out.data();
    } else {
      std::memcpy(codec->input, source.data() + at, n);
      QC_CODEC_DATA io = {n, codec->input, 0, nullptr};
      if (codec->codec->Encode(&io) != 0) {
        state.SkipWithError("plug-in Encode failed");
        return nullptr;
      }
      packed = io.packedData;
      packedLength = io.packedLength;
    }
    if (packedLength == 0) {
      state.SkipWithError("compression failed");
      return nullptr;
    }
    set->blocks.push_back({set->arena.size(), packedLength, n});
    set->arena.insert(set->arena.end(), packed, packed + packedLength);
  }
  return cache.emplace(key, std::move(set)).first->second.get();
}

RawCodec::RawCodec(const CodecMethod& m) : method(m) {
  if (method.method == QC_METHOD_ZSTD) {
    cctx = ZSTD_createCCtx();
    dctx = ZSTD_createDCtx();
  } else {
    lz4State.resize(LZ4_sizeofState());
  }
}

RawCodec::~RawCodec() {
  ZSTD_freeCCtx(cctx);
  ZSTD_freeDCtx(dctx);
}

size_t RawCodec::Compress(const unsigned char* in, size_t n, unsigned char* out, size_t cap) {
  if (method.method == QC_METHOD_ZSTD) {
    size_t r = ZSTD_compressCCtx(cctx, out, cap, in, n, method.level);
    return ZSTD_isError(r) ? 0 : r;
  }
  int r = LZ4_compress_fast_extState(lz4State.data(), reinterpret_cast<const char*>(in),
                                     reinterpret_cast<char*>(out), static_cast<int>(n),
                                     static_cast<int>(cap), 1);
  return r > 0 ? static_cast<size_t>(r) : 0;
}

size_t RawCodec::Decompress(const unsigned char* in, size_t n, unsigned char* out, size_t cap) {
  if (method.method == QC_METHOD_ZSTD) {
    size_t r = ZSTD_decompressDCtx(dctx, out, cap, in, n);
    return ZSTD_isError(r) ? 0 : r;
  }
  int r = LZ4_decompress_safe(reinterpret_cast<const char*>(in), reinterpret_cast<char*>(out),
                              static_cast<int>(n), static_cast<int>(cap));
  return r > 0 ? static_cast<size_t>(r) : 0;
}

namespace {

Bytes* Source(benchmark::State& state, int corpus) {
  return CorpusOrSkip(state, corpus == 0 ? "mixed" : "text");
}


// direct: the plug-in reads the caller's bytes in place, no copy into its
// input buffer (the built-in codec reads wherever plainData points).
void BM_PlugInEncodeAs(benchmark::State& state, const CodecMethod& m, int corpus, bool direct) {
  Bytes* source = Source(state, corpus);
  if (source == nullptr) return;
  SelectMethod(m.method, m.level);
  auto codec = OpenCodecOrSkip(state, CODEC_MODE_PACK);
  if (!codec) return;
  const uint32_t piece = CodecPieceSize();
  uint64_t packed = 0;
  for (auto _ : state) {
    packed = 0;
    for (uint64_t at = 0; at < source->size(); at += piece) {
      uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(piece, source->size() - at));
      unsigned char* plain = source->data() + at;
      if (!direct) plain = static_cast<unsigned char*>(std::memcpy(codec->input, plain, n));
      QC_CODEC_DATA io = {n, plain, 0, nullptr};
      codec->codec->Encode(&io);
      packed += io.packedLength;
    }
  }
  ReportBytes(state, source->size(), packed);
}

void BM_RawEncode(benchmark::State& state, const CodecMethod& m, int corpus) {
  Bytes* source = Source(state, corpus);
  if (source == nullptr) return;
  RawCodec raw(m);
  const uint32_t piece = CodecPieceSize();
  Bytes out(ZSTD_compressBound(piece) + LZ4_compressBound(piece));
  uint64_t packed = 0;
  for (auto _ : state) {
    packed = 0;
    for (uint64_t at = 0; at < source->size(); at += piece) {
      uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(piece, source->size() - at));
      packed += raw.Compress(source->data() + at, n, out.data(), out.size());
    }
  }
  ReportBytes(state, source->size(), packed);
}

void BM_PlugInDecodeAs(benchmark::State& state, const CodecMethod& m, int corpus, bool direct) {
  Bytes* source = Source(state, corpus);
  if (source == nullptr) return;
  const BlockSet* set = CompressedBlocksOrSkip(state, *source, m, false);
  if (set == nullptr) return;
  auto codec = OpenCodecOrSkip(state, CODEC_MODE_UNPACK);
  if (!codec) return;
  uint64_t plain = 0;
  for (auto _ : state) {
    plain = 0;
    for (const PackedBlock& b : set->blocks) {
      if (b.Stored() || b.packedLength > codec->capacity) {
        plain += b.plainLength;
        continue;
      }
      unsigned char* packed = const_cast<unsigned char*>(set->arena.data()) + b.offset;
      if (!direct) {
        packed = static_cast<unsigned char*>(std::memcpy(codec->input, packed, b.packedLength));
      }
      QC_CODEC_DATA io = {0, nullptr, static_cast<uint32_t>(b.packedLength), packed};
      codec->codec->Decode(&io);
      plain += io.plainLength;
    }
  }
  if (plain != set->plainLength) state.SkipWithError("plug-in Decode restored a wrong size");
  ReportBytes(state, set->plainLength, set->arena.size());
}

void BM_PlugInEncode(benchmark::State& state, const CodecMethod& m, int corpus) {
  BM_PlugInEncodeAs(state, m, corpus, false);
}
void BM_PlugInEncodeDirect(benchmark::State& state, const CodecMethod& m, int corpus) {
  BM_PlugInEncodeAs(state, m, corpus, true);
}
void BM_PlugInDecode(benchmark::State& state, const CodecMethod& m, int corpus) {
  BM_PlugInDecodeAs(state, m, corpus, false);
}
void BM_PlugInDecodeDirect(benchmark::State& state, const CodecMethod& m, int corpus) {
  BM_PlugInDecodeAs(state, m, corpus, true);
}

void BM_RawDecode(benchmark::State& state, const CodecMethod& m, int corpus) {
  Bytes* source = Source(state, corpus);
  if (source == nullptr) return;
  const BlockSet* set = CompressedBlocksOrSkip(state, *source, m, true);
  if (set == nullptr) return;
  RawCodec raw(m);
  Bytes out(set->pieceSize);
  uint64_t plain = 0;
  for (auto _ : state) {
    plain = 0;
    for (const PackedBlock& b : set->blocks) {
      if (b.Stored()) {
        plain += b.plainLength;
        continue;
      }
      plain += raw.Decompress(set->arena.data() + b.offset, b.packedLength, out.data(), out.size());
    }
  }
  if (plain != set->plainLength) state.SkipWithError("raw decode restored a wrong size");
  ReportBytes(state, set->plainLength, set->arena.size());
}

void BM_PackCompressed(benchmark::State& state, const CodecMethod& m, int corpus) {
  Bytes* source = Source(state, corpus);
  if (source == nullptr) return;
  SelectMethod(m.method, m.level);
  auto packer = MakePacker<CountingPacker>(state, kFramed, 0);
  if (!packer) return;
  for (auto _ : state) {
    PackStream(packer.get(), source->data(), source->size(), MiB, QCStreamIdOf("BNCH"));
  }
  benchmark::DoNotOptimize(packer->lastByte);
  ReportBytes(state, source->size(), packer->bytes / std::max<uint64_t>(state.iterations(), 1));
}

void BM_UnpackCompressed(benchmark::State& state, const CodecMethod& m, int corpus) {
  Bytes* source = Source(state, corpus);
  if (source == nullptr) return;
  const Recording* rec = RecordingOrSkip(state, *source, kFramed, 0, m.method, m.level);
  if (rec == nullptr) return;
  CountingUnpacker unpacker;
  unpacker.InitQCStreamUnpacker();
  for (auto _ : state) Replay(*rec, &unpacker);
  benchmark::DoNotOptimize(unpacker.lastByte);
  if (unpacker.damage != 0) state.SkipWithError("damage reported while unpacking");
  ReportBytes(state, rec->plainLength, rec->bytes.size());
}

}  // namespace

void RegisterCodecBenchmarks() {
  struct Row {
    const char* name;
    void (*fn)(benchmark::State&, const CodecMethod&, int);
  };
  const Row rows[] = {
      {"codec/%s/encode/plugin/%s", BM_PlugInEncode}, {"codec/%s/encode/raw/%s", BM_RawEncode},
      {"codec/%s/decode/plugin/%s", BM_PlugInDecode}, {"codec/%s/decode/raw/%s", BM_RawDecode},
      {"codec/%s/encode/plugin-direct/%s", BM_PlugInEncodeDirect},
      {"codec/%s/decode/plugin-direct/%s", BM_PlugInDecodeDirect},
      {"pack/%s/%s", BM_PackCompressed},              {"unpack/%s/%s", BM_UnpackCompressed},
  };
  const char* corpora[] = {"mixed", "text"};
  for (int method = 0; method < 2; ++method) {
    for (int corpus = 0; corpus < 2; ++corpus) {
      for (const Row& row : rows) {
        char name[128];
        if (corpus != 0 && std::strstr(row.name, "direct") != nullptr) continue;
        std::snprintf(name, sizeof name, row.name, method == 0 ? kZstd3.name : kLz4.name,
                      corpora[corpus]);
        benchmark::RegisterBenchmark(name, row.fn, method == 0 ? kZstd3 : kLz4, corpus);
      }
    }
  }
}

}  // namespace qcbench
