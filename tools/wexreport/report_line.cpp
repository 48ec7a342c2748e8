/*
 * Turns one line of monitor output into a Report and a Report into printable text. parseLine first
 * tests the line's shape, and a mismatch there means the line is not a report. Once a number and
 * comma are found, a fault in the record text makes the line bad and fills *why. describe then
 * picks a layout by report number and exact record length, reading fields at fixed offsets.
 */
#include "report_line.h"

#include <cstring>

#include "result_names/result_names.h"
#include "tls/base64.h"

namespace oxa::wexreport {
namespace {

constexpr size_t kNetworkSize = 24;
constexpr size_t kUpdateSize = 128;
constexpr size_t kStampMax = 32;

int32_t le32(const uint8_t* p) {
  uint32_t v = 0;
  std::memcpy(&v, p, 4);
  return static_cast<int32_t>(v);
}

// A text field of fixed size, up to its first NUL, with unprintable bytes as '?'.
std::string text(const uint8_t* p, size_t size) {
  std::string out;
  for (size_t i = 0; i < size && p[i] != 0; ++i) out += (p[i] >= 0x20 && p[i] < 0x7f) ? static_cast<char>(p[i]) : '?';
  return out;
}

}  // namespace

Parse parseLine(std::string_view line, Report* out, std::string* why) {
  if (line.size() < 2 || line[0] != '[') return Parse::kNotAReport;
  const size_t close = line.find("] ");
  if (close == std::string_view::npos || close - 1 > kStampMax) return Parse::kNotAReport;
  const size_t comma = line.find(',', close + 2);
  if (comma == std::string_view::npos) return Parse::kNotAReport;
  // In "[ab] 6,AAAA" close is 3 and comma is 6, so the number is the 1 character at index 5.
  const std::string_view number = line.substr(close + 2, comma - close - 2);
  // At most three digits keeps n at 999 or below, so the sum cannot overflow.
  if (number.empty() || number.size() > 3) return Parse::kNotAReport;
  int n = 0;
  for (char c : number) {
    if (c < '0' || c > '9') return Parse::kNotAReport;
    n = n * 10 + (c - '0');
  }
  const std::string_view body = line.substr(comma + 1);
  const size_t maxText = tejBase64EncodedSize(kRecordMax) - 1;
  if (body.empty() || body.size() > maxText || body.size() % 4 != 0) {
    *why = "record text of " + std::to_string(body.size()) + " characters";
    return Parse::kBad;
  }
  uint8_t decoded[tejBase64DecodedSize(tejBase64EncodedSize(kRecordMax))];
  // Padding decides the real length: 344 characters encode 256 bytes but can also hold 258, so the
  // decoded length is checked again before the copy into record.
  const int32_t len = tejBase64Decoder(decoded, std::string(body).c_str(), body.size());
  if (len <= 0 || static_cast<size_t>(len) > kRecordMax) {
    *why = len <= 0 ? "record text is not base64 (" + oxa::results::describe(len, oxa::results::tls) + ")"
                    : "record longer than 256 bytes";
    return Parse::kBad;
  }
  // *out is written only from here on, so a rejected line leaves it untouched.
  out->stamp.assign(line.substr(1, close - 1));
  out->number = n;
  std::memcpy(out->record, decoded, static_cast<size_t>(len));
  out->length = static_cast<size_t>(len);
  return Parse::kReport;
}

std::string describe(const Report& r) {
  const std::string head = "[" + r.stamp + "] ";
  const uint8_t* p = r.record;
  // The exact length keeps the fixed offsets inside the received bytes: the address ends at 8 + 16
  // = 24. Another length falls through to the generic line.
  if (r.number == kNetworkReport && r.length == kNetworkSize) {
    const int32_t type = le32(p);
    const char* what = type == 1 ? "lost" : type == 2 ? "obtaining" : type == 3 ? "obtained" : "unknown";
    return head + "network event=" + std::to_string(type) + " (" + what + ") error=" +
           oxa::results::describe(le32(p + 4), oxa::results::net) + " address=" + text(p + 8, 16);
  }
  // The last field read ends at 61 + 6 = 67; the remaining bytes of the 128 are not printed.
  if (r.number == kUpdateReport && r.length == kUpdateSize) {
    return head + "update type=" + std::to_string(le32(p)) + " size=" + std::to_string(le32(p + 4)) +
           " error=" + oxa::results::describe(le32(p + 8), oxa::results::updater) +
           " result=" + std::to_string(le32(p + 12)) + " datetime='" + text(p + 16, 32) + "' title_id='" +
           text(p + 48, 13) + "' app_ver='" + text(p + 61, 6) + "'";
  }
  return head + "report " + std::to_string(r.number) + " of " + std::to_string(r.length) + " bytes";
}

}  // namespace oxa::wexreport
