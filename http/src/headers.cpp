// Header text: the extra-field lists of templates, connections and requests, the Host
// and chunk-size values, the request header composition, the response header reception
// and reading, the field listing and the two public header parsers.
#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "internal.h"

namespace oxa::http {
namespace {

// Longest field name in bytes, not counting the NUL, which is why a buffer for a name is kNameMax
// + 1.
constexpr size_t kNameMax = 4095;
constexpr size_t kValueMax = 65535;
constexpr int32_t kGrowStep = 1500;
// Interim (1xx) responses taken before the final one.
constexpr int32_t kMaxInterimResponses = 32;

// Indexed by the request's method number, 0 to 7, so the order is fixed. Method 8 has no entry
// here: it takes its text from the request's methodName.
const char* const kMethodNames[] = {"GET", "POST", "HEAD", "OPTIONS", "PUT", "DELETE", "TRACE", "CONNECT"};

// Field names match without regard to case. The limit is one past the longest name so that the NUL
// is compared too; otherwise a name of 4095 bytes would equal a longer one that starts with it.
bool nameEquals(const char* a, const char* b) { return strncasecmp(a, b, kNameMax + 1) == 0; }

// Measuring and writing pass of the request header.
struct Out {
  // Null in the measuring pass, when text is counted and not written.
  char* buf;
  size_t cap;
  // Grows by the full length of every piece, including one that did not fit, so the end value is
  // the size needed and not the size written.
  size_t n = 0;
  void put(const char* s, size_t len) {
    if (buf && n + len <= cap) std::memcpy(buf + n, s, len);
    n += len;
  }
  void put(const char* s) { put(s, std::strlen(s)); }
};

// True where the request header is addressed to the proxy itself: a plain http request through it,
// or the CONNECT that opens a tunnel. The builder, the response reader and the field listing all
// ask here, so they agree on which field name carries the keep-alive choice.
bool useProxyConnection(const Request* r, const Connection* c) OXA_REQUIRES(r->lock) {
  return c->s.proxyMode == kProxyOn && (c->scheme == kSchemeHttp || r->method == TEJ_HTTP_METHOD_CONNECT);
}

// Runs twice for one header: with a null buf to measure, then with a buffer of the size returned.
// The result counts the closing NUL, so 100 characters of text give 101, and 0 stands for a method
// outside 0 to 8. The request must not change between the two passes, or the sizes differ.
size_t _tejHttpBuildReqHeader(Request* r, char* buf, size_t cap) OXA_REQUIRES(r->lock) {
  if (r->method < 0 || r->method > 8) return 0;
  Connection* c = _tejHttpGetCurrentConnectionFromRequest(r);
  Out o{buf, cap};
  o.put(r->method == 8 ? (r->methodName ? r->methodName : "GET") : kMethodNames[r->method]);
  o.put(" ");
  // Request target.
  TejHttpUriElement e{};
  e.hostname = c->host;
  e.port = c->port;
  // A missing path, an empty one and a single space all become "/", since the request line needs a
  // target between its two spaces.
  const bool emptyPath = !r->path || r->path[0] == '\0' || std::strcmp(r->path, " ") == 0;
  e.path = emptyPath ? "/" : r->path;
  e.query = r->query;
  e.fragment = r->fragment;
  uint32_t mask = 0;
  // The form of the target depends on who reads it: host and port for CONNECT, a full http address
  // for a plain request through a proxy, and otherwise the path with what follows it.
  if (r->method == TEJ_HTTP_METHOD_CONNECT) {
    e.opaque = 1;
    mask = TEJ_HTTP_URI_BUILD_WITH_HOSTNAME | TEJ_HTTP_URI_BUILD_WITH_PORT;
  } else if (c->s.proxyMode == kProxyOn && c->s.proxyHost && c->scheme == kSchemeHttp) {
    e.scheme = "http";
    // The user name and password of the address are masked out, so they do not appear in the
    // request line.
    mask = TEJ_HTTP_URI_BUILD_WITH_ALL & ~(TEJ_HTTP_URI_BUILD_WITH_USERNAME | TEJ_HTTP_URI_BUILD_WITH_PASSWORD);
  } else {
    e.opaque = 1;
    mask = TEJ_HTTP_URI_BUILD_WITH_PATH | TEJ_HTTP_URI_BUILD_WITH_QUERY | TEJ_HTTP_URI_BUILD_WITH_FRAGMENT;
  }
  // The size the URI builder reports includes a NUL. The write needs room for it, but n advances
  // by need - 1, so the next piece overwrites that NUL.
  size_t need = 0;
  tejHttpUriBuild(nullptr, &need, 0, &e, mask);
  if (o.buf && o.n + need <= o.cap) tejHttpUriBuild(o.buf + o.n, nullptr, need, &e, mask);
  o.n += need - 1;
  o.put(r->s.version == 1 ? " HTTP/1.0\r\n" : " HTTP/1.1\r\n");
  for (const HeaderNode* h = r->s.headers; h; h = h->next) {
    // A CONNECT is read by the proxy, so of the stored fields it carries just Host and
    // Proxy-Authorization. In the other direction, an https request travels through the tunnel to
    // the server, so the proxy's credentials are left out of it.
    if (r->method == TEJ_HTTP_METHOD_CONNECT) {
      if (!nameEquals(h->name, "Host") && !nameEquals(h->name, "Proxy-Authorization")) continue;
    } else if (c->scheme == kSchemeHttps && nameEquals(h->name, "Proxy-Authorization")) {
      continue;
    }
    o.put(h->name, strnlen(h->name, kNameMax));
    o.put(": ");
    if (h->value) o.put(h->value, strnlen(h->value, kValueMax));
    o.put("\r\n");
  }
  o.put(useProxyConnection(r, c) ? "Proxy-Connection: " : "Connection: ");
  o.put(c->s.keepAlive ? "Keep-Alive\r\n" : "close\r\n");
  // Content-Length and Transfer-Encoding exclude each other: a method with a body gets one or the
  // other, and a method without a body gets neither, even if chunked is set.
  const bool chunked = r->s.chunked != 0 && carriesBody(r->method);
  if (carriesBody(r->method) && !chunked) {
    // The longest line is 16 characters of name and separator, 20 digits, CR LF and the NUL, 39
    // bytes in all.
    char num[48];
    std::snprintf(num, sizeof num, "Content-Length: %" PRIu64 "\r\n", r->contentLength);
    o.put(num);
  }
  if (chunked) o.put("Transfer-Encoding: chunked\r\n");
  if (r->s.acceptGzip) o.put("Accept-Encoding: gzip\r\n");
  o.put("\r\n");
  if (o.buf && o.n < o.cap) o.buf[o.n] = '\0';
  return o.n + 1;
}

// Tells a field that is there from one that is not. A present but empty field gives true with a
// null v and a len of 0, so callers have to allow for a null value. On success v points into
// respBuf and has no NUL after it.
bool fieldPresent(const Request* r, const char* name, const char** v, size_t* len) OXA_REQUIRES(r->lock) {
  *v = nullptr;
  *len = 0;
  const int32_t n = tejHttpParseResponseHeader(r->respBuf, static_cast<size_t>(r->respHeaderLen), name, v, len);
  return n >= 0;
}

// Collects the header into respBuf and returns its length. It reads one byte at a time so that
// nothing of the body behind the header is consumed. recvState is 0 before the start, 1 inside a
// line, 2 after CR, 3 after a line's LF, 4 after a CR that follows it, and 5 at the end: CR LF CR
// LF runs 2, 3, 4, 5. Bare LF line ends work too, as LF LF runs 3, 5.
int32_t _tejHttpRecvHeaderUntilCRLFCRLF(Request* r) OXA_REQUIRES(r->lock) {
  static const char kFake[] = "HTTP/0.9 200 OK\r\n\r\n";
  if (r->recvState == 0) {
    if (r->s.http09) {
      char peek[5];
      // The peek leaves the bytes in place: they are read again as header below, or stay for the
      // body if this is a bare HTTP/0.9 answer.
      const int32_t n = _tejHttpByteArrayPeekRecv(r, peek, 5, 0);
      if (n == TEJ_HTTP_ERROR_SIZE) return TEJ_HTTP_ERROR_BAD_RESPONSE;
      if (n < 1) return n;
      // Fewer than five bytes may have come; those present are compared, so "HT" still counts as
      // the start of a status line.
      if (std::memcmp(peek, "HTTP/", static_cast<size_t>(n)) != 0) {
        // A bare answer gets a made-up header so that the parsing steps after this need no special
        // case. It parses as version 0.9 without a Connection field, which makes
        // readResponseFields mark the connection for closing. The length set here, 20, includes
        // the NUL.
        std::memcpy(r->respBuf, kFake, sizeof kFake);
        r->respHeaderLen = static_cast<int32_t>(sizeof kFake);
        r->recvState = 5;
        return r->respHeaderLen;
      }
    }
    // Set once per header. A call that resumes a half-read header finds a state other than 0 and
    // skips the peek.
    r->recvState = 1;
    r->recvIndex = 0;
  }
  const int32_t max = r->s.headerMax;
  while (r->recvIndex < max) {
    char* at = r->respBuf + r->recvIndex;
    const int32_t n = _tejHttpByteArrayRecv(r, at, 1, 0);
    // The peer closed before the blank line, so the header can't be completed.
    if (n == 0) {
      *at = '\0';
      return TEJ_HTTP_ERROR_BAD_RESPONSE;
    }
    // recvIndex and recvState are left as they are, so a later call goes on at the same byte.
    if (n < 0) return n;
    const char b = *at;
    switch (r->recvState) {
      case 1:
      case 2:
        r->recvState = b == '\r' ? 2 : b == '\n' ? 3 : 1;
        break;
      case 3:
        r->recvState = b == '\r' ? 4 : b == '\n' ? 5 : 1;
        break;
      case 4:
        r->recvState = b == '\n' ? 5 : 1;
        break;
      default:
        break;
    }
    // Tested before the buffer grows, so a header that ends exactly on the last allowed byte is
    // still accepted. The length includes the final LF.
    if (r->recvState == 5) {
      r->respHeaderLen = r->recvIndex + 1;
      return r->respHeaderLen;
    }
    // Makes room for the next byte before the index moves. With a limit of 5000, a buffer of 1500
    // bytes grows to 3000, 4500 and then 5000; one more byte after that is refused. Growth
    // replaces respBuf, so pointers into the old buffer no longer hold.
    if (r->recvIndex + 1 >= r->respBufSize) {
      if (r->respBufSize >= max) return TEJ_HTTP_ERROR_HEADER_TOO_LARGE;
      const int32_t ctx = ctxOfId(r->h.id);
      const int32_t size = r->respBufSize + kGrowStep < max ? r->respBufSize + kGrowStep : max;
      auto* grown = static_cast<char*>(ctxCalloc(ctx, static_cast<size_t>(size)));
      if (!grown) return TEJ_HTTP_ERROR_NO_MEMORY;
      std::memcpy(grown, r->respBuf, static_cast<size_t>(r->respBufSize));
      _tejHttpCtxFree(ctx, r->respBuf);
      r->respBuf = grown;
      r->respBufSize = size;
    }
    r->recvIndex++;
  }
  return TEJ_HTTP_ERROR_BAD_RESPONSE;
}

// A prefix test, so a value such as "gzip;q=1" also matches "gzip". A null value matches nothing.
bool valueStarts(const char* v, size_t len, const char* word) {
  const size_t n = std::strlen(word);
  return v && len >= n && strncasecmp(v, word, n) == 0;
}

// Every Content-Length field of the response: all must give the same length, or the
// framing is ambiguous and the response is refused.
int32_t readContentLength(Request* r) OXA_REQUIRES(r->lock) {
  // Each round searches from the end of the last value found. Two fields that both say 5 are
  // accepted as 5, while 5 and 6 are refused. When no field is found, respLength and
  // respLengthKnown stay untouched, so the caller must have reset them.
  const char* header = r->respBuf;
  const auto total = static_cast<size_t>(r->respHeaderLen);
  size_t at = 0;
  bool seen = false;
  uint64_t length = 0;
  while (at < total) {
    const char* v = nullptr;
    size_t len = 0;
    const int32_t end = tejHttpParseResponseHeader(header + at, total - at, "Content-Length", &v, &len);
    if (end < 0) break;
    uint64_t n = 0;
    // An empty field is refused here as well. That also keeps the loop moving, since the parser
    // returns 0 for an empty value and the position would not advance.
    if (!parseContentLength(v, len, &n)) {
      std::printf("[LibHttp] refused Content-Length \"%.*s\"\n", static_cast<int>(len > 40 ? 40 : len), v ? v : "");
      return TEJ_HTTP_ERROR_BAD_RESPONSE;
    }
    if (seen && n != length) {
      std::printf("[LibHttp] refused response with Content-Length %llu and %llu\n",
                  static_cast<unsigned long long>(length), static_cast<unsigned long long>(n));
      return TEJ_HTTP_ERROR_BAD_RESPONSE;
    }
    seen = true;
    length = n;
    at += static_cast<size_t>(end);
  }
  if (seen) {
    r->respLength = length;
    r->respLengthKnown = 1;
  }
  return 0;
}

// The transfer codings of a response, in the order applied: chunked when the last one
// is chunked; coded when gzip or deflate was applied under it (the body is inflated).
// A coding this client cannot undo refuses the response.
int32_t readTransferCodings(const char* v, size_t len, bool* chunked, bool* coded) {
  *chunked = false;
  *coded = false;
  // An empty field arrives as a null pointer, which becomes an empty list and leaves both flags
  // false.
  std::string_view rest(v ? v : "", v ? len : 0);
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    // Parameters after a semicolon are cut off before the name is compared.
    if (const size_t semi = item.find(';'); semi != std::string_view::npos) item = item.substr(0, semi);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    // Stray commas leave empty items, which are skipped.
    if (item.empty()) continue;
    // "gzip, chunked" passes and sets both flags. "chunked, gzip" is refused, because chunked
    // frames the message and so has to be the last coding.
    if (*chunked) {
      std::printf("[LibHttp] refused transfer coding after chunked\n");
      return TEJ_HTTP_ERROR_BAD_RESPONSE;
    }
    // The item is a view into the header without a NUL of its own, so the lengths are compared
    // first and the text only over that length.
    auto is = [&](const char* word) {
      return item.size() == std::strlen(word) && strncasecmp(item.data(), word, item.size()) == 0;
    };
    if (is("chunked")) {
      *chunked = true;
    } else if (is("gzip") || is("x-gzip") || is("deflate")) {
      if (*coded) {
        std::printf("[LibHttp] refused a body compressed twice\n");
        return TEJ_HTTP_ERROR_BAD_RESPONSE;
      }
      *coded = true;
    } else if (!is("identity")) {
      std::printf("[LibHttp] refused transfer coding \"%.*s\"\n", static_cast<int>(item.size() > 40 ? 40 : item.size()),
                  item.data());
      return TEJ_HTTP_ERROR_BAD_RESPONSE;
    }
  }
  return 0;
}

}  // namespace

// Takes the status line and Location out of a header already received. reason and location point
// into respBuf and are not NUL-terminated: use them with their lengths, and not after the buffer
// has been refilled or replaced. A malformed status line returns before any request field is
// changed.
int32_t _tejHttpParseResponseHeader(Request* r) {
  int32_t major = 0, minor = 0, status = 0;
  const char* reason = nullptr;
  size_t reasonLen = 0;
  const int32_t sl = tejHttpParseStatusLine(r->respBuf, static_cast<size_t>(r->respHeaderLen), &major, &minor, &status,
                                            &reason, &reasonLen);
  if (sl < 0) {
    std::printf("[LibHttp] malformed status line\n");
    return sl;
  }
  r->major = major;
  r->minor = minor;
  r->status = status;
  r->reason = reason;
  r->reasonLen = reasonLen;
  const char* v = nullptr;
  size_t len = 0;
  // An empty Location field ends up as null, the same as a missing one.
  r->location = fieldPresent(r, "Location", &v, &len) ? v : nullptr;
  r->locationLen = r->location ? len : 0;
  return 0;
}

namespace {

// Turns a complete header into the framing facts of the response: its length, whether it is
// chunked or compressed, and whether the connection closes afterwards. It runs for interim
// responses too, so everything it sets must be set afresh each time. Content-Length is read first
// because Transfer-Encoding then overrides it.
int32_t readResponseFields(Request* r, Connection* c) OXA_REQUIRES(r->lock) {
  if (int32_t e = _tejHttpParseResponseHeader(r); e != 0) return e;
  const char* v = nullptr;
  size_t len = 0;
  // Cleared here since readContentLength writes them only when it finds a field; a length from an
  // earlier response would otherwise carry over.
  r->respLength = 0;
  r->respLengthKnown = 0;
  if (int32_t e = readContentLength(r); e != 0) return e;
  if (int32_t e = receiveCookies(r, c); e < 0) return e;
  r->chunked = 0;
  r->contentEncoded = 0;
  bool codedTransfer = false;
  if (fieldPresent(r, "Transfer-Encoding", &v, &len)) {
    // A transfer coding outranks any Content-Length; the body is chunked only when
    // chunked is the last coding applied, and otherwise runs to the server's close.
    bool chunked = false;
    if (int32_t e = readTransferCodings(v, len, &chunked, &codedTransfer); e != 0) return e;
    r->chunked = chunked ? 1 : 0;
    r->respLength = 0;
    r->respLengthKnown = 0;
  }
  // Compression may be declared as a transfer coding or as a content coding; both lead to the same
  // flag.
  if (codedTransfer || (fieldPresent(r, "Content-Encoding", &v, &len) && (valueStarts(v, len, "gzip") ||
                                                                          valueStarts(v, len, "x-gzip") ||
                                                                          valueStarts(v, len, "deflate")))) {
    r->contentEncoded = 1;
  }
  const bool proxyField = useProxyConnection(r, c);
  if (fieldPresent(r, proxyField ? "Proxy-Connection" : "Connection", &v, &len)) {
    // "close" over the value's own length, so a leading piece of it closes too.
    r->connClose = (len == 0 || (v != nullptr && len <= 5 && strncasecmp(v, "close", len) == 0)) ? 1 : 0;
  } else {
    // Without the field, the connection is kept only for exactly HTTP/1.1, and not for a plain
    // http request through a proxy.
    const bool http11 = r->major == 1 && r->minor == 1;
    r->connClose = ((c->s.proxyMode == kProxyOn && c->scheme == kSchemeHttp) || !http11) ? 1 : 0;
  }
  // A body delimited by nothing but the close leaves the connection unusable after it.
  if (!r->chunked && !r->respLengthKnown && fieldPresent(r, "Transfer-Encoding", &v, &len)) r->connClose = 1;
  c->closeFlag = r->connClose;
  return 0;
}

}  // namespace

bool _tejHttpHasCRLF(const char* s) { return s && std::strpbrk(s, "\r\n") != nullptr; }

// Returns the value of the first match. New fields go in at the front of the list, so with
// duplicates this is the newest one. The text still belongs to the list and is gone once the field
// is deleted.
const char* _tejHttpSearchExtraHeader(const HeaderNode* list, const char* name) {
  if (!name) return nullptr;
  for (const HeaderNode* h = list; h; h = h->next) {
    if (nameEquals(h->name, name)) return h->value;
  }
  return nullptr;
}

// Every stored field has a value (an empty text at least).
bool hasHeader(const HeaderNode* list, const char* name) { return _tejHttpSearchExtraHeader(list, name) != nullptr; }

// Accepts plain decimal digits with optional blanks behind them. A sign, a comma list such as "5,
// 5" or an empty value gives false, and out is then left unwritten.
bool parseContentLength(const char* v, size_t len, uint64_t* out) {
  while (len > 0 && (v[len - 1] == ' ' || v[len - 1] == '\t')) --len;
  if (!v || len == 0) return false;
  uint64_t n = 0;
  for (size_t i = 0; i < len; ++i) {
    if (v[i] < '0' || v[i] > '9') return false;
    const uint64_t d = static_cast<uint64_t>(v[i] - '0');
    // Checks before multiplying, so n cannot pass INT64_MAX. With n at 922337203685477580 a next
    // digit of 7 gives exactly that maximum, while an 8 lowers the bound to 922337203685477579 and
    // is refused.
    if (n > (static_cast<uint64_t>(INT64_MAX) - d) / 10) return false;
    n = n * 10 + d;
  }
  *out = n;
  return true;
}

// Builds a single node with its own copies of both texts, allocated on ctx. out is written only on
// success; if any allocation fails, the parts already made are freed.
int32_t _tejHttpCreateExtraHeaderOnCtx(int32_t ctx, HeaderNode** out, const char* name, const char* value) {
  if (!out || !name || !value) return TEJ_HTTP_ERROR_INVALID;
  auto* node = static_cast<HeaderNode*>(ctxCalloc(ctx, sizeof(HeaderNode)));
  if (!node) return TEJ_HTTP_ERROR_NO_MEMORY;
  node->name = ctxStrdup(ctx, name, kNameMax);
  node->value = ctxStrdup(ctx, value, kValueMax);
  node->ctx = ctx;
  if (!node->name || !node->value) {
    _tejHttpCtxFree(ctx, node->name);
    _tejHttpCtxFree(ctx, node->value);
    _tejHttpCtxFree(ctx, node);
    return TEJ_HTTP_ERROR_NO_MEMORY;
  }
  *out = node;
  return 0;
}

// Copies node by node through a pointer to the last link, which keeps the order of the source. The
// copy is whole or absent: a failure partway frees what was built and leaves out null.
int32_t _tejHttpCopyHeaderListOnCtx(int32_t ctx, HeaderNode** out, const HeaderNode* list) {
  *out = nullptr;
  HeaderNode** tail = out;
  for (const HeaderNode* h = list; h; h = h->next) {
    HeaderNode* n = nullptr;
    if (int32_t r = _tejHttpCreateExtraHeaderOnCtx(ctx, &n, h->name, h->value); r != 0) {
      _tejHttpFreeHeaderListOnCtx(ctx, *out);
      *out = nullptr;
      return TEJ_HTTP_ERROR_NO_MEMORY;
    }
    *tail = n;
    tail = &n->next;
  }
  return 0;
}

void _tejHttpFreeHeaderListOnCtx(int32_t ctx, HeaderNode* list) {
  while (list) {
    // Read before the node is freed, since the link goes with it.
    HeaderNode* next = list->next;
    _tejHttpCtxFree(ctx, list->name);
    _tejHttpCtxFree(ctx, list->value);
    _tejHttpCtxFree(ctx, list);
    list = next;
  }
}

// Removes the first match only. Walking by the address of each link lets the head be unlinked in
// the same way as any other node.
int32_t _tejHttpDeleteHttpHeaderOnCtx(int32_t ctx, HeaderNode** head, const char* name) {
  if (!head || !name) return TEJ_HTTP_ERROR_INVALID;
  for (HeaderNode** p = head; *p; p = &(*p)->next) {
    if (nameEquals((*p)->name, name)) {
      HeaderNode* n = *p;
      *p = n->next;
      // Cut off from its followers first, because the call below frees a whole chain and would
      // take the rest of the list with it.
      n->next = nullptr;
      _tejHttpFreeHeaderListOnCtx(ctx, n);
      return 0;
    }
  }
  return TEJ_HTTP_ERROR_NOT_FOUND;
}

// Repeats until a call reports anything but success, so it also ends at once on a null head or
// name.
void deleteAllHeaders(int32_t ctx, HeaderNode** head, const char* name) {
  while (_tejHttpDeleteHttpHeaderOnCtx(ctx, head, name) == 0) {
  }
}

int32_t addHeaderToList(int32_t ctx, HeaderNode** head, const char* name, const char* value, int32_t mode) {
  HeaderNode* n = nullptr;
  // The new node is made before any old one is deleted, so running out of memory leaves the list
  // as it was, even in overwrite mode.
  if (int32_t r = _tejHttpCreateExtraHeaderOnCtx(ctx, &n, name, value); r != 0) return r;
  if (mode == TEJ_HTTP_HEADER_OVERWRITE) deleteAllHeaders(ctx, head, name);
  // Goes in at the front, so a lookup finds the newest field first and the request header lists
  // the newest first.
  n->next = *head;
  *head = n;
  return 0;
}

// Measures, allocates, then writes the host and port text. On success the caller owns the text and
// frees it on the same ctx; on failure out is not touched.
int32_t _tejHttpCreateHostHeaderOnCtx(int32_t ctx, char** out, bool https, const char* host, uint16_t port) {
  TejHttpUriElement e{};
  e.opaque = 1;
  e.scheme = https ? "https" : "http";
  e.hostname = host;
  e.port = port;
  const uint32_t mask = TEJ_HTTP_URI_BUILD_WITH_HOSTNAME | TEJ_HTTP_URI_BUILD_WITH_PORT;
  size_t need = 0;
  if (int32_t r = tejHttpUriBuild(nullptr, &need, 0, &e, mask); r != 0) return r;
  auto* text = static_cast<char*>(_tejHttpCtxMalloc(ctx, need));
  if (!text) return TEJ_HTTP_ERROR_NO_MEMORY;
  tejHttpUriBuild(text, nullptr, need, &e, mask);
  *out = text;
  return 0;
}

// Builds the request header in two passes and installs it on the request. The old header is freed
// only once the new one is complete, so a failure keeps the old one. The size stored and returned
// includes the NUL. The builder needs the request's lock held throughout.
int32_t _tejTryBuildHeader(Request* r) {
  const int32_t ctx = ctxOfId(r->h.id);
  const size_t need = _tejHttpBuildReqHeader(r, nullptr, 0);
  // Nothing built means a method the builder does not know; the header is sent without
  // its NUL, so an empty one would be sent with a length below zero.
  if (need < 1 || need > INT32_MAX) {
    std::printf("[LibHttp] request header not built (method %d)\n", static_cast<int>(r->method));
    return TEJ_HTTP_ERROR_BAD_METHOD;
  }
  auto* text = static_cast<char*>(ctxCalloc(ctx, need));
  if (!text) return TEJ_HTTP_ERROR_NO_MEMORY;
  _tejHttpBuildReqHeader(r, text, need);
  _tejHttpCtxFree(ctx, r->reqHeader);
  r->reqHeader = text;
  r->reqHeaderSize = static_cast<int32_t>(need);
  r->reqHeaderSent = 0;
  return static_cast<int32_t>(need);
}

void _tejHttpFreeReqHeader(Request* r) {
  _tejHttpCtxFree(ctxOfId(r->h.id), r->reqHeader);
  r->reqHeader = nullptr;
  r->reqHeaderSize = 0;
  r->reqHeaderSent = 0;
  _tejHttpFreeChunkHeader(r);
}

// Writes the line that precedes a chunk, its size in hex: 255 gives "ff" with CR LF and returns 4,
// the length without the NUL.
int32_t _buildChunkHeader(char* buf, size_t bufSize, uint64_t size) {
  if (!buf || bufSize == 0) return TEJ_HTTP_ERROR_INVALID;
  const int n = std::snprintf(buf, bufSize, "%llx\r\n", static_cast<unsigned long long>(size));
  // snprintf reports the length it wanted, so a result of bufSize or more means the line was cut.
  // A cut size would misframe the body, so the buffer is emptied instead.
  if (n < 0 || static_cast<size_t>(n) >= bufSize) {
    buf[0] = '\0';
    return TEJ_HTTP_ERROR_INVALID;
  }
  return n;
}

int32_t _tejHttpBuildChunkHeader(Request* r, uint32_t size) {
  const int32_t ctx = ctxOfId(r->h.id);
  // Enough for the largest 32-bit size: eight hex digits, CR LF and the NUL make 11 bytes.
  char line[16];
  const int32_t n = _buildChunkHeader(line, sizeof line, size);
  if (n < 0) return n;
  char* text = ctxStrdup(ctx, line, sizeof line);
  if (!text) return TEJ_HTTP_ERROR_NO_MEMORY;
  _tejHttpCtxFree(ctx, r->chunkHeader);
  r->chunkHeader = text;
  r->chunkHeaderLen = static_cast<uint32_t>(n);
  // The sent count belongs to the previous line and has to restart with the new one.
  r->chunkHeaderSent = 0;
  return n;
}

void _tejHttpFreeChunkHeader(Request* r) {
  _tejHttpCtxFree(ctxOfId(r->h.id), r->chunkHeader);
  r->chunkHeader = nullptr;
  r->chunkHeaderLen = 0;
  r->chunkHeaderSent = 0;
}

// Readies the request for another header. respBuf is kept with the size it has grown to and is
// filled again from the start. interimCount is left alone, or the limit on interim responses could
// not be reached.
void _tejHttpReinitHeaderState(Request* r) {
  r->respHeaderLen = 0;
  r->recvState = 0;
  r->recvIndex = 0;
}

int32_t _tejHttpRecvResponseHeader(Request* r) {
  if (!r) return TEJ_HTTP_ERROR_INVALID;
  return _tejHttpRecvParseResponseHeader(r, _tejHttpGetCurrentConnectionFromRequest(r));
}

// Receives and parses headers until one has a status outside 100 to 199, then returns that
// header's length. A result of 0 or below from the receiving step is passed on unchanged, with the
// progress kept in the request for the next call.
int32_t _tejHttpRecvParseResponseHeader(Request* r, Connection* c) {
  for (;;) {
    const int32_t n = _tejHttpRecvHeaderUntilCRLFCRLF(r);
    if (n <= 0) return n;
    if (int32_t e = readResponseFields(r, c); e != 0) return e;
    if (r->status < 100 || r->status > 199) {
      r->interimCount = 0;
      return n;
    }
    // An interim response: the final one follows. A server that sends nothing else
    // would hold the request for ever.
    if (++r->interimCount > kMaxInterimResponses) {
      std::printf("[LibHttp] refused response after %d interim responses\n", kMaxInterimResponses);
      r->interimCount = 0;
      return TEJ_HTTP_ERROR_BAD_RESPONSE;
    }
    _tejHttpReinitHeaderState(r);
  }
}

namespace {

// The settings of the object an id names, held for a change of its field list by
// _tejHttpReferenceObjectById, and let go again.
struct HeldSettings {
  Settings* s = nullptr;
  Connection* conn = nullptr;
  Request* req = nullptr;
  // As with holdById, the lock follows the id's kind, which the analysis cannot follow.
  ~HeldSettings() OXA_NO_THREAD_SAFETY_ANALYSIS {
    // The order of the tests matters: s is also set for a connection or a request, so testing it
    // first would release the object as a template. The lock or lease is given up before the
    // reference, because the object may not outlive its last reference. After a failed hold all
    // three are null and nothing is done.
    if (req) {
      req->lock.unlock();
      _tejHttpDecrementReqRefOnCtx(req);
    } else if (conn) {
      _tejHttpReleaseConnection(conn);
      _tejHttpDecrementConnRefOnCtx(conn);
    } else if (s) {
      _tejHttpDecrementTemplateRefOnCtx(s);
    }
  }
  int32_t hold(int32_t id) { return _tejHttpReferenceObjectById(id, &s, &conn, &req); }
};

}  // namespace

// Finds the object behind an id and makes its settings ready for a change. A template is only
// referenced, a connection is referenced and leased, a request is referenced and locked. On
// success the caller has to undo exactly that, as HeldSettings does. On any failure all three
// outputs are null and nothing stays held.
int32_t _tejHttpReferenceObjectById(int32_t id, Settings** settings, Connection** conn, Request** req)
    OXA_NO_THREAD_SAFETY_ANALYSIS {
  *settings = nullptr;
  *conn = nullptr;
  *req = nullptr;
  switch (_tejHttpWhichId(id)) {
    case kKindTemplate:
      *settings = _tejHttpGetTemplate(id);
      break;
    case kKindConnection: {
      Connection* c = _tejHttpGetConn(id);
      if (!c) break;
      // The lease can fail; the reference taken by the lookup is then given back here, since the
      // caller sees no connection to release.
      if (int32_t r = _tejHttpLeaseConnection(c, nullptr, false, c->s.connectTimeoutUs); r != 0) {
        _tejHttpDecrementConnRefOnCtx(c);
        return r;
      }
      *conn = c;
      *settings = &c->s;
      break;
    }
    case kKindRequest: {
      Request* q = _tejHttpGetRequest(id);
      if (!q) break;
      q->lock.lock();
      *req = q;
      *settings = &q->s;
      break;
    }
    default:
      break;
  }
  return *settings ? 0 : TEJ_HTTP_ERROR_BAD_ID;
}

int32_t _tejHttpAddExtraHeaderById(int32_t id, const char* name, const char* value, int32_t mode) {
  if (!name || !value || !*name) return TEJ_HTTP_ERROR_INVALID;
  // Field text with a line break would let a caller's value forge further fields.
  if (_tejHttpHasCRLF(name) || _tejHttpHasCRLF(value) || std::strchr(name, ':')) return TEJ_HTTP_ERROR_INVALID;
  // From here on, each return lets the object go through the destructor.
  HeldSettings h;
  if (int32_t r = h.hold(id); r != 0) return r;
  // Taken after the object is held, and released before it because locals are destroyed in reverse
  // order. The other users of HeldSettings take them in the same order, which has to stay so to
  // avoid a deadlock.
  GlobalGuard g;
  return addHeaderToList(ctxOfId(id), &h.s->headers, name, value, mode);
}

// Splits one line of text at its first colon and passes the parts on. "X-Id: 7" with a CR LF
// behind it becomes the name "X-Id" and the value "7". A line break further inside the value is
// not trimmed, so the call at the end refuses it.
int32_t _tejHttpAddExtraHeaderRawById(int32_t id, const char* text, int32_t mode) {
  if (!text || mode != TEJ_HTTP_HEADER_ADD) return TEJ_HTTP_ERROR_INVALID;
  while (*text == ' ' || *text == '\t') ++text;
  const char* colon = std::strchr(text, ':');
  if (!colon || colon == text) return TEJ_HTTP_ERROR_INVALID;
  const char* value = colon + 1;
  while (*value == ' ' || *value == '\t') ++value;
  size_t vlen = std::strlen(value);
  while (vlen > 0 && (value[vlen - 1] == '\r' || value[vlen - 1] == '\n')) --vlen;  // a trailing line end
  // A field without a value is refused here, although the version that takes name and value
  // separately accepts an empty value.
  if (vlen == 0) return TEJ_HTTP_ERROR_INVALID;
  char name[kNameMax + 1];
  const size_t nlen = static_cast<size_t>(colon - text);
  // Has to come before the copy, as it is what keeps the name within its array.
  if (nlen > kNameMax || vlen > kValueMax) return TEJ_HTTP_ERROR_INVALID;
  std::memcpy(name, text, nlen);
  name[nlen] = '\0';
  // The value is copied on the heap: a static per-thread buffer of the largest value would
  // add its size to the static TLS of every thread of the process, and threads with small
  // stacks could no longer be created.
  const std::string valueCopy(value, vlen);
  return _tejHttpAddExtraHeaderById(id, name, valueCopy.c_str(), mode);
}

// Removes every field of that name, not just the first, and reports not found if there was none.
int32_t _tejHttpDeleteHttpHeaderById(int32_t id, const char* name) {
  if (!name) return TEJ_HTTP_ERROR_NOT_FOUND;
  if (_tejHttpWhichId(id) < 0) return TEJ_HTTP_ERROR_BAD_ID;
  HeldSettings h;
  if (int32_t r = h.hold(id); r != 0) return r;
  GlobalGuard g;
  int removed = 0;
  while (_tejHttpDeleteHttpHeaderOnCtx(ctxOfId(id), &h.s->headers, name) == 0) ++removed;
  return removed ? 0 : TEJ_HTTP_ERROR_NOT_FOUND;
}

// Lists the stored fields and those the builder adds. With null pairs it only counts; otherwise
// count holds the capacity on entry and the number filled in on return, and fields beyond the
// capacity are dropped. The pairs point at the list's own texts and the caller's buffer, so they
// hold only while those do.
int32_t _tejHttpGetAllHeaderById(int32_t id, TejHttpHeaderPair* pairs, int32_t* count, char* buffer, size_t* size) {
  if (_tejHttpWhichId(id) != kKindRequest) return TEJ_HTTP_ERROR_BAD_ID;
  if (!count) return TEJ_HTTP_ERROR_INVALID;
  HeldSettings h;
  if (int32_t r = h.hold(id); r != 0) return r;
  GlobalGuard g;
  Request* r = h.req;
  r->lock.assertHeld();  // h.hold locked it: the id is a request's
  Connection* c = _tejHttpGetCurrentConnectionFromRequest(r);
  int32_t n = 0;
  auto add = [&](const char* name, const char* value) {
    if (pairs) {
      if (n >= *count) return;
      pairs[n] = TejHttpHeaderPair{name, value};
    }
    ++n;
  };
  for (const HeaderNode* node = r->s.headers; node; node = node->next) add(node->name, node->value);
  add(useProxyConnection(r, c) ? "Proxy-Connection" : "Connection", c->s.keepAlive ? "Keep-Alive" : "close");
  // The numbers for POST, PUT and DELETE, by their places in kMethodNames.
  if (r->method == 1 || r->method == 4 || r->method == 5) {
    if (buffer && size) {
      // Without a buffer, the size reported is 21: the 20 digits of the largest 64-bit number and
      // a NUL.
      std::snprintf(buffer, *size, "%" PRIu64, r->contentLength);
    } else if (size) {
      *size = 21;
    }
    add("Content-Length", buffer);
  }
  if (r->s.acceptGzip) add("Accept-Encoding", "gzip");
  *count = n;
  return 0;
}

}  // namespace oxa::http

using namespace oxa::http;

// Parses the first line and returns the offset just past its LF. For "HTTP/1.1 200 OK" with CR LF
// it gives 1, 1 and 200 and returns 17; the phrase starts right behind the code, so it is " OK"
// with its space, 3 bytes long. phrase points into line and has no NUL.
int32_t tejHttpParseStatusLine(const char* line, size_t len, int32_t* major, int32_t* minor, int32_t* code,
                               const char** phrase, size_t* phraseLen) {
  if (!line) return TEJ_HTTP_ERROR_PARSE;
  if (!major || !minor || !code || !phrase || !phraseLen) return TEJ_HTTP_ERROR_PARSE_INVALID;
  *major = *minor = 0;
  if (len < 8 || std::memcmp(line, "HTTP/", 5) != 0) return TEJ_HTTP_ERROR_PARSE;
  size_t i = 5;
  // Reads a run of digits at i and moves i past it. It fails when there is no digit or when the
  // value passes the 32-bit range, tested per digit so that the 64-bit sum can't overflow either.
  auto number = [&](int32_t* out) {
    const size_t start = i;
    int64_t v = 0;
    while (i < len && std::isdigit(static_cast<unsigned char>(line[i]))) {
      v = v * 10 + (line[i] - '0');
      if (v > 0x7fffffff) return false;
      ++i;
    }
    *out = static_cast<int32_t>(v);
    return i > start;
  };
  if (!number(major) || i >= len || line[i] != '.') return TEJ_HTTP_ERROR_PARSE;
  ++i;
  if (!number(minor) || i >= len || line[i] != ' ') return TEJ_HTTP_ERROR_PARSE;
  ++i;
  // Makes sure three characters are left before they are read below.
  if (len - i < 3) return TEJ_HTTP_ERROR_PARSE;
  for (size_t k = 0; k < 3; ++k) {
    if (!std::isdigit(static_cast<unsigned char>(line[i + k]))) return TEJ_HTTP_ERROR_PARSE;
  }
  // Exactly three digits from 100 to 999: a longer number or a code below 100 is no
  // status code, and reading part of it would give the response another meaning.
  const int32_t status = (line[i] - '0') * 100 + (line[i + 1] - '0') * 10 + (line[i + 2] - '0');
  i += 3;
  if (status < 100 || (i < len && line[i] != ' ' && line[i] != '\r' && line[i] != '\n')) return TEJ_HTTP_ERROR_PARSE;
  *code = status;
  const char* lf = static_cast<const char*>(std::memchr(line + i, '\n', len - i));
  if (!lf) return TEJ_HTTP_ERROR_PARSE;
  const size_t end = static_cast<size_t>(lf - line);
  *phrase = line + i;
  *phraseLen = end - i - ((end > i && line[end - 1] == '\r') ? 1 : 0);
  return static_cast<int32_t>(end + 1);
}

// Finds the first field of that name and returns the offset where its value ends, so a caller can
// search on from there for the next one. A present but empty field returns 0 with a null value,
// and an absent one returns a negative code. The value points into header, without a NUL.
int32_t tejHttpParseResponseHeader(const char* header, size_t len, const char* name, const char** value,
                                   size_t* valueLen) {
  if (!header) return TEJ_HTTP_ERROR_PARSE;
  if (!name || !value || !valueLen) return TEJ_HTTP_ERROR_PARSE_INVALID;
  const size_t nlen = strnlen(name, kNameMax);
  if (len == 0) return TEJ_HTTP_ERROR_PARSE_ABSENT;
  auto blankOrCtl = [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; };
  size_t i = 0;
  for (;;) {
    // A name counts only at the start of a line and with the colon directly behind it, so
    // "Content" does not match "Content-Length". The length test keeps the colon's position inside
    // the text.
    if (i < len && !blankOrCtl(header[i]) && len - i > nlen && strncasecmp(header + i, name, nlen) == 0 &&
        header[i + nlen] == ':') {
      break;
    }
    const void* lf = i < len ? std::memchr(header + i, '\n', len - i) : nullptr;
    if (!lf) return TEJ_HTTP_ERROR_PARSE_ABSENT;
    i = static_cast<size_t>(static_cast<const char*>(lf) - header) + 1;
  }
  size_t v = i + nlen + 1;
  while (v < len && blankOrCtl(header[v])) {
    // Stops at the line end, so the value of an empty field is not taken from the line below it.
    if (header[v] == '\r' && v + 1 < len && header[v + 1] == '\n') break;
    if (header[v] == '\n') break;
    ++v;
  }
  size_t e = v;
  for (;;) {
    const void* lf = e < len ? std::memchr(header + e, '\n', len - e) : nullptr;
    if (!lf) {
      e = len;
      break;
    }
    const size_t at = static_cast<size_t>(static_cast<const char*>(lf) - header);
    // A following line that starts with a blank or tab continues the value. Such a value keeps its
    // inner line break, and the search for the end goes on in that line.
    if (at + 1 < len && (header[at + 1] == '\t' || header[at + 1] == ' ')) {
      e = at + 1;
      continue;
    }
    e = at;
    if (e > v && header[e - 1] == '\r') --e;
    break;
  }
  if (e <= v) {
    *value = nullptr;
    *valueLen = 0;
    return 0;
  }
  *value = header + v;
  *valueLen = e - v;
  return static_cast<int32_t>(e);
}
