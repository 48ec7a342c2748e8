// One line of the debug monitor's report output: "[YYYY-MM-DD hh:mm:ss.mmm] N,BASE64",
// where N is the printed report number and BASE64 the record (1 to 256 bytes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace oxa::wexreport {

// Printed numbers of the process's two event reports.
inline constexpr int kNetworkReport = 6;  // report code 5: 24-byte network event
inline constexpr int kUpdateReport = 7;   // report code 6: 128-byte update event
inline constexpr size_t kRecordMax = 256;

struct Report {
  std::string stamp;  // the time stamp between the brackets
  int number = -1;    // the printed report number
  uint8_t record[kRecordMax] = {};
  size_t length = 0;
};

enum class Parse { kReport, kNotAReport, kBad };

// Splits and decodes one line (without its line feed). kNotAReport for lines of another
// shape (the process's other output); kBad for a report line whose number or record is
// malformed, with the reason in *why.
Parse parseLine(std::string_view line, Report* out, std::string* why);

// One line of text for a report: the network and update events field by field (their
// error codes with their names where a list has them, "error=0x80412109
// (CTL_NOT_APPLICABLE)"), other reports by number and size. An event record of the wrong
// size is described as such.
std::string describe(const Report& report);

}  // namespace oxa::wexreport
