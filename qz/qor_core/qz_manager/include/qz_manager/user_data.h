// The in-memory cache of one local user's account and credentials. No lock of its own:
// every call is made by its user context under the login service's user mutex.
#pragma once
#include <cstddef>
#include <cstdint>

#include "qz_manager/records.h"
#include "qz_manager/user_data_store.h"
#include "qzext/object.h"

namespace TejQzManager {

// Sizes the m_ticket array in bytes. The ticket is binary, so its end is kept as a count in
// m_ticketLength and not marked by a terminator.
inline constexpr size_t kTicketCapacity = 1536;

// The account data, SSO token, access token, ticket and authentication error flag each sit beside
// a DataState of their own, so one can expire while another stays valid. The account id has a
// plain presence flag instead, and m_qzId and m_qzEnv carry no marker at all.
class UserData : public tej::qz::Object {
 public:
  // An unscoped enum over int32_t, so a state converts implicitly to the number that
  // getStateString takes.
  enum DataState : int32_t { NO_CACHED = 0, EXPIRED = 1, VALID = 2 };

  UserData();
  ~UserData() override;

  int32_t Init(int32_t userId);
  int32_t Term();

  int32_t GetAccountId(uint64_t* out);
  int32_t CheckAccountId(const uint64_t* accountId);
  int32_t GetFixedAccountInfo(TejQzFixedAccountInfo* out, bool requireCached);
  int32_t GetLastAccountLanguage(TejQzLanguageCode* out);
  int32_t SetAccountData(const TejQzFixedAccountInfo* fixed, const TejQzLanguageCode* language);
  int32_t DestroyAccountData();

  int32_t GetSsoToken(TejQzSsoToken* out);
  int32_t SetSsoToken(const TejQzSsoToken* token, const TejQzId* qzId);
  int32_t DestroySsoToken();
  int32_t checkSsoToken();

  // Returns no fixed account record, although SetAccessToken takes one along with the tokens; that
  // record is read back through GetFixedAccountInfo.
  int32_t GetAccessToken(TejQzAccessToken* token, TejQzIdToken* idToken, TejQzVariableAccountInfo* variable,
                         TejQzParentalControlInfo* parental);
  int32_t isAccessTokenExpired();
  int32_t SetAccessToken(const TejQzAccessToken* token, const TejQzIdToken* idToken,
                         const TejQzFixedAccountInfo* fixed, const TejQzVariableAccountInfo* variable,
                         const TejQzParentalControlInfo* parental);
  int32_t DestroyAccessToken();

  int32_t GetTicket(size_t bufferSize, size_t* outLength, uint8_t* outBuffer);
  int32_t isTicketExpired();
  int32_t SetTicket(const uint8_t* data, size_t length);
  int32_t DestroyTicket();

  int32_t GetRefreshToken(TejQzAccessToken* out);
  int32_t SetRefreshToken(const TejQzAccessToken* token);
  int32_t isRefreshTokenExpired();
  int32_t DestroyRefreshToken();

  int32_t GetAuthServerErrorFlag(uint32_t* out);
  int32_t SetAuthServerErrorFlag(uint32_t flag);
  int32_t DestroyAuthServerErrorFlag();

  int32_t GetQzEnv(TejQzManagerQzEnv* out);
  int32_t CheckQzEnv();
  int32_t CanSignin();
  int32_t BindAccount(const uint64_t* accountId, const TejQzId* qzId);
  static int32_t loadRegistryQzEnv(TejQzManagerQzEnv* out);
  static const char* getStateString(int32_t state);

  // Read-only views for the user context and tests.
  int32_t GetUserId() const { return m_userId; }
  bool HasAccountId() const { return m_hasAccountId != 0; }
  DataState GetAccountDataState() const { return m_accountDataState; }
  DataState GetSsoState() const { return m_ssoState; }
  DataState GetAccessTokenState() const { return m_accessTokenState; }
  DataState GetTicketState() const { return m_ticketState; }
  DataState GetTokenDataState() const { return m_tokenDataState; }
  DataState GetAuthServerErrorFlagState() const { return m_authServerErrorFlagState; }
  // Hands out the owned store itself, writable and valid only as long as this object lives. Work
  // done through it does not move the cached states here, since the store holds no link back to
  // its owner.
  UserDataStore& Store() { return m_store; }

 private:
  int32_t commonChecks() const;
  bool accessTokenValidNow() const;
  // The change helpers move a state and nothing else. The value beside it stays as it was, so code
  // that drops a credential has to clear the value as a separate step.
  void changeSsoState(DataState s) { if (m_ssoState != s) m_ssoState = s; }
  void changeAccessTokenState(DataState s) { if (m_accessTokenState != s) m_accessTokenState = s; }
  void changeTicketState(DataState s) { if (m_ticketState != s) m_ticketState = s; }
  void changeTokenDataState(DataState s) { if (m_tokenDataState != s) m_tokenDataState = s; }
  void changeAccountDataState(DataState s) { if (m_accountDataState != s) m_accountDataState = s; }
  void changeAuthServerErrorFlagState(DataState s) {
    if (m_authServerErrorFlagState != s) m_authServerErrorFlagState = s;
  }
  void clearTicket();
  void clearAccessToken();

  int32_t m_userId;
  UserDataStore m_store;
  // Presence is kept apart from the id, so the value of m_accountId says nothing until this is
  // non-zero.
  uint32_t m_hasAccountId;
  uint64_t m_accountId;
  DataState m_accountDataState;
  TejQzFixedAccountInfo m_fixedAccountInfo;
  TejQzLanguageCode m_accountLanguage;
  TejQzVariableAccountInfo m_variableAccountInfo;
  TejQzParentalControlInfo m_parentalControlInfo;
  DataState m_ssoState;
  TejQzSsoToken m_ssoToken;
  TejQzId m_qzId;
  DataState m_authServerErrorFlagState;
  uint32_t m_authServerErrorFlag;
  DataState m_accessTokenState;
  TejQzAccessToken m_accessToken;
  TejQzIdToken m_idToken;
  DataState m_ticketState;
  // Counts the bytes of m_ticket in use; it can be no larger than kTicketCapacity.
  uint32_t m_ticketLength;
  uint8_t m_ticket[kTicketCapacity];
  DataState m_tokenDataState;
  // Has the same record type as m_accessToken, so the compiler does not notice when the two are
  // mixed up.
  TejQzAccessToken m_refreshToken;
  TejQzManagerQzEnv m_qzEnv;
};

}  // namespace TejQzManager
