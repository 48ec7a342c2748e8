// Manager worker threads: commands run on the thread's queue in order, completions reach
// the command's callback, cancelling aborts the item's manager request first, Term
// cancels what is left, and a user thread owns its network contexts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "host/fault.h"
#include "mgr_env.h"
#include "http/http.h"
#include "http/http_errors.h"
#include "net/net.h"
#include "tls/ssl.h"
#include "qz_manager/core.h"
#include "qz_manager/manager_errors.h"
#include "qz_manager/manager_memory.h"
#include "qz_manager/worker.h"

namespace {

using TejQzManager::QzManagerWorkItemBase;
using TejQzManager::QzMgrCommand;
using TejQzManager::QzMgrWorkerThread;

constexpr int32_t kQueueDuplicateId = (int32_t)0x80559e05;

// What the worker thread and the abort hook did, in order.
struct Journal {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> events;
  bool open = true;  // items wait in Run while closed

  void add(const std::string& e) {
    std::lock_guard<std::mutex> l(mu);
    events.push_back(e);
    cv.notify_all();
  }
  void waitFor(size_t n) {
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, [&] { return events.size() >= n; });
  }
  void setOpen(bool value) {
    std::lock_guard<std::mutex> l(mu);
    open = value;
    cv.notify_all();
  }
  std::vector<std::string> snapshot() {
    std::lock_guard<std::mutex> l(mu);
    return events;
  }
};

Journal* g_journal = nullptr;

std::string hex(int32_t v) {
  char b[16];
  std::snprintf(b, sizeof(b), "%x", (unsigned)v);
  return b;
}

class RecordingItem : public QzManagerWorkItemBase {
 public:
  explicit RecordingItem(int32_t result) : result_(result) {}
  int Run() override {
    if (requestId < 1) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
    g_journal->add(std::string("run ") + static_cast<const char*>(callbackArg));
    std::unique_lock<std::mutex> l(g_journal->mu);
    g_journal->cv.wait(l, [this] {
      int32_t aborted = 0;
      return g_journal->open || (_tejQzManagerRequestIsAborted(requestId, &aborted) >= 0 && aborted != 0);
    });
    return result_;
  }
  // A held item lets go once its request is aborted, as a blocking exchange would.
  void Cancel(int code) override {
    QzManagerWorkItemBase::Cancel(code);
    std::lock_guard<std::mutex> l(g_journal->mu);
    g_journal->cv.notify_all();
  }
  void Finish(int result) override { NotifyCallback(result); }

 private:
  int32_t result_;
};

// Records the tag, the result and whether the item's request was aborted by then.
void onDone(int32_t requestId, int32_t result, void* arg) {
  int32_t aborted = 0;
  std::string e = std::string(static_cast<const char*>(arg)) + " " + hex(result);
  if (_tejQzManagerRequestIsAborted(requestId, &aborted) >= 0 && aborted != 0) e += " aborted";
  g_journal->add(e);
}

class WorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root_.error().empty()) << root_.error();
    g_journal = &journal_;
    ASSERT_EQ(0, tejQzManagerCoreInit());
  }
  void TearDown() override {
    tejQzManagerCoreTerm();
    g_journal = nullptr;
  }

  // A command the way a user context builds it: the item carries the request id and the
  // callback, the command the item.
  QzMgrCommand* command(int32_t requestId, int32_t result, const char* tag) {
    TejQzAllocator* a = _tejQzManagerGetQzMemAllocator(0);
    auto* item = new (*a) RecordingItem(result);
    item->requestId = requestId;
    item->callback = onDone;
    item->callbackArg = const_cast<char*>(tag);
    auto* cmd = new (*a) QzMgrCommand();
    cmd->SetWorkItem(-1, item);
    commands_.push_back(cmd);
    return cmd;
  }
  // The network library up and a pool of its memory for a user thread (-1 on failure).
  // The TLS and HTTP libraries stay up for the rest of the process, as in the service.
  static int32_t networkPool(const char* name) {
    static const bool libsUp = tejNetInit() >= 0 && tejSslGlobalInit() >= 0 && tejHttpGlobalInit() >= 0;
    return libsUp ? tejNetPoolCreate(name, 0x4000, 0) : -1;
  }
  void deleteCommands() {
    for (auto* c : commands_) delete c;
    commands_.clear();
  }

  qzmgr::MgrRoot root_;
  Journal journal_;
  std::vector<QzMgrCommand*> commands_;
};

TEST_F(WorkerTest, CommandsRunInOrderAndReportTheirResults) {
  QzMgrWorkerThread t;
  ASSERT_EQ(0, t.InitSystemThread("TejQzMgrWorkerThreadQueue0", 0, 0x8000, 11, 12, 13, 14));
  EXPECT_STREQ("TejQzMgrWorkerThreadQueue0", t.name);
  EXPECT_FALSE(t.networkCreated);
  EXPECT_EQ(12, t.sslCtxId);
  EXPECT_EQ(14, t.webTemplateId);

  struct Case {
    int32_t requestId;
    int32_t result;
    const char* tag;
  } cases[] = {{5, 0, "a"}, {6, (int32_t)0x82E10191, "b"}, {7, 1, "c"}, {0, 0, "d"}};
  journal_.setOpen(false);
  for (const Case& c : cases) {
    QzMgrCommand* cmd = command(c.requestId, c.result, c.tag);
    EXPECT_EQ(c.requestId, cmd->requestId);
    EXPECT_EQ(-1, cmd->itemId);
    ASSERT_EQ(0, t.Enqueue(cmd)) << c.requestId;
  }
  // Request id 5 is still queued or running: a second item under it is refused.
  TejQzAllocator* a = _tejQzManagerGetQzMemAllocator(0);
  auto* dup = new (*a) RecordingItem(0);
  dup->requestId = 5;
  QzMgrCommand dupCmd;
  dupCmd.SetWorkItem(-1, dup);
  EXPECT_EQ(kQueueDuplicateId, t.Enqueue(&dupCmd));
  delete dup;

  journal_.setOpen(true);
  journal_.waitFor(7);
  EXPECT_EQ((std::vector<std::string>{"run a", "a 0", "run b", "b 82e10191", "run c", "c 1", "d 80550003"}),
            journal_.snapshot());
  t.Term();
  EXPECT_EQ(nullptr, t.workQueue);
  // The system thread never owned the shared contexts.
  EXPECT_FALSE(t.networkCreated);
  deleteCommands();
}

TEST_F(WorkerTest, CancelAbortsTheRequestBeforeTheItemFinishes) {
  QzMgrWorkerThread t;
  ASSERT_EQ(0, t.InitSystemThread("TejQzMgrWorkerThreadQueue0", 0, 0x8000, 1, 2, 3, 4));
  int32_t ids[3];
  for (int32_t& id : ids) {
    id = tejQzManagerCoreCreateRequest();
    ASSERT_GT(id, 0);
  }
  journal_.setOpen(false);
  ASSERT_EQ(0, t.Enqueue(command(ids[0], 0, "first")));
  journal_.waitFor(1);  // the first is running and held
  ASSERT_EQ(0, t.Enqueue(command(ids[1], 0, "queued")));
  ASSERT_EQ(0, t.Enqueue(command(ids[2], 0, "left")));

  EXPECT_EQ(0, t.Cancel(ids[1], (int32_t)0x80559b02));
  journal_.waitFor(2);
  // A queued item: its request is aborted by the time Finish gets the cancel code.
  EXPECT_EQ((std::vector<std::string>{"run first", "queued 80559b02 aborted"}), journal_.snapshot());
  // An unknown id leaves the queue alone.
  EXPECT_LT(t.Cancel(0x6ffffff0, (int32_t)0x80559b02), 0);

  // Term aborts the running item's request, which lets it go, and cancels the pending one
  // with the abort code; the running one ends with its own result.
  t.Term();
  std::vector<std::string> ev = journal_.snapshot();
  std::sort(ev.begin() + 1, ev.end());
  EXPECT_EQ((std::vector<std::string>{"run first", "first 0 aborted", "left 80559b02 aborted", "queued 80559b02 aborted"}),
            ev);
  EXPECT_EQ(0, t.useCount);
  deleteCommands();
}

TEST_F(WorkerTest, WithoutQueueEnqueueAndCancelFail) {
  QzMgrWorkerThread t;
  QzMgrCommand cmd;
  EXPECT_EQ(TEJ_QZ_MGR_ERROR_NOT_INITIALIZED, t.Enqueue(&cmd));
  EXPECT_EQ(TEJ_QZ_MGR_ERROR_NOT_INITIALIZED, t.Cancel(1, 0));
  t.useCount = 2;
  t.ReleaseRef();
  t.ReleaseRef();
  t.ReleaseRef();
  EXPECT_EQ(0, t.useCount);
  t.Term();
  t.Term();  // twice is harmless
}

TEST_F(WorkerTest, LongNameIsCutTo31Characters) {
  QzMgrWorkerThread t;
  std::string longName(40, 'n');
  ASSERT_EQ(0, t.InitSystemThread(longName.c_str(), 0, 0x8000, 1, 2, 3, 4));
  EXPECT_EQ(std::string(31, 'n'), std::string(t.name));
}

TEST_F(WorkerTest, UserThreadOwnsItsNetworkContexts) {
  const int32_t pool = networkPool("QzMgrWorkerTest");
  ASSERT_GE(pool, 0);
  for (int round = 0; round < 2; ++round) {
    QzMgrWorkerThread t;
    ASSERT_EQ(0, t.InitUserThread("TejQzMgrWorkerThreadQueue1", 0, 0x8000, pool));
    EXPECT_TRUE(t.networkCreated);
    EXPECT_EQ(pool, t.netPoolId);
    EXPECT_GT(t.sslCtxId, 0);
    EXPECT_GT(t.webCtxId, 0);
    EXPECT_GT(t.webTemplateId, 0);
    int32_t tmpl = t.webTemplateId;

    testing::internal::CaptureStdout();
    EXPECT_EQ(0, t.networkInit(pool));
    EXPECT_EQ("[QzMgrWkrThread\t] networkInit() network resource was created already\n",
              testing::internal::GetCapturedStdout());
    EXPECT_EQ(tmpl, t.webTemplateId);

    ASSERT_EQ(0, t.Enqueue(command(31 + round, 0, "net")));
    journal_.waitFor(2 * (round + 1));
    t.Term();
    EXPECT_FALSE(t.networkCreated);
    EXPECT_EQ(0, t.networkTerm());
  }
  tejNetPoolDestroy(pool);
  deleteCommands();
}

// The user thread's HTTP template cannot be made (its context is out of memory): the
// error comes back with its log line, the thread has no queue and no network, and the
// HTTP and TLS contexts it had made are released again.
TEST_F(WorkerTest, UserThreadWhoseTemplateFailsReleasesItsContexts) {
  const int32_t pool = networkPool("QzMgrWorkerTmpl");
  ASSERT_GE(pool, 0);
  // Both libraries take the slot after the one taken last: a context made and ended just
  // before names the slots the thread takes.
  const int32_t before = tejHttpInit(pool, 0, 0x4000);
  ASSERT_GT(before, 0);
  ASSERT_EQ(0, tejHttpTerm(before));
  const int32_t sslBefore = tejSslInit(0x28000);
  ASSERT_GT(sslBefore, 0);
  ASSERT_EQ(0, tejSslTerm(sslBefore));
  const int32_t webTaken = before % 128 + 1;

  host::fault::clear();
  host::fault::arm("tejHttpCreateTemplate", host::fault::kAnyCmd, 1, ENOMEM);
  QzMgrWorkerThread t;
  testing::internal::CaptureStdout();
  const int ret = t.InitUserThread("TejQzMgrWorkerThreadQueue2", 0, 0x8000, pool);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(1u, host::fault::fired());
  host::fault::clear();
  EXPECT_EQ(TEJ_HTTP_ERROR_NO_MEMORY, ret);
  EXPECT_EQ("[QzMgrWkrThread\t] networkInit() tejHttpCreateTemplate failed. ret = 0x" + hex(ret) + "\n", out);
  EXPECT_FALSE(t.networkCreated);
  EXPECT_EQ(nullptr, t.workQueue);
  EXPECT_EQ(0, t.sslCtxId);
  EXPECT_EQ(0, t.webCtxId);
  EXPECT_EQ(0, t.webTemplateId);
  EXPECT_EQ(0, t.networkTerm());
  TejHttpMemoryPoolStats web{};
  EXPECT_EQ(TEJ_HTTP_ERROR_NOT_INITIALIZED, tejHttpGetMemoryPoolStats(webTaken, &web));
  TejSslMemoryPoolStats ssl{};
  EXPECT_LT(tejSslGetMemoryPoolStats(sslBefore % 128 + 1, &ssl), 0);
  QzMgrCommand cmd;
  EXPECT_EQ(TEJ_QZ_MGR_ERROR_NOT_INITIALIZED, t.Enqueue(&cmd));

  // With memory again the same thread comes up, on the slots after those the failed
  // attempt had taken.
  ASSERT_EQ(0, t.InitUserThread("TejQzMgrWorkerThreadQueue2", 0, 0x8000, pool));
  EXPECT_TRUE(t.networkCreated);
  EXPECT_EQ(webTaken % 128 + 1, t.webCtxId);
  EXPECT_EQ((sslBefore + 1) % 128 + 1, t.sslCtxId);
  EXPECT_GT(t.webTemplateId, 0);
  t.Term();
  tejNetPoolDestroy(pool);
}

TEST(WorkItemTest, TokensAreCopiedOnlyWhenGiven) {
  struct Item : QzManagerWorkItemBase {
    int Run() override { return 0; }
    void Finish(int) override {}
  } item;
  EXPECT_STREQ("TejQzManagerWorkItem", item.GetName());
  EXPECT_EQ(0, item.requestId);
  EXPECT_EQ(nullptr, item.callback);
  item.SetSsoToken(nullptr);
  item.SetRefreshToken(nullptr);
  EXPECT_FALSE(item.IsSetSsoToken());
  EXPECT_FALSE(item.IsSetRefreshToken());

  TejQzSsoToken sso;
  std::memset(&sso, 'S', sizeof(sso));
  TejQzAccessToken refresh;
  std::memset(&refresh, 'R', sizeof(refresh));
  item.SetSsoToken(&sso);
  item.SetRefreshToken(&refresh);
  item.SetExpiredSso(1);
  EXPECT_TRUE(item.IsSetSsoToken());
  EXPECT_TRUE(item.IsSetRefreshToken());
  EXPECT_EQ(1u, item.expiredSso);
  EXPECT_EQ(0, std::memcmp(&sso, &item.ssoToken, sizeof(sso)));
  EXPECT_EQ(0, std::memcmp(&refresh, &item.refreshToken, sizeof(refresh)));
}

// In a process of its own: the counter is process-wide and never goes back.
TEST(WorkItemTestInOwnProcess, InternalRequestIdsCountUpFromTheInternalBase) {
  // The first id of a fresh process is the base.
  static const int32_t base = QzManagerWorkItemBase::CreateInternalRequestId();
  EXPECT_EQ(TejQzManager::QZ_MGR_INTERNAL_REQUEST_ID_BASE, base);
  int32_t first = QzManagerWorkItemBase::CreateInternalRequestId();
  EXPECT_GT(first, 0x6fffffff);
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(first + i, QzManagerWorkItemBase::CreateInternalRequestId());
}

}  // namespace
