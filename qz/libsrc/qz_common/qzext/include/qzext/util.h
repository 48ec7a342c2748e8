// Version texts, UTF-8 checks of user-visible text, and the reader of the platform
// servers' JSON error bodies.
#pragma once
#include <cstddef>
#include <cstdint>

#include "qzext/json_parse.h"

extern "C" {

struct TejQzServerErrorResult {
  bool found;
  int32_t code;
};

void tejQzGetSdkVersion(char buf[8]);
void tejQzGetNavSdkVersion(char buf[8]);
// Characters before the terminator, or 0x80550608 at the first invalid one.
int64_t tejQzUtilNumChars(const char* s);
int32_t tejQzUtilGetNthChar(int n, const char* s, const char** out);

int32_t tejQzServerErrorJsonParseInit(JsonParseInfo* info, TejQzServerErrorResult* result);
int32_t tejQzServerErrorJsonParse(JsonParseInfo* info, const char* data, size_t len);
// The result code of an error reply: 0x82000000 | the body's error code, else
// 0x82F00000 | status, else 0x82FFFFFF.
int32_t tejQzServerErrorJsonGetErrorCode(int status, const char* body, size_t len);

}  // extern "C"
