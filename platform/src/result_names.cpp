// Names of the kernel layer, digest, registry, clock, random generator and user service
// codes, from the error lists.
#include "platform/platform_errors.h"
#include "platform/hash_errors.h"
#include "platform/registry_errors.h"
#include "platform/rtc_errors.h"
#include "platform/sfmt_errors.h"
#include "platform/user_service_errors.h"

namespace oxa::results {
namespace {
constexpr host::results::Row kRows[] = {
    TEJ_KERNEL_RESULTS(OXA_RESULT_ROW)
    TEJ_HASH_RESULTS(OXA_RESULT_ROW)
    TEJ_REGMGR_RESULTS(OXA_RESULT_ROW)
    TEJ_RTC_RESULTS(OXA_RESULT_ROW)
    TEJ_SFMT_RESULTS(OXA_RESULT_ROW)
    TEJ_USER_SERVICE_RESULTS(OXA_RESULT_ROW)
};
static_assert(host::results::oneNamePerCode(kRows));
}  // namespace

const char* platform(int32_t code) { return host::results::find(kRows, code); }

}  // namespace oxa::results
