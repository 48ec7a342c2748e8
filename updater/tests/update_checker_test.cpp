// The system update check against a fake update server on loopback: what each server
// behaviour gives, the package sizes, the forced-update verdicts, the list URL, and the
// copies a cache keeps.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/clock.h"
#include "host/path.h"
#include "host/temp_root.h"
#include "http/http_errors.h"
#include "list_builder.h"
#include "update_env.h"
#include "platform/kernel.h"
#include "platform/registry.h"
#include "updater/registry_keys.h"
#include "updater/result.h"
#include "updater/update_checker.h"

namespace {

using namespace tej::Updater::Checker;
namespace result = tej::Updater::result;
namespace keys = tej::Updater;
using oxa::settings::Entry;
using updater_test::buildList;
using updater_test::ListParams;

// Fixture with one loopback server for the whole suite and a new root for each test. A test
// publishes its lists, points the registry at one of them and then runs a checker.
class UpdateCheckerTest : public ::testing::Test {
 protected:
  // The server is shared, so published files and logged requests stay from test to test. A test
  // that looks at the log clears it first.
  static void SetUpTestSuite() { site_ = new updater_test::ServedFolder(); }
  static void TearDownTestSuite() { delete site_; }
  void SetUp() override { ASSERT_GT(site_->port(), 0) << "fake update server did not start"; }

  // Starts the registry with a region code, a list URL and more keys.
  void registry(int32_t region, const std::string& url, std::vector<Entry> more = {}) {
    // May be called several times in a test; each call replaces the region, the URL and the extra
    // keys for the checkers that follow.
    std::string error;
    ASSERT_TRUE(updater_test::writeRegistry(root_, region, url, std::move(more), &error)) << error;
  }
  // Flattens what a checker has parsed into one string, so that two checkers can be compared at
  // once. Each of the three packages gives its version, then " url:size" for each entry, then a
  // semicolon; the two forced versions and the number of products end the string.
  static std::string records(const UpdateChecker& c) {
    std::ostringstream o;
    for (const BaseXub* x : {static_cast<const BaseXub*>(c.systemXub()), static_cast<const BaseXub*>(c.systemExXub()),
                             static_cast<const BaseXub*>(c.recoveryXub())}) {
      o << x->version();
      for (const UpdateData& e : x->entries()) {
        std::string u;
        uint64_t s = 0;
        e.GetUrl(&u);
        e.GetSize(&s);
        o << " " << u << ":" << s;
      }
      o << ";";
    }
    o << c.forceUpdate()->systemA() << "," << c.forceUpdate()->systemB() << "," << c.forceUpdate()->products().size();
    return o.str();
  }

  host::TempRoot root_;
  static updater_test::ServedFolder* site_;
};

updater_test::ServedFolder* UpdateCheckerTest::site_ = nullptr;

// The running system software is TEJ_KERNEL_BUILD_SW_VERSION (01.500.000).
TEST_F(UpdateCheckerTest, ServerBehaviours) {
  ListParams newer;
  // The list states the size of this package, so the address on port 1 never has to answer. An
  // attempt to query it would fail the check.
  newer.systemImage.url = "http://127.0.0.1:1/pkg/zuk.xub";
  ListParams older = newer;
  // One step below the running 01.500.000, the closest version that must not be offered.
  older.systemVersion = "01.499.999";
  ListParams big = newer;
  // 2.5 times 2^30 is 2684354560, above the 2147483647 that a signed 32-bit number can hold.
  big.systemImage.size = "2684354560";
  ListParams sameAsRunning = newer;
  // Missing digits count as zeros, so "1.5" equals 01.500.000 and is not newer.
  sameAsRunning.systemVersion = "1.5";
  ListParams ftp = newer;
  ftp.systemImage.url = "ftp://127.0.0.1/pkg.xub";
  ListParams hostless = newer;
  hostless.systemImage.url = "http:///pkg.xub";
  ListParams headSize = newer;
  // A stated size of 0 makes the checker ask for the length with a HEAD request, which the server
  // answers from the number in the path. An empty size, as in the next variant, has the same
  // effect.
  headSize.systemImage = {site_->url("/img/987654321"), "0"};
  // Without the other two packages the result depends on this one size query.
  headSize.withSystemEx = headSize.withRecovery = false;
  ListParams headNoLength = headSize;
  headNoLength.systemImage = {site_->url("/img-nolen"), ""};
  ListParams noSystem = newer;
  site_->publish("newer.xml", buildList(newer));
  site_->publish("older.xml", buildList(older));
  site_->publish("big.xml", buildList(big));
  site_->publish("same.xml", buildList(sameAsRunning));
  site_->publish("ftp.xml", buildList(ftp));
  site_->publish("hostless.xml", buildList(hostless));
  site_->publish("head.xml", buildList(headSize));
  site_->publish("headnolen.xml", buildList(headNoLength));
  site_->publish("malformed.xml", "<update_data_list><region id=\"jp\"><system_xub version=\"5.0\">");
  site_->publish("otherregion.xml", "<update_data_list><region id=\"us\"/></update_data_list>");
  site_->publish("nosystem.xml", "<update_data_list><region id=\"jp\"><recovery_xub/></region></update_data_list>");
  // A list is at most 1 MiB after decoding: blanks after the document fill it up.
  const std::string list = buildList(newer);
  // Blanks after the closing tag are legal in XML, so the list fills up to exactly 1048576 bytes
  // and still parses. The next file is one byte longer and must be refused.
  site_->publish("full.xml", list + std::string((1u << 20) - list.size(), ' '));
  site_->publish("overfull.xml", list + std::string((1u << 20) - list.size() + 1, ' '));
  // Blanks compress to very little. Sent as gzip this passes a limit on the received bytes, so the
  // limit has to count the decoded ones.
  site_->publish("bomb.xml", list + std::string(64u << 20, ' '));

  struct Case {
    const char* name;
    std::string path;
    int32_t rc;
    bool offered;
    uint64_t size;
  } cases[] = {
      {"newer list", "/plain/newer.xml", 0, true, 12345},
      {"newer list, gzip in odd pieces", "/gzip/newer.xml", 0, true, 12345},
      {"older list", "/plain/older.xml", 0, false, 12345},
      {"same version written short", "/gzip/same.xml", 0, false, 12345},
      {"2.5 GiB image", "/gzip/big.xml", 0, true, 2684354560ull},
      {"size from HEAD", "/plain/head.xml", 0, true, 987654321},
      {"HEAD without length", "/plain/headnolen.xml", result::kNoContentLength, false, 0},
      {"503", "/status/503/list.xml", result::kServiceUnavailable, false, 0},
      {"404", "/status/404/list.xml", result::kHttpStatus, false, 0},
      {"malformed XML", "/plain/malformed.xml", -1, false, 0},
      {"no matching region", "/gzip/otherregion.xml", result::kNoRegionMatched, false, 0},
      {"no system package", "/plain/nosystem.xml", result::kXubInvalid, false, 0},
      {"ftp package URL", "/plain/ftp.xml", result::kXubInvalid, false, 0},
      {"package URL without host", "/plain/hostless.xml", result::kXubInvalid, false, 0},
      {"list of 1 MiB", "/gzip/full.xml", 0, true, 12345},
      {"list above 1 MiB", "/plain/overfull.xml", TEJ_HTTP_ERROR_BODY_TOO_LARGE, false, 0},
      {"64 MiB list in 64 KiB of gzip", "/gzip/bomb.xml", TEJ_HTTP_ERROR_BODY_TOO_LARGE, false, 0},
  };
  // Filled by the plain case and compared in the gzip case, so the plain row has to stay before
  // the gzip row in the table.
  std::string plainRecords;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    registry(387, site_->url(c.path));
    site_->clearRequests();
    UpdateChecker checker;
    int32_t r = checker.ParseUpdateList(false, nullptr);
    // In this table -1 means any negative result, because the code for malformed XML is left to
    // the parser.
    if (c.rc == -1) {
      EXPECT_LT(r, 0);
      EXPECT_FALSE(checker.parsed());
    } else {
      ASSERT_EQ(r, c.rc);
    }
    EXPECT_EQ(checker.state(), UpdateChecker::kIdle);
    std::vector<std::string> log = site_->requests();
    ASSERT_FALSE(log.empty());
    // Searching backwards from position 0 makes this a test for the start of the line. The list
    // request is the first in the log; a HEAD for the size can only follow it.
    EXPECT_EQ(log[0].rfind("GET " + c.path + " Download/1.00", 0), 0u) << log[0];  // the client adds its name
    // Starts as the opposite of the expected answer, so a call that returned 0 without writing it
    // would be noticed.
    bool offered = !c.offered;
    if (r != 0) {
      EXPECT_EQ(checker.CheckSystemUpdate(&offered), result::kNotParsed);
      continue;
    }
    ASSERT_EQ(checker.CheckSystemUpdate(&offered), 0);
    EXPECT_EQ(offered, c.offered);
    xubInfo_t info;
    ASSERT_EQ(checker.GetSystemXubInfo(&info), 0);
    EXPECT_EQ(info.size, c.size);
    if (c.path == "/plain/newer.xml") plainRecords = records(checker);
    if (c.path == "/gzip/newer.xml") {
      EXPECT_EQ(records(checker), plainRecords);
    }
  }
}

TEST_F(UpdateCheckerTest, NonRetailUnits) {
  // The list names region 257 and the unit has code 385. The forced parse below succeeds, so a
  // non-retail unit is matched against 257 and not against its own code.
  site_->publish("list257.xml", buildList([] {
            ListParams s;
            s.region = "257";
            s.systemImage.url = "http://127.0.0.1:1/pkg.xub";
            return s;
          }()));
  // Checks not allowed: no request at all, and every verdict says nothing to do.
  registry(385, site_->url("/plain/list257.xml"), {Entry::integer(keys::kRegKeyNonRetailCheck, 0)});
  site_->clearRequests();
  UpdateChecker skipped;
  // Success here does not mean that a list was read. The skipped() flag tells the two apart, and
  // the verdict calls answer 0 where an unparsed checker would give kNotParsed.
  ASSERT_EQ(skipped.ParseUpdateList(false, nullptr), 0);
  EXPECT_TRUE(site_->requests().empty());
  EXPECT_TRUE(skipped.skipped());
  bool offered = true;
  int32_t verdict = 7;
  EXPECT_EQ(skipped.CheckSystemUpdate(&offered), 0);
  EXPECT_FALSE(offered);
  EXPECT_EQ(skipped.CheckForceSystemUpdate(2, nullptr, &verdict), 0);
  EXPECT_EQ(verdict, 0);

  // Forced, the fetch runs from the registry URL; a non-retail unit offers any nonzero version.
  UpdateChecker forced;
  // The registry is still the one that forbids checks; the true argument overrides it.
  ASSERT_EQ(forced.ParseUpdateList(true, nullptr), 0);
  ASSERT_EQ(forced.CheckSystemUpdate(&offered), 0);
  EXPECT_TRUE(offered);

  // Without a registry URL a non-retail unit cannot check.
  registry(386, "", {Entry::integer(keys::kRegKeyNonRetailCheck, 1)});
  UpdateChecker noUrl;
  EXPECT_EQ(noUrl.ParseUpdateList(false, nullptr), result::kNoListUrl);
  char buffer[513];
  // The last argument asks for a retail region and 386 is none. With false, as in ListUrls, even
  // code 5 gets an address.
  EXPECT_EQ(UpdateChecker::getCdnUrl(buffer, sizeof buffer, true), result::kNonRetailRegion);
}

TEST_F(UpdateCheckerTest, ListUrls) {
  struct Case {
    int32_t region;
    // Several codes share a list, 397 and 398 using the one for "jp". A code without an entry of
    // its own, such as 5, falls back to "jp" too.
    const char* text;
  } cases[] = {{387, "jp"}, {388, "us"}, {389, "eu"}, {391, "uk"}, {397, "jp"}, {398, "jp"}, {399, "br"}, {5, "jp"}};
  for (const Case& c : cases) {
    registry(c.region, "");
    char buffer[513];
    ASSERT_EQ(UpdateChecker::getCdnUrl(buffer, sizeof buffer, false), 0);
    EXPECT_EQ(std::string(buffer), defaultListUrl(c.text)) << c.region;
    EXPECT_NE(std::string(buffer).find("/update/zuk/list/" + std::string(c.text) + "/zuk-updatelist.xml"),
              std::string::npos);
    // Codes below 387 are left out because a checker needs a registry URL there, as NonRetailUnits
    // shows; the static getCdnUrl with false has no such limit.
    if (c.region >= 387) {
      UpdateChecker checker;
      char url[513];
      ASSERT_EQ(checker.getUrl(url), 0);
      EXPECT_EQ(std::string(url), defaultListUrl(c.text));
    }
  }
  registry(388, "http://operator.example/list.xml");
  UpdateChecker checker;
  char url[513];
  // An address in the registry wins over the default for region 388.
  ASSERT_EQ(checker.getUrl(url), 0);
  EXPECT_STREQ(url, "http://operator.example/list.xml");
  char tiny[8];
  ASSERT_EQ(UpdateChecker::getCdnUrl(tiny, sizeof tiny, false), 0);
  EXPECT_STREQ(tiny, "http://");
  EXPECT_EQ(UpdateChecker::getCdnUrl(nullptr, 8, false), result::kInvalidArgument);
}

TEST_F(UpdateCheckerTest, ForcedVerdictsAndKioskUnits) {
  ListParams params;  // level0 03.000.000, level1 04.000.000; CUSA00001 needs 04/05, CUSA00002 05/06
  params.systemImage.url = "http://127.0.0.1:1/pkg.xub";
  // The repeated id checks that a product listed twice does no harm to the verdicts.
  params.productIds = {"CUSA00001", "CUSA00002", "CUSA00001"};
  site_->publish("force.xml", buildList(params));
  ListParams lenient = params;
  // Both levels lie below the running 01.500.000, so levels 1 and 2 no longer force an update.
  // What remains are the demands of the single products.
  lenient.level0 = "01.000.000";
  lenient.level1 = "01.100.000";
  site_->publish("lenient.xml", buildList(lenient));

  registry(387, site_->url("/plain/force.xml"));
  UpdateChecker checker;
  int32_t verdict = -1;
  EXPECT_EQ(checker.CheckForceSystemUpdate(1, nullptr, &verdict), result::kNotParsed);
  ASSERT_EQ(checker.ParseUpdateList(false, nullptr), 0);
  struct Case {
    int32_t level;
    const char* title;
    int32_t verdict;
  } cases[] = {{0, nullptr, 0}, {1, nullptr, 1}, {2, nullptr, 1}, {3, "CUSA00002", 1}, {5, nullptr, 1}};
  for (const Case& c : cases) {
    // Reset before the call, so the verdict of the case before cannot pass for this one.
    verdict = -1;
    ASSERT_EQ(checker.CheckForceSystemUpdate(c.level, c.title, &verdict), 0) << c.level;
    EXPECT_EQ(verdict, c.verdict) << c.level;
  }

  registry(387, site_->url("/plain/lenient.xml"));
  UpdateChecker relaxed;
  ASSERT_EQ(relaxed.ParseUpdateList(false, nullptr), 0);
  struct Case2 {
    int32_t level;
    const char* title;
    // CUSA00001 needs 04 at level 3 and CUSA00002 needs 06 at level 4, both above 01.500.000, so
    // the verdict is 1. No title, or one that is not in the list, demands nothing.
    int32_t verdict;
  } lenientCases[] = {{1, nullptr, 0}, {2, nullptr, 0}, {3, "CUSA00001", 1}, {4, "CUSA00002", 1},
                      {3, nullptr, 0}, {3, "OTHER0001", 0}, {6, nullptr, -1}};
  for (const Case2& c : lenientCases) {
    verdict = -1;
    ASSERT_EQ(relaxed.CheckForceSystemUpdate(c.level, c.title, &verdict), 0) << c.level;
    EXPECT_EQ(verdict, c.verdict) << c.level << (c.title ? c.title : "");
  }

  // A kiosk unit is offered nothing but version 0, and a forced verdict becomes 2.
  registry(387, site_->url("/plain/force.xml"), {Entry::integer(keys::kRegKeyKioskMode, 1)});
  // The same list gave a retail unit verdict 1 at level 1, so the kiosk key alone accounts for the
  // 2 below.
  UpdateChecker kiosk;
  ASSERT_EQ(kiosk.ParseUpdateList(false, nullptr), 0);
  bool offered = true;
  ASSERT_EQ(kiosk.CheckSystemUpdate(&offered), 0);
  EXPECT_FALSE(offered);
  ASSERT_EQ(kiosk.CheckForceSystemUpdate(1, nullptr, &verdict), 0);
  EXPECT_EQ(verdict, 2);
}

TEST_F(UpdateCheckerTest, CopiesCarryFlagsAndRecords) {
  ListParams params;
  params.systemImage.url = "http://127.0.0.1:1/pkg.xub";
  site_->publish("copy.xml", buildList(params));
  registry(387, site_->url("/gzip/copy.xml"));
  UpdateChecker checker;
  ASSERT_EQ(checker.ParseUpdateList(false, nullptr), 0);
  // Construction and assignment are both covered, since a cache may use either. The parsed flag
  // has to travel along, otherwise the copy would answer kNotParsed.
  UpdateChecker copy(checker);
  EXPECT_TRUE(copy.parsed());
  EXPECT_EQ(records(copy), records(checker));
  UpdateChecker assigned;
  assigned = checker;
  xubInfo_t info;
  ASSERT_EQ(assigned.GetSystemXubInfo(&info), 0);
  EXPECT_STREQ(info.label, "5.05");
  // "5.05" is read as 05.050.000, which gives 0x05050000, while the label keeps the text as it
  // stood in the list.
  EXPECT_EQ(info.version, 0x05050000u);
  EXPECT_STREQ(info.url, "http://127.0.0.1:1/pkg.xub");
  ASSERT_EQ(assigned.GetRecoveryXubInfo(&info), 0);
  EXPECT_STREQ(info.label, "4.50");

  checker.Reset();
  EXPECT_FALSE(checker.parsed());
  bool offered = false;
  EXPECT_EQ(checker.CheckSystemUpdate(&offered), result::kNotParsed);
  EXPECT_TRUE(copy.parsed());  // copies are independent
  EXPECT_EQ(checker.Cancel(), result::kRequestState);  // not fetching
}

TEST_F(UpdateCheckerTest, CancelEndsAFetchInProgress) {
  ListParams params;
  params.systemImage.url = "http://127.0.0.1:1/pkg.xub";
  // The added blanks make the body long enough to be split, and the document stays valid XML.
  site_->publish("held.xml", buildList(params) + std::string(4096, ' '));
  // The folder is shared by the suite, so a "release" file left there would let the held body
  // through at once.
  std::remove((site_->dir() + "/release").c_str());
  registry(387, site_->url("/hold/held.xml"));
  // The wait below ends at the first logged request, so requests of earlier tests must be gone
  // before the thread starts.
  site_->clearRequests();
  UpdateChecker checker;
  // Written by the fetch thread and read after join, so it needs no lock.
  int32_t fetched = 0;
  std::thread fetch([&] { fetched = checker.ParseUpdateList(false, nullptr); });
  // The server holds the second half of the body; wait until the request is in and
  // the checker is reading.
  while (site_->requests().empty() || checker.state() != UpdateChecker::kParsing) std::this_thread::yield();
  EXPECT_EQ(checker.Cancel(), 0);
  fetch.join();
  // The server is still holding the second half; this lets it finish once the cancelled fetch has
  // ended.
  site_->publish("release", "");
  EXPECT_EQ(fetched, result::kCancelled);
  EXPECT_EQ(checker.state(), UpdateChecker::kIdle);
  EXPECT_FALSE(checker.parsed());
  EXPECT_EQ(checker.Cancel(), result::kRequestState);
}

// A server that trickles, the list or the size query after it, one byte at a time: the
// check fails as a time-out does two minutes of host time after it began, however those
// are spent. The clock moves a second at a time, each move once the checker waits on the
// last one.
TEST_F(UpdateCheckerTest, ATricklingServerFailsTheCheckTwoMinutesAfterItBegan) {
  constexpr uint64_t kDeadlineUs = 120'000'000;
  ListParams plain;
  plain.systemImage.url = "http://127.0.0.1:1/pkg.xub";
  ListParams headTrickled = plain;
  // The list arrives normally and states no size, so the slow answer is the one to the size query.
  // The limit must cover both requests together.
  headTrickled.systemImage = {site_->url("/trickle/10/img/4096"), "0"};
  headTrickled.withSystemEx = headTrickled.withRecovery = false;
  // At one byte at a time the added blanks draw out the body, so the deadline comes before its
  // end.
  site_->publish("trickled.xml", buildList(plain) + std::string(8192, ' '));
  site_->publish("head-trickled.xml", buildList(headTrickled));
  struct Case {
    const char* name;
    std::string path;
    std::string trickled;  // the request line the trickle answers
  } cases[] = {
      {"the list", "/trickle/10/trickled.xml", "GET /trickle/10/trickled.xml "},
      {"the size query after the list", "/plain/head-trickled.xml", "HEAD /trickle/10/img/4096 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    registry(387, site_->url(c.path));
    site_->clearRequests();
    // Switched before the start is read, so from here on the time moves just by the steps of this
    // test and two minutes pass without a real wait.
    host::clock::setManual(true);
    const uint64_t start = host::clock::monotonicUs();
    UpdateChecker checker;
    std::atomic<bool> done{false};
    int32_t fetched = 0;
    uint64_t endedAt = 0;
    std::thread fetch([&] {
      fetched = checker.ParseUpdateList(false, nullptr);
      // Taken in the fetch thread, right after the return, because the loop below may move the
      // clock once more before it sees done.
      endedAt = host::clock::monotonicUs();
      done = true;
    });
    auto trickling = [&] {
      for (const std::string& line : site_->requests())
        if (line.rfind(c.trickled, 0) == 0) return true;
      return false;
    };
    while (!done && !trickling()) std::this_thread::yield();
    // Past the limit the checker had before, the loop stops driving the clock.
    while (!done && host::clock::monotonicUs() - start < 3 * kDeadlineUs) {
      while (!done && host::clock::sleepers() == 0) std::this_thread::yield();
      // Asked again because the wait above also ends when the check is over. Moving the clock only
      // while somebody sleeps on it keeps a slow machine from counting time the checker never saw.
      if (!done) host::clock::advanceUs(1'000'000);
    }
    fetch.join();
    // The clock is shared by the process, so it goes back to real time before the expectations and
    // the next case. The join comes first, since the checker must not change clocks midway.
    host::clock::setManual(false);
    EXPECT_EQ(fetched, TEJ_HTTP_ERROR_TIMEOUT);
    EXPECT_GE(endedAt - start, kDeadlineUs);
    // The clock moves in steps of one second, so the end can lie a little past the deadline; two
    // seconds are allowed for that.
    EXPECT_LE(endedAt - start, kDeadlineUs + 2'000'000);
    EXPECT_FALSE(checker.parsed());
    EXPECT_EQ(checker.state(), UpdateChecker::kIdle);
    std::printf("trickled %s: the check failed after %.1f s of host time\n", c.name, (endedAt - start) / 1e6);
  }
}

}  // namespace
