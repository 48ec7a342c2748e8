// The user's system access token, fetched from the account manager inside a cancel scope.
#include "qz_push/access_token.h"

#include <cstring>

#include "qz_push/push_errors.h"
#include "qzext/qz_errors.h"

namespace {

// Written by the start-up thread before any push thread exists, then only read.
TejQzPushTokenSource s_source{};
bool s_haveSource = false;

}  // namespace

extern "C" void tejQzPushSetTokenSource(const TejQzPushTokenSource* source) {
  if (source == nullptr) {
    s_source = {};
    s_haveSource = false;
    return;
  }
  s_source = *source;
  s_haveSource = true;
}

namespace tej::qz {

void QzManagerCancelableScope::CancelImpl(int) {
  if (s_haveSource) s_source.abortRequest(m_requestId);
}

}  // namespace tej::qz

namespace tej::qz::push {

QzAccessToken::QzAccessToken() { memset(&m_token, 0, sizeof m_token); }
QzAccessToken::~QzAccessToken() { memset(&m_token, 0, sizeof m_token); }

int QzAccessToken::GetToken(Handle* handle, const TejQzOnlineId& onlineId, QzAccessToken* out) {
  if (!s_haveSource) return TEJ_QZ_ERROR_NOT_INITIALIZED;
  int32_t requestId = s_source.createRequest();
  if (requestId < 0) return requestId;
  int ret;
  {
    QzManagerCancelableScope scope(requestId);
    ret = scope.Begin(handle, "???", 0, "???");
    if (ret >= 0) {
      ret = s_source.getDakToken(requestId, &onlineId, &out->m_token);
      ret = scope.End(ret, "???", 0, "???");
    }
  }
  s_source.deleteRequest(requestId);
  return ret < 0 ? ret : 0;
}

int QzAccessToken::CreateAuthorizationHeader(char* buf, unsigned size) const {
  static const char kBearer[] = "Bearer ";
  if (buf == nullptr || size == 0) return TEJ_QZ_LIB_ERROR_BUFFER_SHORT;
  memset(buf, 0, size);
  size_t len = strnlen(m_token.token, sizeof m_token.token);
  if (sizeof kBearer - 1 + len + 1 > size) return TEJ_QZ_LIB_ERROR_BUFFER_SHORT;
  memcpy(buf, kBearer, sizeof kBearer - 1);
  memcpy(buf + sizeof kBearer - 1, m_token.token, len);
  return 0;
}

}  // namespace tej::qz::push
