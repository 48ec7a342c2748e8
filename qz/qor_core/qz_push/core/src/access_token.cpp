// The user's system access token, fetched and formatted by the network-platform library.
#include "qz_push/access_token.h"

#include <cstring>

#include "qzext/http/http_trans.h"
#include "qzext/qz_errors.h"

namespace tej::qz::push {

QzAccessToken::QzAccessToken() { memset(&m_token, 0, sizeof m_token); }
// explicit_bzero is used because a plain memset of an object about to die may be optimised away,
// leaving the token in memory.
QzAccessToken::~QzAccessToken() { explicit_bzero(&m_token, sizeof m_token); }

int QzAccessToken::GetToken(Handle* handle, const TejQzOnlineId& onlineId, QzAccessToken* out) {
  tej::qz::QzAccessToken token;
  const int ret = tej::qz::QzAccessToken::GetAccessToken(handle, QzOnlineId(onlineId), &token);
  // out changes only when the result is exactly 0. The local token is cleared on both paths, so
  // after a success out holds the copy to keep.
  if (ret == 0) out->m_token = token.Get();
  token.Clear();
  return ret;
}

int QzAccessToken::CreateAuthorizationHeader(char* buf, unsigned size) const {
  if (buf == nullptr || size == 0) return TEJ_QZ_LIB_ERROR_BUFFER_SHORT;
  tej::qz::QzAccessToken token(m_token);
  const int ret = QzHttpTrans::BuildAuthorizationHeader(token, buf, size);
  token.Clear();
  return ret;
}

}  // namespace tej::qz::push
