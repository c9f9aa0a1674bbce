#include "qcpack/unpacker.h"

#include "unpack/frame_reader.h"
#include "unpack/router.h"
#include "unpack/unpack_engine.h"

QCStreamUnpacker::QCStreamUnpacker() : engine(nullptr), frameReader(nullptr), router(nullptr) {}

QCStreamUnpacker::~QCStreamUnpacker() {
  delete router;
  delete frameReader;
  delete engine;
}

int QCStreamUnpacker::InitQCStreamUnpacker() {
  // A second call starts afresh.
  delete router;
  delete frameReader;
  delete engine;
  engine = new QCUnpackEngine();
  frameReader = new QCFrameReader(engine);
  router = new QCUnpackRouter(engine, frameReader);
  return engine->Init(this);
}

void QCStreamUnpacker::ResetQCStreamUnpacker() {
  if (engine != nullptr) engine->Reset();
}

void QCStreamUnpacker::PackedData(QC_STREAM* header) {
  if (router != nullptr && header != nullptr) router->Header(header);
}

void QCStreamUnpacker::PackedData(unsigned char* data, unsigned long length) {
  if (router != nullptr && data != nullptr) router->Data(data, length);
}

void QCStreamUnpacker::EndOfPackedData() {
  if (engine != nullptr) engine->EndOfInput();
}
