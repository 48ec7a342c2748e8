// Names of the network-platform common library codes, from the error lists.
#include "qzext/qz_errors.h"

namespace oxa::results {
namespace {
constexpr host::results::Row kRows[] = {TEJ_QZ_RESULTS(OXA_RESULT_ROW)};
}  // namespace

const char* qzext(int32_t code) { return host::results::find(kRows, code); }

}  // namespace oxa::results
