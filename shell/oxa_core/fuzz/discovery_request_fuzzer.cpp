// Fuzz entry: the companion application's discovery requests and the registration code.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "oxa_core/discovery_request.h"

// Traps when a parsed field breaks its bounds, so the fuzzer records that input as a crash.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const discovery::Request r = discovery::parseRequest(data, size);
  if (std::strlen(r.credential) > discovery::kCredentialMax) __builtin_trap();
  // kValueMissing (-2) is the lowest result, so -2 to 6 passes.
  if (r.clientType < discovery::kValueMissing || r.clientType > discovery::kClientTypeDr) __builtin_trap();
  if (r.authType < discovery::kValueMissing || r.authType > discovery::kAuthTypeR) __builtin_trap();
  uint32_t code = 0;
  // Either result is fine; this needs the NUL checked above.
  discovery::parseRegistrationCode(r.credential, &code);
  return 0;
}
