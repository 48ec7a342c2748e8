// Result codes of the network library that the host layer itself answers with. The host
// layer sits below that library and includes nothing of it, so these values are written
// here, and the network library's list takes them from here by name.
#pragma once

#include <cstdint>

#include "host/result_names.h"

// Rows: X(constant, value, printed name) /* meaning */.
#define HOST_NET_ANSWER_RESULTS(X) \
  /* Socket layer: a pending error read as a result code is this base plus the error number. */ \
  X(kNetKernelErrorBase, 0x80410100, KERNEL_BASE) \
  /* The simulated wireless driver's refusals. */ \
  X(kWlanJoinFailed, 0x80411601, WLAN_JOIN_FAILED) /* join not completed; may be tried again */ \
  X(kWlanWepAuthFailed, 0x80411603, WLAN_WEP_AUTH) /* WEP authentication refused */ \
  X(kWlanApRefused, 0x80411641, WLAN_AP_REFUSED) /* access-point start refused (its channel) */

namespace host::net {
HOST_NET_ANSWER_RESULTS(OXA_RESULT_CONSTANT)
}  // namespace host::net
