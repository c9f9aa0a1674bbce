// Packing and unpacking without codecs: the checksum is the only work on
// every byte, so both are measured against the checksum alone over the
// same bytes.
#include "bench/bench_common.h"
#include "records/xor_checksum.h"

namespace qcbench {
namespace {

const uint32_t kStreamId = QCStreamIdOf("BNCH");

// A 1 GiB stream in Adds of addSize bytes.
void BM_PackNone(benchmark::State& state, uint64_t addSize) {
  Bytes& data = LargeBuffer();
  auto packer = MakePacker<CountingPacker>(state, 0, 0);
  if (!packer) return;
  for (auto _ : state) PackStream(packer.get(), data.data(), data.size(), addSize, kStreamId);
  benchmark::DoNotOptimize(packer->lastByte);
  ReportBytes(state, data.size(), packer->bytes / std::max<uint64_t>(state.iterations(), 1));
}

// Many small streams of streamSize bytes each, out of the same 64 KiB: the
// per-stream cost (headers, the "CSUM" stream) with the bytes in cache.
void BM_PackNoneSmallStreams(benchmark::State& state, uint64_t streamSize) {
  unsigned char* p = LargeBuffer().data();
  const uint64_t perIteration = 64 * KiB;
  auto packer = MakePacker<CountingPacker>(state, 0, 0);
  if (!packer) return;
  for (auto _ : state) {
    for (uint64_t at = 0; at < perIteration; at += streamSize) {
      PackStream(packer.get(), p + at, streamSize, streamSize, kStreamId);
    }
  }
  benchmark::DoNotOptimize(packer->lastByte);
  ReportBytes(state, perIteration, 0);
}

void BM_UnpackNone(benchmark::State& state) {
  Bytes& data = LargeBuffer();
  const Recording* rec = RecordingOrSkip(state, data, 0, 0, QC_METHOD_ZSTD, 3);
  if (rec == nullptr) return;
  CountingUnpacker unpacker;
  unpacker.InitQCStreamUnpacker();
  for (auto _ : state) Replay(*rec, &unpacker);
  benchmark::DoNotOptimize(unpacker.lastByte);
  if (unpacker.damage != 0) state.SkipWithError("damage reported while unpacking");
  ReportBytes(state, rec->plainLength, rec->bytes.size());
}

void BM_UnpackNoneSmallStreams(benchmark::State& state, uint64_t streamSize) {
  static Bytes slice(LargeBuffer().begin(), LargeBuffer().begin() + 64 * KiB);
  Recording rec;
  {
    RecordingPacker packer(&rec);
    packer.InitQCStreamPacker(0, 0, QString(), nullptr);
    for (uint64_t at = 0; at < slice.size(); at += streamSize) {
      PackStream(&packer, slice.data() + at, streamSize, streamSize, kStreamId);
    }
  }
  CountingUnpacker unpacker;
  unpacker.InitQCStreamUnpacker();
  for (auto _ : state) Replay(rec, &unpacker);
  if (unpacker.damage != 0 || unpacker.bytes != state.iterations() * slice.size()) {
    state.SkipWithError("small streams did not unpack whole");
  }
  ReportBytes(state, slice.size(), 0);
}

// The checksum over the recorded bytes, in the runs the replay hands in.
void BM_ChecksumRecorded(benchmark::State& state) {
  Bytes& data = LargeBuffer();
  const Recording* rec = RecordingOrSkip(state, data, 0, 0, QC_METHOD_ZSTD, 3);
  if (rec == nullptr) return;
  const unsigned char* base = rec->bytes.data();
  for (auto _ : state) {
    QCXorChecksum sum;
    for (const PackedEvent& e : rec->events) {
      if (!e.isHeader) sum.Update(base + e.offset, e.length);
    }
    benchmark::DoNotOptimize(sum.value);
  }
  ReportBytes(state, rec->plainLength, 0);
}

// The checksum over small streams: one Update per stream.
void BM_ChecksumSmallStreams(benchmark::State& state, uint64_t streamSize) {
  unsigned char* p = LargeBuffer().data();
  const uint64_t perIteration = 64 * KiB;
  for (auto _ : state) {
    for (uint64_t at = 0; at < perIteration; at += streamSize) {
      QCXorChecksum sum;
      sum.Update(p + at, streamSize);
      benchmark::DoNotOptimize(sum.value);
    }
  }
  ReportBytes(state, perIteration, 0);
}

}  // namespace

void RegisterPackBenchmarks() {
  benchmark::RegisterBenchmark("pack/none/1GiB", BM_PackNone, MiB);
  benchmark::RegisterBenchmark("unpack/none/1GiB", BM_UnpackNone);
  benchmark::RegisterBenchmark("ref/checksum-recorded/1GiB", BM_ChecksumRecorded);
  benchmark::RegisterBenchmark("pack/none/streams-4KiB", BM_PackNoneSmallStreams, 4 * KiB);
  benchmark::RegisterBenchmark("unpack/none/streams-4KiB", BM_UnpackNoneSmallStreams, 4 * KiB);
  benchmark::RegisterBenchmark("ref/checksum/streams-4KiB", BM_ChecksumSmallStreams, 4 * KiB);
}

}  // namespace qcbench
