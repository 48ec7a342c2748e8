// The library's websocket client (client side of RFC 6455) over TCP or TLS: a C
// interface over a connection record whose address is the handle. Every call runs and
// blocks on the caller's thread; another thread may abort a blocked call at any time.
#pragma once
#include <cstddef>
#include <cstdint>

#include "qzext/qz_platform.h"

namespace tej::qz {
class Mutex;
}
namespace TejQzWebSocket {
class StateContext;
class Net;
class NetImplBase;
class UtilHttp;
class UtilStream;
}  // namespace TejQzWebSocket

extern "C" {

// 2 selects TLS; any other value plain TCP.
typedef int32_t TejQzWebSocketScheme;
inline constexpr TejQzWebSocketScheme TEJ_QZ_WEBSOCKET_SCHEME_WS = 1;
inline constexpr TejQzWebSocketScheme TEJ_QZ_WEBSOCKET_SCHEME_WSS = 2;

typedef int32_t TejQzWebSocketMessageType;
inline constexpr TejQzWebSocketMessageType TEJ_QZ_WEBSOCKET_MESSAGE_TEXT = 1;
inline constexpr TejQzWebSocketMessageType TEJ_QZ_WEBSOCKET_MESSAGE_BINARY = 2;
inline constexpr TejQzWebSocketMessageType TEJ_QZ_WEBSOCKET_MESSAGE_CLOSE = 3;

// Longest texts a connection keeps; longer ones are refused at open.
inline constexpr size_t TEJ_QZ_WEBSOCKET_HOST_MAX = 128;
inline constexpr size_t TEJ_QZ_WEBSOCKET_PATH_MAX = 256;
inline constexpr size_t TEJ_QZ_WEBSOCKET_ORIGIN_MAX = 256;
inline constexpr size_t TEJ_QZ_WEBSOCKET_PROTOCOL_MAX = 64;
inline constexpr int TEJ_QZ_WEBSOCKET_HEADER_MAX = 32;
inline constexpr size_t TEJ_QZ_WEBSOCKET_HEADER_TEXT_MAX = 2048;
// Time the opening handshake's response may take unless set otherwise (microseconds).
inline constexpr int32_t TEJ_QZ_WEBSOCKET_HANDSHAKE_TIMEOUT_DEFAULT = 30 * 1000 * 1000;

struct TejQzWebSocketOpenParam {
  void* (*malloc)(size_t size, void* user);
  void* (*realloc)(void* ptr, size_t size, void* user);  // copied, not used
  void (*free)(void* ptr, void* user);
  void* user;
  int32_t resolverMemoryId;
  int32_t tlsContextId;
  TejQzWebSocketScheme scheme;
  const char* host;  // host name or dotted IPv4 address
  int32_t port;
  const char* path;
  // Kept for the record's layout only: the server certificate is always verified
  // against the TLS context's CA list and the host name.
  int32_t tlsVerify;
  uint32_t recvBufferSize;  // 0 selects 8192
  const char* subprotocol;  // may be null
  const char* origin;       // may be null
  int32_t pingInterval;     // microseconds between keep-alive pings; 0 or less: none
};

struct TejQzWebSocketConnection {
  int32_t refCount;
  int32_t destroyed;
  int32_t aborted;
  int32_t cancelled;
  TejQzWebSocketOpenParam param;
  char host[TEJ_QZ_WEBSOCKET_HOST_MAX + 1];
  char path[TEJ_QZ_WEBSOCKET_PATH_MAX + 1];
  char origin[TEJ_QZ_WEBSOCKET_ORIGIN_MAX + 1];
  char subprotocol[TEJ_QZ_WEBSOCKET_PROTOCOL_MAX + 1];
  tej::qz::Mutex* mutex;  // flags, reference count and epoll ids
  int32_t recvEpollId;
  int32_t sendEpollId;
  TejQzAllocator allocator;
  int32_t resolverRetry;
  int32_t resolverTimeout;
  int32_t handshakeTimeout;  // microseconds the handshake response may take; 0: no limit
  int32_t sendTimeout;       // microseconds a send waits for room; 0: no limit
  int32_t headerCount;
  char* headerNames[TEJ_QZ_WEBSOCKET_HEADER_MAX];
  char* headerValues[TEJ_QZ_WEBSOCKET_HEADER_MAX];
  TejQzWebSocket::StateContext* stateContext;
  TejQzWebSocket::Net* net;
  TejQzWebSocket::NetImplBase* netImpl;
  TejQzWebSocket::UtilHttp* http;
  TejQzWebSocket::UtilStream* stream;
  tej::qz::Mutex* sendMutex;  // one frame on the wire at a time, whichever state sends it
  uint8_t* recvChunk;
  uint32_t recvChunkSize;
  int32_t recvChunkFill;  // bytes read into the chunk
  int32_t recvChunkUsed;  // of those, bytes already handed to the stream
  int32_t readAgain;  // no longer used (the TLS layer is asked for bytes it holds); kept for the layout
  uint64_t lastPingTime;
  int32_t pingOutstanding;  // a keep-alive ping went out and no pong came back yet
  uint8_t* recvBuffer;
  uint32_t recvCapacity;
  uint32_t* recvLength;
  TejQzWebSocketMessageType* recvType;
  int32_t messageComplete;
};

int32_t tejQzWebSocketOpenConnection(const TejQzWebSocketOpenParam* param, void** handle);
int32_t tejQzWebSocketCloseConnection(void* handle);
int32_t tejQzWebSocketSetHttpRequestHeader(void* handle, int count, char** names, char** values);
int32_t tejQzWebSocketClearHttpRequestHeader(void* handle);
int32_t tejQzWebSocketAddHttpRequestHeader(void* handle, const char* name, uint32_t nameLen, const char* value,
                                           uint32_t valueLen);
int32_t tejQzWebSocketRemoveHttpRequestHeader(void* handle, const char* name, uint32_t nameLen);
// resolver retry count, resolver time-out, handshake time-out, send time-out (microseconds).
int32_t tejQzWebSocketSetTimeout(void* handle, uint32_t resolverRetry, uint32_t resolverTimeout,
                                 uint32_t handshakeTimeout, uint32_t sendTimeout);
int32_t tejQzWebSocketAbort(void* handle);
int32_t tejQzWebSocketGetHttpResponseHeader(void* handle, const char* name, const char** value, uint32_t* length);
int32_t tejQzWebSocketConnect(void* handle);
// A binary message carries at most 125 bytes (0x80559f03 beyond); a text message any length.
int32_t tejQzWebSocketSendDataMessage(void* handle, const uint8_t* data, uint32_t length);
int32_t tejQzWebSocketSendTextMessage(void* handle, const char* text, uint32_t maxLength);
int32_t tejQzWebSocketShutdown(void* handle);
int32_t tejQzWebSocketRecvMessage(void* handle, uint32_t capacity, uint8_t* buffer, TejQzWebSocketMessageType* type,
                                  uint32_t* length);
int32_t tejQzWebSocketParseCloseMessage(const uint8_t* payload, uint32_t length, uint32_t* code,
                                        const uint8_t** reason, uint32_t* reasonLength);

// Internal operations of the record (used by the handlers).
int32_t _tejQzWebSocketCreateConnection(const TejQzWebSocketOpenParam* param, void** handle);
int32_t _tejQzWebSocketDestroyConnection(void* handle);
// The extra request headers of the opening handshake.
int32_t _tejQzWebSocketSetReqHeaders(TejQzWebSocketConnection* connection, int count, char** names, char** values);
int32_t _tejQzWebSocketAddReqHeader(TejQzWebSocketConnection* connection, const char* name, uint32_t nameMax,
                                    const char* value, uint32_t valueMax);
int32_t _tejQzWebSocketRemoveReqHeader(TejQzWebSocketConnection* connection, const char* name, uint32_t len);
int32_t _tejQzWebSocketFreeReqHeaders(TejQzWebSocketConnection* connection);
int32_t _tejQzWebSocketGetConnection(void* handle, TejQzWebSocketConnection** out);
int32_t _tejQzWebSocketDecrementConnectionRef(TejQzWebSocketConnection* connection);
int32_t _TejQzWebSocketConnectionAbort(void* handle);
int32_t _TejQzWebSocketConnectionCancel(void* handle);
int32_t _TejQzWebSocketConnectionIsAborted(void* handle, int* out);
int32_t _TejQzWebSocketConnectionIsCanceled(void* handle, int* out);
int32_t _TejQzWebSocketConnectionCheckAbortAndCanceled(void* handle);
int32_t _TejQzWebSocketConnectionReturnAbortOrCancel(int32_t result, void* handle);

}  // extern "C"
