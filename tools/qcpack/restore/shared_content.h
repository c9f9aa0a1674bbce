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
void RestoreSharedContent(Restore& restore, Console& console);

}  // namespace qcpack_cli

#endif  // QCPACK_TOOLS_RESTORE_SHARED_CONTENT_H_
