// Platform layer: number and hexadecimal text conversions.
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "host/hex.h"
#include "qzext/qz_platform.h"

namespace {

// Runs the C library's 64-bit conversion; false when no digit was taken.
template <typename T, typename F>
bool convert(const char* s, int base, F fn, T* value, bool* range, int* consumed) {
  if (s == nullptr) return false;
  char* end = nullptr;
  errno = 0;
  *value = fn(s, &end, base);
  *range = errno == ERANGE;
  if (end == s) return false;
  if (consumed != nullptr) *consumed = static_cast<int>(end - s);
  return true;
}

// Formats the magnitude with the optional prefixes; see tejQzInt32ToStr.
int32_t format(char* buf, size_t bufLen, bool negative, uint64_t magnitude, uint32_t base, uint32_t flags,
               int* written) {
  if (base < 2 || base > 36) return TEJ_QZ_ARCH_ERROR_INVALID;
  size_t pos = 0;
  auto prefix = [&](char c) {
    if (buf != nullptr) {
      if (bufLen < pos + 2) return false;
      buf[pos] = c;
    }
    ++pos;
    return true;
  };
  if ((flags & 4u) != 0 && !negative && magnitude != 0 && !prefix('+')) return TEJ_QZ_ARCH_ERROR_BUFFER_SHORT;
  if (negative && !prefix('-')) return TEJ_QZ_ARCH_ERROR_BUFFER_SHORT;
  if ((flags & 2u) != 0) {
    if (base == 8 && !prefix('0')) return TEJ_QZ_ARCH_ERROR_BUFFER_SHORT;
    if (base == 16 && (!prefix('0') || !prefix((flags & 1u) != 0 ? 'X' : 'x'))) return TEJ_QZ_ARCH_ERROR_BUFFER_SHORT;
  }
  char digits[72];
  size_t n = 0;
  const char* alphabet = (flags & 1u) != 0 ? "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ" : "0123456789abcdefghijklmnopqrstuvwxyz";
  do {
    digits[n++] = alphabet[magnitude % base];
    magnitude /= base;
  } while (magnitude != 0);
  if (buf != nullptr) {
    if (bufLen < pos + n + 1) return TEJ_QZ_ARCH_ERROR_BUFFER_SHORT;
    for (size_t i = 0; i < n; ++i) buf[pos + i] = digits[n - 1 - i];
    buf[pos + n] = '\0';
  }
  if (written != nullptr) *written = static_cast<int>(pos + n);
  return 0;
}

uint64_t magnitudeOf(int64_t v) { return v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v); }

}  // namespace

extern "C" {

int32_t tejQzStrToInt32(const char* s, int32_t* out, int base, int* consumed) {
  long long v = 0;
  bool range = false;
  int taken = 0;
  if (!convert(s, base, strtoll, &v, &range, &taken) || range || v < INT32_MIN || v > INT32_MAX) {
    return TEJ_QZ_ARCH_ERROR_NOT_NUMBER;
  }
  *out = static_cast<int32_t>(v);
  if (consumed != nullptr) *consumed = taken;
  return 0;
}

// Accepts the whole unsigned 32-bit range; a leading minus is taken as the 32-bit two's
// complement of the signed value (down to -2147483648).
int32_t tejQzStrToUInt32(const char* s, uint32_t* out, int base, int* consumed) {
  long long v = 0;
  bool range = false;
  int taken = 0;
  if (!convert(s, base, strtoll, &v, &range, &taken) || range || v < INT32_MIN || v > static_cast<long long>(UINT32_MAX)) {
    return TEJ_QZ_ARCH_ERROR_NOT_NUMBER;
  }
  *out = static_cast<uint32_t>(v);
  if (consumed != nullptr) *consumed = taken;
  return 0;
}

// Text beyond the 64-bit range is reported, not saturated.
int32_t tejQzStrToInt64(const char* s, int64_t* out, int base, int* consumed) {
  long long v = 0;
  bool range = false;
  int taken = 0;
  if (!convert(s, base, strtoll, &v, &range, &taken) || range) return TEJ_QZ_ARCH_ERROR_NOT_NUMBER;
  *out = v;
  if (consumed != nullptr) *consumed = taken;
  return 0;
}

// The value read is stored also on a range error (the 64-bit limit), which still fails.
int32_t tejQzStrToUInt64(const char* s, uint64_t* out, int base, int* consumed) {
  unsigned long long v = 0;
  bool range = false;
  int taken = 0;
  if (!convert(s, base, strtoull, &v, &range, &taken)) return TEJ_QZ_ARCH_ERROR_NOT_NUMBER;
  *out = v;
  if (range) return TEJ_QZ_ARCH_ERROR_NOT_NUMBER;
  if (consumed != nullptr) *consumed = taken;
  return 0;
}

int32_t tejQzInt32ToStr(char* buf, size_t bufLen, int32_t v, uint32_t base, uint32_t flags, int* written) {
  return format(buf, bufLen, v < 0, magnitudeOf(v), base, flags, written);
}
int32_t tejQzUInt32ToStr(char* buf, size_t bufLen, uint32_t v, uint32_t base, uint32_t flags, int* written) {
  return format(buf, bufLen, false, v, base, flags, written);
}
int32_t tejQzInt64ToStr(char* buf, size_t bufLen, int64_t v, uint32_t base, uint32_t flags, int* written) {
  return format(buf, bufLen, v < 0, magnitudeOf(v), base, flags, written);
}
int32_t tejQzUInt64ToStr(char* buf, size_t bufLen, uint64_t v, uint32_t base, uint32_t flags, int* written) {
  return format(buf, bufLen, false, v, base, flags, written);
}

int tejQzHexToInt(int c) { return host::hexDigit(c); }

int tejQzIntToHex(int v, int upper) {
  if (v <= 9) return '0' + v;
  return static_cast<char>((upper == 1 ? 'A' : 'a') + v - 10);
}

int32_t tejQzStrBuildHex(char* buf, size_t bufLen, const uint8_t* data, size_t count, int upper) {
  if (bufLen < 2 * count + 1) return TEJ_QZ_ARCH_ERROR_BUFFER_SHORT;
  for (size_t i = 0; i < count; ++i) {
    buf[2 * i] = static_cast<char>(tejQzIntToHex(data[i] >> 4, upper));
    buf[2 * i + 1] = static_cast<char>(tejQzIntToHex(data[i] & 0xf, upper));
  }
  buf[2 * count] = '\0';
  return 0;
}

int32_t tejQzStrnParseHex(const char* s, size_t len, uint8_t* out, size_t outLen) {
  if (len % 2 != 0) return TEJ_QZ_ARCH_ERROR_INVALID;
  if (len / 2 > outLen) return TEJ_QZ_ARCH_ERROR_BUFFER_SHORT;
  for (size_t i = 0; i < len; i += 2) {
    int hi = tejQzHexToInt(static_cast<unsigned char>(s[i]));
    int lo = tejQzHexToInt(static_cast<unsigned char>(s[i + 1]));
    if (hi < 0 || lo < 0) return TEJ_QZ_ARCH_ERROR_INVALID;
    out[i / 2] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return 0;
}

int32_t tejQzStrParseHex(const char* s, uint8_t* out, size_t outLen) {
  return tejQzStrnParseHex(s, strlen(s), out, outLen);
}

}  // extern "C"
