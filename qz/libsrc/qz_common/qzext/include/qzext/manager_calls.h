// The account manager's internal functions that this library calls: the user's online
// id, and the manager requests through which the user's system access token is fetched.
// The manager sits above this library, so the library cannot name its functions: the
// manager installs them here when it starts (tests install fakes). Without them every
// call fails with 0x80550002, the manager's own "not started" code.
#pragma once
#include <cstdint>

#include "qzext/handle.h"
#include "qzext/ids.h"

extern "C" {

struct TejQzAccessToken;
struct TejQzIdToken;

struct TejQzManagerIntCalls {
  int32_t (*getOnlineId)(int32_t userId, TejQzOnlineId* out);
  int32_t (*createRequest)();
  int32_t (*deleteRequest)(int32_t requestId);
  int32_t (*abortRequest)(int32_t requestId);
  int32_t (*getDakToken)(int32_t requestId, const TejQzOnlineId* onlineId, TejQzAccessToken* token,
                         TejQzIdToken* idToken);
};

// Installs a copy of calls (null removes them). Each of the five must be set.
void tejQzSetManagerIntCalls(const TejQzManagerIntCalls* calls);

// The installed calls, copied into out: 0, or 0x80550002 when none are installed.
int32_t tejQzGetManagerIntCalls(TejQzManagerIntCalls* out);

}  // extern "C"

namespace tej::qz {

// Binds one manager request to a handle: cancelling the handle aborts the request.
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
