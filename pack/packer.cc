/*
 * Forwards the host's calls to an engine that exists only after a successful InitQCStreamPacker;
 * without one, the calls do nothing and OverfedBytes gives 0.
 */
#include "qcpack/packer.h"

#include "pack/pack_engine.h"

QCStreamPacker::QCStreamPacker() : engine(nullptr) {}

QCStreamPacker::~QCStreamPacker() { delete engine; }

int QCStreamPacker::InitQCStreamPacker(unsigned short compression, unsigned short encryption,
                                       const QString& keyText, const QDataThrottle* throttle) {
  // A second call replaces the first engine, which would never be used again.
  delete engine;
  engine = new QCPackEngine();
  int result = engine->Init(this, compression, encryption, keyText, throttle);
  // A failed engine has only part of its chain, without the checksum and output stages, so no
  // stream may reach it.
  if (result != 0) {
    delete engine;
    engine = nullptr;
  }
  return result;
}

void QCStreamPacker::Start(QC_STREAM* header) {
  if (engine != nullptr) engine->Start(header);
}

void QCStreamPacker::Add(unsigned char* data, unsigned long length) {
  if (engine != nullptr) engine->Add(data, length);
}

void QCStreamPacker::FlushStream() {
  if (engine != nullptr) engine->FlushStream();
}

unsigned long long QCStreamPacker::OverfedBytes() const {
  return engine != nullptr ? engine->OverfedBytes() : 0;
}

QDataThrottle::~QDataThrottle() = default;

// The setting lives in the engine, so a call before InitQCStreamPacker is lost and a repeated
// InitQCStreamPacker turns sealing off.
void QCStreamPacker::SealHeaders(bool on) {
  if (engine != nullptr) engine->SealHeaders(on);
}
