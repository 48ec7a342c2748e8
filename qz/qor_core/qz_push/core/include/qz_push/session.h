// The push session: the one websocket session shared by every signed-in local user. Its
// thread "TejQzPushSession" opens the connection in the first signed-in user's name,
// sends the bind, unbind, change-status and other request packets, routes what the
// receive thread "TejQzPushReceive" reads, and tells its listeners about every state
// change. A session serves one connection; reconnecting is the push control's business.
#pragma once
#include <atomic>
#include <cstdint>

#include "qz_push/connection.h"
#include "qz_push/context.h"
#include "qz_push/ctl.h"
#include "qz_push/push_errors.h"
#include "qz_push/request.h"
#include "qzext/callout.h"
#include "qzext/event_queue.h"
#include "qzext/handle.h"
#include "qzext/thread.h"

namespace tej::qz::push {

class Session;

class SessionCmd {
 public:
  enum CmdType : int32_t {
    CMD_NONE = -1,
    CMD_SCHEDULE = 0,
    CMD_CONNECT = 1,
    CMD_SHUTDOWN = 2,
    CMD_SEND_PACKET = 3,
    CMD_RECEIVE_PACKET = 4,
    CMD_CONNECTION_CLOSED = 5,
  };
  SessionCmd() = default;
  explicit SessionCmd(CmdType type, int32_t arg = 0) : m_cmdType(type), m_cmdArg(arg) {}
  SessionCmd(const SessionCmd&) = default;
  SessionCmd& operator=(const SessionCmd&) = default;

  CmdType m_cmdType = CMD_NONE;
  int32_t m_cmdArg = 0;
};

// 64 commands, copied whole in and out. Posts bound to a handle give up when the handle
// is cancelled, also while they wait for room.
class SessionCmdQueue : public EventQueue {
 public:
  static constexpr unsigned kCapacity = 64;
  explicit SessionCmdQueue(TejQzAllocator* allocator) : EventQueue(allocator) {}
  int Init() { return EventQueue::Init("TejQzPushSessionCmdQueue", sizeof(SessionCmd), kCapacity); }
  int Abort() { return EventQueue::Abort(3); }
  int Enqueue(const SessionCmd& cmd, unsigned usec, Handle* handle = nullptr) {
    return EventQueue::Enqueue(&cmd, sizeof cmd, usec, handle);
  }
  int TryEnqueue(const SessionCmd& cmd) { return EventQueue::TryEnqueue(&cmd, sizeof cmd); }
  int Dequeue(SessionCmd* cmd, unsigned usec) { return EventQueue::Dequeue(cmd, sizeof *cmd, usec); }
  int TryDequeue(SessionCmd* cmd) { return EventQueue::TryDequeue(cmd, sizeof *cmd); }
};

// Received packets waiting for the session thread, oldest first, under the session's
// mutex. The queue has no bound of its own: the receive thread posts one command per
// packet and waits while the session's command queue is full, so no more packets are
// read than the session thread has room for.
class PacketQueue : public Object {
 public:
  explicit PacketQueue(Mutex* mutex) : m_mutex(mutex) {}
  ~PacketQueue() override;
  PacketQueue(const PacketQueue&) = delete;
  PacketQueue& operator=(const PacketQueue&) = delete;

  // 0; 0x8055a004 without memory for a node.
  int Push(const IntrusivePtr<PushPacket>& packet);
  IntrusivePtr<PushPacket> Pop();
  void Clear();
  unsigned GetCount();

 private:
  struct Node {
    Node* next;
    IntrusivePtr<PushPacket> packet;
  };
  Mutex* m_mutex;
  Node* m_head = nullptr;
  Node* m_tail = nullptr;
  unsigned m_count = 0;
};

class SessionThread : public Thread {
 public:
  explicit SessionThread(Session* session) : m_session(session) {}
  int Init() { return Thread::Init("TejQzPushSession", 0, 0x10000, 0); }

 protected:
  int ThreadMain() override;

 private:
  Session* m_session;
};

class ReceiveThread : public Thread {
 public:
  explicit ReceiveThread(Session* session) : m_session(session) {}
  int Init() { return Thread::Init("TejQzPushReceive", 0, 0x10000, 0); }

 protected:
  int ThreadMain() override;

 private:
  Session* m_session;
};

class Session : public RefObject, public RequestOwner, public ContextSession {
 public:
  enum State : int32_t {
    STATE_NONE = -1,
    STATE_INIT = 0,
    STATE_RUNNING = 1,
    STATE_CONNECTING = 2,
    STATE_ESTABLISHED = 3,
    STATE_DISCONNECTING = 4,
    STATE_DISCONNECTED = 5,
    STATE_ERROR = 6,
  };
  using StateSet = uint32_t;
  static constexpr StateSet StateBit(State s) { return 1u << s; }
  using Event = SessionEvents::Event;
  using EventHandler = SessionEventHandler;

  static constexpr unsigned kPostTimeoutUs = 30000000;
  static constexpr int kMaxUsers = 32;

  explicit Session(ContextPlatform* platform);
  ~Session() override;

  // Creates a session from the push heap holding one reference; Destroy releases it.
  static int Create(ContextPlatform* platform, ContextSession** out);
  static void Destroy(ContextSession* session);
  static int AssignSessionId();
  static void SetSessionIdSequenceForTest(uint32_t value);

  int Init();
  int RegisterHandler(EventHandler* handler);
  void UnregisterHandler(EventHandler* handler);
  bool IsStarted() const { return m_thread != nullptr; }
  int Start();
  int Connect();
  void Schedule() override;
  int SendPacketCmd(const IntrusivePtr<Request>& request);
  int PostCmd(const SessionCmd& cmd, const StateSet* allowed);
  int GetCmd(SessionCmd* out);
  State GetState();
  static bool IsDisconnectedState(State s) { return s == STATE_DISCONNECTED || s == STATE_ERROR; }

  // ContextSession: Init, the control as listener, Start and Connect in one.
  int Connect(SessionEventHandler* handler) override;
  void Stop() override;
  int GetSessionId() override { return m_sessionId; }
  uint32_t GetRetryIntervalSec() override { return m_retryIntervalSec.load(); }
  // A copy taken under the session's mutex: the record itself goes with the connection.
  bool GetBindUserInfo(Connection::BindUserInfo* out) override;

  int BindUser(const QzOnlineId& onlineId, bool guest, Request::ResultHandler* handler, int* requestId) override;
  int UnbindUser(const QzOnlineId& onlineId, Request::ResultHandler* handler, int* requestId) override;
  int ChangeUserStatus(const QzOnlineId& onlineId, TejQzPushUserStatus status, const Time* loginTime,
                       Request::ResultHandler* handler, int* requestId) override;
  int SendPacket(const IntrusivePtr<PushPacket>& packet, Request::Type type, bool withToken,
                 Request::ResultHandler* handler, TejQzPushQueryResultCallback callback, void* arg, int* requestId) override;

  IntrusivePtr<Request> FindRunningRequest(int requestId);
  IntrusivePtr<Request> FindRunningRequest(const TranId& tranId);
  IntrusivePtr<Request> GetRunningRequest();
  IntrusivePtr<Request> CheckFinishedRequest();

  // Read by tests and diagnostics.
  unsigned GetQueuedPacketCount() { return m_packetQueue.GetCount(); }
  int GetFinalCode() const { return m_finalCode.load(); }

 private:
  friend class SessionThread;
  friend class ReceiveThread;
  using Step = int (*)(Session* s, State* next);

  int SessionMain();
  int ReceiveMain();
  void ChangeState(State newState, int code);
  void CallSessionEventHandler(Event event);
  int StateInit(State* next);
  int StateRunning(State* next);
  int StateConnecting(State* next);
  int StateEstablished(State* next);
  int StateDisconnecting(State* next);
  int StateDisconnected(State* next);
  int StateError(State* next);
  static const Step s_fsm[7];

  int OpenConnection();
  void CloseConnection();
  int ShutdownConnection();
  int ProcessSendPacket(int requestId);
  int ProcessReceivePacket();
  void ReceiveControlResponse(const IntrusivePtr<PushPacket>& packet);
  void ReceiveQueryResponse(const IntrusivePtr<PushPacket>& packet);
  void CallReceiveNotificationPacketHandler(const IntrusivePtr<PushPacket>& packet);
  void CallReceiveCommunicationPacketHandler(const IntrusivePtr<PushPacket>& packet);
  void CallReceiveQueryRequestPacketHandler(const IntrusivePtr<PushPacket>& packet);
  void ProcessFinishedRequest();
  void ErrorRequestAll(int code);
  void IgnoreCmd(const SessionCmd& cmd);
  void Finalize(int code);
  int StartRequest(const IntrusivePtr<Request>& request, const IntrusivePtr<PushPacket>& packet, int* requestId,
                   bool idBeforeSend, Request::ResultHandler* handler, TejQzPushQueryResultCallback callback,
                   void* arg);

  struct HandlerNode {
    HandlerNode* next;
    EventHandler* handler;
  };

  ContextPlatform* m_platform;
  int32_t m_sessionId;
  State m_state = STATE_NONE;
  SessionCmdQueue* m_cmdQueue = nullptr;
  PacketQueue m_packetQueue;
  SessionThread* m_thread = nullptr;
  ReceiveThread* m_recvThread = nullptr;
  Handle m_handle;
  Handle m_recvHandle;
  ServerAddr m_serverAddr;
  Connection* m_conn = nullptr;
  Connection::BindUserInfo* m_bindUserInfo = nullptr;
  HandlerNode* m_handlers = nullptr;
  std::atomic<uint32_t> m_retryIntervalSec{0};
  std::atomic<int32_t> m_finalCode{0};
};

}  // namespace tej::qz::push
