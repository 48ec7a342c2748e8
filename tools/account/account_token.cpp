// oxa-account token: starts the update service's checks and the account manager on a host
// root, loads the local users, asks for one user's access token through the shell
// interface and prints the user's state, the token's expiry and the token masked to its
// first and last four characters; a failing step prints "<step>: " and its result code
// with its name, the account manager's first ("token: 0x80550007 (NO_SUCH_USER)").
#include "account_token.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "host/host_root.h"
#include "oxa_core/power_control.h"
#include "platform/registry.h"
#include "platform/rtc.h"
#include "platform/user_service.h"
#include "qz_manager/dak.h"
#include "qz_manager/upsrv_check.h"
#include "result_names/result_names.h"
#include "tls/ssl.h"
#include "updater/upsrv.h"
#include "updater/upsrv_core.h"

namespace oxa::account {

namespace {

const char* activeStateName(int32_t state) {
  switch (state) {
    case TEJ_QZ_SIGNIN_STATE_NOT_SIGNED_UP: return "not signed up";
    case TEJ_QZ_SIGNIN_STATE_SIGNED_OUT: return "signed out";
    case TEJ_QZ_ACTIVE_SIGNIN_STATE_ACTIVE: return "signed in";
    case TEJ_QZ_ACTIVE_SIGNIN_STATE_BACKGROUND: return "signed in (background)";
    default: return "unknown";
  }
}

// Network-clock microseconds as UTC text.
std::string tickText(uint64_t tick) {
  // The clock's own calendar rather than gmtime_r(): time_t may end in 2038.
  TejRtcDateTime dt{};
  if (tick < TEJ_RTC_TICK_1970 || tejRtcSetTick(&dt, &tick) != 0) return "-";
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04u-%02u-%02uT%02u:%02u:%02uZ", unsigned{dt.year}, unsigned{dt.month},
                unsigned{dt.day}, unsigned{dt.hour}, unsigned{dt.minute}, unsigned{dt.second});
  return buf;
}

int fail(const char* step, int32_t rc) {
  std::printf("%s: %s\n", step, oxa::results::describe(rc, oxa::results::qzmanager).c_str());
  return 1;
}

}  // namespace

std::string maskToken(const char* token) {
  const size_t n = std::strlen(token);
  // Short tokens are not shown at all: eight characters of them would be most of them.
  if (n < 12) return std::string(n, '*');
  return std::string(token, 4) + "..." + std::string(token + n - 4, 4);
}

int tokenCommand(const char* root, int32_t userId) {
  // The file system of the service process, with the host root's lock, before any
  // thread starts; the manager reads its keys from the root's key store.
  if (!host::hostroot::openForTool("oxa-account", root, /*keyStore=*/true)) return 1;
  int32_t rc = tejRegMgrModuleStart();
  if (rc < 0) return fail("registry", rc);
  PowerControl::Init();
  tejQzManagerDakSetDiskHold({PowerControl::AcquireHDD, PowerControl::ReleaseHDD});
  // As in the process, the manager checks for a required system update through the update
  // service before it asks for tokens: the service is started for its checks only (no
  // update tasks, no daily check).
  tej::Updater::UpsrvCore::SetEnvironment({});
  if ((rc = tejUpsrvInitializeInt(nullptr)) < 0) return fail("update service start", rc);
  tejQzManagerCoreSetUpdateCheckService(tejUpsrvUpdateCheckFunctionsInt());
  tejRtcUtilInitialize();
  tejSslGlobalInit();
  if ((rc = tejUserServiceInitialize(nullptr)) < 0) return fail("user service", rc);
  if ((rc = tejQzManagerDakInit()) < 0) return fail("manager start", rc);
  int exitCode = 0;
  rc = tejQzManagerDakInitSyncUsers();
  TejQzOnlineId onlineId{};
  TejQzAccessToken token{};
  TejQzIdToken idToken{};
  if (rc >= 0) rc = tejQzManagerDakGetOnlineIdInternal(userId, &onlineId);
  if (rc >= 0) {
    const int32_t requestId = tejQzManagerDakCreateRequest();
    rc = requestId;
    if (requestId > 0) {
      rc = tejQzManagerDakGetDakToken(requestId, &onlineId, &token, &idToken);
      tejQzManagerDakDeleteRequest(requestId);
    }
  }
  TejQzActiveSigninState state = 0;
  const int32_t stateRc = tejQzManagerDakGetActiveSigninState(userId, &state);
  if (rc < 0) {
    if (stateRc >= 0) std::printf("state: %d (%s)\n", state, activeStateName(state));
    exitCode = fail("token", rc);
  } else {
    std::printf("state: %d (%s)\n", state, activeStateName(state));
    std::printf("expires: %s (tick %" PRIu64 ")\n", tickText(token.expiration).c_str(),
                static_cast<uint64_t>(token.expiration));
    std::printf("token: %s\n", maskToken(token.token).c_str());
  }
  explicit_bzero(&token, sizeof token);
  explicit_bzero(&idToken, sizeof idToken);
  tejQzManagerDakTerm();
  tejQzManagerCoreSetUpdateCheckService(nullptr);
  tejUpsrvTerminateInt();
  tejUserServiceTerminate();
  return exitCode;
}

}  // namespace oxa::account
