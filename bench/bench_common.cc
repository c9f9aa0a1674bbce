/*
 * Turns corpus files or generated bytes into buffers, drives them through a packer, and tallies
 * the output or appends it to a Recording that can be replayed into an unpacker. RecordingOrSkip
 * joins these steps: it selects the method, packs, replays into a checking unpacker and caches the
 * result. Buffers and cached recordings are function-local statics built on first use, so
 * references and pointers to them stay valid between benchmarks. The functions that can skip a
 * benchmark do so with SkipWithError and a null return, which the caller must test. The method is
 * selected before a packer is set up, and an unpack key is added before unpacking starts.
 */
#include "bench/bench_common.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <tuple>

#ifndef QCPACK_BENCH_CORPUS_DIR
#define QCPACK_BENCH_CORPUS_DIR "bench/corpus"
#endif

namespace qcbench {

const QString& KeyText() {
  static const QString key("qcpack benchmark key text");
  return key;
}

// ---------------------------------------------------------------- corpora

std::string CorpusDir() {
  // A variable that is set but empty counts as unset. The compiled-in default is a relative path,
  // so it resolves against the working directory unless the build defines another.
  const char* dir = std::getenv("QCPACK_BENCH_CORPUS");
  return dir != nullptr && *dir != 0 ? dir : QCPACK_BENCH_CORPUS_DIR;
}

namespace {

Bytes LoadFile(const std::string& path) {
  Bytes data;
  // Opening at the end lets tellg give the file size, and the seek back to 0 is then needed before
  // reading. A file that cannot be opened and a read that falls short both yield an empty vector,
  // the one sign of failure callers look for.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return data;
  std::streamsize size = in.tellg();
  in.seekg(0);
  data.resize(static_cast<size_t>(size));
  if (!in.read(reinterpret_cast<char*>(data.data()), size)) data.clear();
  return data;
}

}  // namespace

Bytes& MixedCorpus() {
  // An empty result is kept as well, so a corpus added while the process runs is not picked up.
  static Bytes data = LoadFile(CorpusDir() + "/mixed.bin");
  return data;
}

Bytes& TextCorpus() {
  static Bytes data = LoadFile(CorpusDir() + "/text.bin");
  return data;
}

Bytes* CorpusOrSkip(benchmark::State& state, const std::string& name) {
  // Any name other than "text" selects the mixed corpus.
  Bytes& data = name == "text" ? TextCorpus() : MixedCorpus();
  if (data.empty()) {
    state.SkipWithError(("no corpus in " + CorpusDir() + ": run bench/make_corpus.sh").c_str());
    return nullptr;
  }
  return &data;
}

Bytes& LargeBuffer() {
  static Bytes data = [] {
    Bytes big(GiB);
    const Bytes& corpus = MixedCorpus();
    if (!corpus.empty()) {
      for (uint64_t at = 0; at < big.size(); at += corpus.size()) {
        // The last copy is cut to what is left, so a corpus whose size does not divide 1 GiB ends
        // in a partial repeat.
        uint64_t n = std::min<uint64_t>(corpus.size(), big.size() - at);
        std::memcpy(big.data() + at, corpus.data(), n);
      }
    } else {
      // The fixed seed gives the same bytes in every run. Writing 8 bytes at a time ends exactly
      // at the buffer's end because 1 GiB is a multiple of 8.
      std::mt19937_64 random(42);
      for (uint64_t at = 0; at < big.size(); at += 8) {
        uint64_t v = random();
        std::memcpy(big.data() + at, &v, 8);
      }
    }
    return big;
  }();
  return data;
}

// ------------------------------------------------------------------ hosts

void CountingPacker::PackedBytes(unsigned char* data, unsigned long length) {
  bytes += length;
  ++runs;
  // An empty run has no last byte, and length - 1 would wrap around.
  if (length != 0) lastByte ^= data[length - 1];
}

void CountingPacker::PackedHeader(QC_STREAM* header) {
  ++headers;
  lastByte ^= header->mediaAttributes;
}

void RecordingPacker::PackedBytes(unsigned char* data, unsigned long length) {
  // The offset must be taken before the insert, while bytes.size() is still where this run will
  // begin. An offset is stored and not a pointer because the vector may move its storage as it
  // grows.
  PackedEvent e{false, QC_STREAM(), out->bytes.size(), length};
  out->bytes.insert(out->bytes.end(), data, data + length);
  out->events.push_back(e);
}

void RecordingPacker::PackedHeader(QC_STREAM* header) {
  PackedEvent e{true, *header, 0, 0};
  out->events.push_back(e);
  ++out->headers;
}

void CountingUnpacker::UnpackedHeader(QC_STREAM* header) {
  if (header->streamId == QC_STREAM_ID_CRPT) {
    ++damage;
  } else {
    ++headers;
  }
}

void CountingUnpacker::UnpackedData(unsigned char* data, unsigned long length) {
  bytes += length;
  lastByte ^= data[length - 1];
}

void SelectMethod(int method, int level) { QCSetCompressionMethod(method, level); }

void StartStream(QCStreamPacker* packer, uint64_t length, uint32_t streamId) {
  QC_STREAM header;
  header.streamId = streamId;
  header.streamLength = length;
  header.firstPiece = 1;
  header.SetHeaderChecksum();
  packer->Start(&header);
}

void PackStream(QCStreamPacker* packer, unsigned char* data, uint64_t length, uint64_t addSize,
                uint32_t streamId) {
  StartStream(packer, length, streamId);
  // addSize must not be zero, or the loop would not advance. A length of 2.5 MiB with 1 MiB Adds
  // gives pieces of 1, 1 and 0.5 MiB; a length of 0 sends the header and no Add.
  for (uint64_t at = 0; at < length; at += addSize) {
    packer->Add(data + at, static_cast<unsigned long>(std::min(addSize, length - at)));
  }
}

namespace {
// Replays the half-open range [from, to). The cast is there because PackedData takes a non-const
// pointer, while the recording itself is shared and const.
void ReplayEvents(const Recording& recording, size_t from, size_t to, QCStreamUnpacker* unpacker) {
  unsigned char* base = const_cast<unsigned char*>(recording.bytes.data());
  for (size_t i = from; i < to; ++i) {
    const PackedEvent& e = recording.events[i];
    if (e.isHeader) {
      QC_STREAM header = e.header;  // the unpacker may rewrite what it gets
      unpacker->PackedData(&header);
    } else {
      unpacker->PackedData(base + e.offset, static_cast<unsigned long>(e.length));
    }
  }
}
}  // namespace

void Replay(const Recording& recording, QCStreamUnpacker* unpacker) {
  ReplayEvents(recording, 0, recording.events.size(), unpacker);
}

void ReplayAdd(const Recording& recording, size_t add, QCStreamUnpacker* unpacker) {
  const size_t from = add == 0 ? 0 : recording.addEnd[add - 1];
  // With addEnd {3, 5} and 6 events, Add 0 replays events 0 to 2 and Add 1 replays 3 to 5, taking
  // in the one after its own mark. The index must be below addEnd.size(), and the Adds have to go
  // to one unpacker in order, since together they form one stream.
  const size_t to = add + 1 == recording.addEnd.size() ? recording.events.size() : recording.addEnd[add];
  ReplayEvents(recording, from, to, unpacker);
}

void RunAlternating(benchmark::State& state, std::vector<Variant>& variants, size_t steps,
                    const std::vector<RatioPair>& ratios) {
  using Clock = std::chrono::steady_clock;
  // Totals are cleared once, before the benchmark loop, so the reported rates cover all its
  // iterations.
  for (Variant& v : variants) v.seconds = 0, v.bytes = 0;
  const size_t n = variants.size();
  for (auto _ : state) {
    for (size_t step = 0; step < steps; ++step) {
      for (size_t k = 0; k < n; ++k) {
        // With three variants, step 0 runs them as 0, 1, 2 and step 1 as 1, 2, 0. Each variant
        // still handles every step once per iteration.
        Variant& v = variants[(step + k) % n];
        const auto t0 = Clock::now();
        v.bytes += v.run(step);
        v.seconds += std::chrono::duration<double>(Clock::now() - t0).count();
      }
    }
  }
  // Plain bytes per second in units of 10^6: 1,048,576 bytes in 0.5 ms gives about 2097. A variant
  // with no measured time gets 0 and so avoids a division by zero.
  auto rate = [](const Variant& v) { return v.seconds > 0 ? double(v.bytes) / v.seconds / 1e6 : 0; };
  for (const Variant& v : variants) state.counters[v.name] = rate(v);
  for (const RatioPair& r : ratios) {
    const Variant* a = nullptr;
    const Variant* b = nullptr;
    for (const Variant& v : variants) {
      if (v.name == r.first) a = &v;
      if (v.name == r.second) b = &v;
    }
    // A pair naming an unknown variant, or a reference with rate 0, yields no counter.
    if (a != nullptr && b != nullptr && rate(*b) > 0) {
      state.counters[r.first + "/" + r.second] = rate(*a) / rate(*b);
    }
  }
}

namespace {

// Compares what is restored with the original, to make sure a recording
// stands for a working round trip before it is timed.
class CheckingUnpacker : public QCStreamUnpacker {
 public:
  explicit CheckingUnpacker(const Bytes& original) : original(original) {}
  void UnpackedHeader(QC_STREAM* header) override {
    if (header->streamId == QC_STREAM_ID_CRPT) ok = false;
  }
  void UnpackedData(unsigned char* data, unsigned long length) override {
    // The bounds test comes first so that memcmp does not read past the original when too much is
    // restored.
    if (at + length > original.size() || std::memcmp(original.data() + at, data, length) != 0) {
      ok = false;
    }
    // Advances after a mismatch too, so at ends as the total number of bytes restored.
    at += length;
  }
  const Bytes& original;
  uint64_t at = 0;
  bool ok = true;
};

}  // namespace

const Recording* RecordingOrSkip(benchmark::State& state, Bytes& data, uint16_t compression,
                                 uint16_t encryption, int method, int level) {
  using Key = std::tuple<const void*, uint16_t, uint16_t, int, int>;
  static std::map<Key, std::unique_ptr<Recording>> cache;
  static std::mutex mutex;
  // Held through packing and checking, so two threads asking for the same recording do not both
  // build it.
  std::lock_guard<std::mutex> lock(mutex);
  // The key holds the buffer's address and not its contents. A buffer must therefore stay in place
  // and unchanged once recorded, or a later call would get a recording of the old bytes.
  Key key{data.data(), compression, encryption, method, level};
  auto it = cache.find(key);
  // A hit returns before SelectMethod, leaving the current method as it was.
  if (it != cache.end()) return it->second.get();

  SelectMethod(method, level);
  auto recording = std::make_unique<Recording>();
  // Room for the input plus a sixteenth and 1 MiB, 1089 MiB for a 1 GiB source, to spare the
  // recorder copying large buffers as it grows.
  recording->bytes.reserve(data.size() + data.size() / 16 + MiB);
  auto packer = MakePacker<RecordingPacker>(state, compression, encryption, recording.get());
  if (!packer) return nullptr;
  StartStream(packer.get(), data.size(), QCStreamIdOf("BNCH"));
  for (size_t a = 0; a < AddCount(data.size()); ++a) {
    packer->Add(data.data() + a * kAddSize, static_cast<unsigned long>(AddLength(data.size(), a)));
    recording->addEnd.push_back(recording->events.size());
  }
  recording->plainLength = data.size();

  if (encryption != 0) QCAddUnpackKey(KeyText());
  CheckingUnpacker check(data);
  check.InitQCStreamUnpacker();
  Replay(*recording, &check);
  // ok catches wrong bytes and damage markers; the length test catches output that is correct but
  // stops early. A failed recording is not cached, so the next call tries again.
  if (!check.ok || check.at != data.size()) {
    state.SkipWithError("the recorded stream does not unpack to the original bytes");
    return nullptr;
  }
  // The map owns the recording through a unique_ptr, so the returned pointer stays valid as
  // entries are added.
  return cache.emplace(key, std::move(recording)).first->second.get();
}

// --------------------------------------------------------------- plug-ins

CodecHandle::~CodecHandle() {
  if (codec != nullptr) {
    if (codec->IsOpen()) codec->Close();
    // The component that allocated the codec takes it back. As a member, it is destroyed only
    // after this body has run.
    component.FreeCoDec(codec);
  }
}

CipherHandle::~CipherHandle() {
  if (cipher != nullptr) {
    if (cipher->IsOpen()) cipher->Close();
    component.FreeEnDec(cipher);
  }
}

std::unique_ptr<CodecHandle> OpenCodecOrSkip(benchmark::State& state, int mode) {
  auto h = std::make_unique<CodecHandle>();
  // The two calls report differently: Initialize returns 0 on failure, AllocateCoDec returns 0 on
  // success. The pointer is cleared on failure so that the handle's destructor frees nothing.
  if (h->component.Initialize(QString("CMP"), kFramed) == 0 ||
      h->component.AllocateCoDec(&h->codec) != 0) {
    h->codec = nullptr;
    state.SkipWithError("compression plug-in 2750 not available");
    return nullptr;
  }
  h->codec->Open(mode);
  h->codec->GetInputBuffer(&h->input, &h->capacity);
  // Success is judged by the state after Open and by a usable input buffer. On failure the handle
  // goes out of scope, closing the codec if open and freeing it.
  if (!h->codec->IsOpen() || h->input == nullptr || h->capacity == 0) {
    state.SkipWithError("compression plug-in 2750 did not open");
    return nullptr;
  }
  return h;
}

std::unique_ptr<CipherHandle> OpenCipherOrSkip(benchmark::State& state, uint16_t algorithm,
                                               int mode) {
  auto h = std::make_unique<CipherHandle>();
  if (h->component.Initialize(QString("ENC"), algorithm) == 0 ||
      h->component.AllocateEnDec(&h->cipher) != 0) {
    h->cipher = nullptr;
    state.SkipWithError("encryption plug-in not available");
    return nullptr;
  }
  // For packing the key text goes straight to Open; for unpacking it is added beforehand.
  if (mode == CODEC_MODE_UNPACK) QCAddUnpackKey(KeyText());
  h->cipher->Open(mode, mode == CODEC_MODE_PACK ? KeyText() : QString());
  h->cipher->GetInputBuffer(&h->input, &h->capacity);
  if (!h->cipher->IsOpen() || h->input == nullptr || h->capacity == 0) {
    state.SkipWithError("encryption plug-in did not open");
    return nullptr;
  }
  return h;
}

uint32_t PieceSize(uint32_t capacity) {
  return capacity == 0 || capacity > 0xFFFF ? 0xFFFF : capacity;
}

void ReportBytes(benchmark::State& state, uint64_t plainPerIteration, uint64_t packedPerIteration) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * plainPerIteration));
  if (packedPerIteration != 0) {
    // Both sizes are per iteration, so the iteration count cancels out: 250 packed bytes from 1000
    // plain ones give 0.25. plainPerIteration must be nonzero here.
    state.counters["packed_fraction"] =
        static_cast<double>(packedPerIteration) / static_cast<double>(plainPerIteration);
  }
}

}  // namespace qcbench
