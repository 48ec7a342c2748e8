// The application database on a temporary console root: recent titles by last access,
// refused rows and timestamps, lookups, a file read once for the life of the database, and writing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "host/clock.h"
#include "host/path.h"
#include "host/temp_root.h"
#include "json/json.h"
#include "platform/rtc.h"
#include "updater/app_db.h"
#include "updater/result.h"

namespace {

using tej::Updater::Scheduler::AppDb;
using tej::Updater::Scheduler::AppDbJson;
using tej::Updater::Scheduler::AppInfo;
using tej::Updater::Scheduler::DiskHold;
namespace result = tej::Updater::result;

// Where the database lands on the partition seen as "/user".
constexpr const char* kPartitionPath = "/dev/da0x13.crypt/system/updater/oxa/appdb.json";

class MallocAllocator : public tej::Json::MemAllocator {
 public:
  void* allocate(uint32_t size, void*) override { return std::malloc(size); }
  void deallocate(void* p, void*) override { std::free(p); }
};

TejRtcTick tickOf(uint16_t y, uint16_t mo, uint16_t d, uint16_t h, uint16_t mi, uint16_t s, uint32_t us) {
  TejRtcDateTime dt{y, mo, d, h, mi, s, us};
  TejRtcTick t = 0;
  EXPECT_EQ(tejRtcGetTick(&dt, &t), 0);
  return t;
}

int holds = 0;
int32_t countAcquire(const char*) { return ++holds; }
int32_t countRelease(const char*) { return --holds; }
int32_t refuseAcquire(const char*) { return -1; }

class AppDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host::clock::setManual(true);
    // Now: 2026-06-15 12:00:00 UTC; three months back is 2026-03-15 12:00:00.
    host::clock::setRealtimeUs(int64_t(tickOf(2026, 6, 15, 12, 0, 0, 0) - TEJ_RTC_TICK_1970));
    param_.allocator = &allocator_;
    param_.fileBufferSize = 512;
    ASSERT_EQ(json_.initialize(&param_), 0);
    holds = 0;
  }
  void TearDown() override {
    json_.terminate();
    host::clock::setManual(false);
  }
  void write(const std::string& text) { ASSERT_TRUE(root_.writeFile(kPartitionPath, text)); }
  static std::string row(const std::string& id, const std::string& access, const std::string& title = "T") {
    return "{\"TITLE_ID\":\"" + id + "\",\"CONTENT_ID\":\"EP0000-" + id + "\",\"TITLE\":\"" + title +
           "\",\"APP_VER\":\"01.02\",\"LAST_ACCESS_TIME\":\"" + access + "\"}";
  }

  host::TempRoot root_;
  MallocAllocator allocator_;
  tej::Json::InitParameter param_;
  tej::Json::Initializer json_;
};

TEST_F(AppDbTest, RecentTitlesByLastAccess) {
  write("[" + row("RECENT0001", "2026-04-15 12:00:00.000") + "," +  // two months ago
        row("EDGE000001", "2026-03-15 12:00:00.000") + "," +         // exactly three months: not recent
        row("EDGE000002", "2026-03-15 12:00:00.010") + "," +         // just after the limit
        row("OLD0000001", "2025-01-01 00:00:00.000") + "," +
        row("FUTURE0001", "2026-06-16 00:00:00.000") + "," +
        row("SHORT00001", "2026-05-01 12:00:00.00") + "," +          // 22 characters
        row("LONG000001", "2026-05-01 12:00:00.0000") + "," +        // 24 characters
        row("TFORM00001", "2026-05-01T12:00:00.00") + "," +          // a 'T' but 22 characters
        row("BADDATE001", "2026-13-01 12:00:00.000") + "," +         // no 13th month
        row("GARBAGE001", "2026/05/01 12-00-00,000") + "," +
        "{\"TITLE_ID\":\"NOTIME0001\"}" + "]");
  AppDbJson db(DiskHold{countAcquire, countRelease});
  ASSERT_EQ(db.Open(), 0);
  EXPECT_EQ(holds, 0);  // the disk hold is given back
  std::vector<std::string> titles{"stale"};
  ASSERT_EQ(db.GetRecentTitle(&titles), 0);
  EXPECT_EQ(titles, (std::vector<std::string>{"RECENT0001", "EDGE000002", "FUTURE0001"}));

  // Records without a usable time can still be looked up.
  AppInfo info;
  ASSERT_EQ(db.GetAppInfo("NOTIME0001", &info), 0);
  EXPECT_STREQ(info.lastAccessTime, "");
  ASSERT_EQ(db.GetAppInfo("SHORT00001", &info), 0);
  EXPECT_STREQ(info.contentId, "EP0000-SHORT00001");
  EXPECT_STREQ(info.appVer, "01.02");
  EXPECT_EQ(db.GetAppInfo("MISSING", &info), result::kAppDbInvalid);
  EXPECT_EQ(db.GetAppInfo("RECENT0001", nullptr), result::kAppDbInvalid);
}

TEST_F(AppDbTest, RowsAndFilesRefused) {
  // Rows that are no object or carry no title id are left out; non-string members read
  // as empty; long texts are cut to their field; the first of two equal ids wins.
  write("[1, \"x\", [], {\"TITLE\":\"no id\"}, {\"TITLE_ID\":7}, {\"TITLE_ID\":\"\"}," +
        row("DUP0000001", "2026-05-01 00:00:00.000", "first") + "," +
        row("DUP0000001", "2026-05-01 00:00:00.000", "second") + "," +
        "{\"TITLE_ID\":\"NUMS000001\",\"TITLE\":5,\"APP_VER\":\"1234567890\",\"LAST_ACCESS_TIME\":null}," +
        "{\"TITLE_ID\":\"LONGID0000001234567\",\"TITLE\":\"" + std::string(300, 'x') + "\"}]");
  AppDbJson db;
  ASSERT_EQ(db.Open(), 0);
  ASSERT_EQ(db.records().size(), 4u);
  AppInfo info;
  ASSERT_EQ(db.GetAppInfo("DUP0000001", &info), 0);
  EXPECT_STREQ(info.title, "first");
  ASSERT_EQ(db.GetAppInfo("NUMS000001", &info), 0);
  EXPECT_STREQ(info.title, "");
  EXPECT_STREQ(info.appVer, "12345");
  EXPECT_STREQ(db.records()[3].titleId, "LONGID000000");
  EXPECT_EQ(std::string(db.records()[3].title).size(), 127u);

  struct Case {
    const char* name;
    const char* text;
  } bad[] = {{"not JSON", "[{\"TITLE_ID\":"}, {"object at the top", "{\"TITLE_ID\":\"A\"}"}, {"empty file", ""}};
  for (const Case& c : bad) {
    write(c.text);
    AppDbJson other;
    EXPECT_LT(other.Open(), 0) << c.name;
    EXPECT_TRUE(other.records().empty()) << c.name;
  }
  AppDbJson missing;
  ASSERT_EQ(std::remove((root_.path() + kPartitionPath).c_str()), 0);
  EXPECT_LT(missing.Open(), 0);

  // A refused disk hold ends the open without reading.
  write("[]");
  AppDbJson refused(DiskHold{refuseAcquire, countRelease});
  EXPECT_EQ(refused.Open(), -1);
  AppDbJson empty;
  ASSERT_EQ(empty.Open(), 0);
  std::vector<std::string> titles;
  ASSERT_EQ(empty.GetRecentTitle(&titles), 0);
  EXPECT_TRUE(titles.empty());
}

TEST_F(AppDbTest, TheFileIsReadOnceForTheLifeOfTheDatabase) {
  write("[" + row("FIRST00001", "2026-05-01 00:00:00.000") + "]");
  AppDbJson db;
  ASSERT_EQ(db.Open(), 0);
  ASSERT_EQ(db.Close(), 0);
  // The main system rewrites the file: an open database keeps what it read.
  write("[" + row("SECOND0001", "2026-06-01 00:00:00.000") + "," + row("THIRD00001", "2026-06-02 00:00:00.000") +
        "]");
  ASSERT_EQ(db.Open(), 0);
  std::vector<std::string> titles;
  ASSERT_EQ(db.GetRecentTitle(&titles), 0);
  EXPECT_EQ(titles, (std::vector<std::string>{"FIRST00001"}));
  AppInfo info;
  EXPECT_EQ(db.GetAppInfo("FIRST00001", &info), 0);
  EXPECT_EQ(db.GetAppInfo("SECOND0001", &info), result::kAppDbInvalid);
  // A new database reads the file as it is now.
  AppDbJson fresh;
  ASSERT_EQ(fresh.Open(), 0);
  ASSERT_EQ(fresh.GetRecentTitle(&titles), 0);
  EXPECT_EQ(titles, (std::vector<std::string>{"SECOND0001", "THIRD00001"}));
}

TEST_F(AppDbTest, DateTimeTexts) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {{"2015-03-04 12:34:56.789", true}, {"2015-03-04T12:34:56.789", true},
               {"2015-03-04 12:34:56.78", false}, {"2015-03-04 12:34:56.7890", false},
               {"2015-03-04 12:34:56,789", false}, {"2015-02-30 12:34:56.789", false}, {"2016-02-29 23:59:59.999", true},
               {"2015-03-04 24:00:00.000", false},
               {"", false},                          {"abcd-ef-gh ij:kl:mn.opq", false}};
  for (const Case& c : cases) {
    TejRtcTick t = 0;
    EXPECT_EQ(AppDb::parseSqliteDateTime(c.text, &t) == 0, c.ok) << c.text;
  }
  TejRtcTick t = 0;
  ASSERT_EQ(AppDb::parseSqliteDateTime("2015-03-04 12:34:56.789", &t), 0);
  EXPECT_EQ(t, tickOf(2015, 3, 4, 12, 34, 56, 780000));  // the last digit makes way for the zone
  EXPECT_EQ(AppDb::parseSqliteDateTime(nullptr, &t), result::kAppDbInvalid);
}

TEST_F(AppDbTest, SaveWritesTheRecentTitles) {
  write("[" + row("KEEP000001", "2026-05-01 00:00:00.000", "Say \\\"hi\\\"") + "," +
        row("OLD0000001", "2020-01-01 00:00:00.000") + "]");
  AppDbJson db;
  ASSERT_EQ(db.Open(), 0);
  ASSERT_EQ(db.Save("/oxa_user/updater/out/appdb.json"), 0);
  std::string text = root_.readFile("/oxa_user/updater/out/appdb.json");
  EXPECT_NE(text.find("KEEP000001"), std::string::npos);
  EXPECT_NE(text.find("Say \\\"hi\\\""), std::string::npos);
  EXPECT_EQ(text.find("OLD0000001"), std::string::npos);
  EXPECT_EQ(db.Save(""), result::kAppDbInvalid);
}

}  // namespace
