// The push client's platform in the process.
#include "qz_push/core_platform.h"

#include <atomic>

#include "net/netctl.h"
#include "platform/user_service.h"
#include "qz_manager/dak_cb_mgr.h"
#include "qz_manager/manager_errors.h"
#include "qz_push/push_resources.h"
#include "qz_push/session.h"

namespace tej::qz::push {

namespace {

// The connection controller hands its callbacks a 32-bit argument, too small for a
// pointer: the one control of the process is kept here while it is registered.
std::atomic<Ctl*> s_netCtl{nullptr};

// The pointer is loaded once, so the test and the call use the same value even if
// UnregisterNetCallback clears it in between.
void netCtlCallback(int32_t oldState, int32_t state, int32_t event, int32_t error, int32_t reserved, int32_t) {
  Ctl* ctl = s_netCtl.load();
  if (ctl != nullptr) Ctl::LibNetCtlCallback(oldState, state, event, error, reserved, ctl);
}

}  // namespace

// The manager calls and the session factory come in as tables of functions, so another set can be
// put in their place. The constructor below fills in the real Session functions.
CorePlatform::CorePlatform(const CoreManagerCalls& manager, const CoreSessionFactory& sessions)
    : m_manager(manager), m_sessions(sessions) {}

CorePlatform::CorePlatform(const CoreManagerCalls& manager)
    : CorePlatform(manager, CoreSessionFactory{Session::Create, Session::Destroy}) {}

TejQzAllocator* CorePlatform::GetAllocator() {
  return tejQzPushMemoryGetAllocator();
}

CalloutContext* CorePlatform::GetCalloutContext() {
  return push::GetCalloutContext();
}

// The pointer is stored before the registration, because a callback may come before that call
// returns. There is one such pointer, so only one control can be registered at a time.
int CorePlatform::RegisterNetCallback(Ctl* ctl, int* id) {
  s_netCtl = ctl;
  int32_t slot = -1;
  int32_t ret = tejNetCtlRegisterCallbackDak(netCtlCallback, 0, &slot);
  if (ret < 0) {
    s_netCtl = nullptr;
    return ret;
  }
  *id = slot;
  return 0;
}

// Clears the pointer after unregistering; a callback that still comes later finds null and does
// nothing.
void CorePlatform::UnregisterNetCallback(int id) {
  tejNetCtlUnregisterCallbackDak(id);
  s_netCtl = nullptr;
}

// A result that is not negative is itself the handle. Ctl relies on this when it tests for a
// handle of 0 or more before removing it.
int CorePlatform::AddUserStateCallback(Ctl* ctl, int* handle) {
  TejQzManager::DakCbMgr* callbacks = TejQzManager::DakCbMgr::GetInstance();
  if (callbacks == nullptr) return TEJ_QZ_MGR_ERROR_NOT_INITIALIZED;
  int32_t ret = callbacks->AddUserStateCallback(nullptr, Ctl::QzManagerUserStateCallback, ctl);
  if (ret < 0) return ret;
  *handle = ret;
  return 0;
}

// If the manager is already gone there is no list left to remove the callback from.
void CorePlatform::RemoveUserStateCallback(int handle) {
  if (TejQzManager::DakCbMgr* callbacks = TejQzManager::DakCbMgr::GetInstance()) {
    callbacks->RemoveUserStateCallback(handle);
  }
}

// Being connected means that an IP address can be read; the text itself is not used.
bool CorePlatform::IsNetworkConnected() {
  char address[TEJ_NET_CTL_INFO_TEXT_SIZE] = {};
  return tejNetCtlGetInfoDak(TEJ_NET_CTL_INFO_IP_ADDRESS, address) >= 0;
}

// Passes a failure on as a negative number, which Ctl::SignedInUserExists treats like no user.
int CorePlatform::GetSignedInUserNum() {
  int32_t count = 0;
  int32_t ret = m_manager.getUserNum(kSignedInFilter, &count);
  return ret < 0 ? ret : count;
}

int CorePlatform::CreateContext(Ctl* ctl, CtlContext** out) {
  return Context::Create(ctl, this, out);
}

int CorePlatform::CreateSession(ContextSession** out) {
  return m_sessions.create(this, out);
}

// Goes through the same table that created the session, so creation and release match.
void CorePlatform::DeleteSession(ContextSession* session) {
  m_sessions.destroy(session);
}

// The limit is cut to the size of the local list before the call, and the returned count is cut
// again before copying. With a limit of 2 and a reported count of 3, two entries are copied; a
// count of -1 gives none.
int CorePlatform::GetSignedInUsers(ContextUserInfo* out, int max) {
  TejQzManagerUserInfo list[Context::kMaxUsers] = {};
  if (max > Context::kMaxUsers) max = Context::kMaxUsers;
  int32_t count = 0;
  int32_t ret = m_manager.getUserList(kSignedInFilter, list, max, &count);
  if (ret < 0) return ret;
  if (count < 0) count = 0;
  if (count > max) count = max;
  for (int i = 0; i < count; ++i) {
    out[i].onlineId = list[i].qzId.onlineId;
    out[i].userId = list[i].userId;
    out[i].activeSigninState = list[i].activeSigninState;
  }
  return count;
}

// Writes the user id only on success. Context::ApplyInitialStatus takes a negative result to mean
// that the online id has no local user.
int CorePlatform::OnlineIdToUserId(const TejQzOnlineId& onlineId, int* userId) {
  int32_t id = -1;
  int32_t ret = m_manager.onlineId2UserId(&onlineId, &id);
  if (ret < 0) return ret;
  *userId = id;
  return 0;
}

bool CorePlatform::IsGuestUser(int userId) {
  return tejUserServiceIsGuestUser(userId);
}

}  // namespace tej::qz::push
