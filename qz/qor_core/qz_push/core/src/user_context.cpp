// Per-user push state and the choice of the next bind / unbind / change-status transaction.
#include "qz_push/user_context.h"

#include <cstdio>

#include "qz_push/push_errors.h"

namespace tej::qz::push {

namespace {

bool isUnbound(UserContext::UserStatus s) {
  return s == UserContext::STATUS_NONE || s == UserContext::STATUS_OFFLINE;
}

}  // namespace

UserContext::UserContext(const QzOnlineId& onlineId, int userId, bool guest, PresenceHandler* handler)
    : m_onlineId(onlineId), m_userId(userId), m_guest(guest), m_presenceHandler(handler) {}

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

int UserContext::SetUserStatus(UserStatus status) {
  if (status == m_userStatus) return 0;
  if (status == STATUS_ACTIVE) {
    Time network;
    Time user;
    int ret = Time::GetNetworkClock(&network);
    if (ret < 0) return ret;
    ret = Time::GetUserClock(&user);
    if (ret < 0) return ret;
    m_loginTime = network;
  } else if (m_userStatus == STATUS_ACTIVE) {
    m_loginTime = Time();
  }
  m_userStatus = status;
  return 0;
}

void UserContext::LogPresence(bool online) const {
  std::printf("\n*** PRESENCE %s (%.16s) ***\n\n", online ? "ONLINE" : "OFFLINE", m_onlineId.Get().data);
}

void UserContext::SetSessionStatus(UserStatus status) {
  if (status == m_sessionStatus) return;
  bool wasActive = m_sessionStatus == STATUS_ACTIVE;
  if (status == STATUS_ACTIVE) {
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

int UserContext::UpdateSessionStatus(UserSession* session, const Time& now, Request::ResultHandler* handler,
                                     bool* remove) {
  *remove = false;
  if (m_reqId != INVALID_REQUEST_ID) return 0;
  if (isUnbound(m_sessionStatus) && isUnbound(m_userStatus)) {
    *remove = true;
    return 0;
  }
  int ret = RequestSessionStatus(session, now, handler);
  return ret < 0 ? ret : 0;
}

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

int UserContext::RequestStart(int requestId, UserStatus requested) {
  if (m_reqId != INVALID_REQUEST_ID || requestId == INVALID_REQUEST_ID) {
    std::fprintf(stderr, "[TejQzPushUserContext] transaction %d started over %d\n", requestId, m_reqId);
    return TEJ_QZ_PUSH_ERROR_UNKNOWN;
  }
  m_reqStatus = requested;
  m_reqId = requestId;
  Time now;
  int ret = Time::GetNetworkClock(&now);
  if (ret < 0) return ret;
  m_reqTime = now;
  return 0;
}

void UserContext::ClearRequest(bool keepTime) {
  m_reqStatus = STATUS_NONE;
  m_reqId = INVALID_REQUEST_ID;
  if (!keepTime) {
    m_reqTime = Time();
    m_retryIntervalSec = 0;
  }
}

int UserContext::ProcessRequestResult(int requestId, int result, unsigned retryIntervalSec) {
  if (m_reqId == INVALID_REQUEST_ID || m_reqId != requestId) return 0;
  if (result == 0) {
    UserStatus s = m_reqStatus;
    ClearRequest(false);
    SetSessionStatus(s);
  } else {
    // The next attempt waits the retry delay counted from the failed transaction's start.
    m_retryIntervalSec = retryIntervalSec;
    ClearRequest(true);
  }
  return 0;
}

void UserContext::Finalize(int) {
  if (m_reqId != INVALID_REQUEST_ID) ClearRequest(false);
  if (m_sessionStatus != STATUS_NONE) {
    if (m_sessionStatus == STATUS_ACTIVE) {
      if (m_presenceHandler != nullptr) m_presenceHandler->onPresenceChanged(m_onlineId, TEJ_QZ_PUSH_USER_PRESENCE_OFFLINE);
      LogPresence(false);
    }
    m_sessionStatus = STATUS_NONE;
  }
}

}  // namespace tej::qz::push
