// Translation of engine codes into the SAX facade's codes.
#include "xml/kvro_result.h"

namespace {

// The engine failures the facade translates one to one; every other failure is unknown.
bool isListedEngineFailure(kVResult code) {
  using namespace kvro_code;
  return (code >= kNoMemory && code <= kDuplicateAttribute) || (code >= kCallbackFailed && code <= kReserved103) ||
         (code >= kReserved200 && code <= kTooLong) || code == kReserved300 ||
         (code >= kBadCharacter && code <= kBadHex) || (code >= kReserved600 && code <= kReserved602);
}

}  // namespace

int32_t kVResultToResult_t(kVResult code) {
  if (code == kvro_code::kOk) return kvro_code::kSaxOk;
  if (code == kvro_code::kAlreadyInitialized) return kvro_code::kSaxAlreadyInitialized;
  if (code == kvro_code::kMoreInput) return kvro_code::kSaxMoreInput;
  if (isListedEngineFailure(code)) return kvro_code::kSaxFailureBase | (code & 0xFFF);
  return code > 0 ? kvro_code::kSaxUnknownStatus : kvro_code::kSaxUnknownError;
}
