// The push context: the one push session and the push state of up to 32 local users. It
// drives every user's state on the server towards the user's sign-in state with bind,
// unbind and change-status transactions, and re-runs itself through a timer while a user
// waits for a retry.
#pragma once
#include <cstdint>

#include "qz_push/connection.h"
#include "qz_push/ctl.h"
#include "qz_push/user_context.h"

namespace tej::qz::push {


// The push session as the context drives it.
class ContextSession : public UserSession {
 public:
  virtual ~ContextSession() = default;
  // Initialises, registers the listener (the push control), starts and connects.
  virtual int Connect(SessionEventHandler* handler) = 0;
  // Stops the session and waits for its thread.
  virtual void Stop() = 0;
  virtual int GetSessionId() = 0;
  virtual uint32_t GetRetryIntervalSec() = 0;
  // The users the server already holds for this console; false when it gave none.
  virtual bool GetBindUserInfo(Connection::BindUserInfo* out) = 0;
  // Sends a packet of a user as a request of the given type: the user is the packet's
  // "onlineId"; withToken writes the user's access token into it before it leaves. A
  // transaction reports its result to handler; a query request also hands callback and
  // arg to it and writes its request id as soon as it has started.
  virtual int SendPacket(const IntrusivePtr<PushPacket>& packet, Request::Type type, bool withToken,
                         Request::ResultHandler* handler, TejQzPushQueryResultCallback callback, void* arg,
                         int* requestId) = 0;
};

// One signed-in local user as the account manager lists it.
struct ContextUserInfo {
  TejQzOnlineId onlineId;
  int32_t userId;
  int32_t activeSigninState;  // 3 active, 4 background
};

// The account manager, the user service and the session's constructor.
class ContextPlatform {
 public:
  virtual ~ContextPlatform() = default;
  virtual TejQzAllocator* GetAllocator() = 0;
  virtual CalloutContext* GetCalloutContext() = 0;
  virtual int CreateSession(ContextSession** out) = 0;
  virtual void DeleteSession(ContextSession* session) = 0;
  // The users signed in, active or in the background: the count, or a negative error.
  virtual int GetSignedInUsers(ContextUserInfo* out, int max) = 0;
  virtual int OnlineIdToUserId(const TejQzOnlineId& onlineId, int* userId) = 0;
  virtual bool IsGuestUser(int userId) = 0;
};

class Context : public CtlContext, public Callout::Handler {
 public:
  static constexpr int kMaxUsers = 32;

  Context(Ctl* ctl, ContextPlatform* platform, UserContext::PresenceHandler* presence,
          Request::ResultHandler* results);
  ~Context() override;
  int Init();
  // A context on the push heap of platform, bound to ctl with the control as its presence
  // and result listener, initialised; a negative error when either fails.
  static int Create(Ctl* ctl, ContextPlatform* platform, CtlContext** out);

  int GetSessionId() override;
  uint32_t GetRetryIntervalSec() override;
  int ConnectSession() override;
  int DisconnectSession(uint32_t* retryIntervalSec) override;
  int UpdateUserContextStatus() override;
  int UpdateSessionStatus() override;
  int ProcessRequestResult(int requestId, int result, uint32_t retryIntervalSec) override;
  void Finalize(int result) override;
  int StartPresenceOnlineRequest(const IntrusivePtr<UserRequest>& req, bool* started) override;
  int SendPacket(const IntrusivePtr<PushPacket>& packet, Request::Type type, Request::ResultHandler* handler,
                 bool flag, TejQzPushQueryResultCallback callback, void* arg, int* requestId) override;
  void onCallout() override;

  int AddUserContext(int userId, const QzOnlineId& onlineId);
  // Deletes the user context of a slot (0..31) and frees the slot.
  void RemoveUserContext(int index);
  UserContext* FindUserContext(const QzOnlineId& onlineId, int* index);
  int SetInitialSessionStatus();
  bool IsSessionEstablished() const { return m_sessionEstablished; }

 private:
  int ApplyInitialStatus(const TejQzOnlineId* ids, int count, UserContext::UserStatus status, bool* seen);
  void FinalizeUsers(int error);

  Mutex m_mutex;
  Ctl* m_ctl;
  ContextPlatform* m_platform;
  UserContext::PresenceHandler* m_presence;
  Request::ResultHandler* m_results;
  ContextSession* m_session = nullptr;
  bool m_sessionEstablished = false;
  Callout m_callout;
  UserContext* m_userContexts[kMaxUsers] = {};
};

}  // namespace tej::qz::push
