// The websocket opening handshake: the client's request with its key, and the check of
// the server's response (status, upgrade headers and the accept value).
#include <strings.h>

#include <cstring>

#include "http/http.h"
#include "platform/hash.h"
#include "qzext/ids.h"
#include "qzext/qz_errors.h"
#include "ws_internal.h"

namespace TejQzWebSocket {
namespace {

// Builds the client's upgrade request and checks the server's answer to it. A request is made by
// UpdateKey, StartCreateRequestHeader, any number of AddRequestHeader calls and
// FinishCreateRequestHeader, in that order, all appending to one NUL-terminated buffer. The caller
// then fills the response buffer and calls CheckHandshakeSuccessful. Key and requested subprotocol
// are kept in between, because the answer is checked against them. The constant is the fixed text
// that the websocket protocol joins to the key for the accept value.
constexpr char kAcceptGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// Appends text to the NUL-terminated dst of size bytes; 0x80559f04 when it does not fit.
int32_t append(char* dst, uint32_t size, const char* text) {
  const size_t used = std::strlen(dst);
  const size_t n = std::strlen(text);
  // Checked before copying, so a text that does not fit leaves dst as it was. With size 2048 and
  // 2040 used, 7 characters still fit with the NUL and 8 do not.
  if (used + n + 1 > size) return TEJ_QZ_WS_ERROR_NO_MEMORY;
  std::memcpy(dst + used, text, n + 1);
  return 0;
}

// A text that would end a header line early cannot go into the request.
bool hasLineBreak(const char* s) { return s != nullptr && std::strpbrk(s, "\r\n") != nullptr; }

// True when the comma-separated list value[0..len) holds token (case ignored).
bool hasToken(const char* value, size_t len, const char* token) {
  const size_t tlen = std::strlen(token);
  size_t i = 0;
  while (i <= len) {
    size_t end = i;
    while (end < len && value[end] != ',') ++end;
    size_t a = i;
    size_t b = end;
    while (a < b && (value[a] == ' ' || value[a] == '\t')) ++a;
    while (b > a && (value[b - 1] == ' ' || value[b - 1] == '\t')) --b;
    if (b - a == tlen && strncasecmp(value + a, token, tlen) == 0) return true;
    i = end + 1;
  }
  return false;
}

size_t trimmedLength(const char* value, size_t len) {
  while (len > 0 && (value[len - 1] == ' ' || value[len - 1] == '\t' || value[len - 1] == '\r')) --len;
  return len;
}

}  // namespace

// ---- Handshake --------------------------------------------------------------------------------

UtilHttp::UtilHttp() {
  std::memset(m_key, 0, sizeof m_key);
  std::memset(m_response, 0, sizeof m_response);
  std::memset(m_protocol, 0, sizeof m_protocol);
  // The result is not looked at here; the handshake handler calls UpdateKey before each request
  // and stops if that fails.
  createHandshakeKey();
}

int32_t UtilHttp::createHandshakeKey() {
  // Clearing first leaves an empty key if the random bytes fail, and keeps the Base64 text
  // terminated: 16 bytes become 24 characters in a 64-byte field.
  std::memset(m_key, 0, sizeof m_key);
  uint8_t raw[16];
  const int32_t r = randomBytes(raw, sizeof raw);
  if (r < 0) return r;
  return tejQzBase64Encoder(raw, m_key, sizeof raw);
}

int32_t UtilHttp::UpdateKey() { return createHandshakeKey(); }

void UtilHttp::ClearResponse() { std::memset(m_response, 0, sizeof m_response); }

// The buffer must already hold a terminated string, normally an empty one, because the text is
// appended. All parts are checked for line breaks before the first write.
int32_t UtilHttp::StartCreateRequestHeader(const char* host, const char* path, const char* origin,
                                           const char* protocol, char* dst, uint32_t size) {
  if (host == nullptr || dst == nullptr || size == 0) return TEJ_QZ_WS_ERROR_INVALID;
  if (hasLineBreak(host) || hasLineBreak(path) || hasLineBreak(origin) || hasLineBreak(protocol)) {
    return TEJ_QZ_WS_ERROR_INVALID;
  }
  const bool withProtocol = protocol != nullptr && protocol[0] != '\0';
  if (withProtocol && std::strlen(protocol) > TEJ_QZ_WEBSOCKET_PROTOCOL_MAX) return TEJ_QZ_WS_ERROR_INVALID;
  const char* pieces[] = {"GET ", path ? path : "/",
                          " HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nHOST: ", host};
  for (const char* p : pieces) {
    if (const int32_t r = append(dst, size, p); r < 0) return r;
  }
  if (origin != nullptr && origin[0] != '\0') {
    if (const int32_t r = append(dst, size, "\r\nOrigin: "); r < 0) return r;
    if (const int32_t r = append(dst, size, origin); r < 0) return r;
  }
  if (const int32_t r = append(dst, size, "\r\nSec-WebSocket-Key: "); r < 0) return r;
  if (const int32_t r = append(dst, size, m_key); r < 0) return r;
  // Reset for every request, so the check does not demand a subprotocol that only an earlier
  // request asked for.
  m_protocolRequested = 0;
  if (withProtocol) {
    if (const int32_t r = append(dst, size, "\r\nSec-WebSocket-Protocol: "); r < 0) return r;
    if (const int32_t r = append(dst, size, protocol); r < 0) return r;
    std::memset(m_protocol, 0, sizeof m_protocol);
    // The length check above guarantees that the name fits, and the field's extra byte stays zero
    // as its terminator.
    std::memcpy(m_protocol, protocol, std::strlen(protocol));
    m_protocolRequested = 1;
  }
  // The last line is left open on purpose: each added header starts with its own line break, and
  // FinishCreateRequestHeader supplies the final one with the blank line.
  return append(dst, size, "\r\nSec-WebSocket-Version: 13");
}

// If space runs out midway, the pieces already appended stay in dst, so the caller must drop the
// request on any error, as the handshake handler does.
int32_t UtilHttp::AddRequestHeader(const char* name, const char* value, char* dst, uint32_t size) {
  if (name == nullptr || value == nullptr || dst == nullptr || size == 0) return TEJ_QZ_WS_ERROR_INVALID;
  if (hasLineBreak(name) || hasLineBreak(value)) return TEJ_QZ_WS_ERROR_INVALID;
  for (const char* p : {"\r\n", name, ": ", value}) {
    if (const int32_t r = append(dst, size, p); r < 0) return r;
  }
  return 0;
}

int32_t UtilHttp::FinishCreateRequestHeader(char* dst, uint32_t size) {
  if (dst == nullptr || size == 0) return TEJ_QZ_WS_ERROR_INVALID;
  return append(dst, size, "\r\n\r\n");
}

// The value points into the response buffer and is not terminated, so it must be used with its
// length and only until the buffer is cleared or refilled.
int32_t UtilHttp::ParseResponseHeader(const char* name, const char** value, uint32_t* length) {
  if (name == nullptr || value == nullptr || length == nullptr) return TEJ_QZ_WS_ERROR_INVALID;
  size_t len = 0;
  const size_t total = std::strlen(m_response);
  *value = nullptr;
  const int32_t r = tejHttpParseResponseHeader(m_response, total, name, value, &len);
  if (r < 0) return r;
  // An empty value at the very end comes back without a pointer: it is the empty text there.
  if (*value == nullptr) {
    *value = m_response + total;
    len = 0;
  }
  *length = static_cast<uint32_t>(trimmedLength(*value, len));
  return r;
}

int32_t UtilHttp::getStatusCode() {
  char line[256] = {};
  // Copies 255 bytes so that the last byte of line stays NUL. The status line must end with CR LF
  // inside this copy, otherwise the handshake fails before any parsing.
  std::memcpy(line, m_response, 255);
  const char* lf = nullptr;
  for (int i = 2; i <= 254; ++i) {
    if (line[i] == '\n' && line[i - 1] == '\r') {
      lf = line + i;
      break;
    }
    if (line[i] == '\0') break;
  }
  if (lf == nullptr) return TEJ_QZ_WS_ERROR_HANDSHAKE;
  int32_t major = 0;
  int32_t minor = 0;
  int32_t status = 0;
  const char* reason = nullptr;
  size_t reasonLength = 0;
  const int32_t r = tejHttpParseStatusLine(line, std::strlen(line), &major, &minor, &status, &reason, &reasonLength);
  if (r < 0) return r;
  return status;
}

int32_t UtilHttp::checkWebSocketAccept(const char* value, uint32_t length) {
  char text[128] = {};
  const size_t keyLength = std::strlen(m_key);
  // A 24-character key plus the 37 bytes of the constant, NUL included, makes 61 of the 128
  // available.
  if (keyLength + sizeof kAcceptGuid > sizeof text) return TEJ_QZ_WS_ERROR_HANDSHAKE;
  std::memcpy(text, m_key, keyLength);
  std::memcpy(text + keyLength, kAcceptGuid, sizeof kAcceptGuid);
  uint8_t digest[20];
  const int32_t r = tejSha1Digest(text, std::strlen(text), digest);
  if (r < 0) return r;
  char expected[32] = {};
  const int32_t n = tejQzBase64Encoder(digest, expected, sizeof digest);
  if (n < 0) return n;
  // Base64 is case-sensitive, so the comparison is exact. The 20-byte SHA-1 digest gives 28
  // characters, and a value of any other length is refused before its bytes are compared.
  if (length != std::strlen(expected) || std::memcmp(value, expected, length) != 0) return TEJ_QZ_WS_ERROR_HANDSHAKE;
  return n;
}

// Stops at the first failed condition, and a failed header look-up returns the parser's own code.
// Success is any non-negative value, which the handshake handler turns into 0.
int32_t UtilHttp::CheckHandshakeSuccessful() {
  const int32_t status = getStatusCode();
  if (status < 0) return status;
  if (status != 101) return TEJ_QZ_WS_ERROR_STATUS;
  const char* value = nullptr;
  uint32_t length = 0;
  int32_t r = ParseResponseHeader("Upgrade", &value, &length);
  if (r < 0) return r;
  if (!hasToken(value, length, "websocket")) return TEJ_QZ_WS_ERROR_HANDSHAKE;
  r = ParseResponseHeader("Connection", &value, &length);
  if (r < 0) return r;
  if (!hasToken(value, length, "Upgrade")) return TEJ_QZ_WS_ERROR_HANDSHAKE;
  // The server's choice is checked only when the request named a subprotocol.
  if (m_protocolRequested) {
    r = ParseResponseHeader("Sec-WebSocket-Protocol", &value, &length);
    if (r < 0) return r;
    if (length != std::strlen(m_protocol) || strncasecmp(value, m_protocol, length) != 0) {
      return TEJ_QZ_WS_ERROR_HANDSHAKE;
    }
  }
  r = ParseResponseHeader("Sec-WebSocket-Accept", &value, &length);
  if (r < 0) return r;
  if (length > 63) return TEJ_QZ_WS_ERROR_HANDSHAKE;
  return checkWebSocketAccept(value, length);
}

}  // namespace TejQzWebSocket
