// Packing and unpacking without codecs: the checksum is the only work on
// every byte, so both are measured against the checksum alone over the
// same bytes, in alternation.
#include "bench/bench_common.h"
#include "records/xor_checksum.h"

namespace qcbench {
namespace {

const uint32_t kStreamId = QCStreamIdOf("BNCH");

// A 1 GiB stream in 1 MiB Adds, and its recording replayed, each beside
// the checksum over the same bytes: the source for packing, the recorded
// runs for unpacking. Packing and unpacking go through the stream in
// order; the checksums run half the buffer away, so that no variant reads
// bytes another has just brought into the cache.
void BM_NoCodecs(benchmark::State& state) {
  Bytes& data = LargeBuffer();
  const Recording* rec = RecordingOrSkip(state, data, 0, 0, QC_METHOD_ZSTD, 3);
  if (rec == nullptr) return;
  auto packer = MakePacker<CountingPacker>(state, 0, 0);
  if (!packer) return;
  CountingUnpacker unpacker;
  unpacker.InitQCStreamUnpacker();
  const size_t adds = AddCount(data.size());
  auto away = [adds](size_t step) { return (step + adds / 2) % adds; };
  uint32_t sink = 0;
  std::vector<Variant> v = {
      {"pack",
       [&](size_t a) {
         if (a == 0) StartStream(packer.get(), data.size(), kStreamId);
         packer->Add(data.data() + a * kAddSize, AddLength(data.size(), a));
         return AddLength(data.size(), a);
       }},
      {"checksum",
       [&](size_t s) {
         const size_t a = away(s);
         QCXorChecksum sum;
         sum.Update(data.data() + a * kAddSize, AddLength(data.size(), a));
         sink ^= sum.value;
         return AddLength(data.size(), a);
       }},
      {"unpack",
       [&](size_t a) {
         uint64_t before = unpacker.bytes;
         ReplayAdd(*rec, a, &unpacker);
         return unpacker.bytes - before;
       }},
      {"checksum-recorded",
       [&](size_t s) {
         const size_t a = away(s);
         const size_t from = a == 0 ? 0 : rec->addEnd[a - 1];
         QCXorChecksum sum;
         uint64_t n = 0;
         for (size_t i = from; i < rec->addEnd[a]; ++i) {
           const PackedEvent& e = rec->events[i];
           if (e.isHeader) continue;
           sum.Update(rec->bytes.data() + e.offset, e.length);
           n += e.length;
         }
         sink ^= sum.value;
         return n;
       }},
  };
  RunAlternating(state, v, adds, {{"pack", "checksum"}, {"unpack", "checksum-recorded"}});
  benchmark::DoNotOptimize(sink);
  benchmark::DoNotOptimize(packer->lastByte);
  if (unpacker.damage != 0 || unpacker.bytes != state.iterations() * data.size()) {
    state.SkipWithError("the stream did not unpack whole");
  }
}

// Streams of 4 KiB out of one 64 KiB buffer (16 streams a step): the cost
// of a stream (its header, the "CSUM" stream after it) with the bytes in
// cache, beside one checksum Update per stream.
void BM_SmallStreams(benchmark::State& state) {
  constexpr uint64_t kStream = 4 * KiB, kBuffer = 64 * KiB;
  static Bytes slice(LargeBuffer().begin(), LargeBuffer().begin() + kBuffer);
  Recording rec;
  {
    RecordingPacker recorder(&rec);
    recorder.InitQCStreamPacker(0, 0, QString(), nullptr);
    for (uint64_t at = 0; at < kBuffer; at += kStream) {
      PackStream(&recorder, slice.data() + at, kStream, kStream, kStreamId);
    }
  }
  auto packer = MakePacker<CountingPacker>(state, 0, 0);
  if (!packer) return;
  CountingUnpacker unpacker;
  unpacker.InitQCStreamUnpacker();
  uint32_t sink = 0;
  std::vector<Variant> v = {
      {"pack",
       [&](size_t) {
         for (uint64_t at = 0; at < kBuffer; at += kStream) {
           PackStream(packer.get(), slice.data() + at, kStream, kStream, kStreamId);
         }
         return kBuffer;
       }},
      {"unpack",
       [&](size_t) {
         Replay(rec, &unpacker);
         return kBuffer;
       }},
      {"checksum",
       [&](size_t) {
         for (uint64_t at = 0; at < kBuffer; at += kStream) {
           QCXorChecksum sum;
           sum.Update(slice.data() + at, kStream);
           sink ^= sum.value;
         }
         return kBuffer;
       }},
  };
  RunAlternating(state, v, 16384, {{"pack", "checksum"}, {"unpack", "checksum"}});
  benchmark::DoNotOptimize(sink);
  if (unpacker.damage != 0 || unpacker.bytes != state.iterations() * 16384 * kBuffer) {
    state.SkipWithError("small streams did not unpack whole");
  }
}

}  // namespace

void RegisterPackBenchmarks() {
  benchmark::RegisterBenchmark("none/1GiB", BM_NoCodecs)->Iterations(1);
  benchmark::RegisterBenchmark("none/streams-4KiB", BM_SmallStreams)->Iterations(1);
}

}  // namespace qcbench
