// Per-user push state: the user's sign-in status, what the push server holds for the user
// on the current session, the one bind / unbind / change-status transaction in flight and
// its retry timing. Called under the push context's mutex.
#pragma once
#include <cstdint>

#include "qz_push/push_packet.h"
#include "qz_push/request.h"
#include "qzext/ids.h"
#include "qzext/thread.h"
#include "qzext/time.h"

extern "C" {
typedef int32_t TejQzPushUserPresence;
enum {
  TEJ_QZ_PUSH_USER_PRESENCE_ONLINE = 0,
  TEJ_QZ_PUSH_USER_PRESENCE_OFFLINE = 1,
};
}

namespace tej::qz::push {

// A server retry interval as a 32-bit microsecond delay: 0 gives the default of 60 s,
// intervals above 4294 s (which do not fit) are cut to 4294 s.
inline uint32_t RetryDelayUs(uint32_t intervalSec) {
  if (intervalSec == 0) return 60000000u;
  return (intervalSec > 4294u ? 4294u : intervalSec) * 1000000u;
}

// The session's user transactions; each returns 0 with the request id, or a negative error.
class UserSession {
 public:
  virtual int BindUser(const QzOnlineId& onlineId, bool guest, Request::ResultHandler* handler, int* requestId) = 0;
  virtual int ChangeUserStatus(const QzOnlineId& onlineId, TejQzPushUserStatus status, const Time* loginTime,
                               Request::ResultHandler* handler, int* requestId) = 0;
  virtual int UnbindUser(const QzOnlineId& onlineId, Request::ResultHandler* handler, int* requestId) = 0;
};

class UserContext;
class UserRequestList;

// Two links of an intrusive chain of user requests.
struct UserRequestLink {
  class UserRequest* next = nullptr;
  class UserRequest* prev = nullptr;
};

// A chain of user requests through one of their link members, oldest first.
struct UserRequestChain {
  UserRequest* head = nullptr;
  UserRequest* tail = nullptr;
  void Append(UserRequest* r, UserRequestLink UserRequest::*link);
  void Remove(UserRequest* r, UserRequestLink UserRequest::*link);
  bool Empty() const { return head == nullptr; }
};

// A client's request that a user be online on the push server, with the callback that
// reports its outcome once. Its state and links change only under the mutex of the list
// it is registered in (the push control's mutex).
class UserRequest : public RefObject {
 public:
  enum Type : int32_t { TYPE_SET_PRESENCE_ONLINE = 0 };
  enum State : int32_t { STATE_IDLE = 0, STATE_RUNNING = 1, STATE_FINISHED = 2 };
  // Online id, request id, result, argument.
  using Callback = void (*)(const TejQzOnlineId* onlineId, int32_t requestId, int32_t result, void* arg);

  UserRequest(Mutex* mutex, Type type, const QzOnlineId& onlineId, Callback callback, void* arg);
  ~UserRequest() override;

  // Idle -> running, in its list's running chain and at the tail of ctx's chain; a request
  // that is not idle (already aborted, for example) is left alone.
  void Start(UserContext* ctx);
  // Finishes it with result (the first result stays) and unchains it from its user context.
  void SetResult(int result);
  void Abort();
  // Unchains it from its user context only.
  void Finished();

  Type GetType() const { return m_type; }
  int GetRequestId() const { return m_reqId; }
  State GetState() const { return m_state; }
  int GetResult() const { return m_result; }
  const QzOnlineId& GetOnlineId() const { return m_onlineId; }
  bool IsRegistered() const { return m_list != nullptr; }

 private:
  friend class UserRequestList;
  friend class UserContext;
  friend struct UserRequestChain;
  void UnchainFromUser();

  Mutex* m_mutex;
  Type m_type;
  QzOnlineId m_onlineId;
  int32_t m_reqId;
  State m_state = STATE_IDLE;
  int32_t m_result;
  Callback m_callback;
  void* m_callbackArg;
  UserRequestLink m_reqEnt;
  UserRequestList* m_list = nullptr;
  UserRequestLink m_ctxEnt;
  UserContext* m_userCtx = nullptr;
};

// The push control's registry of client requests, with the chains of running and
// finished ones. Everything is guarded by the control's recursive mutex.
class UserRequestList {
 public:
  UserRequestList(Mutex* mutex, TejQzAllocator* allocator);
  ~UserRequestList();
  UserRequestList(const UserRequestList&) = delete;
  UserRequestList& operator=(const UserRequestList&) = delete;

  // Holds one reference until the request is unregistered; 0x8055a004 without memory.
  int Register(const IntrusivePtr<UserRequest>& req);
  // Takes it out of the registry and its chain (back to idle); true when it was registered.
  bool Unregister(const IntrusivePtr<UserRequest>& req);
  IntrusivePtr<UserRequest> Find(int requestId);
  bool SetRunning(UserRequest* req);
  bool SetFinished(UserRequest* req, int result);
  // The same with the mutex already held.
  bool SetFinishedImpl(UserRequest* req, int result);
  // Every registered request not yet finished finishes with result, in registration order.
  void SetFinishedAll(int result);
  void ClearState(UserRequest* req);
  IntrusivePtr<UserRequest> GetFinished();
  // Unregisters every finished request and calls its callback, with no lock held by the
  // list. A request that a client unregistered meanwhile gets no callback.
  void ProcessFinishedRequest();
  int RegisteredCount();

 private:
  struct Node;
  Mutex* m_mutex;
  TejQzAllocator* m_allocator;
  Node* m_registered = nullptr;
  UserRequestChain m_running;
  UserRequestChain m_finished;
};

class UserContext : public Object {
 public:
  enum UserStatus : int32_t { STATUS_NONE = 0, STATUS_ACTIVE = 1, STATUS_SLEEP = 2, STATUS_OFFLINE = 3 };
  static constexpr int INVALID_REQUEST_ID = 0;

  class PresenceHandler {
   public:
    virtual void onPresenceChanged(const QzOnlineId& onlineId, TejQzPushUserPresence presence) = 0;
  };

  UserContext(const QzOnlineId& onlineId, int userId, bool guest, PresenceHandler* handler);
  ~UserContext() override;

  // From the account manager's active sign-in state: 3 active, 4 background, 1 and 2
  // signed out; other values change nothing.
  int UpdateUserStatus(int activeSigninState);
  int UpdateUserStatusSignout() { return SetUserStatus(STATUS_OFFLINE); }
  int SetUserStatus(UserStatus status);
  void SetInitialSessionStatus(UserStatus status) { SetSessionStatus(status); }
  void SetSessionStatus(UserStatus status);

  bool CheckRetry(const Time& now) const { return GetRemainForRetry(now, nullptr) == 0; }
  // Microseconds (whole seconds) to wait before the next transaction; the due time out.
  unsigned GetRemainForRetry(const Time& now, Time* due) const;
  unsigned GetRetryTime() const;

  // Sends the next transaction the two statuses call for; remove is set when the user
  // is neither signed in nor bound and the context can go.
  int UpdateSessionStatus(UserSession* session, const Time& now, Request::ResultHandler* handler, bool* remove);
  int RequestSessionStatus(UserSession* session, const Time& now, Request::ResultHandler* handler);
  int RequestStart(int requestId, UserStatus requested);
  int ProcessRequestResult(int requestId, int result, unsigned retryIntervalSec);
  void Finalize(int error);
  // The transaction's end: its state cleared; after an error the request time stays, so
  // the retry delay still counts from it.
  void RequestFinished() { ClearRequest(false); }
  void RequestAborted() { ClearRequest(false); }
  void RequestErrorFinished(int /*error*/) { ClearRequest(true); }

  // Takes a presence-online request: completes it at once when the user is not active
  // (0x8055a014) or already active on the server (0), else chains it (started = true)
  // until the user's session status becomes active.
  int StartPresenceOnlineRequest(const IntrusivePtr<UserRequest>& req, bool* started);
  // Completes every chained request, oldest first, with result.
  void SetUserRequestResult(int result);
  bool HasRunningRequests() const { return !m_runningReqList.Empty(); }

  const QzOnlineId& GetOnlineId() const { return m_onlineId; }
  int GetUserId() const { return m_userId; }
  UserStatus GetUserStatus() const { return m_userStatus; }
  UserStatus GetSessionStatus() const { return m_sessionStatus; }
  int GetRequestId() const { return m_reqId; }
  const Time& GetLoginTime() const { return m_loginTime; }

 private:
  void ClearRequest(bool keepTime);
  void LogPresence(bool online) const;

  QzOnlineId m_onlineId;
  int32_t m_userId;
  bool m_guest;
  Time m_loginTime;
  UserStatus m_userStatus = STATUS_NONE;
  UserStatus m_sessionStatus = STATUS_NONE;
  UserStatus m_reqStatus = STATUS_NONE;
  int32_t m_reqId = INVALID_REQUEST_ID;
  Time m_reqTime;
  uint32_t m_retryIntervalSec = 0;
  PresenceHandler* m_presenceHandler;
  UserRequestChain m_runningReqList;

  friend class UserRequest;
};

}  // namespace tej::qz::push
