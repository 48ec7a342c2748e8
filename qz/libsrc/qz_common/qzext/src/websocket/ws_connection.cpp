// The websocket client's C interface: the connection record, its look-up and release by
// reference count, its abort, the extra handshake headers and the calls that hand each
// operation to the state machine.
#include <cstring>
#include <new>

#include "qzext/qz_errors.h"
#include "ws_internal.h"

using namespace TejQzWebSocket;

namespace {

using Conn = TejQzWebSocketConnection;


// A text that may go into a header line: no line breaks or other control characters.
bool isLineSafe(const char* s, size_t n) {
  // The cast to unsigned char matters where char is signed: a byte such as 0xC3 would otherwise
  // read as a negative number, fall below 0x20 and be refused. As it is, bytes from 0x80 up pass,
  // and so does a tab.
  for (size_t i = 0; i < n; ++i) {
    const unsigned char ch = static_cast<unsigned char>(s[i]);
    if (ch < 0x20 && ch != '\t') return false;
    if (ch == 0x7f) return false;
  }
  return true;
}

// Host and path must fit their fields whole and must not carry blanks or line breaks.
bool isToken(const char* s, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const unsigned char ch = static_cast<unsigned char>(s[i]);
    // A blank is 0x20, so this one comparison covers it together with the control characters. An
    // empty text passes; callers that need at least one character test for that themselves.
    if (ch <= 0x20 || ch == 0x7f) return false;
  }
  return true;
}

// Copies text (at most max characters) into dst of max + 1 bytes; false when it is longer.
bool copyWhole(char* dst, const char* text, size_t max, bool token) {
  // Looking at max + 1 characters is enough to tell a text that fits from one that is too long.
  // With max 4, "abcd" gives 4 and is copied with its terminator into 5 bytes, while "abcde" gives
  // 5 and is refused with dst untouched.
  const size_t n = strnlen(text, max + 1);
  if (n > max) return false;
  if (token ? !isToken(text, n) : !isLineSafe(text, n)) return false;
  std::memcpy(dst, text, n);
  dst[n] = '\0';
  return true;
}

// Makes a terminated copy on the connection's allocator, to be given back through freeText. The
// source needs no terminator, since n bounds the copy. Null means the allocation failed.
char* copyText(Conn* c, const char* text, size_t n) {
  auto* p = static_cast<char*>(c->allocator.malloc(n + 1, c->allocator.user));
  if (p == nullptr) return nullptr;
  std::memcpy(p, text, n);
  p[n] = '\0';
  return p;
}

// Accepts null, so an error path can hand over both halves of a header pair without asking which
// allocation failed.
void freeText(Conn* c, char* p) {
  if (p != nullptr) c->allocator.free(p, c->allocator.user);
}

// Takes down everything the record owns, in the reverse order of making, and frees it.
void destroyRecord(Conn* c) {
  // Each step here tolerates a part that is absent, because _tejQzWebSocketCreateConnection also
  // calls this on a record it has built only in part.
  _tejQzWebSocketFreeReqHeaders(c);
  if (c->recvChunk != nullptr) c->allocator.free(c->recvChunk, c->allocator.user);
  c->recvChunk = nullptr;
  // Term gives the stream's buffer back through the allocator inside the record, so it has to run
  // while the record still exists.
  if (c->stream != nullptr) {
    c->stream->Term();
    delete c->stream;
  }
  delete c->http;
  // The epoll sets are destroyed through net, so this must happen before net is terminated and
  // deleted. An id of 0 or less means there is no set.
  if (c->net != nullptr) {
    for (int32_t* id : {&c->recvEpollId, &c->sendEpollId}) {
      if (*id > 0) c->net->EpollDestroy(*id);
      *id = 0;
    }
    c->net->Term();
  }
  delete c->netImpl;
  delete c->net;
  delete c->stateContext;
  delete c->sendMutex;
  delete c->mutex;
  // The free function and its user pointer are read out first, because the record that holds them
  // is the very block being released.
  void (*release)(void*, void*) = c->allocator.free;
  void* user = c->allocator.user;
  release(c, user);
}

// Shared by abort and cancel: a cancel sets both flags, a plain abort leaves cancelled alone. The
// reference from the look-up keeps the record alive until the calls on net are done.
int32_t abortConnection(void* handle, bool cancel) {
  Conn* c = nullptr;
  int32_t r = _tejQzWebSocketGetConnection(handle, &c);
  if (r < 0) return r;
  {
    // SetEpollId takes the same lock, so no set is missed: an id stored earlier is aborted here,
    // and one stored later finds aborted already set and is aborted there.
    Locked l(c->mutex);
    c->aborted = 1;
    if (cancel) c->cancelled = 1;
    r = c->net->Abort();
    if (c->recvEpollId > 0) r = c->net->EpollAbort(c->recvEpollId);
    if (c->sendEpollId > 0) r = c->net->EpollAbort(c->sendEpollId);
  }
  _tejQzWebSocketDecrementConnectionRef(c);
  return r;
}

// Runs op on the looked-up connection and releases it on every path.
template <typename Op>
int32_t withConnection(void* handle, Op op) {
  // This reference keeps a concurrent close from freeing the record while op runs; if a close came
  // in between, the decrement below completes it. The mutex is not held during op, so op may lock
  // it itself.
  Conn* c = nullptr;
  const int32_t r = _tejQzWebSocketGetConnection(handle, &c);
  if (r < 0) return r;
  const int32_t result = op(c);
  _tejQzWebSocketDecrementConnectionRef(c);
  return result;
}

// Creates a command on the connection's allocator, sets it up and runs it through send.
template <typename Cmd, typename Arg, typename Send>
int32_t runCommand(void* handle, Arg data, uint32_t length, Send send) {
  // The command lives for this one call, so whatever send hands it to must not keep the pointer. A
  // failing SetParam skips send but still reaches the delete.
  return withConnection(handle, [&](Conn* c) -> int32_t {
    if (c->stateContext == nullptr) return TEJ_QZ_WS_ERROR_NO_STATE;
    Cmd* cmd = new (c->allocator) Cmd(handle);
    if (cmd == nullptr) return TEJ_QZ_WS_ERROR_NO_MEMORY;
    int32_t r = cmd->SetParam(data, length);
    if (r >= 0) r = send(c->stateContext, cmd);
    delete cmd;
    return r;
  });
}

}  // namespace

// Works in two stages: arguments and texts are checked on the stack first, so bad input costs no
// allocation, then the record and its parts are made one by one, with fail undoing what exists.
// The new record starts with refCount 0; it stays alive because destroyed is 0, not because
// someone holds a reference. On any failure after the first check, out holds null.
extern "C" int32_t _tejQzWebSocketCreateConnection(const TejQzWebSocketOpenParam* param, void** out) {
  if (param == nullptr || out == nullptr) return TEJ_QZ_WS_ERROR_INVALID;
  *out = nullptr;
  if (param->malloc == nullptr || param->free == nullptr || param->host == nullptr || param->path == nullptr) {
    return TEJ_QZ_WS_ERROR_INVALID;
  }
  if (param->port <= 0 || param->port > 0xffff) return TEJ_QZ_WS_ERROR_INVALID;
  // Texts that do not fit are refused, never cut.
  char host[TEJ_QZ_WEBSOCKET_HOST_MAX + 1];
  char path[TEJ_QZ_WEBSOCKET_PATH_MAX + 1];
  // Origin and subprotocol are optional. When the caller passes null the copy is skipped, and this
  // zero fill leaves an empty text to store.
  char origin[TEJ_QZ_WEBSOCKET_ORIGIN_MAX + 1] = {};
  char protocol[TEJ_QZ_WEBSOCKET_PROTOCOL_MAX + 1] = {};
  // An empty host is refused, an empty path is not. Host and path may hold no blanks, while origin
  // and subprotocol may.
  if (!copyWhole(host, param->host, TEJ_QZ_WEBSOCKET_HOST_MAX, true) || host[0] == '\0' ||
      !copyWhole(path, param->path, TEJ_QZ_WEBSOCKET_PATH_MAX, true) ||
      (param->origin && !copyWhole(origin, param->origin, TEJ_QZ_WEBSOCKET_ORIGIN_MAX, false)) ||
      (param->subprotocol && !copyWhole(protocol, param->subprotocol, TEJ_QZ_WEBSOCKET_PROTOCOL_MAX, false))) {
    return TEJ_QZ_WS_ERROR_INVALID;
  }
  auto* c = static_cast<Conn*>(param->malloc(sizeof(Conn), param->user));
  if (c == nullptr) return TEJ_QZ_WS_ERROR_NO_MEMORY;
  // Zeroing the record is what lets destroyRecord run at any later step: parts not yet made are
  // null, and the header count and both epoll ids are 0.
  std::memset(static_cast<void*>(c), 0, sizeof *c);
  c->param = *param;
  // These strings belong to the caller and may be gone after this call, so the copied parameters
  // drop the pointers and the record's own arrays hold the texts.
  c->param.host = c->param.path = c->param.origin = c->param.subprotocol = nullptr;
  c->allocator = TejQzAllocator{param->malloc, param->realloc, param->free, param->user};
  std::memcpy(c->host, host, sizeof host);
  std::memcpy(c->path, path, sizeof path);
  std::memcpy(c->origin, origin, sizeof origin);
  std::memcpy(c->subprotocol, protocol, sizeof protocol);
  c->handshakeTimeout = TEJ_QZ_WEBSOCKET_HANDSHAKE_TIMEOUT_DEFAULT;

  int32_t r = TEJ_QZ_WS_ERROR_NO_MEMORY;
  // Releases the partly built record and passes the code through, so each step below can give up
  // with a single return. Nothing may touch the record after it.
  auto fail = [&](int32_t code) {
    destroyRecord(c);
    return code;
  };
  c->mutex = new (c->allocator) tej::qz::Mutex();
  if (c->mutex == nullptr) return fail(TEJ_QZ_WS_ERROR_NO_MEMORY);
  if ((r = c->mutex->Init("TejQzWebSocketConnection", 0)) < 0) return fail(r);
  c->netImpl = new (c->allocator) NetImplTavel();
  if (c->netImpl == nullptr) return fail(TEJ_QZ_WS_ERROR_NO_MEMORY);
  // Net is built on netImpl, and the stream further down is given net, which fixes the order of
  // these steps.
  c->net = new (c->allocator) Net(c->netImpl);
  if (c->net == nullptr) return fail(TEJ_QZ_WS_ERROR_NO_MEMORY);
  if ((r = c->net->Init(param->resolverMemoryId, param->tlsContextId)) < 0) return fail(r);
  c->http = new (c->allocator) UtilHttp();
  if (c->http == nullptr) return fail(TEJ_QZ_WS_ERROR_NO_MEMORY);
  c->stream = new (c->allocator) UtilStream(&c->allocator, param->recvBufferSize, c->net);
  if (c->stream == nullptr) return fail(TEJ_QZ_WS_ERROR_NO_MEMORY);
  if ((r = c->stream->Init()) < 0) return fail(r);
  c->recvChunk = static_cast<uint8_t*>(c->allocator.malloc(kRecvChunkSize, c->allocator.user));
  if (c->recvChunk == nullptr) return fail(TEJ_QZ_WS_ERROR_NO_MEMORY);
  c->recvChunkSize = kRecvChunkSize;
  // The state machine comes last: entering its first state may use every part above.
  c->stateContext = new (c->allocator) StateContext(&c->allocator);
  if (c->stateContext == nullptr) return fail(TEJ_QZ_WS_ERROR_NO_MEMORY);
  if ((r = c->stateContext->Init(c)) < 0) return fail(r);
  *out = c;
  return 0;
}

namespace TejQzWebSocket {

int32_t GetEpollId(TejQzWebSocketConnection* c, bool receive) {
  Locked l(c->mutex);
  return receive ? c->recvEpollId : c->sendEpollId;
}

void SetEpollId(TejQzWebSocketConnection* c, bool receive, int32_t id) {
  Locked l(c->mutex);
  (receive ? c->recvEpollId : c->sendEpollId) = id;
  // A set made after an abort is woken at once.
  if (id > 0 && c->aborted) c->net->EpollAbort(id);
}

bool IsConnectionAborted(TejQzWebSocketConnection* c) {
  Locked l(c->mutex);
  return c->aborted != 0;
}

}  // namespace TejQzWebSocket

extern "C" {

// Takes one reference under the lock. Each success needs a matching
// _tejQzWebSocketDecrementConnectionRef; a missed one keeps the record from being freed after a
// close.
int32_t _tejQzWebSocketGetConnection(void* handle, TejQzWebSocketConnection** out) {
  if (handle == nullptr || out == nullptr) return TEJ_QZ_WS_ERROR_INVALID;
  auto* c = static_cast<Conn*>(handle);
  Locked l(c->mutex);
  ++c->refCount;
  *out = c;
  return 0;
}

// Frees the record when no reference is left and a close has been asked for. If a receive holds
// one reference and a close comes in, the count goes to 2, the close sets destroyed and drops it
// to 1, and the receive's own release reaches 0 and frees. With destroyed still 0, a count of 0 is
// just the idle state.
int32_t _tejQzWebSocketDecrementConnectionRef(TejQzWebSocketConnection* c) {
  if (c == nullptr) return TEJ_QZ_WS_ERROR_INVALID;
  bool last = false;
  {
    Locked l(c->mutex);
    if (c->refCount > 0) --c->refCount;
    last = c->refCount == 0 && c->destroyed;
  }
  // This has to wait until the block above has released the lock, because destroyRecord deletes
  // the mutex. The decision itself was made under the lock.
  if (last) destroyRecord(c);
  return 0;
}

int32_t _TejQzWebSocketConnectionAbort(void* handle) { return abortConnection(handle, false); }
int32_t _TejQzWebSocketConnectionCancel(void* handle) { return abortConnection(handle, true); }

int32_t _TejQzWebSocketConnectionIsAborted(void* handle, int* out) {
  if (out == nullptr) return TEJ_QZ_WS_ERROR_INVALID;
  return withConnection(handle, [&](Conn* c) {
    Locked l(c->mutex);
    *out = c->aborted;
    return 0;
  });
}

int32_t _TejQzWebSocketConnectionIsCanceled(void* handle, int* out) {
  if (out == nullptr) return TEJ_QZ_WS_ERROR_INVALID;
  return withConnection(handle, [&](Conn* c) {
    Locked l(c->mutex);
    *out = c->cancelled;
    return 0;
  });
}

int32_t _TejQzWebSocketConnectionCheckAbortAndCanceled(void* handle) {
  return withConnection(handle, [&](Conn* c) {
    Locked l(c->mutex);
    return (c->aborted || c->cancelled) ? TEJ_QZ_WS_RESULT_ABORTED_OR_CANCELLED : 0;
  });
}

int32_t _TejQzWebSocketConnectionReturnAbortOrCancel(int32_t result, void* handle) {
  // A negative outcome of the check, a failed look-up included, takes the place of the result;
  // otherwise the caller's result comes back unchanged.
  const int32_t r = _TejQzWebSocketConnectionCheckAbortAndCanceled(handle);
  return r < 0 ? r : result;
}

// Takes its own reference first, so the record outlasts the abort and the marking. The final
// decrement frees it at once if no other call holds it, otherwise the last of those calls does.
// The caller must treat the handle as gone either way.
int32_t _tejQzWebSocketDestroyConnection(void* handle) {
  Conn* c = nullptr;
  const int32_t r = _tejQzWebSocketGetConnection(handle, &c);
  if (r < 0) return r;
  // Aborting before the release wakes calls that still wait on the network, so that they can
  // return and drop their references.
  abortConnection(handle, false);
  {
    Locked l(c->mutex);
    c->destroyed = 1;
  }
  _tejQzWebSocketDecrementConnectionRef(c);
  return 0;
}

int32_t _tejQzWebSocketFreeReqHeaders(TejQzWebSocketConnection* c) {
  if (c == nullptr) return TEJ_QZ_WS_ERROR_INVALID;
  // Only the first headerCount slots are in use. Since the count ends at 0, a second call finds
  // nothing to free.
  for (int i = 0; i < c->headerCount; ++i) {
    freeText(c, c->headerNames[i]);
    freeText(c, c->headerValues[i]);
    c->headerNames[i] = c->headerValues[i] = nullptr;
  }
  c->headerCount = 0;
  return 0;
}

// Replaces the whole set instead of adding to it. The old headers go as soon as the arguments and
// count are accepted, so a bad pair or a failed allocation further on leaves the connection with
// no extra headers, not with the old ones.
int32_t _tejQzWebSocketSetReqHeaders(TejQzWebSocketConnection* c, int count, char** names, char** values) {
  if (c == nullptr || names == nullptr || values == nullptr || count < 0) return TEJ_QZ_WS_ERROR_INVALID;
  if (count > TEJ_QZ_WEBSOCKET_HEADER_MAX) return TEJ_QZ_WS_ERROR_HEADERS_FULL;
  _tejQzWebSocketFreeReqHeaders(c);
  int32_t r = 0;
  for (int i = 0; i < count && r == 0; ++i) {
    const char* name = names[i];
    const char* value = values[i];
    // Null counts as length 0, so null and empty texts fail the same test below. Scanning one
    // character past the limit shows that a text is too long without measuring all of it.
    const size_t nl = name ? strnlen(name, TEJ_QZ_WEBSOCKET_HEADER_TEXT_MAX + 1) : 0;
    const size_t vl = value ? strnlen(value, TEJ_QZ_WEBSOCKET_HEADER_TEXT_MAX + 1) : 0;
    // A name may hold no blanks, a value may. Line breaks are refused in both, since one would end
    // the header line and begin another.
    if (nl == 0 || vl == 0 || nl > TEJ_QZ_WEBSOCKET_HEADER_TEXT_MAX || vl > TEJ_QZ_WEBSOCKET_HEADER_TEXT_MAX ||
        !isToken(name, nl) || !isLineSafe(value, vl)) {
      r = TEJ_QZ_WS_ERROR_INVALID;
      break;
    }
    char* n = copyText(c, name, nl);
    char* v = copyText(c, value, vl);
    if (n == nullptr || v == nullptr) {
      freeText(c, n);
      freeText(c, v);
      r = TEJ_QZ_WS_ERROR_NO_MEMORY;
      break;
    }
    c->headerNames[i] = n;
    c->headerValues[i] = v;
    // The count rises once both texts are stored, so the clean-up below meets complete pairs and
    // frees the ones taken so far.
    c->headerCount = i + 1;
  }
  if (r < 0) _tejQzWebSocketFreeReqHeaders(c);
  return r;
}

// Appends one pair and leaves the list as it was on failure. The two maxima bound the scan, so the
// texts need no terminator: "X-Id" with nameMax 10 gives length 4 if terminated, and nameMax 4
// gives the same without one.
int32_t _tejQzWebSocketAddReqHeader(TejQzWebSocketConnection* c, const char* name, uint32_t nameMax, const char* value,
                                    uint32_t valueMax) {
  if (c == nullptr) return TEJ_QZ_WS_ERROR_INVALID;
  if (c->headerCount + 1 > TEJ_QZ_WEBSOCKET_HEADER_MAX - 1) return TEJ_QZ_WS_ERROR_HEADERS_FULL;
  const size_t nl = name ? strnlen(name, nameMax) : 0;
  const size_t vl = value ? strnlen(value, valueMax) : 0;
  if (nl == 0 || vl == 0 || nl > TEJ_QZ_WEBSOCKET_HEADER_TEXT_MAX || vl > TEJ_QZ_WEBSOCKET_HEADER_TEXT_MAX ||
      !isToken(name, nl) || !isLineSafe(value, vl)) {
    return TEJ_QZ_WS_ERROR_INVALID;
  }
  char* n = copyText(c, name, nl);
  char* v = copyText(c, value, vl);
  if (n == nullptr || v == nullptr) {
    freeText(c, n);
    freeText(c, v);
    return TEJ_QZ_WS_ERROR_NO_MEMORY;
  }
  c->headerNames[c->headerCount] = n;
  c->headerValues[c->headerCount] = v;
  ++c->headerCount;
  return 0;
}

int32_t _tejQzWebSocketRemoveReqHeader(TejQzWebSocketConnection* c, const char* name, uint32_t len) {
  if (c == nullptr || name == nullptr) return TEJ_QZ_WS_ERROR_INVALID;
  for (int i = 0; i < c->headerCount; ++i) {
    if (std::strncmp(c->headerNames[i], name, len) != 0) continue;
    freeText(c, c->headerNames[i]);
    freeText(c, c->headerValues[i]);
    // Closes the gap so that slots 0 to headerCount - 1 stay filled, as the other loops expect.
    // Removing index 1 of 4 moves 2 to 1 and 3 to 2, then clears slot 3, whose pointers now live
    // in slot 2.
    for (int j = i + 1; j < c->headerCount; ++j) {
      c->headerNames[j - 1] = c->headerNames[j];
      c->headerValues[j - 1] = c->headerValues[j];
    }
    --c->headerCount;
    c->headerNames[c->headerCount] = c->headerValues[c->headerCount] = nullptr;
    return 0;
  }
  return TEJ_QZ_WS_ERROR_NO_HEADER;
}

int32_t tejQzWebSocketOpenConnection(const TejQzWebSocketOpenParam* param, void** handle) {
  return _tejQzWebSocketCreateConnection(param, handle);
}

int32_t tejQzWebSocketCloseConnection(void* handle) { return _tejQzWebSocketDestroyConnection(handle); }

int32_t tejQzWebSocketSetHttpRequestHeader(void* handle, int count, char** names, char** values) {
  if (names == nullptr || values == nullptr) return TEJ_QZ_WS_ERROR_INVALID;
  return withConnection(handle, [&](Conn* c) { return _tejQzWebSocketSetReqHeaders(c, count, names, values); });
}

int32_t tejQzWebSocketClearHttpRequestHeader(void* handle) {
  return withConnection(handle, _tejQzWebSocketFreeReqHeaders);
}

int32_t tejQzWebSocketAddHttpRequestHeader(void* handle, const char* name, uint32_t nameLen, const char* value,
                                           uint32_t valueLen) {
  if (name == nullptr || value == nullptr || nameLen == 0 || valueLen == 0) return TEJ_QZ_WS_ERROR_INVALID;
  return withConnection(handle, [&](Conn* c) { return _tejQzWebSocketAddReqHeader(c, name, nameLen, value, valueLen); });
}

int32_t tejQzWebSocketRemoveHttpRequestHeader(void* handle, const char* name, uint32_t nameLen) {
  if (name == nullptr || nameLen == 0) return TEJ_QZ_WS_ERROR_INVALID;
  return withConnection(handle, [&](Conn* c) { return _tejQzWebSocketRemoveReqHeader(c, name, nameLen); });
}

int32_t tejQzWebSocketSetTimeout(void* handle, uint32_t resolverRetry, uint32_t resolverTimeout,
                                 uint32_t handshakeTimeout, uint32_t sendTimeout) {
  return withConnection(handle, [&](Conn* c) -> int32_t {
    // All four values are checked before the first is stored, so a refused call changes nothing.
    // Anything above 0x7fffffff would not fit the signed fields.
    for (uint32_t v : {resolverRetry, resolverTimeout, handshakeTimeout, sendTimeout}) {
      if (v > 0x7fffffffu) return TEJ_QZ_WS_ERROR_INVALID;
    }
    c->resolverRetry = static_cast<int32_t>(resolverRetry);
    c->resolverTimeout = static_cast<int32_t>(resolverTimeout);
    c->handshakeTimeout = static_cast<int32_t>(handshakeTimeout);
    c->sendTimeout = static_cast<int32_t>(sendTimeout);
    return 0;
  });
}

int32_t tejQzWebSocketAbort(void* handle) { return _TejQzWebSocketConnectionAbort(handle); }

int32_t tejQzWebSocketGetHttpResponseHeader(void* handle, const char* name, const char** value, uint32_t* length) {
  return withConnection(handle, [&](Conn* c) -> int32_t {
    if (c->stateContext == nullptr) return TEJ_QZ_WS_ERROR_NO_STATE;
    return c->stateContext->GetHttpResponseHeader(handle, name, value, length);
  });
}

int32_t tejQzWebSocketConnect(void* handle) {
  return withConnection(handle, [&](Conn* c) -> int32_t {
    if (c->stateContext == nullptr) return TEJ_QZ_WS_ERROR_NO_STATE;
    return c->stateContext->Connect();
  });
}

int32_t tejQzWebSocketSendDataMessage(void* handle, const uint8_t* data, uint32_t length) {
  return runCommand<AcceptorCommandDataMsg>(handle, data, length, [](StateContext* ctx, AcceptorCommandBase* cmd) {
    return ctx->SendDataMessage(cmd);
  });
}

int32_t tejQzWebSocketSendTextMessage(void* handle, const char* text, uint32_t maxLength) {
  return runCommand<AcceptorCommandTextMsg>(handle, text, maxLength, [](StateContext* ctx, AcceptorCommandBase* cmd) {
    return ctx->SendTextMessage(cmd);
  });
}

int32_t tejQzWebSocketShutdown(void* handle) {
  // The cast makes Arg a byte pointer; a bare nullptr would be deduced as nullptr_t. A shutdown
  // from here carries no payload.
  return runCommand<AcceptorCommandClose>(handle, static_cast<const uint8_t*>(nullptr), 0,
                                          [](StateContext* ctx, AcceptorCommandBase* cmd) {
                                            return ctx->Shutdown(cmd);
                                          });
}

int32_t tejQzWebSocketRecvMessage(void* handle, uint32_t capacity, uint8_t* buffer, TejQzWebSocketMessageType* type,
                                  uint32_t* length) {
  return withConnection(handle, [&](Conn* c) -> int32_t {
    if (c->stateContext == nullptr) return TEJ_QZ_WS_ERROR_NO_STATE;
    if (buffer == nullptr || type == nullptr || length == nullptr) return TEJ_QZ_WS_ERROR_INVALID;
    *length = 0;
    // The destination is noted in the record before the state machine is entered, so it is in
    // place for whatever the current state does. The pointers are the caller's and hold good for
    // this receive alone.
    c->messageComplete = 0;
    c->recvBuffer = buffer;
    c->recvCapacity = capacity;
    c->recvLength = length;
    c->recvType = type;
    return c->stateContext->RecvMessage(capacity, buffer, type, length);
  });
}

int32_t tejQzWebSocketParseCloseMessage(const uint8_t* payload, uint32_t length, uint32_t* code,
                                        const uint8_t** reason, uint32_t* reasonLength) {
  if (payload == nullptr || length == 0 || code == nullptr || reason == nullptr || reasonLength == nullptr) {
    return TEJ_QZ_WS_ERROR_INVALID;
  }
  *code = 0;
  *reason = nullptr;
  *reasonLength = 0;
  // The status code comes first, high byte first: 0x03 0xE8 gives 3 * 256 + 232 = 1000. A payload
  // of one byte holds no whole code, so it succeeds with code 0 and no reason.
  if (length >= 2) *code = static_cast<uint32_t>(payload[0]) << 8 | payload[1];
  // The reason points into the payload, is not terminated and lasts as long as the payload does. A
  // length of 12 gives a reason of 10 bytes.
  if (length >= 3) {
    *reason = payload + 2;
    *reasonLength = length - 2;
  }
  return 0;
}

}  // extern "C"
