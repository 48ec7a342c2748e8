// The websocket handlers: resolving, connecting, the opening handshake, waiting for and
// reading bytes with keep-alive, reading frames, composing control frames and sending.
#include <cstdio>
#include <cstring>

#include "net/net_types.h"
#include "qzext/qz_errors.h"
#include "ws_internal.h"

namespace TejQzWebSocket {
namespace {

// Runs a connection's network work as handlers chained through next: a visit takes a
// ConnectionRef, does its step and may hand a result on, negative for failure. On receive,
// HandlerReceive fills recvChunk and HandlerMsgParse moves those bytes into the stream and takes
// one event out of it. On send, a command is framed into its own buffer and written by SendFrame.
// The handshake request and all frames go out under sendMutex, so that lock must exist before the
// first send. The start methods create the epoll sets that later waits use, and the stop methods
// destroy them.
constexpr uint16_t kCloseProtocolError = 1002;

// The socket's own error when it has one, else "closed by the peer".
int32_t closedResult(TejQzWebSocketConnection* c) {
  const int32_t e = c->net->GetZevErrorCode();
  return e < 0 ? e : TEJ_QZ_WS_ERROR_CLOSED;
}

// A failed clock call is only logged, so callers get a time and no error. The unit is
// microseconds, and the time-outs and ping interval added to it must use the same unit.
uint64_t nowUs(const char* tag) {
  uint64_t now = 0;
  const int32_t r = tejQzGetSystemClockUsec(&now);
  if (r < 0) {
    std::printf("[%s\t] %s() ", tag, "Visit");
    std::printf("tejQzGetSystemClockUsec failed. ret = 0x%08x\n", static_cast<uint32_t>(r));
  }
  return now;
}

// Creates an epoll set watching the socket for events, stored as the receive or send set.
int32_t createSocketSet(TejQzWebSocketConnection* c, const char* name, uint32_t events, bool receive) {
  const int32_t id = c->net->EpollCreate(name);
  if (id < 0) return id;
  TejNetEpollEvent ev{};
  ev.events = events;
  const int32_t r = c->net->EpollControlSocket(id, &ev, EPOLL_CTL_ADD);
  if (r < 0) {
    c->net->EpollDestroy(id);
    return r;
  }
  SetEpollId(c, receive, id);
  return id;
}

void destroySocketSet(TejQzWebSocketConnection* c, bool receive) {
  const int32_t id = GetEpollId(c, receive);
  if (id >= 1) {
    // The slot is emptied before the set goes away, so a thread reading the id does not pick up a
    // destroyed set. It also makes a second call do nothing.
    SetEpollId(c, receive, 0);
    c->net->EpollDestroy(id);
  }
}

// Waits on set id for one event until deadline (0: no limit). 1 event, 0 time-out, or a
// negative code (the connection's abort included).
int32_t waitSet(TejQzWebSocketConnection* c, int32_t id, uint64_t deadline, TejNetEpollEvent* ev) {
  int timeout = -1;
  if (deadline != 0) {
    const uint64_t now = nowUs("QzWsHdrRecv");
    // A deadline already reached counts as a time-out without looking at the socket, even if bytes
    // are ready. HandlerReceive relies on this to get its ping out on a busy connection.
    if (now >= deadline) return 0;
    const uint64_t left = deadline - now;
    // The wait takes an int, so a longer remainder is cut to 0x7fffffff microseconds, about 35
    // minutes.
    timeout = left > 0x7fffffff ? 0x7fffffff : static_cast<int>(left);
  }
  std::memset(ev, 0, sizeof *ev);
  const int32_t w = c->net->EpollWait(id, ev, 1, timeout);
  // The abort flag is read after the wait and overrides its result, so a wait that ended with an
  // event or a time-out still reports the abort.
  if (IsConnectionAborted(c)) return TEJ_QZ_WS_ERROR_ABORTED;
  return w;
}

// Returns the position just after the blank line that ends the response head, or null. The bound i
// + 4 <= fill keeps the comparison inside the received bytes, and a fill below 4 finds nothing.
const uint8_t* findHeadEnd(const char* buf, uint32_t from, uint32_t fill) {
  for (uint32_t i = from; i + 4 <= fill; ++i) {
    if (std::memcmp(buf + i, "\r\n\r\n", 4) == 0) return reinterpret_cast<const uint8_t*>(buf + i + 4);
  }
  return nullptr;
}

// Sends a close frame with a status code at once (after a protocol error); best effort.
void sendCloseNow(TejQzWebSocketConnection* c, uint16_t code) {
  // The status code goes out high byte first, as the websocket protocol wants: 1002 is 0x03EA and
  // becomes 0x03, 0xEA.
  const uint8_t payload[2] = {static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code)};
  uint8_t frame[kFrameHeaderMax + sizeof payload];
  uint32_t length = 0;
  UtilMsgComposer composer;
  if (composer.CreateFrame(c->net, frame, sizeof frame, OPCODE_CLOSE, payload, sizeof payload, &length) == 0) {
    SendFrame(c, frame, length);
  }
}

}  // namespace

// Initialises the whole chain from this handler on. The later handlers are initialised even when
// this one fails, and an error from them takes precedence over this one's own. Positive results
// become 0.
int32_t HandlerBase::Init(void* context) {
  m_context = context;  // a handler's own init may use its connection
  const int32_t own = init();
  const int32_t rest = next != nullptr ? next->Init(context) : 0;
  if (rest < 0) return rest;
  return own < 0 ? own : 0;
}

// ---- Connect sequence -----------------------------------------------------------------------------

int32_t HandlerResolver::Visit(AcceptorConnection* a, int) {
  ConnectionRef c(a->GetConnection());
  if (c.result() < 0) return c.result();
  int32_t r = c->net->ResolverCreate();
  if (r < 0) return r;
  r = c->net->ResolverNtoa(c->host, c->resolverTimeout, c->resolverRetry);
  c->net->ResolverDestroy();
  return r < 0 ? r : 1;
}

int32_t HandlerConnect::Visit(AcceptorConnection* a, int) {
  ConnectionRef c(a->GetConnection());
  if (c.result() < 0) return c.result();
  // Blocking mode makes Connect finish or fail before the handshake handler is visited. That
  // handler switches to non-blocking once its request is sent.
  c->net->SetNonBlocking(0);
  int32_t r = c->net->CreateSocket();
  // Certificates are always verified (the record's flag is not consulted).
  if (r >= 0) r = c->net->Connect(c->host, c->param.port, c->param.scheme, 1);
  if (r < 0) {
    // Close also runs when CreateSocket itself failed, so both failures leave through the same
    // path.
    c->net->Close();
    return r;
  }
  return next != nullptr ? next->Visit(a, r) : TEJ_QZ_WS_ERROR_STATE;
}

int32_t HandlerHandshake::Visit(AcceptorConnection* a, int) {
  ConnectionRef c(a->GetConnection());
  if (c.result() < 0) return c.result();
  UtilHttp* http = c->http;
  // Each attempt gets a new key before the request is built. CheckHandshakeSuccessful later
  // computes the expected accept value from that same key, so it must not change in between.
  int32_t r = http->UpdateKey();
  if (r < 0) return r;
  // The request starts as an empty string because the UtilHttp calls append at its terminator.
  // Request line and headers together must fit 2048 bytes with the NUL, otherwise building fails
  // and nothing is sent.
  char request[kResponseBufferSize] = {};
  r = http->StartCreateRequestHeader(c->host, c->path, c->origin[0] ? c->origin : nullptr,
                                     c->subprotocol[0] ? c->subprotocol : nullptr, request, sizeof request);
  for (int i = 0; r >= 0 && i < c->headerCount; ++i) {
    r = http->AddRequestHeader(c->headerNames[i], c->headerValues[i], request, sizeof request);
  }
  if (r >= 0) r = http->FinishCreateRequestHeader(request, sizeof request);
  if (r < 0) return r;

  r = SendFrame(c.get(), reinterpret_cast<const uint8_t*>(request), static_cast<uint32_t>(std::strlen(request)));
  if (r < 0) return r;

  // The socket waits for the response without blocking, so the read has a time limit and
  // an abort ends it.
  c->net->SetNonBlocking(1);
  const int32_t set = createSocketSet(c.get(), "TejQzWsHandshake", kEpollIn | kEpollCondition, true);
  if (set < 0) return set;
  // Catches an abort raised before the set was stored. The loop below looks at the abort flag only
  // after a wait has returned, and without a handshake time-out that wait has no limit.
  if (IsConnectionAborted(c.get())) {
    destroySocketSet(c.get(), true);
    return TEJ_QZ_WS_ERROR_ABORTED;
  }
  const uint64_t deadline =
      c->handshakeTimeout > 0 ? nowUs("QzWsHdrShake") + static_cast<uint64_t>(c->handshakeTimeout) : 0;

  // The buffer must be all zero before filling: the header parser measures it with strlen, and
  // ResponseRoom leaves the last byte as terminator.
  http->ClearResponse();
  char* buf = http->ResponseBuffer();
  const uint32_t room = http->ResponseRoom();
  uint32_t fill = 0;
  while (r >= 0) {
    // Reads of at most a chunk: what follows the head always fits the stream and the chunk.
    const uint32_t want = room - fill < c->recvChunkSize ? room - fill : c->recvChunkSize;
    const int32_t n = c->net->Recv(buf + fill, want);
    if (n > 0) {
      // The search restarts three bytes back because the blank line may be split between two
      // reads. With 100 bytes held that end in CR LF CR, a read of one LF searches from 97 and
      // finds the end at 101.
      const uint32_t from = fill >= 3 ? fill - 3 : 0;
      fill += static_cast<uint32_t>(n);
      if (const uint8_t* end = findHeadEnd(buf, from, fill)) {
        // Frames that came with the response belong to the stream; what it cannot take yet
        // waits in the receive chunk.
        const uint32_t head = static_cast<uint32_t>(reinterpret_cast<const char*>(end) - buf);
        // With 600 bytes read and a head of 560, extra is 40. A stream with room for 30 takes 30
        // and the other 10 go to the receive chunk.
        const uint32_t extra = fill - head;
        const uint32_t take = extra < c->stream->Room() ? extra : c->stream->Room();
        // ReceivedData reports an error for an empty chunk, so it is skipped when nothing followed
        // the head.
        if (take > 0) r = c->stream->ReceivedData(end, take);
        std::memcpy(c->recvChunk, end + take, extra - take);
        // Fill above used tells HandlerReceive that bytes are waiting, and it then hands on
        // without reading the socket.
        c->recvChunkFill = static_cast<int32_t>(extra - take);
        c->recvChunkUsed = 0;
        // Frame bytes are wiped from the response buffer so that the header parser's strlen stops
        // at the end of the head.
        std::memset(buf + head, 0, extra);
        break;
      }
      if (fill == room) r = TEJ_QZ_WS_ERROR_HANDSHAKE;  // the response head does not fit
      continue;
    }
    if (n == 0) {
      r = closedResult(c.get());
    } else if (!IsWouldBlock(n)) {
      r = n;
    } else {
      TejNetEpollEvent ev;
      // After an event the loop simply reads again. The kind of event is not examined, since the
      // next Recv tells data, closing and errors apart.
      const int32_t w = waitSet(c.get(), set, deadline, &ev);
      if (w < 0) r = w;
      if (w == 0) r = TEJ_QZ_WS_ERROR_HANDSHAKE_TIMEOUT;
    }
  }
  // The set must go on success as well: HandlerReceive::start puts its own set into the same
  // receive slot without destroying an earlier one.
  destroySocketSet(c.get(), true);
  if (r < 0) return r;
  r = http->CheckHandshakeSuccessful();
  return r < 0 ? r : 0;
}

// ---- Receive path --------------------------------------------------------------------------------

void HandlerReceive::start() {
  ConnectionRef c(m_context);
  if (c.result() < 0) return;
  c->net->SetNonBlocking(1);
  // 0x10019 is kEpollIn together with kEpollCondition. The result is not passed on; a visit that
  // finds no set in the slot returns TEJ_QZ_WS_ERROR_STATE.
  createSocketSet(c.get(), "TejQzWsReceive", 0x10019, true);
}

void HandlerReceive::stop() {
  ConnectionRef c(m_context);
  if (c.result() < 0) return;
  destroySocketSet(c.get(), true);
}

// Performs at most one read or one wait per call. Bytes already held come first, then bytes
// decrypted by TLS, then the socket. Zero handed on means no new bytes, and the parser works with
// what is already buffered.
int32_t HandlerReceive::Visit(AcceptorConnection* a, int) {
  ConnectionRef c(a->GetConnection());
  if (c.result() < 0) return c.result();
  if (c->recvChunk == nullptr || c->recvChunkSize == 0) return TEJ_QZ_WS_ERROR_NO_MEMORY;
  auto handOn = [&](int32_t n) { return next != nullptr ? next->Visit(a, n) : TEJ_QZ_WS_ERROR_STATE; };
  // A frame that is already whole in the buffer, or read bytes the buffer could not take
  // yet, need no read.
  if (c->stream->HasWholeFrame() || c->recvChunkUsed < c->recvChunkFill) return handOn(0);
  // Reached only when the parser has used up the chunk, so resetting both counters loses no bytes.
  c->recvChunkFill = 0;
  c->recvChunkUsed = 0;
  if (IsConnectionAborted(c.get())) return TEJ_QZ_WS_ERROR_ABORTED;

  auto deliver = [&](int32_t n) -> int32_t {
    if (n == 0) return closedResult(c.get());
    if (n < 0) return n;
    c->recvChunkFill = n;
    return handOn(n);
  };
  // Bytes the TLS layer already decrypted do not make the socket readable: they are read
  // without waiting.
  if (c->net->Pending() > 0) return deliver(c->net->Recv(c->recvChunk, c->recvChunkSize));

  uint64_t deadline = 0;
  const int64_t interval = c->param.pingInterval;
  if (interval > 0) {
    const uint64_t now = nowUs("QzWsHdrRecv");
    // The first wait starts the ping clock instead of sending a ping at once. With an interval of
    // 30 s and the last ping at 100 s, the deadline is 130 s, and a visit at 125 s waits at most 5
    // s.
    if (c->lastPingTime == 0) c->lastPingTime = now;
    deadline = c->lastPingTime + static_cast<uint64_t>(interval);
  }
  const int32_t set = GetEpollId(c.get(), true);
  if (set <= 0) return TEJ_QZ_WS_ERROR_STATE;
  TejNetEpollEvent ev;
  const int32_t w = waitSet(c.get(), set, deadline, &ev);
  if (w < 0) return w;
  if (w == 0) {
    if (interval <= 0) return TEJ_QZ_WS_ERROR_NO_STATE;
    // A ping is due; the previous one must have been answered by now.
    if (c->pingOutstanding) return TEJ_QZ_WS_ERROR_PONG_TIMEOUT;
    const uint8_t payload = 'a';
    const int32_t r = c->stateContext->CreatePingCommand(&payload, 1);
    if (r < 0) return r;
    // Set only after the ping command was created. Any pong clears it in HandlerMsgParse, whatever
    // its payload. If it is still set when the next interval ends, the connection fails with the
    // pong time-out.
    c->pingOutstanding = 1;
    c->lastPingTime = nowUs("QzWsHdrRecv");
    return handOn(r);
  }
  if (ev.events & kEpollCondition) return closedResult(c.get());
  if (ev.events & kEpollIn) {
    const int32_t n = c->net->Recv(c->recvChunk, c->recvChunkSize);
    // A TLS socket can be readable before a whole record has arrived. Returning 1 has the same
    // meaning as the parser's need for more bytes, so the caller can visit again.
    if (IsWouldBlock(n)) return 1;
    return deliver(n);
  }
  return TEJ_QZ_WS_ERROR_NO_STATE;
}

// Takes one event out of the stream per visit. The result is 0 once a message or close frame was
// delivered, 1 when more visits are needed, and negative on failure.
int32_t HandlerMsgParse::Visit(AcceptorConnection* a, int n) {
  ConnectionRef c(a->GetConnection());
  if (c.result() < 0) return c.result();
  auto handOn = [&](int32_t v) {
    const int32_t r = next != nullptr ? next->Visit(a, v) : v;
    // A delivered message wins over the result of the later handlers, so their failure does not
    // hide data already copied to the receiver.
    return c->messageComplete ? 0 : r;
  };
  if (n < 0) return n;
  // The read bytes go to the stream as far as it has room; the rest waits in the chunk
  // until a delivered message makes room (a read may hold the end of one message and the
  // start of the next).
  const uint32_t left = static_cast<uint32_t>(c->recvChunkFill - c->recvChunkUsed);
  // With 1024 bytes in the chunk and room for 1000, 1000 move now and 24 stay. HandlerReceive sees
  // used 1000 below fill 1024 and visits again without a read.
  const uint32_t take = left < c->stream->Room() ? left : c->stream->Room();
  if (take > 0) {
    const int32_t r = c->stream->ReceivedData(c->recvChunk + c->recvChunkUsed, take);
    if (r < 0) return r;
    c->recvChunkUsed += static_cast<int32_t>(take);
  }
  CtrlFrame ctrl;
  TejQzWebSocketMessageType type = 0;
  uint32_t length = 0;
  const int32_t r = c->stream->ReadFrame(&ctrl, c->recvCapacity, c->recvBuffer, &type, &length);
  // Only a protocol error is answered with a close frame. The error is returned whether or not
  // that frame could be sent.
  if (r == TEJ_QZ_WS_ERROR_PROTOCOL) sendCloseNow(c.get(), kCloseProtocolError);
  if (r < 0) return r;
  if (r == UtilStream::kNeedMore) {
    // Read bytes still wait while the buffer is full: the message can never fit it.
    if (c->recvChunkUsed < c->recvChunkFill && c->stream->Room() == 0) return TEJ_QZ_WS_ERROR_NO_MEMORY;
    return handOn(1);
  }
  if (r == UtilStream::kMessage) {
    *c->recvType = type;
    *c->recvLength = length;
    c->messageComplete = 1;
    return handOn(0);
  }
  switch (ctrl.opcode) {
    case OPCODE_PONG:
      c->pingOutstanding = 0;
      // The pong ends here without visiting next, and 1 asks the caller to go on receiving.
      return 1;
    case OPCODE_PING: {
      // The protocol requires a pong to carry the payload of its ping, so payload and length are
      // passed on unchanged.
      const int32_t q = c->stateContext->CreatePongCommand(ctrl.payload, ctrl.length);
      if (q < 0) return q;
      return handOn(1);
    }
    case OPCODE_CLOSE:
      *c->recvType = TEJ_QZ_WEBSOCKET_MESSAGE_CLOSE;
      if (ctrl.length > c->recvCapacity) return TEJ_QZ_WS_ERROR_NO_MEMORY;
      // A close frame is delivered like a message, with its raw payload of status code and reason.
      // An empty payload gives length 0.
      if (ctrl.length > 0) std::memcpy(c->recvBuffer, ctrl.payload, ctrl.length);
      *c->recvLength = ctrl.length;
      c->messageComplete = 1;
      return handOn(0);
    default:
      return TEJ_QZ_WS_ERROR_PROTOCOL;
  }
}

// ---- Send path -------------------------------------------------------------------------------------

int32_t createCtrlFrame(TejQzWebSocketConnection* c, UtilMsgComposer* composer, AcceptorCommandBase* a, Opcode opcode) {
  const uint8_t* payload = nullptr;
  uint32_t n = 0;
  int32_t r = a->GetPayloadData(&payload, &n);
  if (r < 0) return r;
  r = a->AllocateSendBuffer(&c->allocator, UtilMsgComposer::CalcSendSize(n));
  if (r < 0) return r;
  uint8_t* buf = nullptr;
  uint32_t size = 0;
  a->GetBuffer(&buf, &size);
  if (buf == nullptr) return TEJ_QZ_WS_ERROR_NO_MEMORY;
  uint32_t frameLength = 0;
  r = composer->CreateFrame(c->net, buf, size, opcode, payload, n, &frameLength);
  if (r < 0) return r;
  a->SetFrameLength(frameLength);
  return 0;
}

int32_t SendFrame(TejQzWebSocketConnection* c, const uint8_t* frame, uint32_t length) {
  // Held for the whole frame, waits included, because bytes of another frame in between would be
  // read as part of this one. Callers must not already hold it.
  c->sendMutex->Lock();
  uint32_t off = 0;
  uint64_t deadline = 0;
  // Success returns the full length. After a failure part of the frame may already be on the wire,
  // so no further frame can follow on this connection.
  int32_t result = static_cast<int32_t>(length);
  while (off < length) {
    if (IsConnectionAborted(c)) {
      result = TEJ_QZ_WS_ERROR_ABORTED;
      break;
    }
    const int32_t n = c->net->Send(frame + off, length - off);
    if (n > 0) {
      off += static_cast<uint32_t>(n);
      continue;
    }
    if (n == 0 || !IsWouldBlock(n)) {
      result = n == 0 ? TEJ_QZ_WS_ERROR_CLOSED : n;
      break;
    }
    // No room: wait until the socket is writable, within the send time-out.
    const int32_t set = GetEpollId(c, false);
    if (set <= 0) {
      // Without a send set there is nothing to wait on, so the would-block code itself is
      // returned.
      result = n;
      break;
    }
    // The deadline is set at the first wait and then kept, so the time-out covers the rest of the
    // frame and partial progress does not extend it.
    if (deadline == 0 && c->sendTimeout > 0) deadline = nowUs("QzWsHdrSend") + static_cast<uint64_t>(c->sendTimeout);
    TejNetEpollEvent ev;
    const int32_t w = waitSet(c, set, deadline, &ev);
    if (w < 0) {
      result = w;
      break;
    }
    if (w == 0) {
      result = c->sendTimeout > 0 ? TEJ_QZ_WS_ERROR_SEND_TIMEOUT : TEJ_QZ_WS_ERROR_NO_STATE;
      break;
    }
    if (ev.events & kEpollCondition) {
      result = closedResult(c);
      break;
    }
  }
  c->sendMutex->Unlock();
  return result;
}

int32_t HandlerMsgCompose::compose(AcceptorCommandBase* a, Opcode opcode, int) {
  ConnectionRef c(a->GetUser());
  if (c.result() < 0) return c.result();
  int32_t r = createCtrlFrame(c.get(), &m_composer, a, opcode);
  if (r >= 0 && next != nullptr) {
    // Visit is chosen by the command's static type, so the base pointer is cast back to the type
    // that matches the opcode.
    if (opcode == OPCODE_PING) r = next->Visit(static_cast<AcceptorCommandPing*>(a), 0);
    if (opcode == OPCODE_PONG) r = next->Visit(static_cast<AcceptorCommandPong*>(a), 0);
    if (opcode == OPCODE_CLOSE) r = next->Visit(static_cast<AcceptorCommandClose*>(a), 0);
  }
  // The buffer is released on every path past the look-up, and only after next has returned,
  // because HandlerSend writes from it.
  a->ClearSendBuffer(&c->allocator);
  return r < 0 ? r : 0;
}

int32_t HandlerMsgCompose::Visit(AcceptorCommandPing* a, int r) { return compose(a, OPCODE_PING, r); }
int32_t HandlerMsgCompose::Visit(AcceptorCommandPong* a, int r) { return compose(a, OPCODE_PONG, r); }
int32_t HandlerMsgCompose::Visit(AcceptorCommandClose* a, int r) { return compose(a, OPCODE_CLOSE, r); }

int32_t HandlerSend::init() {
  ConnectionRef c(m_context);
  if (c.result() < 0) return c.result();
  // The lock belongs to the connection and may already exist from another state's chain. Replacing
  // it would let two senders write at once.
  if (c->sendMutex != nullptr) return 0;
  auto* m = new (c->allocator) tej::qz::Mutex();
  if (m == nullptr) return TEJ_QZ_WS_ERROR_NO_MEMORY;
  // The lock is stored in the connection only after its Init succeeded, so SendFrame does not meet
  // an unusable one.
  if (const int32_t r = m->Init("TejQzWsSend", 0); r < 0) {
    delete m;
    return r;
  }
  c->sendMutex = m;
  return 0;
}

void HandlerSend::start() {
  ConnectionRef c(m_context);
  if (c.result() < 0) return;
  c->net->SetNonBlocking(1);
  c->sendMutex->Lock();
  // 0x1001a is kEpollOut together with kEpollCondition. Creating the set under the send lock keeps
  // the slot from changing during a SendFrame.
  createSocketSet(c.get(), "TejQzWsSend", 0x1001a, false);
  c->sendMutex->Unlock();
}

void HandlerSend::stop() {
  ConnectionRef c(m_context);
  if (c.result() < 0) return;
  // Waits for a SendFrame in progress, so the set is not destroyed while that call waits on it.
  c->sendMutex->Lock();
  destroySocketSet(c.get(), false);
  c->sendMutex->Unlock();
}

int32_t HandlerSend::send(AcceptorCommandBase* a, int, TejQzWebSocketConnection* c) {
  uint8_t* buf = nullptr;
  uint32_t size = 0;
  a->GetBuffer(&buf, &size);
  // Control commands must have been framed by HandlerMsgCompose earlier in the chain. Without a
  // buffer or frame length there is nothing to write.
  if (buf == nullptr || a->GetFrameLength() == 0) return TEJ_QZ_WS_ERROR_NO_STATE;
  return SendFrame(c, buf, a->GetFrameLength());
}

int32_t HandlerSend::createFrame(AcceptorCommandBase* a, int, TejQzWebSocketConnection* c, Opcode opcode) {
  return createCtrlFrame(c, &m_composer, a, opcode);
}

int32_t HandlerSend::Visit(AcceptorCommandPing* a, int r) {
  ConnectionRef c(a->GetUser());
  if (c.result() < 0) return c.result();
  const int32_t s = send(a, r, c.get());
  return next != nullptr ? next->Visit(a, s) : s;
}

int32_t HandlerSend::Visit(AcceptorCommandPong* a, int r) {
  ConnectionRef c(a->GetUser());
  if (c.result() < 0) return c.result();
  const int32_t s = send(a, r, c.get());
  return next != nullptr ? next->Visit(a, s) : s;
}

int32_t HandlerSend::Visit(AcceptorCommandClose* a, int r) {
  ConnectionRef c(a->GetUser());
  if (c.result() < 0) return c.result();
  const int32_t s = send(a, r, c.get());
  return next != nullptr ? next->Visit(a, s) : s;
}

// Frames, sends and frees in one call, unlike control commands, which arrive already framed. The
// result is the frame length including header and mask, so a 5-byte text returns 11.
int32_t HandlerSend::sendData(AcceptorCommandBase* a, int r, Opcode opcode) {
  ConnectionRef c(a->GetUser());
  if (c.result() < 0) return c.result();
  int32_t s = createFrame(a, r, c.get(), opcode);
  if (s >= 0) s = send(a, r, c.get());
  a->ClearSendBuffer(&c->allocator);
  return s;
}

int32_t HandlerSend::Visit(AcceptorCommandDataMsg* a, int r) {
  const int32_t s = sendData(a, r, OPCODE_BINARY);
  // The next handler is visited even when sending failed and receives the negative code as its
  // argument.
  return next != nullptr ? next->Visit(a, s) : s;
}

int32_t HandlerSend::Visit(AcceptorCommandTextMsg* a, int r) {
  const int32_t s = sendData(a, r, OPCODE_TEXT);
  return next != nullptr ? next->Visit(a, s) : s;
}

}  // namespace TejQzWebSocket
