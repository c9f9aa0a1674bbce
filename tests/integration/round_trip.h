// Shared pieces of the configuration matrix and the damage tests: the
// configurations, a throttle the host switches between Adds, sequences of
// streams of every kind, and the comparison of what came back with what
// went in.
#ifndef QCPACK_TESTS_INTEGRATION_ROUND_TRIP_H_
#define QCPACK_TESTS_INTEGRATION_ROUND_TRIP_H_

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "support/hosts.h"

namespace qctest {

// One way of packing: codec, cipher and whether the host's throttle
// switches on and off between Adds.
struct Config {
  const char* name;
  uint16_t compression;
  uint16_t encryption;
  int method;  // QC_METHOD_ZSTD or QC_METHOD_LZ4 when compressing
  int level;
  bool throttle;
};

// Every configuration of the matrix, the codec-free one first.
const std::vector<Config>& AllConfigs();
const char* const kKeyText = "some key";
// The key text a packer of the configuration takes: kKeyText, or for the
// recipient ciphers the recipient line of the identity that ConfigScope
// puts in the key ring.
QString PackingKeyText(const Config& config);
// Puts in the ring the key that opens what such a packer packs (kKeyText,
// or that identity), or, with another set, a key of the same kind that
// opens none of it.
void AddUnpackingKey(const Config& config, QCUnpackKeyRing* ring, bool another = false);

// Sets the process-wide codec method and key ring for a configuration, and
// clears the key ring again on destruction.
class ConfigScope {
 public:
  explicit ConfigScope(const Config& config);
  ~ConfigScope();
  ConfigScope(const ConfigScope&) = delete;
  ConfigScope& operator=(const ConfigScope&) = delete;
};

// Empty when this build has the plug-ins the configuration needs; else
// which one is missing (the built-in plug-ins may not be built yet).
std::string MissingPlugIn(const Config& config);

// The host's throttle: on or off as the host sets it between Adds.
class SwitchingThrottle : public QDataThrottle {
 public:
  int IsThrottled() const override { return on ? 1 : 0; }
  bool on = false;
};

enum class Kind {
  kPlain,              // an ordinary stream
  kEmbedded,           // MEDIA_EMBEDDED_LENGTH: a length record, then the payload
  kPresetChecksummed,  // the host's header already has MEDIA_CHECKSUMMED
  kHostChecksum,       // a host stream named "CSUM": consumed, never comes back
  kFlushed,            // FlushStream() after flushAt bytes
};
const char* KindName(Kind kind);

enum class Split { kOne, kFixed4K, kRandom };
const char* SplitName(Split split);

struct StreamCase {
  Kind kind = Kind::kPlain;
  uint64_t length = 0;   // of the payload (for kEmbedded, after the record)
  uint64_t flushAt = 0;  // kFlushed: bytes added before the flush (at least 1)
  bool text = false;     // compressible data
  Split split = Split::kOne;
  uint32_t seed = 1;     // data and random split
};
std::string Describe(const StreamCase& c);

// What the host must receive for one packed stream.
struct Expected {
  bool delivered = true;  // false for a host "CSUM" stream
  uint32_t id = 0;
  Kind kind = Kind::kPlain;
  bool checkLength = true;  // the header's streamLength must be `length`
  uint64_t length = 0;
  Bytes bytes;
};

struct PackedRecord {
  std::vector<Event> record;
  std::vector<Expected> expected;
  // Index in `record` of the first header of each stream case.
  std::vector<size_t> firstEvent;
};

// Packs the cases in order with one packer of the configuration. The
// throttle (when the configuration has one) is switched by `seed` before
// every Add. Fails the current test when the packer cannot be set up.
PackedRecord PackCases(const Config& config, const std::vector<StreamCase>& cases, uint32_t seed);
// The same, with the packer's sealed headers (SealHeaders) on or off.
PackedRecord PackCases(const Config& config, const std::vector<StreamCase>& cases, uint32_t seed,
                       bool sealHeaders);

// Stream identifier of the n-th case: "S000", "S001", ...
uint32_t CaseId(size_t n);
std::string IdText(uint32_t id);

// Empty when the unpacker restored exactly the expected streams, each once,
// under one header, exact, with no marker; otherwise the first difference.
std::string CompareRestored(const RecordingUnpacker& u, const std::vector<Expected>& expected,
                            const Config& config);

// Replays the record with the given portions into a fresh unpacker and
// compares.
std::string RoundTrip(const PackedRecord& packed, const Config& config, Replay replay,
                      uint32_t seed);

// Replays the record with the given portions into the unpacker and then
// ends the packed input, as a host does at the end of every replay.
void ReplayToEnd(QCStreamUnpacker* unpacker, const std::vector<Event>& record, Replay replay,
                 uint32_t seed = 1);

// What the host was handed, with the data between two headers joined into
// one run: the same for every split of the same stored sequence.
std::vector<Event> Transcript(const RecordingUnpacker& u);
// Empty when both transcripts are the same; otherwise the first difference.
std::string CompareTranscripts(const std::vector<Event>& got, const std::vector<Event>& want);

// RoundTrip, with the end of the packed input after the replay; `heard`,
// when given, receives the transcript of what the host was handed.
std::string RoundTripToEnd(const PackedRecord& packed, const Config& config, Replay replay,
                           uint32_t seed, std::vector<Event>* heard = nullptr);

// A positive number from the environment, or the fallback.
uint64_t EnvNumber(const char* name, uint64_t fallback);

}  // namespace qctest

#endif  // QCPACK_TESTS_INTEGRATION_ROUND_TRIP_H_
