// Members of the update service that nothing in this process calls: the extended
// system package's information, the parameter-only download item, and the steps of an
// update this system does not run (their answers, and that they print nothing).
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "updater/download_task.h"
#include "updater/result.h"
#include "updater/task_manager.h"
#include "updater/update_task.h"
#include "updater/upsrv_task.h"
#include "updater/xub.h"
#include "updater/zovi_wrapper.h"

namespace tej::Updater::Update {

// Reaches the task's steps that nothing calls.
class TaskTestAccess {
 public:
  static int32_t readEula(Task& t, const std::string& path, tej::updater::eula::UpdateEula& eula) {
    return t.readEula(path, eula);
  }
  static int32_t setupUpdater(Task& t, const std::string& text) { return t.setupUpdater(text); }
  static int32_t dropToUpdateMode(Task& t) { return t.dropToUpdateMode(); }
  static void print(Task& t, int32_t value, const TejZoviTaskProgress& progress) { t.print(value, progress); }
};

}  // namespace tej::Updater::Update

namespace {

namespace result = tej::Updater::result;
using tej::Updater::Checker::SystemExXub;
using tej::Updater::Checker::xubExInfo_t;
using tej::Updater::Update::DownloadItem;
using tej::Updater::Update::DownloadTask;

TEST(SystemExXubInfo, ChecksAndTheirErrorLines) {
  struct Case {
    const char* name;
    bool entry;
    bool label;
    bool productId;
    int32_t result;
    // The exact standard output of GetXubInfo. A package with no entry is refused silently
    // although both flags are set; once an entry exists, a missing label or product id prints both
    // flags, not just the missing one.
    std::string printed;
  };
  const Case cases[] = {
      {"no entries", false, true, true, result::kXubInvalid, ""},
      {"no label", true, false, true, result::kXubInvalid,
       "[ERROR]m_labelFlag      : 0\n[ERROR]m_prodeuctIdFlag : 1\n"},
      {"no product id", true, true, false, result::kXubInvalid,
       "[ERROR]m_labelFlag      : 1\n[ERROR]m_prodeuctIdFlag : 0\n"},
      {"neither", true, false, false, result::kXubInvalid, "[ERROR]m_labelFlag      : 0\n[ERROR]m_prodeuctIdFlag : 0\n"},
      {"complete", true, true, true, result::kOk, ""},
  };
  for (const Case& c : cases) {
    SystemExXub xub;
    if (c.entry) {
      // Both calls pass 1 as the first argument, and the complete row expects the first call's URL
      // and size, so a repeated call must not replace the entry. The size is above 4294967295, so
      // a field narrowed to 32 bits would fail the comparison.
      xub.SetUpdateData(1, 123456789012ull, "http://zuk.example/ex.xub");
      xub.SetUpdateData(1, 5, "http://zuk.example/second.xub");
    }
    // The lengths leave out the terminator: 8 for ex-label, 6 for PROD-1.
    if (c.label) xub.SetLabel("ex-label", 8);
    if (c.productId) xub.SetProductId("PROD-1", 6);
    xubExInfo_t info;
    // Capture begins after the setters, so the comparison covers the output of GetXubInfo alone.
    testing::internal::CaptureStdout();
    EXPECT_EQ(xub.GetXubInfo(&info), c.result) << c.name;
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed) << c.name;
    // A refused package must still leave an empty, readable label; the other fields are not
    // checked then.
    if (c.result != result::kOk) {
      EXPECT_STREQ(info.label, "") << c.name;
      continue;
    }
    EXPECT_STREQ(info.label, "ex-label");
    EXPECT_STREQ(info.url, "http://zuk.example/ex.xub");
    EXPECT_STREQ(info.productId, "PROD-1");
    EXPECT_EQ(info.size, 123456789012ull);
  }
  SystemExXub xub;
  EXPECT_EQ(xub.GetXubInfo(nullptr), result::kBadParam);
}

TEST(DownloadTaskItemParams, ParameterWithoutTheItem) {
  DownloadTask task(yra::task_param::kSubXub);
  ASSERT_EQ(task.AddItem(DownloadItem("http://zuk.example/a.xub", "/update/A.XUB", 10, 0x05000000u)), 0);
  {
    DownloadItem extra("/mnt/usb0/B.XUB", "/update/B.XUB", 20, 0x05010000u);
    task.addZoviDownloadItemParam(extra);
  }  // the parameter refers to the task's own copy
  // The parameter-only item adds to neither figure: one item of 10 bytes is reported, while Get
  // returns two parameters.
  EXPECT_EQ(task.GetItemCount(), 1u);
  EXPECT_EQ(task.GetTotalSize(), 10u);
  TejZoviDownloadXubParam param{};
  ASSERT_EQ(task.Get(&param), 0);
  // An assertion, because items[1] below can be read only when there are two entries.
  ASSERT_EQ(param.itemCount, 2u);
  EXPECT_STREQ(param.items[1].source, "/mnt/usb0/B.XUB");
  EXPECT_STREQ(param.items[1].savePath, "/update/B.XUB");
  EXPECT_EQ(param.items[1].size, 20u);

  // A later item keeps it (the items' parameters first); a copy is rebuilt from the
  // items alone.
  ASSERT_EQ(task.AddItem(DownloadItem("http://zuk.example/c.xub", "/update/C.XUB", 30, 0x05020000u)), 0);
  // The parameters are fetched again because the new item changes their number and order: a.xub,
  // c.xub, then B.XUB, which moves from place 1 to place 2.
  ASSERT_EQ(task.Get(&param), 0);
  ASSERT_EQ(param.itemCount, 3u);
  EXPECT_STREQ(param.items[1].source, "http://zuk.example/c.xub");
  EXPECT_STREQ(param.items[2].source, "/mnt/usb0/B.XUB");
  DownloadTask copy(task);
  ASSERT_EQ(copy.Get(&param), 0);
  EXPECT_EQ(param.itemCount, 2u);
}

TEST(UpdateStepsNotRunHere, AnswerAndPrintNothing) {
  using tej::Updater::Update::TaskTestAccess;
  tej::Updater::Update::Task task(7);
  // eula and out start with marker values, so a step that merely answers can be told from one that
  // writes its output.
  tej::updater::eula::UpdateEula eula{"unchanged"};
  int32_t out = 41;
  TejZoviDownloadXubParam xubParam{};
  TejZoviDownloadPatchParam patchParam{};
  TejZoviDownloadItemParam itemParam{};
  TejZoviTaskProgress progress{};
  // One capture spans all the calls up to the comparison with the empty string, so a failure shows
  // the text but not which call printed it.
  testing::internal::CaptureStdout();
  EXPECT_EQ(TaskTestAccess::readEula(task, "/update/eula.xml", eula), 0);
  EXPECT_EQ(TaskTestAccess::setupUpdater(task, "text"), 0);
  EXPECT_EQ(TaskTestAccess::dropToUpdateMode(task), 0);
  TaskTestAccess::print(task, 3, progress);
  EXPECT_EQ(tej::Updater::Update::setReootFlag(1), 0);
  // The core tasks refuse with kNotSupported, while the steps above answer 0 without changing
  // anything; a 0 from those steps is no proof of work done.
  EXPECT_EQ(tej::Updater::UpsrvCoreTasks::searchXub("/usb/ZUKUPDATE.XUB"), result::kNotSupported);
  EXPECT_EQ(tej::Updater::UpsrvCoreTasks::DoUpdate("/usb/ZUKUPDATE.XUB", &out), result::kNotSupported);
  tej::Updater::Update::ZoviWrapper::print(itemParam, 0);
  tej::Updater::Update::ZoviWrapper::Print(xubParam);
  tej::Updater::Update::ZoviWrapper::Print(patchParam);
  tej::Updater::Update::XubDownloadUtil::print(xubParam);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(out, 41);
  EXPECT_EQ(eula.text, "unchanged");
  // No step may move the task on from the phase it was constructed in.
  EXPECT_EQ(task.GetPhase(), tej::Updater::Update::kPhaseCreated);
}

}  // namespace
