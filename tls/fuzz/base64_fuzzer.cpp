// Feeds arbitrary text to the Base64 decoder and checks that a decoded text encodes back
// to what was consumed.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tls/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* text = reinterpret_cast<const char*>(data);
    std::vector<uint8_t> decoded(tejBase64DecodedSize(size), 0xee);
    int32_t n = tejBase64Decoder(decoded.data(), text, size);
    if (n < 0) {
        if (n != TEJ_BASE64_ERROR_INVALID_TEXT) abort();
        return 0;
    }
    if (static_cast<size_t>(n) + 1 > decoded.size() || decoded[static_cast<size_t>(n)] != 0) abort();
    std::vector<char> again(tejBase64EncodedSize(static_cast<size_t>(n)));
    int32_t m = tejBase64Encoder(again.data(), decoded.data(), static_cast<size_t>(n));
    if (m < 0 || static_cast<size_t>(m) > size) abort();
    // The encoding is canonical except for the unused low bits of a padded last group.
    size_t exact = static_cast<size_t>(m) >= 4 && again[m - 1] == '=' ? static_cast<size_t>(m) - 4
                                                                          : static_cast<size_t>(m);
    if (std::memcmp(again.data(), text, exact) != 0) abort();
    return 0;
}
