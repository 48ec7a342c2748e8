// Result codes of the service shell's own parts. The network event bridge answers in the
// connection controller's range (0x804121xx) with codes the controller itself never gives.
#pragma once

#include <cstdint>

#include "host/result_names.h"

// Rows: X(constant, value, printed name) /* meaning */.
#define SHELL_RESULTS(X) \
  /* Network event bridge (0x804121xx). */ \
  X(TEJ_NET_CTL_ERROR_LISTENER_TAKEN, 0x80412103, LISTENER_TAKEN) /* a second listener while one is registered */ \
  X(TEJ_NET_CTL_ERROR_NO_LISTENER, 0x80412104, NO_LISTENER) /* no listener holds the id given to unregister */ \
  X(TEJ_NET_CTL_ERROR_DISCONNECTED_OXA, 0x8041210e, DISCONNECTED_OXA) /* type 1 event: disconnected on request */

SHELL_RESULTS(OXA_RESULT_CONSTANT)

namespace oxa::results {
// The printed name of a service shell code ("LISTENER_TAKEN"), or nullptr when it has none.
const char* shell(int32_t code);
}  // namespace oxa::results
