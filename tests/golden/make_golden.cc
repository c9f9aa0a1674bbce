// Writes the golden packed sequences: for each configuration, the same few
// streams packed by one packer, every PackedHeader and PackedBytes call
// stored in callback order (README.md in this folder gives the format).
//   make_golden OUT_DIR    writes OUT_DIR/plain/*.bin and OUT_DIR/sequences/*
// Built against the library whose packed form is to be kept; it uses the
// public headers only, so that any version of the library can build it.
// QCPACK_GOLDEN_SET picks the set: 1 (the default) the first one, 2 the
// later one, which adds the zstd window across frames and sealed headers
// (a library without them does not build or refuses it) and keeps its
// longest stream shorter, 3 the pieces of the recipient ciphers alone,
// with the identities they open with (OUT_DIR/keys/).
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "qcpack/qcpack.h"

#ifndef QCPACK_GOLDEN_SET
#define QCPACK_GOLDEN_SET 1
#endif

namespace {

using Bytes = std::vector<unsigned char>;

// The key text of every encrypted sample; the replay adds it to the
// unpacking key ring.
const char* const kGoldenKeyText = "some key";

std::string outDir;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "make_golden: %s\n", what.c_str());
  std::exit(1);
}

void WriteFile(const std::string& path, const Bytes& b) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) Die("cannot write " + path);
  if (!b.empty() && std::fwrite(b.data(), 1, b.size(), f) != b.size()) Die("cannot write " + path);
  if (std::fclose(f) != 0) Die("cannot write " + path);
}

// Writes the sequence as it is handed out: op 0 headers (22-byte record,
// firstPiece byte) and op 1 byte runs (16-bit count, bytes), one op per call.
class GoldenPacker : public QCStreamPacker {
 public:
  void PackedBytes(unsigned char* data, unsigned long length) override {
    if (length > 0xFFFF) Die("a run of more than 65535 bytes does not fit one op");
    out.push_back(1);
    out.push_back(static_cast<unsigned char>(length));
    out.push_back(static_cast<unsigned char>(length >> 8));
    out.insert(out.end(), data, data + length);
    ++runs;
  }
  void PackedHeader(QC_STREAM* header) override {
    unsigned char record[QC_STREAM::kRecordSize];
    header->WriteRecord(record);
    out.push_back(0);
    out.insert(out.end(), record, record + sizeof record);
    out.push_back(header->firstPiece ? 1 : 0);
    ++headers;
  }
  Bytes out;
  int headers = 0, runs = 0;
};

// Mildly compressible: words from a small list with random numbers between
// them, so the compressors find something but not everything.
Bytes MildText(size_t n, uint32_t seed) {
  static const char* const words[] = {"stream ", "frame ", "piece ", "header ", "golden ", "packed ",
                                      "record ", "bytes ", ", ", ".\n"};
  Bytes b;
  b.reserve(n);
  auto next = [&seed] { return seed = seed * 1664525u + 1013904223u; };
  while (b.size() < n) {
    const char* w = words[(next() >> 16) % 10];
    for (; *w != 0 && b.size() < n; ++w) b.push_back(static_cast<unsigned char>(*w));
    if ((next() >> 20) % 3 == 0) {
      char num[16];
      const int k = std::snprintf(num, sizeof num, "%u ", (next() >> 8) % 100000u);
      for (int i = 0; i < k && b.size() < n; ++i) b.push_back(static_cast<unsigned char>(num[i]));
    }
  }
  return b;
}

uint32_t IdOf(const char* id) {
  return uint32_t(uint8_t(id[0])) | uint32_t(uint8_t(id[1])) << 8 | uint32_t(uint8_t(id[2])) << 16 |
         uint32_t(uint8_t(id[3])) << 24;
}

// One stream of every sequence. data is what the host adds (for an
// embedded length: the 10-byte length record, then the body).
struct GoldenStream {
  const char* id;
  uint16_t fs;
  uint16_t media;
  size_t addSize;  // the host's Add portions
  Bytes data;
};

std::vector<GoldenStream> Streams() {
  std::vector<GoldenStream> s;
  s.push_back({"EMPT", 0x0000, 0, 1, Bytes()});
  const char tiny[] = "golden\n";
  s.push_back({"TINY", 0xABCD, 0, 3, Bytes(tiny, tiny + sizeof tiny - 1)});
  // Several frames, or pieces, in either set; the later set keeps the
  // encrypted samples, which do not compress, small.
  s.push_back({"MANY", 0x0002, 0, 16384, MildText(QCPACK_GOLDEN_SET >= 2 ? 40000 : 200000, 7)});
  Bytes embedded(10);
  const Bytes body = MildText(3000, 11);
  QCWriteLengthRecord(body.size(), embedded.data());
  embedded.insert(embedded.end(), body.begin(), body.end());
  s.push_back({"EMBD", 0x0001, MEDIA_EMBEDDED_LENGTH, 1000, embedded});
  return s;
}

// Replays a sequence into this library's unpacker, as a host would, and
// keeps what comes back: the header that opened each stream's bytes.
class CheckingUnpacker : public QCStreamUnpacker {
 public:
  CheckingUnpacker() { InitQCStreamUnpacker(); }
  void UnpackedHeader(QC_STREAM* header) override {
    if (header->streamId == IdOf("CRPT")) Die("the unpacker reports damage in a fresh sequence");
    restored.push_back({QC_STREAM(*header), Bytes()});
  }
  void UnpackedData(unsigned char* data, unsigned long length) override {
    if (restored.empty()) Die("bytes before any header");
    restored.back().second.insert(restored.back().second.end(), data, data + length);
  }
  void Replay(const Bytes& seq) {
    for (size_t at = 0; at < seq.size();) {
      if (seq[at] == 0) {
        QC_STREAM h;
        h.ReadRecord(&seq[at + 1]);
        h.firstPiece = seq[at + 1 + QC_STREAM::kRecordSize];
        PackedData(&h);
        at += 2 + QC_STREAM::kRecordSize;
      } else {
        const size_t n = seq[at + 1] | seq[at + 2] << 8;
        Bytes run(seq.begin() + at + 3, seq.begin() + at + 3 + n);
        PackedData(run.data(), n);
        at += 3 + n;
      }
    }
  }
  std::vector<std::pair<QC_STREAM, Bytes>> restored;
};

struct Config {
  const char* name;
  uint16_t compression, encryption;
  int method, level;
  bool sealed;  // SealHeaders(true) before the first Start
  int recipients = 0;  // set 3: packed to the first 1 or 2 identities
};

#if QCPACK_GOLDEN_SET >= 3
// The identities of set 3, made afresh, and the passphrase of the
// protected copy of the first.
const char* const kIdentityFiles[] = {"keys/first.txt", "keys/second.txt"};
const char* const kGoldenPassphrase = "golden passphrase";
QString gIdentities[2];
QString gRecipients[2];

std::string TextOf(const QString& s) { return std::string(s.Text(), s.Length()); }

void MakeIdentities() {
  mkdir((outDir + "/keys").c_str(), 0755);
  std::string recipients;
  for (int i = 0; i < 2; ++i) {
    if (QCGenerateIdentity(&gIdentities[i]) != 0 || QCRecipientOfIdentity(gIdentities[i], &gRecipients[i]) != 0) {
      Die("no identity");
    }
    const std::string line = TextOf(gIdentities[i]) + "\n";
    WriteFile(outDir + "/" + kIdentityFiles[i], Bytes(line.begin(), line.end()));
    recipients += TextOf(gRecipients[i]) + "\n";
  }
  WriteFile(outDir + "/keys/recipients.txt", Bytes(recipients.begin(), recipients.end()));
  QString sealed;
  if (QCProtectIdentity(gIdentities[0], QString(kGoldenPassphrase), &sealed) != 0) Die("cannot protect");
  const std::string line = TextOf(sealed) + "\n";
  WriteFile(outDir + "/keys/first-protected.txt", Bytes(line.begin(), line.end()));
}
#endif

const Config kConfigs[] = {
#if QCPACK_GOLDEN_SET >= 3
    {"recipients-aes", 0, QC_CIPHER_RECIPIENTS_AES256_GCM, QC_METHOD_ZSTD, 3, false, 1},
    {"zstd-recipients-chacha", FRAMED_STREAM_ALGORITHM, QC_CIPHER_RECIPIENTS_CHACHA20_POLY1305, QC_METHOD_ZSTD, 3,
     false, 1},
    {"lz4-window-recipients-aes-two", FRAMED_STREAM_ALGORITHM, QC_CIPHER_RECIPIENTS_AES256_GCM,
     QC_METHOD_LZ4_STREAM, 1, true, 2},
#else
    {"none", 0, 0, QC_METHOD_ZSTD, 3, false},
    {"zstd", FRAMED_STREAM_ALGORITHM, 0, QC_METHOD_ZSTD, 3, false},
    {"lz4-fast", FRAMED_STREAM_ALGORITHM, 0, QC_METHOD_LZ4, 0, false},
    {"lz4-high", FRAMED_STREAM_ALGORITHM, 0, QC_METHOD_LZ4, 9, false},
    {"aes", 0, 1, QC_METHOD_ZSTD, 3, false},
    {"chacha", 0, 2, QC_METHOD_ZSTD, 3, false},
    {"zstd-aes", FRAMED_STREAM_ALGORITHM, 1, QC_METHOD_ZSTD, 3, false},
    {"lz4-chacha", FRAMED_STREAM_ALGORITHM, 2, QC_METHOD_LZ4, 0, false},
#if QCPACK_GOLDEN_SET >= 2
    {"zstd-window", FRAMED_STREAM_ALGORITHM, 0, QC_METHOD_ZSTD_STREAM, 3, false},
    {"zstd-window-chacha", FRAMED_STREAM_ALGORITHM, 2, QC_METHOD_ZSTD_STREAM, 3, false},
    {"zstd-window-sealed", FRAMED_STREAM_ALGORITHM, 0, QC_METHOD_ZSTD_STREAM, 3, true},
#endif
#endif
};

void Pack(const Config& c, const std::vector<GoldenStream>& streams) {
  if (QCSetCompressionMethod(c.method, c.level) != 0) Die(std::string("method refused for ") + c.name);
  GoldenPacker p;
  QString key(c.encryption != 0 ? kGoldenKeyText : "");
  std::string identities;
#if QCPACK_GOLDEN_SET >= 3
  // The recipients one a line; each identity must restore the sample alone.
  std::string recipientLines;
  for (int i = 0; i < c.recipients; ++i) {
    recipientLines += TextOf(gRecipients[i]) + "\n";
    identities += std::string(i == 0 ? " identities=" : "+") + kIdentityFiles[i];
  }
  if (c.recipients != 0) key = QString(recipientLines.data(), recipientLines.size());
#endif
  if (p.InitQCStreamPacker(c.compression, c.encryption, key, nullptr) != 0) Die(std::string("init failed for ") + c.name);
  std::string expect = "config " + std::string(c.name) + " compression=" + std::to_string(c.compression) +
                       " encryption=" + std::to_string(c.encryption) + " method=" + std::to_string(c.method) +
                       " level=" + std::to_string(c.level);
  if (c.sealed) {
#if QCPACK_GOLDEN_SET >= 2
    p.SealHeaders(true);
    expect += " sealed=1";
#else
    Die(std::string(c.name) + ": sealed headers are not in this set");
#endif
  }
  expect += identities + "\n";
  std::vector<std::string> lines;
  for (const GoldenStream& s : streams) {
    QC_STREAM h;
    h.streamId = IdOf(s.id);
    h.fsAttributes = s.fs;
    h.mediaAttributes = s.media;
    h.streamLength = s.data.size();
    h.firstPiece = 1;
    p.Start(&h);
    Bytes data = s.data;  // Add takes a non-const buffer
    for (size_t at = 0; at < data.size();) {
      const size_t n = std::min(s.addSize, data.size() - at);
      p.Add(data.data() + at, n);
      at += n;
    }
    char line[160];
    std::snprintf(line, sizeof line, "stream %s fs=0x%04X media=0x%04X length=%zu add=%zu plain=plain/%s.bin", s.id,
                  s.fs, s.media, s.data.size(), s.addSize, s.id);
    lines.push_back(line);
  }

  // What this library restores from it: every stream's bytes, unharmed;
  // the header that opened them gives the restored length and attributes.
  CheckingUnpacker u;
#if QCPACK_GOLDEN_SET >= 3
  // With the last identity alone: any recipient restores it.
  QCUnpackKeyRing ring;
  if (c.recipients != 0) {
    if (ring.AddIdentity(gIdentities[c.recipients - 1]) != 0) Die("ring refuses the identity");
    u.UseKeyRing(&ring);
  }
  u.Replay(p.out);
  u.EndOfPackedData();
#else
  u.Replay(p.out);
#endif
  size_t next = 0;
  for (size_t i = 0; i < streams.size(); ++i) {
    const GoldenStream& s = streams[i];
    const size_t skip = (s.media & MEDIA_EMBEDDED_LENGTH) ? 10 : 0;
    const Bytes want(s.data.begin() + skip, s.data.end());
    const QC_STREAM* opener = nullptr;
    Bytes got;
    for (; next < u.restored.size() && u.restored[next].first.streamId == IdOf(s.id); ++next) {
      if (got.empty()) opener = &u.restored[next].first;
      got.insert(got.end(), u.restored[next].second.begin(), u.restored[next].second.end());
    }
    if (opener == nullptr || got != want) Die(std::string(c.name) + ": " + s.id + " does not come back whole");
    char line[96];
    std::snprintf(line, sizeof line, " restored-length=%llu restored-fs=0x%04X\n",
                  static_cast<unsigned long long>(opener->streamLength), opener->fsAttributes);
    expect += lines[i] + line;
  }
  if (next != u.restored.size()) Die(std::string(c.name) + ": streams restored that were not packed");
  WriteFile(outDir + "/sequences/" + c.name + ".qcseq", p.out);
  WriteFile(outDir + "/sequences/" + c.name + ".txt", Bytes(expect.begin(), expect.end()));
  std::printf("%-18s %7zu bytes, %3d headers, %4d runs\n", c.name, p.out.size(), p.headers, p.runs);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUT_DIR\n", argv[0]);
    return 2;
  }
  outDir = argv[1];
  mkdir(outDir.c_str(), 0755);
  mkdir((outDir + "/plain").c_str(), 0755);
  mkdir((outDir + "/sequences").c_str(), 0755);
  QCAddUnpackKey(QString(kGoldenKeyText));
  const std::vector<GoldenStream> streams = Streams();
  for (const GoldenStream& s : streams) WriteFile(outDir + "/plain/" + s.id + ".bin", s.data);
#if QCPACK_GOLDEN_SET >= 3
  MakeIdentities();
#endif
  for (const Config& c : kConfigs) Pack(c, streams);
  QCSetCompressionMethod(QC_METHOD_ZSTD, 3);
  return 0;
}
