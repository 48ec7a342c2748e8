// Feeds arbitrary Set-Cookie values (with a host and path taken from the input) to the
// cookie store, then asks for the Cookie value and exports the store: nothing may read
// past the value or fail to come back.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_context.h"
#include "http/http.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int32_t ctx = oxa::http::fuzz::sharedContext();
  if (ctx <= 0 || size < 2) return 0;
  // First line: the URL the value came from; the rest: the Set-Cookie values, one a line.
  const std::string in(reinterpret_cast<const char*>(data), size);
  const size_t nl = in.find('\n');
  const std::string url = "http://" + in.substr(0, nl == std::string::npos ? 0 : nl);
  std::string rest = nl == std::string::npos ? in : in.substr(nl + 1);
  size_t at = 0;
  while (at <= rest.size()) {
    const size_t end = rest.find('\n', at);
    const std::string value = rest.substr(at, end == std::string::npos ? std::string::npos : end - at);
    // The value's length is given, so it need not be terminated where the parser stops.
    tejHttpAddCookie(ctx, url.c_str(), value.data(), value.size() ? value.size() : 1);
    if (end == std::string::npos) break;
    at = end + 1;
  }
  size_t need = 0;
  if (tejHttpGetCookie(ctx, url.c_str(), nullptr, &need, 0) == 0) {
    std::string out(need, '\0');
    if (tejHttpGetCookie(ctx, url.c_str(), out.data(), &need, out.size()) != 0) abort();
    if (std::strlen(out.c_str()) + 1 != need) abort();
  }
  size_t exportSize = 0;
  if (tejHttpCookieExport(ctx, nullptr, 0, &exportSize) != 0) abort();
  tejHttpCookieFlush(ctx);
  return 0;
}
