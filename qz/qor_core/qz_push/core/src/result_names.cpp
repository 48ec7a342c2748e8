// Names of the push client codes, from the error lists.
#include "qz_push/push_errors.h"

namespace oxa::results {
namespace {
constexpr host::results::Row kRows[] = {
    TEJ_QZ_PUSH_RESULTS(OXA_RESULT_ROW)
    TEJ_QZ_PUSH_CTL_RESULTS(OXA_RESULT_ROW)
};
}  // namespace

const char* qzpush(int32_t code) { return host::results::find(kRows, code); }

}  // namespace oxa::results
