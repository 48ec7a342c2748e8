// Names of the XML library's and engine's result codes, from their error lists. Both
// lists use some of the same numbers with different meanings: a shared value prints with
// both, the library's first ("TAG_MISMATCH_OR_UNEXPECTED_END").
#include "xml/kvro_result.h"
#include "xml/xml_errors.h"

namespace oxa::results {
namespace {
constexpr host::results::Row kRows[] = {TEJ_XML_RESULTS(OXA_RESULT_ROW) KVRO_RESULTS(OXA_RESULT_ROW)};
}  // namespace

const char* xml(int32_t code) { return host::results::find(kRows, code); }

}  // namespace oxa::results
