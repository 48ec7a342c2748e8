// The engine's response header value extractors over arbitrary bytes: Content-Range,
// the filename= and realm= parameters, media types, the name cleaner and the URL
// fallback name.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "yra/yra_heap.h"
#include "yra/yra_http.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool heap = yra::YraHeap::init(yra::YraHeap::kDefaultSize, yra::YraHeap::kName) == 0;
  if (!heap || size > 65536) return 0;
  // An exact-size copy, so reads past the length are caught.
  char* value = static_cast<char*>(std::malloc(size == 0 ? 1 : size));
  if (value == nullptr) return 0;
  for (size_t i = 0; i < size; ++i) value[i] = static_cast<char>(data[i]);

  yra::httpvalue::ContentRange range;
  if (yra::httpvalue::contentRange(value, size, range)) {
    if (range.last < range.first || (range.total >= 0 && static_cast<uint64_t>(range.total) <= range.last)) std::abort();
  }
  yra::yrastring out;
  yra::httpvalue::parameter(value, size, "filename=", out);
  yra::truncator::doit(out);
  if (out.find('/') != yra::yrastring::npos || (!out.empty() && out[0] == '.')) std::abort();
  yra::httpvalue::parameter(value, size, "realm=", out);
  yra::httpvalue::mediaType(value, size, out);
  const std::string url(value, size);
  yra::httpvalue::urlFileName(url.c_str(), out);
  if (out.empty() || out.find('/') != yra::yrastring::npos || out.find('?') != yra::yrastring::npos ||
      out.find('#') != yra::yrastring::npos || out[0] == '.') {
    std::abort();
  }
  std::free(value);
  return 0;
}
