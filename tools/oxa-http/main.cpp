// oxa-http [-v] [-I] [-X METHOD] [-d DATA | --data-file FILE] [-H "Name: value"]... [-o FILE]
//          [--cacert-root] [-x [http://]HOST[:PORT]] [-u USER:PASS] [-L] [-b FILE] [-c FILE]
//          [-m SECONDS] URL
//
// One request through the HTTP client library. The body goes to standard output (or
// FILE); with -v the status line and response headers go to standard error; -I sends
// HEAD and prints the response headers to standard output. On failure (a body that
// ended early included) the result code is printed with its name, "0x80431068 (TIMEOUT)",
// to standard error and the exit status is 1.
//
// HTTPS needs --cacert-root: server certificates are verified against the CA list of the
// host root (OXA_HOST_ROOT). -x sends the request through a proxy (port 1080 when none is
// given): plain requests in absolute form, HTTPS through a CONNECT tunnel. -u answers the
// server's Basic or Digest challenge with USER:PASS, for the URL's own scheme, host and
// port only (as curl does without --location-trusted: a server that -L reaches on
// another origin gets no credentials); -L follows redirects (off without it); -b loads
// the context's cookie store from a file written by -c, which saves the store after the
// request (both in the library's export block form).
//
// -m limits the whole request, body included, to SECONDS (a decimal number, as curl's
// --max-time): a request still running then fails with the library's time-out code.
// With -L, a redirect still pending when the library's redirect limit is reached ends
// the tool with exit status 47 (curl's "maximum redirects followed") and no body.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "http/http.h"
#include "net/net.h"
#include "result_names/result_names.h"
#include "tool_cli/cli.h"

namespace {

int fail(int32_t code) {
  std::fprintf(stderr, "%s\n", oxa::results::describe(code, oxa::results::http).c_str());
  return 1;
}

constexpr char kUsage[] =
    "usage: oxa-http [-v] [-I] [-X METHOD] [-d DATA | --data-file FILE] [-H \"Name: value\"]... "
    "[-o FILE] [--cacert-root] [-x [http://]HOST[:PORT]] [-u USER:PASS] [-L] [-b FILE] [-c FILE] "
    "[-m SECONDS] URL\n";

int usage() { return oxa::cli::badUsage(kUsage); }

// "[http://]host[:port][/]" into host and port (1080 when none is given).
bool parseProxy(std::string text, std::string* host, uint16_t* port) {
  if (text.rfind("http://", 0) == 0) text = text.substr(7);
  if (!text.empty() && text.back() == '/') text.pop_back();
  *port = 1080;
  const size_t colon = text.rfind(':');
  if (colon != std::string::npos) {
    char* end = nullptr;
    const long p = std::strtol(text.c_str() + colon + 1, &end, 10);
    if (*end != '\0' || p < 1 || p > 65535) return false;
    *port = static_cast<uint16_t>(p);
    text.resize(colon);
  }
  *host = text;
  return !text.empty();
}

struct Credentials {
  std::string user;
  std::string password;
};

// Answers server challenges (Basic or Digest) with the -u credentials; proxies get none.
// The library asks only for challenges of the URL's own origin.
int32_t answerChallenge(int32_t, TejHttpAuthType type, const char*, char* user, char* password, int32_t, uint8_t**,
                        size_t*, int32_t*, void* arg) {
  if (type != TEJ_HTTP_AUTH_BASIC && type != TEJ_HTTP_AUTH_DIGEST) return -1;
  const auto* c = static_cast<const Credentials*>(arg);
  std::snprintf(user, 256, "%s", c->user.c_str());
  std::snprintf(password, 256, "%s", c->password.c_str());
  return 0;
}

// The response header for -v, with the values of credential and cookie fields masked.
void printMasked(const char* header, FILE* to) {
  static const char* const kSecret[] = {"Authorization:", "Proxy-Authorization:", "Cookie:", "Set-Cookie:"};
  for (const char* line = header; *line;) {
    const char* end = std::strchr(line, '\n');
    const size_t len = end ? static_cast<size_t>(end - line + 1) : std::strlen(line);
    bool masked = false;
    for (const char* name : kSecret) {
      const size_t n = std::strlen(name);
      if (len > n && strncasecmp(line, name, n) == 0) {
        std::fprintf(to, "%.*s ****\n", static_cast<int>(n), line);
        masked = true;
        break;
      }
    }
    if (!masked) std::fwrite(line, 1, len, to);
    line += len;
  }
}

// "-m" seconds (decimal, above 0, at most a day) into microseconds.
bool parseMaxTime(const char* text, uint64_t* us) {
  char* end = nullptr;
  const double s = std::strtod(text, &end);
  if (end == text || *end != '\0' || !(s > 0) || s > 86400) return false;
  *us = static_cast<uint64_t>(s * 1e6);
  if (*us == 0) *us = 1;
  return true;
}

// Statuses the library follows with -L: one still standing means the limit was reached.
bool isRedirect(int32_t status) {
  return status == 300 || status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool readFile(const std::string& path, std::string* out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  out->assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  oxa::cli::helpOnRequest(argc, argv, kUsage);
  bool verbose = false;
  bool head = false;
  bool haveData = false;
  bool caRoot = false;
  bool follow = false;
  bool haveCredentials = false;
  uint64_t maxTimeUs = 0;
  Credentials credentials;
  std::string cookiesIn;
  std::string cookiesOut;
  std::string proxy;
  std::string method;
  std::string data;
  std::string outPath;
  std::string url;
  std::vector<std::string> headers;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool more = i + 1 < argc;
    if (a == "-v") {
      verbose = true;
    } else if (a == "-I") {
      head = true;
    } else if (a == "-X" && more) {
      method = argv[++i];
    } else if (a == "-d" && more) {
      data = argv[++i];
      haveData = true;
    } else if (a == "--data-file" && more) {
      std::ifstream f(argv[++i], std::ios::binary);
      if (!f) {
        std::fprintf(stderr, "oxa-http: cannot read %s\n", argv[i]);
        return 2;
      }
      data.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
      haveData = true;
    } else if (a == "-H" && more) {
      headers.emplace_back(argv[++i]);
    } else if (a == "-o" && more) {
      outPath = argv[++i];
    } else if (a == "--cacert-root") {
      caRoot = true;
    } else if (a == "-x" && more) {
      proxy = argv[++i];
    } else if (a == "-u" && more) {
      const std::string up = argv[++i];
      const size_t colon = up.find(':');
      credentials.user = up.substr(0, colon);
      credentials.password = colon == std::string::npos ? "" : up.substr(colon + 1);
      haveCredentials = true;
    } else if (a == "-m" && more) {
      if (!parseMaxTime(argv[++i], &maxTimeUs)) return usage();
    } else if (a == "-L") {
      follow = true;
    } else if (a == "-b" && more) {
      cookiesIn = argv[++i];
    } else if (a == "-c" && more) {
      cookiesOut = argv[++i];
    } else if (!a.empty() && a[0] != '-' && url.empty()) {
      url = a;
    } else {
      return usage();
    }
  }
  if (url.empty()) return usage();
  // Standard output carries the body only: the library's log lines go to standard error.
  std::fflush(stdout);
  const int bodyFd = ::dup(1);
  FILE* body = bodyFd >= 0 ? ::fdopen(bodyFd, "wb") : nullptr;
  if (!body || ::dup2(2, 1) < 0) {
    std::fprintf(stderr, "oxa-http: cannot set up standard output\n");
    return 2;
  }
  if (method.empty()) method = head ? "HEAD" : haveData ? "POST" : "GET";
  std::string proxyHost;
  uint16_t proxyPort = 0;
  if (!proxy.empty() && !parseProxy(proxy, &proxyHost, &proxyPort)) return usage();
  if (strncasecmp(url.c_str(), "https:", 6) == 0 && !caRoot) {
    std::fprintf(stderr, "oxa-http: https needs --cacert-root (the CA list of OXA_HOST_ROOT)\n");
    return 2;
  }
  if (caRoot && !std::getenv("OXA_HOST_ROOT")) {
    std::fprintf(stderr, "oxa-http: --cacert-root needs OXA_HOST_ROOT\n");
    return 2;
  }

  int32_t r = tejNetInit();
  if (r < 0) return fail(r);
  const int32_t pool = tejNetPoolCreate("OxaHttp", 64 * 1024, 0);
  if (pool < 0) return fail(pool);
  int32_t sslCtx = 0;
  if (caRoot) {
    tejSslGlobalInit();
    if ((sslCtx = tejSslInit(1 << 20)) < 0) return fail(sslCtx);
  }
  const int32_t ctx = tejHttpInit(pool, sslCtx, 8 << 20);
  if (ctx < 0) return fail(ctx);
  const int32_t tmpl = tejHttpCreateTemplate(ctx, "oxa-http", TEJ_HTTP_VERSION_1_1, 0);
  if (tmpl < 0) return fail(tmpl);
  const int32_t conn = tejHttpCreateConnectionWithURL(tmpl, url.c_str(), 0);
  if (conn < 0) return fail(conn);
  if (!proxy.empty() && (r = tejHttpSetProxy(conn, 1, 0, proxyHost.c_str(), proxyPort)) < 0) return fail(r);
  if ((r = tejHttpSetAutoRedirect(conn, follow ? 1 : 0)) < 0) return fail(r);
  if (maxTimeUs != 0 && (r = tejHttpSetTotalTimeOut(conn, maxTimeUs)) < 0) return fail(r);
  if (haveCredentials && (r = tejHttpSetAuthInfoCallback(conn, answerChallenge, &credentials)) < 0) return fail(r);
  std::string block;
  if (!cookiesIn.empty() && readFile(cookiesIn, &block) && !block.empty()) {
    if ((r = tejHttpCookieImport(ctx, block.data(), block.size())) < 0) return fail(r);
  }
  const int32_t req = tejHttpCreateRequestWithURL2(conn, method.c_str(), url.c_str(), data.size());
  if (req < 0) return fail(req);
  bool contentType = false;
  for (const std::string& h : headers) {
    contentType = contentType || strncasecmp(h.c_str(), "Content-Type:", 13) == 0;
    if ((r = tejHttpAddRequestHeaderRaw(req, h.c_str(), TEJ_HTTP_HEADER_ADD)) < 0) return fail(r);
  }
  if (haveData && !contentType) {
    r = tejHttpAddRequestHeader(req, "Content-Type", "application/x-www-form-urlencoded", TEJ_HTTP_HEADER_ADD);
    if (r < 0) return fail(r);
  }
  r = tejHttpSendRequest(req, data.empty() ? nullptr : data.data(), data.size());
  if (r < 0) return fail(r);
  char* all = nullptr;
  size_t allSize = 0;
  if ((r = tejHttpGetAllResponseHeaders(req, &all, &allSize)) < 0) return fail(r);
  if (verbose) printMasked(all, stderr);
  int32_t status = 0;
  if (follow && tejHttpGetStatusCode(req, &status) == 0 && isRedirect(status)) {
    std::fprintf(stderr, "oxa-http: redirect limit reached (status %d still redirects)\n", status);
    return 47;
  }
  if (head) {
    std::fputs(all, body);
    std::fflush(body);
    return 0;
  }
  FILE* out = body;
  if (!outPath.empty()) {
    out = std::fopen(outPath.c_str(), "wb");
    if (!out) {
      std::fprintf(stderr, "oxa-http: cannot write %s\n", outPath.c_str());
      return 2;
    }
  }
  std::vector<char> buf(256 * 1024);
  for (;;) {
    const int32_t n = tejHttpReadData(req, buf.data(), buf.size());
    if (n < 0) {
      std::fflush(out);
      return fail(n);
    }
    if (n == 0) break;
    if (std::fwrite(buf.data(), 1, static_cast<size_t>(n), out) != static_cast<size_t>(n)) return fail(-1);
  }
  if (out != body) std::fclose(out);
  std::fflush(body);
  tejHttpDeleteRequest(req);
  if (!cookiesOut.empty()) {
    size_t need = 0;
    if ((r = tejHttpCookieExport(ctx, nullptr, 0, &need)) < 0) return fail(r);
    std::vector<char> out(need);
    if ((r = tejHttpCookieExport(ctx, out.data(), out.size(), &need)) < 0) return fail(r);
    std::ofstream f(cookiesOut, std::ios::binary);
    f.write(out.data(), static_cast<std::streamsize>(need));
    if (!f) {
      std::fprintf(stderr, "oxa-http: cannot write %s\n", cookiesOut.c_str());
      return 2;
    }
  }
  tejHttpDeleteConnection(conn);
  tejHttpTerm(ctx);
  if (sslCtx > 0) tejSslTerm(sslCtx);
  return 0;
}
