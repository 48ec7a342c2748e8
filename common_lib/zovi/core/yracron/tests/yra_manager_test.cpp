// The engine's public face: value types and validators, converters and the error
// mapping, task paths, the task manager (restore, lookups, priorities, listeners) and
// the engine's start-up and shutdown.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <random>
#include <sstream>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "host/clock.h"
#include "host/durable_io.h"
#include "host/fault.h"
#include "host/output_capture.h"
#include "net/net.h"
#include "testing/wait.h"
#include "tls/ssl.h"
#include "yra/yra_bd_copy.h"
#include "yra/yra_errors.h"
#include "yra/yra_history.h"
#include "yra/yra_http.h"
#include "yra/yra_job.h"
#include "yra/yra_param_keys.h"
#include "yra/yra_act_dl_basic.h"
#include "yra/yra_task_manager.h"
#include "yra/yra_transfer_actions.h"
#include "yra/yra_task_path.h"
#include "yra/yra_task_value.h"
#include "yra/yra_ut.h"
#include "zovi/tej_zovi.h"
#include "zovi_test_env.h"

namespace fs = std::filesystem;
namespace result = yra::result;
namespace key = yra::param_key;
namespace tp = yra::task_param;
namespace info = yra::task_info;
using yra::YraTask;
using yra::YraTaskManager;
using yra::yrastring;

namespace {

// Exactly 36 characters, the length a stored content id has. The hyphens stand at index 6 and 19
// and the underscore at 16, so the title id HOGE90000 is the nine characters from index 7 to 15.
// zovi_test::registerTask gives its tasks another content id with the title ABCD12345, which lets
// the lookup tests use this one for a task of a different content.
constexpr const char* kContent = "AA0000-HOGE90000_00-TROVEXDUMMY00000";

// Calls the value and converter functions directly and starts no task manager. SetUp runs before
// each test of the fixture and there is no matching TearDown, so startEngine has to accept being
// called again in a process where it has already run.
class Values : public ::testing::Test {
 protected:
  void SetUp() override { zovi_test::startEngine(); }
};

// Returns what fn prints to standard output, for comparison with the exact log text. GoogleTest
// allows one stdout capture at a time, so a captured call must not sit inside another one. An
// ASSERT inside the lambda leaves only the lambda: the test goes on after it, which is why callers
// check the log or the results again outside.
std::string captured(const std::function<void()>& fn) {
  testing::internal::CaptureStdout();
  fn();
  // Text still in stdio's buffer has to reach the redirected descriptor before the capture is read
  // back; otherwise it could be missing here and turn up in a later capture.
  std::fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

// ---- content ids and patch versions ----

TEST_F(Values, ContentIdTable) {
  // The failing rows are variations of this id with one thing changed, so a refusal can be put
  // down to that one thing. The checks run in a fixed order: a null pointer gives
  // kInvalidArgument, fewer than 36 characters give kInternal, and only a text long enough is
  // looked at character by character and can give kBadContentId.
  const std::string good = kContent;
  // Positions in the row remarks count from 0. The row with high bytes is still 36 bytes long,
  // because the two bytes c3 89 take the place of two characters, so it passes the length check
  // and fails on its characters.
  struct Row {
    std::string text;
    int32_t code;
  } rows[] = {
      {good, 0},
      {"ZZ9999-ABCD00000_99-0123456789ABCDEF", 0},
      {good + "X", 0},                                          // cut to 36
      {"AA0000-hOGE90000_00-TROVEXDUMMY00000", result::kBadContentId},  // lower case at 7
      {"AA0000-1OGE90000_00-TROVEXDUMMY00000", result::kBadContentId},  // digit at 7
      {"AA0000_HOGE90000_00-TROVEXDUMMY00000", result::kBadContentId},  // "_" at 6
      {"AA0000-HOGE9000A_00-TROVEXDUMMY00000", result::kBadContentId},  // letter at 15
      {"AA0000-HOGE90000-00-TROVEXDUMMY00000", result::kBadContentId},  // "-" at 16
      {"AA0000-HOGE90000_00-TROVEXDUMMY0000a", result::kBadContentId},  // lower case at 35
      {"AA0000-AB/..2345_00-0123456789ABCDEF", result::kBadContentId},  // traversal in the title id
      {"AA0000-HOGE90000_00-TROVEX\xc3\x89UMMY0000", result::kBadContentId},  // high bytes
      {good.substr(0, 35), result::kInternal},
      {"", result::kInternal},
  };
  for (const Row& r : rows) {
    // Each row starts from a value already holding kContent, so a refused text can be seen to
    // leave it alone. For good and good + "X" the result equals that starting value; the ZZ9999
    // row is the one that shows an accepted text really replaces the old one.
    yra::YraTaskContentId id;
    ASSERT_EQ(id.Assign(kContent), 0);
    EXPECT_EQ(id.Assign(r.text.c_str()), r.code) << r.text;
    // A failure keeps the old value; a success holds exactly 36 characters.
    EXPECT_EQ(std::string(id.text()), r.code == 0 ? r.text.substr(0, 36) : good) << r.text;
  }
  yra::YraTaskContentId id;
  // Assign is also called with a uint8_t array further down, so the cast says which overload the
  // null pointer is meant for.
  EXPECT_EQ(id.Assign(static_cast<const char*>(nullptr)), result::kInvalidArgument);
  // The two numbers at the end of the log line are the length found and the length required:
  // substr(0, 35) gives 35 against 36.
  const std::string log = captured([&] { EXPECT_EQ(id.Assign(good.substr(0, 35).c_str()), result::kInternal); });
  EXPECT_EQ(log, "[ZOVI] ERROR [1014][84]35 36\n");
  // The id has had nothing but refused texts so far and is still empty. Asking an empty id for its
  // title is an error with a log line of its own, and the output string must keep what the caller
  // had in it.
  yrastring title = "kept";
  EXPECT_EQ(captured([&] { EXPECT_EQ(id.GetTitleId(title), result::kInternal); }), "[ZOVI] ERROR [1014][54]\n");
  EXPECT_EQ(std::string(title), "kept");

  // The 48-byte header field: a valid id and zero bytes after it.
  uint8_t field[48] = {};
  // Copies 36 of the 48 bytes and leaves the last 12 at zero. No terminator is copied, so the
  // overload for the field works from the field's layout and not from a C string.
  std::memcpy(field, kContent, 36);
  ASSERT_EQ(id.Assign(field), 0);
  ASSERT_EQ(id.GetTitleId(title), 0);
  EXPECT_EQ(std::string(title), "HOGE90000");
  // A constructor has no return code, so a malformed text shows only as an empty value. Code that
  // builds an id this way must test the text's size before relying on it.
  EXPECT_EQ(yra::YraTaskContentId(yrastring("bad")).text().size(), 0u);

  // Equality compares the stored texts; two empty values are equal.
  yra::YraTaskContentId a, b;
  EXPECT_TRUE(a.IsEqual(b));
  a.Assign(kContent);
  EXPECT_FALSE(a.IsEqual(b));
  // The two extra characters are cut off before the text is stored, so b ends up holding the same
  // 36 characters as a and the comparison succeeds.
  b.Assign((good + "ZZ").c_str());
  EXPECT_TRUE(a.IsEqual(b));
}

// A patch version is two digits, a dot and two digits; text after the fifth character is dropped,
// so "99.99xyz" is stored as 99.99. The log tells the failures apart: a short text gives its
// length and the needed one (4 and 5 for "01.0"), a wrong character gives that character and its
// index, as "- 2" for "01-02" and "x 4" for "01.0x".
TEST_F(Values, PatchVersionTable) {
  struct Row {
    const char* text;
    int32_t code;
    const char* log;
  } rows[] = {
      {"01.02", 0, ""},
      {"99.99xyz", 0, ""},
      {"01.0", result::kInternal, "[ZOVI] ERROR [1018][72]4 5\n"},
      {"01-02", result::kInternal, "[ZOVI] ERROR [1018][88]- 2\n"},
      {"a1.02", result::kInternal, "[ZOVI] ERROR [1018][88]a 0\n"},
      {"01.0x", result::kInternal, "[ZOVI] ERROR [1018][88]x 4\n"},
  };
  for (const Row& r : rows) {
    yra::YraTaskPatchVersion v;
    // A starting value that none of the rows contains, so both a kept old value and a stored new
    // one can be recognised in the last check.
    ASSERT_EQ(v.Assign("00.00"), 0);
    int32_t got = 0;
    // The code is stored in got from inside the capture, so the log line and the return value
    // compared below belong to the same single call.
    EXPECT_EQ(captured([&] { got = v.Assign(r.text); }), r.log) << r.text;
    EXPECT_EQ(got, r.code) << r.text;
    EXPECT_EQ(std::string(v.text()), r.code == 0 ? std::string(r.text).substr(0, 5) : "00.00");
  }
  // The fixed field form of a version: five characters and a NUL in the sixth byte. AssignField
  // reads it, and the result equals a value built from ordinary text.
  const char field[6] = {'1', '2', '.', '3', '4', '\0'};
  yra::YraTaskPatchVersion v;
  EXPECT_EQ(v.AssignField(field), 0);
  EXPECT_TRUE(v.IsEqual(yra::YraTaskPatchVersion(yrastring("12.34"))));
  EXPECT_EQ(v.Assign(static_cast<const char*>(nullptr)), result::kInvalidArgument);
}

TEST_F(Values, ValidatorTables) {
  struct Url {
    const char* text;
    bool ok;
  } urls[] = {
      {"http://cdn.example/a.pkg", true},
      {"https://cdn.example/a.pkg", true},
      {"/mnt/usb/pkg/a.pkg", true},
      {"/mnt/disc/app", true},
      {"/mnt/./usb0/a", true},
      {"HTTP://cdn.example/a.pkg", false},
      {"ftp://cdn.example/a.pkg", false},
      {"/mnt/../etc/passwd", true},
      {"/mnt/usb/../../x", true},
      {"/mnt/", true},
      {"/mnt/./", true},
      {"/mnt", false},
      {"/mnta/x", false},
      {"mnt/usb/a", false},
      {"", false},
      {nullptr, false},
  };
  // A null pointer cannot be streamed as text, so the failure message spells out the word instead.
  for (const Url& u : urls) EXPECT_EQ(yra::YraTaskValueValidator::isValidContentUrl(u.text), u.ok) << (u.text ? u.text : "null");

  // isUnderRoot compares resolved path components, not raw text. "/mnt/usb/../disc/a" resolves to
  // /mnt/disc/a and is outside /mnt/usb; "/mnt/usbX/a" shares the characters but not the
  // component; repeated slashes and a slash at the end of the root make no difference. A relative
  // path and one that climbs above the top are refused.
  struct Under {
    const char* path;
    const char* root;
    bool ok;
  } unders[] = {
      {"/mnt/usb/a", "/mnt/usb", true},  {"/mnt/usb", "/mnt/usb", false}, {"/mnt/usbX/a", "/mnt/usb", false},
      {"/mnt/usb/../disc/a", "/mnt/usb", false}, {"/update/x.pup", "/update/", true}, {"/update", "/update/", false},
      {"/mnt//usb///a", "/mnt/usb/", true},      {"relative/a", "/mnt", false},       {"/../mnt/usb/a", "/mnt", false},
  };
  for (const Under& u : unders) {
    EXPECT_EQ(yra::YraTaskValueValidator::isUnderRoot(u.path, u.root), u.ok) << u.path << " under " << u.root;
  }
  // By default the root is not under itself, as the second row of the table shows. The third
  // argument set to true lets the root itself count as well.
  EXPECT_TRUE(yra::YraTaskValueValidator::isUnderRoot("/mnt/usb", "/mnt/usb", true));

  // Length decides here: nine characters pass whatever they are, while eight, ten, none and a null
  // pointer fail. The directory helpers in PathTable check a name as a path component on their own
  // account, so passing this test does not replace that check.
  for (const char* t : {"ABCD12345", "abcd/1234", "         "}) EXPECT_TRUE(yra::YraTaskValueValidator::isValidTitleId(t)) << t;
  for (const char* t : {"ABCD1234", "ABCD123456", ""}) EXPECT_FALSE(yra::YraTaskValueValidator::isValidTitleId(t)) << t;
  EXPECT_FALSE(yra::YraTaskValueValidator::isValidTitleId(nullptr));
  EXPECT_TRUE(yra::YraTaskValueValidator::isValidUserId(0));
  EXPECT_FALSE(yra::YraTaskValueValidator::isValidUserId(-1));
  // The values 0, 1 and 2 are the valid range. The cast of -1 gives the largest uint32_t, which
  // shows that a negative number passed by mistake does not slip through at the lower end.
  for (uint32_t s : {0u, 1u, 2u}) EXPECT_TRUE(yra::YraTaskValueValidator::isValid(s));
  for (uint32_t s : {3u, static_cast<uint32_t>(-1)}) EXPECT_FALSE(yra::YraTaskValueValidator::isValid(s));
  // These arrays are spelled out one character at a time because noNul has to fill all six bytes
  // without a terminator, which a string literal of that size could not do in C++. The validator
  // requires the NUL in the sixth byte and the dot at index 2.
  const char ok[6] = {'0', '1', '.', '2', '3', '\0'};
  const char noNul[6] = {'0', '1', '.', '2', '3', '4'};
  const char dash[6] = {'0', '1', '-', '2', '3', '\0'};
  EXPECT_TRUE(yra::YraTaskValueValidator::isValidVersionString(ok));
  EXPECT_FALSE(yra::YraTaskValueValidator::isValidVersionString(noNul));
  EXPECT_FALSE(yra::YraTaskValueValidator::isValidVersionString(dash));
}

// ---- converters ----

TEST_F(Values, TaskIdTextTable) {
  // The text form of a task id is exactly eight hexadecimal digits of either case, read as 32
  // bits, so ffffffff becomes -1. The rows with a plus sign, a leading space or 0x are also eight
  // characters long and would satisfy strtoul, so the converter must check each character and not
  // leave it to the C library.
  struct Row {
    const char* text;
    int32_t code;
    int32_t id;
  } rows[] = {
      {"0000001F", 0, 31}, {"0000001f", 0, 31},       {"ffffffff", 0, -1},
      {"1f", result::kInvalidArgument, 5},             {"000000001", result::kInvalidArgument, 5},
      {"0000001g", result::kInvalidArgument, 5},       {"+0000001", result::kInvalidArgument, 5},
      {" 0000001", result::kInvalidArgument, 5},       {"0x00001f", result::kInvalidArgument, 5},
      {"", result::kInvalidArgument, 5},
  };
  for (const Row& r : rows) {
    // A value that no row produces: after a refused text the id must still be 5.
    int32_t id = 5;
    EXPECT_EQ(yra::YraTaskValueCnv::ConvertStringToTaskId(r.text, id), r.code) << r.text;
    EXPECT_EQ(id, r.id) << r.text;
  }
  // Only the text up to the first NUL counts.
  int32_t id = 5;
  EXPECT_EQ(yra::YraTaskValueCnv::ConvertStringToTaskId(yrastring("0000001f\0zz", 11), id), 0);
  EXPECT_EQ(id, 31);
  // The literal is written in two pieces because \0 followed directly by further digits would be
  // read as one longer octal escape. Its first eight bytes are 0000, a NUL and 001; only the four
  // digits before the NUL count, so the text is too short although the string's own length is
  // eight.
  EXPECT_EQ(yra::YraTaskValueCnv::ConvertStringToTaskId(yrastring("0000\0" "001f", 8), id), result::kInvalidArgument);

  yrastring text;
  // The reverse direction writes lower case with leading zeros, always eight digits, so an id
  // converted to text and back is unchanged, -1 included. Task folder names have this same form.
  EXPECT_EQ(yra::YraTaskValueCnv::ConvertTaskIdToString(31, text), 0);
  EXPECT_EQ(std::string(text), "0000001f");
  EXPECT_EQ(yra::YraTaskValueCnv::ConvertTaskIdToString(-1, text), 0);
  EXPECT_EQ(std::string(text), "ffffffff");
}

TEST_F(Values, DecimalTextTable) {
  // Follows strtoul with a 32-bit result. Reading stops at the first character that is no digit,
  // so "12abc" gives 12 and "abc" gives 0. " -5" wraps to 2^32 - 5 = 4294967291. "-4294967296" is
  // out of range before the sign is applied and therefore gives the largest value, not 0. In "- 5"
  // no digit follows the sign, so nothing is converted.
  struct Row {
    const char* text;
    uint32_t value;
  } rows[] = {{"", 0}, {"12abc", 12}, {"4294967295", 4294967295u}, {"0", 0}, {"abc", 0}, {"007", 7},
               // Beyond 32 bits the console's strtoul gives its largest value, whatever the host's
               // unsigned long; a minus sign negates.
               {"4294967296", 4294967295u}, {"18446744073709551617", 4294967295u}, {" -5", 4294967291u},
               {"-4294967296", 4294967295u}, {"- 5", 0}};
  for (const Row& r : rows) {
    // Three entry points do the same conversion and are held to one table, so a change of the
    // rules in one of them has to be made in the other two as well.
    EXPECT_EQ(yra::YraTaskParamCnv::cnvString2Param(r.text), r.value) << r.text;
    EXPECT_EQ(yra::YraTaskParamCnv::cnvString2Val(r.text), r.value) << r.text;
    EXPECT_EQ(yra::YraTaskValueCnv::cnvString2Val_int32(r.text), r.value) << r.text;
  }
  yrastring out;
  // The values are printed as unsigned numbers: the largest one appears as 4294967295 and not as
  // -1. cnvParam2Val below likewise passes a value with the top bit set through unchanged.
  EXPECT_EQ(yra::YraTaskParamCnv::cnvVal2String(4294967295u, out), 0);
  EXPECT_EQ(std::string(out), "4294967295");
  EXPECT_EQ(yra::YraTaskValueCnv::cnvVal2String_int32(0, out), 0);
  EXPECT_EQ(std::string(out), "0");
  EXPECT_EQ(yra::YraTaskParamCnv::cnvParam2Val(0x80000001u), 0x80000001u);
}

TEST_F(Values, ErrorMappingTable) {
  // Zero stays zero. In the 0x80b2 range the rows 0x80b20001, 0x80b2000a and 0x80b20010 pass
  // unchanged, while the neighbours just outside, 0x80b20000 and 0x80b20011, fall back to
  // 0x80b20001. A few 0x8099 codes have a partner of their own, such as 0x80990006 giving
  // 0x80b2000e; the other rows take the same fallback, positive numbers included.
  struct Row {
    uint32_t in;
    uint32_t out;
  } rows[] = {
      {0, 0},
      {1, 0x80b20001},
      {0x7fffffff, 0x80b20001},
      {0x80000000, 0x80b20001},
      {0x80990001, 0x80b20001},
      {0x80990002, 0x80b20001},
      {0x80990003, 0x80b20003},
      {0x80990004, 0x80b20004},
      {0x80990005, 0x80b20001},
      {0x80990006, 0x80b2000e},
      {0x80990007, 0x80b2000f},
      {0x80990009, 0x80b20001},
      {0x80990019, 0x80b20001},
      {0x80b20000, 0x80b20001},
      {0x80b20001, 0x80b20001},
      {0x80b2000a, 0x80b2000a},
      {0x80b20010, 0x80b20010},
      {0x80b20011, 0x80b20001},
      {0xffffffff, 0x80b20001},
  };
  for (const Row& r : rows) {
    // The table uses uint32_t because codes such as 0x80990001 do not fit a signed literal, while
    // the converter takes and returns int32_t; hence the casts on both sides.
    const int32_t once = yra::YraTaskErrorCnv::convertZoviErrorToTrovexError(static_cast<int32_t>(r.in));
    EXPECT_EQ(static_cast<uint32_t>(once), r.out) << std::hex << r.in;
    // Mapping twice gives what mapping once gave.
    EXPECT_EQ(yra::YraTaskErrorCnv::convertZoviErrorToTrovexError(once), once) << std::hex << r.in;
  }
  // kInternal is checked apart from the table because mapping it also writes a log line, which is
  // compared here in full. It has a partner of its own, 0x80b20002.
  int32_t mapped = 0;
  const std::string log = captured([&] { mapped = yra::YraTaskErrorCnv::convertZoviErrorToTrovexError(result::kInternal); });
  EXPECT_EQ(log, "[ZOVI] ERROR [1020][163]\n");
  EXPECT_EQ(static_cast<uint32_t>(mapped), 0x80b20002u);
}

// ---- paths ----

TEST_F(Values, PathTable) {
  using P = yra::YraTaskPathUtil;
  // Each row is one call with its return code and the text left in the output. There are two kinds
  // of failure. A refused argument returns kInvalidArgument and does not touch the output. A
  // combined path that climbs above the top ("/a" with "../../b") returns -1 and leaves an empty
  // string, so a caller must check the code before using the text.
  struct Row {
    const char* what;
    // Extension handling works on the last dot of the whole path, even when it lies in a directory
    // name: "/a.b/c" has the extension ".b/c", and changing "/a.d/b" to ".x" gives "/a.x".
    // GetFileNameWithoutExtension first takes the last component, so "/a.d/b" gives "b" and
    // "/a/b.tar.gz" gives "b.tar". The new extension is put in as it stands, so "tbm" without a
    // dot turns app.pkg into apptbm.
    std::function<int32_t(yrastring&)> call;
    const char* out;  // null: out left unchanged
    // The rows that join a name below a fixed root demand a single component. ".", "..", an empty
    // name, a name with a slash and one with an embedded NUL are all refused before a path is
    // built, so the output stays as it was. The bitmap numbering starts at 1, which has no digit
    // in its name (pfs.tbm); 2 gives pfs2.tbm and 0 is refused.
    int32_t code;
  } rows[] = {
      {"full 1", [](yrastring& o) { return P::GetFullPath(1, "app.pkg", o); }, "/user/zovi/task/00000001/app.pkg", 0},
      {"full -1", [](yrastring& o) { return P::GetFullPath(-1, "x", o); }, "/user/zovi/task/ffffffff/x", 0},
      {"delete 26", [](yrastring& o) { return yra::YraTaskWorkDirectory::getDeleteFlagFilePath(26, o); },
       "/user/zovi/task/0000001a/delete", 0},
      {"work 26", [](yrastring& o) { return P::GetTaskWorkDirectoryName(26, o); }, "/user/zovi/task/0000001a", 0},
      {"trash 26", [](yrastring& o) { return P::GetTaskTrashDirectoryName(26, o); }, "/user/zovi/trash/0000001a", 0},
      {"a+b", [](yrastring& o) { return P::CombinePath("a", "b", o); }, "/a/b", 0},
      {"/a/+/b/", [](yrastring& o) { return P::CombinePath("/a/", "/b/", o); }, "/a/b/", 0},
      {"dots", [](yrastring& o) { return P::CombinePath("/a//x/./", "y", o); }, "/a/x/y", 0},
      {"up one", [](yrastring& o) { return P::CombinePath("/a", "../b", o); }, "/b", 0},
      {"up two", [](yrastring& o) { return P::CombinePath("/a", "../../b", o); }, "", -1},
      {"root only", [](yrastring& o) { return P::CombinePath("/", "b", o); }, nullptr, result::kInvalidArgument},
      {"empty second", [](yrastring& o) { return P::CombinePath("/a", "", o); }, nullptr, result::kInvalidArgument},
      {"slashes second", [](yrastring& o) { return P::CombinePath("/a", "///", o); }, nullptr, result::kInvalidArgument},
      {"ext", [](yrastring& o) { return P::GetExtension("/d/app.pkg", o); }, ".pkg", 0},
      {"ext dir", [](yrastring& o) { return P::GetExtension("/a.b/c", o); }, ".b/c", 0},
      {"ext none", [](yrastring& o) { return P::GetExtension("/a/b", o); }, "", 0},
      {"name slash", [](yrastring& o) { return P::GetFileName("/a/b/", o); }, "", 0},
      {"name bare", [](yrastring& o) { return P::GetFileName("b", o); }, "b", 0},
      {"name empty", [](yrastring& o) { return P::GetFileName("", o); }, "", 0},
      {"stem", [](yrastring& o) { return P::GetFileNameWithoutExtension("/a/b.tar.gz", o); }, "b.tar", 0},
      {"stem bare", [](yrastring& o) { return P::GetFileNameWithoutExtension("/a.d/b", o); }, "b", 0},
      {"chext", [](yrastring& o) { return P::ChangeExtension("/d/app.pkg", ".tbm", o); }, "/d/app.tbm", 0},
      {"chext nodot", [](yrastring& o) { return P::ChangeExtension("/d/app.pkg", "tbm", o); }, "/d/apptbm", 0},
      {"chext dir", [](yrastring& o) { return P::ChangeExtension("/a.d/b", ".x", o); }, "/a.x", 0},
      {"chext none", [](yrastring& o) { return P::ChangeExtension("/a/b", ".x", o); }, nullptr, result::kInvalidArgument},
      {"chext empty", [](yrastring& o) { return P::ChangeExtension("", ".x", o); }, nullptr, result::kInvalidArgument},
      {"bitmap", [](yrastring& o) { return P::ChangeExtensionForTrovexBitmap("/user/app/X/app.pkg", o); },
       "/user/app/X/app.tbm", 0},
      {"chdir", [](yrastring& o) { return P::ChangeDirectoryName("/x/y/app.pkg", "/z", o); }, "/z/app.pkg", 0},
      {"chdir dir", [](yrastring& o) { return P::ChangeDirectoryName("/x/y/", "/z", o); }, nullptr,
       result::kInvalidArgument},
      {"chdir dotdot", [](yrastring& o) { return P::ChangeDirectoryName("/x/..", "/user/app/X", o); }, nullptr,
       result::kInvalidArgument},
      {"backup", [](yrastring& o) { return P::GetBackupPath("/d/pfs.tbm", o); }, "/d/pfs.tbm.backup", 0},
      {"backup empty", [](yrastring& o) { return P::GetBackupPath("", o); }, "/.backup", 0},
      {"pfs 0", [](yrastring& o) { return P::GetPfsBitmapFileName(0, o); }, nullptr, result::kInvalidArgument},
      {"pfs 1", [](yrastring& o) { return P::GetPfsBitmapFileName(1, o); }, "pfs.tbm", 0},
      {"pfs 2", [](yrastring& o) { return P::GetPfsBitmapFileName(2, o); }, "pfs2.tbm", 0},
      {"pfs max", [](yrastring& o) { return P::GetPfsBitmapFileName(4294967295u, o); }, "pfs4294967295.tbm", 0},
      {"app", [](yrastring& o) { return P::GetAppDirectoryName("ABCD12345", o); }, "/user/app/ABCD12345", 0},
      {"preinst", [](yrastring& o) { return P::GetPreInstalledAppDirectoryName("ABCD12345", o); },
       "/preinst2/app/ABCD12345", 0},
      {"patch", [](yrastring& o) { return P::GetPatchDirectoryName("ABCD12345", o); }, "/user/patch/ABCD12345", 0},
      {"trovex", [](yrastring& o) { return P::GetTrovexDirectoryName("ABCD12345", o); },
       "/system_data/trovex/ABCD12345", 0},
      {"disc", [](yrastring& o) { return P::GetAppDirectoryNameOnDisc("ABCD12345", o); }, "/mnt/disc/app/ABCD12345",
       0},
      // Names joined under a root are one component: nothing climbs out of the root.
      {"app up", [](yrastring& o) { return P::GetAppDirectoryName("..", o); }, nullptr, result::kInvalidArgument},
      {"app traversal", [](yrastring& o) { return P::GetAppDirectoryName("ABC/../..", o); }, nullptr,
       result::kInvalidArgument},
      {"patch sub", [](yrastring& o) { return P::GetPatchDirectoryName("A/B", o); }, nullptr, result::kInvalidArgument},
      {"trovex dot", [](yrastring& o) { return P::GetTrovexDirectoryName(".", o); }, nullptr, result::kInvalidArgument},
      {"disc empty", [](yrastring& o) { return P::GetAppDirectoryNameOnDisc("", o); }, nullptr,
       result::kInvalidArgument},
      {"full up", [](yrastring& o) { return P::GetFullPath(1, "../00000002/d0.pdb", o); }, nullptr,
       result::kInvalidArgument},
      {"full dotdot", [](yrastring& o) { return P::GetFullPath(1, "..", o); }, nullptr, result::kInvalidArgument},
      {"app nul", [](yrastring& o) { return P::GetAppDirectoryName(yrastring("\0x", 2), o); }, nullptr,
       result::kInvalidArgument},
      {"full nul", [](yrastring& o) { return P::GetFullPath(1, yrastring("d0.pdb\0/../x", 12), o); }, nullptr,
       result::kInvalidArgument},
  };
  for (const Row& r : rows) {
    // The text a null out column refers to: it must still be there after a refused call.
    yrastring out = "unchanged";
    EXPECT_EQ(r.call(out), r.code) << r.what;
    EXPECT_EQ(std::string(out), r.out == nullptr ? "unchanged" : r.out) << r.what;
  }
  // These four names take no argument and return no code, so they are compared directly and not
  // through the table. The bitmap rows above depend on the same pairing of app.pkg with app.tbm.
  EXPECT_EQ(std::string(yra::YraTaskPathUtil::GetAppPkgFileName()), "app.pkg");
  EXPECT_EQ(std::string(yra::YraTaskPathUtil::GetGameAcPkgFileName()), "ac.pkg");
  EXPECT_EQ(std::string(yra::YraTaskPathUtil::GetGamePatchPkgFileName()), "patch.pkg");
  EXPECT_EQ(std::string(yra::YraTaskPathUtil::GetTrovexBdCopyBitmapFileName()), "bdcopy.tbm");
}

// ---- disc-copy scheduler ----

TEST_F(Values, DiscCopySchedulerRefusesEveryCommand) {
  using yra::YraBdCopy;
  using yra::YraBdScheduler;
  // The code that stands for "nothing owned" throughout this test. kNotSupported further down is a
  // different answer: it comes from the disc events and from the plain controller, not from the
  // question of who owns the scheduler.
  const int32_t none = result::kTaskWrongState;
  // Without a mode in the registry the scheduler reports mode 0.
  std::string log = captured([] { ASSERT_EQ(YraBdCopy::Initialize(), 0); });
  EXPECT_EQ(log, "BD Copy : 0x0\n");
  YraBdCopy* copy = YraBdCopy::GetInstance();
  ASSERT_NE(copy, nullptr);
  // A second Initialize is refused and must not replace the instance: the pointer handed out
  // before stays the current one.
  EXPECT_EQ(YraBdCopy::Initialize(), result::kAlreadyInitialized);
  EXPECT_EQ(YraBdCopy::GetInstance(), copy);

  // A facade that owns nothing: every command answers "nothing owned".
  yra::YraBdCopyIoRequestList requests(2);
  int32_t count = 0;
  uint32_t state = 0;
  // The commands are kept as lambdas so that one loop can check that each gives the same answer.
  // The index streamed into the failure message is the only hint at which command differed,
  // counted from 0 in the order listed.
  const std::vector<std::function<int32_t()>> commands = {
      [&] { return copy->StartRipping(); },          [&] { return copy->StartGameCopy(); },
      [&] { return copy->Stop(); },                  [&] { return copy->Request(requests); },
      [&] { return copy->GetRequestLeft(1, count); }, [&] { return copy->CancelRequest(); },
      [&] { return copy->PrioritizedRequest(requests); },
      [&] { return copy->GetPrioritizedRequestLeft(count); },
      [&] { return copy->CancelPrioritizedRequest(); }, [&] { return copy->GetState(state); },
      [&] { return copy->Abort(yrastring("ABCD12345")); },
  };
  for (size_t i = 0; i < commands.size(); ++i) EXPECT_EQ(commands[i](), none) << i;
  // With no copier behind the facade, Close and the Abort without a title have nothing to act on.
  // They must return and leave the facade still owning nothing.
  copy->Close();
  copy->Abort();
  EXPECT_FALSE(copy->ownsCopier());

  // The scheduler's owner: one title at a time, and the null controller never lets go.
  YraBdScheduler& s = copy->scheduler();
  // The scheduler is driven directly from here on, since the facade refuses everything on its own.
  // While ABCD12345 holds the ownership, a second title is refused and its handle stays null.
  YraBdScheduler::Handle h = nullptr, other = nullptr;
  ASSERT_EQ(s.AcquireOwnership("ABCD12345", h), 0);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(s.AcquireOwnership("WXYZ00001", other), none);
  EXPECT_EQ(other, nullptr);
  yrastring title;
  EXPECT_EQ(s.GetTitleId(h, title), 0);
  EXPECT_EQ(std::string(title), "ABCD12345");
  EXPECT_EQ(s.GetTitleId(nullptr, title), none);
  // The address of a local gives a handle that is not null and yet is not the one AcquireOwnership
  // returned, so the comparison with the owner's handle is tested and not merely a null check.
  int dummy = 0;
  EXPECT_EQ(s.StartRipping(&dummy), none);  // not the owner's handle
  EXPECT_EQ(s.StartRipping(h), none);       // the null controller
  EXPECT_EQ(s.GetState(h, state), none);
  // The release reports a failure and the title can still be read through h on the next line: the
  // ownership is kept until Terminate removes the whole instance.
  EXPECT_EQ(s.ReleaseOwnership(h), none);
  EXPECT_EQ(s.GetTitleId(h, title), 0);
  EXPECT_EQ(s.InsertedDisc(yra::YraBdCopyConfiguration()), result::kNotSupported);
  EXPECT_EQ(s.EjectedDisc(), result::kNotSupported);
  // The controller used by itself answers kNotSupported, whereas the same kind of request sent
  // through the scheduler above comes back as "nothing owned". The scheduler therefore does not
  // simply hand the controller's code on.
  yra::YraBdScheduler::BdCopyController copier;
  EXPECT_EQ(copier.StartGameCopy(), result::kNotSupported);
  EXPECT_EQ(copier.GetRequestLeft(0, count), result::kNotSupported);

  // After Terminate the instance pointer is null, and the pointers copy and s taken earlier must
  // not be used again. The repeated call with nothing left to end is accepted.
  YraBdCopy::Terminate();
  EXPECT_EQ(YraBdCopy::GetInstance(), nullptr);
  YraBdCopy::Terminate();
}

// ---- task manager ----

namespace {

// Every file of a folder with its bytes.
std::map<std::string, std::string> snapshot(const std::string& dir) {
  // Keyed by file name in a sorted map, so two snapshots compare equal whatever order the
  // directory lists its entries in. Subfolders are not entered. Taken before and after a start, it
  // shows that a folder left out was neither changed nor given or robbed of a file.
  std::map<std::string, std::string> files;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::ifstream in(e.path(), std::ios::binary);
    files[e.path().filename()] = std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return files;
}

// The lines of a log that begin with prefix.
std::vector<std::string> linesStarting(const std::string& log, const std::string& prefix) {
  // Keeps the order of the log and drops the line ends. Callers compare the result with a complete
  // list, so an unexpected extra line fails the test just as a missing one does.
  std::vector<std::string> found;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    // Searching backwards from position 0 can match only at the very start of the line, which
    // makes this a plain "begins with" test.
    if (line.rfind(prefix, 0) == 0) found.push_back(line);
  }
  return found;
}

}  // namespace

// The usual course of these tests is to write task folders into an empty root with registerTask,
// change single keys in their stores, and then call initialize(false), which restores tasks from
// what it finds on disk. TearDown runs before the members are destroyed, so the manager has ended
// by the time root goes away.
class Manager : public ::testing::Test {
 protected:
  void TearDown() override {
    // shutdown is also called when a test never started a manager or has ended it already, and
    // accepts that. The act maker is set through a free function and so belongs to the process;
    // clearing it keeps one test's actions out of the next.
    YraTaskManager::shutdown();
    yra::setActMaker(nullptr);
  }
  // These helpers return void because ASSERT_EQ needs that, and a failure in them leaves the
  // helper but not the test that called it. The type of the value selects the overload that stores
  // it, which is why 64-bit keys such as the priority go through set64.
  static void set(int id, yra::YraParamKey k, int32_t v) { ASSERT_EQ(yra::YraParamTransaction::set(id, k, v), 0); }
  static void set64(int id, yra::YraParamKey k, unsigned long long v) {
    ASSERT_EQ(yra::YraParamTransaction::set(id, k, v), 0);
  }
  static std::string folder(int id) { return zovi_test::taskFolder(id); }
  // True when the manager knows the task, in which case w holds its parameter word. A folder on
  // disk that was not restored answers false.
  bool queued(int id, TejZoviTaskParam& w) { return YraTaskManager::get_task_param(id, w) == 0; }
  // One item of the given size and progress, current.
  static void storeItem(int id, unsigned long long size, unsigned long long done) {
    // The keys are gathered in one transaction and written by the commit, so the store does not
    // pass through a half-set item. With a single item the task's totals equal the item's own. The
    // helper does not compare done with size: some callers store more bytes than the item has on
    // purpose.
    yra::YraParamTransaction t(id);
    ASSERT_EQ(t.open(), 0);
    t.set(key::kPackageCount, 1u);
    t.set(key::kPackageIndex, 0);
    t.set(key::package(0, key::kPackageSize), size);
    t.set(key::package(0, key::kPackageTransferred), done);
    t.set(key::kTotalSize, size);
    t.set(key::kTransferred, done);
    ASSERT_EQ(t.commit(), 0);
  }
  static int32_t storedState(int id) {
    // Reads the store on disk and not the running task, so it shows what would survive a restart.
    // -1 means that the store did not open or holds no state.
    int32_t v = -1;
    yra::YraParamExtraction e(id);
    if (e.open() != 0 || e.get(key::kState, v) != 0) return -1;
    return v;
  }
  // Stands in for the console's file system. The engine's absolute paths are given to root.write
  // as they are, and root.local turns one into the real location for direct std::filesystem calls.
  zovi_test::Root root;
};

TEST_F(Manager, WrappersBeforeStartAnswerNotStarted) {
  TejZoviTaskParam w = 0;
  int32_t n = 0;
  // A lambda without captures converts to a plain function pointer, which is what the listener
  // interface takes. Registration is refused before a manager exists, so the function is not
  // called here.
  auto cb = [](TejZoviTaskEventMsg, const TejZoviTaskEventParam*, void*) { return 0; };
  EXPECT_FALSE(YraTaskManager::is_initialized());
  EXPECT_EQ(YraTaskManager::get_task_param(1, w), result::kNotInitialized);
  EXPECT_EQ(YraTaskManager::register_listener(cb, nullptr), result::kNotInitialized);
  EXPECT_EQ(YraTaskManager::unregister_listener(cb, nullptr), result::kNotInitialized);
  EXPECT_EQ(YraTaskManager::notify_event(1, 2, 0), result::kNotInitialized);
  EXPECT_EQ(YraTaskManager::get_active_task_count(n), result::kNotInitialized);
  EXPECT_EQ(YraTaskManager::startup(), result::kNotInitialized);
  // Neither call gives a result to compare. What is tested is that they come back without a
  // manager to act on.
  YraTaskManager::abort_all_task();
  YraTaskManager::shutdown();
  // clear removes the engine's tree only while no manager exists.
  root.write("/user/zovi/x", "1");
  EXPECT_TRUE(YraTaskManager::clear());
  EXPECT_FALSE(fs::exists(root.local("/user/zovi")));
  // The second half repeats the clear with a manager present: the same file is written again,
  // clear answers false and the file is still there. A further initialize is refused as well, so a
  // clean start needs a shutdown first.
  ASSERT_EQ(YraTaskManager::initialize(false), 0);
  root.write("/user/zovi/x", "1");
  EXPECT_FALSE(YraTaskManager::clear());
  EXPECT_TRUE(fs::exists(root.local("/user/zovi/x")));
  EXPECT_EQ(YraTaskManager::initialize(false), result::kAlreadyInitialized);
}

TEST_F(Manager, RestoreRulesAndStateCorrections) {
  // A game download registered through the factory, as the engine writes it.
  {
    // The block ends the factory and the broadcaster before the manager starts, so nothing but the
    // folder on disk carries over. The root holds no task yet, so the new one gets id 1. It is
    // released by hand before its factory goes out of scope.
    yra::YraTaskEventBroadcaster bc;
    yra::YraTaskFactory f(bc);
    yra::YraTaskContextPkg c;
    ASSERT_EQ(c.contentId.Assign(kContent), 0);
    c.userId = 3;
    c.contentUrl = "http://cdn.example/g.pkg";
    c.title = "Game";
    YraTask* t = nullptr;
    ASSERT_EQ(f.CreateNewTaskDownloadPkg(c, t), 0);
    ASSERT_EQ(t->getTaskId(), 1);
    YraTask::Release(t);
  }
  // Stored states are 0 stopped, 1 waiting, 2 running and 3 finished; the types are 1 download, 2
  // upload and 3 progressive install or disc copy. Running comes back as waiting because no worker
  // holds the task after a restart. A stopped task depends on its run state: a game comes back
  // waiting from 3, 5 and 6 but stays stopped from 4, and an add-on stays stopped from 3.
  struct Row {
    int id, type, sub, state, run;
    std::function<void(int)> extra;
    bool restored;
    int after;  // state after the restore (also on disk)
  };
  // Small makers for the extra column: none adds nothing, while source(v) and kind(v) each return
  // a function that stores v under the source or the kind key of the task id it is given.
  const auto none = [](int) {};
  const auto source = [](int v) { return [v](int id) { set(id, key::kSourceType, v); }; };
  const auto kind = [](int v) { return [v](int id) { set(id, key::kTrovexKind, v); }; };
  // For subtype 5 the source decides. From a network (0) a waiting update comes back; from a disc
  // or storage (1, 2) it must be finished or stopped at run state 7, so 0x1a and 0x1d are left out
  // while 0x1b and 0x1c return. For type 3 the kinds 1, 2 and 4 return. An auto-delete key leaves
  // a task out only when it is not 0.
  std::vector<Row> rows = {
      {0x10, 1, 6, 2, 2, none, true, 1},                                           // running -> waiting
      {0x11, 1, 6, 0, 2, [](int id) { set(id, key::kResult, -5); }, true, 0},      // failed stays stopped
      {0x12, 1, 6, 0, 3, none, true, 1},                                           // game, installing
      {0x13, 1, 7, 0, 3, none, true, 0},                                           // add-on, installing
      {0x14, 1, 8, 0, 3, none, true, 1},                                           // patch, installing
      {0x15, 1, 6, 0, 5, none, true, 1},
      {0x16, 1, 6, 0, 6, none, true, 1},
      {0x17, 1, 6, 0, 4, none, true, 0},
      {0x18, 1, 6, 1, 0, none, true, 1},
      {0x19, 1, 6, 3, 4, none, true, 3},
      {0x1a, 1, 5, 1, 0, source(1), false, 1},                                     // disc update waiting
      {0x1b, 1, 5, 3, 0, source(1), true, 3},                                      // disc update finished
      {0x1c, 1, 5, 0, 7, source(2), true, 0},                                      // storage update ready
      {0x1d, 1, 5, 0, 2, source(2), false, 0},
      {0x1e, 1, 5, 1, 0, source(0), true, 1},                                      // network update
      {0x1f, 2, 10, 2, 0, none, true, 1},                                          // upload
      {0x20, 3, 6, 1, 0, kind(1), true, 0},                                        // disc copy: stopped
      {0x21, 3, 6, 1, 0, kind(2), true, 1},
      {0x22, 3, 6, 1, 0, kind(4), true, 1},
      {0x23, 3, 6, 1, 0, kind(3), false, 1},
      {0x24, 3, 6, 1, 0, kind(0), false, 1},
      {0x25, 3, 6, 1, 0, kind(5), false, 1},
      {0x26, 1, 6, 1, 0, [](int id) { set(id, key::kAutoDelete, 1); }, false, 1},
      {0x27, 1, 6, 1, 0, [](int id) { set(id, key::kAutoDelete, 0); }, true, 1},
      {0x28, 1, 6, 1, 0, [](int id) { set(id, key::kIgnored, 1); }, false, 1},
      {0x29, 9, 6, 1, 0, none, false, 1},                                          // unknown type
      {0x2a, 1, 6, 1, 0, none, false, 1},                                          // delete flag
  };
  for (const Row& r : rows) {
    zovi_test::registerTask(r.id, r.type, r.sub, r.state, r.run);
    // Runs after registerTask because it adds keys to the store which that call has just created.
    r.extra(r.id);
  }
  // The presence of a file named delete in the folder is the whole mark; it is empty. Apart from
  // that mark, this task has the same keys as 0x18, which is restored.
  root.write(folder(0x2a) + "/delete", "");
  // The three priorities are spread over a download, an upload and a disc copy, so the manager's
  // counter has to take the highest over all restored tasks, here 9.
  set64(0x10, key::kPriority, 5);
  set64(0x1f, key::kPriority, 9);
  set64(0x20, key::kPriority, 7);
  // Names that are not eight hexadecimal digits, a plain file and a dot folder.
  for (const char* name : {"1234567", "000000001", "0000001g", ".0000002b", "trash"}) {
    fs::create_directories(root.local(std::string("/user/zovi/task/") + name));
  }
  // Gives the nine-digit name a complete store that would be restored under a proper name, so the
  // name alone keeps it out. The plain file below has a proper name but is no folder.
  fs::copy(root.local(folder(0x18)), root.local("/user/zovi/task/000000001"), fs::copy_options::recursive);
  root.write("/user/zovi/task/0000002c", "not a folder");
  // Leftovers in the trash have no task any more; the start is expected to empty the trash folder
  // while keeping the folder itself.
  root.write("/user/zovi/trash/0000000f/x", "old");

  std::string log = captured([] { ASSERT_EQ(YraTaskManager::initialize(false), 0); });
  EXPECT_NE(log.find("[ZOVI] ERROR [1005][134]INTERNAL 64\n"), std::string::npos) << log;
  EXPECT_TRUE(fs::is_empty(root.local("/user/zovi/trash")));

  TejZoviTaskParam w = 0;
  ASSERT_TRUE(queued(1, w));
  EXPECT_EQ(tp::state(w), 1u);
  EXPECT_EQ(tp::subType(w), 6u);
  for (const Row& r : rows) {
    // The manager's view and the disk are checked separately: first whether the task exists and in
    // which state, then what its store says and that the folder is there, also for the tasks left
    // out.
    EXPECT_EQ(queued(r.id, w), r.restored) << std::hex << r.id;
    if (r.restored) {
      EXPECT_EQ(tp::state(w), static_cast<uint32_t>(r.after)) << std::hex << r.id;
    }
    // Corrections are stored; tasks left out stay on disk untouched. A disc copy is
    // stopped in memory only: its store keeps the state it was registered with.
    const int stored = r.restored && r.id != 0x20 ? r.after : r.state;
    EXPECT_EQ(storedState(r.id), stored) << std::hex << r.id;
    EXPECT_TRUE(fs::exists(root.local(folder(r.id)))) << std::hex << r.id;
  }
  YraTaskManager* m = YraTaskManager::getInstance();
  ASSERT_NE(m, nullptr);
  // The highest restored id is 0x27, so the next is 0x28. The refused folders 0x28, 0x29 and 0x2a
  // do not count. Reusing the id of such a folder would meet files that are already there, so code
  // that creates tasks has to expect it.
  EXPECT_EQ(m->highestPriority(), 9u);
  // New ids go past the restored ones.
  EXPECT_EQ(m->factory().nextTaskId(), 0x28);
  int32_t active = -1;
  EXPECT_EQ(YraTaskManager::get_active_task_count(active), 0);
  EXPECT_EQ(active, 0);

  // The priority counter grows by one per call and is stored with the task.
  EXPECT_EQ(m->setHighestPriority(0x18), 0);
  EXPECT_EQ(m->setHighestPriority(0x12), 0);
  unsigned long long stored = 0;
  EXPECT_EQ(yra::YraParamExtraction::get(0x12, key::kPriority, stored), 0);
  EXPECT_EQ(stored, 11u);
  EXPECT_EQ(m->highestPriority(), 11u);
  EXPECT_EQ(m->setHighestPriority(0x99), result::kTaskNotFound);
  EXPECT_EQ(m->highestPriority(), 11u);
}

TEST_F(Manager, EmptyStartAndCleanStart) {
  // A file outside the task folders shows the difference between the two kinds of start: it
  // outlives initialize(false) and a shutdown, and is gone after initialize(true).
  root.write("/user/zovi/history/download/x", "kept");
  ASSERT_EQ(YraTaskManager::initialize(false), 0);
  YraTaskManager* m = YraTaskManager::getInstance();
  EXPECT_EQ(m->highestPriority(), 0u);
  EXPECT_EQ(m->prioritizeDownloadGameAc("ABCD12345"), 0);
  // Registered after the start, so the manager does not know it. RestoreTask builds the task from
  // its folder and the dispatcher's Invoke then hands it over; both steps are needed before it
  // takes part like a task found at start.
  zovi_test::registerTask(0x30, tp::kDownload, tp::kSubGameAc, tp::kWaiting);
  YraTask* t = nullptr;
  ASSERT_EQ(m->factory().RestoreTask(0x30, t, true), 0);
  ASSERT_EQ(m->dispatcher().Invoke(*t), 0);
  // The overload for a task object counts in the same way as the one for ids: the counter begins
  // at 0 in an empty root, so two calls give 1 and then 2.
  EXPECT_EQ(m->setHighestPriority(*t), 0);
  EXPECT_EQ(t->getPriority(), 1u);
  EXPECT_EQ(m->setHighestPriority(*t), 0);
  EXPECT_EQ(t->getPriority(), 2u);
  YraTaskManager::shutdown();
  EXPECT_TRUE(fs::exists(root.local("/user/zovi/history/download/x")));
  // A clean start removes the whole engine tree first.
  ASSERT_EQ(YraTaskManager::initialize(true), 0);
  EXPECT_FALSE(fs::exists(root.local("/user/zovi/history")));
  EXPECT_FALSE(fs::exists(root.local(folder(0x30))));
  // The clean start creates the two working folders again after removing the tree, so later code
  // can rely on them being there.
  EXPECT_TRUE(fs::is_directory(root.local("/user/zovi/task")));
  EXPECT_TRUE(fs::is_directory(root.local("/user/zovi/trash")));
}

TEST_F(Manager, LookupsAndEvents) {
  const char* other = "UP0001-ABCD12345_00-0123456789ABCDEF";  // registerTask's content id
  zovi_test::registerTask(0x40, tp::kDownload, tp::kSubGame, tp::kFinished, tp::kRunDone);  // finished game
  zovi_test::registerTask(0x41, tp::kDownload, tp::kSubGameAc, tp::kWaiting);               // add-on
  zovi_test::registerTask(0x42, tp::kDownload, tp::kSubGamePatch, tp::kWaiting);            // patch
  zovi_test::registerTask(0x43, tp::kDownload, tp::kSubAuto, tp::kWaiting);                 // automatic download
  zovi_test::registerTask(0x44, tp::kUpload, tp::kSubSavedata, tp::kWaiting);               // upload
  zovi_test::registerTask(0x45, tp::kTrovex, tp::kSubGame, tp::kWaiting);                   // progressive install
  set(0x45, key::kTrovexKind, yra::trovex_kind::kDownload);
  zovi_test::registerTask(0x46, tp::kDownload, tp::kSubGameAc, tp::kWaiting);  // add-on of another content
  // Content id and title id are stored under separate keys, and the lookups use one while the
  // priority call uses the other. Both are changed so that 0x46 belongs to another title in every
  // respect tested below.
  ASSERT_EQ(yra::YraParamTransaction::set(0x46, key::kContentId, yrastring(kContent)), 0);
  ASSERT_EQ(yra::YraParamTransaction::set(0x46, key::kTitleId, yrastring("HOGE90000")), 0);
  ASSERT_EQ(YraTaskManager::initialize(false), 0);
  YraTaskManager* m = YraTaskManager::getInstance();

  // The first task that matches wins: "any" and "game or add-on" give the finished game 0x40,
  // while the "active" lookup passes over it and gives the waiting add-on 0x41. Asking for subtype
  // 12 finds nothing although 0x43 is an automatic download of that content. findTask goes by id
  // alone and covers uploads and progressive installs too.
  struct Row {
    const char* what;
    std::function<bool(YraTask*&)> find;
    int id;  // 0: nothing found
  } rows[] = {
      {"any", [&](YraTask*& t) { return m->findDownloadTask(other, t); }, 0x40},
      {"game", [&](YraTask*& t) { return m->findDownloadTaskByContentId(other, 6, t); }, 0x40},
      {"add-on", [&](YraTask*& t) { return m->findDownloadTaskByContentId(other, 7, t); }, 0x41},
      {"patch", [&](YraTask*& t) { return m->findDownloadTaskByContentId(other, 8, t); }, 0x42},
      {"update", [&](YraTask*& t) { return m->findDownloadTaskByContentId(other, 5, t); }, 0},
      {"auto", [&](YraTask*& t) { return m->findDownloadTaskByContentId(other, 12, t); }, 0},
      {"other add-on", [&](YraTask*& t) { return m->findDownloadTaskByContentId(kContent, 7, t); }, 0x46},
      {"game or add-on", [&](YraTask*& t) { return m->findDownloadTaskGameAndGameAc(other, t); }, 0x40},
      {"active", [&](YraTask*& t) { return m->findDownloadTaskActiveGameAndGameAc(other, t); }, 0x41},
      {"bad id", [&](YraTask*& t) { return m->findDownloadTask("UP0001-abcd12345_00-0123456789ABCDEF", t); }, 0},
      {"null id", [&](YraTask*& t) { return m->findDownloadTask(nullptr, t); }, 0},
      {"upload", [&](YraTask*& t) { return m->findTask(0x44, t); }, 0x44},
      {"trovex", [&](YraTask*& t) { return m->findTask(0x45, t); }, 0x45},
      {"absent", [&](YraTask*& t) { return m->findTask(0x99, t); }, 0},
  };
  for (const Row& r : rows) {
    YraTask* t = nullptr;
    EXPECT_EQ(r.find(t), r.id != 0) << r.what;
    // The null check keeps a failed lookup from being followed by a crash here; the EXPECT before
    // it has already reported the failure.
    if (r.id != 0 && t != nullptr) {
      EXPECT_EQ(t->getTaskId(), r.id) << r.what;
    }
  }
  // Only the game task's subtype 12 twin answers for a game lookup once the game is gone.
  YraTask* game = nullptr;
  ASSERT_TRUE(m->findTask(0x40, game));
  TejZoviTaskParam w = 0;
  EXPECT_EQ(YraTaskManager::get_task_param(0x99, w), result::kTaskNotFound);
  // The second argument decides whether the task matters: notice 2 is accepted for an id nobody
  // knows, while notice 1 has to find its task.
  EXPECT_EQ(YraTaskManager::notify_event(0x99, 2, 0), 0);
  EXPECT_EQ(YraTaskManager::notify_event(0x99, 1, 0), result::kTaskNotFound);

  // Add-on and automatic downloads of a title take the current counter, in memory only.
  ASSERT_EQ(m->setHighestPriority(0x42), 0);
  EXPECT_EQ(m->prioritizeDownloadGameAc("ABCD12345"), 0);
  struct Prio {
    int id;
    uint64_t priority;
  } prios[] = {{0x41, 1}, {0x43, 1}, {0x42, 1}, {0x40, 0}, {0x46, 0}};
  for (const Prio& p : prios) {
    YraTask* t = nullptr;
    ASSERT_TRUE(m->findTask(p.id, t));
    EXPECT_EQ(t->getPriority(), p.priority) << std::hex << p.id;
  }
  // Set to a value other than the expected one, so that a read which does not write the output
  // cannot pass for a stored 0.
  unsigned long long stored = 9;
  EXPECT_EQ(yra::YraParamExtraction::get(0x41, key::kPriority, stored), 0);
  EXPECT_EQ(stored, 0u);
  EXPECT_EQ(m->getDownloadSeqnoUpdated() > 0, true);
  EXPECT_EQ(m->getUploadSeqnoUpdated() > 0, true);
}

// The user pointer is the recorder itself, so one static function serves many listeners. Id and
// message are copied out during the call, and the parameter pointer is not kept. The object has to
// stay alive as long as it may still be called.
struct Heard {
  std::vector<std::pair<int, int>> events;  // (message, task id)
  static int32_t cb(TejZoviTaskEventMsg msg, const TejZoviTaskEventParam* p, void* user) {
    static_cast<Heard*>(user)->events.emplace_back(msg, p->taskId);
    return 0;
  }
};

TEST_F(Manager, ListenersAndOwnEventHandling) {
  zovi_test::registerTask(0x50, tp::kDownload, tp::kSubGame, tp::kWaiting);
  ASSERT_EQ(YraTaskManager::initialize(false), 0);
  YraTaskManager* m = YraTaskManager::getInstance();
  Heard a, b;
  // The manager's own listener takes one of the 16 slots.
  ASSERT_EQ(YraTaskManager::register_listener(&Heard::cb, &a), 0);
  ASSERT_EQ(YraTaskManager::register_listener(&Heard::cb, &a), 0);
  // The count is exact: one slot for the manager's own listener, two for a and thirteen here make
  // 16, so b is the first one refused. Another listener registered by the manager at start would
  // make this loop fail.
  Heard fill[13];
  for (Heard& h : fill) ASSERT_EQ(YraTaskManager::register_listener(&Heard::cb, &h), 0);
  EXPECT_EQ(captured([&] { EXPECT_EQ(YraTaskManager::register_listener(&Heard::cb, &b), result::kInternal); }),
            "[ZOVI] ERROR [1016][44]\n");
  YraTask* t = nullptr;
  ASSERT_TRUE(m->findTask(0x50, t));
  // One change of state is one event. Listeners are called before setState returns, so the
  // recorded events can be read without waiting.
  ASSERT_EQ(t->setState(tp::kStopped), 0);
  // The same pair registered twice hears every event twice.
  ASSERT_EQ(a.events.size(), 2u);
  EXPECT_EQ(a.events[0], std::make_pair(4, 0x50));
  // Removes one of the two registrations of a, not both, which the counts below show: a had two
  // events and the next change brings it to three. The freed slot then takes b. Between the two,
  // removing a listener that was never registered is accepted.
  EXPECT_EQ(YraTaskManager::unregister_listener(&Heard::cb, &a), 0);
  EXPECT_EQ(YraTaskManager::unregister_listener(&Heard::cb, &b), 0);
  ASSERT_EQ(YraTaskManager::register_listener(&Heard::cb, &b), 0);
  ASSERT_EQ(t->setState(tp::kWaiting), 0);
  EXPECT_EQ(a.events.size(), 3u);
  EXPECT_EQ(b.events.size(), 1u);
  // b hears two of these three. The deleted message for 0x99 is dropped because there is no such
  // task, while the will-delete message is passed on without a lookup. b's list is therefore the
  // state change, (1, 0x50) and (5, 0x99).
  m->notifyListener(kTejZoviTaskEventDeleted, 0x50);
  m->notifyListener(kTejZoviTaskEventDeleted, 0x99);
  m->notifyListener(kTejZoviTaskEventWillDelete, 0x99, 0);
  ASSERT_EQ(b.events.size(), 3u);
  EXPECT_EQ(b.events[1], std::make_pair(1, 0x50));
  EXPECT_EQ(b.events[2], std::make_pair(5, 0x99));

  // The manager's own listener looks only at stopped tasks with a negative result.
  const TejZoviTaskParam stopped = tp::withField(0, tp::kTypeField, tp::kDownload);  // state 0: stopped
  const TejZoviTaskParam failed = tp::withField(stopped, tp::kResultNegativeField, 1);
  // The handler leaves early with 0 for the id -1 and for a word without the negative-result bit.
  // Only after that does it look for the task, so kTaskNotFound needs a failed word and an unknown
  // id together.
  struct Row {
    int id;
    TejZoviTaskParam word;
    int32_t code;
  } rows[] = {
      {-1, failed, 0},
      {0x50, stopped, 0},
      {0x99, failed, result::kTaskNotFound},
      {0x50, failed, 0},
  };
  for (const Row& r : rows) {
    const TejZoviTaskEventParam p{r.id, r.word};
    EXPECT_EQ(m->onTaskEvent(p), r.code) << r.id;
    // The static callback must hand over to the same member function and return its code
    // unchanged. With a null user pointer or a null parameter it has nothing to hand over and
    // answers 0.
    EXPECT_EQ(YraTaskManager::TaskEventCallback(kTejZoviTaskEventChanged, &p, m), r.code) << r.id;
  }
  const TejZoviTaskEventParam p{0x99, failed};
  EXPECT_EQ(YraTaskManager::TaskEventCallback(kTejZoviTaskEventChanged, &p, nullptr), 0);
  EXPECT_EQ(YraTaskManager::TaskEventCallback(kTejZoviTaskEventChanged, nullptr, m), 0);
}

TEST_F(Manager, RefusedTaskIsDroppedButKeptOnDisk) {
  // 61 unfinished game downloads fill the download queue's 60 places for them.
  for (int id = 0x100; id < 0x100 + 61; ++id) zovi_test::registerTask(id, tp::kDownload, tp::kSubGame, tp::kWaiting);
  const std::string log = captured([] { ASSERT_EQ(YraTaskManager::initialize(false), 0); });
  // The directory order decides which one is left out; its folder stays, and the log
  // names it.
  int restored = 0;
  std::vector<std::string> refused;
  // Builds the expected log lines from the tasks that are missing in the manager, since the test
  // cannot know in advance which folder is read last. substr(16) cuts off "/user/zovi/task/",
  // which is 16 characters long, and leaves the eight-digit name.
  for (int id = 0x100; id < 0x100 + 61; ++id) {
    TejZoviTaskParam w = 0;
    if (queued(id, w)) {
      ++restored;
    } else {
      refused.push_back("[ZOVI] task folder " + folder(id).substr(16) + " not restored: its queue refuses it (0x80990018)");
    }
    EXPECT_TRUE(fs::exists(root.local(folder(id))));
  }
  // With 60 of 61 restored exactly one id is in refused, and comparing the whole list makes sure
  // that one line is logged and that it names that folder.
  EXPECT_EQ(restored, 60);
  EXPECT_EQ(linesStarting(log, "[ZOVI] task folder "), refused) << log;
}

// A folder the start leaves out gets one line that names it and says why, and stays on
// disk as it was; a damaged store or a value its field cannot hold never becomes a task.
TEST_F(Manager, FoldersLeftOutAreLoggedAndKeptAsTheyWere) {
  // The store's active record file: "d1.pdb" while the selector "f0.pdb" exists.
  const auto active = [&](int id) {
    // Has to choose as the store itself does, because the damage must go into the copy the engine
    // reads. Damaging the other copy would leave the task healthy and the row would test nothing.
    const std::string dir = root.local(folder(id));
    return dir + (fs::exists(dir + "/f0.pdb") ? "/d1.pdb" : "/d0.pdb");
  };
  // Replaces the whole record file by change(old bytes). The reader is closed before the file is
  // opened again for writing, since that second open empties it.
  const auto rewrite = [&](int id, const std::function<std::string(const std::string&)>& change) {
    const std::string path = active(id);
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    in.close();
    std::ofstream(path, std::ios::binary | std::ios::trunc) << change(bytes);
  };
  // A fixed seed: the standard defines the sequence of mt19937, so these 200 bytes are the same in
  // each run and the key named in the expected line stays the same too.
  std::mt19937 random(58);
  std::string noise(200, '\0');
  for (char& c : noise) c = static_cast<char>(random());
  // Each make prepares one folder that must be left out for the single reason in why. Values are
  // off in one field at a time, and the folders with a wrong name hold a store that is otherwise
  // good. ffffffff and 00000000 have the right shape but stand for -1 and 0, which are not task
  // ids either.
  struct Row {
    std::string name;  // the folder
    std::function<void()> make;
    std::string why;  // what the line says after "not restored: "
  };
  const std::vector<Row> rows = {
      {"00000031",
       [&] {
         zovi_test::registerTask(0x31, tp::kDownload, tp::kSubGame, tp::kWaiting);
         // Keeps the first 30 bytes, so the earlier keys can still be read and the restore gets as
         // far as key 107. The empty and the random file below already fail at key 100.
         rewrite(0x31, [](const std::string& b) { return b.substr(0, 30); });
       },
       "key 107 unreadable (0x80990023)"},
      {"00000032",
       [&] {
         zovi_test::registerTask(0x32, tp::kDownload, tp::kSubGame, tp::kWaiting);
         rewrite(0x32, [](const std::string&) { return ""; });
       },
       "key 100 unreadable (0x80990020)"},
      {"00000033",
       [&] {
         zovi_test::registerTask(0x33, tp::kDownload, tp::kSubGame, tp::kWaiting);
         rewrite(0x33, [&](const std::string&) { return noise; });
       },
       "key 100 unreadable (0x80990020)"},
      // The selector names a copy that was never written.
      {"00000034",
       [&] {
         zovi_test::registerTask(0x34, tp::kDownload, tp::kSubGame, tp::kWaiting);
         // With f0.pdb gone the choice falls on d0.pdb, as in the active helper above, and the row
         // expects that this store cannot be opened at all, not that one of its keys is
         // unreadable.
         fs::remove(root.local(folder(0x34) + "/f0.pdb"));
       },
       "the store cannot be opened"},
      {"00000035", [] { zovi_test::registerTask(0x35, tp::kDownload, tp::kSubGame, tp::kWaiting, -5); },
       "run state out of range (subtype=6,state=1,run=-5)"},
      {"00000036", [] { zovi_test::registerTask(0x36, tp::kDownload, tp::kSubXub, tp::kRunning, -5); },
       "run state out of range (subtype=5,state=2,run=-5)"},
      {"00000037", [] { zovi_test::registerTask(0x37, tp::kDownload, tp::kSubGame, 77); },
       "state out of range (subtype=6,state=77,run=0)"},
      {"00000038", [] { zovi_test::registerTask(0x38, tp::kDownload, tp::kSubGame, -1); },
       "state out of range (subtype=6,state=-1,run=0)"},
      {"00000039", [] { zovi_test::registerTask(0x39, tp::kUpload, 16, tp::kWaiting); },
       "subtype out of range (subtype=16,state=1,run=0)"},
      {"0000003a", [] { zovi_test::registerTask(0x3a, tp::kTrovex, tp::kSubGame, tp::kWaiting, 8); },
       "run state out of range (subtype=6,state=1,run=8)"},
      {"0000003b", [] { zovi_test::registerTask(0x3b, 9, tp::kSubGame, tp::kWaiting); }, "type 9 unknown"},
      {"0000003c",
       [&] {
         zovi_test::registerTask(0x3c, tp::kDownload, tp::kSubGame, tp::kWaiting);
         root.write(folder(0x3c) + "/delete", "");
       },
       "flagged for deletion"},
      {"0000003d",
       [] {
         zovi_test::registerTask(0x3d, tp::kDownload, tp::kSubXub, tp::kWaiting);
         set(0x3d, key::kSourceType, tp::kSourceDisc);
       },
       "system update from source 1 neither finished nor ready (state=1,run=0)"},
      // A progress beyond the item's size counts bytes that never came.
      {"00000040",
       [] {
         zovi_test::registerTask(0x40, tp::kDownload, tp::kSubXub, tp::kWaiting);
         // The size is kept plausible and only the progress is far too large. The next row stores
         // 1001 of 1000, which shows that a single byte too many is enough.
         storeItem(0x40, 6303801, 99999999999ull);
       },
       "item progress out of range (item=0,transferred=99999999999,size=6303801)"},
      {"00000041",
       [] {
         zovi_test::registerTask(0x41, tp::kDownload, tp::kSubGame, tp::kWaiting);
         storeItem(0x41, 1000, 1001);
       },
       "item progress out of range (item=0,transferred=1001,size=1000)"},
      // Names that are no task id, each over a store that would be restored.
      {"ffffffff", [] { zovi_test::registerTask(-1, tp::kDownload, tp::kSubGame, tp::kWaiting); },
       "the name is not a task id"},
      {"00000000", [] { zovi_test::registerTask(0, tp::kDownload, tp::kSubGame, tp::kWaiting); },
       "the name is not a task id"},
      {"zz",
       [&] {
         // Registered under a proper id first and renamed afterwards, so the content is that of a
         // healthy task and only the name can be the reason.
         zovi_test::registerTask(0x3e, tp::kDownload, tp::kSubGame, tp::kWaiting);
         fs::rename(root.local(folder(0x3e)), root.local("/user/zovi/task/zz"));
       },
       "the name is not a task id"},
      {"0000003f", [&] { root.write(folder(0x3f), "a file"); }, "not a folder"},
  };
  zovi_test::registerTask(0x30, tp::kDownload, tp::kSubGame, tp::kWaiting);  // a healthy task beside them
  std::map<std::string, std::map<std::string, std::string>> before;
  // Snapshots are taken after make has finished its damage and before the engine starts. The row
  // that is a plain file has no folder to list and gets none.
  for (const Row& r : rows) {
    r.make();
    const std::string dir = root.local("/user/zovi/task/" + r.name);
    if (fs::is_directory(dir)) before[r.name] = snapshot(dir);
  }

  const std::string log = captured([] { ASSERT_EQ(YraTaskManager::initialize(false), 0); });
  EXPECT_EQ(linesStarting(log, "[ZOVI] task 00000030 restored "), std::vector<std::string>{
                "[ZOVI] task 00000030 restored (type=1,subtype=6,state=1)"}) << log;
  // Together with the single line demanded per row in the loop, the equal count means that the log
  // holds no line for a folder nobody expected.
  EXPECT_EQ(linesStarting(log, "[ZOVI] task folder ").size(), rows.size()) << log;
  for (const Row& r : rows) {
    const std::vector<std::string> lines = linesStarting(log, "[ZOVI] task folder " + r.name + " not restored: ");
    ASSERT_EQ(lines.size(), 1u) << r.name << "\n" << log;
    // The first ": " in such a line ends the words "not restored", so the reason has to begin two
    // characters after it. Text following the reason is allowed; text before it is not.
    EXPECT_EQ(lines[0].find(r.why, 0), lines[0].find(": ") + 2) << lines[0];
    const std::string dir = root.local("/user/zovi/task/" + r.name);
    EXPECT_TRUE(fs::exists(dir)) << r.name;
    if (before.count(r.name) != 0) {
      EXPECT_EQ(snapshot(dir), before[r.name]) << r.name;
    }
  }
  std::vector<int32_t> ids;
  // Both executors are asked, so a damaged folder that slipped in as an upload would show as well.
  // The healthy task is the only id in the list.
  YraTaskManager::getInstance()->downloadExecutor().ForEach([&](YraTask* t) { ids.push_back(t->getTaskId()); });
  YraTaskManager::getInstance()->uploadExecutor().ForEach([&](YraTask* t) { ids.push_back(t->getTaskId()); });
  EXPECT_EQ(ids, std::vector<int32_t>{0x30});

  // A task rebuilt later (a start of the task reloads it) refuses the same values.
  YraTask* t = nullptr;
  const std::string refused = captured([&] {
    // Calls the factory directly, past the folder scan. The same range check applies, the log line
    // has a different beginning, and the output pointer must stay null, so that a caller does not
    // go on with half a task.
    EXPECT_EQ(YraTaskManager::getInstance()->factory().RestoreTask(0x36, t, false), result::kInternal);
  });
  EXPECT_EQ(refused, "[ZOVI] task 00000036: stored run state out of range (subtype=5,state=2,run=-5)\n");
  EXPECT_EQ(t, nullptr);
}

// A system-update download resumes at its stored progress only as far as its temporary
// file backs it: a store that counts more than the file's data (up to its first hole, the
// file being sized at registration) is brought back to that at start.
TEST_F(Manager, StoredProgressBeyondTheTemporaryFileIsCutToIt) {
  // The check comes with the transfer actions: the process installs it at its start-up.
  struct ClampHook {
    // The check is installed process-wide, so it is taken back in a destructor: that also happens
    // when an ASSERT below leaves the test early.
    ClampHook() { yra::installTransferHooks(); }
    ~ClampHook() { YraTaskManager::setStoredProgressClamp(nullptr); }
  } clampHook;
  ASSERT_EQ(YraTaskManager::storedProgressClamp(), &yra::YraActDlXub::clampToTemporaryFile);
  // A multiple of the usual file system block sizes, so in the rows with a longer file the hole
  // begins exactly where the written data ends and the expected progress is a round number.
  constexpr uint64_t kMiB = 1048576;
  // The progress becomes the smaller of the stored value and the data before the first hole, when
  // the file exists. 0x60 stored 800 but has 300 bytes, so it resumes at 300. 0x68 stored 5 bytes
  // less than its 1 MiB of data and keeps its value. 0x67 stored 2 MiB + 5, but the data ends at 1
  // MiB, so it goes back to there.
  struct Row {
    int id;
    std::vector<uint64_t> sizes;  // item lengths
    int index;                    // current item
    uint64_t stored;              // its stored progress
    int64_t data;                 // bytes written at its temporary file's start; -1: no file
    int64_t fileLength;           // the file's length, a hole after the data
    uint64_t after;               // its progress after the start
  } rows[] = {
      {0x60, {1000}, 0, 800, 300, 300, 300},
      {0x61, {1000, 500}, 1, 400, 100, 100, 100},
      {0x62, {1000}, 0, 800, 1000, 1000, 800},  // data at full length backs any progress
      {0x63, {1000}, 0, 1000, -1, -1, 1000},   // renamed already: the final name is left to the run
      {0x64, {1000}, 0, 600, 0, 0, 0},
      // Sized at registration and never written: its length backs nothing.
      {0x65, {3 * kMiB + 100}, 0, 3 * kMiB, 0, 3 * kMiB + 100, 0},
      {0x66, {3 * kMiB + 100}, 0, 3 * kMiB + 100, 0, 3 * kMiB + 100, 0},
      // Written up to 1 MiB: the resume starts at the hole after it.
      {0x67, {kMiB, 3 * kMiB}, 1, 2 * kMiB + 5, int64_t(kMiB), 3 * kMiB, kMiB},
      {0x68, {3 * kMiB}, 0, kMiB - 5, int64_t(kMiB), 3 * kMiB, kMiB - 5},
  };
  // One unfinished system update comes back at a time: each row starts an engine of its own.
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.id));
    zovi_test::registerTask(r.id, tp::kDownload, tp::kSubXub, tp::kWaiting, tp::kRunDownloading);
    {
      yra::YraParamTransaction t(r.id);
      ASSERT_EQ(t.open(), 0);
      uint64_t total = 0, done = 0;
      for (size_t i = 0; i < r.sizes.size(); ++i) {
        const int n = static_cast<int>(i);
        // Items before the current one count as complete, the current one has the stored progress
        // and later ones have none. For 0x61 that is 1000 and 400, so the task's transferred total
        // is stored as 1400; after the cut to 100 it has to be 1100.
        const uint64_t progress = n < r.index ? r.sizes[i] : n == r.index ? r.stored : 0;
        t.set(key::package(n, key::kPackageSource), "http://127.0.0.1:9/a");
        t.set(key::package(n, key::kPackageDestination),
              ("/update/" + std::to_string(r.id) + "-" + std::to_string(n)).c_str());
        t.set(key::package(n, key::kPackageSize), static_cast<unsigned long long>(r.sizes[i]));
        t.set(key::package(n, key::kPackageTransferred), static_cast<unsigned long long>(progress));
        total += r.sizes[i];
        done += progress;
      }
      t.set(key::kPackageCount, static_cast<uint32_t>(r.sizes.size()));
      t.set(key::kPackageIndex, r.index);
      t.set(key::kTotalSize, static_cast<unsigned long long>(total));
      t.set(key::kTransferred, static_cast<unsigned long long>(done));
      ASSERT_EQ(t.commit(), 0);
    }
    if (r.data >= 0) {
      // The temporary file is the destination path of the current item with .net.temp added.
      // Without the same name here the check would find no file and leave the progress alone, as
      // in row 0x63.
      const std::string file = "/update/" + std::to_string(r.id) + "-" + std::to_string(r.index) + ".net.temp";
      root.write(file, std::string(static_cast<size_t>(r.data), 'x'));
      // Lengthens the file without writing to it, which leaves a hole behind the data. The length
      // then says nothing about how much really arrived: row 0x65 has its full length and not one
      // byte of data.
      fs::resize_file(root.local(file), static_cast<uintmax_t>(r.fileLength));
    }
    const std::string log = captured([] { ASSERT_EQ(YraTaskManager::initialize(false), 0); });
    unsigned long long item = 0, taskTotal = 0;
    // Both the item's progress and the task's total are read from the store, because a total left
    // at the old value would not match its items after the next restart.
    ASSERT_EQ(yra::YraParamExtraction::get(r.id, key::package(r.index, key::kPackageTransferred), item), 0);
    ASSERT_EQ(yra::YraParamExtraction::get(r.id, key::kTransferred, taskTotal), 0);
    EXPECT_EQ(item, r.after);
    uint64_t earlier = 0;
    for (int k = 0; k < r.index; ++k) earlier += r.sizes[static_cast<size_t>(k)];
    EXPECT_EQ(taskTotal, earlier + r.after);
    char line[160];
    std::snprintf(line, sizeof line, "[ZOVI] task %08x: item %d stored at %llu bytes, its file holds %llu: resumed from there",
                  r.id, r.index, static_cast<unsigned long long>(r.stored), static_cast<unsigned long long>(r.after));
    // Checks both directions with one comparison: the line has to be there when the progress was
    // changed and has to be absent when it was not.
    EXPECT_EQ(log.find(line) != std::string::npos, r.after != r.stored) << log;
    YraTask* task = nullptr;
    ASSERT_TRUE(YraTaskManager::getInstance()->findTask(r.id, task));
    TejZoviTaskProgress p{};
    // The task in memory must report the corrected numbers as well, not those it would have had
    // from the old store.
    ASSERT_EQ(task->getProgress(p), 0);
    EXPECT_EQ(p.itemTransferred, r.after);
    EXPECT_EQ(p.totalTransferred, earlier + r.after);
    // The manager is ended before its folder is removed, so that nothing writes to the store while
    // it goes. Removing it keeps this update from being the one that the next row's start
    // restores.
    YraTaskManager::shutdown();
    fs::remove_all(root.local(folder(r.id)));
  }
}

// Registration's rule holds at start too: one unfinished system update from the network
// and one from a disc or storage device come back, the first registered (the lowest task
// id, whatever order the folder lists them in); the others are left out with a line and
// stay on disk as they were. Finished ones all come back.
TEST_F(Manager, OneUnfinishedSystemUpdateOfEachSourceIsRestored) {
  // Registers one complete system update: task, source, a single item with no progress yet, and
  // its destination. They all share one destination path, so two unfinished ones would write to
  // the same place.
  const auto xub = [](int id, int source, int state, int run) {
    zovi_test::registerTask(id, tp::kDownload, tp::kSubXub, state, run);
    set(id, key::kSourceType, source);
    storeItem(id, 6303801, 0);
    yra::YraParamTransaction t(id);
    ASSERT_EQ(t.open(), 0);
    t.set(key::package(0, key::kPackageDestination), "/update/ZUKUPDATE.XUB");
    ASSERT_EQ(t.commit(), 0);
  };
  // Many copies of one network update, registered after the first, in folders made first.
  std::vector<int> copies;
  // A hundred folders with high ids made before all others: a restore that followed creation or
  // listing order would be likely to meet one of them first.
  for (int id = 0x200; id < 0x200 + 100; ++id) {
    xub(id, 0, 1, 0);
    copies.push_back(id);
  }
  xub(0x52, 0, 2, 2);  // cut while running
  xub(0x53, 0, 0, 2);
  set(0x53, key::kResult, -3);  // stopped with an error
  xub(0x55, 1, 0, 7);  // a disc update, ready
  xub(0x54, 2, 0, 7);  // a storage update, ready
  xub(0x50, 0, 3, 3);  // finished
  xub(0x56, 0, 3, 3);  // finished
  // Registered last but with the lowest id among the unfinished network updates, so it is the one
  // to return, ahead of 0x52, 0x53 and the copies. For the other source 0x54 wins over 0x55,
  // although it too was registered second.
  xub(0x51, 0, 1, 0);
  std::map<int, std::map<std::string, std::string>> before;
  std::vector<int> refused = {0x52, 0x53, 0x55};
  refused.insert(refused.end(), copies.begin(), copies.end());
  for (int id : refused) before[id] = snapshot(root.local(folder(id)));

  const std::string log = captured([] { ASSERT_EQ(YraTaskManager::initialize(false), 0); });
  std::vector<int32_t> ids;
  YraTaskManager::getInstance()->downloadExecutor().ForEach([&](YraTask* t) { ids.push_back(t->getTaskId()); });
  // The executor is expected to list them by rising id, whatever the order of registration: both
  // finished updates and one unfinished update for each source.
  EXPECT_EQ(ids, (std::vector<int32_t>{0x50, 0x51, 0x54, 0x56})) << log;
  std::vector<std::string> lines;
  for (int id : refused) {
    char line[160];
    // Every line also names the task that took the place: 0x54 for the refused disc update and
    // 0x51 for the network ones.
    std::snprintf(line, sizeof line,
                  "[ZOVI] task folder %08x not restored: an unfinished system update from %s is restored already "
                  "(task %08x)",
                  id, id == 0x55 ? "a disc or storage" : "the network", id == 0x55 ? 0x54 : 0x51);
    lines.push_back(line);
    EXPECT_EQ(snapshot(root.local(folder(id))), before[id]) << id;
  }
  std::sort(lines.begin(), lines.end());
  // Only the expected list is sorted. The log is taken as it was written, so the refusals
  // themselves must come in rising order of their ids.
  EXPECT_EQ(linesStarting(log, "[ZOVI] task folder "), lines) << log;
}

TEST_F(Manager, QueriesPagesAndCounts) {
  const char* owned = "UP0001-ABCD12345_00-0123456789ABCDEF";  // registerTask's content id
  zovi_test::registerTask(0x90, tp::kDownload, tp::kSubGame, tp::kWaiting);
  zovi_test::registerTask(0x91, tp::kDownload, tp::kSubGameAc, tp::kStopped, tp::kRunDownloading);
  set(0x91, key::kResult, -3);
  zovi_test::registerTask(0x92, tp::kDownload, tp::kSubGamePatch, tp::kWaiting);
  set(0x92, key::kHidden, 1);
  zovi_test::registerTask(0x93, tp::kTrovex, tp::kSubGame, tp::kWaiting);
  set(0x93, key::kTrovexKind, yra::trovex_kind::kDownload);
  zovi_test::registerTask(0x94, tp::kDownload, tp::kSubXub, tp::kWaiting, tp::kRunDownloading);
  zovi_test::registerTask(0x95, tp::kUpload, tp::kSubSavedata, tp::kWaiting);
  zovi_test::registerTask(0x96, tp::kUpload, tp::kSubCrashReport, tp::kWaiting);
  set(0x96, key::kHidden, 1);
  zovi_test::registerTask(0x97, tp::kUpload, tp::kSubMediaAlbum, tp::kFinished);
  ASSERT_EQ(YraTaskManager::initialize(false), 0);

  // One query with its arguments, its code and the ids of the rows in order. Order 0 lists the
  // downloads by id with the progressive install 0x93 after them, and order 1 is the exact
  // reverse. An order of 7 behaves like 0.
  struct Page {
    bool upload;
    // Filter 1 leaves out the hidden tasks, 0x92 and 0x96. Filter 3 does so for uploads but not
    // for downloads, and filter 2 hides nothing among the uploads. The offset counts what is left
    // after filtering: with filter 1, offset 1 in the uploads is 0x97, because 0x96 no longer
    // takes a place. An offset past the end gives no rows and no error.
    uint32_t offset, count, sub, order, filter;
    int32_t code;
    std::vector<int> ids;
  } pages[] = {
      {false, 0, 128, 0, 0, 0, 0, {0x90, 0x91, 0x92, 0x94, 0x93}},
      {false, 0, 128, 0, 1, 0, 0, {0x93, 0x94, 0x92, 0x91, 0x90}},
      {false, 0, 128, 0, 7, 0, 0, {0x90, 0x91, 0x92, 0x94, 0x93}},
      {false, 0, 128, 0, 0, 1, 0, {0x90, 0x91, 0x94, 0x93}},
      {false, 0, 128, 0, 0, 3, 0, {0x90, 0x91, 0x92, 0x94, 0x93}},
      {false, 1, 2, 0, 0, 0, 0, {0x91, 0x92}},
      {false, 0, 128, 7, 0, 0, 0, {0x91}},
      {false, 0, 128, 6, 0, 0, 0, {0x90, 0x93}},
      {false, 1, 128, 6, 0, 0, 0, {0x93}},
      {false, 0, 0, 0, 0, 0, 0, {}},
      {false, 9, 128, 0, 0, 0, 0, {}},
      {false, 0, 128, 13, 0, 0, result::kInvalidArgument, {}},
      {true, 0, 128, 0, 0, 0, 0, {0x95, 0x96, 0x97}},
      {true, 0, 128, 0, 1, 1, 0, {0x97, 0x95}},
      {true, 0, 128, 0, 0, 3, 0, {0x95, 0x97}},
      {true, 0, 128, 0, 0, 2, 0, {0x95, 0x96, 0x97}},
      {true, 1, 1, 0, 0, 1, 0, {0x97}},
      {true, 0, 128, 11, 0, 0, 0, {0x96}},
      {true, 0, 128, 2, 0, 0, result::kInvalidArgument, {}},
      {true, 0, 128, 5, 0, 0, result::kInvalidArgument, {}},
      {true, 0, 128, 12, 0, 0, result::kInvalidArgument, {}},
  };
  for (const Page& p : pages) {
    // The rows are filled with -7 and written with 99, values no query gives. The first row after
    // the result must still be -7, which shows that nothing is written beyond the reported number.
    std::vector<TejZoviQueryTaskResult> rows(128, TejZoviQueryTaskResult{-7, 0});
    uint32_t written = 99;
    const int32_t r = p.upload ? YraTaskManager::query_upload_task(p.offset, p.count, rows.data(), written, p.sub,
                                                                    p.order, p.filter)
                               : YraTaskManager::query_download_task(p.offset, p.count, rows.data(), written, p.sub,
                                                                      p.order, p.filter);
    const std::string what = (p.upload ? "up " : "down ") + std::to_string(p.offset) + "/" + std::to_string(p.count) +
                             " sub " + std::to_string(p.sub) + " order " + std::to_string(p.order) + " filter " +
                             std::to_string(p.filter);
    EXPECT_EQ(r, p.code) << what;
    // An ASSERT and not an EXPECT, because the following lines read as many rows as the expected
    // list is long.
    ASSERT_EQ(written, p.ids.size()) << what;
    for (size_t i = 0; i < p.ids.size(); ++i) EXPECT_EQ(rows[i].taskId, p.ids[i]) << what << " row " << i;
    EXPECT_EQ(rows[p.ids.size()].taskId, -7) << what;
  }
  // Bit 26 of a row: set for the failed stop only, and follows the task's state.
  YraTaskManager* m = YraTaskManager::getInstance();
  std::vector<TejZoviQueryTaskResult> rows(8);
  uint32_t written = 0;
  // The first two rows are 0x90, waiting, and 0x91, stopped with the stored result -3. After 0x91
  // is set to waiting the query with offset 1 returns it alone, and the mark is gone although the
  // test has not touched the stored result.
  ASSERT_EQ(YraTaskManager::query_download_task(0, 2, rows.data(), written, 0, 0, 0), 0);
  EXPECT_FALSE(tp::resultNegative(rows[0].param));
  EXPECT_TRUE(tp::resultNegative(rows[1].param));
  YraTask* failed = nullptr;
  ASSERT_TRUE(m->findTask(0x91, failed));
  ASSERT_EQ(failed->setState(tp::kWaiting), 0);
  ASSERT_EQ(YraTaskManager::query_download_task(1, 1, rows.data(), written, 0, 0, 0), 0);
  EXPECT_FALSE(tp::resultNegative(rows[0].param));

  // Find by content id and subtype; progress by content id.
  struct Find {
    // The codes come in the order of the checks: a subtype out of range is refused as an argument,
    // a malformed content id gives the same codes as Assign does in ContentIdTable, and only a
    // proper pair that matches no task is "not found". id keeps its -1 in all those cases.
    const char* content;
    uint32_t sub;
    int32_t code;
    int32_t id;
  } finds[] = {
      {owned, 6, 0, 0x90},  {owned, 8, 0, 0x92},  {owned, 5, result::kTaskNotFound, -1},
      {owned, 13, result::kInvalidArgument, -1}, {"short", 6, result::kInternal, -1},
      {"UP0001-abcd12345_00-0123456789ABCDEF", 6, result::kBadContentId, -1},
      {kContent, 6, result::kTaskNotFound, -1},
  };
  for (const Find& f : finds) {
    int32_t id = -1;
    EXPECT_EQ(YraTaskManager::query_download_task(f.content, f.sub, id), f.code) << f.content << " " << f.sub;
    EXPECT_EQ(id, f.id) << f.content << " " << f.sub;
  }
  TejZoviTaskProgress progress{};
  EXPECT_EQ(YraTaskManager::get_progress_by_content_id(owned, progress), 0);
  EXPECT_EQ(progress.itemNumber, 1u);
  // Unlike the query above, the progress call does not report what is wrong with a malformed id:
  // it answers "not found" as for an id nobody uses.
  EXPECT_EQ(YraTaskManager::get_progress_by_content_id("short", progress), result::kTaskNotFound);
  EXPECT_EQ(YraTaskManager::get_progress(0x99, progress), result::kTaskNotFound);
  EXPECT_EQ(YraTaskManager::get_upload_progress(0x95, progress), 0);

  // Information values: kinds, indexes and the lookup order.
  long long value = -1;
  // Value 6 does not belong to a task: it is answered although the task is unknown and the index
  // is 7. The table below shows the rules for the values that do need a task.
  EXPECT_EQ(YraTaskManager::get_task_info_value_int(0x999, 6, value, 7), 0);
  EXPECT_GE(value, 0);
  // The value id is checked before the task is looked up, so 17 is an invalid argument even for
  // the unknown 0x999, while the valid 3 gives "not found" there. Value 3 has only index 0. Value
  // 12 takes an index from 0 to 31: 32 is refused, and 31 is accepted but has no key in the store.
  struct Value {
    int32_t task, id;
    uint32_t index;
    int32_t code;
  } values[] = {
      {0x90, 17, 0, result::kInvalidArgument}, {0x999, 17, 0, result::kInvalidArgument},
      {0x90, 0, 0, result::kInvalidArgument},  {0x999, 3, 0, result::kTaskNotFound},
      {0x90, 3, 1, result::kInvalidArgument},  {0x90, 12, 32, result::kInvalidArgument},
      {0x90, 12, 31, result::kParamKeyAbsent}, {0x90, 7, 0, result::kParamKeyAbsent},
  };
  for (const Value& v : values) {
    EXPECT_EQ(YraTaskManager::get_task_info_value_int(v.task, v.id, value, v.index), v.code) << v.id << "/" << v.index;
  }
  yrastring text = "kept";
  EXPECT_EQ(YraTaskManager::get_task_info_value_string(0x999, 3, text, 0), result::kTaskNotFound);
  EXPECT_EQ(YraTaskManager::get_task_info_value_string(0x90, 3, text, 0), result::kInvalidArgument);
  EXPECT_EQ(YraTaskManager::get_task_info_value_string(0x90, 10, text, 32), result::kInvalidArgument);
  // A key that is present but empty counts as success and still leaves the caller's string alone,
  // as the next two lines show. A caller that wants to notice an empty value must clear its string
  // first.
  ASSERT_EQ(yra::YraParamTransaction::set(0x95, key::kUploadedItemId, yrastring("")), 0);
  EXPECT_EQ(YraTaskManager::get_task_info_value_string(0x95, 1, text, 0), 0);
  EXPECT_EQ(std::string(text), "kept");
  EXPECT_EQ(YraTaskManager::get_task_info_value_string(0x90, 0, text, 0), 0);
  EXPECT_EQ(std::string(text), "ABCD12345");
  TejZoviDownloadTaskInfo info{};
  EXPECT_EQ(YraTaskManager::get_download_info(0x999, info), result::kTaskNotFound);
  TejZoviUploadTaskInfo upload{};
  EXPECT_EQ(YraTaskManager::get_upload_info(0x95, upload), 0);
  EXPECT_EQ(upload.serviceType, 1);

  // Counts: running tasks, and tasks that keep the console busy in standby.
  int32_t active = -1;
  uint32_t standby = 0;
  EXPECT_EQ(YraTaskManager::get_active_task_count(active), 0);
  EXPECT_EQ(active, 0);
  YraTask* game = nullptr;
  ASSERT_TRUE(m->findTask(0x90, game));
  // Set by hand because no worker is running: the count goes by the state of the tasks and follows
  // the change at once. The running task stays in the standby count below, where only the finished
  // upload 0x97 is missing.
  ASSERT_EQ(game->setState(tp::kRunning), 0);
  EXPECT_EQ(YraTaskManager::get_active_task_count(active), 0);
  EXPECT_EQ(active, 1);
  EXPECT_EQ(YraTaskManager::get_task_count_in_standby_mode(standby), 0);
  // 0x90, 0x91 (waiting again), 0x92, 0x93, 0x94 and the two waiting uploads.
  EXPECT_EQ(standby, 7u);

  // Pins nest; an unpinned task stays at 0.
  EXPECT_EQ(YraTaskManager::task_fetch_lock(0x93), 0);
  EXPECT_EQ(YraTaskManager::task_fetch_lock(0x93), 0);
  EXPECT_EQ(YraTaskManager::task_fetch_unlock(0x93), 0);
  YraTask* pinned = nullptr;
  ASSERT_TRUE(m->findTask(0x93, pinned));
  // Two locks and one unlock leave one. Of the two unlocks that follow, the second finds the count
  // at 0 already, and it must not become negative, or a later lock would fail to pin the task.
  EXPECT_EQ(pinned->fetchLockCount().load(), 1);
  EXPECT_EQ(YraTaskManager::task_fetch_unlock(0x93), 0);
  EXPECT_EQ(YraTaskManager::task_fetch_unlock(0x93), 0);
  EXPECT_EQ(pinned->fetchLockCount().load(), 0);
  EXPECT_EQ(YraTaskManager::task_fetch_lock(0x999), result::kTaskNotFound);
}

TEST_F(Manager, StartAndStopTasks) {
  zovi_test::registerTask(0xb0, tp::kDownload, tp::kSubGame, tp::kStopped, tp::kRunDone);
  zovi_test::registerTask(0xb1, tp::kDownload, tp::kSubGameAc, tp::kFinished, tp::kRunDone);
  zovi_test::registerTask(0xb2, tp::kUpload, tp::kSubSavedata, tp::kStopped);
  zovi_test::registerTask(0xb3, tp::kDownload, tp::kSubGamePatch, tp::kWaiting);
  ASSERT_EQ(YraTaskManager::initialize(false), 0);
  YraTaskManager* m = YraTaskManager::getInstance();
  // Asks the manager, so -1 stands for a task it does not know. The lambda after it reads the
  // priority from the store instead, with 0 when there is none; the two together show both memory
  // and disk.
  const auto state = [&](int id) {
    TejZoviTaskParam w = 0;
    return YraTaskManager::get_task_param(id, w) == 0 ? static_cast<int>(tp::state(w)) : -1;
  };
  const auto stored = [](int id) {
    unsigned long long v = 0;
    yra::YraParamExtraction::get(id, key::kPriority, v);
    return v;
  };
  // The steps build on each other and cannot be reordered. Each single start takes the next value
  // of the counter, even when the task is waiting already or finished and its state does not
  // change: 1, 2, 3 and 4 in the first four steps. A call for the wrong side finds no task and
  // leaves state and priority as they were.
  struct Step {
    const char* what;
    std::function<int32_t()> call;
    int32_t code;
    int id;
    int stateAfter;
    unsigned long long priority;  // stored key 108 after the step (0: not checked)
  } steps[] = {
      {"start stopped", [] { return YraTaskManager::start_download_task(0xb0); }, 0, 0xb0, 1, 1},
      {"start again", [] { return YraTaskManager::start_download_task(0xb0); }, 0, 0xb0, 1, 2},
      {"start finished", [] { return YraTaskManager::start_download_task(0xb1); }, 0, 0xb1, 3, 3},
      {"upload via either side", [] { return YraTaskManager::start_task(0xb2); }, 0, 0xb2, 1, 4},
      {"upload on the download side", [] { return YraTaskManager::start_download_task(0xb2); },
       result::kTaskNotFound, 0xb2, 1, 4},
      {"no such task", [] { return YraTaskManager::start_task(0x999); }, result::kTaskNotFound, 0x999, -1, 0},
      {"stop waiting", [] { return YraTaskManager::stop_task(0xb3); }, 0, 0xb3, 0, 0},
      {"stop stopped", [] { return YraTaskManager::stop_task(0xb3); }, 0, 0xb3, 0, 0},
      {"stop upload on the download side", [] { return YraTaskManager::stop_download_task(0xb2); },
       result::kTaskNotFound, 0xb2, 1, 0},
      {"stop upload", [] { return YraTaskManager::stop_upload_task(0xb2); }, 0, 0xb2, 0, 0},
      {"start all", [] { return YraTaskManager::start_all_task(); }, 0, 0xb3, 1, 0},
      {"stop all downloads", [] { return YraTaskManager::stop_all_download_task(); }, 0, 0xb0, 0, 0},
      {"start all uploads", [] { return YraTaskManager::start_all_upload_task(); }, 0, 0xb2, 1, 0},
      {"stop all", [] { return YraTaskManager::stop_all_task(); }, 0, 0xb2, 0, 0},
      {"start all downloads", [] { return YraTaskManager::start_all_download_task(); }, 0, 0xb0, 1, 0},
      {"stop all uploads", [] { return YraTaskManager::stop_all_upload_task(); }, 0, 0xb2, 0, 0},
  };
  for (const Step& st : steps) {
    EXPECT_EQ(st.call(), st.code) << st.what;
    EXPECT_EQ(state(st.id), st.stateAfter) << st.what;
    if (st.priority != 0) {
      EXPECT_EQ(stored(st.id), st.priority) << st.what;
    }
  }
  // The finished task has gone through the single start and all the calls for many tasks without
  // leaving its state.
  EXPECT_EQ(state(0xb1), 3);

  // A running task whose action forbids cancelling: the stop is refused, a start only
  // raises its priority.
  YraTask* t = nullptr;
  ASSERT_TRUE(m->findTask(0xb3, t));
  // There is no worker, so the test makes the task look running by itself and then forbids
  // cancelling, as an action would in a part that must not be broken off.
  ASSERT_EQ(t->setState(tp::kRunning), 0);
  t->ProhibitCancel();
  EXPECT_EQ(YraTaskManager::stop_download_task(0xb3), result::kTaskWrongState);
  // The same refusal has two codes: the call for one side says "wrong state", the call for either
  // side says "not found". Callers of stop_task cannot tell a protected task from a missing one by
  // the code.
  EXPECT_EQ(YraTaskManager::stop_task(0xb3), result::kTaskNotFound);
  EXPECT_EQ(YraTaskManager::start_task(0xb3), 0);
  EXPECT_EQ(state(0xb3), 2);
  // The last single start in the table gave 4, so 5 here also shows that the starts of many tasks
  // in between did not move the counter.
  EXPECT_EQ(stored(0xb3), 5u);
  t->AllowCancel();
  // For a running task a stop is a request: it returns 0 and marks the task as cancelled, and the
  // change of state is left to whoever runs it. Nobody does here, so the test sets the state
  // itself.
  EXPECT_EQ(YraTaskManager::stop_task(0xb3), 0);
  EXPECT_TRUE(t->isCanceled());
  ASSERT_EQ(t->setState(tp::kStopped), 0);
}

TEST_F(Manager, RemovalsFlagFoldersAndWaitOutsideTheEngineLock) {
  zovi_test::registerTask(0xc0, tp::kDownload, tp::kSubGame, tp::kWaiting);    // title ABCD12345
  zovi_test::registerTask(0xc1, tp::kDownload, tp::kSubGameAc, tp::kWaiting);  // title ABCD12345
  zovi_test::registerTask(0xc2, tp::kDownload, tp::kSubXub, tp::kWaiting);     // system update
  zovi_test::registerTask(0xc3, tp::kTrovex, tp::kSubGame, tp::kWaiting);
  set(0xc3, key::kTrovexKind, yra::trovex_kind::kDownload);
  // The title is stored explicitly for this task, since its removal below goes by title and must
  // find the key in its store.
  ASSERT_EQ(yra::YraParamTransaction::set(0xc3, key::kTitleId, yrastring("ABCD12345")), 0);
  zovi_test::registerTask(0xc4, tp::kUpload, tp::kSubSavedata, tp::kWaiting);
  set(0xc4, key::kUserId, 5);
  zovi_test::registerTask(0xc5, tp::kUpload, tp::kSubSavedata, tp::kWaiting);
  set(0xc5, key::kUserId, 6);
  zovi_test::registerTask(0xc6, tp::kUpload, tp::kSubSavedata, tp::kWaiting);  // no user key
  zovi_test::registerTask(0xc7, tp::kDownload, tp::kSubGame, tp::kWaiting);
  ASSERT_EQ(YraTaskManager::initialize(false), 0);
  const auto present = [](int id) {
    TejZoviTaskParam w = 0;
    return YraTaskManager::get_task_param(id, w) == 0;
  };
  // Looks for the same file that makes a start leave the folder out, so a removal takes effect on
  // disk by adding this one file.
  const auto flagged = [&](int id) { return fs::exists(root.local(folder(id) + "/delete")); };

  // Removing an unknown task succeeds and prints nothing, so callers need not check first whether
  // the task is still there.
  EXPECT_EQ(captured([] { EXPECT_EQ(YraTaskManager::unregister_task(0x999), 0); }), "");
  // The first field selects the kind of task, 1 downloads, 2 uploads and 3 progressive installs,
  // followed by a title and a user id that narrow it down, with null and -1 where one is not used.
  // 4 is outside that range and must be refused without a removal.
  const TejZoviUnregisterParam bad{4, nullptr, -1};
  EXPECT_EQ(YraTaskManager::unregister_all_task(&bad), result::kInvalidArgument);
  struct Removal {
    const char* what;
    TejZoviUnregisterParam param;
    std::vector<int> gone;
  } removals[] = {
      {"uploads of user 5", {2, nullptr, 5}, {0xc4}},
      {"downloads of the title", {1, "ABCD12345", -1}, {0xc0, 0xc1, 0xc7}},
      {"progressive installs of the title", {3, "ABCD12345", -1}, {0xc3}},
  };
  for (const Removal& r : removals) {
    EXPECT_EQ(YraTaskManager::unregister_all_task(&r.param), 0) << r.what;
    for (int id : r.gone) {
      EXPECT_FALSE(present(id)) << r.what << " " << std::hex << id;
      EXPECT_TRUE(flagged(id)) << r.what << " " << std::hex << id;
    }
  }
  // Survivors of the three removals: the system update, the upload of user 6 and the one without a
  // user. A task that has no user key is thus not taken for one of user 5.
  EXPECT_TRUE(present(0xc2));
  EXPECT_TRUE(present(0xc5));
  EXPECT_TRUE(present(0xc6));

  // No parameter at all means no restriction: whatever is left goes, the system update and the
  // upload without a user included.
  EXPECT_EQ(YraTaskManager::unregister_all_task(nullptr), 0);
  EXPECT_FALSE(present(0xc2));
  EXPECT_FALSE(present(0xc6));
  // Removed tasks stay on disk, flagged, and are not restored again.
  YraTaskManager::shutdown();
  ASSERT_EQ(YraTaskManager::initialize(false), 0);
  for (int id : {0xc0, 0xc2, 0xc4, 0xc6}) {
    // Which of the two record files exists depends on how often the store was committed, so either
    // one will do as proof that the data was kept.
    EXPECT_TRUE(fs::exists(root.local(folder(id) + "/d0.pdb")) || fs::exists(root.local(folder(id) + "/d1.pdb")));
    EXPECT_FALSE(present(id)) << std::hex << id;
  }
}

// A task running on a worker whose action forbids cancelling: the removal waits for it,
// but not under the engine lock.
TEST_F(Manager, RemovalOfARunningTaskWaitsOutsideTheEngineLock) {
  zovi_test::registerTask(0xd0, tp::kUpload, tp::kSubSavedata, tp::kWaiting);
  // Starts the engine and returns with the task under way on a worker, in an action that does not
  // allow a cancel. The pointer is looked up before the removal begins, because afterwards the
  // manager no longer gives it out.
  zovi_test::runUncancellable();
  YraTask* t = nullptr;
  ASSERT_TRUE(YraTaskManager::getInstance()->findTask(0xd0, t));
  TejZoviTaskParam w = 0;
  std::atomic<bool> done{false};
  // The removal blocks until the action allows it, so it needs a thread of its own. done is set
  // only after it has returned, which makes it the sign that it is still waiting.
  std::thread remover([&] {
    YraTaskManager::unregister_task(0xd0);
    done = true;
  });
  while (YraTaskManager::get_task_param(0xd0, w) == 0) yra::YraUT::sleep(1);
  // Reached once the lookup fails, that is when the task has already left the manager while the
  // removal is still waiting. If the wait held the engine lock, this question would block as well.
  int32_t count = -1;
  EXPECT_EQ(YraTaskManager::get_active_task_count(count), 0);  // the lock is free meanwhile
  EXPECT_FALSE(done.load());
  // Ends the waiting that the other thread is in. The join must come before the file check,
  // because only then has the removal certainly finished.
  t->AllowCancel();
  remover.join();
  EXPECT_TRUE(fs::exists(root.local(folder(0xd0) + "/delete")));
}

// The tool starts the engine on a root like the service does and lists what came back.
TEST_F(Manager, ToolListsAndShowsRestoredTasks) {
  // Registered as running, so that the listing also shows the correction to waiting (state=1),
  // while the run state 2 and the progress are kept. 0x82 is marked for automatic deletion and
  // must not appear at all.
  zovi_test::registerTask(0x80, tp::kDownload, tp::kSubGame, tp::kRunning, tp::kRunDownloading);
  set(0x80, key::kUserId, 4);
  ASSERT_EQ(yra::YraParamTransaction::set(0x80, key::kContentTitle, yrastring("My Game")), 0);
  set64(0x80, key::kTotalSize, 1000);
  set64(0x80, key::kTransferred, 250);
  zovi_test::registerTask(0x81, tp::kUpload, tp::kSubSavedata, tp::kWaiting);
  zovi_test::registerTask(0x82, tp::kDownload, tp::kSubGame, tp::kWaiting);
  set(0x82, key::kAutoDelete, 1);
  // Stopped with the error it keeps.
  zovi_test::registerTask(0x83, tp::kDownload, tp::kSubGame, tp::kStopped);
  set(0x83, key::kResult, TEJ_KERNEL_ERROR_ENOSPC);
  // The tool runs as a process of its own on the same root, so it sees nothing but the files. No
  // manager is started in this process for the test.
  const auto run = [&](const std::string& args, int& status) {
    return zovi_test::runCommand(std::string(OXA_ZOVI_TOOL) + " " + args, status);
  };
  int status = -1;
  std::string out = run("list " + root.path(), status);
  EXPECT_EQ(status, 0);
  // The whole output is compared, so the order counts too: downloads first and uploads after them,
  // which puts 0x81 behind 0x83. The error of 0x83 is the value stored as its result.
  EXPECT_EQ(out,
            "00000080 type=1 subtype=6 state=1 run=2 progress=250/1000 error=0x0 title=My Game\n"
            "00000083 type=1 subtype=6 state=0 run=0 progress=0/0 error=0x8002001c title=\n"
            "00000081 type=2 subtype=10 state=1 run=0 progress=0/0 error=0x0 title=\n");
  // The task id is given in hexadecimal without leading zeros. A value that cannot be read is
  // printed with its code and name in its own line and does not make the command fail.
  out = run("info " + root.path() + " 80", status);
  EXPECT_EQ(status, 0);
  EXPECT_NE(out.find("int 5[0] 1000\n"), std::string::npos) << out;
  EXPECT_NE(out.find("int 6[0] 0x80990006 (NOT_SUPPORTED)\n"), std::string::npos) << out;
  EXPECT_NE(out.find("str 0[0] ABCD12345\n"), std::string::npos) << out;
  EXPECT_NE(out.find("str 15[0] UP0001-ABCD12345_00-0123456789ABCDEF\n"), std::string::npos) << out;
  out = run("info " + root.path() + " 82", status);
  // Exit status 1 says that the command ran and the engine refused, here because 0x82 was not
  // restored. An unknown command gives 2 further down.
  EXPECT_EQ(status, 1);
  EXPECT_EQ(out, "0x80990019 (TASK_NOT_FOUND)\n");
  run("bogus", status);
  EXPECT_EQ(status, 2);
}

// ---- engine start-up and shutdown ----

class EngineStart : public Manager {
 protected:
  void TearDown() override {
    // What the engine start set up is ended first; the base class then shuts down a manager that
    // may be left and clears the maker. Manager has no SetUp of its own, so the override below
    // does not hide one.
    zovi_test::endEngineStart();
    Manager::TearDown();
  }
  void SetUp() override { zovi_test::startNet(); }
};

// The engine's start starts no worker, with the actions in place or not: restored tasks
// stay queued with their states and no action is made.
TEST_F(EngineStart, TasksStayQueuedWithoutStartup) {
  const TejZoviInitParam param{0, 0};
  // The fake actions are in place before the start on purpose: had a worker been running, it would
  // have had everything to take the task, and made would no longer be 0.
  zovi_test::installFakeActions();
  zovi_test::registerTask(0x60, tp::kDownload, tp::kSubGame, tp::kRunning, tp::kRunDownloading);
  // A start without parameters is refused before a manager is created, so the proper start right
  // after it works.
  EXPECT_EQ(tejZoviInit(nullptr), result::kInvalidArgument);
  EXPECT_FALSE(YraTaskManager::is_initialized());
  ASSERT_EQ(tejZoviInit(&param), 0);
  EXPECT_EQ(tejZoviInit(&param), result::kAlreadyInitialized);
  TejZoviTaskParam w = 0;
  ASSERT_TRUE(queued(0x60, w));
  EXPECT_EQ(tp::state(w), 1u);
  EXPECT_FALSE(YraTaskManager::getInstance()->downloadExecutor().IsStarted());
  EXPECT_FALSE(YraTaskManager::getInstance()->uploadExecutor().IsStarted());
  EXPECT_EQ(zovi_test::fakeActions().made.load(), 0);
  // The history manager holds one slot beside the manager's own: 14 are left.
  Heard h[15];
  // Together with the two slots already taken, fourteen listeners fill all 16, and the fifteenth
  // is refused.
  for (int i = 0; i < 14; ++i) ASSERT_EQ(YraTaskManager::register_listener(&Heard::cb, &h[i]), 0) << i;
  EXPECT_EQ(captured([&] { EXPECT_EQ(YraTaskManager::register_listener(&Heard::cb, &h[14]), result::kInternal); }),
            "[ZOVI] ERROR [1016][44]\n");
  // The recorders are local to the test and gone before TearDown shuts the manager down, so they
  // are taken out of the list while they still exist.
  for (int i = 0; i < 14; ++i) YraTaskManager::unregister_listener(&Heard::cb, &h[i]);
}

// Receives the end of a truncation, which may arrive on another thread; hence the atomics. The
// result is stored before the count goes up, so a reader that sees the count can read the result.
// It starts at 1, which none of the cases expects.
struct Truncated {
  std::atomic<int> calls{0};
  std::atomic<int32_t> result{1};
  static void cb(int32_t r, void* user) {
    auto* t = static_cast<Truncated*>(user);
    t->result.store(r);
    ++t->calls;
  }
  bool wait() {
    // Waits for a bounded number of rounds, so a callback that never comes fails the test and does
    // not hang it. More than one call fails as well.
    for (int i = 0; i < 20000 && calls.load() == 0; ++i) yra::YraUT::sleep(1);
    return calls.load() == 1;
  }
};

TEST_F(EngineStart, FunctionInterfaceChecksAndCopies) {
  const char* owned = "UP0001-ABCD12345_00-0123456789ABCDEF";
  TejZoviFsUtilHandle* handle = nullptr;
  // Has a path, a size and a callback, so "not initialized" can only come from the missing engine.
  // The same structure is used again later with a null handle.
  const TejZoviFsUtilTruncateParam early{"/user/zovi/x", 1, &Truncated::cb, nullptr};
  EXPECT_EQ(tejZoviFsUtilTruncate(&early, &handle), result::kNotInitialized);
  int32_t n = 0;
  EXPECT_EQ(tejZoviGetActiveTaskCount(&n), result::kNotInitialized);

  zovi_test::registerTask(0xa0, tp::kDownload, tp::kSubGamePatch, tp::kWaiting);
  ASSERT_EQ(yra::YraParamTransaction::set(0xa0, key::kPatchVersion, yrastring("01.02")), 0);
  ASSERT_EQ(yra::YraParamTransaction::set(0xa0, key::package(0, key::kPackageSource), yrastring("http://cdn/p.pkg")), 0);
  zovi_test::registerTask(0xa1, tp::kDownload, tp::kSubGame, tp::kWaiting);
  const TejZoviInitParam param{0, 0};
  ASSERT_EQ(tejZoviInit(&param), 0);

  // Argument checks come first; outputs are written only on success.
  TejZoviQueryTaskResult rows[129];
  uint32_t found = 77;
  EXPECT_EQ(tejZoviGetActiveTaskCount(nullptr), result::kInvalidArgument);
  EXPECT_EQ(tejZoviDownloadQueryTask(0, 129, 0, 0, 0, &found, rows), result::kInvalidArgument);
  EXPECT_EQ(tejZoviDownloadQueryTask(0, 128, 0, 0, 0, nullptr, rows), result::kInvalidArgument);
  EXPECT_EQ(tejZoviDownloadQueryTask(0, 128, 13, 0, 0, &found, rows), result::kInvalidArgument);
  EXPECT_EQ(found, 77u);
  // Order 1 puts the higher id first, so 0xa1 is in row 0. A count of 0 is a valid request: it
  // succeeds and writes a number of 0.
  EXPECT_EQ(tejZoviDownloadQueryTask(0, 128, 0, 1, 0, &found, rows), 0);
  ASSERT_EQ(found, 2u);
  EXPECT_EQ(rows[0].taskId, 0xa1);
  EXPECT_EQ(tejZoviDownloadQueryTask(0, 0, 0, 0, 0, &found, rows), 0);
  EXPECT_EQ(found, 0u);
  int32_t id = -1;
  // The output pointer is null in both calls, and the codes differ: subtype 6 is turned down as
  // not supported before the pointer is looked at, while for subtype 8 the null pointer is the
  // error.
  EXPECT_EQ(tejZoviDownloadFindTaskByContentId(owned, 6, nullptr), result::kNotSupported);
  EXPECT_EQ(tejZoviDownloadFindTaskByContentId(owned, 8, nullptr), result::kInvalidArgument);
  EXPECT_EQ(tejZoviDownloadFindTaskByContentId(nullptr, 8, &id), result::kInvalidArgument);
  EXPECT_EQ(tejZoviDownloadFindTaskByContentId(owned, 8, &id), 0);
  EXPECT_EQ(id, 0xa0);
  TejZoviTaskParam w = 5;
  EXPECT_EQ(tejZoviGetTaskParam(0x999, &w), result::kTaskNotFound);
  EXPECT_EQ(w, 5u);
  EXPECT_EQ(tejZoviGetTaskParam(0xa0, &w), 0);
  EXPECT_EQ(tp::subType(w), tp::kSubGamePatch);
  int64_t v = -1;
  // The key is valid but not in this task's store, which has its own code, and the output keeps
  // its -1. The free space asked for next belongs to no task, so an unknown id does no harm there.
  EXPECT_EQ(tejZoviGetTaskInfoValueInt(0xa0, info::kItemCount, &v), result::kParamKeyAbsent);
  EXPECT_EQ(v, -1);
  EXPECT_EQ(tejZoviGetTaskInfoValueIntIndex(0x999, 0, info::kFreeSpace, &v), 0);
  EXPECT_GE(v, 0);
  int32_t user = 9;
  EXPECT_EQ(tejZoviGetTaskUserId(0xa0, &user), 0);
  EXPECT_EQ(tejZoviRequestTaskLock(0xa0), 0);
  EXPECT_EQ(tejZoviRequestTaskUnlock(0xa0), 0);
  EXPECT_EQ(tejZoviNotifyEvent(tp::kNoticeIgnored, 0x999, 0), 0);
  uint32_t standby = 0;
  EXPECT_EQ(tejZoviGetTaskCountInStandbyMode(&standby), 0);
  EXPECT_EQ(standby, 2u);
  TejZoviTaskProgress progress{};
  EXPECT_EQ(tejZoviGetTaskProgress(0xa1, nullptr), result::kInvalidArgument);
  EXPECT_EQ(tejZoviDownloadGetProgress(0xa1, &progress), 0);
  EXPECT_EQ(tejZoviGetTaskProgressByContentId(nullptr, &progress), result::kInvalidArgument);
  // The variable has the name of the namespace alias. The info:: names below still work because a
  // name before :: is looked up among namespaces and types only, and variables are passed over.
  TejZoviDownloadTaskInfo info{};
  EXPECT_EQ(tejZoviDownloadGetTaskInfo(0xa1, nullptr), result::kInvalidArgument);
  EXPECT_EQ(tejZoviDownloadGetTaskInfo(0xa1, &info), 0);
  EXPECT_EQ(tejZoviDownloadRegisterEventCallback(nullptr, nullptr), result::kInvalidArgument);

  // Text values: as many characters as the buffer holds, no NUL after them; written
  // tells how many.
  struct Text {
    int32_t valueId;
    uint32_t index, size;
    const char* text;
  } texts[] = {{info::kPatchVersion, 0, 6, "01.02"}, {info::kPatchVersion, 0, 5, "01.02"},
               {info::kPatchVersion, 0, 3, "01."},   {info::kPatchVersion, 0, 1, "0"},
               {info::kContentId, 0, 64, owned},     {info::kItemSource, 0, 9, "http://cd"}};
  for (const Text& t : texts) {
    // One byte larger than the largest size passed, 64, and filled with Z. The byte after the text
    // must still be Z, which proves that no terminator was added; the caller has to build its
    // string from the length.
    char buffer[65];
    std::memset(buffer, 'Z', sizeof(buffer));
    uint32_t written = 99;
    EXPECT_EQ(tejZoviGetTaskInfoValueStringIndex(0xa0, t.index, t.valueId, buffer, t.size, &written), 0);
    const size_t n = std::strlen(t.text);
    EXPECT_EQ(written, n) << t.text;
    EXPECT_EQ(std::string(buffer, n), t.text);
    EXPECT_EQ(buffer[n], 'Z') << t.text;
  }
  char buffer[8] = "keep";
  uint32_t written = 99;
  // A size of 0, a null buffer and an unknown task all leave both outputs alone, so "keep" and 99
  // are still there after the three calls.
  EXPECT_EQ(tejZoviGetTaskInfoValueString(0xa0, info::kPatchVersion, buffer, 0, &written), result::kInvalidArgument);
  EXPECT_EQ(tejZoviGetTaskInfoValueString(0xa0, info::kPatchVersion, nullptr, 8, &written), result::kInvalidArgument);
  EXPECT_EQ(tejZoviGetTaskInfoValueString(0x999, info::kPatchVersion, buffer, 8, &written), result::kTaskNotFound);
  EXPECT_STREQ(buffer, "keep");
  EXPECT_EQ(written, 99u);

  // Truncation: the open empties the file before the job weighs the whole length
  // against the room. Any file the caller names is truncated, inside the engine's
  // folders or not.
  EXPECT_EQ(tejZoviFsUtilTruncate(nullptr, &handle), result::kInvalidArgument);
  const TejZoviFsUtilTruncateParam noPath{nullptr, 1, &Truncated::cb, nullptr};
  EXPECT_EQ(tejZoviFsUtilTruncate(&noPath, &handle), result::kInvalidArgument);
  EXPECT_EQ(tejZoviFsUtilTruncate(&early, nullptr), result::kInvalidArgument);
  root.write("/user/app/ABCD12345/app.pkg", "12345");
  // Simulates the room on the disk: the engine accepts 100 bytes and refuses 200, so the
  // 1000000000 is kept back as a reserve and only what lies above it may be used.
  host::dio::setFreeSpace(1000000000ull + 100);
  root.write("/user/other/notes.txt", "abc");
  // The cases run in order on shared files. After the refused 200 bytes app.pkg is already empty,
  // its old "12345" being gone, and the last case enlarges that empty file to 100 zero bytes.
  struct TruncateCase {
    const char* path;
    uint64_t size;
    int32_t result;
    std::string after;
    bool cancelWhenDone;  // a cancel after the end neither fails nor calls again
  };
  const TruncateCase truncations[] = {
      {"/user/other/notes.txt", 7, 0, std::string(7, '\0'), false},
      {"/user/app/ABCD12345/app.pkg", 200, result::kNoFreeSpace, "", false},
      {"/user/app/ABCD12345/app.pkg", 100, 0, std::string(100, '\0'), true},
  };
  for (const TruncateCase& c : truncations) {
    SCOPED_TRACE(std::string(c.path) + " to " + std::to_string(c.size));
    // The job keeps a pointer to this object, so the round must wait for the callback and close
    // the handle before the object goes out of scope.
    Truncated t;
    const TejZoviFsUtilTruncateParam param{c.path, c.size, &Truncated::cb, &t};
    ASSERT_EQ(tejZoviFsUtilTruncate(&param, &handle), 0);
    ASSERT_TRUE(t.wait());
    EXPECT_EQ(t.result.load(), c.result);
    EXPECT_EQ(root.read(c.path), c.after);
    if (c.cancelWhenDone) {
      EXPECT_EQ(tejZoviFsUtilCancel(handle), 0);
      EXPECT_EQ(t.calls.load(), 1);
    }
    EXPECT_EQ(tejZoviFsUtilClose(handle), 0);
  }
  // The simulated room belongs to the process and would otherwise stay in force for the tests
  // after this one. Cancel and close accept a null handle.
  host::dio::clearFreeSpace();
  EXPECT_EQ(tejZoviFsUtilCancel(nullptr), 0);
  EXPECT_EQ(tejZoviFsUtilClose(nullptr), 0);
}

// The engine's stop requests shutdown; the next start withdraws the request.
TEST_F(EngineStart, WorkersRunQueuedTasksAndTermEndsTheManager) {
  zovi_test::installFakeActions();
  zovi_test::registerTask(0x70, tp::kDownload, tp::kSubGame, tp::kRunning, tp::kRunDownloading);
  zovi_test::registerTask(0x71, tp::kDownload, tp::kSubGame, tp::kStopped, tp::kRunDone);
  const TejZoviInitParam param{0, 0};
  ASSERT_EQ(tejZoviInit(&param), 0);
  // tejZoviInit has only restored and queued the tasks; this call is what lets the workers take
  // them.
  ASSERT_EQ(YraTaskManager::startup(), 0);
  // The restored waiting task is fetched and run by a worker; the stopped one stays.
  for (int i = 0; i < 20000 && storedState(0x70) != 3; ++i) yra::YraUT::sleep(1);
  // The loop polls the store, so the state seen here has been committed to disk. A single action
  // was made: the stopped 0x71 was not picked up although it lay in the same queue.
  EXPECT_EQ(storedState(0x70), 3);
  EXPECT_EQ(storedState(0x71), 0);
  EXPECT_EQ(zovi_test::fakeActions().made.load(), 1);

  // The worker may still report the finished run while the abort prints.
  std::string log = captured([] { EXPECT_EQ(tejZoviAbortAllTask(), 0); });
  // The opening line must be the very first text, whereas the closing line may be followed by one
  // from a worker and is only searched for.
  EXPECT_EQ(log.rfind("[TejZovi] Nas Abort\n", 0), 0u) << log;
  EXPECT_NE(log.find("[TejZovi]Nas Aborted\n"), std::string::npos) << log;
  log = captured([] { EXPECT_EQ(tejZoviTerm(), 0); });
  EXPECT_NE(log.find("[TejZovi] Nas Term\n"), std::string::npos) << log;
  // "[TejZovi] Nas Terminated" and its line end are 25 characters, so a distance of 25 from the
  // end of the log means that this is the last thing printed.
  EXPECT_EQ(log.size() - log.rfind("[TejZovi] Nas Terminated\n"), 25u) << log;
  EXPECT_FALSE(YraTaskManager::is_initialized());
  EXPECT_EQ(YraTaskManager::getInstance(), nullptr);
  // A second call still prints its opening line before it notices that there is no engine; the
  // closing line is missing. The same holds for the abort.
  log = captured([] { EXPECT_EQ(tejZoviTerm(), result::kNotInitialized); });
  EXPECT_EQ(log, "[TejZovi] Nas Term\n");
  log = captured([] { EXPECT_EQ(tejZoviAbortAllTask(), result::kNotInitialized); });
  EXPECT_EQ(log, "[TejZovi] Nas Abort\n");
  // The heap is gone with the engine; the rest of the process gets a fresh one.
  yra::YraHeap::init(yra::YraHeap::kDefaultSize, yra::YraHeap::kName);
  yra::YraParamBase::init();
}

// What the engine tests below share: fake actions whose main step is steered per task,
// and a listener that records the task events, each waited for by a condition.
class EngineRun : public EngineStart {
 protected:
  using Main = std::function<int(yra::YraAct&)>;

  void TearDown() override {
    // The order matters. Faults are cleared so that the shutdown can store again, the listener
    // goes while this object is still whole, and held main steps are released, since the shutdown
    // would otherwise wait for a worker that waits for the test. The clock goes back to real time
    // last, when the engine has ended.
    host::fault::clear();
    if (listening_) YraTaskManager::unregister_listener(&EngineRun::onEvent, this);
    release();
    EngineStart::TearDown();
    host::clock::setManual(false);
  }
  // The engine starts (no workers run), the listener comes in, and only then the
  // actions and the workers, after beforeWorkers: no event is missed.
  void start(const std::function<void()>& beforeWorkers = {}) {
    // The main function and keepRequeue_ are handed to the fake actions before startup, so no
    // worker can read them while they change. A test that wants another keepRequeue_ has to set it
    // before calling start.
    const TejZoviInitParam param{0, 0};
    ASSERT_EQ(tejZoviInit(&param), 0);
    ASSERT_EQ(YraTaskManager::register_listener(&EngineRun::onEvent, this), 0);
    listening_ = true;
    zovi_test::installFakeActions();
    zovi_test::fakeActions().keepRequeue = keepRequeue_;
    // The step is copied under the lock and run without it, because the steps lock mutex_
    // themselves and would block on it here. A task that was not steered gets an empty function
    // from the map and simply succeeds with 0.
    zovi_test::fakeActions().main = [this](yra::YraAct& act) {
      Main main;
      {
        std::lock_guard<std::mutex> hold(mutex_);
        main = mains_[act.task().getTaskId()];
      }
      return main ? main(act) : 0;
    };
    if (beforeWorkers) beforeWorkers();
    ASSERT_EQ(YraTaskManager::startup(), 0);
  }
  void steer(int32_t taskId, Main main) {
    // Workers look the map up at any time once they run, so it is changed under the lock. Steering
    // before start makes sure the first run already uses the given step.
    std::lock_guard<std::mutex> hold(mutex_);
    mains_[taskId] = std::move(main);
  }
  // A main step that says it began and then waits until released.
  Main held(int result) {
    return [this, result](yra::YraAct&) {
      // The test sees entered_ go up and then knows that the worker is inside the action. The wait
      // gives the mutex back while it sleeps, so the test and the listener can go on. It has no
      // time limit of its own; release, called at the latest in TearDown, ends it.
      std::unique_lock<std::mutex> hold(mutex_);
      ++entered_;
      changed_.notify_all();
      changed_.wait(hold, [this] { return released_; });
      return result;
    };
  }
  void release() {
    // The flag is not set back within a test, so a held step that starts later passes through
    // without waiting.
    std::lock_guard<std::mutex> hold(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  // Waits (bounded, so that a lost event fails instead of hanging) until done holds.
  bool until(const std::function<bool()>& done) {
    // done is called with mutex_ held. It may read the recorded events and counters directly but
    // must not lock the mutex itself. It is checked again only on a notification and at the
    // timeout, so whoever changes what it looks at has to notify.
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, std::chrono::seconds(30), done);
  }
  static int32_t onEvent(TejZoviTaskEventMsg msg, const TejZoviTaskEventParam* p, void* user) {
    // Runs on the thread that broadcasts, often a worker. The event is copied, because the
    // parameter is only lent for the call. The hook is called after the lock is dropped, since a
    // hook may itself lock mutex_ or wait on changed_.
    EngineRun& self = *static_cast<EngineRun*>(user);
    std::function<void(TejZoviTaskEventMsg, const TejZoviTaskEventParam&)> hook;
    {
      std::lock_guard<std::mutex> hold(self.mutex_);
      self.events_.emplace_back(msg, *p);
      self.changed_.notify_all();
      hook = self.hook_;
    }
    if (hook) hook(msg, *p);
    return 0;
  }
  bool heard(int32_t taskId, uint32_t state, bool failed) const {
    // Searches the whole history of events, so it says that the task once reported this state, not
    // that it is in it now. It does not lock: callers use it inside until, which holds the mutex.
    for (const auto& [msg, p] : events_) {
      if (msg == kTejZoviTaskEventChanged && p.taskId == taskId && tp::state(p.param) == state &&
          tp::resultNegative(p.param) == failed) {
        return true;
      }
    }
    return false;
  }

  // Guards the fields below that workers and the test share. changed_ serves all kinds of waiting
  // at once, which is why each change notifies all waiters and each waiter checks its own
  // condition.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<int32_t, Main> mains_;
  std::vector<std::pair<TejZoviTaskEventMsg, TejZoviTaskEventParam>> events_;
  // Runs inside the broadcast of an event. Tests set it before start and clear it again when it
  // refers to their local variables.
  std::function<void(TejZoviTaskEventMsg, const TejZoviTaskEventParam&)> hook_;
  int entered_ = 0;
  bool released_ = false;
  // Stays false when the engine did not start, so TearDown does not ask for the removal of a
  // listener that was never added.
  bool listening_ = false;
  bool keepRequeue_ = true;  // false: a failing action clears its re-queue flag
};

// A worker whose task stops with an error while a locked operation of the manager runs:
// the transfer history asks for the task's user id inside the event, which holds the
// broadcaster's lock, without the engine lock; the locked operation then broadcasts
// (engine lock first, broadcaster second) and both go on. The failure is recorded with
// the task's user.
TEST_F(EngineRun, HistoryOfAFailureWhileALockedOperationRuns) {
  // Makes the fake action give up its re-queue flag when it fails, so the task ends stopped with
  // an error, which is the event this test waits for, and does not go back to waiting.
  keepRequeue_ = false;
  zovi_test::registerTask(0x90, tp::kDownload, tp::kSubGame, tp::kWaiting, tp::kRunDownloading);
  set(0x90, key::kUserId, 7);
  zovi_test::registerTask(0x91, tp::kDownload, tp::kSubGame, tp::kStopped);
  steer(0x90, held(result::kInternal));
  start();
  // From here on the worker is known to sit in its main step. Only then is the engine lock taken,
  // so the failure is certain to be reported while this thread holds it.
  ASSERT_TRUE(until([this] { return entered_ == 1; }));
  YraTaskManager::engineLock().Lock();
  release();
  const bool recorded = until([this] { return heard(0x90, tp::kStopped, true); });
  // Only when the event got through: else the worker waits for the engine lock inside
  // the broadcast and this start would wait for the broadcaster's lock for ever.
  if (recorded) {
    // Called by the thread that already holds the engine lock, which brings about the order the
    // test is after: engine lock first and then, through the event of the start, the broadcaster's
    // lock.
    EXPECT_EQ(YraTaskManager::start_task(0x91), 0);
  }
  // Given back before the ASSERT, which would leave the test on a failure with the lock still held
  // and block the worker and the shutdown in TearDown.
  YraTaskManager::engineLock().Unlock();
  ASSERT_TRUE(recorded);
  yra::yravector<yra::YraHistoryParamBase::History> records;
  // Read from the history folder on disk. The failure just caused is the latest record, and user 7
  // in it shows that the history got the id from the task while the event was being handled.
  ASSERT_EQ(yra::YraHistory(yra::kYraHistoryDownloadDir).get(records), 0);
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back().taskId, 0x90);
  EXPECT_EQ(records.back().userId, 7);
  EXPECT_EQ(records.back().type, static_cast<uint32_t>(yra::kNotifyErrorDownload));
}

// A worker marks its task running without the executor's lock: a listener of that
// event waits for an operation that needs the executor (the busy-queue question) and
// does not wait for ever.
TEST_F(EngineRun, RunningStateIsHeardOutsideTheExecutorLock) {
  zovi_test::registerTask(0x92, tp::kDownload, tp::kSubGame, tp::kWaiting);
  steer(0x92, held(0));
  // 1 means "not answered yet"; the expected answer is 0, as the queue is not full. inTime keeps
  // apart an answer that came and a wait that ran out.
  std::atomic<int32_t> answer{1};
  std::atomic<bool> inTime{false};
  hook_ = [&](TejZoviTaskEventMsg msg, const TejZoviTaskEventParam& p) {
    if (msg != kTejZoviTaskEventChanged || p.taskId != 0x92 || tp::state(p.param) != tp::kRunning) return;
    // The question is asked from a second thread, because a lock held by the broadcasting thread
    // might let that same thread in again and the test would then see nothing.
    std::thread asker([&] {
      const int32_t a = YraTaskManager::is_full_bgdl_queue();
      std::lock_guard<std::mutex> hold(mutex_);
      answer = a;
      changed_.notify_all();
    });
    {
      // The wait gives mutex_ back, which the asking thread needs in order to store its answer and
      // notify. The join comes after this block, when the mutex is free again.
      std::unique_lock<std::mutex> hold(mutex_);
      inTime = changed_.wait_for(hold, std::chrono::seconds(30), [&] { return answer.load() != 1; });
    }
    asker.join();
  };
  start();
  ASSERT_TRUE(until([this] { return entered_ == 1; }));
  EXPECT_TRUE(inTime.load());
  EXPECT_EQ(answer.load(), 0);
  // The hook refers to local variables of this test, so it is removed under the lock before they
  // go out of scope; TearDown still causes events after that.
  std::lock_guard<std::mutex> hold(mutex_);
  hook_ = nullptr;
}

// A disc-copy task comes back stopped with run state 0 whatever its store says: the
// workers take the next task and leave it alone until a notification starts it.
TEST_F(EngineRun, RestoredDiscCopyComesBackStopped) {
  zovi_test::registerTask(0x40, tp::kTrovex, tp::kSubGame, tp::kRunning, tp::kRunDownloading);
  set(0x40, key::kTrovexKind, yra::trovex_kind::kBdCopy);
  zovi_test::registerTask(0x41, tp::kDownload, tp::kSubGame, tp::kWaiting);
  // The disc copy gets the higher priority on purpose. If it had come back waiting, a worker would
  // have taken it before 0x41, and the count of one action at the end would not hold.
  set64(0x40, key::kPriority, 2);
  set64(0x41, key::kPriority, 1);
  start();
  ASSERT_TRUE(until([this] { return heard(0x41, tp::kFinished, false); }));
  TejZoviTaskParam w = 0;
  ASSERT_TRUE(queued(0x40, w));
  EXPECT_EQ(tp::state(w), tp::kStopped);
  EXPECT_EQ(tp::runState(w), 0u);
  EXPECT_FALSE(YraTaskManager::getInstance()->downloadExecutor().IsActive(0x40));
  EXPECT_EQ(zovi_test::fakeActions().made.load(), 1);
}

// A task whose action fails and keeps it waiting is not taken again before its delay,
// which doubles with each failure and is logged once per change; the workers meanwhile
// wait on the driven clock.
TEST_F(EngineRun, FailuresThatKeepATaskWaitingRetryLaterEachTime) {
  // Switched before the engine starts, so the delays are measured on the driven clock from the
  // first failure on and the test does not have to wait for them in real time.
  host::clock::setManual(true);
  zovi_test::registerTask(0x95, tp::kDownload, tp::kSubGame, tp::kWaiting, tp::kRunDownloading);
  std::vector<uint64_t> starts;
  // Each attempt notes its time on the driven clock and fails. keepRequeue_ is left at true, so
  // the failure puts the task back to waiting.
  steer(0x95, [&](yra::YraAct&) {
    std::lock_guard<std::mutex> hold(mutex_);
    starts.push_back(host::clock::monotonicUs());
    changed_.notify_all();
    return static_cast<int>(result::kInternal);
  });
  // Collects the output of all threads from before the workers start, and can be searched while
  // they run, which the captured helper cannot do.
  host::OutputCapture out(STDOUT_FILENO);
  start();
  const auto line = [](uint64_t ms) { return "Task 00000095 : next attempt in " + std::to_string(ms) + " msec\n"; };
  uint64_t delay = yra::YraTask::kFirstRetryDelayMs;
  // In round n the log must first announce the n-th delay, then attempt n + 1 may start. With a
  // first delay of d the rounds use d, 2d, 4d, 8d and 16d.
  for (size_t attempt = 1; attempt <= 5; ++attempt, delay *= 2) {
    SCOPED_TRACE(attempt);
    ASSERT_TRUE(out.waitForText(line(delay)));
    // Only this test moves the clock: it still reads the time of the failure. It moves in
    // quarters of the delay, each once a worker waits on it: the worker that failed may park
    // after a step (another worker may be the one waiting), and then counts its wait from
    // the moved clock, which the next steps cover.
    const uint64_t failedAt = host::clock::monotonicUs();
    ASSERT_TRUE(oxa::test::driveUntil(
        [&] {
          std::lock_guard<std::mutex> hold(mutex_);
          return starts.size() == attempt + 1;
        },
        delay * 1000 / 4));
    // The attempt must not have come early: its time is compared with the failure plus the whole
    // delay. The delay is in milliseconds and the clock in microseconds, hence the factor 1000.
    std::lock_guard<std::mutex> hold(mutex_);
    EXPECT_GE(starts.back(), failedAt + delay * 1000);
  }
  const std::string printed = out.contents();
  // delay has been doubled after the last round, so the loop covers exactly the five announced
  // delays. First and last match at the same place means that the line was printed once.
  for (uint64_t ms = yra::YraTask::kFirstRetryDelayMs; ms < delay; ms *= 2) {
    const std::string l = line(ms);
    EXPECT_EQ(printed.find(l), printed.rfind(l)) << l;
  }
  // Stopped, the task is held back no more: a start tries it at once. Stopped once the
  // failed attempt has ended (its worker gave the task back): a stop and start while the
  // attempt still runs would only cancel that attempt.
  ASSERT_TRUE(out.waitForText(line(delay)));
  ASSERT_TRUE(oxa::test::eventually(
      [] { return !YraTaskManager::getInstance()->downloadExecutor().IsActive(0x95); }));
  // Read without the lock, which is possible because the task is no longer active and the clock
  // stands still, so no new attempt can begin.
  const size_t before = starts.size();
  ASSERT_EQ(YraTaskManager::stop_task(0x95), 0);
  ASSERT_EQ(YraTaskManager::start_task(0x95), 0);
  // The clock is not moved any more, so this attempt can only come from the start having lifted
  // the delay.
  EXPECT_TRUE(until([&] { return starts.size() == before + 1; }));
}

// A store that cannot commit (every sync fails, as where a partition has no free inode
// left): no state of the run is stored, its stop neither. The task is not taken again at
// once, nor left running: it waits, held back as an attempt that keeps it waiting is
// (0.1 s, then twice as long each time), so that over 30 s of the driven clock it runs
// at most 9 times, each run under one disk reference; it keeps its error, in memory and
// over the stored result, and says so once.
TEST_F(EngineRun, AStopTheStoreCannotTakeHoldsTheTaskBack) {
  host::clock::setManual(true);
  zovi_test::registerTask(0x97, tp::kDownload, tp::kSubGame, tp::kWaiting, tp::kRunNone);
  std::vector<uint64_t> starts;
  steer(0x97, [&](yra::YraAct& act) {
    {
      // The lock covers only the note of the time. setRunState follows without it, because an
      // event sent from there would reach onEvent on this same thread, and that takes mutex_ too.
      std::lock_guard<std::mutex> hold(mutex_);
      starts.push_back(host::clock::monotonicUs());
    }
    // The action's first store fails, which hands the failure to the retry budget.
    return static_cast<int>(act.setRunState(tp::kRunDownloading));
  });
  zovi_test::CountingHold::install();
  host::OutputCapture out(STDOUT_FILENO);
  const uint64_t t0 = host::clock::monotonicUs();
  // Armed between the start of the engine and that of the workers: the restore could still store
  // normally, and the first sync of the run already fails.
  start([] { host::fault::arm("fsync", host::fault::kAnyCmd, 1, ENOSPC, true); });
  const std::string line =
      "Task 00000097 : the end of the run cannot be stored (error=0x8002001c): it waits, with the error 0x8002001c "
      "in its store\n";
  ASSERT_TRUE(out.waitForText(line));
  // Moves the clock in steps of 0.1 s over 30 s and not in one jump, so the workers can wake and
  // wait again in between. The line awaited before it shows that the first attempt has ended.
  ASSERT_TRUE(oxa::test::driveUntil([&] { return host::clock::monotonicUs() >= t0 + 30'000'000; }, 100'000));
  ASSERT_TRUE(oxa::test::eventually(
      [] { return !YraTaskManager::getInstance()->downloadExecutor().IsActive(0x97); }));
  {
    std::lock_guard<std::mutex> hold(mutex_);
    ASSERT_GE(starts.size(), 2u);
    // With delays of 0.1 s, 0.2 s, 0.4 s and so on, starts are possible at 0, 0.1, 0.3, 0.7, 1.5,
    // 3.1, 6.3, 12.7 and 25.5 s. These are nine; the next would come at 51.1 s, after the end of
    // the time driven here.
    EXPECT_LE(starts.size(), 9u);
    uint64_t delay = yra::YraTask::kFirstRetryDelayMs * 1000;
    for (size_t i = 1; i < starts.size(); ++i, delay *= 2) EXPECT_GE(starts[i] - starts[i - 1], delay) << i;
    EXPECT_EQ(zovi_test::CountingHold::acquires.load(), static_cast<int32_t>(starts.size()));
  }
  // Compared only when the task is no longer active, since a run still under way would hold a
  // reference it has yet to give back.
  EXPECT_EQ(zovi_test::CountingHold::releases.load(), zovi_test::CountingHold::acquires.load());
  const std::string printed = out.contents();
  EXPECT_EQ(printed.find(line), printed.rfind(line));
  TejZoviTaskParam w = 0;
  ASSERT_TRUE(queued(0x97, w));
  EXPECT_EQ(tp::state(w), tp::kWaiting);
  EXPECT_TRUE(tp::resultNegative(w));
  // The fault is lifted first, so the reads below are not affected by it. The stored state is
  // still waiting, as it was registered: no running state had been committed that a restart would
  // have to correct.
  host::fault::clear();
  int32_t stored = 0;
  ASSERT_EQ(yra::YraParamExtraction::get(0x97, key::kResult, stored), 0);
  EXPECT_EQ(stored, TEJ_KERNEL_ERROR_ENOSPC);
  EXPECT_EQ(storedState(0x97), static_cast<int32_t>(tp::kWaiting));
}

}  // namespace
