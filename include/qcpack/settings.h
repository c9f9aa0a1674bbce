// Process-wide settings of the built-in plug-ins.
#ifndef QCPACK_SETTINGS_H_
#define QCPACK_SETTINGS_H_

#include "qcpack/export.h"
#include "qcpack/qstring.h"

// Methods of the built-in compression plug-in 2750.
enum QCCompressionMethod : int {
  QC_METHOD_ZSTD = 1,  // the default, at level 3
  QC_METHOD_LZ4 = 2,   // level 0 or below: fast; above: high compression
  // zstd at the level, with one window across the frames of a stream:
  // a frame may refer back to the frames before it, up to 4 MiB, so a
  // stream of small frames packs about as well as one zstd run over it.
  // A frame then decodes only after its predecessors back to the last
  // restart point (each stream's start, and at least every 4 MiB).
  // Readers older than this method refuse its frames as damaged.
  QC_METHOD_ZSTD_STREAM = 3,
};

// The method and level used for packing with compression 2750, read when a
// compression stage is set up (InitQCStreamPacker). Unpacking reads the
// method from each frame. Returns 0, or nonzero for an unknown method.
QCPACK_EXPORT int QCSetCompressionMethod(int method, int level);
QCPACK_EXPORT void QCGetCompressionMethod(int* method, int* level);

// The unpacking key ring: the built-in ciphers are opened with an empty key
// text when unpacking and try the keys held here. Key texts are copied and
// wiped when cleared.
QCPACK_EXPORT void QCAddUnpackKey(const QString& keyText);
QCPACK_EXPORT void QCClearUnpackKeys();

#endif  // QCPACK_SETTINGS_H_
