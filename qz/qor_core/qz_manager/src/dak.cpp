// The account manager's shell interface: the flat tejQzManagerDak functions that start and
// stop the manager and forward queries, callback registrations and blocking network calls
// to the login service, the callback manager and the blocking-request manager.
#include "qz_manager/dak.h"

#include <atomic>
#include <cstring>

#include "disk_hold.h"
#include "http/http.h"
#include "manager_log.h"
#include "net/net.h"
#include "qz_manager/blocking_request.h"
#include "qz_manager/core.h"
#include "qz_manager/login_svc.h"
#include "qz_manager/manager_int.h"
#include "qz_manager/manager_errors.h"
#include "qz_manager/manager_memory.h"
#include "qz_manager/worker_pool.h"
#include "qzext/ids.h"
#include "qzext/thread.h"
#include "tls/ssl.h"

using TejQzManager::BlockingRequestMgr;
using TejQzManager::DakCbMgr;
using TejQzManager::LoginSvc;

namespace {

constexpr const char* kLogTag = "QzMgrDak";
constexpr const char* kPoolName = "TejQzManagerCore";
// Sizes for the three network pools: 0x4000 is 16384 for the net pool, 0x60000 is 393216 for TLS
// and 0xc000 is 49152 for HTTP. The TLS and HTTP contexts are created on top of these once per
// start and shared by the login service.
constexpr int kPoolSize = 0x4000;
constexpr uint32_t kSslPoolSize = 0x60000;
constexpr size_t kHttpPoolSize = 0xc000;
constexpr const char* kUserAgent = "QzManager-agent/1.0.0";
constexpr int32_t kHttpVersion11 = 2;
constexpr const char* kLockName = "TejQzMgrDakBlockingReqMgr";
// Same text as TEJ_QZ_MGR_SYSTEM_REDIRECT_URI in token_steps.h. This file does not include that
// header, so the two definitions have to be changed together.
constexpr const char* kRedirectUri = "tavel://local/dak";
// Room for 1024 characters and the terminator, the same size as TEJ_QZ_MGR_SCOPE_LIST_SIZE in the
// C layer.
constexpr size_t kScopeSize = 1025;
// Number of bytes tejQzManagerDakGetQzEnv clears in the caller's buffer, and so the least size
// that buffer may have.
constexpr size_t kEnvRecordSize = 24;

// The shell state. The flag and the manager pointer are read by callers and by the
// completion callback on worker threads; start and stop do not overlap other calls.
struct DakState {
  // 1 while the manager is up. Init sets it as its very last step and Term clears it as its very
  // last step, so a reader that sees 1 may use the other fields.
  std::atomic<int32_t> initialised{0};
  // Owned here. It is null before a start and after deleteBlocking, which is why the completion
  // callback tests it.
  std::atomic<BlockingRequestMgr*> blocking{nullptr};
  // The mutex handed to BlockingRequestMgr's constructor. This state owns it, not the manager, so
  // it has to outlive the manager and is destroyed after it.
  tej::qz::Mutex* lock = nullptr;
  // The four network ids are written together once all four exist, and go back to -1 together in
  // networkTerm.
  int32_t poolId = -1;
  int32_t sslCtxId = -1;
  int32_t httpCtxId = -1;
  int32_t templateId = -1;
};
DakState g_dak;

// The acquire load pairs with the release store at the end of tejQzManagerDakInit: a thread that
// reads 1 also sees the ids, the lock and the singletons set up before it.
bool initialised() { return g_dak.initialised.load(std::memory_order_acquire) == 1; }

// The manager's own network: library, pool, TLS and HTTP contexts, template without cookies.
int32_t _tejQzManagerDakNetworkInit() {
  // Each step takes ids made by the earlier ones, so a failure undoes the finished steps in
  // reverse order. The ids stay in locals until everything has succeeded, so a failed call leaves
  // g_dak at -1 and the caller must not run networkTerm for it.
  int32_t ret = tejNetInit();
  if (ret < 0) {
    QZMGR_LOG(kLogTag, "tejNetInit() failed. ret = 0x%08x \n", (unsigned)ret);
    return ret;
  }
  const int32_t pool = tejNetPoolCreate(kPoolName, kPoolSize, 0);
  if (pool < 0) {
    QZMGR_LOG(kLogTag, "tejQzPoolCreate() failed. ret = 0x%08x \n", (unsigned)pool);
    tejNetTerm();
    return pool;
  }
  const int32_t ssl = tejSslInit(kSslPoolSize);
  if (ssl < 0) {
    QZMGR_LOG(kLogTag, "tejSslInit() failed. ret = 0x%08x \n", (unsigned)ssl);
    tejNetPoolDestroy(pool);
    tejNetTerm();
    return ssl;
  }
  const int32_t http = tejHttpInit(pool, ssl, kHttpPoolSize);
  if (http < 0) {
    tejSslTerm(ssl);
    tejNetPoolDestroy(pool);
    tejNetTerm();
    return http;
  }
  const int32_t tmpl = tejHttpCreateTemplate(http, kUserAgent, kHttpVersion11, 0);
  if (tmpl < 0) {
    QZMGR_LOG(kLogTag, "tejHttpCreateTemplate failed. ret = 0x%08x\n", (unsigned)tmpl);
    // ret still holds the non-negative code of tejNetInit here. Without this copy the shared
    // cleanup below would be skipped and the negative template id stored as if it were valid.
    ret = tmpl;
  } else if ((ret = tejHttpSetCookieEnabled(tmpl, 0)) < 0) {
    QZMGR_LOG(kLogTag, "tejHttpSetCookieEnabled(FALSE) failed. ret = 0x%08x\n", (unsigned)ret);
    // Only this branch has a template to delete. The shared cleanup below also serves the case
    // where none was created, so it starts at the HTTP context.
    tejHttpDeleteTemplate(tmpl);
  }
  if (ret < 0) {
    tejHttpTerm(http);
    tejSslTerm(ssl);
    tejNetPoolDestroy(pool);
    tejNetTerm();
    return ret;
  }
  // Published only on full success. The login service receives these same four ids in
  // tejQzManagerDakInit.
  g_dak.poolId = pool;
  g_dak.sslCtxId = ssl;
  g_dak.httpCtxId = http;
  g_dak.templateId = tmpl;
  return 0;
}

// Takes down in the reverse of the creation order, because the HTTP context was built on the pool
// and the TLS context, and the template on the HTTP context. It expects a completed
// _tejQzManagerDakNetworkInit. Only the code of tejNetTerm is returned, and tejQzManagerDakTerm
// passes it on as its own result.
int32_t networkTerm() {
  tejHttpDeleteTemplate(g_dak.templateId);
  tejHttpTerm(g_dak.httpCtxId);
  tejSslTerm(g_dak.sslCtxId);
  tejNetPoolDestroy(g_dak.poolId);
  g_dak.poolId = g_dak.sslCtxId = g_dak.httpCtxId = g_dak.templateId = -1;
  return tejNetTerm();
}

void deleteBlocking() {
  // The pointer is swapped for null before the delete, so a later load finds null and not a freed
  // object. Deleting null does nothing, so the failure path of Init may come here before a manager
  // exists. The lock goes last because the manager was built around it.
  BlockingRequestMgr* mgr = g_dak.blocking.exchange(nullptr);
  delete mgr;
  if (g_dak.lock != nullptr) {
    g_dak.lock->Destroy();
    delete g_dak.lock;
    g_dak.lock = nullptr;
  }
}

// The three singletons are rebuilt from nothing at the next start.
void deleteSingletons() {
  DakCbMgr::DeleteInstance();
  LoginSvc::DeleteInstance();
  TejQzManager::WorkerThreadPool::DeleteInstance();
}

// GetInstance can give null when the instance cannot be created, which tejQzManagerDakInit tests
// once. The other callers rely on their initialised() check, since the flag is set only after the
// service was initialised.
LoginSvc* svc() { return LoginSvc::GetInstance(); }

// The common steps of every blocking call: the request's bit is taken, the operation
// started with the shell's completion callback, the caller sleeps until it completes and
// the End call collects its result. The bit is given back whenever it was asked for.
template <typename Begin, typename End>
int32_t blockingCall(int32_t requestId, Begin begin, End end) {
  // The entry points test initialised() before coming here, and the manager is stored before that
  // flag is set, so mgr is not null. Both functors run on the caller's thread and before this
  // function returns, so they may capture the caller's locals by reference.
  BlockingRequestMgr* mgr = g_dak.blocking.load(std::memory_order_acquire);
  int32_t r = mgr->BeginRequest(requestId);
  if (r >= 0) r = begin();
  if (r >= 0) {
    // A wait refused without the completion (a second waiter on the id) is a failure of
    // the call: the operation's result is not there to collect.
    const int32_t w = mgr->WaitRequest(requestId);
    // A negative w replaces the start's code and skips the End call, so the caller's outputs are
    // not written by it.
    if (w < 0) {
      r = w;
    } else {
      // Two codes come back: rc tells whether collecting worked, result is what the operation
      // itself ended with. For example, rc 0 with result TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT returns
      // that error, while a negative rc wins and result is ignored.
      int32_t result = 0;
      const int32_t rc = end(&result);
      r = rc < 0 ? rc : result;
    }
  }
  // Runs on every path, also after a failed begin or wait, so that the id is not left marked as
  // busy for the next call.
  mgr->EndRequest(requestId);
  return r;
}

// The fixed account data of an online id, read into a zeroed record.
int32_t fixedInfo(const TejQzOnlineId* onlineId, TejQzFixedAccountInfo* info) {
  // Clearing first means a field the service leaves alone reads as zero.
  // tejQzManagerDakGetMAccountId depends on this when it takes an empty id as not cached. A
  // negative return means the record must not be used.
  std::memset(info, 0, sizeof *info);
  return svc()->GetFixedAccountInfo(onlineId, false, info);
}

}  // namespace

namespace TejQzManager {
// Null before the manager has started and after it has stopped, so users outside the start and
// stop window have to test it.
BlockingRequestMgr* tejQzManagerDakBlockingRequestMgr() { return g_dak.blocking.load(); }
}  // namespace TejQzManager

extern "C" {

// Runs when an operation completes and only wakes the caller sleeping in blockingCall. The
// completion's code is ignored here because the woken caller fetches it with the End call. Outside
// the started state the event is dropped: the flag is tested before the manager is touched, which
// matters while a failed start is being undone.
void _tejQzManagerDakAsyncCallback(int32_t requestId, int32_t, void*) {
  BlockingRequestMgr* mgr = g_dak.blocking.load(std::memory_order_acquire);
  if (initialised() && mgr != nullptr) mgr->SetEventFlag(requestId);
}

// ---- life cycle ----

int32_t tejQzManagerDakInit() {
  if (initialised()) {
    QZMGR_LOG(kLogTag, "Already initialized\n");
    return TEJ_QZ_MGR_ERROR_ALREADY_INITIALIZED;
  }
  // The heap comes first because the mutex and the blocking-request manager are allocated from it.
  // For the same reason it is the last thing destroyed, both on failure and in
  // tejQzManagerDakTerm.
  int32_t ret = _tejQzManagerCreateMemoryFromKernel(TEJ_QZ_MANAGER_MEMTYPE_DEFAULT, TEJ_QZ_MANAGER_HEAP_SIZE,
                                                    TEJ_QZ_MANAGER_HEAP_NAME);
  if (ret < 0) {
    QZMGR_LOG(kLogTag, "memory initialization failed. ret = 0x%08x\n", (unsigned)ret);
    return ret;
  }
  ret = _tejQzManagerDakNetworkInit();
  if (ret < 0) {
    QZMGR_LOG(kLogTag, "network initialization failed. ret = 0x%08x\n", (unsigned)ret);
    // The network start has already undone its own steps, so only the heap is left to give back.
    _tejQzManagerDestroyMemory(TEJ_QZ_MANAGER_MEMTYPE_DEFAULT);
    return ret;
  }
  // These record how far the start came. From here on a failure falls through to one cleanup
  // block, which terminates the core and the service only if their own start succeeded.
  bool coreUp = false;
  bool svcUp = false;
  ret = tejQzManagerCoreInit();
  if (ret >= 0) {
    coreUp = true;
    // This is the first use of the service, so the instance is created here and may be null for
    // lack of memory. The service is initialised after the core and with the ids that the network
    // start just stored.
    LoginSvc* service = svc();
    ret = service == nullptr ? TEJ_QZ_MGR_ERROR_NO_MEMORY
                             : service->Init(g_dak.poolId, g_dak.sslCtxId, g_dak.httpCtxId, g_dak.templateId);
  }
  if (ret >= 0) {
    svcUp = true;
    TejQzAllocator* allocator = _tejQzManagerGetQzMemAllocator(TEJ_QZ_MANAGER_MEMTYPE_DEFAULT);
    g_dak.lock = allocator != nullptr ? new (*allocator) tej::qz::Mutex() : nullptr;
    if (g_dak.lock == nullptr) {
      QZMGR_LOG(kLogTag, "malloc mutex failed\n");
      ret = TEJ_QZ_MGR_ERROR_NO_MEMORY;
    } else {
      g_dak.lock->Init(kLockName, 0);
      BlockingRequestMgr* mgr = new (*allocator) BlockingRequestMgr(g_dak.lock);
      if (mgr == nullptr) {
        ret = TEJ_QZ_MGR_ERROR_NO_MEMORY;
      } else {
        // Stored before Init is called, so that deleteBlocking finds and frees the manager if Init
        // fails.
        g_dak.blocking.store(mgr, std::memory_order_release);
        ret = mgr->Init();
      }
    }
  }
  if (ret >= 0) {
    DakCbMgr* cb = DakCbMgr::GetInstance();
    ret = cb == nullptr ? TEJ_QZ_MGR_ERROR_NO_MEMORY : cb->Init();
  }
  if (ret < 0) {
    // Here the manager may go before the service stops, unlike in tejQzManagerDakTerm: the flag is
    // still 0, so the completion callback does not touch it. The network and the heap go last,
    // after the parts that were given their ids and memory.
    deleteBlocking();
    if (svcUp) svc()->Term();
    if (coreUp) tejQzManagerCoreTerm();
    deleteSingletons();
    networkTerm();
    _tejQzManagerDestroyMemory(TEJ_QZ_MANAGER_MEMTYPE_DEFAULT);
    return ret;
  }
  tejQzManagerIntInstallPlatformCalls();
  // Must stay the last step. It opens every entry point that tests initialised(), and its release
  // order makes all the state written above visible to them.
  g_dak.initialised.store(1, std::memory_order_release);
  return ret;
}

int32_t tejQzManagerDakInitSyncUsers() {
  if (!initialised()) {
    QZMGR_LOG(kLogTag, "Not initialized\n");
    return TEJ_QZ_MGR_ERROR_NOT_INITIALIZED;
  }
  // The disk hold covers the whole user initialisation. When it is refused nothing is held, so the
  // return needs no release; once taken it is released whether or not InitLocalUsers succeeds.
  const int32_t hold = TejQzManager::AcquireDiskHold();
  if (hold < 0) return hold;
  const int32_t ret = svc()->InitLocalUsers();
  TejQzManager::ReleaseDiskHold();
  return ret;
}

int32_t tejQzManagerDakTerm() {
  if (!initialised()) return TEJ_QZ_MGR_ERROR_NOT_INITIALIZED;
  DakCbMgr::GetInstance()->Term();
  BlockingRequestMgr* mgr = g_dak.blocking.load();
  // Aborting comes before stopping the service, so operations still running are told to end before
  // svc()->Term() stops their workers.
  mgr->AbortRequests();
  mgr->DestroyRequests();
  // The workers stop first: an aborted operation completing now still reaches a live
  // blocking-request manager, and none completes after it is gone.
  svc()->Term();
  deleteBlocking();
  tejQzManagerCoreTerm();
  const int32_t ret = networkTerm();
  // In the instance-based parts Term has to come before DeleteInstance, and the instances go while
  // the heap still exists.
  deleteSingletons();
  _tejQzManagerDestroyMemory(TEJ_QZ_MANAGER_MEMTYPE_DEFAULT);
  // Cleared last on purpose: _tejQzManagerDakAsyncCallback drops completions once the flag is 0,
  // so clearing it before the workers stop would lose the wake-ups of the operations just aborted.
  g_dak.initialised.store(0, std::memory_order_release);
  return ret;
}

int32_t tejQzManagerDakUpdateLocalUserState() {
  if (!initialised()) return TEJ_QZ_MGR_ERROR_NOT_INITIALIZED;
  return svc()->DoSyncLocalUsersJob();
}

// ---- identity and account queries ----

int32_t tejQzManagerDakGetOnlineId(int32_t userId, TejQzOnlineId* out) {
  if (!initialised()) return TEJ_QZ_MGR_ERROR_NOT_INITIALIZED;
  if (out == nullptr) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  // The whole id is read into a local and only its online id part copied out, so the caller's
  // buffer stays untouched on failure. The variant ending in Internal differs only in passing
  // false as the second argument of GetQzIdNB.
  TejQzId id{};
  const int32_t ret = svc()->GetQzIdNB(userId, true, &id);
  if (ret >= 0) std::memcpy(out, &id.onlineId, sizeof *out);
  return ret;
}

int32_t tejQzManagerDakGetOnlineIdInternal(int32_t userId, TejQzOnlineId* out) {
  if (!initialised()) return TEJ_QZ_MGR_ERROR_NOT_INITIALIZED;
  if (out == nullptr) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  TejQzId id{};
  const int32_t ret = svc()->GetQzIdNB(userId, false, &id);
  if (ret >= 0) std::memcpy(out, &id.onlineId, sizeof *out);
  return ret;
}

int32_t tejQzManagerDakGetQzId(int32_t userId, TejQzId* out) {
  if (!initialised()) return TEJ_QZ_MGR_ERROR_NOT_INITIALIZED;
  if (out == nullptr) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  return svc()->GetQzIdNB(userId, true, out);
}

int32_t tejQzManagerDakGetQzIdInternal(int32_t userId, TejQzId* out) {
  if (!initialised()) return TEJ_QZ_MGR_ERROR_NOT_INITIALIZED;
  if (out == nullptr) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  return svc()->GetQzIdNB(userId, false, out);
}

int32_t tejQzManagerDakGetAccountCountry(const TejQzOnlineId* onlineId, TejQzCountryCode* out) {
  if (!initialised()) return TEJ_QZ_MGR_ERROR_NOT_INITIALIZED;
  if (onlineId == nullptr) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  return svc()->GetAccountCountry(onlineId, false, out);
}

int32_t tejQzManagerDakGetAccountDateOfBirth(const TejQzOnlineId* onlineId, TejQzDateOfBirth* out) {
  if (!initialised()) return TEJ_QZ_MGR_ERROR_NOT_INITIALIZED;
  if (onlineId == nullptr || out == nullptr) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  // fixedInfo zeroes this record, so it needs no initialiser. The output is written only when the
  // read succeeded.
  TejQzFixedAccountInfo info;
  const int32_t ret = fixedInfo(onlineId, &info);
  if (ret >= 0) *out = info.dateOfBirth;
  return ret;
}

int32_t tejQzManagerDakIsSubAccount(const TejQzOnlineId* onlineId, uint8_t* out) {
  if (!initialised()) return TEJ_QZ_MGR_ERROR_NOT_INITIALIZED;
  if (onlineId == nullptr || out == nullptr) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  TejQzFixedAccountInfo info;
  const int32_t ret = fixedInfo(onlineId, &info);
  if (ret >= 0) *out = info.subAccount;
  return ret;
}

int32_t tejQzManagerDakIsSubAccountByUserId(int32_t userId, uint8_t* out) {
  if (!initialised()) return TEJ_QZ_MGR_ERROR_NOT_INITIALIZED;
  // A user id of -1 is refused here, before the service is asked. The record is cleared by hand
  // because fixedInfo looks up by online id and this query goes by user id.
  if (out == nullptr || userId == -1) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  TejQzFixedAccountInfo info;
  std::memset(&info, 0, sizeof info);
  const int32_t ret = svc()->GetFixedAccountInfoByUserId(userId, false, &info);
  if (ret >= 0) *out = info.subAccount;
  return ret;
}

int32_t tejQzManagerDakOnlineId2QzId(const TejQzOnlineId* onlineId, TejQzId* out) {
  if (onlineId == nullptr || out == nullptr) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  if (!initialised()) return TEJ_QZ_MGR_ERROR_NOT_INITIALIZED;
  TejQzManagerUserInfo info{};
  const int32_t ret = svc()->GetUserInfo(onlineId, &info);
  // Copies the leading sizeof(TejQzId) bytes of the user record, so it relies on
  // TejQzManagerUserInfo starting with a TejQzId. A field added in front of it would silently
  // corrupt the result.
  if (ret >= 0) std::memcpy(out, &info, sizeof *out);
  return ret;
}

int32_t tejQzManagerDakGetUserInfo(const TejQzOnlineId* onlineId, TejQzManagerUserInfo* out) {
  if (!initialised()) return TEJ_QZ_MGR_ERROR_NOT_INITIALIZED;
  if (onlineId == nullptr || out == nullptr) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  return svc()->GetUserInfo(onlineId, out);
}

int32_t tejQzManagerDakGetUserState(const TejQzOnlineId* onlineId, TejQzActiveSigninState* out) {
  if (!initialised()) return TEJ_QZ_MGR_ERROR_NOT_INITIALIZED;
  if (onlineId == nullptr || out == nullptr) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  return svc()->GetUserState(onlineId, out);
}

int32_t tejQzManagerDakGetUserNum(int32_t filter, int32_t* count) {
  if (!initialised()) return TEJ_QZ_MGR_ERROR_NOT_INITIALIZED;
  return svc()->GetUserNum(filter, count);
}

int32_t tejQzManagerDakGetUserList(int32_t filter, TejQzManagerUserInfo* list, int32_t max, int32_t* count) {
  if (!initialised()) return TEJ_QZ_MGR_ERROR_NOT_INITIALIZED;
  return svc()->GetUserList(filter, list, max, count);
}

int32_t tejQzManagerDakGetAccountId(const TejQzOnlineId* onlineId, uint64_t* out) {
  if (!initialised()) return TEJ_QZ_MGR_ERROR_NOT_INITIALIZED;
  if (onlineId == nullptr || out == nullptr) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  return svc()->GetAccountId(onlineId, false, out);
}

int32_t tejQzManagerDakGetMAccountId(const TejQzOnlineId* onlineId, TejQzMAccountId* out) {
  if (!initialised()) return TEJ_QZ_MGR_ERROR_NOT_INITIALIZED;
  if (onlineId == nullptr || out == nullptr) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  TejQzFixedAccountInfo info;
  const int32_t ret = fixedInfo(onlineId, &info);
  if (ret < 0) return ret;
  // The record can be read successfully without holding this id. An empty first byte is reported
  // as TEJ_QZ_MGR_ERROR_NOT_CACHED, and the output is left as it was. The service's non-negative
  // code is returned otherwise.
  if (info.mAccountId[0] == '\0') return TEJ_QZ_MGR_ERROR_NOT_CACHED;
  std::memcpy(out->data, info.mAccountId, sizeof out->data);
  return ret;
}

int32_t tejQzManagerDakGetDakTokenNB(const TejQzOnlineId* onlineId, TejQzAccessToken* token, TejQzIdToken* idToken) {
  if (!initialised()) return TEJ_QZ_MGR_ERROR_NOT_INITIALIZED;
  if (onlineId == nullptr || token == nullptr || idToken == nullptr) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  return svc()->GetDakTokenNB(onlineId, token, idToken);
}

int32_t tejQzManagerDakGetTicketNB(const TejQzId* qzId, void* buffer, uint32_t* length) {
  if (!initialised()) return TEJ_QZ_MGR_ERROR_NOT_INITIALIZED;
  if (qzId == nullptr || length == nullptr) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  // Without a buffer the call asks for the length only: flag 1 and capacity 0. With one, *length
  // goes in by value as the capacity and its address as the output, so a caller sets it to 512 for
  // a 512-byte buffer and reads the ticket's length back from it.
  if (buffer == nullptr) return svc()->GetTicketNB(qzId, 1, 0, length, nullptr);
  return svc()->GetTicketNB(qzId, 0, *length, length, static_cast<char*>(buffer));
}

int32_t tejQzManagerDakGetParentalControlInfoNB(const TejQzOnlineId* onlineId, int8_t* age,
                                                TejQzParentalControlInfo* out) {
  if (!initialised()) return TEJ_QZ_MGR_ERROR_NOT_INITIALIZED;
  if (onlineId == nullptr || age == nullptr || out == nullptr) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  return svc()->GetParentalControlInfoNB(onlineId, age, out);
}

int32_t tejQzManagerDakGetParentalControlFlag(const TejQzOnlineId* onlineId, TejQzParentalControlInfo* out) {
  if (!initialised()) return TEJ_QZ_MGR_ERROR_NOT_INITIALIZED;
  if (onlineId == nullptr || out == nullptr) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  TejQzFixedAccountInfo info;
  // The restrictions are looked up for a sub account, and also when the account's kind cannot be
  // read. The failure code of fixedInfo is therefore not returned; the result is that of the
  // second lookup. The age it yields is discarded.
  if (fixedInfo(onlineId, &info) < 0 || info.subAccount != 0) {
    int8_t age = 0;
    return svc()->GetParentalControlInfoNB(onlineId, &age, out);
  }
  // A main account has no restrictions.
  std::memset(out, 0, sizeof *out);
  return 0;
}

int32_t tejQzManagerDakOnlineId2UserId(const TejQzOnlineId* onlineId, int32_t* userId) {
  if (!initialised()) return TEJ_QZ_MGR_ERROR_NOT_INITIALIZED;
  if (onlineId == nullptr || userId == nullptr) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  // GetUserId is overloaded on the pointer type, and this and the next three functions each pick a
  // different lookup through their argument alone. Changing a parameter's type or adding a cast
  // would change which key is searched.
  return svc()->GetUserId(onlineId, userId);
}

int32_t tejQzManagerDakQzId2UserId(const TejQzId* qzId, int32_t* userId) {
  if (!initialised()) return TEJ_QZ_MGR_ERROR_NOT_INITIALIZED;
  if (qzId == nullptr) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  return svc()->GetUserId(qzId, userId);
}

int32_t tejQzManagerDakAccountId2UserId(const uint64_t* accountId, int32_t* userId) {
  if (!initialised()) return TEJ_QZ_MGR_ERROR_NOT_INITIALIZED;
  if (accountId == nullptr) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  return svc()->GetUserId(accountId, userId);
}

int32_t tejQzManagerDakMAccountId2UserId(const TejQzMAccountId* mAccountId, int32_t* userId) {
  if (!initialised()) return TEJ_QZ_MGR_ERROR_NOT_INITIALIZED;
  if (mAccountId == nullptr) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  return svc()->GetUserId(mAccountId, userId);
}

int32_t tejQzManagerDakGetSigninState(int32_t userId, TejQzSigninState* out) {
  if (!initialised()) return TEJ_QZ_MGR_ERROR_NOT_INITIALIZED;
  if (out == nullptr) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  return svc()->GetSigninState(userId, out);
}

int32_t tejQzManagerDakGetActiveSigninState(int32_t userId, TejQzActiveSigninState* out) {
  if (!initialised()) return TEJ_QZ_MGR_ERROR_NOT_INITIALIZED;
  if (out == nullptr) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  return svc()->GetActiveSigninState(userId, out);
}

int32_t tejQzManagerDakGetQzEnv(char* envName) {
  if (!initialised()) return TEJ_QZ_MGR_ERROR_NOT_INITIALIZED;
  if (envName == nullptr) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  // Writes 24 bytes into the caller's buffer before the name is fetched, so the buffer must hold
  // at least that many whatever the length of the name. On failure the old content is already
  // gone.
  std::memset(envName, 0, kEnvRecordSize);
  return tejQzUtilGetEnv(envName);
}

int32_t tejQzManagerDakGetAccountQzEnv(int32_t userId, TejQzManagerQzEnv* out) {
  if (!initialised()) return TEJ_QZ_MGR_ERROR_NOT_INITIALIZED;
  if (out == nullptr) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  return svc()->GetAccountQzEnv(userId, out);
}

int32_t tejQzManagerDakSignout(int32_t userId) {
  if (!initialised()) return TEJ_QZ_MGR_ERROR_NOT_INITIALIZED;
  return svc()->Signout(userId);
}

int32_t tejQzManagerDakCheckQzState(const TejQzOnlineId* onlineId, int32_t value) {
  if (!initialised()) return TEJ_QZ_MGR_ERROR_NOT_INITIALIZED;
  return svc()->CheckQzState(onlineId, value);
}

// ---- callback registration ----

int32_t tejQzManagerDakAddSigninStateCallback(int32_t userId, TejQzManagerSigninStateCallback fn, void* arg) {
  if (!initialised()) return TEJ_QZ_MGR_ERROR_NOT_INITIALIZED;
  // The registration functions add nothing but the start check: the arguments reach the callback
  // manager as given and its return value comes back unchanged. Removal takes a handle, not the
  // function and its argument.
  return DakCbMgr::GetInstance()->AddSigninStateCallback(userId, fn, arg);
}

int32_t tejQzManagerDakRemoveSigninStateCallback(int32_t handle) {
  if (!initialised()) return TEJ_QZ_MGR_ERROR_NOT_INITIALIZED;
  return DakCbMgr::GetInstance()->RemoveSigninStateCallback(handle);
}

int32_t tejQzManagerDakAddActiveSigninStateCallback(int32_t userId, TejQzManagerActiveSigninStateCallback fn,
                                                    void* arg) {
  if (!initialised()) return TEJ_QZ_MGR_ERROR_NOT_INITIALIZED;
  return DakCbMgr::GetInstance()->AddActiveSigninStateCallback(userId, fn, arg);
}

int32_t tejQzManagerDakRemoveActiveSigninStateCallback(int32_t handle) {
  if (!initialised()) return TEJ_QZ_MGR_ERROR_NOT_INITIALIZED;
  return DakCbMgr::GetInstance()->RemoveActiveSigninStateCallback(handle);
}

int32_t tejQzManagerDakAddUserStateCallback(const TejQzOnlineId* onlineId, TejQzManagerUserStateCallback fn,
                                            void* arg) {
  if (!initialised()) return TEJ_QZ_MGR_ERROR_NOT_INITIALIZED;
  return DakCbMgr::GetInstance()->AddUserStateCallback(onlineId, fn, arg);
}

int32_t tejQzManagerDakRemoveUserStateCallback(int32_t handle) {
  if (!initialised()) return TEJ_QZ_MGR_ERROR_NOT_INITIALIZED;
  return DakCbMgr::GetInstance()->RemoveUserStateCallback(handle);
}

int32_t tejQzManagerDakAddBeforeSignoutCallback(int32_t userId, TejQzManagerBeforeSignoutCallback fn, void* arg) {
  if (!initialised()) return TEJ_QZ_MGR_ERROR_NOT_INITIALIZED;
  return DakCbMgr::GetInstance()->AddBeforeSignoutCallback(userId, fn, arg);
}

int32_t tejQzManagerDakRemoveBeforeSignoutCallback(int32_t handle) {
  if (!initialised()) return TEJ_QZ_MGR_ERROR_NOT_INITIALIZED;
  return DakCbMgr::GetInstance()->RemoveBeforeSignoutCallback(handle);
}

// ---- requests ----

int32_t tejQzManagerDakCreateRequest() {
  if (!initialised()) return TEJ_QZ_MGR_ERROR_NOT_INITIALIZED;
  // Creating, deleting and aborting go through the same manager that blockingCall waits on, keyed
  // by the same request id.
  return g_dak.blocking.load()->CreateRequest();
}

int32_t tejQzManagerDakDeleteRequest(int32_t requestId) {
  if (!initialised()) return TEJ_QZ_MGR_ERROR_NOT_INITIALIZED;
  return g_dak.blocking.load()->DeleteRequest(requestId);
}

int32_t tejQzManagerDakAbortRequest(int32_t requestId) {
  if (!initialised()) return TEJ_QZ_MGR_ERROR_NOT_INITIALIZED;
  return g_dak.blocking.load()->AbortRequest(requestId);
}

int32_t tejQzManagerDakGetServerError(int32_t requestId, TejQzManagerServerError* out) {
  // This function and the next two go straight to the core with the request id and do not test the
  // shell's flag, so the core's own code decides the outcome.
  if (out == nullptr) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  return tejQzManagerCoreGetServerError(requestId, out);
}

// Operations framed by runOperation in token_steps.h mark their request as used and refuse a used
// one with TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT, which is the flag's effect on later calls.
int32_t tejQzManagerDakClearUsedFlag(int32_t requestId) { return tejQzManagerCoreRequestClearUsedFlag(requestId); }

int32_t tejQzManagerDakSetTimeout(int32_t requestId, int32_t resolveRetry, uint32_t resolveTimeout,
                                  uint32_t connectTimeout, uint32_t sendTimeout, uint32_t recvTimeout) {
  return tejQzManagerCoreSetTimeout(requestId, resolveRetry, resolveTimeout, connectTimeout, sendTimeout,
                                    recvTimeout);
}

// ---- blocking calls ----

int32_t tejQzManagerDakGetDakToken(int32_t requestId, const TejQzOnlineId* onlineId, TejQzAccessToken* token,
                                   TejQzIdToken* idToken) {
  if (!initialised()) return TEJ_QZ_MGR_ERROR_NOT_INITIALIZED;
  if (onlineId == nullptr || token == nullptr || idToken == nullptr) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  // The pattern of the blocking calls below: Begin gets the request id, the inputs and the wake-up
  // callback, while the output pointers go only to End, which runs on the caller's thread after
  // the wake-up. Begin and End must be the pair of the same operation.
  return blockingCall(
      requestId,
      [&] { return svc()->BeginGetDakToken(requestId, onlineId, _tejQzManagerDakAsyncCallback, nullptr); },
      [&](int32_t* result) { return svc()->EndGetDakToken(requestId, result, token, idToken); });
}

int32_t tejQzManagerDakUpdateDakToken(int32_t requestId, const TejQzOnlineId* onlineId, TejQzAccessToken* token,
                                      TejQzIdToken* idToken) {
  if (!initialised()) return TEJ_QZ_MGR_ERROR_NOT_INITIALIZED;
  if (onlineId == nullptr || token == nullptr || idToken == nullptr) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  return blockingCall(
      requestId,
      [&] { return svc()->BeginUpdateDakToken(requestId, onlineId, _tejQzManagerDakAsyncCallback, nullptr); },
      [&](int32_t* result) { return svc()->EndUpdateDakToken(requestId, result, token, idToken); });
}

int32_t tejQzManagerDakGetWebAppToken(int32_t requestId, const TejQzOnlineId* onlineId, TejQzAccessToken* token,
                                      TejQzIdToken* idToken) {
  if (!initialised()) return TEJ_QZ_MGR_ERROR_NOT_INITIALIZED;
  if (onlineId == nullptr || token == nullptr || idToken == nullptr) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  // The scope list is built before the request is touched, so a failure here leaves the request id
  // unused and needs no EndRequest.
  char scope[kScopeSize] = {};
  const int32_t ret = tejQzManagerUtilGetDakScopeList(scope, sizeof scope);
  if (ret < 0) return ret;
  return blockingCall(
      requestId,
      [&] {
        return svc()->BeginGetWebAppToken(requestId, onlineId, kRedirectUri, scope, _tejQzManagerDakAsyncCallback,
                                          nullptr);
      },
      [&](int32_t* result) { return svc()->EndGetWebAppToken(requestId, result, token, idToken); });
}

int32_t tejQzManagerDakGetTicket(int32_t requestId, const TejQzId* qzId, void* buffer, uint32_t* length) {
  if (!initialised()) return TEJ_QZ_MGR_ERROR_NOT_INITIALIZED;
  if (qzId == nullptr || length == nullptr) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  // A size of 0 (no buffer, or an empty one) asks only for the ticket's length.
  const uint32_t size = buffer == nullptr ? 0 : *length;
  return blockingCall(
      requestId, [&] { return svc()->BeginGetTicket(requestId, qzId, size, _tejQzManagerDakAsyncCallback, nullptr); },
      [&](int32_t* result) {
        return svc()->EndGetTicket(requestId, size == 0 ? 1 : 0, size, result, static_cast<char*>(buffer), length);
      });
}

int32_t tejQzManagerDakValidateQrCodeSession(int32_t requestId, int32_t userId, const TejQzQrCodeSession* session) {
  if (!initialised()) return TEJ_QZ_MGR_ERROR_NOT_INITIALIZED;
  // There is no output record: the call's return value is the whole answer, taken from End's
  // result.
  if (session == nullptr || userId == -1) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  return blockingCall(
      requestId,
      [&] {
        return svc()->BeginValidateQrCodeSession(requestId, userId, session, _tejQzManagerDakAsyncCallback, nullptr);
      },
      [&](int32_t* result) { return svc()->EndValidateQrCodeSession(requestId, result); });
}

int32_t tejQzManagerDakGetAuthorizationCode(int32_t requestId, const TejQzOnlineId* onlineId,
                                            const TejQzClientId* clientId, const char* redirectUri, const char* scope,
                                            TejQzAuthorizationCode* out) {
  if (!initialised()) return TEJ_QZ_MGR_ERROR_NOT_INITIALIZED;
  // scope is not part of this check, so a null scope is handed to the login service as it is.
  if (onlineId == nullptr || clientId == nullptr || redirectUri == nullptr || out == nullptr) {
    return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  }
  return blockingCall(
      requestId,
      [&] {
        return svc()->BeginGetAuthorizationCode(requestId, onlineId, clientId, redirectUri, scope, 0,
                                                _tejQzManagerDakAsyncCallback, nullptr);
      },
      [&](int32_t* result) { return svc()->EndGetAuthorizationCode(requestId, result, out); });
}

int32_t tejQzManagerDakGetAccountLanguage(int32_t requestId, const TejQzOnlineId* onlineId, char* language) {
  if (!initialised()) return TEJ_QZ_MGR_ERROR_NOT_INITIALIZED;
  if (onlineId == nullptr || language == nullptr) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  TejQzVariableAccountInfo info{};
  const int32_t ret = blockingCall(
      requestId,
      [&] { return svc()->BeginGetVariableAccountInfo(requestId, onlineId, _tejQzManagerDakAsyncCallback, nullptr); },
      [&](int32_t* result) { return svc()->EndGetVariableAccountInfo(requestId, result, &info); });
  // Copies on exactly 0, not on every non-negative code, so after any other result the caller's
  // buffer is unchanged. That buffer must hold sizeof info.language bytes, as the whole field is
  // copied and not just the text up to its terminator.
  if (ret == 0) std::memcpy(language, &info.language, sizeof info.language);
  return ret;
}

int32_t tejQzManagerDakGetParentalControlInfo(int32_t requestId, const TejQzOnlineId* onlineId, int8_t* age,
                                              TejQzParentalControlInfo* out) {
  if (!initialised()) return TEJ_QZ_MGR_ERROR_NOT_INITIALIZED;
  if (onlineId == nullptr || age == nullptr || out == nullptr) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  return blockingCall(
      requestId,
      [&] { return svc()->BeginGetParentalControlInfo(requestId, onlineId, _tejQzManagerDakAsyncCallback, nullptr); },
      [&](int32_t* result) {
        return svc()->EndGetParentalControlInfo(requestId, result, age, out);
      });
}

}  // extern "C"
