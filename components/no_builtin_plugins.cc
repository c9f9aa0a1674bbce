// The core library on its own ships no plug-ins.
#include "components/registry.h"

qcpack::BuiltinPlugIns qcpack::GetBuiltinPlugIns() { return {nullptr, 0, nullptr, 0}; }
