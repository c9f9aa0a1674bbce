// For the tests and benchmarks (QCPACK_REPORT_READ): what a read took of
// the archive and of the tool's scratch files.
#ifndef QCPACK_TOOLS_READ_READ_REPORT_H_
#define QCPACK_TOOLS_READ_READ_REPORT_H_

#include "tools/qcpack/io/archive_input.h"

namespace qcpack_cli {

// For the tests and benchmarks: what was read of the archive, and what
// went to the tool's scratch files and came back.
void ReportRead(const ArchiveInput& input);

}  // namespace qcpack_cli

#endif  // QCPACK_TOOLS_READ_READ_REPORT_H_
