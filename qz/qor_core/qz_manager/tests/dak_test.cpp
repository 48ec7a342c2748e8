// Shell callback manager and blocking requests.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/clock.h"
#include "http/http.h"
#include "net/net.h"
#include "tls/ssl.h"
#include "qz_manager/blocking_request.h"
#include "qz_manager/core.h"
#include "qz_manager/dak_cb_mgr.h"
#include "qz_manager/manager_errors.h"
#include "qz_manager/manager_memory.h"
#include "qz_manager/worker_pool.h"
#include "qzext/qz_errors.h"
#include "qzext/thread.h"

using TejQzManager::BlockingRequestMgr;
using TejQzManager::DakCbMgr;
using TejQzManager::EventFlag;

namespace {

// Exercises the shell callback manager, the blocking request manager, the event flag beneath it
// and the worker thread pool. Callback tests queue events and call NotifyEvents, which runs the
// matching listeners; these write into a log or counters that the test then compares. Blocking
// tests pair a C-layer request with one bit of an event flag: Begin, Wait and End run on the
// calling side while another thread sets the bit. Pool tests set use counts by hand and look at
// which thread is chosen. The default memory has to exist before each manager and outlive it, and
// global listener state is set up by a test before it delivers events.
TejQzOnlineId onlineId(const char* text) {
  TejQzOnlineId id{};
  // At most sizeof(id) - 1 bytes are copied into a zeroed struct, so a terminator remains even
  // when the text is too long.
  std::memcpy(&id, text, std::min(std::strlen(text), sizeof(id) - 1));
  return id;
}

// Builds an event for the queue. As the listener tests show, type 0 reaches sign-in listeners, 1
// active sign-in, 2 user state and 3 before-sign-out listeners. Both state fields get the same
// value, and the payload stays null unless a test sets it.
DakCbMgr::DakEventInfo event(int32_t type, int32_t user, int32_t state, const char* oid = "") {
  DakCbMgr::DakEventInfo e{};
  e.type = type;
  e.userId = user;
  e.onlineId = onlineId(oid);
  e.signinState = state;
  e.activeSigninState = state;
  return e;
}

// Collects one line per delivery. Adding is locked because a listener runs on whichever thread
// delivers; tests read lines directly, once delivery has returned.
struct Log {
  std::mutex m;
  std::vector<std::string> lines;
  void add(std::string s) {
    std::lock_guard<std::mutex> g(m);
    lines.push_back(std::move(s));
  }
};

// The manager is a singleton, so each test creates it after the memory and deletes it before the
// memory goes. DeleteInstance also has to cope with a manager that a test left initialised.
class CbMgr : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(0, _tejQzManagerCreateMemoryFromKernel(TEJ_QZ_MANAGER_MEMTYPE_DEFAULT, 4 << 20, "TestMgr"));
    mgr = DakCbMgr::GetInstance();
    ASSERT_NE(nullptr, mgr);
    ASSERT_EQ(0, mgr->Init());
  }
  void TearDown() override {
    DakCbMgr::DeleteInstance();
    EXPECT_EQ(0, _tejQzManagerDestroyMemory(TEJ_QZ_MANAGER_MEMTYPE_DEFAULT));
  }
  // For events that must fit into the queue: overflow starts at -1 and has to come back as 0, so
  // the call must write it even when nothing was dropped.
  int32_t enqueue(const DakCbMgr::DakEventInfo& e) {
    int32_t overflow = -1;
    int32_t ret = mgr->EnqueueEvent(e, overflow);
    EXPECT_EQ(0, overflow);
    return ret;
  }
  DakCbMgr* mgr = nullptr;
};

// The listeners use their argument for a label, so the log is reached through this global. A test
// has to point it at its own log before it delivers anything.
Log* g_log = nullptr;
void onSignin(int32_t user, TejQzSigninState s, void* arg) {
  g_log->add("signin " + std::to_string(user) + " " + std::to_string(s) + " " + static_cast<const char*>(arg));
}
void onActive(int32_t user, TejQzActiveSigninState s, void* arg) {
  g_log->add("active " + std::to_string(user) + " " + std::to_string(s) + " " + static_cast<const char*>(arg));
}
void onUserState(const TejQzOnlineId* id, TejQzActiveSigninState s, void* arg) {
  g_log->add("user " + std::string(reinterpret_cast<const char*>(id)) + " " + std::to_string(s) + " " +
             static_cast<const char*>(arg));
}
void onBeforeSignout(int32_t user, TejQzManagerBeforeSignoutArg* info, void* arg) {
  // The token is read as a C string, so tests have to hand in one that is zero-terminated. A
  // listener that gets no token logs the word null.
  std::string token = info->accessToken == nullptr ? "null" : std::string(reinterpret_cast<char*>(info->accessToken));
  g_log->add("signout " + std::to_string(user) + " " + token + " " + static_cast<const char*>(arg));
}

// Without Init, queueing, notifying, adding and removing are all refused with the same code. After
// Term the same instance can be initialised again.
TEST_F(CbMgr, InitTermAndLifecycleCodes) {
  EXPECT_TRUE(mgr->isInit());
  EXPECT_EQ(TEJ_QZ_MGR_ERROR_ALREADY_INITIALIZED, mgr->Init());
  EXPECT_EQ(0, mgr->Term());
  EXPECT_FALSE(mgr->isInit());
  EXPECT_EQ(TEJ_QZ_MGR_ERROR_NOT_INITIALIZED, mgr->Term());
  int32_t overflow = 0;
  EXPECT_EQ(TEJ_QZ_MGR_ERROR_NOT_INITIALIZED, mgr->EnqueueEvent(event(0, 1, 3), overflow));
  EXPECT_EQ(TEJ_QZ_MGR_ERROR_NOT_INITIALIZED, mgr->NotifyEvents());
  EXPECT_EQ(TEJ_QZ_MGR_ERROR_NOT_INITIALIZED, mgr->AddSigninStateCallback(-1, onSignin, nullptr));
  EXPECT_EQ(TEJ_QZ_MGR_ERROR_NOT_INITIALIZED, mgr->RemoveUserStateCallback(1));
  ASSERT_EQ(0, mgr->Init());
  EXPECT_EQ(0, mgr->NotifyEvents());  // empty queue
}

// The four listener tables are independent, each with its own handles from 1 to 32. The loop runs
// the same steps on each through the two helpers, which map a table number to its add and remove
// calls.
TEST_F(CbMgr, EachTableHas32SlotsAndChecksHandles) {
  int dummy = 0;
  auto addAll = [&](int table) {
    switch (table) {
      case 0: return mgr->AddSigninStateCallback(-1, onSignin, &dummy);
      case 1: return mgr->AddActiveSigninStateCallback(-1, onActive, &dummy);
      case 2: return mgr->AddUserStateCallback(nullptr, onUserState, &dummy);
      default: return mgr->AddBeforeSignoutCallback(-1, onBeforeSignout, &dummy);
    }
  };
  auto remove = [&](int table, int32_t h) {
    switch (table) {
      case 0: return mgr->RemoveSigninStateCallback(h);
      case 1: return mgr->RemoveActiveSigninStateCallback(h);
      case 2: return mgr->RemoveUserStateCallback(h);
      default: return mgr->RemoveBeforeSignoutCallback(h);
    }
  };
  for (int table = 0; table < 4; ++table) {
    // Handles are the slot number plus one, so they start at 1 and 0 can never be a valid one.
    for (int i = 1; i <= 32; ++i) ASSERT_EQ(i, addAll(table)) << table;
    EXPECT_EQ(TEJ_QZ_MGR_ERROR_NO_SLOT, addAll(table)) << table;
    // The values just outside the range 1 to 32, and a negative one, are refused and remove
    // nothing.
    for (int32_t bad : {0, 33, -1}) EXPECT_EQ(TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT, remove(table, bad)) << table;
    EXPECT_EQ(0, remove(table, 7));
    // A handle in range is still refused when its slot is empty.
    EXPECT_EQ(TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT, remove(table, 7));
    EXPECT_EQ(7, addAll(table));  // the lowest free slot
  }
  // Both tables are full again at this point, so getting INVALID_ARGUMENT and not NO_SLOT shows
  // that the function pointer is checked before a slot is searched.
  EXPECT_EQ(TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT, mgr->AddSigninStateCallback(-1, nullptr, nullptr));
  EXPECT_EQ(TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT, mgr->AddUserStateCallback(nullptr, nullptr, nullptr));
}

// A listener gets an event if the type matches its table and the user matches its filter, where -1
// or a null online id stands for everyone.
TEST_F(CbMgr, ListenersReceiveOnlyTheirUsersAndTypes) {
  Log log;
  g_log = &log;
  // The labels are writable arrays because a listener's argument is a plain void*, which a string
  // literal does not convert to.
  char a5[] = "u5", aAll[] = "all", aBob[] = "bob";
  mgr->AddSigninStateCallback(5, onSignin, a5);
  mgr->AddSigninStateCallback(-1, onSignin, aAll);
  mgr->AddActiveSigninStateCallback(5, onActive, a5);
  mgr->AddUserStateCallback(nullptr, onUserState, aAll);
  TejQzOnlineId bob = onlineId("bob");
  mgr->AddUserStateCallback(&bob, onUserState, aBob);
  mgr->AddBeforeSignoutCallback(-1, onBeforeSignout, aAll);
  mgr->AddBeforeSignoutCallback(5, onBeforeSignout, a5);
  mgr->AddBeforeSignoutCallback(6, onBeforeSignout, aBob);

  // User 5 matches both sign-in listeners, which run in slot order: u5 was added first, then all.
  enqueue(event(0, 5, 3));
  enqueue(event(0, 6, 2));
  // The only active sign-in listener wants user 5, so this event leaves no line in the log.
  enqueue(event(1, 6, 3));
  enqueue(event(2, 6, 3, "bob"));
  enqueue(event(2, 7, 4, "carol"));
  enqueue(event(2, 7, 1, "carol"));  // not signed up: no user-state delivery
  // The payload has to come from the manager's heap, because the manager takes it over with the
  // event and frees it.
  auto* token = static_cast<TejQzAccessToken*>(_tejQzManagerDefaultMallocImpl(sizeof(TejQzAccessToken)));
  // Zeroing the whole token first leaves a terminator behind the three letters copied next.
  std::memset(token, 0, sizeof(*token));
  std::memcpy(token, "tok", 3);
  auto signout = event(3, 5, 0, "bob");
  signout.payload = token;  // freed after delivery (LeakSanitizer checks)
  enqueue(signout);
  enqueue(event(3, 6, 0, "carol"));  // held no token
  ASSERT_EQ(0, mgr->NotifyEvents());
  // Lines come in the order the events were queued and, within one event, in slot order. Two of
  // the seven events produce no line.
  std::vector<std::string> want = {
      "signin 5 3 u5", "signin 5 3 all", "signin 6 2 all", "user bob 3 all", "user bob 3 bob",
      "user carol 4 all",
      // The token copy reaches only the listener of user 5 itself.
      "signout 5 null all", "signout 5 tok u5", "signout 6 null all", "signout 6 null bob",
  };
  EXPECT_EQ(want, log.lines);
}

// A listener that scribbles over the token it was handed and keeps its address.
TejQzAccessToken* g_seenToken = nullptr;
void scribblingListener(int32_t, TejQzManagerBeforeSignoutArg* info, void* arg) {
  auto* seen = static_cast<std::vector<std::string>*>(arg);
  seen->push_back(info->accessToken == nullptr ? "null" : reinterpret_cast<const char*>(info->accessToken));
  // Five bytes are the four letters and their terminator, so a second listener sharing this buffer
  // would read evil and not the token.
  if (info->accessToken != nullptr) std::memcpy(info->accessToken, "evil", 5);
  // The address is kept for a comparison only; the copy behind it is gone after delivery and must
  // not be read.
  g_seenToken = info->accessToken;
}

// Two listeners for the same user each get a token copy of their own, and the queue's original is
// wiped before it is freed.
TEST_F(CbMgr, TokenCopiesAreOwnPerListenerAndWipedAfterDelivery) {
  std::vector<std::string> seen;
  mgr->AddBeforeSignoutCallback(9, scribblingListener, &seen);
  mgr->AddBeforeSignoutCallback(9, scribblingListener, &seen);
  const size_t size = sizeof(TejQzAccessToken);
  auto* token = static_cast<TejQzAccessToken*>(_tejQzManagerDefaultMallocImpl(size));
  ASSERT_NE(nullptr, token);
  std::memset(token, 0, size);
  std::memcpy(token, "secret-token", 12);
  // Bytes 64 to 191 are filled with a marker, so a token has to be at least 192 bytes long for
  // this test. An allocator may write its own data at the start of a freed block, which is why the
  // start is not examined.
  std::memset(reinterpret_cast<char*>(token) + 64, 'S', 128);  // well past any heap header
  auto e = event(3, 9, 0, "bob");
  e.payload = token;
  enqueue(e);
  ASSERT_EQ(0, mgr->NotifyEvents());
  // The first listener's scribbling does not reach the second one.
  EXPECT_EQ((std::vector<std::string>{"secret-token", "secret-token"}), seen);
  // Listeners get a copy, not the block that was queued.
  EXPECT_NE(static_cast<void*>(token), static_cast<void*>(g_seenToken));
  // The queue's copy was wiped before the block went back to the heap: the same block,
  // handed out again, holds none of the token.
  auto* again = static_cast<unsigned char*>(_tejQzManagerDefaultMallocImpl(size));
  ASSERT_NE(nullptr, again);
  // The heap is free to hand out a different block, in which case there is nothing to compare.
  if (again == reinterpret_cast<unsigned char*>(token)) {
    for (size_t i = 64; i < 192; ++i) ASSERT_NE('S', again[i]) << i;
  }
  _tejQzManagerDefaultFreeImpl(again);
}

// The queue holds 256 events. Queueing another still succeeds: the oldest makes room for it, and
// the overflow flag tells the caller.
TEST_F(CbMgr, FullQueueDropsTheOldestAndReportsIt) {
  Log log;
  g_log = &log;
  char arg[] = "x";
  mgr->AddActiveSigninStateCallback(-1, onActive, arg);
  for (int i = 0; i < 256; ++i) ASSERT_EQ(0, enqueue(event(1, i, 3)));
  // Output is captured around this one call, so the message found must come from the event that
  // overflowed.
  testing::internal::CaptureStdout();
  int32_t overflow = 0;
  EXPECT_EQ(0, mgr->EnqueueEvent(event(1, 1000, 4), overflow));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(1, overflow);
  EXPECT_NE(std::string::npos, out.find("Event queue overflow. num = 256\n")) << out;
  ASSERT_EQ(0, mgr->NotifyEvents());
  // Users 0 to 255 were queued, then 1000. With user 0 dropped, 256 events remain, from user 1 to
  // user 1000.
  ASSERT_EQ(256u, log.lines.size());
  EXPECT_EQ("active 1 3 x", log.lines.front());  // user 0 was dropped
  EXPECT_EQ("active 1000 4 x", log.lines.back());
}

TEST_F(CbMgr, TermFreesQueuedEventsWithoutDelivering) {
  Log log;
  g_log = &log;
  char arg[] = "x";
  mgr->AddBeforeSignoutCallback(-1, onBeforeSignout, arg);
  auto e = event(3, 1, 0, "bob");
  // The contents are left unset because no listener is meant to see them; the block is there to be
  // freed by Term.
  e.payload = _tejQzManagerDefaultMallocImpl(sizeof(TejQzAccessToken));
  enqueue(e);
  EXPECT_EQ(0, mgr->Term());
  EXPECT_TRUE(log.lines.empty());
  // A Term that threw away queued events does not keep the manager from starting again.
  ASSERT_EQ(0, mgr->Init());
}

// A listener that calls back into the manager: re-registers, removes itself, queues and
// notifies. It runs with no manager lock held, so none of this deadlocks, and the event it
// queues is delivered after the current one, in order.
struct Reentrant {
  DakCbMgr* mgr;
  std::vector<int32_t> seen;
  int32_t selfHandle = 0;
  int32_t addedHandle = 0;
};
// Re-entry happens for user 1 only, so the events for 3 and 2 are just recorded and the listener
// does not go on queueing forever.
void reentrantListener(int32_t user, TejQzSigninState, void* arg) {
  auto* r = static_cast<Reentrant*>(arg);
  r->seen.push_back(user);
  if (user == 1) {
    int32_t overflow = 0;
    r->mgr->EnqueueEvent(event(0, 2, 3), overflow);
    EXPECT_EQ(0, r->mgr->NotifyEvents());  // another delivery is running: returns at once
    // The listener gives up its own slot while it is still running from it. Adding a listener
    // takes the lowest free slot, so the next line gets the same handle back.
    EXPECT_EQ(0, r->mgr->RemoveSigninStateCallback(r->selfHandle));
    r->addedHandle = r->mgr->AddSigninStateCallback(-1, reentrantListener, r);
  }
}

TEST_F(CbMgr, ListenerMayCallBackIntoTheManager) {
  Reentrant r{mgr, {}, 0, 0};
  r.selfHandle = mgr->AddSigninStateCallback(-1, reentrantListener, &r);
  std::mutex loginLock;  // stands for the login service's user lock
  {
    // Events are queued while a foreign lock is held, but NotifyEvents is called after it is
    // released. Listeners run inside NotifyEvents, and one that needed that lock would otherwise
    // block.
    std::lock_guard<std::mutex> g(loginLock);
    enqueue(event(0, 1, 3));
    enqueue(event(0, 3, 3));
  }
  ASSERT_EQ(0, mgr->NotifyEvents());
  // 1 (original slot), then 3 and 2 through the re-added slot, in queue order.
  EXPECT_EQ((std::vector<int32_t>{1, 3, 2}), r.seen);
  EXPECT_EQ(r.selfHandle, r.addedHandle);  // the freed slot was reused
}

std::atomic<int> g_delivered{0};
std::atomic<int> g_dropped{0};
std::mutex g_orderMutex;
// Indexed by the producing thread's number, which the events carry as their user id; the event's
// state carries its sequence number.
std::vector<int32_t> g_lastPerThread;
bool g_outOfOrder = false;
// Numbers from one producer must strictly grow. A gap from a dropped event passes, but an event
// delivered twice or late sets the flag.
void countingListener(int32_t user, TejQzSigninState seq, void*) {
  std::lock_guard<std::mutex> g(g_orderMutex);
  if (seq <= g_lastPerThread[user]) g_outOfOrder = true;
  g_lastPerThread[user] = seq;
  ++g_delivered;
}

// Six producers queue 200 events each, 1200 in all, and also call notify themselves, so queueing
// and delivery overlap.
TEST_F(CbMgr, ConcurrentQueueAndNotifyDeliverEachEventOnceInOrderOrCountIt) {
  constexpr int kThreads = 6, kEach = 200;
  g_delivered = 0;
  g_dropped = 0;
  // Starting at -1 lets the first sequence number, 0, count as an increase.
  g_lastPerThread.assign(kThreads, -1);
  g_outOfOrder = false;
  mgr->AddSigninStateCallback(-1, countingListener, nullptr);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number t is captured by value because the loop goes on changing it; the other
    // captures outlive the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        int32_t overflow = 0;
        EXPECT_EQ(0, mgr->EnqueueEvent(event(0, t, i), overflow));
        // The flag is 1 when this call pushed out the oldest event, which may have come from
        // another producer, so drops can only be counted as a total.
        g_dropped += overflow;
        if (i % 3 == 0) mgr->NotifyEvents();
      }
      mgr->NotifyEvents();
    });
  }
  for (auto& th : threads) th.join();
  // A notify returns at once while another thread is delivering, so one more call after the join
  // picks up whatever might still be queued.
  mgr->NotifyEvents();
  // Producers may outrun the one delivering thread; every event is then either delivered
  // once, in its producer's order, or dropped, as the overflow flags tell.
  EXPECT_EQ(kThreads * kEach, g_delivered.load() + g_dropped.load());
  EXPECT_FALSE(g_outOfOrder);
}

// Each test gets a fresh blocking request manager on a fresh core.
class Blocking : public ::testing::Test {
 protected:
  // The heap outlives each test's manager (its destructor frees the event flag).
  static void SetUpTestSuite() {
    ASSERT_EQ(0, _tejQzManagerCreateMemoryFromKernel(TEJ_QZ_MANAGER_MEMTYPE_DEFAULT, 4 << 20, "TestMgr"));
  }
  // The core comes first because blocking requests are backed by C-layer requests, and the mutex
  // must be ready before the manager that locks it.
  void SetUp() override {
    ASSERT_EQ(0, tejQzManagerCoreInit());
    ASSERT_EQ(0, lock.Init("TejQzMgrDakBlockingReqMgr", 0));
    ASSERT_EQ(0, mgr.Init());
  }
  // DestroyRequests keeps an entry whose Begin has no matching End, so tests have to balance the
  // two before they finish.
  void TearDown() override {
    mgr.AbortRequests();
    mgr.DestroyRequests();
    EXPECT_EQ(0, tejQzManagerCoreTerm());
  }
  static void TearDownTestSuite() { _tejQzManagerDestroyMemory(TEJ_QZ_MANAGER_MEMTYPE_DEFAULT); }
  // Declared before mgr, which takes its address on construction; members are destroyed in
  // reverse, so the lock also outlives the manager.
  tej::qz::Mutex lock;
  BlockingRequestMgr mgr{&lock};
};

// Each request owns one bit of a 64-bit event flag, which limits the manager to 64 requests at a
// time. A freed bit is handed out again, lowest first.
TEST_F(Blocking, SixtyFourIdsThenRefusedAndTheLowestBitIsReused) {
  EXPECT_EQ(TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT, mgr.Init());
  std::vector<int32_t> ids;
  for (int i = 0; i < 64; ++i) {
    int32_t id = mgr.CreateRequest();
    ASSERT_GT(id, 0);
    // The first request gets bit value 1, the sixth, at i = 5, gets 32, and the last gets 1 << 63.
    EXPECT_EQ(1ull << i, mgr.getRequestStruct(id)->bit);
    ids.push_back(id);
  }
  EXPECT_EQ(TEJ_QZ_MGR_ERROR_NO_EVENT_BIT, mgr.CreateRequest());
  // No request was made in the C layer for the refused call.
  int32_t probe = tejQzManagerCoreCreateRequest();
  // The probe takes the id right after the last one, so the refused call left no C-layer request
  // behind.
  EXPECT_EQ(ids.back() + 1, probe);
  tejQzManagerCoreDeleteRequest(probe);
  EXPECT_EQ(0, mgr.DeleteRequest(ids[5]));
  int32_t again = mgr.CreateRequest();
  ASSERT_GT(again, 0);
  EXPECT_EQ(1ull << 5, mgr.getRequestStruct(again)->bit);
  EXPECT_EQ(ids[5], again);  // the C layer reuses the lowest free id too
  const int32_t unknown = 0x10000fff;
  EXPECT_EQ(TEJ_QZ_MGR_ERROR_NOT_INITIALIZED, mgr.DeleteRequest(unknown));
  EXPECT_EQ(TEJ_QZ_MGR_ERROR_NOT_INITIALIZED, mgr.BeginRequest(unknown));
  EXPECT_EQ(TEJ_QZ_MGR_ERROR_NOT_INITIALIZED, mgr.EndRequest(unknown));
  EXPECT_EQ(TEJ_QZ_MGR_ERROR_NOT_INITIALIZED, mgr.SetEventFlag(unknown));
  // Waiting on an unknown id gives a different code from the other four calls, so callers cannot
  // test for one code only.
  EXPECT_EQ(TEJ_QZ_MGR_ERROR_NO_REQUEST_ENTRY, mgr.WaitRequest(unknown));
}

// A wait needs a Begin first. The completion is stored as a set bit, so one that arrives before
// the wait is not lost and the wait returns at once.
TEST_F(Blocking, CompletionBeforeWaitAndWaitWithoutBegin) {
  int32_t id = mgr.CreateRequest();
  EXPECT_EQ(TEJ_QZ_MGR_ERROR_NO_REQUEST_ENTRY, mgr.WaitRequest(id));  // not begun
  ASSERT_EQ(0, mgr.BeginRequest(id));
  ASSERT_EQ(0, mgr.SetEventFlag(id));  // completion arrives first
  EXPECT_EQ(0, mgr.WaitRequest(id));
  EXPECT_EQ(0, mgr.EndRequest(id));
  EXPECT_EQ(0, mgr.DeleteRequest(id));
}

// Begin marks the entry busy. A delete in that state deletes the C-layer request but keeps the
// entry, with its bit, until the matching End.
TEST_F(Blocking, DeleteDuringABlockingCallIsDeferredToItsEnd) {
  int32_t id = mgr.CreateRequest();
  uint64_t bit = mgr.getRequestStruct(id)->bit;
  ASSERT_EQ(0, mgr.BeginRequest(id));
  std::atomic<int32_t> waited{1};
  std::thread caller([&] { waited = mgr.WaitRequest(id); });
  // It does not matter whether the caller is already waiting: Begin was called before the thread
  // started, and that is what keeps the entry.
  EXPECT_EQ(0, mgr.DeleteRequest(id));  // the C layer's result; entry kept
  ASSERT_NE(nullptr, mgr.getRequestStruct(id));
  // The operation can still complete the deleted request because its entry and bit are there;
  // without this the caller would wait forever.
  EXPECT_EQ(0, mgr.SetEventFlag(id));
  caller.join();
  EXPECT_EQ(0, waited.load());
  EXPECT_EQ(0, mgr.EndRequest(id));
  EXPECT_EQ(nullptr, mgr.getRequestStruct(id));
  EXPECT_EQ(TEJ_QZ_MGR_ERROR_NO_REQUEST_ENTRY, mgr.releaseUsedBit(bit));  // already free
}

// A blocking wait lasts as long as its operation: hours on the driven clock do not end
// it, its own completion does, and that completion is consumed, so the next request,
// which takes the freed bit, waits for a completion of its own.
TEST_F(Blocking, AWaitEndsOnlyWithItsOwnCompletionAndASecondWaiterIsRefused) {
  // The driven clock must be on before the operation thread goes to sleep, or it would sleep for
  // hours of real time.
  host::clock::setManual(true);
  int32_t id = mgr.CreateRequest();
  ASSERT_EQ(0, mgr.BeginRequest(id));
  // Begin calls are counted, so this request stays busy until two End calls were made.
  ASSERT_EQ(0, mgr.BeginRequest(id));
  auto waiting = [&] {
    tej::qz::ScopedLock guard(lock);  // the entry is the manager's, read under its lock
    return mgr.getRequestStruct(id)->waiting;
  };
  // The operation completes after the given hours on the driven clock; until then the
  // clock moves a minute at a time, each move once the operation has seen the last, and
  // the caller is still waiting after every one of them.
  auto completeAfterHours = [&](int hours, const std::atomic<int32_t>& waited) {
    // One hour is 3,600,000,000 microseconds, so two hours are 7,200,000,000. That no longer fits
    // in 32 bits, hence the 64-bit product.
    const uint64_t duration = uint64_t(hours) * 3'600'000'000u;
    std::thread operation([&, duration] {
      host::clock::sleepUs(duration);
      mgr.SetEventFlag(id);
    });
    // Two hours are 120 steps of 60,000,000 microseconds, which add up to exactly the sleep above,
    // so the operation wakes on the last step and not before.
    for (int minute = 0; minute < hours * 60; ++minute) {
      // The clock moves only when the operation is asleep on it; a step taken earlier would not
      // count towards its sleep.
      ASSERT_TRUE(host::clock::waitForSleepers(1));
      EXPECT_EQ(1, waited.load()) << "after " << minute << " minutes";
      host::clock::advanceUs(60'000'000);
    }
    operation.join();
  };
  std::atomic<int32_t> first{1};
  std::thread waiter([&] { first = mgr.WaitRequest(id); });
  while (waiting() == 0) std::this_thread::yield();
  // The loop above has seen the first waiter in place, so this call is refused at once and does
  // not block.
  EXPECT_EQ(TEJ_QZ_MGR_ERROR_WAIT_BUSY, mgr.WaitRequest(id));
  completeAfterHours(2, first);
  waiter.join();
  EXPECT_EQ(0, first.load());
  mgr.EndRequest(id);
  mgr.EndRequest(id);
  // The bit is noted while the entry still exists, to check below that the next request gets the
  // same one.
  const uint64_t bit = mgr.getRequestStruct(id)->bit;
  EXPECT_EQ(0, mgr.DeleteRequest(id));

  id = mgr.CreateRequest();
  ASSERT_GT(id, 0);
  EXPECT_EQ(bit, mgr.getRequestStruct(id)->bit);
  ASSERT_EQ(0, mgr.BeginRequest(id));
  std::atomic<int32_t> next{1};
  std::thread again([&] { next = mgr.WaitRequest(id); });
  while (waiting() == 0 && next.load() == 1) std::this_thread::yield();
  // The loop above also ends if next has changed. A completion left over from the previous request
  // would therefore fail the check in here and not leave the loop spinning.
  completeAfterHours(1, next);
  again.join();
  EXPECT_EQ(0, next.load());
  mgr.EndRequest(id);
  // The clock is shared by the whole process, so other tests need it back in its normal mode.
  host::clock::setManual(false);
  EXPECT_EQ(0, mgr.DeleteRequest(id));
}

// 24 callers wait at the same time, each on its own bit, and each completion must release just the
// caller it belongs to.
TEST_F(Blocking, ManyThreadsBlockOnTheirOwnIds) {
  constexpr int kCallers = 24;
  std::vector<int32_t> ids;
  // All requests are created and begun before a thread starts, so the vector no longer grows while
  // the callers read from it.
  for (int i = 0; i < kCallers; ++i) {
    ids.push_back(mgr.CreateRequest());
    ASSERT_EQ(0, mgr.BeginRequest(ids.back()));
  }
  std::atomic<int> released{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      if (mgr.WaitRequest(ids[i]) == 0) ++released;
      mgr.EndRequest(ids[i]);
    });
  }
  // Complete in reverse order from another thread.
  std::thread completer([&] {
    // Some bits may be set before their caller waits; as they stay set, each caller returns in
    // either order.
    for (int i = kCallers - 1; i >= 0; --i) mgr.SetEventFlag(ids[i]);
  });
  completer.join();
  for (auto& t : callers) t.join();
  EXPECT_EQ(kCallers, released.load());
  for (int32_t id : ids) EXPECT_EQ(0, mgr.DeleteRequest(id));
}

// An idle request has no Begin open, a busy one has. Aborting reaches both, but destroying removes
// the idle one at once and the busy one at its End.
TEST_F(Blocking, AbortReachesTheRequestAndDestroyDefersBusyEntries) {
  int32_t idle = mgr.CreateRequest();
  int32_t busy = mgr.CreateRequest();
  ASSERT_EQ(0, mgr.BeginRequest(busy));
  EXPECT_EQ(0, mgr.AbortRequest(busy));
  EXPECT_EQ(TEJ_QZ_MGR_ERROR_ABORTED, _tejQzManagerRequestCheckAbortAndCanceled(busy));
  // The busy request was aborted already, and aborting everything still succeeds.
  EXPECT_EQ(0, mgr.AbortRequests());
  EXPECT_EQ(TEJ_QZ_MGR_ERROR_ABORTED, _tejQzManagerRequestCheckAbortAndCanceled(idle));
  EXPECT_EQ(0, mgr.DestroyRequests());
  EXPECT_EQ(nullptr, mgr.getRequestStruct(idle));
  ASSERT_NE(nullptr, mgr.getRequestStruct(busy));
  EXPECT_EQ(0, mgr.EndRequest(busy));
  EXPECT_EQ(nullptr, mgr.getRequestStruct(busy));
}

// Works on the flag by itself. Set is all or nothing: if one of the given bits is already set, the
// call returns 0 and changes none of them.
TEST(EventFlagTest, SetKeepsASetBitAndUnusedCallsRefuse) {
  EventFlag flag;
  ASSERT_EQ(0, flag.Create("f", 0));
  EXPECT_EQ(TEJ_QZ_LIB_ERROR_ALREADY_INIT, flag.Create("f", 0));
  EXPECT_EQ(TEJ_QZ_LIB_ERROR_ALREADY_INIT, flag.Open("f"));
  EXPECT_EQ(0, flag.Set(0b01));
  // If this had set bit 1, the next Set of both bits would be ignored in turn, bit 0 would stay
  // clear, and the last wait on it would never return.
  EXPECT_EQ(0, flag.Set(0b11));  // bit 0 already set: nothing changes
  uint64_t seen = 0;
  EXPECT_EQ(0, flag.Wait(0b01, 0, &seen, 1));  // the time-out is not used
  // The wait consumed bit 0: a Set of both bits now sets both, and a wait on bit 1 clears
  // only that one.
  EXPECT_EQ(0, flag.Set(0b11));
  // Both bits are set here. This wait takes bit 1 and leaves bit 0, so the wait on the next line
  // finds its bit and returns at once.
  EXPECT_EQ(0, flag.Wait(0b10, 0, &seen, 0));
  EXPECT_EQ(0, flag.Wait(0b01, 0, &seen, 0));
  // These three calls refuse although the flag was created, so callers must work with Set and Wait
  // alone.
  EXPECT_EQ(TEJ_QZ_LIB_ERROR_UNINITIALIZED, flag.Poll(1, 0, &seen));
  EXPECT_EQ(TEJ_QZ_LIB_ERROR_UNINITIALIZED, flag.Clear(1));
  EXPECT_EQ(TEJ_QZ_LIB_ERROR_UNINITIALIZED, flag.Cancel(1));
  flag.Destroy();
  EXPECT_FALSE(flag.IsInit());
  EXPECT_EQ(TEJ_QZ_LIB_ERROR_UNINITIALIZED, flag.Open("f"));
}

}  // namespace

namespace {

using TejQzManager::QzMgrWorkerThread;
using TejQzManager::WorkerThreadPool;

// Gives each test a new pool of worker threads and a network memory pool for them.
class Pool : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(0, _tejQzManagerCreateMemoryFromKernel(TEJ_QZ_MANAGER_MEMTYPE_DEFAULT, 4 << 20, "TestMgr"));
    pool = WorkerThreadPool::GetInstance();
    ASSERT_NE(nullptr, pool);
    // User threads make their own TLS and HTTP contexts in a network memory pool; the
    // libraries stay up for the rest of the process, as in the service.
    ASSERT_GE(tejNetInit(), 0);
    // A static local is set up once per process, so the libraries start for the first test and
    // later ones reuse the result.
    static const bool libsUp = tejSslGlobalInit() >= 0 && tejHttpGlobalInit() >= 0;
    ASSERT_TRUE(libsUp);
    netPool = tejNetPoolCreate("QzMgrPoolTest", 0x4000, 0);
    ASSERT_GE(netPool, 0);
  }
  void TearDown() override {
    // The worker threads go first because their contexts live in the network pool that is
    // destroyed next.
    WorkerThreadPool::DeleteInstance();
    // The id is still -1 if SetUp stopped before creating the pool, and then there is nothing to
    // destroy.
    if (netPool >= 0) tejNetPoolDestroy(netPool);
    EXPECT_EQ(0, _tejQzManagerDestroyMemory(TEJ_QZ_MANAGER_MEMTYPE_DEFAULT));
  }
  // Turns a thread pointer into its position in the pool, or -1 if the pool does not hold it.
  int32_t indexOf(QzMgrWorkerThread* t) {
    for (int32_t i = 0; i < pool->ThreadCount(); ++i)
      if (pool->Thread(i) == t) return i;
    return -1;
  }
  WorkerThreadPool* pool = nullptr;
  int32_t netPool = -1;
};

// Thread 0 is the system thread and threads 1 to 4 serve users. A user request goes to the user
// thread with the lowest use count, and to the lowest index among equals.
TEST_F(Pool, UserThreadsAreChosenByUseCount) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT, pool->InitObjectPool(0, 1, 2, 3, 4));
  EXPECT_NE(std::string::npos, testing::internal::GetCapturedStdout().find("invalid arg\n"));
  QzMgrWorkerThread* t = nullptr;
  EXPECT_EQ(TEJ_QZ_MGR_ERROR_NOT_INITIALIZED, pool->AcquireObject(&t, 1, 0));
  // The pointer is still null here, but the pool is not initialised, and that is reported first.
  EXPECT_EQ(TEJ_QZ_MGR_ERROR_NOT_INITIALIZED, pool->ReleaseObject(t, 0));
  ASSERT_EQ(0, pool->InitObjectPool(5, netPool, 2, 3, 4));
  EXPECT_EQ(3, pool->Thread(0)->webCtxId);
  // With counts 2, 1, 0, 1 the third thread is idle and wins. With 2, 1, 1, 3 threads 2 and 3 tie,
  // so 2 is taken. With 3, 2, 2, 1 the last one is least used.
  struct Case {
    int32_t counts[4];
    int32_t want;
  } cases[] = {{{0, 0, 0, 0}, 1}, {{2, 1, 0, 1}, 3}, {{2, 1, 1, 3}, 2}, {{1, 1, 1, 1}, 1}, {{3, 2, 2, 1}, 4}};
  for (const Case& c : cases) {
    // The four counts belong to threads 1 to 4, hence the shift by one; thread 0 takes no part in
    // the choice.
    for (int i = 0; i < 4; ++i) pool->Thread(i + 1)->useCount = c.counts[i];
    ASSERT_EQ(0, pool->AcquireObject(&t, WorkerThreadPool::kUser, 7));
    EXPECT_EQ(c.want, indexOf(t));
    EXPECT_EQ(c.counts[c.want - 1] + 1, t->useCount);
  }
  pool->Thread(0)->useCount = 5;
  ASSERT_EQ(0, pool->AcquireObject(&t, WorkerThreadPool::kSystem, -1));
  EXPECT_EQ(0, indexOf(t));  // the system thread also while busy
  int32_t before = pool->Thread(1)->useCount;
  // An unknown purpose is refused without touching a use count, which the next line checks on
  // thread 1.
  EXPECT_EQ(TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT, pool->AcquireObject(&t, 2, 0));
  EXPECT_EQ(before, pool->Thread(1)->useCount);
  pool->Thread(2)->useCount = 0;
  EXPECT_EQ(0, pool->ReleaseObject(pool->Thread(2), 0));
  EXPECT_EQ(0, pool->Thread(2)->useCount);  // never below 0
  // Thread 4 still has a count of 2 from the last case, so ending the pool does not wait for every
  // thread to be released.
  EXPECT_EQ(0, pool->TermObjectPool());
  EXPECT_EQ(0, pool->ThreadCount());
  EXPECT_EQ(0, pool->TermObjectPool());  // safe when empty
}

// In a pool of one there are no separate user threads, so thread 0 serves user requests too.
TEST_F(Pool, OneThreadServesEveryPurposeAndRunsWork) {
  ASSERT_EQ(0, pool->InitObjectPool(1, 0, 0, 0, 0));
  QzMgrWorkerThread* t = nullptr;
  ASSERT_EQ(0, pool->AcquireObject(&t, WorkerThreadPool::kUser, 3));
  EXPECT_EQ(pool->Thread(0), t);
  ASSERT_NE(nullptr, t->workQueue);
  // The thread's work queue is already running when it is acquired, so the caller does not have to
  // start it.
  EXPECT_TRUE(t->workQueue->IsRunning());
  EXPECT_EQ(0, pool->ReleaseObject(t, 3));
  EXPECT_EQ(0, t->useCount);
}

}  // namespace
