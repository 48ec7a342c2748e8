// Feeds arbitrary bytes to the status-line and header-field parsers and to the response
// header reader (reception up to the empty line, interim responses, field reading).
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz_request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace oxa::http;
  const auto* text = reinterpret_cast<const char*>(data);
  int32_t major, minor, code;
  const char* phrase = nullptr;
  size_t phraseLen = 0;
  const int32_t n = tejHttpParseStatusLine(text, size, &major, &minor, &code, &phrase, &phraseLen);
  if (n > 0 && (static_cast<size_t>(n) > size || phrase < text || phrase + phraseLen > text + size)) abort();
  for (const char* name : {"Content-Length", "Transfer-Encoding", "Connection", "X"}) {
    const char* v = nullptr;
    size_t len = 0;
    const int32_t end = tejHttpParseResponseHeader(text, size, name, &v, &len);
    if (end > 0 && (v < text || v + len > text + size || static_cast<size_t>(end) > size)) abort();
  }
  fuzz::BufferedRequest req(data, size, size > 0 && (data[0] & 1));
  Request* r = req.request();
  r->s.headerMax = 3000;
  const int32_t got = _tejHttpRecvResponseHeader(r);
  if (got > 0 && (got > r->respBufSize || (r->status < 200 && r->status >= 100))) abort();
  return 0;
}
