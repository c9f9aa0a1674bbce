// Fuzz target: pack, replay in random portions, and demand the exact
// streams back with no damage marker.
//
// Input: a configuration byte (compression, encryption, method, level), a
// throttle pattern, a stream count, per stream its flags, length and Add
// sizes, a replay mode and seed; the rest is the payload, repeated as
// needed to fill each stream (so long streams compress).
#include <random>
#include <string>

#include "fuzz/fuzz_support.h"
#include "plugins/key_store.h"

namespace qcfuzz {
namespace round_trip_target {

struct Event {
  bool isHeader;
  QC_STREAM header;
  Bytes bytes;
};

class Packer : public QCStreamPacker {
 public:
  void PackedBytes(unsigned char* data, unsigned long length) override {
    QCFUZZ_CHECK(length == 0 || data != nullptr);
    events.push_back({false, QC_STREAM(), Bytes(data, data + length)});
  }
  void PackedHeader(QC_STREAM* header) override {
    Event e{true, QC_STREAM(), Bytes()};
    e.header.CopyFrom(header);
    e.header.firstPiece = header->firstPiece;
    events.push_back(std::move(e));
  }
  std::vector<Event> events;
};

struct Restored {
  QC_STREAM header;
  Bytes bytes;
};

class Unpacker : public QCStreamUnpacker {
 public:
  Unpacker() { InitQCStreamUnpacker(); }
  void UnpackedHeader(QC_STREAM* header) override {
    if (header->streamId == QC_STREAM_ID_CRPT) {
      ++markers;
      return;
    }
    Restored r;
    r.header.CopyFrom(header);
    streams.push_back(std::move(r));
  }
  void UnpackedData(unsigned char* data, unsigned long length) override {
    QCFUZZ_CHECK(length != 0);
    QCFUZZ_CHECK(!streams.empty());
    streams.back().bytes.insert(streams.back().bytes.end(), data, data + length);
  }
  std::vector<Restored> streams;
  int markers = 0;
};

// Throttled on the Adds whose bit is set in the pattern (cycled).
class PatternThrottle : public QDataThrottle {
 public:
  explicit PatternThrottle(uint8_t pattern) : pattern_(pattern) {}
  int IsThrottled() const override { return (pattern_ >> (calls_++ & 7)) & 1; }

 private:
  uint8_t pattern_;
  mutable unsigned calls_ = 0;
};

struct Stream {
  QC_STREAM header;
  Bytes data;          // as given to Add
  Bytes body;          // as it must come back
  uint64_t restoredLength;
  std::vector<size_t> adds;
};

enum Replay { kAsPacked, kCoalesced, kRandomPortions, kOneByte };

void Feed(QCStreamUnpacker* u, Bytes& run, Replay replay, std::mt19937& rng) {
  for (size_t i = 0; i < run.size();) {
    size_t n = run.size() - i;
    if (replay == kOneByte) n = 1;
    if (replay == kRandomPortions) n = std::min<size_t>(n, 1 + rng() % 70000);
    u->PackedData(run.data() + i, n);
    i += n;
  }
  run.clear();
}

void ReplayInto(QCStreamUnpacker* u, const std::vector<Event>& events, Replay replay, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes run;
  for (const Event& e : events) {
    if (e.isHeader) {
      Feed(u, run, replay, rng);
      QC_STREAM h;
      h.CopyFrom(&e.header);
      u->PackedData(&h);
    } else if (replay == kAsPacked) {
      Bytes copy = e.bytes;
      u->PackedData(copy.data(), copy.size());
    } else {
      run.insert(run.end(), e.bytes.begin(), e.bytes.end());
    }
  }
  Feed(u, run, replay, rng);
}

}  // namespace round_trip_target

int FuzzRoundTrip(const uint8_t* data, size_t size) {
  using namespace round_trip_target;
  EnsureFuzzKey();
  Reader in(data, size);
  const uint8_t config = in.U8();
  const uint16_t compression = (config & 3) != 0 ? FRAMED_STREAM_ALGORITHM : 0;
  const uint16_t encryption = (config >> 2) & 3;  // 3: to the fuzz recipient
  static const int kZstdLevels[] = {1, 3, 9, 19};
  static const int kLz4Levels[] = {-1, 0, 4, 12};
  const bool lz4 = (config & 0x10) != 0;
  const bool window = (config & 3) >= 2;  // one window across the frames of a stream
  const int method = lz4 ? (window ? QC_METHOD_LZ4_STREAM : QC_METHOD_LZ4) : (window ? QC_METHOD_ZSTD_STREAM : QC_METHOD_ZSTD);
  const int level = (lz4 ? kLz4Levels : kZstdLevels)[(config >> 5) & 3];
  const bool longFirst = (config & 0x80) != 0;  // a first stream of several frames
  const uint8_t throttlePattern = in.U8();
  const int streamCount = 1 + in.U8() % 4;

  std::vector<Stream> streams(streamCount);
  for (int s = 0; s < streamCount; ++s) {
    Stream& st = streams[s];
    const uint8_t flags = in.U8();
    // Lengths are capped so that an input costs about a millisecond: a
    // stream fills at most a quarter of one frame (65,511 bytes), the
    // long first stream up to four frames.
    uint32_t length = in.U32() % (1u << 14);
    if (longFirst && s == 0) length = in.U32() % (1u << 18);
    const char id[5] = {'F', 'Z', char('0' + s), 'S', 0};
    st.header.streamId = QCStreamIdOf(id);
    st.header.fsAttributes = flags & 3;
    st.header.streamLength = length;
    st.header.firstPiece = 1;
    st.restoredLength = length;
    // An embedded-length stream's data begin with the host's length record.
    st.header.mediaAttributes = (flags & 4) && length >= 10 ? MEDIA_EMBEDDED_LENGTH : 0;
    for (int k = 0; k < 4; ++k) {
      const uint16_t add = in.U16();
      if (add != 0) st.adds.push_back(add * (1 + (flags >> 4)));
    }
  }
  const Replay replay = static_cast<Replay>(in.U8() & 3);
  const uint32_t seed = in.U32();
  size_t payloadSize = 0;
  const uint8_t* payload = in.Rest(&payloadSize);
  // The payload, repeated: copied a run at a time, as a byte loop in the
  // harness is instrumented like the library and took most of the time.
  size_t at = 0;
  for (Stream& st : streams) {
    st.data.resize(st.header.streamLength);
    if (payloadSize == 0) {
      for (size_t i = 0; i < st.data.size(); ++i) st.data[i] = static_cast<unsigned char>(i * 7);
    } else {
      for (size_t i = 0; i < st.data.size();) {
        const size_t k = std::min(st.data.size() - i, payloadSize - at);
        std::memcpy(st.data.data() + i, payload + at, k);
        i += k;
        at = (at + k) % payloadSize;
      }
    }
    st.body = st.data;
    if (st.header.mediaAttributes & MEDIA_EMBEDDED_LENGTH) {
      QCWriteLengthRecord(st.data.size() - 10, st.data.data());
      st.body.assign(st.data.begin() + 10, st.data.end());
      st.restoredLength = st.body.size();
    }
  }

  QCSetCompressionMethod(method, level);
  // The packing key at the fuzz cost: derived once per process either way,
  // but a replay of one input then starts in milliseconds.
  const qcpack::ScryptCost usualCost = qcpack::PackingScryptCost();
  qcpack::SetPackingScryptCost({kFuzzScryptLog2N, kFuzzScryptR, kFuzzScryptP});
  PatternThrottle throttle(throttlePattern);
  Packer packer;
  const int init = packer.InitQCStreamPacker(
      compression, encryption, QString(encryption == 3 ? FuzzRecipientText() : FuzzKeyText()),
      throttlePattern != 0 ? &throttle : nullptr);
  QCSetCompressionMethod(QC_METHOD_ZSTD, 3);
  qcpack::SetPackingScryptCost(usualCost);
  if (init != 0) return 0;  // a built-in plug-in is missing from this build
  size_t total = 0;
  for (Stream& st : streams) {
    packer.Start(&st.header);
    size_t done = 0;
    for (size_t n : st.adds) {
      if (done >= st.data.size()) break;
      n = std::min(n, st.data.size() - done);
      packer.Add(st.data.data() + done, n);
      done += n;
    }
    if (done < st.data.size()) packer.Add(st.data.data() + done, st.data.size() - done);
    total += st.data.size();
  }

  if (TraceEnabled()) {
    std::fprintf(stderr, "compression %u encryption %u %s%s level %d throttle %02x replay %d\n", compression,
                 encryption, lz4 ? "lz4" : "zstd", window ? " window" : "", level, throttlePattern, static_cast<int>(replay));
    for (const Stream& st : streams) {
      std::fprintf(stderr, "  stream length %llu media %04x fs %u adds", static_cast<unsigned long long>(st.data.size()),
                   st.header.mediaAttributes, st.header.fsAttributes);
      for (size_t a : st.adds) std::fprintf(stderr, " %zu", a);
      std::fprintf(stderr, "\n");
    }
  }
  Unpacker u;
  // Byte by byte only for small inputs: each call goes through the whole
  // unpacker, and 64 KiB of them took as long as a hundred other inputs.
  ReplayInto(&u, packer.events, replay == kOneByte && total > (1u << 13) ? kRandomPortions : replay,
             seed);
  QCFUZZ_CHECK(u.markers == 0);
  // An embedded-length stream comes back as its own header, then the
  // length-carrying one with the body: merge such pairs.
  std::vector<Restored> got;
  for (Restored& r : u.streams) {
    if (!got.empty() && got.back().bytes.empty() && got.back().header.streamId == r.header.streamId) {
      got.back().header.streamLength = r.header.streamLength;
      got.back().bytes = std::move(r.bytes);
      continue;
    }
    got.push_back(std::move(r));
  }
  if (got.size() != streams.size()) {
    std::fprintf(stderr, "restored %zu streams of %zu\n", got.size(), streams.size());
    Fail("every stream comes back once");
  }
  for (size_t i = 0; i < streams.size(); ++i) {
    if (TraceEnabled()) {
      std::fprintf(stderr, "  restored %zu: length %llu bytes %zu (expected %llu, %zu)\n", i,
                   static_cast<unsigned long long>(got[i].header.streamLength), got[i].bytes.size(),
                   static_cast<unsigned long long>(streams[i].restoredLength), streams[i].body.size());
    }
    if (TraceEnabled() && got[i].bytes != streams[i].body) {
      size_t d = 0;
      while (d < got[i].bytes.size() && d < streams[i].body.size() && got[i].bytes[d] == streams[i].body[d]) ++d;
      std::fprintf(stderr, "  stream %zu differs from byte %zu\n", i, d);
    }
    QCFUZZ_CHECK(got[i].header.streamId == streams[i].header.streamId);
    QCFUZZ_CHECK(got[i].header.fsAttributes == streams[i].header.fsAttributes);
    // An encrypted stream's header carries its first piece's length.
    QCFUZZ_CHECK(encryption != 0 || got[i].header.streamLength == streams[i].restoredLength);
    QCFUZZ_CHECK(got[i].bytes == streams[i].body);
  }
  return 0;
}

}  // namespace qcfuzz
