// Defaults of the plug-in operations: a plug-in that keeps nothing from one
// piece to the next and knows no option.
#include "qcpack/plugin.h"

QCPlugIn::~QCPlugIn() = default;
const char* QCPlugIn::GetName() const { return ""; }
uint32_t QCPlugIn::GetVersion() const { return 0; }
uint32_t QCPlugIn::GetCapabilities() const { return 0; }
uint32_t QCPlugIn::GetMaxPackedLength(uint32_t plainLength) const { return plainLength; }
int QCPlugIn::SetOption(int, long) { return 1; }
int QCPlugIn::GetOption(int, long*) const { return 1; }
int QCPlugIn::ResetState() { return 0; }
