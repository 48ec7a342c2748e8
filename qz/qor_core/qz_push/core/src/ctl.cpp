// The push control's state machine and its thread.
#include "qz_push/ctl.h"

#include "qz_push/user_context.h"
#include "qzext/qz_errors.h"
#include "qzext/qz_platform.h"

// Runs the push client as a state machine on one thread. Each step of RUNNING, CONNECTING and
// ESTABLISHED waits in GetCmd for a command, while DISCONNECTED and ERROR clean up, set the retry
// timer and return to RUNNING. Other threads do not touch the state: they post commands or raise
// the update flag, and only sends go straight to the context under m_contextLock. A step that
// fails leads to ERROR, which discards the context. InitInstance comes first, then the handlers
// are registered, then Start; Stop ends the thread.
#define CTL_ASSERT(expr) TEJ_QZ_ASSERT_IN("ctl.cpp", expr)

namespace tej::qz::push {

Ctl* Ctl::s_instance = nullptr;
// Shared by all instances, so a new control does not hand out the ids of an earlier one again
// until the counter wraps.
std::atomic<uint32_t> Ctl::s_idSequence{0};

// The step of each state, indexed by the state.
const Ctl::Step Ctl::s_fsm[7] = {
    [](Ctl* c, State* n) { return c->StateInit(n); },
    [](Ctl* c, State* n) { return c->StateRunning(n); },
    [](Ctl* c, State* n) { return c->StateConnecting(n); },
    [](Ctl* c, State* n) { return c->StateEstablished(n); },
    [](Ctl* c, State* n) { return c->StateDisconnected(n); },
    [](Ctl* c, State* n) { return c->StateError(n); },
    [](Ctl* c, State* n) { return c->StateStopping(n); },
};

namespace {

// INIT and STOPPING are left out because no step reads the queue for them. DISCONNECTED and ERROR
// do not read it either, but they lead back to RUNNING, where a waiting command is taken up.
constexpr Ctl::StateSet kPostableStates =
    Ctl::StateBit(Ctl::STATE_RUNNING) | Ctl::StateBit(Ctl::STATE_CONNECTING) |
    Ctl::StateBit(Ctl::STATE_ESTABLISHED) | Ctl::StateBit(Ctl::STATE_DISCONNECTED) |
    Ctl::StateBit(Ctl::STATE_ERROR);

}  // namespace

int CtlThread::ThreadMain() {
  m_ctl->CtlMain();
  return 0;
}

// The instance is published only after Init succeeds. A control whose Init failed is deleted
// normally, so the destructor has to cope with parts that were never set up or are already gone.
int Ctl::InitInstance(CtlPlatform* platform) {
  CTL_ASSERT(s_instance == nullptr);
  Ctl* ctl = new (*platform->GetAllocator()) Ctl(platform);
  if (ctl == nullptr) return TEJ_QZ_PUSH_CTL_ERROR_NO_MEMORY;
  int ret = ctl->Init();
  if (ret < 0) {
    delete ctl;
    return ret;
  }
  s_instance = ctl;
  return 0;
}

void Ctl::DestroyInstance() {
  delete s_instance;
  s_instance = nullptr;
}

Ctl::Ctl(CtlPlatform* platform)
    : m_platform(platform),
      m_handlers(platform->GetAllocator()),
      m_presenceCallbacks(platform->GetAllocator()),
      m_callout(platform->GetCalloutContext()),
      m_userRequests(&m_mutex, platform->GetAllocator()) {}

// Each step runs only if the one before it succeeded. The callbacks are registered last because
// they may fire at once and need the queue.
int Ctl::Init() {
  CTL_ASSERT(m_queue == nullptr);
  int ret = m_mutex.Init("TejQzPushCtl", 1);
  if (ret < 0) return ret;
  ret = m_contextLock.Init("TejQzPushCtlContext", 0);
  if (ret < 0) {
    m_mutex.Destroy();
    return ret;
  }
  m_queue = new (*m_platform->GetAllocator()) CtlCmdQueue(m_platform->GetAllocator());
  ret = m_queue == nullptr ? TEJ_QZ_PUSH_CTL_ERROR_NO_MEMORY : m_queue->Init();
  if (ret >= 0) ret = m_platform->RegisterNetCallback(this, &m_netCtlCallbackId);
  if (ret >= 0) ret = m_platform->AddUserStateCallback(this, &m_userStateCallbackHandle);
  if (ret >= 0) {
    ScopedLock lock(m_mutex);
    m_state = STATE_INIT;
    return 0;
  }
  // Undone in reverse: the callbacks go before the queue they post to. The members are reset so
  // that the destructor does not release them again.
  if (m_userStateCallbackHandle >= 0) m_platform->RemoveUserStateCallback(m_userStateCallbackHandle);
  m_userStateCallbackHandle = -1;
  if (m_netCtlCallbackId != -1) m_platform->UnregisterNetCallback(m_netCtlCallbackId);
  m_netCtlCallbackId = -1;
  if (m_queue != nullptr) {
    DropQueued();
    delete m_queue;
    m_queue = nullptr;
  }
  m_contextLock.Destroy();
  m_mutex.Destroy();
  return ret;
}

// The thread is joined first, so nothing else uses the context when it is destroyed. The callbacks
// and the timer follow, and only then the queue they post to.
Ctl::~Ctl() {
  m_stopRequested = true;
  Stop();
  // After a normal stop the context is already gone and this does nothing. The mutex test covers a
  // control whose Init failed.
  if (m_mutex.IsInit()) DestroyContext(TEJ_QZ_PUSH_CTL_ERROR_STOPPING, nullptr);
  if (m_userStateCallbackHandle >= 0) m_platform->RemoveUserStateCallback(m_userStateCallbackHandle);
  if (m_netCtlCallbackId != -1) m_platform->UnregisterNetCallback(m_netCtlCallbackId);
  m_callout.Stop();
  if (m_queue != nullptr) {
    // Commands posted after Init by a control that never ran are dropped here.
    DropQueued();
    delete m_queue;
  }
  m_presenceCallbacks.clear();
  m_handlers.clear();
  if (m_contextLock.IsInit()) m_contextLock.Destroy();
  if (m_mutex.IsInit()) m_mutex.Destroy();
}

int Ctl::Start() {
  CTL_ASSERT(m_ctlThread == nullptr);
  m_ctlThread = new (*m_platform->GetAllocator()) CtlThread(this);
  if (m_ctlThread == nullptr) return TEJ_QZ_PUSH_CTL_ERROR_NO_MEMORY;
  int ret = m_ctlThread->Init();
  if (ret >= 0) {
    // A control stopped before starts again on a queue that takes commands.
    m_queue->ClearAbort(3);
    {
      ScopedLock lock(m_mutex);
      // Set before the thread starts, since its first step is chosen by this state, and the step
      // for INIT only returns an error.
      m_state = STATE_RUNNING;
    }
    // Still true after an earlier Stop; the new thread would leave its loop at once.
    m_stopRequested = false;
    ret = m_ctlThread->Start();
  }
  if (ret < 0) {
    delete m_ctlThread;
    m_ctlThread = nullptr;
    ScopedLock lock(m_mutex);
    m_state = STATE_INIT;
    return ret;
  }
  return 0;
}

// The flag is set before the queue is aborted, so the woken thread sees the stop and does not take
// the failed wait for an error. It must not be called on the control's own thread, which it joins.
// The state stays STOPPING until the next Start.
void Ctl::Stop() {
  if (!IsStarted()) return;
  m_stopRequested = true;
  m_queue->Abort();
  m_ctlThread->Join(nullptr);
  delete m_ctlThread;
  m_ctlThread = nullptr;
}

// Keeps only the pointer, so the handler must outlive its registration.
int Ctl::RegisterHandler(EventHandler* handler) {
  CTL_ASSERT(!IsStarted());
  return m_handlers.push_back(handler) != nullptr ? 0 : TEJ_QZ_PUSH_CTL_ERROR_NO_MEMORY;
}

// Removes the first match only; a handler registered twice stays on the list once.
void Ctl::UnregisterHandler(EventHandler* handler) {
  CTL_ASSERT(!IsStarted());
  for (auto it = m_handlers.begin(); it != m_handlers.end(); ++it) {
    if (*it == handler) {
      m_handlers.erase(it);
      return;
    }
  }
}

// Skips 0 when the counter wraps: after 0xFFFFFFFF the increment gives 0, and a second one gives
// 1. Ids above 0x7FFFFFFF come out negative, so the sign does not tell whether an id is valid.
int32_t Ctl::assign_callback_id() {
  uint32_t next = ++s_idSequence;
  if (next == 0) next = ++s_idSequence;
  return static_cast<int32_t>(next);
}

// Refused while the thread exists, because CallPresenceChangedCallback walks the list without a
// lock.
int Ctl::RegisterPresenceChangedCallback(PresenceChangedCallback cb, void* arg, int* id) {
  if (IsStarted()) return TEJ_QZ_PUSH_CTL_ERROR_STARTED;
  const int32_t next = assign_callback_id();  // used up even when no node can be had
  if (m_presenceCallbacks.push_back(PresenceChagngedCbInfo{cb, arg, next}) == nullptr) {
    return TEJ_QZ_PUSH_CTL_ERROR_NO_MEMORY;
  }
  if (id != nullptr) *id = next;
  return 0;
}

int Ctl::UnregisterPresenceChangedCallback(int id) {
  if (IsStarted()) return TEJ_QZ_PUSH_CTL_ERROR_STARTED;
  for (auto it = m_presenceCallbacks.begin(); it != m_presenceCallbacks.end(); ++it) {
    if (it->id == id) {
      m_presenceCallbacks.erase(it);
      return 0;
    }
  }
  return TEJ_QZ_PUSH_CTL_ERROR_NO_CALLBACK;
}

Ctl::State Ctl::GetState() {
  ScopedLock lock(m_mutex);
  return m_state;
}

// The mutex is released before Finalize, which waits for a timer handler that takes the same
// mutex.
void Ctl::ChangeState(State s) {
  {
    ScopedLock lock(m_mutex);
    m_state = s;
  }
  if (s == STATE_STOPPING) Finalize();
}

// Without a set of accepted states, any state but STOPPING will do. The wait for room in the queue
// is limited by kPostTimeoutUs.
int Ctl::PostCmd(const CtlCmd& cmd, const StateSet* accepted) {
  {
    ScopedLock lock(m_mutex);
    if (m_state == STATE_STOPPING || (accepted != nullptr && (*accepted & StateBit(m_state)) == 0)) {
      return TEJ_QZ_PUSH_CTL_ERROR_NOT_ACCEPTED;
    }
  }
  // The mutex is released before a wait for room.
  return m_queue->Enqueue(cmd, kPostTimeoutUs);
}

// No state acts on this command. It only wakes the thread, so that the loop reaches
// ProcessFinishedRequest after the step.
int Ctl::PostScheduleCmd() {
  return PostCmd(CtlCmd(CtlCmd::CMD_SCHEDULE), &kPostableStates);
}

// Carries the id and not the request itself. The control's thread looks it up again, so a request
// that has finished meanwhile is simply not found.
int Ctl::PostUserRequestCmd(UserRequest* req) {
  return PostCmd(CtlCmd(CtlCmd::CMD_USER_REQUEST, req->GetRequestId(), req->GetType()), &kPostableStates);
}

int Ctl::SetPresenceOnline(const QzOnlineId& onlineId, UserRequest::Callback callback, void* arg, int* requestId) {
  auto* raw = new (*m_platform->GetAllocator())
      UserRequest(&m_mutex, UserRequest::TYPE_SET_PRESENCE_ONLINE, onlineId, callback, arg);
  if (raw == nullptr) return TEJ_QZ_PUSH_CTL_ERROR_NO_MEMORY;
  IntrusivePtr<UserRequest> req(raw);
  // Registered before the command is posted, because the control's thread may handle the command
  // at once and must find the request.
  int ret = m_userRequests.Register(req);
  if (ret < 0) return ret;
  ret = PostUserRequestCmd(req.Get());
  // A request that the control's thread has already taken out of the registry (the
  // control stopped meanwhile and completed it) has had its callback: it counts as posted.
  if (ret < 0 && m_userRequests.Unregister(req)) return ret;
  if (requestId != nullptr) *requestId = req->GetRequestId();
  return 0;
}

// An unknown id counts as success, as the request may already have finished. The callback does not
// run here but on the control's thread, once the schedule command has woken it.
int Ctl::AbortRequest(int requestId) {
  IntrusivePtr<UserRequest> req = m_userRequests.Find(requestId);
  if (!req) return 0;
  req->Abort();
  PostScheduleCmd();
  return 0;
}

// The lock is held for the whole send, so DestroyContext cannot take the context away under it.
int Ctl::SendPacket(const IntrusivePtr<PushPacket>& packet, Request::Type type, bool flag) {
  ScopedLock lock(m_contextLock);
  if (m_context == nullptr) return TEJ_QZ_PUSH_CTL_ERROR_NO_CONTEXT;
  int ret = m_context->SendPacket(packet, type, this, flag, nullptr, nullptr, nullptr);
  return ret < 0 ? ret : 0;
}

// Like SendPacket, but callback and argument travel with the request and come back to the handlers
// in onReceiveQueryResponsePacket.
int Ctl::SendQueryPacket(const IntrusivePtr<PushPacket>& packet, Request::Type type,
                         TejQzPushQueryResultCallback callback, void* arg, int* requestId) {
  ScopedLock lock(m_contextLock);
  if (m_context == nullptr) return TEJ_QZ_PUSH_CTL_ERROR_NO_CONTEXT;
  int ret = m_context->SendPacket(packet, type, this, false, callback, arg, requestId);
  return ret < 0 ? ret : 0;
}

// May be called from any thread, including timer handlers. It only asks for an update; the work is
// done when the control's thread picks the flag up in GetCmd.
void Ctl::UpdateUserStatus() {
  {
    ScopedLock lock(m_mutex);
    if (m_state == STATE_STOPPING) return;
  }
  // One pending update stands for any number: the update reads the users' current state.
  if (m_updatePending.exchange(true)) return;
  // On the control's own thread the flag is enough: the loop takes it before it waits.
  if (std::this_thread::get_id() == m_ctlThreadId.load()) return;
  // A wake-up for a thread that waits for a command. When the queue is full the thread is
  // busy and takes the flag before its next wait, so the poster never blocks (the retry
  // timer and the push context's timer must not wait for the thread that stops them).
  m_queue->TryEnqueue(CtlCmd(CtlCmd::CMD_UPDATE_USER_STATUS));
}

// Only state 3 together with event 4 asks for an update; everything else is ignored.
void Ctl::LibNetCtlCallback(int, int state, int event, int, int, void* arg) {
  if (state == 3 && event == 4) static_cast<Ctl*>(arg)->UpdateUserStatus();
}

// Which user changed does not matter, because the update reads the whole list of signed-in users.
void Ctl::QzManagerUserStateCallback(const TejQzOnlineId*, int32_t, void* arg) {
  static_cast<Ctl*>(arg)->UpdateUserStatus();
}

// The retry timer has fired. In RUNNING the update it asks for starts the next attempt to connect.
void Ctl::onCallout() {
  UpdateUserStatus();
}

template <typename Fn>
void Ctl::ForEachHandler(Fn fn) {
  // The list changes only before the start: read without a lock.
  for (EventHandler* handler : m_handlers) fn(handler);
}

void Ctl::CallSessionEventHandler(int sessionId, SessionEvents::Event event) {
  ForEachHandler([&](EventHandler* h) { h->onSessionEvent(sessionId, event); });
}

// Each listener gets its own reference of the packet.
void Ctl::CallReceiveNotificationPacketHandler(int sessionId, const IntrusivePtr<PushPacket>& packet) {
  ForEachHandler([&](EventHandler* h) { h->onReceiveNotificationPacket(sessionId, packet); });
}

void Ctl::CallReceiveCommunicationPacketHandler(int sessionId, const IntrusivePtr<PushPacket>& packet) {
  ForEachHandler([&](EventHandler* h) { h->onReceiveCommunicationPacket(sessionId, packet); });
}

void Ctl::CallReceiveQueryRequestPacketHandler(int sessionId, const IntrusivePtr<PushPacket>& packet) {
  ForEachHandler([&](EventHandler* h) { h->onReceiveQueryRequestPacket(sessionId, packet); });
}

void Ctl::CallReceiveQueryResponsePacketHandler(int requestId, TejQzPushQueryResultCallback callback, void* arg,
                                                int result, const IntrusivePtr<PushPacket>& response) {
  ForEachHandler(
      [&](EventHandler* h) { h->onReceiveQueryResponsePacket(requestId, callback, arg, result, response); });
}

void Ctl::onSessionEvent(int sessionId, SessionEvents::Event event) {
  // The handlers run first, on the caller's thread. They therefore hear of an event before the
  // state machine acts on it, and also of one that GetCmd later drops.
  CallSessionEventHandler(sessionId, event);
  // Without a time limit, so that no event is lost; a post from a session's thread gives
  // up when that session is stopped (its Stop, on this control's thread, joins the poster).
  m_queue->Enqueue(CtlCmd(CtlCmd::CMD_SESSION_EVENT, sessionId, event), 0, CurrentSessionPostHandle());
}

void Ctl::onReceiveNotificationPacket(int sessionId, IntrusivePtr<PushPacket> packet) {
  CallReceiveNotificationPacketHandler(sessionId, packet);
}

void Ctl::onReceiveCommunicationPacket(int sessionId, IntrusivePtr<PushPacket> packet) {
  CallReceiveCommunicationPacketHandler(sessionId, packet);
}

void Ctl::onReceiveQueryRequestPacket(int sessionId, IntrusivePtr<PushPacket> packet) {
  CallReceiveQueryRequestPacketHandler(sessionId, packet);
}

// The interval is carried as a signed number and cast back in StateEstablished, so large values
// survive the trip. Only ESTABLISHED acts on this command; other states read it and go on.
void Ctl::onRequestResult(int requestId, int result, uint32_t retryIntervalSec) {
  m_queue->Enqueue(CtlCmd(CtlCmd::CMD_REQUEST_RESULT, requestId, result, static_cast<int32_t>(retryIntervalSec)), 0,
                   CurrentSessionPostHandle());
}

// Query answers go to the handlers at once on the caller's thread, while transaction results pass
// through the queue to the control's thread.
void Ctl::onRequestResult(int requestId, Request::Type type, int result, IntrusivePtr<PushPacket> response,
                          TejQzPushQueryResultCallback callback, void* arg) {
  if (type == Request::TYPE_QUERY_REQUEST) {
    CallReceiveQueryResponsePacketHandler(requestId, callback, arg, result, response);
    return;
  }
  if (type != Request::TYPE_REQUEST_TRANSACTION) return;
  unsigned interval = 0;
  // The interval stays 0, meaning none given, when there is no response, when it carries no
  // interval, or when that cannot be read.
  if (response && response->HaveRetryInterval() && response->GetRetryInterval(&interval) < 0) interval = 0;
  onRequestResult(requestId, result, interval);
}

void Ctl::onPresenceChanged(const QzOnlineId& onlineId, TejQzPushUserPresence presence) {
  CallPresenceChangedCallback(&onlineId.Get(), presence);
}

void Ctl::CallPresenceChangedCallback(const TejQzOnlineId* onlineId, TejQzPushUserPresence presence) {
  for (const PresenceChagngedCbInfo& info : m_presenceCallbacks) info.callback(onlineId, presence, info.arg);
}

// Returns the next command that matters, with a raised update flag ahead of anything queued. If
// UpdateUserStatus is called three times while the thread is busy, the flag yields one update and
// one wake-up is queued at most; the next call takes that wake-up, skips it and waits again.
int Ctl::GetCmd(CtlCmd* cmd) {
  for (;;) {
    if (m_updatePending.exchange(false)) {
      *cmd = CtlCmd(CtlCmd::CMD_UPDATE_USER_STATUS);
      return 0;
    }
    // Stop aborts the queue, which makes this wait return an error and so ends the step.
    int ret = m_queue->Dequeue(cmd, 0);
    if (ret < 0) return ret;
    // An update's wake-up: the flag, taken above, carries the update itself.
    if (cmd->GetType() == CtlCmd::CMD_UPDATE_USER_STATUS) continue;
    if (cmd->GetType() != CtlCmd::CMD_SESSION_EVENT) return 0;
    // The context changes only on this thread; read without the control's mutex, which
    // the context's passes take inside the context's own mutex.
    if (m_context != nullptr && m_context->GetSessionId() == cmd->m_param1) return 0;
    // An event of an earlier session, or of none: dropped.
  }
}

int Ctl::CtlMain() {
  // Lets UpdateUserStatus recognise calls made on this thread, which need no wake-up.
  m_ctlThreadId = std::this_thread::get_id();
  while (!m_stopRequested) {
    State state = GetState();
    State next = state;
    int ret = s_fsm[state](this, &next);
    // Checked before the result, since a stop makes the step fail and that must not lead to ERROR.
    if (m_stopRequested) break;
    if (ret < 0) {
      // Kept for StateError, which passes it to the context as the reason it ends. A failure wins
      // over any next state the step has chosen.
      m_lastError = ret;
      ScopedLock lock(m_mutex);
      m_state = STATE_ERROR;
    } else if (next != state) {
      ChangeState(next);
    }
    // Callbacks of finished requests run here, on the control's thread and after the step, so they
    // arrive outside the passes.
    m_userRequests.ProcessFinishedRequest();
  }
  ChangeState(STATE_STOPPING);
  m_ctlThreadId = std::thread::id();
  return 0;
}

// INIT is set only while no thread runs, so the loop does not normally come here; the same holds
// for STOPPING, which is set after the last step.
int Ctl::StateInit(State*) {
  return TEJ_QZ_PUSH_CTL_ERROR_NOT_ACCEPTED;
}

int Ctl::StateStopping(State*) {
  return TEJ_QZ_PUSH_CTL_ERROR_NOT_ACCEPTED;
}

// Waits for a reason to connect. The context is created only when the first update or request
// needs it. An update asked for before Start is still flagged and is taken up by the first GetCmd.
int Ctl::StateRunning(State* next) {
  CtlCmd cmd;
  int ret = GetCmd(&cmd);
  if (ret < 0) return ret;
  if (cmd.GetType() == CtlCmd::CMD_UPDATE_USER_STATUS) {
    ret = CreateContext();
    if (ret < 0) return ret;
    return ConnectSession(next, nullptr);
  }
  if (cmd.GetType() == CtlCmd::CMD_USER_REQUEST) return ProcessUserRequest(cmd, next);
  return 0;
}

int Ctl::StateConnecting(State* next) {
  CTL_ASSERT(m_context != nullptr);
  CtlCmd cmd;
  int ret = GetCmd(&cmd);
  if (ret < 0) return ret;
  if (cmd.GetType() == CtlCmd::CMD_USER_REQUEST) return ProcessUserRequest(cmd, next);
  // Updates and results are dropped here. A lost update does no harm, because the ESTABLISHED
  // event below reads the current users anyway.
  if (cmd.GetType() != CtlCmd::CMD_SESSION_EVENT) return 0;
  if (cmd.m_param2 == SessionEvents::EVENT_ESTABLISHED) {
    // The users are brought up to date first, so that the session pass works on the current list.
    // The retry values are cleared only when both passes succeed.
    ret = m_context->UpdateUserContextStatus();
    if (ret >= 0) ret = m_context->UpdateSessionStatus();
    if (ret < 0) return ret;
    m_retryCount = 0;
    m_retryIntervalSec = 0;
    *next = STATE_ESTABLISHED;
  } else if (cmd.m_param2 == SessionEvents::EVENT_DISCONNECTED) {
    *next = STATE_DISCONNECTED;
  }
  return 0;
}

int Ctl::StateEstablished(State* next) {
  CTL_ASSERT(m_context != nullptr);
  CtlCmd cmd;
  int ret = GetCmd(&cmd);
  if (ret < 0) return ret;
  switch (cmd.GetType()) {
    case CtlCmd::CMD_SESSION_EVENT:
      if (cmd.m_param2 == SessionEvents::EVENT_DISCONNECTED) *next = STATE_DISCONNECTED;
      return 0;
    case CtlCmd::CMD_REQUEST_RESULT:
      ret = m_context->ProcessRequestResult(cmd.m_param1, cmd.m_param2, static_cast<uint32_t>(cmd.m_param3));
      // A result can change what a user has to do next, so the session pass runs again at once.
      return ret < 0 ? ret : m_context->UpdateSessionStatus();
    case CtlCmd::CMD_UPDATE_USER_STATUS:
      ret = m_context->UpdateUserContextStatus();
      return ret < 0 ? ret : m_context->UpdateSessionStatus();
    case CtlCmd::CMD_USER_REQUEST:
      return ProcessUserRequest(cmd, next);
    default:
      return 0;
  }
}

// Ends the session but keeps the context and its users, unlike StateError. It reads no command and
// goes straight on.
int Ctl::StateDisconnected(State* next) {
  uint32_t interval = 0;
  m_context->DisconnectSession(&interval);
  int ret = RetryConnect(true, interval);
  if (ret < 0) return ret;
  *next = STATE_RUNNING;
  return 0;
}

// Discards the context with its users and session; the next update or request creates a fresh one.
int Ctl::StateError(State* next) {
  uint32_t interval = 0;
  DestroyContext(m_lastError, &interval);
  int ret = RetryConnect(false, interval);
  if (ret < 0) return ret;
  *next = STATE_RUNNING;
  return 0;
}

// Starts the timer for the next attempt. Say a session is lost with an interval of 30: the first
// delay is still 1000000 us, but 30 is kept, and a second loss before a connection is established
// uses RetryDelayUs(30). An interval of 0 keeps the earlier one. An uncounted retry resets the
// count, so the next counted one waits 1 s again.
int Ctl::RetryConnect(bool counted, uint32_t intervalSec) {
  if (intervalSec != 0) m_retryIntervalSec = intervalSec;
  // The first retry after a lost established session comes after 1 s.
  uint32_t delayUs = counted && m_retryCount == 0 ? 1000000u : RetryDelayUs(m_retryIntervalSec);
  m_lastRetryDelayUs = delayUs;
  int ret = m_callout.Start(delayUs, this);
  if (ret < 0) return ret;
  if (counted) {
    ++m_retryCount;
  } else {
    m_retryCount = 0;
  }
  return 0;
}

int Ctl::CreateContext() {
  if (m_context != nullptr) return 0;
  CtlContext* context = nullptr;
  int ret = m_platform->CreateContext(this, &context);
  if (ret < 0) return ret;
  // m_contextLock is taken before m_mutex, here and in DestroyContext; the opposite order in one
  // place could deadlock the two. The context is created before either is held.
  ScopedLock clientLock(m_contextLock);
  ScopedLock lock(m_mutex);
  m_context = context;
  return 0;
}

bool Ctl::SignedInUserExists() {
  return m_platform->GetSignedInUserNum() > 0;
}

// Tries to connect from RUNNING. A missing network or user is no failure: the timer is set, the
// state stays RUNNING, and the cause goes to the caller only if it asks for it. The network is
// checked first, so it is the cause named when both are missing.
int Ctl::ConnectSession(State* next, int* reason) {
  CTL_ASSERT(m_context != nullptr && m_state == STATE_RUNNING);
  if (reason != nullptr) *reason = 0;
  // This attempt takes the place of the one the timer was waiting for.
  m_callout.Stop();
  int why = 0;
  if (!m_platform->IsNetworkConnected()) {
    why = TEJ_QZ_PUSH_CTL_REASON_NO_NETWORK;
  } else if (!SignedInUserExists()) {
    why = TEJ_QZ_PUSH_CTL_REASON_NO_USER;
  }
  if (why != 0) {
    int ret = RetryConnect(false, 0);
    if (ret < 0) return ret;
    if (reason != nullptr) *reason = why;
    *next = STATE_RUNNING;
    return 0;
  }
  int ret = m_context->ConnectSession();
  if (ret < 0) return ret;
  *next = STATE_CONNECTING;
  return 0;
}

// Takes the context out of reach, then finalises and deletes it. Without a context it only reports
// an interval of 0, so it may be called again.
void Ctl::DestroyContext(int result, uint32_t* intervalSec) {
  CTL_ASSERT(result != 0);
  CtlContext* context;
  {
    // Once detached, no client's send reaches the context any more.
    ScopedLock clientLock(m_contextLock);
    ScopedLock lock(m_mutex);
    context = m_context;
    m_context = nullptr;
  }
  // Read now because the value belongs to the session, which is deleted with the context.
  if (intervalSec != nullptr) *intervalSec = context != nullptr ? context->GetRetryIntervalSec() : 0;
  // Finalised after the mutex is released: finalising waits for the context's timer
  // handler, and that handler takes the mutex to post an update.
  if (context != nullptr) {
    context->Finalize(result);
    delete context;
  }
}

// User requests are not lost with their commands: the registry still holds them, and Finalize
// completes them.
void Ctl::DropQueued() {
  CtlCmd cmd;
  while (m_queue->TryDequeue(&cmd) == 0) {
  }
}

// Runs on the control's thread as it ends. The timer is stopped first so that it raises no new
// update, and the flag is cleared so that a later Start does not begin with an old one. Requests
// still open get the stopping error, and their callbacks run before the thread ends.
void Ctl::Finalize() {
  CTL_ASSERT(m_state == STATE_STOPPING);
  m_callout.Stop();
  DropQueued();
  m_updatePending = false;
  DestroyContext(TEJ_QZ_PUSH_CTL_ERROR_STOPPING, nullptr);
  m_userRequests.SetFinishedAll(TEJ_QZ_PUSH_CTL_ERROR_STOPPING);
  m_userRequests.ProcessFinishedRequest();
}

int Ctl::ProcessUserRequest(const CtlCmd& cmd, State* next) {
  CTL_ASSERT(cmd.GetType() == CtlCmd::CMD_USER_REQUEST);
  // Gone when it was aborted and delivered before this command came up.
  IntrusivePtr<UserRequest> req = m_userRequests.Find(cmd.m_param1);
  if (!req) return 0;
  if (req->GetType() != UserRequest::TYPE_SET_PRESENCE_ONLINE) return 0;
  int ret = ProcessUserRequestSetPresenceOnline(req, next);
  return ret < 0 ? ret : 0;
}

// Runs a request in the current state. When it is left pending, ESTABLISHED runs the session pass
// at once and RUNNING tries to connect. CONNECTING does nothing more, as the ESTABLISHED event
// will run that pass.
int Ctl::ProcessUserRequestSetPresenceOnline(const IntrusivePtr<UserRequest>& req, State* next) {
  CTL_ASSERT(req->GetType() == UserRequest::TYPE_SET_PRESENCE_ONLINE);
  State state = m_state;
  CTL_ASSERT(state == STATE_RUNNING || state == STATE_CONNECTING || state == STATE_ESTABLISHED);
  bool pending = false;
  int ret = CreateContext();
  if (ret >= 0) ret = m_context->StartPresenceOnlineRequest(req, &pending);
  if (ret >= 0) ret = m_context->UpdateUserContextStatus();
  if (ret >= 0 && pending) {
    if (state == STATE_ESTABLISHED) {
      ret = m_context->UpdateSessionStatus();
    } else if (state == STATE_RUNNING) {
      int reason = 0;
      ret = ConnectSession(next, &reason);
      // The caller of SetPresenceOnline is told why no connection was tried. The negative reason
      // is also the result of the step, so the loop goes on to ERROR.
      if (ret >= 0 && reason < 0) ret = reason;
    }
  }
  // Only stores the result; the callback follows in the loop's ProcessFinishedRequest.
  if (ret < 0) req->SetResult(ret);
  return ret < 0 ? ret : 0;
}

}  // namespace tej::qz::push
