// Test hosts: a packer that records what it hands out, replay of that
// record into an unpacker in several portionings, and an unpacker that
// records what it restores.
#ifndef QCPACK_TESTS_SUPPORT_HOSTS_H_
#define QCPACK_TESTS_SUPPORT_HOSTS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "qcpack/qcpack.h"

namespace qctest {

using Bytes = std::vector<unsigned char>;

// One callback of a packer, or one input of an unpacker.
struct Event {
  bool isHeader = false;
  QC_STREAM header;  // when isHeader (record and firstPiece)
  Bytes bytes;       // otherwise
};

class RecordingPacker : public QCStreamPacker {
 public:
  void PackedBytes(unsigned char* data, unsigned long length) override;
  void PackedHeader(QC_STREAM* header) override;

  std::vector<Event> events;
  // Pointers handed to PackedBytes, to check that bytes were not copied.
  std::vector<const unsigned char*> pointers;
};

// A restored stream as the host sees it.
struct Restored {
  QC_STREAM header;  // the header that opened it
  Bytes bytes;
  std::vector<QC_STREAM> markers;  // "CRPT" headers that followed it
};

class RecordingUnpacker : public QCStreamUnpacker {
 public:
  RecordingUnpacker() { InitQCStreamUnpacker(); }
  void UnpackedHeader(QC_STREAM* header) override;
  void UnpackedData(unsigned char* data, unsigned long length) override;

  // Every callback in order, for tests of exact sequences.
  std::vector<Event> events;
  // Streams: each non-"CRPT" header opens one; bytes and markers attach to
  // the last one. Markers before any stream go to orphanMarkers.
  std::vector<Restored> streams;
  std::vector<QC_STREAM> orphanMarkers;
  size_t MarkerCount() const;
};

// How a record is replayed.
enum class Replay {
  kAsPacked,   // the packer's own callback portions
  kCoalesced,  // all bytes between two headers in one call
  kOneByte,    // one byte per call
  kRandom,     // random portions (seeded)
};
const char* ReplayName(Replay replay);

void ReplayInto(QCStreamUnpacker* unpacker, const std::vector<Event>& record, Replay replay,
                uint32_t seed = 1);

// Test data.
Bytes RandomBytes(size_t n, uint32_t seed);
Bytes TextBytes(size_t n, uint32_t seed);  // compressible
QC_STREAM MakeHeader(const char* id, uint64_t length, uint16_t media = 0, uint16_t fs = 0);

// Packs the stream in Adds of the given sizes (the last one takes the
// rest; empty means one Add).
void PackStream(QCStreamPacker* packer, QC_STREAM header, const Bytes& data,
                const std::vector<size_t>& adds = {});

}  // namespace qctest

#endif  // QCPACK_TESTS_SUPPORT_HOSTS_H_
