// Every fuzz target's entry function over its committed seed corpus and
// regression inputs (fuzz/corpus/<target>/, fuzz/regressions/<target>/),
// as plain tests of the ordinary builds. A regression input is one that
// once broke a property; it must pass for good.
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "fuzz/targets/frame_reader.cc"
#include "fuzz/targets/plugin_decode.cc"
#include "fuzz/targets/program.cc"
#include "fuzz/targets/round_trip.cc"
#include "fuzz/targets/split_replay.cc"
#include "fuzz/targets/unpacker.cc"
#include "fuzz/targets/wrapped_key.cc"
#ifdef QCPACK_REPLAY_CLI_TARGETS
#include "fuzz/targets_cli/archive_reader.cc"
#include "fuzz/targets_cli/index_walk.cc"
#endif

namespace {

struct PropertyFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Target {
  const char* name;
  int (*entry)(const uint8_t*, size_t);
};
const Target kTargets[] = {
    {"unpacker", qcfuzz::FuzzUnpacker},         {"frame_reader", qcfuzz::FuzzFrameReader},
    {"codec_decode", qcfuzz::FuzzCodecDecode},  {"aes_gcm_decode", qcfuzz::FuzzAesGcmDecode},
    {"chacha_decode", qcfuzz::FuzzChaChaDecode}, {"round_trip", qcfuzz::FuzzRoundTrip},
    {"split_replay", qcfuzz::FuzzSplitReplay},  {"wrapped_key", qcfuzz::FuzzWrappedKey},
#ifdef QCPACK_REPLAY_CLI_TARGETS
    {"archive_reader", qcfuzz::FuzzArchiveReader},
    {"index_walk", qcfuzz::FuzzIndexWalk},
#endif
};

std::string SourceDir() {
  if (const char* dir = std::getenv("QCPACK_SOURCE_DIR")) return dir;
  std::string file = __FILE__;  // <source>/tests/integration/fuzz_replay_test.cc
  for (int i = 0; i < 3; ++i) file = file.substr(0, file.find_last_of('/'));
  return file;
}

struct Input {
  const Target* target;
  std::string kind;  // "corpus" or "regressions"
  std::string path;
  std::string name;
};

void PrintTo(const Input& in, std::ostream* os) { *os << in.path; }

std::vector<Input> ListInputs() {
  std::vector<Input> inputs;
  for (const Target& t : kTargets) {
    for (const char* kind : {"corpus", "regressions"}) {
      const std::string dir = SourceDir() + "/fuzz/" + kind + "/" + t.name;
      DIR* d = opendir(dir.c_str());
      if (d == nullptr) continue;
      std::vector<std::string> files;
      while (dirent* e = readdir(d)) {
        if (e->d_name[0] != '.') files.push_back(e->d_name);
      }
      closedir(d);
      std::sort(files.begin(), files.end());
      for (const std::string& f : files) inputs.push_back({&t, kind, dir + "/" + f, f});
    }
  }
  return inputs;
}

std::vector<unsigned char> ReadFile(const std::string& path) {
  std::vector<unsigned char> b;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return b;
  unsigned char chunk[65536];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) b.insert(b.end(), chunk, chunk + n);
  std::fclose(f);
  return b;
}

class FuzzReplay : public ::testing::TestWithParam<Input> {};

TEST_P(FuzzReplay, HoldsItsProperties) {
  const Input& in = GetParam();
  std::vector<unsigned char> data = ReadFile(in.path);
  qcfuzz::OnFail() = [](const char* what) { throw PropertyFailure(what); };
  try {
    in.target->entry(data.data(), data.size());
  } catch (const PropertyFailure& e) {
    ADD_FAILURE() << in.path << ": " << e.what()
                  << " (QCFUZZ_TRACE=1 with the target's fuzzer shows the calls)";
  }
  qcfuzz::OnFail() = nullptr;
}

std::string InputName(const ::testing::TestParamInfo<Input>& info) {
  std::string n = std::string(info.param.target->name) + "_" + info.param.kind + "_" + info.param.name;
  for (char& c : n) {
    if (!isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return n;
}

INSTANTIATE_TEST_SUITE_P(Inputs, FuzzReplay, ::testing::ValuesIn(ListInputs()), InputName);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(FuzzReplay);

// The replay must find the committed inputs: an empty list would pass
// without testing anything.
TEST(FuzzReplayInputs, CorporaAreFound) {
  bool unpackerSeeds = false;
  for (const Input& in : ListInputs()) unpackerSeeds |= in.kind == "corpus" && std::string(in.target->name) == "unpacker";
  EXPECT_TRUE(unpackerSeeds) << "no seed corpus under " << SourceDir() << "/fuzz/corpus";
}

}  // namespace
