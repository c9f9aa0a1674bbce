// The registry of plug-in factories: a table per kind, number to factory.
//
// Lookups read an immutable snapshot through one atomic load, so many
// threads set up stages at once without a lock. Registering copies the
// table under a mutex and publishes the copy; old snapshots stay alive
// until the process ends, since a reader may still hold one.
#ifndef QCPACK_COMPONENTS_REGISTRY_H_
#define QCPACK_COMPONENTS_REGISTRY_H_

#include <cstddef>
#include <cstdint>
#include <utility>

#include "qcpack/plugin.h"

namespace qcpack {

enum class PlugInKind { kCoDec, kEnDec };

// The factory registered under algorithm, or null.
QCCoDecFactory FindCoDecFactory(uint16_t algorithm);
QCEnDecFactory FindEnDecFactory(uint16_t algorithm);

// The plug-ins that ship with the library, seeded into the registry when
// it is first used. Defined by the plug-in layer; the core library alone
// ships none.
struct BuiltinPlugIns {
  const std::pair<uint16_t, QCCoDecFactory>* coDecs;
  size_t coDecCount;
  const std::pair<uint16_t, QCEnDecFactory>* enDecs;
  size_t enDecCount;
};
BuiltinPlugIns GetBuiltinPlugIns();

}  // namespace qcpack

#endif  // QCPACK_COMPONENTS_REGISTRY_H_
