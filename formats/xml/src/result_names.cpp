// Names of the XML library's and engine's result codes, from their error lists. Both
// lists use some of the same numbers with different meanings: the library's rows come
// first, so a shared value prints with the library's meaning.
#include "xml/kvro_result.h"
#include "xml/xml_errors.h"

namespace oxa::results {
namespace {
constexpr host::results::Row kRows[] = {TEJ_XML_RESULTS(OXA_RESULT_ROW) KVRO_RESULTS(OXA_RESULT_ROW)};
}  // namespace

const char* xml(int32_t code) { return host::results::find(kRows, code); }

}  // namespace oxa::results
