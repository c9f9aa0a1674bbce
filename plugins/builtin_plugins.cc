// The plug-ins that ship with the library.
#include "components/registry.h"

qcpack::BuiltinPlugIns qcpack::GetBuiltinPlugIns() { return {nullptr, 0, nullptr, 0}; }
