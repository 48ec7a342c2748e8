// Base64 (RFC 4648, standard alphabet with '=' padding) between bytes and text.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tls/base64_errors.h"

// Output room the encoder needs for length input bytes: 4 characters for every started
// group of 3, and the terminating NUL.
constexpr size_t tejBase64EncodedSize(size_t length) { return (length + 2) / 3 * 4 + 1; }

// Output room the decoder may need for length characters: 3 bytes for every whole group
// of 4, and the terminating 0 byte.
constexpr size_t tejBase64DecodedSize(size_t length) { return length / 4 * 3 + 1; }

// Writes the encoding of length input bytes and a NUL to output, which must hold
// tejBase64EncodedSize(length) bytes. Returns the number of characters without the NUL
// (0 for length 0, which writes only the NUL), TEJ_BASE64_ERROR_INVALID_POINTER, or
// TEJ_BASE64_ERROR_TOO_LONG.
int32_t tejBase64Encoder(char* output, const void* input, size_t length);

// Decodes length characters of text in groups of 4 into output, which must hold
// tejBase64DecodedSize(length) bytes, and writes a 0 byte behind the decoded bytes.
// A group with '=' padding ends the text; fewer than 4 characters left over at the end
// are ignored. The text is checked before anything is written: a character outside the
// alphabet (white space included) or misplaced padding gives
// TEJ_BASE64_ERROR_INVALID_TEXT and leaves output untouched. Returns the number of
// bytes, or TEJ_BASE64_ERROR_INVALID_POINTER, TEJ_BASE64_ERROR_INVALID_TEXT or
// TEJ_BASE64_ERROR_TOO_LONG.
int32_t tejBase64Decoder(void* output, const char* input, size_t length);
