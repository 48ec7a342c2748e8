// The HMAC core (RFC 2104 with a 64-byte block), written once and driven by a table of
// the underlying hash's operations.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tej::hash {

struct TejHashOps {
    size_t keyBlockOffset;     // position of the key block in the HMAC context
    size_t (*blockSize)();     // 64 for all our hashes
    size_t (*digestSize)();
    int32_t (*digest)(const void* data, size_t length, uint8_t* out);
    int32_t (*init)(void* context);
    int32_t (*update)(void* context, const void* data, size_t length);
    int32_t (*result)(void* context, uint8_t* out);
};

extern const TejHashOps s_hashMd5;
extern const TejHashOps s_hashSha1;
extern const TejHashOps s_hashSha256;

size_t _tejHmacMd5GetBlockSize();
size_t _tejHmacMd5GetDigestSize();
size_t _tejHmacSha1GetBlockSize();
size_t _tejHmacSha1GetDigestSize();
size_t _tejHmacSha256GetBlockSize();
size_t _tejHmacSha256GetDigestSize();

int32_t _tejHmacCommonDigest(const TejHashOps* ops, const void* key, size_t keyLength,
                             const void* data, size_t length, uint8_t* out);
int32_t _tejHmacCommonBlockInit(const TejHashOps* ops, void* context, const void* key,
                                size_t keyLength);
int32_t _tejHmacCommonBlockUpdate(const TejHashOps* ops, void* context, const void* data,
                                  size_t length);
int32_t _tejHmacCommonBlockResult(const TejHashOps* ops, void* context, uint8_t* out);

}  // namespace tej::hash
