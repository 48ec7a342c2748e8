// oxa-token --code CODE [--scope S] | --refresh TOKEN [--scope S]
//
// One token grant through the network-platform library against the authorisation server
// the host root (OXA_HOST_ROOT) names: its registry's network environment and its key
// store's host-name entries ("qz.host.auth", "qz.platform_domain"), verified against the
// host root's CA list (the registry read from the settings partition's folder, so the
// tool runs beside a process on the same root). The client id and secret are the key store entries
// "qz.oauth.client_id" and "qz.oauth.client_secret"; a code grant sends the system flows'
// redirect URI. Prints that a token type was given, the expiry (network clock, RFC 3339)
// and the access token masked to its first and last four characters; on failure prints
// the result code with its name, "0x80559b01 (AUTH_TOKEN_BAD_REPLY)", and exits 1. No
// token or secret is printed whole.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "host/host_root.h"
#include "host/keystore.h"
#include "host/path.h"
#include "http/http.h"
#include "net/net.h"
#include "platform/registry.h"
#include "qzext/http/auth_token.h"
#include "qzext/time.h"
#include "result_names/result_names.h"
#include "tls/ssl.h"
#include "tool_cli/cli.h"

namespace {

constexpr const char* kRedirectUri = "tavel://local/dak";

int fail(int32_t code) {
  std::printf("%s\n", oxa::results::describe(code, oxa::results::qzext).c_str());
  return 1;
}

constexpr char kUsage[] =
    "usage: oxa-token --code CODE | --refresh TOKEN [--scope S]\n";

int usage() { return oxa::cli::badUsage(kUsage); }

// Clears a secret's bytes where the compiler may not drop the store.
void wipe(void* p, size_t n) {
  if (n != 0) explicit_bzero(p, n);
}
void wipe(std::string& s) { wipe(s.data(), s.size()); }

// A key store text into a record's field of size bytes (at most size - 1 characters).
bool keyText(const char* name, char* field, size_t size) {
  std::vector<uint8_t> bytes;
  const bool ok =
      host::keystore::get(name, bytes) == host::keystore::Status::kOk && !bytes.empty() && bytes.size() < size;
  if (ok) {
    memset(field, 0, size);
    memcpy(field, bytes.data(), bytes.size());
  } else {
    std::fprintf(stderr, "oxa-token: key store entry %s missing or longer than %zu bytes\n", name, size - 1);
  }
  wipe(bytes.data(), bytes.size());
  return ok;
}

bool copyArg(const std::string& value, char* field, size_t size) {
  if (value.empty() || value.size() >= size) return false;
  memset(field, 0, size);
  memcpy(field, value.data(), value.size());
  return true;
}

std::string masked(const char* token) {
  const size_t n = strlen(token);
  if (n < 12) return std::string(n, '*');
  return std::string(token, 4) + "..." + std::string(token + n - 4, 4);
}

// Every record that holds the client secret, a code or a token: cleared when the tool
// ends, whichever way it ends.
struct Secrets {
  TejQzClientId clientId{};
  TejQzClientSecret secret{};
  TejQzAuthorizationCode authCode{};
  TejQzAccessToken refreshIn{};
  TejQzAccessToken access{};
  TejQzIdToken idToken{};
  TejQzAccessToken newRefresh{};
  std::string code;
  std::string refresh;
  Secrets() = default;
  Secrets(const Secrets&) = delete;
  Secrets& operator=(const Secrets&) = delete;
  ~Secrets() {
    wipe(&secret, sizeof secret);
    wipe(&authCode, sizeof authCode);
    wipe(&refreshIn, sizeof refreshIn);
    wipe(&access, sizeof access);
    wipe(&idToken, sizeof idToken);
    wipe(&newRefresh, sizeof newRefresh);
    wipe(code);
    wipe(refresh);
  }
};

}  // namespace

int main(int argc, char** argv) {
  oxa::cli::helpOnRequest(argc, argv, kUsage);
  Secrets s;
  std::string scope;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool more = i + 1 < argc;
    if (a == "--code" && more) {
      s.code = argv[++i];
    } else if (a == "--refresh" && more) {
      s.refresh = argv[++i];
    } else if (a == "--scope" && more) {
      scope = argv[++i];
    } else {
      return usage();
    }
  }
  if (s.code.empty() == s.refresh.empty()) return usage();
  // The registry is read from the settings partition as the process sees it on "/user",
  // without mounting it: the tool runs beside a process on the same root.
  if (!host::hostroot::viewForTool("oxa-token", host::root().c_str())) return 1;

  if (!keyText("qz.oauth.client_id", s.clientId.id, sizeof s.clientId.id) ||
      !keyText("qz.oauth.client_secret", s.secret.secret, sizeof s.secret.secret)) {
    return fail(TEJ_QZ_ERROR_NOT_INITIALIZED);
  }
  if ((!s.code.empty() && !copyArg(s.code, s.authCode.code, sizeof s.authCode.code)) ||
      (!s.refresh.empty() && !copyArg(s.refresh, s.refreshIn.token, sizeof s.refreshIn.token))) {
    std::fprintf(stderr, "oxa-token: the code or refresh token is longer than its record\n");
    return fail(TEJ_QZ_AUTH_TOKEN_ERROR_TOO_LONG);
  }

  int32_t r = tejRegMgrModuleStart();
  if (r < 0) return fail(r);
  if ((r = tejNetInit()) < 0) return fail(r);
  const int32_t pool = tejNetPoolCreate("OxaToken", 64 * 1024, 0);
  if (pool < 0) return fail(pool);
  tejSslGlobalInit();
  const int32_t sslCtx = tejSslInit(1 << 20);
  if (sslCtx < 0) return fail(sslCtx);
  const int32_t ctx = tejHttpInit(pool, sslCtx, 1 << 20);
  if (ctx < 0) return fail(ctx);
  const int32_t tmpl = tejHttpCreateTemplate(ctx, "oxa-token", TEJ_HTTP_VERSION_1_1, 0);
  if (tmpl < 0) return fail(tmpl);

  TejQzAuthTokenConfig config{};
  config.allocator.malloc = [](size_t n, void*) { return std::malloc(n); };
  config.allocator.realloc = [](void* p, size_t n, void*) { return std::realloc(p, n); };
  config.allocator.free = [](void* p, void*) { std::free(p); };
  config.httpCtxId = ctx;
  config.httpTmplId = tmpl;
  TejQzAuthTokenRequest* request = nullptr;
  if ((r = tejQzAuthTokenCreateRequest(&config, &request)) < 0) return fail(r);

  bool refreshSet = false;
  TejQzAuthTokenServerError serverError{};
  const char* scopeArg = scope.empty() ? nullptr : scope.c_str();
  if (!s.code.empty()) {
    r = tejQzAuthTokenGetAuthToken(request, &s.clientId, &s.secret, &s.authCode, kRedirectUri, &s.access, &s.idToken,
                                   &refreshSet, &s.newRefresh, &serverError);
  } else {
    r = tejQzAuthTokenGetAuthTokenByRefreshToken(request, &s.clientId, &s.secret, &s.refreshIn, scopeArg, &s.access,
                                                 &s.idToken, &serverError, &refreshSet, &s.newRefresh);
  }
  tejQzAuthTokenDestroyRequest(request);
  tejHttpTerm(ctx);
  tejSslTerm(sslCtx);
  if (r < 0) {
    if (serverError.hasError != 0) std::fprintf(stderr, "oxa-token: server status %d\n", serverError.httpStatus);
    return fail(r);
  }
  char expiry[128] = {};
  tejQzRtcFormatRFC3339(expiry, sizeof expiry, &s.access.expiration, 0);
  std::printf("token_type: present\n");
  std::printf("expires: %s\n", expiry);
  std::printf("access_token: %s\n", masked(s.access.token).c_str());
  if (refreshSet) std::printf("refresh_token: %s\n", masked(s.newRefresh.token).c_str());
  return 0;
}
