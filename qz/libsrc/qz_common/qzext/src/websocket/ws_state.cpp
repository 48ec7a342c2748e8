// The websocket state machine: commands and the connection acceptor, the five states with
// their handler chains, and the context that dispatches the interface calls to the state.
#include <cstring>
#include <new>

#include "qzext/qz_errors.h"
#include "ws_internal.h"

namespace TejQzWebSocket {
namespace {


// Open and Closing share the socket's receive and send sets: moving between them keeps
// the handlers running, so a receive waiting on another thread is not cut off.
bool sharesHandlers(int32_t a, int32_t b) {
  // Staying in one of the two counts as sharing too: Open to Closing and Open to Open give true,
  // Connecting to Open gives false.
  return (a == STATE_OPEN || a == STATE_CLOSING) && (b == STATE_OPEN || b == STATE_CLOSING);
}

}  // namespace

// ---- Commands ---------------------------------------------------------------------------------

AcceptorCommandBase::~AcceptorCommandBase() {
  // ClearSendBuffer nulls both fields, so a command that was cleared before its deletion frees
  // nothing here.
  if (m_sendBuffer != nullptr && m_sendAllocator != nullptr) m_sendAllocator->free(m_sendBuffer, m_sendAllocator->user);
}

int32_t AcceptorCommandBase::GetBuffer(uint8_t** buffer, uint32_t* size) {
  *buffer = m_sendBuffer;
  *size = m_sendBufferSize;
  return 0;
}

int32_t AcceptorCommandBase::AllocateSendBuffer(TejQzAllocator* allocator, uint32_t size) {
  // A command holds one send buffer at a time; refusing a second keeps the first from being
  // overwritten and leaked.
  if (m_sendBuffer != nullptr) return TEJ_QZ_WS_ERROR_STATE;
  auto* p = static_cast<uint8_t*>(allocator->malloc(size, allocator->user));
  if (p == nullptr) return TEJ_QZ_WS_ERROR_NO_MEMORY;
  m_sendBuffer = p;
  m_sendBufferSize = size;
  m_sendAllocator = allocator;
  return 0;
}

// The memory goes back through the allocator passed in, not the recorded one, so the caller must
// pass the allocator it gave AllocateSendBuffer.
int32_t AcceptorCommandBase::ClearSendBuffer(TejQzAllocator* allocator) {
  // A frame may carry a secret of the caller's (an access token in a text message).
  if (m_sendBuffer != nullptr) explicit_bzero(m_sendBuffer, m_sendBufferSize);
  if (m_sendBuffer != nullptr && allocator != nullptr) allocator->free(m_sendBuffer, allocator->user);
  m_sendBuffer = nullptr;
  m_sendBufferSize = 0;
  m_sendAllocator = nullptr;
  return 0;
}

template <typename Self>
int32_t AcceptorCommandControl<Self>::SetParam(const uint8_t* data, uint32_t length) {
  if (length > kControlPayloadMax || (length > 0 && data == nullptr)) return TEJ_QZ_WS_ERROR_INVALID;
  if (length > 0) std::memcpy(m_payload, data, length);
  m_length = length;
  return 0;
}
// The template's body is in this source file, so the control commands need these explicit
// instantiations to link from elsewhere; a further command type needs its own line.
template class AcceptorCommandControl<AcceptorCommandPing>;
template class AcceptorCommandControl<AcceptorCommandPong>;
template class AcceptorCommandControl<AcceptorCommandClose>;

// A binary message has the control frames' bound; text messages have none.
int32_t AcceptorCommandDataMsg::SetParam(const uint8_t* data, uint32_t length) {
  if (length > kControlPayloadMax || (length > 0 && data == nullptr)) return TEJ_QZ_WS_ERROR_INVALID;
  // Unlike the control frames, the message is not copied: the caller's bytes must stay valid until
  // the command is done with.
  m_data = data;
  m_length = length;
  return 0;
}

int32_t AcceptorCommandTextMsg::SetParam(const char* text, uint32_t maxLength) {
  if (text == nullptr) return TEJ_QZ_WS_ERROR_INVALID;
  m_text = text;
  // The count stops at maxLength, so the text needs no terminator within it: "hello" with
  // maxLength 3 gives length 3. The pointer is kept, not the characters.
  m_length = static_cast<uint32_t>(strnlen(text, maxLength));
  // Leaves 64 bytes of room below the 32-bit limit: the longest accepted length is 0xffffffbf, and
  // adding 64 to it gives 0xffffffff without wrapping.
  if (m_length > 0xffffffffu - 64) return TEJ_QZ_WS_ERROR_INVALID;
  return 0;
}

// ---- States -------------------------------------------------------------------------------------

int32_t StateBase::Init(void*) { return TEJ_QZ_WS_ERROR_NO_STATE; }

// Deletes the chain from its tail: each round walks to the last handler, unlinks it and deletes
// it, so a chain A, B, C goes as C, B, A. m_chain ends up null, which makes a second call do
// nothing.
int32_t StateBase::Term() {
  while (m_chain != nullptr) {
    HandlerBase* prev = nullptr;
    HandlerBase* last = m_chain;
    while (last->next != nullptr) {
      prev = last;
      last = last->next;
    }
    if (prev != nullptr) {
      prev->next = nullptr;
    } else {
      m_chain = nullptr;
    }
    delete last;
  }
  return 0;
}

int32_t StateBase::Enter() {
  if (m_chain == nullptr) return TEJ_QZ_WS_ERROR_NO_STATE;
  for (HandlerBase* h = m_chain; h != nullptr; h = h->next) h->start();
  return 0;
}

// Stops the handlers but keeps the chain, so the state can be entered again without rebuilding it.
int32_t StateBase::Leave() {
  if (m_chain == nullptr) return TEJ_QZ_WS_ERROR_NO_STATE;
  for (HandlerBase* h = m_chain; h != nullptr; h = h->next) h->stop();
  return 0;
}

// Creates one handler per type argument, links them in the order given and initialises the head.
// If an allocation or that Init fails, the handlers made so far are deleted.
template <typename... Hs>
int32_t StateBase::buildChain(void* connection) {
  HandlerBase* handlers[] = {new (*allocator) Hs()...};
  for (HandlerBase* h : handlers) {
    if (h == nullptr) {
      for (HandlerBase* d : handlers) delete d;
      return TEJ_QZ_WS_ERROR_NO_MEMORY;
    }
  }
  for (size_t i = 0; i + 1 < sizeof...(Hs); ++i) handlers[i]->next = handlers[i + 1];
  m_chain = handlers[0];
  const int32_t r = m_chain->Init(connection);
  if (r < 0) Term();
  return r;
}

int32_t StateClosed::Init(void* c) { return buildChain<HandlerResolver, HandlerConnect>(c); }
int32_t StateResolver::Init(void* c) { return buildChain<HandlerResolver, HandlerConnect>(c); }
int32_t StateConnecting::Init(void* c) { return buildChain<HandlerConnect, HandlerHandshake>(c); }
int32_t StateOpen::Init(void* c) { return buildChain<HandlerReceive, HandlerMsgParse, HandlerMsgCompose, HandlerSend>(c); }
int32_t StateClosing::Init(void* c) {
  return buildChain<HandlerMsgCompose, HandlerSend, HandlerReceive, HandlerMsgParse>(c);
}

int32_t StateClosed::PrepareConnect(StateContext* ctx) { return ctx->ChangeState(STATE_RESOLVER); }

// The state moves on only when the chain accepted; after a failure the context stays in Resolver.
// StateConnecting::Connect follows the same rule towards Open.
int32_t StateResolver::Resolve(StateContext* ctx) {
  const int32_t r = ctx->Accept(m_chain);
  if (r >= 0) ctx->ChangeState(STATE_CONNECTING);
  return r;
}

int32_t StateConnecting::Connect(StateContext* ctx) {
  const int32_t r = ctx->Accept(m_chain);
  if (r >= 0) ctx->ChangeState(STATE_OPEN);
  return r;
}

int32_t StateOpen::GetHttpResponseHeader(void* handle, const char* name, const char** value, uint32_t* length) {
  ConnectionRef c(handle);
  if (c.result() < 0) return c.result();
  if (c->http == nullptr) return TEJ_QZ_WS_ERROR_NO_STATE;
  return c->http->ParseResponseHeader(name, value, length);
}

int32_t StateOpen::SendDataMessage(StateContext* ctx, AcceptorCommandBase* command) {
  return ctx->AcceptOneCommand(m_chain, command);
}

int32_t StateOpen::SendTextMessage(StateContext* ctx, AcceptorCommandBase* command) {
  return ctx->AcceptOneCommand(m_chain, command);
}

int32_t StateOpen::PrepareShutdown(StateContext* ctx) { return ctx->ChangeState(STATE_CLOSING); }

int32_t StateOpen::RecvMessage(StateContext* ctx, uint32_t, uint8_t*, TejQzWebSocketMessageType*, uint32_t*) {
  // A result of 1 means go round again; any other ends the loop. Since each round is a full
  // StateContext::Accept, control frames queued meanwhile are sent before the next receive.
  int32_t r = 1;
  while (r == 1) r = ctx->Accept(m_chain);
  return r;
}

int32_t StateClosing::Shutdown(StateContext* ctx, AcceptorCommandBase* command) {
  const int32_t r = ctx->AcceptOneCommand(m_chain, command);
  // Success puts the context back in Open without stopping the handlers, so StateOpen serves the
  // calls that follow; after a failure it stays in Closing.
  if (r >= 0) ctx->ChangeState(STATE_OPEN);
  return r;
}

// ---- Context ------------------------------------------------------------------------------------

StateContext::~StateContext() {
  // Term does not touch the queue, so commands still waiting must be deleted here.
  removeAllCommands();
  Term();
}

// Builds the mutex, the five states with their chains and the acceptor, then enters Closed. A
// failure on the way is undone by Term, which also clears m_allocator, so another Init needs it
// set again.
int32_t StateContext::Init(void* connection) {
  if (m_allocator == nullptr) return TEJ_QZ_WS_ERROR_NO_MEMORY;
  m_connection = connection;
  int32_t r = m_mutex.Init("TejQzWsStateCtx", 0);
  if (r < 0) {
    Term();
    return r;
  }
  m_states[STATE_CLOSED] = new (*m_allocator) StateClosed();
  m_states[STATE_RESOLVER] = new (*m_allocator) StateResolver();
  m_states[STATE_CONNECTING] = new (*m_allocator) StateConnecting();
  m_states[STATE_OPEN] = new (*m_allocator) StateOpen();
  m_states[STATE_CLOSING] = new (*m_allocator) StateClosing();
  for (StateBase* s : m_states) {
    if (s == nullptr) {
      Term();
      return TEJ_QZ_WS_ERROR_NO_MEMORY;
    }
    // buildChain allocates through this field, so it has to be set before Init.
    s->allocator = m_allocator;
    r = s->Init(connection);
    if (r < 0) {
      Term();
      return r;
    }
  }
  m_acceptor = new (*m_allocator) AcceptorConnection(connection);
  if (m_acceptor == nullptr) {
    Term();
    return TEJ_QZ_WS_ERROR_NO_MEMORY;
  }
  Locked l(m_mutex);
  const int32_t cur = m_current.load();
  if (cur <= STATE_CLOSING && m_states[cur] != nullptr) m_states[cur]->Leave();
  m_current.store(STATE_CLOSED);
  m_states[STATE_CLOSED]->Enter();
  return r;
}

// Copes with a half-built context and with a second call: null members and an uninitialised mutex
// are skipped.
int32_t StateContext::Term() {
  delete m_acceptor;
  m_acceptor = nullptr;
  for (StateBase*& s : m_states) {
    if (s != nullptr) {
      s->Term();
      delete s;
      s = nullptr;
    }
  }
  if (m_mutex.IsInit()) m_mutex.Destroy();
  m_current.store(STATE_NONE);
  m_allocator = nullptr;
  return 0;
}

int32_t StateContext::GetState() { return m_current.load(); }

// Reads without the lock. The state objects live until Term, so the pointer stays usable after a
// change of state, but it may then no longer be the current one.
StateBase* StateContext::current() {
  const int32_t cur = m_current.load();
  return (cur >= 0 && cur <= STATE_CLOSING) ? m_states[cur] : nullptr;
}

// Leaving, storing and entering happen under one hold of m_mutex, so two threads cannot interleave
// their changes. Connecting to Open stops the old handlers and starts the new; Open to Closing
// changes only the stored value.
int32_t StateContext::ChangeState(int32_t s) {
  if (s < 0 || s > STATE_CLOSING) return TEJ_QZ_WS_ERROR_INVALID;
  if (m_states[s] == nullptr) return TEJ_QZ_WS_ERROR_NO_STATE;
  Locked l(m_mutex);
  const int32_t cur = m_current.load();
  const bool keep = sharesHandlers(cur, s);
  if (!keep && cur <= STATE_CLOSING && m_states[cur] != nullptr) m_states[cur]->Leave();
  m_current.store(s);
  if (!keep) m_states[s]->Enter();
  return 0;
}

// Walks from Closed through Resolver and Connecting to Open. current() is read again before each
// step because the step before has changed the state. A failing step returns at once, leaving the
// state it had reached.
int32_t StateContext::Connect() {
  StateBase* s = current();
  if (s == nullptr) return TEJ_QZ_WS_ERROR_NO_STATE;
  int32_t r = s->PrepareConnect(this);
  if (r < 0) return r;
  if ((s = current()) == nullptr) return TEJ_QZ_WS_ERROR_NO_STATE;
  r = s->Resolve(this);
  if (r < 0) return r;
  if ((s = current()) == nullptr) return TEJ_QZ_WS_ERROR_NO_STATE;
  return s->Connect(this);
}

int32_t StateContext::Shutdown(AcceptorCommandBase* command) {
  StateBase* s = current();
  if (s == nullptr) return TEJ_QZ_WS_ERROR_NO_STATE;
  const int32_t r = s->PrepareShutdown(this);
  if (r < 0) return r;
  if ((s = current()) == nullptr) return TEJ_QZ_WS_ERROR_NO_STATE;
  return s->Shutdown(this, command);
}

int32_t StateContext::SendDataMessage(AcceptorCommandBase* command) {
  StateBase* s = current();
  return s == nullptr ? TEJ_QZ_WS_ERROR_NO_STATE : s->SendDataMessage(this, command);
}

int32_t StateContext::SendTextMessage(AcceptorCommandBase* command) {
  StateBase* s = current();
  return s == nullptr ? TEJ_QZ_WS_ERROR_NO_STATE : s->SendTextMessage(this, command);
}

int32_t StateContext::RecvMessage(uint32_t capacity, uint8_t* buffer, TejQzWebSocketMessageType* type,
                                  uint32_t* length) {
  StateBase* s = current();
  return s == nullptr ? TEJ_QZ_WS_ERROR_NO_STATE : s->RecvMessage(this, capacity, buffer, type, length);
}

int32_t StateContext::GetHttpResponseHeader(void* handle, const char* name, const char** value, uint32_t* length) {
  StateBase* s = current();
  return s == nullptr ? TEJ_QZ_WS_ERROR_NO_STATE : s->GetHttpResponseHeader(handle, name, value, length);
}

// The queued control frames (a pong to the peer's ping, a keep-alive ping) go first. One
// that cannot be sent (the send time-out included) fails the connection: the connection
// can no longer answer its peer, and reading on would only queue more answers.
int32_t StateContext::Accept(VisitorBase* v) {
  if (m_acceptor == nullptr) return TEJ_QZ_WS_ERROR_NO_STATE;
  {
    Locked l(m_mutex);
    AcceptorCommandBase* c = m_queueHead.next;
    while (c != nullptr) {
      AcceptorCommandBase* following = c->next;
      const int32_t r = c->Accept(v);
      // A result of 1 keeps the command queued for a later call; every other result unlinks and
      // deletes it. A negative one then ends the call, so the failed command is not tried again.
      if (r != 1) {
        // The first command has a null prev, so m_queueHead stands in for it. Removing A from A, B
        // makes m_queueHead.next B and B's prev null.
        AcceptorCommandBase* before = c->prev != nullptr ? c->prev : &m_queueHead;
        before->next = following;
        if (following != nullptr) following->prev = c->prev;
        delete c;
      }
      if (r < 0) return r;
      c = following;
    }
  }
  // Runs after the lock is released, so a blocking receive does not keep other threads from
  // queueing commands.
  return m_acceptor->Accept(v);
}

// The caller holds m_mutex. The first command gets a null prev rather than the address of
// m_queueHead, which the unlinking code relies on.
void StateContext::appendLocked(AcceptorCommandBase* command) {
  AcceptorCommandBase* tail = &m_queueHead;
  while (tail->next != nullptr) tail = tail->next;
  tail->next = command;
  command->prev = tail == &m_queueHead ? nullptr : tail;
  command->next = nullptr;
}

template <typename Cmd, typename Arg>
int32_t StateContext::createCommand(Arg data, uint32_t length) {
  if (m_allocator == nullptr) return TEJ_QZ_WS_ERROR_NO_STATE;
  Cmd* c = new (*m_allocator) Cmd(m_connection);
  if (c == nullptr) return TEJ_QZ_WS_ERROR_NO_MEMORY;
  // Parameters are set before the command joins the queue, so an invalid one is deleted without
  // another thread having seen it.
  const int32_t r = c->SetParam(data, length);
  if (r < 0) {
    delete c;
    return r;
  }
  Locked l(m_mutex);
  appendLocked(c);
  return 0;
}

int32_t StateContext::CreatePingCommand(const uint8_t* d, uint32_t n) { return createCommand<AcceptorCommandPing>(d, n); }
int32_t StateContext::CreatePongCommand(const uint8_t* d, uint32_t n) { return createCommand<AcceptorCommandPong>(d, n); }
int32_t StateContext::CreateCloseCommand(const uint8_t* d, uint32_t n) {
  return createCommand<AcceptorCommandClose>(d, n);
}
// The queued command keeps just the pointer (text messages too), so the caller's memory must
// outlive its time in the queue; ping, pong and close copy theirs.
int32_t StateContext::CreateDataMsgCommand(const uint8_t* d, uint32_t n) {
  return createCommand<AcceptorCommandDataMsg>(d, n);
}
int32_t StateContext::CreateTextMsgCommand(const char* t, uint32_t n) {
  return createCommand<AcceptorCommandTextMsg>(t, n);
}

// On success the queue takes ownership and deletes the command later, so the caller must not.
int32_t StateContext::addCommand(AcceptorCommandBase* command) {
  if (command == nullptr) return TEJ_QZ_WS_ERROR_INVALID;
  Locked l(m_mutex);
  appendLocked(command);
  return 0;
}

int32_t StateContext::removeCommand(AcceptorCommandBase* command) {
  for (AcceptorCommandBase* c = m_queueHead.next; c != nullptr; c = c->next) {
    if (c != command) continue;
    AcceptorCommandBase* before = c->prev != nullptr ? c->prev : &m_queueHead;
    before->next = c->next;
    if (c->next != nullptr) c->next->prev = c->prev;
    delete c;
    return 0;
  }
  return TEJ_QZ_WS_ERROR_INVALID;
}

int32_t StateContext::removeAllCommands() {
  AcceptorCommandBase* c = m_queueHead.next;
  m_queueHead.next = nullptr;
  while (c != nullptr) {
    AcceptorCommandBase* following = c->next;
    delete c;
    c = following;
  }
  return 0;
}

int32_t StateContext::QueuedCommands() {
  // The lock needs an initialised mutex; before Init and after Term the answer is 0.
  if (!m_mutex.IsInit()) return 0;
  Locked l(m_mutex);
  int32_t n = 0;
  for (AcceptorCommandBase* c = m_queueHead.next; c != nullptr; c = c->next) ++n;
  return n;
}

}  // namespace TejQzWebSocket
