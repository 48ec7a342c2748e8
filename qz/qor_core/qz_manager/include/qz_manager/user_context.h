// One local user's context: the sign-in state machine over the user's data cache, the
// user's command list bound to a manager worker thread, and the getters that answer from
// the cache. Every member is called by the login service with its user mutex held; state
// changes are queued as events of the shell callback manager and delivered after that
// mutex is released.
#pragma once
#include <cstddef>
#include <cstdint>

#include "qz_manager/dak_cb_mgr.h"
#include "qz_manager/manager_errors.h"
#include "qz_manager/records.h"
#include "qz_manager/user_data.h"
#include "qz_manager/worker.h"
#include "qzext/object.h"

namespace tej::qz {
class Mutex;
}

namespace TejQzManager {

class UserContext : public tej::qz::Object {
 public:
  enum UserSigninState : int32_t {
    NOT_SIGN_UP = 0,
    SIGNED_OUT_INVALID_SSO = 1,
    SIGNED_OUT_VALID_SSO = 2,
    SIGNED_IN_ACTIVE = 3,
    SIGNED_IN_REFRESHING_TOKEN = 4,
    SIGNED_IN_NETWORK_DISCONNECTED = 5,
    SIGNED_IN_BG = 6,
    SIGNED_IN_WAITING = 7,
    SIGNED_IN_NOT_VALIDATED_ACTIVE = 8,
    SIGNED_IN_NOT_VALIDATED_BG = 9,
  };

  enum CommandType : int32_t {
    kGetAccessToken = 1,
    kUpdateAccessToken = 2,
    kGetTicket = 3,
    kValidateCredential = 4,
    kValidateQrCodeSession = 5,
    kRevalidatePassword = 6,
    kCheckSignin = 7,
    kGetAuthorizationCode = 8,
    kGetAuthorizationCodeRedirect = 9,
    kGetAppAccessToken = 10,
    kGetVariableAccountInfo = 13,
    kGetParentalControlInfo = 14,
    kGetGameTitleToken = 15,
    kCheckTitleSystemUpdate = 16,
    kCheckTitlePatch = 17,
    kLoginGetWebAccessTokenByClientId = 18,
    kUpdateAccessTokenInternal = 19,
    kBind = 21,
    kSyncLocalUser = 22,
    kPfAuth = 23,
    kLoginBindGetWebAccessTokenByClientId = 24,
    kLoginBindGetAuthorizationCode = 25,
  };

  // The record handed to a work item's finish callback: which command of which user.
  struct CommandRecord {
    QzMgrCommand* command;
    int32_t userId;  // 0 for system commands
    CommandType type;
  };

  explicit UserContext(int32_t userId);
  ~UserContext() override;
  UserContext(const UserContext&) = delete;
  UserContext& operator=(const UserContext&) = delete;

  // ---- Life cycle and class-wide state ----
  int32_t Init();
  int32_t Term();
  int32_t TermInternal();
  static int32_t SystemInit();
  static int32_t SystemTerm();
  static int32_t SyncLocalUser();
  static bool IsSystemInitialised() { return systemInitialised; }

  // ---- Sign-in state ----
  void changeState(UserSigninState newState, int32_t notify);
  static const char* getStateString(int32_t state);
  static TejQzSigninState convQzSigninState(int32_t state);
  static TejQzActiveSigninState convQzActiveSigninState(int32_t state);
  static int32_t convQzState(int32_t state);
  int32_t GetSigninState(TejQzSigninState* out);
  int32_t GetActiveSigninState(TejQzActiveSigninState* out);
  int32_t CheckQzState(uint32_t flags);
  void checkCache();
  int32_t Signout();
  int32_t TemporarySignout();
  int32_t TemporarySignout2Signout();
  int32_t Login();
  int32_t Logout();
  int32_t SigninByData(const TejQzSsoToken* sso, const TejQzFixedAccountInfo* fixed,
                       const TejQzLanguageCode* language);
  int32_t BindCompleted(int32_t requestId);
  int32_t signupAccout(const uint64_t* accountId, const TejQzId* qzId, const TejQzSsoToken* sso,
                       const TejQzFixedAccountInfo* fixed, const TejQzLanguageCode* language);
  static int32_t needsForceSignout(int32_t commandType);
  void callDakSigninStateCallback(TejQzSigninState state);
  void callDakActiveSigninStateCallback(TejQzActiveSigninState state);
  void callDakBeforeSignoutCallback();
  void setupQzManagerState(int32_t result);

  // Cache reads that move the state (results as the data cache's, mapped to codes).
  int32_t getCachedRefreshToken(TejQzAccessToken* out);
  int32_t getCachedAccessToken(TejQzAccessToken* token, TejQzIdToken* idToken, int32_t* expired,
                               TejQzVariableAccountInfo* variable, TejQzParentalControlInfo* parental);
  int32_t getCachedSsoToken(TejQzSsoToken* token, int32_t* expired);

  // The three shared gates; each runs the cache check first.
  int32_t checkSignedIn();
  int32_t checkHasCredential();
  int32_t checkSignedUp();

  // The sign-out policy for a user command that completed with the negative result.
  void applyFailurePolicy(int32_t result, int32_t commandType);

  // ---- Commands ----
  int32_t BeginGetAccessToken(int32_t requestId, QzMgrCommandCallback cb, void* arg);
  int32_t BeginUpdateAccessToken(int32_t requestId, QzMgrCommandCallback cb, void* arg);
  int32_t BeginGetTicket(int32_t requestId, size_t bufferSize, QzMgrCommandCallback cb, void* arg);
  int32_t BeginValidateCredential(int32_t requestId, const TejQzLoginId* loginId, const TejQzPassword* password,
                                  QzMgrCommandCallback cb, void* arg);
  int32_t BeginValidateQrCodeSession(int32_t requestId, const TejQzQrCodeSession* session, QzMgrCommandCallback cb,
                                     void* arg);
  int32_t BeginRevalidatePassword(int32_t requestId, const TejQzLoginId* loginId, const TejQzPassword* password,
                                  QzMgrCommandCallback cb, void* arg);
  int32_t BeginCheckSignin(int32_t requestId, QzMgrCommandCallback cb, void* arg);
  int32_t BeginGetAuthorizationCode(int32_t requestId, const TejQzClientId* clientId, const char* redirectUri,
                                    const char* scope, int32_t hasScope, int32_t value, QzMgrCommandCallback cb,
                                    void* arg);
  int32_t BeginGetAuthorizationCodeRedirect(int32_t requestId, const TejQzClientId* clientId, const char* text1,
                                            const char* text2, const char* text3, QzMgrCommandCallback cb,
                                            void* arg);
  int32_t BeginGetAppAccessToken(int32_t requestId, const char* text1, const char* text2, QzMgrCommandCallback cb,
                                 void* arg);
  int32_t BeginGetVariableAccountInfo(int32_t requestId, QzMgrCommandCallback cb, void* arg);
  int32_t BeginGetParentalControlInfo(int32_t requestId, QzMgrCommandCallback cb, void* arg);
  int32_t BeginGetGameTitleToken(int32_t requestId, const TejQzTitleId* titleId, int32_t value,
                                 QzMgrCommandCallback cb, void* arg);
  int32_t BeginCheckTitleSystemUpdate(int32_t requestId, const char* titleId, int32_t flag, QzMgrCommandCallback cb,
                                      void* arg);
  int32_t BeginCheckTitlePatch(int32_t requestId, const char* text1, const char* text2, const char* text3,
                               int32_t flag, QzMgrCommandCallback cb, void* arg);
  int32_t BeginLoginGetWebAccessTokenByClientId(int32_t requestId, const TejQzClientId* clientId, const char* text1,
                                                const char* text2, QzMgrCommandCallback cb, void* arg);
  int32_t BeginUpdateAccessTokenInternal(QzMgrCommandCallback cb, void* arg);

  static int32_t BeginBind(int32_t requestId, const TejQzBindingSessionId* sessionId, const TejQzLoginId* loginId,
                           const TejQzPassword* password, QzMgrCommandCallback cb, void* arg);
  static int32_t BeginPfAuth(int32_t requestId, int32_t value, QzMgrCommandCallback cb, void* arg);
  static int32_t BeginLoginBindGetWebAccessTokenByClientId(int32_t requestId, const TejQzClientId* clientId,
                                                           const char* text1, const char* text2,
                                                           QzMgrCommandCallback cb, void* arg);
  static int32_t BeginLoginBindGetAuthorizationCode(int32_t requestId, const TejQzClientId* clientId,
                                                    const char* text1, const char* text2, QzMgrCommandCallback cb,
                                                    void* arg);

  // Command lists. addCommand and addSystemCommand dispose of the command on failure.
  int32_t addCommand(QzMgrCommand* command, CommandType type);
  int32_t removeCommand(QzMgrCommand* command);
  static int32_t addSystemCommand(QzMgrCommand* command, CommandType type);
  static int32_t RemoveSystemCommand(QzMgrCommand* command);
  // Completion of a user command under the user mutex (from the login service).
  int32_t CommandDone(CommandType type, int32_t result, QzMgrCommand* command);
  // Finish callbacks installed into the work items (record: a CommandRecord).
  static void CommandFinished(int32_t requestId, int32_t result, void* record);
  static void SystemCommandFinished(int32_t requestId, int32_t result, void* record);

  // ---- Getters and token hand-back ----
  int32_t GetAccessTokenNB(TejQzAccessToken* token, TejQzIdToken* idToken);
  int32_t getValidAccessToken(TejQzAccessToken* token, TejQzIdToken* idToken, TejQzVariableAccountInfo* variable,
                              TejQzParentalControlInfo* parental);
  int32_t GetTicketNB(int32_t sizeOnly, size_t bufferSize, size_t* outLength, uint8_t* outBuffer);
  int32_t getValidTicket(size_t bufferSize, size_t* outLength, uint8_t* outBuffer);
  int32_t CheckSigninNB();
  int32_t getValidSsoToken(TejQzSsoToken* out);
  int32_t IsValidRefreshToken();
  int32_t getValidRefreshToken(TejQzAccessToken* out);
  int32_t StoreLoginRequestInfo(int32_t requestId);
  int32_t GetAccountId(int32_t checkState, uint64_t* out);
  int32_t GetFixedAccountInfo(int32_t checkState, TejQzFixedAccountInfo* out);
  int32_t getFixedAccountInfo(TejQzFixedAccountInfo* out, int32_t quiet);
  int32_t GetQzId(TejQzId* out);
  int32_t getQzId(TejQzId* out, int32_t quiet);
  int32_t GetQzIdNB(TejQzId* out);
  int32_t GetQzIdNBInternal(TejQzId* out);
  int32_t GetAccountCountry(int32_t checkState, TejQzCountryCode* out);
  int32_t GetLastAccountLanguage(TejQzLanguageCode* out);
  int32_t GetParentalControlInfoNB(int8_t* age, TejQzParentalControlInfo* out);
  int32_t ClearParentalControlInfo();
  int32_t GetAuthServerErrorFlag(uint32_t* out);
  int32_t GetQzEnv(TejQzManagerQzEnv* out);
  int32_t CheckQzEnv();
  int32_t RefreshAccessToken(const TejQzAccessToken* token, const TejQzIdToken* idToken,
                             const TejQzFixedAccountInfo* fixed, const TejQzVariableAccountInfo* variable,
                             const TejQzParentalControlInfo* parental);
  int32_t refreshAccessToken(const TejQzAccessToken* token, const TejQzIdToken* idToken,
                             const TejQzFixedAccountInfo* fixed, const TejQzVariableAccountInfo* variable,
                             const TejQzParentalControlInfo* parental);
  int32_t refreshTicket(size_t length, const uint8_t* ticket);
  int32_t refreshRefreshToken(const TejQzAccessToken* token);
  int32_t DeleteRequest(int32_t requestId);
  int32_t AbortRequest(int32_t requestId);

  // ---- Views for the login service and tests ----
  int32_t GetUserId() const { return userId; }
  UserSigninState GetState() const { return signinState; }
  bool IsLoggedIn() const { return loggedIn != 0; }
  UserData& Data() { return userData; }
  QzMgrWorkerThread* BoundWorker() const { return workerThread; }
  bool HasCommands() const { return commandListHead.next != nullptr; }

  // ---- Members ----
  int32_t userId;
  UserSigninState signinState = NOT_SIGN_UP;
  int32_t loggedIn = 0;
  QzMgrCommand commandListHead;
  tej::qz::Mutex* commandMutex = nullptr;
  QzMgrWorkerThread* workerThread = nullptr;
  UserData userData;
  UserContext* next = nullptr;
  UserContext* prev = nullptr;

  // Class-wide system command list.
  static QzMgrCommand systemCommandListHead;
  static tej::qz::Mutex* systemCommandMutex;
  static QzMgrWorkerThread* systemWorkerThread;
  static bool systemInitialised;

 private:
  // Moves to 3 when logged in, else 6 (a fresh token was stored).
  void moveToTokenValid();
  // Moves to 8 when logged in, else 9 (signed in from data the server has not confirmed).
  void moveToNotValidated();
  // Drops the user's refresh and SSO tokens; the DestroySsoToken result.
  int32_t destroyCredentials();
  // Queues an event; payloads pass to the queue (freed here when queuing fails).
  void enqueue(DakCbMgr::DakEventInfo& event);
  void writeStateLog(const char* what, bool withOnlineId);
  void destroyMutex();
};

}  // namespace TejQzManager
