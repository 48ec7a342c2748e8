// The push client's holder of one user's system access token, fetched from the account
// manager through a manager request that a cancel on the caller's handle aborts.
#pragma once
#include <cstdint>

#include "qzext/handle.h"
#include "qzext/http/auth_token.h"
#include "qzext/ids.h"

extern "C" {

struct TejQzIdToken;

// The account manager calls the token fetch goes through. The push client's start-up
// installs the manager's own; tests install a fake. Each returns 0 (or a request id)
// or a negative code.
struct TejQzPushTokenSource {
  int32_t (*createRequest)();
  int32_t (*deleteRequest)(int32_t requestId);
  int32_t (*abortRequest)(int32_t requestId);
  int32_t (*getDakToken)(int32_t requestId, const TejQzOnlineId* onlineId, TejQzAccessToken* token);
};
// Installs source (copied; null removes it). Without a source a fetch fails with 0x80550002.
void tejQzPushSetTokenSource(const TejQzPushTokenSource* source);

}  // extern "C"

namespace tej::qz {

// Binds one manager request to a handle: a cancel aborts the request.
class QzManagerCancelableScope : public CancelableScope {
 public:
  explicit QzManagerCancelableScope(int32_t requestId) : m_requestId(requestId) {}
  ~QzManagerCancelableScope() override = default;

 protected:
  void CancelImpl(int code) override;

 private:
  int32_t m_requestId;
};

}  // namespace tej::qz

namespace tej::qz::push {

class QzAccessToken : public Object {
 public:
  static constexpr unsigned kAuthorizationSize = 271;

  QzAccessToken();
  ~QzAccessToken() override;
  static int GetToken(Handle* handle, const TejQzOnlineId& onlineId, QzAccessToken* out);
  const char* GetStr() const { return m_token.token; }
  // "Bearer " and the token into buf (cleared first); 0x80559e0d when it does not fit.
  int CreateAuthorizationHeader(char* buf, unsigned size) const;
  const TejQzAccessToken& Get() const { return m_token; }

 private:
  TejQzAccessToken m_token;
};

}  // namespace tej::qz::push
