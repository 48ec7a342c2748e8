// The internal interface: each function forwards its arguments unchanged to the
// shell-facing manager function of the same name and returns its result.
#include "qz_manager/manager_int.h"

#include "qzext/manager_calls.h"

extern "C" {

// Gives callers a second set of entry points to the account manager, each one a single call with
// no check, lock or state of its own. Error codes and output values are therefore exactly those of
// the function called. Lookups are keyed by user id, online id, account id or a similar key, while
// the request operations take the id of a request that a caller creates, may abort and deletes
// again. The last function puts five of these entry points into a table and hands it over, so that
// other code can reach them through pointers.
int32_t tejQzManagerIntGetOnlineId(int32_t userId, TejQzOnlineId* out) { return tejQzManagerDakGetOnlineId(userId, out); }
int32_t tejQzManagerIntGetQzId(int32_t userId, TejQzId* out) { return tejQzManagerDakGetQzId(userId, out); }
int32_t tejQzManagerIntGetAccountCountry(const TejQzOnlineId* onlineId, TejQzCountryCode* out) { return tejQzManagerDakGetAccountCountry(onlineId, out); }
int32_t tejQzManagerIntGetAccountDateOfBirth(const TejQzOnlineId* onlineId, TejQzDateOfBirth* out) { return tejQzManagerDakGetAccountDateOfBirth(onlineId, out); }
int32_t tejQzManagerIntIsSubAccount(const TejQzOnlineId* onlineId, uint8_t* out) { return tejQzManagerDakIsSubAccount(onlineId, out); }
int32_t tejQzManagerIntIsSubAccountByUserId(int32_t userId, uint8_t* out) { return tejQzManagerDakIsSubAccountByUserId(userId, out); }
int32_t tejQzManagerIntOnlineId2QzId(const TejQzOnlineId* onlineId, TejQzId* out) { return tejQzManagerDakOnlineId2QzId(onlineId, out); }
int32_t tejQzManagerIntGetUserInfo(const TejQzOnlineId* onlineId, TejQzManagerUserInfo* out) { return tejQzManagerDakGetUserInfo(onlineId, out); }
int32_t tejQzManagerIntGetUserState(const TejQzOnlineId* onlineId, TejQzActiveSigninState* out) { return tejQzManagerDakGetUserState(onlineId, out); }
int32_t tejQzManagerIntGetUserNum(int32_t filter, int32_t* count) { return tejQzManagerDakGetUserNum(filter, count); }
// The list capacity max and the result pointer count travel separately. Both are passed on
// untouched, so no clamping of max against the list happens at this level.
int32_t tejQzManagerIntGetUserList(int32_t filter, TejQzManagerUserInfo* list, int32_t max, int32_t* count) { return tejQzManagerDakGetUserList(filter, list, max, count); }
int32_t tejQzManagerIntGetAccountId(const TejQzOnlineId* onlineId, uint64_t* out) { return tejQzManagerDakGetAccountId(onlineId, out); }
int32_t tejQzManagerIntGetMAccountId(const TejQzOnlineId* onlineId, TejQzMAccountId* out) { return tejQzManagerDakGetMAccountId(onlineId, out); }
// Takes no request id, unlike tejQzManagerIntGetDakToken, so a caller has no handle here to abort
// or to set timeouts on.
int32_t tejQzManagerIntGetDakTokenNB(const TejQzOnlineId* onlineId, TejQzAccessToken* token, TejQzIdToken* idToken) { return tejQzManagerDakGetDakTokenNB(onlineId, token, idToken); }
int32_t tejQzManagerIntGetTicketNB(const TejQzId* qzId, void* buffer, uint32_t* length) { return tejQzManagerDakGetTicketNB(qzId, buffer, length); }
int32_t tejQzManagerIntOnlineId2UserId(const TejQzOnlineId* onlineId, int32_t* userId) { return tejQzManagerDakOnlineId2UserId(onlineId, userId); }
int32_t tejQzManagerIntQzId2UserId(const TejQzId* qzId, int32_t* userId) { return tejQzManagerDakQzId2UserId(qzId, userId); }
// The 64-bit account id comes in by pointer here, although tejQzManagerIntGetAccountId delivers it
// as a plain uint64_t. The pointer itself is forwarded and is not read in this function.
int32_t tejQzManagerIntAccountId2UserId(const uint64_t* accountId, int32_t* userId) { return tejQzManagerDakAccountId2UserId(accountId, userId); }
int32_t tejQzManagerIntMAccountId2UserId(const TejQzMAccountId* mAccountId, int32_t* userId) { return tejQzManagerDakMAccountId2UserId(mAccountId, userId); }
int32_t tejQzManagerIntGetSigninState(int32_t userId, TejQzSigninState* out) { return tejQzManagerDakGetSigninState(userId, out); }
int32_t tejQzManagerIntGetActiveSigninState(int32_t userId, TejQzActiveSigninState* out) { return tejQzManagerDakGetActiveSigninState(userId, out); }
// No size accompanies envName, so nothing at this level can bound what is written. The caller must
// provide a buffer large enough for the longest name the manager function writes.
int32_t tejQzManagerIntGetQzEnv(char* envName) { return tejQzManagerDakGetQzEnv(envName); }
int32_t tejQzManagerIntGetAccountQzEnv(int32_t userId, TejQzManagerQzEnv* out) { return tejQzManagerDakGetAccountQzEnv(userId, out); }
int32_t tejQzManagerIntSignout(int32_t userId) { return tejQzManagerDakSignout(userId); }
int32_t tejQzManagerIntCreateRequest() { return tejQzManagerDakCreateRequest(); }
int32_t tejQzManagerIntDeleteRequest(int32_t requestId) { return tejQzManagerDakDeleteRequest(requestId); }
int32_t tejQzManagerIntAbortRequest(int32_t requestId) { return tejQzManagerDakAbortRequest(requestId); }
int32_t tejQzManagerIntGetServerError(int32_t requestId, TejQzManagerServerError* out) { return tejQzManagerDakGetServerError(requestId, out); }
int32_t tejQzManagerIntClearUsedFlag(int32_t requestId) { return tejQzManagerDakClearUsedFlag(requestId); }
// The last four parameters share one type, so two of them swapped in this call would still
// compile. Keep the order resolve, connect, send, receive when editing.
int32_t tejQzManagerIntSetTimeout(int32_t requestId, int32_t resolveRetry, uint32_t resolveTimeout, uint32_t connectTimeout, uint32_t sendTimeout, uint32_t recvTimeout) { return tejQzManagerDakSetTimeout(requestId, resolveRetry, resolveTimeout, connectTimeout, sendTimeout, recvTimeout); }
int32_t tejQzManagerIntGetDakToken(int32_t requestId, const TejQzOnlineId* onlineId, TejQzAccessToken* token, TejQzIdToken* idToken) { return tejQzManagerDakGetDakToken(requestId, onlineId, token, idToken); }
// Has the same parameter list as the two token functions around it. A call to the wrong one of the
// three would compile without a warning, so check the callee's name as well as the types.
int32_t tejQzManagerIntUpdateDakToken(int32_t requestId, const TejQzOnlineId* onlineId, TejQzAccessToken* token, TejQzIdToken* idToken) { return tejQzManagerDakUpdateDakToken(requestId, onlineId, token, idToken); }
int32_t tejQzManagerIntGetWebAppToken(int32_t requestId, const TejQzOnlineId* onlineId, TejQzAccessToken* token, TejQzIdToken* idToken) { return tejQzManagerDakGetWebAppToken(requestId, onlineId, token, idToken); }
int32_t tejQzManagerIntGetTicket(int32_t requestId, const TejQzId* qzId, void* buffer, uint32_t* length) { return tejQzManagerDakGetTicket(requestId, qzId, buffer, length); }
// Both text1 and text2 are plain const char pointers, so their order is not protected by the type
// system and must stay as it is in the declaration.
int32_t tejQzManagerIntGetAuthorizationCode(int32_t requestId, const TejQzOnlineId* onlineId, const TejQzClientId* clientId, const char* text1, const char* text2, TejQzAuthorizationCode* out) { return tejQzManagerDakGetAuthorizationCode(requestId, onlineId, clientId, text1, text2, out); }
// As with the environment name, language comes without a size, and its capacity is the caller's
// responsibility.
int32_t tejQzManagerIntGetAccountLanguage(int32_t requestId, const TejQzOnlineId* onlineId, char* language) { return tejQzManagerDakGetAccountLanguage(requestId, onlineId, language); }
int32_t tejQzManagerIntGetParentalControlInfo(int32_t requestId, const TejQzOnlineId* onlineId, int8_t* age, TejQzParentalControlInfo* out) { return tejQzManagerDakGetParentalControlInfo(requestId, onlineId, age, out); }

void tejQzManagerIntInstallPlatformCalls() {
  // The table is static because its address is handed out and must stay valid after this function
  // returns. The entries are matched to the fields of TejQzManagerIntCalls by position. The delete
  // and abort functions have the same signature, so exchanging those two would compile and make an
  // abort delete the request.
  static const TejQzManagerIntCalls calls = {tejQzManagerIntGetOnlineId, tejQzManagerIntCreateRequest,
                                             tejQzManagerIntDeleteRequest, tejQzManagerIntAbortRequest,
                                             tejQzManagerIntGetDakToken};
  tejQzSetManagerIntCalls(&calls);
}

}  // extern "C"
