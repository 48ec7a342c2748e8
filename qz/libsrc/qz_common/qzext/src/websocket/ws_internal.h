// Inside the websocket client: the network facade and its binding, the handshake and
// framing utilities, the acceptors (commands and the connection), the handlers that visit
// them and the state machine that chains the handlers.
#pragma once
#include <cstdint>
#include <atomic>
#include <mutex>

#include "net/net_types.h"
#include "qzext/object.h"
#include "qzext/thread.h"
#include "qzext/websocket.h"

namespace TejQzWebSocket {

enum Opcode : int32_t {
  OPCODE_CONTINUATION = 0,
  OPCODE_TEXT = 1,
  OPCODE_BINARY = 2,
  OPCODE_CLOSE = 8,
  OPCODE_PING = 9,
  OPCODE_PONG = 10,
  OPCODE_NONE = 17,
};

enum EpollControlOperation : int32_t { EPOLL_CTL_ADD = 1, EPOLL_CTL_MOD = 2, EPOLL_CTL_DEL = 3 };

enum TejQzWebSocketState : int32_t {
  STATE_CLOSED = 0,
  STATE_RESOLVER = 1,
  STATE_CONNECTING = 2,
  STATE_OPEN = 3,
  STATE_CLOSING = 4,
  STATE_NONE = 6,
};

inline constexpr uint32_t kEpollIn = 0x1;
inline constexpr uint32_t kEpollOut = 0x2;
inline constexpr uint32_t kEpollCondition = 0x10018;  // error, hang-up, descriptor condition
inline constexpr uint32_t kControlPayloadMax = 125;
inline constexpr uint32_t kFrameHeaderMax = 14;
inline constexpr uint32_t kResponseBufferSize = 2048;
inline constexpr uint32_t kRecvChunkSize = 1024;
inline constexpr uint32_t kDefaultStreamSize = 8192;

// Holds a library mutex for a scope.
class Locked {
 public:
  explicit Locked(tej::qz::Mutex& m) : m_(m) { m_.Lock(); }
  explicit Locked(tej::qz::Mutex* m) : m_(*m) { m_.Lock(); }
  ~Locked() { m_.Unlock(); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  tej::qz::Mutex& m_;
};

// Result of a network call that found nothing to read or no room to write on a
// non-blocking socket (plain or TLS).
bool IsWouldBlock(int32_t result);

// ---- Network binding and facade ---------------------------------------------------------

class NetImplBase : public tej::qz::Object {
 public:
  ~NetImplBase() override = default;
  virtual int32_t ResolverCreate(const char* name, int memoryId) = 0;
  virtual int32_t ResolverStartNtoa(int resolver, const char* host, TejNetInAddr* out, int timeout, int retry,
                                    int flags) = 0;
  virtual int32_t ResolverDestroy(int id) = 0;
  virtual int32_t ResolverAbort(int id, int flags) = 0;
  virtual const char* InetNtop(int family, const void* src, char* dst, uint32_t size) = 0;
  virtual int32_t InetPton(int family, const char* src, void* dst) = 0;
  virtual int32_t SocketCreate(const char* name) = 0;
  virtual int32_t Shutdown(int s, int how) = 0;
  virtual int32_t Close(int s) = 0;
  virtual int32_t Abort(int s, int flags) = 0;
  virtual int32_t SetSocketOption(int s, int level, int option, const void* value, uint32_t length) = 0;
  virtual int32_t GetSocketOption(int s, int level, int option, void* value, uint32_t* length) = 0;
  virtual int32_t Connect(int s, const TejNetSockaddr* address, uint32_t length) = 0;
  virtual int32_t Recv(int s, void* buf, uint32_t n, int flags) = 0;
  virtual int32_t Send(int s, const void* buf, uint32_t n, int flags) = 0;
  virtual int32_t SslCreateConnection(int context, int socket, const char* host) = 0;
  virtual int32_t SslDeleteConnection(int id) = 0;
  virtual int32_t SslConnect(int id) = 0;
  virtual int32_t SslRecv(int id, void* buf, uint32_t n) = 0;
  virtual int32_t SslPending(int id) = 0;
  virtual int32_t SslSend(int id, const void* buf, uint32_t n) = 0;
  virtual int32_t SslClose(int id) = 0;
  virtual int32_t SslSetCertVerify(int id, int verify) = 0;
  virtual int32_t EpollCreate(const char* name) = 0;
  virtual int32_t EpollDestroy(int id) = 0;
  virtual int32_t EpollAbort(int id, int flags) = 0;
  virtual int32_t EpollControl(int epoll, int operation, int id, TejNetEpollEvent* event) = 0;
  virtual int32_t EpollWait(int epoll, TejNetEpollEvent* events, int max, int timeout) = 0;
  virtual uint64_t Htonll(uint64_t v) = 0;
  virtual uint32_t Htonl(uint32_t v) = 0;
  virtual uint16_t Htons(uint16_t v) = 0;
  virtual uint64_t Ntohll(uint64_t v) = 0;
  virtual uint32_t Ntohl(uint32_t v) = 0;
  virtual uint16_t Ntohs(uint16_t v) = 0;
};

// The binding to the network and TLS libraries. Its lock serialises the TLS receive,
// send and close calls and is usable from construction on.
class NetImplTavel : public NetImplBase {
 public:
  int32_t Init() { return 0; }
  int32_t Term() { return 0; }
  int32_t ResolverCreate(const char* name, int memoryId) override;
  int32_t ResolverStartNtoa(int resolver, const char* host, TejNetInAddr* out, int timeout, int retry,
                            int flags) override;
  int32_t ResolverDestroy(int id) override;
  int32_t ResolverAbort(int id, int flags) override;
  const char* InetNtop(int family, const void* src, char* dst, uint32_t size) override;
  int32_t InetPton(int family, const char* src, void* dst) override;
  int32_t SocketCreate(const char* name) override;
  int32_t Shutdown(int s, int how) override;
  int32_t Close(int s) override;
  int32_t Abort(int s, int flags) override;
  int32_t SetSocketOption(int s, int level, int option, const void* value, uint32_t length) override;
  int32_t GetSocketOption(int s, int level, int option, void* value, uint32_t* length) override;
  int32_t Connect(int s, const TejNetSockaddr* address, uint32_t length) override;
  int32_t Recv(int s, void* buf, uint32_t n, int flags) override;
  int32_t Send(int s, const void* buf, uint32_t n, int flags) override;
  int32_t SslCreateConnection(int context, int socket, const char* host) override;
  int32_t SslDeleteConnection(int id) override;
  int32_t SslConnect(int id) override;
  int32_t SslRecv(int id, void* buf, uint32_t n) override;
  int32_t SslPending(int id) override;
  int32_t SslSend(int id, const void* buf, uint32_t n) override;
  int32_t SslClose(int id) override;
  int32_t SslSetCertVerify(int id, int verify) override;
  int32_t EpollCreate(const char* name) override;
  int32_t EpollDestroy(int id) override;
  int32_t EpollAbort(int id, int flags) override;
  int32_t EpollControl(int epoll, int operation, int id, TejNetEpollEvent* event) override;
  int32_t EpollWait(int epoll, TejNetEpollEvent* events, int max, int timeout) override;
  uint64_t Htonll(uint64_t v) override;
  uint32_t Htonl(uint32_t v) override;
  uint16_t Htons(uint16_t v) override;
  uint64_t Ntohll(uint64_t v) override;
  uint32_t Ntohl(uint32_t v) override;
  uint16_t Ntohs(uint16_t v) override;

 private:
  std::mutex m_sslLock;
};

class Net : public tej::qz::Object {
 public:
  explicit Net(NetImplBase* impl) : m_impl(impl) {}
  ~Net() override = default;
  int32_t Init(int resolverMemoryId, int tlsContextId);
  int32_t Term();
  int32_t checkAbort();

  virtual int32_t SetNonBlocking(int flag);
  virtual int32_t GetZevErrorCode();
  virtual int32_t Abort();
  virtual int32_t ClearAbort();
  virtual int32_t ResolverCreate();
  virtual int32_t ResolverNtoa(const char* host, int timeout, int retry);
  virtual int32_t ResolverDestroy();
  virtual int32_t CreateSocket();
  virtual int32_t Connect(const char* host, int port, TejQzWebSocketScheme scheme, int verify);
  virtual int32_t Shutdown();
  virtual int32_t Close();
  virtual int32_t Recv(void* buf, uint32_t n);
  // 1 when the TLS layer holds decrypted bytes, 0 when not (always 0 without TLS).
  virtual int32_t Pending();
  virtual int32_t Send(const void* buf, uint32_t n);
  virtual int32_t EpollCreate(const char* name);
  virtual int32_t EpollDestroy(int id);
  virtual int32_t EpollControlResolver(int epoll, TejNetEpollEvent* event, EpollControlOperation op);
  virtual int32_t EpollControlSocket(int epoll, TejNetEpollEvent* event, EpollControlOperation op);
  virtual int32_t EpollWait(int epoll, TejNetEpollEvent* events, int max, int timeout);
  virtual int32_t EpollAbort(int epoll);
  virtual uint64_t Htonll(uint64_t v) { return m_impl->Htonll(v); }
  virtual uint32_t Htonl(uint32_t v) { return m_impl->Htonl(v); }
  virtual uint16_t Htons(uint16_t v) { return m_impl->Htons(v); }
  virtual uint64_t Ntohll(uint64_t v) { return m_impl->Ntohll(v); }
  virtual uint32_t Ntohl(uint32_t v) { return m_impl->Ntohl(v); }
  virtual uint16_t Ntohs(uint16_t v) { return m_impl->Ntohs(v); }

  bool IsTls() const { return m_tls != 0; }
  const TejNetSockaddrIn& ServerAddress() const { return m_addr; }

 private:
  int32_t epollControl(int epoll, int id, TejNetEpollEvent* event, EpollControlOperation op);
  int32_t socketId();
  int32_t transferIds(int* socket, int* ssl);

  NetImplBase* m_impl;
  int32_t m_aborted = 0;
  int32_t m_nonBlocking = 0;
  int32_t m_resolver = 0;
  int32_t m_socket = 0;
  int32_t m_sslId = 0;
  tej::qz::Mutex m_mutex;
  int32_t m_resolverMemoryId = 0;
  int32_t m_tlsContextId = 0;
  TejQzWebSocketScheme m_scheme = 0;
  int32_t m_tls = 0;
  int32_t m_verify = 1;
  TejNetSockaddrIn m_addr{};
};

// ---- Handshake and framing -----------------------------------------------------------------

// Keys and masks must be unpredictable: n bytes from the kernel's random generator
// (ws_frame.cpp); TEJ_QZ_WS_ERROR_NO_STATE when it fails.
int32_t randomBytes(void* out, int n);

class UtilHttp : public tej::qz::Object {
 public:
  UtilHttp();
  ~UtilHttp() override = default;
  int32_t UpdateKey();
  int32_t StartCreateRequestHeader(const char* host, const char* path, const char* origin, const char* protocol,
                                   char* dst, uint32_t size);
  int32_t AddRequestHeader(const char* name, const char* value, char* dst, uint32_t size);
  int32_t FinishCreateRequestHeader(char* dst, uint32_t size);
  int32_t ParseResponseHeader(const char* name, const char** value, uint32_t* length);
  int32_t CheckHandshakeSuccessful();
  int32_t getStatusCode();
  int32_t checkWebSocketAccept(const char* value, uint32_t length);

  // The response buffer the handshake handler fills (room for the head and a NUL).
  char* ResponseBuffer() { return m_response; }
  uint32_t ResponseRoom() const { return kResponseBufferSize - 1; }
  void ClearResponse();
  const char* Key() const { return m_key; }

 private:
  int32_t createHandshakeKey();

  char m_key[64];
  char m_response[kResponseBufferSize];
  int32_t m_protocolRequested = 0;
  char m_protocol[TEJ_QZ_WEBSOCKET_PROTOCOL_MAX + 1];
};

class UtilMsgComposer : public tej::qz::Object {
 public:
  ~UtilMsgComposer() override = default;
  static uint32_t CalcSendSize(uint32_t n) { return n + 64; }
  // One final, masked frame; buf holds CalcSendSize(n) bytes.
  int32_t CreateFrame(Net* net, uint8_t* buf, uint32_t size, Opcode opcode, const uint8_t* payload, uint32_t n,
                      uint32_t* outSize);
  // The payload masking of a frame (UtilStream::MaskData).
  static int32_t maskData(uint8_t* dst, const uint8_t* src, uint32_t n, int32_t key);
};

struct CtrlFrame {
  Opcode opcode;
  uint32_t length;
  uint8_t payload[kControlPayloadMax];
};

// The received bytes of a connection and the frame reader over them. Control frames are
// taken out wherever they stand (between the fragments of a message too); data frames
// stay until their message is whole and is copied out.
class UtilStream : public tej::qz::Object {
 public:
  enum : int32_t { kMessage = 0, kNeedMore = 1, kControl = 2 };

  UtilStream(TejQzAllocator* allocator, uint32_t bufferSize, Net* net)
      : m_net(net), m_allocator(allocator), m_size(bufferSize) {}
  ~UtilStream() override { Term(); }
  int32_t Init();
  int32_t Term();
  // Appends received bytes; 0x80559f04 (nothing kept) when they do not fit, 0x80559f05 for
  // an empty chunk.
  int32_t ReceivedData(const uint8_t* chunk, uint32_t n);
  // Reads the next event from the buffered bytes: kControl with ctrl filled, kMessage with
  // the whole message copied into dst, kNeedMore, or a negative code (0x80559f09 protocol
  // error, 0x80559f04 a message larger than capacity or than the buffer; the bytes stay).
  int32_t ReadFrame(CtrlFrame* ctrl, uint32_t capacity, uint8_t* dst, TejQzWebSocketMessageType* type,
                    uint32_t* length);
  // True when a whole frame waits in the buffer (no socket read is needed for it).
  bool HasWholeFrame() const;
  // The next message of the buffer, for callers that take control frames elsewhere: a
  // close frame's payload (status and reason) counts as a message and leaves type as it
  // was; pings and pongs in between are dropped. 0 delivered, 1 more data needed,
  // 0x80559f05 with nothing buffered, or ReadFrame's negative codes.
  int32_t GetMessage(uint32_t capacity, uint8_t* dst, TejQzWebSocketMessageType* type, uint32_t* length);
  // Looks for a control frame at the head of a received chunk without keeping anything:
  // isCtrl 1 with ctrl filled when a whole one is there. A chunk that continues a cut
  // frame, or starts a data frame, holds none (ctrl's opcode is OPCODE_NONE, resp. the
  // data opcode); a control frame whose payload is cut gives isCtrl 0 with its opcode.
  // 0, 0x80559f05 for an empty chunk, 0x80559f04 for a control frame whose header is
  // cut or whose payload is over 125 bytes.
  int32_t GetCtrlFrame(const uint8_t* chunk, uint32_t n, int32_t* isCtrl, CtrlFrame* ctrl);
  int32_t ClearBuffer();
  uint32_t Buffered() const { return m_fill - m_head; }
  // Bytes the buffer can still take.
  uint32_t Room() const { return m_size - Buffered(); }
  static int32_t MaskData(uint8_t* dst, const uint8_t* src, uint32_t n, int32_t key);
  // Byte-at-a-time form of MaskData, kept for comparison.
  static int32_t MaskDataBytewise(uint8_t* dst, const uint8_t* src, uint32_t n, int32_t key);

  // Single-field readers of the frame that starts at pos in data[0..n): 0, or 0x80559f04
  // when the field lies beyond n. code is the 7-bit length code (126: 16 bits follow,
  // 127: 64 bits follow).
  // Steps pos over count frames (count 0 sets pos to 0).
  static int32_t getFrameHead(uint32_t count, const uint8_t* data, uint32_t n, uint32_t* pos);
  static int32_t frameFin(const uint8_t* data, uint32_t n, uint32_t pos, int32_t* out);
  static int32_t frameRsv(const uint8_t* data, uint32_t n, uint32_t pos, uint8_t* r1, uint8_t* r2, uint8_t* r3);
  static int32_t frameOpcode(const uint8_t* data, uint32_t n, uint32_t pos, Opcode* out);
  static int32_t frameMaskBit(const uint8_t* data, uint32_t n, uint32_t pos, int32_t* out);
  // code may be null.
  static int32_t framePayloadLength(const uint8_t* data, uint32_t n, uint32_t pos, uint64_t* out, int32_t* code);
  static int32_t frameMaskKey(const uint8_t* data, uint32_t n, uint32_t pos, uint64_t length, int32_t code,
                              uint8_t key[4]);
  // Copies the payload into dst (unmasked with key when masked): 0 with out = length
  // (the partial-frame flag cleared); 1 with out 0 when the payload is not whole yet;
  // 0x80559f04 when it is longer than room or than 32 bits.
  int32_t framePayloadData(const uint8_t* data, uint32_t n, uint32_t pos, uint64_t length, int32_t code,
                           int32_t masked, int32_t key, uint8_t* dst, uint32_t room, uint32_t* out);
  // Moves pos to the frame after the one at pos; the payload itself is not looked at.
  static int32_t skipFrame(const uint8_t* data, uint32_t n, uint32_t* pos);
  // The control frame of data[0..n) after skip whole frames, as GetCtrlFrame reports it.
  int32_t parseCtrlFrame(uint32_t skip, const uint8_t* data, uint32_t n, int32_t* isCtrl, CtrlFrame* ctrl);
  // Copies the payload of the whole data frame at *pos of a whole message (frames up to
  // end of the buffer) to dst and moves *pos to the next frame: the bytes copied.
  uint32_t parseMsgFrame(uint32_t* pos, uint32_t end, uint8_t* dst, uint32_t room);

 private:
  struct Header {
    uint32_t headerLength;  // with the key
    uint64_t payloadLength;
    int32_t code;  // the 7-bit length code
    bool fin;
    int32_t opcode;
    bool masked;
    bool reserved;  // one of RSV1-3 set
    int32_t key;
  };
  // 1 whole header parsed, 0 not yet whole.
  static int parseHeader(const uint8_t* p, uint32_t avail, Header* h);
  void removeBytes(uint32_t offset, uint32_t n);

  [[maybe_unused]] Net* m_net;  // byte order is read directly from the frame bytes
  TejQzAllocator* m_allocator;
  uint32_t m_size;
  uint8_t* m_buf = nullptr;
  uint32_t m_head = 0;  // first unread byte
  uint32_t m_fill = 0;  // end of the bytes held
  int32_t m_partial = 0;
  uint32_t m_scan = 0;         // bytes after m_head of whole, unfinished data frames of the message
  uint64_t m_msgLength = 0;    // their payload bytes
  int32_t m_msgOpcode = 0;     // opcode of the message's first frame (0: none yet)
};

// ---- Acceptors ------------------------------------------------------------------------------

class VisitorBase;
class HandlerBase;
class AcceptorConnection;
class AcceptorCommandPing;
class AcceptorCommandPong;
class AcceptorCommandClose;
class AcceptorCommandDataMsg;
class AcceptorCommandTextMsg;

class VisitorBase : public tej::qz::Object {
 public:
  ~VisitorBase() override = default;
  virtual int32_t Visit(AcceptorCommandPing* a, int r) = 0;
  virtual int32_t Visit(AcceptorCommandPong* a, int r) = 0;
  virtual int32_t Visit(AcceptorCommandClose* a, int r) = 0;
  virtual int32_t Visit(AcceptorCommandDataMsg* a, int r) = 0;
  virtual int32_t Visit(AcceptorCommandTextMsg* a, int r) = 0;
  virtual int32_t Visit(AcceptorConnection* a, int r) = 0;
};

class AcceptorBase : public tej::qz::Object {
 public:
  ~AcceptorBase() override = default;
  virtual int32_t Accept(VisitorBase*) { return TEJ_QZ_WS_ERROR_NO_STATE; }
};

class AcceptorConnection : public AcceptorBase {
 public:
  explicit AcceptorConnection(void* connection) : m_connection(connection) {}
  int32_t Accept(VisitorBase* v) override { return v->Visit(this, 0); }
  void* GetConnection() const { return m_connection; }

 private:
  void* m_connection;
};

class AcceptorCommandBase : public AcceptorBase {
 public:
  explicit AcceptorCommandBase(void* user) : m_user(user) {}
  ~AcceptorCommandBase() override;
  virtual int32_t GetBuffer(uint8_t** buffer, uint32_t* size);
  virtual int32_t GetPayloadData(const uint8_t**, uint32_t*) { return TEJ_QZ_WS_ERROR_NO_STATE; }
  int32_t AllocateSendBuffer(TejQzAllocator* allocator, uint32_t size);
  int32_t ClearSendBuffer(TejQzAllocator* allocator);
  void* GetUser() const { return m_user; }
  uint32_t GetFrameLength() const { return m_frameLength; }
  void SetFrameLength(uint32_t n) { m_frameLength = n; }

  AcceptorCommandBase* next = nullptr;
  AcceptorCommandBase* prev = nullptr;

 private:
  void* m_user;
  TejQzAllocator* m_sendAllocator = nullptr;
  uint8_t* m_sendBuffer = nullptr;
  uint32_t m_sendBufferSize = 0;
  uint32_t m_frameLength = 0;
};

// Control commands keep a copy of their payload (at most 125 bytes).
template <typename Self>
class AcceptorCommandControl : public AcceptorCommandBase {
 public:
  using AcceptorCommandBase::AcceptorCommandBase;
  int32_t SetParam(const uint8_t* data, uint32_t length);
  int32_t Accept(VisitorBase* v) override { return v->Visit(static_cast<Self*>(this), 0); }
  int32_t GetPayloadData(const uint8_t** data, uint32_t* length) override {
    *data = m_payload;
    *length = m_length;
    return 0;
  }

 private:
  uint8_t m_payload[128] = {};
  uint32_t m_length = 0;
};

class AcceptorCommandPing : public AcceptorCommandControl<AcceptorCommandPing> {
 public:
  using AcceptorCommandControl::AcceptorCommandControl;
};
class AcceptorCommandPong : public AcceptorCommandControl<AcceptorCommandPong> {
 public:
  using AcceptorCommandControl::AcceptorCommandControl;
};
class AcceptorCommandClose : public AcceptorCommandControl<AcceptorCommandClose> {
 public:
  using AcceptorCommandControl::AcceptorCommandControl;
};

// Data commands point to the caller's bytes (no copy).
class AcceptorCommandDataMsg : public AcceptorCommandBase {
 public:
  using AcceptorCommandBase::AcceptorCommandBase;
  int32_t SetParam(const uint8_t* data, uint32_t length);
  int32_t Accept(VisitorBase* v) override { return v->Visit(this, 0); }
  int32_t GetPayloadData(const uint8_t** data, uint32_t* length) override {
    *data = m_data;
    *length = m_length;
    return 0;
  }

 private:
  const uint8_t* m_data = nullptr;
  uint32_t m_length = 0;
};

class AcceptorCommandTextMsg : public AcceptorCommandBase {
 public:
  using AcceptorCommandBase::AcceptorCommandBase;
  int32_t SetParam(const char* text, uint32_t maxLength);
  int32_t Accept(VisitorBase* v) override { return v->Visit(this, 0); }
  int32_t GetPayloadData(const uint8_t** data, uint32_t* length) override {
    *data = reinterpret_cast<const uint8_t*>(m_text);
    *length = m_length;
    return 0;
  }

 private:
  const char* m_text = nullptr;
  uint32_t m_length = 0;
};

// ---- Handlers -----------------------------------------------------------------------------

class HandlerBase : public VisitorBase {
 public:
  ~HandlerBase() override = default;
  int32_t Visit(AcceptorCommandPing* a, int r) override { return next ? next->Visit(a, r) : r; }
  int32_t Visit(AcceptorCommandPong* a, int r) override { return next ? next->Visit(a, r) : r; }
  int32_t Visit(AcceptorCommandClose* a, int r) override { return next ? next->Visit(a, r) : r; }
  int32_t Visit(AcceptorCommandDataMsg* a, int r) override { return next ? next->Visit(a, r) : r; }
  int32_t Visit(AcceptorCommandTextMsg* a, int r) override { return next ? next->Visit(a, r) : r; }
  int32_t Visit(AcceptorConnection* a, int r) override { return next ? next->Visit(a, r) : r; }
  virtual int32_t init() { return 0; }
  virtual void start() {}
  virtual void stop() {}
  int32_t Init(void* context);

  HandlerBase* next = nullptr;

 protected:
  void* m_context = nullptr;
};

class HandlerResolver : public HandlerBase {
 public:
  using HandlerBase::Visit;
  int32_t Visit(AcceptorConnection* a, int r) override;
};

class HandlerConnect : public HandlerBase {
 public:
  using HandlerBase::Visit;
  int32_t Visit(AcceptorConnection* a, int r) override;
};

class HandlerHandshake : public HandlerBase {
 public:
  using HandlerBase::Visit;
  int32_t Visit(AcceptorConnection* a, int r) override;
};

class HandlerReceive : public HandlerBase {
 public:
  using HandlerBase::Visit;
  int32_t Visit(AcceptorConnection* a, int r) override;
  void start() override;
  void stop() override;
};

class HandlerMsgParse : public HandlerBase {
 public:
  using HandlerBase::Visit;
  int32_t Visit(AcceptorConnection* a, int r) override;
};

class HandlerMsgCompose : public HandlerBase {
 public:
  using HandlerBase::Visit;
  int32_t Visit(AcceptorCommandPing* a, int r) override;
  int32_t Visit(AcceptorCommandPong* a, int r) override;
  int32_t Visit(AcceptorCommandClose* a, int r) override;

 private:
  int32_t compose(AcceptorCommandBase* a, Opcode opcode, int r);
  UtilMsgComposer m_composer;
};

class HandlerSend : public HandlerBase {
 public:
  using HandlerBase::Visit;
  // Makes the connection's send lock "TejQzWsSend" (one frame on the wire at a time, in
  // the Open and the Closing state alike) when it has none yet.
  int32_t init() override;
  int32_t Visit(AcceptorCommandPing* a, int r) override;
  int32_t Visit(AcceptorCommandPong* a, int r) override;
  int32_t Visit(AcceptorCommandClose* a, int r) override;
  int32_t Visit(AcceptorCommandDataMsg* a, int r) override;
  int32_t Visit(AcceptorCommandTextMsg* a, int r) override;
  void start() override;
  void stop() override;
  virtual int32_t send(AcceptorCommandBase* a, int r, TejQzWebSocketConnection* c);
  virtual int32_t createFrame(AcceptorCommandBase* a, int r, TejQzWebSocketConnection* c, Opcode opcode);

 private:
  int32_t sendData(AcceptorCommandBase* a, int r, Opcode opcode);
  UtilMsgComposer m_composer;
};

// Builds the frame of a command into its own send buffer (compose step).
int32_t createCtrlFrame(TejQzWebSocketConnection* c, UtilMsgComposer* composer, AcceptorCommandBase* a, Opcode opcode);
// Writes one whole frame under the connection's send lock, waiting for room as needed.
int32_t SendFrame(TejQzWebSocketConnection* c, const uint8_t* frame, uint32_t length);

// ---- State machine --------------------------------------------------------------------------

class StateContext;

class StateBase : public tej::qz::Object {
 public:
  explicit StateBase(int32_t number) : m_state(number) {}
  ~StateBase() override = default;
  virtual int32_t Init(void* connection);
  virtual int32_t Term();
  virtual int32_t Enter();
  virtual int32_t Leave();
  virtual int32_t GetHttpResponseHeader(void*, const char*, const char**, uint32_t*) { return TEJ_QZ_WS_ERROR_STATE; }
  virtual int32_t PrepareConnect(StateContext*) { return TEJ_QZ_WS_ERROR_STATE; }
  virtual int32_t Resolve(StateContext*) { return TEJ_QZ_WS_ERROR_STATE; }
  virtual int32_t Connect(StateContext*) { return TEJ_QZ_WS_ERROR_STATE; }
  virtual int32_t SendDataMessage(StateContext*, AcceptorCommandBase*) { return TEJ_QZ_WS_ERROR_STATE; }
  virtual int32_t SendTextMessage(StateContext*, AcceptorCommandBase*) { return TEJ_QZ_WS_ERROR_STATE; }
  virtual int32_t PrepareShutdown(StateContext*) { return TEJ_QZ_WS_ERROR_STATE; }
  virtual int32_t Shutdown(StateContext*, AcceptorCommandBase*) { return TEJ_QZ_WS_ERROR_STATE; }
  virtual int32_t RecvMessage(StateContext*, uint32_t, uint8_t*, TejQzWebSocketMessageType*, uint32_t*) {
    return TEJ_QZ_WS_ERROR_STATE;
  }
  int32_t deleteHandlers() { return Term(); }
  int32_t GetStateNumber() const { return m_state; }

  TejQzAllocator* allocator = nullptr;

 protected:
  // Creates the chain of handler types Hs in order and initialises it.
  template <typename... Hs>
  int32_t buildChain(void* connection);
  int32_t m_state;
  HandlerBase* m_chain = nullptr;
};

class StateClosed : public StateBase {
 public:
  StateClosed() : StateBase(STATE_CLOSED) {}
  int32_t Init(void* connection) override;
  int32_t PrepareConnect(StateContext* ctx) override;
};

class StateResolver : public StateBase {
 public:
  StateResolver() : StateBase(STATE_RESOLVER) {}
  int32_t Init(void* connection) override;
  int32_t PrepareConnect(StateContext*) override { return 0; }
  int32_t Resolve(StateContext* ctx) override;
};

class StateConnecting : public StateBase {
 public:
  StateConnecting() : StateBase(STATE_CONNECTING) {}
  int32_t Init(void* connection) override;
  int32_t Connect(StateContext* ctx) override;
};

class StateOpen : public StateBase {
 public:
  StateOpen() : StateBase(STATE_OPEN) {}
  int32_t Init(void* connection) override;
  int32_t GetHttpResponseHeader(void* handle, const char* name, const char** value, uint32_t* length) override;
  int32_t SendDataMessage(StateContext* ctx, AcceptorCommandBase* command) override;
  int32_t SendTextMessage(StateContext* ctx, AcceptorCommandBase* command) override;
  int32_t PrepareShutdown(StateContext* ctx) override;
  int32_t RecvMessage(StateContext* ctx, uint32_t capacity, uint8_t* buffer, TejQzWebSocketMessageType* type,
                      uint32_t* length) override;
};

class StateClosing : public StateBase {
 public:
  StateClosing() : StateBase(STATE_CLOSING) {}
  int32_t Init(void* connection) override;
  int32_t Shutdown(StateContext* ctx, AcceptorCommandBase* command) override;
};

class StateContext : public tej::qz::Object {
 public:
  explicit StateContext(TejQzAllocator* allocator) : m_allocator(allocator), m_queueHead(nullptr) {}
  ~StateContext() override;
  int32_t Init(void* connection);
  int32_t Term();
  int32_t ChangeState(int32_t state);
  int32_t Connect();
  int32_t Shutdown(AcceptorCommandBase* command);
  int32_t SendDataMessage(AcceptorCommandBase* command);
  int32_t SendTextMessage(AcceptorCommandBase* command);
  int32_t RecvMessage(uint32_t capacity, uint8_t* buffer, TejQzWebSocketMessageType* type, uint32_t* length);
  int32_t GetHttpResponseHeader(void* handle, const char* name, const char** value, uint32_t* length);
  int32_t Accept(VisitorBase* v);
  int32_t AcceptOneCommand(VisitorBase* v, AcceptorCommandBase* command) { return command->Accept(v); }
  int32_t CreatePingCommand(const uint8_t* data, uint32_t length);
  int32_t CreatePongCommand(const uint8_t* data, uint32_t length);
  int32_t CreateCloseCommand(const uint8_t* data, uint32_t length);
  int32_t CreateDataMsgCommand(const uint8_t* data, uint32_t length);
  int32_t CreateTextMsgCommand(const char* text, uint32_t length);
  int32_t addCommand(AcceptorCommandBase* command);
  int32_t removeCommand(AcceptorCommandBase* command);
  int32_t removeAllCommands();
  int32_t printCommands() { return 0; }
  int32_t GetState();
  // Number of queued commands (tests).
  int32_t QueuedCommands();

 private:
  StateBase* current();
  template <typename Cmd, typename Arg>
  int32_t createCommand(Arg data, uint32_t length);
  void appendLocked(AcceptorCommandBase* command);

  TejQzAllocator* m_allocator;
  tej::qz::Mutex m_mutex;
  std::atomic<int32_t> m_current{STATE_NONE};
  StateBase* m_states[5] = {};
  void* m_connection = nullptr;
  AcceptorConnection* m_acceptor = nullptr;
  AcceptorCommandBase m_queueHead;
};

// Connection look-up for a visit: takes a reference; Release gives it back.
class ConnectionRef {
 public:
  explicit ConnectionRef(void* handle) { m_result = _tejQzWebSocketGetConnection(handle, &m_conn); }
  ~ConnectionRef() {
    if (m_conn) _tejQzWebSocketDecrementConnectionRef(m_conn);
  }
  ConnectionRef(const ConnectionRef&) = delete;
  ConnectionRef& operator=(const ConnectionRef&) = delete;
  int32_t result() const { return m_result; }
  TejQzWebSocketConnection* operator->() const { return m_conn; }
  TejQzWebSocketConnection* get() const { return m_conn; }

 private:
  TejQzWebSocketConnection* m_conn = nullptr;
  int32_t m_result = 0;
};

// The record's epoll ids, read and written under its mutex.
int32_t GetEpollId(TejQzWebSocketConnection* c, bool receive);
void SetEpollId(TejQzWebSocketConnection* c, bool receive, int32_t id);
bool IsConnectionAborted(TejQzWebSocketConnection* c);

}  // namespace TejQzWebSocket
