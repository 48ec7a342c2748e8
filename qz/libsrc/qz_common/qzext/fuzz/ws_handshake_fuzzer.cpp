// Fuzz target of the websocket handshake response check: the input is the server's
// response head as the handshake handler keeps it; every header the client asks about is
// looked up as well.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "websocket/ws_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  TejQzWebSocket::UtilHttp http;
  char request[2048] = {};
  // The first byte chooses whether a subprotocol was asked for.
  const char* protocol = (data[0] & 1) ? "push.v1" : nullptr;
  if (http.StartCreateRequestHeader("h", "/", nullptr, protocol, request, sizeof request) != 0) abort();
  ++data;
  --size;
  http.ClearResponse();
  const size_t n = size < http.ResponseRoom() ? size : http.ResponseRoom();
  std::memcpy(http.ResponseBuffer(), data, n);
  const int32_t r = http.CheckHandshakeSuccessful();
  if (r >= 0 && r != 28) abort();
  for (const char* name : {"Upgrade", "Connection", "Sec-WebSocket-Accept", "Sec-WebSocket-Protocol", "X"}) {
    const char* value = nullptr;
    uint32_t length = 0;
    if (http.ParseResponseHeader(name, &value, &length) >= 0) {
      const char* buf = http.ResponseBuffer();
      if (value < buf || value + length > buf + http.ResponseRoom()) abort();
    }
  }
  return 0;
}
