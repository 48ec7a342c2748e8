// Download items and tasks, the update wrapper's wake and version decisions that need no
// engine task, and the phase machine of one update task.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "boot_recorder.h"
#include "host/clock.h"
#include "platform/rtc.h"
#include "platform/boot.h"
#include "updater/download_task.h"
#include "updater/result.h"
#include "updater/update_task.h"
#include "updater/zovi_wrapper.h"

namespace {

using namespace tej::Updater::Update;
namespace result = tej::Updater::result;
namespace tp = yra::task_param;
using updater_test::BootRecorder;

// Builds a system-update task with one item per entry in versions. All items share the same URL,
// save path and size of 1000, so two such tasks differ only in what the caller passes. A failed
// AddItem is recorded with EXPECT, because ASSERT cannot be used in a function that returns a
// value.
DownloadTask xubTask(std::vector<uint32_t> versions, const std::string& url = "http://zuk.example/u.xub") {
  DownloadTask t(tp::kSubXub);
  for (uint32_t v : versions) EXPECT_EQ(t.AddItem(DownloadItem(url, "/update/ZUKUPDATE.XUB", 1000, v)), 0);
  return t;
}

// Builds a game-patch task whose version is the text given to SetDownloadPatchVersion. The item's
// own version is 1 in each such task, so comparisons between two of them rest on the text alone.
DownloadTask patchTask(const char* version, const std::string& contentId = "UP0001-ABCD12345_00-0123456789ABCDEF") {
  DownloadTask t(tp::kSubGamePatch, 0, "Game", "http://icon.example/i.png");
  t.SetContentId(contentId);
  t.SetDownloadPatchVersion(version);
  EXPECT_EQ(t.AddItem(DownloadItem("http://cdn.example/p.pkg", "", 500, 1)), 0);
  return t;
}

// ---- download items and tasks ----

TEST(DownloadTaskTest, ItemUrlPrefixSetsTheSourceOfTheWholeTask) {
  struct Case {
    std::vector<std::string> urls;
    int32_t lastResult;
    TejZoviDownloadSourceType engineSrc;
    TaskSrcType taskSrc;
    size_t items;
  };
  // The last accepted item decides the source of the task: disc or network first and USB second
  // gives USB, and the reverse order gives network. A refused URL changes nothing, so a disc item
  // followed by an ftp one leaves the disc source and one item. The prefix match is
  // case-sensitive, which is why /MNT is refused.
  const Case cases[] = {
      {{"http://a/x"}, 0, tp::kSourceNetwork, kSrcNetwork, 1},
      {{"https://a/x"}, 0, tp::kSourceNetwork, kSrcNetwork, 1},
      {{"/mnt/disc/x.xub"}, 0, tp::kSourceDisc, kSrcDisc, 1},
      {{"/mnt/usb0/x.xub"}, 0, tp::kSourceStorage, kSrcUsb, 1},
      {{"http://a/x", "/mnt/usb0/y"}, 0, tp::kSourceStorage, kSrcUsb, 2},
      {{"/mnt/usb0/y", "http://a/x"}, 0, tp::kSourceNetwork, kSrcNetwork, 2},
      {{"ftp://a/x"}, result::kTaskBadArgument, 0, kSrcNetwork, 0},
      {{"/mnt/disc/x", "ftp://a/x"}, result::kTaskBadArgument, tp::kSourceDisc, kSrcDisc, 1},
      {{"/MNT/usb0/x"}, result::kTaskBadArgument, 0, kSrcNetwork, 0},
  };
  for (const Case& c : cases) {
    DownloadTask t(tp::kSubXub);
    int32_t last = 0;
    // Only the result of the last URL is kept; an earlier one that was wrongly refused would show
    // up in the item count below.
    for (const std::string& u : c.urls) last = t.AddItem(DownloadItem(u, "/update/a", 10, 1));
    SCOPED_TRACE(c.urls.back());
    EXPECT_EQ(last, c.lastResult);
    EXPECT_EQ(t.GetSourceType(), c.engineSrc);
    EXPECT_EQ(t.GetSrcType(), c.taskSrc);
    EXPECT_EQ(t.GetItemCount(), c.items);
    // Each item has size 10, so this also shows that a refused item added nothing to the total.
    EXPECT_EQ(t.GetTotalSize(), 10u * c.items);
  }
}

TEST(DownloadTaskTest, TotalSizeIsSixtyFourBit) {
  DownloadTask t(tp::kSubXub);
  // One size of 3000000000 still fits in 32 bits, but the sum of two does not: a 32-bit total
  // would wrap to 1705032704.
  ASSERT_EQ(t.AddItem(DownloadItem("http://a/1", "/update/a", 3000000000ull, 1)), 0);
  ASSERT_EQ(t.AddItem(DownloadItem("http://a/2", "/update/b", 3000000000ull, 1)), 0);
  EXPECT_EQ(t.GetTotalSize(), 6000000000ull);
  TejZoviDownloadXubParam p{};
  ASSERT_EQ(t.Get(&p), 0);
  EXPECT_EQ(p.totalSize, 6000000000ull);
}

TEST(DownloadTaskTest, RegistrationRecords) {
  // System-update record: title, flags and items.
  struct XubCase {
    const char* title;
    const char* url;
    bool force;
    const char* wantTitle;
    // The flags add up: 8 for a forced update and 2 for a local source, disc or USB alike. A
    // forced update from USB therefore gives 10, and an unforced one from the network gives 0.
    int32_t wantFlags;
  };
  const XubCase xubCases[] = {
      {"", "http://a/x", false, "NO TITLE", 0},
      {"01.600", "http://a/x", true, "01.600", 8},
      {"", "/mnt/usb0/x", true, "NO TITLE", 10},
      {"", "/mnt/disc/x", false, "NO TITLE", 2},
  };
  for (const XubCase& c : xubCases) {
    DownloadTask t(tp::kSubXub, 0, c.title, "");
    t.SetForce(c.force);
    // The last two arguments are given different values so that a swap between the record's two
    // version fields would be noticed.
    ASSERT_EQ(t.AddItem(DownloadItem(c.url, "/update/ZUKUPDATE.XUB", 77, 0x01600000u, 3)), 0);
    TejZoviDownloadXubParam p{};
    ASSERT_EQ(t.Get(&p), 0);
    EXPECT_EQ(p.subType, 5u);
    EXPECT_STREQ(p.title, c.wantTitle);
    EXPECT_STREQ(p.iconPath, "");
    EXPECT_EQ(p.option, c.wantFlags) << c.url;
    ASSERT_EQ(p.itemCount, 1u);
    EXPECT_STREQ(p.items[0].source, c.url);
    EXPECT_STREQ(p.items[0].savePath, "/update/ZUKUPDATE.XUB");
    EXPECT_EQ(p.items[0].size, 77u);
    EXPECT_EQ(p.items[0].version, 3u);             // the second item value
    EXPECT_EQ(p.items[0].sdkVersion, 0x01600000u);  // the item's version
  }

  // Kinds are not mixed; a null record is refused.
  DownloadTask xub = xubTask({1});
  DownloadTask patch = patchTask("01.05");
  TejZoviDownloadXubParam xp{};
  TejZoviDownloadPatchParam pp{};
  // A task of the wrong kind is refused with the same code as a null record, so a caller cannot
  // tell the two apart by the result.
  EXPECT_EQ(patch.Get(&xp), result::kTaskNullArgument);
  EXPECT_EQ(xub.Get(&pp), result::kTaskNullArgument);
  // Get is overloaded on the record type, so a bare nullptr would be ambiguous; the cast selects
  // the system-update overload.
  EXPECT_EQ(xub.Get(static_cast<TejZoviDownloadXubParam*>(nullptr)), result::kTaskNullArgument);

  // Patch record: an empty content id is the empty text, the versions are copied.
  DownloadTask noId = patchTask("01.10", "");
  noId.SetCurrentPatchVersion("01.05");
  ASSERT_EQ(noId.Get(&pp), 0);
  EXPECT_EQ(pp.subType, 8u);
  // An empty content id must still come out as a valid pointer to a zero-length text, not as null.
  ASSERT_NE(pp.contentId, nullptr);
  EXPECT_STREQ(pp.contentId, "");
  EXPECT_STREQ(pp.targetVersion, "01.10");
  EXPECT_STREQ(pp.currentVersion, "01.05");
  EXPECT_EQ(pp.option, 0u);
  EXPECT_STREQ(pp.items[0].savePath, "");
}

TEST(DownloadTaskTest, CopiesRebuildTheirOwnItemRecords) {
  DownloadTask two = xubTask({1, 2});
  two.SetZoviTaskId(7);
  DownloadTask one = xubTask({9}, "/mnt/usb0/u.xub");
  two = one;
  TejZoviDownloadXubParam p{};
  ASSERT_EQ(two.Get(&p), 0);
  // The target had two items before the assignment, so a count of 1 shows that its old records
  // were replaced and not added to.
  ASSERT_EQ(p.itemCount, 1u);
  EXPECT_EQ(p.items[0].sdkVersion, 9u);
  EXPECT_STREQ(p.items[0].source, "/mnt/usb0/u.xub");
  // The record refers to the copy's own texts, not to the source's.
  EXPECT_EQ(p.items[0].source, two.items()[0].url().c_str());
  EXPECT_EQ(two.GetSourceType(), tp::kSourceStorage);
  // No engine id was ever set on the source, so -1 here means the target's earlier id 7 did not
  // survive the assignment.
  EXPECT_EQ(two.GetZoviTaskId(), -1);

  DownloadTask copy(one);
  EXPECT_TRUE(copy == one);
  ASSERT_EQ(copy.Get(&p), 0);
  // Comparing two char pointers with EXPECT_EQ compares addresses, not text. The copy's record
  // must point into the copy's own string, or it would dangle once the source is destroyed.
  EXPECT_EQ(p.items[0].source, copy.items()[0].url().c_str());

  // Many items: every record still points at its item after the list grew.
  DownloadTask many(tp::kSubXub);
  // Texts this short are commonly stored inside the string object itself, so their addresses
  // change when a growing list moves its elements. Record pointers taken before such a move would
  // be left dangling unless they are renewed.
  for (int i = 0; i < 40; ++i) {
    ASSERT_EQ(many.AddItem(DownloadItem("http://a/" + std::to_string(i), "/update/" + std::to_string(i), 1, i)), 0);
  }
  ASSERT_EQ(many.Get(&p), 0);
  // Wrapping the pointer in std::string makes this a comparison of text, unlike the address checks
  // above.
  for (uint32_t i = 0; i < p.itemCount; ++i) EXPECT_EQ(std::string(p.items[i].source), "http://a/" + std::to_string(i));
}

TEST(DownloadTaskTest, EqualityAndVersionOrder) {
  DownloadTask a = xubTask({5});
  DownloadTask b = xubTask({5});
  b.SetZoviTaskId(42);
  EXPECT_TRUE(a == b);  // the engine task id takes no part

  // The three outcomes are stated separately because the operators do not form a total order: a
  // pair can be neither equal, less nor greater, or be both less and greater.
  struct Case {
    const char* name;
    DownloadTask left;
    DownloadTask right;
    bool equal, less, greater;
  };
  DownloadTask titled = xubTask({5});
  titled.Set("other", "");
  DownloadTask forced = xubTask({5});
  forced.SetForce(true);
  // One older item is enough for less and one newer item is enough for greater, so {4, 6} against
  // {5, 5} is both. Tasks that differ in kind, item count, title or force flag are unequal but
  // have no order, so "not less and not greater" must not be read as equal.
  const Case cases[] = {
      {"same", xubTask({5}), xubTask({5}), true, false, false},
      {"older item", xubTask({4}), xubTask({5}), false, true, false},
      {"newer item", xubTask({6}), xubTask({5}), false, false, true},
      {"mixed items are both", xubTask({4, 6}), xubTask({5, 5}), false, true, true},
      {"item counts differ", xubTask({4}), xubTask({5, 5}), false, false, false},
      {"title differs", titled, xubTask({5}), false, false, false},
      {"force differs", forced, xubTask({5}), false, false, false},
      {"patch 01.05 below 01.10", patchTask("01.05"), patchTask("01.10"), false, true, false},
      {"patch 12.34 above 01.10", patchTask("12.34"), patchTask("01.10"), false, false, true},
      {"kinds differ", xubTask({5}), patchTask("01.05"), false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.left == c.right, c.equal);
    EXPECT_EQ(c.left < c.right, c.less);
    EXPECT_EQ(c.left > c.right, c.greater);
  }
}

TEST(DownloadTaskTest, SmallValues) {
  DownloadTask empty(tp::kSubXub);
  // With no item to take a version from, the result is 0 and not an error.
  EXPECT_EQ(empty.GetSdkVersion(), 0u);
  EXPECT_EQ(xubTask({0x01600000u, 3}).GetSdkVersion(), 0x01600000u);

  DownloadTask t = patchTask("01.05");
  t.SetCurrentPatchVersion("01.00");
  // A null version text is ignored by both setters: the text stored before stays in place, as the
  // two checks below show.
  t.SetCurrentPatchVersion(nullptr);
  t.SetDownloadPatchVersion(nullptr);
  EXPECT_STREQ(t.GetCurrentPatchVersion(), "01.00");
  EXPECT_STREQ(t.GetDownloadPatchVersion(), "01.05");

  const struct {
    const char* text;
    // The fold joins the digits and drops the dot: "01.05" becomes 105 and "12.34" becomes 1234.
    // Nothing is padded, so "1.5" becomes 15, and the values can be ordered sensibly only between
    // texts of the same layout.
    uint32_t value;
  } folds[] = {{"01.05", 105}, {"1.5", 15}, {"12.34", 1234}, {"", 0}, {"99.99", 9999}};
  for (const auto& f : folds) {
    // The converter reads a field of up to six characters. Copying at most five into a zeroed
    // buffer leaves a closing zero for every text in the table.
    char six[6] = {};
    std::strncpy(six, f.text, 5);
    EXPECT_EQ(DownloadTask::convertPatchVersionStrToUint32(six), f.value) << f.text;
  }
  // Six characters without a zero: only the six are read.
  const char full[8] = {'1', '2', '.', '3', '4', '5', '9', '\0'};
  // The six characters read are 1, 2, the dot, 3, 4 and 5, giving 12345. Had the 9 after them been
  // read too, the result would be 123459.
  EXPECT_EQ(DownloadTask::convertPatchVersionStrToUint32(full), 12345u);

  struct {
    int32_t fileType;
    TejZoviTaskSubType subType;
  } files[] = {{kFileTypeXub, 5}, {kFileTypePatch, 8}, {0, 8}, {3, 8}};
  // One task is reused for all the file types, so each call must replace the sub-type left by the
  // one before. The values 0 and 3 end up as the patch sub-type 8, just as kFileTypePatch does.
  DownloadTask typed;
  EXPECT_EQ(typed.GetFileType(), kFileTypeNone);
  for (const auto& f : files) {
    typed.SetFileType(f.fileType);
    EXPECT_EQ(typed.GetSubType(), f.subType);
  }
  DownloadTask src;
  for (TaskSrcType s : {kSrcDisc, kSrcUsb, kSrcNetwork}) {
    src.SetSrcType(s);
    EXPECT_EQ(src.GetSrcType(), s);
  }
  // A value outside the three known sources is not stored as it is; the task reads as a network
  // one afterwards.
  src.SetSrcType(9);
  EXPECT_EQ(src.GetSrcType(), kSrcNetwork);
}

// ---- the wrapper's wake and the version texts ----

TEST(ZoviWrapperTest, RegistrationWakesTheMainProcessorOncePerDownloadAndDay) {
  BootRecorder boots;
  DownloadTask xub = xubTask({0x01600000u});
  // The filled record points at texts owned by the task it came from, so each task has to outlive
  // the use of its record.
  TejZoviDownloadXubParam p{};
  ASSERT_EQ(xub.Get(&p), 0);
  int32_t id = 1234;
  EXPECT_EQ(ZoviWrapper::RegisterTask(&p, &id), 0);
  EXPECT_EQ(id, 1234);  // never written
  EXPECT_EQ(ZoviWrapper::RegisterTask(&p, &id), 0);
  DownloadTask newer = xubTask({0x01700000u});
  ASSERT_EQ(newer.Get(&p), 0);
  EXPECT_EQ(ZoviWrapper::RegisterTask(&p, &id), 0);
  DownloadTask patch = patchTask("01.05");
  TejZoviDownloadPatchParam pp{};
  ASSERT_EQ(patch.Get(&pp), 0);
  EXPECT_EQ(ZoviWrapper::RegisterTask(&pp, &id), 0);
  EXPECT_EQ(ZoviWrapper::RegisterTask(&pp, &id), 0);

  // Five registrations lead to three boot requests: one for each of the two system versions and
  // one for the patch. The two repeats succeed without a boot of their own.
  const std::vector<std::pair<int32_t, int32_t>> want(3, {TEJ_KERNEL_SHUTDOWN_BOOT_MAINSOC, TEJ_KERNEL_WAKE_CAUSE_UPDATE});
  EXPECT_EQ(boots.requests(), want);
  EXPECT_EQ(ZoviWrapper::WakesToday(), 3u);

  // A refused boot is returned and not counted: the next request tries again.
  ZoviWrapper::ResetWakes();
  boots.answer(int32_t(0x80020005u));
  EXPECT_EQ(ZoviWrapper::RegisterTask(&pp, &id), int32_t(0x80020005u));
  EXPECT_EQ(ZoviWrapper::WakesToday(), 0u);
  boots.answer(0);
  EXPECT_EQ(ZoviWrapper::RegisterTask(&pp, &id), 0);
  // The recorder keeps refused requests as well, and ResetWakes does not clear it: three from
  // before, the refused one and the one that succeeded make five.
  EXPECT_EQ(boots.requests().size(), 5u);
  EXPECT_EQ(ZoviWrapper::WakesToday(), 1u);
}

// The day of the wake budget is the console's, from its time-zone setting, whatever the
// host's own zone says.
TEST(ZoviWrapperTest, WakeDayFollowsTheConsoleClockSetting) {
  constexpr int64_t kHourUs = 3600ll * 1000000ll;
  // 2026-12-18 21:30 UTC.
  constexpr int64_t kEvening = 1797629400ll * 1000000ll;
  struct Case {
    const char* name;
    int32_t zoneMinutes;
    int64_t startUs;
    // This is the total for the case, first boot included: 2 means the new day allowed another
    // boot, 1 means the day had not changed.
    size_t bootsAfterAnHour;  // the same download offered again one hour later
  } cases[] = {
      // 23:30 on the console, then 00:30 of the next day there (the host's day unchanged).
      {"east of UTC", 120, kEvening, 2},
      // 23:30 UTC is 21:30 on the console; an hour later the host's day has turned, the
      // console's has not.
      {"west of UTC", -120, kEvening + 2 * kHourUs, 1},
  };
  const char* hostZone = std::getenv("TZ");
  // The text is copied now because the setenv call below may invalidate the pointer getenv
  // returned. From here on hostZone is used only to tell whether the variable existed.
  const std::string savedZone = hostZone == nullptr ? "" : hostZone;
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // With the driven clock the day can turn only where the test moves the time, not because the run
  // happens to cross midnight.
  host::clock::setManual(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A recorder for each case makes the request counts start from zero.
    BootRecorder boots;
    ASSERT_EQ(sys_time_set_timezone(c.zoneMinutes, 0), 0);
    host::clock::setRealtimeUs(c.startUs);
    DownloadTask patch = patchTask("01.05");
    TejZoviDownloadPatchParam pp{};
    ASSERT_EQ(patch.Get(&pp), 0);
    int32_t id = 0;
    EXPECT_EQ(ZoviWrapper::RegisterTask(&pp, &id), 0);
    EXPECT_EQ(ZoviWrapper::RegisterTask(&pp, &id), 0);
    EXPECT_EQ(boots.requests().size(), 1u);
    // Only the clock has moved since the last call; the record is the same, so a further boot can
    // come only from a change of day.
    host::clock::setRealtimeUs(c.startUs + kHourUs);
    EXPECT_EQ(ZoviWrapper::RegisterTask(&pp, &id), 0);
    EXPECT_EQ(boots.requests().size(), c.bootsAfterAnHour);
  }
  // The time zone, the clock mode and TZ are shared by the whole process, so they are put back for
  // the tests that run later.
  sys_time_set_timezone(0, 0);
  host::clock::setManual(false);
  // To tzset an unset TZ is not the same as an empty one, so a variable that was absent is removed
  // again instead of being set to an empty text.
  if (hostZone == nullptr) {
    ::unsetenv("TZ");
  } else {
    ::setenv("TZ", savedZone.c_str(), 1);
  }
  ::tzset();
}

TEST(ZoviWrapperTest, DoNothingOperationsAndVersionTexts) {
  BootRecorder boots;
  TejZoviTaskProgress progress;
  // The fill pattern makes any write visible. GetProgress returns 0 without touching the record,
  // so a caller has to initialise the record before the call and cannot take success as a sign of
  // data.
  std::memset(&progress, 0x5a, sizeof progress);
  EXPECT_EQ(ZoviWrapper::GetProgress(3, &progress), 0);
  EXPECT_EQ(progress.totalLength, 0x5a5a5a5a5a5a5a5aull);  // not written
  EXPECT_EQ(ZoviWrapper::UnregisterTask(3), 0);
  EXPECT_EQ(ZoviWrapper::NotifyEvent(0, 3, 0), 0);
  EXPECT_EQ(ZoviWrapper::RegisterEventCallback(nullptr, nullptr), 0);
  EXPECT_EQ(ZoviWrapper::Initialize(), 0);
  EXPECT_TRUE(ZoviWrapper::IsInitialized());
  EXPECT_EQ(ZoviWrapper::Finalize(), 0);
  EXPECT_FALSE(ZoviWrapper::IsInitialized());
  EXPECT_TRUE(boots.requests().empty());

  // The text must be shorter than the maximum, which leaves room for the closing zero: "1.23"
  // passes with 5, while "1.234" has five characters and is refused. The output starts at 77, so
  // 77 in a row means that a refused call wrote nothing.
  const struct {
    const char* text;
    uint32_t max;
    int32_t ret;
    uint32_t value;
  } cases[] = {
      {"1.23", 5, 0, 123},
      {"1.234", 5, result::kTaskBadArgument, 77},
      {"01.05", 6, 0, 105},
      {"12", 0, 0, 0},  // a maximum of 0 passes the test and folds nothing
  };
  for (const auto& c : cases) {
    uint32_t out = 77;
    EXPECT_EQ(PatchUtil::convertAppVersion(c.text, c.max, &out), c.ret) << c.text;
    EXPECT_EQ(out, c.value) << c.text;
  }
}

TEST(ZoviWrapperTest, EmptyDownloadsAndWrongKindsAreRefusedBeforeTheEngine) {
  BootRecorder boots;
  DownloadTask noItems(tp::kSubXub);
  DownloadTask noPatchItems(tp::kSubGamePatch);
  DownloadTask zeroSize(tp::kSubXub);
  // AddItem accepts an item of size 0; it is CreateTask that refuses a download whose total is
  // zero.
  ASSERT_EQ(zeroSize.AddItem(DownloadItem("http://a/x", "/update/a", 0, 1)), 0);
  EXPECT_EQ(XubDownloadUtil::CreateTask(noItems), result::kTaskBadArgument);
  EXPECT_EQ(XubDownloadUtil::CreateTask(zeroSize), result::kTaskBadArgument);
  // The patch task has an item with a real size, so it passes the emptiness check and fails on its
  // kind, with the code that Get gives for a mismatched record.
  EXPECT_EQ(XubDownloadUtil::CreateTask(patchTask("01.05")), result::kTaskNullArgument);
  EXPECT_EQ(PatchUtil::CreateTask(noPatchItems), result::kTaskBadArgument);
  EXPECT_EQ(PatchUtil::CreateTask(xubTask({1})), result::kTaskNullArgument);
  EXPECT_EQ(XubDownloadUtil::FindTask(nullptr, nullptr), result::kTaskBadArgument);
  EXPECT_EQ(PatchUtil::findTask(nullptr, nullptr), result::kTaskBadArgument);
  EXPECT_EQ(XubDownloadUtil::getSdkVersion(1, nullptr), result::kTaskBadArgument);
  EXPECT_TRUE(boots.requests().empty());
}

// ---- one update task ----

Task* taskAt(TaskPhase phase, bool withDownload = true) {
  // The caller owns the returned task, and each test here puts it straight into a unique_ptr.
  Task* t = new Task(1);
  if (withDownload) {
    EXPECT_EQ(t->SetDownloadTask(xubTask({1})), 0);
  }
  // This puts the task directly into the wanted phase, which changePhase would refuse unless the
  // task stood in the phase just before it.
  t->SetRestoredPhase(phase, 0);
  return t;
}

TEST(UpdateTaskTest, ChangePhaseAcceptsOnlyTheNextPhaseOrFatalError) {
  for (int from = 0; from < kPhaseCount; ++from) {
    // The range goes one step beyond both ends, so values that are no phase at all are tried as
    // well.
    for (int to = -1; to <= kPhaseCount; ++to) {
      // An accepted change moves the task, so each pair needs a task of its own.
      std::unique_ptr<Task> t(taskAt(static_cast<TaskPhase>(from)));
      // Phases advance one step at a time: 3 to 4 is accepted, while 3 to 5 and 4 to 3 are not.
      // Nothing leads back to 0, and kPhaseFatalError can be entered from any starting phase of
      // the loop.
      const bool accepted = (to >= 1 && to <= 8 && from == to - 1) || to == kPhaseFatalError;
      SCOPED_TRACE(std::to_string(from) + " -> " + std::to_string(to));
      EXPECT_EQ(t->changePhase(static_cast<TaskPhase>(to)), accepted ? 0 : result::kTaskBadArgument);
      EXPECT_EQ(t->GetPhase(), accepted ? to : from);
      if (accepted) {
        EXPECT_EQ(t->GetPreviousPhase(), from);
        TejUpsrvUpdateProgressParams left{};
        // Leaving a phase marks its progress entry as complete. Image writing is the exception:
        // asking for its entry returns 0 but leaves the record untouched, so there is no value to
        // check and another phase is queried instead.
        ASSERT_EQ(t->GetProgress(from == kPhaseImageWriting ? kPhaseCreated : from, &left), 0);
        if (from != kPhaseImageWriting) {
          EXPECT_EQ(left.progress, 1.0f);
        }
      }
    }
  }
}

TEST(UpdateTaskTest, StartDoUpdateAndCancel) {
  struct Case {
    const char* name;
    TaskPhase phase;
    bool download;
    bool cancelled;
    int32_t start;
    int32_t doUpdate;
  };
  // Cancellation is reported ahead of a wrong phase: a cancelled task waiting for the update
  // answers Start with kTaskCancelled and not with kTaskBadPhase. A created task without a
  // download is refused as being in the wrong phase, not as having a bad argument.
  const Case cases[] = {
      {"created with download", kPhaseCreated, true, false, 0, result::kTaskBadPhase},
      {"created without download", kPhaseCreated, false, false, result::kTaskBadPhase, result::kTaskBadPhase},
      {"cancelled", kPhaseCreated, true, true, result::kTaskCancelled, result::kTaskCancelled},
      {"started", kPhaseStarted, true, false, result::kTaskBadPhase, result::kTaskBadPhase},
      {"waiting for update", kPhaseWaitingForUpdate, true, false, result::kTaskBadPhase, 0},
      {"waiting for update cancelled", kPhaseWaitingForUpdate, true, true, result::kTaskCancelled,
       result::kTaskCancelled},
      {"fatal", kPhaseFatalError, true, false, result::kTaskBadPhase, result::kTaskBadPhase},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Start and DoUpdate each get their own task, since a successful call moves the phase and
    // would spoil the other check.
    std::unique_ptr<Task> s(taskAt(c.phase, c.download));
    std::unique_ptr<Task> u(taskAt(c.phase, c.download));
    if (c.cancelled) {
      EXPECT_EQ(s->Cancel(), 0);
      EXPECT_EQ(u->Cancel(), 0);
      // Cancelling twice is allowed and returns 0 again. It does not change the phase either, as
      // the phase checks below show.
      EXPECT_EQ(u->Cancel(), 0);
    }
    EXPECT_EQ(s->Start(), c.start);
    EXPECT_EQ(s->GetPhase(), c.start == 0 ? kPhaseStarted : c.phase);
    EXPECT_EQ(u->DoUpdate(), c.doUpdate);
    EXPECT_EQ(u->GetPhase(), c.doUpdate == 0 ? kPhaseChangingUpdateMode : c.phase);
  }
  // A second Start is refused.
  std::unique_ptr<Task> t(taskAt(kPhaseCreated));
  EXPECT_EQ(t->Start(), 0);
  EXPECT_EQ(t->Start(), result::kTaskBadPhase);
}

TEST(UpdateTaskTest, WaitsEndWhenTheTaskIsCancelled) {
  // DoTask and the three waiting handlers block until another thread cancels.
  using Handler = int32_t (Task::*)();
  const struct {
    const char* name;
    TaskPhase phase;
    Handler run;
  } cases[] = {
      {"DoTask", kPhaseDownloading, &Task::DoTask},
      {"created handler", kPhaseCreated, &Task::processTaskPhaseCreated},
      {"reboot handler", kPhaseWaitingForReboot, &Task::processTaskPhaseWaitingForReboot},
      {"fatal handler", kPhaseFatalError, &Task::processTaskPhaseFatalError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Task> t(taskAt(c.phase));
    int32_t got = 0;
    std::thread waiter([&] { got = ((*t).*(c.run))(); });
    // Cancel may run before the thread has reached its wait, so a handler must look at the
    // cancelled state itself and not rely on being woken. EXPECT is used here because a failed
    // ASSERT would return with the thread still joinable, and its destructor would end the
    // process.
    EXPECT_EQ(t->Cancel(), 0);
    waiter.join();
    // The result is read only after join, which makes the thread's write visible here. It started
    // at 0, so the code must come from the handler.
    EXPECT_EQ(got, result::kTaskCancelled);
  }
  // The created handler also ends when Start moves the phase on.
  std::unique_ptr<Task> t(taskAt(kPhaseCreated));
  int32_t got = -1;
  std::thread waiter([&] { got = t->processTaskPhaseCreated(); });
  // Here too either order must work: if Start wins the race, the handler begins with the phase
  // already moved on and must still return 0.
  EXPECT_EQ(t->Start(), 0);
  waiter.join();
  EXPECT_EQ(got, 0);
}

TEST(UpdateTaskTest, ProcessDispatchesThroughThePhaseTable) {
  std::unique_ptr<Task> t(taskAt(kPhaseImageWriting));
  // These two values lie just outside the table at either end; they must be refused before being
  // used as an index.
  EXPECT_EQ(t->process(10), result::kTaskNoHandler);
  EXPECT_EQ(t->process(-1), result::kTaskNoHandler);
  for (int p = kPhaseGettingMetadata; p <= kPhaseChangingUpdateMode; ++p) {
    // The argument picks the handler, not the task's own phase: the task stays in image writing
    // while handlers of other phases run, and these return 0 without moving it.
    EXPECT_EQ(t->process(p), 0) << p;
    EXPECT_EQ(t->GetPhase(), kPhaseImageWriting);
  }
}

TEST(UpdateTaskTest, ProgressByPhase) {
  const struct {
    TaskPhase phase;
    float progress;
  } cases[] = {
      {kPhaseCreated, 0.0f},          {kPhaseStarted, 0.0f},         {kPhaseDownloading, 0.0f},
      {kPhaseGettingMetadata, 1.0f},  {kPhaseImageWriting, 0.0f},    {kPhaseWaitingForEula, 1.0f},
      {kPhaseWaitingForUpdate, 1.0f}, {kPhaseChangingUpdateMode, 1.0f}, {kPhaseWaitingForReboot, 1.0f},
      {kPhaseFatalError, 0.0f},
  };
  for (const auto& c : cases) {
    std::unique_ptr<Task> t(taskAt(c.phase));
    // Every field starts with a recognisable value, which shows what gets written: the progress
    // and the remaining seconds are always replaced, while the byte counts are touched only in the
    // downloading phase.
    TejUpsrvUpdateProgressParams r{0.5f, 9, 123, 456};
    EXPECT_EQ(t->GetProgress(&r), 0) << c.phase;
    EXPECT_EQ(r.progress, c.progress) << c.phase;
    EXPECT_EQ(r.remainingSeconds, 0) << c.phase;
    if (c.phase == kPhaseDownloading) {
      // No engine data: everything zero.
      EXPECT_EQ(r.downloadedBytes, 0u);
      EXPECT_EQ(r.totalBytes, 0u);
    } else {
      EXPECT_EQ(r.downloadedBytes, 123u) << c.phase;
      EXPECT_EQ(r.totalBytes, 456u) << c.phase;
    }
  }
  std::unique_ptr<Task> t(taskAt(kPhaseCreated));
  EXPECT_EQ(t->GetProgress(nullptr), result::kTaskNullArgument);
  TejUpsrvUpdateProgressParams r{0.5f, 9, 123, 456};
  // Asking for image writing by phase leaves the record as it was, unlike the call without a phase
  // above, which sets the progress to 0 for a task in that phase.
  EXPECT_EQ(t->GetProgress(kPhaseImageWriting, &r), 0);
  EXPECT_EQ(r.progress, 0.5f);
  EXPECT_EQ(r.totalBytes, 456u);
  // A phase outside the table gives the same code as a null record.
  EXPECT_EQ(t->GetProgress(10, &r), result::kTaskNullArgument);
  EXPECT_EQ(t->GetProgress(kPhaseStarted, nullptr), result::kTaskNullArgument);
  ASSERT_EQ(t->Start(), 0);
  // Start has left the created phase, so its entry now reads 1.0, although the same phase reported
  // 0 while it was the current one.
  EXPECT_EQ(t->GetProgress(kPhaseCreated, &r), 0);
  EXPECT_EQ(r.progress, 1.0f);
  EXPECT_EQ(r.remainingSeconds, 0);
  // Downloading without a download task.
  std::unique_ptr<Task> bare(taskAt(kPhaseDownloading, false));
  EXPECT_EQ(bare->GetProgress(&r), result::kTaskBadPhase);
}

TEST(UpdateTaskTest, EngineProgressFold) {
  // status: state in bits 0-1, run state in bits 2-4.
  auto status = [](uint32_t state, uint32_t run) { return state | (run << 2); };
  // The basic value is done divided by total, and the two status parts then adjust it. While
  // running with run state 2 it is capped at 0.99, so 995 of 1000 gives 0.99 but 980 gives 0.98;
  // waiting with run state 2 gives 0 even at 500 of 1000. For example, status(2, 2) is 2 | (2 <<
  // 2) = 10.
  const struct {
    const char* name;
    uint32_t status;
    int32_t error;
    // The 5 GiB total does not fit in 32 bits. Cut down to 1073741824, it would make 2.5 GiB come
    // out as a ratio of 2.5 instead of 0.5.
    uint64_t done, total;
    // The progress already in the record before the call. It must survive when the total is 0,
    // where there is nothing to divide by.
    float before;
    int32_t ret;
    float progress;
  } cases[] = {
      {"no engine data", 0, 0, 0, 0, 0.0f, 0, 0.0f},
      {"total 0 keeps the value", status(1, 1), 0, 0, 0, 0.25f, 0, 0.25f},
      {"half", status(2, 1), 0, 500, 1000, 0.0f, 0, 0.5f},
      {"all", status(2, 1), 0, 1000, 1000, 0.0f, 0, 1.0f},
      {"running, downloading, capped", status(2, 2), 0, 995, 1000, 0.0f, 0, 0.99f},
      {"running, downloading, below the cap", status(2, 2), 0, 980, 1000, 0.0f, 0, 0.98f},
      {"running, downloading, complete is capped", status(2, 2), 0, 1000, 1000, 0.0f, 0, 0.99f},
      {"running, installing", status(2, 3), 0, 10, 1000, 0.0f, 0, 1.0f},
      {"waiting, downloading", status(1, 2), 0, 500, 1000, 0.0f, 0, 0.0f},
      {"waiting, ready", status(1, 7), 0, 500, 1000, 0.0f, 0, 1.0f},
      {"waiting, other run state", status(1, 4), 0, 500, 1000, 0.0f, 0, 0.5f},
      {"stopped, failed", status(0, 2), int32_t(0x80990030u), 500, 1000, 0.0f, int32_t(0x80990030u), 0.5f},
      {"stopped, ready", status(0, 7), 0, 5, 1000, 0.0f, 0, 1.0f},
      {"finished", status(3, 0), 0, 5, 1000, 0.0f, 0, 1.0f},
      {"2.5 GiB of 5 GiB", status(2, 1), 0, 2684354560ull, 5368709120ull, 0.0f, 0, 0.5f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TejZoviTaskProgress engine{};
    engine.status = c.status;
    engine.error = c.error;
    engine.totalTransferred = c.done;
    engine.totalLength = c.total;
    engine.totalRestSec = 42;
    TejUpsrvUpdateProgressParams out{c.before, 0, 7, 7};
    EXPECT_EQ(Task::FoldEngineProgress(engine, &out), c.ret);
    // The progress is checked for the failed case as well: the engine's error is returned, yet 500
    // of 1000 still gives 0.5. The tolerant comparison allows for rounding in fractions such as
    // 0.98.
    EXPECT_FLOAT_EQ(out.progress, c.progress);
    if (c.ret == 0) {
      EXPECT_EQ(out.remainingSeconds, 42);
      EXPECT_EQ(out.downloadedBytes, c.done);
      EXPECT_EQ(out.totalBytes, c.total);
    }
  }
}

TEST(UpdateTaskTest, DownloadingHandlerPollsUntilCancelled) {
  // The engine reports nothing here, so the handler polls until the task is cancelled.
  std::unique_ptr<Task> t(taskAt(kPhaseDownloading));
  int32_t got = 0;
  std::thread poller([&] { got = t->processTaskPhaseDownloading(); });
  EXPECT_EQ(t->Cancel(), 0);
  poller.join();
  EXPECT_EQ(got, result::kTaskCancelled);
  // Cancelling ends the polling but does not move the task out of its phase.
  EXPECT_EQ(t->GetPhase(), kPhaseDownloading);
}

// A complete download moves the phase on; the handler's result still says whether the
// task was cancelled.
TEST(UpdateTaskTest, DownloadingHandlerAtCompletion) {
  for (const bool cancelled : {false, true}) {
    for (const bool stillDownloading : {true, false}) {
      SCOPED_TRACE(std::string(cancelled ? "cancelled" : "running") +
                   (stillDownloading ? ", downloading" : ", moved on"));
      std::unique_ptr<Task> t(taskAt(kPhaseDownloading));
      // Leaving Downloading marks its progress entry complete.
      ASSERT_EQ(t->changePhase(kPhaseGettingMetadata), 0);
      // Restoring the phase does not clear the completed entry, so the handler meets a task that
      // is still downloading with its download already complete.
      if (stillDownloading) t->SetRestoredPhase(kPhaseDownloading, 0);
      if (cancelled) {
        ASSERT_EQ(t->Cancel(), 0);
      }
      EXPECT_EQ(t->processTaskPhaseDownloading(), cancelled ? result::kTaskCancelled : 0);
      // Both starting points end in the same phase: a task still downloading is moved on even when
      // cancelled, and one that has already moved on is not pushed a second step.
      EXPECT_EQ(t->GetPhase(), kPhaseGettingMetadata);
    }
  }
}

TEST(UpdateTaskTest, StartedHandlerRegistersThroughTheWake) {
  BootRecorder boots;
  {
    // A refused boot leaves the task in Started.
    boots.answer(int32_t(0x80020005u));
    std::unique_ptr<Task> t(taskAt(kPhaseStarted));
    // The engine is not running here: the queue clean-up query fails first.
    const int32_t ret = t->processTaskPhaseStarted();
    // Only failure is checked, not a particular code, because the error comes from the engine
    // query.
    EXPECT_NE(ret, 0);
    EXPECT_EQ(t->GetPhase(), kPhaseStarted);
  }
  {
    // This task is built by hand because taskAt attaches a system-update download, and the handler
    // has to meet a patch here.
    std::unique_ptr<Task> patch(new Task(2));
    ASSERT_EQ(patch->SetDownloadTask(patchTask("01.05")), 0);
    patch->SetRestoredPhase(kPhaseStarted, 0);
    EXPECT_EQ(patch->processTaskPhaseStarted(), result::kTaskNullArgument);
    std::unique_ptr<Task> none(taskAt(kPhaseStarted, false));
    EXPECT_EQ(none->processTaskPhaseStarted(), result::kTaskBadPhase);
    std::unique_ptr<Task> cancelled(taskAt(kPhaseStarted));
    cancelled->Cancel();
    EXPECT_EQ(cancelled->processTaskPhaseStarted(), result::kTaskCancelled);
  }
  // Every path above ends before a boot is requested, so the refusal prepared in the recorder is
  // never used.
  EXPECT_TRUE(boots.requests().empty());
}

TEST(UpdateTaskTest, EulaAndFeatureList) {
  std::unique_ptr<Task> t(taskAt(kPhaseWaitingForEula));
  // The flag and the text get values beforehand to show that the unsupported calls leave their
  // outputs alone.
  bool flag = true;
  std::string text = "kept";
  EXPECT_EQ(t->IsEulaReuired(&flag), result::kEulaUnsupported);
  EXPECT_TRUE(flag);
  EXPECT_EQ(t->GetEula(text), result::kEulaUnsupported);
  EXPECT_EQ(text, "kept");
  EXPECT_EQ(t->AcceptEula(), result::kEulaUnsupported);
  // Unlike the licence calls, this one succeeds and replaces the text that was there.
  EXPECT_EQ(t->GetFeatureList(text), 0);
  EXPECT_EQ(text, "http://zuk-.update.oxanet.net/update/zuk/html///zuk-updatefeature.html");
}

}  // namespace
