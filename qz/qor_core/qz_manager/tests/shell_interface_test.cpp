// The account manager's shell interface and login flow: start and stop of the whole
// manager (memory, network contexts, core layer, login service with its five workers,
// blocking-request and callback managers), the refusals before start and the argument
// checks of every entry point, the local users loaded at start and seen by the device
// discovery service, and the login requests' checks.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <functional>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "host/clock.h"
#include "host/fault.h"
#include "host/keystore.h"
#include "host/path.h"
#include "host/system.h"
#include "http/http_errors.h"
#include "core/token_steps.h"
#include "console_env.h"
#include "mgr_env.h"
#include "qz_http_env.h"
#include "platform/mount.h"
#include "platform/registry.h"
#include "platform/rtc.h"
#include "platform/user_service.h"
#include "qzext/ids.h"
#include "settings_writer/settings_writer.h"
#include "tls/ssl.h"
#include "oxa_core/device_discovery.h"
#include "qz_manager/blocking_request.h"
#include "qz_manager/core.h"
#include "qz_manager/dak.h"
#include "qz_manager/dak_cb_mgr.h"
#include "qz_manager/login_svc.h"
#include "qz_manager/manager_errors.h"
#include "qz_manager/manager_memory.h"
#include "qz_manager/request.h"
#include "qz_manager/user_context.h"
#include "qz_manager/worker_pool.h"

namespace {

using namespace qzmgr;
using TejQzManager::LoginSvc;
using TejQzManager::UserContext;
using TejQzManager::WorkerThreadPool;

constexpr int32_t kNotInit = TEJ_QZ_MGR_ERROR_NOT_INITIALIZED;
constexpr int32_t kBadArg = TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;

std::string hex(int32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08x", static_cast<uint32_t>(v));
  return buf;
}

TejQzOnlineId onlineIdOf(const char* text) {
  TejQzOnlineId id{};
  std::memcpy(&id, text, std::min(std::strlen(text), sizeof id - 4));
  return id;
}

void onSignin(int32_t, TejQzSigninState, void*) {}
void onActive(int32_t, TejQzActiveSigninState, void*) {}
void onUserState(const TejQzOnlineId*, TejQzActiveSigninState, void*) {}
void onBeforeSignout(int32_t, TejQzManagerBeforeSignoutArg*, void*) {}

// The account id is read through a pointer; a ticket's length is 32-bit, in and out.
static_assert(std::is_same_v<decltype(&tejQzManagerDakAccountId2UserId), int32_t (*)(const uint64_t*, int32_t*)>);
static_assert(std::is_same_v<decltype(&tejQzManagerDakGetTicketNB), int32_t (*)(const TejQzId*, void*, uint32_t*)>);
static_assert(
    std::is_same_v<decltype(&tejQzManagerDakGetTicket), int32_t (*)(int32_t, const TejQzId*, void*, uint32_t*)>);
static_assert(std::is_same_v<decltype(&tejQzManagerIntAccountId2UserId), decltype(&tejQzManagerDakAccountId2UserId)>);
static_assert(std::is_same_v<decltype(&tejQzManagerIntGetTicketNB), decltype(&tejQzManagerDakGetTicketNB)>);
static_assert(std::is_same_v<decltype(&tejQzManagerIntGetTicket), decltype(&tejQzManagerDakGetTicket)>);

struct Call {
  const char* name;
  std::function<int32_t()> fn;
  int32_t expected;
};

// One call of every entry point that takes records: with the given online id and id, and
// every output null when nullOuts is set (else valid); each row expects `expected`.
std::vector<Call> everyEntryPoint(const TejQzOnlineId* id, TejQzId* qzId, bool nullOuts, int32_t expected) {
  static TejQzOnlineId onlineOut;
  static TejQzId qzOut;
  static TejQzCountryCode country;
  static TejQzDateOfBirth birth;
  static uint8_t flag;
  static TejQzManagerUserInfo info;
  static TejQzActiveSigninState active;
  static TejQzSigninState signin;
  static uint64_t accountId;
  static TejQzMAccountId mAccount;
  static TejQzAccessToken token;
  static TejQzIdToken idToken;
  static int8_t age;
  static TejQzParentalControlInfo parental;
  static int32_t userId;
  static char env[24];
  static TejQzManagerQzEnv accountEnv;
  static TejQzClientId client;
  static TejQzAuthorizationCode code;
  static char language[16];
  static uint32_t length;
  static TejQzQrCodeSession session;
  auto o = [nullOuts](auto* p) { return nullOuts ? nullptr : p; };
  const int32_t r = 1;  // a request id
  return {
      {"GetOnlineId", [=] { return tejQzManagerDakGetOnlineId(kUser1, o(&onlineOut)); }, expected},
      {"GetOnlineIdInternal", [=] { return tejQzManagerDakGetOnlineIdInternal(kUser1, o(&onlineOut)); }, expected},
      {"GetQzId", [=] { return tejQzManagerDakGetQzId(kUser1, o(&qzOut)); }, expected},
      {"GetQzIdInternal", [=] { return tejQzManagerDakGetQzIdInternal(kUser1, o(&qzOut)); }, expected},
      {"GetAccountCountry", [=] { return tejQzManagerDakGetAccountCountry(id, &country); }, expected},
      {"GetAccountDateOfBirth", [=] { return tejQzManagerDakGetAccountDateOfBirth(id, o(&birth)); }, expected},
      {"IsSubAccount", [=] { return tejQzManagerDakIsSubAccount(id, o(&flag)); }, expected},
      {"IsSubAccountByUserId", [=] { return tejQzManagerDakIsSubAccountByUserId(kUser1, o(&flag)); }, expected},
      {"GetUserInfo", [=] { return tejQzManagerDakGetUserInfo(id, o(&info)); }, expected},
      {"GetUserState", [=] { return tejQzManagerDakGetUserState(id, o(&active)); }, expected},
      {"GetAccountId", [=] { return tejQzManagerDakGetAccountId(id, o(&accountId)); }, expected},
      {"GetMAccountId", [=] { return tejQzManagerDakGetMAccountId(id, o(&mAccount)); }, expected},
      {"GetDakTokenNB", [=] { return tejQzManagerDakGetDakTokenNB(id, o(&token), o(&idToken)); }, expected},
      {"GetTicketNB", [=] { return tejQzManagerDakGetTicketNB(qzId, nullptr, o(&length)); }, expected},
      {"GetParentalControlInfoNB",
       [=] { return tejQzManagerDakGetParentalControlInfoNB(id, o(&age), o(&parental)); }, expected},
      {"GetParentalControlFlag", [=] { return tejQzManagerDakGetParentalControlFlag(id, o(&parental)); }, expected},
      {"OnlineId2UserId", [=] { return tejQzManagerDakOnlineId2UserId(id, o(&userId)); }, expected},
      {"QzId2UserId", [=] { return tejQzManagerDakQzId2UserId(qzId, &userId); }, expected},
      {"AccountId2UserId", [=] { return tejQzManagerDakAccountId2UserId(o(&accountId), &userId); }, expected},
      {"MAccountId2UserId",
       [=] { return tejQzManagerDakMAccountId2UserId(nullOuts ? nullptr : &mAccount, &userId); }, expected},
      {"GetSigninState", [=] { return tejQzManagerDakGetSigninState(kUser1, o(&signin)); }, expected},
      {"GetActiveSigninState", [=] { return tejQzManagerDakGetActiveSigninState(kUser1, o(&active)); }, expected},
      {"GetQzEnv", [=] { return tejQzManagerDakGetQzEnv(o(env)); }, expected},
      {"GetAccountQzEnv", [=] { return tejQzManagerDakGetAccountQzEnv(kUser1, o(&accountEnv)); }, expected},
      {"GetDakToken", [=] { return tejQzManagerDakGetDakToken(r, id, o(&token), o(&idToken)); }, expected},
      {"UpdateDakToken", [=] { return tejQzManagerDakUpdateDakToken(r, id, o(&token), o(&idToken)); }, expected},
      {"GetWebAppToken", [=] { return tejQzManagerDakGetWebAppToken(r, id, o(&token), o(&idToken)); }, expected},
      {"GetTicket", [=] { return tejQzManagerDakGetTicket(r, qzId, nullptr, o(&length)); }, expected},
      {"ValidateQrCodeSession",
       [=] { return tejQzManagerDakValidateQrCodeSession(r, kUser1, nullOuts ? nullptr : &session); }, expected},
      {"GetAuthorizationCode",
       [=] { return tejQzManagerDakGetAuthorizationCode(r, id, o(&client), "tavel://x", nullptr, o(&code)); },
       expected},
      {"GetAccountLanguage", [=] { return tejQzManagerDakGetAccountLanguage(r, id, o(language)); }, expected},
      {"GetParentalControlInfo",
       [=] { return tejQzManagerDakGetParentalControlInfo(r, id, o(&age), o(&parental)); }, expected},
  };
}

// Registry keys of the user service's sixteen home-user slots: id, name, account id,
// neighbourhood.
struct SlotKeys {
  uint32_t id, name, account, neighborhood;
};
constexpr SlotKeys kSlotKeys[16] = {
    {0x2a447ca1, 0x239d256c, 0x1aa7692d, 0xab9d90ef}, {0xab9c21ee, 0x6bacc67d, 0x2a4578a1, 0xe9d25325},
    {0xe9d1e224, 0x7a23f2a5, 0xab9f25ee, 0x239f976d}, {0x239e266c, 0x276d51e3, 0xe9d0e624, 0x6bae747c},
    {0x6ba9c57d, 0xe4a01f27, 0x2399226c, 0x7a2540a4}, {0x7a24f1a5, 0x20e92fc4, 0x6ba8c17d, 0x276be3e2},
    {0x276852e3, 0xc3fba3f0, 0x7a27f5a5, 0xe4a2ad26}, {0xe4a31c27, 0x1aa7ec53, 0x276956e3, 0x20eb9dc5},
    {0x20e42cc4, 0x546b261d, 0xe4ac1827, 0xc3f511f1}, {0xc3f4a0f0, 0x1aae6e2d, 0x20e528c4, 0x1aa95e52},
    {0x1aaaef53, 0x2a4e7fa1, 0xc3f7a4f0, 0x5469941c}, {0x5468251d, 0xab9622ee, 0x1aabeb53, 0x1aacdc2c},
    {0x1aab6d2d, 0xe9dfe124, 0x546f211d, 0x2a48cda0}, {0x2a497ca1, 0x2390256c, 0x1aaa692d, 0xab9090ef},
    {0xab9321ee, 0x6ba3c67d, 0x2a4a78a1, 0xe9dd5325}, {0xe9dce224, 0x7a2ef2a5, 0xab9225ee, 0x2392976d},
};

int32_t homeUserId(int i) { return 0x10000001 + i; }
uint64_t homeAccountId(int i) { return 0x7700000000000001ull + static_cast<uint64_t>(i); }

// Rewrites the root's registry with 16 registered home users, users first..first+15
// (ids homeUserId, account ids homeAccountId), and restarts the registry and the user
// service on it.
bool registerHomeUsers(const std::string& rootPath, int first) {
  std::vector<oxa::settings::Entry> entries;
  for (oxa::settings::Entry& e : oxa::settings::defaultSettings()) {
    bool userKey = false;
    for (const SlotKeys& k : kSlotKeys) {
      userKey = userKey || e.key == k.id || e.key == k.name || e.key == k.account || e.key == k.neighborhood;
    }
    if (!userKey && e.key != TEJ_QZ_REG_ENV) entries.push_back(std::move(e));
  }
  entries.push_back(oxa::settings::Entry::string(TEJ_QZ_REG_ENV, "np", 17));
  for (int slot = 0; slot < 16; ++slot) {
    const int i = first + slot;
    entries.push_back(oxa::settings::Entry::integer(kSlotKeys[slot].id, homeUserId(i)));
    entries.push_back(oxa::settings::Entry::string(kSlotKeys[slot].name, "user" + std::to_string(i + 1), 17));
    std::vector<uint8_t> account(8);
    for (int b = 0; b < 8; ++b) account[b] = static_cast<uint8_t>(homeAccountId(i) >> (8 * b));
    entries.push_back(oxa::settings::Entry::binary(kSlotKeys[slot].account, std::move(account)));
    entries.push_back(oxa::settings::Entry::integer(kSlotKeys[slot].neighborhood, 0));
  }
  std::vector<uint8_t> out;
  std::string error;
  if (!oxa::settings::build(entries, oxa::settings::Options{}, oxa::settings::defaultKeys(), out, &error)) return false;
  if (!oxa::settings::writeFile(rootPath + "/dev/da0x13.crypt/settings/system.oxa", out)) return false;
  if (tejRegMgrModuleStart() < 0) return false;
  tejUserServiceTerminate();
  return tejUserServiceInitialize(nullptr) >= 0;
}

class ShellInterface : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(root_.error(), "");
    // The manager's start creates its own heap.
    _tejQzManagerDestroyMemory(TEJ_QZ_MANAGER_MEMTYPE_DEFAULT);
    tejSslGlobalInit();
  }
  void TearDown() override {
    if (started_) {
      EXPECT_EQ(tejQzManagerDakTerm(), 0);
    }
    tejDeviceDiscoverySetAccounts(nullptr);
  }
  void start() {
    ASSERT_EQ(tejQzManagerDakInit(), 0);
    started_ = true;
  }
  void stop() {
    ASSERT_EQ(tejQzManagerDakTerm(), 0);
    started_ = false;
  }
  // account.dat and token.dat of a user, as oxa-account writes them.
  void writeUser(int32_t userId, uint64_t accountId, const char* onlineId, const char* mAccountId) {
    oxa::account::AccountFields a;
    a.accountId = accountId;
    a.onlineId = onlineId;
    a.mAccountId = mAccountId;
    a.birthYear = 1990;
    a.birthMonth = 5;
    a.birthDay = 17;
    oxa::account::TokenFields t;
    t.refreshToken = "refresh-token-of-" + std::string(onlineId);
    const auto key = oxa::account::defaultKey();
    ASSERT_TRUE(root_.writeUserFile(userId, "account.dat", oxa::account::buildAccountDat(a, key)));
    ASSERT_TRUE(root_.writeUserFile(userId, "token.dat", oxa::account::buildTokenDat(t, key)));
  }

  MgrRoot root_;
  bool started_ = false;
};

TEST_F(ShellInterface, EveryCallBeforeStartIsRefused) {
  const TejQzOnlineId id = onlineIdOf("alice_online");
  TejQzId qzId{};
  auto calls = everyEntryPoint(&id, &qzId, false, kNotInit);
  int32_t count = 0;
  TejQzManagerUserInfo list[2];
  calls.push_back({"InitSyncUsers", [] { return tejQzManagerDakInitSyncUsers(); }, kNotInit});
  calls.push_back({"Term", [] { return tejQzManagerDakTerm(); }, kNotInit});
  calls.push_back({"UpdateLocalUserState", [] { return tejQzManagerDakUpdateLocalUserState(); }, kNotInit});
  calls.push_back({"GetUserNum", [&] { return tejQzManagerDakGetUserNum(3, &count); }, kNotInit});
  calls.push_back({"GetUserList", [&] { return tejQzManagerDakGetUserList(3, list, 2, &count); }, kNotInit});
  calls.push_back({"Signout", [] { return tejQzManagerDakSignout(kUser1); }, kNotInit});
  calls.push_back({"CheckQzState", [&] { return tejQzManagerDakCheckQzState(&id, 0); }, kNotInit});
  calls.push_back({"CreateRequest", [] { return tejQzManagerDakCreateRequest(); }, kNotInit});
  calls.push_back({"DeleteRequest", [] { return tejQzManagerDakDeleteRequest(1); }, kNotInit});
  calls.push_back({"AbortRequest", [] { return tejQzManagerDakAbortRequest(1); }, kNotInit});
  calls.push_back({"AddSigninStateCallback",
                   [] { return tejQzManagerDakAddSigninStateCallback(-1, onSignin, nullptr); }, kNotInit});
  calls.push_back({"RemoveSigninStateCallback", [] { return tejQzManagerDakRemoveSigninStateCallback(1); }, kNotInit});
  calls.push_back({"AddActiveSigninStateCallback",
                   [] { return tejQzManagerDakAddActiveSigninStateCallback(-1, onActive, nullptr); }, kNotInit});
  calls.push_back(
      {"RemoveActiveSigninStateCallback", [] { return tejQzManagerDakRemoveActiveSigninStateCallback(1); }, kNotInit});
  calls.push_back({"AddUserStateCallback",
                   [] { return tejQzManagerDakAddUserStateCallback(nullptr, onUserState, nullptr); }, kNotInit});
  calls.push_back({"RemoveUserStateCallback", [] { return tejQzManagerDakRemoveUserStateCallback(1); }, kNotInit});
  calls.push_back({"AddBeforeSignoutCallback",
                   [] { return tejQzManagerDakAddBeforeSignoutCallback(-1, onBeforeSignout, nullptr); }, kNotInit});
  calls.push_back(
      {"RemoveBeforeSignoutCallback", [] { return tejQzManagerDakRemoveBeforeSignoutCallback(1); }, kNotInit});
  // The conversion checks its arguments before the start; the request-table forwards
  // answer from the core layer (no such request) rather than "not initialised".
  calls.push_back({"OnlineId2QzId(null)", [&] { return tejQzManagerDakOnlineId2QzId(nullptr, &qzId); }, kBadArg});
  calls.push_back({"OnlineId2QzId", [&] { return tejQzManagerDakOnlineId2QzId(&id, &qzId); }, kNotInit});
  calls.push_back({"GetServerError(null)", [] { return tejQzManagerDakGetServerError(1, nullptr); }, kBadArg});
  for (const Call& c : calls) EXPECT_EQ(hex(c.fn()), hex(c.expected)) << c.name;
  // Not one of them started anything.
  EXPECT_EQ(TejQzManager::tejQzManagerDakBlockingRequestMgr(), nullptr);
  TejQzHeapStat stat{};
  EXPECT_LT(_tejQzManagerGetMemoryStat(TEJ_QZ_MANAGER_MEMTYPE_DEFAULT, &stat), 0);
}

TEST_F(ShellInterface, StartAndStopRepeatedBuildTheWholeManagerFromNothing) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    start();
    EXPECT_EQ(hex(tejQzManagerDakInit()), hex(TEJ_QZ_MGR_ERROR_ALREADY_INITIALIZED));
    TejQzHeapStat stat{};
    ASSERT_EQ(_tejQzManagerGetMemoryStat(TEJ_QZ_MANAGER_MEMTYPE_DEFAULT, &stat), 0);
    EXPECT_GT(stat.inUse, 0u);
    EXPECT_LE(stat.peakFootprint, TEJ_QZ_MANAGER_HEAP_SIZE);
    WorkerThreadPool* pool = WorkerThreadPool::GetInstance();
    ASSERT_NE(pool, nullptr);
    ASSERT_EQ(pool->ThreadCount(), 5);
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(std::string(pool->Thread(i)->name), "TejQzMgrWorkerThreadQueue" + std::to_string(i));
    }
    ASSERT_NE(TejQzManager::tejQzManagerDakBlockingRequestMgr(), nullptr);
    // Fresh callback tables each round: the first handle is 1.
    EXPECT_EQ(tejQzManagerDakAddSigninStateCallback(-1, onSignin, nullptr), 1);
    EXPECT_EQ(tejQzManagerDakAddBeforeSignoutCallback(kUser1, onBeforeSignout, nullptr), 1);
    // A request left open is aborted and destroyed by the stop; no ids carry over.
    const int32_t requestId = tejQzManagerDakCreateRequest();
    EXPECT_GT(requestId, 0);
    // The process-wide environment name of the registry.
    char env[24];
    std::memset(env, 'x', sizeof env);
    EXPECT_EQ(tejQzManagerDakGetQzEnv(env), 0);
    EXPECT_STREQ(env, "np");
    stop();
    EXPECT_EQ(TejQzManager::tejQzManagerDakBlockingRequestMgr(), nullptr);
    EXPECT_LT(_tejQzManagerGetMemoryStat(TEJ_QZ_MANAGER_MEMTYPE_DEFAULT, &stat), 0);
    EXPECT_EQ(hex(tejQzManagerDakTerm()), hex(kNotInit));
    EXPECT_EQ(hex(tejQzManagerDakCreateRequest()), hex(kNotInit));
  }
}

TEST_F(ShellInterface, ArgumentChecksOfEveryEntryPoint) {
  start();
  TejQzId qzId{};
  // Null records where the call checks them.
  for (const Call& c : everyEntryPoint(nullptr, nullptr, true, kBadArg)) {
    EXPECT_EQ(hex(c.fn()), hex(c.expected)) << c.name;
  }
  // User id -1 where the call names it a bad argument.
  uint8_t flag = 0;
  TejQzQrCodeSession session{};
  EXPECT_EQ(hex(tejQzManagerDakIsSubAccountByUserId(-1, &flag)), hex(kBadArg));
  EXPECT_EQ(hex(tejQzManagerDakValidateQrCodeSession(1, -1, &session)), hex(kBadArg));
  // The non-null pointers of the row reach the login service, which finds nobody.
  const TejQzOnlineId nobody = onlineIdOf("nobody");
  TejQzCountryCode country{};
  EXPECT_EQ(hex(tejQzManagerDakGetAccountCountry(&nobody, &country)), hex(TEJ_QZ_MGR_ERROR_NO_SUCH_USER));
  EXPECT_EQ(hex(tejQzManagerDakOnlineId2QzId(&nobody, &qzId)), hex(TEJ_QZ_MGR_ERROR_NO_SUCH_USER));
  int32_t count = -1;
  EXPECT_EQ(tejQzManagerDakGetUserNum(3, &count), 0);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(hex(tejQzManagerDakGetUserNum(3, nullptr)), hex(kBadArg));
  TejQzManagerUserInfo list[1];
  EXPECT_EQ(hex(tejQzManagerDakGetUserList(3, list, 0, &count)), hex(kBadArg));
  // A blocking call on a request id that was never created gives the blocking manager's code.
  TejQzAccessToken token{};
  TejQzIdToken idToken{};
  EXPECT_LT(tejQzManagerDakGetDakToken(0x7fff, &nobody, &token, &idToken), 0);
}

// The disk hold the process hands in, recorded: "+name" for each acquire, "-name" for each release.
std::vector<std::string> g_holdCalls;
int32_t g_holdAcquireResult = 1;
int32_t recordAcquire(const char* module) {
  g_holdCalls.push_back(std::string("+") + module);
  return g_holdAcquireResult;
}
int32_t recordRelease(const char* module) {
  g_holdCalls.push_back(std::string("-") + module);
  return 0;
}

TEST_F(ShellInterface, LocalUsersLoadedAtStartAnswerQueriesAndDiscovery) {
  writeUser(kUser1, kUser1AccountId, "alice_online", "m-account-alice");
  // The users are read under the disk hold handed in, taken first and given back last,
  // and each account file read inside takes and gives it back again; a hold that cannot
  // be taken is the load's result, and nothing is read.
  g_holdCalls.clear();
  tejQzManagerDakSetDiskHold({recordAcquire, recordRelease});
  start();
  g_holdAcquireResult = static_cast<int32_t>(0x80020005u);
  EXPECT_EQ(hex(tejQzManagerDakInitSyncUsers()), hex(g_holdAcquireResult));
  EXPECT_EQ(g_holdCalls, std::vector<std::string>{"+QzManager"});
  g_holdCalls.clear();
  g_holdAcquireResult = 1;
  ASSERT_GE(tejQzManagerDakInitSyncUsers(), 0);
  // The outer hold, and inside it each file read's own.
  ASSERT_GE(g_holdCalls.size(), 6u);
  EXPECT_EQ(g_holdCalls.front(), "+QzManager");
  EXPECT_EQ(g_holdCalls.back(), "-QzManager");
  for (size_t i = 1; i + 1 < g_holdCalls.size(); i += 2) {
    EXPECT_EQ(g_holdCalls[i], "+QzManager") << i;
    EXPECT_EQ(g_holdCalls[i + 1], "-QzManager") << i;
  }
  EXPECT_EQ(hex(tejQzManagerDakInitSyncUsers()), hex(TEJ_QZ_MGR_ERROR_ALREADY_INITIALIZED));
  tejQzManagerDakSetDiskHold({nullptr, nullptr});

  TejQzOnlineId id{};
  ASSERT_EQ(hex(tejQzManagerDakGetOnlineIdInternal(kUser1, &id)), hex(0));
  EXPECT_STREQ(reinterpret_cast<const char*>(&id), "alice_online");
  TejQzMAccountId mAccount{};
  ASSERT_EQ(tejQzManagerDakGetMAccountId(&id, &mAccount), 0);
  EXPECT_STREQ(mAccount.data, "m-account-alice");
  int32_t userId = 0;
  ASSERT_EQ(tejQzManagerDakOnlineId2UserId(&id, &userId), 0);
  EXPECT_EQ(userId, kUser1);
  uint64_t accountId = 0;
  ASSERT_EQ(tejQzManagerDakGetAccountId(&id, &accountId), 0);
  EXPECT_EQ(accountId, kUser1AccountId);
  ASSERT_EQ(tejQzManagerDakAccountId2UserId(&accountId, &userId), 0);
  EXPECT_EQ(userId, kUser1);
  // Fixed account data: birth date, main account; a main account has no parental flags,
  // whatever the parental-control cache holds.
  TejQzDateOfBirth birth{};
  ASSERT_EQ(tejQzManagerDakGetAccountDateOfBirth(&id, &birth), 0);
  EXPECT_EQ(birth.year, 1990);
  EXPECT_EQ(birth.month, 5);
  EXPECT_EQ(birth.day, 17);
  uint8_t sub = 0xff;
  ASSERT_EQ(tejQzManagerDakIsSubAccount(&id, &sub), 0);
  EXPECT_EQ(sub, 0);
  ASSERT_EQ(tejQzManagerDakIsSubAccountByUserId(kUser1, &sub), 0);
  EXPECT_EQ(sub, 0);
  TejQzParentalControlInfo parental;
  std::memset(&parental, 0xff, sizeof parental);
  ASSERT_EQ(tejQzManagerDakGetParentalControlFlag(&id, &parental), 0);
  EXPECT_EQ(parental.contentRestriction | parental.chatRestriction | parental.ugcRestriction, 0);
  TejQzId qzId{};
  ASSERT_EQ(tejQzManagerDakOnlineId2QzId(&id, &qzId), 0);
  EXPECT_STREQ(reinterpret_cast<const char*>(&qzId.onlineId), "alice_online");

  // The discovery service's source is the manager: the credential of a wake request
  // proves the user whose secondary account id it names, and nobody else.
  char credential[65] = {};
  std::strcpy(credential, "m-account-alice");
  int found = 0;
  userId = 0;
  ASSERT_EQ(CompanionAppService::isRegisteredMAccountId(credential, &found, &userId), 0);
  EXPECT_EQ(found, 1);
  EXPECT_EQ(userId, kUser1);
  std::strcpy(credential, "m-account-mallory");
  ASSERT_EQ(CompanionAppService::isRegisteredMAccountId(credential, &found, &userId), 0);
  EXPECT_EQ(found, 0);

  // A user without a secondary account id: 0x80559b0a and the output untouched.
  stop();
  writeUser(kUser1, kUser1AccountId, "alice_online", "");
  start();
  ASSERT_GE(tejQzManagerDakInitSyncUsers(), 0);
  std::memset(&mAccount, 'q', sizeof mAccount);
  EXPECT_EQ(hex(tejQzManagerDakGetMAccountId(&id, &mAccount)), hex(TEJ_QZ_MGR_ERROR_NOT_CACHED));
  EXPECT_EQ(mAccount.data[0], 'q');
  std::strcpy(credential, "m-account-alice");
  ASSERT_EQ(CompanionAppService::isRegisteredMAccountId(credential, &found, &userId), 0);
  EXPECT_EQ(found, 0);
}

// Thirty-two users through the heap: sixteen registered home users (the user service's
// most) are loaded at start; then the console's sixteen users are replaced by sixteen
// others. The synchronisation removes the old contexts before it adds the new ones, so
// the two sets never live at once and every new user is loaded by that one pass.
TEST_F(ShellInterface, ThirtyTwoUsersThroughTheManagerHeap) {
  constexpr int kUsers = 32;
  for (int i = 0; i < kUsers; ++i) {
    const std::string name = "user_online_" + std::to_string(i);
    writeUser(homeUserId(i), homeAccountId(i), name.c_str(), ("m-" + name).c_str());
  }
  ASSERT_TRUE(registerHomeUsers(root_.path(), 0));
  start();
  TejQzHeapStat stat{};
  ASSERT_EQ(_tejQzManagerGetMemoryStat(TEJ_QZ_MANAGER_MEMTYPE_DEFAULT, &stat), 0);
  const uint32_t base = stat.inUse;
  ASSERT_GE(tejQzManagerDakInitSyncUsers(), 0);
  ASSERT_EQ(_tejQzManagerGetMemoryStat(TEJ_QZ_MANAGER_MEMTYPE_DEFAULT, &stat), 0);
  const uint32_t perUser = (stat.inUse - base) / 16;
  std::printf("manager heap: 0x%x bytes in use after start, 0x%x with 16 users (0x%x a user)\n", base, stat.inUse,
              perUser);
  int32_t count = 0;
  ASSERT_EQ(tejQzManagerDakGetUserNum(0x1f, &count), 0);
  EXPECT_EQ(count, 16);

  ASSERT_TRUE(registerHomeUsers(root_.path(), 16));
  LoginSvc* svc = LoginSvc::GetInstance();
  const int32_t first = svc->SyncLocalUsers();
  ASSERT_EQ(_tejQzManagerGetMemoryStat(TEJ_QZ_MANAGER_MEMTYPE_DEFAULT, &stat), 0);
  std::printf("manager heap over %d users, 16 at once: peak 0x%x bytes of 0x%zx; replacing synchronisation 0x%08x\n",
              kUsers, stat.peakFootprint, TEJ_QZ_MANAGER_HEAP_SIZE, static_cast<uint32_t>(first));
  EXPECT_LE(stat.peakFootprint, TEJ_QZ_MANAGER_HEAP_SIZE);
  // The departed users are removed before the new ones are added: every new user fits.
  EXPECT_EQ(hex(first), hex(0));
  ASSERT_EQ(tejQzManagerDakGetUserNum(0x1f, &count), 0);
  EXPECT_EQ(count, 16);
  for (int i = 0; i < kUsers; ++i) {
    TejQzOnlineId id{};
    const int32_t rc = tejQzManagerDakGetOnlineIdInternal(homeUserId(i), &id);
    if (i < 16) {
      EXPECT_EQ(hex(rc), hex(TEJ_QZ_MGR_ERROR_NO_SUCH_USER)) << i;
    } else {
      ASSERT_EQ(hex(rc), hex(0)) << i;
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(&id)), "user_online_" + std::to_string(i));
    }
  }
}

// A user that cannot be loaded (its command lock cannot be made) does not fail the
// manager's first load: the step the start-up runs succeeds with the other fifteen
// users, and the next synchronisation loads the missing one.
TEST_F(ShellInterface, OneUserThatCannotBeLoadedLeavesTheStartUpAndTheOthers) {
  for (int i = 0; i < 16; ++i) {
    const std::string name = "user_online_" + std::to_string(i);
    writeUser(homeUserId(i), homeAccountId(i), name.c_str(), ("m-" + name).c_str());
  }
  ASSERT_TRUE(registerHomeUsers(root_.path(), 0));
  start();
  host::fault::arm("pthread_mutex_init", host::fault::kAnyCmd, 1, ENOMEM);
  const int32_t ret = tejQzManagerDakInitSyncUsers();
  const uint64_t fired = host::fault::fired();
  host::fault::clear();
  ASSERT_EQ(fired, 1u);
  EXPECT_EQ(hex(ret), hex(0));
  int32_t count = 0;
  ASSERT_EQ(tejQzManagerDakGetUserNum(0x1f, &count), 0);
  EXPECT_EQ(count, 15);
  int missing = 0;
  for (int i = 0; i < 16; ++i) {
    TejQzOnlineId id{};
    const int32_t rc = tejQzManagerDakGetOnlineIdInternal(homeUserId(i), &id);
    if (rc == TEJ_QZ_MGR_ERROR_NO_SUCH_USER) ++missing;
    else EXPECT_EQ(hex(rc), hex(0)) << i;
  }
  EXPECT_EQ(missing, 1);

  EXPECT_EQ(hex(LoginSvc::GetInstance()->SyncLocalUsers()), hex(0));
  ASSERT_EQ(tejQzManagerDakGetUserNum(0x1f, &count), 0);
  EXPECT_EQ(count, 16);
}

TEST_F(ShellInterface, LoginRequestChecks) {
  start();
  LoginSvc* svc = LoginSvc::GetInstance();
  // A request for a user not bound to the console touches no context.
  const int32_t unbound = svc->CreateLoginRequest(-1);
  ASSERT_GT(unbound, 0);
  EXPECT_EQ(hex(svc->BeginLoginCheckSignin(unbound, _tejQzManagerDakAsyncCallback, nullptr)),
            hex(TEJ_QZ_MGR_ERROR_NO_SUCH_USER));
  // A user without a context: the request is created and deleted again.
  EXPECT_EQ(hex(svc->CreateLoginRequest(0x10000077)), hex(TEJ_QZ_MGR_ERROR_NO_SUCH_USER));
  // A plain request is not a login request: refused, nothing stored.
  const int32_t plain = tejQzManagerCoreCreateRequest();
  ASSERT_GT(plain, 0);
  TejQzLoginId login{};
  std::strcpy(login.data, "alice@example.test");
  TejQzPassword password{};
  EXPECT_EQ(hex(svc->BeginLoginValidateCredential(plain, &login, &password, _tejQzManagerDakAsyncCallback, nullptr)),
            hex(kBadArg));
  TejQzLoginId stored{};
  EXPECT_LT(svc->LoginGetEmail(plain, &stored), 0);
  EXPECT_EQ(stored.data[0], '\0');
  EXPECT_EQ(hex(svc->LoginGetEmail(unbound, nullptr)), hex(kBadArg));
  // Both texts are needed to sign in by data; a user id of -1 cannot be bound.
  EXPECT_EQ(hex(svc->LoginAddJsonInfo(unbound, nullptr, "{}")), hex(kBadArg));
  EXPECT_EQ(hex(svc->LoginAddJsonInfo(unbound, "", nullptr)), hex(kBadArg));
  EXPECT_EQ(hex(svc->LoginBind(unbound, -1)), hex(kBadArg));
  // End on a request whose operation failed: the failure in *result, the token untouched.
  ASSERT_EQ(tejQzManagerCoreSetResultCode(unbound, TEJ_QZ_MGR_ERROR_BAD_REPLY), 0);
  TejQzAccessToken token{};
  std::memset(&token, 'q', sizeof token);
  int32_t result = 0;
  EXPECT_GE(svc->EndLoginGetWebAccessToken(unbound, &result, &token), 0);
  EXPECT_EQ(hex(result), hex(TEJ_QZ_MGR_ERROR_BAD_REPLY));
  EXPECT_EQ(token.token[0], 'q');
  EXPECT_EQ(LoginSvc::DeleteRequest(unbound), 0);
  EXPECT_EQ(LoginSvc::DeleteRequest(plain), 0);
}

// Login requests on loaded users: a user signed in from its refresh token alone has no
// valid SSO token, so no login request is made for it (and none is left behind); binding
// a finished login to a console user not yet in the list adds the user's context first.
TEST_F(ShellInterface, LoginRequestsOnConsoleUsers) {
  writeUser(kUser1, kUser1AccountId, "alice_online", "m-account-alice");
  start();
  ASSERT_GE(tejQzManagerDakInitSyncUsers(), 0);
  LoginSvc* svc = LoginSvc::GetInstance();
  const int32_t refused = svc->CreateLoginRequest(kUser1);
  EXPECT_LT(refused, 0);
  EXPECT_NE(hex(refused), hex(TEJ_QZ_MGR_ERROR_NO_SUCH_USER));
  // The id the failed call took is free again: the next request reuses the lowest gap.
  const int32_t next = svc->CreateLoginRequest(-1);
  ASSERT_GT(next, 0);
  EXPECT_EQ(next, 0x10000001);

  // kUser2 is registered but has no account files: its context is added by the bind.
  TejQzSigninState state = 0;
  svc->lockUserMutex();
  ASSERT_EQ(svc->removeUserWithoutLock(kUser2), 0);
  svc->unlockUserMutex();
  EXPECT_EQ(hex(tejQzManagerDakGetSigninState(kUser2, &state)), hex(TEJ_QZ_MGR_ERROR_NO_SUCH_USER));
  svc->LoginBind(next, kUser2);
  EXPECT_EQ(tejQzManagerDakGetSigninState(kUser2, &state), 0);
  EXPECT_EQ(LoginSvc::DeleteRequest(next), 0);
}

// ---- against the fake servers ----

// The fake authorization server's access token (its "ok" reply to a refresh-token grant);
// its user information names "info_user" with account id 0x0123456789abcdef (user 1's).
const std::string kServerAccessToken = "AAAAAAAA-access-token-0123456789-ZZZZZZZZ";

class ShellInterfaceServers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    env_ = new qzhttp::PlatformEnv();
    writeConsoleKeystore();
  }
  static void TearDownTestSuite() {
    delete env_;
    env_ = nullptr;
  }
  void SetUp() override {
    if (!env_->error().empty()) GTEST_SKIP() << env_->error();
    ASSERT_TRUE(env_->setEnvironment("np"));
    // The user partition as the booted console has it (the tool mounts it in a process of
    // its own).
    ASSERT_TRUE(mountUserPartition(env_->rootPath()));
    mounted_ = true;
    ASSERT_GE(tejUserServiceInitialize(nullptr), 0);
  }
  void TearDown() override {
    if (started_) {
      EXPECT_EQ(tejQzManagerDakTerm(), 0);
    }
    tejUserServiceTerminate();
    if (mounted_) tejKernelUmount("/user", 0);
  }

  static qzhttp::PlatformEnv* env_;
  bool started_ = false;
  // The first user's id as the tool takes it.
  static std::string userArgument() {
    char userArg[16];
    std::snprintf(userArg, sizeof userArg, "0x%08x", static_cast<uint32_t>(kUser1));
    return userArg;
  }
  // Writes the first user with the tool (refresh token and further tool arguments), starts
  // the manager, loads the users and reads the user's online id.
  void writeUserAndStart(const std::string& refreshTokenArgs, TejQzOnlineId* id) {
    ASSERT_NE(runAccountTool("write " + env_->rootPath() + " " + userArgument() +
                             " --account-id 0x0123456789abcdef --online-id info_user --refresh-token " +
                             refreshTokenArgs)
                  .find("exit 0"),
              std::string::npos);
    ASSERT_EQ(tejQzManagerDakInit(), 0);
    started_ = true;
    ASSERT_GE(tejQzManagerDakInitSyncUsers(), 0);
    ASSERT_EQ(tejQzManagerDakGetOnlineIdInternal(kUser1, id), 0);
  }

  bool mounted_ = false;
};
qzhttp::PlatformEnv* ShellInterfaceServers::env_ = nullptr;

// The web access token of a login is asked for on behalf of the shell client that the
// key store names, the one client whose secret the token step finds: with an id other
// than the all-zero one the login still gets its token.
TEST_F(ShellInterfaceServers, LoginWebAccessTokenGoesToTheKeyStoresShellClient) {
  ASSERT_TRUE(writeConsoleKeystore({}, "5a0c9e21-7d4b-4f3e-9a61-2b8c0d7e4f12"));
  ASSERT_EQ(tejQzManagerDakInit(), 0);
  started_ = true;
  LoginSvc* svc = LoginSvc::GetInstance();
  const int32_t login = svc->CreateLoginRequest(-1);
  ASSERT_GT(login, 0);
  TejQzSsoToken sso{};
  std::strcpy(sso.token, "grant-ok");
  ASSERT_EQ(_tejQzManagerRequestSetSsoToken(login, &sso), 0);
  struct Done {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  } done;
  auto onDone = [](int32_t, int32_t, void* arg) {
    auto* d = static_cast<Done*>(arg);
    std::lock_guard<std::mutex> l(d->mu);
    d->done = true;
    d->cv.notify_all();
  };
  ASSERT_EQ(hex(svc->BeginLoginGetWebAccessToken(login, onDone, &done)), hex(0));
  {
    std::unique_lock<std::mutex> l(done.mu);
    done.cv.wait(l, [&] { return done.done; });
  }
  int32_t result = 1;
  TejQzAccessToken token{};
  EXPECT_GE(svc->EndLoginGetWebAccessToken(login, &result, &token), 0);
  EXPECT_EQ(hex(result), hex(0));
  EXPECT_EQ(std::string(token.token), kServerAccessToken);
  EXPECT_EQ(LoginSvc::DeleteRequest(login), 0);
  ASSERT_TRUE(writeConsoleKeystore());
}

// The whole road: a user written by oxa-account is loaded at start, validated in the
// background against the fake server, and a module asking for the access token gets the
// server's fresh one; the tool's token command shows it masked.
TEST_F(ShellInterfaceServers, UserWrittenByTheToolGetsAFreshAccessToken) {
  const std::string root = env_->rootPath();
  const std::string userArg = userArgument();
  TejQzOnlineId id{};
  ASSERT_NO_FATAL_FAILURE(writeUserAndStart("ok --m-account-id m-1", &id));
  EXPECT_STREQ(reinterpret_cast<const char*>(&id), "info_user");

  const int32_t requestId = tejQzManagerDakCreateRequest();
  ASSERT_GT(requestId, 0);
  TejQzAccessToken token{};
  TejQzIdToken idToken{};
  ASSERT_EQ(hex(tejQzManagerDakGetDakToken(requestId, &id, &token, &idToken)), hex(0));
  EXPECT_EQ(std::string(token.token), kServerAccessToken);
  TejRtcTick now = 0;
  ASSERT_EQ(tejRtcGetCurrentNetworkTick(&now), 0);
  EXPECT_GT(token.expiration, now);
  // The token now comes from the cache, without the network and, for the blocking call,
  // completed inside the start of the operation; the user is signed in.
  TejQzAccessToken cached{};
  ASSERT_EQ(tejQzManagerDakGetDakTokenNB(&id, &cached, &idToken), 0);
  EXPECT_EQ(std::string(cached.token), kServerAccessToken);
  env_->clearLastRequest();
  std::memset(&cached, 0, sizeof cached);
  ASSERT_EQ(hex(tejQzManagerDakGetDakToken(requestId, &id, &cached, &idToken)), hex(0));
  EXPECT_EQ(std::string(cached.token), kServerAccessToken);
  EXPECT_EQ(cached.expiration, token.expiration);
  EXPECT_EQ(env_->lastRequest(), "");
  TejQzSigninState state = 0;
  ASSERT_EQ(tejQzManagerDakGetSigninState(kUser1, &state), 0);
  EXPECT_EQ(state, TEJ_QZ_SIGNIN_STATE_SIGNED_IN);
  EXPECT_EQ(tejQzManagerDakDeleteRequest(requestId), 0);
  ASSERT_EQ(tejQzManagerDakTerm(), 0);
  started_ = false;

  // The tool starts a manager of its own on the same root.
  const std::string out = runAccountTool("token " + root + " " + userArg);
  // Nobody is logged in on the console: the user is signed in in the background.
  EXPECT_NE(out.find("state: 4 (signed in (background))"), std::string::npos) << out;
  EXPECT_NE(out.find("token: AAAA...ZZZZ"), std::string::npos) << out;
  EXPECT_EQ(out.find(kServerAccessToken), std::string::npos) << out;
  EXPECT_NE(out.find("exit 0"), std::string::npos) << out;
  // An unknown user: the code and exit 1.
  const std::string unknown = runAccountTool("token " + root + " 0x10000077");
  EXPECT_NE(unknown.find("token: 0x80550007 (NO_SUCH_USER)\n"), std::string::npos) << unknown;
  EXPECT_NE(unknown.find("exit 1"), std::string::npos) << unknown;
}

// A blocking call lasts as long as its operation: one whose reply never comes ends when
// the operation does (here at its reply's overall time on the driven clock), with the
// operation's own failure and no token. The next request takes the freed event bit and
// its call waits for a completion of its own: it gets the records the server sends.
TEST_F(ShellInterfaceServers, BlockingCallEndsWithItsOperationAndTheNextWaitsForItsOwn) {
  // The server holds the first grant of this refresh token and answers the next.
  const std::string refresh = "slow-first-" + std::to_string(getpid());
  TejQzOnlineId id{};
  ASSERT_NO_FATAL_FAILURE(writeUserAndStart(refresh, &id));
  TejQzManager::BlockingRequestMgr* mgr = TejQzManager::tejQzManagerDakBlockingRequestMgr();
  int32_t requestId = tejQzManagerDakCreateRequest();
  ASSERT_GT(requestId, 0);
  const uint64_t bit = mgr->getRequestStruct(requestId)->bit;
  TejQzAccessToken token{};
  TejQzIdToken idToken{};
  std::atomic<int32_t> first{1};
  std::thread call([&] { first = tejQzManagerDakGetDakToken(requestId, &id, &token, &idToken); });
  while (env_->lastRequest().find("refresh_token=" + refresh) == std::string::npos) std::this_thread::yield();
  host::clock::setManual(true);
  for (int i = 0; i < 1000 && first.load() == 1; ++i) {
    host::clock::advanceUs(10'000'000);
    std::this_thread::yield();
  }
  call.join();
  host::clock::setManual(false);
  // The grant's own failure: its time ran out in the head or in the body (a body cut short).
  EXPECT_TRUE(first.load() == TEJ_HTTP_ERROR_TIMEOUT || first.load() == TEJ_QZ_AUTH_TOKEN_ERROR_BAD_REPLY)
      << hex(first.load());
  EXPECT_EQ(token.token[0], '\0');
  EXPECT_EQ(tejQzManagerDakDeleteRequest(requestId), 0);

  requestId = tejQzManagerDakCreateRequest();
  ASSERT_GT(requestId, 0);
  EXPECT_EQ(mgr->getRequestStruct(requestId)->bit, bit);
  ASSERT_EQ(hex(tejQzManagerDakGetDakToken(requestId, &id, &token, &idToken)), hex(0));
  EXPECT_EQ(std::string(token.token), kServerAccessToken);
  EXPECT_EQ(tejQzManagerDakDeleteRequest(requestId), 0);
}

// Thirty-two users written by oxa-account, each with an identity of its own on the fake
// server: sixteen are registered and loaded at start, then the other sixteen replace them.
// Every user is loaded from its files, validated by the server's user information (which
// must name the user's own account) and handed its own fresh access token; the manager's
// heap peak over the whole run stays within the heap.
TEST_F(ShellInterfaceServers, ThirtyTwoUsersWrittenByTheToolAreLoadedAndValidated) {
  constexpr int kUsers = 32;
  const std::string root = env_->rootPath();
  auto onlineName = [](int i) { return "user_online_" + std::to_string(i); };
  auto accessTokenOf = [&](int i) {
    return "id." + std::to_string(homeAccountId(i)) + "." + onlineName(i);
  };
  for (int i = 0; i < kUsers; ++i) {
    char args[160];
    std::snprintf(args, sizeof args, "0x%08x --account-id 0x%016llx", static_cast<uint32_t>(homeUserId(i)),
                  static_cast<unsigned long long>(homeAccountId(i)));
    const std::string out = runAccountTool("write " + root + " " + args + " --online-id " + onlineName(i) +
                                    " --refresh-token info-" + accessTokenOf(i) + " --m-account-id m-" +
                                    onlineName(i));
    ASSERT_NE(out.find("exit 0"), std::string::npos) << i << ": " << out;
  }
  ASSERT_TRUE(registerHomeUsers(root, 0));
  ASSERT_EQ(tejQzManagerDakInit(), 0);
  started_ = true;

  auto stateOf = [](int32_t userId) {
    LoginSvc* svc = LoginSvc::GetInstance();
    svc->lockUserMutex();
    UserContext* context = svc->getUser(userId);
    const int32_t state = context != nullptr ? context->GetState() : -1;
    svc->unlockUserMutex();
    return state;
  };
  // Loaded from the files, not yet validated; then validated by a token request each.
  auto validate = [&](int first) {
    int32_t count = 0;
    ASSERT_EQ(tejQzManagerDakGetUserNum(0x1f, &count), 0);
    EXPECT_EQ(count, 16);
    for (int i = first; i < first + 16; ++i) {
      SCOPED_TRACE(i);
      TejQzOnlineId id{};
      ASSERT_EQ(hex(tejQzManagerDakGetOnlineIdInternal(homeUserId(i), &id)), hex(0));
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(&id)), onlineName(i));
      // Nobody is logged in on the console: signed in in the background, first not validated.
      EXPECT_EQ(stateOf(homeUserId(i)), UserContext::SIGNED_IN_NOT_VALIDATED_BG);
      const int32_t requestId = tejQzManagerDakCreateRequest();
      ASSERT_GT(requestId, 0);
      TejQzAccessToken token{};
      TejQzIdToken idToken{};
      EXPECT_EQ(hex(tejQzManagerDakGetDakToken(requestId, &id, &token, &idToken)), hex(0));
      EXPECT_EQ(std::string(token.token), accessTokenOf(i));
      EXPECT_EQ(tejQzManagerDakDeleteRequest(requestId), 0);
      EXPECT_EQ(stateOf(homeUserId(i)), UserContext::SIGNED_IN_BG);
      uint64_t accountId = 0;
      ASSERT_EQ(hex(tejQzManagerDakGetAccountId(&id, &accountId)), hex(0));
      EXPECT_EQ(accountId, homeAccountId(i));
    }
  };
  ASSERT_GE(tejQzManagerDakInitSyncUsers(), 0);
  validate(0);
  ASSERT_TRUE(registerHomeUsers(root, 16));
  EXPECT_EQ(hex(LoginSvc::GetInstance()->SyncLocalUsers()), hex(0));
  for (int i = 0; i < 16; ++i) {
    TejQzOnlineId id{};
    EXPECT_EQ(hex(tejQzManagerDakGetOnlineIdInternal(homeUserId(i), &id)), hex(TEJ_QZ_MGR_ERROR_NO_SUCH_USER)) << i;
  }
  validate(16);

  TejQzHeapStat stat{};
  ASSERT_EQ(_tejQzManagerGetMemoryStat(TEJ_QZ_MANAGER_MEMTYPE_DEFAULT, &stat), 0);
  std::printf("manager heap over 32 validated users: peak 0x%x bytes of 0x%zx, 0x%x in use at the end\n",
              stat.peakFootprint, TEJ_QZ_MANAGER_HEAP_SIZE, stat.inUse);
  EXPECT_LE(stat.peakFootprint, 0x2c000u);
}

}  // namespace
