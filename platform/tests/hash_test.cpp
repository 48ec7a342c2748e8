// Digests and HMACs: published vectors, the interface's edges, and a differential run
// against OpenSSL on random inputs fed in random splits.
#include "platform/hash.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "hash/hmac_common.h"

namespace {

// Writes two lower-case digits per byte, high nibble first, which is how the expected strings are
// written: 0xd4 gives "d4". The count is in bytes, so the result has 2n characters, and n = 0
// gives an empty string.
std::string hex(const uint8_t* p, size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

// One hash family behind a uniform face, so that each test runs over all three.
struct Family {
    const char* name;
    size_t digestSize;
    // Bounds the byte comparison after a refused update to the bytes that belong to the family's
    // plain context, as AnyContext may be larger.
    size_t contextSize;
    size_t hmacContextSize;
    // The plain hash calls answer a null pointer with a code of their own family; the HMAC calls
    // of all three families share one code, so that one has no field here.
    int32_t nullCode;
    int32_t corruptCode;
    // Byte position of the buffered count in the plain context. The corruption test writes through
    // it into raw storage, with no need to know the context type.
    size_t countOffset;
    int32_t (*digest)(const void*, size_t, uint8_t*);
    int32_t (*init)(void*);
    int32_t (*update)(void*, const void*, size_t);
    int32_t (*result)(void*, uint8_t*);
    int32_t (*hmacDigest)(const void*, size_t, const void*, size_t, uint8_t*);
    int32_t (*hmacInit)(void*, const void*, size_t);
    int32_t (*hmacUpdate)(void*, const void*, size_t);
    int32_t (*hmacResult)(void*, uint8_t*);
    const EVP_MD* (*evp)();
};

// The platform function is a template argument, so each instantiation is an ordinary function
// whose address fits the table, though the context types differ. The cast keeps a null pointer
// null, so the null tests still reach the platform function.
template <typename C, int32_t (*F)(C*)>
int32_t init(void* c) { return F(static_cast<C*>(c)); }
// Serves both the plain and the HMAC update, whose signatures differ in the context type alone.
template <typename C, int32_t (*F)(C*, const void*, size_t)>
int32_t update(void* c, const void* d, size_t n) { return F(static_cast<C*>(c), d, n); }
template <typename C, int32_t (*F)(C*, uint8_t*)>
int32_t result(void* c, uint8_t* o) { return F(static_cast<C*>(c), o); }
// Has the same shape as update, but the pointer and length are the key, not message data.
template <typename C, int32_t (*F)(C*, const void*, size_t)>
int32_t hmacInit(void* c, const void* k, size_t n) { return F(static_cast<C*>(c), k, n); }

// The initialiser is positional and must follow the field order of Family. Neighbours such as
// nullCode and corruptCode, or update and hmacInit, have the same type, so swapping them would
// still compile and show up only as failing tests.
const Family kMd5 = {
    "MD5", 16, sizeof(TejMd5Context), sizeof(TejHmacMd5Context), TEJ_HASH_ERROR_MD5_INVALID_POINTER,
    TEJ_HASH_ERROR_MD5_CORRUPT_CONTEXT, offsetof(TejMd5Context, count), tejMd5Digest,
    init<TejMd5Context, tejMd5BlockInit>, update<TejMd5Context, tejMd5BlockUpdate>,
    result<TejMd5Context, tejMd5BlockResult>, tejHmacMd5Digest,
    hmacInit<TejHmacMd5Context, tejHmacMd5BlockInit>, update<TejHmacMd5Context, tejHmacMd5BlockUpdate>,
    result<TejHmacMd5Context, tejHmacMd5BlockResult>, EVP_md5};
const Family kSha1 = {
    "SHA-1", 20, sizeof(TejSha1Context), sizeof(TejHmacSha1Context), TEJ_HASH_ERROR_SHA1_INVALID_POINTER,
    TEJ_HASH_ERROR_SHA1_CORRUPT_CONTEXT, offsetof(TejSha1Context, count), tejSha1Digest,
    init<TejSha1Context, tejSha1BlockInit>, update<TejSha1Context, tejSha1BlockUpdate>,
    result<TejSha1Context, tejSha1BlockResult>, tejHmacSha1Digest,
    hmacInit<TejHmacSha1Context, tejHmacSha1BlockInit>, update<TejHmacSha1Context, tejHmacSha1BlockUpdate>,
    result<TejHmacSha1Context, tejHmacSha1BlockResult>, EVP_sha1};
const Family kSha256 = {
    "SHA-256", 32, sizeof(TejSha256Context), sizeof(TejHmacSha256Context), TEJ_HASH_ERROR_SHA256_INVALID_POINTER,
    TEJ_HASH_ERROR_SHA256_CORRUPT_CONTEXT, offsetof(TejSha256Context, count), tejSha256Digest,
    init<TejSha256Context, tejSha256BlockInit>, update<TejSha256Context, tejSha256BlockUpdate>,
    result<TejSha256Context, tejSha256BlockResult>, tejHmacSha256Digest,
    hmacInit<TejHmacSha256Context, tejHmacSha256BlockInit>,
    update<TejHmacSha256Context, tejHmacSha256BlockUpdate>,
    result<TejHmacSha256Context, tejHmacSha256BlockResult>, EVP_sha256};
// The order MD5, SHA-1, SHA-256 matters: MillionTimesA pairs entry k with the k-th expected
// digest.
const Family* const kFamilies[] = {&kMd5, &kSha1, &kSha256};

// Room for any context, suitably aligned.
struct AnyContext {
    // Sized by the HMAC-SHA-256 context, so the other contexts must not outgrow it. As the sole
    // member it shares the struct's address, which is why tests may pass either &c or c.bytes. The
    // bytes start out indeterminate, so an init call has to come first.
    alignas(8) uint8_t bytes[sizeof(TejHmacSha256Context)];
};

// Uses EXPECT because a fatal ASSERT contains a bare return and cannot stand in a function that
// returns a string. The buffer holds 32 bytes, the longest of the three digests. The data pointer
// of an empty std::string is not null, so the empty message passes the null check.
std::string oneShotHex(const Family& f, const std::string& data) {
    uint8_t out[32];
    EXPECT_EQ(0, f.digest(data.data(), data.size(), out));
    return hex(out, f.digestSize);
}

// RFC 1321 suite, FIPS 180-4 examples and the empty message.
struct DigestVector {
    std::string message;
    // Comparing these pointers with the std::string from oneShotHex compares text, not addresses.
    // The three columns share one type so that a pointer to member can choose among them in the
    // portable/instruction test.
    const char* md5;
    const char* sha1;
    const char* sha256;
};

// The lengths reach different padding cases. Padding needs at least 9 bytes, one marker and an
// 8-byte length, so the 56-byte message (56 + 9 = 65) spills into a second block, as does the
// 62-byte one. The 80-byte message fills one block and leaves 16 bytes; the 112-byte one leaves
// 48, which still fit with their padding.
const DigestVector kDigestVectors[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e", "da39a3ee5e6b4b0d3255bfef95601890afd80709",
     "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"a", "0cc175b9c0f1b6a831c399e269772661", "86f7e437faa5a7fce15d1ddcb9eaeaea377667b8",
     "ca978112ca1bbdcafac231b39a23dc4da786eff8147c4e72b9807785afee48bb"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72", "a9993e364706816aba3e25717850c26c9cd0d89d",
     "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0", "c12252ceda8be8994d5fa0290a47231c1d16aae3",
     "f7846f55cf23e14eebeab5b4e1550cad5b509e3348fbc4efa3a1413d393cb650"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b",
     "32d10c7b8cf96570ca04ce37f2a19d84240d3a89",
     "71c480df93d6ae2f1efad1447c66c9525e316218cf51fc8d9ed832f2daf18b73"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "d174ab98d277d9f5a5611c2c9f419d9f", "761c457bf73b14d27e9e9265c46f4b4dda11f940",
     "db4bfcbd4da0cd85a60c3c37d3fbd8805c77f15fc6b1fdfe614ee0a7c8fdb4c0"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a", "50abf5706a150990a08b2c5ea40fa0e585554732",
     "f371bc4a311f2b009eef952dd83ca80e2b60026c8e935592d0f9c308453c813e"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "8215ef0796a20bcaaae116d3876c664a",
     "84983e441c3bd26ebaae4aa1f95129e5e54670f1",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrs"
     "mnopqrstnopqrstu",
     "03dd8807a93175fb062dfb55dc7d359c", "a49b2446a02c645bf419f995b67091253a04a259",
     "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
};

TEST(Hash, PublishedVectors) {
    for (const auto& v : kDigestVectors) {
        SCOPED_TRACE(v.message);
        EXPECT_EQ(v.md5, oneShotHex(kMd5, v.message));
        EXPECT_EQ(v.sha1, oneShotHex(kSha1, v.message));
        EXPECT_EQ(v.sha256, oneShotHex(kSha256, v.message));
    }
}

// Feeds 1000 pieces of 1000 bytes. As 1000 = 15 * 64 + 40, the bytes left in the block buffer run
// 40, 16, 56, 32, 8, 48, 24, 0 and then repeat, so updates start at eight different fill levels.
TEST(Hash, MillionTimesA) {
    const char* expected[] = {"7707d6ae4e027c70eea2a935c2296f21", "34aa973cd4c4daa4f61eeb2bdbad27316534016f",
                              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"};
    std::string chunk(1000, 'a');
    for (int k = 0; k < 3; ++k) {
        const Family& f = *kFamilies[k];
        AnyContext c;
        ASSERT_EQ(0, f.init(&c));
        for (int i = 0; i < 1000; ++i) {
            ASSERT_EQ(0, f.update(&c, chunk.data(), chunk.size()));
        }
        uint8_t out[32];
        ASSERT_EQ(0, f.result(&c, out));
        EXPECT_EQ(expected[k], hex(out, f.digestSize)) << f.name;
    }
}

// RFC 2202 (HMAC-MD5, HMAC-SHA1) and RFC 4231 (HMAC-SHA256; case 5 is compared on its
// first 128 bits, as the RFC gives it).
struct HmacVector {
    const Family* family;
    std::string key;
    std::string data;
    // Its length also says how much to compare: a string of 32 digits stands for 16 bytes, even
    // where the family's digest is longer.
    const char* mac;
};

std::string bytes(uint8_t value, size_t n) { return std::string(n, static_cast<char>(value)); }
// The key bytes 0x01 to 0x19 in rising order, shared by all three families.
std::string counting25() {
    std::string s;
    for (int i = 1; i <= 25; ++i) s += static_cast<char>(i);
    return s;
}

const std::string kLargerKeyFirst = "Test Using Larger Than Block-Size Key - Hash Key First";
const std::string kLargerBoth = "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data";
const std::string kRfc4231Case7 =
    "This is a test using a larger than block-size key and a larger than block-size data. The key "
    "needs to be hashed before being used by the HMAC algorithm.";

// Keys of 80 and 131 bytes exceed the 64-byte block and so take the path where the key is hashed
// first; the others are shorter than a block and are padded with zeros. The vector is built anew
// on each call.
std::vector<HmacVector> hmacVectors() {
    return {
        {&kMd5, bytes(0x0b, 16), "Hi There", "9294727a3638bb1c13f48ef8158bfc9d"},
        {&kMd5, "Jefe", "what do ya want for nothing?", "750c783e6ab0b503eaa86e310a5db738"},
        {&kMd5, bytes(0xaa, 16), bytes(0xdd, 50), "56be34521d144c88dbb8c733f0e8b3f6"},
        {&kMd5, counting25(), bytes(0xcd, 50), "697eaf0aca3a3aea3a75164746ffaa79"},
        {&kMd5, bytes(0x0c, 16), "Test With Truncation", "56461ef2342edc00f9bab995690efd4c"},
        {&kMd5, bytes(0xaa, 80), kLargerKeyFirst, "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
        {&kMd5, bytes(0xaa, 80), kLargerBoth, "6f630fad67cda0ee1fb1f562db3aa53e"},
        {&kSha1, bytes(0x0b, 20), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
        {&kSha1, "Jefe", "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {&kSha1, bytes(0xaa, 20), bytes(0xdd, 50), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
        {&kSha1, counting25(), bytes(0xcd, 50), "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
        {&kSha1, bytes(0x0c, 20), "Test With Truncation", "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
        {&kSha1, bytes(0xaa, 80), kLargerKeyFirst, "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
        {&kSha1, bytes(0xaa, 80), kLargerBoth, "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
        {&kSha256, bytes(0x0b, 20), "Hi There",
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {&kSha256, "Jefe", "what do ya want for nothing?",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {&kSha256, bytes(0xaa, 20), bytes(0xdd, 50),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {&kSha256, counting25(), bytes(0xcd, 50),
         "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {&kSha256, bytes(0x0c, 20), "Test With Truncation", "a3b6167473100ee06e0c796c2955552b"},
        {&kSha256, bytes(0xaa, 131), kLargerKeyFirst,
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {&kSha256, bytes(0xaa, 131), kRfc4231Case7,
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    };
}

TEST(Hmac, PublishedVectorsOneShotAndBlockwise) {
    // The range-for keeps the returned vector alive for the whole loop, so the references and the
    // family pointer stay valid.
    for (const auto& v : hmacVectors()) {
        const Family& f = *v.family;
        SCOPED_TRACE(std::string(f.name) + " " + v.data);
        // For the truncated HMAC-SHA-256 vector this is 32 / 2 = 16, while the call still writes
        // all 32 bytes. The output buffer therefore keeps the full size and the comparison alone
        // is shortened.
        size_t compare = std::strlen(v.mac) / 2;
        uint8_t out[32];
        ASSERT_EQ(0, f.hmacDigest(v.key.data(), v.key.size(), v.data.data(), v.data.size(), out));
        EXPECT_EQ(v.mac, hex(out, compare));

        AnyContext c;
        ASSERT_EQ(0, f.hmacInit(&c, v.key.data(), v.key.size()));
        // An odd length gives the extra byte to the second piece: 73 bytes split into 36 and 37.
        // The first piece then leaves a partly filled block, and the second has to complete it at
        // byte 64 and carry on.
        size_t half = v.data.size() / 2;
        ASSERT_EQ(0, f.hmacUpdate(&c, v.data.data(), half));
        ASSERT_EQ(0, f.hmacUpdate(&c, v.data.data() + half, v.data.size() - half));
        ASSERT_EQ(0, f.hmacResult(&c, out));
        EXPECT_EQ(v.mac, hex(out, compare));
    }
}

TEST(Hash, NullPointersGiveTheFamilyCode) {
    for (const Family* fp : kFamilies) {
        const Family& f = *fp;
        SCOPED_TRACE(f.name);
        uint8_t out[32];
        AnyContext c;
        // Starts a valid context first, so that the later refusals with &c come from the null
        // argument and not from indeterminate context bytes.
        ASSERT_EQ(0, f.init(&c));
        // A null message is refused by its pointer alone, even though length 0 means nothing would
        // be read. Callers with an empty message must still pass a non-null pointer.
        EXPECT_EQ(f.nullCode, f.digest(nullptr, 0, out));
        EXPECT_EQ(f.nullCode, f.digest("x", 1, nullptr));
        EXPECT_EQ(f.nullCode, f.init(nullptr));
        EXPECT_EQ(f.nullCode, f.update(nullptr, "x", 1));
        EXPECT_EQ(f.nullCode, f.update(&c, nullptr, 0));  // even for length 0
        EXPECT_EQ(f.nullCode, f.result(nullptr, out));
        EXPECT_EQ(f.nullCode, f.result(&c, nullptr));

        // Null key, null message and null output are tried one at a time, with the other arguments
        // valid, so each refusal has a single cause.
        EXPECT_EQ(TEJ_HASH_ERROR_HMAC_INVALID_POINTER, f.hmacDigest(nullptr, 0, "x", 1, out));
        EXPECT_EQ(TEJ_HASH_ERROR_HMAC_INVALID_POINTER, f.hmacDigest("k", 1, nullptr, 0, out));
        EXPECT_EQ(TEJ_HASH_ERROR_HMAC_INVALID_POINTER, f.hmacDigest("k", 1, "x", 1, nullptr));
        EXPECT_EQ(TEJ_HASH_ERROR_HMAC_INVALID_POINTER, f.hmacInit(nullptr, "k", 1));
        EXPECT_EQ(TEJ_HASH_ERROR_HMAC_INVALID_POINTER, f.hmacInit(&c, nullptr, 0));
        EXPECT_EQ(TEJ_HASH_ERROR_HMAC_INVALID_POINTER, f.hmacUpdate(nullptr, "x", 1));
        EXPECT_EQ(TEJ_HASH_ERROR_HMAC_INVALID_POINTER, f.hmacResult(nullptr, out));
        // Until here the storage held a plain hash context. A valid key turns it into an HMAC
        // context, so the next two refusals are due to the null data and the null output.
        ASSERT_EQ(0, f.hmacInit(&c, "k", 1));
        EXPECT_EQ(TEJ_HASH_ERROR_HMAC_INVALID_POINTER, f.hmacUpdate(&c, nullptr, 0));
        EXPECT_EQ(TEJ_HASH_ERROR_HMAC_INVALID_POINTER, f.hmacResult(&c, nullptr));
    }
}

TEST(Hash, CorruptBufferedCountIsRefusedAndChangesNothing) {
    for (const Family* fp : kFamilies) {
        const Family& f = *fp;
        SCOPED_TRACE(f.name);
        // A stored count must be below the block size of 64. The values are the first bad one, the
        // next one, and the largest a 16-bit field can hold.
        for (uint16_t count : {uint16_t{64}, uint16_t{65}, uint16_t{0xffff}}) {
            AnyContext c;
            ASSERT_EQ(0, f.init(&c));
            ASSERT_EQ(0, f.update(&c, "abc", 3));
            // Copies exactly the two bytes of the field. Using memcpy avoids reaching into the
            // byte storage through a pointer of another type.
            std::memcpy(c.bytes + f.countOffset, &count, sizeof(count));
            // Taken after the damage, so the comparison below shows that the refused update
            // altered neither the count nor the state, the buffer or the total.
            AnyContext before = c;
            EXPECT_EQ(f.corruptCode, f.update(&c, "x", 1));
            EXPECT_EQ(0, std::memcmp(before.bytes, c.bytes, f.contextSize));
            // Through the HMAC interface the hash's own code comes back.
            ASSERT_EQ(0, f.hmacInit(&c, "key", 3));
            // Uses the plain context's offset inside the HMAC context, which works because the
            // inner hash context lies at its start. If the HMAC context were laid out differently,
            // this write would hit another field.
            std::memcpy(c.bytes + f.countOffset, &count, sizeof(count));
            EXPECT_EQ(f.corruptCode, f.hmacUpdate(&c, "x", 1));
        }
    }
}

// Taking a digest must not use up the context: padding applied to the running state itself would
// make the later "abc" digest wrong.
TEST(Hash, ResultThenUpdateContinuesTheMessage) {
    for (const Family* fp : kFamilies) {
        const Family& f = *fp;
        SCOPED_TRACE(f.name);
        AnyContext c;
        ASSERT_EQ(0, f.init(&c));
        uint8_t first[32], again[32], whole[32];
        ASSERT_EQ(0, f.update(&c, "ab", 2));
        ASSERT_EQ(0, f.result(&c, first));
        ASSERT_EQ(0, f.result(&c, again));  // twice without update: the stored digest
        EXPECT_EQ(hex(first, f.digestSize), hex(again, f.digestSize));
        EXPECT_EQ(oneShotHex(f, "ab"), hex(first, f.digestSize));
        // One more byte after "ab" has to give the digest of "abc", not that of a new message "c",
        // so the state from before the padding must have survived both results.
        ASSERT_EQ(0, f.update(&c, "c", 1));
        ASSERT_EQ(0, f.result(&c, whole));
        EXPECT_EQ(oneShotHex(f, "abc"), hex(whole, f.digestSize));
        // An empty update after a result also clears the finished flag; the digest stays.
        ASSERT_EQ(0, f.update(&c, "", 0));
        // With the flag cleared the digest is worked out again, and it matches because no byte was
        // added to the message.
        ASSERT_EQ(0, f.result(&c, again));
        EXPECT_EQ(hex(whole, f.digestSize), hex(again, f.digestSize));
    }
}

TEST(Hmac, KeyOfBlockSizeIsUsedAsIsLongerKeyIsHashed) {
    for (const Family* fp : kFamilies) {
        const Family& f = *fp;
        SCOPED_TRACE(f.name);
        std::string data = "sample message";
        uint8_t mac[32], viaDigest[32], keyDigest[32];
        // The two lengths on either side of the rule: 64 bytes fill the block exactly, 65 is the
        // first length that gets hashed.
        for (size_t keyLength : {size_t{64}, size_t{65}}) {
            std::string key(keyLength, '\0');
            // Bytes step by 7 and wrap at 256: 1, 8, 15, up to 253 at i = 36, then 4. As 7 is odd,
            // all 65 bytes differ, so a lost or misplaced key byte changes the result.
            for (size_t i = 0; i < keyLength; ++i) key[i] = static_cast<char>(i * 7 + 1);
            ASSERT_EQ(0, f.hmacDigest(key.data(), key.size(), data.data(), data.size(), mac));
            ASSERT_EQ(0, f.digest(key.data(), key.size(), keyDigest));
            // Does by hand what HMAC does with a long key: the key's digest becomes the key.
            // Comparing this MAC with the direct one shows whether the implementation hashed the
            // key.
            ASSERT_EQ(0, f.hmacDigest(keyDigest, f.digestSize, data.data(), data.size(), viaDigest));
            if (keyLength == 64) {
                // Had the 64-byte key been hashed too, both MACs would be equal.
                EXPECT_NE(hex(mac, f.digestSize), hex(viaDigest, f.digestSize));
            } else {
                EXPECT_EQ(hex(mac, f.digestSize), hex(viaDigest, f.digestSize));
            }
            unsigned int n = 0;
            uint8_t peer[EVP_MAX_MD_SIZE];
            HMAC(f.evp(), key.data(), static_cast<int>(key.size()),
                 reinterpret_cast<const uint8_t*>(data.data()), data.size(), peer, &n);
            // Settles that the value itself is right, as the comparison above shows only which
            // path was taken. The peer's string uses the length OpenSSL reports, so a differing
            // digest size fails as well.
            EXPECT_EQ(hex(peer, n), hex(mac, f.digestSize));
        }
    }
}

// A result computes the outer hash over the inner digest. That step must leave the inner state
// open, or data added afterwards would not continue the same message.
TEST(Hmac, ResultThenMoreDataCoversAllOfIt) {
    for (const Family* fp : kFamilies) {
        const Family& f = *fp;
        SCOPED_TRACE(f.name);
        AnyContext c;
        ASSERT_EQ(0, f.hmacInit(&c, "Jefe", 4));
        uint8_t partial[32], whole[32], expected[32];
        ASSERT_EQ(0, f.hmacUpdate(&c, "what do ya want ", 16));
        ASSERT_EQ(0, f.hmacResult(&c, partial));
        // The lengths leave out the terminating zero: 16 bytes here and 12 more below make the 28
        // of the full text.
        ASSERT_EQ(0, f.hmacDigest("Jefe", 4, "what do ya want ", 16, expected));
        EXPECT_EQ(hex(expected, f.digestSize), hex(partial, f.digestSize));
        ASSERT_EQ(0, f.hmacUpdate(&c, "for nothing?", 12));
        ASSERT_EQ(0, f.hmacResult(&c, whole));
        ASSERT_EQ(0, f.hmacDigest("Jefe", 4, "what do ya want for nothing?", 28, expected));
        EXPECT_EQ(hex(expected, f.digestSize), hex(whole, f.digestSize));
    }
}

TEST(Hmac, OperationsTables) {
    using namespace tej::hash;
    // Literal numbers, not offsetof, so a change in the layout of an HMAC context fails here even
    // if the table follows it.
    EXPECT_EQ(112u, s_hashMd5.keyBlockOffset);
    EXPECT_EQ(120u, s_hashSha1.keyBlockOffset);
    EXPECT_EQ(144u, s_hashSha256.keyBlockOffset);
    for (const TejHashOps* ops : {&s_hashMd5, &s_hashSha1, &s_hashSha256}) {
        EXPECT_EQ(64u, ops->blockSize());
    }
    EXPECT_EQ(16u, s_hashMd5.digestSize());
    EXPECT_EQ(20u, s_hashSha1.digestSize());
    EXPECT_EQ(32u, s_hashSha256.digestSize());
    // The exported getters have to agree with the function pointers in the tables checked above.
    EXPECT_EQ(64u, _tejHmacMd5GetBlockSize());
    EXPECT_EQ(16u, _tejHmacMd5GetDigestSize());
    EXPECT_EQ(64u, _tejHmacSha1GetBlockSize());
    EXPECT_EQ(20u, _tejHmacSha1GetDigestSize());
    EXPECT_EQ(64u, _tejHmacSha256GetBlockSize());
    EXPECT_EQ(32u, _tejHmacSha256GetDigestSize());
}

// Treats the context as a plain record that can be copied out byte for byte and carried on
// elsewhere, which works only if it holds no pointer into itself.
TEST(Sha256, SavedContextBytesResumeTheComputation) {
    std::string data(1000, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31 + 3);
    TejSha256Context running;
    ASSERT_EQ(0, tejSha256BlockInit(&running));
    // 300 = 4 * 64 + 44, so the copy is taken with four blocks compressed and 44 bytes waiting in
    // the buffer. A copy taken at a block boundary would not show that the buffer is saved too.
    ASSERT_EQ(0, tejSha256BlockUpdate(&running, data.data(), 300));
    uint8_t saved[144];
    std::memcpy(saved, &running, sizeof(saved));
    // Field positions a saved record relies on.
    uint16_t count;
    uint64_t total;
    // The count sits at byte 36 as a 16-bit field, the total at byte 40 as a 64-bit one. The total
    // counts bytes, not bits: 300 and not 2400. Moving either field breaks records that were
    // already saved.
    std::memcpy(&count, saved + 36, 2);
    std::memcpy(&total, saved + 40, 8);
    EXPECT_EQ(300u % 64, count);
    EXPECT_EQ(300u, total);

    // Not initialised by BlockInit: its whole state comes from the 144 saved bytes. A context that
    // grew past that size would leave its tail indeterminate.
    TejSha256Context resumed;
    std::memcpy(&resumed, saved, sizeof(saved));
    // Of the 700 remaining bytes the first 20 complete the buffered block, so a wrong count or a
    // damaged buffer shows in the digest.
    ASSERT_EQ(0, tejSha256BlockUpdate(&resumed, data.data() + 300, data.size() - 300));
    uint8_t out[32], expected[32];
    ASSERT_EQ(0, tejSha256BlockResult(&resumed, out));
    ASSERT_EQ(0, tejSha256Digest(data.data(), data.size(), expected));
    EXPECT_EQ(hex(expected, 32), hex(out, 32));
}

// Random inputs fed in random splits, with results taken in the middle, against
// OpenSSL's digests and HMACs of the same prefixes.
TEST(Hash, MatchesOpenSslOnRandomSplits) {
    // A fixed seed with a generator whose output the C++ standard defines: a failing round comes
    // back with the same data on the next run.
    std::mt19937 rng(20261214);
    EVP_MD_CTX* peer = EVP_MD_CTX_new();
    ASSERT_NE(nullptr, peer);
    for (int round = 0; round < 300; ++round) {
        // Half of the rounds stay below 300 bytes, where the padding cases lie close together; the
        // rest go up to 4999 bytes. Length 0 is possible.
        size_t length = round < 150 ? rng() % 300 : rng() % 5000;
        // The spare byte keeps data.data() non-null for length 0, since the calls refuse a null
        // pointer even then. It is never hashed.
        std::vector<uint8_t> data(length + 1);
        for (auto& b : data) b = static_cast<uint8_t>(rng());
        // Key lengths run from 1 to 150 bytes, on both sides of the 64-byte limit above which a
        // key is hashed.
        std::vector<uint8_t> key(rng() % 150 + 1);
        for (auto& b : key) b = static_cast<uint8_t>(rng());
        for (const Family* fp : kFamilies) {
            const Family& f = *fp;
            SCOPED_TRACE(std::string(f.name) + " length " + std::to_string(length));
            AnyContext c, h;
            ASSERT_EQ(0, f.init(&c));
            ASSERT_EQ(0, f.hmacInit(&h, key.data(), key.size()));
            size_t at = 0;
            // Compares before feeding, so the first pass checks the empty prefix and the last one
            // the whole message. The same two contexts run through all passes, which also checks
            // that results taken in the middle do no harm.
            while (true) {
                uint8_t ours[32], mac[32], theirs[EVP_MAX_MD_SIZE];
                unsigned int n = 0;
                ASSERT_EQ(0, f.result(&c, ours));
                ASSERT_EQ(1, EVP_Digest(data.data(), at, theirs, &n, f.evp(), nullptr));
                ASSERT_EQ(hex(theirs, n), hex(ours, f.digestSize)) << "prefix " << at;
                ASSERT_EQ(0, f.hmacResult(&h, mac));
                HMAC(f.evp(), key.data(), static_cast<int>(key.size()), data.data(), at, theirs, &n);
                ASSERT_EQ(hex(theirs, n), hex(mac, f.digestSize)) << "prefix " << at;
                if (at == length) break;
                // About three pieces in four have 0 to 69 bytes, around one block; the others have
                // up to 199 and may span several blocks. A piece of 0 makes an empty update, and
                // the loop then draws again.
                size_t piece = rng() % 4 == 0 ? rng() % 200 : rng() % 70;
                // Cuts the last piece so that the position lands exactly on the length, which the
                // loop's exit test needs.
                if (piece > length - at) piece = length - at;
                ASSERT_EQ(0, f.update(&c, data.data() + at, piece));
                ASSERT_EQ(0, f.hmacUpdate(&h, data.data() + at, piece));
                at += piece;
            }
            uint8_t ours[32];
            ASSERT_EQ(0, f.digest(data.data(), length, ours));
            // Starting the digest again resets the shared OpenSSL context, so one allocation
            // serves all rounds and families.
            ASSERT_EQ(1, EVP_DigestInit_ex(peer, f.evp(), nullptr));
            ASSERT_EQ(1, EVP_DigestUpdate(peer, data.data(), length));
            uint8_t theirs[EVP_MAX_MD_SIZE];
            unsigned int n = 0;
            ASSERT_EQ(1, EVP_DigestFinal_ex(peer, theirs, &n));
            ASSERT_EQ(hex(theirs, n), hex(ours, f.digestSize));
        }
    }
    EVP_MD_CTX_free(peer);
}

// The portable compression and the one on the processor's SHA instructions (where the
// processor has them) give the published digests and OpenSSL's on random messages of
// many blocks, whole and in pieces.
// SHA-1 and SHA-256 each have a path on the processor's SHA instructions: both paths give
// the published digests and OpenSSL's for random lengths, whole and in random pieces.
struct UseInstructionsAgain {
    bool (*use)(bool);
    // Runs when the family's loop body ends, also when a failed ASSERT returns early, so later
    // tests do not stay on the portable code.
    ~UseInstructionsAgain() { use(true); }
};

TEST(Hash, PortableAndInstructionCodeGiveTheSameDigests) {
    struct Case {
        const Family* family;
        bool (*useInstructions)(bool);
        // Pointer to a member of DigestVector: it picks the digest column that belongs to the
        // family, read below as v.*k.expected.
        const char* DigestVector::*expected;
    };
    const Case cases[] = {{&kSha1, tejSha1UseInstructions, &DigestVector::sha1},
                          {&kSha256, tejSha256UseInstructions, &DigestVector::sha256}};
    for (const Case& k : cases) {
        const Family& f = *k.family;
        const UseInstructionsAgain again{k.useInstructions};
        // Seeded once per family, outside the loop over the two paths, so the second path goes on
        // with fresh messages. The paths are thus compared through OpenSSL and not directly with
        // each other.
        std::mt19937 rng(20261218);
        for (bool use : {false, true}) {
            // The return value tells which code is now in use. Asking for the instructions where
            // the processor lacks them gives false, and the pass is skipped, as it would repeat
            // the portable one.
            const bool on = k.useInstructions(use);
            if (use && !on) continue;  // no SHA instructions here: the portable code was tested
            SCOPED_TRACE(std::string(f.name) + (on ? " instructions" : " portable"));
            for (const auto& v : kDigestVectors) EXPECT_EQ(v.*k.expected, oneShotHex(f, v.message)) << v.message;
            for (int round = 0; round < 40; ++round) {
                // Up to 69999 bytes, over a thousand blocks, so a single call runs the compression
                // over long stretches.
                std::vector<uint8_t> data(rng() % 70000);
                for (auto& b : data) b = static_cast<uint8_t>(rng());
                uint8_t theirs[EVP_MAX_MD_SIZE];
                unsigned int n = 0;
                ASSERT_EQ(1, EVP_Digest(data.data(), data.size(), theirs, &n, f.evp(), nullptr));
                uint8_t whole[32];
                ASSERT_EQ(0, f.digest(data.data(), data.size(), whole));
                EXPECT_EQ(hex(theirs, n), hex(whole, f.digestSize)) << data.size();
                AnyContext c;
                ASSERT_EQ(0, f.init(c.bytes));
                for (size_t at = 0; at < data.size();) {
                    // At least 1 byte, so the loop moves on, and at most 3000, cut to what is
                    // left. The explicit size_t is needed because the two arguments have different
                    // types.
                    const size_t piece = std::min<size_t>(data.size() - at, rng() % 3000 + 1);
                    ASSERT_EQ(0, f.update(c.bytes, data.data() + at, piece));
                    at += piece;
                }
                uint8_t pieces[32];
                ASSERT_EQ(0, f.result(c.bytes, pieces));
                EXPECT_EQ(hex(theirs, n), hex(pieces, f.digestSize)) << data.size();
            }
        }
    }
}

}  // namespace
