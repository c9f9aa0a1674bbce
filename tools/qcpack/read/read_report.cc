#include "tools/qcpack/read/read_report.h"

#include <cstdio>

#include "tools/qcpack/io/byte_spool.h"

namespace qcpack_cli {

void ReportRead(const ArchiveInput& input) {
  std::fprintf(stderr, "qcpack: read %llu of %llu bytes\n", static_cast<unsigned long long>(input.bytesRead()),
               static_cast<unsigned long long>(input.size()));
  const ByteSpool::FileCounts c = ByteSpool::Counts();
  std::fprintf(stderr, "qcpack: scratch files: %llu bytes written, %llu bytes read in %llu reads\n",
               static_cast<unsigned long long>(c.written), static_cast<unsigned long long>(c.read),
               static_cast<unsigned long long>(c.reads));
}

}  // namespace qcpack_cli
