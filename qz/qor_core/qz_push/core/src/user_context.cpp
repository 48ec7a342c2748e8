// Per-user push state and the choice of the next bind / unbind / change-status transaction.
#include "qz_push/user_context.h"

#include <atomic>
#include <cstdio>

#include "qz_push/push_errors.h"
#include "qzext/qz_platform.h"

#define USER_REQUEST_ASSERT(expr) TEJ_QZ_ASSERT_IN("user_context.cpp", expr)

namespace tej::qz::push {

namespace {

// NONE and OFFLINE both count as "no binding", so UpdateSessionStatus and RequestSessionStatus
// treat a fresh user and one that went offline alike.
bool isUnbound(UserContext::UserStatus s) {
  return s == UserContext::STATUS_NONE || s == UserContext::STATUS_OFFLINE;
}

}  // namespace

UserContext::UserContext(const QzOnlineId& onlineId, int userId, bool guest, PresenceHandler* handler)
    : m_onlineId(onlineId), m_userId(userId), m_guest(guest), m_presenceHandler(handler) {}

// States 1 and 2 both mean offline here, and a value outside 1 to 4 leaves the status as it is and
// returns 0. This sets the wanted status only; the session catches up later through
// UpdateSessionStatus.
int UserContext::UpdateUserStatus(int activeSigninState) {
  int ret = 0;
  switch (activeSigninState) {
    case 3:
      if (m_userStatus != STATUS_ACTIVE) ret = SetUserStatus(STATUS_ACTIVE);
      break;
    case 4:
      ret = SetUserStatus(STATUS_SLEEP);
      break;
    case 1:
    case 2:
      ret = SetUserStatus(STATUS_OFFLINE);
      break;
    default:
      break;
  }
  return ret < 0 ? ret : 0;
}

// m_userStatus is what the user should be, while m_sessionStatus is what the server has confirmed.
// Leaving or missing the active state ends the waiting presence requests with the not-active
// error.
int UserContext::SetUserStatus(UserStatus status) {
  if (status == m_userStatus) return 0;
  if (status == STATUS_ACTIVE) {
    Time network;
    Time user;
    // The clocks are read before a field changes, so a clock error leaves both the old status and
    // the old login time in place.
    int ret = Time::GetNetworkClock(&network);
    if (ret < 0) return ret;
    ret = Time::GetUserClock(&user);
    if (ret < 0) return ret;
    m_loginTime = network;
  } else {
    if (m_userStatus == STATUS_ACTIVE) m_loginTime = Time();
    SetUserRequestResult(TEJ_QZ_PUSH_CONTEXT_ERROR_NOT_ACTIVE);
  }
  m_userStatus = status;
  return 0;
}

// The precision in the format stops printing after 16 bytes, so the id data needs no terminating
// NUL.
void UserContext::LogPresence(bool online) const {
  std::printf("\n*** PRESENCE %s (%.16s) ***\n\n", online ? "ONLINE" : "OFFLINE", m_onlineId.Get().data);
}

// Presence is reported only on entering or leaving ACTIVE; a move such as OFFLINE to SLEEP is
// silent. The handler runs before m_sessionStatus is stored, so during the callback this context
// still holds the previous status.
void UserContext::SetSessionStatus(UserStatus status) {
  if (status == m_sessionStatus) return;
  bool wasActive = m_sessionStatus == STATUS_ACTIVE;
  if (status == STATUS_ACTIVE) {
    SetUserRequestResult(0);
    if (m_presenceHandler != nullptr) m_presenceHandler->onPresenceChanged(m_onlineId, TEJ_QZ_PUSH_USER_PRESENCE_ONLINE);
    LogPresence(true);
  } else if (wasActive) {
    if (m_presenceHandler != nullptr) m_presenceHandler->onPresenceChanged(m_onlineId, TEJ_QZ_PUSH_USER_PRESENCE_OFFLINE);
    LogPresence(false);
  }
  m_sessionStatus = status;
}

unsigned UserContext::GetRetryTime() const {
  return RetryDelayUs(m_retryIntervalSec);
}

// Returns the wait in microseconds, rounded down to whole seconds: 2.5 seconds left gives 2000000.
// A zero start tick means no failed attempt is being waited out. due is written only when the due
// time lies ahead, so the caller must not read it otherwise.
unsigned UserContext::GetRemainForRetry(const Time& now, Time* due) const {
  if (m_reqTime.GetTick() == 0) return 0;
  TejRtcTick dueTick = m_reqTime.GetTick() + GetRetryTime();
  if (now.GetTick() >= dueTick) return 0;
  if (due != nullptr) *due = Time(dueTick);
  uint64_t perSecond = tejRtcGetTickResolution();
  if (perSecond == 0) return 0;
  uint64_t seconds = (dueTick - now.GetTick()) / perSecond;
  return static_cast<unsigned>(seconds * 1000000u);
}

// Moves the session one step towards m_userStatus. *remove becomes true only when neither side is
// bound and no transaction is in flight, which tells the caller that this context has nothing left
// to do.
int UserContext::UpdateSessionStatus(UserSession* session, const Time& now, Request::ResultHandler* handler,
                                     bool* remove) {
  *remove = false;
  // One transaction at a time per user: while one is open, neither a new step nor removal is
  // considered, because its result still has to find this context.
  if (m_reqId != INVALID_REQUEST_ID) return 0;
  if (isUnbound(m_sessionStatus) && isUnbound(m_userStatus)) {
    *remove = true;
    return 0;
  }
  int ret = RequestSessionStatus(session, now, handler);
  return ret < 0 ? ret : 0;
}

// Picks the single next transaction from the wanted and the confirmed status. With the user ACTIVE
// and the session OFFLINE, the first pass binds and success makes the session SLEEP; the next pass
// sends the change to ACTIVE, and the pass after that finds both equal and returns 0.
int UserContext::RequestSessionStatus(UserSession* session, const Time& now, Request::ResultHandler* handler) {
  if (GetRemainForRetry(now, nullptr) != 0) return 0;
  int requestId = INVALID_REQUEST_ID;
  UserStatus requested;
  int ret;
  if (m_userStatus == STATUS_ACTIVE || m_userStatus == STATUS_SLEEP) {
    if (isUnbound(m_sessionStatus)) {
      // A bind leaves the user sleeping; an active user is changed to active next.
      ret = session->BindUser(m_onlineId, m_guest, handler, &requestId);
      requested = STATUS_SLEEP;
    } else if (m_sessionStatus == m_userStatus) {
      return 0;
    } else if (m_userStatus == STATUS_ACTIVE) {
      ret = session->ChangeUserStatus(m_onlineId, TEJ_QZ_PUSH_USER_STATUS_ACTIVE, &m_loginTime, handler, &requestId);
      requested = STATUS_ACTIVE;
    } else {
      ret = session->ChangeUserStatus(m_onlineId, TEJ_QZ_PUSH_USER_STATUS_SLEEP, nullptr, handler, &requestId);
      requested = STATUS_SLEEP;
    }
  } else if (!isUnbound(m_sessionStatus)) {
    ret = session->UnbindUser(m_onlineId, handler, &requestId);
    requested = STATUS_OFFLINE;
  } else {
    return 0;
  }
  if (ret < 0) return ret;
  ret = RequestStart(requestId, requested);
  return ret < 0 ? ret : 0;
}

// The id and target status are stored before the clock is read, so even if the clock fails and an
// error is returned, the result of the transaction already sent is still matched by
// ProcessRequestResult.
int UserContext::RequestStart(int requestId, UserStatus requested) {
  USER_REQUEST_ASSERT(m_reqId == INVALID_REQUEST_ID);
  USER_REQUEST_ASSERT(requestId != INVALID_REQUEST_ID);
  m_reqStatus = requested;
  m_reqId = requestId;
  Time now;
  int ret = Time::GetNetworkClock(&now);
  if (ret < 0) return ret;
  m_reqTime = now;
  return 0;
}

// keepTime is true after a failure, so that GetRemainForRetry can still count from the start time.
// Clearing the time as well makes the next step possible at once.
void UserContext::ClearRequest(bool keepTime) {
  m_reqStatus = STATUS_NONE;
  m_reqId = INVALID_REQUEST_ID;
  if (!keepTime) {
    m_reqTime = Time();
    m_retryIntervalSec = 0;
  }
}

// A result whose id is not the one in flight is ignored, so a late answer to a request dropped by
// Finalize changes nothing. On failure m_sessionStatus stays as it was, and the next pass works
// out the step anew from the current statuses.
int UserContext::ProcessRequestResult(int requestId, int result, unsigned retryIntervalSec) {
  if (m_reqId == INVALID_REQUEST_ID || m_reqId != requestId) return 0;
  if (result == 0) {
    // The target must be copied first, since ClearRequest resets m_reqStatus to NONE.
    UserStatus s = m_reqStatus;
    ClearRequest(false);
    SetSessionStatus(s);
  } else {
    // The next attempt waits the retry delay counted from the failed transaction's start.
    m_retryIntervalSec = retryIntervalSec;
    ClearRequest(true);
    SetUserRequestResult(result);
  }
  return 0;
}

// Ends the session side without sending an unbind: the open request is forgotten, an active user
// is reported offline, and the waiting presence requests finish with error. m_userStatus is kept,
// so a later UpdateSessionStatus can bind again.
void UserContext::Finalize(int error) {
  if (m_reqId != INVALID_REQUEST_ID) ClearRequest(false);
  if (m_sessionStatus != STATUS_NONE) {
    if (m_sessionStatus == STATUS_ACTIVE) {
      if (m_presenceHandler != nullptr) m_presenceHandler->onPresenceChanged(m_onlineId, TEJ_QZ_PUSH_USER_PRESENCE_OFFLINE);
      LogPresence(false);
    }
    m_sessionStatus = STATUS_NONE;
  }
  SetUserRequestResult(error);
}

}  // namespace tej::qz::push

namespace tej::qz::push {

namespace {

std::atomic<uint32_t> s_userRequestIds{0};

// Skips 0 when the counter wraps: after 0xFFFFFFFF the first increment gives 0 and the second
// gives 1. The counter is atomic, so threads creating requests together get different ids.
int32_t assignUserRequestId() {
  uint32_t id = ++s_userRequestIds;
  if (id == 0) id = ++s_userRequestIds;
  return static_cast<int32_t>(id);
}

}  // namespace

// The member pointer selects which link pair of the request is used, so one request can sit in a
// list's chain through m_reqEnt and in a user's chain through m_ctxEnt at once. The chain holds
// plain pointers and no reference.
void UserRequestChain::Append(UserRequest* r, UserRequestLink UserRequest::*link) {
  (r->*link).prev = tail;
  (r->*link).next = nullptr;
  if (tail != nullptr) {
    (tail->*link).next = r;
  } else {
    head = r;
  }
  tail = r;
}

// The request must be in this very chain. One that is not linked has null neighbours, looks like
// the sole element, and would reset head and tail, losing the others.
void UserRequestChain::Remove(UserRequest* r, UserRequestLink UserRequest::*link) {
  UserRequestLink& l = r->*link;
  if (l.prev != nullptr) {
    (l.prev->*link).next = l.next;
  } else {
    head = l.next;
  }
  if (l.next != nullptr) {
    (l.next->*link).prev = l.prev;
  } else {
    tail = l.prev;
  }
  l.next = nullptr;
  l.prev = nullptr;
}

UserRequest::UserRequest(Mutex* mutex, Type type, const QzOnlineId& onlineId, Callback callback, void* arg)
    : m_mutex(mutex),
      m_type(type),
      m_onlineId(onlineId),
      m_reqId(assignUserRequestId()),
      m_result(TEJ_QZ_PUSH_ERROR_UNKNOWN),
      m_callback(callback),
      m_callbackArg(arg) {}

// The sole element of a chain also has null links, so m_userCtx and m_state are checked too; they
// tell whether the request is still chained.
UserRequest::~UserRequest() {
  USER_REQUEST_ASSERT(m_reqEnt.next == nullptr && m_reqEnt.prev == nullptr && m_ctxEnt.next == nullptr &&
                      m_ctxEnt.prev == nullptr && m_userCtx == nullptr && m_state == STATE_IDLE);
}

// Does nothing unless the request is registered and idle. SetRunning locks the same mutex again
// while it is held here, so Mutex has to allow repeated locking by one thread.
void UserRequest::Start(UserContext* ctx) {
  ScopedLock lock(*m_mutex);
  if (m_state != STATE_IDLE || m_list == nullptr) return;
  m_list->SetRunning(this);
  ctx->m_runningReqList.Append(this, &UserRequest::m_ctxEnt);
  m_userCtx = ctx;
}

void UserRequest::UnchainFromUser() {
  if (m_userCtx == nullptr) return;
  m_userCtx->m_runningReqList.Remove(this, &UserRequest::m_ctxEnt);
  m_userCtx = nullptr;
}

// Finishing and unchaining happen under one lock, so ProcessFinishedRequest cannot pick the
// request up while it still hangs on its user's chain.
void UserRequest::SetResult(int result) {
  ScopedLock lock(*m_mutex);
  // An unregistered request has no one to report to and stays idle.
  if (m_list != nullptr) m_list->SetFinished(this, result);
  UnchainFromUser();
}

void UserRequest::Abort() {
  SetResult(TEJ_QZ_PUSH_CTL_ERROR_ABORTED);
}

// Takes the request off its user's chain but leaves its state and result alone; leaving the list's
// chains is the work of Unregister.
void UserRequest::Finished() {
  ScopedLock lock(*m_mutex);
  UnchainFromUser();
}

struct UserRequestList::Node : public Object {
  IntrusivePtr<UserRequest> request;
  Node* next = nullptr;
};

UserRequestList::UserRequestList(Mutex* mutex, TejQzAllocator* allocator) : m_mutex(mutex), m_allocator(allocator) {}

UserRequestList::~UserRequestList() {
  USER_REQUEST_ASSERT(m_registered == nullptr && m_running.Empty() && m_finished.Empty());
}

// The node's reference keeps the request alive until Unregister, which matters because the running
// and finished chains hold none. Both objects must share one mutex, since each locks its own
// pointer to guard the same links.
int UserRequestList::Register(const IntrusivePtr<UserRequest>& req) {
  USER_REQUEST_ASSERT(req->m_mutex == m_mutex);
  auto* node = new (*m_allocator) Node;
  if (node == nullptr) return TEJ_QZ_PUSH_CTL_ERROR_NO_MEMORY;
  node->request = req;
  ScopedLock lock(*m_mutex);
  Node** tail = &m_registered;
  while (*tail != nullptr) tail = &(*tail)->next;
  *tail = node;
  req->m_list = this;
  return 0;
}

// Called with the mutex held. The state names the chain the request is in, so state and chain must
// change together.
void UserRequestList::ClearState(UserRequest* req) {
  if (req->m_state == UserRequest::STATE_RUNNING) m_running.Remove(req, &UserRequest::m_reqEnt);
  if (req->m_state == UserRequest::STATE_FINISHED) m_finished.Remove(req, &UserRequest::m_reqEnt);
  req->m_state = UserRequest::STATE_IDLE;
}

// Returns true to exactly one caller per registration, which is how ProcessFinishedRequest and a
// client settle who reports the result. The link to the user's chain is not touched here.
bool UserRequestList::Unregister(const IntrusivePtr<UserRequest>& req) {
  Node* found = nullptr;
  {
    ScopedLock lock(*m_mutex);
    for (Node** p = &m_registered; *p != nullptr; p = &(*p)->next) {
      if ((*p)->request == req) {
        found = *p;
        *p = found->next;
        break;
      }
    }
    if (found == nullptr) return false;
    ClearState(req.Get());
    req->m_list = nullptr;
  }
  // The list's reference goes with the node, outside the mutex.
  delete found;
  return true;
}

IntrusivePtr<UserRequest> UserRequestList::Find(int requestId) {
  ScopedLock lock(*m_mutex);
  for (Node* n = m_registered; n != nullptr; n = n->next) {
    if (n->request->m_reqId == requestId) return n->request;
  }
  return nullptr;
}

bool UserRequestList::SetRunning(UserRequest* req) {
  ScopedLock lock(*m_mutex);
  if (req->m_state != UserRequest::STATE_IDLE) return false;
  m_running.Append(req, &UserRequest::m_reqEnt);
  req->m_state = UserRequest::STATE_RUNNING;
  return true;
}

bool UserRequestList::SetFinished(UserRequest* req, int result) {
  ScopedLock lock(*m_mutex);
  return SetFinishedImpl(req, result);
}

// The first result wins; a later one is refused with false. An idle request may finish without
// having run, as when StartPresenceOnlineRequest can answer at once. The mutex must be held.
bool UserRequestList::SetFinishedImpl(UserRequest* req, int result) {
  if (req->m_state == UserRequest::STATE_FINISHED) return false;
  if (req->m_state == UserRequest::STATE_RUNNING) m_running.Remove(req, &UserRequest::m_reqEnt);
  m_finished.Append(req, &UserRequest::m_reqEnt);
  req->m_state = UserRequest::STATE_FINISHED;
  // A transaction's time-out is reported as the request's own time-out code.
  req->m_result = result == TEJ_QZ_PUSH_ERROR_TIMEOUT ? TEJ_QZ_PUSH_USER_REQUEST_TIMEOUT : result;
  return true;
}

// Walks the registry, so it reaches idle requests as well as running ones. User chains stay as
// they are.
void UserRequestList::SetFinishedAll(int result) {
  ScopedLock lock(*m_mutex);
  for (Node* n = m_registered; n != nullptr; n = n->next) {
    if (n->request->m_state != UserRequest::STATE_FINISHED) SetFinishedImpl(n->request.Get(), result);
  }
}

// Looks at the head without removing it. The reference is taken under the lock, so the request
// outlives a concurrent Unregister; an empty chain gives a null pointer.
IntrusivePtr<UserRequest> UserRequestList::GetFinished() {
  ScopedLock lock(*m_mutex);
  return IntrusivePtr<UserRequest>(m_finished.head);
}

// The loop advances because Unregister takes the request off the finished chain. The callback runs
// with the mutex released by this code, and the local reference keeps the request alive until it
// returns.
void UserRequestList::ProcessFinishedRequest() {
  for (;;) {
    IntrusivePtr<UserRequest> req = GetFinished();
    if (!req) return;
    // Only the thread that takes it out of the registry reports it: a client that
    // unregistered it first has been told through its own call's result.
    if (Unregister(req) && req->m_callback != nullptr) {
      req->m_callback(&req->m_onlineId.Get(), req->m_reqId, req->m_result, req->m_callbackArg);
    }
  }
}

int UserRequestList::RegisteredCount() {
  ScopedLock lock(*m_mutex);
  int n = 0;
  for (Node* p = m_registered; p != nullptr; p = p->next) ++n;
  return n;
}

// Chained requests point back here through m_userCtx, so they must be finished first, which
// Finalize does.
UserContext::~UserContext() {
  USER_REQUEST_ASSERT(m_runningReqList.Empty());
}

// Answers at once when the user is not active or is already online. Otherwise the request waits on
// this user's chain until SetSessionStatus, a failed transaction, a status change or Finalize
// completes it. *started is only ever set to true, so the caller must initialise it to false.
int UserContext::StartPresenceOnlineRequest(const IntrusivePtr<UserRequest>& req, bool* started) {
  USER_REQUEST_ASSERT(req && req->GetType() == UserRequest::TYPE_SET_PRESENCE_ONLINE);
  if (m_userStatus != STATUS_ACTIVE) {
    req->SetResult(TEJ_QZ_PUSH_CONTEXT_ERROR_NOT_ACTIVE);
  } else if (m_sessionStatus == STATUS_ACTIVE) {
    req->SetResult(0);
  } else {
    *started = true;
    req->Start(this);
  }
  return 0;
}

// The loop ends because SetResult unchains each request from this context, even one that is no
// longer registered. Client callbacks do not run here but later, in ProcessFinishedRequest.
void UserContext::SetUserRequestResult(int result) {
  // Each completion unchains the head.
  while (UserRequest* r = m_runningReqList.head) r->SetResult(result);
}

}  // namespace tej::qz::push
