// Per-user push state: the user's sign-in status, what the push server holds for the user
// on the current session, the one bind / unbind / change-status transaction in flight and
// its retry timing. Called under the push context's mutex.
#pragma once
#include <cstdint>

#include "qz_push/push_packet.h"
#include "qz_push/request.h"
#include "qzext/ids.h"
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

class UserContext : public Object {
 public:
  enum UserStatus : int32_t { STATUS_NONE = 0, STATUS_ACTIVE = 1, STATUS_SLEEP = 2, STATUS_OFFLINE = 3 };
  static constexpr int INVALID_REQUEST_ID = 0;

  class PresenceHandler {
   public:
    virtual void onPresenceChanged(const QzOnlineId& onlineId, TejQzPushUserPresence presence) = 0;
  };

  UserContext(const QzOnlineId& onlineId, int userId, bool guest, PresenceHandler* handler);
  ~UserContext() override = default;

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
};

}  // namespace tej::qz::push
