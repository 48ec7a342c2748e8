// The manager's C layer: the request table, the layer's life cycle, request functions and
// the readers that copy an operation's outcome out of its request.
#pragma once
#include <cstdint>

#include "qz_manager/core_result.h"
#include "qz_manager/request.h"

extern "C" {

// Ids lie between 0x10000000 and 0x1FFFFFFF, both included, which gives 268,435,456 values. All
// are positive as int32_t, whereas a code such as 0x80559b02 is negative, so one return value can
// carry either an id or an error.
inline constexpr int32_t TEJ_QZ_MGR_REQUEST_ID_HEAD = 0x10000000;
inline constexpr int32_t TEJ_QZ_MGR_REQUEST_ID_LAST = 0x1FFFFFFF;

// Request table.
int32_t _tejQzManagerInitRequestList();
int32_t _tejQzManagerTermRequestList();
int32_t _tejQzManagerAbortRequestList();
// Serves both public creators: the plain one takes no user, the login one passes a local user id,
// and loginRequest tells the two kinds apart.
int32_t _tejQzManagerCreateRequest(int32_t localUserId, int32_t loginRequest);
int32_t _tejQzManagerDeleteRequest(int32_t requestId);
// Takes the code together with the result object that holds the records. The next function takes a
// code alone, for outcomes that have no records to hand over.
int32_t _tejQzManagerRequestSetResult(int32_t requestId, int32_t code, TejQzManagerCoreResult* result);
int32_t _tejQzManagerRequestSetResultCode(int32_t requestId, int32_t code);
// The operation's code comes back through out, so a failed operation and a failed call remain
// distinguishable.
int32_t _tejQzManagerRequestGetResultCode(int32_t requestId, int32_t* out);
int32_t _tejQzManagerRequestSetReturnCache(int32_t requestId, int32_t flag);
int32_t _tejQzManagerRequestIsReturnCache(int32_t requestId, int32_t* out);
// Context first, template second; both are plain integers, so the compiler cannot notice a swap.
int32_t _tejQzManagerRequestSetHttpCtxId(int32_t requestId, int32_t contextId, int32_t templateId);
int32_t _tejQzManagerRequestSetTimeout(int32_t requestId, int32_t resolveRetry, uint32_t resolveTimeout,
                                       uint32_t connectTimeout, uint32_t sendTimeout, uint32_t recvTimeout);
int32_t _tejQzManagerRequestSetLocalUserId(int32_t requestId, int32_t userId);
int32_t _tejQzManagerRequestGetLocalUserId(int32_t requestId, int32_t* out);
// The table sees the session as an untyped pointer. Whoever reads it back must cast to the very
// type that was stored.
int32_t _tejQzManagerRequestSetSession(int32_t requestId, void* session);
int32_t _tejQzManagerRequestGetSession(int32_t requestId, void** out);
// One slot per request: the clearing call names the request and no particular id.
int32_t _tejQzManagerRequestSetCommunityBasicId(int32_t requestId, int32_t id);
int32_t _tejQzManagerRequestClearCommunityBasicId(int32_t requestId);
// Despite the name, this takes a pointer and not a number. Clear it before the token request is
// destroyed, or an abort could reach an object that is gone. The same holds for the authorization
// request below.
int32_t _tejQzManagerRequestSetQzAuthTokenReqId(int32_t requestId, TejQzAuthTokenRequest* request);
int32_t _tejQzManagerRequestClearQzAuthTokenReqId(int32_t requestId);
int32_t _tejQzManagerRequestSetQzAuthCoreReqId(int32_t requestId, TejQzAuthCoreRequest* request);
int32_t _tejQzManagerRequestClearQzAuthCoreReqId(int32_t requestId);

// Life cycle and requests.
int32_t tejQzManagerCoreInit();
int32_t tejQzManagerCoreTerm();
int32_t tejQzManagerCoreCreateRequest();
// Unlike a plain request, a login request is tied to a local user from the start. Result type 17
// is the one shaped to carry data through a whole sign-in sequence.
int32_t tejQzManagerCoreCreateLoginRequest(int32_t localUserId);
int32_t tejQzManagerCoreDeleteRequest(int32_t requestId);
// Has to come from a different thread than the one running the operation, since that one is busy
// until the operation returns.
int32_t tejQzManagerCoreAbortRequest(int32_t requestId);
int32_t tejQzManagerCoreSetTimeout(int32_t requestId, int32_t resolveRetry, uint32_t resolveTimeout,
                                   uint32_t connectTimeout, uint32_t sendTimeout, uint32_t recvTimeout);
int32_t tejQzManagerCoreSetResultCode(int32_t requestId, int32_t code);
int32_t tejQzManagerCoreGetResultCode(int32_t requestId, int32_t* out);
// The answer is the return value itself; there is no output pointer as in the type query below.
int32_t tejQzManagerCoreRequestIsSetResult(int32_t requestId);
// The type names the class of the stored result and so the reader to use: 4, for example, belongs
// to tejQzManagerCoreUpdateTicketGetResult.
int32_t tejQzManagerCoreRequestGetResultType(int32_t requestId, TejQzManagerCoreResultType* out);
int32_t tejQzManagerCoreRequestIsUsed(int32_t requestId);
int32_t tejQzManagerCoreRequestClearUsedFlag(int32_t requestId);
// After a failed operation the result readers copy nothing but the code, so the server's own error
// details have to be fetched here.
int32_t tejQzManagerCoreGetServerError(int32_t requestId, TejQzManagerServerError* out);

// Result readers. A negative operation code is reported through code and nothing else is
// copied; every output pointer may be null.
int32_t tejQzManagerCoreBindGetResult(int32_t requestId, int32_t* code, TejQzSsoToken* sso, TejQzAccessToken* token,
                                      TejQzIdToken* idToken, TejQzFixedAccountInfo* fixed,
                                      TejQzVariableAccountInfo* variable, TejQzParentalControlInfo* parental);
// Look at refreshTokenSet before using refreshToken: the operation can succeed without the server
// having supplied one.
int32_t tejQzManagerCoreValidateCredentialGetResult(int32_t requestId, int32_t* code, TejQzSsoToken* sso,
                                                    TejQzAccessToken* token, TejQzIdToken* idToken,
                                                    TejQzFixedAccountInfo* fixed, TejQzVariableAccountInfo* variable,
                                                    TejQzParentalControlInfo* parental, bool* refreshTokenSet,
                                                    TejQzAccessToken* refreshToken);
// Same outputs as the credential reader, matching the result classes, where the QR code type
// derives from the credential type.
int32_t tejQzManagerCoreValidateQrCodeSessionGetResult(int32_t requestId, int32_t* code, TejQzSsoToken* sso,
                                                       TejQzAccessToken* token, TejQzIdToken* idToken,
                                                       TejQzFixedAccountInfo* fixed,
                                                       TejQzVariableAccountInfo* variable,
                                                       TejQzParentalControlInfo* parental, bool* refreshTokenSet,
                                                       TejQzAccessToken* refreshToken);
// There is no SSO token output: the caller passed that token in when starting the check, and the
// result class has no record for it.
int32_t tejQzManagerCoreCheckSigninGetResult(int32_t requestId, int32_t* code, TejQzAccessToken* token,
                                             TejQzIdToken* idToken, TejQzFixedAccountInfo* fixed,
                                             TejQzVariableAccountInfo* variable, TejQzParentalControlInfo* parental,
                                             bool* refreshTokenSet, TejQzAccessToken* refreshToken);
int32_t tejQzManagerCoreUpdateAccessTokenResult(int32_t requestId, int32_t* code, TejQzAccessToken* token,
                                                TejQzIdToken* idToken, TejQzFixedAccountInfo* fixed,
                                                TejQzVariableAccountInfo* variable,
                                                TejQzParentalControlInfo* parental, bool* refreshTokenSet,
                                                TejQzAccessToken* refreshToken);
// buffer is a char pointer but the ticket is binary, so rely on ticketLength and not on a
// terminator. A buffer of TEJ_QZ_MGR_TICKET_MAX bytes, 1536, has room for the largest ticket a
// result can store.
int32_t tejQzManagerCoreUpdateTicketGetResult(int32_t requestId, int32_t* code, uint32_t bufferSize,
                                              uint32_t* ticketLength, char* buffer);
// Combines the token outputs with the ticket outputs of the two single readers. A refresh token
// kept in this result has no output here; it is reachable through the result's RefreshToken().
int32_t tejQzManagerCoreUpdateAccessTokenAndTicketGetResult(int32_t requestId, int32_t* code,
                                                            TejQzAccessToken* token, TejQzIdToken* idToken,
                                                            TejQzFixedAccountInfo* fixed,
                                                            TejQzVariableAccountInfo* variable,
                                                            TejQzParentalControlInfo* parental, uint32_t bufferSize,
                                                            uint32_t* ticketLength, char* buffer);
int32_t tejQzManagerCoreGetAuthorizationCodeGetResult(int32_t requestId, int32_t* code, TejQzAuthorizationCode* out);
// Returns no length, so the caller gets the URL as text and has to supply a large enough buffer.
int32_t tejQzManagerCoreGetAuthorizationCodeRedirectGetResult(int32_t requestId, int32_t* code, uint32_t bufferSize,
                                                              char* buffer);
int32_t tejQzManagerCoreGetAppAccessTokenGetResult(int32_t requestId, int32_t* code, TejQzAccessToken* token,
                                                   TejQzIdToken* idToken);
int32_t tejQzManagerCoreGetTitleTokenGetResult(int32_t requestId, int32_t* code, TejQzTitleToken* out);
int32_t tejQzManagerCoreCheckSystemUpdateGetResult(int32_t requestId, int32_t* code, bool* required,
                                                   TejQzManagerSystemUpdateLevel* level);
int32_t tejQzManagerCoreCheckTitlePatchGetResult(int32_t requestId, int32_t* code, bool* flag1, bool* flag2);
// The code is the whole outcome: this result class adds no fields to the base.
int32_t tejQzManagerCorePfAuthGetResult(int32_t requestId, int32_t* code);

}  // extern "C"

// Operations without a token exchange and the system software update check.
extern "C" {
int32_t tejQzManagerCoreValidateQrCodeSession(int32_t requestId, const TejQzQrCodeSession* session,
                                              uint64_t* accountIdOut);
int32_t tejQzManagerCoreGetTitleToken(int32_t requestId, const TejQzOnlineId* onlineId, const TejQzTitleId* titleId,
                                      int32_t value, const TejQzAccessToken* accessToken, TejQzTitleToken* out);
// level is what the caller asks about and levelOut is what was found; 6 there means no update.
int32_t tejQzManagerCoreCheckSystemUpdate(int32_t requestId, TejQzManagerSystemUpdateLevel level,
                                          const char* titleId, bool failIfRequired, bool* requiredOut,
                                          TejQzManagerSystemUpdateLevel* levelOut);
int32_t tejQzManagerCoreCheckTitlePatch(int32_t requestId, const char* text1, const char* text2, const char* text3,
                                        bool flag, bool* out1, bool* out2);
int32_t tejQzManagerCorePfAuth(int32_t requestId, int32_t value);
}

// Network operations. Each runs synchronously on the calling thread (a manager worker),
// stores its code in the request and returns it; an abort from another thread ends it
// early with 0x80559b02. Outcomes are read back with the readers above.
extern "C" {
// Differs from tejQzManagerCoreValidateCredential by the binding session id, and its result has no
// place for a refresh token.
int32_t tejQzManagerCoreBind(int32_t requestId, const TejQzBindingSessionId* sessionId, const TejQzLoginId* loginId,
                             const TejQzPassword* password, uint64_t* accountIdOut);
int32_t tejQzManagerCoreValidateCredential(int32_t requestId, const TejQzLoginId* loginId,
                                           const TejQzPassword* password, uint64_t* accountIdOut);
// ssoToken is both input and output. No result type or reader exists for this operation, so the
// caller's record is where the new token is found.
int32_t tejQzManagerCoreRefreshSsoToken(int32_t requestId, TejQzSsoToken* ssoToken);
// wantRefreshToken is a request and no promise; the reader's refreshTokenSet tells whether a token
// came.
int32_t tejQzManagerCoreCheckSignin(int32_t requestId, const TejQzSsoToken* ssoToken, bool wantRefreshToken);
// Refresh tokens and access tokens share the type TejQzAccessToken, so passing the wrong one
// compiles. This call and the combined one below need the refresh token, while
// tejQzManagerCoreUpdateTicket needs the access token.
int32_t tejQzManagerCoreUpdateAccessToken(int32_t requestId, const TejQzAccessToken* refreshToken);
int32_t tejQzManagerCoreUpdateTicket(int32_t requestId, const TejQzAccessToken* accessToken);
int32_t tejQzManagerCoreUpdateAccessTokenAndTicket(int32_t requestId, const TejQzAccessToken* refreshToken);
int32_t tejQzManagerCoreGetAuthorizationCode(int32_t requestId, const TejQzSsoToken* ssoToken,
                                             const TejQzClientId* clientId, const char* redirectUri,
                                             const char* scope, TejQzAuthorizationCode* out);
// Without an output parameter, the URL can be had just through its reader. The result owns that
// text, so copy it out before the request is deleted.
int32_t tejQzManagerCoreGetAuthorizationCodeRedirect(int32_t requestId, const TejQzSsoToken* ssoToken,
                                                     const TejQzClientId* clientId, const char* redirectUri,
                                                     const char* scope, const char* state);
// Here the caller names no client id; the next function takes one explicitly. The outcome of
// either is an app access token with its ID token.
int32_t tejQzManagerCoreGetAppAccessToken(int32_t requestId, const TejQzSsoToken* ssoToken, const char* redirectUri,
                                          const char* scope);
int32_t tejQzManagerCoreGetAppAccessTokenByClientId(int32_t requestId, const TejQzSsoToken* ssoToken,
                                                    const TejQzClientId* clientId, const char* redirectUri,
                                                    const char* scope);
}
