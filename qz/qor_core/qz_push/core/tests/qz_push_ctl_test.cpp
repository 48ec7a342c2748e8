// The push control's state machine on its own thread, against an in-process platform
// (network and account state, push heap, callout context) and a recording push context.
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/threads.h"
#include "qz_test_support.h"
#include "qz_push/ctl.h"
#include "qzext/qz_errors.h"

namespace tej::qz::push {
namespace {

using Calls = std::vector<std::string>;

// Call log written from both the control's thread and the test's, so each access takes the mutex.
// Entries stay in the order they were recorded, which lets a test compare a whole sequence.
struct Shared {
  std::mutex mu;
  Calls calls;
  void add(const std::string& s) {
    std::lock_guard<std::mutex> l(mu);
    calls.push_back(s);
  }
  // Swapping under the lock means a call recorded at the same moment lands either in this list or
  // in the next one. After a take, counts and comparisons cover just what came later.
  Calls take() {
    std::lock_guard<std::mutex> l(mu);
    Calls c;
    c.swap(calls);
    return c;
  }
  // Leaves the log as it is, so a test can poll here until a call appears and then take the full
  // sequence.
  size_t count(const std::string& s) {
    std::lock_guard<std::mutex> l(mu);
    size_t n = 0;
    for (auto& c : calls) n += c == s;
    return n;
  }
};

// Records what the control asks of its context and answers with scripted results. The hooks run
// inside the call, on the caller's thread, after the entry is logged, so seeing the entry does not
// prove that its hook has finished.
class FakeContext : public CtlContext {
 public:
  FakeContext(Shared* shared, int sessionId) : m_shared(shared), m_sessionId(sessionId) {}
  // The entry is how a test sees that the control has released its context, as opposed to having
  // merely finalised it.
  ~FakeContext() override { m_shared->add("deleted"); }
  int GetSessionId() override { return m_sessionId; }
  int ConnectSession() override {
    m_shared->add("connect");
    return connectResult;
  }
  int DisconnectSession(uint32_t* interval) override {
    m_shared->add("disconnect");
    *interval = sessionInterval;
    return 0;
  }
  int UpdateUserContextStatus() override {
    m_shared->add("users");
    if (onUsers) onUsers();
    return 0;
  }
  int UpdateSessionStatus() override {
    m_shared->add("session");
    return 0;
  }
  int ProcessRequestResult(int id, int result, uint32_t interval) override {
    // The result is written in signed decimal, so 0x8055a012 shows up in an expected list as
    // -2141872110. Finalize writes its code in hex instead.
    m_shared->add("result " + std::to_string(id) + " " + std::to_string(result) + " " + std::to_string(interval));
    return 0;
  }
  uint32_t GetRetryIntervalSec() override { return contextInterval; }
  int StartPresenceOnlineRequest(const IntrusivePtr<UserRequest>& req, bool* started) override {
    m_shared->add("presence request");
    if (onPresenceRequest) return onPresenceRequest(req, started);
    return 0;
  }
  int SendPacket(const IntrusivePtr<PushPacket>&, Request::Type type, Request::ResultHandler*, bool,
                 TejQzPushQueryResultCallback, void*, int* id) override {
    m_shared->add("send " + std::to_string(type));
    // Callers that want no request id pass null. The fixed id lets a test check that it travels
    // back through the control unchanged.
    if (id != nullptr) *id = 77;
    return 0;
  }
  void Finalize(int result) override {
    char buf[32];
    std::snprintf(buf, sizeof buf, "finalize %08x", static_cast<unsigned>(result));
    m_shared->add(buf);
    if (onFinalize) onFinalize();
  }

  int connectResult = 0;
  uint32_t sessionInterval = 0;
  uint32_t contextInterval = 0;
  std::function<void()> onUsers;
  std::function<void()> onFinalize;
  std::function<int(const IntrusivePtr<UserRequest>&, bool*)> onPresenceRequest;

 private:
  Shared* m_shared;
  int m_sessionId;
};

// Supplies the control with an allocator, callouts and settable network and user state. The
// control holds registrations and memory from it, so the platform has to outlive the instance.
class FakePlatform : public CtlPlatform {
 public:
  FakePlatform() { EXPECT_EQ(m_callouts.Init("TejQzPushCallout", 0, 0x4000, 0), 0); }
  ~FakePlatform() override { m_callouts.Destroy(); }
  TejQzAllocator* GetAllocator() override { return &alloc.record; }
  CalloutContext* GetCalloutContext() override { return &m_callouts; }
  int RegisterNetCallback(Ctl*, int* id) override {
    // A refused registration leaves no entry and no id, so a "net-" without a "net+" before it
    // would reveal an undo of something never done.
    if (netRegisterResult < 0) return netRegisterResult;
    *id = 7;
    shared.add("net+");
    return 0;
  }
  void UnregisterNetCallback(int) override { shared.add("net-"); }
  int AddUserStateCallback(Ctl*, int* handle) override {
    if (userRegisterResult < 0) return userRegisterResult;
    *handle = 3;
    shared.add("user+");
    return 0;
  }
  void RemoveUserStateCallback(int) override { shared.add("user-"); }
  bool IsNetworkConnected() override { return network.load(); }
  int GetSignedInUserNum() override { return users.load(); }
  int CreateContext(Ctl*, CtlContext** out) override {
    if (createResult < 0) return createResult;
    auto* c = new (alloc.record) FakeContext(&shared, nextSessionId.load());
    if (c == nullptr) return TEJ_QZ_PUSH_CTL_ERROR_NO_MEMORY;
    // The hook runs before the control sees the context, so a connect result or callback set here
    // is already in force at the first call.
    if (prepare) prepare(c);
    // Stored before "create" is logged, so a test that has seen the entry can load the pointer. It
    // is not cleared on deletion and is meant to be read while that context lives.
    context = c;
    shared.add("create");
    *out = c;
    return 0;
  }

  qztest::CountingAllocator alloc;
  Shared shared;
  // These are atomic because a test changes them while the control's thread is reading them.
  std::atomic<bool> network{true};
  std::atomic<int> users{1};
  std::atomic<int> nextSessionId{1};
  int netRegisterResult = 0;
  int userRegisterResult = 0;
  int createResult = 0;
  std::function<void(FakeContext*)> prepare;
  std::atomic<FakeContext*> context{nullptr};

 private:
  CalloutContext m_callouts;
};

// Prefixes each entry with the listener's name, so the order between two listeners is visible. "h1
// 9:1" means listener h1, session 9, event number 1.
struct RecordingHandler : Ctl::EventHandler {
  RecordingHandler(Shared* s, const char* n) : shared(s), name(n) {}
  void onSessionEvent(int id, SessionEvents::Event e) override {
    shared->add(std::string(name) + " " + std::to_string(id) + ":" + std::to_string(e));
  }
  void onReceiveNotificationPacket(int id, IntrusivePtr<PushPacket> p) override { packet("notification", id, p); }
  void onReceiveCommunicationPacket(int id, IntrusivePtr<PushPacket> p) override { packet("communication", id, p); }
  void onReceiveQueryRequestPacket(int id, IntrusivePtr<PushPacket> p) override { packet("query", id, p); }
  void onReceiveQueryResponsePacket(int id, TejQzPushQueryResultCallback, void* arg, int result,
                                    IntrusivePtr<PushPacket> p) override {
    // The query argument is read as a C string, so a test that triggers a response has to pass
    // text, not null. A missing packet shows as an entry without " packet".
    shared->add(std::string(name) + " response " + std::to_string(id) + " " + static_cast<const char*>(arg) + " " +
                std::to_string(result) + (p ? " packet" : ""));
  }
  void packet(const char* kind, int id, const IntrusivePtr<PushPacket>& p) {
    // The listener's own reference and the caller's at least.
    shared->add(std::string(name) + " " + kind + " " + std::to_string(id) + (p ? " packet" : ""));
  }
  Shared* shared;
  const char* name;
};

class PushCtlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Ctl::InitInstance(&platform), 0);
    ctl = Ctl::GetInstance();
  }
  void TearDown() override {
    // The instance goes first, while the platform still exists, and then the allocator must have
    // nothing outstanding. A context, queue or request left behind by any fixture test shows up
    // here.
    Ctl::DestroyInstance();
    EXPECT_EQ(platform.alloc.live.load(), 0);
  }
  bool waitState(Ctl::State s) {
    // Polling sees the state of the moment and can miss one that passes quickly, so tests wait for
    // states in which the control comes to rest.
    return qztest::eventually([&] { return ctl->GetState() == s; });
  }
  bool waitCall(const std::string& call, size_t n = 1) {
    // Counts from the last take, so an earlier call of the same name satisfies the wait unless the
    // log was emptied in between.
    return qztest::eventually([&] { return platform.shared.count(call) >= n; });
  }
  // Connects and establishes session 1.
  void establish() {
    // The update is posted before the thread exists and is worked off once it runs. The event
    // below must carry session 1, the id that the fake context reports by default, or the state
    // machine would ignore it.
    ctl->UpdateUserStatus();
    ASSERT_EQ(ctl->Start(), 0);
    ASSERT_TRUE(waitState(Ctl::STATE_CONNECTING));
    ctl->onSessionEvent(1, SessionEvents::EVENT_ESTABLISHED);
    ASSERT_TRUE(waitState(Ctl::STATE_ESTABLISHED));
  }

  // Declared first so that it exists before the platform's callouts are set up and is still there
  // when they are destroyed.
  qztest::DrivenClock clock;
  FakePlatform platform;
  Ctl* ctl = nullptr;
};

TEST(PushCtlLifeTest, InitFailuresUndoEveryRegistration) {
  struct Case {
    const char* name;
    // Number of allocations that succeed before one fails: 0 refuses the control itself, 1 lets it
    // through and refuses its queue, and -1 never fails.
    long failAfter;
    int net;
    int user;
    int expect;
    Calls calls;
  };
  const Case cases[] = {
      {"control not allocated", 0, 0, 0, TEJ_QZ_PUSH_CTL_ERROR_NO_MEMORY, {}},
      {"queue not allocated", 1, 0, 0, TEJ_QZ_PUSH_CTL_ERROR_NO_MEMORY, {}},
      {"network callback refused", -1, (int)0x80559e09, 0, (int)0x80559e09, {}},
      {"user callback refused", -1, 0, (int)0x80559e2a, (int)0x80559e2a, {"net+", "net-"}},
      {"all registered", -1, 0, 0, 0, {"net+", "user+", "user-", "net-"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePlatform platform;
    platform.alloc.failAfter = c.failAfter;
    platform.netRegisterResult = c.net;
    platform.userRegisterResult = c.user;
    EXPECT_EQ(Ctl::InitInstance(&platform), c.expect);
    EXPECT_EQ(Ctl::GetInstance() != nullptr, c.expect == 0);
    platform.alloc.failAfter = -1;
    // Called after failed initialisations too, where there is no instance, so it has to cope with
    // that. On success it removes the registrations in the reverse order of their making.
    Ctl::DestroyInstance();
    EXPECT_EQ(platform.shared.take(), c.calls);
    EXPECT_EQ(platform.alloc.live.load(), 0);
  }
}

TEST_F(PushCtlTest, EarlyNotificationsConnectOnceTheThreadRuns) {
  // Notifications before the start wait for the thread; several stand for one update.
  Ctl::LibNetCtlCallback(2, 3, 4, 0, 0, ctl);
  Ctl::QzManagerUserStateCallback(nullptr, 1, ctl);
  // A plain schedule command is refused before the start, while the two notifications above are
  // remembered.
  EXPECT_EQ(ctl->PostScheduleCmd(), TEJ_QZ_PUSH_CTL_ERROR_NOT_ACCEPTED);
  ASSERT_EQ(ctl->Start(), 0);
  ASSERT_TRUE(waitState(Ctl::STATE_CONNECTING));
  // Exactly one "create" and one "connect" show that the two notifications were merged. There is
  // no "users" entry because the session is not yet established.
  EXPECT_EQ(platform.shared.take(), (Calls{"net+", "user+", "create", "connect"}));
  // The thread is named.
  EXPECT_EQ(host::threads::countLive("TejQzPushCtl"), 1);
}

TEST_F(PushCtlTest, SessionLifeAndRetryDelays) {
  RecordingHandler h1(&platform.shared, "h1"), h2(&platform.shared, "h2");
  ASSERT_EQ(ctl->RegisterHandler(&h1), 0);
  ASSERT_EQ(ctl->RegisterHandler(&h2), 0);
  ctl->UpdateUserStatus();
  ASSERT_EQ(ctl->Start(), 0);
  ASSERT_TRUE(waitState(Ctl::STATE_CONNECTING));
  // An event of another session reaches the listeners but not the state machine.
  ctl->onSessionEvent(9, SessionEvents::EVENT_ESTABLISHED);
  ctl->onSessionEvent(1, SessionEvents::EVENT_CONNECTING);
  ctl->onSessionEvent(1, SessionEvents::EVENT_ESTABLISHED);
  ASSERT_TRUE(waitState(Ctl::STATE_ESTABLISHED));
  // Session 9 leaves its two listener entries and nothing else. Session 1's establishment also
  // makes the control update the users and then the session.
  EXPECT_EQ(platform.shared.take(), (Calls{"net+", "user+", "create", "connect", "h1 9:1", "h2 9:1", "h1 1:0",
                                           "h2 1:0", "h1 1:1", "h2 1:1", "users", "session"}));

  ctl->onRequestResult(5, (int)0x8055a012, 20);
  ASSERT_TRUE(waitCall("session"));
  EXPECT_EQ(platform.shared.take(), (Calls{"result 5 -2141872110 20", "session"}));
  // As the push requests report them: only transactions reach the state machine; a
  // query's response goes to every listener with the query's callback argument.
  char queryArg[] = "q";
  ctl->onRequestResult(7, Request::TYPE_QUERY_REQUEST, -5, IntrusivePtr<PushPacket>(), nullptr, queryArg);
  // The query argument is passed here as well, so a wrong delivery to the listeners would leave a
  // "response 8" entry.
  ctl->onRequestResult(8, Request::TYPE_REQUEST_NO_RESPONSE, 0, IntrusivePtr<PushPacket>(), nullptr, queryArg);
  ctl->onRequestResult(6, Request::TYPE_REQUEST_TRANSACTION, 0, IntrusivePtr<PushPacket>(), nullptr, nullptr);
  ASSERT_TRUE(waitCall("session"));
  EXPECT_EQ(platform.shared.take(), (Calls{"h1 response 7 q -5", "h2 response 7 q -5", "result 6 0 0", "session"}));
  ctl->UpdateUserStatus();
  ASSERT_TRUE(waitCall("session"));
  EXPECT_EQ(platform.shared.take(), (Calls{"users", "session"}));

  // A lost session is retried after 1 s.
  platform.context.load()->sessionInterval = 30;
  ctl->onSessionEvent(1, SessionEvents::EVENT_DISCONNECTED);
  ASSERT_TRUE(waitState(Ctl::STATE_RUNNING));
  // The first loss of an established session waits 1 s even though the server asked for 30. That
  // interval is stored and takes effect at the next loss.
  EXPECT_EQ(ctl->GetLastRetryDelayUs(), 1000000u);
  EXPECT_EQ(ctl->GetRetryCount(), 1u);
  EXPECT_EQ(ctl->GetRetryIntervalSec(), 30u);
  clock.advance(1000000);
  ASSERT_TRUE(waitState(Ctl::STATE_CONNECTING));
  // Lost again while connecting: the server's interval.
  platform.context.load()->sessionInterval = 0;
  ctl->onSessionEvent(1, SessionEvents::EVENT_DISCONNECTED);
  ASSERT_TRUE(qztest::eventually([&] { return ctl->GetRetryCount() == 2; }));
  // The disconnect now reports 0, yet the delay is 30 s × 1,000,000 = 30,000,000 µs: the interval
  // kept from the first loss is used and a zero does not replace it beforehand.
  EXPECT_EQ(ctl->GetLastRetryDelayUs(), 30000000u);
  clock.advance(30000000);
  ASSERT_TRUE(waitState(Ctl::STATE_CONNECTING));
  // An establishment forgets the count and the interval.
  ctl->onSessionEvent(1, SessionEvents::EVENT_ESTABLISHED);
  ASSERT_TRUE(waitState(Ctl::STATE_ESTABLISHED));
  EXPECT_EQ(ctl->GetRetryCount(), 0u);
  EXPECT_EQ(ctl->GetRetryIntervalSec(), 0u);
  EXPECT_EQ(platform.shared.count("create"), 0u);  // no new context: it outlives its sessions
  EXPECT_EQ(platform.shared.count("h1 1:3"), 2u);
}

TEST_F(PushCtlTest, NoNetworkOrUserWaitsAndNetworkReadyRetriesAtOnce) {
  struct Case {
    bool network;
    int users;
  };
  platform.network = false;
  ctl->UpdateUserStatus();
  ASSERT_EQ(ctl->Start(), 0);
  // The context is created even without a network; it is the connect that is held back, followed
  // by a wait of 60 s.
  ASSERT_TRUE(waitCall("create"));
  ASSERT_TRUE(qztest::eventually([&] { return ctl->GetLastRetryDelayUs() == 60000000u; }));
  EXPECT_EQ(ctl->GetState(), Ctl::STATE_RUNNING);
  // Other network notifications post nothing; the network-ready one connects at once.
  platform.network = true;
  Ctl::LibNetCtlCallback(3, 0, 5, 0, 0, ctl);
  // The clock has not moved, so this connection comes from the notification and not from the 60 s
  // timer.
  Ctl::LibNetCtlCallback(0, 3, 4, 0, 0, ctl);
  ASSERT_TRUE(waitState(Ctl::STATE_CONNECTING));
  EXPECT_EQ(platform.shared.count("connect"), 1u);
  // No signed-in user: the same wait.
  ctl->onSessionEvent(1, SessionEvents::EVENT_DISCONNECTED);
  ASSERT_TRUE(waitState(Ctl::STATE_RUNNING));
  platform.users = 0;
  clock.advance(1000000);
  // The 1 s retry finds no user, so the wait goes from 1,000,000 to 60,000,000 µs and the retry
  // count falls from 1 to 0: waiting for a user is not counted as a failed retry.
  ASSERT_TRUE(qztest::eventually([&] { return ctl->GetLastRetryDelayUs() == 60000000u && ctl->GetRetryCount() == 0; }));
  EXPECT_EQ(ctl->GetState(), Ctl::STATE_RUNNING);
  EXPECT_EQ(platform.shared.count("connect"), 1u);
}

TEST_F(PushCtlTest, FailingStepDestroysContextAndWaitsClampedInterval) {
  const struct {
    uint32_t interval;
    uint32_t delayUs;
  } cases[] = {{0, 60000000u}, {10, 10000000u}, {4294, 4294000000u}, {4295, 4294000000u}, {100000, 4294000000u}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.interval);
    platform.prepare = [&](FakeContext* fc) {
      fc->connectResult = (int)0x8055a004;
      fc->contextInterval = c.interval;
    };
    // An update starts the next attempt at once, without waiting out the previous delay; the clock
    // never advances in this test. The previous context is gone by then, so the hook set above
    // applies to a new one.
    ctl->UpdateUserStatus();
    if (n++ == 0) {
      ASSERT_EQ(ctl->Start(), 0);
    }
    ASSERT_TRUE(waitCall("deleted", n));
    ASSERT_TRUE(qztest::eventually([&] { return ctl->GetState() == Ctl::STATE_RUNNING && ctl->GetLastRetryDelayUs() == c.delayUs; }));
    EXPECT_EQ(ctl->GetLastError(), (int)0x8055a004);
    // The log is never taken here, so the count grows by one in each round.
    EXPECT_EQ(platform.shared.count("finalize 8055a004"), (size_t)n);
  }
}

// Finalising a context waits for its timer handler, which posts an update; neither an
// error nor the stop may hold the control's mutex while they wait.
TEST_F(PushCtlTest, ContextFinalisedWhileItsTimerHandlerPosts) {
  // Both rounds use the same control, so the second also shows that it can start again after a
  // stop.
  for (bool viaError : {true, false}) {
    SCOPED_TRACE(viaError);
    platform.prepare = [&, viaError](FakeContext* fc) {
      if (viaError) fc->connectResult = (int)0x8055a004;
      fc->onFinalize = [this] {
        // Joining inside Finalize makes the control's thread wait for a post from another thread.
        // If the mutex were held around Finalize, the post would block on it and the join would
        // never return.
        std::thread handler([this] { ctl->UpdateUserStatus(); });
        handler.join();
      };
    };
    ASSERT_EQ(ctl->Start(), 0);
    ctl->UpdateUserStatus();
    if (viaError) {
      ASSERT_TRUE(waitCall("deleted"));
    } else {
      ASSERT_TRUE(waitState(Ctl::STATE_CONNECTING));
    }
    ctl->Stop();
    // The stopping state remains after Stop has returned, until the next start.
    EXPECT_EQ(ctl->GetState(), Ctl::STATE_STOPPING);
    platform.shared.take();
  }
}

// A user event raised on the control's own thread while its queue is full neither waits
// for room nor is lost.
TEST_F(PushCtlTest, OwnThreadUserEventWithFullQueue) {
  std::atomic<int> rounds{0};
  platform.prepare = [&](FakeContext* fc) {
    fc->onUsers = [&] {
      if (rounds++ != 0) return;
      // The hook runs on the thread that empties the queue, so nothing is removed meanwhile: all
      // kCapacity posts are accepted and the queue is then full.
      for (unsigned i = 0; i < CtlCmdQueue::kCapacity; ++i) ASSERT_EQ(ctl->PostScheduleCmd(), 0);
      // Waiting for room here would hang for good, since the thread that makes room is this one.
      for (int i = 0; i < 100; ++i) Ctl::QzManagerUserStateCallback(nullptr, 2, ctl);
    };
  };
  establish();
  // The context records the call before it runs the hook: wait for the hook itself.
  ASSERT_TRUE(qztest::eventually([&] { return rounds.load() >= 2; }));
  // One round comes from the establishment and one from the hundred events together, which were
  // merged into a single update.
  EXPECT_EQ(rounds.load(), 2);
  // The retry timer's post with a full queue never blocks either.
  for (unsigned i = 0; i < CtlCmdQueue::kCapacity; ++i) ctl->onRequestResult(1, 0, 0);
  for (int i = 0; i < 10; ++i) ctl->onCallout();
  // The first two entries are already in the log, so the third has to come from the callouts:
  // request results update the session, not the users.
  ASSERT_TRUE(waitCall("users", 3));
}

TEST_F(PushCtlTest, StopDropsQueuedCommandsAndCanStartAgain) {
  ctl->Stop();  // never started: returns at once
  establish();
  ctl->onSessionEvent(1, SessionEvents::EVENT_DISCONNECTED);
  ASSERT_TRUE(waitState(Ctl::STATE_RUNNING));
  ctl->Stop();
  EXPECT_FALSE(ctl->IsStarted());
  EXPECT_EQ(platform.shared.count("finalize 8055a015"), 1u);
  EXPECT_EQ(ctl->PostScheduleCmd(), TEJ_QZ_PUSH_CTL_ERROR_NOT_ACCEPTED);
  ctl->UpdateUserStatus();  // refused while stopping
  // Commands that arrive after the stop wait for nothing and are dropped.
  ctl->onSessionEvent(1, SessionEvents::EVENT_DISCONNECTED);
  // Moves past the moment at which the retry scheduled before the stop was due; it must not bring
  // about a connection.
  clock.advance(1000000);
  ASSERT_EQ(ctl->Start(), 0);
  // Starting alone creates no context, so an update is needed. The stop destroyed the first
  // context, and a count of 2 below shows that nothing left over from before created another.
  ctl->UpdateUserStatus();
  ASSERT_TRUE(waitState(Ctl::STATE_CONNECTING));
  EXPECT_EQ(platform.shared.count("create"), 2u);
}

// A broken invariant of the control ends the process through the common library's
// assertion line (printed on standard output, sent to the death test's stderr here).
TEST(PushCtlDeathTest, SecondInstanceEndsThroughTheCommonAssertion) {
  // The block runs in a child process, so the redirected output does not affect the other tests.
  // The flush comes first because text still buffered would otherwise land in the output being
  // matched. The pattern accepts any line number.
  EXPECT_DEATH(
      {
        std::fflush(stdout);
        dup2(2, 1);
        FakePlatform platform;
        Ctl::InitInstance(&platform);
        Ctl::InitInstance(&platform);
      },
      "Assertion in InitInstance\\(ctl\\.cpp:[0-9]+\\): ASSERT\\(s_instance == nullptr\\)");
}

// With no thread to work them off, the queued commands are still owned by the control when it is
// destroyed. The live count of 0 shows that their memory was returned.
TEST(PushCtlLifeTest, CommandsOfAControlThatNeverStartedAreDropped) {
  FakePlatform platform;
  ASSERT_EQ(Ctl::InitInstance(&platform), 0);
  Ctl* ctl = Ctl::GetInstance();
  ctl->UpdateUserStatus();
  ctl->onRequestResult(1, 0, 0);
  ctl->onSessionEvent(1, SessionEvents::EVENT_DISCONNECTED);
  Ctl::DestroyInstance();
  EXPECT_EQ(platform.alloc.live.load(), 0);
}

TEST_F(PushCtlTest, PresenceCallbackRegistration) {
  auto cb = [](const TejQzOnlineId* id, int presence, void* arg) {
    static_cast<Shared*>(arg)->add(std::string(id->data) + " " + std::to_string(presence));
  };
  int a = 0, b = 0;
  ASSERT_EQ(ctl->RegisterPresenceChangedCallback(cb, &platform.shared, &a), 0);
  // The same function and argument may be registered twice. Each registration gets its own id and
  // its own call, hence the two equal entries below.
  ASSERT_EQ(ctl->RegisterPresenceChangedCallback(cb, &platform.shared, &b), 0);
  QzOnlineId who;
  who.SetQzOnlineIdStr("someone");
  platform.shared.take();
  ctl->onPresenceChanged(who, 1);
  // Taken without waiting: the callbacks have run by the time onPresenceChanged returns.
  EXPECT_EQ(platform.shared.take(), (Calls{"someone 1", "someone 1"}));
  EXPECT_GE(a, 1);
  EXPECT_EQ(b, a + 1);
  EXPECT_EQ(ctl->UnregisterPresenceChangedCallback(a), 0);
  EXPECT_EQ(ctl->UnregisterPresenceChangedCallback(a), TEJ_QZ_PUSH_CTL_ERROR_NO_CALLBACK);
  ASSERT_EQ(ctl->Start(), 0);
  int c = 0;
  // The set of callbacks is fixed while the control is started: neither adding nor removing is
  // possible, and b stays registered until the instance is destroyed.
  EXPECT_EQ(ctl->RegisterPresenceChangedCallback(cb, nullptr, &c), TEJ_QZ_PUSH_CTL_ERROR_STARTED);
  EXPECT_EQ(ctl->UnregisterPresenceChangedCallback(b), TEJ_QZ_PUSH_CTL_ERROR_STARTED);
  ctl->Stop();
}

// The completions of client requests, with the name of the thread that reported them.
struct Outcomes {
  static void callback(const TejQzOnlineId* who, int32_t id, int32_t result, void* arg) {
    auto* self = static_cast<Outcomes*>(arg);
    // Linux limits a thread name to 16 bytes including the terminator, so this buffer holds any
    // name.
    char thread[16] = {};
    pthread_getname_np(pthread_self(), thread, sizeof thread);
    char buf[96];
    std::snprintf(buf, sizeof buf, "%s %d %08x %s", who->data, id, static_cast<unsigned>(result), thread);
    std::lock_guard<std::mutex> l(self->mu);
    self->seen.emplace_back(buf);
  }
  size_t count() {
    std::lock_guard<std::mutex> l(mu);
    return seen.size();
  }
  Calls take() {
    std::lock_guard<std::mutex> l(mu);
    Calls c;
    c.swap(seen);
    return c;
  }
  std::mutex mu;
  Calls seen;
};

// The control thread's name is part of the expected text, so a completion reported from the test's
// own thread would not compare equal.
std::string outcome(const char* who, int id, int result) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "%s %d %08x TejQzPushCtl", who, id, static_cast<unsigned>(result));
  return buf;
}

QzOnlineId user(const char* text) {
  QzOnlineId id;
  id.SetQzOnlineIdStr(text);
  return id;
}

TEST_F(PushCtlTest, PresenceRequestsCompleteOnTheControlThread) {
  Outcomes out;
  int id = -1;
  // Before the start the request is refused and nothing stays registered.
  EXPECT_EQ(ctl->SetPresenceOnline(user("early"), Outcomes::callback, &out, &id), TEJ_QZ_PUSH_CTL_ERROR_NOT_ACCEPTED);
  EXPECT_EQ(id, -1);
  // Each request is handed to the context, which completes it or leaves it open.
  std::atomic<bool> keepOpen{false};
  platform.prepare = [&](FakeContext* fc) {
    fc->onPresenceRequest = [&](const IntrusivePtr<UserRequest>& req, bool* started) {
      if (keepOpen) {
        *started = true;
      } else {
        req->SetResult(0);
      }
      return 0;
    };
  };
  establish();
  platform.shared.take();
  ASSERT_EQ(ctl->SetPresenceOnline(user("online"), Outcomes::callback, &out, &id), 0);
  ASSERT_TRUE(qztest::eventually([&] { return out.count() == 1; }));
  EXPECT_EQ(out.take(), Calls{outcome("online", id, 0)});
  // A request completed within the hook leads to a users update but no session update, unlike the
  // open request that follows.
  EXPECT_EQ(platform.shared.take(), (Calls{"presence request", "users"}));

  // An open request brings the session up to date; an abort completes it.
  keepOpen = true;
  ASSERT_EQ(ctl->SetPresenceOnline(user("aborted"), Outcomes::callback, &out, &id), 0);
  ASSERT_TRUE(waitCall("session"));
  EXPECT_EQ(platform.shared.take(), (Calls{"presence request", "users", "session"}));
  EXPECT_EQ(out.count(), 0u);
  // Aborting an unknown id succeeds and leaves the open request alone.
  EXPECT_EQ(ctl->AbortRequest(id + 1000), 0);
  EXPECT_EQ(ctl->AbortRequest(id), 0);
  ASSERT_TRUE(qztest::eventually([&] { return out.count() == 1; }));
  EXPECT_EQ(out.take(), Calls{outcome("aborted", id, TEJ_QZ_PUSH_CTL_ERROR_ABORTED)});
  EXPECT_EQ(ctl->AbortRequest(id), 0);  // delivered already: unknown now

  // Open requests complete with the stop, before Stop returns.
  int open1 = 0, open2 = 0;
  ASSERT_EQ(ctl->SetPresenceOnline(user("open1"), Outcomes::callback, &out, &open1), 0);
  ASSERT_EQ(ctl->SetPresenceOnline(user("open2"), Outcomes::callback, &out, &open2), 0);
  // Both requests must have reached the context before the stop, so that this covers open requests
  // and not ones still in the queue.
  ASSERT_TRUE(waitCall("presence request", 2));
  ctl->Stop();
  // Taken without polling, since the callbacks have run before Stop returns. They are reported in
  // the order of the requests and still on the control's thread.
  EXPECT_EQ(out.take(), (Calls{outcome("open1", open1, TEJ_QZ_PUSH_CTL_ERROR_STOPPING),
                               outcome("open2", open2, TEJ_QZ_PUSH_CTL_ERROR_STOPPING)}));
  EXPECT_EQ(ctl->SetPresenceOnline(user("late"), Outcomes::callback, &out, &id), TEJ_QZ_PUSH_CTL_ERROR_NOT_ACCEPTED);
}

// A request that stays open while there is no session makes a connection attempt; when
// that cannot happen the request fails with the reason and the control passes through
// its error state.
TEST_F(PushCtlTest, OpenPresenceRequestWithoutSession) {
  struct Case {
    const char* name;
    bool network;
    int users;
    int expect;  // 0: the session connects and the request stays open
  } const cases[] = {
      {"no network", false, 1, TEJ_QZ_PUSH_CTL_REASON_NO_NETWORK},
      {"no signed-in user", true, 0, TEJ_QZ_PUSH_CTL_REASON_NO_USER},
      {"connects", true, 1, 0},
  };
  platform.prepare = [&](FakeContext* fc) {
    fc->onPresenceRequest = [](const IntrusivePtr<UserRequest>&, bool* started) {
      *started = true;
      return 0;
    };
  };
  Outcomes out;
  ASSERT_EQ(ctl->Start(), 0);
  int id = 0;
  // The order of the cases matters. Both failing ones bring the control back to its running state
  // without a context, and the last one connects and stays connecting.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform.network = c.network;
    platform.users = c.users;
    // Noted before the request, because the log is never emptied here and contexts of earlier
    // cases are still counted.
    size_t created = platform.shared.count("create");
    ASSERT_EQ(ctl->SetPresenceOnline(user("someone"), Outcomes::callback, &out, &id), 0);
    if (c.expect != 0) {
      ASSERT_TRUE(qztest::eventually([&] { return out.count() == 1; }));
      EXPECT_EQ(out.take(), Calls{outcome("someone", id, c.expect)});
      ASSERT_TRUE(waitState(Ctl::STATE_RUNNING));
      EXPECT_EQ(ctl->GetLastError(), c.expect);
      char finalize[32];
      std::snprintf(finalize, sizeof finalize, "finalize %08x", static_cast<unsigned>(c.expect));
      EXPECT_EQ(platform.shared.count(finalize), 1u);
      EXPECT_EQ(platform.shared.count("create"), created + 1);  // the request created the context
    } else {
      ASSERT_TRUE(waitState(Ctl::STATE_CONNECTING));
      // While connecting, a further open request waits for the establishment.
      ASSERT_EQ(ctl->SetPresenceOnline(user("another"), Outcomes::callback, &out, &id), 0);
      // Four is one request for each of the three cases plus this one.
      ASSERT_TRUE(waitCall("presence request", 4));
      EXPECT_EQ(ctl->GetState(), Ctl::STATE_CONNECTING);
      // This covers the whole test: neither failing case got as far as a connect, and the second
      // open request did not start another.
      EXPECT_EQ(platform.shared.count("connect"), 1u);
      EXPECT_EQ(out.count(), 0u);
    }
  }
  ctl->Stop();
  // The stop completes the last case's request and the one added while connecting.
  EXPECT_EQ(out.take().size(), 2u);
}

TEST_F(PushCtlTest, PacketsAndSendsPassThroughTheControl) {
  RecordingHandler h1(&platform.shared, "h1"), h2(&platform.shared, "h2");
  ASSERT_EQ(ctl->RegisterHandler(&h1), 0);
  ASSERT_EQ(ctl->RegisterHandler(&h2), 0);
  // Taken from the platform's allocator, so it counts as live. This reference ends with the test
  // body, before the teardown checks for zero.
  IntrusivePtr<PushPacket> packet(new (platform.alloc.record) PushPacket);
  ASSERT_TRUE(packet);
  int id = 0;
  // The context does the sending, so without one both calls fail at once and nothing is queued for
  // later. The same holds again after the stop.
  EXPECT_EQ(ctl->SendPacket(packet, Request::TYPE_REQUEST_TRANSACTION, false), TEJ_QZ_PUSH_CTL_ERROR_NO_CONTEXT);
  EXPECT_EQ(ctl->SendQueryPacket(packet, Request::TYPE_QUERY_REQUEST, nullptr, nullptr, &id),
            TEJ_QZ_PUSH_CTL_ERROR_NO_CONTEXT);
  establish();
  platform.shared.take();
  // Received packets reach every listener, in registration order; nothing is queued.
  ctl->onReceiveNotificationPacket(1, packet);
  ctl->onReceiveCommunicationPacket(1, packet);
  // Session 2 is not the control's session, yet its packet is passed on: listeners get the id and
  // no filter is applied.
  ctl->onReceiveQueryRequestPacket(2, packet);
  EXPECT_EQ(platform.shared.take(),
            (Calls{"h1 notification 1 packet", "h2 notification 1 packet", "h1 communication 1 packet",
                   "h2 communication 1 packet", "h1 query 2 packet", "h2 query 2 packet"}));
  EXPECT_EQ(ctl->SendPacket(packet, Request::TYPE_REQUEST_TRANSACTION, false), 0);
  EXPECT_EQ(ctl->SendQueryPacket(packet, Request::TYPE_QUERY_REQUEST, nullptr, nullptr, &id), 0);
  EXPECT_EQ(id, 77);
  EXPECT_EQ(platform.shared.take(), (Calls{"send 0", "send 2"}));
  ctl->Stop();
  EXPECT_EQ(ctl->SendPacket(packet, Request::TYPE_REQUEST_NO_RESPONSE, false), TEJ_QZ_PUSH_CTL_ERROR_NO_CONTEXT);
}

}  // namespace
}  // namespace tej::qz::push
