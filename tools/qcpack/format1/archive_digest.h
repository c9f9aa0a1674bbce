// The digest of a whole archive, kept in its final record: the archive
// header record, then every entry's end record in archive order, then the
// final record's counts. Keyed with the archive's MAC key when encrypted.
#ifndef QCPACK_TOOLS_ARCHIVE_DIGEST_H_
#define QCPACK_TOOLS_ARCHIVE_DIGEST_H_

#include <vector>

#include "tools/qcpack/crypto/crypto.h"
#include "tools/qcpack/format1/format.h"

namespace qcpack_cli {

class ArchiveDigest {
 public:
  ArchiveDigest(const unsigned char* macKey, const unsigned char* headerRecord, size_t length)
      : hasher_(macKey, format1::kFinalLabel) {
    hasher_.Update(headerRecord, length);
  }
  void AddEntry(const format1::EntryEnd& end) {
    const std::vector<unsigned char> body = end.Encode();
    hasher_.Update(body.data(), body.size());
  }
  Digest Finish(const format1::Final& final) {
    const std::vector<unsigned char> covered = final.EncodeCovered();
    hasher_.Update(covered.data(), covered.size());
    return hasher_.Finish();
  }

 private:
  Hasher hasher_;
};

}  // namespace qcpack_cli

#endif  // QCPACK_TOOLS_ARCHIVE_DIGEST_H_
