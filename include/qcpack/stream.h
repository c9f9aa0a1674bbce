// QC_STREAM: the stream header record and its attribute bits.
//
// Record layout (22 bytes, little-endian, no gaps):
//   streamId(4) fsAttributes(2) mediaAttributes(2) streamLength(8)
//   encryptionAlgorithm(2) compressionAlgorithm(2) headerChecksum(2)
// firstPiece is carried beside the record, not inside it.
#ifndef QCPACK_STREAM_H_
#define QCPACK_STREAM_H_

#include <cstdint>

#include "qcpack/export.h"

// Media attribute bits (mediaAttributes).
enum : uint16_t {
  MEDIA_CONTINUED = 0x0001,
  MEDIA_VARIABLE = 0x0002,        // the stream goes out in pieces
  MEDIA_VARIABLE_END = 0x0004,    // the last piece of a variable stream
  MEDIA_ENCRYPTED = 0x0008,       // the piece is length-prefixed ciphertext
  MEDIA_COMPRESSED = 0x0010,      // the piece is a compressed frame
  MEDIA_CHECKSUMMED = 0x0020,     // a "CSUM" stream follows the stream
  MEDIA_EMBEDDED_LENGTH = 0x0040,  // the data begin with a 10-byte length record
  // The record's headerChecksum was computed over the record as emitted
  // (this bit set), by a packer with sealed headers on; the unpacker checks
  // every header that carries it. Hosts leave the bit to the library.
  MEDIA_SEALED = 0x0080
};

// The compression number whose packed form is a sequence of frames.
constexpr uint16_t FRAMED_STREAM_ALGORITHM = 2750;

// The encryption numbers of the built-in ciphers.
constexpr uint16_t QC_CIPHER_AES256_GCM = 1;
constexpr uint16_t QC_CIPHER_CHACHA20_POLY1305 = 2;
// The same two to public-key recipients (qcpack/recipients.h). Readers
// older than these ciphers refuse their streams as damaged ("CRPT" with
// MEDIA_ENCRYPTED) and restore nothing of them.
constexpr uint16_t QC_CIPHER_RECIPIENTS_AES256_GCM = 3;
constexpr uint16_t QC_CIPHER_RECIPIENTS_CHACHA20_POLY1305 = 4;

// Modes given to a plug-in's Open.
constexpr int CODEC_MODE_PACK = 1;
constexpr int CODEC_MODE_UNPACK = 2;

// Stream identifiers as little-endian values of their four characters.
constexpr uint32_t QCStreamIdOf(const char (&id)[5]) {
  return uint32_t(uint8_t(id[0])) | uint32_t(uint8_t(id[1])) << 8 |
         uint32_t(uint8_t(id[2])) << 16 | uint32_t(uint8_t(id[3])) << 24;
}
constexpr uint32_t QC_STREAM_ID_CSUM = QCStreamIdOf("CSUM");  // 0x4D555343
constexpr uint32_t QC_STREAM_ID_CRPT = QCStreamIdOf("CRPT");  // 0x54505243

class QCPACK_EXPORT QC_STREAM {
 public:
  static constexpr int kRecordSize = 22;

  QC_STREAM() = default;  // zero throughout
  QC_STREAM(const QC_STREAM&) = default;
  QC_STREAM& operator=(const QC_STREAM&) = default;
  virtual ~QC_STREAM();

  // Back to the state of a new record: zero throughout.
  void InitQC_STREAM();
  // Copies the 22-byte record unchanged; firstPiece becomes 0 or 1.
  void CopyFrom(const QC_STREAM* source);
  // XOR of the ten little-endian 16-bit words at offsets 0, 2, ..., 18.
  uint16_t ComputeHeaderChecksum() const;
  // Stores ComputeHeaderChecksum() in headerChecksum and returns it.
  uint16_t SetHeaderChecksum();

  // The 22-byte record, little-endian whatever the host's byte order.
  void WriteRecord(unsigned char out[kRecordSize]) const;
  // Reads the 22-byte record; firstPiece is left as it is.
  void ReadRecord(const unsigned char in[kRecordSize]);

  uint32_t streamId = 0;
  uint16_t fsAttributes = 0;
  uint16_t mediaAttributes = 0;
  uint64_t streamLength = 0;
  uint16_t encryptionAlgorithm = 0;
  uint16_t compressionAlgorithm = 0;
  uint16_t headerChecksum = 0;
  int32_t firstPiece = 0;
};

// Writes the 10-byte length record (length, then the XOR of its four
// 16-bit words) that begins the data of a MEDIA_EMBEDDED_LENGTH stream.
QCPACK_EXPORT void QCWriteLengthRecord(uint64_t length, unsigned char out[10]);

#endif  // QCPACK_STREAM_H_
