// Small static utilities of the update service: the reboot request, package file sizes,
// the source type of a package path and the version label text.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tej::Updater::Util {

class UpsrvUtil {
 public:
  // Asks the processor's process 1 to reboot (SIGUSR1), through the host layer, which
  // logs the request and ends the process. Returns only on failure: prints
  // "kill(1, SIGUSR1) failed:%x" and returns the failure.
  static int32_t Reboot();
  // The size of the file; 0x80182600 when it cannot be examined.
  static int32_t GetXubFileSize(const char* path, uint64_t* out);
  // USB storage is never mounted here: always 0x80182613.
  static int32_t GetUsbMountState();
  // 0 for "http...", 2 for "/mnt/usb...", 1 for "/mnt/disc...", 3 otherwise (null too).
  static int32_t GetDownloadSourceTypebyPath(const char* path);
  // "%0x.%02x" of the version's top byte and second byte (5.05, 10.00); 0x80182602 for a
  // null buffer or size 0.
  static int32_t GetVersionLabel(uint32_t version, char* buffer, size_t size);
  static int32_t SetUpdateMode() { return 0; }
  static int32_t GetUpdateMode() { return 0; }
  static void Print() {}
};

}  // namespace tej::Updater::Util
