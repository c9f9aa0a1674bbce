// Packed sequences kept from earlier libraries (tests/golden/sequences/,
// the later set in tests/golden/v2/sequences/: the zstd window across
// frames, sealed headers, the cipher pieces bound to their stream, and
// tests/golden/v3/sequences/: the pieces of the recipient ciphers, with
// the identities of tests/golden/v3/keys/) must unpack as they did then:
// every stream's bytes whole, the header that opens them with its
// identifier, restored length and attributes, and no damage marker,
// whichever way the host portions the bytes and with each identity alone.
// The identity lines kept must read as they did, and the protected one
// open with its passphrase. A change to the unpacking side that cannot
// read what hosts have already stored fails here.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "components/registry.h"
#include "support/hosts.h"

namespace {

using qctest::Bytes;
using qctest::Event;
using qctest::Replay;

// The key text the encrypted samples were packed with.
const char* const kGoldenKeyText = "some key";

// Every configuration the golden sets hold; a missing sample fails.
struct SampleName {
  const char* set;  // folder below tests/golden: "" for the first set
  const char* name;
};
const SampleName kSamples[] = {
    {"", "none"},        {"", "zstd"},           {"", "lz4-fast"},           {"", "lz4-high"},
    {"", "aes"},         {"", "chacha"},         {"", "zstd-aes"},           {"", "lz4-chacha"},
    {"v2", "none"},      {"v2", "zstd"},         {"v2", "lz4-fast"},         {"v2", "lz4-high"},
    {"v2", "aes"},       {"v2", "chacha"},       {"v2", "zstd-aes"},         {"v2", "lz4-chacha"},
    {"v2", "zstd-window"}, {"v2", "zstd-window-chacha"}, {"v2", "zstd-window-sealed"},
    {"v3", "recipients-aes"}, {"v3", "zstd-recipients-chacha"}, {"v3", "lz4-window-recipients-aes-two"},
};

std::string GoldenDir() {
  std::string root;
  if (const char* dir = std::getenv("QCPACK_SOURCE_DIR")) {
    root = dir;
  } else {
    root = __FILE__;  // <source>/tests/integration/golden_test.cc
    for (int i = 0; i < 3; ++i) root = root.substr(0, root.find_last_of('/'));
  }
  return root + "/tests/golden";
}

bool ReadFile(const std::string& path, Bytes* out) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  out->clear();
  unsigned char chunk[65536];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) out->insert(out->end(), chunk, chunk + n);
  std::fclose(f);
  return true;
}

// The stored calls: op 0 is a header (22-byte record, firstPiece byte),
// op 1 a run of bytes (16-bit little-endian count, the bytes).
std::string ParseSequence(const Bytes& seq, std::vector<Event>* events) {
  for (size_t at = 0; at < seq.size();) {
    Event e;
    if (seq[at] == 0) {
      if (seq.size() - at < 2 + QC_STREAM::kRecordSize) return "header cut short at " + std::to_string(at);
      e.isHeader = true;
      e.header.ReadRecord(&seq[at + 1]);
      e.header.firstPiece = seq[at + 1 + QC_STREAM::kRecordSize];
      at += 2 + QC_STREAM::kRecordSize;
    } else if (seq[at] == 1) {
      if (seq.size() - at < 3) return "run cut short at " + std::to_string(at);
      const size_t n = seq[at + 1] | seq[at + 2] << 8;
      if (seq.size() - at - 3 < n) return "run cut short at " + std::to_string(at);
      e.bytes.assign(seq.begin() + at + 3, seq.begin() + at + 3 + n);
      at += 3 + n;
    } else {
      return "unknown op " + std::to_string(seq[at]) + " at " + std::to_string(at);
    }
    events->push_back(std::move(e));
  }
  return "";
}

// One line of a sample's description: the stream as the host packed it
// and the header that opened its bytes when the sample was made.
struct GoldenStream {
  std::string id;
  uint16_t fs = 0, media = 0;
  uint64_t length = 0;
  uint64_t addSize = 0;  // the host's Add portions
  std::string plain;  // file of the bytes the host added
  uint64_t restoredLength = 0;
  uint16_t restoredFs = 0;
};

struct Sample {
  uint16_t compression = 0, encryption = 0;
  int method = 0, level = 0;
  bool sealed = false;  // packed with sealed headers
  // Files of identities that must each restore the sample alone, in the
  // sample's set; none for a sample packed under the key text.
  std::vector<std::string> identities;
  std::vector<GoldenStream> streams;
};

std::string Value(const std::string& line, const std::string& key) {
  const size_t at = line.find(" " + key + "=");
  if (at == std::string::npos) return "";
  const size_t from = at + key.size() + 2;
  return line.substr(from, line.find(' ', from) - from);
}

uint64_t Number(const std::string& text) { return std::strtoull(text.c_str(), nullptr, 0); }

std::string ParseDescription(const std::string& text, Sample* sample) {
  std::istringstream in(text);
  std::string line;
  bool config = false;
  while (std::getline(in, line)) {
    if (line.rfind("config ", 0) == 0) {
      sample->compression = static_cast<uint16_t>(Number(Value(line, "compression")));
      sample->encryption = static_cast<uint16_t>(Number(Value(line, "encryption")));
      sample->method = static_cast<int>(Number(Value(line, "method")));
      sample->level = static_cast<int>(Number(Value(line, "level")));
      sample->sealed = Number(Value(line, "sealed")) != 0;
      std::string files = Value(line, "identities");
      for (size_t at = 0; !files.empty(); at = 0) {
        const size_t plus = files.find('+');
        sample->identities.push_back(files.substr(at, plus));
        files = plus == std::string::npos ? "" : files.substr(plus + 1);
      }
      config = true;
    } else if (line.rfind("stream ", 0) == 0) {
      GoldenStream s;
      s.id = line.substr(7, 4);
      s.fs = static_cast<uint16_t>(Number(Value(line, "fs")));
      s.media = static_cast<uint16_t>(Number(Value(line, "media")));
      s.length = Number(Value(line, "length"));
      s.addSize = Number(Value(line, "add"));
      s.plain = Value(line, "plain");
      s.restoredLength = Number(Value(line, "restored-length"));
      s.restoredFs = static_cast<uint16_t>(Number(Value(line, "restored-fs")));
      if (s.plain.empty() || Value(line, "restored-length").empty()) return "incomplete line: " + line;
      sample->streams.push_back(s);
    }
  }
  if (!config || sample->streams.empty()) return "no config line or no streams";
  return "";
}

uint32_t IdOf(const std::string& id) {
  return uint32_t(uint8_t(id[0])) | uint32_t(uint8_t(id[1])) << 8 | uint32_t(uint8_t(id[2])) << 16 |
         uint32_t(uint8_t(id[3])) << 24;
}

std::string IdText(uint32_t id) {
  std::string s;
  for (int i = 0; i < 4; ++i) s += static_cast<char>(id >> (8 * i));
  return s;
}

void PrintTo(const SampleName& sample, std::ostream* os) {
  *os << (*sample.set != 0 ? std::string(sample.set) + "/" : std::string()) << sample.name;
}

class GoldenSequence : public ::testing::TestWithParam<SampleName> {
 protected:
  void SetUp() override { QCAddUnpackKey(QString(kGoldenKeyText)); }
  void TearDown() override { QCClearUnpackKeys(); }
  // The folder of the sample's set, with its plain/ and sequences/.
  static std::string SetDir() {
    const std::string set = GetParam().set;
    return GoldenDir() + (set.empty() ? "" : "/" + set);
  }
};

TEST_P(GoldenSequence, UnpacksAsItDidWhenStored) {
  const std::string dir = SetDir();
  const std::string name = GetParam().name;
  Bytes seq, text;
  ASSERT_TRUE(ReadFile(dir + "/sequences/" + name + ".qcseq", &seq)) << "missing " << dir << "/sequences/" << name;
  ASSERT_TRUE(ReadFile(dir + "/sequences/" + name + ".txt", &text));
  std::vector<Event> record;
  ASSERT_EQ(ParseSequence(seq, &record), "");
  Sample sample;
  ASSERT_EQ(ParseDescription(std::string(text.begin(), text.end()), &sample), "");

  std::vector<Bytes> want;
  for (const GoldenStream& s : sample.streams) {
    Bytes added;
    ASSERT_TRUE(ReadFile(dir + "/" + s.plain, &added)) << "missing " << s.plain;
    ASSERT_EQ(added.size(), s.length) << s.plain;
    // A stream with an embedded length gives back the data after its
    // 10-byte length record.
    const size_t skip = (s.media & MEDIA_EMBEDDED_LENGTH) ? 10 : 0;
    ASSERT_GE(added.size(), skip);
    want.emplace_back(added.begin() + skip, added.end());
  }

  // One ring per identity, each alone; no ring: the key text's.
  std::vector<std::unique_ptr<QCUnpackKeyRing>> rings;
  for (const std::string& file : sample.identities) {
    Bytes identity;
    ASSERT_TRUE(ReadFile(dir + "/" + file, &identity)) << "missing " << file;
    rings.emplace_back(new QCUnpackKeyRing());
    ASSERT_EQ(rings.back()->AddIdentity(QString(reinterpret_cast<const char*>(identity.data()), identity.size())),
              QC_KEY_TEXT_OK)
        << file;
  }
  if (rings.empty()) rings.emplace_back(nullptr);
  struct Run {
    const QCUnpackKeyRing* ring;
    std::string keys;
    Replay replay;
  };
  std::vector<Run> runs;
  for (size_t r = 0; r < rings.size(); ++r) {
    for (Replay replay : {Replay::kAsPacked, Replay::kCoalesced, Replay::kOneByte, Replay::kRandom}) {
      runs.push_back({rings[r].get(), sample.identities.empty() ? "the key text" : sample.identities[r], replay});
    }
  }
  for (const Run& run : runs) {
    SCOPED_TRACE(qctest::ReplayName(run.replay));
    SCOPED_TRACE(run.keys);
    qctest::RecordingUnpacker u;
    if (run.ring != nullptr) u.UseKeyRing(run.ring);
    qctest::ReplayInto(&u, record, run.replay, 17);
    u.EndOfPackedData();
    EXPECT_EQ(u.MarkerCount(), 0u);

    // Each stream comes back under one or more headers of its own
    // identifier (a stream with an embedded length, or one in pieces, may
    // announce itself before the header that carries the length); the
    // header its bytes follow is checked.
    size_t next = 0;
    for (size_t i = 0; i < sample.streams.size(); ++i) {
      const GoldenStream& s = sample.streams[i];
      SCOPED_TRACE("stream " + s.id);
      const QC_STREAM* opener = nullptr;
      Bytes got;
      for (; next < u.streams.size() && u.streams[next].header.streamId == IdOf(s.id); ++next) {
        if (got.empty()) opener = &u.streams[next].header;
        got.insert(got.end(), u.streams[next].bytes.begin(), u.streams[next].bytes.end());
      }
      ASSERT_NE(opener, nullptr) << "did not come back; next restored is "
                                 << (next < u.streams.size() ? IdText(u.streams[next].header.streamId) : "nothing");
      EXPECT_EQ(opener->streamLength, s.restoredLength);
      if (sample.compression == 0 || s.restoredFs == s.fs) {
        EXPECT_EQ(opener->fsAttributes, s.restoredFs);
      } else {
        // The first set's frames gave back only the two low attribute
        // bits; the rest is not held against the unpacker there.
        EXPECT_EQ(opener->fsAttributes & 0x0003, s.fs & 0x0003);
      }
      EXPECT_EQ(opener->mediaAttributes & MEDIA_CHECKSUMMED, 0) << "checksum stream not taken off";
      ASSERT_EQ(got.size(), want[i].size());
      EXPECT_TRUE(got == want[i]) << "bytes differ";
    }
    if (next < u.streams.size()) {
      ADD_FAILURE() << u.streams.size() - next << " stream(s) restored that were not packed, the first "
                    << IdText(u.streams[next].header.streamId);
    }
  }
}

// The packer's output without a cipher, sealed headers or not, is what it
// was when the sample was stored, call for call and byte for byte. (Cipher
// output differs from run to run, and the first set's has a newer packed
// pair since.)
TEST_P(GoldenSequence, PacksAsItDidWhenStored) {
  const std::string dir = SetDir();
  const std::string name = GetParam().name;
  Bytes seq, text;
  ASSERT_TRUE(ReadFile(dir + "/sequences/" + name + ".qcseq", &seq));
  ASSERT_TRUE(ReadFile(dir + "/sequences/" + name + ".txt", &text));
  std::vector<Event> stored;
  ASSERT_EQ(ParseSequence(seq, &stored), "");
  Sample sample;
  ASSERT_EQ(ParseDescription(std::string(text.begin(), text.end()), &sample), "");
  if (sample.encryption != 0) GTEST_SKIP() << "cipher output is not repeatable";
  int method = 0, level = 0;
  QCGetCompressionMethod(&method, &level);
  ASSERT_EQ(QCSetCompressionMethod(sample.method, sample.level), 0);
  qctest::RecordingPacker p;
  ASSERT_EQ(p.InitQCStreamPacker(sample.compression, 0, QString(), nullptr), 0);
  QCSetCompressionMethod(method, level);
  if (sample.sealed) p.SealHeaders(true);
  for (const GoldenStream& s : sample.streams) {
    Bytes added;
    ASSERT_TRUE(ReadFile(dir + "/" + s.plain, &added));
    QC_STREAM h;
    h.streamId = IdOf(s.id);
    h.fsAttributes = s.fs;
    h.mediaAttributes = s.media;
    h.streamLength = added.size();
    h.firstPiece = 1;
    p.Start(&h);
    for (size_t at = 0; at < added.size();) {
      const size_t n = std::min<size_t>(s.addSize, added.size() - at);
      p.Add(added.data() + at, n);
      at += n;
    }
  }
  ASSERT_EQ(p.events.size(), stored.size());
  for (size_t i = 0; i < stored.size(); ++i) {
    SCOPED_TRACE("call " + std::to_string(i));
    ASSERT_EQ(p.events[i].isHeader, stored[i].isHeader);
    if (stored[i].isHeader) {
      unsigned char a[QC_STREAM::kRecordSize], b[QC_STREAM::kRecordSize];
      p.events[i].header.WriteRecord(a);
      stored[i].header.WriteRecord(b);
      EXPECT_TRUE(std::equal(a, a + sizeof a, b));
      EXPECT_EQ(p.events[i].header.firstPiece, stored[i].header.firstPiece);
    } else {
      EXPECT_TRUE(p.events[i].bytes == stored[i].bytes);
    }
  }
}

std::string FirstLine(const Bytes& b) {
  const std::string s(b.begin(), b.end());
  return s.substr(0, s.find('\n'));
}

// The identity and recipient lines of set 3 read as they did: each
// identity gives the recipient it was stored with, and the protected copy
// of the first opens with its passphrase to that identity, and with no
// other passphrase.
TEST(GoldenKeys, IdentityLinesReadAsWhenStored) {
  const std::string keys = GoldenDir() + "/v3/keys/";
  Bytes first, second, recipients, protectedFirst;
  ASSERT_TRUE(ReadFile(keys + "first.txt", &first));
  ASSERT_TRUE(ReadFile(keys + "second.txt", &second));
  ASSERT_TRUE(ReadFile(keys + "recipients.txt", &recipients));
  ASSERT_TRUE(ReadFile(keys + "first-protected.txt", &protectedFirst));
  auto text = [](const Bytes& b) { return QString(reinterpret_cast<const char*>(b.data()), b.size()); };
  auto str = [](const QString& q) { return std::string(q.Text(), q.Length()); };
  QString recipientsOf;
  Bytes both = first;
  both.insert(both.end(), second.begin(), second.end());
  ASSERT_EQ(QCRecipientOfIdentity(text(both), &recipientsOf), QC_KEY_TEXT_OK);
  EXPECT_EQ(str(recipientsOf) + "\n", std::string(recipients.begin(), recipients.end()));
  unsigned count = 0;
  EXPECT_EQ(QCCheckRecipients(text(recipients), &count, nullptr), QC_KEY_TEXT_OK);
  EXPECT_EQ(count, 2u);
  QString opened;
  ASSERT_EQ(QCUnlockIdentity(text(protectedFirst), QString("golden passphrase"), &opened), QC_KEY_TEXT_OK);
  EXPECT_EQ(str(opened), FirstLine(first));
  EXPECT_EQ(QCUnlockIdentity(text(protectedFirst), QString("golden passphrase "), &opened),
            QC_KEY_TEXT_WRONG_PASSPHRASE);
}

// A reader without the recipient ciphers, as every reader before them,
// refuses their streams cleanly: each encrypted stream of set 3 is
// reported damaged with MEDIA_ENCRYPTED and restores no byte, and the
// stream of length 0 still comes back.
TEST(GoldenKeys, AReaderWithoutTheRecipientCiphersRefusesTheirStreams) {
  const QCEnDecFactory aes = qcpack::FindEnDecFactory(QC_CIPHER_RECIPIENTS_AES256_GCM);
  const QCEnDecFactory chacha = qcpack::FindEnDecFactory(QC_CIPHER_RECIPIENTS_CHACHA20_POLY1305);
  ASSERT_EQ(QCUnregisterEnDec(QC_CIPHER_RECIPIENTS_AES256_GCM), 0);
  ASSERT_EQ(QCUnregisterEnDec(QC_CIPHER_RECIPIENTS_CHACHA20_POLY1305), 0);
  for (const char* name : {"recipients-aes", "zstd-recipients-chacha", "lz4-window-recipients-aes-two"}) {
    SCOPED_TRACE(name);
    Bytes seq, identity;
    ASSERT_TRUE(ReadFile(GoldenDir() + "/v3/sequences/" + name + ".qcseq", &seq));
    ASSERT_TRUE(ReadFile(GoldenDir() + "/v3/keys/first.txt", &identity));
    std::vector<Event> record;
    ASSERT_EQ(ParseSequence(seq, &record), "");
    QCUnpackKeyRing ring;
    ASSERT_EQ(ring.AddIdentity(QString(reinterpret_cast<const char*>(identity.data()), identity.size())), 0);
    qctest::RecordingUnpacker u;
    u.UseKeyRing(&ring);
    qctest::ReplayInto(&u, record, Replay::kAsPacked, 1);
    u.EndOfPackedData();
    size_t refused = 0;
    for (const auto& st : u.streams) {
      if (st.header.streamId == IdOf("EMPT")) continue;
      EXPECT_TRUE(st.bytes.empty()) << IdText(st.header.streamId);
      for (const QC_STREAM& marker : st.markers) {
        EXPECT_EQ(marker.mediaAttributes, MEDIA_ENCRYPTED);
        ++refused;
      }
    }
    EXPECT_EQ(refused, 3u) << "TINY, MANY and EMBD";
  }
  ASSERT_EQ(QCRegisterEnDec(QC_CIPHER_RECIPIENTS_AES256_GCM, aes), 0);
  ASSERT_EQ(QCRegisterEnDec(QC_CIPHER_RECIPIENTS_CHACHA20_POLY1305, chacha), 0);
}

INSTANTIATE_TEST_SUITE_P(Samples, GoldenSequence, ::testing::ValuesIn(kSamples),
                         [](const ::testing::TestParamInfo<SampleName>& info) {
                           std::string n = info.param.set;
                           if (!n.empty()) n += "_";
                           n += info.param.name;
                           for (char& c : n) {
                             if (c == '-') c = '_';
                           }
                           return n;
                         });

}  // namespace
