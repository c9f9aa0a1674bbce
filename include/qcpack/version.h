// Version of the qcpack library.
#ifndef QCPACK_VERSION_H_
#define QCPACK_VERSION_H_

#define QCPACK_VERSION_MAJOR 0
#define QCPACK_VERSION_MINOR 1
#define QCPACK_VERSION_PATCH 0
#define QCPACK_VERSION_STRING "0.1.0"
// One number that grows with every release: 0.1.0 is 100.
#define QCPACK_VERSION_NUMBER \
  (QCPACK_VERSION_MAJOR * 10000 + QCPACK_VERSION_MINOR * 100 + QCPACK_VERSION_PATCH)

#endif  // QCPACK_VERSION_H_
