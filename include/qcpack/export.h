// Symbol visibility for the qcpack library.
#ifndef QCPACK_EXPORT_H_
#define QCPACK_EXPORT_H_

#if defined(QCPACK_STATIC_DEFINE)
#define QCPACK_EXPORT
#elif defined(_WIN32)
#if defined(QCPACK_BUILDING_LIBRARY)
#define QCPACK_EXPORT __declspec(dllexport)
#else
#define QCPACK_EXPORT __declspec(dllimport)
#endif
#else
#define QCPACK_EXPORT __attribute__((visibility("default")))
#endif

#endif  // QCPACK_EXPORT_H_
