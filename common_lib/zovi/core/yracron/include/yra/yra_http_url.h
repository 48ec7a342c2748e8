// Percent-encoding of URL query texts and fixed-width reads of JSON numbers.
#pragma once

#include <cstdint>

#include "json/value.h"
#include "yra/yra_heap.h"

namespace yra {

class YraHttpUrl {
 public:
  // Keeps A-Z a-z 0-9 - . _ ~ and writes every other byte as %XX (upper-case hex).
  static yrastring encode(const char* text);
  // Replaces %XX (either case) by its byte; any other byte, "+" included, is copied.
  static yrastring decode(const char* text);
};

class YraJsonUT {
 public:
  static int8_t ToInteger8(const tej::Json::Value& v);
  static uint8_t ToUInteger8(const tej::Json::Value& v);
  static int16_t ToInteger16(const tej::Json::Value& v);
  static uint16_t ToUInteger16(const tej::Json::Value& v);
  static int32_t ToInteger32(const tej::Json::Value& v);
  static uint32_t ToUInteger32(const tej::Json::Value& v);
  static int64_t ToInteger64(const tej::Json::Value& v);
  static uint64_t ToUInteger64(const tej::Json::Value& v);
};

}  // namespace yra
