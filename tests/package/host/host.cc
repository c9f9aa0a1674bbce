// An outside host: packs a stream with compression and unpacks it again,
// then packs it to a recipient and unpacks it with the identity.
#include <qcpack/qcpack.h>

#include <cstdio>
#include <string>
#include <vector>

class Packer : public QCStreamPacker {
 public:
  void PackedHeader(QC_STREAM* h) override {
    unsigned char r[QC_STREAM::kRecordSize];
    h->WriteRecord(r);
    log.push_back({true, std::string(reinterpret_cast<char*>(r), sizeof r), h->firstPiece});
  }
  void PackedBytes(unsigned char* d, unsigned long n) override {
    log.push_back({false, std::string(reinterpret_cast<char*>(d), n), 0});
  }
  struct Entry {
    bool header;
    std::string bytes;
    int32_t firstPiece;
  };
  std::vector<Entry> log;
};

class Unpacker : public QCStreamUnpacker {
 public:
  void UnpackedHeader(QC_STREAM* h) override { markers += h->streamId == QC_STREAM_ID_CRPT; }
  void UnpackedData(unsigned char* d, unsigned long n) override { out.append(reinterpret_cast<char*>(d), n); }
  std::string out;
  int markers = 0;
};

// Whether the data comes back whole, packed with the encryption and key
// text given, unpacked with the ring (null: the process ring).
bool RoundTrip(const std::string& data, unsigned short encryption, const QString& keyText,
               const QCUnpackKeyRing* ring) {
  Packer p;
  if (p.InitQCStreamPacker(FRAMED_STREAM_ALGORITHM, encryption, keyText, nullptr) != 0) return false;
  QC_STREAM h;
  h.streamId = QCStreamIdOf("TEST");
  h.streamLength = data.size();
  h.firstPiece = 1;
  p.Start(&h);
  std::string copy = data;  // Add takes a non-const buffer
  p.Add(reinterpret_cast<unsigned char*>(&copy[0]), copy.size());
  Unpacker u;
  u.InitQCStreamUnpacker();
  if (ring != nullptr) u.UseKeyRing(ring);
  for (auto& e : p.log) {
    if (e.header) {
      QC_STREAM r;
      r.ReadRecord(reinterpret_cast<const unsigned char*>(e.bytes.data()));
      r.firstPiece = e.firstPiece;
      u.PackedData(&r);
    } else {
      u.PackedData(reinterpret_cast<unsigned char*>(&e.bytes[0]), e.bytes.size());
    }
  }
  u.EndOfPackedData();
  return u.out == data && u.markers == 0;
}

int main() {
  std::string data;
  for (int i = 0; i < 20000; ++i) data += "outside host " + std::to_string(i % 97) + "\n";
  QString identity, recipient;
  QCUnpackKeyRing ring;
  const bool ok = RoundTrip(data, 0, QString(), nullptr) && QCGenerateIdentity(&identity) == QC_KEY_TEXT_OK &&
                  QCRecipientOfIdentity(identity, &recipient) == QC_KEY_TEXT_OK &&
                  ring.AddIdentity(identity) == QC_KEY_TEXT_OK &&
                  RoundTrip(data, QC_CIPHER_RECIPIENTS_CHACHA20_POLY1305, recipient, &ring);
  std::printf("qcpack %s: %zu bytes round trip %s\n", QCPACK_VERSION_STRING, data.size(), ok ? "ok" : "FAILED");
  return ok ? 0 : 1;
}
