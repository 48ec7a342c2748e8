// The push service's C interface over the dispatcher singleton.
#include "qz_push/push_service.h"

#include <cstdio>

#include "qz_push/dispatcher.h"

using tej::qz::push::Ctl;
using tej::qz::push::Dispatcher;

namespace {

// Bit 0: the dispatcher that tejQzPushServiceInit made exists.
constexpr uint32_t kDispatcherCreated = 0x1;
uint32_t s_init = 0;

}  // namespace

extern "C" {

int32_t tejQzPushServiceInit() {
  if (s_init != 0) return TEJ_QZ_PUSH_ERROR_ALREADY_INITIALIZED;
  int32_t ret = Dispatcher::InitInstance();
  if (ret < 0) {
    s_init = 0;
    return ret;
  }
  s_init |= kDispatcherCreated;
  return 0;
}

int32_t tejQzPushServiceTerm() {
  if (s_init == 0) return TEJ_QZ_PUSH_ERROR_NOT_INITIALIZED;
  // The session thread of a running control may be delivering to the dispatcher: it
  // stays until the control has stopped.
  if (Ctl* ctl = Ctl::GetInstance(); ctl != nullptr && ctl->IsStarted()) {
    std::printf("[QzPushDispatcher] service term refused: the push control is running\n");
    return TEJ_QZ_PUSH_ERROR_STARTED;
  }
  if (s_init & kDispatcherCreated) Dispatcher::DestroyInstance();
  s_init = 0;
  return 0;
}

int32_t tejQzPushDakRegisterNotificationPacketCallback(const char* dataType, uint32_t mode,
                                                       TejQzPushNotificationCallback callback, void* arg,
                                                       int* outId) {
  Dispatcher* d = Dispatcher::GetInstance();
  if (d == nullptr) return TEJ_QZ_PUSH_ERROR_NOT_INITIALIZED;
  return d->RegisterDakNotificationPacketCallback(dataType, mode, callback, arg, outId);
}

int32_t tejQzPushDakUnregisterNotificationPacketCallback(int id) {
  Dispatcher* d = Dispatcher::GetInstance();
  if (d == nullptr) return TEJ_QZ_PUSH_ERROR_NOT_INITIALIZED;
  return d->UnregisterDakNotificationPacketCallback(id);
}

}  // extern "C"
