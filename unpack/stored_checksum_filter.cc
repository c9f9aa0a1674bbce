/*
 * Collects a checksum stream's value across calls until the engine finishes that stream, checks
 * Whole() and compares Value() with its own sum.
 */
#include "unpack/stored_checksum_filter.h"

#include <cassert>

#include "records/endian.h"
#include "unpack/unpack_engine.h"

void QCStoredChecksumFilter::Header(QC_STREAM* header) {
  // Later pieces keep what is gathered, so a value split 1 + 3 bytes still completes.
  if (header->firstPiece != 0) stored.Clear();
}

void QCStoredChecksumFilter::Data(QCDataBlockList* list) {
  for (QCDataBlock* b = list->First(); b != nullptr && !stored.Whole(); b = QCDataBlockList::Next(b)) {
    uint64_t n = b->length;
    const unsigned char* p = b->data;
    stored.Take(&p, &n);
  }
  list->Empty();
}

// The engine marks the stream being checked, not this one.
void QCStoredChecksumFilter::Corrupt(QC_STREAM* marker) { owner->Damage(marker); }

uint32_t QCStoredChecksumFilter::Value() const {
  assert(stored.Whole());
  return qcpack::Load32(stored.Bytes());
}
