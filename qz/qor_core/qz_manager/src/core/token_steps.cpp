// The system OAuth clients, the server error copies and the inner steps of the C layer's
// network operations. Client ids and secrets live in the key store; no secret is ever
// logged, and every copy of one is wiped before its memory goes back.
#include "core/token_steps.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/request_access.h"
#include "host/keystore.h"
#include "manager_log.h"
#include "qz_manager/manager_errors.h"
#include "qz_manager/manager_int.h"
#include "qz_manager/manager_memory.h"
#include "qz_manager/upsrv_check.h"
#include "qzext/ids.h"

namespace {

constexpr const char* kTag = "QzMgrCore";
// Names that agree in their first 16 characters count as equal; the buffer that receives the name
// adds one byte for the terminator.
constexpr size_t kEnvChars = 16;
constexpr size_t kClientTextMax = 128;
constexpr size_t kJidSize = 65;

// Environments whose auxiliary client uses the production secret; "e1-qz", "rc" and any
// other name use the development one.
constexpr const char* kProductionEnvs[] = {"qz", "sp-int", "prod-qa", "mgmt"};
constexpr const char* kDevelopmentEnvs[] = {"e1-qz", "rc"};

bool inList(const char* env, const char* const* list, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (std::strncmp(env, list[i], kEnvChars) == 0) return true;
  }
  return false;
}

// Reads the environment name and tells whether it belongs to the production group; the
// log lines carry the caller's name.
int32_t productionEnv(const char* caller, bool* production) {
  char env[kEnvChars + 1] = {};
  int32_t ret = tejQzUtilGetEnv(env);
  if (ret < 0) {
    std::printf("[%s\t] %s() tejQzUtilGetEnv() failed. ret = 0x%08x\n", kTag, caller, (unsigned)ret);
    return ret;
  }
  *production = inList(env, kProductionEnvs, std::size(kProductionEnvs));
  // A name in neither group is not an error: it is logged, production stays false and the call
  // still returns 0.
  if (!*production && !inList(env, kDevelopmentEnvs, std::size(kDevelopmentEnvs))) {
    std::printf("[%s\t] %s() Unknown QZ Env(%s)\n", kTag, caller, env);
  }
  return 0;
}

// Copies a key store text (1 to 128 bytes, no NUL) into a zeroed field of capacity 129.
int32_t keyText(const char* name, char* field, size_t capacity) {
  // The field is written only when the value passes every test. A missing key and an unfit value
  // give the same error and differ just in the log, which names the key and not its text.
  std::vector<uint8_t> value;
  host::keystore::Status st = host::keystore::get(name, value);
  int32_t ret = 0;
  if (st != host::keystore::Status::kOk) {
    QZMGR_LOG(kTag, "client key %s: %s\n", name, host::keystore::describe(st));
    ret = TEJ_QZ_MGR_ERROR_NOT_INITIALIZED;
  } else if (value.empty() || value.size() > std::min(kClientTextMax, capacity - 1) ||
             std::find(value.begin(), value.end(), 0) != value.end()) {
    QZMGR_LOG(kTag, "client key %s: bad length or content\n", name);
    ret = TEJ_QZ_MGR_ERROR_NOT_INITIALIZED;
  } else {
    // The length test leaves at least one byte of the zeroed field untouched, which serves as the
    // terminator: with capacity 129, 128 bytes are accepted and 129 refused.
    std::memcpy(field, value.data(), value.size());
  }
  // Runs for accepted and refused values alike, since the vector would otherwise release its
  // memory with the secret still in it.
  _tejQzManagerWipe(value.data(), value.size());
  return ret;
}

}  // namespace

// Fills in the id and secret of one of two system clients. The main client has one secret for all
// environments; the auxiliary one has a single id but a secret picked by environment group, so
// "sp-int" takes the production key and "rc" the development key.
int32_t setDakClientIdForSystem(TejQzClientId* clientId, TejQzClientSecret* secret, bool auxiliary) {
  if (clientId == nullptr || secret == nullptr) {
    std::printf("[%s\t] %s() Invalid arguments\n", kTag, "setDakClientIdForSystem");
    return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  }
  // Cleared before the first step that can fail, because keyText relies on zeroed fields and an
  // early return must not leave old contents.
  std::memset(clientId, 0, sizeof(*clientId));
  std::memset(secret, 0, sizeof(*secret));
  bool production = false;
  int32_t ret = productionEnv("setDakClientIdForSystem", &production);
  if (ret < 0) return ret;
  const char* idKey = auxiliary ? TEJ_QZ_MGR_KEY_OXA_CLIENT_ID : TEJ_QZ_MGR_KEY_DAK_CLIENT_ID;
  const char* secretKey = !auxiliary   ? TEJ_QZ_MGR_KEY_DAK_CLIENT_SECRET
                          : production ? TEJ_QZ_MGR_KEY_OXA_CLIENT_SECRET_PRODUCTION
                                       : TEJ_QZ_MGR_KEY_OXA_CLIENT_SECRET_DEVELOPMENT;
  ret = keyText(idKey, clientId->id, sizeof(clientId->id));
  if (ret >= 0) ret = keyText(secretKey, secret->secret, sizeof(secret->secret));
  // An id without its secret is of no use, so a failure of either read empties both.
  if (ret < 0) {
    std::memset(clientId, 0, sizeof(*clientId));
    _tejQzManagerWipe(secret, sizeof(*secret));
  }
  return ret;
}

int32_t getShellClientId(TejQzClientId* clientId) {
  if (clientId == nullptr) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  std::memset(clientId, 0, sizeof(*clientId));
  return keyText(TEJ_QZ_MGR_KEY_DAK_CLIENT_ID, clientId->id, sizeof(clientId->id));
}

// Compares the given id with the stored shell id, ignoring case, and reads the secret only on a
// match. The output is zeroed first, so a refusal after the null check leaves it empty.
int32_t searchClientSecret(const TejQzClientId* clientId, TejQzClientSecret* secret) {
  if (clientId == nullptr || secret == nullptr) {
    std::printf("[%s\t] %s() Invalid arguments\n", kTag, "searchClientSecret");
    return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  }
  std::memset(secret, 0, sizeof(*secret));
  // Read and checked for its log lines only: the shell client's secret is the same in
  // every environment.
  bool production = false;
  (void)productionEnv("searchClientSecret", &production);
  TejQzClientId shell;
  int32_t ret = getShellClientId(&shell);
  if (ret < 0) return ret;
  // Only the manager's own shell client: a caller naming any other id (the auxiliary
  // client included) obtains no secret.
  if (strncasecmp(clientId->id, shell.id, kClientTextMax) != 0) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  return keyText(TEJ_QZ_MGR_KEY_DAK_CLIENT_SECRET, secret->secret, sizeof(secret->secret));
}

namespace {
// The two source records share one layout: error present, status, code present, code,
// an error name and a description.
template <typename From>
void copyServerError(const char* caller, const From* from, TejQzManagerServerError* to) {
  if (from == nullptr || to == nullptr) {
    std::printf("[%s\t] %s() Invalid arguments\n", kTag, caller);
    return;
  }
  // Zeroing first supplies the terminators: each strncpy below stops one byte short of its target,
  // so a longer text is cut and still ends in NUL.
  std::memset(to, 0, sizeof(*to));
  // Reads both source types through their common layout: word 0 is the failure flag, word 1 the
  // status and word 3 the code. Word 2, which tells whether a code is present, is not carried
  // over.
  const int32_t* words = reinterpret_cast<const int32_t*>(from);
  to->failed = words[0];
  to->statusCode = words[1];
  to->serverCode = words[3];
  // The name starts after four words, at byte 16, and takes 65 bytes, so the description starts at
  // byte 81.
  const char* name = reinterpret_cast<const char*>(from) + 4 * sizeof(int32_t);
  const char* description = name + 65;
  std::strncpy(to->messageKey, name, sizeof(to->messageKey) - 1);
  std::strncpy(to->description, description, sizeof(to->description) - 1);
}
// Stops the build if either source record moves its texts, as the pointer arithmetic above would
// then read the wrong bytes.
static_assert(offsetof(TejQzAuthCoreServerError, messageKey) == 16 &&
              offsetof(TejQzAuthCoreServerError, description) == 16 + 65);
static_assert(offsetof(TejQzAuthTokenServerError, errorText) == 16 &&
              offsetof(TejQzAuthTokenServerError, description) == 16 + 65);
}  // namespace

void copyAuthCoreServerError(const TejQzAuthCoreServerError* from, TejQzManagerServerError* to) {
  copyServerError("copyAuthCoreServerError", from, to);
}

void copyAuthTokenServerError(const TejQzAuthTokenServerError* from, TejQzManagerServerError* to) {
  copyServerError("copyAuthTokenServerError", from, to);
}

namespace {
// The manager's allocator and the request's HTTP context and template ids.
int32_t configParts(TejQzManagerRequest* request, TejQzAllocator* allocator, int32_t* ctx, int32_t* tmpl) {
  if (request == nullptr) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  TejQzAllocator* mine = _tejQzManagerGetQzMemAllocator(TEJ_QZ_MANAGER_MEMTYPE_DEFAULT);
  if (mine == nullptr) return TEJ_QZ_MGR_ERROR_NO_MEMORY;
  *allocator = *mine;
  // Both ids are read under one hold of the record lock, so they come from the same
  // _tejQzManagerRequestSetHttpCtxId call.
  request->mutex->Lock();
  *ctx = request->httpCtxId;
  *tmpl = request->httpTemplateId;
  request->mutex->Unlock();
  return 0;
}
}  // namespace

int32_t makeAuthCoreConfig(TejQzManagerRequest* request, TejQzAuthCoreConfig* out) {
  if (out == nullptr) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  std::memset(out, 0, sizeof(*out));
  int32_t ctx = 0;
  int32_t ret = configParts(request, &out->allocator, &ctx, &out->templateId);
  out->value = (uint32_t)ctx;
  return ret;
}

int32_t makeAuthTokenConfig(TejQzManagerRequest* request, TejQzAuthTokenConfig* out) {
  if (out == nullptr) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  std::memset(out, 0, sizeof(*out));
  return configParts(request, &out->allocator, &out->httpCtxId, &out->httpTmplId);
}

// Creates a client request, gives it the record's timeouts and registers it so that an abort can
// reach it. The handle is written to out even when the final check reports an abort, so it must go
// to endAuthCoreRequest after that error too; on earlier errors out is null and nothing is left to
// end.
int32_t beginAuthCoreRequest(TejQzManagerRequest* request, const TejQzAuthCoreConfig* config,
                             TejQzAuthCoreRequest** out) {
  *out = nullptr;
  TejQzAuthCoreRequest* handle = nullptr;
  int32_t ret = tejQzAuthCoreCreateRequest(config, &handle);
  if (ret < 0) return ret;
  if (handle == nullptr) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  // The values are copied and the lock released before registering, because the setter takes the
  // same lock.
  request->mutex->Lock();
  const int32_t retry = request->resolveRetry;
  const uint32_t resolve = request->resolveTimeout, connect = request->connectTimeout,
                 send = request->sendTimeout, recv = request->recvTimeout;
  request->mutex->Unlock();
  ret = tejQzAuthCoreSetTimeout(handle, retry, resolve, connect, send, recv);
  if (ret >= 0) ret = _tejQzManagerRequestSetQzAuthCoreReqId(request->requestId, handle);
  // Registration is refused while another handle is stored. The new one is then destroyed here and
  // the record keeps the old one.
  if (ret < 0) {
    tejQzAuthCoreDestroyRequest(handle);
    return ret;
  }
  *out = handle;
  // An abort made before the handle was registered could not reach it and only set the flag.
  // Looking at the flag after registering closes that gap, and a later abort finds the handle in
  // the record.
  return _tejQzManagerRequestCheckAbortAndCanceled(request->requestId);
}

// Accepts a null handle, as left by a failed begin, and then only turns the result into the abort
// code if the request was aborted or cancelled.
int32_t endAuthCoreRequest(TejQzManagerRequest* request, TejQzAuthCoreRequest* handle, int32_t ret) {
  if (handle != nullptr) {
    // Cleared under the record lock first, so an abort never reaches a destroyed handle.
    _tejQzManagerRequestClearQzAuthCoreReqId(request->requestId);
    tejQzAuthCoreDestroyRequest(handle);
  }
  return _tejQzManagerRequestReturnAbortOrCancel(ret, request->requestId);
}

// Works like beginAuthCoreRequest but sets no timeouts; the duty to end the request after an abort
// is the same.
int32_t beginAuthTokenRequest(TejQzManagerRequest* request, const TejQzAuthTokenConfig* config,
                              TejQzAuthTokenRequest** out) {
  *out = nullptr;
  TejQzAuthTokenRequest* handle = nullptr;
  int32_t ret = tejQzAuthTokenCreateRequest(config, &handle);
  if (ret < 0) return ret;
  if (handle == nullptr) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  ret = _tejQzManagerRequestSetQzAuthTokenReqId(request->requestId, handle);
  if (ret < 0) {
    tejQzAuthTokenDestroyRequest(handle);
    return ret;
  }
  *out = handle;
  return _tejQzManagerRequestCheckAbortAndCanceled(request->requestId);
}

int32_t endAuthTokenRequest(TejQzManagerRequest* request, TejQzAuthTokenRequest* handle, int32_t ret) {
  if (handle != nullptr) {
    // The clear waits for an abort that is using the handle, as both hold the record lock;
    // destroying first would leave a dangling pointer in the record.
    _tejQzManagerRequestClearQzAuthTokenReqId(request->requestId);
    tejQzAuthTokenDestroyRequest(handle);
  }
  return _tejQzManagerRequestReturnAbortOrCancel(ret, request->requestId);
}

namespace {
// A required update before tokens: the check's failure, or 0x8055000d when one is found.
int32_t requireNoUpdate(TejQzManagerRequest* request) {
  bool required = false;
  int32_t ret = _systemUpdateCheck(request, TEJ_UPSRV_CHECK_FORCE_LEVEL2, nullptr, &required);
  if (ret < 0) return ret;
  return required ? TEJ_QZ_MGR_ERROR_UPDATE_REQUIRED : 0;
}

// Empty text counts as absent, so an empty scope reaches the client as null.
const char* orNull(const char* text) { return text != nullptr && text[0] != '\0' ? text : nullptr; }
}  // namespace

int32_t _getAuthorizationCode(TejQzManagerRequest* request, const TejQzAuthCoreConfig* config,
                              const TejQzSsoToken* ssoToken, const TejQzClientId* clientId, const char* redirectUri,
                              const char* scope, TejQzAuthorizationCode* code, TejQzManagerServerError* serverError,
                              void* consoleToken, size_t consoleTokenLength, bool checkUpdate) {
  if (request == nullptr || config == nullptr || clientId == nullptr || code == nullptr)
    return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  void* own = nullptr;
  // A caller can bring its own console token. For null, a zeroed work buffer is allocated and
  // handed on with length 0, whatever length was given; own stays null otherwise, so the caller's
  // memory is not freed here.
  if (consoleToken == nullptr) {
    own = _tejQzManagerDefaultMallocImpl(TEJ_QZ_MGR_WORK_BUFFER_SIZE);
    if (own == nullptr) return TEJ_QZ_MGR_ERROR_NO_MEMORY;
    std::memset(own, 0, TEJ_QZ_MGR_WORK_BUFFER_SIZE);
    consoleToken = own;
    consoleTokenLength = 0;
  }
  // A failed check or a required update skips the request but still reaches the free call below,
  // so the buffer is not leaked.
  int32_t ret = checkUpdate ? requireNoUpdate(request) : 0;
  if (ret >= 0) {
    ret = withAuthCoreRequest(request, config, serverError, [&](TejQzAuthCoreRequest* h, TejQzAuthCoreServerError* e) {
      return tejQzAuthCoreAuthorize(h, ssoToken, clientId, redirectUri, orNull(scope), consoleToken,
                                    consoleTokenLength, code, e);
    });
  }
  _tejQzManagerDefaultFreeImpl(own);
  return ret;
}

// Trades an authorization code for an access token and an id token. Unlike the refresh path, it
// makes no update check of its own.
int32_t _getToken(TejQzManagerRequest* request, const TejQzAuthTokenConfig* config, const TejQzClientId* clientId,
                  const TejQzClientSecret* secret, const TejQzAuthorizationCode* code, const char* redirectUri,
                  TejQzAccessToken* accessToken, TejQzIdToken* idToken, TejQzManagerServerError* serverError,
                  bool* refreshTokenSet, TejQzAccessToken* refreshToken) {
  if (request == nullptr || config == nullptr || clientId == nullptr || secret == nullptr || code == nullptr ||
      accessToken == nullptr || idToken == nullptr)
    return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  return withAuthTokenRequest(request, config, serverError, [&](TejQzAuthTokenRequest* h, TejQzAuthTokenServerError* e) {
    return tejQzAuthTokenGetAuthToken(h, clientId, secret, code, redirectUri, accessToken, idToken, refreshTokenSet,
                                      refreshToken, e);
  });
}

int32_t _getTokenByRefreshToken(TejQzManagerRequest* request, const TejQzAuthTokenConfig* config,
                                const TejQzClientId* clientId, const TejQzClientSecret* secret,
                                const TejQzAccessToken* refreshToken, const char* scope,
                                TejQzAccessToken* accessToken, TejQzIdToken* idToken,
                                TejQzManagerServerError* serverError, bool* rotatedSet, TejQzAccessToken* rotated) {
  if (request == nullptr || config == nullptr || clientId == nullptr || secret == nullptr ||
      refreshToken == nullptr || accessToken == nullptr || idToken == nullptr)
    return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  // The update check comes first, so no token request is opened when an update is required or the
  // check fails.
  int32_t ret = requireNoUpdate(request);
  if (ret < 0) return ret;
  return withAuthTokenRequest(request, config, serverError, [&](TejQzAuthTokenRequest* h, TejQzAuthTokenServerError* e) {
    return tejQzAuthTokenGetAuthTokenByRefreshToken(h, clientId, secret, refreshToken, scope, accessToken, idToken,
                                                    e, rotatedSet, rotated);
  });
}

int32_t _getUserInfo(TejQzManagerRequest* request, const TejQzAuthCoreConfig* config,
                     const TejQzAccessToken* accessToken, const TejQzIdToken* idToken, TejQzFixedAccountInfo* fixed,
                     TejQzVariableAccountInfo* variable, TejQzParentalControlInfo* parental,
                     TejQzManagerServerError* serverError) {
  // variable and parental are not tested here and go to the client as given; fixed is required
  // because its qzId is converted after the call.
  if (request == nullptr || accessToken == nullptr || idToken == nullptr || fixed == nullptr)
    return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  int32_t ret = withAuthCoreRequest(request, config, serverError, [&](TejQzAuthCoreRequest* h, TejQzAuthCoreServerError* e) {
    return tejQzAuthCoreUserInfo(h, accessToken->token, idToken, fixed, variable, parental, e);
  });
  if (ret < 0) return ret;
  // An id that cannot be written as a JID fails the step; the JID itself is not kept.
  char jid[kJidSize] = {};
  return tejQzManagerUtilConvertQzIdToJid(&fixed->qzId, jid, sizeof(jid));
}

int32_t _getTicket(TejQzManagerRequest* request, const TejQzAuthCoreConfig* config,
                   const TejQzAccessToken* accessToken, uint32_t* ticketLength, uint8_t* ticket,
                   TejQzManagerServerError* serverError) {
  if (request == nullptr || accessToken == nullptr) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  return withAuthCoreRequest(request, config, serverError, [&](TejQzAuthCoreRequest* h, TejQzAuthCoreServerError* e) {
    size_t length = 0;
    // The ticket buffer comes without a size, so TEJ_QZ_MGR_TICKET_MAX is passed as its capacity
    // and the caller's buffer must be at least that large.
    int32_t ret = tejQzAuthCoreGetTicket(h, accessToken->token, TEJ_QZ_MGR_TICKET_MAX, &length, ticket, e);
    // Written on failure as well; length starts at 0, so a call that does not set it reports 0.
    if (ticketLength != nullptr) *ticketLength = (uint32_t)length;
    return ret;
  });
}

// Gets a refresh token for the auxiliary client in two requests: one for an authorization code,
// one that trades the code for tokens. Each step runs only while ret is not negative, and nothing
// returns early once the secret is read, so the wipes near the end are reached on every such path.
int32_t _getRefreshToken(TejQzManagerRequest* request, const TejQzAuthCoreConfig* coreConfig,
                         const TejQzAuthTokenConfig* tokenConfig, const TejQzSsoToken* ssoToken,
                         TejQzAccessToken* refreshToken, TejQzManagerServerError* serverError, void* consoleToken,
                         size_t consoleTokenLength) {
  if (request == nullptr || coreConfig == nullptr || tokenConfig == nullptr || ssoToken == nullptr)
    return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  TejQzClientId clientId;
  TejQzClientSecret secret;
  int32_t ret = setDakClientIdForSystem(&clientId, &secret, true);
  char scope[TEJ_QZ_MGR_SCOPE_LIST_SIZE] = {};
  if (ret >= 0) ret = tejQzManagerUtilGetDakOxaScopeList(scope, sizeof(scope));
  TejQzAuthorizationCode code{};
  if (ret >= 0) {
    // This call asks for no update check. The redirect address is the same here and in the token
    // request, as OAuth ties the code to it.
    ret = _getAuthorizationCode(request, coreConfig, ssoToken, &clientId, TEJ_QZ_MGR_SYSTEM_REDIRECT_URI, scope,
                                &code, serverError, consoleToken, consoleTokenLength, false);
  }
  bool refreshSet = false;
  if (ret >= 0) {
    // The tokens of this grant are not wanted, only its refresh token.
    TejQzAccessToken access{};
    TejQzIdToken idToken{};
    ret = _getToken(request, tokenConfig, &clientId, &secret, &code, TEJ_QZ_MGR_SYSTEM_REDIRECT_URI, &access,
                    &idToken, serverError, &refreshSet, refreshToken);
    _tejQzManagerWipe(&access, sizeof(access));
    _tejQzManagerWipe(&idToken, sizeof(idToken));
  }
  _tejQzManagerWipe(&secret, sizeof(secret));
  _tejQzManagerWipe(&code, sizeof(code));
  // Success without a refresh token is turned into an error, since that token is the sole purpose
  // of this function.
  if (ret >= 0 && !refreshSet) {
    QZMGR_LOG(kTag, "RefreshToken is not found (ret = 0x%08x)\n", (unsigned)TEJ_QZ_MGR_ERROR_BAD_REPLY);
    return TEJ_QZ_MGR_ERROR_BAD_REPLY;
  }
  return ret;
}
