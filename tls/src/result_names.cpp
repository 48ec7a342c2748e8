// Names of the TLS or Base64 codes, from the error lists.
#include "tls/ssl_errors.h"
#include "tls/base64_errors.h"

namespace oxa::results {
namespace {
constexpr host::results::Row kRows[] = {TEJ_SSL_RESULTS(OXA_RESULT_ROW) TEJ_BASE64_RESULTS(OXA_RESULT_ROW)};
static_assert(host::results::oneNamePerCode(kRows));
}  // namespace

const char* tls(int32_t code) { return host::results::find(kRows, code); }

}  // namespace oxa::results
