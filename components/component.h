// The component library: components hand out plug-ins by kind and number.
//
// A stage holds one component by value. Initialize looks the number up in
// the registry of plug-in factories; Allocate... makes a plug-in from the
// factory found, Free... gives it back.
#ifndef QCPACK_COMPONENTS_COMPONENT_H_
#define QCPACK_COMPONENTS_COMPONENT_H_

#include "qcpack/plugin.h"
#include "qcpack/qstring.h"

class QDropInComponent {
 public:
  QDropInComponent() = default;
  QDropInComponent(const QDropInComponent&) = delete;
  QDropInComponent& operator=(const QDropInComponent&) = delete;
  virtual ~QDropInComponent();

  // Looks up the plug-in of kind name ("CMP" or "ENC") under algorithm.
  // Nonzero when one is registered. May be called again whenever no
  // plug-in of this component is held.
  int Initialize(const QString& name, unsigned long algorithm);

 protected:
  QCCoDecFactory coDecFactory_ = nullptr;
  QCEnDecFactory enDecFactory_ = nullptr;
};

class QCoDecComponent : public QDropInComponent {
 public:
  // Stores a new plug-in in *codec. 0 = success.
  int AllocateCoDec(QCoDec** codec);
  void FreeCoDec(QCoDec* codec);
};

class QEnDecComponent : public QDropInComponent {
 public:
  // Stores a new plug-in in *endec. 0 = success.
  int AllocateEnDec(QEnDec** endec);
  void FreeEnDec(QEnDec* endec);
};

#endif  // QCPACK_COMPONENTS_COMPONENT_H_
