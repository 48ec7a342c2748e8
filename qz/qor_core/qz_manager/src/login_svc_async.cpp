// The Begin… half of the login service's asynchronous operations: each asks the user's
// context to queue a command, whose completion callback runs when the command finishes on a
// worker thread (through CommandDone), or at once when the context answers from cached
// data. Also the synchronisation job, queued on the system command list.
#include "login_svc_calls.h"
#include "qz_manager/core.h"
#include "qz_manager/core_result.h"
#include "qz_manager/login_svc.h"
#include "qz_manager/manager_errors.h"
#include "qz_manager/user_context.h"

namespace TejQzManager {

using login_svc::CallUser;
using login_svc::Events;

// Starts user-bound operations by handing their arguments to the matching UserContext through
// CallUser, which refuses with a not-initialised error before taking the lock, and otherwise looks
// the user up, runs the lambda under the user lock and delivers events after releasing it. The
// returned code tells only how the start went; the outcome is collected later from the request by
// the End… counterpart. When no user matches, the no-such-user error is returned and nothing here
// calls cb. Skipped title checks and BeginPfAuth bypass that path and deliver events themselves.
int32_t LoginSvc::DoSyncLocalUsersJob() {
  // Until local users are initialised the job does nothing and still reports success (0), so a
  // queued job that runs too early is not seen as failed.
  if (m_isLocalUserInit == 0) return 0;
  return UserContext::SyncLocalUser();
}

// A user command finished on a worker thread: the context takes it back under the lock.
int32_t LoginSvc::CommandDone(int32_t userId, int32_t type, int32_t result, QzMgrCommand* command) {
  // The context is looked up again by id instead of being kept as a pointer, because the user may
  // have been removed while the command ran. In that case the result is the no-such-user error and
  // the command is not handed to any context.
  return CallUser(this, userId, Events::kAlways, [&](UserContext* c) {
    return c->CommandDone(static_cast<UserContext::CommandType>(type), result, command);
  });
}

// ---- Begin operations ----
// Events are delivered after every Begin… that took the lock, also when no user matched.

int32_t LoginSvc::BeginGetDakToken(int32_t requestId, const TejQzOnlineId* onlineId, Callback cb, void* arg) {
  return CallUser(this, onlineId, Events::kAlways,
                  [&](UserContext* c) { return c->BeginGetAccessToken(requestId, cb, arg); });
}

int32_t LoginSvc::BeginUpdateDakToken(int32_t requestId, const TejQzOnlineId* onlineId, Callback cb, void* arg) {
  // This early return comes before CallUser, so it neither takes the lock nor delivers events.
  if (onlineId == nullptr) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  return CallUser(this, onlineId, Events::kAlways,
                  [&](UserContext* c) { return c->BeginUpdateAccessToken(requestId, cb, arg); });
}

int32_t LoginSvc::BeginGetTicket(int32_t requestId, const TejQzId* id, uint32_t bufSize, Callback cb, void* arg) {
  // Must come before the lookup below, whose key is the address of a member inside *id.
  if (id == nullptr) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  // EndGetTicket picks its reader by the result type stored on the request: a ticket alone, or an
  // access token together with a ticket.
  return CallUser(this, &id->onlineId, Events::kAlways,
                  [&](UserContext* c) { return c->BeginGetTicket(requestId, bufSize, cb, arg); });
}

int32_t LoginSvc::BeginValidateQrCodeSession(int32_t requestId, int32_t userId, const TejQzQrCodeSession* session,
                                             Callback cb, void* arg) {
  // The key here is a local user id, so CallUser resolves it through the getUser overload for ids,
  // not the one for online ids.
  return CallUser(this, userId, Events::kAlways,
                  [&](UserContext* c) { return c->BeginValidateQrCodeSession(requestId, session, cb, arg); });
}

// There is no output besides the result code, so EndRevalidatePassword shares its code with
// EndValidateQrCodeSession.
int32_t LoginSvc::BeginRevalidatePassword(int32_t requestId, int32_t userId, const TejQzLoginId* loginId,
                                          const TejQzPassword* password, Callback cb, void* arg) {
  return CallUser(this, userId, Events::kAlways,
                  [&](UserContext* c) { return c->BeginRevalidatePassword(requestId, loginId, password, cb, arg); });
}

int32_t LoginSvc::BeginGetAuthorizationCode(int32_t requestId, const TejQzOnlineId* onlineId,
                                            const TejQzClientId* clientId, const char* redirectUri, const char* scope,
                                            int32_t flag, Callback cb, void* arg) {
  // Capturing by reference works because CallUser runs the lambda before it returns; the lambda
  // itself must not be stored for later.
  return CallUser(this, onlineId, Events::kAlways, [&](UserContext* c) {
    // The extra argument tells whether a scope was supplied. Only the pointer is tested, not the
    // text: a null scope gives 0, any other pointer gives 1.
    return c->BeginGetAuthorizationCode(requestId, clientId, redirectUri, scope, scope != nullptr ? 1 : 0, flag, cb,
                                        arg);
  });
}

int32_t LoginSvc::BeginGetAuthorizationCodeRedirect(int32_t requestId, const TejQzOnlineId* onlineId,
                                                    const TejQzClientId* clientId, const char* redirectUri,
                                                    const char* scope, const char* state, Callback cb, void* arg) {
  return CallUser(this, onlineId, Events::kAlways, [&](UserContext* c) {
    return c->BeginGetAuthorizationCodeRedirect(requestId, clientId, redirectUri, scope, state, cb, arg);
  });
}

int32_t LoginSvc::BeginGetWebAppToken(int32_t requestId, const TejQzOnlineId* onlineId, const char* redirectUri,
                                      const char* scope, Callback cb, void* arg) {
  return CallUser(this, onlineId, Events::kAlways,
                  [&](UserContext* c) { return c->BeginGetAppAccessToken(requestId, redirectUri, scope, cb, arg); });
}

int32_t LoginSvc::BeginGetVariableAccountInfo(int32_t requestId, const TejQzOnlineId* onlineId, Callback cb,
                                              void* arg) {
  return CallUser(this, onlineId, Events::kAlways,
                  [&](UserContext* c) { return c->BeginGetVariableAccountInfo(requestId, cb, arg); });
}

// EndGetParentalControlInfo reads the same kind of result as the access token operations, and
// takes the age from the variable account information, not from the parental control record.
int32_t LoginSvc::BeginGetParentalControlInfo(int32_t requestId, const TejQzOnlineId* onlineId, Callback cb,
                                              void* arg) {
  return CallUser(this, onlineId, Events::kAlways,
                  [&](UserContext* c) { return c->BeginGetParentalControlInfo(requestId, cb, arg); });
}

int32_t LoginSvc::BeginGetGameTitleToken(int32_t requestId, const TejQzOnlineId* onlineId,
                                         const TejQzTitleId* titleId, int32_t value, Callback cb, void* arg) {
  return CallUser(this, onlineId, Events::kAlways,
                  [&](UserContext* c) { return c->BeginGetGameTitleToken(requestId, titleId, value, cb, arg); });
}

namespace {

// A skipped check completes at once: its result object (with the values the check starts
// from) is attached to the request and the completion callback runs on the calling thread.
int32_t CompleteSkipped(int32_t requestId, TejQzManagerCoreResultType type, LoginSvc::Callback cb, void* arg) {
  TejQzManagerCoreResult* result = TejQzManagerCoreResult::Create(type);
  // Without a result object nothing is attached and cb is not called; the caller learns of the
  // failure only from the return value.
  if (result == nullptr) {
    LoginSvc::notifyEvents();
    return TEJ_QZ_MGR_ERROR_NO_MEMORY;
  }
  // On success the request owns the result object, so it must not be deleted here. A negative code
  // means it was not attached and is still ours to free.
  const int32_t ret = _tejQzManagerRequestSetResult(requestId, 0, result);
  if (ret < 0) delete result;
  // Runs before this function returns, so a caller can see the completion before it has the Begin…
  // return value. cb also receives a failed attach, as a negative ret. No user lock is taken on
  // this path.
  if (cb != nullptr) cb(requestId, ret, arg);
  LoginSvc::notifyEvents();
  return ret;
}

}  // namespace

int32_t LoginSvc::BeginCheckTitleSystemUpdate(int32_t requestId, const TejQzOnlineId* onlineId, bool skip,
                                              const char* titleIdText, bool flag, Callback cb, void* arg) {
  // Skipping comes before CallUser, so onlineId is not looked up and the service's initialised
  // state is not tested.
  if (skip) return CompleteSkipped(requestId, TEJ_QZ_MGR_RESULT_CHECK_SYSTEM_UPDATE, cb, arg);
  return CallUser(this, onlineId, Events::kAlways, [&](UserContext* c) {
    return c->BeginCheckTitleSystemUpdate(requestId, titleIdText, flag ? 1 : 0, cb, arg);
  });
}

int32_t LoginSvc::BeginCheckTitlePatch(int32_t requestId, const TejQzOnlineId* onlineId, bool skip, const char* text1,
                                       const char* text2, const char* text3, bool flag, Callback cb, void* arg) {
  // As with the system update check, only the result type differs; it has to match what
  // EndCheckTitlePatch reads.
  if (skip) return CompleteSkipped(requestId, TEJ_QZ_MGR_RESULT_CHECK_TITLE_PATCH, cb, arg);
  return CallUser(this, onlineId, Events::kAlways, [&](UserContext* c) {
    return c->BeginCheckTitlePatch(requestId, text1, text2, text3, flag ? 1 : 0, cb, arg);
  });
}

int32_t LoginSvc::BeginPfAuth(int32_t requestId, int32_t value, Callback cb, void* arg) {
  // A static call with no user attached: no lookup, no user lock and no initialised check. Events
  // are then delivered even if ret is negative.
  const int32_t ret = UserContext::BeginPfAuth(requestId, value, cb, arg);
  notifyEvents();
  return ret;
}

}  // namespace TejQzManager
