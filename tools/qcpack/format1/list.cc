// qcpack list of an archive of format 1: the entries with their sizes;
// with -v also modes, times, packed sizes, methods and ciphers. Needs no
// key: format 1 does not encrypt its entry records (their digests are
// checked by verify and unpack).
#include <qcpack/qcpack.h>

#include "tools/qcpack/base/bytes.h"
#include "tools/qcpack/base/select.h"
#include "tools/qcpack/base/signals.h"
#include "tools/qcpack/base/text.h"
#include "tools/qcpack/format1/archive_scanner.h"
#include "tools/qcpack/format1/commands.h"
#include "tools/qcpack/read/list_line.h"

namespace qcpack_cli {
namespace format1 {
namespace {

class Lister : public EntryConsumer {
 public:
  Lister(const format1::ArchiveHeader& header, const ListOptions& options, Console& console)
      : header_(header), options_(options), verbose_(options.verbose && !options.json), console_(console) {
    if (verbose_) console_.List(ListHeading());
  }

  void Start(const Entry& entry) override {
    entry_ = entry;
    compressed_ = encrypted_ = false;
  }

  void Records(std::vector<unsigned char>&& records) override {
    const unsigned char* p = records.data();
    const unsigned char* end = p + records.size();
    while (end - p >= ptrdiff_t(format1::kFrameOverhead)) {
      const uint32_t length = Load32(p + 1);
      if (p[0] == format1::kPackedHeader && length == format1::kPackedHeaderSize) {
        QC_STREAM h;
        h.ReadRecord(p + format1::kFrameHead);
        if (h.streamId != QC_STREAM_ID_CSUM) {
          compressed_ = compressed_ || (h.mediaAttributes & MEDIA_COMPRESSED) != 0;
          encrypted_ = encrypted_ || (h.mediaAttributes & MEDIA_ENCRYPTED) != 0;
        }
      }
      p += format1::kFrameOverhead + length;
    }
  }

  void End(const format1::EntryEnd& end) override {
    Print(std::to_string(end.packed));
    ++entries_;
    size_ += entry_.size;
    packed_ += end.packed;
  }

  void Broken(const std::string& why) override {
    if (Interrupted()) return;  // cut off, not damaged: the exit status says so
    Print("?");
    console_.Damage("damaged entry " + Quoted(entry_.path) + ": " + why);
  }

  void Summary() {
    if (!verbose_) return;
    console_.List(ListTotals(entries_, size_, &packed_));
  }

 private:
  void Print(const std::string& packed) {
    if (!options_.selection.Taken(entry_.path)) return;
    if (options_.json) {
      console_.List(EntryJson(entry_));
      return;
    }
    const char* method = compressed_ ? format1::MethodName(header_.method) : "stored";
    const char* cipher = encrypted_ ? format1::CipherName(header_.cipher) : "-";
    if (entry_.type != EntryType::kFile || entry_.size == 0) method = "-";
    console_.List(ListLine(entry_, std::string(), verbose_, packed, method, cipher));
  }

  format1::ArchiveHeader header_;
  const ListOptions& options_;
  bool verbose_;
  Console& console_;
  Entry entry_;
  bool compressed_ = false;
  bool encrypted_ = false;
  uint64_t entries_ = 0;
  uint64_t size_ = 0;
  uint64_t packed_ = 0;
};

}  // namespace

int ListArchive(ArchiveInput& input, const ListOptions& options, Console& console) {
  input.SetReadAhead(size_t(1) << 20);
  ArchiveScanner scanner(input, console);
  format1::ArchiveHeader header;
  if (int rc = scanner.ReadHeader(&header)) return rc;
  if (int rc = RefuseIdentities(header.encrypted(), options.identities.Given(), options.key,
                                options.allowUnencrypted, console)) {
    return rc;
  }
  if (!header.encrypted()) {
    if (int rc = RefuseUnencrypted(options.key, options.allowUnencrypted, console)) return rc;
  }
  Lister lister(header, options, console);
  // Without the key an encrypted archive's final digest cannot be checked.
  scanner.ScanEntries(lister, nullptr, !header.encrypted());
  lister.Summary();
  ReportUnmatched(options.selection, console);
  return console.ExitCode();
}

}  // namespace format1
}  // namespace qcpack_cli
