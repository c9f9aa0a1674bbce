// qcpack_bench: the benchmark suite, and the helper modes it is run with.
//
//   qcpack_bench [benchmark flags]             the suite (see bench/run.sh)
//   qcpack_bench --pack-file=IN --out=OUT [--method=zstd3|lz4|none]
//   qcpack_bench --unpack-file=IN --out=OUT
//   qcpack_bench --profile=SCENARIO [--length=BYTES]
//       SCENARIO: pack-CONFIG, unpack-CONFIG, encode-CODEC or raw-CODEC,
//       CONFIG: none, zstd3, lz4, aes256gcm, chacha20poly1305, zstd3+aes256gcm, ...
//   qcpack_bench --rss-child=MODE --rss-length=BYTES   (started by the rss rows)
#include <sched.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "bench/bench_common.h"

namespace {

// The value of --name=VALUE among the arguments, or fallback.
std::string Flag(int argc, char** argv, const char* name, const std::string& fallback = "") {
  const size_t n = std::strlen(name);
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], name, n) == 0 && argv[i][n] == '=') return argv[i] + n + 1;
  }
  return fallback;
}

// The processors this process may run on, as nproc counts them.
int UsableCores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
  return static_cast<int>(std::thread::hardware_concurrency());
}

std::string SelfPath(const char* argv0) {
  char buffer[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return argv0;
  buffer[n] = 0;
  return buffer;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace qcbench;
  const std::string rss = Flag(argc, argv, "--rss-child");
  if (!rss.empty()) return RssChild(rss, std::strtoull(Flag(argc, argv, "--rss-length", "0").c_str(), nullptr, 10));
  const std::string packIn = Flag(argc, argv, "--pack-file");
  if (!packIn.empty()) return PackFile(Flag(argc, argv, "--method", "zstd3"), 0, packIn, Flag(argc, argv, "--out"));
  const std::string unpackIn = Flag(argc, argv, "--unpack-file");
  if (!unpackIn.empty()) return UnpackFile(unpackIn, Flag(argc, argv, "--out"));
  const std::string profile = Flag(argc, argv, "--profile");
  if (!profile.empty()) {
    return Profile(profile, std::strtoull(Flag(argc, argv, "--length", "67108864").c_str(), nullptr, 10));
  }

  int cores = UsableCores();
  const std::string threads = Flag(argc, argv, "--max-threads");
  if (!threads.empty()) cores = std::max(1, std::atoi(threads.c_str()));
  RegisterMemoryBenchmarks();
  RegisterPackBenchmarks();
  RegisterCodecBenchmarks();
  RegisterCipherBenchmarks();
  RegisterRecipientBenchmarks();
  RegisterScalingBenchmarks(cores);
  RegisterRssBenchmarks(SelfPath(argv[0]));

  // Our own flag is not the library's.
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--max-threads=", 14) != 0) argv[kept++] = argv[i];
  }
  argc = kept;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::AddCustomContext("cores", std::to_string(UsableCores()));
  benchmark::AddCustomContext("corpus", CorpusDir());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
