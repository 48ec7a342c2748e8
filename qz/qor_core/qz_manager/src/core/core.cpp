// The manager's C layer: life cycle, request functions and result readers.
#include <atomic>
#include <cstring>

#include "core/request_access.h"
#include "manager_log.h"
#include "qz_manager/core.h"
#include "qz_manager/manager_errors.h"

namespace {

// Puts a C interface over the request list: it starts and stops the list, passes request calls on
// by id, and copies finished results into the caller's buffers. s_isInit gates stop, create and
// delete, so tejQzManagerCoreInit must succeed before a request can be made. The functions that
// copy out an operation's result go through readResult, which reports the stored code and then
// lets a small function check the result and copy its fields.
std::atomic<bool> s_isInit{false};

// Looks the request up, reports its code, and hands the result to read when the code is
// not negative. read returns the reader's value; noResult is the code for a missing result.
template <typename Read>
int32_t readResult(int32_t requestId, int32_t* code, int32_t noResult, Read read) {
  return withRequestRecord(requestId, [&](TejQzManagerRequest& r) {
    if (code != nullptr) *code = r.resultCode;
    // A failed operation is not a failed read: with a stored code of -5, *code is -5, the function
    // returns 0 and no other output is written. Callers must look at code before using the
    // outputs.
    if (r.resultCode < 0) return 0;
    return r.result == nullptr ? noResult : read(*r.result);
  });
}

// Compares the type tag before the static_cast, so a result of another kind gives null. This
// relies on each tag being carried by just the class that callers pair it with.
template <typename T>
T* typed(TejQzManagerCoreResult& result, TejQzManagerCoreResultType type) {
  return result.Type() == type ? static_cast<T*>(&result) : nullptr;
}

// The length is reported before any check, so a null buffer asks for the size alone. A ticket of
// 300 bytes with a bufferSize of 256 sets length to 300, returns TEJ_QZ_MGR_ERROR_NO_MEMORY and
// copies nothing. No terminator is added.
int32_t copyTicket(const TejQzManagerTicketBuffer& ticket, uint32_t bufferSize, uint32_t* length, char* buffer) {
  if (length != nullptr) *length = ticket.length;
  if (buffer == nullptr) return 0;
  if (ticket.length > bufferSize) return TEJ_QZ_MGR_ERROR_NO_MEMORY;
  std::memcpy(buffer, ticket.data, ticket.length);
  return 0;
}

void copyTokens(TejQzManagerCoreResult& result, TejQzAccessToken* token, TejQzIdToken* idToken,
                TejQzFixedAccountInfo* fixed, TejQzVariableAccountInfo* variable, TejQzParentalControlInfo* parental) {
  result.GetAccessToken(token);
  result.GetIdToken(idToken);
  result.GetAccountInfo(fixed, variable, parental);
}

void copyRefresh(TejQzManagerCoreResult& result, bool* set, TejQzAccessToken* refreshToken) {
  if (set != nullptr) *set = result.IsSetRefreshToken();
  result.GetRefreshToken(refreshToken);
}

}  // namespace

int32_t tejQzManagerCoreInit() {
  if (s_isInit) {
    QZMGR_LOG("QzMgrCore", "Already initialized\n");
    return TEJ_QZ_MGR_ERROR_ALREADY_INITIALIZED;
  }
  int32_t ret = _tejQzManagerInitRequestList();
  // The flag is raised only when the list is ready, so a failed start can be tried again.
  if (ret >= 0) s_isInit = true;
  return ret;
}

int32_t tejQzManagerCoreTerm() {
  if (!s_isInit) return TEJ_QZ_MGR_ERROR_NOT_INITIALIZED;
  int32_t ret = _tejQzManagerTermRequestList();
  // Cleared whatever the list returned, so further creates and deletes are refused and a new init
  // is allowed.
  s_isInit = false;
  return ret;
}

int32_t tejQzManagerCoreCreateRequest() {
  if (!s_isInit) return TEJ_QZ_MGR_ERROR_NOT_INITIALIZED;
  // -1 stands in the place of a local user, and the second argument is 0 where the login variant
  // passes 1.
  return _tejQzManagerCreateRequest(-1, 0);
}

int32_t tejQzManagerCoreCreateLoginRequest(int32_t localUserId) {
  if (!s_isInit) return TEJ_QZ_MGR_ERROR_NOT_INITIALIZED;
  return _tejQzManagerCreateRequest(localUserId, 1);
}

int32_t tejQzManagerCoreDeleteRequest(int32_t requestId) {
  if (!s_isInit) return TEJ_QZ_MGR_ERROR_NOT_INITIALIZED;
  return _tejQzManagerDeleteRequest(requestId);
}

// This and the three functions after it do not test s_isInit; they return whatever the request
// list answers for the id.
int32_t tejQzManagerCoreAbortRequest(int32_t requestId) { return _tejQzManagerRequestAbort(requestId); }

int32_t tejQzManagerCoreSetTimeout(int32_t requestId, int32_t resolveRetry, uint32_t resolveTimeout,
                                   uint32_t connectTimeout, uint32_t sendTimeout, uint32_t recvTimeout) {
  return _tejQzManagerRequestSetTimeout(requestId, resolveRetry, resolveTimeout, connectTimeout, sendTimeout,
                                        recvTimeout);
}

int32_t tejQzManagerCoreSetResultCode(int32_t requestId, int32_t code) {
  return _tejQzManagerRequestSetResultCode(requestId, code);
}

int32_t tejQzManagerCoreGetResultCode(int32_t requestId, int32_t* out) {
  return _tejQzManagerRequestGetResultCode(requestId, out);
}

int32_t tejQzManagerCoreRequestIsSetResult(int32_t requestId) {
  int32_t ret = withRequestRecord(requestId, [](TejQzManagerRequest& r) { return r.result != nullptr ? 1 : 0; });
  // Lookup failures are negative and become 0, so 0 means either no result or no such request.
  return ret < 0 ? 0 : ret;
}

int32_t tejQzManagerCoreRequestGetResultType(int32_t requestId, TejQzManagerCoreResultType* out) {
  if (out == nullptr) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  return withRequestRecord(requestId, [&](TejQzManagerRequest& r) {
    // The stored code plays no part here, so the type of a result can be read after a failed
    // operation too. Without a result, out keeps its old value.
    if (r.result == nullptr) return TEJ_QZ_MGR_ERROR_UNSUPPORTED;
    *out = r.result->Type();
    return 0;
  });
}

int32_t tejQzManagerCoreRequestIsUsed(int32_t requestId) {
  int32_t ret = withRequestRecord(requestId, [](TejQzManagerRequest& r) { return r.used; });
  return ret < 0 ? 0 : ret;
}

// Frees the result along with clearing the flag. The null pointer lets a second clear delete
// nothing and tells readers that no result is there. resultCode keeps its value, so after a code
// of 0 or more the readers answer with their missing-result error.
int32_t tejQzManagerCoreRequestClearUsedFlag(int32_t requestId) {
  return withRequestRecord(requestId, [](TejQzManagerRequest& r) {
    r.used = 0;
    delete r.result;
    r.result = nullptr;
    return 0;
  });
}

int32_t tejQzManagerCoreGetServerError(int32_t requestId, TejQzManagerServerError* out) {
  if (out == nullptr) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  // Cleared before the lookup, so the caller sees zeros rather than old data when this fails.
  std::memset(out, 0, sizeof(*out));
  // Unlike the readers built on readResult, this also reads the result when the stored code is
  // negative, so a failed operation can still give its server error.
  return withRequestRecord(requestId, [&](TejQzManagerRequest& r) {
    if (r.result == nullptr) return TEJ_QZ_MGR_ERROR_UNSUPPORTED;
    *out = r.result->ServerError();
    return 0;
  });
}

// Takes a result of any kind and leaves refresh tokens out; readers that return them go through
// readCredential.
int32_t tejQzManagerCoreBindGetResult(int32_t requestId, int32_t* code, TejQzSsoToken* sso, TejQzAccessToken* token,
                                      TejQzIdToken* idToken, TejQzFixedAccountInfo* fixed,
                                      TejQzVariableAccountInfo* variable, TejQzParentalControlInfo* parental) {
  return readResult(requestId, code, TEJ_QZ_MGR_ERROR_UNSUPPORTED, [&](TejQzManagerCoreResult& res) {
    res.GetSsoToken(sso);
    copyTokens(res, token, idToken, fixed, variable, parental);
    return 0;
  });
}

namespace {
// Shared body of the readers that return refresh tokens besides the other tokens and account data.
// only names the one result type accepted, with 0 for any type, and a mismatch is refused before
// anything is copied. noResult is the code for a missing result.
int32_t readCredential(int32_t requestId, int32_t* code, int32_t noResult, TejQzManagerCoreResultType only,
                       TejQzSsoToken* sso, TejQzAccessToken* token, TejQzIdToken* idToken,
                       TejQzFixedAccountInfo* fixed, TejQzVariableAccountInfo* variable,
                       TejQzParentalControlInfo* parental, bool* refreshTokenSet, TejQzAccessToken* refreshToken) {
  return readResult(requestId, code, noResult, [&](TejQzManagerCoreResult& res) {
    if (only != 0 && res.Type() != only) return TEJ_QZ_MGR_ERROR_UNSUPPORTED;
    res.GetSsoToken(sso);
    copyTokens(res, token, idToken, fixed, variable, parental);
    copyRefresh(res, refreshTokenSet, refreshToken);
    return 0;
  });
}
}  // namespace

int32_t tejQzManagerCoreValidateCredentialGetResult(int32_t requestId, int32_t* code, TejQzSsoToken* sso,
                                                    TejQzAccessToken* token, TejQzIdToken* idToken,
                                                    TejQzFixedAccountInfo* fixed, TejQzVariableAccountInfo* variable,
                                                    TejQzParentalControlInfo* parental, bool* refreshTokenSet,
                                                    TejQzAccessToken* refreshToken) {
  return readCredential(requestId, code, TEJ_QZ_MGR_ERROR_UNSUPPORTED, 0, sso, token, idToken, fixed, variable,
                        parental, refreshTokenSet, refreshToken);
}

int32_t tejQzManagerCoreValidateQrCodeSessionGetResult(int32_t requestId, int32_t* code, TejQzSsoToken* sso,
                                                       TejQzAccessToken* token, TejQzIdToken* idToken,
                                                       TejQzFixedAccountInfo* fixed,
                                                       TejQzVariableAccountInfo* variable,
                                                       TejQzParentalControlInfo* parental, bool* refreshTokenSet,
                                                       TejQzAccessToken* refreshToken) {
  // A missing result gives TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT here and a result of another type
  // TEJ_QZ_MGR_ERROR_UNSUPPORTED, so the two cases have separate codes.
  return readCredential(requestId, code, TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT, TEJ_QZ_MGR_RESULT_VALIDATE_QR_CODE_SESSION,
                        sso, token, idToken, fixed, variable, parental, refreshTokenSet, refreshToken);
}

int32_t tejQzManagerCoreCheckSigninGetResult(int32_t requestId, int32_t* code, TejQzAccessToken* token,
                                             TejQzIdToken* idToken, TejQzFixedAccountInfo* fixed,
                                             TejQzVariableAccountInfo* variable, TejQzParentalControlInfo* parental,
                                             bool* refreshTokenSet, TejQzAccessToken* refreshToken) {
  // This reader has no sign-on token output, so null goes in its place.
  return readCredential(requestId, code, TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT, 0, nullptr, token, idToken, fixed,
                        variable, parental, refreshTokenSet, refreshToken);
}

int32_t tejQzManagerCoreUpdateAccessTokenResult(int32_t requestId, int32_t* code, TejQzAccessToken* token,
                                                TejQzIdToken* idToken, TejQzFixedAccountInfo* fixed,
                                                TejQzVariableAccountInfo* variable,
                                                TejQzParentalControlInfo* parental, bool* refreshTokenSet,
                                                TejQzAccessToken* refreshToken) {
  return readCredential(requestId, code, TEJ_QZ_MGR_ERROR_UNSUPPORTED, TEJ_QZ_MGR_RESULT_UPDATE_ACCESS_TOKEN,
                        nullptr, token, idToken, fixed, variable, parental, refreshTokenSet, refreshToken);
}

// Can be called with a null buffer to learn the length, then again with room for it, as reading
// does not consume the result.
int32_t tejQzManagerCoreUpdateTicketGetResult(int32_t requestId, int32_t* code, uint32_t bufferSize,
                                              uint32_t* ticketLength, char* buffer) {
  return readResult(requestId, code, TEJ_QZ_MGR_ERROR_UNSUPPORTED, [&](TejQzManagerCoreResult& res) {
    auto* t = typed<TejQzManagerCoreResultUpdateTicket>(res, TEJ_QZ_MGR_RESULT_UPDATE_TICKET);
    if (t == nullptr) return TEJ_QZ_MGR_ERROR_UNSUPPORTED;
    return copyTicket(t->ticket, bufferSize, ticketLength, buffer);
  });
}

int32_t tejQzManagerCoreUpdateAccessTokenAndTicketGetResult(int32_t requestId, int32_t* code,
                                                            TejQzAccessToken* token, TejQzIdToken* idToken,
                                                            TejQzFixedAccountInfo* fixed,
                                                            TejQzVariableAccountInfo* variable,
                                                            TejQzParentalControlInfo* parental, uint32_t bufferSize,
                                                            uint32_t* ticketLength, char* buffer) {
  return readResult(requestId, code, TEJ_QZ_MGR_ERROR_UNSUPPORTED, [&](TejQzManagerCoreResult& res) {
    auto* t = typed<TejQzManagerCoreResultUpdateAccessTokenAndTicket>(
        res, TEJ_QZ_MGR_RESULT_UPDATE_ACCESS_TOKEN_AND_TICKET);
    if (t == nullptr) return TEJ_QZ_MGR_ERROR_UNSUPPORTED;
    // Tokens are written before the ticket's size is checked, so with a short buffer the call
    // returns TEJ_QZ_MGR_ERROR_NO_MEMORY with the tokens already copied.
    copyTokens(res, token, idToken, fixed, variable, parental);
    return copyTicket(t->ticket, bufferSize, ticketLength, buffer);
  });
}

int32_t tejQzManagerCoreGetAuthorizationCodeGetResult(int32_t requestId, int32_t* code, TejQzAuthorizationCode* out) {
  return readResult(requestId, code, TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT, [&](TejQzManagerCoreResult& res) {
    res.GetAuthCode(out);
    return 0;
  });
}

int32_t tejQzManagerCoreGetAuthorizationCodeRedirectGetResult(int32_t requestId, int32_t* code, uint32_t bufferSize,
                                                              char* buffer) {
  return readResult(requestId, code, TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT, [&](TejQzManagerCoreResult& res) {
    auto* t = typed<TejQzManagerCoreResultGetAuthorizationCodeRedirect>(
        res, TEJ_QZ_MGR_RESULT_GET_AUTHORIZATION_CODE_REDIRECT);
    if (t == nullptr) return TEJ_QZ_MGR_ERROR_UNSUPPORTED;
    // A null buffer only tests for the right kind of result; even a missing url passes.
    if (buffer == nullptr) return 0;
    if (t->url == nullptr) return TEJ_QZ_MGR_ERROR_UNSUPPORTED;
    // One byte beyond urlCapacity is needed for the terminator: a capacity of 256 needs a buffer
    // of at least 257. The test goes by capacity and not by the length of the url, so a short url
    // needs the same room.
    if (bufferSize <= t->urlCapacity) return TEJ_QZ_MGR_ERROR_NO_MEMORY;
    // strncpy pads a shorter url with zeros up to urlCapacity but adds no terminator to one that
    // fills it, hence the write below.
    std::strncpy(buffer, t->url, t->urlCapacity);
    buffer[t->urlCapacity] = '\0';
    return 0;
  });
}

int32_t tejQzManagerCoreGetAppAccessTokenGetResult(int32_t requestId, int32_t* code, TejQzAccessToken* token,
                                                   TejQzIdToken* idToken) {
  return readResult(requestId, code, TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT, [&](TejQzManagerCoreResult& res) {
    if (res.Type() != TEJ_QZ_MGR_RESULT_GET_APP_ACCESS_TOKEN) return TEJ_QZ_MGR_ERROR_UNSUPPORTED;
    res.GetAccessToken(token);
    res.GetIdToken(idToken);
    return 0;
  });
}

// A negative stored code is still reported through code with a return of 0; otherwise the call
// ends in an error. The token output is never written.
int32_t tejQzManagerCoreGetTitleTokenGetResult(int32_t requestId, int32_t* code, TejQzTitleToken*) {
  // No operation of this layer makes a title-token result; any result found is another kind.
  return readResult(requestId, code, TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT,
                    [](TejQzManagerCoreResult&) { return TEJ_QZ_MGR_ERROR_UNSUPPORTED; });
}

int32_t tejQzManagerCoreCheckSystemUpdateGetResult(int32_t requestId, int32_t* code, bool* required,
                                                   TejQzManagerSystemUpdateLevel* level) {
  return readResult(requestId, code, TEJ_QZ_MGR_ERROR_UNSUPPORTED, [&](TejQzManagerCoreResult& res) {
    auto* t = typed<TejQzManagerCoreResultCheckSystemUpdate>(res, TEJ_QZ_MGR_RESULT_CHECK_SYSTEM_UPDATE);
    if (t == nullptr) return TEJ_QZ_MGR_ERROR_UNSUPPORTED;
    // Each output is optional, and the type test above comes first, so neither is written for a
    // result of another kind.
    if (required != nullptr) *required = t->updateRequired;
    if (level != nullptr) *level = t->level;
    return 0;
  });
}

int32_t tejQzManagerCoreCheckTitlePatchGetResult(int32_t requestId, int32_t* code, bool* flag1, bool* flag2) {
  return readResult(requestId, code, TEJ_QZ_MGR_ERROR_UNSUPPORTED, [&](TejQzManagerCoreResult& res) {
    auto* t = typed<TejQzManagerCoreResultCheckTitlePatch>(res, TEJ_QZ_MGR_RESULT_CHECK_TITLE_PATCH);
    if (t == nullptr) return TEJ_QZ_MGR_ERROR_UNSUPPORTED;
    if (flag1 != nullptr) *flag1 = t->flag1;
    if (flag2 != nullptr) *flag2 = t->flag2;
    return 0;
  });
}

// There is nothing to copy for this kind of result: the outcome is in code, and the type is
// confirmed only when that code is 0 or more.
int32_t tejQzManagerCorePfAuthGetResult(int32_t requestId, int32_t* code) {
  return readResult(requestId, code, TEJ_QZ_MGR_ERROR_UNSUPPORTED, [](TejQzManagerCoreResult& res) {
    return res.Type() == TEJ_QZ_MGR_RESULT_PF_AUTH ? 0 : TEJ_QZ_MGR_ERROR_UNSUPPORTED;
  });
}
