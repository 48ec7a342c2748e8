// Reads arbitrary challenge values as a 401 and a 407 response header would carry them,
// and builds the answer from what was read: every text must lie inside the header.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace oxa::http;
  const std::string value(reinterpret_cast<const char*>(data), size);
  for (int status : {401, 407}) {
    const std::string header = std::string("HTTP/1.1 ") + std::to_string(status) + " No\r\n" +
                               (status == 401 ? "WWW-Authenticate: " : "Proxy-Authenticate: ") + value + "\r\n\r\n";
    // An exact-size copy, so a read past the end is seen.
    std::string exact(header);
    TejHttpAuthElement el{};
    if (_tejHttpParseAuth(&el, exact.data(), exact.size(), status) != 0) continue;
    const char* lo = exact.data();
    const char* hi = exact.data() + exact.size();
    for (int i = 0; i < kAuthTexts; ++i) {
      if (el.text[i] && (el.text[i] < lo || el.text[i] + el.len[i] > hi)) abort();
    }
    if (el.type < 0 || el.type > 3 || (el.type >= 2) != (status == 407)) abort();
  }
  return 0;
}
