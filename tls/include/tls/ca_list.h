// The system's CA list file: 50 root certificates as PEM texts at fixed places, and the
// SHA-1 digests of those texts beside it (one line per entry: index, 40 hex digits).
#pragma once

#include <cstdint>

inline constexpr const char* TEJ_SSL_CA_LIST_PATH = "/oxa_dak/common/cert/CA_LIST.cer";
inline constexpr const char* TEJ_SSL_CA_DIGEST_PATH = "/oxa_dak/common/cert/CA_LIST.sha1";
inline constexpr int TEJ_SSL_CA_DIGEST_COUNT = 52;
inline constexpr int TEJ_SSL_CA_CERT_COUNT = 50;

// One certificate of the file: its issuer (1 to 14), bit, byte offset, length and digest index.
struct TejSslCaPlace {
  int32_t issuer;
  uint32_t bit;
  uint32_t offset;
  uint32_t length;
  int32_t digest;
};

// The 50 places in the order issuer by issuer, bit by bit (lowest bit first).
const TejSslCaPlace* tejSslCaPlaces();
