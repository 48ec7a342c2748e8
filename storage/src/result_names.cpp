// Names of the social storage, metadata or media type codes, from the error lists.
#include "storage/result.h"

namespace oxa::results {
namespace {
constexpr host::results::Row kRows[] = {
    STORAGE_RESULTS(OXA_RESULT_ROW)
    STORAGE_METADATA_RESULTS(OXA_RESULT_ROW)
    STORAGE_MEDIA_TYPE_RESULTS(OXA_RESULT_ROW)
};
static_assert(host::results::oneNamePerCode(kRows));
}  // namespace

const char* storage(int32_t code) { return host::results::find(kRows, code); }

}  // namespace oxa::results
