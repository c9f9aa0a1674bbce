// What a mount says once it is mounted: on standard error in the
// foreground, to the system log in the background (standard error is
// gone then). One line at a time, from any thread.
#ifndef QCPACK_TOOLS_MOUNT_MOUNT_LOG_H_
#define QCPACK_TOOLS_MOUNT_MOUNT_LOG_H_

#include <mutex>
#include <string>

namespace qcpack_cli {
namespace mount {

class MountLog {
 public:
  // From now on, to the system log.
  void ToSystemLog();
  void Say(const std::string& message);

 private:
  std::mutex mutex_;
  bool systemLog_ = false;
};

}  // namespace mount
}  // namespace qcpack_cli

#endif  // QCPACK_TOOLS_MOUNT_MOUNT_LOG_H_
