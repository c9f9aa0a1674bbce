#include "qcpack/unpacker.h"

#include "qcpack/settings.h"

#include "unpack/unpack_engine.h"

QCStreamUnpacker::QCStreamUnpacker() : engine(nullptr) {}

QCStreamUnpacker::~QCStreamUnpacker() { delete engine; }

int QCStreamUnpacker::InitQCStreamUnpacker() {
  // A repeated call drops the old engine with any stream under way; a key ring set before the
  // first call is lost.
  delete engine;
  engine = new QCUnpackEngine();
  return engine->Init(this);
}

void QCStreamUnpacker::ResetQCStreamUnpacker() {
  if (engine != nullptr) engine->Reset();
}

void QCStreamUnpacker::PackedData(QC_STREAM* header) {
  if (engine != nullptr && header != nullptr) engine->Header(header);
}

void QCStreamUnpacker::PackedData(unsigned char* data, unsigned long length) {
  // Empty input stops here, so it cannot be reported as stray between streams.
  if (engine != nullptr && data != nullptr && length != 0) engine->Data(data, length);
}

void QCStreamUnpacker::EndOfPackedData() {
  if (engine != nullptr) engine->EndOfInput();
}

void QCStreamUnpacker::UseKeyRing(const QCUnpackKeyRing* ring) {
  if (engine != nullptr) engine->UseKeyRing(ring != nullptr ? ring->Handle() : 0);
}

QCMarkerCause QCStreamUnpacker::LastMarkerCause() const {
  return engine != nullptr ? engine->LastMarkerCause() : QC_MARKER_DAMAGE;
}
