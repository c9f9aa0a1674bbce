#include "components/component.h"

#include "components/registry.h"

QDropInComponent::~QDropInComponent() = default;

int QDropInComponent::Initialize(const QString& name, unsigned long algorithm) {
  coDecFactory_ = nullptr;
  enDecFactory_ = nullptr;
  if (algorithm == 0 || algorithm > 0xFFFF) return 0;
  auto number = static_cast<uint16_t>(algorithm);
  if (name.Equals("CMP")) {
    coDecFactory_ = qcpack::FindCoDecFactory(number);
    return coDecFactory_ != nullptr;
  }
  if (name.Equals("ENC")) {
    enDecFactory_ = qcpack::FindEnDecFactory(number);
    return enDecFactory_ != nullptr;
  }
  return 0;
}

int QCoDecComponent::AllocateCoDec(QCoDec** codec) {
  if (codec == nullptr) return 1;
  *codec = coDecFactory_ != nullptr ? coDecFactory_() : nullptr;
  return *codec != nullptr ? 0 : 1;
}

void QCoDecComponent::FreeCoDec(QCoDec* codec) { delete codec; }

int QEnDecComponent::AllocateEnDec(QEnDec** endec) {
  if (endec == nullptr) return 1;
  *endec = enDecFactory_ != nullptr ? enDecFactory_() : nullptr;
  return *endec != nullptr ? 0 : 1;
}

void QEnDecComponent::FreeEnDec(QEnDec* endec) { delete endec; }
