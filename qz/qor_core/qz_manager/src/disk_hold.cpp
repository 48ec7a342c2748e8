#include "disk_hold.h"

#include <mutex>

#include "qz_manager/dak.h"
#include "qz_manager/user_data_store.h"

namespace TejQzManager {
namespace {

// Set by the process before the manager starts; read by the users' load and the file
// reads on the workers.
std::mutex g_mutex;
TejQzManagerDiskHold g_hold{nullptr, nullptr};

TejQzManagerDiskHold current() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_hold;
}

}  // namespace

int32_t AcquireDiskHold() {
  const TejQzManagerDiskHold hold = current();
  return hold.acquire != nullptr ? hold.acquire(kHddHoldName) : 0;
}

int32_t ReleaseDiskHold() {
  const TejQzManagerDiskHold hold = current();
  return hold.release != nullptr ? hold.release(kHddHoldName) : 0;
}

}  // namespace TejQzManager

void tejQzManagerDakSetDiskHold(TejQzManagerDiskHold hold) {
  std::lock_guard<std::mutex> lock(TejQzManager::g_mutex);
  TejQzManager::g_hold = hold;
}
