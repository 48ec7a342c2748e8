// The two push receivers that wake the main processor, in-process on a temporary host
// root (their boot requests land in its requests log) with a fake push dispatcher and a
// fake account manager, the host clock driven by hand; and the network-platform core's
// start and stop sequence over steps of the test's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/clock.h"
#include "host/devices.h"
#include "host/fault.h"
#include "host/temp_root.h"
#include "oxa_core/push_wake.h"
#include "oxa_core/qor_core.h"
#include "oxa_core/qz_push_rcv.h"
#include "oxa_core/remote_download.h"
#include "qz_manager/manager_errors.h"
#include "qz_push/push_errors.h"
#include "testing/wait.h"

namespace {

// ---- Fake dispatcher and account manager ----

struct Registration {
  // Held as a copy, so it doesn't depend on how long the receiver's own string lives. Whether it
  // is a full type or just its beginning depends on mode.
  std::string dataType;
  // deliver() tests this bit by bit: 1 matches dataType as a prefix, 2 matches it exactly.
  uint32_t mode;
  TejQzPushNotificationCallback callback;
  void* arg;
  // Counts up from 1 and isn't reused within a test, so a stale id can't remove a later
  // registration.
  int id;
};

// What the fake account manager knows of one user. The online id isn't stored here because it is
// the key of Fakes::users.
struct LocalUser {
  int32_t userId;
  uint64_t accountId;
  TejQzSigninState state;
};

// State behind the platform functions, which are plain function pointers without a context
// argument and so reach it through g_fakes. Each test has its own instance.
struct Fakes {
  // Recursive, so a callback that registers or unregisters on the delivering thread doesn't
  // deadlock against deliver().
  std::recursive_mutex lock;  // the dispatcher's lock, held during deliveries
  std::vector<Registration> registrations;
  int nextId = 0;
  // A negative value makes fakeRegister return it, storing no registration and leaving outId
  // untouched.
  int32_t registerResult = 0;
  // Read by the lookups without the lock, so a test must finish changing it before it delivers.
  std::map<std::string, LocalUser> users;  // by online id
};
Fakes* g_fakes = nullptr;

int32_t fakeRegister(const char* dataType, uint32_t mode, TejQzPushNotificationCallback callback, void* arg,
                     int* outId) {
  std::lock_guard<std::recursive_mutex> guard(g_fakes->lock);
  if (g_fakes->registerResult < 0) return g_fakes->registerResult;
  *outId = ++g_fakes->nextId;
  g_fakes->registrations.push_back({dataType, mode, callback, arg, *outId});
  return 0;
}

// Because deliver() holds the same lock through its callbacks, a call from another thread waits
// for a running delivery. Once it returns 0, that registration isn't called again. An unknown id
// gives the invalid-argument error.
int32_t fakeUnregister(int id) {
  std::lock_guard<std::recursive_mutex> guard(g_fakes->lock);
  for (auto it = g_fakes->registrations.begin(); it != g_fakes->registrations.end(); ++it) {
    if (it->id == id) {
      g_fakes->registrations.erase(it);
      return 0;
    }
  }
  return TEJ_QZ_PUSH_ERROR_INVALID_ARGUMENT;
}

// The length is bounded by the array because an online id that fills it has no terminating zero.
// The result points into the map and is null for an unknown id.
const LocalUser* findUser(const TejQzOnlineId* onlineId) {
  auto it = g_fakes->users.find(std::string(onlineId->data, strnlen(onlineId->data, sizeof(onlineId->data))));
  return it == g_fakes->users.end() ? nullptr : &it->second;
}

int32_t fakeOnlineId2UserId(const TejQzOnlineId* onlineId, int32_t* userId) {
  const LocalUser* user = findUser(onlineId);
  // The output is left unwritten on failure, so a caller must check the result before using the
  // id.
  if (user == nullptr) return TEJ_QZ_MGR_ERROR_NO_SUCH_USER;
  *userId = user->userId;
  return 0;
}

int32_t fakeGetAccountId(const TejQzOnlineId* onlineId, uint64_t* accountId) {
  const LocalUser* user = findUser(onlineId);
  if (user == nullptr) return TEJ_QZ_MGR_ERROR_NO_SUCH_USER;
  *accountId = user->accountId;
  return 0;
}

int32_t fakeGetSigninState(int32_t userId, TejQzSigninState* state) {
  // The map is keyed by online id, so finding a user id takes a walk over all entries. User ids
  // must therefore be distinct for the answer to be the right one.
  for (const auto& [id, user] : g_fakes->users) {
    if (user.userId == userId) {
      *state = user.state;
      return 0;
    }
  }
  return TEJ_QZ_MGR_ERROR_NO_SUCH_USER;
}

// The initializers are positional: their order must follow the fields of TejPushWakePlatform.
const TejPushWakePlatform kFakePlatform = {fakeRegister, fakeUnregister, fakeOnlineId2UserId, fakeGetAccountId,
                                           fakeGetSigninState};

TejQzPushAddress address(const std::string& onlineId, uint64_t accountId) {
  TejQzPushAddress a{};
  a.accountId = accountId;
  // strncpy fills the rest with zeros but adds no terminator when the name takes the whole array;
  // findUser() copes with both.
  std::strncpy(a.onlineId.data, onlineId.c_str(), sizeof(a.onlineId.data));
  a.platform = 3;
  return a;
}

// Delivers a notification as the dispatcher does: every matching registration, under the
// dispatcher's lock, the prefix rule first.
int deliver(const TejQzPushAddress& to, const std::string& dataType) {
  TejQzPushDataType type{};
  // One byte is held back and the struct starts zeroed, so even a truncated type stays terminated.
  std::strncpy(type.text, dataType.c_str(), sizeof(type.text) - 1);
  std::lock_guard<std::recursive_mutex> guard(g_fakes->lock);
  // A copy, so a callback that unregisters itself doesn't invalidate the loop's iterators.
  const std::vector<Registration> registrations = g_fakes->registrations;
  int called = 0;
  for (const Registration& r : registrations) {
    // compare() looks at no more than the registered length: "qz:service:remoteDownload:new"
    // matches the prefix "qz:service:remoteDownload:", and so does the bare prefix itself. A
    // shorter type doesn't match.
    const bool prefix = (r.mode & 1) != 0 && dataType.compare(0, r.dataType.size(), r.dataType) == 0;
    const bool exact = (r.mode & 2) != 0 && dataType == r.dataType;
    if (prefix || exact) {
      // The type is a local of this function, so a receiver that works on another thread must copy
      // what it needs before returning.
      r.callback(&to, nullptr, &type, nullptr, 0, r.arg);
      // Counts callbacks made, not wakes: a notification the receiver ignores or refuses still
      // counts.
      ++called;
    }
  }
  return called;
}

// Reads the log afresh on each call. A log that doesn't exist gives an empty list, which is why
// tests can reset it by removing the file.
std::vector<std::string> bootRequests() {
  std::vector<std::string> out;
  std::ifstream in(host::devices::requestsLogPath());
  std::string line;
  while (std::getline(in, line)) {
    const size_t at = line.find(" mode=");
    // Drops whatever stands before " mode=" and the space itself, leaving text such as "mode=1
    // cause=0x4 len=4 data=01000010" that can be compared whole.
    out.push_back(at == std::string::npos ? line : line.substr(at + 1));
  }
  return out;
}

// Waits (bounded; only reached when broken) until the log holds count requests.
bool waitForRequests(size_t count) {
  // Needed for remote wake, whose boot request is made on the receiver's thread, after deliver()
  // may already have returned.
  return oxa::test::eventually([&] { return bootRequests().size() >= count; });
}

// The payload text of a remote-download request: the user id, then the action padded to 32.
std::string downloadPayload(const std::string& userHexLe, const std::string& action) {
  // The caller gives the user id as its bytes lie in memory, low byte first: 0x10000001 is
  // "01000010". For "add" the result goes on with 616464 and 29 zero bytes, which makes 4 + 32 =
  // 36 bytes, the len in the text.
  std::string hex = userHexLe;
  for (size_t i = 0; i < 32; ++i) {
    char b[3];
    // The cast keeps a character above 0x7f from being sign-extended, which would print more than
    // the two digits that fit in b.
    std::snprintf(b, sizeof b, "%02x", i < action.size() ? static_cast<unsigned char>(action[i]) : 0u);
    hex += b;
  }
  return "mode=1 cause=0x10 len=36 data=" + hex;
}

constexpr uint64_t kAliceAccount = 0x1111222233334444ull;
// Also serves as the wrong account id for alice, so the mismatch case uses a number that is valid
// for somebody else.
constexpr uint64_t kBobAccount = 77;

// Runs both receivers against the fakes. The clock stands still unless a test advances it, so the
// rate bounds give the same result however slow the machine is.
class PushReceiversTest : public testing::Test {
 protected:
  void SetUp() override {
    host::clock::setManual(true);
    g_fakes = &fakes_;
    fakes_.users["alice"] = {0x10000001, kAliceAccount, TEJ_QZ_SIGNIN_STATE_SIGNED_IN};
    fakes_.users["bob"] = {0x10000002, kBobAccount, TEJ_QZ_SIGNIN_STATE_SIGNED_IN};
    // Her account id is used correctly in the address cases, so being signed out is the one reason
    // left to refuse her.
    fakes_.users["carol"] = {0x10000003, 5, TEJ_QZ_SIGNIN_STATE_SIGNED_OUT};
    tejPushWakeSetPlatform(&kFakePlatform);
    // The bound's state lives outside the fixture; without the reset, wakes taken by an earlier
    // test would count against this one.
    tejPushWakeResetRateBound();
  }
  void TearDown() override {
    // Must come before the platform and g_fakes are cleared, since a receiver thread still running
    // could call into the fakes.
    if (HasFailure()) qzPushRcvTerm();  // a receiver left running by a failed assertion
    tejPushWakeSetPlatform(nullptr);
    g_fakes = nullptr;
    host::clock::setManual(false);
  }

  // Starts the remote-wake receiver and waits until its thread registered.
  void startRemoteWake() {
    // A failed ASSERT in a helper leaves just the helper, not the calling test.
    ASSERT_EQ(qzPushRcvInit(), 0);
    // The result of the wait isn't checked here; a timeout shows up in the assertion that follows.
    oxa::test::eventually([&] { return registrations() != 0; });
    ASSERT_EQ(registrations(), 1u);
  }
  // Takes the lock because the remote-wake receiver adds its registration from its own thread.
  size_t registrations() {
    std::lock_guard<std::recursive_mutex> guard(fakes_.lock);
    return fakes_.registrations.size();
  }

  // googletest builds a new fixture for each test, so each one begins with its own root and an
  // empty requests log.
  host::TempRoot root_;
  Fakes fakes_;
};

// ---- Remote download ----

TEST_F(PushReceiversTest, RemoteDownloadRegistersThePrefixAndWakesWithTheAction) {
  ASSERT_EQ(tejZoviRegisterPushNotificationCallback(), 0);
  // Checked without waiting: this receiver registers before the call returns, unlike the
  // remote-wake one.
  ASSERT_EQ(fakes_.registrations.size(), 1u);
  EXPECT_EQ(fakes_.registrations[0].dataType, "qz:service:remoteDownload:");
  EXPECT_EQ(fakes_.registrations[0].mode, TEJ_QZ_PUSH_DATA_TYPE_MATCH_PREFIX);

  struct Case {
    const char* dataType;
    const char* action;  // null: delivered and ignored
  } cases[] = {
      {"qz:service:remoteDownload:new", "add"},
      {"qz:service:remoteDownload:newTask", "add"},  // only the first 29 characters count
      {"qz:service:remoteDownload:cancel", "cancel"},
      {"qz:service:remoteDownload:cancelAll", "cancel"},
      {"qz:service:remoteDownload:ne", nullptr},
      {"qz:service:remoteDownload:other", nullptr},
      {"qz:service:remoteDownload:", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dataType);
    std::remove(host::devices::requestsLogPath().c_str());
    // All cases address alice while the clock stands still, so without the reset the second wake
    // would hit the user rate bound.
    tejPushWakeResetRateBound();
    // Ignored types are delivered too, because the registered prefix matches them; the receiver
    // itself drops them.
    EXPECT_EQ(deliver(address("alice", kAliceAccount), c.dataType), 1);
    if (c.action == nullptr) {
      EXPECT_TRUE(bootRequests().empty());
    } else {
      // Comparing the whole list also proves that one notification makes no more than one request.
      EXPECT_EQ(bootRequests(), std::vector<std::string>{downloadPayload("01000010", c.action)});
    }
  }
  // Another type outside the prefix reaches nobody.
  EXPECT_EQ(deliver(address("alice", kAliceAccount), "qz:service:wakeup:vorrenta"), 0);

  ASSERT_EQ(tejZoviUnregisterPushNotificationCallback(), 0);
  EXPECT_TRUE(fakes_.registrations.empty());
  // Nothing is registered any more, so a second call has to report an error instead of success.
  EXPECT_EQ(tejZoviUnregisterPushNotificationCallback(), TEJ_QZ_PUSH_ERROR_INVALID_ARGUMENT);
}

TEST_F(PushReceiversTest, DataTypesAreLoggedWithoutControlCharacters) {
  ASSERT_EQ(tejZoviRegisterPushNotificationCallback(), 0);
  testing::internal::CaptureStdout();
  // The newline, escape, 0x7f and 0xff bytes each become one question mark, while the printable
  // "[2J" stays. The type can therefore neither break the log line nor send a terminal sequence.
  deliver(address("alice", kAliceAccount), "qz:service:remoteDownload:new\n\x1b[2J\x7f\xff");
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("dataType=qz:service:remoteDownload:new??[2J??\n"), std::string::npos) << out;
  // The type still begins with the "new" form, so the odd bytes after it don't stop the wake.
  EXPECT_EQ(bootRequests().size(), 1u);
  tejZoviUnregisterPushNotificationCallback();
}

TEST_F(PushReceiversTest, RemoteDownloadRegistrationFailureIsReturnedAndPrinted) {
  fakes_.registerResult = TEJ_QZ_PUSH_ERROR_NOT_INITIALIZED;
  testing::internal::CaptureStdout();
  EXPECT_EQ(tejZoviRegisterPushNotificationCallback(), TEJ_QZ_PUSH_ERROR_NOT_INITIALIZED);
  // The output is compared in full, so any extra line would fail the test.
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[TejOxaCore] tejQzPushDakRegisterNotificationPacketCallback: 0x8055a002\n");
  EXPECT_TRUE(fakes_.registrations.empty());
}

// Who a notification addresses decides whether it wakes, for both receivers alike.
struct AddressCase {
  const char* name;
  const char* onlineId;
  uint64_t accountId;
  // Used as a printf format by withCause(), because the accepted line contains the cause, which
  // differs between the receivers. A literal percent sign would have to be doubled.
  const char* logged;  // what the receiver's log says
  bool wakes;
};
// The zero row shows that an account id of 0 is compared like any other and doesn't mean "any
// account".
const AddressCase kAddressCases[] = {
    {"matching", "alice", kAliceAccount, "push wake accepted: cause=0x%x user=0x10000001", true},
    {"unknown online id", "mallory", kAliceAccount, "tejQzManagerDakOnlineId2UserId", false},
    {"other account id", "alice", kBobAccount, "push wake refused (account id mismatch)", false},
    {"account id zero", "alice", 0, "push wake refused (account id mismatch)", false},
    {"signed out", "carol", 5, "push wake refused (not signed in)", false},
};

// Texts without a conversion ignore the extra argument. With 0x10 the first row becomes "push wake
// accepted: cause=0x10 user=0x10000001". Results longer than 159 characters are cut.
std::string withCause(const char* text, int cause) {
  char buf[160];
  std::snprintf(buf, sizeof buf, text, cause);
  return buf;
}

TEST_F(PushReceiversTest, RemoteDownloadWakesOnlyTheAddressedSignedInUser) {
  ASSERT_EQ(tejZoviRegisterPushNotificationCallback(), 0);
  for (const AddressCase& c : kAddressCases) {
    SCOPED_TRACE(c.name);
    std::remove(host::devices::requestsLogPath().c_str());
    tejPushWakeResetRateBound();
    testing::internal::CaptureStdout();
    deliver(address(c.onlineId, c.accountId), "qz:service:remoteDownload:new");
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(withCause(c.logged, 0x10)), std::string::npos) << out;
    EXPECT_EQ(bootRequests().size(), c.wakes ? 1u : 0u);
  }
  tejZoviUnregisterPushNotificationCallback();
}

TEST_F(PushReceiversTest, WakesAreBoundPerUserAndOverall) {
  ASSERT_EQ(tejZoviRegisterPushNotificationCallback(), 0);
  for (int i = 0; i < 10; ++i) {
    // Users u0 to u9 get account ids 1000 to 1009, so that the global bound can be reached without
    // any one user hitting their own.
    fakes_.users["u" + std::to_string(i)] = {0x10000010 + i, 1000u + i, TEJ_QZ_SIGNIN_STATE_SIGNED_IN};
  }
  const std::string type = "qz:service:remoteDownload:new";
  // One user: the second wake within 10 seconds is refused, the one after them passes.
  deliver(address("u0", 1000), type);
  // One microsecond short of the interval, to test the edge from both sides.
  host::clock::advanceUs(TEJ_PUSH_WAKE_USER_INTERVAL_US - 1);
  testing::internal::CaptureStdout();
  deliver(address("u0", 1000), type);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("push wake refused (user rate bound)"), std::string::npos);
  EXPECT_EQ(bootRequests().size(), 1u);
  // The interval runs from the accepted wake: the refused attempt a microsecond earlier didn't
  // restart it.
  host::clock::advanceUs(1);
  deliver(address("u0", 1000), type);
  EXPECT_EQ(bootRequests().size(), 2u);

  // All users: six wakes within 60 seconds (two of them above), the seventh refused.
  for (int i = 1; i <= 5; ++i) deliver(address("u" + std::to_string(i), 1000u + i), type);
  // Of the five, u1 to u4 fill the window and u5 is already refused: 2 + 4 = 6.
  EXPECT_EQ(bootRequests().size(), 6u);
  testing::internal::CaptureStdout();
  deliver(address("u6", 1006), type);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("push wake refused (global rate bound)"), std::string::npos);
  EXPECT_EQ(bootRequests().size(), 6u);
  // The oldest of the six leaves the window 60 seconds after it was taken.
  host::clock::advanceUs(TEJ_PUSH_WAKE_GLOBAL_WINDOW_US - TEJ_PUSH_WAKE_USER_INTERVAL_US);
  deliver(address("u6", 1006), type);
  EXPECT_EQ(bootRequests().size(), 7u);
  // The window is full again: u0 and u1 to u4 from second 10, plus u6 from just now.
  deliver(address("u7", 1007), type);
  EXPECT_EQ(bootRequests().size(), 7u);
  tejZoviUnregisterPushNotificationCallback();
}

// ---- Remote wake ----

TEST_F(PushReceiversTest, RemoteWakeRegistersTheExactTypeAndUnregistersWhenStopped) {
  startRemoteWake();
  EXPECT_EQ(fakes_.registrations[0].dataType, "qz:service:wakeup:vorrenta");
  EXPECT_EQ(fakes_.registrations[0].mode, TEJ_QZ_PUSH_DATA_TYPE_MATCH_EXACT);
  // A second start is refused and leaves the running receiver alone; the stop that follows still
  // succeeds.
  EXPECT_EQ(qzPushRcvInit(), TEJ_WEX_ERROR_ALREADY_INITIALIZED);
  EXPECT_EQ(qzPushRcvTerm(), 0);
  // Read straight after the stop, so the unregistering has to be finished when qzPushRcvTerm()
  // returns.
  EXPECT_TRUE(fakes_.registrations.empty());
  EXPECT_EQ(deliver(address("alice", kAliceAccount), "qz:service:wakeup:vorrenta"), 0);
  EXPECT_TRUE(bootRequests().empty());
  // Its line goes through the receiver's debug print, which is not running.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_EQ(qzPushRcvTerm(), TEJ_WEX_ERROR_NOT_INITIALIZED);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(PushReceiversTest, RemoteWakeTwoNotificationsInARowGiveOneRequest) {
  startRemoteWake();
  deliver(address("alice", kAliceAccount), "qz:service:wakeup:vorrenta");
  deliver(address("alice", kAliceAccount), "qz:service:wakeup:vorrenta");
  // The wait ends at the first request; a wrongly made second one is caught by the full comparison
  // after the stop.
  ASSERT_TRUE(waitForRequests(1));
  // Later notifications, of any user and at any time, are ignored while the wake stands.
  host::clock::advanceUs(TEJ_PUSH_WAKE_GLOBAL_WINDOW_US);
  // This receiver logs to stderr, while the remote-download one prints to stdout.
  testing::internal::CaptureStderr();
  deliver(address("bob", kBobAccount), "qz:service:wakeup:vorrenta");
  EXPECT_NE(testing::internal::GetCapturedStderr().find("push wake ignored (wake pending)"), std::string::npos);
  // Stopping first means no request can be added while the log is compared.
  EXPECT_EQ(qzPushRcvTerm(), 0);
  EXPECT_EQ(bootRequests(), std::vector<std::string>{"mode=1 cause=0x4 len=4 data=01000010"});
}

TEST_F(PushReceiversTest, RemoteWakeChecksWhoIsAddressed) {
  for (const AddressCase& c : kAddressCases) {
    SCOPED_TRACE(c.name);
    std::remove(host::devices::requestsLogPath().c_str());
    tejPushWakeResetRateBound();
    // A new receiver for each case, because an accepted wake stays pending and would hide the next
    // case's result.
    startRemoteWake();
    testing::internal::CaptureStderr();
    deliver(address(c.onlineId, c.accountId), "qz:service:wakeup:vorrenta");
    if (c.wakes) {
      ASSERT_TRUE(waitForRequests(1));
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(withCause(c.logged, 0x4)), std::string::npos) << err;
    // rfind() with position 0 is a starts-with test, so the captured text must begin with the
    // receiver's log prefix. Capturing only after the start keeps earlier output from coming
    // first.
    EXPECT_EQ(err.rfind("[ERROR][qz_push_rcv L.", 0), 0u) << err;
    // A refused notification leaves the receiver ready: a valid one still wakes.
    if (!c.wakes) {
      // The clock hasn't moved, so this also shows that refused notifications to alice, as in the
      // mismatch cases, don't use up her rate bound.
      deliver(address("alice", kAliceAccount), "qz:service:wakeup:vorrenta");
      ASSERT_TRUE(waitForRequests(1));
    }
    EXPECT_EQ(qzPushRcvTerm(), 0);
    EXPECT_EQ(bootRequests(), std::vector<std::string>{"mode=1 cause=0x4 len=4 data=01000010"});
  }
}

TEST_F(PushReceiversTest, RemoteWakeAfterAFailedBootRequestWakesAgain) {
  startRemoteWake();
  // Makes the first boot request fail and lets a later one through. EIO is 5, which comes back as
  // the last digit of the logged 0x80020005.
  host::fault::arm(host::devices::kSysBootMainSoc, host::fault::kAnyCmd, 1, EIO);
  testing::internal::CaptureStderr();
  deliver(address("alice", kAliceAccount), "qz:service:wakeup:vorrenta");
  // Once the injected failure fired, the thread holds the receiver's lock until it has
  // logged the failure and cleared the wake: the next delivery waits for that.
  oxa::test::eventually([] { return host::fault::fired() != 0; });
  ASSERT_EQ(host::fault::fired(), 1u);
  // The same user again: within the rate bound's interval refused, after it accepted.
  deliver(address("alice", kAliceAccount), "qz:service:wakeup:vorrenta");
  const std::string err = testing::internal::GetCapturedStderr();
  const size_t failed = err.find("[TejOxaCore] tejKernelShutdownEx failed (0x80020005)");
  ASSERT_NE(failed, std::string::npos) << err;
  // Searching from the failure onwards proves the order. The failed attempt still used up the
  // user's interval, and the refusal reads "rate bound" rather than "wake pending", so the pending
  // wake was cleared.
  EXPECT_NE(err.find("push wake refused (user rate bound)", failed), std::string::npos) << err;
  EXPECT_TRUE(bootRequests().empty());
  host::clock::advanceUs(TEJ_PUSH_WAKE_USER_INTERVAL_US);
  deliver(address("alice", kAliceAccount), "qz:service:wakeup:vorrenta");
  ASSERT_TRUE(waitForRequests(1));
  EXPECT_EQ(qzPushRcvTerm(), 0);
  EXPECT_EQ(bootRequests(), std::vector<std::string>{"mode=1 cause=0x4 len=4 data=01000010"});
}

TEST_F(PushReceiversTest, RemoteWakeWithoutADispatcherStillStartsAndStops) {
  fakes_.registerResult = TEJ_QZ_PUSH_ERROR_NOT_INITIALIZED;
  testing::internal::CaptureStderr();
  // Starting succeeds although registering fails, because the failure is logged rather than
  // returned.
  ASSERT_EQ(qzPushRcvInit(), 0);
  // Stopping before the capture is read gives the receiver's thread time to write its message.
  EXPECT_EQ(qzPushRcvTerm(), 0);
  // The message keeps its own line end, and the debug print adds one.
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("]: [TejOxaCore] tejQzPushDakRegisterNotificationPacketCallback() failed (0x8055a002)\n\n"),
            std::string::npos)
      << err;
}

// ---- Network-platform core ----

std::vector<std::string>* g_calls = nullptr;
// Results by step name, reached through globals because the step functions are lambdas without
// captures, as function pointers require.
std::map<std::string, int32_t>* g_results = nullptr;

// Records the call before looking up its result, so a failing step also appears in the list. A
// step without an entry succeeds.
int32_t step(const char* name) {
  g_calls->push_back(name);
  auto it = g_results->find(name);
  return it == g_results->end() ? 0 : it->second;
}

// Positional again, with each start step beside its undo. archTerm returns nothing, so a result
// set for it would have no effect, and syncUsers has no undo at all.
const TejQorCoreSteps kFakeSteps = {
    [] { return step("archInit"); },        [] { step("archTerm"); },
    [] { return step("managerInit"); },     [] { return step("managerTerm"); },
    [] { return step("pushCoreInit"); },    [] { return step("pushCoreTerm"); },
    [] { return step("pushServiceInit"); }, [] { return step("pushServiceTerm"); },
    [] { return step("syncUsers"); },       [] { return step("pushCoreStart"); },
    [] { return step("pushCoreStop"); }};

class QorCoreTest : public testing::Test {
 protected:
  void SetUp() override {
    g_calls = &calls_;
    g_results = &results_;
    tejQorCoreSetSteps(&kFakeSteps);
  }
  void TearDown() override {
    // Stops whatever a test left started while the fake steps and the vectors they write to still
    // exist; clearing the steps first would break that.
    tejQorCoreTerm();
    tejQorCoreSetSteps(nullptr);
  }
  std::vector<std::string> calls_;
  std::map<std::string, int32_t> results_;
};

// The cast is needed because the value doesn't fit a positive int32_t. It comes out negative, as
// an error should, and prints as 0x80551234.
constexpr int32_t kFail = static_cast<int32_t>(0x80551234);

TEST_F(QorCoreTest, FullStartAndStop) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(tejQorCoreInit(), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[TejQorCore] _tejQorCoreInit() tejQzArchInit() finished\n"
            "[TejQorCore] _tejQorCoreInit() tejQzManagerDakInit() finished\n"
            "[TejQorCore] _tejQorCoreInit() tejQzPushCoreInit() finished\n"
            "[TejQorCore] _tejQorCoreInit() tejQzPushServiceInit() finished\n"
            "[TejQorCore] _tejQorCoreInit() tejQzManagerDakInitSyncUsers() finished\n"
            "[TejQorCore] _tejQorCoreInit() tejQzPushCoreStart() finished\n");
  EXPECT_EQ(tejQorCoreStartedSteps(), 0x2001bu);
  // Drops the start calls so that the comparison sees only the stop sequence.
  calls_.clear();
  EXPECT_EQ(tejQorCoreTerm(), 0);
  // The reverse of the start order; user syncing is passed over because it has nothing to undo.
  EXPECT_EQ(calls_, (std::vector<std::string>{"pushCoreStop", "pushServiceTerm", "pushCoreTerm", "managerTerm",
                                              "archTerm"}));
  EXPECT_EQ(tejQorCoreStartedSteps(), 0u);
  calls_.clear();
  // With nothing started, stopping again succeeds without calling a single step.
  EXPECT_EQ(tejQorCoreTerm(), 0);
  EXPECT_TRUE(calls_.empty());
}

TEST_F(QorCoreTest, AFailingStepUndoesTheStepsBeforeIt) {
  struct Case {
    const char* failing;
    const char* line;
    // Holds the steps completed before the failure, last one first. The failing step isn't undone
    // itself: when pushCoreStart fails, pushCoreStop isn't called.
    std::vector<std::string> undo;
  } cases[] = {
      {"archInit", "tejQzArchInit() failed. ret = 0x80551234 ", {}},
      {"managerInit", "tejQzManagerDakInit() failed. ret = 0x80551234 ", {"archTerm"}},
      {"pushCoreInit", "tejQzPushCoreInit() failed. ret = 0x80551234 ", {"managerTerm", "archTerm"}},
      {"pushServiceInit",
       "tejQzPushServiceInit() failed. ret = 0x80551234 ",
       {"pushCoreTerm", "managerTerm", "archTerm"}},
      {"syncUsers",
       "tejQzManagerDakInitSyncUsers() failed. ret = 0x80551234 ",
       {"pushServiceTerm", "pushCoreTerm", "managerTerm", "archTerm"}},
      {"pushCoreStart",
       "tejQzPushCoreStart() failed. ret = 0x80551234 ",
       {"pushServiceTerm", "pushCoreTerm", "managerTerm", "archTerm"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing);
    calls_.clear();
    // Replaces the whole map, so the step that failed in the previous case succeeds again.
    results_ = {{c.failing, kFail}};
    testing::internal::CaptureStdout();
    // The caller gets the failing step's own code, not a general one.
    EXPECT_EQ(tejQorCoreInit(), kFail);
    const std::string out = testing::internal::GetCapturedStdout();
    // Both lines are searched as one text, so nothing may be printed between the step's failure
    // and the overall one.
    EXPECT_NE(out.find(std::string("[TejQorCore] _tejQorCoreInit() ") + c.line + "\n" +
                       "[TejQorCore] tejQorCoreInit() Failed to init QorCore\n"),
              std::string::npos)
        << out;
    // Everything after the failing step must be undo calls, so comparing the rest of the list also
    // shows that no later start step ran.
    const auto at = std::find(calls_.begin(), calls_.end(), c.failing);
    ASSERT_NE(at, calls_.end());
    EXPECT_EQ(std::vector<std::string>(at + 1, calls_.end()), c.undo);
    EXPECT_EQ(tejQorCoreStartedSteps(), 0u);
  }
}

TEST_F(QorCoreTest, UndoFailuresAreLoggedAndTheUndoGoesOn) {
  ASSERT_EQ(tejQorCoreInit(), 0);
  // Set after the start, so that only the stop meets failures.
  results_ = {{"pushCoreStop", kFail}, {"managerTerm", kFail}};
  calls_.clear();
  testing::internal::CaptureStdout();
  // Undo failures are only logged: the overall result stays 0.
  EXPECT_EQ(tejQorCoreTerm(), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[TejQorCore] _tejQorCoreTerm() tejQzPushCoreStop() failed. ret = 0x80551234 \n"
            "[TejQorCore] _tejQorCoreTerm() tejQzManagerDakTerm() failed. ret = 0x80551234 \n");
  EXPECT_EQ(calls_, (std::vector<std::string>{"pushCoreStop", "pushServiceTerm", "pushCoreTerm", "managerTerm",
                                              "archTerm"}));
  // Steps whose undo failed count as stopped too, so they aren't undone again when TearDown()
  // stops the core.
  EXPECT_EQ(tejQorCoreStartedSteps(), 0u);
}

}  // namespace
