// Names of the network library's result codes, from its error list.
#include "host/net_answer_errors.h"
#include "net/net_errors.h"

// The host layer below hands up some of the library's codes from its own list; a value
// changed on one side only would reach callers with another meaning.
static_assert(host::net::kNetKernelErrorBase == TEJ_NET_ERROR_KERNEL_BASE);
static_assert(host::net::kWlanJoinFailed == TEJ_NET_WLAN_ERROR_JOIN_FAILED);
static_assert(host::net::kWlanWepAuthFailed == TEJ_NET_WLAN_ERROR_WEP_AUTH);
static_assert(host::net::kWlanApRefused == TEJ_NET_WLAN_ERROR_AP_REFUSED);

namespace oxa::results {
namespace {
constexpr host::results::Row kRows[] = {TEJ_NET_RESULTS(OXA_RESULT_ROW)};
static_assert(host::results::oneNamePerCode(kRows));
}  // namespace

const char* net(int32_t code) { return host::results::find(kRows, code); }

}  // namespace oxa::results
