/*
 * Turns a list of key records into the bytes of a settings database and reads and writes the key
 * store that the scrambled form depends on. Entries come from a parsed text table or from the
 * built-in defaults; build lays them out as a header, fixed-size records and a data area, and
 * writeFile puts the result on disk. For the scrambled form build first fills in plain bytes, then
 * the check values, then scrambles each unit, and that order matters because the checks cover
 * unscrambled bytes. The code keeps no changing state between calls: keys, options and output
 * buffers all come from the caller.
 */
#include "settings_writer/settings_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "host/file_io.h"
#include "host/hex.h"

namespace oxa::settings {
namespace {

// Low byte first, like put32, while putCheck writes high byte first. The buffer must already reach
// past the field, since nothing here grows it.
void put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}

void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Stores the top len bytes of the check state, most significant first.
void putCheck(std::vector<uint8_t>& b, size_t at, uint64_t state, size_t len) {
  // At k = 0 the shift is 56, so len must not exceed 8. A state of 0x1122334455667788 with len 4
  // stores 11 22 33 44.
  for (size_t k = 0; k < len; ++k) b[at + k] = static_cast<uint8_t>(state >> (56 - 8 * k));
}

// XOR with the 8-byte key, so a second call with the same start and length undoes the first. The
// key starts afresh at the beginning of each unit, which makes the result independent of where the
// unit lies in the file.
void scramble(const Keys& keys, uint8_t* unit, size_t len) {
  for (size_t i = 0; i < len; ++i) unit[i] ^= keys.scramble[i % 8];
}

// The first byte ends up highest. With more than 8 bytes the leading ones would be shifted out, so
// fromKeystore checks the size before it calls this.
uint64_t be64(const std::vector<uint8_t>& v) {
  uint64_t r = 0;
  for (uint8_t b : v) r = (r << 8) | b;
  return r;
}

std::vector<uint8_t> toBe64(uint64_t v) {
  std::vector<uint8_t> r(8);
  for (int i = 0; i < 8; ++i) r[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
  return r;
}

// Creates each folder on the way to path but not its last part: "/a/b/c" makes "/a" and "/a/b".
// The search starts at index 1 so that a leading slash does not yield an empty folder name.
bool makeParents(const std::string& path) {
  for (size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1)) {
    const std::string dir = path.substr(0, pos);
    // A folder that already exists is the normal case, so EEXIST does not stop the walk. On any
    // other error errno is left for the caller to report.
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  return true;
}

// Parses a whole number text (decimal, or hex with 0x) into a 64-bit signed value.
bool parseNumber(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  bool neg = false;
  if (s.front() == '-') {
    neg = true;
    s.remove_prefix(1);
  }
  int base = 10;
  // The sign is already gone here, so "-0x10" gives -16. A bare "0x" is too short for this branch
  // and fails below, as 'x' is no decimal digit.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  }
  if (s.empty() || s.size() > 16) return false;
  uint64_t v = 0;
  for (char c : s) {
    const int d = host::hexDigit(c);
    if (d < 0 || d >= base) return false;
    v = v * base + d;
    // Checked after each digit, so v is at most 0xffffffff before the next multiplication and the
    // 64-bit arithmetic can't overflow. The limit is on the magnitude; callers narrow the signed
    // range themselves.
    if (v > 0xffffffffull) return false;
  }
  out = neg ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
  return true;
}

}  // namespace

Entry Entry::integer(uint32_t key, int32_t value) {
  Entry e;
  e.key = key;
  e.type = kTypeInt;
  e.intValue = value;
  return e;
}

Entry Entry::string(uint32_t key, std::string_view text, size_t storedSize) {
  Entry e;
  e.key = key;
  e.type = kTypeStr;
  e.data.assign(text.begin(), text.end());
  if (storedSize == 0) {
    e.data.push_back(0);
  } else {
    // Pads or cuts in one step: "user1" with storedSize 17 becomes 5 characters and 12 NULs. A
    // text of storedSize or more characters fills the item and leaves no room for a closing NUL.
    e.data.resize(storedSize, 0);
  }
  return e;
}

Entry Entry::binary(uint32_t key, std::vector<uint8_t> bytes) {
  Entry e;
  e.key = key;
  e.type = kTypeBin;
  e.data = std::move(bytes);
  return e;
}

// A database scrambled with these values can only be read with a key store that holds the same
// ones, so changing any of them means writing both again.
Keys defaultKeys() {
  Keys k;
  const uint8_t scr[8] = {0x5a, 0xc3, 0x91, 0x0e, 0x27, 0xb4, 0x68, 0xf1};
  const uint8_t table[8] = {0x3d, 0x8a, 0x17, 0xe2, 0x6b, 0x94, 0x0c, 0xd5};
  for (int i = 0; i < 8; ++i) {
    k.scramble[i] = scr[i];
    k.checkTable[i] = table[i];
  }
  k.checkSeed = 0x6d2b79f59e3779b9ull;
  k.zeroMultiplier = 0x9b;
  return k;
}

std::vector<host::keystore::Entry> keystoreEntries(const Keys& keys) {
  return {
      {"registry.scramble", std::vector<uint8_t>(keys.scramble, keys.scramble + 8)},
      {"registry.check_seed", toBe64(keys.checkSeed)},
      {"registry.check_table", std::vector<uint8_t>(keys.checkTable, keys.checkTable + 8)},
      {"registry.zero_multiplier", toBe64(keys.zeroMultiplier)},
  };
}

bool fromKeystore(const std::vector<host::keystore::Entry>& entries, Keys& keys) {
  int found = 0;
  for (const auto& [name, value] : entries) {
    // An entry of the wrong length counts as absent, so the final test reports it the same way as
    // a missing one.
    if (value.size() != 8) continue;
    if (name == "registry.scramble") {
      for (int i = 0; i < 8; ++i) keys.scramble[i] = value[i];
      found |= 1;
    } else if (name == "registry.check_seed") {
      keys.checkSeed = be64(value);
      found |= 2;
    } else if (name == "registry.check_table") {
      for (int i = 0; i < 8; ++i) keys.checkTable[i] = value[i];
      found |= 4;
    } else if (name == "registry.zero_multiplier") {
      keys.zeroMultiplier = be64(value);
      found |= 8;
    }
  }
  // Each of the four names sets its own bit, 1 + 2 + 4 + 8 = 15, so a repeated entry can't stand
  // in for a missing one. When a name occurs twice, the later value wins. On failure keys may
  // already hold some of the new values.
  return found == 15;
}

bool writeKeystore(const std::string& hostPath, const Keys& keys, const std::vector<host::keystore::Entry>& extra) {
  if (!makeParents(hostPath)) return false;
  std::vector<host::keystore::Entry> entries = keystoreEntries(keys);
  // The registry's own entries go first and the extra ones follow in the order given; duplicate
  // names are not filtered out.
  entries.insert(entries.end(), extra.begin(), extra.end());
  return host::keystore::write(hostPath, entries);
}

bool readKeystore(const std::string& hostPath, Keys& keys, std::string* error) {
  std::ifstream in(hostPath, std::ios::binary);
  if (!in) {
    if (error != nullptr) *error = hostPath + ": cannot read the key store";
    return false;
  }
  std::stringstream ss;
  ss << in.rdbuf();
  std::vector<host::keystore::Entry> entries;
  size_t badLine = 0;
  if (host::keystore::parse(ss.str(), entries, &badLine) != host::keystore::Status::kOk) {
    if (error != nullptr) *error = hostPath + ": malformed line " + std::to_string(badLine);
    return false;
  }
  // Unlike the two failures above, this one can leave keys partly overwritten, so the caller must
  // not go on using them.
  if (!fromKeystore(entries, keys)) {
    if (error != nullptr) *error = hostPath + ": registry keys missing or not 8 bytes";
    return false;
  }
  return true;
}

// A running state that depends on byte order and position; the arithmetic wraps at 64 bits. With
// the default keys a first byte of 0x01 gives x = 0x01 ^ 0x3d = 0x3c and multiplier 1, so the
// state becomes the seed plus 0x3c. No data at all returns the seed.
uint64_t checkState(const Keys& keys, const uint8_t* data, size_t len) {
  uint64_t state = keys.checkSeed;
  for (size_t i = 0; i < len; ++i) {
    const size_t j = i % 8;
    const uint64_t x = data[i] ^ keys.checkTable[j];
    // Multiplying by a zero byte would wipe out everything gathered so far, so zero bytes use
    // zeroMultiplier instead.
    const uint64_t mul = data[i] != 0 ? data[i] : keys.zeroMultiplier;
    state = (state + (x << (8 * j))) * mul;
  }
  return state;
}

uint32_t versionForRaw(const Keys& keys, uint32_t raw) {
  uint32_t k = 0;
  // Puts the first four key bytes together low byte first, as put32 stores the version, so one XOR
  // of words equals the bytewise scramble at the start of the header. The default keys give
  // 0x0e91c35a.
  for (int i = 0; i < 4; ++i) k |= static_cast<uint32_t>(keys.scramble[i]) << (8 * i);
  // XOR is its own inverse, so build uses the same function the other way, to get the raw word
  // from a version: 0x00100000 becomes 0x0e81c35a with the default keys.
  return raw ^ k;
}

size_t itemLength(Form form, size_t storedSize) {
  if (storedSize == 0) return 0;
  if (form == Form::kPlain) return storedSize;
  // Four bytes of check value plus the value rounded up to a multiple of 4. Stored sizes 5 and 8
  // both take 12 bytes, and 17 takes 24. The plain form packs values without padding, and an empty
  // value takes no room in either form, not even for a check.
  return (storedSize + 7) & ~static_cast<size_t>(3);
}

// Called with the number of entries, it gives the start of the data area: three records put it at
// 32 + 3 * 16 = 80.
size_t recordOffset(size_t index) { return kHeaderSize + kRecordSize * index; }

// Repeats the layout that build makes, so the two must change together. An empty item gets the
// place where the next one starts, and an index past the end gives npos like an integer record.
size_t itemOffset(const std::vector<Entry>& entries, Form form, size_t index) {
  if (index >= entries.size() || entries[index].type == kTypeInt) return std::string::npos;
  size_t at = recordOffset(entries.size());
  for (size_t i = 0; i < index; ++i) {
    if (entries[i].type != kTypeInt) at += itemLength(form, entries[i].data.size());
  }
  return at;
}

bool build(const std::vector<Entry>& entries, const Options& options, const Keys& keys, std::vector<uint8_t>& out,
           std::string* error) {
  auto fail = [error](const std::string& why) {
    if (error != nullptr) *error = why;
    return false;
  };
  const bool plain = options.form == Form::kPlain;
  // The word that will stand at the start of the file. Its range is what tells the two forms
  // apart, so a scrambled word must not fall among the plain versions.
  const uint32_t raw = plain ? options.version : versionForRaw(keys, options.version);
  const bool rawPlain = raw >= kPlainVersionMin && raw <= kPlainVersionMax;
  if (plain && !rawPlain) return fail("a plain database needs a version from 0x00080000 to 0x00091520");
  if (!plain && (raw == 0 || rawPlain)) {
    return fail("this version scrambles to a word that would be read as plain or as 0; choose another");
  }
  // Keeps the size of the record table within 32 bits.
  if (entries.size() > 0xffffffffull / kRecordSize) return fail("too many entries");

  // Data area layout: items in record order.
  std::vector<uint32_t> offsets(entries.size(), 0);
  uint64_t dataCount = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    if (e.type == kTypeInt) continue;
    // The record has only 16 bits for the size, so a longer value would be stored with a wrong
    // length.
    if (e.data.size() > 0xffff) return fail("value of key " + std::to_string(e.key) + " is longer than 65535 bytes");
    offsets[i] = static_cast<uint32_t>(dataCount);
    dataCount += itemLength(options.form, e.data.size());
    // Offsets and the total are 32-bit fields in the file. Testing after each addition also keeps
    // the cast of the next offset from losing bits.
    if (dataCount > 0xffffffffull) return fail("too much data");
  }

  // Every failure return lies above, so out is untouched when build fails. The zero fill is
  // needed: check fields must be zero while their unit is summed, and padding and unused header
  // bytes are never written.
  out.assign(recordOffset(entries.size()) + dataCount, 0);
  // The unscrambled version goes in even for the scrambled form; scrambling the header later turns
  // it into the raw word tested above.
  put32(out, 0, options.version);
  put32(out, 4, static_cast<uint32_t>(entries.size()));
  put32(out, 8, static_cast<uint32_t>(dataCount));

  for (size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    const size_t r = recordOffset(i);
    put32(out, r, e.key);
    put16(out, r + 4, e.type);
    // The size of the value alone, without check value and padding, which itemLength adds back
    // from the form.
    put16(out, r + 6, static_cast<uint16_t>(e.type == kTypeInt ? 0 : e.data.size()));
    put16(out, r + 8, e.spare);
    // Integers sit in the record itself; other types hold an offset counted from the start of the
    // data area, not of the file. Bytes 10 and 11 are skipped, as they take the record's check
    // value later.
    put32(out, r + 12, e.type == kTypeInt ? static_cast<uint32_t>(e.intValue) : offsets[i]);
    if (e.type == kTypeInt || e.data.empty()) continue;
    size_t at = recordOffset(entries.size()) + offsets[i];
    if (!plain) {
      // Covers the value's own bytes and not the padding. It is taken from the entry, so it is
      // ready before anything is scrambled.
      putCheck(out, at, checkState(keys, e.data.data(), e.data.size()), 4);
      at += 4;
    }
    std::copy(e.data.begin(), e.data.end(), out.begin() + static_cast<std::ptrdiff_t>(at));
  }
  // The plain form carries no check values, and their fields in the header and records stay zero.
  if (plain) return true;

  // Check values over the unscrambled units (check fields zero), then scramble each unit.
  putCheck(out, 12, checkState(keys, out.data(), kHeaderSize), 4);
  for (size_t i = 0; i < entries.size(); ++i) {
    const size_t r = recordOffset(i);
    // The state is computed before putCheck stores anything, so the record's own check field still
    // counts as two zero bytes. Only the top 16 bits are kept.
    putCheck(out, r + 10, checkState(keys, out.data() + r, kRecordSize), 2);
  }
  // Header, records and items are separate units, each scrambled once and from the first key byte.
  // Joining them into one call would shift the key for items whose offset is not a multiple of 8.
  scramble(keys, out.data(), kHeaderSize);
  for (size_t i = 0; i < entries.size(); ++i) scramble(keys, out.data() + recordOffset(i), kRecordSize);
  for (size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    if (e.type == kTypeInt) continue;
    // The length includes the check value and the padding, so both are scrambled along with the
    // value.
    scramble(keys, out.data() + recordOffset(entries.size()) + offsets[i], itemLength(options.form, e.data.size()));
  }
  return true;
}

bool writeFile(const std::string& hostPath, const std::vector<uint8_t>& bytes) {
  if (!makeParents(hostPath)) return false;
  // An existing file is emptied at once, so a write that fails afterwards leaves it short and the
  // old content is gone.
  const int fd = ::open(hostPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  if (!host::writeAll(fd, bytes.data(), bytes.size())) {
    // close may change errno, and the caller reports the cause of the failed write.
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return false;
  }
  // Some write errors only show up at close, so its result decides success.
  return ::close(fd) == 0;
}

bool parseTable(std::string_view text, std::vector<Entry>& out, std::string* error) {
  out.clear();
  size_t lineNo = 0;
  // Clears the entries gathered so far, so a caller never gets half a table, and puts the current
  // line number before the reason.
  auto fail = [&](const std::string& why) {
    if (error != nullptr) *error = "line " + std::to_string(lineNo) + ": " + why;
    out.clear();
    return false;
  };
  while (!text.empty()) {
    ++lineNo;
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // Removes the line together with its newline; a last line without one uses up the rest, which
    // ends the loop.
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    size_t lead = 0;
    while (lead < line.size() && (line[lead] == ' ' || line[lead] == '\t')) ++lead;
    // Only leading blanks go. Trailing spaces stay, as they may belong to a string, but after a
    // number or hex digits they make the line fail.
    line.remove_prefix(lead);
    if (line.empty() || line.front() == '#') continue;

    // Fields are split at exactly one space. A second space in a row gives an empty type, which is
    // refused, and a tab does not separate fields.
    const size_t sp1 = line.find(' ');
    if (sp1 == std::string_view::npos) return fail("expected KEY TYPE VALUE");
    const size_t sp2 = line.find(' ', sp1 + 1);
    const std::string_view keyText = line.substr(0, sp1);
    const std::string_view typeText =
        line.substr(sp1 + 1, sp2 == std::string_view::npos ? std::string_view::npos : sp2 - sp1 - 1);
    // A missing value counts as empty: fine for "str" and "bin", while "int" is refused because
    // parseNumber rejects empty text.
    const std::string_view value = sp2 == std::string_view::npos ? std::string_view() : line.substr(sp2 + 1);

    int64_t key = 0;
    if (!parseNumber(keyText, key) || key < 0) return fail("bad key '" + std::string(keyText) + "'");
    if (typeText == "int") {
      int64_t v = 0;
      // Takes signed and unsigned spellings of the same 32 bits: 0xffffffff, 4294967295 and -1 all
      // store -1.
      if (!parseNumber(value, v) || v < INT32_MIN || v > UINT32_MAX) {
        return fail("bad integer '" + std::string(value) + "'");
      }
      out.push_back(Entry::integer(static_cast<uint32_t>(key), static_cast<int32_t>(static_cast<uint32_t>(v))));
    } else if (typeText == "str" || typeText.substr(0, 4) == "str:") {
      size_t stored = 0;
      // A type longer than 3 characters must begin with "str:" here, so substr(4) stays in range.
      // A bare "str:" fails as an empty number.
      if (typeText.size() > 3) {
        int64_t n = 0;
        // Zero is refused because Entry::string takes 0 to mean the text plus its NUL; the upper
        // limit is the largest size a record can hold.
        if (!parseNumber(typeText.substr(4), n) || n <= 0 || n > 0xffff) return fail("bad string size");
        stored = static_cast<size_t>(n);
      }
      out.push_back(Entry::string(static_cast<uint32_t>(key), value, stored));
    } else if (typeText == "bin") {
      // The loop below reads digits in pairs, and an even count keeps value[i + 1] inside the
      // text. "0a1f" gives the bytes 0x0a and 0x1f.
      if (value.size() % 2 != 0) return fail("odd number of hex digits");
      std::vector<uint8_t> bytes;
      for (size_t i = 0; i < value.size(); i += 2) {
        const int hi = host::hexDigit(value[i]);
        const int lo = host::hexDigit(value[i + 1]);
        if (hi < 0 || lo < 0) return fail("bad hex digit");
        bytes.push_back(static_cast<uint8_t>(hi * 16 + lo));
      }
      out.push_back(Entry::binary(static_cast<uint32_t>(key), std::move(bytes)));
    } else {
      return fail("unknown type '" + std::string(typeText) + "'");
    }
  }
  // Text with no entries succeeds with an empty list. Repeated keys are not looked for, here or in
  // build, so each becomes a record of its own.
  return true;
}

namespace {

// Two registered home users in slots 0 and 1 of the user service's tables.
struct DefaultUser {
  // The keys belong to one slot of the tables, so a row's four keys must be changed together.
  uint32_t idKey, nameKey, accountKey, neighborhoodKey;
  int32_t id;
  const char* name;
  uint64_t accountId;
};
constexpr DefaultUser kDefaultUsers[] = {
    {0x2a447ca1, 0x239d256c, 0x1aa7692d, 0xab9d90ef, 0x10000001, "user1", 0x0123456789abcdefull},
    {0xab9c21ee, 0x6bacc67d, 0x2a4578a1, 0xe9d25325, 0x10000002, "user2", 0},
};

}  // namespace

std::vector<int32_t> defaultUserIds() {
  std::vector<int32_t> ids;
  // Reads the same rows as defaultSettings, so the ids returned always match the ones in the
  // default database.
  for (const DefaultUser& u : kDefaultUsers) ids.push_back(u.id);
  return ids;
}

// The order of the list is the order of records and data items in the file, as build doesn't sort.
std::vector<Entry> defaultSettings() {
  std::vector<Entry> e = {
      Entry::integer(0xec5ae324, 0x05050000),  // system software version
      Entry::integer(0x226e56e3, 0x05050000),  // installed system version number
      Entry::integer(0xc6ffa0f0, 0),           // USB charging in standby: off
      Entry::integer(0x5c5d256d, 0),           // standby accelerated test: off
      Entry::integer(0x65676e2f, 90),          // standby accelerated test: uptime in seconds
      Entry::integer(0x226d2dc4, 36),          // time zone: UTC, no daylight saving
      Entry::integer(0x56e7241d, 0),           // summer time: off
      Entry::binary(0xeb46e324, std::vector<uint8_t>(8, 0)),  // network time offset: 0 s
      Entry::string(0x51e6241d, "OXA-CONSOLE", 65),           // host name for the companion app
      Entry::integer(0x1fa56e2d, 1),           // network switch
      Entry::integer(0x3004216c, 1),           // network use
      Entry::integer(0xecd1e024, 1),           // access-point switch
      Entry::integer(0x33412cc4, 0),           // access point: off
      Entry::integer(0x6c457da1, 0),           // further companion wake switch
      Entry::integer(0x256e2dc4, 1),           // SYSTEM_language
      Entry::integer(0x5163a41d, 0),           // update check interval: default (one day)
      // The rest of the values every unit holds from the factory on, so each row starts
      // on a fresh root: the network platform's environment (production) and switches,
      // the transfer engine's and the update service's settings of a retail unit.
      Entry::string(0x3d9d276c, "qz", 17),     // "QZ_env": the production environment
      Entry::integer(0x75acc47d, 0),           // "QZ_debug": off
      Entry::integer(0x6423f0a5, 0),           // "QZ/test_patch": off
      Entry::integer(0x05e1f1a6, 0),           // fake-finalized flag: off
      Entry::integer(0xd45d21ea, 0),           // disc-copy mode: off
      Entry::integer(0x2f447ea1, 387),         // product and region code: a retail unit ("jp")
      Entry::integer(0x2f427ca1, 0),           // IDU (kiosk) mode: off
      Entry::integer(0x642ef0a5, 0),           // patch-check cache setting: title-patch checks run
      Entry::integer(0xae9da1ee, 0),           // update checker switch (only read on non-retail units)
      Entry::string(0xe1a41c27, "", 513),      // update list location: none (a retail unit's default list)
      // The title-update check's proxy: none.
      Entry::integer(0x396d53e3, 0),           // flag
      Entry::string(0xfaa01d27, "", 256),      // server
      Entry::integer(0x3ee92dc4, 0),           // port
      Entry::string(0xddfba1f0, "", 65),       // user name
      Entry::string(0x04a7ee53, "", 65),       // password
  };
  // The connection: wired ("eth0") with DHCP, the DHCP host name set; the wireless
  // record beside it (device 1 switches to it) has no SSID yet.
  const Entry connection[] = {
      Entry::integer(0x34f754e3, 0),              // Wi-Fi mode: one SSID
      Entry::integer(0xb80421ee, 0),              // device: wired
      Entry::string(0x34f052e3, "", 33),          // SSID
      Entry::integer(0xd063a3f0, 0),              // Wi-Fi security: none
      Entry::string(0x09396f2d, "", 27),          // WEP key
      Entry::string(0xfa4de724, "", 65),          // WPA key
  };
  e.insert(e.end(), std::begin(connection), std::end(connection));
  // The address set of each device, in the order mtu, IP configuration, DHCP host name,
  // PPPoE name and password, address, netmask, default route, DNS mode, DNS 1 and 2,
  // proxy flag, proxy server, proxy port.
  const uint32_t wired[14] = {0xd064a9f0, 0xb80927ee, 0x7839cc7d, 0x30092b6c, 0x34fa5ee3, 0xd069a0f0, 0x09336e2d,
                              0xfa47e024, 0x69b5f4a5, 0x337828c4, 0x47f7221d, 0x3035266c, 0x34c651e3, 0xd055a2f0};
  const uint32_t wireless[14] = {0xd063e1f1, 0xb80340ef, 0x093e8e51, 0x34f033e0, 0xfa4d8320, 0x47fd4418, 0xf73a7d21,
                                 0x3003476b, 0x09390c25, 0x33724dcd, 0x7833a477, 0x34f0d3e2, 0xfa4d6326, 0x47fda41e};
  // Only the index ties a key to its setting, so both arrays must keep the same 14 positions. A
  // key moved in one of them would receive a value of another setting, perhaps of another type.
  for (const uint32_t* k : {wired, wireless}) {
    e.push_back(Entry::integer(k[0], 0));                 // MTU: default
    e.push_back(Entry::integer(k[1], 0));                 // IP configuration: DHCP
    e.push_back(Entry::string(k[2], "OXA-CONSOLE", 256));  // DHCP host name
    e.push_back(Entry::string(k[3], "", 128));
    e.push_back(Entry::string(k[4], "", 128));
    // Address, netmask and default route, in 16 bytes each: room for the longest dotted IPv4 text
    // of 15 characters and its NUL.
    for (int i = 5; i <= 7; ++i) e.push_back(Entry::string(k[i], "", 16));
    e.push_back(Entry::integer(k[8], 0));                 // DNS: from DHCP
    e.push_back(Entry::string(k[9], "", 16));
    e.push_back(Entry::string(k[10], "", 16));
    e.push_back(Entry::integer(k[11], 0));                // no HTTP proxy
    e.push_back(Entry::string(k[12], "", 256));
    e.push_back(Entry::integer(k[13], 0));
  }
  // The access point's settings (it stays off until 0x33412cc4 is set).
  e.push_back(Entry::string(0x47ce261d, "OXA-CONSOLE-AP", 33));  // SSID
  e.push_back(Entry::string(0xb83023ee, "oxa-console-key", 65));  // WPA2 passphrase
  e.push_back(Entry::integer(0x7800c07d, 0));                     // channel: the driver's choice
  for (const DefaultUser& u : kDefaultUsers) {
    e.push_back(Entry::integer(u.idKey, u.id));
    e.push_back(Entry::string(u.nameKey, u.name, 17));
    std::vector<uint8_t> account(8);
    // Low byte first, unlike the key store's numbers: 0x0123456789abcdef is stored as ef cd ab 89
    // 67 45 23 01.
    for (int i = 0; i < 8; ++i) account[i] = static_cast<uint8_t>(u.accountId >> (8 * i));
    e.push_back(Entry::binary(u.accountKey, std::move(account)));
    e.push_back(Entry::integer(u.neighborhoodKey, 0));
  }
  // The other home slots hold no user.
  const uint32_t unusedSlotIdKeys[] = {0xe9d1e224, 0x239e266c, 0x6ba9c57d, 0x7a24f1a5, 0x276852e3,
                                       0xe4a31c27, 0x20e42cc4, 0xc3f4a0f0, 0x1aaaef53, 0x5468251d,
                                       0x1aab6d2d, 0x2a497ca1, 0xab9321ee, 0xe9dce224};
  // These 14 keys and the two users above make 16 slots. A user added to kDefaultUsers needs its
  // slot's key taken out here, or the database would hold two records for that key.
  for (uint32_t key : unusedSlotIdKeys) e.push_back(Entry::integer(key, -1));
  return e;
}

}  // namespace oxa::settings
