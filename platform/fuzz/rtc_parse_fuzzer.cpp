// Fuzz target of the date parsers: any bytes, read as text, must give a result code
// and, on success, a tick the formatters accept or refuse cleanly.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/rtc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);  // stops at the first NUL
  char out[TEJ_RTC_RFC2822_TEXT_SIZE];
  TejRtcTick tick = 0;
  if (tejRtcParseDateTime(&tick, text.c_str()) == 0) {
    tejRtcFormatRFC2822(out, &tick, 0);
    tejRtcFormatRFC3339(out, &tick, 0);
  }
  if (tejRtcParseRFC3339(&tick, text.c_str()) == 0) tejRtcFormatRFC3339(out, &tick, -720);
  return 0;
}
