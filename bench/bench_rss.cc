// Peak resident size of packing, and of packing straight into unpacking,
// a stream generated on the fly: measured in a fresh child process
// (its VmHWM), at two stream lengths. Constant memory means
// the same peak at both lengths.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bench/bench_common.h"

extern char** environ;

namespace qcbench {
namespace {

std::string selfPath;

struct RssMode {
  const char* name;
  uint16_t compression;
  uint16_t encryption;
  bool unpack;
};
const RssMode kModes[] = {
    {"idle", 0, 0, false},
    {"pack-none", 0, 0, false},
    {"roundtrip-none", 0, 0, true},
    {"roundtrip-zstd3", kFramed, 0, true},
    {"roundtrip-zstd3+aes256gcm", kFramed, kAesGcm, true},
};

// Generated text-like bytes: words drawn from a fixed list of 512, so that
// zstd finds matches everywhere and compresses fast (about 3:1).
void Generate(unsigned char* p, uint64_t n, uint64_t seed) {
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  auto next = [&x] {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    return x;
  };
  std::string words[512];
  for (std::string& w : words) {
    int length = 2 + int(next() % 9);
    for (int k = 0; k < length; ++k) w += char('a' + next() % 26);
  }
  uint64_t i = 0;
  while (i < n) {
    const std::string& w = words[next() % 512];
    for (size_t k = 0; k < w.size() && i < n; ++k) p[i++] = static_cast<unsigned char>(w[k]);
    if (i < n) p[i++] = next() % 12 == 0 ? '\n' : ' ';
  }
}

// Feeds every header and run a packer hands out straight into an unpacker.
class PipePacker : public QCStreamPacker {
 public:
  explicit PipePacker(QCStreamUnpacker* sink) : sink(sink) {}
  void PackedBytes(unsigned char* data, unsigned long length) override {
    packed += length;
    if (sink != nullptr) sink->PackedData(data, length);
  }
  void PackedHeader(QC_STREAM* header) override {
    if (sink == nullptr) return;
    QC_STREAM copy = *header;
    sink->PackedData(&copy);
  }
  QCStreamUnpacker* sink;
  uint64_t packed = 0;
};

void BM_PeakRss(benchmark::State& state, const RssMode& mode, uint64_t length) {
  double peakKiB = 0;
  for (auto _ : state) {
    std::string a1 = std::string("--rss-child=") + mode.name;
    std::string a2 = "--rss-length=" + std::to_string(length);
    char* argv[] = {const_cast<char*>(selfPath.c_str()), const_cast<char*>(a1.c_str()),
                    const_cast<char*>(a2.c_str()), nullptr};
    // The child prints its own peak on its standard output. Its ru_maxrss
    // would not do: after exec it keeps the peak of the image it replaced,
    // and posix_spawn may run the child on this process's memory until then.
    int fds[2];
    if (pipe(fds) != 0) {
      state.SkipWithError("cannot make a pipe");
      break;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    pid_t pid = 0;
    int spawned = posix_spawn(&pid, selfPath.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    std::string text;
    char chunk[256];
    ssize_t n;
    while (spawned == 0 && (n = read(fds[0], chunk, sizeof chunk)) > 0) text.append(chunk, size_t(n));
    close(fds[0]);
    if (spawned != 0) {
      state.SkipWithError("cannot start the child process");
      break;
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("the child process failed");
      break;
    }
    peakKiB = std::atof(text.c_str());
  }
  state.counters["peak_rss_MiB"] = peakKiB / 1024.0;
  state.counters["stream_MiB"] = double(length) / double(MiB);

}

}  // namespace

namespace {

// VmHWM of this process in KiB, from /proc/self/status.
long PeakResidentKiB() {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return 0;
  char line[256];
  long kib = 0;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, "VmHWM:", 6) == 0) kib = std::atol(line + 6);
  }
  std::fclose(f);
  return kib;
}

int RssChildRun(const std::string& name, uint64_t length);

}  // namespace

int RssChild(const std::string& name, uint64_t length) {
  int rc = RssChildRun(name, length);
  std::printf("%ld\n", PeakResidentKiB());
  return rc;
}

namespace {

int RssChildRun(const std::string& name, uint64_t length) {
  const RssMode* mode = nullptr;
  for (const RssMode& m : kModes) {
    if (name == m.name) mode = &m;
  }
  if (mode == nullptr) {
    std::fprintf(stderr, "unknown mode %s\n", name.c_str());
    return 2;
  }
  if (name == "idle") return 0;  // the process itself: the baseline
  // A pool of 4 MiB handed out in 1 MiB Adds at rotating offsets.
  constexpr uint64_t kPool = 4 * MiB, kAdd = MiB;
  Bytes pool(kPool + kAdd);
  Generate(pool.data(), pool.size(), 7);
  SelectMethod(QC_METHOD_ZSTD, 3);
  CountingUnpacker unpacker;
  if (mode->encryption != 0) QCAddUnpackKey(KeyText());
  unpacker.InitQCStreamUnpacker();
  PipePacker packer(mode->unpack ? &unpacker : nullptr);
  if (packer.InitQCStreamPacker(mode->compression, mode->encryption, KeyText(), nullptr) != 0) {
    std::fprintf(stderr, "plug-in not available for %s\n", name.c_str());
    return 3;
  }
  QC_STREAM header;
  header.streamId = QCStreamIdOf("BNCH");
  header.streamLength = length;
  header.firstPiece = 1;
  header.SetHeaderChecksum();
  packer.Start(&header);
  uint64_t offset = 0;
  for (uint64_t at = 0; at < length; at += kAdd) {
    packer.Add(pool.data() + offset, static_cast<unsigned long>(std::min(kAdd, length - at)));
    offset = (offset + 333 * KiB + 17) % kPool;
  }
  if (mode->unpack && (unpacker.bytes != length || unpacker.damage != 0)) {
    std::fprintf(stderr, "%s: restored %llu of %llu bytes, %llu damage markers\n", name.c_str(),
                 (unsigned long long)unpacker.bytes, (unsigned long long)length,
                 (unsigned long long)unpacker.damage);
    return 4;
  }
  return 0;
}

}  // namespace

void RegisterRssBenchmarks(const std::string& self) {
  selfPath = self;
  for (int m = 0; m < int(sizeof kModes / sizeof kModes[0]); ++m) {
    for (int64_t mib : {int64_t(256), int64_t(2048)}) {
      if (m == 0 && mib != 256) continue;
      const std::string name = std::string("rss/") + kModes[m].name + "/" + std::to_string(mib) + "MiB";
      benchmark::RegisterBenchmark(name.c_str(), BM_PeakRss, kModes[m], uint64_t(mib) * MiB)
          ->Iterations(1)
          ->Repetitions(1)
          ->Unit(benchmark::kMillisecond);
    }
  }
}

}  // namespace qcbench
