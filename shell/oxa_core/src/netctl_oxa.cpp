// The network event bridge between the connection controller and the shell's listener.
#include "oxa_core/netctl_oxa.h"

#include <atomic>
#include <cstring>

#include "net/netctl.h"

namespace {

struct Listener {
  int32_t id;  // 1 while registered, 0 when free
  TejNetCtlOxaCallback function;
  void* argument;
};

// Registration happens on the main thread during the start-up, the callback on the
// controller's thread; the slot is published with release/acquire so the callback never
// sees a half-written one.
Listener g_listener = {0, nullptr, nullptr};
std::atomic<int32_t> g_listenerCount{0};
std::atomic<bool> g_connected{false};
int32_t g_controllerId = -1;

void send(int32_t type, int32_t errorCode, const char* address) {
  TejNetCtlOxaCallbackEvent record;
  std::memset(&record, 0, sizeof record);
  record.eventType = type;
  record.errorCode = errorCode;
  if (address != nullptr) std::memcpy(record.ipAddress, address, strnlen(address, sizeof record.ipAddress));
  if (g_listenerCount.load(std::memory_order_acquire) < 1) return;
  const Listener listener = g_listener;
  if (listener.function != nullptr) listener.function(record, listener.argument);
}

}  // namespace

int32_t tejNetCtlRegisterCallbackOxa(TejNetCtlOxaCallback callback, void* argument, int32_t* id) {
  if (callback == nullptr || id == nullptr) return TEJ_NET_CTL_ERROR_NULL;
  if (g_listenerCount.load() == 1) return TEJ_NET_CTL_ERROR_LISTENER_TAKEN;
  int32_t controllerId = -1;
  const int32_t rc = tejNetCtlRegisterCallbackDak(_libnetctlCallback, 0, &controllerId);
  if (rc < 0) return rc;
  g_controllerId = controllerId;
  g_listener = {1, callback, argument};
  g_listenerCount.store(1, std::memory_order_release);
  *id = 1;
  return rc;
}

int32_t tejNetCtlUnregisterCallbackOxa(int32_t id) {
  if (id == 0 || g_listener.id != id) return TEJ_NET_CTL_ERROR_NO_LISTENER;
  // The controller stops calling first, so the callback never sees a cleared slot mid-call.
  if (g_listenerCount.fetch_sub(1) == 1) tejNetCtlUnregisterCallbackDak(g_controllerId);
  g_listener = {0, nullptr, nullptr};
  return 0;
}

void _libnetctlCallback(int32_t oldState, int32_t newState, int32_t event, int32_t error, int32_t /*reserved*/,
                        int32_t /*argument*/) {
  if (newState == TEJ_NET_CTL_STATE_IPOBTAINED) {
    g_connected = true;
  } else {
    if (g_connected && newState == TEJ_NET_CTL_STATE_DISCONNECTED) {
      g_connected = false;
      send(TEJ_NET_CTL_OXA_EVENT_LOST,
           event == TEJ_NET_CTL_EVENT_DISCONNECTED ? TEJ_NET_CTL_ERROR_DISCONNECTED_OXA : error, nullptr);
    }
    if (oldState != TEJ_NET_CTL_STATE_IPOBTAINING && newState == TEJ_NET_CTL_STATE_IPOBTAINING)
      send(TEJ_NET_CTL_OXA_EVENT_OBTAINING, 0, nullptr);
  }
  if (newState == TEJ_NET_CTL_STATE_IPOBTAINED && event == TEJ_NET_CTL_EVENT_IP_OBTAINED) {
    char address[TEJ_NET_CTL_INFO_TEXT_SIZE] = {};
    tejNetCtlGetInfoDak(TEJ_NET_CTL_INFO_IP_ADDRESS, address);
    address[sizeof address - 1] = '\0';
    send(TEJ_NET_CTL_OXA_EVENT_OBTAINED, 0, address);
  }
}
