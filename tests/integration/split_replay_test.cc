// Splitting independence over the committed fuzz inputs: every unpacker
// program of the corpora and regressions (unpacker, frame reader, split
// replay) replayed with whole runs, one byte per call and seeded random
// cuts, each replay ended by EndOfPackedData, must hand the host the same
// headers (record and firstPiece), the same bytes under each and the same
// markers. QCPACK_SPLIT_SEED sets the seed (printed with every failure).
//
// The replay and the comparison are the split replay fuzz target's own
// (fuzz/targets/split_replay.cc, compiled into this binary by
// fuzz_replay_test.cc).
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"

namespace {

// Inputs known to give other output under other splittings, skipped by
// name (directory and file) until the unpacker is mended for them; each
// entry says what the input holds. None at present.
const std::set<std::string> kKnownSplitDependent = {
};

struct PropertyFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::string SourceDir() {
  if (const char* dir = std::getenv("QCPACK_SOURCE_DIR")) return dir;
  std::string file = __FILE__;  // <source>/tests/integration/split_replay_test.cc
  for (int i = 0; i < 3; ++i) file = file.substr(0, file.find_last_of('/'));
  return file;
}

uint32_t BaseSeed() {
  const char* s = std::getenv("QCPACK_SPLIT_SEED");
  return s != nullptr ? static_cast<uint32_t>(std::strtoul(s, nullptr, 0)) : 20261223u;
}

struct Program {
  std::string name;  // e.g. "corpus/unpacker/zstd"
  std::string path;
  size_t skip;       // bytes before the program (the split replay target's splittings)
};

void PrintTo(const Program& p, std::ostream* os) { *os << p.name; }

std::vector<Program> ListPrograms() {
  std::vector<Program> programs;
  for (const char* kind : {"corpus", "regressions"}) {
    for (const char* target : {"unpacker", "frame_reader", "split_replay"}) {
      const std::string rel = std::string(kind) + "/" + target;
      const std::string dir = SourceDir() + "/fuzz/" + rel;
      DIR* d = opendir(dir.c_str());
      if (d == nullptr) continue;
      std::vector<std::string> files;
      while (dirent* e = readdir(d)) {
        if (e->d_name[0] != '.') files.push_back(e->d_name);
      }
      closedir(d);
      std::sort(files.begin(), files.end());
      const size_t skip = std::string(target) == "split_replay" ? 10 : 0;
      for (const std::string& f : files) programs.push_back({rel + "/" + f, dir + "/" + f, skip});
    }
  }
  return programs;
}

qcfuzz::Bytes ReadFile(const std::string& path) {
  qcfuzz::Bytes b;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return b;
  unsigned char chunk[65536];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) b.insert(b.end(), chunk, chunk + n);
  std::fclose(f);
  return b;
}

// Cuts drawn per call from a mix: single bytes, short runs and long ones,
// so one replay meets every kind of boundary.
qcfuzz::Splitter RandomSplitter(uint32_t seed) {
  auto rng = std::make_shared<std::mt19937>(seed);
  return [rng](size_t left) {
    const uint32_t kind = (*rng)() % 4;
    const size_t most = kind == 0 ? 1 : kind == 1 ? 16 : kind == 2 ? 300 : 70000;
    return std::min(left, size_t(1 + (*rng)() % most));
  };
}

struct Splitting {
  std::string what;
  qcfuzz::Splitter split;
};

Splitting Whole() { return {"whole runs", [](size_t left) { return left; }}; }
Splitting OneByte() { return {"one byte per call", [](size_t) { return size_t(1); }}; }
Splitting Random(uint32_t seed) { return {"random cuts, seed " + std::to_string(seed), RandomSplitter(seed)}; }

uint32_t NameHash(const std::string& s) {
  uint32_t h = 2166136261u;
  for (unsigned char c : s) h = (h ^ c) * 16777619u;
  return h;
}

class SplitReplay : public ::testing::TestWithParam<Program> {};

TEST_P(SplitReplay, AnySplittingGivesTheSameOutput) {
  const Program& p = GetParam();
  if (kKnownSplitDependent.count(p.name) != 0) {
    GTEST_SKIP() << p.name << ": known to depend on the splitting until the unpacker is mended for it";
  }
  const qcfuzz::Bytes data = ReadFile(p.path);
  ASSERT_GE(data.size(), p.skip) << p.path;
  const uint8_t* program = data.data() + p.skip;
  const size_t size = data.size() - p.skip;
  const uint32_t seed = BaseSeed() ^ NameHash(p.name);

  qcfuzz::EnsureFuzzKey();
  qcfuzz::OnFail() = [](const char* what) { throw PropertyFailure(what); };
  auto replay = [&](const Splitting& s, qcfuzz::UnpackedLog* log) {
    try {
      qcfuzz::ReplaySplit(program, size, s.split, log);
    } catch (const PropertyFailure& e) {
      ADD_FAILURE() << p.path << " (" << s.what << "): " << e.what();
    }
  };
  qcfuzz::UnpackedLog reference;
  replay(Whole(), &reference);
  std::vector<Splitting> others = {OneByte()};
  for (uint32_t round = 0; round < 6; ++round) others.push_back(Random(seed + round));
  for (const Splitting& s : others) {
    qcfuzz::UnpackedLog log;
    replay(s, &log);
    const std::string difference = qcfuzz::FirstDifference(reference, log);
    EXPECT_TRUE(difference.empty()) << p.path << ": whole runs against " << s.what << " (QCPACK_SPLIT_SEED="
                                    << BaseSeed() << "): " << difference;
  }
  qcfuzz::OnFail() = nullptr;
}

std::string ProgramName(const ::testing::TestParamInfo<Program>& info) {
  std::string n = info.param.name;
  for (char& c : n) {
    if (!isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return n;
}

INSTANTIATE_TEST_SUITE_P(Committed, SplitReplay, ::testing::ValuesIn(ListPrograms()), ProgramName);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(SplitReplay);

// An empty list would pass without testing anything; and every name in
// the skip list must still be an input, so none outlives its file.
TEST(SplitReplayInputs, ProgramsAreFoundAndSkipsNameThem) {
  std::set<std::string> names;
  for (const Program& p : ListPrograms()) names.insert(p.name);
  EXPECT_TRUE(names.count("corpus/unpacker/plain")) << "no unpacker corpus under " << SourceDir() << "/fuzz";
  for (const std::string& skipped : kKnownSplitDependent) EXPECT_TRUE(names.count(skipped)) << skipped;
}

}  // namespace
