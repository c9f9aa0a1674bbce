// Test plug-ins: a codec and a cipher whose behaviour a test sets, with
// counters of what the stages did to them.
//
// Neither is ever registered by the library. A test registers one under
// any number with a scope object, which restores whatever was registered
// under that number before:
//
//   qctest::TestPlugInConfig config;
//   config.capacity = 16;
//   config.failDecode = qctest::FailOn::Nth(2);
//   qctest::ScopedTestCoDec codec(FRAMED_STREAM_ALGORITHM, config);
//   ... pack and unpack ...
//   EXPECT_EQ(codec.Counters().decodes, 3u);
//
// Up to four codecs and four ciphers may be registered at once, each with
// its own configuration and counters. Without an output setting, Encode
// applies a reversible toy transform, so that round trips through the
// stages work without zstd or OpenSSL:
//   codec:  PackBits run-length coding (a header byte h: h < 128 means h + 1
//           literal bytes follow, h > 128 means the next byte repeated
//           257 - h times, 128 is nothing); runs shrink, random bytes grow
//           by one byte in 128.
//   cipher: every byte XOR 0x5A, then one check byte, 0xA5 XOR all plain
//           bytes; a piece whose check byte is wrong does not decode.
// Only the standard library and the public headers are used here: these
// files are part of every test binary, the core-only ones included.
#ifndef QCPACK_TESTS_SUPPORT_TEST_PLUGINS_H_
#define QCPACK_TESTS_SUPPORT_TEST_PLUGINS_H_

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "qcpack/plugin.h"

namespace qctest {

// Which calls of Encode (or Decode) fail, counted from 1 since the plug-in
// was registered, over all its instances. A failing call still fills in its
// output as usual and then returns nonzero, so a stage that ignores the
// result shows it.
struct FailOn {
  uint32_t call = 0;      // 0: none
  bool andAfter = false;  // the call numbered `call` and all later ones

  static FailOn Never() { return {}; }
  static FailOn Always() { return {1, true}; }
  static FailOn Nth(uint32_t n) { return {n, false}; }
  static FailOn FromNth(uint32_t n) { return {n, true}; }
  bool Fails(uint32_t callNumber) const {
    return call != 0 && (callNumber == call || (andAfter && callNumber > call));
  }
};

// What Encode produces; Decode undoes it.
enum class TestOutput {
  kTransform,  // the toy transform above
  kSame,       // the plain bytes unchanged: a codec that does not shrink
  kShrinkBy,   // the plain bytes less their last shrinkBy bytes (none left
               // when fewer); Decode appends shrinkBy zero bytes, so data
               // that ends in shrinkBy zeros comes back whole
  kEmpty,      // 0 bytes (the pointer is the plug-in's buffer); Decode
               // gives 0 bytes
  kNullData,   // packedLength = plainLength with a null packedData
};

struct TestPlugInConfig {
  bool failAllocate = false;   // the factory returns null
  bool failOpen = false;       // Open returns nonzero; IsOpen is 0
  bool refuseEmptyKey = false;  // cipher: Open(CODEC_MODE_PACK, "") as failOpen
  // The input buffer's capacity, fixed at Open. A cipher opened for
  // unpacking gets one byte more, for the check byte of a full piece.
  uint32_t capacity = 4096;
  bool nullInputBuffer = false;  // GetInputBuffer gives a null buffer
  TestOutput output = TestOutput::kTransform;
  uint32_t shrinkBy = 0;
  FailOn failEncode;
  FailOn failDecode;
  // SetOption(QC_OPTION_FINAL_PIECE) returns 0, as for a known option
  // (nonzero otherwise, like a plug-in that knows none). Either way the
  // value is only recorded: the output does not change.
  bool knowsFinalPiece = false;
};

// Counted since registration, over all instances. Initialize finds the
// plug-in without calling it, so it is not counted.
struct TestPlugInCounters {
  uint32_t factoryCalls = 0;
  uint32_t created = 0;  // factory calls that returned a plug-in
  uint32_t destroyed = 0;
  uint32_t opens = 0;
  uint32_t closes = 0;
  uint32_t encodes = 0;
  uint32_t decodes = 0;
  uint32_t inputBufferCalls = 0;
  int lastOpenMode = 0;
  size_t lastKeyLength = 0;             // cipher: the key text given to Open
  std::vector<uint32_t> encodeLengths;  // plainLength of each Encode
  std::vector<uint32_t> decodeLengths;  // packedLength of each Decode
  uint32_t resetStates = 0;             // ResetState calls
  // For each Encode: the value last given to SetOption(QC_OPTION_FINAL_PIECE)
  // since the Encode before it, or -1 when none was given.
  std::vector<long> encodeFinalPiece;
  // For each Encode: resetStates at the time of the call.
  std::vector<uint32_t> encodeResets;
};

enum class TestKind { kCoDec, kEnDec };

// Registers a test plug-in under algorithm for the scope's lifetime; any
// plug-in registered there before is set aside and put back afterwards.
template <TestKind kKind>
class ScopedTestPlugIn {
 public:
  explicit ScopedTestPlugIn(uint16_t algorithm, const TestPlugInConfig& config = {});
  ~ScopedTestPlugIn();
  ScopedTestPlugIn(const ScopedTestPlugIn&) = delete;
  ScopedTestPlugIn& operator=(const ScopedTestPlugIn&) = delete;

  // False when the number could not be taken (0, or no slot free).
  bool Registered() const { return registered_; }
  uint16_t Algorithm() const { return algorithm_; }

  // A new configuration applies from the next call on (the capacity from
  // the next Open), also to plug-ins already handed out.
  void SetConfig(const TestPlugInConfig& config);
  TestPlugInConfig Config() const;
  TestPlugInCounters Counters() const;
  void ResetCounters();

  // A plug-in made directly by the registered factory, for tests that call
  // it without a stage; delete it when done.
  using PlugIn = std::conditional_t<kKind == TestKind::kCoDec, QCoDec, QEnDec>;
  using Factory = std::conditional_t<kKind == TestKind::kCoDec, QCCoDecFactory, QCEnDecFactory>;
  PlugIn* Make() const;

 private:
  int slot_ = -1;
  uint16_t algorithm_;
  bool registered_ = false;
  Factory previous_ = nullptr;  // the factory set aside
};

using ScopedTestCoDec = ScopedTestPlugIn<TestKind::kCoDec>;
using ScopedTestEnDec = ScopedTestPlugIn<TestKind::kEnDec>;

extern template class ScopedTestPlugIn<TestKind::kCoDec>;
extern template class ScopedTestPlugIn<TestKind::kEnDec>;

}  // namespace qctest

#endif  // QCPACK_TESTS_SUPPORT_TEST_PLUGINS_H_
