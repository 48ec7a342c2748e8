// A user's network operations: the Begin operations that answer from the cache or queue a
// command with its work item on the user's worker thread, the user and system command lists
// with their worker binding, and the completion of each command type under the user lock.
#include <cstring>
#include <new>

#include "manager_log.h"
#include "qz_manager/core.h"
#include "qz_manager/core_result.h"
#include "qz_manager/login_svc.h"
#include "qz_manager/manager_errors.h"
#include "qz_manager/manager_memory.h"
#include "qz_manager/request.h"
#include "qz_manager/user_context.h"
#include "qz_manager/work_items.h"
#include "qz_manager/worker_pool.h"
#include "qzext/http/auth_token.h"
#include "qzext/thread.h"

namespace TejQzManager {

namespace {

// The result can be null, so newItem and newCommand both test it before the placement new and
// report null to their callers.
TejQzAllocator* heap() { return _tejQzManagerGetQzMemAllocator(TEJ_QZ_MANAGER_MEMTYPE_DEFAULT); }

// Builds a work item on the manager heap. The queue helpers below accept a null item, so most
// Begin operations pass this result straight on without testing it.
template <typename Item, typename... Args>
Item* newItem(Args&&... args) {
  TejQzAllocator* allocator = heap();
  return allocator != nullptr ? new (*allocator) Item(static_cast<Args&&>(args)...) : nullptr;
}

// A command around the item with the caller's callback; null when out of memory.
QzMgrCommand* newCommand(QzManagerWorkItemBase* item, QzMgrCommandCallback cb, void* arg) {
  TejQzAllocator* allocator = heap();
  auto* command = allocator != nullptr ? new (*allocator) QzMgrCommand() : nullptr;
  if (command == nullptr) return nullptr;
  // The command points at the item but does not take it over: when queuing fails, the command is
  // deleted first and queueUserItem or queueSystemItem deletes the item afterwards.
  command->SetWorkItem(item->requestId, item);
  command->SetCallback(cb, arg);
  return command;
}

// The caller holds the mutex of the list. head is a sentinel that carries no command, so the walk
// works on an empty list and every linked command has a non-null prev.
void appendLocked(QzMgrCommand& head, QzMgrCommand* command) {
  QzMgrCommand* tail = &head;
  while (tail->next != nullptr) tail = tail->next;
  tail->next = command;
  command->prev = tail;
  command->next = nullptr;
}

// The caller holds the mutex of the list. The search comes first, so a command that is not on this
// list gives false and its links are left alone.
bool unlinkLocked(QzMgrCommand& head, QzMgrCommand* command) {
  QzMgrCommand* c = head.next;
  while (c != nullptr && c != command) c = c->next;
  if (c == nullptr) return false;
  // prev needs no null test because the first command points back to the sentinel; next is null
  // for the last command and is tested.
  command->prev->next = command->next;
  if (command->next != nullptr) command->next->prev = command->prev;
  command->next = command->prev = nullptr;
  return true;
}

// Allocates the completion record and installs it with the finish callback into the
// command's work item; out of memory destroys the command and gives null.
UserContext::CommandRecord* installRecord(QzMgrCommand* command, int32_t userId, UserContext::CommandType type,
                                          QzMgrCommandCallback finished) {
  // This is raw memory from the manager's malloc, filled by assignment below. It is freed with the
  // matching free function, by the finish callback when the command ran or by uninstallRecord when
  // it was never queued.
  auto* record =
      static_cast<UserContext::CommandRecord*>(_tejQzManagerDefaultMallocImpl(sizeof(UserContext::CommandRecord)));
  if (record == nullptr) {
    // The callers return at once on null and must not touch the command again. The item survives
    // and is freed by the queue helper.
    delete command;
    return nullptr;
  }
  *record = UserContext::CommandRecord{command, userId, type};
  // The item calls the manager's finish function with the record; the caller's own callback stays
  // in the command, where the finish function picks it up.
  command->workItem->callback = finished;
  command->workItem->callbackArg = record;
  return record;
}

// A command that was not queued never finishes: its record goes here.
void uninstallRecord(QzManagerWorkItemBase* item, UserContext::CommandRecord* record) {
  // Clearing both fields keeps the item, which still lives until the queue helper deletes it, from
  // pointing at the freed record.
  item->callback = nullptr;
  item->callbackArg = nullptr;
  _tejQzManagerDefaultFreeImpl(record);
}

// Ids from 1 up to one below QZ_MGR_INTERNAL_REQUEST_ID_BASE count as ordinary requests; zero,
// negative ids and ids from the base upwards count as internal.
bool internalRequestId(int32_t requestId) { return requestId < 1 || requestId >= QZ_MGR_INTERNAL_REQUEST_ID_BASE; }

// Stores the result code in the request for the waiting caller and returns it.
int32_t stored(int32_t requestId, int32_t code) {
  // The outcome of storing is ignored, so the caller of stored gets the original code even if the
  // request could not take it.
  tejQzManagerCoreSetResultCode(requestId, code);
  return code;
}

}  // namespace

// ---------------------------------------------------------------- command lists

int32_t UserContext::addCommand(QzMgrCommand* command, CommandType type) {
  // Puts a command on the user's list and hands it to the user's worker thread. On every failure
  // the command is destroyed here and the item is left for the caller, a split queueUserItem
  // relies on. A result of zero or more means the worker has the command.
  QzManagerWorkItemBase* item = command->workItem;
  TejQzAccessToken refresh;
  _tejQzManagerWipeRecord(refresh);
  CommandRecord* record = installRecord(command, userId, type, CommandFinished);
  if (record == nullptr) return TEJ_QZ_MGR_ERROR_NO_MEMORY;
  // An item that already carries an SSO token, such as one made for a login request, gets no
  // refresh token. Having no cached refresh token is not an error here; the item is then queued
  // without one.
  if (!item->IsSetSsoToken() && getCachedRefreshToken(&refresh) == 0) item->SetRefreshToken(&refresh);
  _tejQzManagerWipeRecord(refresh);

  // An owner of -1 means the request is not tied to a user yet. With userId 5, an unowned request
  // becomes 5 and one already owned by 5 passes, while one owned by 6 is refused with
  // TEJ_QZ_MGR_ERROR_UNSUPPORTED.
  int32_t owner = -1;
  int32_t ret = _tejQzManagerRequestGetLocalUserId(command->requestId, &owner);
  if (ret >= 0) {
    if (owner == -1) ret = _tejQzManagerRequestSetLocalUserId(command->requestId, userId);
    else if (owner != userId) ret = TEJ_QZ_MGR_ERROR_UNSUPPORTED;
  }
  // Tells the failure path whether the command must be unlinked through removeCommand, which can
  // also give back the worker, or can simply be deleted.
  bool linked = false;
  if (ret >= 0) {
    tej::qz::ScopedLock lock(*commandMutex);
    // Linking comes before the worker is bound, so the list is never empty while a binding for
    // this command exists.
    appendLocked(commandListHead, command);
    linked = true;
  }
  // The binding is the user mutex's, like every call into the context: the list mutex is
  // not held across the call into the pool.
  if (ret >= 0 && workerThread == nullptr) {
    // The worker is acquired for the first command and reused while workerThread is set.
    // removeCommand gives it back when the list becomes empty, and the next command then acquires
    // one again.
    WorkerThreadPool* pool = WorkerThreadPool::GetInstance();
    ret = pool != nullptr ? pool->AcquireObject(&workerThread, WorkerThreadPool::kUser, userId)
                          : TEJ_QZ_MGR_ERROR_NOT_INITIALIZED;
    // A failed acquire must leave the field null, or removeCommand on the failure path would
    // release a worker that was never acquired.
    if (ret < 0) workerThread = nullptr;
  }
  QzMgrWorkerThread* worker = workerThread;
  // The request gets the worker's HTTP context and template ids before the command is queued,
  // because the worker may start on it as soon as Enqueue has it.
  if (ret >= 0) ret = _tejQzManagerRequestSetHttpCtxId(command->requestId, worker->webCtxId, worker->webTemplateId);
  if (ret >= 0) ret = worker->Enqueue(command);
  // After a successful Enqueue nothing here reads the command or its record again: the worker may
  // already be in CommandFinished, which frees the record.
  if (ret >= 0) return ret;

  // Not queued: the caller frees the item.
  uninstallRecord(item, record);
  if (linked) removeCommand(command);
  else delete command;
  return ret;
}

// Unlinks and deletes a command, and releases the user's worker when it was the last one. Both the
// failure path of addCommand and the end of CommandDone come through here. The work item is not
// freed.
int32_t UserContext::removeCommand(QzMgrCommand* command) {
  int32_t released = 0;
  {
    tej::qz::ScopedLock lock(*commandMutex);
    // A command that is not on the list is refused and not deleted, so the pointer stays the
    // caller's.
    if (!unlinkLocked(commandListHead, command)) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
    if (commandListHead.next == nullptr && workerThread != nullptr) {
      WorkerThreadPool* pool = WorkerThreadPool::GetInstance();
      released = pool != nullptr ? pool->ReleaseObject(workerThread, userId) : 0;
      workerThread = nullptr;
    }
  }
  delete command;
  // A positive release result is passed on. A negative one becomes 0, since the command is gone
  // either way: a release result of 2 returns 2, and -1 returns 0.
  return released > 0 ? released : 0;
}

// The counterpart of addCommand for commands that belong to no user. It keeps the same ownership
// rule: on failure the command is destroyed and the item is left to queueSystemItem.
int32_t UserContext::addSystemCommand(QzMgrCommand* command, CommandType type) {
  if (!systemInitialised) {
    // Even this early refusal deletes the command, because queueSystemItem frees only the item
    // after a failure.
    delete command;
    return TEJ_QZ_MGR_ERROR_NOT_INITIALIZED;
  }
  QzManagerWorkItemBase* item = command->workItem;
  // The record's user id is a filler 0, which SystemCommandFinished does not read.
  CommandRecord* record = installRecord(command, 0, type, SystemCommandFinished);
  if (record == nullptr) return TEJ_QZ_MGR_ERROR_NO_MEMORY;

  int32_t ret = 0;
  QzMgrWorkerThread* worker = nullptr;
  {
    // The system list is not under the user mutex: its finish removes the command on the
    // worker thread and releases the binding there, so the binding is the list mutex's.
    tej::qz::ScopedLock lock(*systemCommandMutex);
    // With this command linked, a system command finishing at the same moment finds the list
    // non-empty and leaves the worker bound, so the worker stays valid until Enqueue below.
    appendLocked(systemCommandListHead, command);
    if (systemWorkerThread == nullptr) {
      WorkerThreadPool* pool = WorkerThreadPool::GetInstance();
      // The pool is given -1 in place of a user id, and RemoveSystemCommand must release with the
      // same -1.
      ret = pool != nullptr ? pool->AcquireObject(&systemWorkerThread, WorkerThreadPool::kSystem, -1)
                            : TEJ_QZ_MGR_ERROR_NOT_INITIALIZED;
      if (ret < 0) systemWorkerThread = nullptr;
    }
    // The pointer is copied while the mutex is held, so the steps after the block do not read the
    // shared field unlocked.
    worker = systemWorkerThread;
  }
  // Internal ids skip the step that puts the worker's HTTP ids into the request and go straight to
  // the queue.
  if (ret >= 0 && !internalRequestId(command->requestId))
    ret = _tejQzManagerRequestSetHttpCtxId(command->requestId, worker->webCtxId, worker->webTemplateId);
  if (ret >= 0) ret = worker->Enqueue(command);
  if (ret >= 0) return ret;

  // The record goes first, while the item's callback fields still lead to it. RemoveSystemCommand
  // then deletes the command and, if the list is now empty, gives back the worker.
  uninstallRecord(item, record);
  RemoveSystemCommand(command);
  return ret;
}

// Does for the system list what removeCommand does for a user's, with the list mutex also guarding
// the worker binding. SystemCommandFinished calls it on the worker thread, and addSystemCommand
// calls it when queuing fails.
int32_t UserContext::RemoveSystemCommand(QzMgrCommand* command) {
  if (!systemInitialised) return TEJ_QZ_MGR_ERROR_NOT_INITIALIZED;
  int32_t released = 0;
  {
    tej::qz::ScopedLock lock(*systemCommandMutex);
    if (!unlinkLocked(systemCommandListHead, command)) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
    if (systemCommandListHead.next == nullptr && systemWorkerThread != nullptr) {
      WorkerThreadPool* pool = WorkerThreadPool::GetInstance();
      released = pool != nullptr ? pool->ReleaseObject(systemWorkerThread, -1) : 0;
      systemWorkerThread = nullptr;
    }
  }
  delete command;
  return released > 0 ? released : 0;
}

// The callback installed in a user command's work item. It turns the raw result into the final
// value through LoginSvc and then tells the caller.
void UserContext::CommandFinished(int32_t requestId, int32_t result, void* arg) {
  auto* record = static_cast<CommandRecord*>(arg);
  QzMgrCommand* command = record->command;
  const int32_t user = record->userId;
  const CommandType type = record->type;
  // Callback and argument are copied out before the completion runs, because
  // UserContext::CommandDone ends by deleting the command.
  const QzMgrCommandCallback cb = command->callback;
  void* cbArg = command->callbackArg;
  _tejQzManagerDefaultFreeImpl(record);
  LoginSvc* svc = LoginSvc::GetInstance();
  // The user is passed by id and not by pointer. The value that comes back can differ from result,
  // for example when the server answered but storing its tokens failed.
  const int32_t value =
      svc != nullptr ? svc->CommandDone(user, type, result, command) : TEJ_QZ_MGR_ERROR_NO_SUCH_USER;
  // The caller is told last, after the completion has run, so a callback that asks for the user's
  // data finds what the completion stored.
  if (cb != nullptr) cb(requestId, value, cbArg);
}

// The callback installed in a system command's work item. There is no user state to update, so it
// skips LoginSvc, adjusts the result if needed, removes the command and calls back.
void UserContext::SystemCommandFinished(int32_t requestId, int32_t result, void* arg) {
  auto* record = static_cast<CommandRecord*>(arg);
  QzMgrCommand* command = record->command;
  const CommandType type = record->type;
  const QzMgrCommandCallback cb = command->callback;
  void* cbArg = command->callbackArg;
  _tejQzManagerDefaultFreeImpl(record);
  int32_t value = result;
  // Only a bind command has refused credentials translated into the manager's own error; the other
  // system commands pass the server code through.
  if (type == kBind && result == TEJ_QZ_MGR_SERVER_AUTH_INVALID_CREDENTIALS) value = TEJ_QZ_MGR_ERROR_CREDENTIAL_REFUSED;
  // This deletes the command, which is why its callback and argument were copied above.
  RemoveSystemCommand(command);
  if (cb != nullptr) cb(requestId, value, cbArg);
}

// ---------------------------------------------------------------- completions

namespace {

// What the token-carrying completions read from their result.
struct TokenResult {
  // The code the operation itself ended with. It is separate from the getter's return value, which
  // only says whether the result could be read, so the completions test both.
  int32_t code = 0;
  TejQzSsoToken sso{};
  TejQzAccessToken token{};
  TejQzIdToken idToken{};
  TejQzFixedAccountInfo fixed{};
  TejQzVariableAccountInfo variable{};
  TejQzParentalControlInfo parental{};
  // False means no refresh token came with the answer; storeTokens then leaves the stored one as
  // it is.
  bool hasRefresh = false;
  TejQzAccessToken refresh{};
  // Wiping in the destructor covers every early return in the completions, so a new failure path
  // needs no cleanup of its own for these four records.
  ~TokenResult() {
    _tejQzManagerWipeRecord(sso);
    _tejQzManagerWipeRecord(token);
    _tejQzManagerWipeRecord(idToken);
    _tejQzManagerWipeRecord(refresh);
  }
};

}  // namespace

// Stores a fresh access token (and the refresh token that came with it) and moves the user
// to the valid-token state; the first failure.
static int32_t storeTokens(UserContext& user, TokenResult& r, bool checkAccount) {
  int32_t ret = 0;
  // Guards against writing one account's tokens into another user's data. completeValidation
  // passes false because it has already compared the account id itself.
  if (checkAccount) {
    ret = user.userData.CheckAccountId(&r.fixed.accountId);
    if (ret < 0) return ret;
  }
  // The token is checked before anything is written, so a rejected one leaves the stored token and
  // the sign-in state unchanged.
  ret = tejQzAuthTokenCheckAccessToken(r.token.token);
  if (ret < 0) return ret;
  ret = user.userData.SetAccessToken(&r.token, &r.idToken, &r.fixed, &r.variable, &r.parental);
  if (ret < 0) return ret;
  // A user with loggedIn set becomes SIGNED_IN_ACTIVE, any other SIGNED_IN_BG. A refresh token
  // failure below is returned with the access token already stored and this state change made.
  user.changeState(user.loggedIn != 0 ? UserContext::SIGNED_IN_ACTIVE : UserContext::SIGNED_IN_BG, 1);
  if (r.hasRefresh) {
    ret = tejQzAuthTokenCheckAccessToken(r.refresh.token);
    if (ret < 0) return ret;
    ret = user.userData.SetRefreshToken(&r.refresh);
    if (ret < 0) return ret;
  }
  return 0;
}

// 1 when the item answered from the cache at run time (nothing to store), 0 when the
// request holds a server answer, or the lookup's failure.
static int32_t answeredFromCache(int32_t requestId) {
  int32_t fromCache = 0;
  const int32_t ret = _tejQzManagerRequestIsReturnCache(requestId, &fromCache);
  return ret < 0 ? ret : (fromCache != 0 ? 1 : 0);
}

// The shared completion of the five command types that CommandDone groups together, all of which
// read an access token update result from the request.
static int32_t completeTokenUpdate(UserContext& user, int32_t requestId, int32_t result) {
  if (result < 0) return result;
  const int32_t origin = answeredFromCache(requestId);
  // Both non-zero outcomes end here: 1, the cached answer, becomes 0 for success, and a negative
  // lookup failure is passed on.
  if (origin != 0) return origin < 0 ? origin : 0;
  TokenResult r;
  int32_t ret = 0;
  ret = tejQzManagerCoreUpdateAccessTokenResult(requestId, &r.code, &r.token, &r.idToken, &r.fixed, &r.variable,
                                                &r.parental, &r.hasRefresh, &r.refresh);
  if (ret < 0) return ret;
  if (r.code < 0) return r.code;
  ret = storeTokens(user, r, true);
  // A storing failure replaces the server's code; otherwise the code is returned as it came, which
  // may be above zero.
  return ret < 0 ? ret : r.code;
}

// Stores a new ticket and, when the answer also holds a fresh access token, that token too.
// BeginGetTicket can queue either of two work items under the same command type, so the result
// type in the request decides how the answer is read.
static int32_t completeTicket(UserContext& user, int32_t requestId, int32_t result) {
  if (result < 0) return result;
  TejQzManagerCoreResultType type = 0;
  int32_t ret = tejQzManagerCoreRequestGetResultType(requestId, &type);
  if (ret < 0) return ret;
  // From here on every path must reach the wipe and free at the end, so failures are carried in
  // ret and not returned directly.
  auto* ticket = static_cast<char*>(_tejQzManagerDefaultMallocImpl(TEJ_QZ_MGR_TICKET_MAX));
  if (ticket == nullptr) return TEJ_QZ_MGR_ERROR_NO_MEMORY;
  uint32_t length = 0;
  int32_t code = 0;
  if (type == TEJ_QZ_MGR_RESULT_UPDATE_ACCESS_TOKEN_AND_TICKET) {
    TokenResult r;
    ret = tejQzManagerCoreUpdateAccessTokenAndTicketGetResult(requestId, &r.code, &r.token, &r.idToken, &r.fixed,
                                                              &r.variable, &r.parental, TEJ_QZ_MGR_TICKET_MAX,
                                                              &length, ticket);
    code = r.code;
    // From this point ret alone says whether to go on, whether reading failed or the server
    // refused; code keeps the server's value for the final return.
    if (ret >= 0 && r.code < 0) ret = r.code;
    // The refresh grant behind a fresh token may have rotated the refresh token: the
    // result holds it, and the next refresh needs it.
    int32_t ignored = 0;
    if (ret >= 0) {
      // The code was already checked through the first getter, so this second read drops it and
      // passes null for everything except the refresh token.
      ret = tejQzManagerCoreValidateCredentialGetResult(requestId, &ignored, nullptr, nullptr, nullptr, nullptr,
                                                        nullptr, nullptr, &r.hasRefresh, &r.refresh);
    }
    if (ret >= 0) ret = storeTokens(user, r, false);
  } else if (type == TEJ_QZ_MGR_RESULT_UPDATE_TICKET) {
    ret = tejQzManagerCoreUpdateTicketGetResult(requestId, &code, TEJ_QZ_MGR_TICKET_MAX, &length, ticket);
    if (ret >= 0 && code < 0) ret = code;
  } else {
    ret = TEJ_QZ_MGR_ERROR_UNSUPPORTED;
  }
  // An answer that reports success but holds an empty ticket counts as a failure and is not
  // stored.
  if (ret >= 0 && length == 0) ret = TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  if (ret >= 0) ret = user.userData.SetTicket(reinterpret_cast<const uint8_t*>(ticket), length);
  // The whole buffer is wiped, not just length bytes, so it is cleared on the failure paths as
  // well, where length may still be 0.
  _tejQzManagerWipe(ticket, TEJ_QZ_MGR_TICKET_MAX);
  _tejQzManagerDefaultFreeImpl(ticket);
  return ret < 0 ? ret : code;
}

// Credential validation, QR-code session validation and password revalidation: with the
// read-only account files the SSO store fails, so these end with that failure.
static int32_t completeValidation(UserContext& user, int32_t requestId, bool qrCode, bool mapRefusal) {
  // The finish result is not among the parameters: success or failure is read from the request.
  // Failures are also written back to the request through stored, so the waiting caller sees the
  // same code that is returned.
  TokenResult r;
  int32_t ret = qrCode ? tejQzManagerCoreValidateQrCodeSessionGetResult(requestId, &r.code, &r.sso, &r.token,
                                                                        &r.idToken, &r.fixed, &r.variable,
                                                                        &r.parental, &r.hasRefresh, &r.refresh)
                       : tejQzManagerCoreValidateCredentialGetResult(requestId, &r.code, &r.sso, &r.token,
                                                                     &r.idToken, &r.fixed, &r.variable, &r.parental,
                                                                     &r.hasRefresh, &r.refresh);
  if (ret < 0) return stored(requestId, ret);
  // With mapRefusal set, refused credentials become TEJ_QZ_MGR_ERROR_CREDENTIAL_REFUSED; other
  // server codes are stored unchanged.
  if (r.code < 0) {
    const int32_t code =
        mapRefusal && r.code == TEJ_QZ_MGR_SERVER_AUTH_INVALID_CREDENTIALS ? TEJ_QZ_MGR_ERROR_CREDENTIAL_REFUSED : r.code;
    return stored(requestId, code);
  }
  // A success code is not enough: an answer with a zero account id, an empty online id or an empty
  // SSO token is turned down before anything is written.
  if (r.fixed.accountId == 0 || r.fixed.qzId.onlineId.data[0] == '\0' || r.sso.token[0] == '\0')
    return stored(requestId, TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT);
  // The account check leads, so an answer for a different account changes nothing. Each later step
  // runs only if the one before it succeeded, and the first failure is what the request receives.
  ret = user.userData.CheckAccountId(&r.fixed.accountId);
  if (ret >= 0) ret = user.userData.SetSsoToken(&r.sso, &r.fixed.qzId);
  if (ret >= 0) ret = user.userData.SetAuthServerErrorFlag(0);
  if (ret >= 0) ret = user.userData.SetAccountData(&r.fixed, &r.variable.language);
  // The access token comes last because storeTokens also moves the user to a signed-in state,
  // which should follow only once the SSO token and account data are in place.
  if (ret >= 0) ret = storeTokens(user, r, false);
  if (ret < 0) return stored(requestId, ret);
  return qrCode ? stored(requestId, 0) : 0;
}

// Completes a sign-in check that went to the server. Like the validations, it judges by the
// request's contents and not by the finish result.
static int32_t completeCheckSignin(UserContext& user, int32_t requestId) {
  const int32_t origin = answeredFromCache(requestId);
  if (origin != 0) return origin < 0 ? origin : 0;
  TokenResult r;
  int32_t ret = 0;
  ret = tejQzManagerCoreCheckSigninGetResult(requestId, &r.code, &r.token, &r.idToken, &r.fixed, &r.variable,
                                             &r.parental, &r.hasRefresh, &r.refresh);
  if (ret < 0) return stored(requestId, ret);
  if (r.code < 0) return stored(requestId, r.code);
  // The same test as in completeValidation but without the SSO token, which this result does not
  // carry.
  if (r.fixed.accountId == 0 || r.fixed.qzId.onlineId.data[0] == '\0')
    return stored(requestId, TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT);
  ret = storeTokens(user, r, true);
  if (ret < 0) return stored(requestId, ret);
  return r.code;
}

// Runs the completion that fits the command type, applies the failure policy and removes the
// command. The return value is what CommandFinished hands to the caller's callback.
int32_t UserContext::CommandDone(CommandType type, int32_t result, QzMgrCommand* command) {
  const int32_t requestId = command->requestId;
  int32_t r = result;
  switch (type) {
    case kGetAccessToken:
    case kUpdateAccessToken:
    case kGetVariableAccountInfo:
    case kGetParentalControlInfo:
    case kUpdateAccessTokenInternal:
      r = completeTokenUpdate(*this, requestId, result);
      // BeginUpdateAccessTokenInternal created this request itself and nobody else will delete it.
      // It may go only after completeTokenUpdate has read the result from it.
      if (type == kUpdateAccessTokenInternal) tejQzManagerCoreDeleteRequest(requestId);
      break;
    case kGetTicket: r = completeTicket(*this, requestId, result); break;
    case kValidateCredential: r = completeValidation(*this, requestId, false, true); break;
    case kValidateQrCodeSession: r = completeValidation(*this, requestId, true, false); break;
    case kRevalidatePassword: r = completeValidation(*this, requestId, false, true); break;
    case kCheckSignin: r = completeCheckSignin(*this, requestId); break;
    case kGetAuthorizationCode: {
      int32_t code = 0;
      TejQzAuthorizationCode authCode;
      _tejQzManagerWipeRecord(authCode);
      // The code is read only to confirm that the answer holds one; the copy is wiped below and
      // nothing is stored in the user's data. A success with an empty code is turned into an
      // error.
      int32_t ret = tejQzManagerCoreGetAuthorizationCodeGetResult(requestId, &code, &authCode);
      if (ret < 0) r = stored(requestId, ret);
      else if (code < 0) r = stored(requestId, code);
      else if (reinterpret_cast<const char*>(&authCode)[0] == '\0') r = stored(requestId, TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT);
      else r = code;
      _tejQzManagerWipeRecord(authCode);
      break;
    }
    case kGetAuthorizationCodeRedirect: {
      int32_t code = 0;
      // Called with size 0 and a null buffer, so only the result code is fetched here.
      int32_t ret = tejQzManagerCoreGetAuthorizationCodeRedirectGetResult(requestId, &code, 0, nullptr);
      if (ret < 0) r = stored(requestId, ret);
      else if (code < 0) r = stored(requestId, code);
      else r = code;
      break;
    }
    case kGetAppAccessToken: {
      if (result < 0) break;
      int32_t code = 0;
      TejQzAccessToken token;
      TejQzIdToken idToken;
      // The tokens are fetched only because the getter delivers them along with the code. They are
      // wiped at once and not stored as the user's own access token.
      int32_t ret = tejQzManagerCoreGetAppAccessTokenGetResult(requestId, &code, &token, &idToken);
      _tejQzManagerWipeRecord(token);
      _tejQzManagerWipeRecord(idToken);
      r = ret < 0 ? ret : code;
      break;
    }
    case kGetGameTitleToken:
    case kCheckTitleSystemUpdate:
    case kCheckTitlePatch:
    // These types store nothing in the user's data, and any positive result is reduced to 0.
    case kLoginGetWebAccessTokenByClientId: r = result < 0 ? result : 0; break;
    default: break;
  }
  // Every negative outcome passes here, whether the network, the server or storing the answer
  // failed. The type goes along so the policy can tell the operations apart.
  if (r < 0) applyFailurePolicy(r, type);
  // This must stay the last use of the command, since it is deleted here; requestId was copied at
  // the top for that reason.
  removeCommand(command);
  return r;
}

// ---------------------------------------------------------------- Begin operations

namespace {

// Queues the item as a command of the user; frees the item when nothing was queued.
template <typename Item>
int32_t queueUserItem(UserContext& user, Item* item, UserContext::CommandType type, QzMgrCommandCallback cb,
                      void* arg) {
  // Covers a failed newItem, so the Begin operations can build the item inside the call.
  if (item == nullptr) return TEJ_QZ_MGR_ERROR_NO_MEMORY;
  QzMgrCommand* command = newCommand(item, cb, arg);
  if (command == nullptr) {
    delete item;
    return TEJ_QZ_MGR_ERROR_NO_MEMORY;
  }
  const int32_t ret = user.addCommand(command, type);
  // addCommand has already destroyed the command on every failure path, so only the item is left
  // to free.
  if (ret < 0) delete item;
  return ret;
}

// The same ownership rules as queueUserItem, for the system list.
template <typename Item>
int32_t queueSystemItem(Item* item, UserContext::CommandType type, QzMgrCommandCallback cb, void* arg) {
  if (item == nullptr) return TEJ_QZ_MGR_ERROR_NO_MEMORY;
  QzMgrCommand* command = newCommand(item, cb, arg);
  if (command == nullptr) {
    delete item;
    return TEJ_QZ_MGR_ERROR_NO_MEMORY;
  }
  const int32_t ret = UserContext::addSystemCommand(command, type);
  if (ret < 0) delete item;
  return ret;
}

// Stores a result object built from the cache in the request (unless one is there) and
// runs the callback with the storing result.
template <typename Fill>
int32_t answerFromCache(int32_t requestId, TejQzManagerCoreResultType type, Fill fill, QzMgrCommandCallback cb,
                        void* arg) {
  int32_t ret = 0;
  // A result already in the request is kept: fill is skipped and the callback runs with 0.
  if (tejQzManagerCoreRequestIsSetResult(requestId) == 0) {
    TejQzManagerCoreResult* result = TejQzManagerCoreResult::Create(type);
    if (result == nullptr) return TEJ_QZ_MGR_ERROR_NO_MEMORY;
    fill(*result);
    ret = _tejQzManagerRequestSetResult(requestId, 0, result);
    // The result object is deleted only if the request did not take it.
    if (ret < 0) delete result;
  }
  // The callback runs on the caller's thread, before the Begin operation returns. A failure to
  // store reaches the caller only through it, since the return value is 0 from here on.
  if (cb != nullptr) cb(requestId, ret, arg);
  return 0;
}

}  // namespace

int32_t UserContext::BeginGetAccessToken(int32_t requestId, QzMgrCommandCallback cb, void* arg) {
  int32_t ret = checkSignedIn();
  if (ret < 0) return ret;
  TejQzAccessToken token;
  TejQzIdToken idToken;
  _tejQzManagerWipeRecord(token);
  _tejQzManagerWipeRecord(idToken);
  int32_t expired = 0;
  ret = getCachedAccessToken(&token, &idToken, &expired, nullptr, nullptr);
  // Only a token that was read and has not expired is answered at once; otherwise a work item is
  // queued to get one.
  if (ret >= 0 && expired == 0) {
    // The lambda may capture the local records by reference because it runs inside this call,
    // before they are wiped.
    ret = answerFromCache(
        requestId, TEJ_QZ_MGR_RESULT_UPDATE_ACCESS_TOKEN,
        [&](TejQzManagerCoreResult& r) {
          std::memcpy(r.AccessToken(), &token, sizeof(token));
          std::memcpy(r.IdToken(), &idToken, sizeof(idToken));
        },
        cb, arg);
    _tejQzManagerWipeRecord(token);
    _tejQzManagerWipeRecord(idToken);
    return ret;
  }
  _tejQzManagerWipeRecord(token);
  _tejQzManagerWipeRecord(idToken);
  return queueUserItem(*this, newItem<UpdateAccessTokenWorkItem>(requestId, userId, 0), kGetAccessToken, cb, arg);
}

int32_t UserContext::BeginUpdateAccessToken(int32_t requestId, QzMgrCommandCallback cb, void* arg) {
  // Unlike BeginGetAccessToken, this does not look for a cached token first, and it passes 1
  // instead of 0 as the work item's last argument.
  const int32_t ret = checkSignedIn();
  if (ret < 0) return ret;
  return queueUserItem(*this, newItem<UpdateAccessTokenWorkItem>(requestId, userId, 1), kUpdateAccessToken, cb, arg);
}

int32_t UserContext::BeginGetTicket(int32_t requestId, size_t, QzMgrCommandCallback cb, void* arg) {
  // Tries the cheapest source first: a cached ticket that is still valid, then a ticket request
  // with the cached access token, and last a request for both token and ticket. The unnamed size
  // parameter is not used; the buffers here are TEJ_QZ_MGR_TICKET_MAX bytes.
  int32_t ret = checkSignedIn();
  if (ret < 0) return ret;
  auto* ticket = static_cast<uint8_t*>(_tejQzManagerDefaultMallocImpl(TEJ_QZ_MGR_TICKET_MAX));
  if (ticket == nullptr) return TEJ_QZ_MGR_ERROR_NO_MEMORY;
  size_t length = 0;
  ret = getValidTicket(TEJ_QZ_MGR_TICKET_MAX, &length, ticket);
  if (ret >= 0) {
    auto* result = static_cast<TejQzManagerCoreResultUpdateTicket*>(
        TejQzManagerCoreResult::Create(TEJ_QZ_MGR_RESULT_UPDATE_TICKET));
    if (result == nullptr) {
      _tejQzManagerDefaultFreeImpl(ticket);
      return TEJ_QZ_MGR_ERROR_NO_MEMORY;
    }
    result->ticket.length = static_cast<uint32_t>(length);
    std::memcpy(result->ticket.data, ticket, length);
    _tejQzManagerDefaultFreeImpl(ticket);
    const int32_t clear = tejQzManagerCoreRequestClearUsedFlag(requestId);
    // The outcome of clearing the used flag goes in as the second argument, where answerFromCache
    // passes a plain 0.
    ret = _tejQzManagerRequestSetResult(requestId, clear, result);
    if (ret < 0) delete result;
    // As in answerFromCache, the callback runs before this returns, and it alone carries a storing
    // failure.
    if (cb != nullptr) cb(requestId, ret, arg);
    return 0;
  }
  _tejQzManagerDefaultFreeImpl(ticket);
  TejQzAccessToken token;
  _tejQzManagerWipeRecord(token);
  int32_t expired = 0;
  ret = getCachedAccessToken(&token, nullptr, &expired, nullptr, nullptr);
  if (ret >= 0 && expired == 0) {
    // The cached token goes into the work item, and the local copy is wiped whether or not the
    // item was queued.
    ret = queueUserItem(*this, newItem<GetTicketWorkItem>(requestId, userId, &token), kGetTicket, cb, arg);
    _tejQzManagerWipeRecord(token);
    return ret;
  }
  _tejQzManagerWipeRecord(token);
  // An expired token, or TEJ_QZ_MGR_ERROR_FETCH_AGAIN, goes on to fetch token and ticket together.
  // Any other lookup failure ends the operation without a network request.
  if (ret < 0 && ret != TEJ_QZ_MGR_ERROR_FETCH_AGAIN) return ret;
  return queueUserItem(*this, newItem<GetAccessTokenAndTicketWorkItem>(requestId, userId), kGetTicket, cb, arg);
}

namespace {
// The gate of the sign-in operations: signed up (or signed in), then the account must
// belong to the console's current network environment.
int32_t signinGate(UserContext& user, bool signedIn) {
  const int32_t ret = signedIn ? user.checkSignedIn() : user.checkSignedUp();
  return ret < 0 ? ret : user.userData.CanSignin();
}
}  // namespace

int32_t UserContext::BeginValidateCredential(int32_t requestId, const TejQzLoginId* loginId,
                                             const TejQzPassword* password, QzMgrCommandCallback cb, void* arg) {
  // Being signed up is enough here, because a successful validation is itself what stores the SSO
  // token and signs the user in.
  const int32_t ret = signinGate(*this, false);
  if (ret < 0) return ret;
  return queueUserItem(*this, newItem<ValidateCredentialWorkItem>(requestId, userId, loginId, password),
                       kValidateCredential, cb, arg);
}

int32_t UserContext::BeginValidateQrCodeSession(int32_t requestId, const TejQzQrCodeSession* session,
                                                QzMgrCommandCallback cb, void* arg) {
  const int32_t ret = signinGate(*this, false);
  if (ret < 0) return ret;
  return queueUserItem(*this, newItem<ValidateQrCodeSessionWorkItem>(requestId, userId, session),
                       kValidateCredential, cb, arg);
}

int32_t UserContext::BeginRevalidatePassword(int32_t requestId, const TejQzLoginId* loginId,
                                             const TejQzPassword* password, QzMgrCommandCallback cb, void* arg) {
  // A password can be revalidated only for a user who is already signed in, hence true.
  const int32_t ret = signinGate(*this, true);
  if (ret < 0) return ret;
  // The work item is the same one BeginValidateCredential uses. The different command type lets
  // the failure policy tell the two apart.
  return queueUserItem(*this, newItem<ValidateCredentialWorkItem>(requestId, userId, loginId, password),
                       kRevalidatePassword, cb, arg);
}

int32_t UserContext::BeginCheckSignin(int32_t requestId, QzMgrCommandCallback cb, void* arg) {
  // checkCache runs before signinState is read, so the switch works on the state as it is after
  // that check.
  checkCache();
  switch (signinState) {
    case NOT_SIGN_UP: return TEJ_QZ_MGR_ERROR_NOT_SIGNED_UP;
    case SIGNED_OUT_INVALID_SSO: return TEJ_QZ_MGR_ERROR_SIGNED_OUT;
    case SIGNED_IN_ACTIVE:
    case SIGNED_IN_BG: {
      // The user is already signed in, so no command is queued: the request gets code 0 and the
      // callback runs before this returns.
      const int32_t ret = tejQzManagerCoreSetResultCode(requestId, 0);
      if (ret < 0) return ret;
      if (cb != nullptr) cb(requestId, ret, arg);
      return 0;
    }
    default:
      // States 0 to 9 are accepted, so 10 or -1 is refused as unsupported. A state in range that
      // has no case above is settled by asking the server.
      if (signinState > 9 || signinState < 0) return TEJ_QZ_MGR_ERROR_UNSUPPORTED;
      return queueUserItem(*this, newItem<CheckSigninWorkItem>(requestId, userId), kCheckSignin, cb, arg);
  }
}

int32_t UserContext::BeginGetAuthorizationCode(int32_t requestId, const TejQzClientId* clientId,
                                               const char* redirectUri, const char* scope, int32_t hasScope, int32_t,
                                               QzMgrCommandCallback cb, void* arg) {
  checkCache();
  // A login request brings its own SSO token, so it may go on in states where an ordinary request
  // is refused as not signed up or signed out. A failed lookup gives a negative value and counts
  // as no login request.
  const bool login = _tejQzManagerRequestIsLoginRequest(requestId) > 0;
  if (signinState > 9 || signinState < 0) return TEJ_QZ_MGR_ERROR_UNSUPPORTED;
  if (signinState == NOT_SIGN_UP && !login) return TEJ_QZ_MGR_ERROR_NOT_SIGNED_UP;
  if (signinState >= 1 && signinState <= 2 && !login) return TEJ_QZ_MGR_ERROR_SIGNED_OUT;
  // The scope pointer is used only when hasScope is non-zero; otherwise the item gets null,
  // whatever the pointer holds.
  auto* item = newItem<GetAuthorizationCodeWorkItem>(requestId, userId, clientId, redirectUri,
                                                     hasScope != 0 ? scope : nullptr);
  if (item == nullptr) return TEJ_QZ_MGR_ERROR_NO_MEMORY;
  if (login) {
    TejQzSsoToken sso;
    _tejQzManagerWipeRecord(sso);
    const int32_t ret = _tejQzManagerRequestGetSsoToken(requestId, &sso);
    if (ret < 0) {
      // The item has not been given to a command yet, so this path has to free it itself.
      delete item;
      return ret;
    }
    // The token has to be set before queuing, because addCommand looks for it when deciding
    // whether to attach the user's refresh token.
    item->SetSsoToken(&sso);
    _tejQzManagerWipeRecord(sso);
  }
  return queueUserItem(*this, item, kGetAuthorizationCode, cb, arg);
}

int32_t UserContext::BeginGetAuthorizationCodeRedirect(int32_t requestId, const TejQzClientId* clientId,
                                                       const char* text1, const char* text2, const char* text3,
                                                       QzMgrCommandCallback cb, void* arg) {
  const int32_t ret = checkSignedIn();
  if (ret < 0) return ret;
  return queueUserItem(*this,
                       newItem<GetAuthorizationCodeRedirectWorkItem>(requestId, userId, clientId, text1, text2, text3),
                       kGetAuthorizationCodeRedirect, cb, arg);
}

int32_t UserContext::BeginGetAppAccessToken(int32_t requestId, const char* text1, const char* text2,
                                            QzMgrCommandCallback cb, void* arg) {
  // This asks only for a stored credential, not for the signed-in state most other user operations
  // need.
  const int32_t ret = checkHasCredential();
  if (ret < 0) return ret;
  return queueUserItem(*this, newItem<GetAppAccessTokenWorkItem>(requestId, text1, text2), kGetAppAccessToken, cb,
                       arg);
}

namespace {
// The shared body of the two account data operations. They differ only in the command type, which
// also decides how much a cached answer contains.
int32_t beginAccountData(UserContext& user, int32_t requestId, UserContext::CommandType type,
                         QzMgrCommandCallback cb, void* arg) {
  int32_t ret = user.checkSignedIn();
  if (ret < 0) return ret;
  TejQzVariableAccountInfo variable;
  TejQzParentalControlInfo parental;
  _tejQzManagerWipeRecord(variable);
  _tejQzManagerWipeRecord(parental);
  int32_t expired = 0;
  // The token outputs are null because only the account data is wanted, yet the expiry still
  // counts: the data arrives with the token and is treated as fresh for as long as the token is.
  ret = user.getCachedAccessToken(nullptr, nullptr, &expired, &variable, &parental);
  if (ret >= 0 && expired == 0) {
    const bool withParental = type == UserContext::kGetParentalControlInfo;
    return answerFromCache(
        requestId, TEJ_QZ_MGR_RESULT_UPDATE_ACCESS_TOKEN,
        [&](TejQzManagerCoreResult& r) {
          std::memcpy(r.VariableAccountInfo(), &variable, sizeof(variable));
          // The parental control record is added only when it was asked for; the variable account
          // info is filled in for both operations.
          if (withParental) std::memcpy(r.ParentalControlInfo(), &parental, sizeof(parental));
        },
        cb, arg);
  }
  if (ret < 0 && ret != TEJ_QZ_MGR_ERROR_FETCH_AGAIN) return ret;
  // Without a fresh cached copy, an ordinary token update is queued. Its completion stores the new
  // token along with the account data, so later calls can be answered from the cache.
  return queueUserItem(user, newItem<UpdateAccessTokenWorkItem>(requestId, user.userId, 0), type, cb, arg);
}
}  // namespace

int32_t UserContext::BeginGetVariableAccountInfo(int32_t requestId, QzMgrCommandCallback cb, void* arg) {
  return beginAccountData(*this, requestId, kGetVariableAccountInfo, cb, arg);
}

int32_t UserContext::BeginGetParentalControlInfo(int32_t requestId, QzMgrCommandCallback cb, void* arg) {
  return beginAccountData(*this, requestId, kGetParentalControlInfo, cb, arg);
}

int32_t UserContext::BeginGetGameTitleToken(int32_t requestId, const TejQzTitleId* titleId, int32_t value,
                                            QzMgrCommandCallback cb, void* arg) {
  int32_t ret = checkSignedIn();
  if (ret < 0) return ret;
  TejQzId id;
  _tejQzManagerWipeRecord(id);
  // The work item identifies the user by online id and not by the local user id, so the id is
  // looked up before anything is queued.
  ret = GetQzIdNB(&id);
  if (ret < 0) return ret;
  return queueUserItem(*this, newItem<GetGameTitleTokenWorkItem>(requestId, &id.onlineId, titleId, value),
                       kGetGameTitleToken, cb, arg);
}

int32_t UserContext::BeginCheckTitleSystemUpdate(int32_t requestId, const char* titleId, int32_t flag,
                                                 QzMgrCommandCallback cb, void* arg) {
  const int32_t ret = checkSignedIn();
  if (ret < 0) return ret;
  // The flag is reduced to 0 or 1 before it is narrowed to a byte. A flag of 256 gives 1 this way,
  // while a plain cast to uint8_t would give 0.
  return queueUserItem(*this,
                       newItem<CheckTitleSystemUpdateWorkItem>(requestId, titleId, static_cast<uint8_t>(flag != 0)),
                       kCheckTitleSystemUpdate, cb, arg);
}

int32_t UserContext::BeginCheckTitlePatch(int32_t requestId, const char* text1, const char* text2, const char* text3,
                                          int32_t flag, QzMgrCommandCallback cb, void* arg) {
  const int32_t ret = checkSignedIn();
  if (ret < 0) return ret;
  // The flag becomes 0 or 1 here in the same way as in BeginCheckTitleSystemUpdate.
  return queueUserItem(
      *this, newItem<CheckTitlePatchWorkItem>(requestId, text1, text2, text3, static_cast<uint8_t>(flag != 0)),
      kCheckTitlePatch, cb, arg);
}

namespace {
// A client-id token item carrying the login request's SSO token; null with ret set on failure.
GetAppAccessTokenByClientIdWorkItem* clientIdItem(int32_t requestId, const TejQzClientId* clientId,
                                                  const char* text1, const char* text2, int32_t& ret) {
  TejQzSsoToken sso;
  _tejQzManagerWipeRecord(sso);
  ret = _tejQzManagerRequestGetSsoToken(requestId, &sso);
  if (ret < 0) return nullptr;
  auto* item = newItem<GetAppAccessTokenByClientIdWorkItem>(requestId, clientId, text1, text2);
  // ret still holds the success of the token lookup at this point, so it has to be overwritten for
  // the caller to see the allocation failure.
  if (item == nullptr) ret = TEJ_QZ_MGR_ERROR_NO_MEMORY;
  else item->SetSsoToken(&sso);
  _tejQzManagerWipeRecord(sso);
  return item;
}
}  // namespace

int32_t UserContext::BeginLoginGetWebAccessTokenByClientId(int32_t requestId, const TejQzClientId* clientId,
                                                           const char* text1, const char* text2,
                                                           QzMgrCommandCallback cb, void* arg) {
  checkCache();
  // Zero, not a login request, and a negative lookup failure are both refused. The sign-in state
  // is not tested, since the token used is the request's and not the user's.
  if (_tejQzManagerRequestIsLoginRequest(requestId) <= 0) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  int32_t ret = 0;
  auto* item = clientIdItem(requestId, clientId, text1, text2, ret);
  if (item == nullptr) return ret;
  return queueUserItem(*this, item, kLoginGetWebAccessTokenByClientId, cb, arg);
}

// Renews the access token on the manager's own behalf, with a request created here. After
// successful queuing the request is deleted in CommandDone, and otherwise at the end of this
// function.
int32_t UserContext::BeginUpdateAccessTokenInternal(QzMgrCommandCallback cb, void* arg) {
  const int32_t ret = checkHasCredential();
  if (ret < 0) return ret;
  const int32_t requestId = tejQzManagerCoreCreateRequest();
  if (requestId < 0) return requestId;
  // An id of 0 is not usable, so it must not be returned as it is: the caller would read it as
  // success.
  if (requestId == 0) return TEJ_QZ_MGR_ERROR_UNSUPPORTED;
  const int32_t queued = queueUserItem(*this, newItem<UpdateAccessTokenWorkItem>(requestId, userId, 1),
                                       kUpdateAccessTokenInternal, cb, arg);
  // Nobody else knows this request: when nothing was queued it goes here.
  if (queued < 0) tejQzManagerCoreDeleteRequest(requestId);
  return queued;
}

// ---------------------------------------------------------------- system operations

int32_t UserContext::BeginBind(int32_t requestId, const TejQzBindingSessionId* sessionId, const TejQzLoginId* loginId,
                               const TejQzPassword* password, QzMgrCommandCallback cb, void* arg) {
  // addSystemCommand makes the same test, but testing here avoids building a work item, with the
  // login id and password, only to delete it again.
  if (!systemInitialised) return TEJ_QZ_MGR_ERROR_NOT_INITIALIZED;
  return queueSystemItem(newItem<BindWorkItem>(requestId, sessionId, loginId, password), kBind, cb, arg);
}

int32_t UserContext::BeginPfAuth(int32_t requestId, int32_t value, QzMgrCommandCallback cb, void* arg) {
  if (!systemInitialised) return TEJ_QZ_MGR_ERROR_NOT_INITIALIZED;
  return queueSystemItem(newItem<PfAuthWorkItem>(requestId, value), kPfAuth, cb, arg);
}

int32_t UserContext::BeginLoginBindGetWebAccessTokenByClientId(int32_t requestId, const TejQzClientId* clientId,
                                                               const char* text1, const char* text2,
                                                               QzMgrCommandCallback cb, void* arg) {
  if (!systemInitialised) return TEJ_QZ_MGR_ERROR_NOT_INITIALIZED;
  int32_t ret = 0;
  // Unlike the user version, this does not ask whether the request is a login request. A request
  // without an SSO token is stopped by the failed lookup inside clientIdItem.
  auto* item = clientIdItem(requestId, clientId, text1, text2, ret);
  if (item == nullptr) return ret;
  return queueSystemItem(item, kLoginBindGetWebAccessTokenByClientId, cb, arg);
}

int32_t UserContext::BeginLoginBindGetAuthorizationCode(int32_t requestId, const TejQzClientId* clientId,
                                                        const char* text1, const char* text2, QzMgrCommandCallback cb,
                                                        void* arg) {
  if (!systemInitialised) return TEJ_QZ_MGR_ERROR_NOT_INITIALIZED;
  TejQzSsoToken sso;
  _tejQzManagerWipeRecord(sso);
  const int32_t ret = _tejQzManagerRequestGetSsoToken(requestId, &sso);
  if (ret < 0) return ret;
  // A user id of -1 is passed because a system command has no local user.
  auto* item = newItem<GetAuthorizationCodeWorkItem>(requestId, -1, clientId, text1, text2);
  // A null item is passed on and not returned early, so the SSO token is still wiped;
  // queueSystemItem then reports the missing memory.
  if (item != nullptr) item->SetSsoToken(&sso);
  _tejQzManagerWipeRecord(sso);
  return queueSystemItem(item, kLoginBindGetAuthorizationCode, cb, arg);
}

// No callback is given, so the caller learns only whether the command was queued;
// SystemCommandFinished then just removes it. The id is an internal one because no request was
// created for this work.
int32_t UserContext::SyncLocalUser() {
  if (!systemInitialised) return TEJ_QZ_MGR_ERROR_NOT_INITIALIZED;
  return queueSystemItem(newItem<SyncLocalUserWorkItem>(QzManagerWorkItemBase::CreateInternalRequestId()),
                         kSyncLocalUser, nullptr, nullptr);
}

}  // namespace TejQzManager
