// The sign-in state machine of one local user: start-up from the account files, the
// single state setter with its log lines and queued events, the cache check, the explicit
// sign-outs and the sign-out policy for failed network commands.
#include "qz_manager/user_context.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "manager_log.h"
#include "platform/user_service.h"
#include "qz_manager/core.h"
#include "qz_manager/manager_errors.h"
#include "qz_manager/manager_memory.h"
#include "qz_manager/request.h"
#include "qzext/http/auth_token.h"
#include "qzext/thread.h"

namespace TejQzManager {

namespace {

constexpr const char* kUserTag = "QzMgrUser";

// "[QzMgrUser\tT]" followed directly by the message.
#define QZMGR_USER_STATE_LOG(...)            \
  do {                                       \
    std::printf("[%s\tT]", kUserTag);        \
    std::printf(__VA_ARGS__);                \
    std::fflush(stdout);                     \
  } while (0)

// Group of a state for the sign-in event: A {0}, B {1, 2}, C {3..9}, anything else its own.
int group(int32_t state) {
  if (state == 0) return 0;
  if (state == 1 || state == 2) return 1;
  if (state >= 3 && state <= 9) return 2;
  return 3;
}

// Pairs with the _tejQzManagerDefaultMallocImpl call in callDakBeforeSignoutCallback. The copy
// holds an access token, so it is wiped before the block goes back to the heap, where its bytes
// would otherwise linger. Null is accepted because a sign-out event may carry no token.
void freeTokenCopy(TejQzAccessToken* copy) {
  if (copy == nullptr) return;
  _tejQzManagerWipe(copy, sizeof(*copy));
  _tejQzManagerDefaultFreeImpl(copy);
}

// The tables are indexed by the internal state 0..9. Here each group from group() has one public
// value, group plus one: state 0 gives 1, states 1 and 2 give 2, states 3 to 9 give 3.
// applyFailurePolicy relies on 3 meaning "signed in". No entry is 0, so the converters can return
// 0 for a state outside the table.
constexpr TejQzSigninState kSigninConv[10] = {1, 2, 2, 3, 3, 3, 3, 3, 3, 3};
// Splits the signed-in states in two: 3, 4, 5 and 8 give 3, while 6, 7 and 9, the ones used while
// the user is not logged in, give 4. A move such as 9 to 3 therefore changes this value although
// the plain sign-in value stays 3.
constexpr TejQzActiveSigninState kActiveConv[10] = {1, 2, 2, 3, 3, 3, 4, 4, 3, 4};
constexpr int32_t kStateConv[10] = {1, 1, 1, 2, 2, 2, 2, 2, 2, 2};
constexpr const char* kStateNames[10] = {
    "NOT_SIGN_UP",  "SIGNED_OUT_INVALID_SSO", "SIGNED_OUT_VALID_SSO",           "SIGNED_IN_ACTIVE",
    "SIGNED_IN_REFRESHING_TOKEN", "SIGNED_IN_NETWORK_DISCONNECTED", "SIGNED_IN_BG", "SIGNED_IN_WAITING",
    "SIGNED_IN_NOT_VALIDATED_ACTIVE", "SIGNED_IN_NOT_VALIDATED_BG",
};

// What a failed command's result asks of the sign-out policy.
enum class FailAction { kNone, kTemporary, kFull };
struct FailPolicy {
  FailAction action;
  int32_t flag;  // auth-server error flag to set after the sign-out step, or -1
};

// The codes carry server answers: a ticket server refusal is TEJ_QZ_MGR_ERROR_TICKET_REFUSED
// plus its reason, an authorization-server error reply TEJ_QZ_MGR_SERVER_AUTH_CODE_BASE plus
// its error code, an authorization-server reply without a usable code
// TEJ_QZ_MGR_SERVER_AUTH_STATUS_BASE plus the HTTP status.
FailPolicy failurePolicyOf(int32_t result) {
  constexpr int32_t kRefused = TEJ_QZ_MGR_ERROR_TICKET_REFUSED;
  constexpr int32_t kAuthCode = TEJ_QZ_MGR_SERVER_AUTH_CODE_BASE;
  constexpr int32_t kAuthStatus = TEJ_QZ_MGR_SERVER_AUTH_STATUS_BASE;
  // The ticket server's refusal reasons and the authorization server's error codes that
  // the policy singles out, named for what they make the manager do; the servers define
  // what they mean.
  enum TicketReason : int32_t {
    kReasonKeepsSignIn = 0x02,
    kReasonSignsOutFlag2 = 0x27,
    kReasonSignsOutFlag1 = 0x30,
    kReasonSignsOutFlag1Too = 0x31,
    kReasonTemporary = 0x4f,
  };
  enum AuthCode : int32_t {
    kAuthTemporary = 0x12,
    kAuthSignsOutFlag1 = 0x1b,
    kAuthSignsOutFlag1Too = 0x1c,
    kAuthSignsOutFlag2 = 0x1d,
    kAuthSignsOut = 0x103f,
    kAuthSignsOutToo = 0x1045,
    kAuthSignsOutFlag1Late = 0x1050,
  };
  // HTTP statuses of an authorization-server reply without a usable code.
  constexpr int32_t kStatusGone = 410;
  constexpr int32_t kStatusUnavailable = 503;
  // The exact cases must be tested before the ranges below. kAuthCode + 0x1b, for example, also
  // lies in the authorization-server range, which would turn its full sign-out with flag 1 into a
  // temporary one without a flag.
  switch (result) {
    case TEJ_QZ_MGR_ERROR_UPDATE_REQUIRED: return {FailAction::kTemporary, -1};
    case kRefused: return {FailAction::kFull, -1};
    case kRefused + kReasonKeepsSignIn: return {FailAction::kNone, -1};
    case kRefused + kReasonSignsOutFlag2: return {FailAction::kFull, 2};
    case kRefused + kReasonSignsOutFlag1:
    case kRefused + kReasonSignsOutFlag1Too: return {FailAction::kFull, 1};
    case kRefused + kReasonTemporary: return {FailAction::kTemporary, -1};
    case TEJ_QZ_MGR_ERROR_UNAVAILABLE: return {FailAction::kNone, -1};
    case kAuthCode + kAuthTemporary: return {FailAction::kTemporary, -1};
    case TEJ_QZ_MGR_SERVER_AUTH_INVALID_CREDENTIALS: return {FailAction::kFull, -1};
    case kAuthCode + kAuthSignsOutFlag1:
    case kAuthCode + kAuthSignsOutFlag1Too: return {FailAction::kFull, 1};
    case kAuthCode + kAuthSignsOutFlag2: return {FailAction::kFull, 2};
    case kAuthCode + kAuthSignsOut:
    case kAuthCode + kAuthSignsOutToo: return {FailAction::kFull, -1};
    case kAuthCode + kAuthSignsOutFlag1Late: return {FailAction::kFull, 1};
    // HTTP 410 says the resource is gone for good, so the credentials are given up. HTTP 503 is a
    // passing outage and leaves the sign-in alone.
    case kAuthStatus + kStatusGone: return {FailAction::kFull, -1};
    case kAuthStatus + kStatusUnavailable: return {FailAction::kNone, -1};
    default: break;
  }
  // Every other authorization-server code, and every other platform server's code below
  // 0xc00000 (the codes are negative, so their order is that of the unsigned values).
  if (result >= kAuthCode && result <= kAuthCode + 0xffff) return {FailAction::kTemporary, -1};
  if (result >= TEJ_QZ_MGR_SERVER_CODE_BASE && result <= TEJ_QZ_MGR_SERVER_CODE_BASE + 0xbfffff) {
    return {FailAction::kTemporary, -1};
  }
  // Results outside both ranges, such as success or an unlisted local error, neither sign the user
  // out nor set a flag.
  return {FailAction::kNone, -1};
}

// A mutex of the manager's heap with the name; null when it cannot be made.
tej::qz::Mutex* newMutex(const char* name) {
  TejQzAllocator* allocator = _tejQzManagerGetQzMemAllocator(TEJ_QZ_MANAGER_MEMTYPE_DEFAULT);
  auto* mutex = allocator != nullptr ? new (*allocator) tej::qz::Mutex() : nullptr;
  // A mutex whose Init fails is deleted at once, so callers have only null to test and never hold
  // a half-made one.
  if (mutex != nullptr && mutex->Init(name, 0) < 0) {
    delete mutex;
    mutex = nullptr;
  }
  return mutex;
}

}  // namespace

QzMgrCommand UserContext::systemCommandListHead;
// Shared by all users rather than owned by one context: SystemInit makes it and SystemTerm deletes
// it.
tej::qz::Mutex* UserContext::systemCommandMutex = nullptr;
QzMgrWorkerThread* UserContext::systemWorkerThread = nullptr;
bool UserContext::systemInitialised = false;

UserContext::UserContext(int32_t id) : userId(id) {}

UserContext::~UserContext() {
  // Init refuses id -1 before it makes the mutex or starts userData, so such a context has nothing
  // to release. For other ids this may follow Term, which is why destroyMutex accepts a mutex that
  // is already gone.
  if (userId != -1) {
    userData.Term();
    destroyMutex();
  }
}

void UserContext::destroyMutex() {
  if (commandMutex == nullptr) return;
  delete commandMutex;
  commandMutex = nullptr;
}

// ---------------------------------------------------------------- life cycle

int32_t UserContext::Init() {
  if (userId == -1) {
    changeState(NOT_SIGN_UP, 0);
    return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  }
  // The longest name fits: 19 characters of prefix, up to 11 for a 32-bit number with its sign,
  // and the terminator make 31 of the 32 bytes.
  char name[32] = {};
  std::snprintf(name, sizeof(name), "%s%d", "TejQzMgrUserCommand", userId);
  commandMutex = newMutex(name);
  if (commandMutex == nullptr) return TEJ_QZ_MGR_ERROR_NO_MEMORY;

  uint64_t accountId = 0;
  // The call serves as a check that the user exists, since accountId is not read afterwards. Only
  // the unknown-user answer stops the start-up. From here on each failing exit must destroy the
  // mutex made above.
  if (tejUserServiceGetQzAccountId(userId, &accountId) == TEJ_QZ_MGR_USER_SERVICE_UNKNOWN_USER) {
    destroyMutex();
    return TEJ_QZ_MGR_ERROR_NO_SUCH_USER;
  }
  const int32_t ret = userData.Init(userId);
  if (ret < 0) {
    destroyMutex();
    return ret;
  }

  if (userData.HasAccountId()) {
    // Only a refresh token stored for the environment the console runs in now signs the
    // user in; a missing, different or unreadable environment leaves the user signed out.
    if (userData.GetTokenDataState() == UserData::VALID && userData.CheckQzEnv() == 0) {
      // Start-up picks the background variant of the state. Login later turns it into
      // SIGNED_IN_NOT_VALIDATED_ACTIVE.
      changeState(SIGNED_IN_NOT_VALIDATED_BG, 1);
    } else {
      changeState(SIGNED_OUT_INVALID_SSO, 1);
    }
  }

  if (signinState == SIGNED_OUT_INVALID_SSO || signinState == SIGNED_OUT_VALID_SSO) {
    TejQzFixedAccountInfo fixed;
    _tejQzManagerWipeRecord(fixed);
    if (userData.GetFixedAccountInfo(&fixed, false) >= 0) {
      QZMGR_USER_STATE_LOG("SIGNED_OUT user 0x%08x(%s)\n", userId, fixed.qzId.onlineId.data);
    } else {
      QZMGR_USER_STATE_LOG("SIGNED_OUT user 0x%08x(NULL)\n", userId);
    }
  } else if (signinState == NOT_SIGN_UP) {
    QZMGR_USER_STATE_LOG("NOT_SIGNED_UP user 0x%08x\n", userId);
  }
  return ret;
}

int32_t UserContext::Term() {
  if (userId == -1) return 0;
  // Signout has to run before userData.Term, because it reads the account info and access token
  // for the before-sign-out event and then destroys the stored credentials. States 0 and 1 have
  // nothing to sign out.
  if (signinState >= 2 && signinState <= 9) Signout();
  const int32_t ret = userData.Term();
  destroyMutex();
  return ret;
}

// Unlike Term, this skips Signout: no event is queued, the sign-in state stays as it is, and no
// credentials are explicitly destroyed.
int32_t UserContext::TermInternal() {
  if (userId == -1) return 0;
  const int32_t ret = userData.Term();
  destroyMutex();
  return ret;
}

int32_t UserContext::SystemInit() {
  // The flag makes a second start an error, so the existing mutex is not overwritten and leaked.
  // It is set only once the mutex exists, so a failed start can be tried again.
  if (systemInitialised) return TEJ_QZ_MGR_ERROR_ALREADY_INITIALIZED;
  char name[32] = {};
  std::snprintf(name, sizeof(name), "%s", "TejQzMgrUserCommandSystem");
  systemCommandMutex = newMutex(name);
  if (systemCommandMutex == nullptr) return TEJ_QZ_MGR_ERROR_NO_MEMORY;
  systemInitialised = true;
  return 0;
}

int32_t UserContext::SystemTerm() {
  if (!systemInitialised) return TEJ_QZ_MGR_ERROR_NOT_INITIALIZED;
  delete systemCommandMutex;
  systemCommandMutex = nullptr;
  systemInitialised = false;
  return 0;
}

// ---------------------------------------------------------------- states

const char* UserContext::getStateString(int32_t state) {
  return state >= 0 && state <= 9 ? kStateNames[state] : "UNKNOWN_STATE";
}

TejQzSigninState UserContext::convQzSigninState(int32_t state) {
  return state >= 0 && state <= 9 ? kSigninConv[state] : 0;
}

TejQzActiveSigninState UserContext::convQzActiveSigninState(int32_t state) {
  return state >= 0 && state <= 9 ? kActiveConv[state] : 0;
}

int32_t UserContext::convQzState(int32_t state) { return state >= 0 && state <= 9 ? kStateConv[state] : 0; }

// Takes over the event's payload. Once queued, the token copy belongs to the event. When there is
// no manager or the queue refuses the event, the copy is wiped and freed here. Either way the
// caller must not free or use it after this call.
void UserContext::enqueue(DakCbMgr::DakEventInfo& event) {
  DakCbMgr* mgr = DakCbMgr::GetInstance();
  int32_t overflow = 0;
  if (mgr == nullptr || mgr->EnqueueEvent(event, overflow) < 0) {
    if (event.type == DakCbMgr::kBeforeSignout) freeTokenCopy(static_cast<TejQzAccessToken*>(event.payload));
    event.payload = nullptr;
  }
}

// Setting the current state again does nothing, so repeated cache checks do not repeat events. A
// real change may log a line and queue up to two kinds of event. From 1 to 9, for example, it logs
// SIGNED_IN, queues sign-in state 3 and then active state 4. From 9 to 3 it queues only active
// state 3.
void UserContext::changeState(UserSigninState newState, int32_t notify) {
  if (newState == signinState) return;
  const int32_t old = signinState;
  signinState = newState;
  // The new state is already stored at this point. Without notify, or when the old state is
  // outside 0..9, the change stays silent: no log line and no event.
  if (notify == 0 || old > 9 || old < 0) return;

  const int oldGroup = group(old);
  const int newGroup = group(newState);
  // Going straight from signed in to NOT_SIGN_UP logs "NULL" without looking up an account name.
  // The branch below needs the stored account info and logs nothing when that cannot be read.
  if (oldGroup == 2 && newState == NOT_SIGN_UP) {
    QZMGR_USER_STATE_LOG("SIGNED_OUT user 0x%08x(%s)\n", userId, "NULL");
  } else if ((oldGroup == 2 && newGroup == 1) || (oldGroup < 2 && newGroup == 2)) {
    TejQzFixedAccountInfo fixed;
    _tejQzManagerWipeRecord(fixed);
    if (userData.GetFixedAccountInfo(&fixed, false) >= 0) {
      TejQzId id;
      std::memcpy(&id, &fixed.qzId, sizeof(id));
      // Terminates the local copy of the online ID before it is printed with %s.
      id.onlineId.term = '\0';
      QZMGR_USER_STATE_LOG("%s user 0x%08x(%s)\n", newGroup == 2 ? "SIGNED_IN" : "SIGNED_OUT", userId,
                           id.onlineId.data);
    }
  }
  // The events are queued only when the public value differs. A move between states 1 and 2
  // therefore queues nothing, as both give sign-in state 2 and active state 2.
  if (oldGroup != newGroup) callDakSigninStateCallback(convQzSigninState(newState));
  const TejQzActiveSigninState active = convQzActiveSigninState(newState);
  if (active != convQzActiveSigninState(old)) callDakActiveSigninStateCallback(active);
}

namespace {
// A zeroed event record of the kind for the user.
DakCbMgr::DakEventInfo eventFor(int32_t type, int32_t userId) {
  DakCbMgr::DakEventInfo event;
  // Fields the caller does not fill in, the payload among them, must read as zero or null, because
  // enqueue and freeTokenCopy act on the payload.
  std::memset(&event, 0, sizeof(event));
  event.type = type;
  event.userId = userId;
  return event;
}
}  // namespace

void UserContext::callDakSigninStateCallback(TejQzSigninState state) {
  DakCbMgr::DakEventInfo event = eventFor(DakCbMgr::kSigninState, userId);
  event.signinState = state;
  enqueue(event);
}

void UserContext::callDakActiveSigninStateCallback(TejQzActiveSigninState state) {
  DakCbMgr::DakEventInfo event = eventFor(DakCbMgr::kActiveSigninState, userId);
  event.activeSigninState = state;
  enqueue(event);
  // Active state 1 comes only from NOT_SIGN_UP, where there is no account to name. Other values
  // also queue a kUserState event with the online ID, provided the account info can be read.
  if (state == 1) return;
  TejQzFixedAccountInfo fixed;
  _tejQzManagerWipeRecord(fixed);
  if (userData.GetFixedAccountInfo(&fixed, false) < 0) return;
  event = eventFor(DakCbMgr::kUserState, userId);
  std::memcpy(&event.onlineId, &fixed.qzId.onlineId, sizeof(event.onlineId));
  event.activeSigninState = state;
  enqueue(event);
}

// Must run before the credentials are destroyed and the state changes, since it reads the account
// info and the access token that the event carries. If the account info cannot be read or the copy
// cannot be allocated, no event is queued and the sign-out goes on without it.
void UserContext::callDakBeforeSignoutCallback() {
  TejQzFixedAccountInfo fixed;
  _tejQzManagerWipeRecord(fixed);
  if (userData.GetFixedAccountInfo(&fixed, false) < 0) return;
  auto* copy = static_cast<TejQzAccessToken*>(_tejQzManagerDefaultMallocImpl(sizeof(TejQzAccessToken)));
  if (copy == nullptr) return;
  std::memset(copy, 0, sizeof(*copy));
  const int32_t ret = userData.GetAccessToken(copy, nullptr, nullptr, nullptr);
  if (ret != 0) {
    freeTokenCopy(copy);
    copy = nullptr;
    // A negative result, 1 or 2 means there is no usable token: the event is still queued, with a
    // null payload, so its receiver must expect null. Any other positive value is logged and drops
    // the event.
    if (ret != 1 && ret != 2 && ret >= 0) {
      QZMGR_LOG(kUserTag, "Invalid return code. retTmp = 0x%08x\n", static_cast<uint32_t>(ret));
      return;
    }
  }
  DakCbMgr::DakEventInfo event = eventFor(DakCbMgr::kBeforeSignout, userId);
  std::memcpy(&event.onlineId, &fixed.qzId.onlineId, sizeof(event.onlineId));
  event.payload = copy;
  enqueue(event);
}

// Only these two errors of userData say something about the sign-in itself. Any other error leaves
// the state as it was.
void UserContext::setupQzManagerState(int32_t result) {
  if (result == TEJ_QZ_MGR_ERROR_SIGNED_OUT) {
    changeState(SIGNED_OUT_INVALID_SSO, 1);
  } else if (result == TEJ_QZ_MGR_ERROR_NO_ACCOUNT_ID) {
    changeState(NOT_SIGN_UP, 1);
  }
}

void UserContext::moveToTokenValid() { changeState(loggedIn != 0 ? SIGNED_IN_ACTIVE : SIGNED_IN_BG, 1); }

void UserContext::moveToNotValidated() {
  changeState(loggedIn != 0 ? SIGNED_IN_NOT_VALIDATED_ACTIVE : SIGNED_IN_NOT_VALIDATED_BG, 1);
}

// ---------------------------------------------------------------- cache reads

int32_t UserContext::getCachedRefreshToken(TejQzAccessToken* out) {
  // States 0 and 1 are answered without reading userData. States 2 to 9 all depend on the refresh
  // token, so result 1 or 2 signs the user out, and the caller is told to fetch again.
  if (signinState == NOT_SIGN_UP) return TEJ_QZ_MGR_ERROR_NOT_SIGNED_UP;
  if (signinState == SIGNED_OUT_INVALID_SSO) return TEJ_QZ_MGR_ERROR_SIGNED_OUT;
  if (signinState > 9 || signinState < 0) return TEJ_QZ_MGR_ERROR_UNSUPPORTED;
  const int32_t ret = userData.GetRefreshToken(out);
  if (ret < 0) {
    setupQzManagerState(ret);
    return ret;
  }
  if (ret == 0) return 0;
  if (ret == 1 || ret == 2) {
    changeState(SIGNED_OUT_INVALID_SSO, 1);
    return TEJ_QZ_MGR_ERROR_FETCH_AGAIN;
  }
  QZMGR_LOG(kUserTag, "Invalid return code. ret = 0x%08x\n", static_cast<uint32_t>(ret));
  return TEJ_QZ_MGR_ERROR_UNSUPPORTED;
}

int32_t UserContext::getCachedAccessToken(TejQzAccessToken* token, TejQzIdToken* idToken, int32_t* expired,
                                          TejQzVariableAccountInfo* variable, TejQzParentalControlInfo* parental) {
  if (expired != nullptr) *expired = 0;
  const int32_t ret = userData.GetAccessToken(token, idToken, variable, parental);
  if (ret < 0) {
    setupQzManagerState(ret);
    return ret;
  }
  switch (ret) {
    case 0: return 0;
    case 2: return TEJ_QZ_MGR_ERROR_FETCH_AGAIN;
    // An expired token is not an error here: the call returns 0 and reports it only through
    // *expired, so a caller that passes null cannot tell. The state moves to
    // SIGNED_IN_REFRESHING_TOKEN for a logged-in user and to SIGNED_IN_WAITING otherwise. Result
    // 2, in contrast, leaves the state alone.
    case 1:
      if (expired != nullptr) *expired = 1;
      changeState(loggedIn != 0 ? SIGNED_IN_REFRESHING_TOKEN : SIGNED_IN_WAITING, 1);
      return 0;
    default:
      QZMGR_LOG(kUserTag, "Invalid return code. ret = 0x%08x\n", static_cast<uint32_t>(ret));
      return TEJ_QZ_MGR_ERROR_UNSUPPORTED;
  }
}

int32_t UserContext::getCachedSsoToken(TejQzSsoToken* token, int32_t* expired) {
  if (expired != nullptr) *expired = 0;
  if (signinState == NOT_SIGN_UP) return TEJ_QZ_MGR_ERROR_NOT_SIGNED_UP;
  if (signinState > 9 || signinState < 0) return TEJ_QZ_MGR_ERROR_UNSUPPORTED;
  const int32_t ret = userData.GetSsoToken(token);
  if (ret < 0) {
    // The account files of this system carry no SSO token, so a user signed in through
    // the stored refresh token has none cached: that alone does not sign the user out.
    if (!(ret == TEJ_QZ_MGR_ERROR_SIGNED_OUT && userData.GetTokenDataState() == UserData::VALID))
      setupQzManagerState(ret);
    return ret;
  }
  switch (ret) {
    case 0: return 0;
    case 2:
      changeState(SIGNED_OUT_INVALID_SSO, 1);
      return TEJ_QZ_MGR_ERROR_FETCH_AGAIN;
    case 1:
      if (expired != nullptr) *expired = 1;
      // The event goes first, while the state is still the old one. As with the access token,
      // expiry returns 0 with *expired set, but here it also signs the user out.
      callDakBeforeSignoutCallback();
      changeState(SIGNED_OUT_INVALID_SSO, 1);
      return 0;
    default:
      QZMGR_LOG(kUserTag, "Invalid return code. ret = 0x%08x\n", static_cast<uint32_t>(ret));
      return TEJ_QZ_MGR_ERROR_UNSUPPORTED;
  }
}

// The results are dropped because the reads are made for their side effect: each may change
// signinState. Callers must therefore look at signinState after this call and not keep a value
// from before it.
void UserContext::checkCache() {
  getCachedRefreshToken(nullptr);
  getCachedAccessToken(nullptr, nullptr, nullptr, nullptr, nullptr);
}

// ---------------------------------------------------------------- gates

namespace {
// Relies on the numeric order of the states: 0 not signed up, 1 and 2 signed out, 3 to 9 signed
// in. State 2 passes with a lowest state of 2 but gives the signed-out error with 3. Renumbering
// the states would break the gates.
int32_t gateCode(int32_t state, int32_t lowestPassing) {
  if (state > 9 || state < 0) return TEJ_QZ_MGR_ERROR_UNSUPPORTED;
  if (state >= lowestPassing) return 0;
  return state == 0 ? TEJ_QZ_MGR_ERROR_NOT_SIGNED_UP : TEJ_QZ_MGR_ERROR_SIGNED_OUT;
}
}  // namespace

int32_t UserContext::checkSignedIn() {
  checkCache();
  return gateCode(signinState, 3);
}

int32_t UserContext::checkHasCredential() {
  // Lets SIGNED_OUT_VALID_SSO through, the state a temporary sign-out leaves behind with the
  // refresh and SSO tokens kept.
  checkCache();
  return gateCode(signinState, 2);
}

int32_t UserContext::checkSignedUp() {
  checkCache();
  return gateCode(signinState, 1);
}

int32_t UserContext::GetSigninState(TejQzSigninState* out) {
  if (out == nullptr) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  checkCache();
  if (signinState < 0 || signinState > 9) return TEJ_QZ_MGR_ERROR_UNSUPPORTED;
  *out = convQzSigninState(signinState);
  return 0;
}

int32_t UserContext::GetActiveSigninState(TejQzActiveSigninState* out) {
  if (out == nullptr) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  checkCache();
  if (signinState < 0 || signinState > 9) return TEJ_QZ_MGR_ERROR_UNSUPPORTED;
  *out = convQzActiveSigninState(signinState);
  return 0;
}

int32_t UserContext::CheckQzState(uint32_t flags) {
  checkCache();
  const int32_t s = signinState;
  if ((flags & 1u) != 0 && s == NOT_SIGN_UP) return TEJ_QZ_MGR_ERROR_NOT_SIGNED_UP;
  if ((flags & 2u) != 0) {
    if (s == NOT_SIGN_UP) return TEJ_QZ_MGR_ERROR_NOT_SIGNED_UP;
    if (s == 1 || s == 2) return TEJ_QZ_MGR_ERROR_SIGNED_OUT;
  }
  // The bits decide which error is found first. For a signed-out user who is not logged in, flags
  // 2 has already returned the signed-out error above, while flags 1 gets as far as the login
  // check below and returns the not-logged-in error. With none of the three bits set the call
  // succeeds in any state.
  if ((flags & 4u) != 0 && loggedIn == 0) return TEJ_QZ_MGR_ERROR_NOT_LOGGED_IN;
  if ((flags & 7u) == 0) return 0;
  if (loggedIn == 0) return TEJ_QZ_MGR_ERROR_NOT_LOGGED_IN;
  switch (s) {
    case 0: return TEJ_QZ_MGR_ERROR_NOT_SIGNED_UP;
    case 1:
    case 2: return TEJ_QZ_MGR_ERROR_SIGNED_OUT;
    case 3:
    case 4:
    case 5:
    case 8: return 0;
    case 6:
    case 7:
    case 9: return TEJ_QZ_MGR_ERROR_NOT_LOGGED_IN;
    default: return 0;
  }
}

// applyFailurePolicy signs the user out only for the command types listed here. A failure of
// another type can still set the authorization-server flag.
int32_t UserContext::needsForceSignout(int32_t commandType) {
  switch (commandType) {
    case 1: case 2: case 3: case 4: case 5: case 6: case 7:
    case 13: case 14: case 16: case 19: case 21: return 1;
    default: return 0;
  }
}

// ---------------------------------------------------------------- transitions

int32_t UserContext::destroyCredentials() {
  userData.DestroyRefreshToken();
  return userData.DestroySsoToken();
}

int32_t UserContext::Signout() {
  if (signinState == NOT_SIGN_UP || signinState == SIGNED_OUT_INVALID_SSO) return 0;
  if (signinState > 9 || signinState < 0) return TEJ_QZ_MGR_ERROR_UNSUPPORTED;
  // The order matters: the event needs the token that destroyCredentials makes useless to keep,
  // and the state changes last, whatever the destroy call returned. A negative result of that call
  // is reported as 0.
  callDakBeforeSignoutCallback();
  const int32_t ret = destroyCredentials();
  changeState(SIGNED_OUT_INVALID_SSO, 1);
  return ret > 0 ? ret : 0;
}

int32_t UserContext::TemporarySignout() {
  if (signinState >= 0 && signinState <= 2) return 0;
  if (signinState > 9 || signinState < 0) return TEJ_QZ_MGR_ERROR_UNSUPPORTED;
  callDakBeforeSignoutCallback();
  // Drops only the ticket and the access token. The refresh and SSO tokens stay, which is what
  // separates SIGNED_OUT_VALID_SSO from the state Signout leaves.
  userData.DestroyTicket();
  const int32_t ret = userData.DestroyAccessToken();
  changeState(SIGNED_OUT_VALID_SSO, 1);
  return ret > 0 ? ret : 0;
}

int32_t UserContext::TemporarySignout2Signout() {
  if (signinState == NOT_SIGN_UP || signinState == SIGNED_OUT_INVALID_SSO) return 0;
  // Completes a temporary sign-out and accepts no signed-in state. No before-sign-out event is
  // queued, and the state changes without notify, since both signed-out states look the same from
  // outside.
  if (signinState != SIGNED_OUT_VALID_SSO) return TEJ_QZ_MGR_ERROR_UNSUPPORTED;
  const int32_t ret = destroyCredentials();
  changeState(SIGNED_OUT_INVALID_SSO, 0);
  return ret > 0 ? ret : 0;
}

int32_t UserContext::Login() {
  if (loggedIn != 0) return 0;
  // Set before checkCache runs, because getCachedAccessToken uses it to choose between
  // SIGNED_IN_REFRESHING_TOKEN and SIGNED_IN_WAITING when the token has expired.
  loggedIn = 1;
  if (signinState > 9 || signinState < 0) return TEJ_QZ_MGR_ERROR_UNSUPPORTED;
  if (signinState == SIGNED_IN_BG) changeState(SIGNED_IN_ACTIVE, 1);
  else if (signinState == SIGNED_IN_WAITING) changeState(SIGNED_IN_REFRESHING_TOKEN, 1);
  else if (signinState == SIGNED_IN_NOT_VALIDATED_BG) changeState(SIGNED_IN_NOT_VALIDATED_ACTIVE, 1);
  checkCache();
  return 0;
}

int32_t UserContext::Logout() {
  if (loggedIn == 0) return 0;
  loggedIn = 0;
  if (signinState > 9 || signinState < 0) return TEJ_QZ_MGR_ERROR_UNSUPPORTED;
  switch (signinState) {
    case SIGNED_IN_ACTIVE:
    // A refresh in progress also becomes SIGNED_IN_BG. If the access token is still found expired,
    // the checkCache below moves the state on to SIGNED_IN_WAITING, as loggedIn is now 0.
    case SIGNED_IN_REFRESHING_TOKEN: changeState(SIGNED_IN_BG, 1); break;
    case SIGNED_IN_NETWORK_DISCONNECTED: changeState(SIGNED_IN_WAITING, 1); break;
    case SIGNED_IN_NOT_VALIDATED_ACTIVE: changeState(SIGNED_IN_NOT_VALIDATED_BG, 1); break;
    default: break;
  }
  checkCache();
  return 0;
}

int32_t UserContext::SigninByData(const TejQzSsoToken* sso, const TejQzFixedAccountInfo* fixed,
                                  const TejQzLanguageCode* language) {
  if (sso == nullptr || fixed == nullptr) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  int32_t ret = checkSignedUp();
  if (ret < 0) return ret;
  if (fixed->accountId == 0 || fixed->qzId.onlineId.data[0] == '\0' || sso->token[0] == '\0')
    return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  // All checks come before the first write, so input refused up to here leaves the stored account
  // data as it was.
  ret = userData.CheckAccountId(&fixed->accountId);
  if (ret < 0) return ret;
  ret = userData.SetSsoToken(sso, &fixed->qzId);
  if (ret < 0) return ret;
  ret = userData.SetAccountData(fixed, language);
  if (ret < 0) return ret;
  userData.SetAuthServerErrorFlag(0);
  // The ticket and access token from before this sign-in are dropped, and the user counts as not
  // validated until a new access token is stored.
  userData.DestroyTicket();
  userData.DestroyAccessToken();
  moveToNotValidated();
  return ret;
}

int32_t UserContext::signupAccout(const uint64_t* accountId, const TejQzId* qzId, const TejQzSsoToken* sso,
                                  const TejQzFixedAccountInfo* fixed, const TejQzLanguageCode* language) {
  if (accountId == nullptr || qzId == nullptr || sso == nullptr) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  // Nothing else is written unless the account is bound. After that the results of the setters are
  // ignored, and the function returns what BindAccount returned.
  const int32_t ret = userData.BindAccount(accountId, qzId);
  if (ret < 0) return ret;
  // Without an SSO token the account is bound but the user ends up signed out. BindCompleted may
  // still sign the user in afterwards with an access token.
  if (sso->token[0] != '\0') {
    userData.SetSsoToken(sso, qzId);
    userData.SetAuthServerErrorFlag(0);
    userData.SetAccountData(fixed, language);
    moveToNotValidated();
  } else {
    userData.SetAuthServerErrorFlag(0);
    userData.SetAccountData(fixed, language);
    changeState(SIGNED_OUT_INVALID_SSO, 1);
  }
  return ret;
}

int32_t UserContext::BindCompleted(int32_t requestId) {
  TejQzSsoToken sso;
  _tejQzManagerWipeRecord(sso);
  TejQzAccessToken token;
  _tejQzManagerWipeRecord(token);
  TejQzIdToken idToken;
  _tejQzManagerWipeRecord(idToken);
  TejQzFixedAccountInfo fixed;
  _tejQzManagerWipeRecord(fixed);
  TejQzVariableAccountInfo variable;
  _tejQzManagerWipeRecord(variable);
  TejQzParentalControlInfo parental;
  _tejQzManagerWipeRecord(parental);
  const bool login = _tejQzManagerRequestIsLoginRequest(requestId) > 0;
  int32_t ret = 0;
  if (login) {
    // A missing SSO token does not fail the bind. The record is wiped again so that no partial
    // data is used, and signupAccout then takes its path for an empty token.
    if (_tejQzManagerRequestGetSsoToken(requestId, &sso) < 0) _tejQzManagerWipeRecord(sso);
    ret = _tejQzManagerRequestGetAccountInfo(requestId, &fixed, &variable, &parental);
    if (ret < 0) return ret;
  } else {
    int32_t code = 0;
    ret = tejQzManagerCoreBindGetResult(requestId, &code, &sso, &token, &idToken, &fixed, &variable, &parental);
    if (ret < 0) return ret;
    // The request itself worked but its outcome is an error. Refused credentials get a code of
    // their own, and other negative codes are passed on unchanged.
    if (code < 0) return code == TEJ_QZ_MGR_SERVER_AUTH_INVALID_CREDENTIALS ? TEJ_QZ_MGR_ERROR_CREDENTIAL_REFUSED : code;
  }
  if (fixed.accountId == 0) ret = TEJ_QZ_MGR_ERROR_BOUND_NO_ACCOUNT_ID;
  else if (fixed.qzId.onlineId.data[0] == '\0') ret = TEJ_QZ_MGR_ERROR_BOUND_NO_ONLINE_ID;
  else ret = signupAccout(&fixed.accountId, &fixed.qzId, &sso, &fixed, &variable.language);
  // Only a bind request brings an access token; for a login request the record is still zeroed.
  // The token is checked before it is stored, and if either step fails the error is returned while
  // the account stays bound as signupAccout left it.
  if (!login && ret >= 0) {
    ret = tejQzAuthTokenCheckAccessToken(token.token);
    if (ret >= 0) {
      ret = userData.SetAccessToken(&token, &idToken, &fixed, &variable, &parental);
      if (ret >= 0) moveToTokenValid();
    }
  }
  // The credentials read for the bind do not stay on the stack.
  _tejQzManagerWipeRecord(sso);
  _tejQzManagerWipeRecord(token);
  _tejQzManagerWipeRecord(idToken);
  return ret;
}

// ---------------------------------------------------------------- failure policy

void UserContext::applyFailurePolicy(int32_t result, int32_t commandType) {
  // Brings the state up to date first, so that a user whose tokens have already gone is not signed
  // out a second time.
  checkCache();
  const TejQzSigninState s = convQzSigninState(signinState);
  const bool mayForce = needsForceSignout(commandType) != 0;
  const FailPolicy policy = failurePolicyOf(result);
  // For example, the refusal reason 0x27 on command type 4 in state 3 queues the event, destroys
  // the credentials, moves to state 1 and sets flag 2. The same reason on command type 8 only sets
  // flag 2. A temporary action does nothing for a user who is already signed out.
  if (mayForce && policy.action == FailAction::kTemporary && s == 3) {
    callDakBeforeSignoutCallback();
    userData.DestroyTicket();
    userData.DestroyAccessToken();
    changeState(SIGNED_OUT_VALID_SSO, 1);
  } else if (mayForce && policy.action == FailAction::kFull) {
    if (s == 3) {
      callDakBeforeSignoutCallback();
      destroyCredentials();
      changeState(SIGNED_OUT_INVALID_SSO, 1);
    } else if (signinState == SIGNED_OUT_VALID_SSO) {
      destroyCredentials();
      changeState(SIGNED_OUT_INVALID_SSO, 0);
    }
  }
  if (policy.flag >= 0) userData.SetAuthServerErrorFlag(static_cast<uint32_t>(policy.flag));
}

}  // namespace TejQzManager
