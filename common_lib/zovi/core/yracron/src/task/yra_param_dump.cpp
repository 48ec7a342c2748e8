/*
 * Turns a task's parameter store into text: a first line naming the active copy, then one line per
 * parameter with its key, type name and value. dumpParamStore walks the store with a
 * YraParamExtraction, and appendLine formats each entry it is handed. Numbers are decoded from
 * little-endian bytes, strings are copied as they are, and the rest is written as hex.
 */
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "yra/yra_param_keys.h"

namespace yra {
namespace {

// The first byte is the lowest: 2c 01 00 00 gives 44 + (1 << 8) = 300.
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
  // The decoder reads exactly width bytes, so a shorter value must not reach it. A 3-byte value
  // under a 4-byte type therefore falls back to hex.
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

}  // namespace

int32_t dumpParamStore(int taskId, const char* systemDir, std::string* out) {
  YraParamExtraction reader(taskId, systemDir);
  const bool second = reader.secondCopyActive();
  int32_t rc = reader.open();
  if (rc != 0) return rc;
  std::string text = second ? "active d1\n" : "active d0\n";
  rc = reader.forEach(
      [&text](YraParamKey key, const uint8_t* data, uint32_t length) { appendLine(&text, key, data, length); });
  if (rc != 0) return rc;
  // The caller's string changes only here, so a failed open or walk leaves it as it was.
  out->swap(text);
  return 0;
}

}  // namespace yra
