// Names of the XML engine codes, from the error lists.
#include "xml/kvro_result.h"

namespace oxa::results {
namespace {
constexpr host::results::Row kRows[] = {KVRO_RESULTS(OXA_RESULT_ROW)};
}  // namespace

const char* xml(int32_t code) { return host::results::find(kRows, code); }

}  // namespace oxa::results
