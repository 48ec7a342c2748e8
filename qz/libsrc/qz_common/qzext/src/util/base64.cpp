// Base64 in the standard alphabet (with padding) and the URL-safe alphabet (padding
// optional).
#include <string.h>

#include "qzext/ids.h"

namespace {

const char m_encBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const char b64urlstr[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

struct Index {
  signed char v[256];
  explicit Index(const char* alphabet) {
    memset(v, -1, sizeof v);
    for (int i = 0; i < 64; ++i) v[static_cast<uint8_t>(alphabet[i])] = static_cast<signed char>(i);
  }
};
const Index char2index(m_encBase64);
const Index urlIndex(b64urlstr);

int32_t encode(const uint8_t* in, char* out, size_t len, const char* alphabet, bool pad) {
  size_t o = 0;
  for (size_t i = 0; i < len; i += 3) {
    uint32_t v = static_cast<uint32_t>(in[i]) << 16;
    size_t rest = len - i;
    if (rest > 1) v |= static_cast<uint32_t>(in[i + 1]) << 8;
    if (rest > 2) v |= in[i + 2];
    out[o++] = alphabet[v >> 18 & 63];
    out[o++] = alphabet[v >> 12 & 63];
    if (rest > 1) {
      out[o++] = alphabet[v >> 6 & 63];
    } else if (pad) {
      out[o++] = '=';
    }
    if (rest > 2) {
      out[o++] = alphabet[v & 63];
    } else if (pad) {
      out[o++] = '=';
    }
  }
  return static_cast<int32_t>(o);
}

// Decodes one group of four places (missing places count as '='); the last group may
// carry padding. Returns the byte count or a negative code.
int32_t group(const Index& index, const char* g, size_t places, bool last, uint8_t* out, size_t room) {
  char c[4] = {'=', '=', '=', '='};
  memcpy(c, g, places);
  int v[4];
  for (int i = 0; i < 4; ++i) v[i] = index.v[static_cast<uint8_t>(c[i])];
  if (v[0] < 0 || v[1] < 0) return TEJ_QZ_BASE64_ERROR_CHAR;
  size_t n;
  if (v[2] >= 0 && v[3] >= 0) {
    n = 3;
  } else if (!last) {
    return TEJ_QZ_BASE64_ERROR_CHAR;
  } else if (v[2] >= 0 && c[3] == '=') {
    n = 2;
  } else if (c[2] == '=' && c[3] == '=') {
    n = 1;
  } else {
    return TEJ_QZ_BASE64_ERROR_CHAR;
  }
  if (room < n) return TEJ_QZ_BASE64_ERROR_LENGTH;
  if (out != nullptr) {
    uint32_t bits = static_cast<uint32_t>(v[0]) << 18 | static_cast<uint32_t>(v[1]) << 12 |
                    static_cast<uint32_t>(v[2] < 0 ? 0 : v[2]) << 6 | static_cast<uint32_t>(v[3] < 0 ? 0 : v[3]);
    out[0] = static_cast<uint8_t>(bits >> 16);
    if (n > 1) out[1] = static_cast<uint8_t>(bits >> 8);
    if (n > 2) out[2] = static_cast<uint8_t>(bits);
  }
  return static_cast<int32_t>(n);
}

int32_t decode(const Index& index, const char* in, size_t len, uint8_t* out, size_t outLen, bool url) {
  if (in == nullptr) return TEJ_QZ_BASE64_ERROR_LENGTH;
  if (!url && (len == 0 || len % 4 != 0)) return TEJ_QZ_BASE64_ERROR_LENGTH;
  if (url && (len == 0 || len % 4 == 1)) return TEJ_QZ_BASE64_ERROR_CHAR;
  size_t total = 0;
  size_t i = 0;
  while (len - i > 4) {
    int32_t n = group(index, in + i, 4, false, out != nullptr ? out + total : nullptr, outLen - total);
    if (n < 0) return n;
    total += static_cast<size_t>(n);
    i += 4;
  }
  int32_t n = group(index, in + i, len - i, true, out != nullptr ? out + total : nullptr, outLen - total);
  if (n < 0) return n;
  return static_cast<int32_t>(total + static_cast<size_t>(n));
}

}  // namespace

extern "C" {

int32_t tejQzBase64Encoder(const uint8_t* in, char* out, size_t len) { return encode(in, out, len, m_encBase64, true); }
int32_t tejQzBase64UrlEncoder(const uint8_t* in, char* out, size_t len) {
  return encode(in, out, len, b64urlstr, false);
}
int32_t tejQzBase64Decoder(const char* in, size_t len, uint8_t* out, size_t outLen) {
  return decode(char2index, in, len, out, outLen, false);
}
int32_t tejQzBase64GetDecodeSize(const char* in, size_t len) {
  return decode(char2index, in, len, nullptr, SIZE_MAX, false);
}
int32_t tejQzBase64UrlDecoder(const char* in, size_t len, uint8_t* out, size_t outLen) {
  return decode(urlIndex, in, len, out, outLen, true);
}
int32_t tejQzBase64UrlGetDecodeSize(const char* in, size_t len) {
  return decode(urlIndex, in, len, nullptr, SIZE_MAX, true);
}

}  // extern "C"
