// Fixture of the login service tests: users registered in a host root's registry, their
// account files written by oxa-account, the user service, the callback manager, the worker
// pool and the manager's request table.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "host/keystore.h"
#include "http/http.h"
#include "mgr_env.h"
#include "net/net.h"
#include "platform/registry.h"
#include "platform/user_service.h"
#include "qz_manager/core.h"
#include "qz_manager/core_result.h"
#include "qz_manager/dak_cb_mgr.h"
#include "qz_manager/login_svc.h"
#include "qz_manager/manager_errors.h"
#include "qz_manager/user_context.h"
#include "qz_manager/worker_pool.h"
#include "qzext/ids.h"
#include "settings_writer/settings_writer.h"
#include "tls/ssl.h"

using TejQzManager::DakCbMgr;
using TejQzManager::LoginSvc;
using TejQzManager::UserContext;
using TejQzManager::WorkerThreadPool;

namespace login_svc_test {

using qzmgr::kUser1;
using qzmgr::kUser1AccountId;
using qzmgr::kUser2;
constexpr int32_t kUser3 = 0x10000003;
constexpr uint64_t kUser3AccountId = 0x00000000cafe0003ull;
// Has the form of a user id but is in no slot that the tests register, so every lookup of it
// fails.
constexpr int32_t kNobody = 0x10000009;

// Registry keys of the user service's home slots 0 to 2: user id, name, account id.
struct Slot {
  uint32_t idKey, nameKey, accountKey;
};
constexpr Slot kSlots[] = {{0x2a447ca1, 0x239d256c, 0x1aa7692d},
                           {0xab9c21ee, 0x6bacc67d, 0x2a4578a1},
                           {0xe9d1e224, 0x7a23f2a5, 0xab9f25ee}};
struct Registered {
  int32_t userId;
  // 0 for a user who has no account.
  uint64_t accountId;
};

// Copies at most sizeof(id) - 1 bytes into a zeroed struct, so its last byte stays zero; longer
// text is cut.
inline TejQzOnlineId onlineId(const char* text) {
  TejQzOnlineId id{};
  std::memcpy(&id, text, std::min(std::strlen(text), sizeof(id) - 1));
  return id;
}

// Locked because a listener runs on whichever thread delivers the events, while the test reads the
// lines from its own.
struct Log {
  std::mutex m;
  std::vector<std::string> lines;
  void add(std::string s) {
    std::lock_guard<std::mutex> g(m);
    lines.push_back(std::move(s));
  }
  void clear() {
    std::lock_guard<std::mutex> g(m);
    lines.clear();
  }
  bool has(const std::string& s) {
    std::lock_guard<std::mutex> g(m);
    return std::find(lines.begin(), lines.end(), s) != lines.end();
  }
};
// The log of the running test, through which the plain callback functions reach the fixture. SetUp
// sets it, and TearDown clears it only after the service and the callback manager are down, so a
// late event still finds it.
inline Log* g_log = nullptr;

// delivered() compares whole lines, so this format and the one there must stay the same: the
// marker gives "signin 10000009 9".
inline void onSignin(int32_t user, TejQzSigninState s, void*) {
  char line[64];
  std::snprintf(line, sizeof(line), "signin %08x %d", static_cast<unsigned>(user), s);
  g_log->add(line);
}
// The precision limits the read to 16 bytes, whether or not the online id is terminated. Tests
// look for lines such as "signout 10000001 alice".
inline void onBeforeSignout(int32_t user, TejQzManagerBeforeSignoutArg* info, void*) {
  char line[64];
  std::snprintf(line, sizeof(line), "signout %08x %.16s", static_cast<unsigned>(user), info->onlineId.data);
  g_log->add(line);
}

// Has no lock, so it suits callbacks that run before Begin… returns; a test that waits for a
// worker thread needs a locked type.
struct Completion {
  int calls = 0;
  int32_t requestId = 0;
  // Starts at 1, which is neither success nor a negative error code, so a value that was not
  // written stands out.
  int32_t result = 1;
};
inline void onComplete(int32_t requestId, int32_t result, void* arg) {
  auto* c = static_cast<Completion*>(arg);
  ++c->calls;
  c->requestId = requestId;
  c->result = result;
}

class LoginSvcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(root_.error(), "");
    ASSERT_GE(tejNetInit(), 0);
    // Static, so that these two libraries are brought up once per process and shared by all tests;
    // TearDown leaves them running.
    static const bool libsUp = tejSslGlobalInit() >= 0 && tejHttpGlobalInit() >= 0;
    ASSERT_TRUE(libsUp);
    netPool_ = tejNetPoolCreate("QzMgrLoginSvcTest", 0x4000, 0);
    ASSERT_GE(netPool_, 0);
    ASSERT_EQ(0, tejQzManagerCoreInit());
    ASSERT_NE(nullptr, DakCbMgr::GetInstance());
    ASSERT_EQ(0, DakCbMgr::GetInstance()->Init());
    svc_ = LoginSvc::GetInstance();
    ASSERT_NE(nullptr, svc_);
    ASSERT_EQ(0, svc_->Init(netPool_, 0, 0, 0));
    log_.clear();
    g_log = &log_;
  }
  // Takes things down in the reverse order, with the service before the worker pool, the callback
  // manager and the core. GoogleTest also runs this after a failed SetUp, hence the checks for
  // what may not exist yet.
  void TearDown() override {
    // Null as well when a test has ended and deleted the service itself.
    if (svc_ != nullptr) {
      EXPECT_EQ(0, svc_->Term());
    }
    LoginSvc::DeleteInstance();
    WorkerThreadPool::DeleteInstance();
    if (DakCbMgr::GetInstance() != nullptr) DakCbMgr::GetInstance()->Term();
    DakCbMgr::DeleteInstance();
    tejQzManagerCoreTerm();
    if (netPool_ >= 0) tejNetPoolDestroy(netPool_);
    g_log = nullptr;
  }

  // Writes the user's account files with the tool, as a console would hold them.
  void writeAccount(int32_t userId, uint64_t accountId, const char* online, const char* env,
                    const char* extra = "") {
    char cmd[1024];
    // The refresh token is made from the online id, so alice gets rt-alice. extra is appended
    // unchanged as further options of the tool.
    std::snprintf(cmd, sizeof(cmd),
                  "%s/tools/oxa-account write %s 0x%08x --account-id %llu --online-id %s --refresh-token rt-%s"
                  " --env %s %s > /dev/null",
                  OXA_BINARY_DIR, root_.path().c_str(), static_cast<unsigned>(userId),
                  static_cast<unsigned long long>(accountId), online, online, env, extra);
    ASSERT_EQ(std::system(cmd), 0) << cmd;
  }

  // Rewrites the registry with these users in home slots 0, 1, 2 and restarts the user
  // service, as when users are added to or removed from the console.
  void registerUsers(const std::vector<Registered>& users) {
    auto entries = oxa::settings::defaultSettings();
    // Removes the environment and all home slot entries before new ones are added. This avoids
    // duplicate keys, and a slot without a user in the list ends up empty.
    entries.erase(std::remove_if(entries.begin(), entries.end(),
                                 [](const oxa::settings::Entry& e) {
                                   if (e.key == TEJ_QZ_REG_ENV) return true;
                                   for (const Slot& s : kSlots)
                                     if (e.key == s.idKey || e.key == s.nameKey || e.key == s.accountKey) return true;
                                   return false;
                                 }),
                  entries.end());
    entries.push_back(oxa::settings::Entry::string(TEJ_QZ_REG_ENV, "np", 17));
    // Users beyond the three slots are silently left out.
    for (size_t i = 0; i < users.size() && i < std::size(kSlots); ++i) {
      entries.push_back(oxa::settings::Entry::integer(kSlots[i].idKey, users[i].userId));
      entries.push_back(oxa::settings::Entry::string(kSlots[i].nameKey, "user", 17));
      std::vector<uint8_t> account(8);
      // The account id is stored with its lowest byte first: 0xcafe0003 becomes 03 00 fe ca 00 00
      // 00 00.
      for (int b = 0; b < 8; ++b) account[b] = static_cast<uint8_t>(users[i].accountId >> (8 * b));
      entries.push_back(oxa::settings::Entry::binary(kSlots[i].accountKey, account));
    }
    std::vector<uint8_t> out;
    std::string error;
    ASSERT_TRUE(oxa::settings::build(entries, oxa::settings::Options{}, oxa::settings::defaultKeys(), out, &error))
        << error;
    std::ofstream file(root_.path() + "/dev/da0x13.crypt/settings/system.oxa", std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
    file.close();
    // The order matters: the file is complete and closed, then the registry starts again, and last
    // the user service, which takes its users from the registry.
    ASSERT_GE(tejRegMgrModuleStart(), 0);
    tejUserServiceTerminate();
    ASSERT_GE(tejUserServiceInitialize(nullptr), 0);
  }

  // user1 signed in from its stored token (not yet validated), user2 without an account.
  void loadDefaultUsers() {
    // The files must exist before InitLocalUsers, which loads the users once and refuses a second
    // call.
    writeAccount(kUser1, kUser1AccountId, "alice", "np", "--m-account-id m-alice");
    ASSERT_EQ(0, svc_->InitLocalUsers());
  }

  // Folds both outcomes into one number, so a test can compare against either: negative is the
  // error code, anything else the state.
  int32_t signinState(int32_t userId) {
    TejQzSigninState state = 0;
    const int32_t ret = svc_->GetSigninState(userId, &state);
    return ret < 0 ? ret : state;
  }

  // Queues a marker event; delivered() tells whether a delivery ran since.
  void queueMarker() {
    // No real event has this user together with state 9, so the logged line can come only from the
    // marker.
    DakCbMgr::DakEventInfo e{};
    e.type = DakCbMgr::kSigninState;
    e.userId = kNobody;
    e.signinState = 9;
    int32_t overflow = 0;
    ASSERT_EQ(0, DakCbMgr::GetInstance()->EnqueueEvent(e, overflow));
  }
  bool delivered() {
    char line[64];
    std::snprintf(line, sizeof(line), "signin %08x 9", static_cast<unsigned>(kNobody));
    return log_.has(line);
  }

  qzmgr::MgrRoot root_;
  LoginSvc* svc_ = nullptr;
  // -1 until the pool exists, so that TearDown does not destroy one that was never created.
  int32_t netPool_ = -1;
  Log log_;
};

}  // namespace login_svc_test
