// The companion application's requests on the discovery port: a search ("SRCH * HTTP/1.1")
// or a wake request ("WAKEUP * HTTP/1.1") with header lines "name:value" ended by line
// feeds. Only the received bytes are read (up to the first NUL, as text).
#pragma once

#include <cstddef>
#include <cstdint>

namespace discovery {

// What a datagram asks for; a search wins over a wake request in the same datagram.
enum class RequestKind { kIgnored, kSearch, kWake };

// Client types ("client-type:"), and the results for an unknown or missing value.
inline constexpr int kClientTypeI = 1;
inline constexpr int kClientTypeA = 2;
inline constexpr int kClientTypeVc = 3;
inline constexpr int kClientTypeVr = 4;
inline constexpr int kClientTypeDc = 5;
inline constexpr int kClientTypeDr = 6;
inline constexpr int kValueUnknown = -1;  // a value that names nothing known
inline constexpr int kValueMissing = -2;  // header missing or its value empty

// Auth types ("auth-type:", first character).
inline constexpr int kAuthTypeC = 1;  // secondary account id plus registered device
inline constexpr int kAuthTypeR = 2;  // registration code

inline constexpr size_t kCredentialMax = 64;

struct Request {
  RequestKind kind = RequestKind::kIgnored;
  int clientType = kValueMissing;
  int authType = kValueMissing;
  char credential[kCredentialMax + 1] = {};  // zero-filled, empty when missing
};

RequestKind requestKind(const char* text, size_t size);
int clientType(const char* text, size_t size);
int authType(const char* text, size_t size);
// Copies the "user-credential:" value (at most 64 characters) into a zero-filled field.
void credential(const char* text, size_t size, char out[kCredentialMax + 1]);
// All of the above in one pass over a received datagram.
Request parseRequest(const uint8_t* data, size_t size);

// A registration code read as the system library's strtoul reads a decimal number:
// leading blanks (space, tab, line ends), an optional '+', then the digits; what follows
// the digits is not looked at (a CR of a CR LF line end, letters). False without digits,
// for a '-' (strtoul would wrap it round) and for a value past 32 bits, which no slot
// holds.
bool parseRegistrationCode(const char* text, uint32_t* code);

}  // namespace discovery
