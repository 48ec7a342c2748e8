// The push client's holder of one user's system access token, fetched from the account
// manager (the network-platform library's token fetch, which a cancel on the caller's
// handle aborts).
#pragma once
#include <cstdint>

#include "qzext/handle.h"
#include "qzext/http/auth_token.h"
#include "qzext/ids.h"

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
