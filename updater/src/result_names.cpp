// Names of the update service codes, from the error lists.
#include "updater/result.h"

namespace oxa::results {
namespace {
constexpr host::results::Row kRows[] = {
    UPDATER_RESULTS(OXA_RESULT_ROW)
    TEJ_UPSRV_CHECK_RESULTS(OXA_RESULT_ROW)
};
}  // namespace

const char* updater(int32_t code) { return host::results::find(kRows, code); }

}  // namespace oxa::results
