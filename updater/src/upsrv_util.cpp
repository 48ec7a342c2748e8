/*
 * Stateless helpers for the update service that signal for a reboot, read a package's size,
 * classify a path by its source and format a version as text.
 */
#include "updater/upsrv_util.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "host/devices.h"
#include "host/errno_map.h"
#include "platform/kernel.h"
#include "platform/platform_errors.h"
#include "updater/result.h"

namespace tej::Updater::Util {

int32_t UpsrvUtil::Reboot() {
  if (host::devices::signalInit(host::devices::kSigUsr1) == 0) return result::kOk;
  // errno is read before printf, which could change it.
  const int32_t failure = TEJ_KERNEL_ERROR_BASE + host::toBsdErrno(errno);
  std::printf("kill(1, SIGUSR1) failed:%x\n", static_cast<unsigned>(failure));
  return failure;
}

int32_t UpsrvUtil::GetXubFileSize(const char* path, uint64_t* out) {
  if (path == nullptr || out == nullptr) return result::kBadParam;
  struct stat st{};
  if (tejKernelStat(path, &st) != 0) return result::kPackageFile;
  *out = static_cast<uint64_t>(st.st_size);
  return result::kOk;
}

int32_t UpsrvUtil::GetUsbMountState() { return result::kUsbNotMounted; }

// Expects paths already mapped to their mount points: "/mnt/usb/a" gives 2, but "/usb/a" gives 3,
// as do null and unknown paths.
int32_t UpsrvUtil::GetDownloadSourceTypebyPath(const char* path) {
  if (path == nullptr) return 3;
  if (std::strncmp(path, "http", 4) == 0) return 0;
  if (std::strncmp(path, "/mnt/usb", 8) == 0) return 2;
  if (std::strncmp(path, "/mnt/disc", 9) == 0) return 1;
  return 3;
}

int32_t UpsrvUtil::GetVersionLabel(uint32_t version, char* buffer, size_t size) {
  if (buffer == nullptr || size == 0) return result::kBadParam;
  // The digits are hexadecimal: 0x09500000 prints as "9.50", and the low 16 bits are dropped.
  std::snprintf(buffer, size, "%0x.%02x", static_cast<unsigned>(version >> 24), static_cast<unsigned>((version >> 16) & 0xff));
  return result::kOk;
}

}  // namespace tej::Updater::Util
