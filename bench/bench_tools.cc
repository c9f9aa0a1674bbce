// The modes of qcpack_bench that are not benchmarks.
//
// --pack-file / --unpack-file: pack a file through the library into a
// plain container (what a host stores: every header and every run of
// bytes, in order) and back, reading and writing 1 MiB at a time. They
// are timed by bench/compare.py beside the zstd and lz4 command-line
// tools. Container records: 'H', the 22-byte header record, firstPiece
// (one byte); or 'D', a 4-byte little-endian count, the bytes.
//
// --profile: a fixed amount of work for callgrind, with collection on only
// around the part of interest (when valgrind's header is there), and the
// heap allocations made in that part counted (the counting operator new
// below costs one relaxed load while off, so the suite's rows are not
// touched by it).
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "bench/bench_codec.h"
#include "bench/bench_common.h"
#include "records/endian.h"

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#define QCBENCH_COLLECT_ON() CALLGRIND_START_INSTRUMENTATION
#define QCBENCH_COLLECT_OFF() CALLGRIND_STOP_INSTRUMENTATION
#else
#define QCBENCH_COLLECT_ON() (void)0
#define QCBENCH_COLLECT_OFF() (void)0
#endif

// Heap allocations counted while a profile scenario runs its measured part.
namespace {
std::atomic<bool> gCountAllocations{false};
std::atomic<uint64_t> gAllocations{0};
}  // namespace

void* operator new(size_t size) {
  if (gCountAllocations.load(std::memory_order_relaxed)) {
    gAllocations.fetch_add(1, std::memory_order_relaxed);
  }
  void* p = std::malloc(size != 0 ? size : 1);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new[](size_t size) { return operator new(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  try {
    return operator new(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
  return operator new(size, std::nothrow);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace qcbench {
namespace {

constexpr size_t kChunk = MiB;

// Starts and stops the measured part of a profile scenario: callgrind's
// collection and the allocation count.
void MeasureOn() {
  gAllocations.store(0);
  gCountAllocations.store(true);
  QCBENCH_COLLECT_ON();
}
uint64_t MeasureOff() {
  QCBENCH_COLLECT_OFF();
  gCountAllocations.store(false);
  return gAllocations.load();
}

class FilePacker : public QCStreamPacker {
 public:
  explicit FilePacker(FILE* out) : out(out) {}
  void PackedBytes(unsigned char* data, unsigned long length) override {
    unsigned char tag[5] = {'D'};
    qcpack::Store32(tag + 1, static_cast<uint32_t>(length));
    ok &= std::fwrite(tag, 1, 5, out) == 5 && std::fwrite(data, 1, length, out) == length;
  }
  void PackedHeader(QC_STREAM* header) override {
    unsigned char rec[1 + QC_STREAM::kRecordSize + 1] = {'H'};
    header->WriteRecord(rec + 1);
    rec[sizeof rec - 1] = header->firstPiece != 0;
    ok &= std::fwrite(rec, 1, sizeof rec, out) == sizeof rec;
  }
  FILE* out;
  bool ok = true;
};

class FileUnpacker : public QCStreamUnpacker {
 public:
  explicit FileUnpacker(FILE* out) : out(out) {}
  void UnpackedHeader(QC_STREAM* header) override {
    if (header->streamId == QC_STREAM_ID_CRPT) ++damage;
  }
  void UnpackedData(unsigned char* data, unsigned long length) override {
    ok &= std::fwrite(data, 1, length, out) == length;
  }
  FILE* out;
  bool ok = true;
  int damage = 0;
};

bool MethodByName(const std::string& name, uint16_t* compression, int* method, int* level) {
  *compression = kFramed;
  *level = 0;
  if (name == "none") {
    *compression = 0;
    *method = QC_METHOD_ZSTD;
  } else if (name.rfind("zstd", 0) == 0) {
    *method = QC_METHOD_ZSTD;
    *level = name.size() > 4 ? std::atoi(name.c_str() + 4) : 3;
  } else if (name == "lz4") {
    *method = QC_METHOD_LZ4;
  } else {
    return false;
  }
  return true;
}

}  // namespace

int PackFile(const std::string& methodName, int, const std::string& inPath,
             const std::string& outPath) {
  uint16_t compression = 0;
  int method = 0, level = 0;
  if (!MethodByName(methodName, &compression, &method, &level)) {
    std::fprintf(stderr, "unknown method %s (none, zstdN, lz4)\n", methodName.c_str());
    return 2;
  }
  struct stat st;
  FILE* in = std::fopen(inPath.c_str(), "rb");
  FILE* out = std::fopen(outPath.c_str(), "wb");
  if (in == nullptr || out == nullptr || fstat(fileno(in), &st) != 0) {
    std::fprintf(stderr, "cannot open %s or %s\n", inPath.c_str(), outPath.c_str());
    return 1;
  }
  std::setvbuf(out, nullptr, _IOFBF, kChunk);
  SelectMethod(method, level);
  FilePacker packer(out);
  if (packer.InitQCStreamPacker(compression, 0, QString(), nullptr) != 0) {
    std::fprintf(stderr, "compression plug-in not available\n");
    return 3;
  }
  QC_STREAM header;
  header.streamId = QCStreamIdOf("FILE");
  header.streamLength = static_cast<uint64_t>(st.st_size);
  header.firstPiece = 1;
  header.SetHeaderChecksum();
  packer.Start(&header);
  Bytes buffer(kChunk);
  uint64_t left = header.streamLength;
  while (left != 0) {
    size_t n = std::fread(buffer.data(), 1, std::min<uint64_t>(kChunk, left), in);
    if (n == 0) break;
    packer.Add(buffer.data(), n);
    left -= n;
  }
  std::fclose(in);
  bool closed = std::fclose(out) == 0;
  return left == 0 && packer.ok && closed ? 0 : 1;
}

int UnpackFile(const std::string& inPath, const std::string& outPath) {
  FILE* in = std::fopen(inPath.c_str(), "rb");
  FILE* out = std::fopen(outPath.c_str(), "wb");
  if (in == nullptr || out == nullptr) {
    std::fprintf(stderr, "cannot open %s or %s\n", inPath.c_str(), outPath.c_str());
    return 1;
  }
  std::setvbuf(in, nullptr, _IOFBF, kChunk);
  std::setvbuf(out, nullptr, _IOFBF, kChunk);
  FileUnpacker unpacker(out);
  unpacker.InitQCStreamUnpacker();
  Bytes buffer;
  int tag;
  bool ok = true;
  while (ok && (tag = std::fgetc(in)) != EOF) {
    if (tag == 'H') {
      unsigned char rec[QC_STREAM::kRecordSize + 1];
      ok = std::fread(rec, 1, sizeof rec, in) == sizeof rec;
      QC_STREAM header;
      header.ReadRecord(rec);
      header.firstPiece = rec[QC_STREAM::kRecordSize];
      if (ok) unpacker.PackedData(&header);
    } else if (tag == 'D') {
      unsigned char count[4];
      ok = std::fread(count, 1, 4, in) == 4;
      uint32_t n = ok ? qcpack::Load32(count) : 0;
      if (buffer.size() < n) buffer.resize(n);
      ok = ok && std::fread(buffer.data(), 1, n, in) == n;
      if (ok) unpacker.PackedData(buffer.data(), n);
    } else {
      ok = false;
    }
  }
  std::fclose(in);
  bool closed = std::fclose(out) == 0;
  if (unpacker.damage != 0) std::fprintf(stderr, "%d damage markers\n", unpacker.damage);
  return ok && closed && unpacker.ok && unpacker.damage == 0 ? 0 : 1;
}

int Profile(const std::string& scenario, uint64_t length) {
  // The first length bytes of the mixed corpus, or generated ones.
  Bytes data(length);
  const Bytes& corpus = MixedCorpus();
  for (uint64_t at = 0; at < length; ++at) {
    data[at] = corpus.empty() ? static_cast<unsigned char>((at * 2654435761u) >> 13)
                              : corpus[at % corpus.size()];
  }
  const size_t dash = scenario.find('-');
  const std::string what = scenario.substr(0, dash);
  const std::string config = dash == std::string::npos ? "none" : scenario.substr(dash + 1);
  const uint32_t kProfileId = QCStreamIdOf("PROF");
  if (what == "streams") {
    // 4 KiB streams without codecs, packed ("streams-pack") or unpacked
    // ("streams-unpack"): the cost of a stream apart from its bytes.
    constexpr uint64_t kStream = 4 * KiB;
    Recording rec;
    RecordingPacker recorder(&rec);
    CountingPacker counter;
    recorder.InitQCStreamPacker(0, 0, QString(), nullptr);
    counter.InitQCStreamPacker(0, 0, QString(), nullptr);
    const bool pack = config == "pack";
    if (!pack) {
      for (uint64_t at = 0; at + kStream <= length; at += kStream) {
        PackStream(&recorder, data.data() + at, kStream, kStream, kProfileId);
      }
    }
    CountingUnpacker unpacker;
    unpacker.InitQCStreamUnpacker();
    MeasureOn();
    if (pack) {
      for (uint64_t at = 0; at + kStream <= length; at += kStream) {
        PackStream(&counter, data.data() + at, kStream, kStream, kProfileId);
      }
    } else {
      Replay(rec, &unpacker);
    }
    const uint64_t allocations = MeasureOff();
    std::printf("%s: %llu streams of 4 KiB, %llu allocations\n", scenario.c_str(),
                (unsigned long long)(length / kStream), (unsigned long long)allocations);
    return 0;
  }
  uint16_t compression = 0, encryption = 0;
  int method = QC_METHOD_ZSTD, level = 3;
  std::string codec = config, cipher;
  const size_t plus = config.find('+');
  if (plus != std::string::npos) codec = config.substr(0, plus), cipher = config.substr(plus + 1);
  if (codec == "aes256gcm" || codec == "chacha20poly1305") cipher = codec, codec = "none";
  if (!MethodByName(codec, &compression, &method, &level)) return 2;
  if (cipher == "aes256gcm") encryption = kAesGcm;
  if (cipher == "chacha20poly1305") encryption = kChaCha;
  SelectMethod(method, level);
  QCAddUnpackKey(KeyText());

  const uint32_t streamId = QCStreamIdOf("PROF");
  if (what == "pack") {
    CountingPacker packer;
    if (packer.InitQCStreamPacker(compression, encryption, KeyText(), nullptr) != 0) return 3;
    MeasureOn();
    PackStream(&packer, data.data(), length, MiB, streamId);
    const uint64_t allocations = MeasureOff();
    std::printf("%s: %llu bytes packed to %llu in %llu runs, %llu headers, %llu allocations\n",
                scenario.c_str(), (unsigned long long)length, (unsigned long long)packer.bytes,
                (unsigned long long)packer.runs, (unsigned long long)packer.headers,
                (unsigned long long)allocations);
    return 0;
  }
  if (what == "unpack") {
    Recording rec;
    RecordingPacker packer(&rec);
    if (packer.InitQCStreamPacker(compression, encryption, KeyText(), nullptr) != 0) return 3;
    PackStream(&packer, data.data(), length, MiB, streamId);
    {
      // Once untimed: a cipher derives the key of a new salt (scrypt) on
      // first sight and keeps it; that one-time cost is not the hot path.
      CountingUnpacker warm;
      warm.InitQCStreamUnpacker();
      Replay(rec, &warm);
    }
    CountingUnpacker unpacker;
    unpacker.InitQCStreamUnpacker();
    MeasureOn();
    Replay(rec, &unpacker);
    const uint64_t allocations = MeasureOff();
    std::printf("%s: %llu bytes restored from %zu events (%llu headers), %llu damage markers, "
                "%llu allocations\n",
                scenario.c_str(), (unsigned long long)unpacker.bytes, rec.events.size(),
                (unsigned long long)rec.headers, (unsigned long long)unpacker.damage,
                (unsigned long long)allocations);
    return unpacker.bytes == length && unpacker.damage == 0 ? 0 : 1;
  }
  if (what == "encode" || what == "raw") {
    // The plug-in's Encode (with the copy into its buffer), or zstd/LZ4
    // directly, over the same pieces.
    const CodecMethod m = method == QC_METHOD_LZ4 ? kLz4 : CodecMethod{"zstd", method, level};
    const uint32_t piece = CodecPieceSize();
    QCoDecComponent c;
    QCoDec* p = nullptr;
    unsigned char* input = nullptr;
    uint32_t capacity = 0;
    RawCodec raw(m);
    Bytes out(2 * piece + 1024);
    if (what == "encode") {
      if (c.Initialize(QString("CMP"), kFramed) == 0 || c.AllocateCoDec(&p) != 0) return 3;
      p->Open(CODEC_MODE_PACK);
      p->GetInputBuffer(&input, &capacity);
    }
    uint64_t packed = 0;
    MeasureOn();
    for (uint64_t at = 0; at < length; at += piece) {
      uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(piece, length - at));
      if (p != nullptr) {
        std::memcpy(input, data.data() + at, n);
        QC_CODEC_DATA io = {n, input, 0, nullptr};
        p->Encode(&io);
        packed += io.packedLength;
      } else {
        packed += raw.Compress(data.data() + at, n, out.data(), out.size());
      }
    }
    const uint64_t allocations = MeasureOff();
    if (p != nullptr) {
      p->Close();
      c.FreeCoDec(p);
    }
    std::printf("%s: %llu bytes to %llu, %llu allocations\n", scenario.c_str(),
                (unsigned long long)length, (unsigned long long)packed,
                (unsigned long long)allocations);
    return 0;
  }
  std::fprintf(stderr, "unknown scenario %s\n", scenario.c_str());
  return 2;
}

}  // namespace qcbench
