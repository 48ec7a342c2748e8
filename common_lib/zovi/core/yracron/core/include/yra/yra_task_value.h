// Task value types and their rules: the content id and the patch version with their
// character tables, the stateless validators of registration values, the converters of
// parameter words, decimal values and task ids, and the mapping of engine results into
// the progressive-install family.
#pragma once

#include <cstddef>
#include <cstdint>

#include "yra/yra_heap.h"

// The packed parameter word of a task (also declared with the tasks).
using TejZoviTaskParam = uint32_t;

namespace yra {

// A content id: 36 characters, title id at positions 7 to 15
// ("AA0000-HOGE90000_00-TROVEXDUMMY00000"). A failed assignment keeps the old value.
class YraTaskContentId {
 public:
  static constexpr size_t kLength = 36;
  static constexpr size_t kHeaderFieldLength = 48;

  YraTaskContentId() = default;
  explicit YraTaskContentId(const yrastring& text) { Assign(text); }

  int32_t Assign(const yrastring& text) { return assign(text.data(), text.size()); }
  // 0x80990004 for null.
  int32_t Assign(const char* text);
  // The 48-byte content-id field of a package header.
  int32_t Assign(const uint8_t (&field)[kHeaderFieldLength]) {
    return assign(reinterpret_cast<const char*>(field), kHeaderFieldLength);
  }
  // 0; 0x80990008 (logged) when shorter than 36; 0x80990055 for a character not allowed
  // at its position. Longer input is cut to 36.
  int32_t assign(const char* bytes, size_t length);
  bool IsEqual(const YraTaskContentId& other) const;
  // The nine characters from position 7; 0x80990008 (logged) when shorter than 16.
  int32_t GetTitleId(yrastring& out) const;
  const yrastring& text() const { return text_; }

 private:
  yrastring text_;
};

// A patch version: two digits, a point, two digits ("01.02").
class YraTaskPatchVersion {
 public:
  static constexpr size_t kLength = 5;
  static constexpr size_t kFieldLength = 6;

  YraTaskPatchVersion() = default;
  explicit YraTaskPatchVersion(const yrastring& text) { Assign(text); }

  int32_t Assign(const yrastring& text) { return assign(text.data(), text.size()); }
  int32_t Assign(const char* text);
  // The 6-byte version field of a package header (its own name: a five-character
  // literal is a six-byte array too).
  int32_t AssignField(const char (&field)[kFieldLength]) { return assign(field, kFieldLength); }
  // 0, or 0x80990008 (logged) when too short or a character is not allowed.
  int32_t assign(const char* bytes, size_t length);
  bool IsEqual(const YraTaskPatchVersion& other) const;
  const yrastring& text() const { return text_; }

 private:
  yrastring text_;
};

// Character tests of the value tables (bytes tested as unsigned, ASCII only).
bool yraIsUpperOrDigit(unsigned char c);
bool yraIsUpper(unsigned char c);
bool yraIsDigit(unsigned char c);
bool yraIsHyphen(unsigned char c);
bool yraIsUnderscore(unsigned char c);
bool yraIsPeriod(unsigned char c);

// The texts the devices' mount points begin with (local sources of a disc or USB storage).
inline constexpr const char* kYraDiscMount = "/mnt/disc";
inline constexpr const char* kYraUsbMount = "/mnt/usb";

struct YraTaskValueValidator {
  // Exactly nine characters; the characters themselves are not examined.
  static bool isValidTitleId(const char* text);
  // Begins with "http://", "https://" or "/mnt/" (case-sensitive); the rest is not
  // examined.
  static bool isValidContentUrl(const char* text);
  static bool isValidUserId(int32_t userId) { return userId != -1; }
  // Download source types 0 (network), 1 (disc) and 2 (USB storage).
  static bool isValid(uint32_t sourceType) { return sourceType <= 2; }
  // Digit, digit, ".", digit, digit, NUL.
  static bool isValidVersionString(const char (&field)[6]);
  // True when the absolute path, normalised, is the root itself or lies below it; the
  // root compares as whole components ("/mnt/usbX" is not below "/mnt/usb").
  static bool isUnderRoot(const char* path, const char* root, bool allowRoot = false);
  // A local source of a device (a disc or a USB storage): the path is normalised in place
  // first, so that no ".." leads out, and then begins with the devices' mount text
  // ("/mnt/usb" takes "/mnt/usb0", the first USB storage's mount point). False for a null
  // text or a path that cannot be normalised.
  static bool isDeviceSource(yrastring& path, const char* mountText);
};

class YraTaskParamCnv {
 public:
  static TejZoviTaskParam cnvString2Param(const yrastring& text);
  static uint32_t cnvString2Val(const yrastring& text);
  static int32_t cnvVal2String(TejZoviTaskParam word, yrastring& out);
  static uint32_t cnvParam2Val(TejZoviTaskParam word) { return word; }
};

class YraTaskValueCnv {
 public:
  static uint32_t cnvString2Val_int32(const yrastring& text);
  static int32_t cnvVal2String_int32(uint32_t value, yrastring& out);
  // "%08x"; a negative id gives its two's complement.
  static int32_t ConvertTaskIdToString(int32_t taskId, yrastring& out);
  // Exactly eight hexadecimal digits of either case; else 0x80990004, id untouched.
  static int32_t ConvertStringToTaskId(const yrastring& text, int32_t& taskId);
};

class YraTaskErrorCnv {
 public:
  // Maps an engine result into 0 or 0x80b20001-0x80b20010; idempotent.
  static int32_t convertZoviErrorToTrovexError(int32_t result);
};

}  // namespace yra
