// The push client's entry points: the push client's resources and its control, made
// on the account manager's users and tokens, brought up and down as one unit.
#include "qz_push/push_core.h"

#include "qz_push/access_token.h"
#include "qz_push/core_platform.h"
#include "qz_push/ctl.h"
#include "qz_push/push_resources.h"
#include "tls/ssl.h"

using namespace tej::qz::push;

namespace {

// What tejQzPushCoreInit has made; 0 when the push client is not initialised.
enum : uint32_t {
  kHeapCreated = 0x1,
  kNetCreated = 0x2,
  kCtlCreated = 0x4,
  kCalloutCreated = 0x8,
};
uint32_t s_initFlags = 0;

// The control's platform lives as long as the process and is never destroyed: the control
// keeps a pointer to it, and a process that ends without stopping the push client (the
// shutdown sequence boots the main processor and returns) still has the control's
// thread calling it while the static objects are destroyed.
CorePlatform& platform() {
  static CorePlatform& instance = *new CorePlatform(ManagerUserCalls());
  return instance;
}

// Undoes exactly what the flags record. The callout context goes before the control:
// the control is stopped by then, so no timer of it is armed.
void _tejQzPushCoreTerm() {
  if (s_initFlags & kCalloutCreated) TermCallout();
  if (s_initFlags & kCtlCreated) Ctl::DestroyInstance();
  if (s_initFlags & kNetCreated) NetTerm();
  if (s_initFlags & kHeapCreated) tejQzPushMemoryTerm();
  s_initFlags = 0;
}

}  // namespace

extern "C" {

int32_t tejQzPushCoreInit() {
  if (s_initFlags != 0) return TEJ_QZ_PUSH_ERROR_ALREADY_INITIALIZED;
  // The push network contexts take a TLS context; the TLS library's table is made once
  // per process (again is harmless).
  int32_t ret = tejSslGlobalInit();
  if (ret >= 0) ret = _tejQzPushInitProtocolConfig();
  if (ret >= 0) {
    ret = tejQzPushMemoryInit(TEJ_QZ_PUSH_HEAP_SIZE);
    if (ret >= 0) s_initFlags |= kHeapCreated;
  }
  if (ret >= 0) {
    ret = NetInit();
    if (ret >= 0) s_initFlags |= kNetCreated;
  }
  if (ret >= 0) {
    ret = InitCallout();
    if (ret >= 0) s_initFlags |= kCalloutCreated;
  }
  if (ret >= 0) {
    ret = Ctl::InitInstance(&platform());
    if (ret >= 0) s_initFlags |= kCtlCreated;
  }
  if (ret < 0) {
    _tejQzPushCoreTerm();
    return ret;
  }
  return 0;
}

int32_t tejQzPushCoreTerm() {
  if (s_initFlags == 0) return TEJ_QZ_PUSH_ERROR_NOT_INITIALIZED;
  // The caller stops the control first; one still running is stopped here, before its
  // timers' context goes.
  if (Ctl* ctl = Ctl::GetInstance()) ctl->Stop();
  _tejQzPushCoreTerm();
  return 0;
}

int32_t tejQzPushCoreStart() {
  Ctl* ctl = Ctl::GetInstance();
  if (ctl == nullptr) return TEJ_QZ_PUSH_ERROR_NOT_INITIALIZED;
  if (ctl->IsStarted()) return TEJ_QZ_PUSH_ERROR_STARTED;
  int32_t ret = ctl->Start();
  if (ret < 0) {
    ctl->Stop();
    return ret;
  }
  return 0;
}

int32_t tejQzPushCoreStop() {
  Ctl* ctl = Ctl::GetInstance();
  if (ctl == nullptr) return TEJ_QZ_PUSH_ERROR_NOT_INITIALIZED;
  ctl->Stop();
  return 0;
}

}  // extern "C"
