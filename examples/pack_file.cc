// A minimal host: packs one file and prints every header and byte count
// the packer hands out, then unpacks the record and checks the bytes.
//
//   qcpack_example_host FILE [compression [encryption]]
#include <qcpack/qcpack.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// Takes the id's bytes from the lowest up, so the first character sits in the low byte: 0x454C4946
// prints as "FILE".
std::string IdText(uint32_t id) {
  std::string s;
  for (int i = 0; i < 4; ++i) s += static_cast<char>(id >> (8 * i));
  return s;
}

// One packer callback, kept for the replay in main. A header entry fills bytes and firstPiece; a
// byte-run entry fills data alone.
struct Record {
  bool header;
  unsigned char bytes[QC_STREAM::kRecordSize];
  int32_t firstPiece;
  std::vector<unsigned char> data;
};

class PrintingPacker : public QCStreamPacker {
 public:
  void PackedHeader(QC_STREAM* h) override {
    std::printf("header  %s  media 0x%04x  length %llu  comp %u  enc %u%s\n",
                IdText(h->streamId).c_str(), h->mediaAttributes,
                static_cast<unsigned long long>(h->streamLength), h->compressionAlgorithm,
                h->encryptionAlgorithm, h->firstPiece ? "  first" : "");
    Record r{true, {}, h->firstPiece, {}};
    // The header is kept in its serialised form, so the replay reads it back with ReadRecord as a
    // real receiver would.
    h->WriteRecord(r.bytes);
    records.push_back(r);
  }
  void PackedBytes(unsigned char* data, unsigned long n) override {
    packedBytes += n;
    // This test looks at the last entry before the new run is pushed, so only a four-byte run
    // directly behind a header whose record starts with "CS" is printed as a checksum.
    if (!records.empty() && records.back().header && n == 4 &&
        records.back().bytes[0] == 'C' && records.back().bytes[1] == 'S') {
      std::printf("bytes   4  (checksum %02x %02x %02x %02x)\n", data[0], data[1], data[2], data[3]);
    }
    Record r{false, {}, 0, std::vector<unsigned char>(data, data + n)};
    records.push_back(std::move(r));
  }
  std::vector<Record> records;
  unsigned long long packedBytes = 0;
};

class CollectingUnpacker : public QCStreamUnpacker {
 public:
  void UnpackedHeader(QC_STREAM* h) override {
    // A marker fails the run even when the restored bytes match, since main wants a count of zero.
    if (h->streamId == QC_STREAM_ID_CRPT) ++markers;
  }
  void UnpackedData(unsigned char* data, unsigned long n) override {
    restored.insert(restored.end(), data, data + n);
  }
  std::vector<unsigned char> restored;
  int markers = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE [compression [encryption]]\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 2;
  }
  std::vector<unsigned char> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // An argument left out counts as 0, and so does text that atoi finds no number in.
  auto compression = static_cast<unsigned short>(argc > 2 ? std::atoi(argv[2]) : 0);
  auto encryption = static_cast<unsigned short>(argc > 3 ? std::atoi(argv[3]) : 0);
  const QString key("example key text");

  PrintingPacker packer;
  if (int rc = packer.InitQCStreamPacker(compression, encryption, key, nullptr)) {
    std::fprintf(stderr, "packer set-up failed: %d\n", rc);
    return 2;
  }
  QC_STREAM header;
  header.streamId = QCStreamIdOf("FILE");
  header.streamLength = file.size();
  header.firstPiece = 1;  // every new stream starts with firstPiece set
  packer.Start(&header);
  // Feeds the file in calls of at most 1 MiB. A file of 2,500,000 bytes goes in as 1,048,576 twice
  // and then 402,848; an empty file makes no Add call at all.
  for (size_t at = 0; at < file.size(); at += 1 << 20) {
    size_t n = file.size() - at < (1u << 20) ? file.size() - at : (1u << 20);
    packer.Add(file.data() + at, n);
  }
  std::printf("packed  %zu bytes into %llu\n", file.size(), packer.packedBytes);

  // The key joins the ring before the first packed header is replayed, because the unpacker is
  // never handed it directly.
  if (encryption != 0) QCAddUnpackKey(key);
  CollectingUnpacker unpacker;
  unpacker.InitQCStreamUnpacker();
  for (Record& r : packer.records) {
    if (r.header) {
      QC_STREAM h;
      h.ReadRecord(r.bytes);
      // Set after ReadRecord, so the value saved from the callback is the one the unpacker sees.
      h.firstPiece = r.firstPiece;
      unpacker.PackedData(&h);
    } else {
      unpacker.PackedData(r.data.data(), r.data.size());
    }
  }
  // The replay is over: whatever the unpacker still waits for (a stream
  // cut short, a checksum that never came) is reported now.
  unpacker.EndOfPackedData();
  QCClearUnpackKeys();
  const bool same = unpacker.restored == file && unpacker.markers == 0;
  std::printf("unpacked %zu bytes, %d damage markers: %s\n", unpacker.restored.size(),
              unpacker.markers, same ? "identical" : "DIFFERENT");
  // Exit status 1 means the round trip differed; 2 is kept for usage, file and set-up errors.
  return same ? 0 : 1;
}
