// Parsing of the companion application's discovery requests.
#include "oxa_core/discovery_request.h"

#include <cstring>
#include <string_view>

namespace discovery {
namespace {

// The datagram as text: its bytes up to the first NUL.
std::string_view asText(const char* text, size_t size) {
  if (text == nullptr) return {};
  const void* nul = std::memchr(text, '\0', size);
  return std::string_view(text, nul ? static_cast<size_t>(static_cast<const char*>(nul) - text) : size);
}

// The value of a header found anywhere in the text: from just after the name to the next
// line feed (or the end). Empty view with found=false when the header is missing.
std::string_view headerValue(std::string_view text, std::string_view name, bool* found) {
  const size_t at = text.find(name);
  *found = at != std::string_view::npos;
  if (!*found) return {};
  std::string_view value = text.substr(at + name.size());
  const size_t end = value.find('\n');
  return end == std::string_view::npos ? value : value.substr(0, end);
}

}  // namespace

RequestKind requestKind(const char* text, size_t size) {
  const std::string_view t = asText(text, size);
  if (t.find("SRCH * HTTP/1.1") != std::string_view::npos) return RequestKind::kSearch;
  if (t.find("WAKEUP * HTTP/1.1") != std::string_view::npos) return RequestKind::kWake;
  return RequestKind::kIgnored;
}

int clientType(const char* text, size_t size) {
  bool found = false;
  const std::string_view value = headerValue(asText(text, size), "client-type:", &found);
  if (value.empty()) return kValueMissing;
  // Only the first two characters count: "vr..." is "vr", while "i" must stand alone.
  const std::string_view head = value.substr(0, 2);
  static constexpr struct {
    std::string_view name;
    int type;
  } kTypes[] = {{"i", kClientTypeI},   {"a", kClientTypeA},   {"vc", kClientTypeVc},
                {"vr", kClientTypeVr}, {"dc", kClientTypeDc}, {"dr", kClientTypeDr}};
  for (const auto& t : kTypes) {
    if (head == t.name) return t.type;
  }
  return kValueUnknown;
}

int authType(const char* text, size_t size) {
  bool found = false;
  const std::string_view value = headerValue(asText(text, size), "auth-type:", &found);
  if (value.empty()) return kValueMissing;
  if (value[0] == 'C') return kAuthTypeC;
  if (value[0] == 'R') return kAuthTypeR;
  return kValueUnknown;
}

void credential(const char* text, size_t size, char out[kCredentialMax + 1]) {
  std::memset(out, 0, kCredentialMax + 1);
  bool found = false;
  const std::string_view value = headerValue(asText(text, size), "user-credential:", &found);
  const size_t n = value.size() < kCredentialMax ? value.size() : kCredentialMax;
  if (n > 0) std::memcpy(out, value.data(), n);
}

Request parseRequest(const uint8_t* data, size_t size) {
  Request r;
  const char* text = reinterpret_cast<const char*>(data);
  r.kind = requestKind(text, size);
  r.clientType = clientType(text, size);
  r.authType = authType(text, size);
  credential(text, size, r.credential);
  return r;
}

bool parseRegistrationCode(const char* text, uint32_t* code) {
  if (text == nullptr || code == nullptr) return false;
  size_t n = 0;
  while (text[n] == ' ' || (text[n] >= '\t' && text[n] <= '\r')) ++n;
  if (text[n] == '+') ++n;
  if (text[n] < '0' || text[n] > '9') return false;  // no digits (or a sign that would wrap)
  uint64_t value = 0;
  for (; text[n] >= '0' && text[n] <= '9'; ++n) {
    value = value * 10 + static_cast<uint64_t>(text[n] - '0');
    if (value > 0xffffffffULL) return false;  // no slot holds more than 32 bits
  }
  *code = static_cast<uint32_t>(value);
  return true;
}

}  // namespace discovery
