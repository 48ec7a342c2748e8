// Base64 codec: RFC 4648 vectors, round trips, and text the decoder refuses.
#include "tls/base64.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// Encodes through a buffer sized by the library's own size helper. The buffer is filled with 0x7f
// first, so with room left past the text, a zero at index n must have been written by the encoder.
// A negative result fails the calling test and gives an empty string, which keeps an error code
// from being used as an index.
std::string encode(const std::string& bytes, int32_t* rc = nullptr) {
    std::string out(tejBase64EncodedSize(bytes.size()), '\x7f');
    int32_t n = tejBase64Encoder(out.data(), bytes.data(), bytes.size());
    if (rc != nullptr) *rc = n;
    EXPECT_GE(n, 0);
    if (n < 0) return "";
    EXPECT_EQ('\0', out[static_cast<size_t>(n)]);
    return out.substr(0, static_cast<size_t>(n));
}

// Decodes text; returns the result code and the bytes (with the 0 byte behind them checked).
int32_t decode(const std::string& text, std::string* bytes) {
    // The same 0x7f fill makes the terminator check meaningful here. Unlike encode, a negative
    // result is no test failure, because refusals are expected outcomes; the caller's string then
    // stays as it was.
    std::string out(tejBase64DecodedSize(text.size()), '\x7f');
    int32_t n = tejBase64Decoder(out.data(), text.data(), text.size());
    if (n >= 0) {
        EXPECT_EQ('\0', out[static_cast<size_t>(n)]);
        *bytes = out.substr(0, static_cast<size_t>(n));
    }
    return n;
}

// Both sides are std::string rather than char pointers because one entry starts with a zero byte
// and needs its explicit length of 4.
struct Vector {
    std::string bytes;
    std::string text;
};

// RFC 4648 section 10, and the single, double and triple group cases.
const Vector kVectors[] = {
    {"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"abc", "YWJj"},
    {"ab", "YWI="},     {"a", "YQ=="},
    {std::string("\x00\xff\xfe\x03", 4), "AP/+Aw=="},
    {"\xfb\xff", "+/8="},
};

TEST(Base64, Rfc4648Vectors) {
    for (const Vector& v : kVectors) {
        SCOPED_TRACE(v.text);
        int32_t rc = -1;
        EXPECT_EQ(v.text, encode(v.bytes, &rc));
        // The count returned leaves out the terminator: "foob" gives 8 when encoded, and its text
        // gives 4 when decoded.
        EXPECT_EQ(static_cast<int32_t>(v.text.size()), rc);
        std::string bytes;
        EXPECT_EQ(static_cast<int32_t>(v.bytes.size()), decode(v.text, &bytes));
        EXPECT_EQ(v.bytes, bytes);
    }
}

TEST(Base64, EmptyInputWritesOnlyTheTerminator) {
    // One byte is all the room there is, and its non-zero start value shows that the terminator
    // really gets written.
    char out[1] = {'x'};
    EXPECT_EQ(0, tejBase64Encoder(out, "", 0));
    EXPECT_EQ('\0', out[0]);
    uint8_t bytes[1] = {0x55};
    EXPECT_EQ(0, tejBase64Decoder(bytes, "", 0));
    EXPECT_EQ(0, bytes[0]);
}

TEST(Base64, DecoderTable) {
    struct Case {
        const char* name;
        std::string text;
        // Either the number of decoded bytes or a negative error code.
        int32_t expected;
        std::string bytes;
    };
    // Only whole groups of four are decoded: "YWJjZA" gives 3 bytes from "YWJj" and drops "ZA".
    // That is also why a final line feed passes while "\r\n" in the middle is refused, since there
    // it falls inside the second complete group.
    const Case cases[] = {
        {"left-over characters are ignored", "YWJjZA", 3, "abc"},
        {"one left-over character", "YWJjZ", 3, "abc"},
        {"only a partial group", "YWJ", 0, ""},
        {"padding ends the text", "YQ==YWJj", 1, "a"},
        {"single padding ends the text", "YWI=YWJj", 2, "ab"},
        {"line feed past the last group is left over", "YWJj\n", 3, "abc"},
        {"character outside the alphabet", "YW*j", TEJ_BASE64_ERROR_INVALID_TEXT, ""},
        {"outside the alphabet in a later group", "YWJjY-Jj", TEJ_BASE64_ERROR_INVALID_TEXT, ""},
        {"space inside a group", "YW Jj", TEJ_BASE64_ERROR_INVALID_TEXT, ""},
        {"line break inside the text", "YWJj\r\nYWJj", TEJ_BASE64_ERROR_INVALID_TEXT, ""},
        {"NUL inside the given length", std::string("YW\0j", 4), TEJ_BASE64_ERROR_INVALID_TEXT, ""},
        {"high byte", "YW\xc3j", TEJ_BASE64_ERROR_INVALID_TEXT, ""},
        {"padding first", "=WJj", TEJ_BASE64_ERROR_INVALID_TEXT, ""},
        {"padding second", "Y=Jj", TEJ_BASE64_ERROR_INVALID_TEXT, ""},
        {"all padding", "====", TEJ_BASE64_ERROR_INVALID_TEXT, ""},
        {"third padded, fourth not", "YQ=A", TEJ_BASE64_ERROR_INVALID_TEXT, ""},
        {"URL-safe alphabet is not ours", "-_8=", TEJ_BASE64_ERROR_INVALID_TEXT, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string bytes;
        EXPECT_EQ(c.expected, decode(c.text, &bytes));
        // After a refusal decode has assigned nothing, so there are no bytes to compare.
        if (c.expected >= 0) {
            EXPECT_EQ(c.bytes, bytes);
        }
    }
}

TEST(Base64, RefusedTextLeavesTheOutputUntouched) {
    uint8_t out[16];
    std::memset(out, 0xa5, sizeof(out));
    // The bad character sits in the third group, behind two valid ones. A decoder that wrote as it
    // went would already have stored 6 bytes, so the whole text has to be checked before the first
    // write.
    EXPECT_EQ(TEJ_BASE64_ERROR_INVALID_TEXT, tejBase64Decoder(out, "YWJjYWJjYW!j", 12));
    for (uint8_t b : out) EXPECT_EQ(0xa5, b);
}

TEST(Base64, NullPointers) {
    char text[8];
    uint8_t bytes[8];
    EXPECT_EQ(TEJ_BASE64_ERROR_INVALID_POINTER, tejBase64Encoder(nullptr, "a", 1));
    // A null input is refused even with length 0, whereas an empty string of length 0 is accepted.
    EXPECT_EQ(TEJ_BASE64_ERROR_INVALID_POINTER, tejBase64Encoder(text, nullptr, 0));
    EXPECT_EQ(TEJ_BASE64_ERROR_INVALID_POINTER, tejBase64Decoder(nullptr, "YQ==", 4));
    EXPECT_EQ(TEJ_BASE64_ERROR_INVALID_POINTER, tejBase64Decoder(bytes, nullptr, 0));
}

TEST(Base64, LengthsWhoseCountDoesNotFitTheResult) {
    // Checked before the input is touched, so a short buffer suffices here.
    char text[8];
    uint8_t bytes[8];
    // 2^31 bytes would need 2863311532 characters, more than an int32_t result can hold. The
    // size_t operand keeps the shift from overflowing int.
    EXPECT_EQ(TEJ_BASE64_ERROR_TOO_LONG, tejBase64Encoder(text, "a", size_t{1} << 31));
    // 3 * 2^30 characters would decode to 2415919104 bytes, again past 2147483647.
    EXPECT_EQ(TEJ_BASE64_ERROR_TOO_LONG, tejBase64Decoder(bytes, "YQ==", size_t{3} << 30));
}

TEST(Base64, RoundTripsEveryLengthAndByte) {
    // The fixed seed repeats the same bytes on each run, so a failing length can be reproduced.
    std::mt19937 rng(4648);
    std::string all;
    for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
    // The lambda turns decode's output parameter into a value that can be compared.
    EXPECT_EQ(all, [&] {
        std::string back;
        decode(encode(all), &back);
        return back;
    }());
    for (size_t length = 0; length < 300; ++length) {
        std::string bytes(length, '\0');
        for (auto& b : bytes) b = static_cast<char>(rng());
        std::string text = encode(bytes);
        // Each started group of three bytes takes four characters: length 4 gives 6 / 3 * 4 = 8.
        // The lengths from 0 to 299 cover all three remainders, and so each form of padding.
        ASSERT_EQ((length + 2) / 3 * 4, text.size());
        std::string back;
        ASSERT_EQ(static_cast<int32_t>(length), decode(text, &back));
        ASSERT_EQ(bytes, back);
    }
}

}  // namespace
