// The updater event glue against a stand-in of the update service's start and its
// single check-event slot (defined here; the process links the glue only once the
// update service exists).
#include "oxa_core/updater_oxa.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/rtc.h"

namespace {

// The stand-in's state: started flag and the one callback slot.
struct StandIn {
  bool started = false;
  // 0 marks a free slot; a taken one has id 1.
  int32_t slotId = 0;
  TejUpsrvUpdateCheckCallback callback = nullptr;
  void* argument = nullptr;
} g_service;

// Calls the registered check-event callback as the service's threads do.
void fire(const TejUpsrvUpdateCheckCallbackEvent* event) {
  // ASSERT_NE returns from this function, so an empty slot fails the test without a call through
  // null.
  ASSERT_NE(g_service.callback, nullptr);
  g_service.callback(event, g_service.argument);
}

// The tests use the two values as tags: the glue passes resultCode on as the record's errorCode
// and updateAvailable as its result.
TejUpsrvUpdateCheckCallbackEvent systemCheck(int32_t resultCode, int32_t updateAvailable) {
  TejUpsrvUpdateCheckCallbackEvent e;
  std::memset(&e, 0, sizeof(e));
  e.type = TEJ_UPSRV_EVENT_SYSTEM_CHECK_DONE;
  e.result = resultCode;
  e.updateAvailable = updateAvailable;
  return e;
}

// The listener: collects what it is handed.
struct Collected {
  std::mutex lock;
  std::vector<TejUpdaterOxaCallbackEvent> events;
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
};

// Counts an overlap when another call has not yet left, before taking the lock, so that the lock
// itself cannot hide two calls at once.
void collect(TejUpdaterOxaCallbackEvent event, void* argument) {
  Collected* c = static_cast<Collected*>(argument);
  if (c->inside.fetch_add(1) != 0) ++c->overlaps;
  {
    std::lock_guard<std::mutex> g(c->lock);
    c->events.push_back(event);
  }
  // Invites other threads to run while inside is still 1, so that calls the glue failed to
  // serialise would be likely to meet.
  std::this_thread::yield();
  c->inside.fetch_sub(1);
}

void discard(TejUpdaterOxaCallbackEvent, void*) {}

class UpdaterOxaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (g_service.callback == nullptr) {
      ASSERT_EQ(tejUpdaterOxaInit(), 0);
    }
  }
  // Leaves no listener and no held event behind.
  void TearDown() override {
    // The result is not checked, as a test may have left no listener. Removal comes first because
    // the next registration needs the place free and collected_ is about to go away.
    tejUpdaterOxaUnregisterCallback(1);
    int32_t id = 0;
    // Registering hands over whatever is held, which empties the queue for the next test.
    if (tejUpdaterOxaRegisterCallback(discard, nullptr, &id) == 0) tejUpdaterOxaUnregisterCallback(id);
  }

  Collected collected_;
};

TEST_F(UpdaterOxaTest, InitStartsTheServiceAndTakesItsSlot) {
  EXPECT_TRUE(g_service.started);
  EXPECT_EQ(g_service.slotId, 1);
  EXPECT_NE(g_service.callback, nullptr);
  // A second start meets the taken slot and returns the service's result.
  EXPECT_EQ(tejUpdaterOxaInit(), TEJ_UPSRV_ERROR_SLOT_TAKEN);
}

TEST_F(UpdaterOxaTest, EventsAreHeldUntilTheListenerRegistersThenDeliveredInOrder) {
  // Twelve events against room for ten: tags 0 and 1 are pushed out, 2 to 11 stay.
  for (int32_t i = 0; i < 12; ++i) {
    const TejUpsrvUpdateCheckCallbackEvent e = systemCheck(i, i % 2);
    fire(&e);
  }
  EXPECT_TRUE(collected_.events.empty());
  int32_t id = 0;
  ASSERT_EQ(tejUpdaterOxaRegisterCallback(collect, &collected_, &id), 0);
  EXPECT_EQ(id, 1);
  // The ten most recent, oldest first, during the registration.
  ASSERT_EQ(collected_.events.size(), 10u);
  for (int32_t i = 0; i < 10; ++i) {
    EXPECT_EQ(collected_.events[i].errorCode, i + 2);
    EXPECT_EQ(collected_.events[i].result, (i + 2) % 2);
  }
  const TejUpsrvUpdateCheckCallbackEvent next = systemCheck(99, 1);
  fire(&next);
  ASSERT_EQ(collected_.events.size(), 11u);
  EXPECT_EQ(collected_.events[10].errorCode, 99);

  // Removed again: events are held once more and handed to the next listener.
  EXPECT_EQ(tejUpdaterOxaUnregisterCallback(id), 0);
  const TejUpsrvUpdateCheckCallbackEvent held = systemCheck(7, 0);
  fire(&held);
  EXPECT_EQ(collected_.events.size(), 11u);
  Collected second;
  ASSERT_EQ(tejUpdaterOxaRegisterCallback(collect, &second, &id), 0);
  ASSERT_EQ(second.events.size(), 1u);
  EXPECT_EQ(second.events[0].errorCode, 7);
}

TEST_F(UpdaterOxaTest, EachEventTypeBecomesItsRecord) {
  ASSERT_EQ(tejRtcSetConf(0, 0, 540, 0), 0);  // local time nine hours east of UTC
  int32_t id = 0;
  ASSERT_EQ(tejUpdaterOxaRegisterCallback(collect, &collected_, &id), 0);

  TejUpsrvUpdateCheckCallbackEvent next;
  std::memset(&next, 0, sizeof(next));
  next.type = TEJ_UPSRV_EVENT_NEXT_CHECK_DATETIME;
  // Ticks are microseconds, so the seconds since 1970 are multiplied by a million. 04:30 UTC plus
  // 540 minutes gives the 13:30 expected below.
  next.nextCheckTick = TEJ_RTC_TICK_1970 + 1709267400ull * 1000000u;  // 2024-03-01 04:30:00 UTC
  next.updateAvailable = 1;                                           // not read for type 1

  const TejUpsrvUpdateCheckCallbackEvent system = systemCheck(static_cast<int32_t>(0x80182505), 1);

  TejUpsrvUpdateCheckCallbackEvent title;
  std::memset(&title, 0, sizeof(title));
  title.type = TEJ_UPSRV_EVENT_TITLE_CHECK_DONE;
  title.result = -5;
  std::memcpy(title.gameUpdateParam.titleId, "ABCD12345_00X", 13);  // full field, no NUL
  std::memcpy(title.gameUpdateParam.appVersion, "01.02", 6);
  std::strcpy(title.gameUpdateParam.contentId, "not copied");
  // For a title check the record's result comes from status, here 2; packageCount has no place in
  // it.
  title.gameUpdateResult.status = 2;
  title.gameUpdateResult.packageCount = 3;

  fire(&next);
  fire(&system);
  fire(&title);
  ASSERT_EQ(collected_.events.size(), 3u);

  TejUpdaterOxaCallbackEvent want[3];
  std::memset(want, 0, sizeof(want));
  want[0] = {1, 128, 0, 0, {}, {}, {}, {}};
  std::strcpy(want[0].dateTime, "Fri, 01 Mar 2024 13:30:00 +0900");
  want[1] = {2, 128, static_cast<int32_t>(0x80182505), 1, {}, {}, {}, {}};
  want[2] = {3, 128, -5, 2, {}, {}, {}, {}};
  std::memcpy(want[2].titleId, "ABCD12345_00X", 13);
  std::memcpy(want[2].appVersion, "01.02", 6);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    // Compares whole records, so bytes after a string and unused fields must be zero too. The
    // message copies dateTime by its size first, as the field might lack a NUL.
    EXPECT_EQ(std::memcmp(&collected_.events[i], &want[i], sizeof(want[i])), 0)
        << "type " << collected_.events[i].type << " result " << collected_.events[i].result << " date '"
        << std::string(collected_.events[i].dateTime, sizeof(want[i].dateTime)).c_str() << "'";
  }
  ASSERT_EQ(tejRtcSetConf(0, 0, 0, 0), 0);
}

TEST_F(UpdaterOxaTest, UnknownTypesAndNullEventsAreNeitherDeliveredNorHeld) {
  // The values just outside the known types 1 to 3, and a negative one.
  for (int32_t type : {0, 4, -1}) {
    TejUpsrvUpdateCheckCallbackEvent e;
    std::memset(&e, 0, sizeof(e));
    e.type = type;
    fire(&e);
  }
  fire(nullptr);
  int32_t id = 0;
  // Registering would deliver anything that had been held, so an empty list shows that the events
  // were dropped on arrival.
  ASSERT_EQ(tejUpdaterOxaRegisterCallback(collect, &collected_, &id), 0);
  EXPECT_TRUE(collected_.events.empty());
  TejUpsrvUpdateCheckCallbackEvent e;
  std::memset(&e, 0, sizeof(e));
  e.type = 4;
  fire(&e);
  EXPECT_TRUE(collected_.events.empty());
}

TEST_F(UpdaterOxaTest, RegistrationResults) {
  int32_t id = 0;
  EXPECT_EQ(tejUpdaterOxaRegisterCallback(nullptr, nullptr, &id), TEJ_UPSRV_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(tejUpdaterOxaRegisterCallback(collect, &collected_, nullptr), TEJ_UPSRV_ERROR_INVALID_ARGUMENT);
  ASSERT_EQ(tejUpdaterOxaRegisterCallback(collect, &collected_, &id), 0);
  EXPECT_EQ(id, 1);
  Collected other;
  int32_t otherId = 0;
  EXPECT_EQ(tejUpdaterOxaRegisterCallback(collect, &other, &otherId), TEJ_UPSRV_ERROR_SLOT_TAKEN);
  EXPECT_EQ(otherId, 0);
  const TejUpsrvUpdateCheckCallbackEvent e = systemCheck(0, 1);
  fire(&e);
  EXPECT_EQ(collected_.events.size(), 1u);  // the first listener stayed
  EXPECT_TRUE(other.events.empty());
  EXPECT_EQ(tejUpdaterOxaUnregisterCallback(0), TEJ_UPSRV_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(tejUpdaterOxaUnregisterCallback(2), TEJ_UPSRV_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(tejUpdaterOxaUnregisterCallback(1), 0);
  // The id was valid a line earlier; it stops being so once the listener is removed.
  EXPECT_EQ(tejUpdaterOxaUnregisterCallback(1), TEJ_UPSRV_ERROR_INVALID_ARGUMENT);
}

TEST_F(UpdaterOxaTest, EventsFromSeveralThreadsAreDeliveredOneAtATime) {
  int32_t id = 0;
  // Registered before the threads start, so no event goes through the held queue, which keeps only
  // ten.
  ASSERT_EQ(tejUpdaterOxaRegisterCallback(collect, &collected_, &id), 0);
  constexpr int kThreads = 4;
  constexpr int kEach = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while threads run. The threads only read
    // g_service, which was set before they started.
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) {
        const TejUpsrvUpdateCheckCallbackEvent e = systemCheck(t, i);
        fire(&e);
      }
    });
  }
  // After the joins no call is under way, so events can be read without the lock.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(collected_.overlaps, 0);
  ASSERT_EQ(collected_.events.size(), size_t{kThreads * kEach});
  // The threads may interleave freely; only each one's own results must count 0, 1, 2 up to 299.
  int next[kThreads] = {};
  for (const TejUpdaterOxaCallbackEvent& e : collected_.events) {
    // errorCode is the thread's number and indexes next, so its range is asserted first.
    ASSERT_GE(e.errorCode, 0);
    ASSERT_LT(e.errorCode, kThreads);
    EXPECT_EQ(e.result, next[e.errorCode]++);  // each thread's events in its order
  }
}

TEST_F(UpdaterOxaTest, TermGivesTheSlotBackAndInitTakesItAgain) {
  EXPECT_EQ(tejUpdaterOxaTerm(), 0);
  EXPECT_EQ(g_service.slotId, 0);
  EXPECT_EQ(g_service.callback, nullptr);
  int32_t id = 0;
  EXPECT_EQ(tejUpdaterOxaRegisterCallback(collect, &collected_, &id), TEJ_UPSRV_ERROR_NOT_INITIALIZED);
  EXPECT_EQ(tejUpdaterOxaUnregisterCallback(1), TEJ_UPSRV_ERROR_NOT_INITIALIZED);
  EXPECT_EQ(tejUpdaterOxaInit(), 0);  // the service's second start fails and is ignored
  EXPECT_EQ(g_service.slotId, 1);
  ASSERT_EQ(tejUpdaterOxaRegisterCallback(collect, &collected_, &id), 0);
  const TejUpsrvUpdateCheckCallbackEvent e = systemCheck(3, 0);
  fire(&e);
  EXPECT_EQ(collected_.events.size(), 1u);
}

TEST(UpdaterOxaStopWatchTest, KeepsItsLabelAndStartTime) {
  tej::Updater::OxaCore::StopWatch watch("term");
  EXPECT_STREQ(watch.label(), "term");
  EXPECT_GT(watch.startUs(), 0u);
  EXPECT_EQ(watch.endUs(), 0u);
}

}  // namespace

// The stand-in of the update service.
int32_t tejUpsrvInitializeInt(void* /*param*/) {
  // started is never reset, so a second start in the process ends up here, also after
  // tejUpdaterOxaTerm.
  if (g_service.started) return TEJ_UPSRV_ERROR_ALREADY_INITIALIZED;
  g_service.started = true;
  return 0;
}

int32_t tejUpsrvUpdateCheckRegisterCallbackInt(TejUpsrvUpdateCheckCallback callback, void* argument, int32_t* id) {
  if (callback == nullptr || id == nullptr) return TEJ_UPSRV_ERROR_INVALID_PARAM;
  if (!g_service.started) return TEJ_UPSRV_ERROR_NOT_INITIALIZED;
  if (g_service.slotId != 0) return TEJ_UPSRV_ERROR_SLOT_TAKEN;
  g_service.slotId = 1;
  g_service.callback = callback;
  g_service.argument = argument;
  *id = 1;
  return 0;
}

int32_t tejUpsrvUpdateCheckUnregisterCallbackInt(int32_t id) {
  if (!g_service.started) return TEJ_UPSRV_ERROR_NOT_INITIALIZED;
  // 0 is refused by name, since it would otherwise match the id of a free slot.
  if (id == 0 || id != g_service.slotId) return TEJ_UPSRV_ERROR_INVALID_PARAM;
  // Frees the slot but keeps the service started, so the glue's next start has to get past
  // ALREADY_INITIALIZED and register again.
  g_service = {true, 0, nullptr, nullptr};
  return 0;
}
