// Result codes of the kernel and thread layers: 0x80020000 plus the system error
// number in the FreeBSD numbering. Zero or a positive value is success. The codes the
// process names or compares against are listed here once; any other error number n
// comes back as TEJ_KERNEL_ERROR_BASE + n (error2tej).
#pragma once

#include <cstdint>

#include "host/result_names.h"

// Rows: X(constant, value, printed name) /* meaning */.
#define TEJ_KERNEL_RESULTS(X) \
  X(TEJ_KERNEL_ERROR_BASE, 0x80020000, BASE) \
  X(TEJ_KERNEL_ERROR_EPERM, 0x80020001, EPERM) /* operation not permitted */ \
  X(TEJ_KERNEL_ERROR_ENOENT, 0x80020002, ENOENT) /* no such file or directory */ \
  X(TEJ_KERNEL_ERROR_ESRCH, 0x80020003, ESRCH) /* no such thread */ \
  X(TEJ_KERNEL_ERROR_EINTR, 0x80020004, EINTR) /* interrupted call */ \
  X(TEJ_KERNEL_ERROR_EIO, 0x80020005, EIO) /* input/output error */ \
  X(TEJ_KERNEL_ERROR_ENXIO, 0x80020006, ENXIO) /* device not configured */ \
  X(TEJ_KERNEL_ERROR_EBADF, 0x80020009, EBADF) /* bad descriptor */ \
  X(TEJ_KERNEL_ERROR_EDEADLK, 0x8002000b, EDEADLK) /* deadlock avoided */ \
  X(TEJ_KERNEL_ERROR_ENOMEM, 0x8002000c, ENOMEM) /* out of memory */ \
  X(TEJ_KERNEL_ERROR_EACCES, 0x8002000d, EACCES) /* permission denied */ \
  X(TEJ_KERNEL_ERROR_EFAULT, 0x8002000e, EFAULT) /* bad address; power transition refused */ \
  X(TEJ_KERNEL_ERROR_EBUSY, 0x80020010, EBUSY) /* device or resource busy */ \
  X(TEJ_KERNEL_ERROR_EEXIST, 0x80020011, EEXIST) /* file exists */ \
  X(TEJ_KERNEL_ERROR_ENODEV, 0x80020013, ENODEV) /* operation not supported by device */ \
  X(TEJ_KERNEL_ERROR_ENOTDIR, 0x80020014, ENOTDIR) /* not a directory */ \
  X(TEJ_KERNEL_ERROR_EISDIR, 0x80020015, EISDIR) /* is a directory */ \
  X(TEJ_KERNEL_ERROR_EINVAL, 0x80020016, EINVAL) /* invalid argument */ \
  X(TEJ_KERNEL_ERROR_ENOSPC, 0x8002001c, ENOSPC) /* no space left on device */ \
  X(TEJ_KERNEL_ERROR_EROFS, 0x8002001e, EROFS) /* read-only file system */ \
  X(TEJ_KERNEL_ERROR_EAGAIN, 0x80020023, EAGAIN) /* resource temporarily unavailable */ \
  X(TEJ_KERNEL_ERROR_EOPNOTSUPP, 0x8002002d, EOPNOTSUPP) /* operation not supported */ \
  X(TEJ_KERNEL_ERROR_ETIMEDOUT, 0x8002003c, ETIMEDOUT) /* timed out */ \
  X(TEJ_KERNEL_ERROR_ENAMETOOLONG, 0x8002003f, ENAMETOOLONG) /* file name too long */ \
  X(TEJ_KERNEL_ERROR_ENOTEMPTY, 0x80020042, ENOTEMPTY) /* directory not empty */

TEJ_KERNEL_RESULTS(OXA_RESULT_CONSTANT)

namespace oxa::results {
// The printed name of the kernel layer, digest, registry, clock, random generator and user service codes ("EPERM"), or nullptr when it has none.
const char* platform(int32_t code);
}  // namespace oxa::results
