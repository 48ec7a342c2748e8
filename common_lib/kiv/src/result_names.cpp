// Names of the framework codes, from the error lists.
#include "kiv/result.h"

namespace oxa::results {
namespace {
constexpr host::results::Row kRows[] = {KIV_RESULTS(OXA_RESULT_ROW)};
static_assert(host::results::oneNamePerCode(kRows));
}  // namespace

const char* kiv(int32_t code) { return host::results::find(kRows, code); }

}  // namespace oxa::results
