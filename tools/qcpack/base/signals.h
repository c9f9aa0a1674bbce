// SIGINT and SIGTERM end the run cleanly: they only set a flag that the
// loops poll. SIGPIPE is ignored so that a closed pipe is a write error.
#ifndef QCPACK_TOOLS_SIGNALS_H_
#define QCPACK_TOOLS_SIGNALS_H_

namespace qcpack_cli {

void InstallSignalHandlers();
bool Interrupted();

// The exit status of an interrupted run.
constexpr int kExitInterrupted = 130;

}  // namespace qcpack_cli

#endif  // QCPACK_TOOLS_SIGNALS_H_
