// Names of the network library's result codes, from its error list.
#include "net/net_errors.h"

namespace oxa::results {
namespace {
constexpr host::results::Row kRows[] = {TEJ_NET_RESULTS(OXA_RESULT_ROW)};
static_assert(host::results::oneNamePerCode(kRows));
}  // namespace

const char* net(int32_t code) { return host::results::find(kRows, code); }

}  // namespace oxa::results
