// The login service: the registry of the console's local users (one user context each, kept
// in step with the user service), the per-user queries and commands of the shell interface,
// the request functions and the asynchronous Begin/End operation pairs.
//
// Almost every per-user call takes the user lock, finds the user's context, calls it, releases
// the lock and then delivers the events the call queued on the shell callback manager, so
// listeners never run under the user lock.
#pragma once
#include <atomic>
#include <cstdint>

#include "qz_manager/core_result.h"
#include "qz_manager/manager_int.h"
#include "qz_manager/records.h"
#include "qzext/http/auth_token.h"
#include "qzext/ids.h"
#include "qzext/object.h"

namespace tej::qz {
class Mutex;
}

namespace TejQzManager {

class UserContext;
class QzMgrCommand;

// The account id and id of a parsed user-information document.
struct TejQzManagerJsonUserInfo {
  uint64_t accountId;
  TejQzId qzId;
};

class LoginSvc : public tej::qz::Object {
 public:
  // Completion callback of a Begin… operation: (request id, result, argument).
  typedef void (*Callback)(int32_t requestId, int32_t result, void* arg);

  // Filter mask bits of GetUserNum / GetUserList / filterState.
  enum : int32_t {
    kFilterSignedInActive = 0x1,
    kFilterSignedInBackground = 0x2,
    kFilterSignedOut = 0x4,
    kFilterNotSignedUp = 0x8,
    kFilterLoggedIn = 0x10,
  };

  // The most contexts one synchronisation pass removes.
  static constexpr int kRemoveMax = 32;

  // ---- life cycle and user list ----
  static LoginSvc* GetInstance();
  // The singleton when it exists, without creating it.
  static LoginSvc* ExistingInstance() { return m_pInstance; }
  // Deletes the singleton (after Term); the next GetInstance makes a fresh object.
  static void DeleteInstance();
  ~LoginSvc() override;

  int32_t Init(int32_t netPoolId, int32_t tlsCtxId, int32_t libHttpCtxId, int32_t libHttpTemplateId);
  int32_t Term();
  int32_t InitLocalUsers();
  int32_t SyncLocalUsers();
  int32_t DoSyncLocalUsersJob();

  // True between Init and Term (the user lock exists).
  bool IsInit() const { return m_pUserMutex != nullptr; }
  void lockUserMutex();
  void unlockUserMutex();
  // Lookups; the caller holds the user lock.
  UserContext* getUser(int32_t userId);
  UserContext* getUser(const TejQzOnlineId* onlineId);
  int32_t addUserWithoutLock(int32_t userId);
  int32_t removeUserWithoutLock(int32_t userId);
  int32_t removeAllUsers();
  void printUsers() {}

  // ---- per-user operations by local user id ----
  int32_t GetSigninState(int32_t userId, TejQzSigninState* state);
  int32_t GetActiveSigninState(int32_t userId, TejQzActiveSigninState* state);
  int32_t IsTemporarySignout(int32_t userId, int32_t* temporary);
  int32_t TemporarySignout(int32_t userId);
  int32_t Signout(int32_t userId);
  int32_t GetFixedAccountInfoByUserId(int32_t userId, bool checkSignin, TejQzFixedAccountInfo* info);
  int32_t GetAccountQzEnv(int32_t userId, TejQzManagerQzEnv* env);
  int32_t GetQzIdNB(int32_t userId, bool checkState, TejQzId* id);
  // 1 when the user holds a usable refresh token; 0 otherwise, also when no user matches.
  int32_t IsValidRefreshToken(int32_t userId);
  // A user command finished on a worker thread; `type` is a UserContext::CommandType.
  int32_t CommandDone(int32_t userId, int32_t type, int32_t result, QzMgrCommand* command);

  // ---- per-user operations by online id ----
  int32_t GetAccountId(const TejQzOnlineId* onlineId, bool checkSignin, uint64_t* accountId);
  int32_t GetFixedAccountInfo(const TejQzOnlineId* onlineId, bool checkSignin, TejQzFixedAccountInfo* info);
  int32_t GetDakTokenNB(const TejQzOnlineId* onlineId, TejQzAccessToken* token, TejQzIdToken* idToken);
  int32_t CheckSigninNB(const TejQzOnlineId* onlineId);
  int32_t GetTicketNB(const TejQzId* id, int32_t sizeOnly, uint32_t bufSize, uint32_t* size, char* buf);
  int32_t GetAccountCountry(const TejQzOnlineId* onlineId, bool checkSignin, TejQzCountryCode* code);
  int32_t GetLastAccountLanguage(const TejQzOnlineId* onlineId, TejQzLanguageCode* code);
  int32_t GetParentalControlInfoNB(const TejQzOnlineId* onlineId, int8_t* age, TejQzParentalControlInfo* info);
  int32_t ClearParentalControlInfo(const TejQzOnlineId* onlineId);
  int32_t GetAuthServerErrorFlag(const TejQzOnlineId* onlineId, uint32_t* flag);
  int32_t CheckQzState(const TejQzOnlineId* onlineId, int32_t flags);
  int32_t GetUserState(const TejQzOnlineId* onlineId, TejQzActiveSigninState* state);

  // ---- id conversions ----
  int32_t GetUserId(const TejQzOnlineId* onlineId, int32_t* userId);
  int32_t GetUserId(const TejQzId* id, int32_t* userId);
  int32_t GetUserId(const uint64_t* accountId, int32_t* userId);
  int32_t GetUserId(const TejQzMAccountId* mAccountId, int32_t* userId);

  // ---- other queries ----
  int32_t GetUserInfo(const TejQzOnlineId* onlineId, TejQzManagerUserInfo* info);
  int32_t GetUserNum(int32_t filter, int32_t* count);
  int32_t GetUserList(int32_t filter, TejQzManagerUserInfo* list, int32_t max, int32_t* count);
  static int32_t filterState(int32_t filter, int32_t loggedIn, TejQzActiveSigninState state);
  int32_t ClearParentalControlInfoSubAccount();
  int32_t CheckTitleSystemUpdate(const TejQzTitleId* titleId);
  int32_t CheckTitlePatch(const TejQzTitleId* titleId);
  static int32_t ParseJsonUserInfo(const char* json, TejQzManagerJsonUserInfo* out);
  static int32_t ParseIdToken(const char* text, TejQzIdTokenInfo* info);

  // ---- request functions ----
  // A new request id of the manager's C layer, or a negative code.
  static int32_t CreateRequest();
  // Deletes or aborts the request: through the user's context when the request belongs to
  // a local user with a context, else directly through the C layer.
  static int32_t DeleteRequest(int32_t requestId);
  static int32_t AbortRequest(int32_t requestId);

  // ---- asynchronous operations: Begin… queues the command, End… collects the result ----
  int32_t BeginGetDakToken(int32_t requestId, const TejQzOnlineId* onlineId, Callback cb, void* arg);
  int32_t BeginUpdateDakToken(int32_t requestId, const TejQzOnlineId* onlineId, Callback cb, void* arg);
  int32_t BeginGetTicket(int32_t requestId, const TejQzId* id, uint32_t bufSize, Callback cb, void* arg);
  int32_t BeginValidateQrCodeSession(int32_t requestId, int32_t userId, const TejQzQrCodeSession* session,
                                     Callback cb, void* arg);
  int32_t BeginRevalidatePassword(int32_t requestId, int32_t userId, const TejQzLoginId* loginId,
                                  const TejQzPassword* password, Callback cb, void* arg);
  int32_t BeginGetAuthorizationCode(int32_t requestId, const TejQzOnlineId* onlineId, const TejQzClientId* clientId,
                                    const char* redirectUri, const char* scope, int32_t flag, Callback cb, void* arg);
  int32_t BeginGetAuthorizationCodeRedirect(int32_t requestId, const TejQzOnlineId* onlineId,
                                            const TejQzClientId* clientId, const char* redirectUri,
                                            const char* scope, const char* state, Callback cb, void* arg);
  int32_t BeginGetWebAppToken(int32_t requestId, const TejQzOnlineId* onlineId, const char* redirectUri,
                              const char* scope, Callback cb, void* arg);
  int32_t BeginGetVariableAccountInfo(int32_t requestId, const TejQzOnlineId* onlineId, Callback cb, void* arg);
  int32_t BeginGetParentalControlInfo(int32_t requestId, const TejQzOnlineId* onlineId, Callback cb, void* arg);
  int32_t BeginGetGameTitleToken(int32_t requestId, const TejQzOnlineId* onlineId, const TejQzTitleId* titleId,
                                 int32_t value, Callback cb, void* arg);
  int32_t BeginCheckTitleSystemUpdate(int32_t requestId, const TejQzOnlineId* onlineId, bool skip,
                                      const char* titleIdText, bool flag, Callback cb, void* arg);
  int32_t BeginCheckTitlePatch(int32_t requestId, const TejQzOnlineId* onlineId, bool skip, const char* text1,
                               const char* text2, const char* text3, bool flag, Callback cb, void* arg);
  int32_t BeginPfAuth(int32_t requestId, int32_t value, Callback cb, void* arg);

  int32_t EndGetDakToken(int32_t requestId, int32_t* result, TejQzAccessToken* token, TejQzIdToken* idToken);
  int32_t EndUpdateDakToken(int32_t requestId, int32_t* result, TejQzAccessToken* token, TejQzIdToken* idToken);
  int32_t EndGetTicket(int32_t requestId, int32_t sizeOnly, uint32_t bufSize, int32_t* result, char* ticket,
                       uint32_t* size);
  int32_t EndValidateQrCodeSession(int32_t requestId, int32_t* result);
  int32_t EndRevalidatePassword(int32_t requestId, int32_t* result);
  int32_t EndGetAuthorizationCode(int32_t requestId, int32_t* result, TejQzAuthorizationCode* code);
  int32_t EndGetAuthorizationCodeRedirect(int32_t requestId, int32_t* result, uint32_t bufSize, char* buf);
  int32_t EndGetWebAppToken(int32_t requestId, int32_t* result, TejQzAccessToken* token, TejQzIdToken* idToken);
  int32_t EndPfAuth(int32_t requestId, int32_t* result);
  int32_t EndGetVariableAccountInfo(int32_t requestId, int32_t* result, TejQzVariableAccountInfo* info);
  int32_t EndGetParentalControlInfo(int32_t requestId, int32_t* result, int8_t* age, TejQzParentalControlInfo* info);
  int32_t EndGetGameTitleToken(int32_t requestId, int32_t* result, TejQzTitleToken* token);
  int32_t EndCheckTitleSystemUpdate(int32_t requestId, int32_t* result, bool* required,
                                    TejQzManagerSystemUpdateLevel* level);
  int32_t EndCheckTitlePatch(int32_t requestId, int32_t* result, bool* flag1, bool* flag2);

  // ---- login flow (login requests, sign-in by data, binding) ----
  int32_t CreateLoginRequest(int32_t userId);
  int32_t BeginLoginValidateCredential(int32_t requestId, const TejQzLoginId* loginId, const TejQzPassword* password,
                                       Callback cb, void* arg);
  int32_t BeginLoginCheckSignin(int32_t requestId, Callback cb, void* arg);
  int32_t BeginLoginGetWebAccessToken(int32_t requestId, Callback cb, void* arg);
  int32_t BeginLoginGetAuthorizationCode(int32_t requestId, const TejQzClientId* clientId, const char* redirectUri,
                                         const char* scope, Callback cb, void* arg);
  int32_t EndLoginValidateCredential(int32_t requestId, int32_t* result);
  int32_t EndLoginCheckSignin(int32_t requestId, int32_t* result);
  int32_t EndLoginGetWebAccessToken(int32_t requestId, int32_t* result, TejQzAccessToken* token);
  int32_t EndLoginGetAuthorizationCode(int32_t requestId, int32_t* result, TejQzAuthorizationCode* code);
  int32_t LoginGetEmail(int32_t requestId, TejQzLoginId* loginId);
  int32_t LoginGetAccountInfo(int32_t requestId, uint64_t* accountId, TejQzOnlineId* onlineId);
  int32_t LoginAddJsonInfo(int32_t requestId, const char* ssoCookie, const char* userInfoJson);
  int32_t LoginBind(int32_t requestId, int32_t userId);

  // Delivers the events queued on the shell callback manager (never under the user lock).
  static void notifyEvents();

 private:
  LoginSvc() = default;
  int32_t checkLocalUserState();
  template <typename Match>
  int32_t findUserId(Match match, int32_t* userId);
  void unlinkWithoutLock(UserContext* context);

  static LoginSvc* m_pInstance;
  tej::qz::Mutex* m_pUserMutex = nullptr;
  // First context of the user list (the list runs through the contexts' next/prev links, in
  // order of addition; the first context's prev link is null).
  UserContext* m_userListFirst = nullptr;
  // Set once by the first InitLocalUsers; read by the synchronisation job's threads.
  std::atomic<int32_t> m_isLocalUserInit{0};
};

}  // namespace TejQzManager
