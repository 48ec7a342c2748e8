// Version texts, UTF-8 checks and server error bodies.
#include "qzext/util.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "platform/kernel.h"
#include "qzext/qz_errors.h"

namespace {

// A server result: the base code with the server's code or the HTTP status in its low bits.
int32_t serverResult(int32_t base, int32_t low) {
  return static_cast<int32_t>(static_cast<uint32_t>(base) | static_cast<uint32_t>(low));
}

// ASCII bytes refused in text: controls except tab, line feed and carriage return, and DEL.
bool nonprint(uint8_t c) { return (c >= 0x01 && c <= 0x08) || c == 0x0B || c == 0x0C || (c >= 0x0E && c <= 0x1F) || c == 0x7F; }

// Length of the valid character at p, or 0 when it is invalid.
int charLength(const uint8_t* p) {
  uint8_t b = p[0];
  int n;
  if (b < 0x80) return nonprint(b) ? 0 : 1;
  if (b >= 0xC2 && b <= 0xDF) {
    n = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    n = 3;
  } else if (b >= 0xF0 && b <= 0xF4) {
    n = 4;
  } else {
    return 0;
  }
  for (int i = 1; i < n; ++i) {
    if (p[i] < 0x80 || p[i] > 0xBF) return 0;
  }
  // Overlong three- and four-byte forms, surrogates and code points above U+10FFFF.
  if (b == 0xE0 && p[1] < 0xA0) return 0;
  if (b == 0xED && p[1] > 0x9F) return 0;
  if (b == 0xF0 && p[1] < 0x90) return 0;
  if (b == 0xF4 && p[1] > 0x8F) return 0;
  return n;
}

const JsonDefElm errorLevel0[] = {{JSON_DEF_KIND_MEMBER, "error", 1}, {0, nullptr, 0}};
const JsonDefElm errorLevel1[] = {{JSON_DEF_KIND_MEMBER, "code", 0}, {0, nullptr, 0}};
const JsonDefElm* const errorLevels[] = {errorLevel0, errorLevel1};
const JsonDef errorJsonDef = {errorLevels, 2};

int _tejQzServerErrorJsonParseCallback(JsonParseInfo*, int event, unsigned depth, unsigned index, const char*,
                                       const JsonValueElm* value, int, void* user) {
  if (event != JSON_EVENT_VALUE || depth != 1 || index != 0) return 0;
  auto* result = static_cast<TejQzServerErrorResult*>(user);
  if (value->type != JSON_VALUE_NUMBER) return TEJ_QZ_SERVER_ERROR_BAD_CODE;
  char* end = nullptr;
  long code = strtol(value->text, &end, 10);
  if (end == value->text || code < 0 || code > 0xFFFFFF) return TEJ_QZ_SERVER_ERROR_BAD_CODE;
  result->code = static_cast<int32_t>(code);
  result->found = true;
  return 0;
}

}  // namespace

extern "C" {

void tejQzGetSdkVersion(char buf[8]) {
  memset(buf, 0, 8);
  TejKernelVersionRecord record;
  memset(&record, 0, sizeof record);
  record.size = sizeof record;
  tejKernelGetSystemSwVersion(&record);
  auto bcd = [](uint32_t v) { return static_cast<int>((v >> 4 & 0xF) * 10 + (v & 0xF)); };
  snprintf(buf, 8, "%d.%02d", bcd(record.version >> 24), bcd(record.version >> 16 & 0xFF));
}

void tejQzGetNavSdkVersion(char buf[8]) {
  memset(buf, 0, 8);
  memcpy(buf, "00.82", 5);
}

int64_t tejQzUtilNumChars(const char* s) {
  if (s == nullptr) return TEJ_QZ_UTIL_ERROR_NULL;
  const auto* p = reinterpret_cast<const uint8_t*>(s);
  int64_t count = 0;
  while (*p != 0) {
    int n = charLength(p);
    if (n == 0) return TEJ_QZ_UTIL_ERROR_BAD_CHAR;
    p += n;
    ++count;
  }
  return count;
}

int32_t tejQzUtilGetNthChar(int n, const char* s, const char** out) {
  if (s == nullptr) return TEJ_QZ_UTIL_ERROR_NULL;
  const auto* p = reinterpret_cast<const uint8_t*>(s);
  for (int i = 0; i < n && *p != 0; ++i) {
    int len = charLength(p);
    if (len == 0) return TEJ_QZ_UTIL_ERROR_BAD_CHAR;
    p += len;
  }
  if (out != nullptr) *out = reinterpret_cast<const char*>(p);
  return 0;
}

int32_t tejQzServerErrorJsonParseInit(JsonParseInfo* info, TejQzServerErrorResult* result) {
  if (result == nullptr) return TEJ_QZ_UTIL_ERROR_NULL;
  result->found = false;
  result->code = -1;
  return tejQzJsonParseInit(info, &errorJsonDef, _tejQzServerErrorJsonParseCallback, result);
}

int32_t tejQzServerErrorJsonParse(JsonParseInfo* info, const char* data, size_t len) {
  if (len > 0x7FFFFFFF) return TEJ_QZ_UTIL_ERROR_SHORT;
  return tejQzJsonParse(info, data, static_cast<int>(len));
}

int32_t tejQzServerErrorJsonGetErrorCode(int status, const char* body, size_t len) {
  if (body != nullptr && len != 0) {
    JsonParseInfo info;
    TejQzServerErrorResult result;
    if (tejQzServerErrorJsonParseInit(&info, &result) == 0 && tejQzServerErrorJsonParse(&info, body, len) == 0 &&
        result.found && result.code != -1) {
      return result.code < 0xC00000 ? serverResult(TEJ_QZ_SERVER_RESULT_BASE, result.code)
                                    : TEJ_QZ_SERVER_RESULT_UNKNOWN;
    }
  }
  if (status >= 100 && status <= 599) return serverResult(TEJ_QZ_SERVER_RESULT_STATUS, status);
  return TEJ_QZ_SERVER_RESULT_UNKNOWN;
}

}  // extern "C"
