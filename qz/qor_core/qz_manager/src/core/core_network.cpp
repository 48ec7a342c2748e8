// The C layer's network operations: sign-in with a login id and password, the sign-in
// check with an SSO token, SSO and access-token refresh, tickets, authorisation codes and
// application access tokens, assembled from the inner steps.
#include <cstring>

#include "core/token_steps.h"
#include "core/request_access.h"
#include "manager_log.h"
#include "qz_manager/manager_errors.h"
#include "qz_manager/manager_memory.h"
#include "qz_manager/manager_int.h"

namespace {

// What an operation on an attached result obtains, kept apart from the result while the
// exchange runs (readers may look at an attached result from other threads) and copied
// in and out under the record lock.
struct Work {
  // Each token here has a counterpart in the result. loadWork fills all of them before the steps
  // and saveWork writes all of them back afterwards, so a step that leaves a field alone hands the
  // earlier value back unchanged. A field added here has to be added to both functions, or its
  // value is lost when the operation ends.
  TejQzSsoToken sso;
  TejQzAccessToken access;
  TejQzIdToken id;
  TejQzFixedAccountInfo fixed;
  TejQzVariableAccountInfo variable;
  TejQzParentalControlInfo parental;
  TejQzAuthorizationCode code;
  TejQzAccessToken refresh;
  // Copied back whether or not the steps succeeded, so the server's error details outlive a failed
  // exchange.
  TejQzManagerServerError error;
  // The two flags travel beside the tokens because the token bytes alone do not tell whether one
  // was obtained.
  bool ssoSet;
  bool refreshSet;
};

// Accessors of a result may return null, and such a field is skipped in either direction. The copy
// is raw bytes, so T has to be a plain struct without pointers it owns.
template <typename T>
void copyIf(T* to, const T* from) {
  if (to != nullptr && from != nullptr) std::memcpy(to, from, sizeof(T));
}

// Caller holds the record lock.
void loadWork(TejQzManagerCoreResult& res, Work& w) {
  copyIf(&w.sso, res.SsoToken());
  copyIf(&w.access, res.AccessToken());
  copyIf(&w.id, res.IdToken());
  copyIf(&w.fixed, res.FixedAccountInfo());
  copyIf(&w.variable, res.VariableAccountInfo());
  copyIf(&w.parental, res.ParentalControlInfo());
  copyIf(&w.code, res.AuthCode());
  copyIf(&w.refresh, res.RefreshToken());
  w.error = res.ServerError();
  // The flags start from the result's own state, so a login request that gained an SSO token in
  // one operation still has it marked after the next one.
  w.ssoSet = res.IsSetSsoToken();
  w.refreshSet = res.IsSetRefreshToken();
}

// Caller holds the record lock.
void saveWork(TejQzManagerCoreResult& res, const Work& w) {
  copyIf(res.SsoToken(), &w.sso);
  copyIf(res.AccessToken(), &w.access);
  copyIf(res.IdToken(), &w.id);
  copyIf(res.FixedAccountInfo(), &w.fixed);
  copyIf(res.VariableAccountInfo(), &w.variable);
  copyIf(res.ParentalControlInfo(), &w.parental);
  copyIf(res.AuthCode(), &w.code);
  copyIf(res.RefreshToken(), &w.refresh);
  res.ServerError() = w.error;
  // Setting works in one direction here: a false ssoSet leaves the result's mark as it is. The
  // refresh token's mark on the next line is written either way, which is harmless because
  // loadWork read it from the same result.
  if (w.ssoSet) res.SetSsoToken();
  res.SetRefreshToken(w.refreshSet);
}

// The frames' first and last steps: refusals before the request is looked up, and the
// stored code turned into the abort code when the request was aborted or cancelled.
int32_t lookUpForOperation(int32_t requestId, bool argsOk, TejQzManagerRequest** r) {
  // The order decides which error a caller sees: an uninitialised manager is reported before bad
  // arguments, and both before an unknown request id. On success the caller holds a reference on
  // the request, to be given back through finishOperation or, on an early refusal, by a direct
  // decrement.
  if (!tejQzManagerCoreIsInit()) return TEJ_QZ_MGR_ERROR_NOT_INITIALIZED;
  if (requestId == 0 || !argsOk) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  return _tejQzManagerGetRequest(requestId, r);
}
int32_t finishOperation(TejQzManagerRequest* r, int32_t code) {
  const int32_t id = r->requestId;
  // The steps' own code is stored first and only then exchanged for the abort or cancel code,
  // which is what the caller gets. The reference is dropped last, since the record must not be
  // touched through r after that.
  _tejQzManagerRequestSetResultCode(id, code);
  code = _tejQzManagerRequestReturnAbortOrCancel(code, id);
  _tejQzManagerDecrementRequestRef(r);
  return code;
}

// Frame of the operations whose result is attached at once (Bind, ValidateCredential,
// CheckSignin, GetAuthorizationCode): a login request carries its login-request result
// through one operation after another; any other request runs one operation (used flag).
template <typename Steps>
int32_t runAttached(int32_t requestId, bool argsOk, TejQzManagerCoreResultType type, Steps steps) {
  // Runs in three phases: claim the request and attach a result, copy that result into a Work,
  // then run the steps on the copy without the lock and write it back. The steps may therefore
  // block on the network while other threads still read the result. For a login request the type
  // argument plays no part, because its existing result is used.
  TejQzManagerRequest* r = nullptr;
  int32_t ret = lookUpForOperation(requestId, argsOk, &r);
  if (ret < 0) return ret;
  r->mutex->Lock();
  const bool login = r->loginRequest != 0;
  const bool loginResult = r->result != nullptr && r->result->Type() == TEJ_QZ_MGR_RESULT_LOGIN_REQUEST;
  r->mutex->Unlock();
  // A login request must already hold its login-request result; with no result, or one of another
  // type, it is refused before any exchange.
  if (login && !loginResult) {
    _tejQzManagerDecrementRequestRef(r);
    return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  }
  if (!login) {
    // Created before the lock is taken, so the allocation does not happen under it. The price is
    // that the object may turn out not to be needed and has to be deleted below.
    TejQzManagerCoreResult* fresh = TejQzManagerCoreResult::Create(type);
    if (fresh == nullptr) {
      _tejQzManagerDecrementRequestRef(r);
      return TEJ_QZ_MGR_ERROR_NO_MEMORY;
    }
    // Testing and setting the used flag happen within one hold of the lock. With two threads
    // starting an operation on the same request, one sees 0 and goes on, the other sees 1 and gets
    // the invalid-argument error.
    r->mutex->Lock();
    const bool used = r->used != 0;
    if (!used) {
      r->used = 1;
      // A result that is already attached is kept. Setting fresh to null passes ownership to the
      // request, so the delete below frees the object just when it was not attached.
      if (r->result == nullptr) {
        r->result = fresh;
        r->resultCode = 0;
        fresh = nullptr;
      }
    }
    r->mutex->Unlock();
    delete fresh;
    if (used) {
      _tejQzManagerDecrementRequestRef(r);
      return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
    }
  }
  // On the worker's stack: the manager heap is kept for what outlives the operation.
  Work w;
  // Zeroed first because loadWork skips fields the result lacks, and is itself skipped when there
  // is no result. The steps then see zeros there instead of stack leftovers.
  std::memset(&w, 0, sizeof(w));
  r->mutex->Lock();
  // The lock was released since the result was attached or checked, so the pointer is tested
  // again.
  if (r->result != nullptr) loadWork(*r->result, w);
  r->mutex->Unlock();
  int32_t code = steps(*r, w);
  r->mutex->Lock();
  // Runs on failure too. If sign-in gets its SSO token and the next exchange then fails, the SSO
  // token and the server error still reach the result, while the caller gets the failing code.
  if (r->result != nullptr) saveWork(*r->result, w);  // gone when the used flag was cleared meanwhile
  r->mutex->Unlock();
  // The stack copy holds tokens, so it is cleared once they are in the result.
  _tejQzManagerWipe(&w, sizeof(w));
  return finishOperation(r, code);
}

// Frame of the operations without a result object (RefreshSsoToken with the used flag,
// GetAppAccessTokenByClientId without).
template <typename Steps>
int32_t runBare(int32_t requestId, bool argsOk, bool markUsed, Steps steps) {
  // There is no result to load or save, so the steps have to deliver their output themselves,
  // through the caller's pointers or the request.
  TejQzManagerRequest* r = nullptr;
  int32_t ret = lookUpForOperation(requestId, argsOk, &r);
  if (ret < 0) return ret;
  // Test and set share one lock hold, as in runAttached. With markUsed false the flag is neither
  // read nor changed, so the same request can run such an operation repeatedly.
  if (markUsed) {
    r->mutex->Lock();
    const bool used = r->used != 0;
    r->used = 1;
    r->mutex->Unlock();
    if (used) {
      _tejQzManagerDecrementRequestRef(r);
      return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
    }
  }
  return finishOperation(r, steps(*r));
}

// Both sub-request configurations of an operation.
struct Configs {
  // Filled by makeConfigs, the core part first. If that fails the token part stays unfilled, so
  // neither may be used unless makeConfigs returned a non-negative code.
  TejQzAuthCoreConfig core;
  TejQzAuthTokenConfig token;
};
int32_t makeConfigs(TejQzManagerRequest& r, Configs& c) {
  int32_t ret = makeAuthCoreConfig(&r, &c.core);
  return ret < 0 ? ret : makeAuthTokenConfig(&r, &c.token);
}

// A zeroed 6144-byte console-token work buffer from manager memory, freed on scope exit.
class WorkBuffer {
 public:
  // A failed allocation is not reported here but leaves get() returning null, so every owner
  // checks get() before the first exchange.
  WorkBuffer() : m_data(_tejQzManagerDefaultMallocImpl(TEJ_QZ_MGR_WORK_BUFFER_SIZE)) {
    if (m_data != nullptr) std::memset(m_data, 0, TEJ_QZ_MGR_WORK_BUFFER_SIZE);
  }
  ~WorkBuffer() { _tejQzManagerDefaultFreeImpl(m_data); }
  // Copying is ruled out because two owners would free the same block twice.
  WorkBuffer(const WorkBuffer&) = delete;
  WorkBuffer& operator=(const WorkBuffer&) = delete;
  void* get() const { return m_data; }

 private:
  void* m_data;
};

// A system client with its secret, wiped on scope exit.
struct SystemClient {
  TejQzClientId id;
  TejQzClientSecret secret;
  // False loads the shell client, true the auxiliary one. The secret must not be used when this
  // returns a negative code.
  int32_t load(bool auxiliary) { return setDakClientIdForSystem(&id, &secret, auxiliary); }
  ~SystemClient() { _tejQzManagerWipe(&secret, sizeof(secret)); }
};

// What the sign-in flows prepare before their first exchange: the shell scope list, the
// shell client, both configurations and the console-token work buffer.
struct SigninSetup {
  // The caller keeps the whole object alive until its last exchange, because the scope, secret and
  // buffer are passed on as plain pointers into it.
  char scope[TEJ_QZ_MGR_SCOPE_LIST_SIZE] = {};
  SystemClient shell;
  Configs configs;
  WorkBuffer buffer;
  int32_t load(TejQzManagerRequest& r) {
    // Each step runs only if the ones before it succeeded, so the first failure is the one
    // returned. The buffer was already allocated when the object was constructed; its outcome is
    // merely checked last.
    int32_t ret = tejQzManagerUtilGetDakScopeList(scope, sizeof(scope));
    if (ret >= 0) ret = shell.load(false);
    if (ret >= 0) ret = makeConfigs(r, configs);
    if (ret >= 0 && buffer.get() == nullptr) ret = TEJ_QZ_MGR_ERROR_NO_MEMORY;
    return ret;
  }
};

// The sign-in sequence after the SSO token: code, tokens and account data for the shell
// client, then (when asked) a refresh token for the auxiliary client.
int32_t signinTokens(TejQzManagerRequest& r, const Configs& c, const SystemClient& shell, const char* scope,
                     const TejQzSsoToken* sso, void* buffer, bool wantRefreshToken, Work& w) {
  // The code lives just between the two exchanges: the first obtains it and the second trades it
  // for tokens. Both use the same client and redirect URI, as an authorisation code is bound to
  // them.
  TejQzAuthorizationCode code{};
  int32_t ret = _getAuthorizationCode(&r, &c.core, sso, &shell.id, TEJ_QZ_MGR_SYSTEM_REDIRECT_URI, scope, &code,
                                      &w.error, buffer, 0, true);
  if (ret >= 0) {
    ret = _getToken(&r, &c.token, &shell.id, &shell.secret, &code, TEJ_QZ_MGR_SYSTEM_REDIRECT_URI, &w.access, &w.id,
                    &w.error, nullptr, nullptr);
  }
  // Placed outside the success branches so that the code is wiped after a failed exchange as well.
  _tejQzManagerWipe(&code, sizeof(code));
  // Needs the access token just written to w, so it cannot move ahead of _getToken.
  if (ret >= 0) ret = _getUserInfo(&r, &c.core, &w.access, &w.id, &w.fixed, &w.variable, &w.parental, &w.error);
  if (ret >= 0 && wantRefreshToken) {
    // Starts again from the SSO token, not from the code or access token above. If this step fails
    // the whole sequence reports failure, though the tokens and account data already in w remain
    // there.
    ret = _getRefreshToken(&r, &c.core, &c.token, sso, &w.refresh, &w.error, buffer, 0);
    if (ret >= 0) w.refreshSet = true;
  }
  return ret;
}

// Bind and ValidateCredential: the password grant for an SSO token, then the sign-in
// sequence; the account id of the signed-in account is handed out.
int32_t signinWithPassword(int32_t requestId, TejQzManagerCoreResultType type, const TejQzLoginId* loginId,
                           const TejQzPassword* password, uint64_t* accountIdOut, bool wantRefreshToken) {
  // The null checks are evaluated before the frame runs, so a missing pointer is refused without
  // marking the request as used.
  return runAttached(requestId, loginId != nullptr && password != nullptr && accountIdOut != nullptr, type,
                     [&](TejQzManagerRequest& r, Work& w) {
                       SigninSetup setup;
                       int32_t ret = setup.load(r);
                       if (ret < 0) return ret;
                       const Configs& c = setup.configs;
                       // The password is used in this one exchange; what follows works from the
                       // SSO token it yields.
                       ret = withAuthCoreRequest(&r, &c.core, &w.error,
                                                 [&](TejQzAuthCoreRequest* h, TejQzAuthCoreServerError* e) {
                                                   return tejQzAuthCoreAuthenticate(h, &setup.shell.id,
                                                                                    &setup.shell.secret, loginId,
                                                                                    password, &w.sso, e);
                                                 });
                       if (ret < 0) return ret;
                       // Set before the later steps so that the SSO token is marked in the result
                       // even if one of them fails.
                       w.ssoSet = true;
                       // Passes false even when a refresh token is wanted, because the account id
                       // has to be handed out first. That way a failing refresh-token step below
                       // still leaves the caller with the account id.
                       ret = signinTokens(r, c, setup.shell, setup.scope, &w.sso, setup.buffer.get(), false, w);
                       if (ret < 0) return ret;
                       // Takes the first eight bytes of the fixed account info, so that struct has
                       // to keep the account id at its start.
                       std::memcpy(accountIdOut, &w.fixed, sizeof(*accountIdOut));
                       if (!wantRefreshToken) return 0;
                       ret = _getRefreshToken(&r, &c.core, &c.token, &w.sso, &w.refresh, &w.error,
                                              setup.buffer.get(), 0);
                       if (ret >= 0) w.refreshSet = true;
                       return ret;
                     });
}

// The auxiliary client's refresh grant and the account data for the new tokens; a refresh
// token the server rotated is kept in the result (the old one no longer works).
int32_t refreshTokens(TejQzManagerRequest& r, const Configs& c, const TejQzAccessToken* refreshToken,
                      TejQzManagerCoreResult& res) {
  // The auxiliary client has its own scope list, separate from the one SigninSetup loads for the
  // shell client.
  char scope[TEJ_QZ_MGR_SCOPE_LIST_SIZE] = {};
  int32_t ret = tejQzManagerUtilGetDakOxaScopeList(scope, sizeof(scope));
  SystemClient oxa;
  // The refresh token was issued to the auxiliary client, so that client's credentials have to go
  // with it; the shell client's would not match.
  if (ret >= 0) ret = oxa.load(true);
  if (ret < 0) return ret;
  // Starts false so that the mark set in the result below is well defined even if the call fails
  // before reporting anything.
  bool rotated = false;
  ret = _getTokenByRefreshToken(&r, &c.token, &oxa.id, &oxa.secret, refreshToken, scope, res.AccessToken(),
                                res.IdToken(), &res.ServerError(), &rotated, res.RefreshToken());
  // Done before the error check, so a rotation reported together with a failure is still marked in
  // res, and it stays marked if fetching the account data fails afterwards.
  res.SetRefreshToken(rotated);
  if (ret < 0) return ret;
  return _getUserInfo(&r, &c.core, res.AccessToken(), res.IdToken(), res.FixedAccountInfo(),
                      res.VariableAccountInfo(), res.ParentalControlInfo(), &res.ServerError());
}

}  // namespace

int32_t tejQzManagerCoreBind(int32_t requestId, const TejQzBindingSessionId*, const TejQzLoginId* loginId,
                             const TejQzPassword* password, uint64_t* accountIdOut) {
  // With false the operation ends once the account id is handed out, without the extra exchange
  // for a refresh token.
  return signinWithPassword(requestId, TEJ_QZ_MGR_RESULT_BIND, loginId, password, accountIdOut, false);
}

int32_t tejQzManagerCoreValidateCredential(int32_t requestId, const TejQzLoginId* loginId,
                                           const TejQzPassword* password, uint64_t* accountIdOut) {
  return signinWithPassword(requestId, TEJ_QZ_MGR_RESULT_VALIDATE_CREDENTIAL, loginId, password, accountIdOut, true);
}

int32_t tejQzManagerCoreRefreshSsoToken(int32_t requestId, TejQzSsoToken* ssoToken) {
  // True marks the request as used, so a second refresh on the same request gets the
  // invalid-argument error.
  return runBare(requestId, ssoToken != nullptr, true, [&](TejQzManagerRequest& r) {
    SystemClient shell;
    int32_t ret = shell.load(false);
    TejQzAuthCoreConfig config;
    if (ret >= 0) ret = makeAuthCoreConfig(&r, &config);
    if (ret < 0) return ret;
    TejQzManagerServerError unused{};  // not kept by this operation
    return withAuthCoreRequest(&r, &config, &unused, [&](TejQzAuthCoreRequest* h, TejQzAuthCoreServerError* e) {
      // The caller's token is passed on non-const, as this operation has no result object to hold
      // one.
      return tejQzAuthCoreRefreshSsoToken(h, ssoToken, &shell.id, &shell.secret, e);
    });
  });
}

int32_t tejQzManagerCoreCheckSignin(int32_t requestId, const TejQzSsoToken* ssoToken, bool wantRefreshToken) {
  return runAttached(requestId, true, TEJ_QZ_MGR_RESULT_CHECK_SIGNIN, [&](TejQzManagerRequest& r, Work& w) {
    SigninSetup setup;
    int32_t ret = setup.load(r);
    if (ret < 0) return ret;
    // The SSO token comes from the caller and is not copied into w, so the result's own SSO token
    // and its mark stay as they were loaded.
    return signinTokens(r, setup.configs, setup.shell, setup.scope, ssoToken, setup.buffer.get(), wantRefreshToken,
                        w);
  });
}

int32_t tejQzManagerCoreUpdateAccessToken(int32_t requestId, const TejQzAccessToken* refreshToken) {
  return runOperation(requestId, refreshToken != nullptr, TEJ_QZ_MGR_RESULT_UPDATE_ACCESS_TOKEN,
                      [&](TejQzManagerRequest& r, TejQzManagerCoreResult& res) {
                        Configs c;
                        int32_t ret = makeConfigs(r, c);
                        // The refreshed tokens are written straight into res, without the Work
                        // copy that runAttached uses.
                        return ret < 0 ? ret : refreshTokens(r, c, refreshToken, res);
                      });
}

int32_t tejQzManagerCoreUpdateTicket(int32_t requestId, const TejQzAccessToken* accessToken) {
  return runOperation(requestId, accessToken != nullptr, TEJ_QZ_MGR_RESULT_UPDATE_TICKET,
                      [&](TejQzManagerRequest& r, TejQzManagerCoreResult& res) {
                        // The cast relies on the result type passed to runOperation above; the two
                        // have to be changed together. The same holds for the other casts of res
                        // below.
                        auto& ticket = static_cast<TejQzManagerCoreResultUpdateTicket&>(res).ticket;
                        TejQzAuthCoreConfig config;
                        int32_t ret = makeAuthCoreConfig(&r, &config);
                        if (ret < 0) return ret;
                        return _getTicket(&r, &config, accessToken, &ticket.length, ticket.data, &res.ServerError());
                      });
}

int32_t tejQzManagerCoreUpdateAccessTokenAndTicket(int32_t requestId, const TejQzAccessToken* refreshToken) {
  return runOperation(requestId, refreshToken != nullptr, TEJ_QZ_MGR_RESULT_UPDATE_ACCESS_TOKEN_AND_TICKET,
                      [&](TejQzManagerRequest& r, TejQzManagerCoreResult& res) {
                        auto& ticket = static_cast<TejQzManagerCoreResultUpdateAccessTokenAndTicket&>(res).ticket;
                        Configs c;
                        int32_t ret = makeConfigs(r, c);
                        // The ticket is requested with the access token this call has just put
                        // into res, so the refresh must come first. If the ticket then fails, the
                        // new tokens and any rotated refresh token are already in res.
                        if (ret >= 0) ret = refreshTokens(r, c, refreshToken, res);
                        if (ret < 0) return ret;
                        return _getTicket(&r, &c.core, res.AccessToken(), &ticket.length, ticket.data,
                                          &res.ServerError());
                      });
}

int32_t tejQzManagerCoreGetAuthorizationCode(int32_t requestId, const TejQzSsoToken* ssoToken,
                                             const TejQzClientId* clientId, const char* redirectUri,
                                             const char* scope, TejQzAuthorizationCode* out) {
  return runAttached(requestId, clientId != nullptr && out != nullptr, TEJ_QZ_MGR_RESULT_GET_AUTHORIZATION_CODE,
                     [&](TejQzManagerRequest& r, Work& w) {
                       TejQzAuthCoreConfig config;
                       int32_t ret = makeAuthCoreConfig(&r, &config);
                       if (ret >= 0) {
                         ret = _getAuthorizationCode(&r, &config, ssoToken, clientId, redirectUri, scope, &w.code,
                                                     &w.error, nullptr, 0, true);
                       }
                       // The caller's copy is written on success only; on failure *out keeps what
                       // it held before.
                       if (ret >= 0) *out = w.code;
                       return ret;
                     });
}

int32_t tejQzManagerCoreGetAuthorizationCodeRedirect(int32_t requestId, const TejQzSsoToken* ssoToken,
                                                     const TejQzClientId* clientId, const char* redirectUri,
                                                     const char* scope, const char* state) {
  return runOperation(
      requestId, clientId != nullptr && redirectUri != nullptr, TEJ_QZ_MGR_RESULT_GET_AUTHORIZATION_CODE_REDIRECT,
      [&](TejQzManagerRequest& r, TejQzManagerCoreResult& res) {
        auto& result = static_cast<TejQzManagerCoreResultGetAuthorizationCodeRedirect&>(res);
        WorkBuffer buffer;
        if (buffer.get() == nullptr) return TEJ_QZ_MGR_ERROR_NO_MEMORY;
        // Both lengths are bounded, and a null state counts as 0. A 30-character redirect URI with
        // a 10-character state gives 30 + 10 + 384 = 424 bytes; the largest possible value is 2049
        // + 1025 + 384 = 3458, so the cast cannot lose anything.
        const uint32_t capacity =
            (uint32_t)(strnlen(redirectUri, 2049) + (state != nullptr ? strnlen(state, 1025) : 0) + 384);
        // The buffer is stored in the result at once and is not freed on any path here, including
        // the error returns below.
        result.url = static_cast<char*>(_tejQzManagerDefaultMallocImpl(capacity));
        if (result.url == nullptr) return TEJ_QZ_MGR_ERROR_NO_MEMORY;
        std::memset(result.url, 0, capacity);
        result.urlCapacity = capacity;
        TejQzAuthCoreConfig config;
        int32_t ret = makeAuthCoreConfig(&r, &config);
        if (ret < 0) return ret;
        ret = withAuthCoreRequest(&r, &config, &res.ServerError(),
                                  [&](TejQzAuthCoreRequest* h, TejQzAuthCoreServerError* e) {
                                    return tejQzAuthCoreAuthorizeRedirect(
                                        h, ssoToken, clientId, redirectUri,
                                        scope != nullptr && scope[0] != '\0' ? scope : nullptr,
                                        state != nullptr && state[0] != '\0' ? state : nullptr, buffer.get(), 0,
                                        capacity, result.url, e);
                                  });
        if (ret >= 0 && result.url == nullptr) return TEJ_QZ_MGR_ERROR_UNSUPPORTED;
        return ret;
      });
}

int32_t tejQzManagerCoreGetAppAccessToken(int32_t requestId, const TejQzSsoToken* ssoToken, const char* redirectUri,
                                          const char* scope) {
  return runOperation(requestId, true, TEJ_QZ_MGR_RESULT_GET_APP_ACCESS_TOKEN,
                      [&](TejQzManagerRequest& r, TejQzManagerCoreResult& res) {
                        SystemClient shell;
                        int32_t ret = shell.load(false);
                        Configs c;
                        if (ret >= 0) ret = makeConfigs(r, c);
                        // Declared ahead of the exchanges, and errors are carried in ret instead
                        // of returned early, so every path reaches the wipe at the end.
                        TejQzAuthorizationCode code{};
                        if (ret >= 0) {
                          ret = _getAuthorizationCode(&r, &c.core, ssoToken, &shell.id, redirectUri, scope, &code,
                                                      &res.ServerError(), nullptr, 0, true);
                        }
                        if (ret >= 0) {
                          // Repeats the redirect URI given when the code was requested; the two
                          // have to stay the same for the code to be accepted.
                          ret = _getToken(&r, &c.token, &shell.id, &shell.secret, &code, redirectUri,
                                          res.AccessToken(), res.IdToken(), &res.ServerError(), nullptr, nullptr);
                        }
                        _tejQzManagerWipe(&code, sizeof(code));
                        return ret;
                      });
}

int32_t tejQzManagerCoreGetAppAccessTokenByClientId(int32_t requestId, const TejQzSsoToken* ssoToken,
                                                    const TejQzClientId* clientId, const char* redirectUri,
                                                    const char* scope) {
  // The used flag is left out, so this can be called repeatedly on one request, for instance for
  // several clients.
  return runBare(requestId, true, false, [&](TejQzManagerRequest& r) {
    // Tokens are gathered in locals because this frame has no result object. Nothing in the lambda
    // returns before the wipes, and a new step should likewise report its failure through ret.
    TejQzAccessToken access{};
    TejQzIdToken idToken{};
    TejQzIdToken* id = &idToken;
    TejQzManagerServerError error{};
    TejQzClientSecret secret{};
    // The secret is looked up for the caller's client rather than loaded as a system client, so no
    // destructor clears it and it needs its own wipe below.
    int32_t ret = searchClientSecret(clientId, &secret);
    Configs c;
    if (ret >= 0) ret = makeConfigs(r, c);
    TejQzAuthorizationCode code{};
    if (ret >= 0) {
      ret = _getAuthorizationCode(&r, &c.core, ssoToken, clientId, redirectUri, scope, &code, &error, nullptr, 0,
                                  true);
    }
    if (ret >= 0) {
      ret = _getToken(&r, &c.token, clientId, &secret, &code, redirectUri, &access, id, &error, nullptr, nullptr);
    }
    // The tokens go to the request's login-request result; a request without one drops
    // them and the operation still succeeds.
    if (ret >= 0) (void)_tejQzManagerRequestSetAccessToken(r.requestId, &access, id);
    // The wipes follow the hand-over to the request, which still needs the tokens intact.
    _tejQzManagerWipe(&secret, sizeof(secret));
    _tejQzManagerWipe(&code, sizeof(code));
    _tejQzManagerWipe(&access, sizeof(access));
    _tejQzManagerWipe(id, sizeof(*id));
    return ret;
  });
}
