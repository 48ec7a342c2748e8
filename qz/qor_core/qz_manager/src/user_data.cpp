// One user's cache of account data and credentials, filled from the account files at
// start-up and from network results afterwards. Each item has its own state; getters
// report valid (0), expired (1) or not cached (2).
#include "qz_manager/user_data.h"

#include <strings.h>

#include <cstring>

#include "platform/rtc.h"
#include "qz_manager/manager_errors.h"
#include "qz_manager/manager_memory.h"
#include "qz_manager/ticket.h"
#include "qzext/ids.h"

namespace TejQzManager {

namespace {

// Tokens and tickets count as expired from this long before their expiry.
constexpr int64_t kExpiryMarginMinutes = 10;

// The network clock plus the margin; false when the clock cannot say.
bool expiryLimit(TejRtcTick* limit) {
  // The limit is written only when both clock calls succeed, so callers must test the result
  // before they compare against it.
  TejRtcTick now = 0;
  if (tejRtcGetCurrentNetworkTick(&now) < 0) return false;
  return tejRtcTickAddMinutes(limit, &now, kExpiryMarginMinutes) >= 0;
}

// Takes the object by reference, so sizeof covers the whole record, and the whole array in the
// case of m_ticket. Passing a pointer would wipe just the pointer.
template <typename T>
void wipe(T& record) {
  _tejQzManagerWipe(&record, sizeof(record));
}

// Case is ignored and at most the first 16 characters count, so "ab" and "AB" name the same
// environment.
bool envEqual(const TejQzManagerQzEnv& a, const TejQzManagerQzEnv& b) {
  return strncasecmp(a.name, b.name, 16) == 0;
}

}  // namespace

// The object starts without an account and with nothing cached. The wipes matter beyond tidiness:
// later code tests the first character of the environment name and of the refresh token to see
// whether they are set, so neither may start with leftover bytes.
UserData::UserData()
    : m_userId(-1),
      m_hasAccountId(0),
      m_accountId(0),
      m_accountDataState(NO_CACHED),
      m_ssoState(NO_CACHED),
      m_authServerErrorFlagState(NO_CACHED),
      m_authServerErrorFlag(0),
      m_accessTokenState(NO_CACHED),
      m_ticketState(NO_CACHED),
      m_ticketLength(0),
      m_tokenDataState(NO_CACHED) {
  wipe(m_fixedAccountInfo);
  wipe(m_accountLanguage);
  wipe(m_variableAccountInfo);
  wipe(m_parentalControlInfo);
  wipe(m_ssoToken);
  wipe(m_qzId);
  wipe(m_accessToken);
  wipe(m_idToken);
  wipe(m_ticket);
  wipe(m_refreshToken);
  wipe(m_qzEnv);
}

UserData::~UserData() {
  m_store.Term();
  // Credentials do not outlive the cache in the heap.
  wipe(m_ssoToken);
  wipe(m_accessToken);
  wipe(m_idToken);
  wipe(m_refreshToken);
  wipe(m_ticket);
}

// Resets the item states, then loads what the store has: account id, refresh token and account
// data. The SSO token, access token, ticket and error flag stay not cached until their setters
// run. Failure to open the store is the one error returned; a user without stored data still
// initialises with 0.
int32_t UserData::Init(int32_t userId) {
  m_userId = userId;
  m_hasAccountId = 0;
  m_accountDataState = m_ssoState = m_authServerErrorFlagState = m_accessTokenState = m_ticketState =
      m_tokenDataState = NO_CACHED;
  int32_t ret = m_store.Init(userId);
  if (ret < 0) return ret;

  uint64_t accountId = 0;
  // The load result is not checked. The id starts at 0, and 0 means that no account is bound,
  // which makes most other methods refuse or do nothing.
  m_store.LoadAccountId(accountId);
  m_accountId = accountId;
  m_fixedAccountInfo.accountId = accountId;
  m_hasAccountId = accountId != 0 ? 1 : 0;

  TejQzManagerQzEnv fileEnv;
  wipe(fileEnv);
  // An empty token in a readable file does not count: token data become VALID just for a non-empty
  // one. That state gates the access token, ticket and refresh token through commonChecks.
  if (m_store.LoadRefreshTokenData(m_refreshToken, fileEnv) == 0 && m_refreshToken.token[0] != '\0') {
    // The environment from the file fills an empty slot only; a name already held in memory wins.
    if (m_qzEnv.name[0] == '\0') m_qzEnv = fileEnv;
    changeTokenDataState(VALID);
  }

  if (m_store.LoadAccountData(m_fixedAccountInfo, m_accountLanguage) < 0) return 0;
  if (m_fixedAccountInfo.accountId != 0) changeAccountDataState(VALID);
  return 0;
}

// Closes the store only. The cached records and their states stay as they are until the next Init
// or the destructor.
int32_t UserData::Term() { return m_store.Term(); }

// Shared gate of the access token, ticket and refresh token methods: an account must be bound and
// the token data VALID. Values above VALID are treated as out of range. Callers pass a negative
// result straight on, before they look at the state of their own item.
int32_t UserData::commonChecks() const {
  if (!m_hasAccountId) return TEJ_QZ_MGR_ERROR_NO_ACCOUNT_ID;
  if (m_tokenDataState < VALID) return TEJ_QZ_MGR_ERROR_SIGNED_OUT;
  if (m_tokenDataState > VALID) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  return 0;
}

int32_t UserData::GetAccountId(uint64_t* out) {
  if (!m_hasAccountId) return TEJ_QZ_MGR_ERROR_NO_ACCOUNT_ID;
  if (out != nullptr) *out = m_accountId;
  return 0;
}

int32_t UserData::CheckAccountId(const uint64_t* accountId) {
  if (!m_hasAccountId) return TEJ_QZ_MGR_ERROR_NO_ACCOUNT_ID;
  if (accountId == nullptr) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  return *accountId != m_accountId ? TEJ_QZ_MGR_ERROR_ACCOUNT_DIFFERS : 0;
}

// With requireCached the state decides: an error when nothing is cached, 1 for expired data, 0 for
// valid data. Without it the call returns 0 in any state, so a 0 does not prove that account data
// were loaded.
int32_t UserData::GetFixedAccountInfo(TejQzFixedAccountInfo* out, bool requireCached) {
  if (!m_hasAccountId) return TEJ_QZ_MGR_ERROR_NO_ACCOUNT_ID;
  if (out == nullptr) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  int32_t result = 0;
  if (requireCached) {
    switch (m_accountDataState) {
      case NO_CACHED: return TEJ_QZ_MGR_ERROR_NOT_CACHED;
      case EXPIRED: result = 1; break;
      case VALID: result = 0; break;
      default: return TEJ_QZ_MGR_ERROR_UNSUPPORTED;
    }
  }
  std::memcpy(out, &m_fixedAccountInfo, sizeof(*out));
  // Reached only without requireCached. BindAccount does not write the id into m_fixedAccountInfo,
  // so both ids are filled in here from their own fields; UserContext::GetQzId depends on this
  // before account data arrive.
  if (m_accountDataState == NO_CACHED) {
    out->accountId = m_accountId;
    std::memcpy(&out->qzId, &m_qzId, sizeof(out->qzId));
  }
  return result;
}

// The account data state is not consulted, so a wiped language can come back with result 0.
int32_t UserData::GetLastAccountLanguage(TejQzLanguageCode* out) {
  if (!m_hasAccountId) return TEJ_QZ_MGR_ERROR_NO_ACCOUNT_ID;
  if (out != nullptr) std::memcpy(out, &m_accountLanguage, sizeof(*out));
  return 0;
}

int32_t UserData::SetAccountData(const TejQzFixedAccountInfo* fixed, const TejQzLanguageCode* language) {
  if (!m_hasAccountId) return TEJ_QZ_MGR_ERROR_NO_ACCOUNT_ID;
  if (m_accountDataState > VALID) return TEJ_QZ_MGR_ERROR_UNSUPPORTED;
  if (fixed == nullptr || language == nullptr) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  // Identical data end the call early, with no file write and no state change. SetAccessToken
  // comes through here with each new token, so this spares a write whenever the account is
  // unchanged.
  if (std::memcmp(fixed, &m_fixedAccountInfo, sizeof(*fixed)) == 0 &&
      std::memcmp(language, &m_accountLanguage, sizeof(*language)) == 0)
    return 0;
  std::memcpy(&m_fixedAccountInfo, fixed, sizeof(*fixed));
  std::memcpy(&m_accountLanguage, language, sizeof(*language));
  int32_t ret = m_store.StoreAccountData(m_fixedAccountInfo, m_accountLanguage);
  // Data that could not be stored are not kept in memory either. Only the account id is put back,
  // since the binding itself still stands.
  if (ret < 0) {
    wipe(m_fixedAccountInfo);
    m_fixedAccountInfo.accountId = m_accountId;
    wipe(m_accountLanguage);
    changeAccountDataState(NO_CACHED);
    return ret;
  }
  changeAccountDataState(VALID);
  return 0;
}

// Overwrites the stored record with a blank one that keeps the account id. The result of that
// write is ignored, and the cache counts as empty either way.
int32_t UserData::DestroyAccountData() {
  if (!m_hasAccountId) return 0;
  if (m_accountDataState == NO_CACHED) return 0;
  if (m_accountDataState > VALID) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  wipe(m_fixedAccountInfo);
  m_fixedAccountInfo.accountId = m_accountId;
  wipe(m_accountLanguage);
  m_store.StoreAccountData(m_fixedAccountInfo, m_accountLanguage);
  changeAccountDataState(NO_CACHED);
  return 0;
}

// Unlike the access token getter, a missing token is the signed-out error here and not 2. No clock
// is read: 1 comes solely from a state already set to EXPIRED, and the token is copied out in that
// case too.
int32_t UserData::GetSsoToken(TejQzSsoToken* out) {
  if (!m_hasAccountId) return TEJ_QZ_MGR_ERROR_NO_ACCOUNT_ID;
  switch (m_ssoState) {
    case NO_CACHED: return TEJ_QZ_MGR_ERROR_SIGNED_OUT;
    case EXPIRED:
    case VALID:
      if (out != nullptr) std::memcpy(out, &m_ssoToken, sizeof(*out));
      return m_ssoState == EXPIRED ? 1 : 0;
    default: return TEJ_QZ_MGR_ERROR_UNSUPPORTED;
  }
}

int32_t UserData::SetSsoToken(const TejQzSsoToken* token, const TejQzId* qzId) {
  if (!m_hasAccountId) return TEJ_QZ_MGR_ERROR_NO_ACCOUNT_ID;
  if (m_ssoState > VALID) return TEJ_QZ_MGR_ERROR_UNSUPPORTED;
  if (token == nullptr || qzId == nullptr) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  TejQzManagerQzEnv env;
  wipe(env);
  // Read before any member changes. If the environment cannot be read, a held SSO token is dropped
  // together with the credentials that depend on it.
  int32_t ret = loadRegistryQzEnv(&env);
  if (ret < 0) {
    DestroySsoToken();
    return ret;
  }
  // The new values are kept only once they are stored: a failed store leaves the
  // environment, the token and the id as they were.
  ret = m_store.StoreAuthData();
  if (ret < 0) {
    DestroySsoToken();
    return ret;
  }
  m_qzEnv = env;
  std::memcpy(&m_ssoToken, token, sizeof(m_ssoToken));
  std::memcpy(&m_qzId, qzId, sizeof(m_qzId));
  changeSsoState(VALID);
  return 0;
}

// Dropping the SSO token takes the ticket, access token and refresh token with it. If no SSO token
// is cached, the call returns at once and leaves those others alone.
int32_t UserData::DestroySsoToken() {
  if (!m_hasAccountId) return 0;
  if (m_ssoState == NO_CACHED) return 0;
  if (m_ssoState > VALID) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  // This must come before the refresh token is dropped: that step moves token data to NO_CACHED,
  // and the ticket and access token would then fail this test and stay cached.
  if (m_tokenDataState == VALID) {
    if (m_ticketState == EXPIRED || m_ticketState == VALID) clearTicket();
    if (m_accessTokenState == EXPIRED || m_accessTokenState == VALID) clearAccessToken();
  }
  if (m_tokenDataState == EXPIRED || m_tokenDataState == VALID) {
    wipe(m_refreshToken);
    // Only the token is blank in this write. The environment is kept, so CanSignin still compares
    // against it after sign-out.
    m_store.StoreRefreshTokenData(m_refreshToken, m_qzEnv);
    changeTokenDataState(NO_CACHED);
  }
  wipe(m_ssoToken);
  m_store.StoreSsoToken(m_ssoToken);
  changeSsoState(NO_CACHED);
  return 0;
}

int32_t UserData::checkSsoToken() { return commonChecks(); }

bool UserData::accessTokenValidNow() const {
  // With the network clock at 12:00 the limit is 12:10: a token that expires at 12:09 is already
  // expired, one that expires at 12:10 is still valid. If the clock cannot be read, the token
  // counts as expired.
  TejRtcTick limit = 0;
  if (!expiryLimit(&limit)) return false;
  return m_accessToken.expiration >= limit;
}

// Expiry is noticed lazily: a VALID token is checked against the clock on each call and moved to
// EXPIRED when its time is up. With result 1 the old data are still copied out, so callers must
// look at the result; with 2 or an error the outputs are untouched.
int32_t UserData::GetAccessToken(TejQzAccessToken* token, TejQzIdToken* idToken, TejQzVariableAccountInfo* variable,
                                 TejQzParentalControlInfo* parental) {
  int32_t ret = commonChecks();
  if (ret < 0) return ret;
  switch (m_accessTokenState) {
    case NO_CACHED: return 2;
    case EXPIRED: ret = 1; break;
    case VALID:
      if (accessTokenValidNow()) {
        ret = 0;
      } else {
        changeAccessTokenState(EXPIRED);
        ret = 1;
      }
      break;
    default: return TEJ_QZ_MGR_ERROR_UNSUPPORTED;
  }
  if (token != nullptr) std::memcpy(token, &m_accessToken, sizeof(*token));
  if (idToken != nullptr) std::memcpy(idToken, &m_idToken, sizeof(*idToken));
  if (variable != nullptr) std::memcpy(variable, &m_variableAccountInfo, sizeof(*variable));
  if (parental != nullptr) std::memcpy(parental, &m_parentalControlInfo, sizeof(*parental));
  return ret;
}

// Returns 1 for every case without a usable token, including signed out and not cached, not just
// for one whose time has passed.
int32_t UserData::isAccessTokenExpired() {
  if (!m_hasAccountId || m_tokenDataState != VALID || m_accessTokenState != VALID) return 1;
  if (accessTokenValidNow()) return 0;
  changeAccessTokenState(EXPIRED);
  return 1;
}

int32_t UserData::SetAccessToken(const TejQzAccessToken* token, const TejQzIdToken* idToken,
                                 const TejQzFixedAccountInfo* fixed, const TejQzVariableAccountInfo* variable,
                                 const TejQzParentalControlInfo* parental) {
  int32_t ret = commonChecks();
  if (ret < 0) return ret;
  if (m_accessTokenState > VALID) return TEJ_QZ_MGR_ERROR_UNSUPPORTED;
  if (fixed == nullptr || variable == nullptr) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  // Token, id token and parental data may be null, and the cached value then stays. The fixed and
  // variable account data are required.
  if (token != nullptr) std::memcpy(&m_accessToken, token, sizeof(m_accessToken));
  if (idToken != nullptr) std::memcpy(&m_idToken, idToken, sizeof(m_idToken));
  std::memcpy(&m_variableAccountInfo, variable, sizeof(m_variableAccountInfo));
  if (parental != nullptr) std::memcpy(&m_parentalControlInfo, parental, sizeof(m_parentalControlInfo));
  changeAccessTokenState(VALID);
  // The result is ignored on purpose of order: the token is already VALID and stays so even if the
  // account data cannot be stored.
  SetAccountData(fixed, &variable->language);
  return 0;
}

// The variable account info and parental data are not wiped, but GetAccessToken stops handing them
// out, because it returns 2 in this state.
void UserData::clearAccessToken() {
  changeAccessTokenState(NO_CACHED);
  wipe(m_accessToken);
  wipe(m_idToken);
}

int32_t UserData::DestroyAccessToken() {
  if (!m_hasAccountId || m_tokenDataState != VALID) return 0;
  if (m_accessTokenState == NO_CACHED) return 0;
  if (m_accessTokenState > VALID) return 1;
  clearAccessToken();
  return 0;
}

void UserData::clearTicket() {
  changeTicketState(NO_CACHED);
  m_ticketLength = 0;
  wipe(m_ticket);
}

int32_t UserData::isTicketExpired() {
  if (!m_hasAccountId || m_tokenDataState != VALID || m_ticketState != VALID) return 1;
  if (m_ticketLength == 0) {
    changeTicketState(NO_CACHED);
    return 1;
  }
  TejRtcTick limit = 0;
  uint64_t expiry = 0;
  // The expiry is read from the ticket itself. An unreadable clock or a ticket that cannot be
  // parsed counts as expired; an expiry equal to the limit is still good.
  if (!expiryLimit(&limit) || tejQzTicketParserGetExpireTime(m_ticket, m_ticketLength, &expiry) < 0 ||
      expiry < limit) {
    changeTicketState(EXPIRED);
    return 1;
  }
  return 0;
}

// An expired ticket is never handed out: the result is 2, not 1, and the caller has to fetch a new
// one.
int32_t UserData::GetTicket(size_t bufferSize, size_t* outLength, uint8_t* outBuffer) {
  int32_t ret = commonChecks();
  if (ret < 0) return ret;
  switch (m_ticketState) {
    case NO_CACHED: return 2;
    case EXPIRED: changeTicketState(NO_CACHED); return 2;
    case VALID: break;
    default: return TEJ_QZ_MGR_ERROR_UNSUPPORTED;
  }
  if (isTicketExpired() == 1) {
    if (m_ticketState == EXPIRED || m_ticketState == VALID) clearTicket();
    return 2;
  }
  if (m_ticketLength == 0) {
    changeTicketState(NO_CACHED);
    return 2;
  }
  // The length is reported before the buffer is checked, so a null buffer works as a size query.
  // For a 200-byte ticket and a 128-byte buffer, outLength becomes 200, nothing is copied and the
  // no-memory error returns.
  if (outLength != nullptr) *outLength = m_ticketLength;
  if (outBuffer == nullptr) return 0;
  if (m_ticketLength > bufferSize) return TEJ_QZ_MGR_ERROR_NO_MEMORY;
  std::memcpy(outBuffer, m_ticket, m_ticketLength);
  return 0;
}

int32_t UserData::SetTicket(const uint8_t* data, size_t length) {
  int32_t ret = commonChecks();
  if (ret < 0) return ret;
  if (m_ticketState > VALID) return TEJ_QZ_MGR_ERROR_UNSUPPORTED;
  if (data == nullptr) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  // Must precede the copy, which would otherwise run past m_ticket. Expiry is not checked here;
  // the next GetTicket does that.
  if (length > sizeof(m_ticket)) return TEJ_QZ_MGR_ERROR_NO_MEMORY;
  std::memcpy(m_ticket, data, length);
  m_ticketLength = (uint32_t)length;
  changeTicketState(VALID);
  return 0;
}

int32_t UserData::DestroyTicket() {
  if (!m_hasAccountId || m_tokenDataState != VALID) return 0;
  if (m_ticketState == NO_CACHED) return 0;
  if (m_ticketState > VALID) return 1;
  clearTicket();
  return 0;
}

int32_t UserData::GetRefreshToken(TejQzAccessToken* out) {
  int32_t ret = commonChecks();
  if (ret < 0) return ret;
  // An empty token lowers the token data state, so this call returns 2 and later ones fail in
  // commonChecks as signed out, as do the access token and ticket getters.
  if (m_refreshToken.token[0] == '\0') {
    changeTokenDataState(NO_CACHED);
    return 2;
  }
  if (out != nullptr) std::memcpy(out, &m_refreshToken, sizeof(*out));
  return 0;
}

int32_t UserData::SetRefreshToken(const TejQzAccessToken* token) {
  int32_t ret = commonChecks();
  if (ret < 0) return ret;
  // A null token keeps the cached one and writes it to the store again. The result of the write is
  // not reported.
  if (token != nullptr) std::memcpy(&m_refreshToken, token, sizeof(m_refreshToken));
  m_store.StoreRefreshTokenData(m_refreshToken, m_qzEnv);
  return 0;
}

// No clock is involved: the answer is 0 as long as an account is bound and token data are VALID.
int32_t UserData::isRefreshTokenExpired() { return m_hasAccountId && m_tokenDataState == VALID ? 0 : 1; }

// The access token and ticket stay in memory but become unreachable, since commonChecks now fails.
// DestroyAccessToken and DestroyTicket also do nothing from here on, so call them first if those
// items must be wiped.
int32_t UserData::DestroyRefreshToken() {
  if (!m_hasAccountId) return 0;
  if (m_tokenDataState == NO_CACHED) return 0;
  if (m_tokenDataState > VALID) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  wipe(m_refreshToken);
  m_store.StoreRefreshTokenData(m_refreshToken, m_qzEnv);
  changeTokenDataState(NO_CACHED);
  return 0;
}

int32_t UserData::GetAuthServerErrorFlag(uint32_t* out) {
  if (m_authServerErrorFlagState == NO_CACHED) return 2;
  if (m_authServerErrorFlagState != VALID) return TEJ_QZ_MGR_ERROR_UNSUPPORTED;
  if (out != nullptr) *out = m_authServerErrorFlag;
  return 0;
}

int32_t UserData::SetAuthServerErrorFlag(uint32_t flag) {
  m_authServerErrorFlag = flag;
  int32_t ret = m_store.StoreAuthServerErrorFlag(flag);
  // When the flag cannot be stored, it is reset to 0 in memory and in the store, so the getter
  // reports it as not cached.
  if (ret < 0) {
    m_authServerErrorFlag = 0;
    m_store.StoreAuthServerErrorFlag(0);
    changeAuthServerErrorFlagState(NO_CACHED);
    return ret;
  }
  changeAuthServerErrorFlagState(VALID);
  return ret;
}

int32_t UserData::DestroyAuthServerErrorFlag() {
  m_authServerErrorFlag = 0;
  m_store.StoreAuthServerErrorFlag(0);
  changeAuthServerErrorFlagState(NO_CACHED);
  return 0;
}

int32_t UserData::GetQzEnv(TejQzManagerQzEnv* out) {
  if (out == nullptr) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  if (!m_hasAccountId) return TEJ_QZ_MGR_ERROR_NO_ACCOUNT_ID;
  if (m_qzEnv.name[0] == '\0') return TEJ_QZ_MGR_ERROR_NOT_CACHED;
  std::memcpy(out, &m_qzEnv, sizeof(*out));
  return 0;
}

// An empty remembered environment counts as different here, whereas CanSignin accepts it, because
// a user who has none yet may sign in to any.
int32_t UserData::CheckQzEnv() {
  TejQzManagerQzEnv env;
  wipe(env);
  int32_t ret = loadRegistryQzEnv(&env);
  if (ret < 0) return ret;
  if (m_qzEnv.name[0] == '\0' || !envEqual(m_qzEnv, env)) return TEJ_QZ_MGR_ERROR_ENV_DIFFERS;
  return 0;
}

int32_t UserData::CanSignin() {
  TejQzManagerQzEnv env;
  wipe(env);
  int32_t ret = loadRegistryQzEnv(&env);
  if (ret < 0) return ret;
  if (m_qzEnv.name[0] == '\0') return 0;
  return envEqual(m_qzEnv, env) ? 0 : TEJ_QZ_MGR_ERROR_ENV_DIFFERS;
}

int32_t UserData::BindAccount(const uint64_t* accountId, const TejQzId* qzId) {
  if (accountId == nullptr || qzId == nullptr) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  // Binding the same account again is allowed and refreshes its id record and environment; a
  // different account is refused.
  if (m_hasAccountId && *accountId != m_accountId) return TEJ_QZ_MGR_ERROR_BIND_DIFFERS;
  TejQzManagerQzEnv env;
  wipe(env);
  int32_t ret = loadRegistryQzEnv(&env);
  if (ret >= 0) {
    // The old values are saved because the store calls below are given the members, which must
    // already hold the new ones.
    const uint64_t oldAccountId = m_accountId;
    const TejQzManagerQzEnv oldEnv = m_qzEnv;
    const TejQzId oldQzId = m_qzId;
    m_qzEnv = env;
    m_accountId = *accountId;
    std::memcpy(&m_qzId, qzId, sizeof(m_qzId));
    ret = m_store.StoreAccountId(m_accountId);
    if (ret >= 0) ret = m_store.StoreQzId(m_qzId, m_qzEnv);
    if (ret >= 0) {
      m_hasAccountId = 1;
      return 0;
    }
    // A failed bind leaves the user as it was: the known account id (in the cache and
    // in the user service), its id and its environment.
    m_accountId = oldAccountId;
    m_qzEnv = oldEnv;
    m_qzId = oldQzId;
    // After a failed first bind the old id is 0, which Init reads as no account.
    m_store.StoreAccountId(oldAccountId);
  }
  return ret;
}

int32_t UserData::loadRegistryQzEnv(TejQzManagerQzEnv* out) {
  if (out == nullptr) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  wipe(*out);
  return tejQzUtilGetEnv(out->name);
}

const char* UserData::getStateString(int32_t state) {
  switch (state) {
    case NO_CACHED: return "NO_CACHED";
    case EXPIRED: return "EXPIRED";
    case VALID: return "VALID";
    default: return "UNKNOWN_STATE";
  }
}

}  // namespace TejQzManager
