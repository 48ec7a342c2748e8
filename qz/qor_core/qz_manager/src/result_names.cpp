// Names of the account manager codes, from the error lists.
#include "qz_manager/manager_errors.h"

namespace oxa::results {
namespace {
constexpr host::results::Row kRows[] = {TEJ_QZ_MGR_RESULTS(OXA_RESULT_ROW) TEJ_QZ_MGR_CONTEXT_RESULTS(OXA_RESULT_ROW)};
static_assert(host::results::oneNamePerCode(kRows));
}  // namespace

const char* qzmanager(int32_t code) { return host::results::find(kRows, code); }

}  // namespace oxa::results
