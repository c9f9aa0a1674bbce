// Placeholder settings until the built-in plug-ins land.
#include "qcpack/settings.h"

int QCSetCompressionMethod(int, int) { return 0; }
void QCGetCompressionMethod(int* method, int* level) { *method = QC_METHOD_ZSTD; *level = 3; }
void QCAddUnpackKey(const QString&) {}
void QCClearUnpackKeys() {}
