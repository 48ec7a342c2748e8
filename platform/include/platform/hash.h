// Message digests: MD5, SHA-1 and SHA-256, each as a one-shot call and as an
// incremental context, and HMAC over any of the three.
//
// Contexts are plain records without pointers. A SHA-256 computation in progress can be
// saved by copying its 144-byte context and resumed by copying it back, so the field
// order and widths below are fixed. Every call returns 0 or a code of
// platform/hash_errors.h; a failing call changes nothing.
//
// A context is valid after its init. A result does not end the computation: an update
// after a result continues the same message, and a result taken twice without an
// update between gives the stored digest again.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/hash_errors.h"

inline constexpr size_t TEJ_HASH_BLOCK_SIZE = 64;
inline constexpr size_t TEJ_MD5_DIGEST_SIZE = 16;
inline constexpr size_t TEJ_SHA1_DIGEST_SIZE = 20;
inline constexpr size_t TEJ_SHA256_DIGEST_SIZE = 32;

struct TejMd5Context {
    uint32_t state[4];    // chaining state
    uint32_t reserved;    // not used
    uint16_t count;       // bytes buffered in block (0 to 63)
    uint16_t finished;    // digest holds the result of the data so far
    alignas(8) uint64_t total;  // bytes hashed so far (at 8 bytes on every ABI, as on the console)
    uint8_t block[64];    // partial block
    uint8_t digest[16];   // last result
};

struct TejSha1Context {
    uint32_t state[5];
    uint16_t count;
    uint16_t finished;
    alignas(8) uint64_t total;
    uint8_t block[64];
    uint8_t digest[20];
};

struct TejSha256Context {
    uint32_t state[8];
    uint32_t reserved;
    uint16_t count;
    uint16_t finished;
    alignas(8) uint64_t total;
    uint8_t block[64];
    uint8_t digest[32];
};

static_assert(sizeof(TejMd5Context) == 112);
static_assert(sizeof(TejSha1Context) == 120);
static_assert(sizeof(TejSha256Context) == 144);
static_assert(offsetof(TejSha256Context, count) == 36);
static_assert(offsetof(TejSha256Context, total) == 40);
static_assert(offsetof(TejSha256Context, block) == 48);
static_assert(offsetof(TejSha256Context, digest) == 112);

// HMAC contexts: the hash's context followed by the key block (the padded key XORed
// with 0x36).
struct TejHmacMd5Context {
    TejMd5Context hash;
    uint8_t keyBlock[64];
};

struct TejHmacSha1Context {
    TejSha1Context hash;
    uint8_t keyBlock[64];
};

struct TejHmacSha256Context {
    TejSha256Context hash;
    uint8_t keyBlock[64];
};

static_assert(sizeof(TejHmacMd5Context) == 112 + 64);
static_assert(sizeof(TejHmacSha1Context) == 120 + 64);
static_assert(sizeof(TejHmacSha256Context) == 144 + 64);
static_assert(offsetof(TejMd5Context, count) == 20 && offsetof(TejMd5Context, total) == 24 &&
              offsetof(TejMd5Context, block) == 32 && offsetof(TejMd5Context, digest) == 96);
static_assert(offsetof(TejSha1Context, count) == 20 && offsetof(TejSha1Context, total) == 24 &&
              offsetof(TejSha1Context, block) == 32 && offsetof(TejSha1Context, digest) == 96);

// MD5 (RFC 1321).
int32_t tejMd5Digest(const void* data, size_t length, uint8_t* digest);
int32_t tejMd5BlockInit(TejMd5Context* context);
int32_t tejMd5BlockUpdate(TejMd5Context* context, const void* data, size_t length);
int32_t tejMd5BlockResult(TejMd5Context* context, uint8_t* digest);

// SHA-1 (FIPS 180-4).
int32_t tejSha1Digest(const void* data, size_t length, uint8_t* digest);
int32_t tejSha1BlockInit(TejSha1Context* context);
int32_t tejSha1BlockUpdate(TejSha1Context* context, const void* data, size_t length);
int32_t tejSha1BlockResult(TejSha1Context* context, uint8_t* digest);
// As tejSha256UseInstructions, for SHA-1.
bool tejSha1UseInstructions(bool use);

// SHA-256 (FIPS 180-4).
int32_t tejSha256Digest(const void* data, size_t length, uint8_t* digest);
int32_t tejSha256BlockInit(TejSha256Context* context);
int32_t tejSha256BlockUpdate(TejSha256Context* context, const void* data, size_t length);
int32_t tejSha256BlockResult(TejSha256Context* context, uint8_t* digest);
// SHA-256 runs on the processor's SHA instructions where it has them. false makes every
// later computation use the portable code (tests compare the two); true goes back to the
// instructions when present. Answers whether the instructions are now used.
bool tejSha256UseInstructions(bool use);

// HMAC (RFC 2104). A key longer than 64 bytes is replaced by its digest. The result
// leaves the context usable: more data may follow, and a later result covers it all.
int32_t tejHmacMd5Digest(const void* key, size_t keyLength, const void* data, size_t length,
                         uint8_t* digest);
int32_t tejHmacMd5BlockInit(TejHmacMd5Context* context, const void* key, size_t keyLength);
int32_t tejHmacMd5BlockUpdate(TejHmacMd5Context* context, const void* data, size_t length);
int32_t tejHmacMd5BlockResult(TejHmacMd5Context* context, uint8_t* digest);

int32_t tejHmacSha1Digest(const void* key, size_t keyLength, const void* data, size_t length,
                          uint8_t* digest);
int32_t tejHmacSha1BlockInit(TejHmacSha1Context* context, const void* key, size_t keyLength);
int32_t tejHmacSha1BlockUpdate(TejHmacSha1Context* context, const void* data, size_t length);
int32_t tejHmacSha1BlockResult(TejHmacSha1Context* context, uint8_t* digest);

int32_t tejHmacSha256Digest(const void* key, size_t keyLength, const void* data, size_t length,
                            uint8_t* digest);
int32_t tejHmacSha256BlockInit(TejHmacSha256Context* context, const void* key, size_t keyLength);
int32_t tejHmacSha256BlockUpdate(TejHmacSha256Context* context, const void* data, size_t length);
int32_t tejHmacSha256BlockResult(TejHmacSha256Context* context, uint8_t* digest);
