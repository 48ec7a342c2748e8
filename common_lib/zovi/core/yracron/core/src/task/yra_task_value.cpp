/*
 * Checks and converts the small text values that tasks carry: content ids, patch versions, title
 * ids, paths, numbers and task ids. The two value types share one scheme: check the length, test
 * each character against a table of predicates, and swap the new text in after it has passed. The
 * validators answer yes or no and the converters translate between numbers and their stored text.
 * At the end, general error codes are mapped into the trovex range.
 */
#include "yra/yra_task_value.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "yra/yra_buffer.h"
#include "yra/yra_errors.h"
#include "yra/yra_ut.h"

namespace yra {

namespace {

using CharTest = bool (*)(unsigned char);

// These go to yraErrorLine as its first argument, followed by a number of the call's own, so the
// pair in a log line tells which check refused the value.
constexpr int kContentIdModule = 0x1014;
constexpr int kPatchVersionModule = 0x1018;
constexpr int kErrorCnvModule = 0x1020;

// The allowed character per position of a content id.
const CharTest kContentIdTable[YraTaskContentId::kLength] = {
    yraIsUpperOrDigit, yraIsUpperOrDigit, yraIsUpperOrDigit, yraIsUpperOrDigit, yraIsUpperOrDigit,
    yraIsUpperOrDigit, yraIsHyphen,       yraIsUpper,        yraIsUpper,        yraIsUpper,
    yraIsUpper,        yraIsDigit,        yraIsDigit,        yraIsDigit,        yraIsDigit,
    yraIsDigit,        yraIsUnderscore,   yraIsDigit,        yraIsDigit,        yraIsHyphen,
    yraIsUpperOrDigit, yraIsUpperOrDigit, yraIsUpperOrDigit, yraIsUpperOrDigit, yraIsUpperOrDigit,
    yraIsUpperOrDigit, yraIsUpperOrDigit, yraIsUpperOrDigit, yraIsUpperOrDigit, yraIsUpperOrDigit,
    yraIsUpperOrDigit, yraIsUpperOrDigit, yraIsUpperOrDigit, yraIsUpperOrDigit, yraIsUpperOrDigit,
    yraIsUpperOrDigit,
};

// Two digits, a period, two digits: "01.05" passes, while "1.050" is refused at index 1, where a
// digit is expected.
const CharTest kPatchVersionTable[YraTaskPatchVersion::kLength] = {yraIsDigit, yraIsDigit, yraIsPeriod, yraIsDigit,
                                                                    yraIsDigit};

// Equal when both texts, cut to the limit, have the same bytes.
bool equalCut(const yrastring& a, const yrastring& b, size_t limit) {
  // Bytes past the limit don't count: with limit 5, "01.05" equals "01.05x". Texts that differ in
  // length below the limit are unequal, and two empty ones are equal.
  const size_t na = a.size() < limit ? a.size() : limit;
  const size_t nb = b.size() < limit ? b.size() : limit;
  return na == nb && std::memcmp(a.data(), b.data(), na) == 0;
}

// The length check both value types make first: 0, or 0x80990008 with the logged
// lengths when the input is too short.
int32_t checkLength(int module, int step, size_t length, size_t need) {
  // A longer input passes too. Both assign methods then keep just the first need bytes, so
  // "01.05beta" is stored as "01.05".
  if (length >= need) return 0;
  yraErrorLine(module, step, "%lu %lu\n", static_cast<unsigned long>(length), static_cast<unsigned long>(need));
  return result::kInternal;
}

// The first position whose character its table refuses, or n when all pass.
size_t firstRefused(const CharTest* table, const yrastring& text, size_t n) {
  // The text must hold at least n characters; the callers make sure by building it with exactly
  // the table's length.
  size_t i = 0;
  while (i < n && table[i](static_cast<unsigned char>(text[i]))) ++i;
  return i;
}

// The console's strtoul with base 10 (YraUT::toUInteger).
uint32_t readDecimal(const yrastring& text) {
  // There is no error result, so a caller can't tell an empty text from "0".
  if (text.empty()) return 0;
  return YraUT::toUInteger(text.c_str(), nullptr);
}

// The largest 32-bit value, 4294967295, has ten digits, so the buffer can't cut a number short.
void writeDecimal(uint32_t value, yrastring& out) {
  char buffer[16] = {};
  std::snprintf(buffer, sizeof(buffer) - 1, "%u", value);
  out = buffer;
}

}  // namespace

// Plain ASCII ranges keep the result independent of the locale, unlike isupper and isdigit.
bool yraIsUpper(unsigned char c) { return c >= 'A' && c <= 'Z'; }
bool yraIsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool yraIsUpperOrDigit(unsigned char c) { return yraIsUpper(c) || yraIsDigit(c); }
bool yraIsHyphen(unsigned char c) { return c == '-'; }
bool yraIsUnderscore(unsigned char c) { return c == '_'; }
bool yraIsPeriod(unsigned char c) { return c == '.'; }

// ---- content id ----

int32_t YraTaskContentId::Assign(const char* text) {
  if (text == nullptr) return result::kInvalidArgument;
  return assign(text, std::strlen(text));
}

// The length check has to come first, because building the candidate reads kLength bytes from the
// pointer. The swap comes last, so a refused input leaves the previous id in place.
int32_t YraTaskContentId::assign(const char* bytes, size_t length) {
  const int32_t r = checkLength(kContentIdModule, 84, length, kLength);
  if (r != 0) return r;
  yrastring candidate(bytes, kLength);
  if (firstRefused(kContentIdTable, candidate, kLength) != kLength) return result::kBadContentId;
  text_.swap(candidate);
  return 0;
}

bool YraTaskContentId::IsEqual(const YraTaskContentId& other) const { return equalCut(text_, other.text_, kLength); }

int32_t YraTaskContentId::GetTitleId(yrastring& out) const {
  // The title id takes positions 7 to 15, hence the 16 characters needed. From an id that starts
  // "XX0000-ABCD12345_00-" the result is "ABCD12345". The test catches an object whose id has not
  // been assigned.
  if (text_.size() < 16) {
    yraErrorLine(kContentIdModule, 54, "\n");
    return result::kInternal;
  }
  out = text_.substr(7, 9);
  return 0;
}

// ---- patch version ----

int32_t YraTaskPatchVersion::Assign(const char* text) {
  if (text == nullptr) return result::kInvalidArgument;
  return assign(text, std::strlen(text));
}

// Follows the same steps as the content id, but a wrong character is logged with its index and
// reported as kInternal instead of a code of its own.
int32_t YraTaskPatchVersion::assign(const char* bytes, size_t length) {
  const int32_t r = checkLength(kPatchVersionModule, 72, length, kLength);
  if (r != 0) return r;
  yrastring candidate(bytes, kLength);
  const size_t bad = firstRefused(kPatchVersionTable, candidate, kLength);
  if (bad != kLength) {
    yraErrorLine(kPatchVersionModule, 88, "%c %d\n", candidate[bad], static_cast<int>(bad));
    return result::kInternal;
  }
  text_.swap(candidate);
  return 0;
}

bool YraTaskPatchVersion::IsEqual(const YraTaskPatchVersion& other) const {
  return equalCut(text_, other.text_, kLength);
}

// ---- validators ----

bool YraTaskValueValidator::isValidTitleId(const char* text) { return text != nullptr && std::strlen(text) == 9; }

bool YraTaskValueValidator::isValidContentUrl(const char* text) {
  return text != nullptr && (std::strncmp(text, "http://", 7) == 0 || std::strncmp(text, "https://", 8) == 0 ||
                             std::strncmp(text, "/mnt/", 5) == 0);
}

// The field is copied by length, so a shorter text brings its NUL along and fails the digit test.
// The sixth byte must be the terminator, which refuses a field filled to the end.
bool YraTaskValueValidator::isValidVersionString(const char (&field)[6]) {
  const yrastring text(field, YraTaskPatchVersion::kLength);
  return firstRefused(kPatchVersionTable, text, YraTaskPatchVersion::kLength) == YraTaskPatchVersion::kLength &&
         field[5] == '\0';
}

// With allowRoot false the path must name something below the root; with true the root itself
// counts as well. A path that isn't absolute, or that normalize refuses, gives false.
bool YraTaskValueValidator::isUnderRoot(const char* path, const char* root, bool allowRoot) {
  if (path == nullptr || root == nullptr || path[0] != '/') return false;
  yrastring normal(path);
  yrastring base(root);
  if (YraUT::normalize(normal) != 0 || YraUT::normalize(base) != 0 || base.empty()) return false;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  // A root of "/" needs its own case: the separator test below would look at index 1 of "/data",
  // find 'd' and refuse it.
  if (base == "/") return allowRoot || normal.size() > 1;
  if (normal.compare(0, base.size(), base) != 0) return false;
  // Must precede the separator test, which would refuse the root itself even with allowRoot set.
  if (normal.size() == base.size()) return allowRoot;
  // Keeps siblings out: "/data/app2/x" begins with "/data/app", but the next character is '2', not
  // a slash.
  if (normal[base.size()] != '/') return false;
  return allowRoot || normal.size() > base.size() + 1;
}

// Normalizes the caller's path in place, and the change stays even when the answer is false. The
// match is a bare prefix, so "/mnt/usb" also accepts "/mnt/usb0/a.bin".
bool YraTaskValueValidator::isDeviceSource(yrastring& path, const char* mountText) {
  if (mountText == nullptr || YraUT::normalize(path) != 0) return false;
  return path.compare(0, std::strlen(mountText), mountText) == 0;
}

// ---- converters ----

TejZoviTaskParam YraTaskParamCnv::cnvString2Param(const yrastring& text) { return readDecimal(text); }

uint32_t YraTaskParamCnv::cnvString2Val(const yrastring& text) { return readDecimal(text); }

int32_t YraTaskParamCnv::cnvVal2String(TejZoviTaskParam word, yrastring& out) {
  writeDecimal(word, out);
  return 0;
}

uint32_t YraTaskValueCnv::cnvString2Val_int32(const yrastring& text) { return readDecimal(text); }

// The value is written as unsigned, so -1 passed in becomes "4294967295".
int32_t YraTaskValueCnv::cnvVal2String_int32(uint32_t value, yrastring& out) {
  writeDecimal(value, out);
  return 0;
}

// Writes eight lower-case hex digits, the form ConvertStringToTaskId expects: 26 becomes
// "0000001a" and -1 becomes "ffffffff".
int32_t YraTaskValueCnv::ConvertTaskIdToString(int32_t taskId, yrastring& out) {
  YraBuffer buffer;
  const int32_t r = buffer.format("%08x", static_cast<unsigned>(taskId));
  if (r < 0) return r;
  out = buffer.begin();
  buffer.resize(0);
  return 0;
}

int32_t YraTaskValueCnv::ConvertStringToTaskId(const yrastring& text, int32_t& taskId) {
  const size_t length = std::strlen(text.c_str());
  if (length != 8) return result::kInvalidArgument;
  // strtoul alone would accept blanks, a sign or a "0x" prefix, so each character is tested first:
  // "0x00001a" has eight characters but fails at the 'x'. On a refusal taskId stays untouched.
  for (size_t i = 0; i < length; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const bool hex = yraIsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return result::kInvalidArgument;
  }
  taskId = static_cast<int32_t>(std::strtoul(text.c_str(), nullptr, 16));
  return 0;
}

// ---- error mapping ----

int32_t YraTaskErrorCnv::convertZoviErrorToTrovexError(int32_t value) {
  const uint32_t v = static_cast<uint32_t>(value);
  if (v == 0) return 0;
  const uint32_t first = static_cast<uint32_t>(result::kTrovexFailed);
  const uint32_t last = static_cast<uint32_t>(result::kTrovexLast);
  // Codes already inside the trovex range pass unchanged. Other values without a case below end as
  // kTrovexFailed, and their own reason is lost to the caller.
  if (v >= first && v <= last) return value;
  switch (value) {
    case result::kNoAllocator: return result::kTrovexNoAllocator;
    case result::kInvalidArgument: return result::kTrovexInvalidArgument;
    case result::kNotSupported: return result::kTrovexNotSupported;
    case result::kTaskWrongState: return result::kTrovexNotAllowed;
    case result::kInternal:
      yraErrorLine(kErrorCnvModule, 163, "\n");
      return result::kTrovexInternal;
    default: return result::kTrovexFailed;
  }
}

}  // namespace yra
