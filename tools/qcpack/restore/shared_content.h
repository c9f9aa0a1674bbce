// The files of an archive stored as references to an earlier file's
// content, restored once every group has been read.
#ifndef QCPACK_TOOLS_RESTORE_SHARED_CONTENT_H_
#define QCPACK_TOOLS_RESTORE_SHARED_CONTENT_H_

#include "tools/qcpack/base/console.h"
#include "tools/qcpack/restore/restore_state.h"

namespace qcpack_cli {

// Each verified reference taken: when the file it names verified whole at
// the same size, handed to the extractor to be copied from it (or, in a
// verify, counted); else named as damaged, as the content it shares is.
// With -O the references' bytes go out now, after every other file's,
// from what their files stashed (with the index read first alone; else
// named as not written). REQUIRES: every group read; before the
// extractor's Finish.
// Where no copy is written, a reference whose digest is not that of its
// file's verified bytes is not taken: it is named with what packing could
// not take whole (its file changed while it was packed).
void RestoreSharedContent(Restore& restore, Console& console);
// After the extractor's Finish: the copies it did not make, as their
// bytes were not those their digests name, are named so too.
void TakeChangedCopies(Restore& restore);

}  // namespace qcpack_cli

#endif  // QCPACK_TOOLS_RESTORE_SHARED_CONTENT_H_
