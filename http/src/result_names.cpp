// Names of the HTTP library codes, from the error lists.
#include "http/http_errors.h"

namespace oxa::results {
namespace {
constexpr host::results::Row kRows[] = {TEJ_HTTP_RESULTS(OXA_RESULT_ROW)};
static_assert(host::results::oneNamePerCode(kRows));
}  // namespace

const char* http(int32_t code) { return host::results::find(kRows, code); }

}  // namespace oxa::results
