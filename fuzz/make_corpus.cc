// Writes the seed corpora of the fuzz targets from real packed output:
//   qcpack_make_corpus OUT_DIR   (OUT_DIR/<target>/<name>)
// Configurations whose plug-in is missing from the build are skipped.
#include <sys/stat.h>

#include <cstdio>
#include <map>
#include <string>

#include "fuzz/fuzz_support.h"
#include "plugins/key_store.h"
#include "records/endian.h"
#include "records/frame_header.h"

using qcfuzz::Bytes;

namespace {

std::string outDir;

void Write(const std::string& target, const std::string& name, const Bytes& b) {
  const std::string dir = outDir + "/" + target;
  mkdir(outDir.c_str(), 0755);
  mkdir(dir.c_str(), 0755);
  FILE* f = std::fopen((dir + "/" + name).c_str(), "wb");
  if (f == nullptr) return;
  std::fwrite(b.data(), 1, b.size(), f);
  std::fclose(f);
  std::printf("%s/%s %zu\n", target.c_str(), name.c_str(), b.size());
}

struct Event {
  bool isHeader;
  QC_STREAM header;
  Bytes bytes;
};

class Recorder : public QCStreamPacker {
 public:
  void PackedBytes(unsigned char* d, unsigned long n) override { events.push_back({false, QC_STREAM(), Bytes(d, d + n)}); }
  void PackedHeader(QC_STREAM* h) override {
    Event e{true, QC_STREAM(), Bytes()};
    e.header.CopyFrom(h);
    e.header.firstPiece = h->firstPiece;
    events.push_back(std::move(e));
  }
  std::vector<Event> events;
};

Bytes Text(size_t n, uint32_t seed) {
  static const char* words[] = {"stream ", "frame ", "piece ", "header ", "packed ", "\n"};
  Bytes b;
  while (b.size() < n) {
    seed = seed * 1103515245 + 12345;
    for (const char* w = words[(seed >> 16) % 6]; *w && b.size() < n; ++w) b.push_back(*w);
  }
  return b;
}

Bytes Noise(size_t n, uint32_t seed) {
  Bytes b(n);
  for (auto& c : b) c = static_cast<unsigned char>((seed = seed * 1103515245 + 12345) >> 16);
  return b;
}

QC_STREAM Header(const char* id, uint64_t length, uint16_t media = 0) {
  QC_STREAM h;
  h.streamId = uint32_t(uint8_t(id[0])) | uint32_t(uint8_t(id[1])) << 8 | uint32_t(uint8_t(id[2])) << 16 |
               uint32_t(uint8_t(id[3])) << 24;
  h.streamLength = length;
  h.mediaAttributes = media;
  h.firstPiece = 1;
  return h;
}

struct Config {
  const char* name;
  uint16_t compression, encryption;
  int method, level;
};

// A few streams of each kind: compressible, incompressible, empty,
// embedded length, a flushed one.
bool Pack(const Config& c, Recorder* r) {
  QCSetCompressionMethod(c.method, c.level);
  const bool toRecipient = c.encryption == QC_CIPHER_RECIPIENTS_AES256_GCM || c.encryption == QC_CIPHER_RECIPIENTS_CHACHA20_POLY1305;
  const int init = r->InitQCStreamPacker(
      c.compression, c.encryption, QString(toRecipient ? qcfuzz::FuzzRecipientText() : qcfuzz::FuzzKeyText()), nullptr);
  QCSetCompressionMethod(QC_METHOD_ZSTD, 3);
  if (init != 0) return false;
  auto add = [&](QC_STREAM h, Bytes d, size_t split) {
    r->Start(&h);
    size_t at = 0;
    while (at < d.size()) {
      size_t k = std::min(split, d.size() - at);
      r->Add(d.data() + at, k);
      at += k;
    }
  };
  add(Header("TEXT", 3000), Text(3000, 1), 700);
  add(Header("RAND", 600), Noise(600, 2), 600);
  add(Header("NONE", 0), Bytes(), 1);
  Bytes embedded(10);
  Bytes body = Text(400, 3);
  QCWriteLengthRecord(body.size(), embedded.data());
  embedded.insert(embedded.end(), body.begin(), body.end());
  add(Header("EMBD", embedded.size(), MEDIA_EMBEDDED_LENGTH), embedded, 4096);
  QC_STREAM cut = Header("CUTS", 5000);
  r->Start(&cut);
  Bytes part = Text(1500, 4);
  r->Add(part.data(), part.size());
  r->FlushStream();
  add(Header("LAST", 3), Bytes{1, 2, 3}, 1);
  return true;
}

Bytes AsProgram(const std::vector<Event>& events, uint8_t chunkCode) {
  qcfuzz::ProgramWriter w;
  for (const Event& e : events) {
    if (e.isHeader) w.Header(e.header);
    else w.Data(e.bytes.data(), e.bytes.size(), chunkCode);
  }
  return w.out;
}

// The packed bytes under each header, joined.
std::vector<std::pair<QC_STREAM, Bytes>> Runs(const std::vector<Event>& events) {
  std::vector<std::pair<QC_STREAM, Bytes>> runs;
  for (const Event& e : events) {
    if (e.isHeader) runs.push_back({e.header, Bytes()});
    else if (!runs.empty()) runs.back().second.insert(runs.back().second.end(), e.bytes.begin(), e.bytes.end());
  }
  return runs;
}

void AddPiece(Bytes* out, const unsigned char* p, size_t n) {
  out->push_back(static_cast<unsigned char>(n));
  out->push_back(static_cast<unsigned char>(n >> 8));
  out->insert(out->end(), p, p + n);
}

// Pieces of length-prefixed ciphertext, as the decryption stage gathers
// them; with resetBeforeFirst, a length of 0xFFFF (ResetState) before the
// pieces of each stream's first header.
Bytes CipherPieces(const std::vector<Event>& events, bool resetBeforeFirst = false) {
  Bytes out;
  for (auto& run : Runs(events)) {
    if (!(run.first.mediaAttributes & MEDIA_ENCRYPTED)) continue;
    if (resetBeforeFirst && run.first.firstPiece) {
      out.push_back(0xFF);
      out.push_back(0xFF);
    }
    const Bytes& b = run.second;
    for (size_t at = 0; at + 4 <= b.size();) {
      const uint32_t n = qcpack::Load32(b.data() + at);
      if (at + 4 + n > b.size() || n >= 0xFFFF) break;
      AddPiece(&out, b.data() + at + 4, n);
      at += 4 + n;
    }
  }
  return out;
}

// The data of compressed frames, as the decompression stage gathers them.
Bytes CodecPieces(const std::vector<Event>& events) {
  Bytes out;
  for (auto& run : Runs(events)) {
    if (run.first.compressionAlgorithm != FRAMED_STREAM_ALGORITHM || (run.first.mediaAttributes & MEDIA_ENCRYPTED)) continue;
    const Bytes& b = run.second;
    for (size_t at = 0; at + QCFrameHeader::kSize <= b.size();) {
      QCFrameHeader fh;
      std::memcpy(fh.Bytes(), b.data() + at, QCFrameHeader::kSize);
      const uint32_t stored = fh.StoredSize();
      at += QCFrameHeader::kSize;
      if (at + stored > b.size()) break;
      if (stored != fh.PlainSize() && stored < 0xFFFF) AddPiece(&out, b.data() + at, stored);
      at += stored;
    }
  }
  return out;
}

// A framed stream of stored frames made by hand, for builds without the
// compression plug-in: frames of the given sizes, split anyhow.
Bytes HandFramed(const std::vector<uint32_t>& frames, uint16_t media) {
  uint64_t total = 0;
  for (uint32_t f : frames) total += f;
  QC_STREAM h = Header("HAND", total + QCFrameHeader::kSize * frames.size(), media | MEDIA_VARIABLE | MEDIA_VARIABLE_END);
  h.compressionAlgorithm = FRAMED_STREAM_ALGORITHM;
  qcfuzz::ProgramWriter w;
  w.Header(h);
  QCFrameHeader fh;
  fh.Set(total, media & QCFrameHeader::kAttributeMask);
  uint32_t seed = 5;
  for (uint32_t f : frames) {
    fh.NextFrame(f, f);
    Bytes frame(fh.Bytes(), fh.Bytes() + QCFrameHeader::kSize);
    Bytes d = Text(f, seed++);
    frame.insert(frame.end(), d.begin(), d.end());
    w.Data(frame.data(), frame.size(), 3);
  }
  return w.out;
}

Bytes RoundTripParams(uint8_t config, uint8_t throttle, uint8_t streams, uint32_t length, size_t payload) {
  Bytes b = {config, throttle, streams};
  for (int s = 0; s < 4; ++s) {
    b.push_back(s == 1 ? 4 : 1);  // flags: fs bits, embedded length on the second
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<unsigned char>((length + s * 777) >> (8 * i)));
    if ((config & 0x80) && s == 0) for (int i = 0; i < 4; ++i) b.push_back(static_cast<unsigned char>((length * 9) >> (8 * i)));
    const uint16_t adds[4] = {uint16_t(100 + s), 4096, 1, 0};
    for (uint16_t a : adds) { b.push_back(a & 0xFF); b.push_back(a >> 8); }
  }
  b.push_back(2);  // random portions
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<unsigned char>(7 >> (8 * i)));
  Bytes p = Text(payload, config);
  b.insert(b.end(), p.begin(), p.end());
  return b;
}

// A split replay input: two splittings (code and seed), then the program.
Bytes SplitProgram(uint8_t codeA, uint32_t seedA, uint8_t codeB, uint32_t seedB, const Bytes& program) {
  Bytes b;
  for (auto [code, seed] : {std::pair<uint8_t, uint32_t>{codeA, seedA}, {codeB, seedB}}) {
    b.push_back(code);
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<unsigned char>(seed >> (8 * i)));
  }
  b.insert(b.end(), program.begin(), program.end());
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUT_DIR\n", argv[0]);
    return 2;
  }
  outDir = argv[1];
  qcfuzz::EnsureFuzzKey();
  // Encrypted seeds carry the fuzz cost, so replaying one derives cheaply.
  qcpack::SetPackingScryptCost({qcfuzz::kFuzzScryptLog2N, qcfuzz::kFuzzScryptR, qcfuzz::kFuzzScryptP});
  const Config configs[] = {
      {"plain", 0, 0, QC_METHOD_ZSTD, 3},
      {"zstd", FRAMED_STREAM_ALGORITHM, 0, QC_METHOD_ZSTD, 3},
      {"lz4", FRAMED_STREAM_ALGORITHM, 0, QC_METHOD_LZ4, 0},
      {"lz4hc", FRAMED_STREAM_ALGORITHM, 0, QC_METHOD_LZ4, 9},
      {"aes", 0, 1, QC_METHOD_ZSTD, 3},
      {"chacha", 0, 2, QC_METHOD_ZSTD, 3},
      {"zstd-aes", FRAMED_STREAM_ALGORITHM, 1, QC_METHOD_ZSTD, 3},
      {"lz4-chacha", FRAMED_STREAM_ALGORITHM, 2, QC_METHOD_LZ4, 0},
      {"recipients-aes", 0, QC_CIPHER_RECIPIENTS_AES256_GCM, QC_METHOD_ZSTD, 3},
      {"zstd-recipients-chacha", FRAMED_STREAM_ALGORITHM, QC_CIPHER_RECIPIENTS_CHACHA20_POLY1305, QC_METHOD_ZSTD, 3},
  };
  for (const Config& c : configs) {
    Recorder r;
    if (!Pack(c, &r)) {
      std::printf("skipped %s: plug-in missing\n", c.name);
      continue;
    }
    const std::string n = c.name;
    Write("unpacker", n, AsProgram(r.events, 0));
    Write("unpacker", n + "-chunk5", AsProgram(r.events, 5));
    // Split replay: the same program, whole runs against one byte per
    // call, and two random splittings (1 to 16 bytes, 1 to 1,024 bytes).
    Write("split_replay", n, SplitProgram(0, 0, 1, 0, AsProgram(r.events, 0)));
    Write("split_replay", n + "-random", SplitProgram(2, 7, 3 | 8 << 2, 11, AsProgram(r.events, 0)));
    if (c.compression != 0) Write("frame_reader", n, AsProgram(r.events, 2));
    if (c.compression != 0 && c.encryption == 0) {
      Bytes p = CodecPieces(r.events);
      if (!p.empty()) Write("codec_decode", n, p);
    }
    if (c.encryption == 1 || c.encryption == 2) {
      Bytes p = CipherPieces(r.events);
      if (!p.empty()) Write(c.encryption == 1 ? "aes_gcm_decode" : "chacha_decode", n, p);
    }
    if (c.encryption == QC_CIPHER_RECIPIENTS_AES256_GCM || c.encryption == QC_CIPHER_RECIPIENTS_CHACHA20_POLY1305) {
      // The wrapped-key target: a cipher byte, then the pieces, a
      // ResetState before each stream's first.
      Bytes p = {static_cast<unsigned char>(c.encryption == QC_CIPHER_RECIPIENTS_AES256_GCM ? 0 : 1)};
      const Bytes pieces = CipherPieces(r.events, /*resetBeforeFirst=*/true);
      p.insert(p.end(), pieces.begin(), pieces.end());
      if (pieces.size() > 0) Write("wrapped_key", n, p);
    }
  }
  Write("frame_reader", "hand-stored", HandFramed({100, 1, 300}, MEDIA_CHECKSUMMED));
  Write("frame_reader", "hand-one", HandFramed({2000}, 0));
  // Round-trip parameters: each configuration, with and without throttle.
  const struct { const char* name; uint8_t config, throttle; uint32_t length; } rt[] = {
      {"plain", 0x00, 0, 5000},       {"zstd", 0x01, 0, 70000},      {"zstd19-long", 0xE1, 0, 90000},
      {"lz4", 0x11, 0, 20000},        {"lz4hc", 0x71, 0x55, 20000},  {"aes", 0x04, 0, 3000},
      {"chacha", 0x08, 0, 3000},      {"zstd-aes", 0x05, 0x0F, 9000}, {"lz4-chacha", 0x19, 0, 9000},
      {"unknown-cipher", 0x0C, 0, 10},  // now the recipient cipher 3
      {"zstd-recipients", 0x0D, 0x33, 9000},
  };
  for (const auto& t : rt) Write("round_trip", t.name, RoundTripParams(t.config, t.throttle, 3, t.length, 700));
  return 0;
}
