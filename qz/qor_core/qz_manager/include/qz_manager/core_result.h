// Result objects of the manager's network operations: one class per operation, all
// reachable through the virtual accessors of TejQzManagerCoreResult, so readers and the
// sign-in sequence can fill or copy data without knowing the concrete class.
#pragma once
#include <cstdint>

#include "qz_manager/manager_int.h"
#include "qz_manager/records.h"
#include "qzext/object.h"

extern "C" {
// A plain 32-bit integer and not the enum itself, which keeps the size fixed across the C
// interface.
typedef int32_t TejQzManagerCoreResultType;
typedef int32_t TejQzManagerSystemUpdateLevel;  // 6 when no update was found
struct TejQzTitleToken {
  char token[1025];
};
}

// The values are written out and 11 and 12 are left unused, so entries can be added without
// shifting the others. Each number must stay matched to the class whose constructor passes it.
enum : int32_t {
  TEJ_QZ_MGR_RESULT_BIND = 1,
  TEJ_QZ_MGR_RESULT_UPDATE_ACCESS_TOKEN = 2,
  TEJ_QZ_MGR_RESULT_UPDATE_ACCESS_TOKEN_AND_TICKET = 3,
  TEJ_QZ_MGR_RESULT_UPDATE_TICKET = 4,
  TEJ_QZ_MGR_RESULT_VALIDATE_CREDENTIAL = 5,
  TEJ_QZ_MGR_RESULT_VALIDATE_QR_CODE_SESSION = 6,
  TEJ_QZ_MGR_RESULT_CHECK_SIGNIN = 7,
  TEJ_QZ_MGR_RESULT_GET_AUTHORIZATION_CODE = 8,
  TEJ_QZ_MGR_RESULT_GET_AUTHORIZATION_CODE_REDIRECT = 9,
  TEJ_QZ_MGR_RESULT_GET_APP_ACCESS_TOKEN = 10,
  TEJ_QZ_MGR_RESULT_GET_TITLE_TOKEN = 13,
  TEJ_QZ_MGR_RESULT_CHECK_SYSTEM_UPDATE = 14,
  TEJ_QZ_MGR_RESULT_CHECK_TITLE_PATCH = 15,
  TEJ_QZ_MGR_RESULT_PF_AUTH = 16,
  TEJ_QZ_MGR_RESULT_LOGIN_REQUEST = 17,
};
inline constexpr TejQzManagerSystemUpdateLevel TEJ_QZ_MGR_UPDATE_LEVEL_NONE = 6;
// Sizes the buffer inside the ticket results, so it also limits what a ticket operation can store.
inline constexpr uint32_t TEJ_QZ_MGR_TICKET_MAX = 1536;

// The base answers for data a result does not have: copying getters do nothing, pointer accessors
// return null and flags read false. A caller can therefore ask any result for anything, but must
// expect these answers.
class TejQzManagerCoreResult : public tej::qz::Object {
 public:
  explicit TejQzManagerCoreResult(TejQzManagerCoreResultType type) : m_type(type) {}
  ~TejQzManagerCoreResult() override = default;

  // The default leaves the caller's record untouched, so initialise it beforehand if the result
  // type is not known to hold one.
  virtual void GetSsoToken(TejQzSsoToken*) {}
  virtual void GetAccessToken(TejQzAccessToken*) {}
  virtual void GetIdToken(TejQzIdToken*) {}
  virtual void GetAccountInfo(TejQzFixedAccountInfo*, TejQzVariableAccountInfo*, TejQzParentalControlInfo*) {}
  virtual void GetAuthCode(TejQzAuthorizationCode*) {}
  virtual void GetRefreshToken(TejQzAccessToken*) {}
  // Overridden by the login result alone. Types 1, 5 and 6 hold an SSO token yet still answer
  // false, so use SsoToken() to learn whether a result has the record.
  virtual bool IsSetSsoToken() { return false; }
  virtual bool IsSetRefreshToken() { return false; }
  // Points into the result itself, so that an operation can fill the record in place. The pointer
  // is valid as long as the result lives.
  virtual TejQzSsoToken* SsoToken() { return nullptr; }
  // Takes no token: it merely raises the flag. The token itself is written through SsoToken().
  virtual void SetSsoToken() {}
  virtual TejQzAccessToken* AccessToken() { return nullptr; }
  virtual TejQzIdToken* IdToken() { return nullptr; }
  virtual TejQzFixedAccountInfo* FixedAccountInfo() { return nullptr; }
  virtual TejQzVariableAccountInfo* VariableAccountInfo() { return nullptr; }
  virtual TejQzParentalControlInfo* ParentalControlInfo() { return nullptr; }
  virtual TejQzAuthorizationCode* AuthCode() { return nullptr; }
  virtual TejQzAccessToken* RefreshToken() { return nullptr; }
  virtual void SetRefreshToken(bool) {}

  // Fixed at construction with no setter. Check it before casting to a concrete class, which is
  // needed for members without a virtual accessor, such as ticket, url or level.
  TejQzManagerCoreResultType Type() const { return m_type; }
  TejQzManagerServerError& ServerError() { return m_serverError; }

  // Creates a zeroed result of the given type on the manager's allocator; null for an
  // unknown type or when the allocation fails.
  static TejQzManagerCoreResult* Create(TejQzManagerCoreResultType type);

 private:
  TejQzManagerCoreResultType m_type;
  TejQzManagerServerError m_serverError{};
};

// The token and account records most operations obtain.
class TejQzManagerCoreResultTokens : public TejQzManagerCoreResult {
 public:
  using TejQzManagerCoreResult::TejQzManagerCoreResult;
  // Copies out to the caller, while AccessToken() below exposes the stored record for filling.
  void GetAccessToken(TejQzAccessToken* out) override;
  void GetIdToken(TejQzIdToken* out) override;
  void GetAccountInfo(TejQzFixedAccountInfo* fixed, TejQzVariableAccountInfo* variable,
                      TejQzParentalControlInfo* parental) override;
  TejQzAccessToken* AccessToken() override { return &m_accessToken; }
  TejQzIdToken* IdToken() override { return &m_idToken; }
  TejQzFixedAccountInfo* FixedAccountInfo() override { return &m_fixed; }
  TejQzVariableAccountInfo* VariableAccountInfo() override { return &m_variable; }
  TejQzParentalControlInfo* ParentalControlInfo() override { return &m_parental; }

 protected:
  // The empty braces zero each record, so reading one before an operation has filled it gives
  // zeros and not leftover memory.
  TejQzAccessToken m_accessToken{};
  TejQzIdToken m_idToken{};
  TejQzFixedAccountInfo m_fixed{};
  TejQzVariableAccountInfo m_variable{};
  TejQzParentalControlInfo m_parental{};
};

// Tokens plus a refresh token and its flag (types 2, 3 and 7).
class TejQzManagerCoreResultUpdateAccessToken : public TejQzManagerCoreResultTokens {
 public:
  // The type is a parameter because derived classes pass their own number up through here: 3, 5,
  // 6, 7 and 17 as well as the default 2.
  explicit TejQzManagerCoreResultUpdateAccessToken(TejQzManagerCoreResultType type = TEJ_QZ_MGR_RESULT_UPDATE_ACCESS_TOKEN)
      : TejQzManagerCoreResultTokens(type) {}
  void GetRefreshToken(TejQzAccessToken* out) override;
  bool IsSetRefreshToken() override { return m_refreshTokenSet; }
  TejQzAccessToken* RefreshToken() override { return &m_refreshToken; }
  // Changes the flag alone. Passing false does not erase a token already stored, and filling the
  // record does not raise the flag, so both steps are needed.
  void SetRefreshToken(bool set) override { m_refreshTokenSet = set; }

 protected:
  TejQzAccessToken m_refreshToken{};
  bool m_refreshTokenSet = false;
};
class TejQzManagerCoreResultCheckSignin : public TejQzManagerCoreResultUpdateAccessToken {
 public:
  TejQzManagerCoreResultCheckSignin() : TejQzManagerCoreResultUpdateAccessToken(TEJ_QZ_MGR_RESULT_CHECK_SIGNIN) {}
};

// SSO token plus the tokens (type 1).
class TejQzManagerCoreResultBind : public TejQzManagerCoreResultTokens {
 public:
  // Derives directly from the token class, so RefreshToken() gives null here and SetRefreshToken()
  // has no effect.
  TejQzManagerCoreResultBind() : TejQzManagerCoreResultTokens(TEJ_QZ_MGR_RESULT_BIND) {}
  void GetSsoToken(TejQzSsoToken* out) override;
  TejQzSsoToken* SsoToken() override { return &m_ssoToken; }

 protected:
  TejQzSsoToken m_ssoToken{};
};

// SSO token, tokens, refresh token (types 5 and 6).
class TejQzManagerCoreResultValidateCredential : public TejQzManagerCoreResultUpdateAccessToken {
 public:
  explicit TejQzManagerCoreResultValidateCredential(
      TejQzManagerCoreResultType type = TEJ_QZ_MGR_RESULT_VALIDATE_CREDENTIAL)
      : TejQzManagerCoreResultUpdateAccessToken(type) {}
  void GetSsoToken(TejQzSsoToken* out) override;
  TejQzSsoToken* SsoToken() override { return &m_ssoToken; }

 protected:
  // Declared separately from the one in the bind result: the two classes share just the token
  // base, which has no SSO token.
  TejQzSsoToken m_ssoToken{};
};
class TejQzManagerCoreResultValidateQrCodeSession : public TejQzManagerCoreResultValidateCredential {
 public:
  TejQzManagerCoreResultValidateQrCodeSession()
      : TejQzManagerCoreResultValidateCredential(TEJ_QZ_MGR_RESULT_VALIDATE_QR_CODE_SESSION) {}
};

// Ticket holders (types 3 and 4).
struct TejQzManagerTicketBuffer {
  // Counts the bytes of data in use and must not exceed TEJ_QZ_MGR_TICKET_MAX. It starts at 0,
  // which means no ticket has been stored.
  uint32_t length = 0;
  uint8_t data[TEJ_QZ_MGR_TICKET_MAX] = {};
};
// Also keeps a refresh token the server rotated during the refresh grant.
class TejQzManagerCoreResultUpdateAccessTokenAndTicket : public TejQzManagerCoreResultUpdateAccessToken {
 public:
  TejQzManagerCoreResultUpdateAccessTokenAndTicket()
      : TejQzManagerCoreResultUpdateAccessToken(TEJ_QZ_MGR_RESULT_UPDATE_ACCESS_TOKEN_AND_TICKET) {}
  TejQzManagerTicketBuffer ticket;
};
class TejQzManagerCoreResultUpdateTicket : public TejQzManagerCoreResult {
 public:
  // Built on the plain base, so the token and account accessors return null; the ticket is all
  // this result adds.
  TejQzManagerCoreResultUpdateTicket() : TejQzManagerCoreResult(TEJ_QZ_MGR_RESULT_UPDATE_TICKET) {}
  TejQzManagerTicketBuffer ticket;
};

class TejQzManagerCoreResultGetAuthorizationCode : public TejQzManagerCoreResult {
 public:
  TejQzManagerCoreResultGetAuthorizationCode() : TejQzManagerCoreResult(TEJ_QZ_MGR_RESULT_GET_AUTHORIZATION_CODE) {}
  void GetAuthCode(TejQzAuthorizationCode* out) override;
  TejQzAuthorizationCode* AuthCode() override { return &m_code; }

 private:
  TejQzAuthorizationCode m_code{};
};

// The redirect URL lives in manager memory owned by the result.
class TejQzManagerCoreResultGetAuthorizationCodeRedirect : public TejQzManagerCoreResult {
 public:
  TejQzManagerCoreResultGetAuthorizationCodeRedirect()
      : TejQzManagerCoreResult(TEJ_QZ_MGR_RESULT_GET_AUTHORIZATION_CODE_REDIRECT) {}
  // The base destructor is virtual, so destroying the result through a base pointer still ends up
  // here and url is released. Replacing url means freeing the old text first.
  ~TejQzManagerCoreResultGetAuthorizationCodeRedirect() override;
  char* url = nullptr;
  // Describes the buffer and not the length of the text in it; 0 goes with the null url of a new
  // result.
  uint32_t urlCapacity = 0;
};

// Not derived from the token class, as it holds no account records: GetAccountInfo() leaves its
// outputs alone.
class TejQzManagerCoreResultGetAppAccessToken : public TejQzManagerCoreResult {
 public:
  TejQzManagerCoreResultGetAppAccessToken() : TejQzManagerCoreResult(TEJ_QZ_MGR_RESULT_GET_APP_ACCESS_TOKEN) {}
  void GetAccessToken(TejQzAccessToken* out) override;
  void GetIdToken(TejQzIdToken* out) override;
  TejQzAccessToken* AccessToken() override { return &m_accessToken; }
  TejQzIdToken* IdToken() override { return &m_idToken; }

 private:
  TejQzAccessToken m_accessToken{};
  TejQzIdToken m_idToken{};
};

class TejQzManagerCoreResultCheckSystemUpdate : public TejQzManagerCoreResult {
 public:
  TejQzManagerCoreResultCheckSystemUpdate() : TejQzManagerCoreResult(TEJ_QZ_MGR_RESULT_CHECK_SYSTEM_UPDATE) {}
  bool updateRequired = false;
  // Starts at "no update", so together with updateRequired a result that was never filled does not
  // announce one.
  TejQzManagerSystemUpdateLevel level = TEJ_QZ_MGR_UPDATE_LEVEL_NONE;
};

class TejQzManagerCoreResultCheckTitlePatch : public TejQzManagerCoreResult {
 public:
  TejQzManagerCoreResultCheckTitlePatch() : TejQzManagerCoreResult(TEJ_QZ_MGR_RESULT_CHECK_TITLE_PATCH) {}
  bool flag1 = false;
  bool flag2 = false;
};

class TejQzManagerCoreResultPfAuth : public TejQzManagerCoreResult {
 public:
  // Adds no data; the class gives the operation its own type number and a place for the server
  // error.
  TejQzManagerCoreResultPfAuth() : TejQzManagerCoreResult(TEJ_QZ_MGR_RESULT_PF_AUTH) {}
};

// One result carried through a whole sign-in sequence (type 17): every accessor.
class TejQzManagerCoreResultLoginRequest : public TejQzManagerCoreResultValidateCredential {
 public:
  // Inherits the SSO, access, ID and refresh tokens and the account records, then adds the
  // authorization code, so consecutive steps can all write into one object.
  TejQzManagerCoreResultLoginRequest() : TejQzManagerCoreResultValidateCredential(TEJ_QZ_MGR_RESULT_LOGIN_REQUEST) {}
  void GetAuthCode(TejQzAuthorizationCode* out) override;
  // A real flag here, because the result exists before the sign-in has obtained an SSO token and a
  // zeroed record must not pass for one.
  bool IsSetSsoToken() override { return m_ssoTokenSet; }
  void SetSsoToken() override { m_ssoTokenSet = true; }
  TejQzAuthorizationCode* AuthCode() override { return &m_code; }

  // Tells whether loginId holds a value. Neither has a virtual accessor, so code needs the
  // concrete type to reach them.
  bool loginIdSet = false;
  TejQzLoginId loginId{};

 private:
  bool m_ssoTokenSet = false;
  TejQzAuthorizationCode m_code{};
};
