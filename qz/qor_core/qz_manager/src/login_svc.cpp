// The login service: the singleton, its user list kept in step with the user service, and
// the per-user queries and id conversions.
#include "qz_manager/login_svc.h"

#include <cstring>

#include "login_svc_calls.h"
#include "manager_log.h"
#include "platform/user_service.h"
#include "qz_manager/auth_core.h"
#include "qz_manager/dak_cb_mgr.h"
#include "qz_manager/manager_errors.h"
#include "qz_manager/manager_memory.h"
#include "qz_manager/user_context.h"
#include "qz_manager/worker_pool.h"
#include "qzext/thread.h"

namespace TejQzManager {

using login_svc::CallUser;
using login_svc::Events;

namespace {
// Keeps a linked list with one context per local user and answers queries by finding the right
// context and asking it. Init sets up the lock and the worker pool, InitLocalUsers does the first
// load, and SyncLocalUsers repeats the comparison with the user service later. Lookups by user id
// or online id go through CallUser, while account id searches and whole-list queries walk the list
// here under m_pUserMutex. Those walks release the lock before they call notifyEvents, because
// that runs listener callbacks.
constexpr const char* kTag = "QzMgrLoginSvc";
constexpr int32_t kWorkerThreads = 5;
// Upper bound handed to the parser for the length of a user info JSON text.
constexpr size_t kUserInfoJsonMax = 2048;

TejQzAllocator* Allocator() { return _tejQzManagerGetQzMemAllocator(TEJ_QZ_MANAGER_MEMTYPE_DEFAULT); }
}  // namespace

LoginSvc* LoginSvc::m_pInstance = nullptr;

// Creates the service on first use without initialising it; Init is a separate step. Returns
// nullptr when there is no allocator.
LoginSvc* LoginSvc::GetInstance() {
  if (m_pInstance == nullptr) {
    TejQzAllocator* allocator = Allocator();
    if (allocator != nullptr) m_pInstance = new (*allocator) LoginSvc();
  }
  return m_pInstance;
}

void LoginSvc::DeleteInstance() {
  delete m_pInstance;
  m_pInstance = nullptr;
}

LoginSvc::~LoginSvc() {
  // Term empties the list; contexts left by a caller that skipped it are released here.
  while (m_userListFirst != nullptr) {
    UserContext* context = m_userListFirst;
    m_userListFirst = context->next;
    context->TermInternal();
    delete context;
  }
  // After Term the pointer is already null and this block is skipped, so the mutex is destroyed
  // once whichever way the service ends.
  if (m_pUserMutex != nullptr) {
    m_pUserMutex->Destroy();
    delete m_pUserMutex;
    m_pUserMutex = nullptr;
  }
}

// Runs the listeners' callbacks on the calling thread. Call it after unlocking the user mutex, so
// that a slow callback or one that queries the service does not run inside the list lock.
void LoginSvc::notifyEvents() {
  DakCbMgr* callbacks = DakCbMgr::GetInstance();
  if (callbacks != nullptr) callbacks->NotifyEvents();
}

// Sets up the user context system, then the list lock, then the worker pool. The ids are passed
// unchanged to the pool, whose result becomes the result of Init. No user is loaded here; that is
// left to InitLocalUsers.
int32_t LoginSvc::Init(int32_t netPoolId, int32_t tlsCtxId, int32_t libHttpCtxId, int32_t libHttpTemplateId) {
  int32_t ret = UserContext::SystemInit();
  if (ret < 0) {
    QZMGR_LOG(kTag, "UserContext::SystemInit() failed. ret = 0x%08x \n", static_cast<unsigned>(ret));
    return ret;
  }
  TejQzAllocator* allocator = Allocator();
  tej::qz::Mutex* mutex = allocator != nullptr ? new (*allocator) tej::qz::Mutex() : nullptr;
  if (mutex == nullptr) {
    m_pUserMutex = nullptr;
    QZMGR_LOG(kTag, "Create mutex failed.\n");
    return TEJ_QZ_MGR_ERROR_NO_MEMORY;
  }
  // A lock that cannot be created is reported here, never at its first use.
  ret = mutex->Init("TejQzLoginSvc", 1);
  // The member is set only after this check, so a mutex that failed to initialise is never visible
  // to lockUserMutex.
  if (ret < 0) {
    delete mutex;
    QZMGR_LOG(kTag, "Create mutex failed.\n");
    return ret;
  }
  m_pUserMutex = mutex;
  WorkerThreadPool* pool = WorkerThreadPool::GetInstance();
  if (pool == nullptr) return TEJ_QZ_MGR_ERROR_NO_MEMORY;
  return pool->InitObjectPool(kWorkerThreads, netPoolId, tlsCtxId, libHttpCtxId, libHttpTemplateId);
}

// The contexts go first, under the lock, then the pool. The mutex is destroyed only after the list
// no longer needs it, and SystemTerm comes last, mirroring SystemInit at the start of Init. Other
// threads must have stopped using the service by then, since the lock itself is deleted.
int32_t LoginSvc::Term() {
  if (m_pUserMutex != nullptr) {
    m_pUserMutex->Lock();
    while (m_userListFirst != nullptr) {
      UserContext* context = m_userListFirst;
      m_userListFirst = context->next;
      context->TermInternal();
      delete context;
    }
    m_pUserMutex->Unlock();
  }
  WorkerThreadPool* pool = WorkerThreadPool::GetInstance();
  if (pool != nullptr) pool->TermObjectPool();
  if (m_pUserMutex != nullptr) {
    m_pUserMutex->Destroy();
    delete m_pUserMutex;
    m_pUserMutex = nullptr;
  }
  UserContext::SystemTerm();
  return 0;
}

// Does nothing while there is no mutex, as before Init or after Term. Public methods that walk the
// list therefore check IsInit first and do not rely on this call for that.
void LoginSvc::lockUserMutex() {
  if (m_pUserMutex != nullptr) m_pUserMutex->Lock();
}

void LoginSvc::unlockUserMutex() {
  if (m_pUserMutex != nullptr) m_pUserMutex->Unlock();
}

// ---- user list ----

UserContext* LoginSvc::getUser(int32_t userId) {
  for (UserContext* context = m_userListFirst; context != nullptr; context = context->next) {
    if (context->userId == userId) return context;
  }
  return nullptr;
}

// A context answers for an online id only while it holds account data of the current
// network environment; the earliest added context wins when two users share an account.
UserContext* LoginSvc::getUser(const TejQzOnlineId* onlineId) {
  if (onlineId == nullptr) return nullptr;
  for (UserContext* context = m_userListFirst; context != nullptr; context = context->next) {
    TejQzId id{};
    if (context->GetQzId(&id) != 0) continue;
    if (tejQzCmpOnlineId(onlineId, &id.onlineId) != 0) continue;
    // A context with the right online id but the wrong environment does not end the search: a
    // later context with the same online id can still answer.
    if (context->CheckQzEnv() != 0) continue;
    return context;
  }
  return nullptr;
}

// Creates and initialises a context and appends it to the list. The caller holds the user mutex.
// The id -1 marks an empty entry in the registered list and is refused, as is an id that already
// has a context, so ids in the list stay unique. On success the result is that of the context's
// Init, which need not be 0.
int32_t LoginSvc::addUserWithoutLock(int32_t userId) {
  if (userId == -1 || getUser(userId) != nullptr) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  TejQzAllocator* allocator = Allocator();
  UserContext* context = allocator != nullptr ? new (*allocator) UserContext(userId) : nullptr;
  if (context == nullptr) return TEJ_QZ_MGR_ERROR_NO_MEMORY;
  const int32_t ret = context->Init();
  // The context is not linked yet, so a failed Init needs only the delete and the list is
  // unchanged.
  if (ret < 0) {
    delete context;
    return ret;
  }
  // New contexts go to the tail. This keeps the list in order of arrival, on which the rule that
  // the earliest context wins depends.
  UserContext* last = m_userListFirst;
  while (last != nullptr && last->next != nullptr) last = last->next;
  context->next = nullptr;
  context->prev = last;
  if (last == nullptr) {
    m_userListFirst = context;
  } else {
    last->next = context;
  }
  return ret;
}

// Takes a context out of the list without ending or freeing it. In a list A, B, C, removing B sets
// A's next to C and C's prev to A; removing A moves m_userListFirst to B and clears B's prev. The
// caller holds the user mutex and owns the context afterwards.
void LoginSvc::unlinkWithoutLock(UserContext* context) {
  if (context->prev != nullptr) {
    context->prev->next = context->next;
  } else {
    m_userListFirst = context->next;
  }
  if (context->next != nullptr) context->next->prev = context->prev;
  context->next = nullptr;
  context->prev = nullptr;
}

// The context is unlinked before Term, so a search of the list can no longer return it while it
// shuts down. The result of Term is not passed on: 0 means the user was found and removed.
int32_t LoginSvc::removeUserWithoutLock(int32_t userId) {
  UserContext* context = getUser(userId);
  if (context == nullptr) return TEJ_QZ_MGR_ERROR_NO_SUCH_USER;
  unlinkWithoutLock(context);
  context->Term();
  delete context;
  return 0;
}

// Empties the list but keeps the mutex and the worker pool, so a later SyncLocalUsers can add the
// registered users again. It does not deliver events itself; any that are queued wait for the next
// delivery.
int32_t LoginSvc::removeAllUsers() {
  if (!IsInit()) return TEJ_QZ_MGR_ERROR_NOT_INITIALIZED;
  lockUserMutex();
  while (m_userListFirst != nullptr) {
    UserContext* context = m_userListFirst;
    // Only the head moves; the prev pointers of the remaining contexts are left alone, as each of
    // them is deleted before the lock is released.
    m_userListFirst = context->next;
    context->TermInternal();
    delete context;
  }
  unlockUserMutex();
  return 0;
}

// Brings the user list in step with the user service's registered users: contexts of users
// no longer registered are terminated first (at most 32 per pass), then contexts for new
// users are added. Removing first keeps the heap's peak at the registered users' contexts:
// adding first would hold the departed and the new users' contexts at once, and sixteen
// of each with their queued events do not fit the manager's heap. The result is the list
// read's result when nothing changed, else the last removal or add's result; a failed
// removal or add is kept as the result even when later ones succeed, so the caller always
// learns of it.
int32_t LoginSvc::checkLocalUserState() {
  if (!IsInit()) return TEJ_QZ_MGR_ERROR_NOT_INITIALIZED;
  TejUserServiceRegisteredUserIdList registered{};
  int32_t ret = tejUserServiceGetRegisteredUserIdList(&registered);
  // A failed read must leave the list as it is. Going on with the zero-filled array would make
  // users who are still registered look departed and remove their contexts.
  if (ret < 0) {
    QZMGR_LOG(kTag, "tejUserServiceGetRegisteredUserIdList() failed. ret = 0x%08x \n", static_cast<unsigned>(ret));
    notifyEvents();
    return ret;
  }
  // Once ret is negative it stays. With a list read of 0, a removal of 0, a failed add and then a
  // successful add, the caller gets the failed add's code.
  auto track = [&ret](int32_t step) {
    if (ret >= 0) ret = step;
  };

  // The ids are collected first and removed afterwards, because a removal deletes the context
  // whose next pointer the walk still needs. Unused entries stay -1 and are skipped.
  int32_t removal[kRemoveMax];
  for (int32_t& id : removal) id = -1;
  lockUserMutex();
  int32_t used = 0;
  // Stops when the removal array is full; further departed users keep their contexts until the
  // next pass.
  for (UserContext* context = m_userListFirst; context != nullptr && used < kRemoveMax; context = context->next) {
    bool known = false;
    // Empty entries in the registered list are -1 and match no context. With contexts 5, 6, 7 and
    // registered ids 5, 7, 9, only 6 is collected for removal, and the second step below adds 9.
    for (int32_t id : registered.userId) known = known || (id != -1 && id == context->userId);
    if (!known) removal[used++] = context->userId;
  }
  for (int32_t id : removal) {
    if (id == -1) continue;
    track(removeUserWithoutLock(id));
  }
  unlockUserMutex();

  // The lock was free for a moment between the two steps, so the list may have changed. The loop
  // therefore asks getUser again for each id and does not build on what the first step saw.
  lockUserMutex();
  for (int32_t id : registered.userId) {
    // Known users are skipped here because addUserWithoutLock would answer them with an
    // invalid-argument error, which track would keep as the result of the whole pass. An id listed
    // twice is also added only once.
    if (id == -1 || getUser(id) != nullptr) continue;
    const int32_t added = addUserWithoutLock(id);
    if (added < 0) QZMGR_LOG(kTag, "add user 0x%08x failed. ret = 0x%08x \n", static_cast<unsigned>(id),
                             static_cast<unsigned>(added));
    track(added);
  }
  unlockUserMutex();
  notifyEvents();
  return ret;
}

// Does the first load once; a second call is refused. A failure of the load itself is turned into
// 0, whereas SyncLocalUsers hands the same failure to its caller.
int32_t LoginSvc::InitLocalUsers() {
  if (m_isLocalUserInit != 0) {
    QZMGR_LOG(kTag, "Already initialized local user\n");
    return TEJ_QZ_MGR_ERROR_ALREADY_INITIALIZED;
  }
  // Before Init nothing can be loaded; the first load is still to come.
  if (!IsInit()) return TEJ_QZ_MGR_ERROR_NOT_INITIALIZED;
  const int32_t ret = checkLocalUserState();
  // Set even when the load failed, because SyncLocalUsers refuses to run without it and is what
  // repeats the attempt.
  m_isLocalUserInit = 1;
  // The console comes up with the users that could be loaded: a failed list read or a
  // user that could not be loaded has been logged, and the next synchronisation tries
  // again; it must not fail the manager's start.
  return ret < 0 ? 0 : ret;
}

int32_t LoginSvc::SyncLocalUsers() {
  if (m_isLocalUserInit == 0) return TEJ_QZ_MGR_ERROR_NOT_INITIALIZED;
  return checkLocalUserState();
}

// ---- per-user operations by local user id ----

int32_t LoginSvc::GetSigninState(int32_t userId, TejQzSigninState* state) {
  return CallUser(this, userId, Events::kUnlessFailed, [&](UserContext* c) { return c->GetSigninState(state); });
}

int32_t LoginSvc::GetActiveSigninState(int32_t userId, TejQzActiveSigninState* state) {
  return CallUser(this, userId, Events::kUnlessFailed,
                  [&](UserContext* c) { return c->GetActiveSigninState(state); });
}

int32_t LoginSvc::IsTemporarySignout(int32_t userId, int32_t* temporary) {
  if (temporary == nullptr) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  // The stored state is compared directly, and the output is written only in here, so temporary
  // keeps its old value if no context is reached.
  return CallUser(this, userId, Events::kAlways, [&](UserContext* c) {
    *temporary = c->signinState == UserContext::SIGNED_OUT_VALID_SSO ? 1 : 0;
    return 0;
  });
}

int32_t LoginSvc::TemporarySignout(int32_t userId) {
  return CallUser(this, userId, Events::kAlways, [](UserContext* c) { return c->TemporarySignout(); });
}

int32_t LoginSvc::Signout(int32_t userId) {
  return CallUser(this, userId, Events::kAlways, [](UserContext* c) { return c->Signout(); });
}

int32_t LoginSvc::GetFixedAccountInfoByUserId(int32_t userId, bool checkSignin, TejQzFixedAccountInfo* info) {
  return CallUser(this, userId, Events::kOnSuccess,
                  [&](UserContext* c) { return c->GetFixedAccountInfo(checkSignin ? 1 : 0, info); });
}

int32_t LoginSvc::GetAccountQzEnv(int32_t userId, TejQzManagerQzEnv* env) {
  return CallUser(this, userId, Events::kOnSuccess, [&](UserContext* c) { return c->GetQzEnv(env); });
}

int32_t LoginSvc::GetQzIdNB(int32_t userId, bool checkState, TejQzId* id) {
  // checkState chooses between the context's checking call and its internal variant; both fill the
  // same id.
  return CallUser(this, userId, Events::kOnSuccess,
                  [&](UserContext* c) { return checkState ? c->GetQzIdNB(id) : c->GetQzIdNBInternal(id); });
}

int32_t LoginSvc::IsValidRefreshToken(int32_t userId) {
  // Callers read the result as yes/no: without users it is "no", never a negative code.
  if (!IsInit()) return 0;
  return CallUser(this, userId, Events::kWhenFound, [](UserContext* c) { return c->IsValidRefreshToken(); }, 0);
}

// ---- per-user operations by online id ----

int32_t LoginSvc::GetAccountId(const TejQzOnlineId* onlineId, bool checkSignin, uint64_t* accountId) {
  return CallUser(this, onlineId, Events::kOnSuccess,
                  [&](UserContext* c) { return c->GetAccountId(checkSignin ? 1 : 0, accountId); });
}

int32_t LoginSvc::GetFixedAccountInfo(const TejQzOnlineId* onlineId, bool checkSignin, TejQzFixedAccountInfo* info) {
  return CallUser(this, onlineId, Events::kOnSuccess,
                  [&](UserContext* c) { return c->GetFixedAccountInfo(checkSignin ? 1 : 0, info); });
}

int32_t LoginSvc::GetDakTokenNB(const TejQzOnlineId* onlineId, TejQzAccessToken* token, TejQzIdToken* idToken) {
  return CallUser(this, onlineId, Events::kOnSuccess,
                  [&](UserContext* c) { return c->GetAccessTokenNB(token, idToken); });
}

int32_t LoginSvc::CheckSigninNB(const TejQzOnlineId* onlineId) {
  return CallUser(this, onlineId, Events::kOnSuccess, [](UserContext* c) { return c->CheckSigninNB(); });
}

// Only the online id within id selects the user. size is both input and output, and may be null,
// in which case the context gets null as well.
int32_t LoginSvc::GetTicketNB(const TejQzId* id, int32_t sizeOnly, uint32_t bufSize, uint32_t* size, char* buf) {
  if (id == nullptr) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  return CallUser(this, &id->onlineId, Events::kOnSuccess, [&](UserContext* c) {
    // The context works with size_t and the caller with uint32_t. Passing the caller's pointer
    // through a cast would let the context write past the four bytes where size_t is wider, so the
    // value travels through a local variable.
    size_t length = size != nullptr ? *size : 0;
    const int32_t ret = c->GetTicketNB(sizeOnly, bufSize, size != nullptr ? &length : nullptr,
                                       reinterpret_cast<uint8_t*>(buf));
    // Written back on failure too, so the caller sees whatever length the context left. If the
    // context did not change it, the caller's own value returns.
    if (size != nullptr) *size = static_cast<uint32_t>(length);
    return ret;
  });
}

int32_t LoginSvc::GetAccountCountry(const TejQzOnlineId* onlineId, bool checkSignin, TejQzCountryCode* code) {
  return CallUser(this, onlineId, Events::kOnSuccess,
                  [&](UserContext* c) { return c->GetAccountCountry(checkSignin ? 1 : 0, code); });
}

int32_t LoginSvc::GetLastAccountLanguage(const TejQzOnlineId* onlineId, TejQzLanguageCode* code) {
  if (onlineId == nullptr) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  return CallUser(this, onlineId, Events::kOnSuccess, [&](UserContext* c) { return c->GetLastAccountLanguage(code); });
}

int32_t LoginSvc::GetParentalControlInfoNB(const TejQzOnlineId* onlineId, int8_t* age,
                                           TejQzParentalControlInfo* info) {
  if (onlineId == nullptr) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  return CallUser(this, onlineId, Events::kOnSuccess,
                  [&](UserContext* c) { return c->GetParentalControlInfoNB(age, info); });
}

int32_t LoginSvc::ClearParentalControlInfo(const TejQzOnlineId* onlineId) {
  if (onlineId == nullptr) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  return CallUser(this, onlineId, Events::kOnSuccess, [](UserContext* c) { return c->ClearParentalControlInfo(); });
}

int32_t LoginSvc::GetAuthServerErrorFlag(const TejQzOnlineId* onlineId, uint32_t* flag) {
  // The null check has to come before the flag is cleared. Clearing it ahead of the lookup means a
  // caller reads 0, not a stale value, when no context answers.
  if (flag == nullptr) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  *flag = 0;
  return CallUser(this, onlineId, Events::kOnSuccess, [&](UserContext* c) { return c->GetAuthServerErrorFlag(flag); });
}

int32_t LoginSvc::CheckQzState(const TejQzOnlineId* onlineId, int32_t flags) {
  if (onlineId == nullptr) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  // The cast keeps the bit pattern, so flags passed as -1 arrive as all bits set.
  return CallUser(this, onlineId, Events::kOnSuccess,
                  [&](UserContext* c) { return c->CheckQzState(static_cast<uint32_t>(flags)); });
}

int32_t LoginSvc::GetUserState(const TejQzOnlineId* onlineId, TejQzActiveSigninState* state) {
  if (onlineId == nullptr || state == nullptr) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  return CallUser(this, onlineId, Events::kWhenFound, [&](UserContext* c) {
    const int32_t ret = c->GetActiveSigninState(state);
    // Positive results are folded into 0, so callers need to tell only success from a negative
    // error.
    return ret < 0 ? ret : 0;
  });
}

// ---- id conversions ----

int32_t LoginSvc::GetUserId(const TejQzOnlineId* onlineId, int32_t* userId) {
  if (onlineId == nullptr || userId == nullptr) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  return CallUser(this, onlineId, Events::kWhenFound, [&](UserContext* c) {
    *userId = c->userId;
    return 0;
  });
}

// Compares by the online id alone; the other parts of the id play no role.
int32_t LoginSvc::GetUserId(const TejQzId* id, int32_t* userId) {
  if (id == nullptr || userId == nullptr) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  return GetUserId(&id->onlineId, userId);
}

// The first context (in list order) that `match` accepts gives the user id; events are
// delivered whether or not one matched.
template <typename Match>
int32_t LoginSvc::findUserId(Match match, int32_t* userId) {
  // The matcher runs with the user mutex held, so it should only read from the context it is
  // given. Without a match the result is the no-such-user error and userId is left alone. The lock
  // is released before the events are delivered.
  if (!IsInit()) return TEJ_QZ_MGR_ERROR_NOT_INITIALIZED;
  int32_t ret = TEJ_QZ_MGR_ERROR_NO_SUCH_USER;
  lockUserMutex();
  for (UserContext* context = m_userListFirst; context != nullptr; context = context->next) {
    if (match(context)) {
      *userId = context->userId;
      ret = 0;
      break;
    }
  }
  unlockUserMutex();
  notifyEvents();
  return ret;
}

// Searches by numeric account id without a sign-in check, as shown by the 0 passed to
// GetAccountId. Unlike the search by online id, it does not call CheckQzEnv itself.
int32_t LoginSvc::GetUserId(const uint64_t* accountId, int32_t* userId) {
  if (accountId == nullptr || userId == nullptr) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  return findUserId(
      [accountId](UserContext* context) {
        uint64_t id = 0;
        // The result is tested as well as the value. Without that test, a context that fails to
        // give an account id would match a request for 0 through the initial value of id.
        return context->GetAccountId(0, &id) == 0 && id == *accountId;
      },
      userId);
}

// Works like the search by numeric account id, but compares the text id from the fixed account
// info. A context that cannot supply that info is passed over.
int32_t LoginSvc::GetUserId(const TejQzMAccountId* mAccountId, int32_t* userId) {
  if (mAccountId == nullptr || userId == nullptr) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  return findUserId(
      [mAccountId](UserContext* context) {
        TejQzFixedAccountInfo info{};
        return context->GetFixedAccountInfo(0, &info) == 0 &&
               std::strncmp(info.mAccountId, mAccountId->data, sizeof(info.mAccountId) - 1) == 0;
      },
      userId);
}

// ---- other queries ----

int32_t LoginSvc::GetUserInfo(const TejQzOnlineId* onlineId, TejQzManagerUserInfo* info) {
  if (onlineId == nullptr || info == nullptr) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  return CallUser(this, onlineId, Events::kWhenFound, [&](UserContext* c) {
    // Zeroing first gives fields that are not filled below a defined value, which matters for qzId
    // because the result of GetQzId is not checked.
    std::memset(info, 0, sizeof(*info));
    c->GetQzId(&info->qzId);
    info->userId = c->userId;
    info->loggedIn = c->loggedIn;
    int32_t ret = c->GetAccountId(0, &info->accountId);
    if (ret < 0) return ret;
    ret = c->GetActiveSigninState(&info->activeSigninState);
    return ret < 0 ? ret : 0;
  });
}

// Returns exactly 1 or 0, so GetUserNum can add the results up. The logged-in bit is tested first
// and accepts a logged-in user whatever the sign-in state; otherwise the bit belonging to the
// state decides. With only kFilterLoggedIn set, a logged-in user in state 2 gives 1, and the same
// state without a login gives 0. A filter of 0 accepts nobody.
int32_t LoginSvc::filterState(int32_t filter, int32_t loggedIn, TejQzActiveSigninState state) {
  if (loggedIn != 0 && (filter & kFilterLoggedIn) != 0) return 1;
  switch (state) {
    case 3:
      return (filter & kFilterSignedInActive) != 0 ? 1 : 0;
    case 4:
      return (filter & kFilterSignedInBackground) != 0 ? 1 : 0;
    case 2:
      return (filter & kFilterSignedOut) != 0 ? 1 : 0;
    case 1:
      return (filter & kFilterNotSignedUp) != 0 ? 1 : 0;
    default:
      return 0;
  }
}

// Counts the contexts the filter accepts. The total is built in a local variable and stored only
// at the end, so an error leaves count unchanged.
int32_t LoginSvc::GetUserNum(int32_t filter, int32_t* count) {
  if (count == nullptr) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  if (!IsInit()) return TEJ_QZ_MGR_ERROR_NOT_INITIALIZED;
  int32_t number = 0;
  lockUserMutex();
  for (UserContext* context = m_userListFirst; context != nullptr; context = context->next) {
    TejQzActiveSigninState state = 0;
    const int32_t ret = context->GetActiveSigninState(&state);
    // One context that cannot report its state fails the whole count. This early return must
    // unlock by hand, since the mutex is not held by a scoped guard.
    if (ret < 0) {
      unlockUserMutex();
      return ret;
    }
    number += filterState(filter, context->loggedIn, state);
  }
  unlockUserMutex();
  *count = number;
  notifyEvents();
  return 0;
}

// Copies matching users in list order, up to max records. count receives the number written, not
// the number that match: with three matches and max 2, the first two are stored, count is 2 and
// the result is 0.
int32_t LoginSvc::GetUserList(int32_t filter, TejQzManagerUserInfo* list, int32_t max, int32_t* count) {
  if (list == nullptr || count == nullptr || max == 0) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  if (!IsInit()) return TEJ_QZ_MGR_ERROR_NOT_INITIALIZED;
  int32_t written = 0;
  int32_t ret = 0;
  lockUserMutex();
  for (UserContext* context = m_userListFirst; context != nullptr; context = context->next) {
    TejQzActiveSigninState state = 0;
    ret = context->GetActiveSigninState(&state);
    if (ret < 0) break;
    if (filterState(filter, context->loggedIn, state) == 0) continue;
    // Tested after the filter, so only a further matching user ends the walk. ret is not negative
    // here, so a full list counts as success.
    if (written >= max) break;
    TejQzManagerUserInfo& record = list[written];
    std::memset(&record, 0, sizeof(record));
    record.userId = context->userId;
    record.loggedIn = context->loggedIn;
    record.activeSigninState = state;
    // Account id and online id are requested only in states 3 and 4. In other states the fields
    // stay zero, and a user who has no account to report does not fail the whole list.
    if (state == 3 || state == 4) {
      ret = context->GetAccountId(0, &record.accountId);
      if (ret >= 0) ret = context->GetQzId(&record.qzId);
      if (ret < 0) break;
    }
    // The record counts only once it is complete. A failure above leaves a partly filled entry in
    // list, but also returns an error without setting count, so the list contents must not be used
    // then.
    ++written;
  }
  unlockUserMutex();
  if (ret < 0) return ret;
  *count = written;
  notifyEvents();
  return 0;
}

// Clears the parental control info of contexts whose account is marked as a sub-account and leaves
// the others as they are. Contexts without fixed account info are skipped, and the result of each
// clear is ignored, so once the service is initialised the answer is 0.
int32_t LoginSvc::ClearParentalControlInfoSubAccount() {
  if (!IsInit()) return TEJ_QZ_MGR_ERROR_NOT_INITIALIZED;
  lockUserMutex();
  for (UserContext* context = m_userListFirst; context != nullptr; context = context->next) {
    TejQzFixedAccountInfo info{};
    if (context->GetFixedAccountInfo(0, &info) == 0 && info.subAccount != 0) context->ClearParentalControlInfo();
  }
  unlockUserMutex();
  notifyEvents();
  return 0;
}

int32_t LoginSvc::CheckTitleSystemUpdate(const TejQzTitleId* titleId) {
  if (titleId == nullptr) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  notifyEvents();
  return 0;
}

int32_t LoginSvc::CheckTitlePatch(const TejQzTitleId* titleId) {
  if (titleId == nullptr) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  notifyEvents();
  return 0;
}

// Works on the text alone: no user list, lock or earlier Init is involved, and no events are
// delivered. On a parse error out is not written.
int32_t LoginSvc::ParseJsonUserInfo(const char* json, TejQzManagerJsonUserInfo* out) {
  if (out == nullptr) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  // The parser fills three structures, of which only the account id and the id block of the first
  // are handed on; the other two exist just to satisfy the call.
  TejQzFixedAccountInfo fixed{};
  TejQzVariableAccountInfo variable{};
  TejQzParentalControlInfo parental{};
  const int32_t ret = tejQzAuthCoreParseJsonUserInfo(json, kUserInfoJsonMax, &fixed, &variable, &parental);
  if (ret >= 0) {
    out->accountId = fixed.accountId;
    out->qzId = fixed.qzId;
  }
  return ret;
}

int32_t LoginSvc::ParseIdToken(const char* text, TejQzIdTokenInfo* info) { return tejQzAuthTokenParseIdToken(text, info); }

}  // namespace TejQzManager
