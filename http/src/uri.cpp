// The URI library: percent-encoding, parsing into a caller's pool, building from
// components, dot-segment removal, reference resolution and component copies; plus the
// scheme, default-port, id-kind and number helpers of the library.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "host/hex.h"
#include "internal.h"

namespace oxa::http {
namespace {

// Longest scheme accepted, without the terminator; buffers and bounded scans therefore use one
// more.
constexpr size_t kSchemeMax = 32;

// The cast matters: std::isalnum is undefined for negative values, which bytes above 127 can be
// where char is signed.
bool isAlnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }
bool isUnreserved(unsigned char c) { return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool isSchemeChar(char c) { return isAlnum(c) || c == '+' || c == '-' || c == '.'; }
// std::strchr also finds the terminator, so '\0' has to be excluded by hand. The set holds ':' but
// not '@', so a scan over it stops at the '@' that ends the credentials.
bool isUserChar(char c) { return isAlnum(c) || (c != '\0' && std::strchr("!$%&'()*+,-.:;=_~", c) != nullptr); }
bool isHostChar(char c) { return isAlnum(c) || c == '-' || c == '.' || c == '_'; }
bool startsNoCase(const char* s, size_t n, const char* prefix) {
  const size_t p = std::strlen(prefix);
  return n >= p && strncasecmp(s, prefix, p) == 0;
}

// Components of a parse, as spans of the text.
struct Spans {
  // The views point into the parsed text, which must outlive them. query keeps its leading '?' and
  // fragment its '#', so the builder can write them back without adding anything.
  std::string_view scheme, user, password, host, path, query, fragment;
  bool opaque = false;
  uint16_t port = 0;
};

int32_t split(const char* text, Spans* out) {
  const size_t len = std::strlen(text);
  size_t pos = 0;
  // Scheme.
  size_t i = 0;
  while (i < len && i < kSchemeMax && isSchemeChar(text[i])) ++i;
  if (len > 0 && !std::isdigit(static_cast<unsigned char>(text[0])) && i < len && text[i] == ':') {
    out->scheme = std::string_view(text, i);
    pos = i + 1;
  }
  // Slashes.
  size_t slashes = 0;
  while (pos + slashes < len && text[pos + slashes] == '/') ++slashes;
  if (slashes >= 2) {
    pos += 2;
  } else {
    out->opaque = true;
  }
  // User and password.
  size_t j = pos;
  size_t colon = std::string_view::npos;
  while (j < len && isUserChar(text[j])) {
    if (text[j] == ':' && colon == std::string_view::npos) colon = j;
    ++j;
  }
  // Without an '@' the characters just scanned were no credentials; pos has not moved, so they are
  // read again as the host.
  if (j < len && text[j] == '@') {
    if (colon == std::string_view::npos) {
      out->user = std::string_view(text + pos, j - pos);
    } else {
      out->user = std::string_view(text + pos, colon - pos);
      out->password = std::string_view(text + colon + 1, j - colon - 1);
    }
    pos = j + 1;
  }
  // Host.
  size_t h = pos;
  // A leading dot means there is no host, which leaves a reference such as "../x" whole as a path.
  if (h < len && text[h] != '.') {
    while (h < len && isHostChar(text[h])) ++h;
  }
  out->host = std::string_view(text + pos, h - pos);
  pos = h;
  // Port.
  char schemeText[kSchemeMax + 1] = {};
  if (!out->scheme.empty()) std::memcpy(schemeText, out->scheme.data(), out->scheme.size());
  _set_default_port(schemeText, &out->port);
  if (pos < len && text[pos] == ':') {
    ++pos;
    uint32_t value = 0;
    size_t digits = 0;
    while (pos < len && std::isdigit(static_cast<unsigned char>(text[pos]))) {
      // At most five digits keep the value at 99999 or below, so it cannot overflow before the
      // range check. Leading zeros count too: "00080" passes and "000080" is refused.
      if (++digits > 5) return TEJ_HTTP_ERROR_URI;
      value = value * 10 + static_cast<uint32_t>(text[pos] - '0');
      ++pos;
    }
    if (value > 65535) return TEJ_HTTP_ERROR_URI;
    if (pos < len && text[pos] != '/') return TEJ_HTTP_ERROR_URI;
    if (digits > 0) out->port = static_cast<uint16_t>(value);
  }
  // Path, query, fragment.
  size_t p = pos;
  while (p < len && text[p] != '?' && text[p] != '#') ++p;
  out->path = std::string_view(text + pos, p - pos);
  size_t q = p;
  while (q < len && text[q] != '#') ++q;
  out->query = std::string_view(text + p, q - p);
  out->fragment = std::string_view(text + q, len - q);
  return 0;
}

// Appends to an output that may be a measuring pass (out null).
struct Writer {
  char* out;
  size_t cap;
  size_t n = 0;
  // Text that does not fit is not written but still counted, so n is the full length in both
  // passes and the caller can test it once at the end.
  void put(std::string_view s) {
    if (out && !s.empty() && n + s.size() <= cap) std::memcpy(out + n, s.data(), s.size());
    n += s.size();
  }
};

std::string_view cut(const char* s, size_t max) { return s ? std::string_view(s, strnlen(s, max)) : std::string_view(); }

// Removes dot segments (RFC 3986 5.2.4).
std::string removeDots(std::string_view in) {
  // Each round shortens the input, so the loop ends. "/a/b/../c" moves "/a" and "/b" to the
  // output, then "/../c" becomes "/c" and takes "/b" back off, which gives "/a/c".
  std::string out;
  while (!in.empty()) {
    if (in.size() >= 3 && in.substr(0, 3) == "../") {
      in.remove_prefix(3);
    } else if (in.substr(0, 2) == "./") {
      in.remove_prefix(2);
    } else if (in.substr(0, 3) == "/./") {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.substr(0, 4) == "/../" || in == "/..") {
      in = in.size() == 3 ? std::string_view("/") : in.substr(3);
      const size_t cutAt = out.rfind('/');
      out.erase(cutAt == std::string::npos ? 0 : cutAt);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      // A segment is taken with its leading slash and up to the next one, so that slash is still
      // there for the dot tests of the next round.
      const size_t next = in.find('/', in[0] == '/' ? 1 : 0);
      const size_t take = next == std::string_view::npos ? in.size() : next;
      out.append(in.substr(0, take));
      in.remove_prefix(take);
    }
  }
  return out;
}

// A reference split by the generic syntax (RFC 3986 appendix B).
struct Ref {
  // The flags tell a missing component from an empty one: "a?" has a query, though an empty one,
  // and merging treats the two differently. Unlike in Spans, the delimiters are not part of the
  // views.
  bool hasScheme = false, hasAuthority = false, hasQuery = false, hasFragment = false;
  std::string_view scheme, authority, path, query, fragment;
};

Ref splitRef(std::string_view s) {
  Ref r;
  const size_t colon = s.find_first_of(":/?#");
  // The colon has to come before any '/', '?' or '#', so one inside a path or query does not make
  // a scheme.
  if (colon != std::string_view::npos && s[colon] == ':' && colon > 0) {
    r.hasScheme = true;
    r.scheme = s.substr(0, colon);
    s.remove_prefix(colon + 1);
  }
  if (s.substr(0, 2) == "//") {
    s.remove_prefix(2);
    const size_t end = s.find_first_of("/?#");
    r.hasAuthority = true;
    r.authority = s.substr(0, end);
    s.remove_prefix(end == std::string_view::npos ? s.size() : end);
  }
  const size_t pathEnd = s.find_first_of("?#");
  r.path = s.substr(0, pathEnd);
  s.remove_prefix(pathEnd == std::string_view::npos ? s.size() : pathEnd);
  if (!s.empty() && s[0] == '?') {
    const size_t end = s.find('#');
    r.hasQuery = true;
    r.query = s.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1);
    s.remove_prefix(end == std::string_view::npos ? s.size() : end);
  }
  if (!s.empty() && s[0] == '#') {
    r.hasFragment = true;
    r.fragment = s.substr(1);
  }
  return r;
}

}  // namespace

void _set_default_port(const char* scheme, uint16_t* port) {
  *port = 0;
  if (!scheme) return;
  const size_t n = strnlen(scheme, kSchemeMax + 1);
  if (n > kSchemeMax) return;
  // Matching is by prefix and ignores case, so "https" must be tested before "http", which it also
  // starts with. A port of 0 is left for an unknown or overlong scheme.
  if (startsNoCase(scheme, n, "https")) {
    *port = 443;
  } else if (startsNoCase(scheme, n, "http") || startsNoCase(scheme, n, "ttp")) {
    *port = 80;
  }
}

// *id is -1 after every failure that had somewhere to write it, so it never holds an old value.
int32_t _tejHttpParseScheme(const char* text, int32_t* id) {
  if (id) *id = -1;
  if (!text || !id) return TEJ_HTTP_ERROR_INVALID;
  const int32_t v = _tejHttpSchemeStrtoi(text);
  if (v < 0) return TEJ_HTTP_ERROR_UNKNOWN_SCHEME;
  *id = v;
  return 0;
}

// Here the whole word has to match, unlike in _set_default_port, where a prefix is enough.
int32_t _tejHttpSchemeStrtoi(const char* text) {
  if (!text) return -1;
  const size_t n = strnlen(text, kSchemeMax + 1);
  if (n == 4 && strncasecmp(text, "http", 4) == 0) return kSchemeHttp;
  if (n == 5 && strncasecmp(text, "https", 5) == 0) return kSchemeHttps;
  return -1;
}

int32_t _tejHttpWhichId(int32_t id) {
  // The kind sits in the top four bits, so 0x30000005 is a request. The cast to unsigned keeps the
  // shift from dragging a sign bit along.
  switch (static_cast<uint32_t>(id) >> 28) {
    case 1: return kKindTemplate;
    case 2: return kKindConnection;
    case 3: return kKindRequest;
    default: return TEJ_HTTP_ERROR_BAD_ID;
  }
}

uint64_t _tejHttpAtoi64(const char* text) {
  if (!text) return 0;
  uint64_t v = 0;
  // Stops after 20 characters or at white space, so "12 3" gives 12. Characters are not checked,
  // so the text up to there has to be digits.
  for (int i = 0; i < 20 && text[i] != '\0' && !std::isspace(static_cast<unsigned char>(text[i])); ++i) {
    v = v * 10 + static_cast<uint64_t>(static_cast<unsigned char>(text[i])) - '0';
  }
  return v;
}

// out needs room for inLen + 1 bytes; the result is never longer than the input. A path without a
// leading '/' is copied as it stands. "/a/../b" writes "/a/", steps back to "/" and ends as "/b".
// A final ".." without a slash after it is kept, unlike in removeDots.
size_t _sweep_path(char* out, const char* in, size_t inLen) {
  if (inLen == 0 || in[0] != '/') {
    if (inLen) std::memcpy(out, in, inLen);
    out[inLen] = '\0';
    return inLen;
  }
  size_t o = 1;
  out[0] = '/';
  size_t i = 1;
  while (i < inLen) {
    const char* seg = in + i;
    const size_t rest = inLen - i;
    if (rest >= 3 && seg[0] == '.' && seg[1] == '.' && seg[2] == '/') {
      // At the root there is no segment to take back, so "/../a" becomes "/a".
      if (o > 1) {
        size_t k = o - 1;  // the '/' that ends the last segment
        while (k > 0 && out[k - 1] != '/') --k;
        o = k;
      }
      i += 3;
    } else if (rest >= 2 && seg[0] == '.' && seg[1] == '/') {
      i += 2;
    } else {
      size_t k = i;
      while (k < inLen && in[k] != '/') ++k;
      if (k < inLen) ++k;
      std::memcpy(out + o, in + i, k - i);
      o += k - i;
      i = k;
    }
  }
  out[o] = '\0';
  return o;
}

namespace {

// The components a parse stores for its spans (the path swept).
struct Parts {
  // Copies rather than views, because the swept path is new text and the rebuilt URI is gone once
  // comesBack returns.
  std::string scheme, user, password, host, path, query, fragment;
  bool opaque;
  uint16_t port;
  bool operator==(const Parts&) const = default;
};

Parts partsOf(const Spans& sp) {
  // One byte extra, since the sweep also writes a terminator; the resize then cuts the string to
  // the swept length.
  std::string path(sp.path.size() + 1, '\0');
  path.resize(_sweep_path(path.data(), sp.path.data(), sp.path.size()));
  return {std::string(sp.scheme), std::string(sp.user), std::string(sp.password), std::string(sp.host), path,
          std::string(sp.query),  std::string(sp.fragment), sp.opaque, sp.port};
}

// Whether the text the builder writes for the parts with mask parses back to the same
// parts (those left out of the mask empty).
bool comesBack(const Parts& p, uint32_t mask) {
  TejHttpUriElement e{};
  e.opaque = p.opaque ? 1 : 0;
  e.scheme = p.scheme.c_str();
  e.username = p.user.c_str();
  e.password = p.password.c_str();
  e.hostname = p.host.c_str();
  e.path = p.path.c_str();
  e.query = p.query.c_str();
  e.fragment = p.fragment.c_str();
  e.port = p.port;
  size_t need = 0;
  if (tejHttpUriBuild(nullptr, &need, 0, &e, mask) != 0) return false;
  std::string text(need, '\0');
  if (tejHttpUriBuild(text.data(), nullptr, need, &e, mask) != 0) return false;
  text.resize(need - 1);
  Spans again;
  if (split(text.c_str(), &again) != 0) return false;
  Parts want = p;
  // Components the builder was told to leave out cannot come back, so they are expected to be
  // empty.
  if (!(mask & TEJ_HTTP_URI_BUILD_WITH_USERNAME)) want.user.clear();
  if (!(mask & TEJ_HTTP_URI_BUILD_WITH_PASSWORD)) want.password.clear();
  // The builder cuts overlong components, such as a user name above 256 characters. Those come
  // back shorter, so the URI is refused.
  return partsOf(again) == want;
}

// A URI is taken only when building it again gives the same URI: with all components,
// and without the user name and password (as the authentication cache keeps an entry's
// URI). Texts such as "@//:G" or "http@://h/" read as a path after an empty host, which
// would come back as an authority; a port of 0 would come back as the default port.
bool uriRoundTrips(const Spans& sp) {
  const Parts p = partsOf(sp);
  return comesBack(p, TEJ_HTTP_URI_BUILD_WITH_ALL) &&
         comesBack(p, TEJ_HTTP_URI_BUILD_WITH_ALL & ~(TEJ_HTTP_URI_BUILD_WITH_USERNAME | TEJ_HTTP_URI_BUILD_WITH_PASSWORD));
}

}  // namespace

}  // namespace oxa::http

using namespace oxa::http;

// With out null it only measures. "a b" becomes "a%20b" and needs 6 bytes with the terminator.
// When the space runs out, the output is left unterminated and *require is not set.
int32_t tejHttpUriEscape(char* out, size_t* require, size_t prepare, const char* in) {
  if (!out && !require) return TEJ_HTTP_ERROR_INVALID;
  if (!in) return TEJ_HTTP_ERROR_INVALID;
  static const char kHex[] = "0123456789ABCDEF";
  size_t n = 0;
  for (const char* p = in; *p; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    const size_t w = isUnreserved(c) ? 1 : 3;
    if (out) {
      if (n + w > prepare) return TEJ_HTTP_ERROR_NO_MEMORY;
      if (w == 1) {
        out[n] = static_cast<char>(c);
      } else {
        out[n] = '%';
        out[n + 1] = kHex[c >> 4];
        out[n + 2] = kHex[c & 15];
      }
    }
    n += w;
  }
  if (out) {
    if (n + 1 > prepare) return TEJ_HTTP_ERROR_NO_MEMORY;
    out[n] = '\0';
  }
  if (require) *require = n + 1;
  return 0;
}

int32_t tejHttpUriUnescape(char* out, size_t* require, size_t prepare, const char* in) {
  if (!in || (!out && !require)) return TEJ_HTTP_ERROR_INVALID;
  // All escapes are checked before anything is written, so a malformed one leaves the output
  // untouched. In "%4" the terminator is read as the second digit and fails the test.
  for (const char* p = in; *p; ++p) {
    if (*p == '%' && (host::hexDigit(p[1]) < 0 || host::hexDigit(p[2]) < 0)) return TEJ_HTTP_ERROR_URI;
  }
  size_t n = 0;
  for (const char* p = in; *p; ++n) {
    char c = *p;
    if (c == '%') {
      c = static_cast<char>(host::hexDigit(p[1]) * 16 + host::hexDigit(p[2]));
      p += 3;
    } else {
      ++p;
    }
    if (out) {
      // One byte is held back for the terminator. As "%00" gives a zero byte inside the output,
      // only *require tells its full length.
      if (n + 1 >= prepare) return TEJ_HTTP_ERROR_NO_MEMORY;
      out[n] = c;
    }
  }
  if (out) {
    if (n + 1 > prepare) return TEJ_HTTP_ERROR_NO_MEMORY;
    out[n] = '\0';
  }
  if (require) *require = n + 1;
  return 0;
}

// Usually called twice: first without a pool to learn the size, then to fill it. The strings lie
// in the pool, which has to live as long as the element is used. A missing component becomes an
// empty string, not null.
int32_t tejHttpUriParse(TejHttpUriElement* out, const char* srcUri, void* pool, size_t* require, size_t prepare) {
  if (!srcUri) return TEJ_HTTP_ERROR_URI;
  const bool fill = out && pool;
  if (!fill && !require) return TEJ_HTTP_ERROR_INVALID;
  if (out) std::memset(out, 0, sizeof *out);
  Spans sp;
  if (int32_t r = split(srcUri, &sp); r != 0) return r;
  if (!uriRoundTrips(sp)) return TEJ_HTTP_ERROR_URI;
  const std::string_view parts[7] = {sp.scheme, sp.user, sp.password, sp.host, sp.path, sp.query, sp.fragment};
  size_t need = 0;
  // Uses the path as written, so this may be more than is needed in the end, since the sweep can
  // only shorten it.
  for (const auto& p : parts) need += p.size() + 1;
  if (require) *require = need;
  if (!fill) return 0;
  auto* base = static_cast<char*>(pool);
  const char** slots[7] = {&out->scheme, &out->username, &out->password, &out->hostname,
                           &out->path, &out->query, &out->fragment};
  size_t at = 0;
  for (int i = 0; i < 7; ++i) {
    if (at + parts[i].size() + 1 > prepare) return TEJ_HTTP_ERROR_NO_MEMORY;
    char* dst = base + at;
    size_t n = parts[i].size();
    if (i == 4) {
      n = _sweep_path(dst, parts[i].data(), parts[i].size());
    } else {
      if (n) std::memcpy(dst, parts[i].data(), n);
      dst[n] = '\0';
    }
    *slots[i] = dst;
    at += n + 1;
  }
  if (require) *require = at;  // the path as swept
  out->opaque = sp.opaque ? 1 : 0;
  out->port = sp.port;
  return 0;
}

// Writes the components chosen by option in the order of a URI. *require is set even when the
// output is too small, so the caller can retry with that size; the buffer may hold an unterminated
// part by then.
int32_t tejHttpUriBuild(char* out, size_t* require, size_t prepare, const TejHttpUriElement* e, uint32_t option) {
  if (!e) return TEJ_HTTP_ERROR_URI;
  if (!out && !require) return TEJ_HTTP_ERROR_INVALID;
  Writer w{out, prepare};
  const std::string_view scheme = cut(e->scheme, kSchemeMax);
  if ((option & TEJ_HTTP_URI_BUILD_WITH_SCHEME) && !scheme.empty()) {
    w.put(scheme);
    w.put(":");
  }
  // The slashes depend on the opaque mark alone, not on the options.
  if (!e->opaque) w.put("//");
  bool cred = false;
  const std::string_view user = cut(e->username, 256);
  const std::string_view pass = cut(e->password, 256);
  if ((option & TEJ_HTTP_URI_BUILD_WITH_USERNAME) && !user.empty()) {
    w.put(user);
    cred = true;
  }
  if ((option & TEJ_HTTP_URI_BUILD_WITH_PASSWORD) && !pass.empty()) {
    w.put(":");
    w.put(pass);
    cred = true;
  }
  if (cred) w.put("@");
  if (option & TEJ_HTTP_URI_BUILD_WITH_HOSTNAME) w.put(cut(e->hostname, 255));
  if ((option & TEJ_HTTP_URI_BUILD_WITH_PORT) && e->port != 0) {
    uint16_t schemePort = 0;
    _set_default_port(e->scheme, &schemePort);
    // A port that the scheme implies is left out: "http" with 80 writes nothing, "https" with 8443
    // writes ":8443". Without a scheme nothing implies it, so it is written.
    if (scheme.empty() || e->port != schemePort) {
      char num[8];
      std::snprintf(num, sizeof num, ":%u", static_cast<unsigned>(e->port));
      w.put(num);
    }
  }
  if (option & TEJ_HTTP_URI_BUILD_WITH_PATH) w.put(cut(e->path, 16383));
  if (option & TEJ_HTTP_URI_BUILD_WITH_QUERY) w.put(cut(e->query, 16383));
  if (option & TEJ_HTTP_URI_BUILD_WITH_FRAGMENT) w.put(cut(e->fragment, 16383));
  if (require) *require = w.n + 1;
  if (out) {
    if (w.n + 1 > prepare) return TEJ_HTTP_ERROR_NO_MEMORY;
    out[w.n] = '\0';
  }
  return 0;
}

int32_t tejHttpUriSweepPath(char* dst, const char* src, size_t srcSize) {
  // srcSize counts the terminator, so at most srcSize - 1 characters are read and dst needs
  // srcSize bytes. A size of 0 succeeds without looking at the pointers.
  if (srcSize == 0) return 0;
  if (!dst || !src) return TEJ_HTTP_ERROR_INVALID;
  _sweep_path(dst, src, strnlen(src, srcSize - 1));
  return 0;
}

// Resolves a reference against a base URI by the rules of RFC 3986 section 5.2.
int32_t tejHttpUriMerge(char* mergedUrl, const char* url, const char* relative, size_t* require, size_t prepare,
                        uint32_t option) {
  if (option != 0 || !url || !relative) return TEJ_HTTP_ERROR_INVALID;
  if (!mergedUrl && !require) return TEJ_HTTP_ERROR_INVALID;
  size_t dummy = 0;
  // These parses only check both texts; the merging below works on its own split, which keeps the
  // authority in one piece.
  if (int32_t r = tejHttpUriParse(nullptr, url, nullptr, &dummy, 0); r != 0) return r;
  if (int32_t r = tejHttpUriParse(nullptr, relative, nullptr, &dummy, 0); r != 0) return r;
  const Ref b = splitRef(url);
  const Ref r = splitRef(relative);
  Ref t;
  std::string path;
  if (r.hasScheme) {
    t = r;
    path = removeDots(r.path);
  } else {
    t.hasScheme = b.hasScheme;
    t.scheme = b.scheme;
    if (r.hasAuthority) {
      t.hasAuthority = true;
      t.authority = r.authority;
      path = removeDots(r.path);
      t.hasQuery = r.hasQuery;
      t.query = r.query;
    } else {
      t.hasAuthority = b.hasAuthority;
      t.authority = b.authority;
      // An empty reference path means the same document: the base path stays, and its query too
      // unless the reference brings one.
      if (r.path.empty()) {
        path = std::string(b.path);
        t.hasQuery = r.hasQuery || b.hasQuery;
        t.query = r.hasQuery ? r.query : b.query;
      } else {
        if (r.path[0] == '/') {
          path = removeDots(r.path);
        } else {
          std::string merged(1, '/');
          // The reference replaces what follows the last slash of the base path: "/a/b" with "c"
          // gives "/a/c". A base with an authority but no path counts as "/", which gives "/c".
          if (!(b.hasAuthority && b.path.empty())) {
            const size_t slash = b.path.rfind('/');
            merged.assign(b.path.data(), slash == std::string_view::npos ? 0 : slash + 1);
          }
          merged.append(r.path);
          path = removeDots(merged);
        }
        t.hasQuery = r.hasQuery;
        t.query = r.query;
      }
    }
    // The fragment comes from the reference alone; that of the base is dropped.
    t.hasFragment = r.hasFragment;
    t.fragment = r.fragment;
  }
  std::string result;
  if (t.hasScheme) result.append(t.scheme).append(":");
  if (t.hasAuthority) result.append("//").append(t.authority);
  result.append(path);
  if (t.hasQuery) result.append("?").append(t.query);
  if (t.hasFragment) result.append("#").append(t.fragment);
  if (require) *require = result.size() + 1;
  if (mergedUrl) {
    if (result.size() + 1 > prepare) return TEJ_HTTP_ERROR_NO_MEMORY;
    std::memcpy(mergedUrl, result.c_str(), result.size() + 1);
  }
  return 0;
}

// Copies five components and the port; query and fragment become null and the opaque mark 0. A
// null component in the source becomes an empty string in the copy. Without dest or pool it only
// measures.
int32_t tejHttpUriCopy(TejHttpUriElement* dest, const TejHttpUriElement* src, void* pool, size_t poolSize,
                       size_t* require) {
  if (!src) return TEJ_HTTP_ERROR_URI;
  const char* parts[5] = {src->scheme, src->hostname, src->path, src->username, src->password};
  size_t need = 0;
  for (const char* p : parts) need += (p ? std::strlen(p) : 0) + 1;
  if (require) *require = need;
  if (!dest || !pool) return require ? 0 : TEJ_HTTP_ERROR_INVALID;
  if (poolSize < need) {
    // Both are cleared when the pool is too small, so dest holds no pointers from earlier use.
    std::memset(dest, 0, sizeof *dest);
    std::memset(pool, 0, poolSize);
    return TEJ_HTTP_ERROR_NO_MEMORY;
  }
  const char** slots[5] = {&dest->scheme, &dest->hostname, &dest->path, &dest->username, &dest->password};
  auto* at = static_cast<char*>(pool);
  for (int i = 0; i < 5; ++i) {
    const size_t n = parts[i] ? std::strlen(parts[i]) : 0;
    if (n) std::memcpy(at, parts[i], n);
    at[n] = '\0';
    *slots[i] = at;
    at += n + 1;
  }
  dest->port = src->port;
  dest->query = nullptr;
  dest->fragment = nullptr;
  dest->opaque = 0;
  return 0;
}
