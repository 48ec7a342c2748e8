// The account manager's internal interface (the tejQzManagerInt functions, each
// forwarding to the shell-facing tejQzManagerDak function of the same name), its shared
// records, the id and JID conversions and the OAuth scope lists.
#pragma once
#include <cstddef>
#include <cstdint>

#include "qz_manager/records.h"

extern "C" {

// Differs from UserContext's internal state numbers, so values have to pass through
// convQzSigninState and never be cast: internally 0 is NOT_SIGN_UP and 1 is already a signed-out
// state, while here 1 means not signed up.
typedef int32_t TejQzSigninState;        // 1 not signed up, 2 signed out, 3 signed in
// Splits the signed-in case in two, so 3 means active here but plain signed in for
// TejQzSigninState. Both names are the same int32_t to the compiler, which will not catch one
// being stored as the other; a background user's 4 has no meaning as a TejQzSigninState.
typedef int32_t TejQzActiveSigninState;  // 1 not signed up, 2 signed out, 3 active, 4 background
// The values 1 and 2 mean the same in both state types, so only the two signed-in variants get
// ACTIVE_SIGNIN names.
enum {
  TEJ_QZ_SIGNIN_STATE_NOT_SIGNED_UP = 1,
  TEJ_QZ_SIGNIN_STATE_SIGNED_OUT = 2,
  TEJ_QZ_SIGNIN_STATE_SIGNED_IN = 3,
  TEJ_QZ_ACTIVE_SIGNIN_STATE_ACTIVE = 3,
  TEJ_QZ_ACTIVE_SIGNIN_STATE_BACKGROUND = 4,
};

// Fixed 64-byte layout without hidden padding. TejQzId takes 36 bytes, reserved0 fills 36 to 39 so
// that the 8-byte accountId lands on 40, and reserved1 rounds the end from 60 up to 64. List
// callers step through arrays of it, so a size change breaks them.
struct TejQzManagerUserInfo {
  TejQzId qzId;  // the online id is its first 20 bytes
  uint8_t reserved0[4];
  uint64_t accountId;                        // byte 40
  TejQzActiveSigninState activeSigninState;  // byte 48
  int32_t userId;                            // byte 52
  int32_t loggedIn;                          // byte 56
  uint8_t reserved1[4];
};
static_assert(sizeof(TejQzManagerUserInfo) == 64);

// The manager's copy of an authorization-client server error.
struct TejQzManagerServerError {
  // Three words take 12 bytes, the two texts 129 + 33 = 162, and the padding 2, which gives the
  // asserted 176. Each text array has one byte more than its character limit for the NUL.
  int32_t failed;        // 1 when the server answered with an error
  int32_t statusCode;    // HTTP status
  int32_t serverCode;    // the numeric error code of the reply
  char description[129];  // at most 128 characters
  char messageKey[33];    // the error name, at most 32 characters
  uint8_t padding[2];
};
static_assert(sizeof(TejQzManagerServerError) == 176);

// Internal interface.
int32_t tejQzManagerIntGetOnlineId(int32_t userId, TejQzOnlineId* out);
// The 36-byte id contains the online id in its first 20 bytes, so a caller that has this result
// needs no separate online-id query.
int32_t tejQzManagerIntGetQzId(int32_t userId, TejQzId* out);
int32_t tejQzManagerIntGetAccountCountry(const TejQzOnlineId* onlineId, TejQzCountryCode* out);
int32_t tejQzManagerIntGetAccountDateOfBirth(const TejQzOnlineId* onlineId, TejQzDateOfBirth* out);
// The answer goes to a single byte through out; the return value carries only the status and has
// to be checked first.
int32_t tejQzManagerIntIsSubAccount(const TejQzOnlineId* onlineId, uint8_t* out);
int32_t tejQzManagerIntIsSubAccountByUserId(int32_t userId, uint8_t* out);
int32_t tejQzManagerIntOnlineId2QzId(const TejQzOnlineId* onlineId, TejQzId* out);
int32_t tejQzManagerIntGetUserInfo(const TejQzOnlineId* onlineId, TejQzManagerUserInfo* out);
int32_t tejQzManagerIntGetUserState(const TejQzOnlineId* onlineId, TejQzActiveSigninState* out);
int32_t tejQzManagerIntGetUserNum(int32_t filter, int32_t* count);
int32_t tejQzManagerIntGetUserList(int32_t filter, TejQzManagerUserInfo* list, int32_t max, int32_t* count);
int32_t tejQzManagerIntGetAccountId(const TejQzOnlineId* onlineId, uint64_t* out);
// Unlike the numeric account id, this one is text of up to 64 characters in a 65-byte record, and
// an account may have none, in which case the stored text is empty.
int32_t tejQzManagerIntGetMAccountId(const TejQzOnlineId* onlineId, TejQzMAccountId* out);
// The NB calls take no request id, so there is nothing to abort or give timeouts to; the user
// context's NB getters answer from its cache. The request-based call further down is the one tied
// to a request.
int32_t tejQzManagerIntGetDakTokenNB(const TejQzOnlineId* onlineId, TejQzAccessToken* token, TejQzIdToken* idToken);
// The length here is 32 bits wide while the user context's ticket getter writes a size_t. A layer
// between them needs a local size_t and a conversion; casting the pointer would write 8 bytes into
// a 4-byte variable on a 64-bit target.
int32_t tejQzManagerIntGetTicketNB(const TejQzId* qzId, void* buffer, uint32_t* length);
int32_t tejQzManagerIntOnlineId2UserId(const TejQzOnlineId* onlineId, int32_t* userId);
int32_t tejQzManagerIntQzId2UserId(const TejQzId* qzId, int32_t* userId);
int32_t tejQzManagerIntAccountId2UserId(const uint64_t* accountId, int32_t* userId);
int32_t tejQzManagerIntMAccountId2UserId(const TejQzMAccountId* mAccountId, int32_t* userId);
int32_t tejQzManagerIntGetSigninState(int32_t userId, TejQzSigninState* out);
int32_t tejQzManagerIntGetActiveSigninState(int32_t userId, TejQzActiveSigninState* out);
// No buffer size is passed, so the caller has to provide for the longest name: TejQzManagerQzEnv
// allows 16 characters and a NUL, 17 bytes.
int32_t tejQzManagerIntGetQzEnv(char* envName);
int32_t tejQzManagerIntGetAccountQzEnv(int32_t userId, TejQzManagerQzEnv* out);
int32_t tejQzManagerIntSignout(int32_t userId);
// There is no out parameter, so the new request's id can only come back as the return value; the
// request calls below take that id first.
int32_t tejQzManagerIntCreateRequest();
int32_t tejQzManagerIntDeleteRequest(int32_t requestId);
int32_t tejQzManagerIntAbortRequest(int32_t requestId);
int32_t tejQzManagerIntGetServerError(int32_t requestId, TejQzManagerServerError* out);
// Acts on the used mark that the request record keeps beside its aborted and cancelled marks.
int32_t tejQzManagerIntClearUsedFlag(int32_t requestId);
// The values come in the same order as the request record's fields, resolveRetry to recvTimeout.
// The last four share one type, so swapped arguments compile without a warning.
int32_t tejQzManagerIntSetTimeout(int32_t requestId, int32_t resolveRetry, uint32_t resolveTimeout,
                                  uint32_t connectTimeout, uint32_t sendTimeout, uint32_t recvTimeout);
// Fills two records of very different size, 264 bytes for the access token and 1552 for the id
// token; both hold credentials, so copies should be wiped with _tejQzManagerWipeRecord after use.
int32_t tejQzManagerIntGetDakToken(int32_t requestId, const TejQzOnlineId* onlineId, TejQzAccessToken* token,
                                   TejQzIdToken* idToken);
int32_t tejQzManagerIntUpdateDakToken(int32_t requestId, const TejQzOnlineId* onlineId, TejQzAccessToken* token,
                                      TejQzIdToken* idToken);
int32_t tejQzManagerIntGetWebAppToken(int32_t requestId, const TejQzOnlineId* onlineId, TejQzAccessToken* token,
                                      TejQzIdToken* idToken);
int32_t tejQzManagerIntGetTicket(int32_t requestId, const TejQzId* qzId, void* buffer, uint32_t* length);
int32_t tejQzManagerIntGetAuthorizationCode(int32_t requestId, const TejQzOnlineId* onlineId,
                                            const TejQzClientId* clientId, const char* text1, const char* text2,
                                            TejQzAuthorizationCode* out);
int32_t tejQzManagerIntGetAccountLanguage(int32_t requestId, const TejQzOnlineId* onlineId, char* language);
// The age has its own out parameter because TejQzParentalControlInfo holds just the three
// restriction bytes; the manager stores the age in TejQzVariableAccountInfo.
int32_t tejQzManagerIntGetParentalControlInfo(int32_t requestId, const TejQzOnlineId* onlineId, int8_t* age,
                                              TejQzParentalControlInfo* out);
// This call and the two after it have no tejQzManagerDak function of the same name among the
// declarations below.
int32_t tejQzManagerIntStartSystemMode();
int32_t tejQzManagerIntIsSystem();
// The count is in records of 8 bytes, not in bytes. A record's country code is two characters with
// no NUL, so it must be compared by length and not as a C string.
int32_t _tejQzManagerIntSetContentRestriction(int32_t flag, size_t count, const TejQzAgeRestriction* records);

// The shell-facing functions the internal interface forwards to (the manager's C layer).
int32_t tejQzManagerDakGetOnlineId(int32_t userId, TejQzOnlineId* out);
// These names have C linkage and carry no parameter types, so a definition that does not include
// this header would still link with a different signature. Change a signature here together with
// its tejQzManagerInt twin.
int32_t tejQzManagerDakGetQzId(int32_t userId, TejQzId* out);
int32_t tejQzManagerDakGetAccountCountry(const TejQzOnlineId* onlineId, TejQzCountryCode* out);
int32_t tejQzManagerDakGetAccountDateOfBirth(const TejQzOnlineId* onlineId, TejQzDateOfBirth* out);
int32_t tejQzManagerDakIsSubAccount(const TejQzOnlineId* onlineId, uint8_t* out);
int32_t tejQzManagerDakIsSubAccountByUserId(int32_t userId, uint8_t* out);
int32_t tejQzManagerDakOnlineId2QzId(const TejQzOnlineId* onlineId, TejQzId* out);
int32_t tejQzManagerDakGetUserInfo(const TejQzOnlineId* onlineId, TejQzManagerUserInfo* out);
int32_t tejQzManagerDakGetUserState(const TejQzOnlineId* onlineId, TejQzActiveSigninState* out);
int32_t tejQzManagerDakGetUserNum(int32_t filter, int32_t* count);
int32_t tejQzManagerDakGetUserList(int32_t filter, TejQzManagerUserInfo* list, int32_t max, int32_t* count);
int32_t tejQzManagerDakGetAccountId(const TejQzOnlineId* onlineId, uint64_t* out);
int32_t tejQzManagerDakGetMAccountId(const TejQzOnlineId* onlineId, TejQzMAccountId* out);
int32_t tejQzManagerDakGetDakTokenNB(const TejQzOnlineId* onlineId, TejQzAccessToken* token, TejQzIdToken* idToken);
int32_t tejQzManagerDakGetTicketNB(const TejQzId* qzId, void* buffer, uint32_t* length);
int32_t tejQzManagerDakOnlineId2UserId(const TejQzOnlineId* onlineId, int32_t* userId);
int32_t tejQzManagerDakQzId2UserId(const TejQzId* qzId, int32_t* userId);
int32_t tejQzManagerDakAccountId2UserId(const uint64_t* accountId, int32_t* userId);
int32_t tejQzManagerDakMAccountId2UserId(const TejQzMAccountId* mAccountId, int32_t* userId);
int32_t tejQzManagerDakGetSigninState(int32_t userId, TejQzSigninState* out);
int32_t tejQzManagerDakGetActiveSigninState(int32_t userId, TejQzActiveSigninState* out);
int32_t tejQzManagerDakGetQzEnv(char* envName);
int32_t tejQzManagerDakGetAccountQzEnv(int32_t userId, TejQzManagerQzEnv* out);
int32_t tejQzManagerDakSignout(int32_t userId);
int32_t tejQzManagerDakCreateRequest();
int32_t tejQzManagerDakDeleteRequest(int32_t requestId);
int32_t tejQzManagerDakAbortRequest(int32_t requestId);
int32_t tejQzManagerDakGetServerError(int32_t requestId, TejQzManagerServerError* out);
int32_t tejQzManagerDakClearUsedFlag(int32_t requestId);
int32_t tejQzManagerDakSetTimeout(int32_t requestId, int32_t resolveRetry, uint32_t resolveTimeout,
                                  uint32_t connectTimeout, uint32_t sendTimeout, uint32_t recvTimeout);
int32_t tejQzManagerDakGetDakToken(int32_t requestId, const TejQzOnlineId* onlineId, TejQzAccessToken* token,
                                   TejQzIdToken* idToken);
int32_t tejQzManagerDakUpdateDakToken(int32_t requestId, const TejQzOnlineId* onlineId, TejQzAccessToken* token,
                                      TejQzIdToken* idToken);
int32_t tejQzManagerDakGetWebAppToken(int32_t requestId, const TejQzOnlineId* onlineId, TejQzAccessToken* token,
                                      TejQzIdToken* idToken);
int32_t tejQzManagerDakGetTicket(int32_t requestId, const TejQzId* qzId, void* buffer, uint32_t* length);
int32_t tejQzManagerDakGetAuthorizationCode(int32_t requestId, const TejQzOnlineId* onlineId,
                                            const TejQzClientId* clientId, const char* text1, const char* text2,
                                            TejQzAuthorizationCode* out);
int32_t tejQzManagerDakGetAccountLanguage(int32_t requestId, const TejQzOnlineId* onlineId, char* language);
int32_t tejQzManagerDakGetParentalControlInfo(int32_t requestId, const TejQzOnlineId* onlineId, int8_t* age,
                                              TejQzParentalControlInfo* out);

// Hands the token-fetch functions of this interface to the network-platform library
// (its online-id query and access-token fetch); the manager does it when it starts.
void tejQzManagerIntInstallPlatformCalls();

// Ids and JIDs, scope lists, system messages.
int32_t tejQzManagerUtilConvertQzIdToJid(const TejQzId* qzId, char* buffer, size_t size);
// The text comes without a length and so must end in a NUL; the output needs no size because
// TejQzId is a fixed record.
int32_t tejQzManagerUtilConvertJidToQzId(const char* jid, TejQzId* out);
// With no named parameter the call accepts any arguments, and their types are not checked.
int32_t tejQzManagerUtilSystemMessage(...);
int32_t tejQzManagerUtilSystemMessageWithUserId(...);
int32_t tejQzManagerUtilGetDakScopeList(char* buffer, size_t size);
// Separate from the list above, with the same buffer and size contract; size counts the whole
// buffer in bytes.
int32_t tejQzManagerUtilGetDakOxaScopeList(char* buffer, size_t size);

}  // extern "C"
