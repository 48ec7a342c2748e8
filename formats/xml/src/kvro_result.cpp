// Translation of engine codes into the SAX facade's codes.
#include "xml/kvro_result.h"

namespace {

bool isListedEngineFailure(uint32_t code) {
  return (code >= 0x80850000u && code <= 0x8085002Au) || (code >= 0x80850101u && code <= 0x80850103u) ||
         (code >= 0x80850200u && code <= 0x80850210u) || code == 0x80850300u ||
         (code >= 0x80850500u && code <= 0x80850503u) || (code >= 0x80850600u && code <= 0x80850602u);
}

}  // namespace

int32_t kVResultToResult_t(kVResult code) {
  if (code == kvro_code::kOk) return kvro_code::kSaxOk;
  if (code == kvro_code::kAlreadyInitialized) return kvro_code::kSaxAlreadyInitialized;
  if (code == kvro_code::kMoreInput) return kvro_code::kSaxMoreInput;
  uint32_t u = uint32_t(code);
  if (isListedEngineFailure(u)) return int32_t(0x80851000u | (u & 0xFFFu));
  return code > 0 ? kvro_code::kSaxUnknownStatus : kvro_code::kSaxUnknownError;
}
