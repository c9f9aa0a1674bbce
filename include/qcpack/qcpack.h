// Everything a qcpack host uses.
#ifndef QCPACK_QCPACK_H_
#define QCPACK_QCPACK_H_

#include "qcpack/export.h"
#include "qcpack/packer.h"
#include "qcpack/plugin.h"
#include "qcpack/qstring.h"
#include "qcpack/recipients.h"
#include "qcpack/settings.h"
#include "qcpack/stream.h"
#include "qcpack/throttle.h"
#include "qcpack/unpacker.h"
#include "qcpack/version.h"

#endif  // QCPACK_QCPACK_H_
