#include "integration/round_trip.h"

#include "plugins/key_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include "components/registry.h"

namespace qctest {

const std::vector<Config>& AllConfigs() {
  static const std::vector<Config> configs = {
      {"none", 0, 0, 0, 0, false},
      {"zstd", FRAMED_STREAM_ALGORITHM, 0, QC_METHOD_ZSTD, 3, false},
      {"lz4", FRAMED_STREAM_ALGORITHM, 0, QC_METHOD_LZ4, 0, false},
      {"aes", 0, 1, 0, 0, false},
      {"chacha", 0, 2, 0, 0, false},
      {"zstd_aes", FRAMED_STREAM_ALGORITHM, 1, QC_METHOD_ZSTD, 3, false},
      {"zstd_chacha", FRAMED_STREAM_ALGORITHM, 2, QC_METHOD_ZSTD, 3, false},
      {"lz4_aes", FRAMED_STREAM_ALGORITHM, 1, QC_METHOD_LZ4, 0, false},
      {"lz4_chacha", FRAMED_STREAM_ALGORITHM, 2, QC_METHOD_LZ4, 0, false},
      {"zstd_throttled", FRAMED_STREAM_ALGORITHM, 0, QC_METHOD_ZSTD, 3, true},
      {"lz4_aes_throttled", FRAMED_STREAM_ALGORITHM, 1, QC_METHOD_LZ4, 0, true},
      // One zstd window across the frames of a stream.
      {"zstd_window", FRAMED_STREAM_ALGORITHM, 0, QC_METHOD_ZSTD_STREAM, 3, false},
      {"zstd_window_chacha", FRAMED_STREAM_ALGORITHM, 2, QC_METHOD_ZSTD_STREAM, 3, false},
      {"zstd_window_throttled", FRAMED_STREAM_ALGORITHM, 0, QC_METHOD_ZSTD_STREAM, 3, true},
      // One LZ4 window across the frames of a stream.
      {"lz4_window", FRAMED_STREAM_ALGORITHM, 0, QC_METHOD_LZ4_STREAM, 0, false},
      {"lz4_window_aes", FRAMED_STREAM_ALGORITHM, 1, QC_METHOD_LZ4_STREAM, 1, false},
      {"lz4_window_throttled", FRAMED_STREAM_ALGORITHM, 0, QC_METHOD_LZ4_STREAM, 0, true},
      // zstd's long window across the frames of a stream.
      {"zstd_long", FRAMED_STREAM_ALGORITHM, 0, QC_METHOD_ZSTD_LONG, 3, false},
      {"zstd_long_aes_throttled", FRAMED_STREAM_ALGORITHM, 1, QC_METHOD_ZSTD_LONG, 3, true},
      // To a recipient: the packer holds its public key, the unpacker's
      // ring its identity.
      {"recipients_aes", 0, QC_CIPHER_RECIPIENTS_AES256_GCM, 0, 0, false},
      {"zstd_recipients_chacha", FRAMED_STREAM_ALGORITHM, QC_CIPHER_RECIPIENTS_CHACHA20_POLY1305, QC_METHOD_ZSTD, 3,
       false},
      {"lz4_window_recipients_aes", FRAMED_STREAM_ALGORITHM, QC_CIPHER_RECIPIENTS_AES256_GCM,
       QC_METHOD_LZ4_STREAM, 1, false},
      {"zstd_recipients_aes_throttled", FRAMED_STREAM_ALGORITHM, QC_CIPHER_RECIPIENTS_AES256_GCM, QC_METHOD_ZSTD,
       3, true},
  };
  return configs;
}

namespace {

bool ToRecipients(const Config& config) {
  return config.encryption == QC_CIPHER_RECIPIENTS_AES256_GCM ||
         config.encryption == QC_CIPHER_RECIPIENTS_CHACHA20_POLY1305;
}

// One identity for the process, and its recipient line.
struct TestIdentity {
  TestIdentity() {
    if (QCGenerateIdentity(&identity) != 0 || QCRecipientOfIdentity(identity, &recipient) != 0) {
      ADD_FAILURE() << "no identity";
    }
  }
  QString identity, recipient;
};
const TestIdentity& Identity() {
  static const TestIdentity* identity = new TestIdentity();
  return *identity;
}

}  // namespace

QString PackingKeyText(const Config& config) {
  if (config.encryption == 0) return QString();
  return ToRecipients(config) ? Identity().recipient : QString(kKeyText);
}

void AddUnpackingKey(const Config& config, QCUnpackKeyRing* ring, bool another) {
  if (!ToRecipients(config)) {
    ring->AddKey(QString(another ? "another key" : kKeyText));
    return;
  }
  QString other;
  if (another && QCGenerateIdentity(&other) != 0) ADD_FAILURE() << "no identity";
  if (ring->AddIdentity(another ? other : Identity().identity) != 0) ADD_FAILURE() << "the ring refuses it";
}

ConfigScope::ConfigScope(const Config& config) {
  // A cheap key derivation: damage to a piece's salt or cost makes the
  // unpacker derive a key for it, thousands of times over in these tests.
  qcpack::SetPackingScryptCost({10, 8, 1});
  if (config.compression != 0) QCSetCompressionMethod(config.method, config.level);
  QCClearUnpackKeys();
  if (config.encryption != 0) QCAddUnpackKey(QString(kKeyText));
  if (ToRecipients(config)) QCAddUnpackIdentity(Identity().identity);
}

ConfigScope::~ConfigScope() {
  QCClearUnpackKeys();
  QCSetCompressionMethod(QC_METHOD_ZSTD, 3);
}

std::string MissingPlugIn(const Config& config) {
  if (config.compression != 0 && qcpack::FindCoDecFactory(config.compression) == nullptr) {
    return "compression plug-in " + std::to_string(config.compression) + " is not in this build";
  }
  if (config.encryption != 0 && qcpack::FindEnDecFactory(config.encryption) == nullptr) {
    return "encryption plug-in " + std::to_string(config.encryption) + " is not in this build";
  }
  return "";
}

const char* KindName(Kind kind) {
  switch (kind) {
    case Kind::kPlain: return "plain";
    case Kind::kEmbedded: return "embedded-length";
    case Kind::kPresetChecksummed: return "preset-checksummed";
    case Kind::kHostChecksum: return "host-CSUM";
    case Kind::kFlushed: return "flushed";
  }
  return "?";
}

const char* SplitName(Split split) {
  switch (split) {
    case Split::kOne: return "one Add";
    case Split::kFixed4K: return "4 KiB Adds";
    case Split::kRandom: return "random Adds";
  }
  return "?";
}

std::string Describe(const StreamCase& c) {
  std::ostringstream s;
  s << KindName(c.kind) << " length " << c.length;
  if (c.kind == Kind::kFlushed) s << " flushed after " << c.flushAt;
  s << (c.text ? " text" : " random") << ", " << SplitName(c.split) << ", data seed " << c.seed;
  return s.str();
}

uint32_t CaseId(size_t n) {
  char id[5] = {'S', char('0' + n / 100 % 10), char('0' + n / 10 % 10), char('0' + n % 10), 0};
  return QCStreamIdOf(id);
}

std::string IdText(uint32_t id) {
  std::string s;
  for (int i = 0; i < 4; ++i) {
    char c = static_cast<char>(id >> (8 * i));
    s += (c >= 32 && c < 127) ? c : '?';
  }
  return s;
}

namespace {

std::vector<size_t> AddSizes(uint64_t total, Split split, std::mt19937& rng) {
  std::vector<size_t> adds;
  uint64_t left = total;
  while (left > 0) {
    uint64_t k = left;
    if (split == Split::kFixed4K) k = std::min<uint64_t>(left, 4096);
    if (split == Split::kRandom) {
      // Mostly large Adds, with small ones that cut records and frames.
      uint64_t most = rng() % 4 == 0 ? 1 + rng() % 16 : 1 + rng() % 150000;
      k = std::min<uint64_t>(left, most);
    }
    adds.push_back(static_cast<size_t>(k));
    left -= k;
  }
  return adds;
}

std::string FirstDifference(const Bytes& got, const Bytes& want) {
  std::ostringstream s;
  size_t n = std::min(got.size(), want.size());
  size_t at = 0;
  while (at < n && got[at] == want[at]) ++at;
  s << "got " << got.size() << " bytes, want " << want.size();
  if (at < n) s << ", first difference at " << at;
  return s.str();
}

}  // namespace

PackedRecord PackCases(const Config& config, const std::vector<StreamCase>& cases, uint32_t seed) {
  return PackCases(config, cases, seed, /*sealHeaders=*/false);
}

PackedRecord PackCases(const Config& config, const std::vector<StreamCase>& cases, uint32_t seed,
                       bool sealHeaders) {
  PackedRecord out;
  RecordingPacker packer;
  SwitchingThrottle throttle;
  std::mt19937 rng(seed);
  const QString key = PackingKeyText(config);
  int rc = packer.InitQCStreamPacker(config.compression, config.encryption, key,
                                     config.throttle ? &throttle : nullptr);
  if (rc != 0) {
    ADD_FAILURE() << "InitQCStreamPacker(" << config.compression << ", " << config.encryption
                  << ") returned " << rc;
    return out;
  }
  if (sealHeaders) packer.SealHeaders(true);
  for (size_t i = 0; i < cases.size(); ++i) {
    const StreamCase& c = cases[i];
    out.firstEvent.push_back(packer.events.size());
    const uint32_t id = c.kind == Kind::kHostChecksum ? QC_STREAM_ID_CSUM : CaseId(i);
    Bytes payload = c.text ? TextBytes(c.length, c.seed) : RandomBytes(c.length, c.seed);
    // An embedded length record goes in front of the payload.
    uint16_t media = 0;
    unsigned char lengthRecord[10];
    size_t prefix = 0;
    if (c.kind == Kind::kEmbedded) {
      QCWriteLengthRecord(c.length, lengthRecord);
      prefix = sizeof lengthRecord;
      media = MEDIA_EMBEDDED_LENGTH;
    }
    if (c.kind == Kind::kPresetChecksummed) media = MEDIA_CHECKSUMMED;
    Bytes data(prefix + payload.size());
    std::copy(lengthRecord, lengthRecord + prefix, data.begin());
    std::copy(payload.begin(), payload.end(), data.begin() + prefix);

    QC_STREAM header;
    header.streamId = id;
    header.streamLength = data.size();
    header.mediaAttributes = media;
    header.fsAttributes = static_cast<uint16_t>(i & 3);
    header.firstPiece = 1;
    packer.Start(&header);
    const uint64_t added = c.kind == Kind::kFlushed ? c.flushAt : data.size();
    std::mt19937 splitRng(c.seed ^ 0x5eedu);
    uint64_t at = 0;
    for (size_t n : AddSizes(added, c.split, splitRng)) {
      if (config.throttle) throttle.on = (rng() & 1) != 0;
      packer.Add(data.data() + at, n);
      at += n;
    }
    if (c.kind == Kind::kFlushed) packer.FlushStream();

    Expected e;
    e.id = id;
    e.kind = c.kind;
    e.delivered = c.kind != Kind::kHostChecksum;
    e.length = c.length;
    e.bytes = c.kind == Kind::kFlushed ? Bytes(payload.begin(), payload.begin() + c.flushAt)
                                       : std::move(payload);
    // A flushed stream's header names the length it was started with; an
    // encrypted stream's names its first piece (hosts keep their own).
    // Encrypted pieces that are not frames (no compression, or a stream the
    // throttle sent unframed) give the host the first piece's length.
    const bool encryptedOnly = config.encryption != 0 && (config.compression == 0 || config.throttle);
    e.checkLength = c.kind != Kind::kFlushed && (c.length == 0 || !encryptedOnly);
    out.expected.push_back(std::move(e));
  }
  out.record = std::move(packer.events);
  return out;
}

std::string CompareRestored(const RecordingUnpacker& u, const std::vector<Expected>& expected,
                            const Config& config) {
  std::ostringstream s;
  if (!u.orphanMarkers.empty()) {
    s << u.orphanMarkers.size() << " marker(s) before any stream";
    return s.str();
  }
  size_t j = 0;
  for (size_t i = 0; i < expected.size(); ++i) {
    const Expected& e = expected[i];
    if (!e.delivered) continue;
    if (j >= u.streams.size()) {
      s << "stream " << i << " (" << IdText(e.id) << ", " << KindName(e.kind)
        << ") did not come back; " << u.streams.size() << " stream(s) restored";
      return s.str();
    }
    // A stream with an embedded length whose first header is not a piece
    // header gives its own header before the one that carries the length:
    // without codecs it announces the whole data, with a cipher the first
    // piece's restored length.
    if (e.kind == Kind::kEmbedded && u.streams[j].header.streamId == e.id &&
        u.streams[j].bytes.empty() && u.streams[j].markers.empty() &&
        (u.streams[j].header.streamLength == e.length + 10 || config.encryption != 0) &&
        j + 1 < u.streams.size() && u.streams[j + 1].header.streamId == e.id) {
      ++j;
    }
    const Restored& r = u.streams[j++];
    s << "stream " << i << " (" << IdText(e.id) << ", " << KindName(e.kind) << "): ";
    if (r.header.streamId != e.id) {
      s << "came back as " << IdText(r.header.streamId);
      return s.str();
    }
    if (!r.markers.empty()) {
      s << r.markers.size() << " marker(s), first with media 0x" << std::hex
        << r.markers[0].mediaAttributes << std::dec << "; " << FirstDifference(r.bytes, e.bytes);
      return s.str();
    }
    if (e.checkLength && r.header.streamLength != e.length) {
      s << "header length " << r.header.streamLength << ", want " << e.length;
      return s.str();
    }
    if (r.header.mediaAttributes & MEDIA_CHECKSUMMED) {
      s << "header still has MEDIA_CHECKSUMMED";
      return s.str();
    }
    if (r.bytes != e.bytes) {
      s << FirstDifference(r.bytes, e.bytes);
      return s.str();
    }
    s.str("");
  }
  if (j != u.streams.size()) {
    s << (u.streams.size() - j) << " extra stream(s), the first "
      << IdText(u.streams[j].header.streamId) << " with " << u.streams[j].bytes.size()
      << " bytes and " << u.streams[j].markers.size() << " marker(s)";
    return s.str();
  }
  return "";
}

std::string RoundTrip(const PackedRecord& packed, const Config& config, Replay replay,
                      uint32_t seed) {
  RecordingUnpacker u;
  ReplayInto(&u, packed.record, replay, seed);
  return CompareRestored(u, packed.expected, config);
}

void ReplayToEnd(QCStreamUnpacker* unpacker, const std::vector<Event>& record, Replay replay,
                 uint32_t seed) {
  ReplayInto(unpacker, record, replay, seed);
  unpacker->EndOfPackedData();
}

std::vector<Event> Transcript(const RecordingUnpacker& u) {
  std::vector<Event> out;
  for (const Event& e : u.events) {
    if (!e.isHeader && !out.empty() && !out.back().isHeader) {
      out.back().bytes.insert(out.back().bytes.end(), e.bytes.begin(), e.bytes.end());
      continue;
    }
    out.push_back(e);
  }
  return out;
}

namespace {

std::string DescribeHeader(const QC_STREAM& h) {
  std::ostringstream s;
  s << IdText(h.streamId) << " (media 0x" << std::hex << h.mediaAttributes << std::dec
    << ", length " << h.streamLength << ", firstPiece " << h.firstPiece << ")";
  return s.str();
}

bool SameHeader(const QC_STREAM& a, const QC_STREAM& b) {
  unsigned char ra[QC_STREAM::kRecordSize], rb[QC_STREAM::kRecordSize];
  a.WriteRecord(ra);
  b.WriteRecord(rb);
  return std::equal(ra, ra + QC_STREAM::kRecordSize, rb) && a.firstPiece == b.firstPiece;
}

std::string DescribeEvent(const Event& e) {
  if (e.isHeader) return "header " + DescribeHeader(e.header);
  return std::to_string(e.bytes.size()) + " bytes";
}

}  // namespace

std::string CompareTranscripts(const std::vector<Event>& got, const std::vector<Event>& want) {
  const size_t n = std::min(got.size(), want.size());
  for (size_t i = 0; i < n; ++i) {
    const Event& g = got[i];
    const Event& w = want[i];
    const bool same = g.isHeader == w.isHeader &&
                      (g.isHeader ? SameHeader(g.header, w.header) : g.bytes == w.bytes);
    if (same) continue;
    std::ostringstream s;
    s << "callback " << i << ": " << DescribeEvent(g) << ", want " << DescribeEvent(w);
    if (!g.isHeader && !w.isHeader) s << " (" << FirstDifference(g.bytes, w.bytes) << ")";
    return s.str();
  }
  if (got.size() == want.size()) return "";
  std::ostringstream s;
  s << got.size() << " callbacks (joined), want " << want.size() << "; the first extra is "
    << DescribeEvent(got.size() > n ? got[n] : want[n]);
  return s.str();
}

std::string RoundTripToEnd(const PackedRecord& packed, const Config& config, Replay replay,
                           uint32_t seed, std::vector<Event>* heard) {
  RecordingUnpacker u;
  ReplayToEnd(&u, packed.record, replay, seed);
  if (heard != nullptr) *heard = Transcript(u);
  return CompareRestored(u, packed.expected, config);
}

uint64_t EnvNumber(const char* name, uint64_t fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == 0) return fallback;
  char* end = nullptr;
  unsigned long long v = std::strtoull(text, &end, 10);
  return (end != nullptr && *end == 0 && v > 0) ? v : fallback;
}

}  // namespace qctest
