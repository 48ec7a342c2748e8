// Writer of the main system's settings database ("/user/settings/system.oxa") in its
// plain and scrambled forms, and of the host key store that holds the scramble key and
// check seeds. Used by tests, by oxa-settings and by oxa-mkroot.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "host/keystore.h"

namespace oxa::settings {

inline constexpr uint16_t kTypeInt = 0;
inline constexpr uint16_t kTypeStr = 1;
inline constexpr uint16_t kTypeBin = 2;

// Raw version words from 0x00080000 to 0x00091520 mark the plain form.
inline constexpr uint32_t kPlainVersionMin = 0x00080000;
inline constexpr uint32_t kPlainVersionMax = 0x00091520;

inline constexpr size_t kHeaderSize = 32;
inline constexpr size_t kRecordSize = 16;

// One key record with its value.
struct Entry {
  uint32_t key = 0;
  uint16_t type = kTypeInt;     // any value is written as given (tests write odd types)
  int32_t intValue = 0;         // integer records
  std::vector<uint8_t> data;    // string and binary records: the stored bytes
  uint16_t spare = 0;           // the record's uninterpreted 2 bytes

  static Entry integer(uint32_t key, int32_t value);
  // A string stored as the text and its NUL, or padded with NULs to storedSize when
  // storedSize is given (a text that long or longer is cut to storedSize bytes).
  static Entry string(uint32_t key, std::string_view text, size_t storedSize = 0);
  static Entry binary(uint32_t key, std::vector<uint8_t> bytes);
};

// The scramble key and check seeds (the key store's registry.* entries).
struct Keys {
  uint8_t scramble[8] = {};
  uint64_t checkSeed = 0;  // first seed word in the high 32 bits
  uint8_t checkTable[8] = {};
  uint64_t zeroMultiplier = 0;
};

// The project's values, the ones oxa-mkroot puts in a default host root.
Keys defaultKeys();

// Key store entries for keys, and back. fromKeystore fails unless all four keys are
// present with 8 bytes each.
std::vector<host::keystore::Entry> keystoreEntries(const Keys& keys);
bool fromKeystore(const std::vector<host::keystore::Entry>& entries, Keys& keys);
// Writes a key store holding keys (plus any extra entries) at a host path, creating its
// folder. Returns false with errno set.
bool writeKeystore(const std::string& hostPath, const Keys& keys,
                   const std::vector<host::keystore::Entry>& extra = {});
// Reads the registry keys from a key store file.
bool readKeystore(const std::string& hostPath, Keys& keys, std::string* error);

enum class Form { kPlain, kScrambled };

struct Options {
  Form form = Form::kScrambled;
  // The header's version word as the registry reports it (unscrambled). In the plain
  // form it must lie in the plain range; in the scrambled form its raw (scrambled) word
  // must be nonzero and outside that range.
  uint32_t version = 0x00100000;
};

// The full 64-bit check state over data.
uint64_t checkState(const Keys& keys, const uint8_t* data, size_t len);

// The unscrambled version whose scrambled word is raw (to write a given raw word).
uint32_t versionForRaw(const Keys& keys, uint32_t raw);

// Length of a data item of the given stored size in a form.
size_t itemLength(Form form, size_t storedSize);

// Builds the database bytes. Each string or binary item gets the next offset in the
// data area, in record order. Fails (with a reason) when the version does not fit the
// form or a value is longer than 65535 bytes.
bool build(const std::vector<Entry>& entries, const Options& options, const Keys& keys, std::vector<uint8_t>& out,
           std::string* error);

// File offset of record index, and of the data item of record index (its check value
// first in the scrambled form); npos for integer records.
size_t recordOffset(size_t index);
size_t itemOffset(const std::vector<Entry>& entries, Form form, size_t index);

// Writes bytes to a host path, creating missing folders. Returns false with errno set.
bool writeFile(const std::string& hostPath, const std::vector<uint8_t>& bytes);

// Parses a settings table: one entry a line, "KEY TYPE VALUE" with KEY a number
// (0x... hex or decimal), TYPE "int" (VALUE decimal or 0x... hex, signed 32-bit),
// "str" (VALUE the rest of the line) or "bin" (VALUE lower- or upper-case hex, may be
// empty), and "str:N" / "bin" for a string stored with N bytes. Blank lines and lines
// starting with '#' are skipped. This is the form oxa-registry dump prints.
bool parseTable(std::string_view text, std::vector<Entry>& out, std::string* error);

// The settings of a default host root, and the ids of the home users registered there.
std::vector<Entry> defaultSettings();
std::vector<int32_t> defaultUserIds();

}  // namespace oxa::settings
