// QDataThrottle: the host's switch that turns compression off for a while.
#ifndef QCPACK_THROTTLE_H_
#define QCPACK_THROTTLE_H_

#include "qcpack/export.h"

class QCPACK_EXPORT QDataThrottle {
 public:
  virtual ~QDataThrottle();
  // Nonzero while throttling is on: the compression stage then wraps the
  // data in stored frames without gathering or compressing it. Asked once
  // per Add; must be safe to call from the packer's thread.
  virtual int IsThrottled() const = 0;
};

#endif  // QCPACK_THROTTLE_H_
