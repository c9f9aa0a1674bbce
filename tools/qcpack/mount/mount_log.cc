/*
 * Writes each message under the mutex that also guards the choice of destination.
 */
#include "tools/qcpack/mount/mount_log.h"

#include <syslog.h>

#include <cstdio>

namespace qcpack_cli {
namespace mount {

void MountLog::ToSystemLog() {
  std::lock_guard<std::mutex> lock(mutex_);
  openlog("qcpack", LOG_PID, LOG_USER);
  systemLog_ = true;
}

void MountLog::Say(const std::string& message) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (systemLog_) {
    // Passed as an argument, not the format: a quoted path may contain a percent sign.
    syslog(LOG_ERR, "%s", message.c_str());
  } else {
    std::fprintf(stderr, "qcpack: %s\n", message.c_str());
    std::fflush(stderr);
  }
}

}  // namespace mount
}  // namespace qcpack_cli
