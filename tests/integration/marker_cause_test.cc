// What a host learns of an encrypted stream that does not come back: a
// wrong or missing key (QC_MARKER_NO_KEY) or damage (QC_MARKER_DAMAGE), as
// LastMarkerCause says when the "CRPT" marker comes, in every split of the
// replay and in every configuration that encrypts.
#include <gtest/gtest.h>

#include <memory>

#include "integration/round_trip.h"

using namespace qctest;

namespace {

// Records the cause of every marker at the moment it is given.
class CauseRecordingUnpacker : public RecordingUnpacker {
 public:
  void UnpackedHeader(QC_STREAM* header) override {
    RecordingUnpacker::UnpackedHeader(header);
    if (header->streamId == QC_STREAM_ID_CRPT) causes.push_back(LastMarkerCause());
  }
  std::vector<QCMarkerCause> causes;
};

std::vector<Config> EncryptingConfigs() {
  std::vector<Config> out;
  for (const Config& c : AllConfigs()) {
    if (c.encryption != 0 && !c.throttle) out.push_back(c);
  }
  return out;
}

bool ToRecipients(const Config& c) {
  return c.encryption == QC_CIPHER_RECIPIENTS_AES256_GCM || c.encryption == QC_CIPHER_RECIPIENTS_CHACHA20_POLY1305;
}

// Where a piece's ciphertext begins: after the 58-byte header of ciphers 1
// and 2, or the 39 bytes of 3 and 4 and, on a stream's first piece, its key
// block (one recipient: 81 bytes).
size_t CiphertextAt(const Config& c, size_t piece) {
  if (!ToRecipients(c)) return 58;
  return 39 + (piece == 0 ? 81 : 0);
}

// Flips the byte at `offset` of the stream's n-th cipher piece (past its
// 4-byte count). Pieces follow one another under the stream's headers,
// each after its count.
void ChangePiece(std::vector<Event>* record, const char (&id)[5], size_t n, size_t offset) {
  std::vector<unsigned char*> stream;  // the stream's packed bytes, in order
  bool inStream = false;
  for (Event& e : *record) {
    if (e.isHeader) {
      inStream = e.header.streamId == QCStreamIdOf(id);
      continue;
    }
    if (!inStream) continue;
    for (unsigned char& b : e.bytes) stream.push_back(&b);
  }
  size_t at = 0;
  for (size_t piece = 0; at + 4 <= stream.size(); ++piece) {
    const uint32_t count = uint32_t(*stream[at]) | uint32_t(*stream[at + 1]) << 8 |
                           uint32_t(*stream[at + 2]) << 16 | uint32_t(*stream[at + 3]) << 24;
    if (piece == n) {
      ASSERT_LT(at + 4 + offset, stream.size());
      *stream[at + 4 + offset] ^= 0x04;
      return;
    }
    at += 4 + count;
  }
  ADD_FAILURE() << "no piece " << n << " of " << id;
}

class MarkerCause : public ::testing::TestWithParam<Config> {
 protected:
  void SetUp() override {
    std::string missing = MissingPlugIn(GetParam());
    if (!missing.empty()) GTEST_SKIP() << missing;
    scope.reset(new ConfigScope(GetParam()));
  }
  void TearDown() override { scope.reset(); }

  std::unique_ptr<ConfigScope> scope;
};

TEST_P(MarkerCause, AWrongOrMissingKeyIsToldFromDamage) {
  RecordingPacker packer;
  ASSERT_EQ(packer.InitQCStreamPacker(GetParam().compression, GetParam().encryption, PackingKeyText(GetParam()),
                                      nullptr),
            0);
  const Bytes first = RandomBytes(150000, 1);  // three pieces
  const Bytes second = TextBytes(3000, 2);
  PackStream(&packer, MakeHeader("FRST", first.size()), first, {70000});
  PackStream(&packer, MakeHeader("SCND", second.size()), second);
  const std::vector<Event> packed = packer.events;

  enum Keys { kTheKey, kAnotherKey, kNoKey };
  struct Outcome {
    bool whole;
    QCMarkerCause cause;  // of its marker, when not whole
  };
  struct Case {
    const char* name;
    Keys keys;
    const char* changedStream;  // null: as packed
    size_t changedPiece;
    bool inKeyBlock;  // the byte changed is one of the key block's, not ciphertext
    Outcome first, second;
  };
  const Outcome whole = {true, QC_MARKER_DAMAGE};
  const Outcome noKey = {false, QC_MARKER_NO_KEY};
  const Outcome damaged = {false, QC_MARKER_DAMAGE};
  const bool recipients = ToRecipients(GetParam());
  std::vector<Case> cases = {
      {"another key", kAnotherKey, nullptr, 0, false, noKey, noKey},
      {"no key", kNoKey, nullptr, 0, false, noKey, noKey},
      {"the key, a changed later piece", kTheKey, "FRST", 2, false, damaged, whole},
      {"the key, a changed piece after a stream it opened", kTheKey, "SCND", 0, false, whole, damaged},
      // The very first piece of a key: nothing tells a change from another
      // key, but the same key opening the next stream does. To recipients
      // the identity opens the key block whatever the ciphertext: damage.
      {"the key, a changed first piece", kTheKey, "FRST", 0, false, recipients ? damaged : noKey, whole},
  };
  if (recipients) {
    // The key block: changed in the first stream it is met in, nothing
    // tells it from one made for others; met after a stream it opened, its
    // ephemeral key tells.
    cases.push_back({"the identity, a changed first key block", kTheKey, "FRST", 0, true, noKey, whole});
    cases.push_back({"the identity, a key block changed after it opened", kTheKey, "SCND", 0, true, whole, damaged});
  }
  const Replay splits[] = {Replay::kAsPacked, Replay::kCoalesced, Replay::kOneByte, Replay::kRandom};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Event> record = packed;
    if (c.changedStream != nullptr) {
      // A byte of the ephemeral key, or of the ciphertext.
      const size_t offset = c.inKeyBlock ? 39 + 1 + 10 : CiphertextAt(GetParam(), c.changedPiece) + 10;
      if (std::string(c.changedStream) == "FRST") ChangePiece(&record, "FRST", c.changedPiece, offset);
      if (std::string(c.changedStream) == "SCND") ChangePiece(&record, "SCND", c.changedPiece, offset);
    }
    for (Replay split : splits) {
      SCOPED_TRACE(ReplayName(split));
      // A ring of its own each time: what its keys opened before counts.
      QCUnpackKeyRing ring;
      if (c.keys == kTheKey) AddUnpackingKey(GetParam(), &ring);
      if (c.keys == kAnotherKey) AddUnpackingKey(GetParam(), &ring, /*another=*/true);
      CauseRecordingUnpacker u;
      u.UseKeyRing(&ring);
      ReplayToEnd(&u, record, split, 7);
      ASSERT_EQ(u.streams.size(), 2u);
      const Outcome* want[] = {&c.first, &c.second};
      const Bytes* bytes[] = {&first, &second};
      size_t marker = 0;
      for (size_t s = 0; s < 2; ++s) {
        const Restored& r = u.streams[s];
        EXPECT_EQ(r.header.streamId, s == 0 ? QCStreamIdOf("FRST") : QCStreamIdOf("SCND"));
        if (want[s]->whole) {
          EXPECT_TRUE(r.markers.empty()) << s;
          EXPECT_EQ(r.bytes, *bytes[s]) << s;
          continue;
        }
        ASSERT_EQ(r.markers.size(), 1u) << s;
        EXPECT_EQ(r.markers[0].mediaAttributes, MEDIA_ENCRYPTED) << s;
        ASSERT_LT(marker, u.causes.size());
        EXPECT_EQ(u.causes[marker++], want[s]->cause) << s;
        EXPECT_LT(r.bytes.size(), bytes[s]->size()) << s;
      }
      EXPECT_EQ(u.causes.size(), marker);
      if (!u.causes.empty()) {
        EXPECT_EQ(u.LastMarkerCause(), u.causes.back()) << "it holds until the next marker";
      }
    }
  }
}

// Markers of other stages stand for damage, and a marker of damage after
// one of a missing key says so.
TEST_P(MarkerCause, EveryOtherMarkerIsDamage) {
  RecordingPacker packer;
  ASSERT_EQ(packer.InitQCStreamPacker(GetParam().compression, GetParam().encryption, PackingKeyText(GetParam()),
                                      nullptr),
            0);
  const Bytes data = TextBytes(5000, 3);
  PackStream(&packer, MakeHeader("DATA", data.size()), data);
  std::vector<Event> record = packer.events;
  QCUnpackKeyRing empty;
  CauseRecordingUnpacker u;
  u.UseKeyRing(&empty);
  EXPECT_EQ(u.LastMarkerCause(), QC_MARKER_DAMAGE) << "before any marker";
  ReplayToEnd(&u, record, Replay::kAsPacked);
  ASSERT_EQ(u.causes.size(), 1u);
  EXPECT_EQ(u.causes[0], QC_MARKER_NO_KEY);
  // A stream cut short: bytes missing at the end of the input.
  QC_STREAM cut = MakeHeader("CUT0", 100);
  u.PackedData(&cut);
  Bytes some(10, 1);
  u.PackedData(some.data(), some.size());
  u.EndOfPackedData();
  ASSERT_EQ(u.causes.size(), 2u);
  EXPECT_EQ(u.causes[1], QC_MARKER_DAMAGE);
  EXPECT_EQ(u.LastMarkerCause(), QC_MARKER_DAMAGE);
}

INSTANTIATE_TEST_SUITE_P(Encrypting, MarkerCause, ::testing::ValuesIn(EncryptingConfigs()),
                         [](const ::testing::TestParamInfo<Config>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
