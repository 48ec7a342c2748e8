// The push control: one thread, "TejQzPushCtl", that decides when the push client is
// connected. It runs a state machine over a bounded queue of commands posted by the
// network and account callbacks, its own retry timer, the push context's timer and the
// push session's events and results.
#pragma once
#include <atomic>
#include <cstdint>
#include <thread>

#include "qz_push/push_errors.h"
#include "qz_push/request.h"
#include "qz_push/session_events.h"
#include "qz_push/user_context.h"
#include "qzext/callout.h"
#include "qzext/event_queue.h"
#include "qzext/list.h"
#include "qzext/thread.h"

namespace tej::qz::push {

// The cancel handle of the push session whose thread calls (null on any other thread).
// Listeners and result handlers that post from a session's thread bind their posts to
// it, so that the session's Stop, which cancels it, makes a waiting post give up.
Handle* CurrentSessionPostHandle();

class Ctl;

// What the control asks of the push context it creates (the context is bound to the
// control at creation and reports session events and results back to it).
class CtlContext : public Object {
 public:
  ~CtlContext() override = default;
  virtual int GetSessionId() = 0;
  virtual int ConnectSession() = 0;
  // Reports the ended session's retry interval, releases the session.
  virtual int DisconnectSession(uint32_t* retryIntervalSec) = 0;
  virtual int UpdateUserContextStatus() = 0;
  virtual int UpdateSessionStatus() = 0;
  virtual int ProcessRequestResult(int requestId, int result, uint32_t retryIntervalSec) = 0;
  virtual uint32_t GetRetryIntervalSec() = 0;
  // Stops the context's timer (waiting for a running handler) and its session.
  virtual void Finalize(int result) = 0;
  // Hands a presence-online request to its user's context; started is set when the
  // request stays open. With no context for the user it completes at once.
  virtual int StartPresenceOnlineRequest(const IntrusivePtr<UserRequest>& req, bool* started) = 0;
  // Sends a packet of a signed-in user through the established session.
  virtual int SendPacket(const IntrusivePtr<PushPacket>& packet, Request::Type type, Request::ResultHandler* handler,
                         bool flag, TejQzPushQueryResultCallback callback, void* arg, int* requestId) = 0;
};

// The control's view of the platform: the connection controller's network-state
// callback and IP address, the account manager's user-state callback and signed-in user
// count, the push heap, the push callout context and the push context's constructor.
class CtlPlatform {
 public:
  virtual ~CtlPlatform() = default;
  virtual TejQzAllocator* GetAllocator() = 0;
  virtual CalloutContext* GetCalloutContext() = 0;
  // Registers Ctl::LibNetCtlCallback with ctl as argument; the id out.
  virtual int RegisterNetCallback(Ctl* ctl, int* id) = 0;
  virtual void UnregisterNetCallback(int id) = 0;
  // Registers Ctl::QzManagerUserStateCallback for every user with ctl as argument.
  virtual int AddUserStateCallback(Ctl* ctl, int* handle) = 0;
  virtual void RemoveUserStateCallback(int handle) = 0;
  // True when the IP address can be read.
  virtual bool IsNetworkConnected() = 0;
  // Users signed in, active or in the background; a negative error when unknown.
  virtual int GetSignedInUserNum() = 0;
  // Creates and initialises the push context bound to ctl; a negative error when it fails.
  virtual int CreateContext(Ctl* ctl, CtlContext** out) = 0;
};

class CtlCmd {
 public:
  enum CmdType : int32_t {
    CMD_NONE = -1,
    CMD_SCHEDULE = 0,
    CMD_SESSION_EVENT = 1,
    CMD_REQUEST_RESULT = 2,
    CMD_UPDATE_USER_STATUS = 3,
    CMD_USER_REQUEST = 4,
  };
  CtlCmd() = default;
  explicit CtlCmd(CmdType type, int32_t p1 = 0, int32_t p2 = 0, int32_t p3 = 0)
      : m_type(type), m_param1(p1), m_param2(p2), m_param3(p3) {}
  CmdType GetType() const { return m_type; }

  CmdType m_type = CMD_NONE;
  int32_t m_param1 = 0;
  int32_t m_param2 = 0;
  int32_t m_param3 = 0;
};

// 64 commands, copied whole in and out.
class CtlCmdQueue : public EventQueue {
 public:
  static constexpr unsigned kCapacity = 64;
  explicit CtlCmdQueue(TejQzAllocator* allocator) : EventQueue(allocator) {}
  int Init() { return EventQueue::Init("TejQzPushCtlCmdQueue", sizeof(CtlCmd), kCapacity); }
  int Abort() { return EventQueue::Abort(3); }
  int Enqueue(const CtlCmd& cmd, unsigned usec, Handle* handle = nullptr) {
    return EventQueue::Enqueue(&cmd, sizeof cmd, usec, handle);
  }
  int TryEnqueue(const CtlCmd& cmd) { return EventQueue::TryEnqueue(&cmd, sizeof cmd); }
  int Dequeue(CtlCmd* cmd, unsigned usec) { return EventQueue::Dequeue(cmd, sizeof *cmd, usec); }
  int TryDequeue(CtlCmd* cmd) { return EventQueue::TryDequeue(cmd, sizeof *cmd); }
};

class CtlThread : public Thread {
 public:
  explicit CtlThread(Ctl* ctl) : m_ctl(ctl) {}
  int Init() { return Thread::Init("TejQzPushCtl", 0, 0x8000, 0); }

 protected:
  int ThreadMain() override;

 private:
  Ctl* m_ctl;
};

class Ctl : public Object,
            public SessionEventHandler,
            public Request::ResultHandler,
            private UserContext::PresenceHandler,
            public Callout::Handler {
 public:
  enum State : int32_t {
    STATE_INIT = 0,
    STATE_RUNNING = 1,
    STATE_CONNECTING = 2,
    STATE_ESTABLISHED = 3,
    STATE_DISCONNECTED = 4,
    STATE_ERROR = 5,
    STATE_STOPPING = 6,
  };
  using StateSet = uint32_t;
  static constexpr StateSet StateBit(State s) { return 1u << s; }

  // The control's listeners (the push dispatcher): what the session tells the control
  // (its events and every packet it receives, the same four slots), then the responses
  // to query requests sent through the control.
  class EventHandler : public SessionEventHandler {
   public:
    virtual void onReceiveQueryResponsePacket(int requestId, TejQzPushQueryResultCallback callback, void* arg,
                                              int result, IntrusivePtr<PushPacket> packet) = 0;

   protected:
    ~EventHandler() = default;
  };

  using PresenceChangedCallback = void (*)(const TejQzOnlineId* onlineId, TejQzPushUserPresence presence, void* arg);

  static constexpr unsigned kPostTimeoutUs = 30000000;

  static int InitInstance(CtlPlatform* platform);
  static void DestroyInstance();
  static Ctl* GetInstance() { return s_instance; }

  explicit Ctl(CtlPlatform* platform);
  ~Ctl() override;
  int Init();
  int Start();
  void Stop();
  bool IsStarted() const { return m_ctlThread != nullptr; }

  int RegisterHandler(EventHandler* handler);
  void UnregisterHandler(EventHandler* handler);
  int RegisterPresenceChangedCallback(PresenceChangedCallback cb, void* arg, int* id);
  int UnregisterPresenceChangedCallback(int id);

  // Client requests.
  // Asks that the user of onlineId be online on the push server; callback reports the
  // outcome once, on the control's thread. The request id out.
  int SetPresenceOnline(const QzOnlineId& onlineId, UserRequest::Callback callback, void* arg, int* requestId);
  // Finishes the request with 0x8055a010 (its callback follows on the control's thread);
  // 0 whether or not it was found.
  int AbortRequest(int requestId);
  // Sends a packet of a signed-in user through the push session; 0x8055a000 without context.
  int SendPacket(const IntrusivePtr<PushPacket>& packet, Request::Type type, bool flag);
  // The same for a query request: the response reaches the listeners with callback and arg.
  int SendQueryPacket(const IntrusivePtr<PushPacket>& packet, Request::Type type,
                      TejQzPushQueryResultCallback callback, void* arg, int* requestId);

  // Notifications from other threads.
  void UpdateUserStatus();
  static void LibNetCtlCallback(int oldState, int state, int event, int error, int, void* arg);
  static void QzManagerUserStateCallback(const TejQzOnlineId* onlineId, int32_t signinState, void* arg);
  void onCallout() override;
  // From the push session's thread: listeners first, then the state machine.
  void onSessionEvent(int sessionId, SessionEvents::Event event) override;
  // From the push session's thread: every listener, in registration order.
  void onReceiveNotificationPacket(int sessionId, IntrusivePtr<PushPacket> packet) override;
  void onReceiveCommunicationPacket(int sessionId, IntrusivePtr<PushPacket> packet) override;
  void onReceiveQueryRequestPacket(int sessionId, IntrusivePtr<PushPacket> packet) override;
  // A transaction's result with the server's retry interval (0 = none).
  void onRequestResult(int requestId, int result, uint32_t retryIntervalSec);
  // A transaction's result as the push requests report it: the retry interval comes from
  // the response packet. Results of other request types do not reach the state machine.
  void onRequestResult(int requestId, Request::Type type, int result, IntrusivePtr<PushPacket> response,
                       TejQzPushQueryResultCallback callback, void* arg) override;
  // A user's presence on the server changed: every presence callback, in registration order.
  void onPresenceChanged(const QzOnlineId& onlineId, TejQzPushUserPresence presence) override;
  void CallPresenceChangedCallback(const TejQzOnlineId* onlineId, TejQzPushUserPresence presence);

  State GetState();
  int PostScheduleCmd();
  int PostUserRequestCmd(UserRequest* req);
  // The presence handler the control gives its push context and user contexts.
  UserContext::PresenceHandler* GetPresenceHandler() { return this; }

  // Read by tests and diagnostics.
  uint32_t GetRetryIntervalSec() const { return m_retryIntervalSec; }
  uint64_t GetRetryCount() const { return m_retryCount; }
  int GetLastError() const { return m_lastError; }
  // The delay last given to the retry timer, microseconds.
  uint32_t GetLastRetryDelayUs() const { return m_lastRetryDelayUs.load(); }

 private:
  friend class CtlThread;
  // One presence-change registration: callback, argument, id.
  struct PresenceChagngedCbInfo {
    PresenceChangedCallback callback;
    void* arg;
    int32_t id;
  };
  using Step = int (*)(Ctl* ctl, State* next);

  // The next presence-callback id: one more than the last, never 0.
  static int32_t assign_callback_id();
  // The fan-out loops: every registered handler, in registration order.
  void CallSessionEventHandler(int sessionId, SessionEvents::Event event);
  void CallReceiveNotificationPacketHandler(int sessionId, const IntrusivePtr<PushPacket>& packet);
  void CallReceiveCommunicationPacketHandler(int sessionId, const IntrusivePtr<PushPacket>& packet);
  void CallReceiveQueryRequestPacketHandler(int sessionId, const IntrusivePtr<PushPacket>& packet);
  void CallReceiveQueryResponsePacketHandler(int requestId, TejQzPushQueryResultCallback callback, void* arg,
                                             int result, const IntrusivePtr<PushPacket>& response);

  int CtlMain();
  void ChangeState(State s);
  int PostCmd(const CtlCmd& cmd, const StateSet* accepted);
  int GetCmd(CtlCmd* cmd);
  int CreateContext();
  int ConnectSession(State* next, int* reason);
  int RetryConnect(bool counted, uint32_t intervalSec);
  void DestroyContext(int result, uint32_t* intervalSec);
  void Finalize();
  void DropQueued();
  bool SignedInUserExists();
  int ProcessUserRequest(const CtlCmd& cmd, State* next);
  int ProcessUserRequestSetPresenceOnline(const IntrusivePtr<UserRequest>& req, State* next);
  template <typename Fn>
  void ForEachHandler(Fn fn);

  int StateInit(State* next);
  int StateRunning(State* next);
  int StateConnecting(State* next);
  int StateEstablished(State* next);
  int StateDisconnected(State* next);
  int StateError(State* next);
  int StateStopping(State* next);
  static const Step s_fsm[7];

  static Ctl* s_instance;
  static std::atomic<uint32_t> s_idSequence;

  CtlPlatform* m_platform;
  Mutex m_mutex;
  State m_state = STATE_INIT;
  CtlCmdQueue* m_queue = nullptr;
  CtlThread* m_ctlThread = nullptr;
  CtlContext* m_context = nullptr;
  std::atomic<int32_t> m_lastError{0};
  int32_t m_userStateCallbackHandle = -1;
  int32_t m_netCtlCallbackId = -1;
  // Both change only before the start: read without a lock.
  List<EventHandler*> m_handlers;
  List<PresenceChagngedCbInfo> m_presenceCallbacks;
  std::atomic<bool> m_stopRequested{false};
  std::atomic<uint32_t> m_retryIntervalSec{0};
  std::atomic<uint64_t> m_retryCount{0};
  Callout m_callout;
  // A user-status update is due. Set by UpdateUserStatus, taken by the control's thread
  // before it waits for the next command, so updates never block their poster and never
  // pile up in the queue.
  std::atomic<bool> m_updatePending{false};
  std::atomic<std::thread::id> m_ctlThreadId{};
  std::atomic<uint32_t> m_lastRetryDelayUs{0};
  UserRequestList m_userRequests;
  // Guards the context's life against the client threads that send through it: taken
  // while the context pointer is set or cleared and around a client's send. It never
  // encloses the context's passes, which take the control's mutex inside the context's
  // own mutex when they complete presence requests.
  Mutex m_contextLock;
};

}  // namespace tej::qz::push
