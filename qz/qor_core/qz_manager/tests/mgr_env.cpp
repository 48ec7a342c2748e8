/*
 * Builds and tears down the process-wide state that the manager's data layer reads, on top of a
 * temporary host root. The constructor sets up the clock, key store, registry, user service and
 * heap in turn; the first step that fails leaves its text in error_ and ends construction without
 * throwing, so a test must check error() before going on. The destructor unwinds the same state
 * for the next test. Registry changes go through setEnvironment, which may be called again while
 * the services run, and the file helpers work on account files under the same root.
 */
#include "mgr_env.h"

#include <algorithm>
#include <fstream>
#include <iterator>

#include "host/clock.h"
#include "host/keystore.h"
#include "host/path.h"
#include "host/system.h"
#include "platform/registry.h"
#include "platform/rtc.h"
#include "platform/user_service.h"
#include "qz_manager/dak_cb_mgr.h"
#include "qz_manager/login_svc.h"
#include "qz_manager/manager_memory.h"
#include "qz_manager/worker_pool.h"
#include "qzext/ids.h"
#include "rtc_internal.h"
#include "settings_writer/settings_writer.h"
#include "text_records.h"

namespace qzmgr {

namespace {

// The private mount namespace must be entered while the process has one thread.
const int g_hostInit = host::init();

}  // namespace

MgrRoot::MgrRoot(const std::string& env, bool withKey) {
  (void)g_hostInit;
  host::clock::setManual(true);
  std::vector<host::keystore::Entry> extra = {{TEJ_QZ_KEY_PLATFORM_DOMAIN, bytes("platform.test")},
                                              {"qz.host.auth", bytes("auth")},
                                              {"qz.host.ticket", bytes("ticket")}};
  // Without this entry the key store holds no account-file key, while the registry and the
  // services still start.
  if (withKey) extra.push_back({oxa::account::kKeyName, oxa::account::defaultKey()});
  if (!oxa::settings::writeKeystore(host::keystore::path(), oxa::settings::defaultKeys(), extra)) {
    error_ = "key store not written";
    return;
  }
  if (!setEnvironment(env)) {
    error_ = "registry not written";
    return;
  }
  if (tejUserServiceInitialize(nullptr) < 0) {
    error_ = "user service not started";
    return;
  }
  if (_tejQzManagerCreateMemoryFromKernel(0, TEJ_QZ_MANAGER_HEAP_SIZE, TEJ_QZ_MANAGER_HEAP_NAME) < 0) {
    error_ = "manager heap not created";
  }
}

// Also runs after a constructor that returned early, so these calls can meet a user service or
// heap that was never started.
MgrRoot::~MgrRoot() {
  // The manager's singletons live on its heap: one left for the next test would point
  // into freed memory. The next start rebuilds them.
  TejQzManager::DakCbMgr::DeleteInstance();
  TejQzManager::LoginSvc::DeleteInstance();
  TejQzManager::WorkerThreadPool::DeleteInstance();
  _tejQzManagerDestroyMemory(0);
  tejUserServiceTerminate();
  // These caches belong to the process, not to the root, and would carry this environment and
  // clock offset into the next test.
  tejQzUtilResetEnvCache();
  rtc::resetNetworkOffsetCache();
  host::clock::setManual(false);
}

bool MgrRoot::setEnvironment(const std::string& env, bool clockValid, bool withEnv) {
  auto entries = oxa::settings::defaultSettings();
  // Default entries are dropped before their replacements are added, so no key appears twice; with
  // withEnv false the removal alone makes the environment missing.
  entries.erase(std::remove_if(entries.begin(), entries.end(),
                               [&](const oxa::settings::Entry& e) {
                                 return e.key == TEJ_QZ_REG_ENV ||
                                        (!clockValid && e.key == TEJ_RTC_REG_NETWORK_TIME_OFFSET);
                               }),
                entries.end());
  if (withEnv) entries.push_back(oxa::settings::Entry::string(TEJ_QZ_REG_ENV, env, 17));
  if (!clockValid) {
    std::vector<uint8_t> invalid(8);
    // Little-endian: byte i takes bits 8i to 8i+7, so a value 0x0102 would be stored as 02 01
    // followed by six zeros.
    for (int i = 0; i < 8; ++i) invalid[i] = (uint8_t)((uint64_t)TEJ_RTC_NETWORK_OFFSET_INVALID >> (8 * i));
    entries.push_back(oxa::settings::Entry::binary(TEJ_RTC_REG_NETWORK_TIME_OFFSET, invalid));
  }
  std::vector<uint8_t> out;
  std::string error;
  if (!oxa::settings::build(entries, oxa::settings::Options{}, oxa::settings::defaultKeys(), out, &error))
    return false;
  if (!root_.writeFile("/dev/da0x13.crypt/settings/system.oxa", std::string(out.begin(), out.end()))) return false;
  // The file has to be in place before this start, and the caches are dropped after it so that the
  // next read sees the new values.
  if (tejRegMgrModuleStart() < 0) return false;
  tejQzUtilResetEnvCache();
  rtc::resetNetworkOffsetCache();
  return true;
}

// The path is built with an empty root because writeFile adds the root itself; reading and
// removing go straight to the host file system and need root_.path().
bool MgrRoot::writeUserFile(int32_t userId, const char* name, const std::vector<uint8_t>& data) const {
  const std::string p = oxa::account::userFilePath("", userId, name);
  return root_.writeFile(p, std::string(data.begin(), data.end()));
}

// A missing file gives an empty vector, the same as an empty file.
std::vector<uint8_t> MgrRoot::readUserFile(int32_t userId, const char* name) const {
  std::ifstream in(oxa::account::userFilePath(root_.path(), userId, name), std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool MgrRoot::removeUserFile(int32_t userId, const char* name) const {
  return std::remove(oxa::account::userFilePath(root_.path(), userId, name).c_str()) == 0;
}

// Shifts the tick to the 1970 epoch, so TEJ_RTC_TICK_1970 + 5 sets the real-time clock to 5.
// Reading it back makes the result false when the network clock fails or adds an offset.
bool setNetworkTick(uint64_t tick) {
  host::clock::setRealtimeUs((int64_t)(tick - TEJ_RTC_TICK_1970));
  return networkTick() == tick;
}

uint64_t networkTick() {
  TejRtcTick t = 0;
  return tejRtcGetCurrentNetworkTick(&t) < 0 ? 0 : t;
}

}  // namespace qzmgr
