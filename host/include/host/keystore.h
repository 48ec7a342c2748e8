// The host key store: keys and constants the system keeps built in on the console
// (the registry's scramble key and check seeds, and later HMAC keys and client secrets)
// live here in one file under the host root, never in the code.
//
// File: <host root>/run/keystore, a host-layer file (not a system path). Text, one key a
// line: "name = hex bytes". Blank lines and lines starting with '#' are ignored. Names
// are letters, digits, '.', '_' and '-'. A malformed line makes the whole store unusable.
//
// Keys the registry reads (each exactly 8 bytes):
//   registry.scramble        the XOR key applied to the header, records and data items
//   registry.check_seed      the 64-bit start value of the check (first word high),
//                            most significant byte first
//   registry.check_table     the byte table indexed by position within an 8-byte block
//   registry.zero_multiplier the multiplier used in place of a zero byte, most
//                            significant byte first (nonzero)
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace host::keystore {

enum class Status {
  kOk,
  kNoStore,    // the key store file cannot be read
  kBadFormat,  // a line of the file is malformed
  kNoKey,      // the store has no key of that name
  kBadLength,  // the key exists but has another length than asked
};

// Text of a status for log lines.
const char* describe(Status status);

// The key store's path on this machine: <host root>/run/keystore.
std::string path();

// Reads the named key from the key store at path().
Status get(std::string_view name, std::vector<uint8_t>& out);
// Reads a key that must be exactly len bytes long.
Status getExact(std::string_view name, uint8_t* out, size_t len);

using Entry = std::pair<std::string, std::vector<uint8_t>>;

// Parses key store text; kOk with every entry, or kBadFormat (and the 1-based line in
// *badLine when given).
Status parse(std::string_view text, std::vector<Entry>& out, size_t* badLine = nullptr);
// Formats entries as key store text.
std::string format(const std::vector<Entry>& entries);
// Writes a key store file at a host path (mode 0600, replaced atomically). Returns false
// with errno set on failure; an invalid name or an empty value fails with EINVAL.
bool write(const std::string& hostPath, const std::vector<Entry>& entries);

}  // namespace host::keystore
