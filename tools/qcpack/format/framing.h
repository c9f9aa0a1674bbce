// What both archive formats share: the framing of every record, the two
// records that carry what the library hands out (the packed header 'h'
// and the packed bytes 'd'), the header flags of the same meaning, the
// limits on stored names, and the names of the ciphers.
#ifndef QCPACK_TOOLS_FORMAT_FRAMING_H_
#define QCPACK_TOOLS_FORMAT_FRAMING_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <qcpack/stream.h>

namespace qcpack_cli {
namespace format {

// Record framing: type (1), body length (4), body, CRC-32C (4) of all before it.
constexpr size_t kFrameHead = 5;
constexpr size_t kFrameTail = 4;
constexpr size_t kFrameOverhead = kFrameHead + kFrameTail;

// The cheap checks of a frame that either reader makes before it takes a
// record: a body length its type allows (most 0: no record of that type,
// as the format's MaxBody has it), then the CRC over head and body.
// REQUIRES for FrameCrcMatches: frame holds kFrameOverhead + length bytes.
inline bool BodyLengthFits(uint32_t length, uint32_t most, uint32_t least) {
  return most != 0 && length <= most && length >= least;
}
bool FrameCrcMatches(const unsigned char* frame, uint32_t length);

// The records of what a packer hands out, the same in either format.
enum PackedRecord : uint8_t {
  kPackedHeader = 'h',  // a piece's header: its record (22 bytes), then 1 for a stream's first piece
  kPackedData = 'd',    // the bytes that follow it, cut into records of at most kMaxDataRecord
};
constexpr size_t kPackedHeaderSize = 23;
constexpr uint32_t kMaxDataRecord = 1u << 20;

// The body of a packed header record for a header the packer handed out.
std::array<unsigned char, kPackedHeaderSize> EncodePackedHeader(const QC_STREAM& header);

// Appends one framed record.
void AppendRecord(std::vector<unsigned char>& out, uint8_t type, const unsigned char* body,
                  size_t length);

// A data record being filled at the end of a chunk of records; *open is
// where it starts, or SIZE_MAX when none is open. Fill takes bytes off the
// front of (*data, *length) into it, opening one where none is, and returns
// true when it is full; Seal writes its length and CRC and returns where it
// starts (SIZE_MAX when none was open).
bool FillDataRecord(std::vector<unsigned char>& chunk, size_t* open, const unsigned char** data,
                    size_t* length);
size_t SealDataRecord(std::vector<unsigned char>& chunk, size_t* open);

// Archive header flags of the same bit in either format.
constexpr uint16_t kFlagCompressed = 0x0001;
constexpr uint16_t kFlagEncrypted = 0x0002;

// The longest name and link target an entry may have, as stored.
constexpr size_t kMaxPath = 4096;
constexpr size_t kMaxLinkTarget = 4096;

// The name of a header's cipher number, for listings.
const char* CipherName(uint16_t cipher);

}  // namespace format
}  // namespace qcpack_cli

#endif  // QCPACK_TOOLS_FORMAT_FRAMING_H_
