// The push context: the session and the passes over all users.
#include "qz_push/context.h"

#include "qz_push/push_errors.h"
#include "qzext/qz_platform.h"

// Holds one table of user contexts and at most one session, and brings the two into line in
// passes. The control connects a session, then runs UpdateUserContextStatus to match the table to
// the signed-in users and UpdateSessionStatus to let each due user act on the session. Request
// results come back through ProcessRequestResult, usually followed by another session pass. One
// mutex guards the table and the session, and methods call each other while they hold it. A pass
// that fails returns the negative error at once and keeps what it has already changed.
#define CONTEXT_ASSERT(expr) TEJ_QZ_ASSERT_IN("context.cpp", expr)

namespace tej::qz::push {

Context::Context(Ctl* ctl, ContextPlatform* platform, UserContext::PresenceHandler* presence,
                 Request::ResultHandler* results)
    : m_ctl(ctl),
      m_platform(platform),
      m_presence(presence),
      m_results(results),
      m_callout(platform->GetCalloutContext()) {}

// Also runs for a context whose Init failed, hence the IsInit test before the mutex is destroyed.
// The timer goes first, because its handler uses this object.
Context::~Context() {
  m_callout.Stop();
  for (auto& slot : m_userContexts) {
    delete slot;
    slot = nullptr;
  }
  if (m_session != nullptr) {
    // A session is stopped before it is deleted, since its threads may still be posting events to
    // the control.
    m_session->Stop();
    m_platform->DeleteSession(m_session);
  }
  if (m_mutex.IsInit()) m_mutex.Destroy();
}

// The mutex must let its owner lock it again: DisconnectSession calls GetRetryIntervalSec, and the
// passes call FindUserContext, with the lock already held.
int Context::Init() {
  return m_mutex.Init("TejQzPushContext", 1);
}

// The control is passed twice, as the owner and as the handler of request results. The out pointer
// is written only on success, and the caller then owns the context.
int Context::Create(Ctl* ctl, ContextPlatform* platform, CtlContext** out) {
  auto* context = new (*platform->GetAllocator()) Context(ctl, platform, ctl->GetPresenceHandler(), ctl);
  if (context == nullptr) return TEJ_QZ_PUSH_ERROR_NO_MEMORY;
  int ret = context->Init();
  if (ret < 0) {
    delete context;
    return ret;
  }
  *out = context;
  return 0;
}

// Ctl::GetCmd compares this id with the one in a session event to drop events of earlier sessions.
// It is 0 while there is no session.
int Context::GetSessionId() {
  ScopedLock lock(m_mutex);
  return m_session != nullptr ? m_session->GetSessionId() : 0;
}

uint32_t Context::GetRetryIntervalSec() {
  ScopedLock lock(m_mutex);
  return m_session != nullptr ? m_session->GetRetryIntervalSec() : 0;
}

// Creates and connects a session. The member is set only after Connect succeeds, so a failure
// leaves the context without a session and the call can be repeated.
int Context::ConnectSession() {
  ScopedLock lock(m_mutex);
  CONTEXT_ASSERT(!m_session);
  ContextSession* session = nullptr;
  int ret = m_platform->CreateSession(&session);
  if (ret < 0) return ret;
  if (session == nullptr) return TEJ_QZ_PUSH_ERROR_NO_MEMORY;
  ret = session->Connect(m_ctl);
  if (ret < 0) {
    session->Stop();
    m_platform->DeleteSession(session);
    return ret;
  }
  // The control reads the session's id for its events only after this returns.
  m_session = session;
  // Makes the next UpdateSessionStatus start by taking over the user states that the new session
  // reports.
  m_sessionEstablished = false;
  return 0;
}

void Context::FinalizeUsers(int error) {
  for (UserContext* uc : m_userContexts) {
    if (uc != nullptr) uc->Finalize(error);
  }
}

// Ends the session but keeps the user contexts in their slots, so the same context can connect
// again.
int Context::DisconnectSession(uint32_t* retryIntervalSec) {
  ScopedLock lock(m_mutex);
  // Read before the session is deleted; afterwards the answer would be 0.
  if (retryIntervalSec != nullptr) *retryIntervalSec = GetRetryIntervalSec();
  if (m_session != nullptr) {
    m_session->Stop();
    m_platform->DeleteSession(m_session);
    m_session = nullptr;
    m_sessionEstablished = false;
  }
  m_callout.Stop();
  FinalizeUsers(TEJ_QZ_PUSH_CONTEXT_ERROR_DISCONNECTED);
  return 0;
}

// Leaves the session and the slots in place; the destructor frees them.
void Context::Finalize(int result) {
  ScopedLock lock(m_mutex);
  m_callout.Stop();
  FinalizeUsers(result);
}

void Context::onCallout() {
  // Never takes the context's mutex: the context stops this timer while it holds it.
  m_ctl->UpdateUserStatus();
}

// Takes the first free slot and returns its index, or a negative error. It does not look for a
// duplicate, so callers try FindUserContext first.
int Context::AddUserContext(int userId, const QzOnlineId& onlineId) {
  ScopedLock lock(m_mutex);
  for (int i = 0; i < kMaxUsers; ++i) {
    if (m_userContexts[i] != nullptr) continue;
    auto* uc = new (*m_platform->GetAllocator())
        UserContext(onlineId, userId, m_platform->IsGuestUser(userId), m_presence);
    if (uc == nullptr) return TEJ_QZ_PUSH_ERROR_NO_MEMORY;
    m_userContexts[i] = uc;
    return i;
  }
  return TEJ_QZ_PUSH_CONTEXT_ERROR_TABLE_FULL;
}

// The pointer stays good only while the slot is filled, so callers in this class hold the mutex
// across the search and the use. Without a match the index is set to -1.
UserContext* Context::FindUserContext(const QzOnlineId& onlineId, int* index) {
  ScopedLock lock(m_mutex);
  for (int i = 0; i < kMaxUsers; ++i) {
    if (m_userContexts[i] != nullptr && m_userContexts[i]->GetOnlineId() == onlineId.Get()) {
      if (index != nullptr) *index = i;
      return m_userContexts[i];
    }
  }
  if (index != nullptr) *index = -1;
  return nullptr;
}

// Matches the table to the platform's list. Say slot 0 holds A and slot 1 holds C, and the
// platform lists A in state 3 and a new user B in state 1: A is updated, B gets no context, and C,
// not being listed, is signed out. Slots are not freed here; UpdateSessionStatus does that once a
// user context asks for it.
int Context::UpdateUserContextStatus() {
  ScopedLock lock(m_mutex);
  bool seen[kMaxUsers] = {};
  ContextUserInfo users[kMaxUsers];
  int count = m_platform->GetSignedInUsers(users, kMaxUsers);
  if (count < 0) return count;
  if (count > kMaxUsers) count = kMaxUsers;
  for (int n = 0; n < count; ++n) {
    const ContextUserInfo& user = users[n];
    QzOnlineId id(user.onlineId);
    int index = -1;
    UserContext* uc = FindUserContext(id, &index);
    if (uc == nullptr) {
      // Only states 3 and 4 create a context. A user who already has one is updated whatever the
      // state.
      if (user.activeSigninState != 3 && user.activeSigninState != 4) continue;
      index = AddUserContext(user.userId, id);
      if (index < 0) return index;
      uc = m_userContexts[index];
    }
    seen[index] = true;
    int ret = uc->UpdateUserStatus(user.activeSigninState);
    if (ret < 0) return ret;
  }
  for (int i = 0; i < kMaxUsers; ++i) {
    if (m_userContexts[i] == nullptr || seen[i]) continue;
    int ret = m_userContexts[i]->UpdateUserStatusSignout();
    if (ret < 0) return ret;
  }
  return 0;
}

// Gives each listed user the status and marks the slot in seen. A user known to the platform but
// not yet in the table is added.
int Context::ApplyInitialStatus(const TejQzOnlineId* ids, int count, UserContext::UserStatus status, bool* seen) {
  if (count > Connection::kMaxUsers) count = Connection::kMaxUsers;
  for (int n = 0; n < count; ++n) {
    QzOnlineId id(ids[n]);
    int index = -1;
    UserContext* uc = FindUserContext(id, &index);
    if (uc == nullptr) {
      int userId = 0;
      if (m_platform->OnlineIdToUserId(ids[n], &userId) < 0) {
        // No local user has it: unbound without following the outcome.
        int requestId = 0;
        int ret = m_session->UnbindUser(id, nullptr, &requestId);
        if (ret < 0) return ret;
        continue;
      }
      index = AddUserContext(userId, id);
      if (index < 0) return index;
      uc = m_userContexts[index];
    }
    uc->SetInitialSessionStatus(status);
    seen[index] = true;
  }
  return 0;
}

// Takes over the session's own view of its users, once per session. On an error the established
// flag stays false, so the next session pass starts this again.
int Context::SetInitialSessionStatus() {
  ScopedLock lock(m_mutex);
  CONTEXT_ASSERT(m_session);
  CONTEXT_ASSERT(!m_sessionEstablished);
  Connection::BindUserInfo info{};
  // Without bind information the users keep their status and the session counts as established.
  if (!m_session->GetBindUserInfo(&info)) {
    m_sessionEstablished = true;
    return 0;
  }
  bool seen[kMaxUsers] = {};
  int ret = ApplyInitialStatus(info.active, info.activeCount, UserContext::STATUS_ACTIVE, seen);
  // Runs after the active list, so a user named in both lists is given STATUS_SLEEP last.
  if (ret >= 0) ret = ApplyInitialStatus(info.sleep, info.sleepCount, UserContext::STATUS_SLEEP, seen);
  if (ret < 0) return ret;
  for (int i = 0; i < kMaxUsers; ++i) {
    // Users in neither list are not bound on this session and start as offline.
    if (m_userContexts[i] != nullptr && !seen[i]) m_userContexts[i]->SetInitialSessionStatus(UserContext::STATUS_OFFLINE);
  }
  m_sessionEstablished = true;
  return 0;
}

// Lets each user whose retry time has come act on the session, and sets the timer for the nearest
// of the others. When it fires, onCallout asks the control for an update, which leads back here.
int Context::UpdateSessionStatus() {
  ScopedLock lock(m_mutex);
  CONTEXT_ASSERT(m_session);
  if (!m_sessionEstablished) {
    int ret = SetInitialSessionStatus();
    if (ret < 0) return ret;
  }
  Time now;
  int ret = Time::GetNetworkClock(&now);
  if (ret < 0) return ret;
  bool waiting = false;
  unsigned shortest = 0;
  for (auto& slot : m_userContexts) {
    if (slot == nullptr) continue;
    bool remove = false;
    if (slot->CheckRetry(now)) {
      ret = slot->UpdateSessionStatus(m_session, now, m_results, &remove);
      if (ret < 0) return ret;
    } else {
      unsigned remain = slot->GetRemainForRetry(now, nullptr);
      // The waiting flag makes the first value count although shortest starts at 0: with remains
      // of 500 and 200 it becomes 500, then 200.
      if (!waiting || remain < shortest) shortest = remain;
      waiting = true;
    }
    if (remove) {
      // Clearing the slot through the reference frees it for AddUserContext and keeps later passes
      // off the deleted object.
      delete slot;
      slot = nullptr;
    }
  }
  if (!waiting) {
    m_callout.Stop();
    return 0;
  }
  ret = m_callout.Start(shortest, this);
  return ret < 0 ? ret : 0;
}

// The context keeps no map from request to user, so the result is offered to each user context in
// turn until one reports an error.
int Context::ProcessRequestResult(int requestId, int result, uint32_t retryIntervalSec) {
  ScopedLock lock(m_mutex);
  for (UserContext* uc : m_userContexts) {
    if (uc == nullptr) continue;
    int ret = uc->ProcessRequestResult(requestId, result, retryIntervalSec);
    if (ret < 0) return ret;
  }
  return 0;
}

}  // namespace tej::qz::push

namespace tej::qz::push {

void Context::RemoveUserContext(int index) {
  if (index < 0 || index >= kMaxUsers) return;
  ScopedLock lock(m_mutex);
  delete m_userContexts[index];
  m_userContexts[index] = nullptr;
}

// An unknown user completes the request with an error but returns 0 and leaves started alone. The
// control then takes no further step for it and does not enter its error state.
int Context::StartPresenceOnlineRequest(const IntrusivePtr<UserRequest>& req, bool* started) {
  ScopedLock lock(m_mutex);
  UserContext* uc = FindUserContext(req->GetOnlineId(), nullptr);
  if (uc == nullptr) {
    req->SetResult(TEJ_QZ_PUSH_CONTEXT_ERROR_NO_USER);
    return 0;
  }
  int ret = uc->StartPresenceOnlineRequest(req, started);
  return ret < 0 ? ret : 0;
}

// Sends only on an established session and for a user in the table. The mutex is held throughout,
// so neither can go away during the send.
int Context::SendPacket(const IntrusivePtr<PushPacket>& packet, Request::Type type, Request::ResultHandler* handler,
                        bool, TejQzPushQueryResultCallback callback, void* arg, int* requestId) {
  ScopedLock lock(m_mutex);
  QzOnlineId onlineId;
  int ret = packet->GetOnlineId(&onlineId);
  if (ret < 0) return ret;
  if (m_session == nullptr || !m_sessionEstablished) return TEJ_QZ_PUSH_CONTEXT_ERROR_NOT_ESTABLISHED;
  UserContext* uc = FindUserContext(onlineId, nullptr);
  if (uc == nullptr) return TEJ_QZ_PUSH_CONTEXT_ERROR_NO_USER;
  int packetType = 0;
  ret = packet->GetPacketType(&packetType);
  if (ret < 0) return ret;
  // Packets of type 2 also need the user to be active on the session; other types pass in any
  // status.
  if (packetType == 2 && uc->GetSessionStatus() != UserContext::STATUS_ACTIVE) {
    return TEJ_QZ_PUSH_CONTEXT_ERROR_NOT_ACTIVE;
  }
  // A transaction reports to the handler alone, while a query also carries the caller's callback
  // and returns its request id. Other types are sent without a handler, so no result comes back to
  // the control.
  switch (type) {
    case Request::TYPE_REQUEST_TRANSACTION:
      ret = m_session->SendPacket(packet, type, true, handler, nullptr, nullptr, nullptr);
      break;
    case Request::TYPE_QUERY_REQUEST:
      ret = m_session->SendPacket(packet, type, false, handler, callback, arg, requestId);
      break;
    default:
      ret = m_session->SendPacket(packet, type, false, nullptr, nullptr, nullptr, nullptr);
      break;
  }
  return ret < 0 ? ret : 0;
}

}  // namespace tej::qz::push
