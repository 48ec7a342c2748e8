// Names of the transfer engine codes, from the error lists.
#include "yra/yra_errors.h"

namespace oxa::results {
namespace {
constexpr host::results::Row kRows[] = {YRA_RESULTS(OXA_RESULT_ROW)};
}  // namespace

const char* zovi(int32_t code) { return host::results::find(kRows, code); }

}  // namespace oxa::results
