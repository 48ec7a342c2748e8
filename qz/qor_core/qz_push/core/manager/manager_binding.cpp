// The push client bound to the account manager's own functions: the user queries of its
// shell interface and the access token through its internal interface. Kept apart from
// the push library so that the library and its tests link without the manager's shell.
#include "qz_manager/manager_int.h"
#include "qz_push/access_token.h"
#include "qz_push/core_platform.h"

namespace tej::qz::push {

const CoreManagerCalls& ManagerUserCalls() {
  static const CoreManagerCalls calls = {tejQzManagerDakGetUserNum, tejQzManagerDakGetUserList,
                                         tejQzManagerDakOnlineId2UserId};
  return calls;
}

}  // namespace tej::qz::push

namespace {

int32_t getDakToken(int32_t requestId, const TejQzOnlineId* onlineId, TejQzAccessToken* token) {
  // The id token that comes with it is not used.
  TejQzIdToken idToken{};
  int32_t ret = tejQzManagerIntGetDakToken(requestId, onlineId, token, &idToken);
  idToken = TejQzIdToken{};
  return ret;
}

}  // namespace

extern "C" void tejQzPushUseManagerTokenSource() {
  static const TejQzPushTokenSource source = {tejQzManagerIntCreateRequest, tejQzManagerIntDeleteRequest,
                                              tejQzManagerIntAbortRequest, getDakToken};
  tejQzPushSetTokenSource(&source);
}
