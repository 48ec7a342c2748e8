// The login service: the registry of local users and the service calls made on them.
// The request functions below are what the blocking request manager and the shell
// interface use to create, delete and abort request ids.
#pragma once
#include <cstdint>

namespace TejQzManager {

class LoginSvc {
 public:
  // A new request id of the manager's C layer, or a negative code.
  static int32_t CreateRequest();
  // Deletes or aborts the request: through the user's context when the request belongs to
  // a local user with a context, else directly through the C layer.
  static int32_t DeleteRequest(int32_t requestId);
  static int32_t AbortRequest(int32_t requestId);
};

}  // namespace TejQzManager
