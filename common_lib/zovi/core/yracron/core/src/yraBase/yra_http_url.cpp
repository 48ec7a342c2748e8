/*
 * Splits and rebuilds URIs through the HTTP library, percent-encodes and decodes text, and narrows
 * JSON numbers to fixed-width integers. Parse and Build share one pattern: a first library call
 * gives the size needed, a second fills a buffer of that size, and the texts are then copied out.
 * Both report errors by code and change the caller's object only once the copies have succeeded.
 */
#include "yra/yra_http_url.h"

#include <array>
#include <cstdint>
#include <iterator>
#include <new>
#include <stdexcept>
#include <utility>

#include "host/hex.h"
#include "http/http.h"
#include "yra/yra_buffer.h"
#include "yra/yra_errors.h"

namespace yra {
namespace {

// Replacement text of every byte value: unreserved characters stand for themselves.
struct EncodeTable {
  // An entry holds at most three characters and a closing zero, so encode can append it as a C
  // string.
  std::array<std::array<char, 4>, 256> text{};
  constexpr EncodeTable() {
    constexpr char kHex[] = "0123456789ABCDEF";
    for (int b = 0; b < 256; ++b) {
      const char c = static_cast<char>(b);
      const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '.' || c == '_' || c == '~';
      if (keep) {
        text[b] = {c, 0, 0, 0};
      } else {
        // The high four bits choose the first digit and the low four the second: a space, 0x20,
        // becomes "%20".
        text[b] = {'%', kHex[b >> 4], kHex[b & 15], 0};
      }
    }
  }
};
constexpr EncodeTable kEncode;

uint64_t asUnsigned(const tej::Json::Value& v) { return v.getUInteger(); }
int64_t asSigned(const tej::Json::Value& v) { return v.getInteger(); }

// The value's 64 bits: the unsigned reading for an unsigned integer, else the signed one.
uint64_t bitsOf(const tej::Json::Value& v) {
  if (v.getType() == tej::Json::kValueTypeUInteger) return asUnsigned(v);
  return static_cast<uint64_t>(asSigned(v));
}

// The seven texts of a URI in the order the HTTP library's record holds them.
constexpr yrastring YraHttpUriElement::*kOwnedTexts[] = {
    &YraHttpUriElement::scheme,   &YraHttpUriElement::username, &YraHttpUriElement::password,
    &YraHttpUriElement::hostname, &YraHttpUriElement::path,     &YraHttpUriElement::query,
    &YraHttpUriElement::fragment};
constexpr const char* TejHttpUriElement::*kLibraryTexts[] = {
    &TejHttpUriElement::scheme,   &TejHttpUriElement::username, &TejHttpUriElement::password,
    &TejHttpUriElement::hostname, &TejHttpUriElement::path,     &TejHttpUriElement::query,
    &TejHttpUriElement::fragment};
constexpr size_t kTextCount = std::size(kOwnedTexts);
// Parse and Build pair the two lists by index. This checks only that they are equally long; the
// order must be kept by hand.
static_assert(kTextCount == std::size(kLibraryTexts));

// Every component, whatever bits the library defines.
constexpr uint32_t kAllComponents = 0xffff;

// A pool of the size the library asked for; sizes no heap block can have fail as a
// full heap does.
int32_t makePool(YraBuffer& pool, size_t size) {
  // Without this test the cast below would cut the size: 2^32 + 16 would become 16.
  if (size > UINT32_MAX) return result::kNoMemory;
  return pool.resize(static_cast<uint32_t>(size));
}

// Runs work that allocates engine-heap texts; a full heap is reported, not thrown.
template <class Work>
int32_t onEngineHeap(Work work) {
  try {
    work();
  } catch (const std::bad_alloc&) {
    return result::kNoMemory;
  } catch (const std::length_error&) {
    return result::kNoMemory;
  }
  return 0;
}

}  // namespace

int32_t YraHttpUri::Parse(const char* text, YraHttpUriElement& out) {
  size_t need = 0;
  // With no record and no pool, the call only reports the pool size needed.
  int32_t rc = tejHttpUriParse(nullptr, text, nullptr, &need, 0);
  if (rc != 0) return rc;
  // The parsed parts point into this pool, so it must live until the texts are copied.
  YraBuffer pool;
  rc = makePool(pool, need);
  if (rc != 0) return rc;
  TejHttpUriElement parts{};
  rc = tejHttpUriParse(&parts, text, pool.data(), nullptr, pool.size());
  if (rc != 0) return rc;
  // Copy everything first and hand it over only when every copy succeeded.
  std::array<yrastring, kTextCount> texts;
  rc = onEngineHeap([&] {
    for (size_t i = 0; i < kTextCount; ++i) {
      const char* component = parts.*kLibraryTexts[i];
      // A component the URI lacks is null and leaves its text empty.
      if (component != nullptr) texts[i] = component;
    }
  });
  if (rc != 0) return rc;
  // Swapping needs no memory, so it cannot fail halfway. Empty texts are swapped in too, so
  // nothing from an earlier parse remains in out.
  for (size_t i = 0; i < kTextCount; ++i) (out.*kOwnedTexts[i]).swap(texts[i]);
  out.port = parts.port;
  return 0;
}

int32_t YraHttpUri::Build(yrastring& out, const YraHttpUriElement& element) {
  TejHttpUriElement parts{};
  // These are borrowed pointers, so element must stay unchanged until the second build call is
  // done.
  for (size_t i = 0; i < kTextCount; ++i) parts.*kLibraryTexts[i] = (element.*kOwnedTexts[i]).c_str();
  parts.port = element.port;
  parts.opaque = 0;
  size_t need = 0;
  int32_t rc = tejHttpUriBuild(nullptr, &need, 0, &parts, kAllComponents);
  if (rc != 0) return rc;
  YraBuffer text;
  rc = makePool(text, need);
  if (rc != 0) return rc;
  rc = tejHttpUriBuild(text.begin(), nullptr, text.size(), &parts, kAllComponents);
  if (rc != 0) return rc;
  return onEngineHeap([&] {
    // Built aside first, so a full heap leaves out as it was.
    yrastring built(text.c_str());
    out.swap(built);
  });
}

yrastring YraHttpUrl::encode(const char* text) {
  yrastring out;
  if (text == nullptr) return out;
  // Read as unsigned so that bytes from 128 up index the table with 128 to 255 and not with a
  // negative number.
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p) {
    out.append(kEncode.text[*p].data());
  }
  return out;
}

// Invalid escapes are copied as they stand: "%41%zz" gives "A%zz". A plus sign stays a plus sign.
yrastring YraHttpUrl::decode(const char* text) {
  yrastring out;
  if (text == nullptr) return out;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p == '%') {
      const int hi = host::hexDigit(p[1]);
      // The second digit is read only if the first is valid, so a text ending in "%" is not read
      // past its NUL.
      const int lo = hi < 0 ? -1 : host::hexDigit(p[2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        // Skips the two digits; the loop's own step skips the percent sign.
        p += 2;
        continue;
      }
    }
    out.push_back(*p);
  }
  return out;
}

// This and the conversions below keep the low bits and do not clamp: 300 becomes 44 in 8 bits, and
// -1 becomes 255 as an unsigned byte.
int8_t YraJsonUT::ToInteger8(const tej::Json::Value& v) { return static_cast<int8_t>(bitsOf(v)); }
uint8_t YraJsonUT::ToUInteger8(const tej::Json::Value& v) { return static_cast<uint8_t>(bitsOf(v)); }
int16_t YraJsonUT::ToInteger16(const tej::Json::Value& v) { return static_cast<int16_t>(bitsOf(v)); }
uint16_t YraJsonUT::ToUInteger16(const tej::Json::Value& v) { return static_cast<uint16_t>(bitsOf(v)); }
int32_t YraJsonUT::ToInteger32(const tej::Json::Value& v) { return static_cast<int32_t>(bitsOf(v)); }
uint32_t YraJsonUT::ToUInteger32(const tej::Json::Value& v) { return static_cast<uint32_t>(bitsOf(v)); }
int64_t YraJsonUT::ToInteger64(const tej::Json::Value& v) { return static_cast<int64_t>(bitsOf(v)); }

uint64_t YraJsonUT::ToUInteger64(const tej::Json::Value& v) {
  // Tests for the signed type, where bitsOf tests for the unsigned one, so a value that is neither
  // integer type is read through the unsigned getter here.
  if (v.getType() == tej::Json::kValueTypeInteger) return static_cast<uint64_t>(asSigned(v));
  return asUnsigned(v);
}

}  // namespace yra
