// The push control's state machine and its thread.
#include "qz_push/ctl.h"

#include <cstdio>
#include <cstdlib>

#include "qz_push/user_context.h"
#include "qzext/qz_errors.h"

namespace tej::qz::push {

struct Ctl::HandlerNode : public Object {
  EventHandler* handler = nullptr;
  HandlerNode* next = nullptr;
};

struct Ctl::PresenceNode : public Object {
  PresenceChangedCallback callback = nullptr;
  void* arg = nullptr;
  int32_t id = 0;
  PresenceNode* next = nullptr;
};

Ctl* Ctl::s_instance = nullptr;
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

constexpr Ctl::StateSet kPostableStates =
    Ctl::StateBit(Ctl::STATE_RUNNING) | Ctl::StateBit(Ctl::STATE_CONNECTING) |
    Ctl::StateBit(Ctl::STATE_ESTABLISHED) | Ctl::StateBit(Ctl::STATE_DISCONNECTED) |
    Ctl::StateBit(Ctl::STATE_ERROR);

void ctlAssert(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "[TejQzPushCtl] assertion failed: %s\n", what);
    std::abort();
  }
}

}  // namespace

int CtlThread::ThreadMain() {
  m_ctl->CtlMain();
  return 0;
}

int Ctl::InitInstance(CtlPlatform* platform) {
  ctlAssert(s_instance == nullptr, "s_instance == 0");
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

Ctl::Ctl(CtlPlatform* platform) : m_platform(platform), m_callout(platform->GetCalloutContext()) {}

int Ctl::Init() {
  ctlAssert(m_queue == nullptr, "m_queue == 0");
  int ret = m_mutex.Init("TejQzPushCtl", 1);
  if (ret < 0) return ret;
  m_queue = new (*m_platform->GetAllocator()) CtlCmdQueue(m_platform->GetAllocator());
  ret = m_queue == nullptr ? TEJ_QZ_PUSH_CTL_ERROR_NO_MEMORY : m_queue->Init();
  if (ret >= 0) ret = m_platform->RegisterNetCallback(this, &m_netCtlCallbackId);
  if (ret >= 0) ret = m_platform->AddUserStateCallback(this, &m_userStateCallbackHandle);
  if (ret >= 0) {
    ScopedLock lock(m_mutex);
    m_state = STATE_INIT;
    return 0;
  }
  if (m_userStateCallbackHandle >= 0) m_platform->RemoveUserStateCallback(m_userStateCallbackHandle);
  m_userStateCallbackHandle = -1;
  if (m_netCtlCallbackId != -1) m_platform->UnregisterNetCallback(m_netCtlCallbackId);
  m_netCtlCallbackId = -1;
  if (m_queue != nullptr) {
    DropQueued();
    delete m_queue;
    m_queue = nullptr;
  }
  m_mutex.Destroy();
  return ret;
}

Ctl::~Ctl() {
  m_stopRequested = true;
  Stop();
  CtlContext* context = nullptr;
  if (m_mutex.IsInit()) {
    ScopedLock lock(m_mutex);
    context = m_context;
    m_context = nullptr;
  }
  // Finalised outside the mutex: the context's timer handler posts through it.
  if (context != nullptr) {
    context->Finalize(TEJ_QZ_PUSH_CTL_ERROR_STOPPING);
    delete context;
  }
  if (m_userStateCallbackHandle >= 0) m_platform->RemoveUserStateCallback(m_userStateCallbackHandle);
  if (m_netCtlCallbackId != -1) m_platform->UnregisterNetCallback(m_netCtlCallbackId);
  m_callout.Stop();
  if (m_queue != nullptr) {
    // Commands posted after Init by a control that never ran are dropped here.
    DropQueued();
    delete m_queue;
  }
  while (m_presenceCallbacks != nullptr) {
    PresenceNode* n = m_presenceCallbacks;
    m_presenceCallbacks = n->next;
    delete n;
  }
  while (m_handlers != nullptr) {
    HandlerNode* n = m_handlers;
    m_handlers = n->next;
    delete n;
  }
  if (m_mutex.IsInit()) m_mutex.Destroy();
}

int Ctl::Start() {
  ctlAssert(m_ctlThread == nullptr, "m_ctlThread == 0");
  m_ctlThread = new (*m_platform->GetAllocator()) CtlThread(this);
  if (m_ctlThread == nullptr) return TEJ_QZ_PUSH_CTL_ERROR_NO_MEMORY;
  int ret = m_ctlThread->Init();
  if (ret >= 0) {
    // A control stopped before starts again on a queue that takes commands.
    m_queue->ClearAbort(3);
    {
      ScopedLock lock(m_mutex);
      m_state = STATE_RUNNING;
    }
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

void Ctl::Stop() {
  if (!IsStarted()) return;
  m_stopRequested = true;
  m_queue->Abort();
  m_ctlThread->Join(nullptr);
  delete m_ctlThread;
  m_ctlThread = nullptr;
}

int Ctl::RegisterHandler(EventHandler* handler) {
  ctlAssert(!IsStarted(), "!IsStarted()");
  auto* node = new (*m_platform->GetAllocator()) HandlerNode;
  if (node == nullptr) return TEJ_QZ_PUSH_CTL_ERROR_NO_MEMORY;
  node->handler = handler;
  HandlerNode** tail = &m_handlers;
  while (*tail != nullptr) tail = &(*tail)->next;
  *tail = node;
  return 0;
}

void Ctl::UnregisterHandler(EventHandler* handler) {
  ctlAssert(!IsStarted(), "!IsStarted()");
  for (HandlerNode** p = &m_handlers; *p != nullptr; p = &(*p)->next) {
    if ((*p)->handler == handler) {
      HandlerNode* n = *p;
      *p = n->next;
      delete n;
      return;
    }
  }
}

int Ctl::RegisterPresenceChangedCallback(PresenceChangedCallback cb, void* arg, int* id) {
  if (IsStarted()) return TEJ_QZ_PUSH_CTL_ERROR_STARTED;
  uint32_t next = ++s_idSequence;
  if (next == 0) next = ++s_idSequence;
  auto* node = new (*m_platform->GetAllocator()) PresenceNode;
  if (node == nullptr) return TEJ_QZ_PUSH_CTL_ERROR_NO_MEMORY;
  node->callback = cb;
  node->arg = arg;
  node->id = static_cast<int32_t>(next);
  PresenceNode** tail = &m_presenceCallbacks;
  while (*tail != nullptr) tail = &(*tail)->next;
  *tail = node;
  if (id != nullptr) *id = node->id;
  return 0;
}

int Ctl::UnregisterPresenceChangedCallback(int id) {
  if (IsStarted()) return TEJ_QZ_PUSH_CTL_ERROR_STARTED;
  for (PresenceNode** p = &m_presenceCallbacks; *p != nullptr; p = &(*p)->next) {
    if ((*p)->id == id) {
      PresenceNode* n = *p;
      *p = n->next;
      delete n;
      return 0;
    }
  }
  return TEJ_QZ_PUSH_CTL_ERROR_NO_CALLBACK;
}

Ctl::State Ctl::GetState() {
  ScopedLock lock(m_mutex);
  return m_state;
}

void Ctl::ChangeState(State s) {
  {
    ScopedLock lock(m_mutex);
    m_state = s;
  }
  if (s == STATE_STOPPING) Finalize();
}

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

int Ctl::PostScheduleCmd() {
  return PostCmd(CtlCmd(CtlCmd::CMD_SCHEDULE), &kPostableStates);
}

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

void Ctl::LibNetCtlCallback(int, int state, int event, int, int, void* arg) {
  if (state == 3 && event == 4) static_cast<Ctl*>(arg)->UpdateUserStatus();
}

void Ctl::QzManagerUserStateCallback(const void*, int, void* arg) {
  static_cast<Ctl*>(arg)->UpdateUserStatus();
}

void Ctl::onCallout() {
  UpdateUserStatus();
}

void Ctl::onSessionEvent(int sessionId, SessionEvents::Event event) {
  for (HandlerNode* n = m_handlers; n != nullptr; n = n->next) n->handler->onSessionEvent(sessionId, event);
  // Without a time limit, so that no event is lost; a post from a session's thread gives
  // up when that session is stopped (its Stop, on this control's thread, joins the poster).
  m_queue->Enqueue(CtlCmd(CtlCmd::CMD_SESSION_EVENT, sessionId, event), 0, CurrentSessionPostHandle());
}

void Ctl::onRequestResult(int requestId, int result, uint32_t retryIntervalSec) {
  m_queue->Enqueue(CtlCmd(CtlCmd::CMD_REQUEST_RESULT, requestId, result, static_cast<int32_t>(retryIntervalSec)), 0,
                   CurrentSessionPostHandle());
}

void Ctl::onRequestResult(int requestId, Request::Type type, int result, IntrusivePtr<PushPacket> response,
                          TejQzPushQueryResultCallback, void*) {
  if (type != Request::TYPE_REQUEST_TRANSACTION) return;
  unsigned interval = 0;
  if (response && response->HaveRetryInterval() && response->GetRetryInterval(&interval) < 0) interval = 0;
  onRequestResult(requestId, result, interval);
}

void Ctl::onPresenceChanged(const QzOnlineId& onlineId, int presence) {
  for (PresenceNode* n = m_presenceCallbacks; n != nullptr; n = n->next) n->callback(&onlineId.Get(), presence, n->arg);
}

int Ctl::GetCmd(CtlCmd* cmd) {
  for (;;) {
    if (m_updatePending.exchange(false)) {
      *cmd = CtlCmd(CtlCmd::CMD_UPDATE_USER_STATUS);
      return 0;
    }
    int ret = m_queue->Dequeue(cmd, 0);
    if (ret < 0) return ret;
    // An update's wake-up: the flag, taken above, carries the update itself.
    if (cmd->GetType() == CtlCmd::CMD_UPDATE_USER_STATUS) continue;
    if (cmd->GetType() != CtlCmd::CMD_SESSION_EVENT) return 0;
    ScopedLock lock(m_mutex);
    if (m_context != nullptr && m_context->GetSessionId() == cmd->m_param1) return 0;
    // An event of an earlier session, or of none: dropped.
  }
}

int Ctl::CtlMain() {
  m_ctlThreadId = std::this_thread::get_id();
  while (!m_stopRequested) {
    State state = GetState();
    State next = state;
    int ret = s_fsm[state](this, &next);
    if (m_stopRequested) break;
    if (ret < 0) {
      m_lastError = ret;
      ScopedLock lock(m_mutex);
      m_state = STATE_ERROR;
    } else if (next != state) {
      ChangeState(next);
    }
  }
  ChangeState(STATE_STOPPING);
  m_ctlThreadId = std::thread::id();
  return 0;
}

int Ctl::StateInit(State*) {
  return TEJ_QZ_PUSH_CTL_ERROR_NOT_ACCEPTED;
}

int Ctl::StateStopping(State*) {
  return TEJ_QZ_PUSH_CTL_ERROR_NOT_ACCEPTED;
}

int Ctl::StateRunning(State* next) {
  CtlCmd cmd;
  int ret = GetCmd(&cmd);
  if (ret < 0) return ret;
  if (cmd.GetType() == CtlCmd::CMD_UPDATE_USER_STATUS) {
    ret = CreateContext();
    if (ret < 0) return ret;
    return ConnectSession(next, nullptr);
  }
  return 0;
}

int Ctl::StateConnecting(State* next) {
  ctlAssert(m_context != nullptr, "m_context != 0");
  CtlCmd cmd;
  int ret = GetCmd(&cmd);
  if (ret < 0) return ret;
  if (cmd.GetType() != CtlCmd::CMD_SESSION_EVENT) return 0;
  if (cmd.m_param2 == SessionEvents::EVENT_ESTABLISHED) {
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
  ctlAssert(m_context != nullptr, "m_context");
  CtlCmd cmd;
  int ret = GetCmd(&cmd);
  if (ret < 0) return ret;
  switch (cmd.GetType()) {
    case CtlCmd::CMD_SESSION_EVENT:
      if (cmd.m_param2 == SessionEvents::EVENT_DISCONNECTED) *next = STATE_DISCONNECTED;
      return 0;
    case CtlCmd::CMD_REQUEST_RESULT:
      ret = m_context->ProcessRequestResult(cmd.m_param1, cmd.m_param2, static_cast<uint32_t>(cmd.m_param3));
      return ret < 0 ? ret : m_context->UpdateSessionStatus();
    case CtlCmd::CMD_UPDATE_USER_STATUS:
      ret = m_context->UpdateUserContextStatus();
      return ret < 0 ? ret : m_context->UpdateSessionStatus();
    default:
      return 0;
  }
}

int Ctl::StateDisconnected(State* next) {
  uint32_t interval = 0;
  m_context->DisconnectSession(&interval);
  int ret = RetryConnect(true, interval);
  if (ret < 0) return ret;
  *next = STATE_RUNNING;
  return 0;
}

int Ctl::StateError(State* next) {
  uint32_t interval = 0;
  DestroyContext(m_lastError, &interval);
  int ret = RetryConnect(false, interval);
  if (ret < 0) return ret;
  *next = STATE_RUNNING;
  return 0;
}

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
  ScopedLock lock(m_mutex);
  if (m_context != nullptr) return 0;
  CtlContext* context = nullptr;
  int ret = m_platform->CreateContext(this, &context);
  if (ret < 0) return ret;
  m_context = context;
  return 0;
}

bool Ctl::SignedInUserExists() {
  return m_platform->GetSignedInUserNum() > 0;
}

int Ctl::ConnectSession(State* next, int* reason) {
  ctlAssert(m_context != nullptr && m_state == STATE_RUNNING, "m_state == STATE_RUNNING");
  if (reason != nullptr) *reason = 0;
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

void Ctl::DestroyContext(int result, uint32_t* intervalSec) {
  ctlAssert(result != 0, "result != 0");
  CtlContext* context;
  {
    ScopedLock lock(m_mutex);
    context = m_context;
    m_context = nullptr;
  }
  if (intervalSec != nullptr) *intervalSec = context != nullptr ? context->GetRetryIntervalSec() : 0;
  // Finalised after the mutex is released: finalising waits for the context's timer
  // handler, and that handler takes the mutex to post an update.
  if (context != nullptr) {
    context->Finalize(result);
    delete context;
  }
}

void Ctl::DropQueued() {
  CtlCmd cmd;
  while (m_queue->TryDequeue(&cmd) == 0) {
  }
}

void Ctl::Finalize() {
  ctlAssert(m_state == STATE_STOPPING, "m_state == STATE_STOPPING");
  m_callout.Stop();
  DropQueued();
  m_updatePending = false;
  DestroyContext(TEJ_QZ_PUSH_CTL_ERROR_STOPPING, nullptr);
}

}  // namespace tej::qz::push
