// The account manager's system update checks run against the real update service through
// the check functions the process's start hands the manager, with the update list on the
// fake update server: before the service has started, verdicts of the list at the levels
// the manager asks for, the title id the manager hands over, and an abort of the manager's
// request reaching a check whose list is still arriving.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

#include "host/temp_root.h"
#include "list_builder.h"
#include "qz_manager/core.h"
#include "qz_manager/manager_errors.h"
#include "qz_manager/manager_memory.h"
#include "qz_manager/upsrv_check.h"
#include "update_env.h"
#include "updater/upsrv.h"
#include "updater/upsrv_core.h"

namespace {

using updater_test::buildList;
using updater_test::ListParams;

// The running system software is 01.500.000: the default list's level1 requirement
// (04.000.000) lies above it, the lenient one's (01.100.000) below, where only the
// product requirement of CUSA00001 (level 3: 04.000.000) lies above it.
ListParams lenientList() {
  ListParams p;
  p.level0 = "01.000.000";
  p.level1 = "01.100.000";
  return p;
}

class ManagerUpdateCheck : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { site_ = new updater_test::ServedFolder(); }
  static void TearDownTestSuite() { delete site_; }
  void SetUp() override {
    ASSERT_GT(site_->port(), 0) << "fake update server did not start";
    ASSERT_EQ(0, _tejQzManagerCreateMemoryFromKernel(TEJ_QZ_MANAGER_MEMTYPE_DEFAULT, 4 << 20, "TestMgr"));
    ASSERT_EQ(0, tejQzManagerCoreInit());
    // What the process's start installs before the manager starts.
    ASSERT_EQ(0, tejQzManagerCoreSetUpdateCheckService(tejUpsrvUpdateCheckFunctionsInt()));
    tej::Updater::UpsrvCore::SetEnvironment({});
  }
  void TearDown() override {
    if (started_) {
      EXPECT_EQ(0, tejUpsrvTerminateInt());
    }
    tejQzManagerCoreSetUpdateCheckService(nullptr);
    EXPECT_EQ(0, tejQzManagerCoreTerm());
    EXPECT_EQ(0, _tejQzManagerDestroyMemory(TEJ_QZ_MANAGER_MEMTYPE_DEFAULT));
  }

  // Starts the service afresh (an empty check cache) on a list published at path.
  void startOn(const std::string& name, const std::string& list, const std::string& mode = "/plain/") {
    if (started_) {
      ASSERT_EQ(0, tejUpsrvTerminateInt());
    }
    started_ = false;
    site_->publish(name, list);
    std::string error;
    ASSERT_TRUE(updater_test::writeRegistry(root_, 387, site_->url(mode + name), {}, &error)) << error;
    ASSERT_EQ(0, tejUpsrvInitializeInt(nullptr));
    started_ = true;
    site_->clearRequests();
  }

  struct Outcome {
    int32_t code;
    bool required;
    TejQzManagerSystemUpdateLevel level;
  };
  static Outcome checkSystemUpdate(int32_t level, const char* titleId, bool failIfRequired) {
    Outcome o{1, false, 0};
    o.code = tejQzManagerCoreCheckSystemUpdate(tejQzManagerCoreCreateRequest(), level, titleId, failIfRequired,
                                               &o.required, &o.level);
    return o;
  }

  host::TempRoot root_;
  bool started_ = false;
  static updater_test::ServedFolder* site_;
};

updater_test::ServedFolder* ManagerUpdateCheck::site_ = nullptr;

// The "QorCore" row starts before the "Updater" row: until the service is up, the
// manager's check fails with the service's "not initialised", and no list is asked for.
TEST_F(ManagerUpdateCheck, BeforeTheServiceStartsTheCheckFailsWithNotInitialized) {
  site_->publish("list.xml", buildList(ListParams{}));
  std::string error;
  ASSERT_TRUE(updater_test::writeRegistry(root_, 387, site_->url("/plain/list.xml"), {}, &error)) << error;
  site_->clearRequests();
  const Outcome o = checkSystemUpdate(2, nullptr, true);
  EXPECT_EQ(TEJ_UPSRV_CHECK_ERROR_NOT_INITIALIZED, o.code);
  EXPECT_FALSE(o.required);
  EXPECT_TRUE(site_->requests().empty());
  // Once it is up, the same check reaches the list.
  startOn("list.xml", buildList(ListParams{}));
  EXPECT_EQ(TEJ_QZ_MGR_ERROR_UPDATE_FOUND, checkSystemUpdate(2, nullptr, true).code);
  EXPECT_EQ(1u, site_->requests().size());
}

TEST_F(ManagerUpdateCheck, VerdictsOfTheListAtTheAskedLevels) {
  struct Case {
    const char* name;
    ListParams list;
    int32_t level;
    const char* titleId;
    int32_t code;
    bool required;
    TejQzManagerSystemUpdateLevel found;
  } cases[] = {
      {"level 2 above the running version", ListParams{}, 2, nullptr, TEJ_QZ_MGR_ERROR_UPDATE_FOUND, true, 2},
      {"asked at 3, found at 2", ListParams{}, 3, "CUSA00002", TEJ_QZ_MGR_ERROR_UPDATE_REQUIRED, true, 2},
      {"level 2 below", lenientList(), 2, "CUSA00001", 0, false, TEJ_QZ_MGR_UPDATE_LEVEL_NONE},
      {"the title's level 3 above", lenientList(), 3, "CUSA00001", TEJ_QZ_MGR_ERROR_UPDATE_FOUND, true, 3},
      {"another title", lenientList(), 3, "CUSA00003", 0, false, TEJ_QZ_MGR_UPDATE_LEVEL_NONE},
      {"no title", lenientList(), 3, nullptr, 0, false, TEJ_QZ_MGR_UPDATE_LEVEL_NONE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    startOn("list.xml", buildList(c.list));
    const Outcome o = checkSystemUpdate(c.level, c.titleId, true);
    EXPECT_EQ(c.code, o.code);
    EXPECT_EQ(c.required, o.required);
    EXPECT_EQ(c.found, o.level);
    // The list is fetched once; a second level is judged on the cached list.
    const auto requests = site_->requests();
    ASSERT_EQ(1u, requests.size());
    EXPECT_EQ(0u, requests[0].rfind("GET /plain/list.xml Download/1.00", 0)) << requests[0];
  }
}

// An abort of the manager's request reaches the service's check while its list is still
// arriving: the check ends at once and the operation with the abort code.
TEST_F(ManagerUpdateCheck, AbortReachesACheckWhoseListIsArriving) {
  std::remove((site_->dir() + "/release").c_str());
  startOn("held.xml", buildList(ListParams{}) + std::string(4096, ' '), "/hold/");
  const int32_t id = tejQzManagerCoreCreateRequest();
  std::atomic<int32_t> code{1};
  bool required = true;
  TejQzManagerSystemUpdateLevel level = 0;
  std::thread worker([&] { code = tejQzManagerCoreCheckSystemUpdate(id, 2, nullptr, true, &required, &level); });
  // Once the request is in, the service's checker is fetching and the cancel reaches it.
  while (site_->requests().empty()) std::this_thread::yield();
  EXPECT_EQ(0, tejQzManagerCoreAbortRequest(id));
  worker.join();
  site_->publish("release", "");
  EXPECT_EQ(TEJ_QZ_MGR_ERROR_ABORTED, code.load());
  EXPECT_FALSE(required);
}

}  // namespace
