// Compression 2750 with zstd (level 3) and LZ4 (fast).
//
// For each method and corpus, one benchmark compresses and one
// decompresses the corpus as the packer cuts it (1 MiB Adds, each in
// pieces of the plug-in's buffer, at most 65,535 bytes), four ways in
// alternation:
//   raw            zstd's or LZ4's one-shot block call
//   plugin         the plug-in's Encode/Decode, after the copy into its
//                  input buffer that its interface asks for (the stages
//                  make that copy too)
//   plugin-direct  the same without the copy: the plug-in reads the
//                  caller's bytes in place, as the stages could for a
//                  piece that lies whole in one block
//   pack / unpack  the corpus as one stream through a packer, or its
//                  recording replayed into an unpacker
//
// The window rows put the first 64 MiB of a corpus through method 3 as one
// stream of 64 KiB frames and set it beside one ZSTD_compress call at level
// 3 over the same bytes (and method 1's independent frames beside both):
//   zstd           ZSTD_compressCCtx over the whole buffer
//   window         the plug-in under method 3, Encode frame by frame in place
//   frames         the same under method 1
//   pack-window    the buffer as one stream through a packer with method 3
//   unzstd         ZSTD_decompressDCtx of zstd's output
//   unwindow       the plug-in's Decode of the window frames, in order
// with the packed sizes as fractions of zstd's: window_size and
// frames_size count each frame's pair, or its plain bytes when it is
// stored; pack_size all that the packer hands out (headers included).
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
const CodecMethod kZstd3Window{"zstd3-window", QC_METHOD_ZSTD_STREAM, 3};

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
  bool ok = true;
  for (size_t a = 0; a < AddCount(source.size()) && ok; ++a) {
    set->addStart.push_back(set->blocks.size());
    ForEachPiece(source.size(), a, piece, [&](uint64_t at, uint32_t n) {
      const unsigned char* packed = nullptr;
      size_t packedLength = 0;
      if (raw) {
        packedLength = rawCodec.Compress(source.data() + at, n, out.data(), out.size());
        packed = out.data();
      } else {
        std::memcpy(codec->input, source.data() + at, n);
        QC_CODEC_DATA io = {n, codec->input, 0, nullptr};
        if (codec->codec->Encode(&io) == 0) {
          packed = io.packedData;
          packedLength = io.packedLength;
        }
      }
      if (packedLength == 0) ok = false;
      set->blocks.push_back({set->arena.size(), packedLength, n});
      set->arena.insert(set->arena.end(), packed, packed + packedLength);
    });
  }
  set->addStart.push_back(set->blocks.size());
  if (!ok) {
    state.SkipWithError("compression failed");
    return nullptr;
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

// Compressing: zstd or LZ4 directly, the plug-in (with the copy into its
// buffer, and in place), and packing, on the same pieces of each Add.
void BM_Compress(benchmark::State& state, const CodecMethod& m, int corpus) {
  Bytes* source = Source(state, corpus);
  if (source == nullptr) return;
  SelectMethod(m.method, m.level);
  auto codec = OpenCodecOrSkip(state, CODEC_MODE_PACK);
  if (!codec) return;
  auto packer = MakePacker<CountingPacker>(state, kFramed, 0);
  if (!packer) return;
  RawCodec raw(m);
  const uint32_t piece = CodecPieceSize();
  Bytes out(ZSTD_compressBound(piece) + LZ4_compressBound(piece));
  unsigned char* base = source->data();
  const uint64_t size = source->size();
  uint64_t rawPacked = 0, sink = 0;
  auto plugin = [&](size_t a, bool direct) {
    ForEachPiece(size, a, piece, [&](uint64_t at, uint32_t n) {
      unsigned char* plain = base + at;
      if (!direct) plain = static_cast<unsigned char*>(std::memcpy(codec->input, plain, n));
      QC_CODEC_DATA io = {n, plain, 0, nullptr};
      codec->codec->Encode(&io);
      sink += io.packedLength;
    });
    return AddLength(size, a);
  };
  std::vector<Variant> v = {
      {"raw",
       [&](size_t a) {
         ForEachPiece(size, a, piece, [&](uint64_t at, uint32_t n) {
           rawPacked += raw.Compress(base + at, n, out.data(), out.size());
         });
         return AddLength(size, a);
       }},
      {"plugin", [&](size_t a) { return plugin(a, false); }},
      {"plugin-direct", [&](size_t a) { return plugin(a, true); }},
      {"pack",
       [&](size_t a) {
         if (a == 0) StartStream(packer.get(), size, QCStreamIdOf("BNCH"));
         packer->Add(base + a * kAddSize, AddLength(size, a));
         return AddLength(size, a);
       }},
  };
  RunAlternating(state, v, AddCount(size),
                 {{"plugin", "raw"}, {"plugin-direct", "raw"}, {"pack", "plugin"}, {"pack", "raw"}});
  benchmark::DoNotOptimize(sink);
  const double runs = double(std::max<int64_t>(state.iterations(), 1)) * double(size);
  state.counters["packed_fraction"] = double(packer->bytes) / runs;
  state.counters["raw_packed_fraction"] = double(rawPacked) / runs;
}

// Decompressing: zstd or LZ4 directly, the plug-in (from a copy in its
// buffer, and in place), and unpacking the recorded stream, Add by Add.
// Pieces that did not shrink are stored frames the unpacker passes on as
// they are; the block variants skip them too.
void BM_Decompress(benchmark::State& state, const CodecMethod& m, int corpus) {
  Bytes* source = Source(state, corpus);
  if (source == nullptr) return;
  const BlockSet* rawSet = CompressedBlocksOrSkip(state, *source, m, true);
  const BlockSet* plugSet = rawSet ? CompressedBlocksOrSkip(state, *source, m, false) : nullptr;
  const Recording* rec =
      plugSet ? RecordingOrSkip(state, *source, kFramed, 0, m.method, m.level) : nullptr;
  if (rec == nullptr) return;
  auto codec = OpenCodecOrSkip(state, CODEC_MODE_UNPACK);
  if (!codec) return;
  RawCodec raw(m);
  Bytes out(rawSet->pieceSize);
  CountingUnpacker unpacker;
  unpacker.InitQCStreamUnpacker();
  uint64_t plainRaw = 0, plainPlugin = 0;
  auto plugin = [&](size_t a, bool direct) {
    uint64_t n = 0;
    for (size_t i = plugSet->addStart[a]; i < plugSet->addStart[a + 1]; ++i) {
      const PackedBlock& b = plugSet->blocks[i];
      n += b.plainLength;
      if (b.Stored() || b.packedLength > codec->capacity) continue;
      unsigned char* packed = const_cast<unsigned char*>(plugSet->arena.data()) + b.offset;
      if (!direct) {
        packed = static_cast<unsigned char*>(std::memcpy(codec->input, packed, b.packedLength));
      }
      QC_CODEC_DATA io = {0, nullptr, static_cast<uint32_t>(b.packedLength), packed};
      codec->codec->Decode(&io);
      plainPlugin += io.plainLength;
    }
    return n;
  };
  std::vector<Variant> v = {
      {"raw",
       [&](size_t a) {
         uint64_t n = 0;
         for (size_t i = rawSet->addStart[a]; i < rawSet->addStart[a + 1]; ++i) {
           const PackedBlock& b = rawSet->blocks[i];
           n += b.plainLength;
           if (b.Stored()) continue;
           plainRaw += raw.Decompress(rawSet->arena.data() + b.offset, b.packedLength, out.data(),
                                      out.size());
         }
         return n;
       }},
      {"plugin", [&](size_t a) { return plugin(a, false); }},
      {"plugin-direct", [&](size_t a) { return plugin(a, true); }},
      {"unpack",
       [&](size_t a) {
         uint64_t before = unpacker.bytes;
         ReplayAdd(*rec, a, &unpacker);
         return unpacker.bytes - before;
       }},
  };
  RunAlternating(state, v, AddCount(source->size()),
                 {{"plugin", "raw"}, {"plugin-direct", "raw"}, {"unpack", "plugin"}, {"unpack", "raw"}});
  if (unpacker.damage != 0 || unpacker.bytes != state.iterations() * source->size()) {
    state.SkipWithError("the stream did not unpack whole");
  }
  state.counters["packed_fraction"] = double(rec->bytes.size()) / double(source->size());
  benchmark::DoNotOptimize(plainRaw + plainPlugin);
}

// The window rows' stream: the first 64 MiB of the corpus.
constexpr uint64_t kWindowStreamSize = 64 * MiB;

struct WindowFrame {
  uint64_t at;
  uint32_t plain;
  Bytes packed;  // empty for a stored frame
};

// One stream through a packing plug-in: ResetState, then one Encode per
// frame, reading in place. Sums what goes out (the pair, or the plain
// bytes of a frame that would be stored); keeps the pairs when asked.
uint64_t EncodeStream(QCoDec* codec, const unsigned char* data, uint64_t size, uint32_t piece,
                      std::vector<WindowFrame>* keep) {
  codec->ResetState();
  uint64_t out = 0;
  for (uint64_t at = 0; at < size; at += piece) {
    const uint32_t n = uint32_t(std::min<uint64_t>(piece, size - at));
    QC_CODEC_DATA io = {n, const_cast<unsigned char*>(data + at), 0, nullptr};
    const bool packed = codec->Encode(&io) == 0 && io.packedLength < n;
    out += packed ? io.packedLength : n;
    if (keep != nullptr) {
      keep->push_back({at, n, packed ? Bytes(io.packedData, io.packedData + io.packedLength) : Bytes()});
    }
  }
  return out;
}

void BM_Window(benchmark::State& state, int corpus) {
  Bytes* source = Source(state, corpus);
  if (source == nullptr) return;
  const uint64_t size = std::min<uint64_t>(source->size(), kWindowStreamSize);
  const unsigned char* base = source->data();

  SelectMethod(kZstd3.method, kZstd3.level);
  auto frames = OpenCodecOrSkip(state, CODEC_MODE_PACK);
  SelectMethod(kZstd3Window.method, kZstd3Window.level);
  auto window = frames ? OpenCodecOrSkip(state, CODEC_MODE_PACK) : nullptr;
  auto unwindow = window ? OpenCodecOrSkip(state, CODEC_MODE_UNPACK) : nullptr;
  auto packer = unwindow ? MakePacker<CountingPacker>(state, kFramed, 0) : nullptr;
  SelectMethod(kZstd3.method, kZstd3.level);
  if (!packer) return;
  const uint32_t piece = CodecPieceSize();

  // The reference, and the window frames checked to restore the stream.
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_DCtx* dctx = ZSTD_createDCtx();
  Bytes zstdOut(ZSTD_compressBound(size));
  Bytes restored(size);
  const size_t zstdSize = ZSTD_compressCCtx(cctx, zstdOut.data(), zstdOut.size(), base, size, 3);
  std::vector<WindowFrame> pairs;
  const uint64_t windowSize = EncodeStream(window->codec, base, size, piece, &pairs);
  const uint64_t framesSize = EncodeStream(frames->codec, base, size, piece, nullptr);
  auto decodeWindow = [&] {
    unwindow->codec->ResetState();
    bool ok = true;
    for (const WindowFrame& f : pairs) {
      if (f.packed.empty()) {
        std::memcpy(restored.data() + f.at, base + f.at, f.plain);
        continue;
      }
      QC_CODEC_DATA io = {0, nullptr, uint32_t(f.packed.size()),
                          const_cast<unsigned char*>(f.packed.data())};
      ok = ok && unwindow->codec->Decode(&io) == 0 && io.plainLength == f.plain;
      if (ok) std::memcpy(restored.data() + f.at, io.plainData, f.plain);
    }
    return ok;
  };
  if (ZSTD_isError(zstdSize) || !decodeWindow() ||
      std::memcmp(restored.data(), base, size) != 0) {
    state.SkipWithError("the window frames did not restore the stream");
  } else {
    std::vector<Variant> v = {
        {"zstd",
         [&](size_t) {
           benchmark::DoNotOptimize(
               ZSTD_compressCCtx(cctx, zstdOut.data(), zstdOut.size(), base, size, 3));
           return size;
         }},
        {"window",
         [&](size_t) {
           benchmark::DoNotOptimize(EncodeStream(window->codec, base, size, piece, nullptr));
           return size;
         }},
        {"frames",
         [&](size_t) {
           benchmark::DoNotOptimize(EncodeStream(frames->codec, base, size, piece, nullptr));
           return size;
         }},
        {"pack-window",
         [&](size_t) {
           packer->bytes = 0;
           PackStream(packer.get(), const_cast<unsigned char*>(base), size, kAddSize,
                      QCStreamIdOf("BNCH"));
           return size;
         }},
        {"unzstd",
         [&](size_t) {
           benchmark::DoNotOptimize(
               ZSTD_decompressDCtx(dctx, restored.data(), size, zstdOut.data(), zstdSize));
           return size;
         }},
        {"unwindow",
         [&](size_t) {
           benchmark::DoNotOptimize(decodeWindow());
           return size;
         }},
    };
    // Each step is the whole stream once by every variant.
    RunAlternating(state, v, 3,
                   {{"window", "zstd"}, {"pack-window", "zstd"}, {"frames", "zstd"},
                    {"unwindow", "unzstd"}});
    state.counters["window_size"] = double(windowSize) / double(zstdSize);
    state.counters["frames_size"] = double(framesSize) / double(zstdSize);
    state.counters["pack_size"] = double(packer->bytes) / double(zstdSize);
    state.counters["zstd_fraction"] = double(zstdSize) / double(size);
    state.counters["stream_MiB"] = double(size) / double(MiB);
  }
  ZSTD_freeCCtx(cctx);
  ZSTD_freeDCtx(dctx);
}

}  // namespace

void RegisterCodecBenchmarks() {
  const char* corpora[] = {"mixed", "text"};
  for (const CodecMethod* m : {&kZstd3, &kLz4}) {
    for (int corpus = 0; corpus < 2; ++corpus) {
      const std::string suffix = std::string(m->name) + "/" + corpora[corpus];
      benchmark::RegisterBenchmark(("compress/" + suffix).c_str(), BM_Compress, *m, corpus)
          ->Iterations(1);
      benchmark::RegisterBenchmark(("decompress/" + suffix).c_str(), BM_Decompress, *m, corpus)
          ->Iterations(1);
    }
  }
  for (int corpus = 0; corpus < 2; ++corpus) {
    benchmark::RegisterBenchmark((std::string("window/zstd3/") + corpora[corpus]).c_str(), BM_Window,
                                 corpus)
        ->Iterations(1);
  }
}

}  // namespace qcbench
