// Base64 codec (RFC 4648, standard alphabet, '=' padding).
#include "tls/base64.h"

#include <array>
#include <limits>

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Lies outside 0 to 63, so it cannot pass for a value. '=' maps to it too, which is why padding is
// tested apart from the alphabet.
constexpr uint8_t kNotInAlphabet = 255;
constexpr size_t kMaxResult = static_cast<size_t>(std::numeric_limits<int32_t>::max());

// Each alphabet character to its value 0 to 63, every other byte to 255.
constexpr std::array<uint8_t, 256> makeDecodeTable() {
    std::array<uint8_t, 256> table{};
    for (auto& v : table) v = kNotInAlphabet;
    // Stops at 64 so that the NUL ending kAlphabet keeps 255.
    for (uint8_t i = 0; i < 64; ++i) table[static_cast<uint8_t>(kAlphabet[i])] = i;
    return table;
}
constexpr std::array<uint8_t, 256> kDecode = makeDecodeTable();

// The cast keeps characters from 0x80 up, negative where char is signed, from indexing in front of
// the table.
bool inAlphabet(char c) { return kDecode[static_cast<uint8_t>(c)] != kNotInAlphabet; }

// Checks the whole groups up to and including the first padded one; sets groups to the
// number of groups to decode.
bool checkText(const char* in, size_t length, size_t* groups) {
    size_t whole = length / 4;
    for (size_t g = 0; g < whole; ++g) {
        const char* c = in + 4 * g;
        if (!inAlphabet(c[0]) || !inAlphabet(c[1])) {
            return false;
        }
        bool thirdPad = c[2] == '=';
        bool fourthPad = c[3] == '=';
        // A third-place '=' needs another behind it, and a fourth place must be '=' or in the
        // alphabet: "TWE=" passes, "TQ=x" does not.
        if ((!thirdPad && !inAlphabet(c[2])) || (thirdPad && !fourthPad) ||
            (!fourthPad && !inAlphabet(c[3]))) {
            return false;
        }
        if (fourthPad) {
            *groups = g + 1;  // padding ends the text
            return true;
        }
    }
    *groups = whole;
    return true;
}

}  // namespace

int32_t tejBase64Encoder(char* output, const void* input, size_t length) {
    if (output == nullptr || input == nullptr) {
        return TEJ_BASE64_ERROR_INVALID_POINTER;
    }
    // Dividing first avoids overflow. The limit is 1610612733 bytes, whose 536870911 groups give
    // 2147483644 characters, still within int32_t.
    if (length > kMaxResult / 4 * 3) {
        return TEJ_BASE64_ERROR_TOO_LONG;
    }
    const uint8_t* in = static_cast<const uint8_t*>(input);
    char* out = output;
    size_t full = length / 3 * 3;
    for (size_t i = 0; i < full; i += 3) {
        // Three bytes form one 24-bit number, cut into four 6-bit values: 4d 61 6e gives 19, 22, 5
        // and 46, which is "TWFu".
        uint32_t v = static_cast<uint32_t>(in[i]) << 16 | static_cast<uint32_t>(in[i + 1]) << 8 | in[i + 2];
        out[0] = kAlphabet[v >> 18];
        out[1] = kAlphabet[(v >> 12) & 63];
        out[2] = kAlphabet[(v >> 6) & 63];
        out[3] = kAlphabet[v & 63];
        out += 4;
    }
    size_t rest = length - full;
    if (rest != 0) {
        // Missing bytes count as zero bits: 4d alone gives 19 and 16, then two pads, "TQ==".
        uint32_t v = static_cast<uint32_t>(in[full]) << 16;
        if (rest == 2) v |= static_cast<uint32_t>(in[full + 1]) << 8;
        out[0] = kAlphabet[v >> 18];
        out[1] = kAlphabet[(v >> 12) & 63];
        out[2] = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
        out[3] = '=';
        out += 4;
    }
    *out = '\0';
    return static_cast<int32_t>(out - output);
}

int32_t tejBase64Decoder(void* output, const char* input, size_t length) {
    if (output == nullptr || input == nullptr) {
        return TEJ_BASE64_ERROR_INVALID_POINTER;
    }
    if (length / 4 * 3 > kMaxResult) {
        return TEJ_BASE64_ERROR_TOO_LONG;
    }
    size_t groups = 0;
    // Checking the whole text before the first write lets the loop below use kDecode without
    // testing for 255.
    if (!checkText(input, length, &groups)) {
        return TEJ_BASE64_ERROR_INVALID_TEXT;
    }
    uint8_t* out = static_cast<uint8_t*>(output);
    size_t written = 0;
    for (size_t g = 0; g < groups; ++g) {
        const char* c = input + 4 * g;
        uint32_t v1 = kDecode[static_cast<uint8_t>(c[0])];
        uint32_t v2 = kDecode[static_cast<uint8_t>(c[1])];
        out[written++] = static_cast<uint8_t>(v1 << 2 | v2 >> 4);
        // Stops before '=' reaches the table. "TQ==" has by now given its one byte, 19 << 2 | 16
        // >> 4 = 0x4d.
        if (c[2] == '=') break;
        uint32_t v3 = kDecode[static_cast<uint8_t>(c[2])];
        out[written++] = static_cast<uint8_t>((v2 & 15) << 4 | v3 >> 2);
        if (c[3] == '=') break;
        uint32_t v4 = kDecode[static_cast<uint8_t>(c[3])];
        out[written++] = static_cast<uint8_t>((v3 & 3) << 6 | v4);
    }
    out[written] = 0;
    return static_cast<int32_t>(written);
}
