// Result objects of the manager's network operations.
#include "qz_manager/core_result.h"

#include <cstring>

#include "qz_manager/manager_memory.h"

namespace {

// Writes one stored value into the caller's buffer as raw bytes, so T must be trivially copyable.
// A null pointer means the caller does not want that value and is skipped, which lets the getters
// below take optional outputs without checks of their own.
template <typename T>
void copyOut(T* out, const T& stored) {
  if (out != nullptr) std::memcpy(out, &stored, sizeof(T));
}

// Allocates one concrete result from the manager's allocator and returns it as the base type, so
// the switch in Create needs only one statement per type.
template <typename T>
TejQzManagerCoreResult* make(TejQzAllocator& allocator) {
  return new (allocator) T();
}

}  // namespace

// Maps a result type to its class. Null comes back both when the default allocator is not
// available and when the type has no case here, so a caller cannot tell the two apart from the
// return value. A new result class needs its own case.
TejQzManagerCoreResult* TejQzManagerCoreResult::Create(TejQzManagerCoreResultType type) {
  TejQzAllocator* allocator = _tejQzManagerGetQzMemAllocator(TEJ_QZ_MANAGER_MEMTYPE_DEFAULT);
  if (allocator == nullptr) return nullptr;
  switch (type) {
    case TEJ_QZ_MGR_RESULT_BIND: return make<TejQzManagerCoreResultBind>(*allocator);
    case TEJ_QZ_MGR_RESULT_UPDATE_ACCESS_TOKEN: return make<TejQzManagerCoreResultUpdateAccessToken>(*allocator);
    case TEJ_QZ_MGR_RESULT_UPDATE_ACCESS_TOKEN_AND_TICKET:
      return make<TejQzManagerCoreResultUpdateAccessTokenAndTicket>(*allocator);
    case TEJ_QZ_MGR_RESULT_UPDATE_TICKET: return make<TejQzManagerCoreResultUpdateTicket>(*allocator);
    case TEJ_QZ_MGR_RESULT_VALIDATE_CREDENTIAL: return make<TejQzManagerCoreResultValidateCredential>(*allocator);
    case TEJ_QZ_MGR_RESULT_VALIDATE_QR_CODE_SESSION:
      return make<TejQzManagerCoreResultValidateQrCodeSession>(*allocator);
    case TEJ_QZ_MGR_RESULT_CHECK_SIGNIN: return make<TejQzManagerCoreResultCheckSignin>(*allocator);
    case TEJ_QZ_MGR_RESULT_GET_AUTHORIZATION_CODE: return make<TejQzManagerCoreResultGetAuthorizationCode>(*allocator);
    case TEJ_QZ_MGR_RESULT_GET_AUTHORIZATION_CODE_REDIRECT:
      return make<TejQzManagerCoreResultGetAuthorizationCodeRedirect>(*allocator);
    case TEJ_QZ_MGR_RESULT_GET_APP_ACCESS_TOKEN: return make<TejQzManagerCoreResultGetAppAccessToken>(*allocator);
    case TEJ_QZ_MGR_RESULT_CHECK_SYSTEM_UPDATE: return make<TejQzManagerCoreResultCheckSystemUpdate>(*allocator);
    case TEJ_QZ_MGR_RESULT_CHECK_TITLE_PATCH: return make<TejQzManagerCoreResultCheckTitlePatch>(*allocator);
    case TEJ_QZ_MGR_RESULT_PF_AUTH: return make<TejQzManagerCoreResultPfAuth>(*allocator);
    case TEJ_QZ_MGR_RESULT_LOGIN_REQUEST: return make<TejQzManagerCoreResultLoginRequest>(*allocator);
    default: return nullptr;
  }
}

void TejQzManagerCoreResultTokens::GetAccessToken(TejQzAccessToken* out) { copyOut(out, m_accessToken); }
void TejQzManagerCoreResultTokens::GetIdToken(TejQzIdToken* out) { copyOut(out, m_idToken); }
// Copies up to three records in one call; each pointer is tested on its own, so a caller can pass
// null for the parts it has no use for.
void TejQzManagerCoreResultTokens::GetAccountInfo(TejQzFixedAccountInfo* fixed, TejQzVariableAccountInfo* variable,
                                                  TejQzParentalControlInfo* parental) {
  copyOut(fixed, m_fixed);
  copyOut(variable, m_variable);
  copyOut(parental, m_parental);
}
void TejQzManagerCoreResultUpdateAccessToken::GetRefreshToken(TejQzAccessToken* out) {
  copyOut(out, m_refreshToken);
}
void TejQzManagerCoreResultBind::GetSsoToken(TejQzSsoToken* out) { copyOut(out, m_ssoToken); }
void TejQzManagerCoreResultValidateCredential::GetSsoToken(TejQzSsoToken* out) { copyOut(out, m_ssoToken); }
void TejQzManagerCoreResultGetAuthorizationCode::GetAuthCode(TejQzAuthorizationCode* out) { copyOut(out, m_code); }
void TejQzManagerCoreResultLoginRequest::GetAuthCode(TejQzAuthorizationCode* out) { copyOut(out, m_code); }
void TejQzManagerCoreResultGetAppAccessToken::GetAccessToken(TejQzAccessToken* out) { copyOut(out, m_accessToken); }
void TejQzManagerCoreResultGetAppAccessToken::GetIdToken(TejQzIdToken* out) { copyOut(out, m_idToken); }

// The url string belongs to this object and goes back through the manager's default free function,
// so whoever sets it must take the memory from the matching allocator and must not free it
// afterwards.
TejQzManagerCoreResultGetAuthorizationCodeRedirect::~TejQzManagerCoreResultGetAuthorizationCodeRedirect() {
  if (url != nullptr) _tejQzManagerDefaultFreeImpl(url);
  url = nullptr;
}
