// Percent-encoding of URL query texts, splitting and rebuilding URIs, and fixed-width
// reads of JSON numbers.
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

// A URI split into owned texts on the engine heap; an absent component is the empty text.
struct YraHttpUriElement {
  uint32_t reserved = 0;  // neither Parse nor Build touches it
  yrastring scheme;
  yrastring username;
  yrastring password;
  yrastring hostname;
  yrastring path;
  yrastring query;
  yrastring fragment;
  uint16_t port = 0;
};

class YraHttpUri {
 public:
  // Splits text into out (port: the URI's own or the scheme's default). 0, the HTTP
  // library's code (0x80433060 malformed) or 0x80990011; on failure out is unchanged.
  static int32_t Parse(const char* text, YraHttpUriElement& out);
  // Writes every component of element into out; the port only when it is not the
  // scheme's default. 0, the HTTP library's code or 0x80990011 (out then unchanged).
  static int32_t Build(yrastring& out, const YraHttpUriElement& element);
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
