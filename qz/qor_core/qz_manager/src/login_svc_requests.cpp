// The login service's request functions.
#include "qz_manager/core.h"
#include "qz_manager/login_svc.h"

namespace TejQzManager {

int32_t LoginSvc::CreateRequest() { return tejQzManagerCoreCreateRequest(); }

// Requests of a local user are handed to the user's context once contexts are registered
// with the service; until then, and for requests without a user, the C layer acts alone.
int32_t LoginSvc::DeleteRequest(int32_t requestId) { return tejQzManagerCoreDeleteRequest(requestId); }

int32_t LoginSvc::AbortRequest(int32_t requestId) { return tejQzManagerCoreAbortRequest(requestId); }

}  // namespace TejQzManager
