// Result codes of the kernel and thread layers: 0x80020000 plus the system error
// number in the FreeBSD numbering. Zero or a positive value is success. The codes the
// process names or compares against are listed here once; any other error number n
// comes back as TEJ_KERNEL_ERROR_BASE + n (error2tej).
#pragma once

#include <cstdint>

inline constexpr int32_t TEJ_KERNEL_ERROR_BASE = static_cast<int32_t>(0x80020000u);

inline constexpr int32_t TEJ_KERNEL_ERROR_EPERM = static_cast<int32_t>(0x80020001u);      // operation not permitted
inline constexpr int32_t TEJ_KERNEL_ERROR_ENOENT = static_cast<int32_t>(0x80020002u);     // no such file or directory
inline constexpr int32_t TEJ_KERNEL_ERROR_ESRCH = static_cast<int32_t>(0x80020003u);      // no such thread
inline constexpr int32_t TEJ_KERNEL_ERROR_EINTR = static_cast<int32_t>(0x80020004u);      // interrupted call
inline constexpr int32_t TEJ_KERNEL_ERROR_EIO = static_cast<int32_t>(0x80020005u);        // input/output error
inline constexpr int32_t TEJ_KERNEL_ERROR_ENXIO = static_cast<int32_t>(0x80020006u);      // device not configured
inline constexpr int32_t TEJ_KERNEL_ERROR_EBADF = static_cast<int32_t>(0x80020009u);      // bad descriptor
inline constexpr int32_t TEJ_KERNEL_ERROR_EDEADLK = static_cast<int32_t>(0x8002000bu);    // deadlock avoided
inline constexpr int32_t TEJ_KERNEL_ERROR_ENOMEM = static_cast<int32_t>(0x8002000cu);     // out of memory
inline constexpr int32_t TEJ_KERNEL_ERROR_EACCES = static_cast<int32_t>(0x8002000du);     // permission denied
inline constexpr int32_t TEJ_KERNEL_ERROR_EFAULT = static_cast<int32_t>(0x8002000eu);     // bad address; power transition refused
inline constexpr int32_t TEJ_KERNEL_ERROR_EBUSY = static_cast<int32_t>(0x80020010u);      // device or resource busy
inline constexpr int32_t TEJ_KERNEL_ERROR_EEXIST = static_cast<int32_t>(0x80020011u);     // file exists
inline constexpr int32_t TEJ_KERNEL_ERROR_ENODEV = static_cast<int32_t>(0x80020013u);     // operation not supported by device
inline constexpr int32_t TEJ_KERNEL_ERROR_ENOTDIR = static_cast<int32_t>(0x80020014u);    // not a directory
inline constexpr int32_t TEJ_KERNEL_ERROR_EISDIR = static_cast<int32_t>(0x80020015u);     // is a directory
inline constexpr int32_t TEJ_KERNEL_ERROR_EINVAL = static_cast<int32_t>(0x80020016u);     // invalid argument
inline constexpr int32_t TEJ_KERNEL_ERROR_ENOSPC = static_cast<int32_t>(0x8002001cu);     // no space left on device
inline constexpr int32_t TEJ_KERNEL_ERROR_EROFS = static_cast<int32_t>(0x8002001eu);      // read-only file system
inline constexpr int32_t TEJ_KERNEL_ERROR_EAGAIN = static_cast<int32_t>(0x80020023u);     // resource temporarily unavailable
inline constexpr int32_t TEJ_KERNEL_ERROR_EOPNOTSUPP = static_cast<int32_t>(0x8002002du);  // operation not supported
inline constexpr int32_t TEJ_KERNEL_ERROR_ETIMEDOUT = static_cast<int32_t>(0x8002003cu);  // timed out
inline constexpr int32_t TEJ_KERNEL_ERROR_ENAMETOOLONG = static_cast<int32_t>(0x8002003fu);  // file name too long
inline constexpr int32_t TEJ_KERNEL_ERROR_ENOTEMPTY = static_cast<int32_t>(0x80020042u);  // directory not empty
