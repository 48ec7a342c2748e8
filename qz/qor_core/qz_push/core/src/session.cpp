// The push session: its thread, its states, its requests and its receive path.
#include "qz_push/session.h"

#include <stdio.h>
#include <string.h>

#include "qz_push/push_resources.h"
#include "qzext/qz_platform.h"

#define SESSION_ASSERT(expr) TEJ_QZ_ASSERT_IN("session.cpp", expr)

namespace tej::qz::push {
namespace {

std::atomic<uint32_t> s_sessionIdSequence{0};

// The session whose thread runs here; its handle binds the posts of its listeners.
thread_local Handle* t_sessionPostHandle = nullptr;

TejQzAllocator* heap() { return tejQzPushMemoryGetAllocator(); }

// The same two types that Request::startImpl gives a timer. They wait for a result; the others are
// over once sent.
bool IsTimed(Request::Type type) {
  return type == Request::TYPE_REQUEST_TRANSACTION || type == Request::TYPE_QUERY_REQUEST;
}

}  // namespace

// Null on a thread that is not running SessionMain, since the variable is thread-local and set
// only there.
Handle* CurrentSessionPostHandle() { return t_sessionPostHandle; }

// --- PacketQueue ---

PacketQueue::~PacketQueue() {
  // Takes no lock, so it also works for a session whose mutex was never initialised.
  while (m_head != nullptr) {
    Node* n = m_head;
    m_head = n->next;
    n->~Node();
    _tejQzPushFreeImpl(n);
  }
}

// The node is allocated before the lock is taken, to keep the shared session mutex free meanwhile.
// When memory runs out the queue is unchanged.
int PacketQueue::Push(const IntrusivePtr<PushPacket>& packet) {
  auto* n = static_cast<Node*>(_tejQzPushMallocImpl(sizeof(Node)));
  if (n == nullptr) return TEJ_QZ_PUSH_ERROR_NO_MEMORY;
  new (n) Node{nullptr, packet};
  ScopedLock lock(*m_mutex);
  if (m_tail != nullptr) {
    m_tail->next = n;
  } else {
    m_head = n;
  }
  m_tail = n;
  ++m_count;
  return 0;
}

IntrusivePtr<PushPacket> PacketQueue::Pop() {
  Node* n;
  {
    ScopedLock lock(*m_mutex);
    n = m_head;
    if (n == nullptr) return nullptr;
    m_head = n->next;
    // With the last node gone the tail must be cleared too, or the next Push would link to freed
    // memory.
    if (m_head == nullptr) m_tail = nullptr;
    --m_count;
  }
  // The node is already out of the queue, so it is emptied and freed without the lock.
  IntrusivePtr<PushPacket> packet = std::move(n->packet);
  n->~Node();
  _tejQzPushFreeImpl(n);
  return packet;
}

void PacketQueue::Clear() {
  while (Pop()) {
  }
}

unsigned PacketQueue::GetCount() {
  ScopedLock lock(*m_mutex);
  return m_count;
}

// --- Threads ---

int SessionThread::ThreadMain() {
  // The result is dropped here; ChangeState has kept the code the session ended with in
  // m_finalCode.
  m_session->SessionMain();
  return 0;
}

int ReceiveThread::ThreadMain() {
  m_session->ReceiveMain();
  return 0;
}

// --- Session: life ---

int Session::AssignSessionId() {
  // Skips 0 when the counter wraps: after 0xFFFFFFFF comes 0, and the second step gives 1.
  uint32_t v = ++s_sessionIdSequence;
  if (v == 0) v = ++s_sessionIdSequence;
  return static_cast<int>(v);
}

void Session::SetSessionIdSequenceForTest(uint32_t value) { s_sessionIdSequence = value; }

// The packet queue borrows the session's mutex, which is initialised only by Init, so the queue
// can't be pushed to or popped before that.
Session::Session(ContextPlatform* platform)
    : m_platform(platform), m_sessionId(AssignSessionId()), m_packetQueue(&m_mutex) {}

int Session::Create(ContextPlatform* platform, ContextSession** out) {
  auto* s = new (*heap()) Session(platform);
  if (s == nullptr) return TEJ_QZ_PUSH_ERROR_NO_MEMORY;
  // This first reference belongs to the caller and is given back through Destroy.
  s->AddRef();
  *out = s;
  return 0;
}

void Session::Destroy(ContextSession* session) {
  if (session != nullptr) static_cast<Session*>(session)->Release();
}

Session::~Session() {
  // The thread is joined first, because it uses the connection, the queue and the handlers that
  // are torn down below.
  if (m_thread != nullptr) Stop();
  CloseConnection();
  // Unregistered by now, except requests started on a session that never ran.
  while (m_reqlist.registeredHead != nullptr) {
    IntrusivePtr<Request> r = m_reqlist.registeredHead->request;
    r->Cancel();
  }
  if (m_cmdQueue != nullptr) {
    // Late posts that passed their state test before the final state.
    SessionCmd cmd;
    while (m_cmdQueue->TryDequeue(&cmd) >= 0) IgnoreCmd(cmd);
    m_cmdQueue->Destroy();
    delete m_cmdQueue;
    m_cmdQueue = nullptr;
  }
  // Only the list nodes are freed; the handlers belong to whoever registered them.
  while (m_handlers != nullptr) {
    HandlerNode* n = m_handlers;
    m_handlers = n->next;
    _tejQzPushFreeImpl(n);
  }
  // The handles go last, since Stop and CloseConnection cancel them.
  if (m_recvHandle.IsInit()) m_recvHandle.Destroy();
  if (m_handle.IsInit()) m_handle.Destroy();
}

// Builds the mutex, the two handles and the command queue, and undoes what was built if a step
// fails. Only a full success moves the state to STATE_INIT, which Start requires.
int Session::Init() {
  int ret = InitRequestOwner();
  if (ret < 0) return ret;
  ret = m_handle.Init();
  if (ret >= 0) ret = m_recvHandle.Init();
  if (ret >= 0) {
    m_cmdQueue = new (*heap()) SessionCmdQueue(heap());
    if (m_cmdQueue == nullptr) {
      ret = TEJ_QZ_PUSH_ERROR_NO_MEMORY;
    } else {
      ret = m_cmdQueue->Init();
    }
  }
  if (ret < 0) {
    // A queue that exists here has failed its own Init, as that is the last step, so it is deleted
    // without Destroy.
    if (m_cmdQueue != nullptr) {
      delete m_cmdQueue;
      m_cmdQueue = nullptr;
    }
    if (m_recvHandle.IsInit()) m_recvHandle.Destroy();
    if (m_handle.IsInit()) m_handle.Destroy();
    m_mutex.Destroy();
    return ret;
  }
  ScopedLock lock(m_mutex);
  m_state = STATE_INIT;
  return 0;
}

// Allowed only while there is no session thread, because that thread walks the list without a
// lock. Appending at the end makes handlers run in the order they were registered.
int Session::RegisterHandler(EventHandler* handler) {
  SESSION_ASSERT(m_thread == nullptr);
  auto* n = static_cast<HandlerNode*>(_tejQzPushMallocImpl(sizeof(HandlerNode)));
  if (n == nullptr) return TEJ_QZ_PUSH_ERROR_NO_MEMORY;
  *n = HandlerNode{nullptr, handler};
  HandlerNode** tail = &m_handlers;
  while (*tail != nullptr) tail = &(*tail)->next;
  *tail = n;
  return 0;
}

void Session::UnregisterHandler(EventHandler* handler) {
  SESSION_ASSERT(m_thread == nullptr);
  // Removes the first match only, so a handler registered twice needs two calls. Walking the links
  // themselves lets the head be removed like any other node.
  for (HandlerNode** p = &m_handlers; *p != nullptr; p = &(*p)->next) {
    if ((*p)->handler == handler) {
      HandlerNode* n = *p;
      *p = n->next;
      _tejQzPushFreeImpl(n);
      return;
    }
  }
}

int Session::Start() {
  SESSION_ASSERT(GetState() == STATE_INIT);
  m_thread = new (*heap()) SessionThread(this);
  if (m_thread == nullptr) return TEJ_QZ_PUSH_ERROR_NO_MEMORY;
  int ret = m_thread->Init();
  if (ret >= 0) {
    {
      ScopedLock lock(m_mutex);
      // Set before the thread starts: SessionMain would otherwise read STATE_INIT on its first
      // pass, and StateInit's error would end the session.
      m_state = STATE_RUNNING;
    }
    ret = m_thread->Start();
  }
  if (ret < 0) {
    delete m_thread;
    m_thread = nullptr;
    ScopedLock lock(m_mutex);
    // Back to the state Start asserts, so that it can be called again.
    m_state = STATE_INIT;
    return ret;
  }
  return 0;
}

// Runs the whole start-up. Success means only that the connect command is queued;
// EVENT_ESTABLISHED or EVENT_DISCONNECTED reports the outcome. A failure undoes none of the
// earlier steps here, and the destructor cleans them up.
int Session::Connect(SessionEventHandler* handler) {
  int ret = Init();
  if (ret >= 0) ret = RegisterHandler(handler);
  if (ret >= 0) ret = Start();
  if (ret >= 0) ret = Connect();
  return ret;
}

// Has to be called from a thread other than the session's own, which it joins. A second call finds
// m_thread null and returns.
void Session::Stop() {
  if (m_thread == nullptr) return;
  // Aborts the blocking step under way and makes every post bound to the handle (the
  // listeners' posts from this session's thread) give up, so the join below never waits
  // for a thread that waits for the caller.
  m_handle.Cancel(TEJ_QZ_PUSH_ERROR_CANCELED);
  // GetCmd waits without a handle, so cancelling m_handle does not reach it; aborting the queue
  // does.
  m_cmdQueue->Abort();
  m_thread->Join(nullptr);
  delete m_thread;
  m_thread = nullptr;
}

Session::State Session::GetState() {
  ScopedLock lock(m_mutex);
  return m_state;
}

bool Session::GetBindUserInfo(Connection::BindUserInfo* out) {
  // CloseConnection frees the info under this same mutex, so it is copied out before the lock is
  // released.
  ScopedLock lock(m_mutex);
  if (m_bindUserInfo == nullptr) return false;
  *out = *m_bindUserInfo;
  return true;
}

// --- Session: commands ---

int Session::PostCmd(const SessionCmd& cmd, const StateSet* allowed) {
  {
    ScopedLock lock(m_mutex);
    // Negative and ended states are turned away first, whatever the caller allows; a null set
    // accepts any other state.
    if (m_state < 0 || IsDisconnectedState(m_state)) return TEJ_QZ_PUSH_ERROR_IGNORED;
    if (allowed != nullptr && (*allowed & StateBit(m_state)) == 0) return TEJ_QZ_PUSH_ERROR_IGNORED;
  }
  // Enqueued with the mutex released: the wait for room depends on the session thread taking
  // commands, and that thread needs the mutex too.
  return m_cmdQueue->Enqueue(cmd, kPostTimeoutUs);
}

int Session::Connect() {
  // A connect posted in a later state is refused. Two posted while still running are both queued,
  // and the second is then ignored in the established state.
  const StateSet allowed = StateBit(STATE_RUNNING);
  return PostCmd(SessionCmd(SessionCmd::CMD_CONNECT), &allowed);
}

void Session::Schedule() {
  // Called from a request's timer. A wake-up never waits for room: with a full queue the
  // commands already queued deliver the results, and a timer that blocked here would hold
  // up every push timer and whoever stops it.
  {
    ScopedLock lock(m_mutex);
    const StateSet allowed = StateBit(STATE_RUNNING) | StateBit(STATE_CONNECTING) | StateBit(STATE_ESTABLISHED);
    if (m_state < 0 || (allowed & StateBit(m_state)) == 0) return;
  }
  // The command carries no work. StateEstablished passes it to IgnoreCmd, which does nothing with
  // it, and then delivers the finished requests as after other commands.
  m_cmdQueue->TryEnqueue(SessionCmd(SessionCmd::CMD_SCHEDULE));
}

int Session::SendPacketCmd(const IntrusivePtr<Request>& request) {
  const StateSet allowed = StateBit(STATE_ESTABLISHED);
  // The command carries the id and not a pointer, so a request cancelled while queued is simply
  // not found later.
  return PostCmd(SessionCmd(SessionCmd::CMD_SEND_PACKET, request->GetRequestId()), &allowed);
}

int Session::GetCmd(SessionCmd* out) { return m_cmdQueue->Dequeue(out, 0); }

// --- Session: requests ---

int Session::StartRequest(const IntrusivePtr<Request>& request, const IntrusivePtr<PushPacket>& packet,
                          int* requestId, bool idBeforeSend, Request::ResultHandler* handler,
                          TejQzPushQueryResultCallback callback, void* arg) {
  int ret;
  // The request has to be running before its command is posted, because the session thread looks
  // it up in the running list and skips it if it is absent.
  switch (request->GetType()) {
    case Request::TYPE_REQUEST_TRANSACTION:
      ret = request->Start(packet, this, Request::kTimeoutUsec, handler);
      break;
    case Request::TYPE_QUERY_REQUEST:
      ret = request->Start(packet, this, Request::kTimeoutUsec, handler, callback, arg);
      break;
    default:
      ret = request->Start(packet, this);
      break;
  }
  if (ret < 0) return ret;
  // The session thread may answer a query before this call returns, so the callback could
  // otherwise run before the caller has the id.
  if (idBeforeSend && requestId != nullptr) *requestId = request->GetRequestId();
  ret = SendPacketCmd(request);
  if (ret < 0) {
    // The send was never queued, so the request is withdrawn without a callback and the caller
    // learns of the failure from the return value alone.
    request->Cancel();
    return ret;
  }
  return 0;
}

int Session::BindUser(const QzOnlineId& onlineId, bool guest, Request::ResultHandler* handler, int* requestId) {
  // The last argument asks for an access token, which is fetched when the packet is sent and not
  // here. The request is registered on start, so it survives the end of this function.
  IntrusivePtr<Request> r(new (*heap()) Request(Request::TYPE_REQUEST_TRANSACTION, onlineId, true));
  if (!r) return TEJ_QZ_PUSH_ERROR_NO_MEMORY;
  IntrusivePtr<PushPacket> packet;
  int ret = PushPacket::CreateBindUserRequest(&packet, onlineId, guest);
  if (ret >= 0) ret = StartRequest(r, packet, requestId, false, handler, nullptr, nullptr);
  if (ret < 0) return ret;
  if (requestId != nullptr) *requestId = r->GetRequestId();
  return 0;
}

int Session::UnbindUser(const QzOnlineId& onlineId, Request::ResultHandler* handler, int* requestId) {
  // Unlike a bind or a status change, an unbind is sent without an access token.
  IntrusivePtr<Request> r(new (*heap()) Request(Request::TYPE_REQUEST_TRANSACTION, onlineId, false));
  if (!r) return TEJ_QZ_PUSH_ERROR_NO_MEMORY;
  IntrusivePtr<PushPacket> packet;
  int ret = PushPacket::CreateUnbindUserRequest(&packet, onlineId);
  if (ret >= 0) ret = StartRequest(r, packet, requestId, false, handler, nullptr, nullptr);
  if (ret < 0) return ret;
  if (requestId != nullptr) *requestId = r->GetRequestId();
  return 0;
}

int Session::ChangeUserStatus(const QzOnlineId& onlineId, TejQzPushUserStatus status, const Time* loginTime,
                              Request::ResultHandler* handler, int* requestId) {
  IntrusivePtr<Request> r(new (*heap()) Request(Request::TYPE_REQUEST_TRANSACTION, onlineId, true));
  if (!r) return TEJ_QZ_PUSH_ERROR_NO_MEMORY;
  IntrusivePtr<PushPacket> packet;
  int ret = PushPacket::CreateChangeStatusRequest(&packet, onlineId, status, loginTime);
  if (ret >= 0) ret = StartRequest(r, packet, requestId, false, handler, nullptr, nullptr);
  if (ret < 0) return ret;
  // Written only on success; a failed call leaves the caller's value alone.
  if (requestId != nullptr) *requestId = r->GetRequestId();
  return 0;
}

int Session::SendPacket(const IntrusivePtr<PushPacket>& packet, Request::Type type, bool withToken,
                        Request::ResultHandler* handler, TejQzPushQueryResultCallback callback, void* arg,
                        int* requestId) {
  QzOnlineId user;
  // The user whose token may be needed is read from the packet, so a packet without an online id
  // is refused before a request is made.
  int ret = packet->GetOnlineId(&user);
  if (ret < 0) return ret;
  IntrusivePtr<Request> r(new (*heap()) Request(type, user, withToken));
  if (!r) return TEJ_QZ_PUSH_ERROR_NO_MEMORY;
  // Only a query request has its id stored in requestId.
  return StartRequest(r, packet, requestId, type == Request::TYPE_QUERY_REQUEST, handler, callback, arg);
}

IntrusivePtr<Request> Session::FindRunningRequest(int requestId) {
  ScopedLock lock(m_mutex);
  // Requests that have finished or been cancelled are in no running list and so are not found.
  for (Request* r = OldestRunning(); r != nullptr; r = NextNewer(r)) {
    if (r->GetRequestId() == requestId) return IntrusivePtr<Request>(r);
  }
  return nullptr;
}

// Matches a response to its request. One that arrives after the time-out gets null here and is
// dropped by the receive path.
IntrusivePtr<Request> Session::FindRunningRequest(const TranId& tranId) {
  ScopedLock lock(m_mutex);
  for (Request* r = OldestRunning(); r != nullptr; r = NextNewer(r)) {
    if (r->GetTranId() == tranId) return IntrusivePtr<Request>(r);
  }
  return nullptr;
}

IntrusivePtr<Request> Session::GetRunningRequest() {
  ScopedLock lock(m_mutex);
  return IntrusivePtr<Request>(OldestRunning());
}

// Takes the request that finished first. The mutex stays held over Finished, so no other thread
// can take the same one in between.
IntrusivePtr<Request> Session::CheckFinishedRequest() {
  ScopedLock lock(m_mutex);
  Request* r = m_reqlist.finishedOldest;
  if (r == nullptr) return nullptr;
  return r->Finished();
}

void Session::ProcessFinishedRequest() {
  for (;;) {
    IntrusivePtr<Request> r = CheckFinishedRequest();
    if (!r) return;
    // The mutex is free by now, so a handler may start or cancel requests from inside its
    // callback.
    if (IsTimed(r->GetType())) r->CallFinishCallback();
  }
}

// Each pass takes the oldest request out of the running list, which ends the loop: timed ones
// become finished, the others go idle. Timed results wait for ProcessFinishedRequest, so no
// handler runs under this lock.
void Session::ErrorRequestAll(int code) {
  SESSION_ASSERT(code < 0);
  ScopedLock lock(m_mutex);
  for (;;) {
    IntrusivePtr<Request> r(OldestRunning());
    if (!r) return;
    if (IsTimed(r->GetType())) {
      r->SetResultErrorImpl(code);
    } else {
      r->Finished();
    }
  }
}

void Session::IgnoreCmd(const SessionCmd& cmd) {
  // Only a send leaves a request waiting. A timed one gets the ignored error as its result, and an
  // untimed one is dropped silently.
  if (cmd.m_cmdType != SessionCmd::CMD_SEND_PACKET) return;
  IntrusivePtr<Request> r = FindRunningRequest(cmd.m_cmdArg);
  if (!r) return;
  if (IsTimed(r->GetType())) {
    r->SetResultError(TEJ_QZ_PUSH_ERROR_IGNORED);
  } else {
    r->Finished();
  }
}

int Session::ProcessSendPacket(int requestId) {
  IntrusivePtr<Request> r = FindRunningRequest(requestId);
  // A request that was cancelled or timed out before its turn is no error, so the session goes on.
  if (!r) return 0;
  IntrusivePtr<PushPacket> packet;
  int ret = r->PrepareRequestPacket(&m_handle, &packet);
  if (ret >= 0) ret = m_conn->SendPacket(&m_handle, packet);
  const bool timed = IsTimed(r->GetType());
  if (ret < 0) {
    if (timed) {
      r->SetResultError(ret);
    } else {
      r->Finished();
    }
    // StateEstablished passes this on, so a failed token fetch ends the session just as a failed
    // send does.
    return ret;
  }
  // A timed request stays running until its response or its time-out; the others are complete as
  // soon as they are sent.
  if (!timed) r->Finished();
  return 0;
}

// --- Session: thread and states ---

const Session::Step Session::s_fsm[7] = {
    [](Session* s, State* next) { return s->StateInit(next); },
    [](Session* s, State* next) { return s->StateRunning(next); },
    [](Session* s, State* next) { return s->StateConnecting(next); },
    [](Session* s, State* next) { return s->StateEstablished(next); },
    [](Session* s, State* next) { return s->StateDisconnecting(next); },
    [](Session* s, State* next) { return s->StateDisconnected(next); },
    [](Session* s, State* next) { return s->StateError(next); },
};

int Session::SessionMain() {
  // Set for the whole life of the thread, so that handlers called from it can bind their posts to
  // this handle and Stop can release them.
  t_sessionPostHandle = &m_handle;
  int result = 0;
  for (;;) {
    const State state = GetState();
    if (state == STATE_DISCONNECTED) break;
    // Tested before each step, so a cancel that arrives between two blocking calls is noticed as
    // well.
    int ret = m_handle.CheckCancel(__FILE__, __LINE__, __func__);
    if (ret < 0) {
      ChangeState(STATE_ERROR, ret);
      result = ret;
      break;
    }
    State next = state;
    // The state's value is the index into s_fsm, so the table must keep the order of the State
    // values. A step that returns an error ends the session; otherwise it may name a new state in
    // next.
    ret = s_fsm[state](this, &next);
    if (ret < 0) {
      ChangeState(STATE_ERROR, ret);
      result = ret;
      break;
    }
    if (next != state) ChangeState(next, 0);
  }
  t_sessionPostHandle = nullptr;
  return result;
}

void Session::CallSessionEventHandler(Event event) {
  // Runs without a lock, as the list can't change while the session thread exists.
  for (HandlerNode* n = m_handlers; n != nullptr; n = n->next) n->handler->onSessionEvent(m_sessionId, event);
}

// Runs on the session thread. The final state is set before Finalize, so new posts are refused
// while the queue is drained, and the event goes out only after the requests have had their
// results.
void Session::ChangeState(State newState, int code) {
  const bool final = IsDisconnectedState(newState);
  // Finalize needs a negative code. SessionMain passes 0 on an orderly close, which becomes the
  // disconnected error here.
  if (final && code == 0) code = newState == STATE_DISCONNECTED ? TEJ_QZ_PUSH_ERROR_DISCONNECTED : TEJ_QZ_PUSH_ERROR_UNKNOWN;
  State old;
  {
    ScopedLock lock(m_mutex);
    old = m_state;
    // The final code is in place before the state says the session has ended: whoever
    // sees the final state reads the code it ended with, never 0.
    if (final) m_finalCode = code;
    m_state = newState;
  }
  if (final) {
    // Called without the mutex: it joins the receive thread, which may need that mutex to push a
    // packet.
    Finalize(code);
    printf("QzPush Disconnected. (code=%x)\n", static_cast<unsigned>(code));
  }
  switch (newState) {
    case STATE_CONNECTING:
      CallSessionEventHandler(SessionEvents::EVENT_CONNECTING);
      break;
    case STATE_ESTABLISHED:
      CallSessionEventHandler(SessionEvents::EVENT_ESTABLISHED);
      break;
    case STATE_DISCONNECTING:
      CallSessionEventHandler(SessionEvents::EVENT_DISCONNECTING);
      break;
    case STATE_DISCONNECTED:
    case STATE_ERROR:
      // The disconnected event goes only to handlers that were told of a connection attempt. A
      // session stopped while still in STATE_RUNNING ends without one.
      if (old == STATE_CONNECTING || old == STATE_ESTABLISHED || old == STATE_DISCONNECTING) {
        CallSessionEventHandler(SessionEvents::EVENT_DISCONNECTED);
      }
      break;
    default:
      break;
  }
}

// The error ends the session should its thread ever run this step; Start sets STATE_RUNNING
// beforehand, so it does not in the normal course.
int Session::StateInit(State*) { return TEJ_QZ_PUSH_ERROR_IGNORED; }
int Session::StateDisconnected(State*) { return TEJ_QZ_PUSH_ERROR_IGNORED; }
int Session::StateError(State*) { return TEJ_QZ_PUSH_ERROR_IGNORED; }

int Session::StateRunning(State* next) {
  SessionCmd cmd;
  int ret = GetCmd(&cmd);
  if (ret < 0) return ret;
  // Nothing but a connect moves the session on from here.
  if (cmd.m_cmdType == SessionCmd::CMD_CONNECT) {
    *next = STATE_CONNECTING;
  } else {
    IgnoreCmd(cmd);
  }
  return 0;
}

int Session::StateConnecting(State* next) {
  SESSION_ASSERT(m_conn == nullptr);
  // Blocks the session thread until the connection is up or has failed; commands that arrive
  // meanwhile stay in the queue.
  int ret = OpenConnection();
  if (ret < 0) return ret;
  printf("QzPush Established.\n");
  *next = STATE_ESTABLISHED;
  return 0;
}

int Session::StateEstablished(State* next) {
  SessionCmd cmd;
  int ret = GetCmd(&cmd);
  if (ret < 0) return ret;
  switch (cmd.m_cmdType) {
    case SessionCmd::CMD_SHUTDOWN:
      ret = ShutdownConnection();
      if (ret < 0) return ret;
      *next = STATE_DISCONNECTING;
      break;
    case SessionCmd::CMD_SEND_PACKET:
      ret = ProcessSendPacket(cmd.m_cmdArg);
      // Skips the delivery below without losing results, because the error leads to Finalize,
      // which delivers them.
      if (ret < 0) return ret;
      break;
    case SessionCmd::CMD_RECEIVE_PACKET:
      ProcessReceivePacket();
      break;
    case SessionCmd::CMD_CONNECTION_CLOSED:
      // The value returned must be negative to end the session, so a code of 0 or more is
      // replaced.
      return cmd.m_cmdArg < 0 ? cmd.m_cmdArg : TEJ_QZ_PUSH_ERROR_DISCONNECTED;
    default:
      IgnoreCmd(cmd);
      break;
  }
  // Follows each command that keeps the session going, so results set by a response, a time-out or
  // an ignored send are delivered here.
  ProcessFinishedRequest();
  return 0;
}

int Session::StateDisconnecting(State* next) {
  SessionCmd cmd;
  int ret = GetCmd(&cmd);
  if (ret < 0) return ret;
  // The receive thread posts this when its loop ends. Received packets announced before it are no
  // longer handled; they stay in their queue until CloseConnection clears it.
  if (cmd.m_cmdType == SessionCmd::CMD_CONNECTION_CLOSED) {
    *next = STATE_DISCONNECTED;
  } else {
    IgnoreCmd(cmd);
  }
  ProcessFinishedRequest();
  return 0;
}

// The order matters: closing first ends the receive thread, so it can add no more commands.
// Requests whose send is still queued then end with the ignored error, and the remaining ones with
// code.
void Session::Finalize(int code) {
  SESSION_ASSERT(code < 0);
  CloseConnection();
  SessionCmd cmd;
  while (m_cmdQueue->TryDequeue(&cmd) >= 0) IgnoreCmd(cmd);
  ErrorRequestAll(code);
  ProcessFinishedRequest();
}

// --- Session: connection ---

int Session::OpenConnection() {
  SESSION_ASSERT(m_conn == nullptr);
  auto* users = static_cast<ContextUserInfo*>(_tejQzPushMallocImpl(sizeof(ContextUserInfo) * kMaxUsers));
  if (users == nullptr) return TEJ_QZ_PUSH_ERROR_USER_LIST_MEMORY;
  // The result is a count or an error, and having no signed-in user counts as an error too.
  int ret = m_platform->GetSignedInUsers(users, kMaxUsers);
  if (ret == 0) ret = TEJ_QZ_PUSH_ERROR_NO_USER;
  if (ret < 0) {
    _tejQzPushFreeImpl(users);
    return ret;
  }
  // The connection is made in the name of the first user listed, copied out before the list is
  // freed.
  const QzOnlineId user(users[0].onlineId);
  _tejQzPushFreeImpl(users);

  ServiceBaseUrl baseUrl;
  ret = ServiceBaseUrl::GetServiceBaseUrl(&m_handle, "pushNotification", user, &baseUrl);
  if (ret < 0) return ret;
  uint32_t retryInterval = 0;
  ret = ServerAddr::GetServerAddr(&m_handle, baseUrl.GetStr(), user, &m_serverAddr, &retryInterval);
  // Kept even if the lookup failed, hence its place before the test.
  m_retryIntervalSec = retryInterval;
  if (ret < 0) return ret;

  auto* conn = new (*heap()) Connection();
  auto* info = static_cast<Connection::BindUserInfo*>(_tejQzPushMallocImpl(sizeof(Connection::BindUserInfo)));
  if (conn == nullptr || info == nullptr) {
    delete conn;
    _tejQzPushFreeImpl(info);
    return TEJ_QZ_PUSH_ERROR_NO_MEMORY;
  }
  memset(info, 0, sizeof *info);
  Connection::BindUserInfo filled{};
  {
    ScopedLock lock(m_mutex);
    m_conn = conn;
  }
  // Runs without the mutex, since it can block for long; Stop interrupts it through m_handle.
  ret = conn->Connect(&m_handle, user, m_serverAddr.GetStr(), &filled);
  if (ret >= 0) {
    *info = filled;
    ScopedLock lock(m_mutex);
    m_bindUserInfo = info;
    // Ownership has passed to m_bindUserInfo. The failure path below frees both pointers, so this
    // one must be null.
    info = nullptr;
  }
  if (ret >= 0) {
    // Comes after the connect because ReceiveMain reads from m_conn straight away.
    m_recvThread = new (*heap()) ReceiveThread(this);
    if (m_recvThread == nullptr) ret = TEJ_QZ_PUSH_ERROR_NO_MEMORY;
  }
  if (ret >= 0) ret = m_recvThread->Init();
  if (ret >= 0) ret = m_recvThread->Start();
  if (ret < 0) {
    if (m_recvThread != nullptr) {
      // Deleted without a join: this path is reached only if the thread was not started.
      delete m_recvThread;
      m_recvThread = nullptr;
    }
    _tejQzPushFreeImpl(info);
    {
      ScopedLock lock(m_mutex);
      _tejQzPushFreeImpl(m_bindUserInfo);
      m_bindUserInfo = nullptr;
      m_conn = nullptr;
    }
    delete conn;
    return ret;
  }
  return 0;
}

void Session::CloseConnection() {
  // Makes a second call harmless, as when the destructor follows a Finalize that has already
  // closed the connection.
  if (m_conn == nullptr) return;
  // Aborts the receive and any post of the receive thread that waits for room in a full
  // command queue (nothing else would read it while this thread joins).
  m_recvHandle.Cancel(TEJ_QZ_PUSH_ERROR_CANCELED);
  if (m_recvThread != nullptr) {
    // The receive thread uses both the packet queue and the connection, so it must have ended
    // before either is cleared. The caller must not hold m_mutex here, or a Push in that thread
    // could never finish.
    m_recvThread->Join(nullptr);
    delete m_recvThread;
    m_recvThread = nullptr;
  }
  m_packetQueue.Clear();
  Connection* conn;
  {
    ScopedLock lock(m_mutex);
    _tejQzPushFreeImpl(m_bindUserInfo);
    m_bindUserInfo = nullptr;
    conn = m_conn;
    m_conn = nullptr;
  }
  // Deleted outside the lock, once no reader can find it through m_conn.
  delete conn;
}

int Session::ShutdownConnection() {
  SESSION_ASSERT(m_conn != nullptr);
  return m_conn->Shutdown(&m_handle);
}

// --- Receive path ---

int Session::ReceiveMain() {
  SESSION_ASSERT(m_conn != nullptr);
  int error;
  for (;;) {
    IntrusivePtr<PushPacket> packet;
    error = m_conn->ReceivePacket(&m_recvHandle, &packet);
    if (error < 0) break;
    // The packet is queued before its command, so the session thread finds it when the command
    // arrives.
    error = m_packetQueue.Push(packet);
    if (error < 0) break;
    m_cmdQueue->Enqueue(SessionCmd(SessionCmd::CMD_RECEIVE_PACKET), 0, &m_recvHandle);
  }
  // The code that ended the loop travels in the command and becomes the session's final code if it
  // was still established.
  return m_cmdQueue->Enqueue(SessionCmd(SessionCmd::CMD_CONNECTION_CLOSED, error), 0, &m_recvHandle);
}

int Session::ProcessReceivePacket() {
  // One packet is taken for each command. The tests below run in order and the first match
  // decides; a packet of no known kind is dropped.
  IntrusivePtr<PushPacket> packet = m_packetQueue.Pop();
  if (!packet) return 0;
  if (packet->IsControlResponse()) {
    ReceiveControlResponse(packet);
  } else if (packet->IsNotificationPacket()) {
    // The push service's own notifications (the kickout among them) reach no listener.
    if (packet->IsDataType("qz:service:pushnotification:kickout") ||
        packet->StartWithDataType("qz:service:pushnotification")) {
      return 0;
    }
    CallReceiveNotificationPacketHandler(packet);
  } else if (packet->IsQueryRequest()) {
    CallReceiveQueryRequestPacketHandler(packet);
  } else if (packet->IsQueryResponse()) {
    ReceiveQueryResponse(packet);
  } else if (packet->IsCommunicationPacket()) {
    CallReceiveCommunicationPacketHandler(packet);
  }
  return 0;
}

void Session::ReceiveControlResponse(const IntrusivePtr<PushPacket>& packet) {
  TranId id;
  if (packet->GetTranId(&id) < 0) return;
  IntrusivePtr<Request> r = FindRunningRequest(id);
  // The type is tested because the setter asserts it: a control response that carries a query's id
  // is dropped instead.
  if (r && r->GetType() == Request::TYPE_REQUEST_TRANSACTION) r->SetResultReceivedReqTransResponse(packet);
}

void Session::ReceiveQueryResponse(const IntrusivePtr<PushPacket>& packet) {
  TranId id;
  // A response without a readable transaction id can't be matched, so it is dropped and its
  // request runs on until the time-out.
  if (packet->GetTranId(&id) < 0) return;
  IntrusivePtr<Request> r = FindRunningRequest(id);
  if (r && r->GetType() == Request::TYPE_QUERY_REQUEST) r->SetResultReceivedQueryResponse(packet);
}

void Session::CallReceiveNotificationPacketHandler(const IntrusivePtr<PushPacket>& packet) {
  // Handlers run one after another on the session thread and share the same packet, so a slow one
  // delays sends and results as well.
  for (HandlerNode* n = m_handlers; n != nullptr; n = n->next) n->handler->onReceiveNotificationPacket(m_sessionId, packet);
}

void Session::CallReceiveCommunicationPacketHandler(const IntrusivePtr<PushPacket>& packet) {
  for (HandlerNode* n = m_handlers; n != nullptr; n = n->next) {
    n->handler->onReceiveCommunicationPacket(m_sessionId, packet);
  }
}

void Session::CallReceiveQueryRequestPacketHandler(const IntrusivePtr<PushPacket>& packet) {
  for (HandlerNode* n = m_handlers; n != nullptr; n = n->next) {
    n->handler->onReceiveQueryRequestPacket(m_sessionId, packet);
  }
}

}  // namespace tej::qz::push
