// The push client bound to the account manager's own functions: the user queries of its
// shell interface. (The access token comes through the network-platform library, to which
// the manager hands its internal functions when it starts.) Kept apart from the push
// library so that the library and its tests link without the manager's shell.
#include "qz_manager/manager_int.h"
#include "qz_push/core_platform.h"

namespace tej::qz::push {

const CoreManagerCalls& ManagerUserCalls() {
  static const CoreManagerCalls calls = {tejQzManagerDakGetUserNum, tejQzManagerDakGetUserList,
                                         tejQzManagerDakOnlineId2UserId};
  return calls;
}

}  // namespace tej::qz::push
