/*
 * Turns a task's parameter store into a text listing and such a listing back into stored values.
 * The dump walks the store through a reader and prints one line per value, under a line telling
 * which copy is active. The way back parses the lines into a list of keys and bytes, then sets
 * them in one transaction. Both directions take type names and widths from the same functions and
 * hold numbers as little-endian bytes, so a change to the text form on one side needs the same
 * change on the other.
 */
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <vector>

#include "host/hex.h"
#include "yra/yra_errors.h"
#include "yra/yra_param_keys.h"

namespace yra {
namespace {

// The first byte is the lowest: 01 02 00 00 gives 0x0201, or 513. Each byte is widened before the
// shift because shifting a promoted int by 32 or more is undefined; width may be 8 at most.
uint64_t littleEndian(const uint8_t* data, uint32_t width) {
  uint64_t v = 0;
  for (uint32_t i = 0; i < width; ++i) v |= static_cast<uint64_t>(data[i]) << (8 * i);
  return v;
}

void appendHex(std::string* out, const uint8_t* data, uint32_t length) {
  static const char kHex[] = "0123456789abcdef";
  for (uint32_t i = 0; i < length; ++i) {
    out->push_back(kHex[data[i] >> 4]);
    out->push_back(kHex[data[i] & 15]);
  }
}

void appendLine(std::string* out, YraParamKey key, const uint8_t* data, uint32_t length) {
  YraParamType type = YraParamType::kBytes;
  if (!paramKeyType(key, &type)) type = YraParamType::kBytes;
  uint32_t width = paramTypeWidth(type);
  if ((width != 0 && length != width) || (type == YraParamType::kToDo && length % 4 != 0)) {
    // A value that does not fit its type is shown as the bytes it holds.
    type = YraParamType::kBytes;
    width = 0;
  }
  char head[48];
  std::snprintf(head, sizeof(head), "%" PRIu32 " %s ", key, paramTypeName(type));
  out->append(head);
  char num[32];
  const uint64_t v = width != 0 ? littleEndian(data, width) : 0;
  switch (type) {
    case YraParamType::kInt:
      // littleEndian does not extend the sign, so the value is narrowed to 32 bits first: ff ff ff
      // ff is read as 4294967295 and prints as -1.
      std::snprintf(num, sizeof(num), "%" PRId32, static_cast<int32_t>(static_cast<uint32_t>(v)));
      out->append(num);
      break;
    case YraParamType::kUInt:
    case YraParamType::kBool:
    case YraParamType::kUInt64:
      std::snprintf(num, sizeof(num), "%" PRIu64, v);
      out->append(num);
      break;
    case YraParamType::kInt64:
      std::snprintf(num, sizeof(num), "%" PRId64, static_cast<int64_t>(v));
      out->append(num);
      break;
    case YraParamType::kString:
      out->append(reinterpret_cast<const char*>(data), length);
      break;
    case YraParamType::kBytes:
    case YraParamType::kToDo:
      appendHex(out, data, length);
      break;
  }
  out->push_back('\n');
}

// One parsed listing line.
struct ListedValue {
  YraParamKey key = 0;
  std::vector<uint8_t> bytes;
};

// A whole decimal number of the given type; no sign for unsigned types, no blanks.
template <class T>
bool parseNumber(std::string_view text, T& out) {
  if (text.empty() || text.front() == '+') return false;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, out);
  // An out-of-range number sets ec and trailing characters leave ptr short of end, so both
  // 2147483648 as int32_t and "12x" fail.
  return ec == std::errc() && ptr == end;
}

// Undoes littleEndian. The cast extends the sign of a negative value and the low bytes are kept:
// -2 with width 4 gives fe ff ff ff.
template <class T>
void putLittleEndian(std::vector<uint8_t>& out, T value, uint32_t width) {
  const auto v = static_cast<uint64_t>(value);
  for (uint32_t i = 0; i < width; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

bool parseHex(std::string_view text, std::vector<uint8_t>& out) {
  if (text.size() % 2 != 0) return false;
  for (size_t i = 0; i < text.size(); i += 2) {
    const int hi = host::hexDigit(text[i]);
    const int lo = host::hexDigit(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return true;
}

// Compares with paramTypeName, so reading follows the names the dump writes; a new type must also
// be added to kTypes or its lines are refused.
bool typeByName(std::string_view name, YraParamType& type) {
  static constexpr YraParamType kTypes[] = {YraParamType::kInt,    YraParamType::kUInt,   YraParamType::kInt64,
                                            YraParamType::kUInt64, YraParamType::kBool,   YraParamType::kString,
                                            YraParamType::kBytes,  YraParamType::kToDo};
  for (YraParamType t : kTypes) {
    if (name == paramTypeName(t)) {
      type = t;
      return true;
    }
  }
  return false;
}

// "<key> <type> <value>": the value is everything after the second blank (a text may
// hold blanks, or be empty).
bool parseLine(std::string_view line, ListedValue& out) {
  // "105 string My app" gives key 105 and the text "My app". Without a second blank the line is
  // refused, even for an empty text.
  const size_t keyEnd = line.find(' ');
  if (keyEnd == std::string_view::npos) return false;
  const size_t typeEnd = line.find(' ', keyEnd + 1);
  if (typeEnd == std::string_view::npos) return false;
  YraParamType type = YraParamType::kBytes;
  // Key 0 marks a dead chunk in the file: it can hold no value.
  if (!parseNumber(line.substr(0, keyEnd), out.key) || out.key == 0 || !typeByName(line.substr(keyEnd + 1, typeEnd - keyEnd - 1), type)) {
    return false;
  }
  const std::string_view value = line.substr(typeEnd + 1);
  // The type in the line decides, not the catalogue's type for the key, so a misfit value dumped
  // as bytes under an int key can be read back unchanged.
  const uint32_t width = paramTypeWidth(type);
  switch (type) {
    case YraParamType::kInt: {
      int32_t v = 0;
      if (!parseNumber(value, v)) return false;
      putLittleEndian(out.bytes, v, width);
      return true;
    }
    case YraParamType::kUInt:
    case YraParamType::kBool: {
      uint32_t v = 0;
      if (!parseNumber(value, v)) return false;
      putLittleEndian(out.bytes, v, width);
      return true;
    }
    case YraParamType::kInt64: {
      int64_t v = 0;
      if (!parseNumber(value, v)) return false;
      putLittleEndian(out.bytes, v, width);
      return true;
    }
    case YraParamType::kUInt64: {
      uint64_t v = 0;
      if (!parseNumber(value, v)) return false;
      putLittleEndian(out.bytes, v, width);
      return true;
    }
    case YraParamType::kString:
      out.bytes.assign(value.begin(), value.end());
      return true;
    case YraParamType::kBytes:
      return parseHex(value, out.bytes);
    case YraParamType::kToDo:
      return parseHex(value, out.bytes) && out.bytes.size() % 4 == 0;
  }
  return false;
}

}  // namespace

int32_t writeParamStore(int taskId, const char* systemDir, std::string_view listing, size_t* badLine) {
  // Every line is checked before the store is touched.
  std::vector<ListedValue> values;
  size_t number = 0;
  while (!listing.empty()) {
    const size_t end = listing.find('\n');
    const std::string_view line = listing.substr(0, end);
    listing = end == std::string_view::npos ? std::string_view() : listing.substr(end + 1);
    // Counted before blank and "active" lines are skipped, so badLine is the 1-based place in the
    // whole listing.
    ++number;
    if (line.empty() || line.substr(0, 7) == "active ") continue;
    ListedValue v;
    if (!parseLine(line, v)) {
      if (badLine != nullptr) *badLine = number;
      return result::kInvalidArgument;
    }
    values.push_back(std::move(v));
  }
  YraParamTransaction t(taskId, systemDir);
  int32_t rc = t.open();
  // The first set that fails ends the loop, and commit is then not reached.
  for (size_t i = 0; rc == 0 && i < values.size(); ++i) {
    rc = t.set(values[i].key, values[i].bytes.data(), static_cast<uint32_t>(values[i].bytes.size()));
  }
  return rc == 0 ? t.commit() : rc;
}

int32_t dumpParamStore(int taskId, const char* systemDir, std::string* out) {
  YraParamExtraction reader(taskId, systemDir);
  const bool second = reader.secondCopyActive();
  int32_t rc = reader.open();
  if (rc != 0) return rc;
  std::string text = second ? "active d1\n" : "active d0\n";
  rc = reader.forEach(
      [&text](YraParamKey key, const uint8_t* data, uint32_t length) { appendLine(&text, key, data, length); });
  if (rc != 0) return rc;
  // The text is handed over only after a full walk, so a failed dump leaves the caller's string as
  // it was.
  out->swap(text);
  return 0;
}

}  // namespace yra
