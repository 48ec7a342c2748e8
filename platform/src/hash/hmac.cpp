// HMAC over MD5, SHA-1 and SHA-256.
#include <cstring>

#include "hmac_common.h"
#include "platform/hash.h"

namespace tej::hash {
namespace {

// Computes keyed digests either in one call or as init, updates and result, with the per-hash
// functions at the end only choosing which operation table drives the shared code. The key becomes
// one padded block that is hashed ahead of the message, and outerHash then hashes a re-padded copy
// of that block followed by the inner digest. In the stepwise form the caller's context carries
// the running inner hash and, behind it, the inner-padded key block. Init must come first, because
// both update and result work on what it stored there.
constexpr size_t kKeyBlockSize = 64;
constexpr uint8_t kInnerPad = 0x36;
constexpr uint8_t kInnerToOuter = 0x36 ^ 0x5c;  // 0x6a turns the inner pad into the outer one

// Big enough and aligned for any of the three hash contexts.
union AnyHashContext {
    TejMd5Context md5;
    TejSha1Context sha1;
    TejSha256Context sha256;
};

// Zero-padded key (or the digest of a key longer than a block), XORed with the inner pad.
int32_t prepareKeyBlock(const TejHashOps* ops, const void* key, size_t keyLength, uint8_t* block) {
    // Clearing the whole block first supplies the zero padding for both branches, since a short
    // key and a digest each fill only the front of it.
    std::memset(block, 0, kKeyBlockSize);
    if (keyLength <= kKeyBlockSize) {
        std::memcpy(block, key, keyLength);
    } else {
        int32_t rc = ops->digest(key, keyLength, block);
        if (rc < 0) {
            return rc;
        }
    }
    // The padding is XORed too, so an empty key yields 64 bytes of 0x36.
    for (size_t i = 0; i < kKeyBlockSize; ++i) {
        block[i] ^= kInnerPad;
    }
    return 0;
}

// Outer hash over the inner-padded key block and the inner digest.
int32_t outerHash(const TejHashOps* ops, const uint8_t* innerKeyBlock, const uint8_t* inner,
                  uint8_t* out) {
    uint8_t block[kKeyBlockSize];
    for (size_t i = 0; i < kKeyBlockSize; ++i) {
        // XORing with 0x6a removes the inner pad and applies the outer one in a single step. A key
        // byte 0x0b is stored as 0x3d, and 0x3d ^ 0x6a = 0x57, which equals 0x0b ^ 0x5c.
        block[i] = innerKeyBlock[i] ^ kInnerToOuter;
    }
    AnyHashContext outer;
    int32_t rc = ops->init(&outer);
    // Each step runs only if the one before returned 0, so the first other code is what the caller
    // gets and out is not passed to the hash before the last step.
    if (rc == 0) rc = ops->update(&outer, block, kKeyBlockSize);
    if (rc == 0) rc = ops->update(&outer, inner, ops->digestSize());
    if (rc == 0) rc = ops->result(&outer, out);
    return rc;
}

size_t blockSize64() { return kKeyBlockSize; }

// The table needs functions taking void*, while the hash functions take their own context type.
// Passing the function as a template argument gives each one a real function of the table's
// signature, instead of a call through a mismatched pointer type, which would be undefined.
template <typename Context, int32_t (*Fn)(Context*)>
int32_t initThunk(void* context) {
    return Fn(static_cast<Context*>(context));
}

template <typename Context, int32_t (*Fn)(Context*, const void*, size_t)>
int32_t updateThunk(void* context, const void* data, size_t length) {
    return Fn(static_cast<Context*>(context), data, length);
}

template <typename Context, int32_t (*Fn)(Context*, uint8_t*)>
int32_t resultThunk(void* context, uint8_t* out) {
    return Fn(static_cast<Context*>(context), out);
}

}  // namespace

size_t _tejHmacMd5GetBlockSize() { return blockSize64(); }
size_t _tejHmacMd5GetDigestSize() { return TEJ_MD5_DIGEST_SIZE; }
size_t _tejHmacSha1GetBlockSize() { return blockSize64(); }
size_t _tejHmacSha1GetDigestSize() { return TEJ_SHA1_DIGEST_SIZE; }
size_t _tejHmacSha256GetBlockSize() { return blockSize64(); }
size_t _tejHmacSha256GetDigestSize() { return TEJ_SHA256_DIGEST_SIZE; }

// The initialisers are positional, so their order must follow the fields of TejHashOps. The
// context type in the thunks must also match the HMAC context whose offset comes first.
const TejHashOps s_hashMd5 = {
    offsetof(TejHmacMd5Context, keyBlock),
    _tejHmacMd5GetBlockSize,
    _tejHmacMd5GetDigestSize,
    tejMd5Digest,
    initThunk<TejMd5Context, tejMd5BlockInit>,
    updateThunk<TejMd5Context, tejMd5BlockUpdate>,
    resultThunk<TejMd5Context, tejMd5BlockResult>,
};

const TejHashOps s_hashSha1 = {
    offsetof(TejHmacSha1Context, keyBlock),
    _tejHmacSha1GetBlockSize,
    _tejHmacSha1GetDigestSize,
    tejSha1Digest,
    initThunk<TejSha1Context, tejSha1BlockInit>,
    updateThunk<TejSha1Context, tejSha1BlockUpdate>,
    resultThunk<TejSha1Context, tejSha1BlockResult>,
};

const TejHashOps s_hashSha256 = {
    offsetof(TejHmacSha256Context, keyBlock),
    _tejHmacSha256GetBlockSize,
    _tejHmacSha256GetDigestSize,
    tejSha256Digest,
    initThunk<TejSha256Context, tejSha256BlockInit>,
    updateThunk<TejSha256Context, tejSha256BlockUpdate>,
    resultThunk<TejSha256Context, tejSha256BlockResult>,
};

// The shared code treats the start of an HMAC context as the plain hash context and copies
// keyBlockOffset bytes into it. These checks stop the build if padding or a new field would
// separate the two parts.
static_assert(offsetof(TejHmacMd5Context, keyBlock) == sizeof(TejMd5Context));
static_assert(offsetof(TejHmacSha1Context, keyBlock) == sizeof(TejSha1Context));
static_assert(offsetof(TejHmacSha256Context, keyBlock) == sizeof(TejSha256Context));

int32_t _tejHmacCommonDigest(const TejHashOps* ops, const void* key, size_t keyLength,
                             const void* data, size_t length, uint8_t* out) {
    // Null key or data is refused even when its length is 0, so an empty message still needs a
    // non-null pointer.
    if (key == nullptr || data == nullptr || out == nullptr) {
        return TEJ_HASH_ERROR_HMAC_INVALID_POINTER;
    }
    uint8_t block[kKeyBlockSize];
    int32_t rc = prepareKeyBlock(ops, key, keyLength, block);
    if (rc < 0) {
        return rc;
    }
    AnyHashContext inner;
    // Sized for SHA-256, the longest of the three digests; outerHash reads back only digestSize()
    // bytes of it.
    uint8_t innerDigest[TEJ_SHA256_DIGEST_SIZE];
    rc = ops->init(&inner);
    if (rc == 0) rc = ops->update(&inner, block, kKeyBlockSize);
    if (rc == 0) rc = ops->update(&inner, data, length);
    if (rc == 0) rc = ops->result(&inner, innerDigest);
    if (rc < 0) {
        return rc;
    }
    return outerHash(ops, block, innerDigest, out);
}

int32_t _tejHmacCommonBlockInit(const TejHashOps* ops, void* context, const void* key,
                                size_t keyLength) {
    if (context == nullptr || key == nullptr) {
        return TEJ_HASH_ERROR_HMAC_INVALID_POINTER;
    }
    // Built aside first so that a failure leaves the context as it was.
    uint8_t block[kKeyBlockSize];
    int32_t rc = prepareKeyBlock(ops, key, keyLength, block);
    if (rc < 0) {
        return rc;
    }
    AnyHashContext hash;
    rc = ops->init(&hash);
    if (rc == 0) rc = ops->update(&hash, block, kKeyBlockSize);
    if (rc < 0) {
        return rc;
    }
    // The hash state already includes the key block as its first 64 bytes of input. The block is
    // stored as well because the result step needs it again for the outer hash.
    uint8_t* base = static_cast<uint8_t*>(context);
    std::memcpy(base, &hash, ops->keyBlockOffset);
    std::memcpy(base + ops->keyBlockOffset, block, kKeyBlockSize);
    return 0;
}

int32_t _tejHmacCommonBlockUpdate(const TejHashOps* ops, void* context, const void* data,
                                  size_t length) {
    if (context == nullptr || data == nullptr) {
        return TEJ_HASH_ERROR_HMAC_INVALID_POINTER;
    }
    // The HMAC context goes straight to the hash's update, which works because the hash state lies
    // at its start. The key block behind it stays unchanged.
    return ops->update(context, data, length);
}

int32_t _tejHmacCommonBlockResult(const TejHashOps* ops, void* context, uint8_t* out) {
    if (context == nullptr || out == nullptr) {
        return TEJ_HASH_ERROR_HMAC_INVALID_POINTER;
    }
    // The hash result leaves the running context usable, so further updates continue
    // the same message and a later result covers all of it.
    uint8_t innerDigest[TEJ_SHA256_DIGEST_SIZE];
    int32_t rc = ops->result(context, innerDigest);
    if (rc < 0) {
        return rc;
    }
    const uint8_t* keyBlock = static_cast<const uint8_t*>(context) + ops->keyBlockOffset;
    return outerHash(ops, keyBlock, innerDigest, out);
}

}  // namespace tej::hash

using namespace tej::hash;

// The typed context parameters of these entry points keep table and context paired, since the
// shared functions see only void* and trust the table's offset.
int32_t tejHmacMd5Digest(const void* key, size_t keyLength, const void* data, size_t length,
                         uint8_t* digest) {
    return _tejHmacCommonDigest(&s_hashMd5, key, keyLength, data, length, digest);
}
int32_t tejHmacMd5BlockInit(TejHmacMd5Context* context, const void* key, size_t keyLength) {
    return _tejHmacCommonBlockInit(&s_hashMd5, context, key, keyLength);
}
int32_t tejHmacMd5BlockUpdate(TejHmacMd5Context* context, const void* data, size_t length) {
    return _tejHmacCommonBlockUpdate(&s_hashMd5, context, data, length);
}
int32_t tejHmacMd5BlockResult(TejHmacMd5Context* context, uint8_t* digest) {
    return _tejHmacCommonBlockResult(&s_hashMd5, context, digest);
}

int32_t tejHmacSha1Digest(const void* key, size_t keyLength, const void* data, size_t length,
                          uint8_t* digest) {
    return _tejHmacCommonDigest(&s_hashSha1, key, keyLength, data, length, digest);
}
// Calling this again on a used context starts a new message, as the whole hash state and key block
// are overwritten.
int32_t tejHmacSha1BlockInit(TejHmacSha1Context* context, const void* key, size_t keyLength) {
    return _tejHmacCommonBlockInit(&s_hashSha1, context, key, keyLength);
}
int32_t tejHmacSha1BlockUpdate(TejHmacSha1Context* context, const void* data, size_t length) {
    return _tejHmacCommonBlockUpdate(&s_hashSha1, context, data, length);
}
int32_t tejHmacSha1BlockResult(TejHmacSha1Context* context, uint8_t* digest) {
    return _tejHmacCommonBlockResult(&s_hashSha1, context, digest);
}

int32_t tejHmacSha256Digest(const void* key, size_t keyLength, const void* data, size_t length,
                            uint8_t* digest) {
    return _tejHmacCommonDigest(&s_hashSha256, key, keyLength, data, length, digest);
}
int32_t tejHmacSha256BlockInit(TejHmacSha256Context* context, const void* key, size_t keyLength) {
    return _tejHmacCommonBlockInit(&s_hashSha256, context, key, keyLength);
}
int32_t tejHmacSha256BlockUpdate(TejHmacSha256Context* context, const void* data, size_t length) {
    return _tejHmacCommonBlockUpdate(&s_hashSha256, context, data, length);
}
// Taking a result does not reset the context, so a separate message needs a new init.
int32_t tejHmacSha256BlockResult(TejHmacSha256Context* context, uint8_t* digest) {
    return _tejHmacCommonBlockResult(&s_hashSha256, context, digest);
}
