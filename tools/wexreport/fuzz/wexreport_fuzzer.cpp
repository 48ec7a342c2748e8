// Fuzz target: one report line of arbitrary bytes, split, decoded and described.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "report_line.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  oxa::wexreport::Report report;
  std::string why;
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  if (oxa::wexreport::parseLine(line, &report, &why) == oxa::wexreport::Parse::kReport)
    (void)oxa::wexreport::describe(report);
  return 0;
}
