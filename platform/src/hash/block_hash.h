// The part every one of our Merkle-Damgard hashes shares: buffering into 64-byte blocks,
// and a result that pads copies of the buffer and state so the running computation is
// never disturbed. Each hash supplies its compression function, initial state and the
// byte order of its length field and digest words.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tej::hash {

// Runs a hash as init, any number of updates, then result, over a context owned by the caller.
// Between calls count holds the buffered bytes (0 to 63), total the message bytes so far, and
// finished tells whether the stored digest is current. Update compresses whole blocks and keeps
// the rest; result finishes on copies, so more updates may follow.
inline constexpr size_t kBlock = 64;

inline uint32_t loadLe32(const uint8_t* p) {
    // Each byte is widened before its shift; as a promoted int, a top byte of 0x80 or more would
    // shift into the sign bit.
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

inline uint32_t loadBe32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | static_cast<uint32_t>(p[3]);
}

inline void storeLe32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

inline void storeBe32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// n must be 1 to 31, since 0 would shift by the full 32 bits, which is undefined.
inline uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }
inline uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// Traits: kWords (state words), kDigestSize, kBigEndian, kNullCode, kCorruptCode,
// initState(uint32_t*), compress(uint32_t* state, const uint8_t* blocks, size_t count).
template <typename Traits, typename Context>
int32_t blockInit(Context* context) {
    if (context == nullptr) {
        return Traits::kNullCode;
    }
    // Zeroing also resets count, total and finished, so it must come before initState sets the
    // state words.
    std::memset(context, 0, sizeof(*context));
    Traits::initState(context->state);
    return 0;
}

template <typename Traits, typename Context>
int32_t blockUpdate(Context* context, const void* data, size_t length) {
    if (context == nullptr || data == nullptr) {
        return Traits::kNullCode;
    }
    // A larger count would make the free space computed below wrap around and the copy run past
    // the block.
    if (context->count > 63) {
        return Traits::kCorruptCode;
    }
    const uint8_t* in = static_cast<const uint8_t*>(data);
    context->total += length;
    // New input makes a stored digest stale, so the next result computes it again.
    context->finished = 0;
    size_t buffered = context->count;
    if (buffered != 0) {
        size_t take = kBlock - buffered;
        if (take > length) {
            take = length;
        }
        std::memcpy(context->block + buffered, in, take);
        buffered += take;
        in += take;
        length -= take;
        if (buffered < kBlock) {
            context->count = static_cast<uint16_t>(buffered);
            return 0;
        }
        // With 60 bytes buffered and 100 arriving, 4 complete this block, 64 are compressed
        // straight from the input and 32 stay buffered.
        Traits::compress(context->state, context->block, 1);
    }
    size_t blocks = length / kBlock;
    if (blocks != 0) {
        Traits::compress(context->state, in, blocks);
        in += blocks * kBlock;
        length -= blocks * kBlock;
    }
    std::memcpy(context->block, in, length);
    context->count = static_cast<uint16_t>(length);
    return 0;
}

template <typename Traits, typename Context>
int32_t blockResult(Context* context, uint8_t* digest) {
    if (context == nullptr || digest == nullptr) {
        return Traits::kNullCode;
    }
    if (context->finished == 0) {
        if (context->count > 63) {
            return Traits::kCorruptCode;
        }
        uint32_t state[Traits::kWords];
        std::memcpy(state, context->state, sizeof(state));
        uint8_t tail[2 * kBlock] = {};
        size_t used = context->count;
        std::memcpy(tail, context->block, used);
        tail[used++] = 0x80;
        // The 0x80 marker and 8 length bytes must fit: 55 buffered bytes fill one block exactly
        // (56 + 8 = 64), while 56 need a second.
        size_t tailSize = used + 8 <= kBlock ? kBlock : 2 * kBlock;
        uint64_t bits = context->total << 3;
        uint8_t* lengthField = tail + tailSize - 8;
        for (int i = 0; i < 8; ++i) {
            int shift = Traits::kBigEndian ? 56 - 8 * i : 8 * i;
            lengthField[i] = static_cast<uint8_t>(bits >> shift);
        }
        Traits::compress(state, tail, tailSize / kBlock);
        // Only the digest's words are stored, so a hash may keep more state words than it outputs.
        for (size_t i = 0; i < Traits::kDigestSize / 4; ++i) {
            if (Traits::kBigEndian) {
                storeBe32(context->digest + 4 * i, state[i]);
            } else {
                storeLe32(context->digest + 4 * i, state[i]);
            }
        }
        context->finished = 1;
    }
    std::memcpy(digest, context->digest, Traits::kDigestSize);
    return 0;
}

template <typename Traits, typename Context>
int32_t oneShot(const void* data, size_t length, uint8_t* digest) {
    if (data == nullptr || digest == nullptr) {
        return Traits::kNullCode;
    }
    Context context;
    // The null checks above cover these calls' null cases and a fresh context has count 0, so
    // their results are not tested.
    blockInit<Traits>(&context);
    blockUpdate<Traits>(&context, data, length);
    return blockResult<Traits>(&context, digest);
}

}  // namespace tej::hash
