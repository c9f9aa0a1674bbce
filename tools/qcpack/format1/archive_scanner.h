// Reads an archive record by record: checks every record's framing and
// CRC, groups the records of each entry, checks the order of entries and
// the final record, and after damage finds the next intact entry.
#ifndef QCPACK_TOOLS_ARCHIVE_SCANNER_H_
#define QCPACK_TOOLS_ARCHIVE_SCANNER_H_

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "tools/qcpack/io/archive_input.h"
#include "tools/qcpack/base/console.h"
#include "tools/qcpack/crypto/crypto.h"
#include "tools/qcpack/base/entry.h"
#include "tools/qcpack/format1/format.h"

namespace qcpack_cli {

// Receives each entry: Start, then Records any number of times, then End
// or Broken.
class EntryConsumer {
 public:
  virtual ~EntryConsumer() = default;
  virtual void Start(const Entry& entry) = 0;
  // Whole framed records with good CRCs, the entry record first: exactly
  // the bytes the entry's records digest covers.
  virtual void Records(std::vector<unsigned char>&& records) = 0;
  virtual void End(const format1::EntryEnd& end) = 0;
  // The entry's records stop here (damage or truncation).
  virtual void Broken(const std::string& why) = 0;
};

// REQUIRES: input and console outlive the scanner; it owns neither, only
// the archive header's record it keeps for the final digest.
class ArchiveScanner {
 public:
  ArchiveScanner(ArchiveInput& input, Console& console) : in_(input), console_(console) {}

  // Reads the magic and the archive header. Returns 0, or the exit status
  // after saying what is wrong.
  int ReadHeader(format1::ArchiveHeader* header);
  // macKey: the archive's MAC key, or null without encryption; checkFinal:
  // whether the final digest can be checked (not without the key).
  void ScanEntries(EntryConsumer& consumer, const unsigned char* macKey, bool checkFinal);

 private:
  enum class Read { kRecord, kEnd, kTruncated, kBad, kIoError };
  struct Frame {
    uint8_t type = 0;
    uint32_t length = 0;  // of the body
    const unsigned char* raw = nullptr;
    size_t rawLength = 0;
    const unsigned char* body() const { return raw + format1::kFrameHead; }
  };

  class EntryScan;  // one run of ScanEntries

  Read Next(Frame* frame);
  // Whether a good record of one of the given types starts at offset `at`
  // of the buffered input.
  bool FrameAt(size_t at, bool entryOrFinalOnly);
  // After a bad record: skips it by its length when what follows is a
  // good record, else moves on byte by byte to the next good entry or final record.
  void Resync();
  void Consume(size_t n);
  std::string Where() const;

  ArchiveInput& in_;
  Console& console_;
  std::vector<unsigned char> headerRecord_;
};

}  // namespace qcpack_cli

#endif  // QCPACK_TOOLS_ARCHIVE_SCANNER_H_
