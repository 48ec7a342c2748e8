// Names of the service shell codes, from the error lists.
#include "oxa_core/shell_errors.h"

namespace oxa::results {
namespace {
constexpr host::results::Row kRows[] = {SHELL_RESULTS(OXA_RESULT_ROW)};
static_assert(host::results::oneNamePerCode(kRows));
}  // namespace

const char* shell(int32_t code) { return host::results::find(kRows, code); }

}  // namespace oxa::results
