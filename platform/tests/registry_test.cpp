// The registry on databases written by the settings writer: both stored forms and their
// boundary versions, capacity limits, size and type rules, every check value, and the
// module's states.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "host/fault.h"
#include "platform/registry.h"
#include "registry_fixture.h"

namespace {

using oxa::settings::Entry;
using oxa::settings::Form;
using regtest::RegistryRoot;

constexpr uint32_t kScrambledVersion = 0x00100000;

uint32_t K(uint32_t n) { return 0xa0000000u + n; }

// Byte i is (7i + 13 * seed + 1) mod 256, so pattern(8, 4) starts 53, 60, 67. The seed shifts the
// whole run, so data taken from another item of a set does not match.
std::vector<uint8_t> pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + seed * 13 + 1);
  return v;
}

// A small set of every type.
std::vector<Entry> basicEntries() {
  // The position matters as much as the key: the damage cases and KeyTableInspection address
  // records by index, and index 2 is K(3). The host name has 9 characters in 17 stored bytes. The
  // sizes 2047 and 2048 sit on the two sides of the limit for a binary read.
  return {
      Entry::integer(K(1), 1234),
      Entry::integer(K(2), -5),
      Entry::string(K(3), "host-name", 17),
      Entry::binary(K(4), pattern(8, 4)),
      Entry::string(K(5), "short"),
      Entry::binary(K(6), pattern(2047, 6)),
      Entry::binary(K(7), pattern(2048, 7)),
      Entry::string(K(8), "ABCDEFGH", 8),  // fills its 8 bytes, no NUL
  };
}

// Binary records of the given sizes, keys K(0)...
std::vector<Entry> bins(const std::vector<size_t>& sizes) {
  std::vector<Entry> e;
  for (size_t i = 0; i < sizes.size(); ++i) e.push_back(Entry::binary(K(static_cast<uint32_t>(i)), pattern(sizes[i], i)));
  return e;
}

// n string records.
std::vector<Entry> strings(size_t n) {
  std::vector<Entry> e;
  // Record i holds "v" and its number, so the reads of K(0) and K(499) can tell the items apart.
  // 500 records are the limit; with 501 the count is cut to 500 and K(500) is not found.
  for (size_t i = 0; i < n; ++i) e.push_back(Entry::string(K(static_cast<uint32_t>(i)), "v" + std::to_string(i)));
  return e;
}

enum class Kind { kInt, kStr, kBin };

struct Read {
  Kind kind;
  uint32_t key;
  size_t len;            // buffer length for strings and binaries
  int32_t rc;            // expected result
  int32_t intValue = 0;  // integers: the value
  std::string text = {}; // strings: the text before the NUL fill
};

Read readInt(uint32_t key, int32_t rc, int32_t value = 0) { return {Kind::kInt, key, 0, rc, value}; }
Read readStr(uint32_t key, size_t len, int32_t rc, std::string text = {}) {
  return {Kind::kStr, key, len, rc, 0, std::move(text)};
}
Read readBin(uint32_t key, size_t len, int32_t rc) { return {Kind::kBin, key, len, rc}; }

using Mutation = std::function<void(std::vector<uint8_t>&, const std::vector<Entry>&, Form)>;

// A database is built from entries, form and version, changed by mutate if there is one, then
// written and loaded. When the load is meant to fail, reads is not used: LoadCases checks instead
// that the read and version calls return loadRc combined with the load-failed base.
struct LoadCase {
  const char* name;
  std::vector<Entry> entries;
  Form form;
  uint32_t version;
  Mutation mutate;
  int32_t loadRc;  // 0: loaded; else the code every read returns
  std::vector<Read> reads;
  // For a cut file the text can hold how many bytes the last read got: 31 bytes of header print as
  // 0000001f, and a file ending 5 bytes into the fourth record prints 00000005, which shows that
  // the records are read one by one.
  std::vector<std::string> log;  // texts the load must print
  std::vector<std::string> notLog = {};
};

// Returns the first match, in step with the rule that the first of two equal keys wins. The
// pointer goes into entries and is valid no longer than they are; null means that no entry has the
// key.
const std::vector<uint8_t>* entryData(const std::vector<Entry>& entries, uint32_t key) {
  for (const Entry& e : entries) {
    if (e.key == key) return &e.data;
  }
  return nullptr;
}

// Flipping one bit always changes the byte. at() throws when the offset lies past the end, so a
// wrong offset ends the test instead of writing outside the buffer.
void flip(std::vector<uint8_t>& b, size_t at) { b.at(at) ^= 0x01; }

Mutation truncateBy(size_t n) {
  // n must not exceed the size of the built file, or the unsigned subtraction wraps to a huge
  // size.
  return [n](std::vector<uint8_t>& b, const std::vector<Entry>&, Form) { b.resize(b.size() - n); };
}

constexpr int32_t kOk = 0;
// Combined with the load's own code in what reads return after a failed load: a header check
// failure is logged as 800d0003 and returned as 800d8003.
constexpr int32_t kFailedBase = TEJ_REGMGR_ERROR_LOAD_FAILED_BASE;

std::vector<LoadCase> loadCases() {
  // The choice of form depends on the version word as it stands in the file. This gets the version
  // that is stored as 0x00091521 under the default keys, one above the highest plain version.
  // tejRegMgrGetVersion must later return the version passed to the writer.
  const uint32_t raw91521 = oxa::settings::versionForRaw(oxa::settings::defaultKeys(), 0x00091521);
  // Strings and binaries differ in their length rule. A string buffer may be longer than the 17
  // bytes stored for K(3) but not shorter, so 40 passes and 16 fails. A binary must match exactly:
  // for K(4), 8 passes while 7, 9 and 0 fail. A binary of 2048 bytes is refused even with the
  // matching length.
  const std::vector<Read> basicReads = {
      readInt(K(1), kOk, 1234),
      readInt(K(2), kOk, -5),
      readStr(K(3), 17, kOk, "host-name"),
      readStr(K(3), 16, TEJ_REGMGR_ERROR_SIZE),
      readStr(K(3), 40, kOk, "host-name"),
      readBin(K(4), 8, kOk),
      readBin(K(4), 7, TEJ_REGMGR_ERROR_SIZE),
      readBin(K(4), 9, TEJ_REGMGR_ERROR_SIZE),
      readBin(K(4), 0, TEJ_REGMGR_ERROR_SIZE),
      readStr(K(5), 6, kOk, "short"),
      readBin(K(6), 2047, kOk),
      readBin(K(7), 2048, TEJ_REGMGR_ERROR_SIZE),
      // A text that fills the buffer without a NUL is cut by one character.
      readStr(K(8), 8, kOk, "ABCDEFG"),
      readStr(K(8), 9, kOk, "ABCDEFGH"),
      readStr(K(1), 64, TEJ_REGMGR_ERROR_TYPE),
      readInt(K(3), TEJ_REGMGR_ERROR_TYPE),
      readBin(K(5), 6, TEJ_REGMGR_ERROR_TYPE),
      readInt(K(99), TEJ_REGMGR_ERROR_NO_KEY),
  };

  // An item has to end below 12,288 to be kept. In the scrambled form a 4-byte check value stands
  // before the data, so sizes 2044, 2044, 2044 and 6140 take 3 * 2048 + 6144 = 12,288 bytes and
  // the last record is dropped. Plain items have no such value: 3 * 2047 + 6147 is 12,288 and
  // drops the last one, 3 * 2047 + 6146 is 12,287 and keeps it. Dropping lowers the key count,
  // here from 4 to 3, and the load still succeeds.
  std::vector<LoadCase> cases = {
      {"plain form at its lowest version", basicEntries(), Form::kPlain, 0x00080000, nullptr, kOk, basicReads,
       {"OXA database Check Scramble.(00080000)", "OXA database Not Scramble", "OXA HEAD version: 00080000"}},
      {"plain form at its highest version", basicEntries(), Form::kPlain, 0x00091520, nullptr, kOk, basicReads,
       {"OXA database Not Scramble"}},
      {"raw version 0x00091521 is scrambled", basicEntries(), Form::kScrambled, raw91521, nullptr, kOk, basicReads,
       {"OXA database Check Scramble.(00091521)"}, {"Not Scramble"}},
      {"scrambled form", basicEntries(), Form::kScrambled, kScrambledVersion, nullptr, kOk, basicReads,
       {"OXA HEAD version: 00100000", "OXA HEAD KeyCnt:         8 (500)"}},
      {"plain form verifies no check value", basicEntries(), Form::kPlain, 0x00090000,
       [](std::vector<uint8_t>& b, const std::vector<Entry>&, Form) {
         // The same kind of damage fails a scrambled load. The plain one must succeed and still
         // read 1234 from K(1), whose own record is changed by the second flip.
         flip(b, 12);                                    // header check
         flip(b, oxa::settings::recordOffset(0) + 10);  // record check
       },
       kOk, {readInt(K(1), kOk, 1234)}, {}},
      {"version word 0", basicEntries(), Form::kPlain, 0x00080000,
       [](std::vector<uint8_t>& b, const std::vector<Entry>&, Form) { std::memset(b.data(), 0, 4); },
       TEJ_REGMGR_ERROR_VERSION, {}, {"read error... (800d0102)"}},
      {"header check mismatch", basicEntries(), Form::kScrambled, kScrambledVersion,
       [](std::vector<uint8_t>& b, const std::vector<Entry>&, Form) { flip(b, 20); },
       TEJ_REGMGR_ERROR_HEADER_HASH, {}, {"hash error... (800d0003)"}},
      {"record check mismatch", basicEntries(), Form::kScrambled, kScrambledVersion,
       [](std::vector<uint8_t>& b, const std::vector<Entry>&, Form) { flip(b, oxa::settings::recordOffset(2) + 8); },
       TEJ_REGMGR_ERROR_RECORD_HASH, {}, {"hash error... (800d0004)"}},
      {"data check mismatch of a string and a binary", basicEntries(), Form::kScrambled, kScrambledVersion,
       [](std::vector<uint8_t>& b, const std::vector<Entry>& e, Form f) {
         // A wrong data check fails just the read of that item, unlike the header and record
         // checks, which fail the whole load. The 4-byte check value comes first and the data
         // after it, so offset 4 damages the text and offset 1 the check value; both must be
         // noticed.
         flip(b, oxa::settings::itemOffset(e, f, 2) + 4);  // first text byte of K(3)
         flip(b, oxa::settings::itemOffset(e, f, 3) + 1);  // check value of K(4)
       },
       kOk,
       {readStr(K(3), 17, TEJ_REGMGR_ERROR_DATA_HASH), readBin(K(4), 8, TEJ_REGMGR_ERROR_DATA_HASH),
        readStr(K(5), 6, kOk, "short"), readInt(K(1), kOk, 1234)},
       {}},
      {"scrambled string of stored size 0 fails its data check",
       {Entry::integer(K(1), 1), Entry::binary(K(2), {}), Entry{K(3), 1, 0, {}, 0}, Entry::string(K(4), "x")},
       Form::kScrambled, kScrambledVersion, nullptr, kOk,
       {readStr(K(3), 4, TEJ_REGMGR_ERROR_DATA_HASH), readStr(K(4), 2, kOk, "x"), readInt(K(1), kOk, 1)}, {}},
      {"plain string of stored size 0 is empty",
       {Entry{K(3), 1, 0, {}, 0}, Entry::string(K(4), "x")}, Form::kPlain, 0x00080000, nullptr, kOk,
       {readStr(K(3), 4, kOk, ""), readStr(K(4), 2, kOk, "x")}, {}},
      {"key count 0", {}, Form::kScrambled, kScrambledVersion, nullptr, kOk,
       {readInt(K(1), TEJ_REGMGR_ERROR_NO_KEY), readStr(K(1), 8, TEJ_REGMGR_ERROR_NO_KEY)}, {}},
      {"500 keys", strings(500), Form::kScrambled, kScrambledVersion, nullptr, kOk,
       {readStr(K(0), 4, kOk, "v0"), readStr(K(499), 8, kOk, "v499")}, {}, {"read error"}},
      // The 501st item is cut from the file: it is never read, so the load succeeds.
      {"501 keys", strings(501), Form::kScrambled, kScrambledVersion,
       [](std::vector<uint8_t>& b, const std::vector<Entry>& e, Form f) { b.resize(oxa::settings::itemOffset(e, f, 500)); },
       kOk, {readStr(K(0), 4, kOk, "v0"), readStr(K(499), 8, kOk, "v499"), readStr(K(500), 8, TEJ_REGMGR_ERROR_NO_KEY)},
       {"read error... (501) -> (500)"}},
      {"key count far above the file", strings(3), Form::kPlain, 0x00080000,
       [](std::vector<uint8_t>& b, const std::vector<Entry>&, Form) { std::memset(b.data() + 4, 0xff, 4); },
       TEJ_REGMGR_ERROR_SHORT_READ, {}, {"(4294967295) -> (500)"}},
      {"scrambled item ending at 12,288", bins({2044, 2044, 2044, 6140}), Form::kScrambled, kScrambledVersion, nullptr,
       kOk, {readBin(K(0), 2044, kOk), readBin(K(2), 2044, kOk), readBin(K(3), 2044, TEJ_REGMGR_ERROR_NO_KEY)},
       {"read error... [12288/12288] (4) -> (3)"}},
      {"plain item ending at 12,288", bins({2047, 2047, 2047, 6147}), Form::kPlain, 0x00080000, nullptr, kOk,
       {readBin(K(2), 2047, kOk), readInt(K(3), TEJ_REGMGR_ERROR_NO_KEY)}, {"(4) -> (3)"}},
      {"plain item ending at 12,287", bins({2047, 2047, 2047, 6146}), Form::kPlain, 0x00080000, nullptr, kOk,
       {readBin(K(2), 2047, kOk), readInt(K(3), TEJ_REGMGR_ERROR_TYPE), readBin(K(3), 6146, TEJ_REGMGR_ERROR_SIZE)},
       {}, {"read error"}},
      {"item offset near 2^32 does not wrap", bins({16, 16}), Form::kPlain, 0x00080000,
       [](std::vector<uint8_t>& b, const std::vector<Entry>&, Form) {
         // Sets the item offset of the second record to 0xffffffff. Added in 32 bits, the size of
         // 16 would give an end of 15, which seems to fit. The end must count as past the limit,
         // so the record is dropped.
         std::memset(b.data() + oxa::settings::recordOffset(1) + 12, 0xff, 4);
       },
       kOk, {readBin(K(0), 16, kOk), readBin(K(1), 16, TEJ_REGMGR_ERROR_NO_KEY)}, {"(2) -> (1)"}},
      {"truncated header", basicEntries(), Form::kScrambled, kScrambledVersion,
       [](std::vector<uint8_t>& b, const std::vector<Entry>&, Form) { b.resize(31); }, TEJ_REGMGR_ERROR_SHORT_READ,
       {}, {"read error... (0000001f)"}},
      {"truncated key records", basicEntries(), Form::kScrambled, kScrambledVersion,
       [](std::vector<uint8_t>& b, const std::vector<Entry>&, Form) { b.resize(oxa::settings::recordOffset(3) + 5); },
       TEJ_REGMGR_ERROR_SHORT_READ, {}, {"read error... (00000005)"}},
      {"truncated data", basicEntries(), Form::kScrambled, kScrambledVersion, truncateBy(1), TEJ_REGMGR_ERROR_SHORT_READ,
       {}, {}},
      {"first of two equal keys wins", {Entry::integer(K(1), 1), Entry::integer(K(1), 2)}, Form::kScrambled,
       kScrambledVersion, nullptr, kOk, {readInt(K(1), kOk, 1)}, {}},
      {"unknown record type", {Entry{K(1), 7, 0, pattern(4, 1), 0}, Entry::integer(K(2), 2)}, Form::kScrambled,
       kScrambledVersion, nullptr, kOk,
       {readInt(K(1), TEJ_REGMGR_ERROR_TYPE), readBin(K(1), 4, TEJ_REGMGR_ERROR_TYPE), readInt(K(2), kOk, 2)}, {}},
  };
  return cases;
}

void checkRead(const LoadCase& c, const Read& r) {
  SCOPED_TRACE(::testing::Message() << "key 0x" << std::hex << r.key << " len " << std::dec << r.len);
  switch (r.kind) {
    case Kind::kInt: {
      // No case expects this value, so a read that returns 0 without storing anything is noticed.
      int32_t v = 0x5a5a5a5a;
      EXPECT_EQ(tejRegMgrGetInt(r.key, &v), r.rc);
      if (r.rc == 0) {
        EXPECT_EQ(v, r.intValue);
      }
      break;
    }
    case Kind::kStr: {
      // Filled with a byte other than 0, so the NUL fill has to come from the read. For K(3) with
      // a buffer of 40, the 9 characters must be followed by 31 zeros, bytes 9 to 39.
      std::vector<char> buf(r.len, static_cast<char>(0xaa));
      EXPECT_EQ(tejRegMgrGetStr(r.key, buf.data(), buf.size()), r.rc);
      if (r.rc == 0) {
        ASSERT_LT(r.text.size(), buf.size());
        EXPECT_EQ(std::string(buf.data(), r.text.size()), r.text);
        for (size_t i = r.text.size(); i < buf.size(); ++i) EXPECT_EQ(buf[i], 0) << "byte " << i;
      }
      break;
    }
    case Kind::kBin: {
      std::vector<uint8_t> buf(r.len, 0xaa);
      uint8_t dummy = 0xaa;
      // An empty vector may have a null data pointer, and a null buffer is answered with the
      // parameter error. The dummy byte lets a length of 0 reach the size check.
      EXPECT_EQ(tejRegMgrGetBin(r.key, buf.empty() ? &dummy : buf.data(), buf.size()), r.rc);
      if (r.rc == 0) {
        const std::vector<uint8_t>* want = entryData(c.entries, r.key);
        ASSERT_NE(want, nullptr);
        EXPECT_EQ(buf, *want);
      }
      break;
    }
  }
}

// In a process of its own: a loaded registry is never unloaded again.
TEST(RegistryInOwnProcess, ReadsBeforeStartReportNotStarted) {
  int32_t v = 0;
  char s[8];
  uint8_t b[8];
  EXPECT_EQ(tejRegMgrGetInt(0xec5ae324, &v), TEJ_REGMGR_ERROR_NOT_STARTED);
  EXPECT_EQ(tejRegMgrGetStr(0xec5ae324, s, sizeof(s)), TEJ_REGMGR_ERROR_NOT_STARTED);
  EXPECT_EQ(tejRegMgrGetBin(0xec5ae324, b, sizeof(b)), TEJ_REGMGR_ERROR_NOT_STARTED);
  EXPECT_EQ(tejRegMgrGetVersion(), TEJ_REGMGR_ERROR_NOT_STARTED);
  EXPECT_EQ(tejRegMgrCheckError(0), 3);
}

TEST(Registry, LoadCases) {
  for (const LoadCase& c : loadCases()) {
    SCOPED_TRACE(c.name);
    // Lives for one case: its folder is deleted at the end of the turn, so no database or key
    // store carries over to the next.
    RegistryRoot root;
    ASSERT_TRUE(root.writeKeystore());
    std::vector<uint8_t> bytes = RegistryRoot::build(c.entries, c.form, c.version);
    // The change comes after the build, when the check values are already in the bytes. Changing
    // the entries instead would just give a valid file with other data.
    if (c.mutate) c.mutate(bytes, c.entries, c.form);
    ASSERT_TRUE(root.writeDb(bytes));

    testing::internal::CaptureStdout();
    // The start returns 0 even when the load fails. The failure shows in the log and in what the
    // later calls return.
    EXPECT_EQ(tejRegMgrModuleStart(), 0);
    const std::string log = testing::internal::GetCapturedStdout();
    for (const std::string& want : c.log) EXPECT_NE(log.find(want), std::string::npos) << want << "\n" << log;
    for (const std::string& unwanted : c.notLog) EXPECT_EQ(log.find(unwanted), std::string::npos) << unwanted;
    EXPECT_NE(log.find("**("), std::string::npos);

    if (c.loadRc != 0) {
      const int32_t failed = c.loadRc | kFailedBase;
      int32_t v = 0;
      char s[4];
      uint8_t b[4];
      EXPECT_EQ(tejRegMgrGetInt(K(1), &v), failed);
      EXPECT_EQ(tejRegMgrGetStr(K(3), s, sizeof(s)), failed);
      EXPECT_EQ(tejRegMgrGetBin(K(4), b, sizeof(b)), failed);
      EXPECT_EQ(tejRegMgrGetVersion(), failed);
      EXPECT_EQ(tejRegMgrCheckError(0), 3);
      continue;
    }
    EXPECT_EQ(static_cast<uint32_t>(tejRegMgrGetVersion()), c.version);
    EXPECT_EQ(tejRegMgrCheckError(0), 0);
    EXPECT_EQ(tejRegMgrCheckError(-1), 3);
    testing::internal::CaptureStdout();
    for (const Read& r : c.reads) checkRead(c, r);
    testing::internal::GetCapturedStdout();
  }
}

TEST(Registry, FailureLogLinesOfReads) {
  RegistryRoot root;
  root.load(basicEntries());
  int32_t v = 0;
  char s[16];
  testing::internal::CaptureStdout();
  EXPECT_EQ(tejRegMgrGetInt(K(99), &v), TEJ_REGMGR_ERROR_NO_KEY);
  EXPECT_EQ(tejRegMgrGetStr(K(1), s, sizeof(s)), TEJ_REGMGR_ERROR_TYPE);
  EXPECT_EQ(tejRegMgrGetStr(K(3), s, sizeof(s)), TEJ_REGMGR_ERROR_SIZE);
  EXPECT_EQ(tejRegMgrGetInt(K(1), nullptr), TEJ_REGMGR_ERROR_PARAM);
  EXPECT_EQ(tejRegMgrGetStr(K(3), nullptr, 17), TEJ_REGMGR_ERROR_PARAM);
  EXPECT_EQ(tejRegMgrGetBin(K(4), nullptr, 8), TEJ_REGMGR_ERROR_PARAM);
  const std::string log = testing::internal::GetCapturedStdout();
  // The log writes keys in decimal: K(99) is 0xa0000063 and prints as 2684354659.
  const std::string key99 = std::to_string(K(99));
  const std::string key1 = std::to_string(K(1));
  const std::string key3 = std::to_string(K(3));
  // An integer read's failure is reported twice: by the lookup and by the read.
  size_t first = log.find("Invalied regId " + key99 + " -> 800d0105");
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_NE(log.find("Invalied regId " + key99 + " -> 800d0105", first + 1), std::string::npos) << log;
  EXPECT_NE(log.find("Invalied type " + key1 + " 1 -> 800d0107"), std::string::npos) << log;
  // The 16 is the caller's buffer length, one less than the 17 bytes stored for K(3).
  EXPECT_NE(log.find("Invalied size " + key3 + " 16 -> 800d0108"), std::string::npos) << log;
  EXPECT_NE(log.find("Invalied param " + key1 + " -> 800d0202"), std::string::npos) << log;
}

TEST(Registry, OpenFailureIsReportedByEveryRead) {
  RegistryRoot root;
  ASSERT_TRUE(root.writeKeystore());
  // There is a key store but no database, so the open fails with ENOENT, which is 2 and shows in
  // the log. Reads return the load's code instead of that errno.
  testing::internal::CaptureStdout();
  EXPECT_EQ(tejRegMgrModuleStart(), 0);
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("OXA database file = /user/settings/system.oxa"), std::string::npos) << log;
  EXPECT_NE(log.find("/user/settings/system.oxa open error... (00000002)"), std::string::npos) << log;
  int32_t v = 0;
  char s[4];
  uint8_t b[4];
  EXPECT_EQ(tejRegMgrGetInt(0xec5ae324, &v), static_cast<int32_t>(0x800d8402));
  EXPECT_EQ(tejRegMgrGetStr(0xec5ae324, s, sizeof(s)), static_cast<int32_t>(0x800d8402));
  EXPECT_EQ(tejRegMgrGetBin(0xec5ae324, b, sizeof(b)), static_cast<int32_t>(0x800d8402));
  EXPECT_EQ(tejRegMgrGetVersion(), static_cast<int32_t>(0x800d8402));
  EXPECT_EQ(tejRegMgrCheckError(0), 3);

  // A new start reloads from scratch.
  ASSERT_TRUE(root.writeDb(RegistryRoot::build({Entry::integer(0xec5ae324, 7)}, Form::kScrambled, kScrambledVersion)));
  testing::internal::CaptureStdout();
  EXPECT_EQ(tejRegMgrModuleStart(), 0);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(tejRegMgrGetInt(0xec5ae324, &v), 0);
  EXPECT_EQ(v, 7);
}

// The database is read through the host layer's file calls: faults injected there fail
// the load with its code and log line.
TEST(Registry, InjectedFileFaultsFailTheLoad) {
  // Failures of open and lseek end in the same load code, so just the log line tells them apart.
  // Those two print errno in hex, EACCES as d and EIO as 5, whereas a failed read prints what the
  // read returned, -1 as ffffffff.
  struct Case {
    const char* op;
    int err;
    int32_t loadRc;
    const char* log;
  } cases[] = {
      {"open", EACCES, TEJ_REGMGR_ERROR_OPEN, "system.oxa open error... (0000000d)"},
      {"lseek", EIO, TEJ_REGMGR_ERROR_OPEN, "system.oxa seek error... (00000005)"},
      {"read", EIO, TEJ_REGMGR_ERROR_SHORT_READ, "system.oxa read error... (ffffffff)"},
  };
  for (const Case& c : cases) {
    RegistryRoot root;
    ASSERT_TRUE(root.writeKeystore());
    ASSERT_TRUE(root.writeDb(RegistryRoot::build(basicEntries(), Form::kScrambled, kScrambledVersion)));
    // Armed after the files are written and cleared right after the load, so that the fault falls
    // on the registry's calls and not on the test's own.
    host::fault::arm(c.op, host::fault::kAnyCmd, 1, c.err);
    testing::internal::CaptureStdout();
    EXPECT_EQ(tejRegMgrModuleStart(), 0);
    const std::string log = testing::internal::GetCapturedStdout();
    host::fault::clear();
    EXPECT_NE(log.find(c.log), std::string::npos) << c.op << "\n" << log;
    EXPECT_EQ(tejRegMgrGetVersion(), c.loadRc | kFailedBase) << c.op;
  }
}

TEST(Registry, ScrambledFormNeedsTheKeyStore) {
  RegistryRoot root;
  ASSERT_TRUE(root.writeDb(RegistryRoot::build(basicEntries(), Form::kScrambled, kScrambledVersion)));
  testing::internal::CaptureStdout();
  EXPECT_EQ(tejRegMgrModuleStart(), 0);
  std::string log = testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("key store missing or unreadable (800d0410)"), std::string::npos) << log;
  int32_t v = 0;
  EXPECT_EQ(tejRegMgrGetInt(K(1), &v), static_cast<int32_t>(0x800d8410));

  // Keys of another store do not unscramble the file: the header check fails.
  oxa::settings::Keys other = oxa::settings::defaultKeys();
  // The database was built with the default keys, and one changed bit in the scramble key is
  // enough to make it unreadable. The store itself can be read, so the code is 800d8003 for the
  // header check and not 800d8410 for a missing store.
  other.scramble[5] ^= 0x40;
  ASSERT_TRUE(root.writeKeystore(other));
  testing::internal::CaptureStdout();
  EXPECT_EQ(tejRegMgrModuleStart(), 0);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(tejRegMgrGetInt(K(1), &v), static_cast<int32_t>(0x800d8003));

  // The plain form uses no key.
  ASSERT_EQ(::unlink(host::keystore::path().c_str()), 0);
  ASSERT_TRUE(root.writeDb(RegistryRoot::build(basicEntries(), Form::kPlain, 0x00080000)));
  testing::internal::CaptureStdout();
  EXPECT_EQ(tejRegMgrModuleStart(), 0);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(tejRegMgrGetInt(K(1), &v), 0);
  EXPECT_EQ(v, 1234);
}

TEST(Registry, WritesAndInitialValuesAreNotSupported) {
  RegistryRoot root;
  root.load(basicEntries());
  int32_t v = 0;
  char s[8] = {};
  uint8_t b[8] = {};
  const int32_t kNo = TEJ_REGMGR_ERROR_NOT_SUPPORTED;
  EXPECT_EQ(tejRegMgrSetInt(K(1), 5), kNo);
  EXPECT_EQ(tejRegMgrSetStr(K(3), "x", 2), kNo);
  EXPECT_EQ(tejRegMgrSetBin(K(4), b, sizeof(b)), kNo);
  EXPECT_EQ(tejRegMgrGetIntInitVal(K(1), &v), kNo);
  EXPECT_EQ(tejRegMgrGetStrInitVal(K(3), s, sizeof(s)), kNo);
  EXPECT_EQ(tejRegMgrGetBinInitVal(K(4), b, sizeof(b)), kNo);
  EXPECT_EQ(tejRegMgrSetInitLevel(1), kNo);
  EXPECT_EQ(tejRegMgrResetVal(K(1)), kNo);
  // Nothing changed.
  EXPECT_EQ(tejRegMgrGetInt(K(1), &v), 0);
  // K(1) was the target of both the set to 5 and the reset, so 1234 shows that neither had an
  // effect.
  EXPECT_EQ(v, 1234);
}

TEST(Registry, KeyTableInspection) {
  RegistryRoot root;
  root.load(basicEntries());
  uint32_t count = 0;
  ASSERT_EQ(regMgrGetKeyCount(&count), 0);
  ASSERT_EQ(count, basicEntries().size());
  uint32_t key = 0;
  uint16_t type = 0;
  uint16_t size = 0;
  // Entries are counted from 0 in the order they were written, so 2 is the third record, K(3). The
  // size is the 17 bytes stored, not the 9 characters of the text.
  ASSERT_EQ(regMgrGetKeyEntry(2, &key, &type, &size), 0);
  EXPECT_EQ(key, K(3));
  EXPECT_EQ(type, TEJ_REGMGR_TYPE_STR);
  EXPECT_EQ(size, 17);
  // Valid indexes end at count - 1, so count itself is the first one refused.
  EXPECT_EQ(regMgrGetKeyEntry(count, &key, &type, &size), TEJ_REGMGR_ERROR_PARAM);
  EXPECT_EQ(regMgrGetKeyCount(nullptr), TEJ_REGMGR_ERROR_PARAM);
}

}  // namespace
