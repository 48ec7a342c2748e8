// The websocket client: wire utilities (request, response check, frames, stream reader),
// the C interface's checks, and exchanges with real peers, plain and over TLS:
// python-websockets, a raw scripted peer for what well-behaved servers never send, aborts,
// keep-alive and time-outs on the driven clock.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/net.h"
#include "net/net_errors.h"
#include "qz_test_support.h"
#include "tls/ssl.h"
#include "qzext/websocket.h"
#include "websocket/ws_internal.h"
#include "ws_test_support.h"

using namespace TejQzWebSocket;
using qztest::CountingAllocator;

namespace {

constexpr int32_t kInvalid = TEJ_QZ_WS_ERROR_INVALID;
constexpr int32_t kNoMemory = TEJ_QZ_WS_ERROR_NO_MEMORY;
constexpr int32_t kState = TEJ_QZ_WS_ERROR_STATE;
constexpr int32_t kHandshake = TEJ_QZ_WS_ERROR_HANDSHAKE;
constexpr int32_t kProtocol = TEJ_QZ_WS_ERROR_PROTOCOL;

// Computes the accept value a server must send back, as the websocket standard defines it: the key
// followed by a fixed text, hashed with SHA-1 and written in Base64. The 20 bytes of the digest
// become 28 characters, which is the count the response check returns on success.
std::string expectedAccept(const std::string& key) {
  const std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[20];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  unsigned char out[64] = {};
  EVP_EncodeBlock(out, digest, 20);
  return reinterpret_cast<char*>(out);
}

// Since 7 is odd, the byte values repeat only after 256 positions, so a payload that is shifted or
// cut shows up as a difference. Many of the bytes are no valid UTF-8, which is why these payloads
// travel only in binary messages.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7) & 0xff);
  return s;
}

// A server frame as the peers write it.
std::string frame(int opcode, const std::string& payload, bool fin = true, const char* mask = nullptr) {
  std::string f;
  f.push_back(static_cast<char>((fin ? 0x80 : 0) | opcode));
  const size_t n = payload.size();
  const char m = mask ? static_cast<char>(0x80) : 0;
  // The length takes the shortest form: up to 125 in the second byte itself, up to 65535 after the
  // marker 126 in two bytes, and beyond that after 127 in eight bytes, high byte first. A payload
  // of 300 gives 126, 0x01, 0x2c.
  if (n <= 125) {
    f.push_back(static_cast<char>(m | n));
  } else if (n <= 0xffff) {
    f.push_back(static_cast<char>(m | 126));
    f.push_back(static_cast<char>(n >> 8));
    f.push_back(static_cast<char>(n));
  } else {
    f.push_back(static_cast<char>(m | 127));
    for (int i = 7; i >= 0; --i) f.push_back(static_cast<char>(static_cast<uint64_t>(n) >> (8 * i)));
  }
  std::string p = payload;
  // A mask must point to four bytes. They are written after the length, and payload byte i is
  // combined with mask byte i modulo 4, so applying the same step again restores the data.
  if (mask) {
    f.append(mask, 4);
    for (size_t i = 0; i < n; ++i) p[i] = static_cast<char>(p[i] ^ mask[i % 4]);
  }
  return f + p;
}

// The frame with the given reserved bits set in its first byte.
std::string withBits(std::string f, int bits) {
  // The bits are added to the opcode and the final flag that frame() wrote: a whole text frame
  // starts with 0x81, and with 0x40 added it starts with 0xc1.
  f[0] = static_cast<char>(f[0] | bits);
  return f;
}

// ---- Request and response ---------------------------------------------------------------

TEST(WsWire, RequestText) {
  UtilHttp http;
  // The object has a key from its construction, and the requests built below all carry this same
  // one, so starting a request does not draw a new key. Its length follows from 16 bytes in
  // Base64: 22 characters and two "=".
  const std::string key = http.Key();
  ASSERT_EQ(key.size(), 24u);
  ASSERT_EQ(key.substr(22), "==");
  struct Case {
    const char* name;
    const char* path;
    const char* origin;
    const char* protocol;
    std::vector<std::pair<const char*, const char*>> headers;
    std::string expected;
  };
  const std::string k = "\r\nSec-WebSocket-Key: " + key;
  const Case cases[] = {
      {"plain", "/chat", nullptr, nullptr, {},
       "GET /chat HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nHOST: ws-test.local" + k +
           "\r\nSec-WebSocket-Version: 13\r\n\r\n"},
      {"null path", nullptr, nullptr, nullptr, {},
       "GET / HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nHOST: ws-test.local" + k +
           "\r\nSec-WebSocket-Version: 13\r\n\r\n"},
      {"everything", "/p?q=1", "https://o.test", "push.v1", {{"X-One", "1"}, {"X-Two", "two words"}},
       "GET /p?q=1 HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nHOST: ws-test.local"
       "\r\nOrigin: https://o.test" + k + "\r\nSec-WebSocket-Protocol: push.v1\r\nSec-WebSocket-Version: 13"
       "\r\nX-One: 1\r\nX-Two: two words\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    char buf[2048] = {};
    // The calls of one request share this buffer, and each one continues the text left by the
    // last. It therefore starts out zeroed, and the order start, added headers, finish must be
    // kept.
    ASSERT_EQ(http.StartCreateRequestHeader("ws-test.local", c.path, c.origin, c.protocol, buf, sizeof buf), 0);
    for (auto& h : c.headers) ASSERT_EQ(http.AddRequestHeader(h.first, h.second, buf, sizeof buf), 0);
    ASSERT_EQ(http.FinishCreateRequestHeader(buf, sizeof buf), 0);
    EXPECT_EQ(std::string(buf), c.expected);
  }
  // Room: the whole request and its terminator must fit.
  const size_t whole = cases[0].expected.size();
  // The size equal to the length of the text leaves no place for the terminator and must fail; one
  // byte more is enough. The shortage may be reported by the start or by the finish, so the second
  // call is made only if the first succeeded.
  for (size_t size : {whole, whole + 1}) {
    char buf[2048] = {};
    int32_t r = http.StartCreateRequestHeader("ws-test.local", "/chat", nullptr, nullptr, buf, static_cast<uint32_t>(size));
    if (r == 0) r = http.FinishCreateRequestHeader(buf, static_cast<uint32_t>(size));
    EXPECT_EQ(r, size == whole ? kNoMemory : 0) << size;
  }
  // Texts that would break a header line are refused.
  char buf[2048] = {};
  EXPECT_EQ(http.AddRequestHeader("X-Evil", "a\r\nInjected: 1", buf, sizeof buf), kInvalid);
  EXPECT_EQ(http.StartCreateRequestHeader("h", "/a\r\nb", nullptr, nullptr, buf, sizeof buf), kInvalid);
  EXPECT_EQ(http.StartCreateRequestHeader(nullptr, "/", nullptr, nullptr, buf, sizeof buf), kInvalid);
}

TEST(WsWire, HandshakeKeysAreFreshAndRandom) {
  UtilHttp http;
  std::vector<std::string> keys;
  for (int i = 0; i < 16; ++i) {
    ASSERT_EQ(http.UpdateKey(), 24);
    keys.push_back(http.Key());
  }
  // Sorting brings equal keys next to each other. unique then returns the end of the list only if
  // it found no pair of equal neighbours.
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(std::unique(keys.begin(), keys.end()), keys.end());
}

TEST(WsWire, ResponseCheckTable) {
  struct Case {
    const char* name;
    // The accept value depends on the key that each UtilHttp draws for itself, so a row holds a
    // function that builds the response once the key is known.
    std::string (*response)(const std::string& accept);
    const char* protocol;
    int32_t expected;  // 1: success (the encoder's count)
  };
  // Being static, this can be used in the lambdas below without a capture. Only lambdas without
  // captures convert to the plain function pointer in the table.
  static const std::string tail = "\r\n\r\n";
  const Case cases[] = {
      {"good", [](const std::string& a) {
         return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " + a + tail;
       }, nullptr, 1},
      {"values in other case", [](const std::string& a) {
         return "HTTP/1.1 101 OK\r\nupgrade: WebSocket\r\nconnection: upgrade\r\nsec-websocket-accept: " + a + tail;
       }, nullptr, 1},
      {"token lists", [](const std::string& a) {
         return "HTTP/1.1 101 OK\r\nUpgrade: websocket, h2c\r\nConnection: keep-alive, Upgrade\r\nSec-WebSocket-Accept: " + a + tail;
       }, nullptr, 1},
      {"upgrade prefix", [](const std::string& a) {
         return "HTTP/1.1 101 OK\r\nUpgrade: web\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " + a + tail;
       }, nullptr, kHandshake},
      {"connection prefix", [](const std::string& a) {
         return "HTTP/1.1 101 OK\r\nUpgrade: websocket\r\nConnection: Upgrad\r\nSec-WebSocket-Accept: " + a + tail;
       }, nullptr, kHandshake},
      {"status 200", [](const std::string& a) {
         return "HTTP/1.1 200 OK\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " + a + tail;
       }, nullptr, TEJ_QZ_WS_ERROR_STATUS},
      {"no line end in 255 bytes", [](const std::string&) { return "HTTP/1.1 101 " + std::string(300, 'x'); },
       nullptr, kHandshake},
      {"accept in other case", [](const std::string& a) {
         // Header names and tokens such as "websocket" match in any case, but Base64 text does
         // not: a lowered accept value stands for other bytes and must fail the handshake.
         std::string low = a;
         for (char& ch : low) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
         return "HTTP/1.1 101 OK\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " + low + tail;
       }, nullptr, kHandshake},
      {"accept with extra character", [](const std::string& a) {
         return "HTTP/1.1 101 OK\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " + a + "x" + tail;
       }, nullptr, kHandshake},
      {"accept prefix", [](const std::string& a) {
         return "HTTP/1.1 101 OK\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
                a.substr(0, 20) + tail;
       }, nullptr, kHandshake},
      {"protocol named though none asked", [](const std::string& a) {
         return "HTTP/1.1 101 OK\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Protocol: x\r\n"
                "Sec-WebSocket-Accept: " + a + tail;
       }, nullptr, 1},
      {"protocol asked and given", [](const std::string& a) {
         return "HTTP/1.1 101 OK\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Protocol: Push.V1\r\n"
                "Sec-WebSocket-Accept: " + a + tail;
       }, "push.v1", 1},
      {"protocol asked, other given", [](const std::string& a) {
         return "HTTP/1.1 101 OK\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Protocol: push.v2\r\n"
                "Sec-WebSocket-Accept: " + a + tail;
       }, "push.v1", kHandshake},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UtilHttp http;
    char req[2048] = {};
    ASSERT_EQ(http.StartCreateRequestHeader("h", "/", nullptr, c.protocol, req, sizeof req), 0);
    // The expected accept value is worked out only now, from the key that the request just built
    // carries. A value prepared for another object would not match.
    const std::string resp = c.response(expectedAccept(http.Key()));
    http.ClearResponse();
    std::memcpy(http.ResponseBuffer(), resp.data(), std::min<size_t>(resp.size(), http.ResponseRoom()));
    const int32_t r = http.CheckHandshakeSuccessful();
    // A success returns the length of the encoded accept value, 28 characters for the 20 bytes of
    // a SHA-1 digest, and not zero.
    if (c.expected == 1) {
      EXPECT_EQ(r, 28);
    } else {
      EXPECT_EQ(r, c.expected);
    }
  }
  // Missing headers give the HTTP parser's own code.
  UtilHttp http;
  char req[2048] = {};
  ASSERT_EQ(http.StartCreateRequestHeader("h", "/", nullptr, "push.v1", req, sizeof req), 0);
  // The client asked for a subprotocol, but this response has no header that names one. That is
  // reported differently from a header with the wrong name, which gives the handshake error in the
  // table.
  const std::string resp = "HTTP/1.1 101 OK\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
                           expectedAccept(http.Key()) + tail;
  std::memcpy(http.ResponseBuffer(), resp.data(), resp.size());
  const int32_t r = http.CheckHandshakeSuccessful();
  EXPECT_LT(r, 0);
  EXPECT_NE(r, kHandshake);
}

// ---- Frames -------------------------------------------------------------------------------------

TEST(WsWire, ClientFrameLengthFormsAndMask) {
  struct Case {
    uint32_t n;
    uint8_t byte1;
    uint32_t ext;
  };
  // The sizes lie on both sides of each change of length form. The second byte is the mask bit
  // 0x80 plus the length or its marker: 125 gives 0xfd, 126 gives 0xfe with 2 more bytes, and
  // 65536 gives 0xff with 8 more.
  const Case cases[] = {{0, 0x80, 0}, {1, 0x81, 0}, {125, 0xfd, 0}, {126, 0xfe, 2}, {65535, 0xfe, 2},
                        {65536, 0xff, 8}, {1 << 20, 0xff, 8}};
  UtilMsgComposer composer;
  std::vector<uint32_t> keys;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    const std::string payload = pattern(c.n);
    // The buffer is sized by CalcSendSize, while the true frame length comes back in out: two
    // bytes, the longer length if there is one, four bytes of key, and the payload. For 126 bytes
    // that is 2 + 2 + 4 + 126 = 134.
    std::vector<uint8_t> buf(UtilMsgComposer::CalcSendSize(c.n));
    uint32_t out = 0;
    ASSERT_EQ(composer.CreateFrame(nullptr, buf.data(), static_cast<uint32_t>(buf.size()), OPCODE_BINARY,
                                   reinterpret_cast<const uint8_t*>(payload.data()), c.n, &out),
              0);
    ASSERT_EQ(out, 2 + c.ext + 4 + c.n);
    // The final flag 0x80 together with the binary opcode 2: the message goes out as a single
    // whole frame.
    EXPECT_EQ(buf[0], 0x82);
    EXPECT_EQ(buf[1], c.byte1);
    // Reads the length back as a peer would. The short form sits in the low seven bits; in the
    // longer forms the bytes are joined with the high one first, so 0x00 0x7e is 126.
    uint64_t len = c.ext == 0 ? (buf[1] & 0x7f) : 0;
    for (uint32_t i = 0; i < c.ext; ++i) len = len << 8 | buf[2 + i];
    EXPECT_EQ(len, c.n);
    const uint8_t* key = buf.data() + 2 + c.ext;
    uint32_t k = 0;
    std::memcpy(&k, key, 4);
    // One key is kept for each frame, including the empty one, because every frame must draw a new
    // masking key even though one composer builds them all.
    keys.push_back(k);
    std::string unmasked(c.n, '\0');
    for (uint32_t i = 0; i < c.n; ++i) unmasked[i] = static_cast<char>(buf[2 + c.ext + 4 + i] ^ key[i % 4]);
    EXPECT_TRUE(unmasked == payload);
  }
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(std::unique(keys.begin(), keys.end()), keys.end()) << "masking keys repeat";
  // A buffer without room for the header is refused.
  uint8_t small[20];
  uint32_t out = 0;
  const uint8_t p[10] = {};
  // The finished frame would take only 2 + 4 + 10 = 16 bytes, yet 20 are refused. CreateFrame
  // wants more room than the frame ends up using, so the size must come from CalcSendSize and not
  // from a sum for the short header.
  EXPECT_EQ(composer.CreateFrame(nullptr, small, sizeof small, OPCODE_TEXT, p, 10, &out), kNoMemory);
}

TEST(WsWire, WordwiseMaskMatchesBytewise) {
  const std::string src = pattern(77);
  // Key 0 leaves the data as it is and -1 flips every bit, while the other two have four different
  // bytes each, so a key applied in the wrong byte order would show.
  for (int32_t key : {0, 0x01020304, -1, 0x7f00ff11}) {
    // The lengths from 0 to 77 leave every possible remainder after whole words, which is where
    // the two ways of masking could part.
    for (uint32_t n = 0; n <= 77; ++n) {
      // The extra byte holds a known value and is compared as well, so a write past the end by one
      // of the two functions is noticed. It also keeps the data pointer usable when n is 0.
      std::vector<uint8_t> a(n + 1, 0xee);
      std::vector<uint8_t> b(n + 1, 0xee);
      UtilStream::MaskData(a.data(), reinterpret_cast<const uint8_t*>(src.data()), n, key);
      UtilStream::MaskDataBytewise(b.data(), reinterpret_cast<const uint8_t*>(src.data()), n, key);
      ASSERT_EQ(a, b) << n;
    }
  }
}

// Feeds bytes into a stream in pieces and lists what the reader reports.
std::vector<std::string> readEvents(const std::string& bytes, size_t piece, uint32_t streamSize, uint32_t capacity) {
  // No realloc is given, so the stream must manage with malloc and free alone.
  TejQzAllocator alloc{[](size_t n, void*) { return ::malloc(n); }, nullptr, [](void* p, void*) { ::free(p); },
                       nullptr};
  UtilStream stream(&alloc, streamSize, nullptr);
  EXPECT_EQ(stream.Init(), 0);
  std::vector<std::string> events;
  std::vector<uint8_t> dst(capacity + 1);
  for (size_t off = 0; off < bytes.size(); off += piece) {
    const size_t n = std::min(piece, bytes.size() - off);
    // An append can fail as well as a read. Both are listed in the same form and end the run, so a
    // table row need not say which of the two calls noticed the fault.
    const int32_t a = stream.ReceivedData(reinterpret_cast<const uint8_t*>(bytes.data() + off), static_cast<uint32_t>(n));
    if (a < 0) {
      char code[16];
      std::snprintf(code, sizeof code, "%08x", static_cast<uint32_t>(a));
      events.push_back(std::string("error ") + code);
      return events;
    }
    for (;;) {
      // After each piece the reader is called until it asks for more. One piece may complete
      // several frames, and a frame left unread would keep its place in the buffer when the next
      // piece arrives.
      CtrlFrame ctrl;
      TejQzWebSocketMessageType type = 0;
      uint32_t length = 0;
      // The whole destination is refilled before each read, including one byte beyond the
      // capacity. A missing terminator then shows as 0xee and not as a zero from an earlier
      // message.
      dst.assign(capacity + 1, 0xee);
      const int32_t r = stream.ReadFrame(&ctrl, capacity, dst.data(), &type, &length);
      if (r == UtilStream::kNeedMore) break;
      if (r < 0) {
        char code[16];
        std::snprintf(code, sizeof code, "%08x", static_cast<uint32_t>(r));
        events.push_back(std::string("error ") + code);
        return events;
      }
      if (r == UtilStream::kControl) {
        events.push_back("ctrl " + std::to_string(ctrl.opcode) + " " +
                         std::string(reinterpret_cast<char*>(ctrl.payload), ctrl.length));
      } else {
        // Payloads over 40 bytes are listed by their length and by whether they equal pattern() of
        // that length, which keeps the expected lists and the failure messages short.
        std::string text(reinterpret_cast<char*>(dst.data()), length);
        std::string e = (type == TEJ_QZ_WEBSOCKET_MESSAGE_TEXT ? "text " : "binary ") +
                        (length > 40 ? std::to_string(length) + (text == pattern(length) ? " pattern" : " other") : text);
        // A text is followed by a zero byte only if there is room for it. One that fills the
        // capacity exactly has none, so that case is left out of the check.
        if (type == TEJ_QZ_WEBSOCKET_MESSAGE_TEXT && length < capacity && dst[length] != 0) e += " (no NUL)";
        events.push_back(e);
      }
    }
  }
  // Bytes that never became a whole frame are reported, so a message cut off at the end of the
  // input can be told from one that was used up.
  if (stream.Buffered() > 0) events.push_back("held " + std::to_string(stream.Buffered()));
  return events;
}

TEST(WsStream, EventsWholeAndInPieces) {
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> events;
    uint32_t streamSize = 8192;
    uint32_t capacity = 4096;
  };
  const char mask[4] = {0x11, 0x22, 0x33, 0x44};
  // Each row gives the bytes from the server and the events they must produce. The last two
  // numbers, where present, replace the default stream size and destination capacity. A message
  // split into fragments is listed once, while a control frame between its fragments is listed
  // before it, since it is handed out as soon as it is whole.
  const Case cases[] = {
      {"one text", frame(1, "hello"), {"text hello"}},
      {"two messages in one segment", frame(1, "a") + frame(2, "bc"), {"text a", "binary bc"}},
      {"ping, then data after it", frame(9, "p1") + frame(1, "after"), {"ctrl 9 p1", "text after"}},
      {"pong between messages", frame(1, "x") + frame(10, "q") + frame(1, "y"), {"text x", "ctrl 10 q", "text y"}},
      {"fragments with a ping between",
       frame(1, "one ", false) + frame(9, "mid") + frame(0, "two ", false) + frame(0, "three"),
       {"ctrl 9 mid", "text one two three"}},
      // A server's frame is never masked and sets no reserved bit (no extension is ever
      // negotiated); a text message is UTF-8 as a whole, whatever its fragments cut.
      {"masked by the server", frame(1, "masked", true, mask), {"error 80559f09"}},
      {"masked ping", frame(9, "p", true, mask), {"error 80559f09"}},
      {"RSV1 without an extension", withBits(frame(1, "deflated?"), 0x40), {"error 80559f09"}},
      {"RSV2 on a binary frame", withBits(frame(2, "x"), 0x20), {"error 80559f09"}},
      {"RSV3 on a ping", withBits(frame(9, "p"), 0x10), {"error 80559f09"}},
      {"RSV1 on a continuation", frame(1, "a", false) + withBits(frame(0, "b"), 0x40), {"error 80559f09"}},
      {"text not UTF-8", frame(1, "caf\xe9"), {"error 80559f09"}},
      {"text with an overlong form", frame(1, "\xc0\xaf"), {"error 80559f09"}},
      {"text with a surrogate", frame(1, "\xed\xa0\x80"), {"error 80559f09"}},
      {"text above U+10FFFF", frame(1, "\xf4\x90\x80\x80"), {"error 80559f09"}},
      {"text cut inside a character", frame(1, "ok\xe2\x82"), {"error 80559f09"}},
      {"bad text after a good one", frame(1, "good") + frame(1, "\xff"), {"text good", "error 80559f09"}},
      {"character cut across fragments", frame(1, "\xe2\x82", false) + frame(0, "\xac!"), {"text \xe2\x82\xac!"}},
      {"four-byte character and U+10FFFF", frame(1, "\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf"),
       {"text \xf0\x9f\x98\x80\xf4\x8f\xbf\xbf"}},
      {"binary bytes are not text", frame(2, "\xff\xfe"), {"binary \xff\xfe"}},
      {"control payload of 125", frame(9, std::string(125, 'c')), {"ctrl 9 " + std::string(125, 'c')}},
      {"16-bit length", frame(2, pattern(300)), {"binary 300 pattern"}},
      {"64-bit length", frame(2, pattern(70000)), {"binary 70000 pattern"}, 80000, 80000},
      {"close frame", frame(8, std::string("\x03\xe8", 2) + "bye"), {"ctrl 8 " + std::string("\x03\xe8", 2) + "bye"}},
      {"empty text", frame(1, ""), {"text "}},
      {"text filling the capacity", frame(1, "abcd"), {"text abcd"}, 8192, 4},
      {"reserved data opcode", frame(3, "??"), {"error 80559f09"}},
      {"reserved control opcode", frame(11, "??"), {"error 80559f09"}},
      {"control payload over 125", frame(9, std::string(126, 'z')), {"error 80559f09"}},
      {"fragmented control frame", frame(9, "z", false), {"error 80559f09"}},
      {"continuation without a start", frame(0, "orphan"), {"error 80559f09"}},
      {"new message inside a fragmented one", frame(1, "a", false) + frame(1, "b"), {"error 80559f09"}},
      {"message larger than the destination", frame(1, "too long"), {"error 80559f04"}, 8192, 4},
      {"frame larger than the stream buffer", frame(2, pattern(200)), {"error 80559f04"}, 128, 4096},
      {"a whole message then half of one", frame(1, "done") + frame(1, "pending").substr(0, 4), {"text done", "held 4"}},
  };
  for (const Case& c : cases) {
    // The same events must come out however the bytes are cut. Single bytes stop the reader at
    // every place inside a header, and pieces of three leave the end of one frame together with
    // the start of the next.
    for (size_t piece : {c.bytes.size(), size_t{1}, size_t{3}, size_t{1024}}) {
      if (piece == 0) continue;
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      // A frame larger than the stream buffer fails when it is read or when it is appended.
      EXPECT_EQ(readEvents(c.bytes, piece, c.streamSize, c.capacity), c.events);
    }
  }
}

TEST(WsStream, MessageKeptWhenDestinationTooSmall) {
  TejQzAllocator alloc{[](size_t n, void*) { return ::malloc(n); }, nullptr, [](void* p, void*) { ::free(p); },
                       nullptr};
  // A size of 0 makes the stream choose its own. That size holds the frames below, but not the
  // 9000 bytes appended at the end.
  UtilStream stream(&alloc, 0, nullptr);
  ASSERT_EQ(stream.Init(), 0);
  const std::string bytes = frame(1, "first ", false) + frame(0, "second") + frame(1, "next");
  ASSERT_EQ(stream.ReceivedData(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<uint32_t>(bytes.size())), 0);
  CtrlFrame ctrl;
  TejQzWebSocketMessageType type = 0;
  uint32_t length = 0;
  uint8_t small[4];
  // A destination that is too small is no loss: the fragments stay buffered, and the next read
  // with enough room gets "first second" whole. The message after it is not disturbed either.
  EXPECT_EQ(stream.ReadFrame(&ctrl, sizeof small, small, &type, &length), kNoMemory);
  uint8_t big[64] = {};
  ASSERT_EQ(stream.ReadFrame(&ctrl, sizeof big, big, &type, &length), UtilStream::kMessage);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(big), length), "first second");
  ASSERT_EQ(stream.ReadFrame(&ctrl, sizeof big, big, &type, &length), UtilStream::kMessage);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(big), length), "next");
  // An append of no bytes is a call out of place and gives the state error, even though the
  // pointer is good.
  EXPECT_EQ(stream.ReceivedData(big, 0), kState);
  // Appending more than the buffer holds leaves it unchanged.
  std::vector<uint8_t> huge(9000, 1);
  EXPECT_EQ(stream.ReceivedData(huge.data(), static_cast<uint32_t>(huge.size())), kNoMemory);
  EXPECT_EQ(stream.Buffered(), 0u);
}

// The pointer leads into the string that was passed in, so it is good only as long as that string
// lives and is not changed.
const uint8_t* bytesOf(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }
uint32_t sizeOf(const std::string& s) { return static_cast<uint32_t>(s.size()); }

TEST(WsStream, SingleFieldReadersTable) {
  TejQzAllocator alloc{[](size_t n, void*) { return ::malloc(n); }, nullptr, [](void* p, void*) { ::free(p); },
                       nullptr};
  UtilStream stream(&alloc, 0, nullptr);
  ASSERT_EQ(stream.Init(), 0);
  const char mask[4] = {0x11, 0x22, 0x33, 0x44};
  std::string rsv = frame(2, "r");
  rsv[0] = static_cast<char>(rsv[0] | 0x50);  // RSV1 and RSV3
  // The field "code" is the raw seven-bit length: the length itself up to 125, or the marker 126
  // or 127. The field "length" is the size read through it. A payload of 300 thus has code 126 and
  // length 300.
  struct Case {
    const char* name;
    std::string bytes;
    int32_t fin;
    uint8_t rsv[3];
    Opcode opcode;
    int32_t masked;
    int32_t code;
    uint64_t length;
    std::string payload;
  } cases[] = {
      {"short text", frame(1, "hello"), 1, {0, 0, 0}, OPCODE_TEXT, 0, 5, 5, "hello"},
      {"first fragment", frame(1, "ab", false), 0, {0, 0, 0}, OPCODE_TEXT, 0, 2, 2, "ab"},
      {"reserved bits", rsv, 1, {1, 0, 1}, OPCODE_BINARY, 0, 1, 1, "r"},
      {"masked close", frame(8, "bye", true, mask), 1, {0, 0, 0}, OPCODE_CLOSE, 1, 3, 3, "bye"},
      {"16-bit length", frame(2, pattern(300)), 1, {0, 0, 0}, OPCODE_BINARY, 0, 126, 300, pattern(300)},
      {"64-bit length, masked", frame(2, pattern(70000), true, mask), 1, {0, 0, 0}, OPCODE_BINARY, 1, 127, 70000,
       pattern(70000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The frame sits after a prefix, so that every field is read at its offset.
    const std::string data = frame(9, "x") + c.bytes;
    const uint32_t n = sizeOf(data);
    // A start value that is no frame position shows that index 0 sets the position itself.
    uint32_t pos = 77;
    ASSERT_EQ(UtilStream::getFrameHead(0, bytesOf(data), n, &pos), 0);
    EXPECT_EQ(pos, 0u);
    // A higher index steps over that many frames, starting at the position passed in. The frame in
    // front is two header bytes and one "x", so the tested frame starts at 3.
    ASSERT_EQ(UtilStream::getFrameHead(1, bytesOf(data), n, &pos), 0);
    EXPECT_EQ(pos, 3u);
    int32_t fin = -1;
    uint8_t r[3] = {9, 9, 9};
    Opcode opcode = OPCODE_NONE;
    int32_t masked = -1;
    uint64_t length = 0;
    int32_t code = -1;
    ASSERT_EQ(UtilStream::frameFin(bytesOf(data), n, pos, &fin), 0);
    ASSERT_EQ(UtilStream::frameRsv(bytesOf(data), n, pos, &r[0], &r[1], &r[2]), 0);
    ASSERT_EQ(UtilStream::frameOpcode(bytesOf(data), n, pos, &opcode), 0);
    ASSERT_EQ(UtilStream::frameMaskBit(bytesOf(data), n, pos, &masked), 0);
    ASSERT_EQ(UtilStream::framePayloadLength(bytesOf(data), n, pos, &length, &code), 0);
    // A caller that needs only the length may pass null for the code.
    EXPECT_EQ(UtilStream::framePayloadLength(bytesOf(data), n, pos, &length, nullptr), 0);
    EXPECT_EQ(fin, c.fin);
    EXPECT_EQ(std::vector<uint8_t>(r, r + 3), std::vector<uint8_t>(c.rsv, c.rsv + 3));
    EXPECT_EQ(opcode, c.opcode);
    EXPECT_EQ(masked, c.masked);
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(length, c.length);
    uint8_t key[4] = {};
    int32_t keyWord = 0;
    if (masked) {
      ASSERT_EQ(UtilStream::frameMaskKey(bytesOf(data), n, pos, length, code, key), 0);
      EXPECT_EQ(std::string(reinterpret_cast<char*>(key), 4), std::string(mask, 4));
      // The payload reader takes the four key bytes as one word. Copying them as they lie keeps
      // their order in memory, whatever byte order the machine has.
      std::memcpy(&keyWord, key, 4);
    }
    std::vector<uint8_t> dst(c.payload.size() + 1);
    uint32_t out = 99;
    ASSERT_EQ(stream.framePayloadData(bytesOf(data), n, pos, length, code, masked, keyWord, dst.data(),
                                      sizeOf(c.payload), &out),
              0);
    EXPECT_EQ(out, c.payload.size());
    EXPECT_EQ(std::string(reinterpret_cast<char*>(dst.data()), out), c.payload);
    // One byte short of the payload: not whole yet; one byte short of room: refused.
    EXPECT_EQ(stream.framePayloadData(bytesOf(data), n - 1, pos, length, code, masked, keyWord, dst.data(),
                                      sizeOf(c.payload), &out),
              1);
    EXPECT_EQ(out, 0u);
    if (length > 0) {
      EXPECT_EQ(stream.framePayloadData(bytesOf(data), n, pos, length, code, masked, keyWord, dst.data(),
                                        sizeOf(c.payload) - 1, &out),
                kNoMemory);
    }
    // Stepping over both frames from the start reaches the end; a third step finds no header.
    pos = 0;
    // An index equal to the number of frames gives the end of the data, because only frames that
    // are stepped over need a header. Index 3 would have to read one at the end, and fails.
    ASSERT_EQ(UtilStream::getFrameHead(2, bytesOf(data), n, &pos), 0);
    EXPECT_EQ(pos, n);
    pos = 0;
    EXPECT_EQ(UtilStream::getFrameHead(3, bytesOf(data), n, &pos), kNoMemory);
  }

  // Fields beyond the bytes given.
  struct Cut {
    // The final bit needs one byte and the mask bit two. The length needs 2, 4 or 10 bytes
    // according to its form, and the key four more after it. Each row stops short of one of these
    // limits: "key cut", for instance, has 5 of the 6 bytes it needs.
    const char* name;
    std::string bytes;
    bool fin, maskBit, length, key;  // which readers succeed
  } cuts[] = {
      {"nothing", "", false, false, false, false},
      {"first byte only", frame(1, "abc").substr(0, 1), true, false, false, false},
      {"16-bit length cut", frame(2, pattern(300)).substr(0, 3), true, true, false, false},
      {"64-bit length cut", frame(2, pattern(70000)).substr(0, 9), true, true, false, false},
      {"key cut", frame(1, "abc", true, mask).substr(0, 5), true, true, true, false},
  };
  for (const Cut& c : cuts) {
    SCOPED_TRACE(c.name);
    const uint32_t n = sizeOf(c.bytes);
    int32_t v = 0;
    uint64_t length = 0;
    int32_t code = 0;
    uint8_t key[4];
    EXPECT_EQ(UtilStream::frameFin(bytesOf(c.bytes), n, 0, &v), c.fin ? 0 : kNoMemory);
    EXPECT_EQ(UtilStream::frameMaskBit(bytesOf(c.bytes), n, 0, &v), c.maskBit ? 0 : kNoMemory);
    EXPECT_EQ(UtilStream::framePayloadLength(bytesOf(c.bytes), n, 0, &length, &code), c.length ? 0 : kNoMemory);
    // The key lies behind the length, and its reader takes the length and code already read. It
    // can be tried only where those were found.
    if (c.length) {
      EXPECT_EQ(UtilStream::frameMaskKey(bytesOf(c.bytes), n, 0, length, code, key), c.key ? 0 : kNoMemory);
    }
  }
  // A 64-bit length beyond 32 bits is refused whatever the room; so is a step past 4 GiB.
  std::string huge = frame(2, "");
  // The marker 127 announces the eight bytes appended next, which hold 2 to the power of 32. That
  // is one more than a 32-bit count can express, so the largest room that can be passed,
  // UINT32_MAX, does not help.
  huge[1] = 127;
  huge += std::string("\x00\x00\x00\x01\x00\x00\x00\x00", 8);
  uint32_t out = 0;
  uint8_t dst[4];
  EXPECT_EQ(stream.framePayloadData(bytesOf(huge), sizeOf(huge), 0, 1ull << 32, 127, 0, 0, dst, UINT32_MAX, &out),
            kNoMemory);
  std::string far = frame(2, "");
  far[1] = 127;
  far += std::string("\x00\x00\x00\x00\xff\xff\xff\xff", 8);
  // The step starts at 16 and passes 10 header bytes and 4294967295 bytes of payload. The sum does
  // not fit in 32 bits and must be refused, not wrapped round to a small position. The joined
  // string in the call lives until the call returns, so the pointer into it stays good.
  uint32_t pos = 16;
  EXPECT_EQ(UtilStream::getFrameHead(1, bytesOf(std::string(16, '\0') + far), 16 + sizeOf(far), &pos), kNoMemory);
}

TEST(WsStream, MessageAndControlFrameEntries) {
  TejQzAllocator alloc{[](size_t n, void*) { return ::malloc(n); }, nullptr, [](void* p, void*) { ::free(p); },
                       nullptr};
  UtilStream stream(&alloc, 0, nullptr);
  ASSERT_EQ(stream.Init(), 0);
  uint8_t dst[64];
  TejQzWebSocketMessageType type = 0;
  uint32_t length = 0;
  EXPECT_EQ(stream.GetMessage(sizeof dst, dst, &type, &length), kState);  // nothing buffered

  // Pings and pongs between fragments add nothing; the message is delivered whole.
  const std::string fragments = frame(1, "one ", false) + frame(9, "mid") + frame(0, "two ", false) + frame(10, "q") +
                                frame(0, "three");
  // The last two bytes are held back. GetMessage answers 1 while the final fragment is incomplete
  // and uses up nothing, so the two bytes appended next complete the same message.
  ASSERT_EQ(stream.ReceivedData(bytesOf(fragments), sizeOf(fragments) - 2), 0);
  EXPECT_EQ(stream.GetMessage(sizeof dst, dst, &type, &length), 1);
  ASSERT_EQ(stream.ReceivedData(bytesOf(fragments) + fragments.size() - 2, 2), 0);
  ASSERT_EQ(stream.GetMessage(sizeof dst, dst, &type, &length), 0);
  EXPECT_EQ(type, TEJ_QZ_WEBSOCKET_MESSAGE_TEXT);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(dst), length), "one two three");
  EXPECT_EQ(dst[length], 0);  // a text with room after it is terminated
  EXPECT_EQ(stream.Buffered(), 0u);

  // A close frame's payload is the message; the type stays as the caller set it.
  const std::string close = frame(8, std::string("\x03\xe8", 2) + "bye");
  ASSERT_EQ(stream.ReceivedData(bytesOf(close), sizeOf(close)), 0);
  // A value set beforehand shows that a close frame leaves the type alone. The payload is two
  // bytes of code and three of text, so the first call, with room for 4, is refused and the frame
  // stays buffered for the second.
  type = 3;
  EXPECT_EQ(stream.GetMessage(4, dst, &type, &length), kNoMemory);
  ASSERT_EQ(stream.GetMessage(sizeof dst, dst, &type, &length), 0);
  EXPECT_EQ(type, 3);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(dst), length), std::string("\x03\xe8", 2) + "bye");
  EXPECT_EQ(stream.Buffered(), 0u);

  // The control-frame test of a chunk keeps nothing.
  struct Case {
    const char* name;
    // A row expects a control frame only if the chunk begins with one that is complete and final.
    // A cut payload is no error, merely no control frame yet. A missing second header byte and a
    // payload of 126 are errors, although the opcode is reported there too.
    std::string chunk;
    int32_t result;
    int32_t isCtrl;
    Opcode opcode;
    std::string payload;
  } cases[] = {
      {"ping", frame(9, "p1") + frame(1, "after"), 0, 1, OPCODE_PING, "p1"},
      {"masked close", frame(8, "bye", true, "\x01\x02\x03\x04"), 0, 1, OPCODE_CLOSE, "bye"},
      {"pong of 125", frame(10, std::string(125, 'c')), 0, 1, OPCODE_PONG, std::string(125, 'c')},
      {"text", frame(1, "data"), 0, 0, OPCODE_TEXT, ""},
      {"first fragment", frame(9, "z", false), 0, 0, OPCODE_NONE, ""},
      {"ping payload cut", frame(9, "p1").substr(0, 3), 0, 0, OPCODE_PING, ""},
      {"ping header cut", frame(9, "p1").substr(0, 1), kNoMemory, 0, OPCODE_PING, ""},
      {"ping of 126", frame(9, std::string(126, 'z')), kNoMemory, 0, OPCODE_PING, ""},
      {"empty", "", kState, 0, OPCODE_NONE, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CtrlFrame ctrl;
    // The length starts at a value that no control frame can have, so one left unwritten would not
    // pass the payload check.
    ctrl.length = 999;
    int32_t isCtrl = -1;
    EXPECT_EQ(stream.GetCtrlFrame(bytesOf(c.chunk), sizeOf(c.chunk), &isCtrl, &ctrl), c.result);
    EXPECT_EQ(isCtrl, c.isCtrl);
    EXPECT_EQ(ctrl.opcode, c.opcode);
    if (c.isCtrl) {
      EXPECT_EQ(std::string(reinterpret_cast<char*>(ctrl.payload), ctrl.length), c.payload);
    }
    // The chunk is only looked at. Nothing goes into the buffer, so the caller still has to append
    // the same bytes.
    EXPECT_EQ(stream.Buffered(), 0u);
  }
  // While a data frame is cut, the next chunk continues it: no control frame at its head.
  const std::string cut = frame(2, "0123456789");
  // Only 5 of the frame's 12 bytes are appended. Whatever comes next belongs to its payload, even
  // if it looks like a complete ping.
  ASSERT_EQ(stream.ReceivedData(bytesOf(cut), 5), 0);
  EXPECT_EQ(stream.GetMessage(sizeof dst, dst, &type, &length), 1);
  const std::string ping = frame(9, "p");
  CtrlFrame ctrl;
  int32_t isCtrl = -1;
  EXPECT_EQ(stream.GetCtrlFrame(bytesOf(ping), sizeOf(ping), &isCtrl, &ctrl), 0);
  EXPECT_EQ(isCtrl, 0);
  EXPECT_EQ(ctrl.opcode, OPCODE_NONE);
}

// ---- C interface ------------------------------------------------------------------------------------

TejQzWebSocketOpenParam openParam(CountingAllocator& a, const char* host, int port, const char* path, bool tls) {
  // Zeroing leaves the origin and the subprotocol null, which means that none is asked for; tests
  // that want them fill them in. The allocator record points back at the counting allocator, so
  // that object must outlive the connection opened with these values.
  TejQzWebSocketOpenParam p{};
  p.malloc = a.record.malloc;
  p.realloc = a.record.realloc;
  p.free = a.record.free;
  p.user = a.record.user;
  p.resolverMemoryId = wstest::env().pool;
  p.tlsContextId = wstest::env().sslContext;
  p.scheme = tls ? TEJ_QZ_WEBSOCKET_SCHEME_WSS : TEJ_QZ_WEBSOCKET_SCHEME_WS;
  p.host = host;
  p.port = port;
  p.path = path;
  p.tlsVerify = 1;
  // The buffer must hold the largest frame that a peer sends in one piece. The longest echoed
  // message is 250000 bytes, which fits in 262144 together with its header.
  p.recvBufferSize = 256 * 1024;
  return p;
}

TEST(WsInterface, OpenRefusesBadParameters) {
  CountingAllocator a;
  // The texts have the longest accepted length or one more: a host may have 128 characters and a
  // path 256 with its slash. For the subprotocol only a length over the limit is tried.
  const std::string host129(129, 'h');
  const std::string host128(128, 'h');
  const std::string path257 = "/" + std::string(256, 'p');
  const std::string path256 = "/" + std::string(255, 'p');
  const std::string proto65(65, 'x');
  struct Case {
    const char* name;
    // The change is applied to parameters that are otherwise good, so a refusal can come only from
    // the one field that the row touches.
    std::function<void(TejQzWebSocketOpenParam&)> change;
    int32_t expected;
  };
  const Case cases[] = {
      {"valid", [](auto&) {}, 0},
      {"host of 128", [&](auto& p) { p.host = host128.c_str(); }, 0},
      {"path of 256", [&](auto& p) { p.path = path256.c_str(); }, 0},
      {"null host", [](auto& p) { p.host = nullptr; }, kInvalid},
      {"empty host", [](auto& p) { p.host = ""; }, kInvalid},
      {"null path", [](auto& p) { p.path = nullptr; }, kInvalid},
      {"host of 129", [&](auto& p) { p.host = host129.c_str(); }, kInvalid},
      {"path of 257", [&](auto& p) { p.path = path257.c_str(); }, kInvalid},
      {"subprotocol of 65", [&](auto& p) { p.subprotocol = proto65.c_str(); }, kInvalid},
      {"line break in the path", [](auto& p) { p.path = "/a\r\nX: y"; }, kInvalid},
      {"blank in the host", [](auto& p) { p.host = "a b"; }, kInvalid},
      {"line break in the origin", [](auto& p) { p.origin = "o\n"; }, kInvalid},
      {"port 0", [](auto& p) { p.port = 0; }, kInvalid},
      {"port 65536", [](auto& p) { p.port = 65536; }, kInvalid},
      {"no malloc", [](auto& p) { p.malloc = nullptr; }, kInvalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TejQzWebSocketOpenParam p = openParam(a, "ws-test.local", 80, "/", false);
    c.change(p);
    // The handle starts as something other than null, which lets the check below prove that a
    // refused open sets it to null.
    void* h = reinterpret_cast<void*>(1);
    EXPECT_EQ(tejQzWebSocketOpenConnection(&p, &h), c.expected);
    if (c.expected == 0) {
      ASSERT_NE(h, nullptr);
      EXPECT_EQ(tejQzWebSocketCloseConnection(h), 0);
    } else {
      EXPECT_EQ(h, nullptr);
    }
    EXPECT_EQ(a.live.load(), 0);
  }
  void* h = nullptr;
  EXPECT_EQ(tejQzWebSocketOpenConnection(nullptr, &h), kInvalid);
  TejQzWebSocketOpenParam p = openParam(a, "h", 80, "/", false);
  EXPECT_EQ(tejQzWebSocketOpenConnection(&p, nullptr), kInvalid);
  // Every allocation failure on the way is reported and leaves nothing behind.
  for (long n = 0; n < 40; ++n) {
    // n allocations succeed and the next ones fail. Raising n by one each time moves the failure
    // through the whole open, until an open needs no more than n and succeeds. Each failed attempt
    // must already have given back what it had.
    a.failAfter = n;
    const int32_t r = tejQzWebSocketOpenConnection(&p, &h);
    // The limit is lifted before anything else is done with the connection, so the close runs with
    // a working allocator.
    a.failAfter = -1;
    if (r == 0) {
      EXPECT_EQ(tejQzWebSocketCloseConnection(h), 0);
      EXPECT_EQ(a.live.load(), 0);
      break;
    }
    EXPECT_EQ(r, kNoMemory) << n;
    EXPECT_EQ(a.live.load(), 0) << n;
  }
}

TEST(WsInterface, RequestHeaderTable) {
  CountingAllocator a;
  TejQzWebSocketOpenParam p = openParam(a, "h", 80, "/", false);
  void* h = nullptr;
  ASSERT_EQ(tejQzWebSocketOpenConnection(&p, &h), 0);
  // The handle is the connection record itself, so the test can look at the header arrays directly
  // instead of sending a request.
  auto* c = static_cast<TejQzWebSocketConnection*>(h);
  auto names = [&] {
    std::string s;
    for (int i = 0; i < c->headerCount; ++i) s += std::string(c->headerNames[i]) + "=" + c->headerValues[i] + ";";
    return s;
  };
  // Adding one at a time stops at 31 headers, while setting a whole list further down accepts 32.
  // The length 100 is larger than each name: it is only an upper limit, and the terminator ends
  // the text earlier.
  for (int i = 0; i < 31; ++i) {
    const std::string n = "X-" + std::to_string(i);
    ASSERT_EQ(tejQzWebSocketAddHttpRequestHeader(h, n.c_str(), 100, "v", 1), 0);
  }
  EXPECT_EQ(tejQzWebSocketAddHttpRequestHeader(h, "X-31", 4, "v", 1), TEJ_QZ_WS_ERROR_HEADERS_FULL);
  EXPECT_EQ(c->headerCount, 31);
  EXPECT_EQ(tejQzWebSocketClearHttpRequestHeader(h), 0);
  EXPECT_EQ(c->headerCount, 0);

  std::vector<std::string> ns, vs;
  for (int i = 0; i < 33; ++i) {
    ns.push_back("N" + std::to_string(i));
    vs.push_back("v" + std::to_string(i));
  }
  // These pointers lead into the strings above, so those two vectors must not grow or change their
  // strings from here on.
  std::vector<char*> np, vp;
  for (int i = 0; i < 33; ++i) {
    np.push_back(ns[i].data());
    vp.push_back(vs[i].data());
  }
  EXPECT_EQ(tejQzWebSocketSetHttpRequestHeader(h, 32, np.data(), vp.data()), 0);
  EXPECT_EQ(c->headerCount, 32);
  // Too many headers are noticed before the old list is touched, so its 32 entries stay. With the
  // empty value below, the call fails after the old list has been dropped, and none are left.
  EXPECT_EQ(tejQzWebSocketSetHttpRequestHeader(h, 33, np.data(), vp.data()), TEJ_QZ_WS_ERROR_HEADERS_FULL);
  EXPECT_EQ(c->headerCount, 32);
  char empty[] = "";
  // The second value becomes empty, so the first pair is good and the second is not. The list must
  // not end up half filled.
  vp[1] = empty;
  EXPECT_EQ(tejQzWebSocketSetHttpRequestHeader(h, 2, np.data(), vp.data()), kInvalid);
  EXPECT_EQ(c->headerCount, 0);

  // Same name twice: both kept; removal takes the first; a prefix of length 1 matches.
  ASSERT_EQ(tejQzWebSocketAddHttpRequestHeader(h, "Dup", 3, "1", 1), 0);
  ASSERT_EQ(tejQzWebSocketAddHttpRequestHeader(h, "Other", 5, "o", 1), 0);
  ASSERT_EQ(tejQzWebSocketAddHttpRequestHeader(h, "Dup", 3, "2", 1), 0);
  EXPECT_EQ(names(), "Dup=1;Other=o;Dup=2;");
  EXPECT_EQ(tejQzWebSocketRemoveHttpRequestHeader(h, "Dup", 3), 0);
  EXPECT_EQ(names(), "Other=o;Dup=2;");
  EXPECT_EQ(tejQzWebSocketRemoveHttpRequestHeader(h, "O", 1), 0);
  EXPECT_EQ(names(), "Dup=2;");
  EXPECT_EQ(tejQzWebSocketRemoveHttpRequestHeader(h, "Missing", 7), TEJ_QZ_WS_ERROR_NO_HEADER);
  // Lengths bound the texts; line breaks and empty texts are refused, nothing is removed.
  EXPECT_EQ(tejQzWebSocketAddHttpRequestHeader(h, "Abcdef", 3, "xyz", 2), 0);
  EXPECT_EQ(names(), "Dup=2;Abc=xy;");
  EXPECT_EQ(tejQzWebSocketAddHttpRequestHeader(h, "Dup", 3, "a\r\nb", 4), kInvalid);
  EXPECT_EQ(tejQzWebSocketAddHttpRequestHeader(h, "Bad Name", 8, "v", 1), kInvalid);
  EXPECT_EQ(tejQzWebSocketAddHttpRequestHeader(h, "", 3, "v", 1), kInvalid);
  EXPECT_EQ(tejQzWebSocketAddHttpRequestHeader(h, "N", 0, "v", 1), kInvalid);
  EXPECT_EQ(names(), "Dup=2;Abc=xy;");
  // With 0 every allocation fails. The header is then not added, and the ones already there stay
  // as they were.
  a.failAfter = 0;
  EXPECT_EQ(tejQzWebSocketAddHttpRequestHeader(h, "Dup", 3, "v", 1), kNoMemory);
  a.failAfter = -1;
  EXPECT_EQ(names(), "Dup=2;Abc=xy;");
  EXPECT_EQ(tejQzWebSocketCloseConnection(h), 0);
  EXPECT_EQ(a.live.load(), 0);
}

TEST(WsInterface, ParseCloseMessageTable) {
  struct Case {
    std::string payload;
    int32_t result;
    uint32_t code;
    std::string reason;
  };
  // The code is the first two bytes with the high one first, so 03 e8 is 1000 and 0f a1 is 4001.
  // The rest is the reason. One byte alone is accepted with code 0, while no bytes at all are
  // refused.
  const Case cases[] = {
      {std::string("\x03\xe8", 2), 0, 1000, ""},
      {std::string("\x03", 1), 0, 0, ""},
      {std::string("\x0f\xa1ok", 4), 0, 4001, "ok"},
      {"", kInvalid, 0, ""},
  };
  for (const Case& c : cases) {
    uint32_t code = 99;
    const uint8_t* reason = nullptr;
    uint32_t reasonLength = 99;
    // The empty payload is passed with a valid pointer, so it is the length of 0 that is refused.
    // The same byte stands in where no reason is returned, because a string must not be built from
    // null.
    const uint8_t dummy = 0;
    const uint8_t* data = c.payload.empty() ? &dummy : reinterpret_cast<const uint8_t*>(c.payload.data());
    ASSERT_EQ(tejQzWebSocketParseCloseMessage(data, static_cast<uint32_t>(c.payload.size()), &code, &reason,
                                              &reasonLength),
              c.result);
    if (c.result != 0) continue;
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(reason ? reason : &dummy), reasonLength), c.reason);
  }
  EXPECT_EQ(tejQzWebSocketParseCloseMessage(reinterpret_cast<const uint8_t*>("ab"), 2, nullptr, nullptr, nullptr),
            kInvalid);
}

TEST(WsInterface, CallsOutsideTheirStates) {
  CountingAllocator a;
  TejQzWebSocketOpenParam p = openParam(a, "h", 80, "/", false);
  void* h = nullptr;
  ASSERT_EQ(tejQzWebSocketOpenConnection(&p, &h), 0);
  uint8_t buf[16];
  TejQzWebSocketMessageType type = 0;
  uint32_t length = 0;
  const char* value = nullptr;
  // The connection is open but not connected, so calls that need a peer give the state error. The
  // calls with a null pointer below give the argument error in the same state, which shows that
  // the arguments are checked first.
  EXPECT_EQ(tejQzWebSocketSendTextMessage(h, "x", 1), kState);
  EXPECT_EQ(tejQzWebSocketSendDataMessage(h, buf, 4), kState);
  EXPECT_EQ(tejQzWebSocketRecvMessage(h, sizeof buf, buf, &type, &length), kState);
  EXPECT_EQ(tejQzWebSocketShutdown(h), kState);
  EXPECT_EQ(tejQzWebSocketGetHttpResponseHeader(h, "Upgrade", &value, &length), kState);
  EXPECT_EQ(tejQzWebSocketRecvMessage(h, sizeof buf, buf, &type, nullptr), kInvalid);
  EXPECT_EQ(tejQzWebSocketSendTextMessage(h, nullptr, 1), kInvalid);
  // 0x80000000 is the first value above the largest signed 32-bit number, and one such time limit
  // is enough for the whole call to be refused.
  EXPECT_EQ(tejQzWebSocketSetTimeout(h, 1, 0x80000000u, 0, 0), kInvalid);
  EXPECT_EQ(tejQzWebSocketConnect(nullptr), kInvalid);
  auto* c = static_cast<TejQzWebSocketConnection*>(h);
  // An unknown state number is refused and the current state stays. The count of 0 shows that
  // every call above, failed or not, gave back the reference it took.
  EXPECT_EQ(c->stateContext->ChangeState(5), kInvalid);
  EXPECT_EQ(c->stateContext->GetState(), STATE_CLOSED);
  EXPECT_EQ(c->refCount, 0);
  EXPECT_EQ(tejQzWebSocketCloseConnection(h), 0);
  EXPECT_EQ(a.live.load(), 0);
  // A context that was never set up answers with "no state".
  TejQzAllocator alloc = a.record;
  // The context is built directly, without the setup that opening a connection does, so there is
  // no state object to pass the calls on to.
  StateContext ctx(&alloc);
  EXPECT_EQ(ctx.Connect(), TEJ_QZ_WS_ERROR_NO_STATE);
  EXPECT_EQ(ctx.RecvMessage(0, buf, &type, &length), TEJ_QZ_WS_ERROR_NO_STATE);
}

// ---- Exchanges with peers ----------------------------------------------------------------------

struct Msg {
  int32_t rc = 0;
  TejQzWebSocketMessageType type = 0;
  std::string data;
};

// The default capacity is above the 250000 bytes of the longest message in these tests. The data
// is copied only after a success, because the length has no meaning otherwise.
Msg recvMsg(void* h, uint32_t capacity = 300000) {
  std::string buf(capacity, '\0');
  Msg m;
  uint32_t length = 0;
  m.rc = tejQzWebSocketRecvMessage(h, capacity, reinterpret_cast<uint8_t*>(buf.data()), &m.type, &length);
  if (m.rc == 0) m.data = buf.substr(0, length);
  return m;
}

// Aborts the connection if the guarded block has not ended after a generous real time,
// so a fault shows as a failed call instead of a hung test.
class Watchdog {
 public:
  // The wait returns true once done_ is set and false if the time runs out first, and only then is
  // the connection aborted. The handle must stay valid until this object is gone, so destroy the
  // guard before closing the connection.
  explicit Watchdog(void* h) : thread_([this, h] {
      std::unique_lock<std::mutex> lock(mutex_);
      if (!cv_.wait_for(lock, std::chrono::seconds(60), [this] { return done_; })) tejQzWebSocketAbort(h);
    }) {}
  ~Watchdog() {
    {
      // Setting the flag under the lock keeps the wake-up from falling between the thread's check
      // and its sleep, where it would be lost and the join would last the full minute.
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  // Members are built in the order of declaration and the thread starts at once, so it has to come
  // after the mutex, the condition and the flag that it uses.
  std::thread thread_;
};

// An opened and connected client guarded by a watchdog; closed at the end of its scope.
// Threads that use it must be declared after it, so they end first.
class Connected {
 public:
  explicit Connected(const TejQzWebSocketOpenParam& p) {
    if (tejQzWebSocketOpenConnection(&p, &h) != 0) {
      h = nullptr;
      return;
    }
    // The guard starts before the connect because the connect itself can block, for instance on a
    // handshake that gets no answer.
    guard_ = std::make_unique<Watchdog>(h);
    connectResult = tejQzWebSocketConnect(h);
  }
  ~Connected() {
    // The guard's thread has to end before the close; otherwise it could still abort a handle that
    // no longer exists.
    guard_.reset();
    if (h != nullptr) {
      EXPECT_EQ(tejQzWebSocketCloseConnection(h), 0);
    }
  }
  bool ok() const { return h != nullptr && connectResult == 0; }

  void* h = nullptr;
  int32_t connectResult = -1;

 private:
  std::unique_ptr<Watchdog> guard_;
};

// Runs body on another thread and returns its result once it ends.
class Background {
 public:
  // The result is stored before the flag, so whoever sees done() as true finds the body finished.
  // The thread is the last member for the same reason as in Watchdog: it uses the other two at
  // once.
  explicit Background(std::function<int32_t()> body)
      : thread_([this, body] {
          result_ = body();
          done_ = true;
        }) {}
  ~Background() {
    if (thread_.joinable()) thread_.join();
  }
  bool done() const { return done_.load(); }
  // A second call skips the join and returns the stored result. Joining also makes everything the
  // body wrote visible to the caller.
  int32_t join() {
    if (thread_.joinable()) thread_.join();
    return result_;
  }

 private:
  std::atomic<bool> done_{false};
  int32_t result_ = 0;
  std::thread thread_;
};

// What "data" and "code" mean depends on the kind: a payload to send or to expect, the reason and
// code of a close, or the error that a receive must return.
struct Step {
  enum Kind { SendText, SendBinary, SendBinaryRefused, RecvText, RecvBinary, RecvClose, Shutdown, RecvError } kind;
  std::string data;
  int32_t code = 0;
};
Step sendText(const std::string& s) { return {Step::SendText, s}; }
Step sendBin(size_t n) { return {Step::SendBinary, pattern(n)}; }
// A binary message over 125 bytes, refused before anything is sent.
Step sendBinRefused(size_t n) { return {Step::SendBinaryRefused, pattern(n)}; }
// Longer messages go as text: letters, so the peers echo them as text.
std::string letters(size_t n) {
  // Only letters, so the text is valid UTF-8 at any length. 7 and 26 share no factor, so all 26
  // letters occur before the sequence repeats, and lost or shifted bytes are noticed.
  std::string s(n, 'a');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7) % 26);
  return s;
}
Step sendLetters(size_t n) { return {Step::SendText, letters(n)}; }
Step recvLetters(size_t n) { return {Step::RecvText, letters(n)}; }
Step recvText(const std::string& s) { return {Step::RecvText, s}; }
Step recvBin(size_t n) { return {Step::RecvBinary, pattern(n)}; }
Step recvBinData(const std::string& s) { return {Step::RecvBinary, s}; }
// code 0: an empty close payload.
Step recvClose(int32_t code, const std::string& reason = "") { return {Step::RecvClose, reason, code}; }
Step shutdown() { return {Step::Shutdown, ""}; }
Step recvError(int32_t code) { return {Step::RecvError, "", code}; }

void runSteps(void* h, const std::vector<Step>& steps) {
  int i = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE("step " + std::to_string(i++));
    switch (s.kind) {
      case Step::SendText:
        // A send reports success with a number above zero, not with zero, so these steps check the
        // sign and not an exact value.
        EXPECT_GT(tejQzWebSocketSendTextMessage(h, s.data.c_str(), static_cast<uint32_t>(s.data.size())), 0);
        break;
      case Step::SendBinary:
        EXPECT_GT(tejQzWebSocketSendDataMessage(h, reinterpret_cast<const uint8_t*>(s.data.data()),
                                                static_cast<uint32_t>(s.data.size())),
                  0);
        break;
      case Step::SendBinaryRefused:
        EXPECT_EQ(tejQzWebSocketSendDataMessage(h, reinterpret_cast<const uint8_t*>(s.data.data()),
                                                static_cast<uint32_t>(s.data.size())),
                  kInvalid);
        break;
      case Step::Shutdown:
        EXPECT_EQ(tejQzWebSocketShutdown(h), 0);
        break;
      case Step::RecvError:
        EXPECT_EQ(recvMsg(h).rc, s.code);
        break;
      // The three kinds that receive a message share this branch: first the result, then the type,
      // then the content. A failed receive ends the whole run, since the later steps would be
      // compared with the wrong messages.
      default: {
        const Msg m = recvMsg(h);
        ASSERT_EQ(m.rc, 0);
        const TejQzWebSocketMessageType want = s.kind == Step::RecvText     ? TEJ_QZ_WEBSOCKET_MESSAGE_TEXT
                                               : s.kind == Step::RecvBinary ? TEJ_QZ_WEBSOCKET_MESSAGE_BINARY
                                                                            : TEJ_QZ_WEBSOCKET_MESSAGE_CLOSE;
        EXPECT_EQ(m.type, want);
        if (s.kind == Step::RecvClose) {
          if (s.code == 0) {
            EXPECT_EQ(m.data.size(), 0u);
            break;
          }
          uint32_t code = 0;
          const uint8_t* reason = nullptr;
          uint32_t reasonLength = 0;
          ASSERT_EQ(tejQzWebSocketParseCloseMessage(reinterpret_cast<const uint8_t*>(m.data.data()),
                                                    static_cast<uint32_t>(m.data.size()), &code, &reason,
                                                    &reasonLength),
                    0);
          EXPECT_EQ(static_cast<int32_t>(code), s.code);
          EXPECT_EQ(std::string(reinterpret_cast<const char*>(reason), reasonLength), s.data);
        } else {
          EXPECT_EQ(m.data.size(), s.data.size());
          // Comparing inside EXPECT_TRUE keeps a mismatch from printing two payloads of up to
          // several hundred thousand bytes.
          EXPECT_TRUE(m.data == s.data);
        }
      }
    }
    if (::testing::Test::HasFatalFailure()) return;
  }
}

// Each test of this class runs once plain and once over TLS. The allocator belongs to the fixture
// and is checked after the test body has ended, when the connections declared there have been
// closed.
class WsPeer : public ::testing::TestWithParam<bool> {
 protected:
  bool tls() const { return GetParam(); }
  TejQzWebSocketOpenParam param(const char* path, int port, const char* host = "ws-test.local") {
    return openParam(alloc_, host, port, path, tls());
  }
  void TearDown() override { EXPECT_EQ(alloc_.live.load(), 0); }
  CountingAllocator alloc_;
};

struct Exchange {
  const char* path;
  std::vector<Step> steps;
  // If this is not 0, the connect has to fail with exactly this code and the steps are not run.
  int32_t connect = 0;                 // result expected from the connect
  std::vector<std::string> peerSaw{};  // raw peer: lines its log must hold for the path
  std::vector<std::string> peerNever{};  // raw peer: lines its log must not hold
};

void runExchange(const TejQzWebSocketOpenParam& p, const Exchange& e) {
  Connected c(p);
  ASSERT_NE(c.h, nullptr);
  EXPECT_EQ(c.connectResult, e.connect);
  // After a failed connect there is nothing to exchange. The connection is still closed when it
  // goes out of scope, which checks that a failed handshake can be cleaned up like any other.
  if (c.connectResult == 0) runSteps(c.h, e.steps);
}

TEST_P(WsPeer, PythonWebsocketsExchanges) {
  if (!wstest::havePythonWebsockets()) GTEST_SKIP() << "python3-websockets is not installed";
  const int port = wstest::libPeerPort(tls());
  ASSERT_GT(port, 0);
  // The echo sizes lie on both sides of the changes in the length form, at 125 and 65535. The
  // refused binary message of 126 bytes is followed by normal traffic, so the refusal must not
  // harm the connection. When the peer closes first, the client receives that close and can still
  // shut down without an error.
  const Exchange table[] = {
      {"/echo",
       {sendText("hello"), recvText("hello"), sendBin(0), recvBin(0), sendBin(1), recvBin(1), sendBin(125),
        recvBin(125), sendBinRefused(126), sendLetters(126), recvLetters(126), sendLetters(65535),
        recvLetters(65535), sendLetters(65536), recvLetters(65536), sendLetters(200000), recvLetters(200000),
        sendText(std::string(10000, 't')), recvText(std::string(10000, 't')), shutdown(), recvClose(0)}},
      {"/push", {recvText("hello from server"), recvBinData(std::string("\x00\x01\x02", 3)), sendText("again"),
                 recvText("again")}},
      {"/fragments", {recvText("fragmented"), recvBinData(std::string(100, '\x01') + std::string(100, '\x02'))}},
      {"/sizes", {recvBin(0), recvBin(125), recvBin(126), recvBin(65535), recvBin(65536), recvBin(100000)}},
      {"/ping", {recvText("pong received")}},
      {"/close/4001", {recvClose(4001, "bye"), shutdown()}},
      {"/close/1000", {recvClose(1000, "bye"), shutdown()}},
  };
  for (const Exchange& e : table) {
    SCOPED_TRACE(e.path);
    runExchange(param(e.path, port), e);
  }
}

TEST_P(WsPeer, NodeWsExchanges) {
  const int port = wstest::nodePeerPort(tls());
  if (port <= 0) GTEST_SKIP() << "node's ws package could not be installed";
  // The path without a refused binary message is repeated with a second, different server, with a
  // longer text of 250000 bytes. "/fragments" also sends after receiving, which shows that a
  // message in pieces leaves the stream at a clean frame start.
  const Exchange table[] = {
      {"/echo",
       {sendText("hello node"), recvText("hello node"), sendBin(0), recvBin(0), sendBin(125), recvBin(125),
        sendLetters(126), recvLetters(126), sendLetters(65535), recvLetters(65535), sendLetters(65536),
        recvLetters(65536), sendLetters(250000), recvLetters(250000), shutdown(), recvClose(0)}},
      {"/push", {recvText("hello from node"), recvBinData(std::string("\x00\x01\x02", 3))}},
      {"/fragments", {recvText("fragmented"), sendText("x"), recvText("x")}},
      {"/ping", {recvText("pong node ping")}},
      {"/close", {recvClose(4002, "node bye"), shutdown()}},
  };
  for (const Exchange& e : table) {
    SCOPED_TRACE(e.path);
    runExchange(param(e.path, port), e);
  }
}

TEST(WsProxy, NginxTerminatingTls) {
  if (!wstest::havePythonWebsockets()) GTEST_SKIP() << "python3-websockets is not installed";
  CountingAllocator a;
  // The client speaks TLS to the proxy in all of these exchanges, so the test is not run a second
  // time without it.
  const int port = wstest::nginxProxyPort();
  ASSERT_GT(port, 0);
  // nginx answers the upgrade with "Connection: upgrade" in lower case.
  const Exchange table[] = {
      {"/echo", {sendText("through nginx"), recvText("through nginx"), sendLetters(70000), recvLetters(70000), shutdown(),
                 recvClose(0)}},
      {"/push", {recvText("hello from server"), recvBinData(std::string("\x00\x01\x02", 3))}},
      {"/close/4003", {recvClose(4003, "bye"), shutdown()}},
  };
  for (const Exchange& e : table) {
    SCOPED_TRACE(e.path);
    runExchange(openParam(a, "ws-test.local", port, e.path, true), e);
  }
  EXPECT_EQ(a.live.load(), 0);
}

TEST_P(WsPeer, RawPeerExchanges) {
  const int port = wstest::rawPeerPort(tls());
  ASSERT_GT(port, 0);
  std::vector<Step> burst;
  // A hundred messages, each filled with its own number, so one that is lost, repeated or out of
  // order is noticed by its content.
  for (int i = 0; i < 100; ++i) burst.push_back(recvBinData(std::string(100, static_cast<char>(i))));
  // Every frame that breaks the protocol must do two things: fail the receive, and send the peer a
  // close with code 1002, which its log then shows. The echo row also checks that the refused
  // message of 126 binary bytes never reached the peer.
  const Exchange table[] = {
      {"/coalesced", {recvText("first"), recvBinData(std::string("\x00second", 7)), recvText("third message")}},
      {"/split-header", {recvBinData(std::string(300, 'x'))}},
      {"/ping-head", {recvText("after ping"), recvText("after pong"), sendText("x"), recvText("x")}, 0,
       {"pong p1", "text 1"}},
      {"/short-ctrl", {recvText("after cut ping"), sendText("y"), recvText("y")}, 0, {"pong cut ping"}},
      {"/frag-ping", {recvText("one two three"), sendText("z"), recvText("z")}, 0, {"pong mid"}},
      {"/masked", {recvError(kProtocol)}, 0, {"close 1002"}},
      {"/rsv1", {recvError(kProtocol)}, 0, {"close 1002"}},
      {"/bad-utf8", {recvError(kProtocol)}, 0, {"close 1002"}},
      {"/burst", burst},
      {"/reserved/3", {recvError(kProtocol)}, 0, {"close 1002"}},
      {"/reserved/11", {recvError(kProtocol)}, 0, {"close 1002"}},
      {"/big-ctrl", {recvError(kProtocol)}, 0, {"close 1002"}},
      {"/frag-ctrl", {recvError(kProtocol)}, 0, {"close 1002"}},
      {"/bad-continuation", {recvError(kProtocol)}, 0, {"close 1002"}},
      {"/upgrade-list", {recvText("listed")}},
      {"/lower-upgrade", {recvText("lower")}},
      {"/peer-close", {recvText("bye"), recvError(TEJ_QZ_WS_ERROR_CLOSED)}},
      {"/echo",
       {sendBin(125), recvBin(125), sendBinRefused(126), sendLetters(126), recvLetters(126), sendLetters(65535),
        recvLetters(65535), sendLetters(65536), recvLetters(65536), shutdown(), recvClose(0)},
       0,
       {"binary 125", "text 126", "text 65535", "text 65536", "close 0"},
       {"binary 126"}},
      {"/bad-accept", {}, kHandshake},
      {"/prefix-upgrade", {}, kHandshake},
      {"/status200", {}, TEJ_QZ_WS_ERROR_STATUS},
  };
  const std::string logPath = wstest::rawPeerLog(tls());
  for (const Exchange& e : table) {
    SCOPED_TRACE(e.path);
    runExchange(param(e.path, port), e);
    const std::string path = e.path;
    ASSERT_TRUE(qztest::eventually(
        [&] { return wstest::readFile(logPath).find(path + " end\n") != std::string::npos; }));
    // The log is read again only after the peer's "end" line for this path has appeared, so the
    // lines written before it are there. Every search starts with the path because all the
    // exchanges share one log.
    const std::string log = wstest::readFile(logPath);
    for (const std::string& line : e.peerSaw) EXPECT_NE(log.find(path + " " + line + "\n"), std::string::npos) << line;
    for (const std::string& line : e.peerNever) EXPECT_EQ(log.find(path + " " + line + "\n"), std::string::npos) << line;
    // The peer notes client frames that arrive without a mask. None may appear, since a client has
    // to mask every frame it sends.
    EXPECT_EQ(log.find(path + " unmasked"), std::string::npos);
  }
}

TEST_P(WsPeer, ReadsLargerThanTheFreeBufferAreKept) {
  const int port = wstest::rawPeerPort(tls());
  ASSERT_GT(port, 0);
  TejQzWebSocketOpenParam p = param("/two-900", port);
  // A frame of 900 bytes takes 904 with its header. The buffer holds one such frame but not two,
  // so what was read beyond the free space has to wait until the first message has been taken out.
  p.recvBufferSize = 1000;  // less than one read of 1024 bytes
  const Exchange e{"/two-900", {recvBinData(std::string(900, 'a')), recvBinData(std::string(900, 'b')),
                                recvError(kNoMemory)}};
  runExchange(p, e);
}

TEST_P(WsPeer, HeadersSubprotocolAndResponseHeaders) {
  if (!wstest::havePythonWebsockets()) GTEST_SKIP() << "python3-websockets is not installed";
  const int port = wstest::libPeerPort(tls());
  ASSERT_GT(port, 0);
  for (const char* path : {"/headers", "/subprotocol"}) {
    TejQzWebSocketOpenParam p = param(path, port);
    p.origin = "https://origin.test";
    p.subprotocol = "push.v1";
    // The connection is opened by hand and not through Connected, because the extra headers have
    // to be added between the open and the connect.
    void* h = nullptr;
    ASSERT_EQ(tejQzWebSocketOpenConnection(&p, &h), 0);
    ASSERT_EQ(tejQzWebSocketAddHttpRequestHeader(h, "X-First", 7, "1", 1), 0);
    ASSERT_EQ(tejQzWebSocketAddHttpRequestHeader(h, "X-Second", 8, "two", 3), 0);
    {
      Watchdog guard(h);
      ASSERT_EQ(tejQzWebSocketConnect(h), 0);
      // A second connect on a connected handle is refused, and the exchange that follows shows
      // that the connection is not harmed by it.
      EXPECT_EQ(tejQzWebSocketConnect(h), kState);
      const char* value = nullptr;
      uint32_t length = 0;
      ASSERT_GE(tejQzWebSocketGetHttpResponseHeader(h, "Sec-WebSocket-Protocol", &value, &length), 0);
      // The value is taken with its returned length, so the check does not depend on a terminator
      // after it.
      EXPECT_EQ(std::string(value, length), "push.v1");
      const Msg m = recvMsg(h);
      ASSERT_EQ(m.rc, 0);
      if (std::string(path) == "/subprotocol") {
        EXPECT_EQ(m.data, "push.v1");
      } else {
        // The extra headers follow the version header, in the order they were added.
        const size_t version = m.data.find("Sec-WebSocket-Version: 13\n");
        const size_t first = m.data.find("X-First: 1\n");
        const size_t second = m.data.find("X-Second: two\n");
        EXPECT_NE(m.data.find("Origin: https://origin.test\n"), std::string::npos) << m.data;
        EXPECT_NE(m.data.find("HOST: ws-test.local\n"), std::string::npos) << m.data;
        ASSERT_NE(version, std::string::npos);
        ASSERT_NE(first, std::string::npos);
        ASSERT_NE(second, std::string::npos);
        EXPECT_LT(version, first);
        EXPECT_LT(first, second);
      }
    }
    EXPECT_EQ(tejQzWebSocketCloseConnection(h), 0);
  }
}

TEST_P(WsPeer, FailedConnectsLeaveTheirState) {
  struct Case {
    const char* name;
    const char* host;
    int port;
    int32_t state;  // state after the failure
  };
  // Binding to port 0 makes the system pick a free port, which getsockname reads back. Once the
  // socket is closed nobody listens there, so a connect to it is refused.
  const int closedPort = [] {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(s);
    return static_cast<int>(ntohs(a.sin_port));
  }();
  const Case cases[] = {
      {"unknown name", "no-such-name.invalid", 80, STATE_RESOLVER},
      {"connection refused", "127.0.0.1", closedPort, STATE_CONNECTING},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TejQzWebSocketOpenParam p = param("/", c.port, c.host);
    void* h = nullptr;
    ASSERT_EQ(tejQzWebSocketOpenConnection(&p, &h), 0);
    auto* rec = static_cast<TejQzWebSocketConnection*>(h);
    // Each failure leaves the connection in the state of the step that failed, and that state
    // decides about the second attempt. From the resolver state the lookup runs again and gives
    // the same error; from the connecting state the call itself is refused.
    const int32_t first = tejQzWebSocketConnect(h);
    EXPECT_LT(first, 0);
    EXPECT_EQ(rec->stateContext->GetState(), c.state);
    // A failed resolution is tried again; a failed connect is final.
    const int32_t second = tejQzWebSocketConnect(h);
    if (c.state == STATE_RESOLVER) {
      EXPECT_EQ(second, first);
    } else {
      EXPECT_EQ(second, kState);
    }
    EXPECT_EQ(tejQzWebSocketCloseConnection(h), 0);
  }
}

TEST(WsNet, FacadeChecksAndPendingSocketError) {
  NetImplTavel impl;
  Net net(&impl);
  ASSERT_EQ(net.Init(wstest::env().pool, wstest::env().sslContext), 0);
  // Until a socket or a resolver has been created, every call that needs one answers with the
  // state error.
  uint8_t buf[4];
  EXPECT_EQ(net.Recv(buf, sizeof buf), kState);
  EXPECT_EQ(net.Send(buf, sizeof buf), kState);
  EXPECT_EQ(net.Shutdown(), kState);
  EXPECT_EQ(net.ResolverNtoa("127.0.0.1", 0, 0), kState);
  // A dotted address needs no lookup.
  ASSERT_EQ(net.ResolverCreate(), 0);
  ASSERT_EQ(net.ResolverNtoa("127.0.0.1", 0, 0), 0);
  EXPECT_EQ(net.ServerAddress().sin_addr.s_addr, tejNetHtonl(0x7f000001));
  net.ResolverDestroy();
  // A refused connect on a socket that does not wait shows as the socket's pending error,
  // given as the network library's code.
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len), 0);
  ::close(s);
  ASSERT_EQ(net.CreateSocket(), 0);
  EXPECT_EQ(net.GetZevErrorCode(), 0);
  net.SetNonBlocking(1);
  // A connect that does not wait reports a failure at once, whether the refusal is already known
  // or still to come. The test therefore asks for the pending error repeatedly until the refusal
  // appears.
  EXPECT_LT(net.Connect("127.0.0.1", ntohs(a.sin_port), TEJ_QZ_WEBSOCKET_SCHEME_WS, 1), 0);
  EXPECT_TRUE(qztest::eventually([&] { return net.GetZevErrorCode() == TEJ_NET_ERROR_CONNREFUSED; }));
  // After an abort, no new lookup starts.
  EXPECT_EQ(net.Abort(), 0);
  ASSERT_EQ(net.ResolverCreate(), 0);
  EXPECT_EQ(net.ResolverNtoa("ws-test.local", 0, 0), TEJ_QZ_WS_ERROR_ABORTED);
  net.ResolverDestroy();
  EXPECT_EQ(net.Close(), 0);
  EXPECT_EQ(net.Term(), 0);
}

TEST(WsTls, CertificateIsAlwaysVerified) {
  CountingAllocator a;
  const int port = wstest::rawPeerPort(true);
  ASSERT_GT(port, 0);
  // The server's certificate names ws-test.local; other-name.local reaches the same server.
  for (int verify : {1, 0}) {
    SCOPED_TRACE(verify);
    // The name resolves and the server answers, so the only thing wrong is that the certificate
    // names another host.
    TejQzWebSocketOpenParam p = openParam(a, "other-name.local", port, "/echo", true);
    // Both values must lead to the same failure: setting the field to 0 does not switch the check
    // of the host name off.
    p.tlsVerify = verify;
    void* h = nullptr;
    ASSERT_EQ(tejQzWebSocketOpenConnection(&p, &h), 0);
    const int32_t r = tejQzWebSocketConnect(h);
    EXPECT_EQ(r, TEJ_SSL_ERROR_VERIFY_HOSTNAME) << std::hex << r;
    EXPECT_EQ(tejQzWebSocketCloseConnection(h), 0);
  }
  EXPECT_EQ(a.live.load(), 0);
}

// ---- Aborts, time-outs and keep-alive ---------------------------------------------------------

TEST_P(WsPeer, AbortEndsBlockedCallsThroughTheHandle) {
  const int port = wstest::rawPeerPort(tls());
  ASSERT_GT(port, 0);
  // A handshake whose response never comes (no time limit set).
  {
    TejQzWebSocketOpenParam p = param("/silent", port);
    void* h = nullptr;
    ASSERT_EQ(tejQzWebSocketOpenConnection(&p, &h), 0);
    auto* rec = static_cast<TejQzWebSocketConnection*>(h);
    // Four zeros mean no time limit at all, so only the abort can end this connect.
    ASSERT_EQ(tejQzWebSocketSetTimeout(h, 0, 0, 0, 0), 0);
    Background connect([h] { return tejQzWebSocketConnect(h); });
    // The handshake waits on its receive set once the request is out.
    ASSERT_TRUE(qztest::eventually([&] { return GetEpollId(rec, true) > 0; }));
    EXPECT_FALSE(connect.done());
    EXPECT_EQ(tejQzWebSocketAbort(h), 0);
    // Ended by the aborted wait or by the aborted socket, whichever it was in.
    const int32_t r = connect.join();
    EXPECT_TRUE(r == TEJ_QZ_WS_ERROR_ABORTED || r == TEJ_NET_ERROR_ABORTED) << std::hex << r;
    EXPECT_EQ(tejQzWebSocketCloseConnection(h), 0);
  }
  // A receive with nothing to read.
  {
    TejQzWebSocketOpenParam p = param("/echo", port);
    void* h = nullptr;
    ASSERT_EQ(tejQzWebSocketOpenConnection(&p, &h), 0);
    ASSERT_EQ(tejQzWebSocketConnect(h), 0);
    // The abort may arrive before the receive has begun or while it waits. Both must end in an
    // error, so this part does not wait for a certain moment.
    Background receive([h] { return recvMsg(h).rc; });
    EXPECT_EQ(tejQzWebSocketAbort(h), 0);
    EXPECT_LT(receive.join(), 0);
    EXPECT_EQ(tejQzWebSocketCloseConnection(h), 0);
  }
  // Closing while another thread receives: the receive fails, and the memory goes with
  // the receiving thread's release.
  {
    TejQzWebSocketOpenParam p = param("/echo", port);
    void* h = nullptr;
    ASSERT_EQ(tejQzWebSocketOpenConnection(&p, &h), 0);
    ASSERT_EQ(tejQzWebSocketConnect(h), 0);
    auto* rec = static_cast<TejQzWebSocketConnection*>(h);
    std::atomic<bool> entered{false};
    Background receive([h, &entered] {
      std::string buf(64, '\0');
      TejQzWebSocketMessageType type = 0;
      uint32_t length = 0;
      // This shows only that the thread is about to make the call. The wait for the receive set
      // further down shows that it is inside it.
      entered = true;
      return tejQzWebSocketRecvMessage(h, 64, reinterpret_cast<uint8_t*>(buf.data()), &type, &length);
    });
    ASSERT_TRUE(qztest::eventually([&] { return entered.load(); }));
    // The receive holds its reference while it waits.
    ASSERT_TRUE(qztest::eventually([&] { return GetEpollId(rec, true) > 0; }));
    // The close succeeds although another thread is still inside the receive. The record must
    // outlive that call, and the check of live blocks after the test shows that the receiving
    // thread did free it in the end.
    EXPECT_EQ(tejQzWebSocketCloseConnection(h), 0);
    EXPECT_LT(receive.join(), 0);
  }
}

TEST_P(WsPeer, ShutdownWhileAnotherThreadReceives) {
  const int port = wstest::rawPeerPort(tls());
  ASSERT_GT(port, 0);
  Connected c(param("/echo", port));
  ASSERT_TRUE(c.ok());
  auto* rec = static_cast<TejQzWebSocketConnection*>(c.h);
  // The receiver writes this message and the test reads it only after the join, so it needs no
  // lock.
  Msg got;
  std::atomic<long> receiverTid{0};
  Background receiver([&] {
    // The kernel's number for the thread lets the test check that it really sleeps. A thread that
    // had not yet begun to wait would make the shutdown an easier case than the one meant.
    receiverTid = static_cast<long>(::gettid());
    got = recvMsg(c.h);
    return got.rc;
  });
  // The receive has no time limit: its wait sleeps in the kernel.
  ASSERT_TRUE(qztest::eventually([&] { return receiverTid.load() != 0 && GetEpollId(rec, true) > 0; }));
  ASSERT_TRUE(oxa::test::threadSleeps(receiverTid));
  // The receive keeps waiting through the shutdown and gets the peer's answering close.
  EXPECT_EQ(tejQzWebSocketShutdown(c.h), 0);
  // The receive ends with a result of 0, because the answering close is delivered as a message of
  // its own type and not as an error.
  EXPECT_EQ(receiver.join(), 0);
  EXPECT_EQ(got.type, TEJ_QZ_WEBSOCKET_MESSAGE_CLOSE);
}

TEST_P(WsPeer, SendersOnSeveralThreadsNeverInterleaveFrames) {
  const int port = wstest::rawPeerPort(tls());
  ASSERT_GT(port, 0);
  Connected c(param("/echo", port));
  ASSERT_TRUE(c.ok());
  constexpr int kThreads = 4;
  constexpr int kEach = 40;
  std::atomic<int> failures{0};
  std::vector<std::unique_ptr<Background>> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.push_back(std::make_unique<Background>([&, t] {
      // Every message is its thread's byte repeated, 100 to 70,000 bytes long.
      for (int i = 0; i < kEach; ++i) {
        // The two factors give each thread its own row of lengths: message 1 of thread 0 has 8019
        // bytes and message 0 of thread 1 has 34829. The letter tells which thread sent it, A to
        // D.
        const std::string m(100 + static_cast<size_t>((i * 7919 + t * 104729) % 70000), static_cast<char>('A' + t));
        if (tejQzWebSocketSendTextMessage(c.h, m.data(), static_cast<uint32_t>(m.size())) <= 0) {
          ++failures;
        }
      }
      return 0;
    }));
  }
  int received[kThreads] = {};
  // The echoes are read while the threads are still sending. Otherwise they would pile up on the
  // way back until the peer, and then the senders, could not go on.
  for (int n = 0; n < kThreads * kEach; ++n) {
    const Msg m = recvMsg(c.h);
    ASSERT_EQ(m.rc, 0) << n;
    ASSERT_FALSE(m.data.empty());
    const int t = m.data[0] - 'A';
    ASSERT_TRUE(t >= 0 && t < kThreads);
    // If two frames had been mixed on the way out, a message would hold the letters of two
    // threads.
    ASSERT_EQ(m.data.find_first_not_of(m.data[0]), std::string::npos) << "mixed message";
    ++received[t];
  }
  // Destroying the senders joins their threads, so the number of failures is final when it is
  // read.
  senders.clear();
  EXPECT_EQ(failures.load(), 0);
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(received[t], kEach);
}

// Records the visits of the queue walk and answers with a fixed result.
class CountingVisitor : public VisitorBase {
 public:
  explicit CountingVisitor(int32_t commandResult) : m_result(commandResult) {}
  // The comma raises the counter first and then returns the fixed result, so one object can both
  // count and steer the queue.
  int32_t Visit(AcceptorCommandPing*, int) override { return ++pings, m_result; }
  int32_t Visit(AcceptorCommandPong*, int) override { return ++pongs, m_result; }
  int32_t Visit(AcceptorCommandClose*, int) override { return m_result; }
  int32_t Visit(AcceptorCommandDataMsg*, int) override { return m_result; }
  int32_t Visit(AcceptorCommandTextMsg*, int) override { return m_result; }
  // 7 is a value that the commands do not return here, so the test can tell whose result Accept
  // passes on.
  int32_t Visit(AcceptorConnection*, int) override { return ++connections, 7; }
  int pings = 0;
  int pongs = 0;
  int connections = 0;

 private:
  int32_t m_result;
};

TEST(WsStateMachine, QueuedCommandsStayOnlyWhileTheirVisitAsksFor) {
  CountingAllocator a;
  TejQzWebSocketOpenParam p = openParam(a, "h", 80, "/", false);
  void* h = nullptr;
  ASSERT_EQ(tejQzWebSocketOpenConnection(&p, &h), 0);
  StateContext* ctx = static_cast<TejQzWebSocketConnection*>(h)->stateContext;
  const uint8_t payload[126] = {};
  // A control frame carries at most 125 bytes, so 126 are refused when the command is made and
  // nothing is queued. The count of 2 below includes only the two accepted commands.
  EXPECT_EQ(ctx->CreatePingCommand(payload, 126), kInvalid);
  ASSERT_EQ(ctx->CreatePingCommand(payload, 1), 0);
  ASSERT_EQ(ctx->CreatePongCommand(payload, 125), 0);
  EXPECT_EQ(ctx->QueuedCommands(), 2);
  // The result 1 asks for the command to stay in the queue for the next walk. With 0 or with an
  // error code it is removed, so a command that failed is not tried again.
  CountingVisitor keep(1);
  EXPECT_EQ(ctx->Accept(&keep), 7);  // the connection step's result
  // One ping, one pong and the connection itself: each is visited once in a walk, and the queued
  // commands do not keep the connection from having its turn.
  EXPECT_EQ(keep.pings + keep.pongs + keep.connections, 3);
  EXPECT_EQ(ctx->QueuedCommands(), 2);
  CountingVisitor done(0);
  EXPECT_EQ(ctx->Accept(&done), 7);
  EXPECT_EQ(ctx->QueuedCommands(), 0);
  ASSERT_EQ(ctx->CreatePingCommand(payload, 1), 0);
  CountingVisitor failed(kState);
  ctx->Accept(&failed);
  EXPECT_EQ(ctx->QueuedCommands(), 0);
  // Commands still queued at the end go with the connection.
  ASSERT_EQ(ctx->CreatePongCommand(payload, 3), 0);
  EXPECT_EQ(tejQzWebSocketCloseConnection(h), 0);
  EXPECT_EQ(a.live.load(), 0);
}

TEST(WsBlocked, AbortEndsATlsConnectThatGetsNoAnswer) {
  CountingAllocator a;
  // A listening socket nobody accepts from: TCP connects, the TLS handshake waits.
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The system completes TCP connections for a listening socket by itself, up to the given
  // backlog, so the client connects and then waits for a TLS answer that nobody sends.
  ASSERT_EQ(::listen(s, 4), 0);
  ASSERT_EQ(::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  TejQzWebSocketOpenParam p = openParam(a, "ws-test.local", ntohs(addr.sin_port), "/", true);
  void* h = nullptr;
  ASSERT_EQ(tejQzWebSocketOpenConnection(&p, &h), 0);
  auto* rec = static_cast<TejQzWebSocketConnection*>(h);
  Background connect([h] { return tejQzWebSocketConnect(h); });
  // The abort waits until the connect has left the name lookup, because the block meant here is
  // the one in the connecting state.
  ASSERT_TRUE(qztest::eventually([&] { return rec->stateContext->GetState() == STATE_CONNECTING; }));
  EXPECT_FALSE(connect.done());
  tejQzWebSocketAbort(h);
  EXPECT_LT(connect.join(), 0);
  EXPECT_EQ(tejQzWebSocketCloseConnection(h), 0);
  ::close(s);
  EXPECT_EQ(a.live.load(), 0);
}

TEST(WsDrivenClock, HandshakeResponseHasATimeLimit) {
  // Declared first, the clock is already under manual control when the connection is made and goes
  // back to normal only after everything below is gone.
  qztest::DrivenClock clock;
  CountingAllocator a;
  const int port = wstest::rawPeerPort(false);
  ASSERT_GT(port, 0);
  TejQzWebSocketOpenParam p = openParam(a, "127.0.0.1", port, "/silent", false);
  void* h = nullptr;
  ASSERT_EQ(tejQzWebSocketOpenConnection(&p, &h), 0);
  auto* rec = static_cast<TejQzWebSocketConnection*>(h);
  // The third limit is the one for the handshake response, 5 seconds in microseconds. The others
  // stay off, so the error can come from this limit alone.
  ASSERT_EQ(tejQzWebSocketSetTimeout(h, 0, 0, 5'000'000, 0), 0);
  Background connect([h] { return tejQzWebSocketConnect(h); });
  // Once the receive set exists, the only wait on the clock is the one for the response.
  ASSERT_TRUE(qztest::eventually([&] { return GetEpollId(rec, true) > 0; }));
  ASSERT_TRUE(host::clock::waitForSleepers(1));
  // One microsecond is held back to test the limit exactly: at 4,999,999 the connect must still be
  // waiting, and the last step to 5,000,000 must end it.
  clock.advance(5'000'000 - 1);
  ASSERT_TRUE(host::clock::waitForSleepers(1));  // it saw the move and waits on
  EXPECT_FALSE(connect.done());
  clock.advance(1);
  EXPECT_EQ(connect.join(), TEJ_QZ_WS_ERROR_HANDSHAKE_TIMEOUT);
  EXPECT_EQ(tejQzWebSocketCloseConnection(h), 0);
  EXPECT_EQ(a.live.load(), 0);
}

int countLines(const std::string& text, const std::string& line) {
  int n = 0;
  // Each search starts one place after the last match, which counts every occurrence. Callers pass
  // the path in front and the line break at the end, so only whole entries for that path match.
  for (size_t pos = text.find(line); pos != std::string::npos; pos = text.find(line, pos + 1)) ++n;
  return n;
}

// A connection to the raw peer on path with 30-second keep-alive pings, receiving on
// another thread, on the driven clock.
struct KeepAliveSession {
  static constexpr int32_t kInterval = 30'000'000;
  // The clock is the first member and therefore the last to go, so it stays in manual mode until
  // the destructor's work and the other members are done.
  qztest::DrivenClock clock;
  CountingAllocator a;
  std::string path;
  std::string logPath = wstest::rawPeerLog(false);
  void* h = nullptr;
  std::unique_ptr<Background> receive;

  explicit KeepAliveSession(const char* p) : path(p) {
    TejQzWebSocketOpenParam param = openParam(a, "127.0.0.1", wstest::rawPeerPort(false), p, false);
    param.pingInterval = kInterval;
    // A constructor cannot return a failure, so it leaves "receive" empty. The tests check that
    // pointer before they do anything else.
    if (tejQzWebSocketOpenConnection(&param, &h) != 0 || tejQzWebSocketConnect(h) != 0) return;
    void* handle = h;
    receive = std::make_unique<Background>([handle] { return recvMsg(handle).rc; });
  }
  ~KeepAliveSession() {
    // The receive may still be blocked, and the clock no longer moves, so it must be aborted
    // before its thread is joined. Only after the join may the handle be closed and the live
    // blocks counted.
    if (h != nullptr) tejQzWebSocketAbort(h);
    receive.reset();
    if (h != nullptr) {
      EXPECT_EQ(tejQzWebSocketCloseConnection(h), 0);
    }
    EXPECT_EQ(a.live.load(), 0);
  }
  int pings() const { return countLines(wstest::readFile(logPath), path + " ping a\n"); }
};

TEST(WsDrivenClock, KeepAlivePingsAndMissingPong) {
  // The raw peer logs pings and never answers them.
  KeepAliveSession s("/keepalive");
  ASSERT_TRUE(s.receive);
  // The first ping goes out one interval after the first wait, on the dot: the receiving
  // thread is the only waiter on the clock.
  ASSERT_TRUE(host::clock::waitForSleepers(1));
  s.clock.advance(KeepAliveSession::kInterval - 1);
  ASSERT_TRUE(host::clock::waitForSleepers(1));
  EXPECT_EQ(s.pings(), 0);
  s.clock.advance(1);
  // The ping has left once the thread waits again.
  ASSERT_TRUE(host::clock::waitForSleepers(1));
  ASSERT_TRUE(qztest::eventually([&] { return s.pings() == 1; }));
  // No pong within the next interval ends the connection.
  s.clock.advance(KeepAliveSession::kInterval - 1);
  ASSERT_TRUE(host::clock::waitForSleepers(1));
  EXPECT_FALSE(s.receive->done());
  s.clock.advance(1);
  EXPECT_EQ(s.receive->join(), TEJ_QZ_WS_ERROR_PONG_TIMEOUT);
  // The count is still 1: when the answer is overdue the connection ends, and no second ping is
  // sent.
  EXPECT_EQ(s.pings(), 1);
}

TEST(WsDrivenClock, KeepAliveAnsweredKeepsTheConnection) {
  // On this path the raw peer answers every ping with a pong.
  KeepAliveSession s("/answer-pings");
  ASSERT_TRUE(s.receive);
  // Three rounds show that each pong clears the wait for it. With a single missed one, the receive
  // would end when the next ping fell due, as in the test above. An interval of 30 seconds is 120
  // steps of a quarter second.
  for (int pings = 1; pings <= 3; ++pings) {
    SCOPED_TRACE(pings);
    // Small steps, each once the receiving thread has seen the last: the clock stops
    // moving as soon as the peer has the ping (and its pong is in the client's socket).
    // The next ping is due many steps later, and the thread takes the readable pong
    // within two looks at the clock, so it has read it before that ping.
    ASSERT_TRUE(oxa::test::driveUntil([&] { return s.pings() == pings; }, 250'000));
    EXPECT_FALSE(s.receive->done());
  }
  // The length 100 is again only an upper limit for a text of 10 characters. This message gives
  // the waiting receive something to return, which shows that the connection still works in both
  // directions.
  ASSERT_GT(tejQzWebSocketSendTextMessage(s.h, "still here", 100), 0);
  EXPECT_EQ(s.receive->join(), 0);
}

// A connection to the raw peer's path whose sends end after 2 s (on the driven clock).
void connectWithSendTimeout(CountingAllocator& a, const char* path, void** h) {
  const int port = wstest::rawPeerPort(false);
  ASSERT_GT(port, 0);
  TejQzWebSocketOpenParam p = openParam(a, "127.0.0.1", port, path, false);
  ASSERT_EQ(tejQzWebSocketOpenConnection(&p, h), 0);
  // The last of the four limits is the one for sending, 2 seconds in microseconds. It is set
  // before the connect, and the receive keeps no limit of its own.
  ASSERT_EQ(tejQzWebSocketSetTimeout(*h, 0, 0, 0, 2'000'000), 0);
  ASSERT_EQ(tejQzWebSocketConnect(*h), 0);
}

TEST(WsDrivenClock, SendTimeOutWhenThePeerStopsReading) {
  qztest::DrivenClock clock;
  CountingAllocator a;
  void* h = nullptr;
  // A failed check inside the helper ends only the helper, so the caller has to look for it and
  // stop as well.
  ASSERT_NO_FATAL_FAILURE(connectWithSendTimeout(a, "/no-read", &h));
  // One mebibyte per message fills the buffers between the two sides after a few sends. From then
  // on a send has to wait for a peer that does not read.
  const std::string big = letters(1 << 20);
  std::atomic<int> sent{0};
  Background sender([&] {
    // The loop has no fixed count because the buffers of the system decide how many messages fit.
    // It ends with the first failed send, whose code becomes the thread's result.
    for (;;) {
      const int32_t r = tejQzWebSocketSendTextMessage(h, big.data(), static_cast<uint32_t>(big.size()));
      if (r < 0) return r;
      ++sent;
    }
  });
  // The blocked send is the only wait on the clock.
  ASSERT_TRUE(oxa::test::driveUntil([&] { return sender.done(); }, 500'000));
  EXPECT_EQ(sender.join(), TEJ_QZ_WS_ERROR_SEND_TIMEOUT);
  EXPECT_EQ(tejQzWebSocketCloseConnection(h), 0);
  EXPECT_EQ(a.live.load(), 0);
}

// A peer that floods pings and never reads: the pongs fill the connection, and the pong
// that cannot be sent within the send time-out fails the receive with that time-out
// instead of being dropped while the next ping is read and answered.
TEST(WsDrivenClock, PongThatCannotBeSentFailsTheReceive) {
  qztest::DrivenClock clock;
  CountingAllocator a;
  void* h = nullptr;
  ASSERT_NO_FATAL_FAILURE(connectWithSendTimeout(a, "/ping-flood", &h));
  Background receiver([&] {
    std::vector<uint8_t> buf(4096);
    TejQzWebSocketMessageType type = 0;
    uint32_t length = 0;
    return tejQzWebSocketRecvMessage(h, static_cast<uint32_t>(buf.size()), buf.data(), &type, &length);
  });
  // The pong's blocked send is the only wait on the clock (the receive itself has no
  // time limit).
  const bool ended = oxa::test::driveUntil([&] { return receiver.done(); }, 500'000);
  if (!ended) tejQzWebSocketAbort(h);  // lets the receive go before the test ends
  EXPECT_TRUE(ended);
  EXPECT_EQ(receiver.join(), TEJ_QZ_WS_ERROR_SEND_TIMEOUT);
  EXPECT_EQ(tejQzWebSocketCloseConnection(h), 0);
  EXPECT_EQ(a.live.load(), 0);
}

// Every test of the fixture is run for both values, and the name function ends the test names with
// "Plain" or "Tls" instead of a number.
INSTANTIATE_TEST_SUITE_P(PlainAndTls, WsPeer, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Tls" : "Plain"; });

}  // namespace
