// Names of the JSON library codes, from the error lists.
#include "json/result.h"

namespace oxa::results {
namespace {
constexpr host::results::Row kRows[] = {TEJ_JSON_RESULTS(OXA_RESULT_ROW)};
static_assert(host::results::oneNamePerCode(kRows));
}  // namespace

const char* json(int32_t code) { return host::results::find(kRows, code); }

}  // namespace oxa::results
