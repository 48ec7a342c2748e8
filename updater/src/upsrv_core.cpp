/*
 * Owns the update service's single core object and exposes it through flat functions that other
 * modules and threads call. Starting the service builds the core and its scheduler, then publishes
 * the core in an atomic pointer; each flat call loads that pointer and answers kNotInitialized
 * while it is null. A check runs on a handle the caller creates, which lets another thread cancel
 * it. System checks judge an update list, either fetched or taken from a cache, and may pass a
 * fresh list to the dispatcher. Title-patch checks go through the patch cache, which supplies the
 * checkers.
 */
#include "updater/upsrv_core.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "platform/kernel.h"
#include "updater/result.h"

// The check handle: what one caller's checks share with a cancel from another thread.
struct UpsrvUpdateChecker {
  // Keeps its value after a check ends, so it names the last kind of check started.
  // UpdateCheckCancel uses it to pick the checker, and UpdateCheckGetPackageInfo answers only
  // while it is 2.
  int32_t state = 0;  // 0 idle, 1 system check started, 2 title-patch check started
  // The title-patch checker of the last title-patch check; shared with a check still
  // running so that a later check on the handle cannot free it under that one.
  std::shared_ptr<tej::Updater::Checker::PatchCheckerPort> patchChecker;
  // Borrowed, not owned: UpdateCheckDoCheckSystem holds the checker and clears this pointer under
  // the mutex before freeing it, so a cancel cannot reach a freed checker.
  tej::Updater::Checker::UpdateChecker* systemChecker = nullptr;  // the running system check's
  // Guards the other fields. It is released while a check runs; otherwise a cancel would wait
  // until the check had ended.
  std::mutex mutex;  // "UpsrvCore::CheckHandler::Mutex"
  // Nothing sets this back to false: once cancelled, a handle refuses every further check that
  // needs a checker, and the caller has to create a new one.
  bool cancelled = false;
};

namespace tej::Updater {

using Checker::UpdateChecker;

namespace {

// Also the upper bound that knownKind accepts, so a new kind above it needs that test changed too.
constexpr int32_t kKindNewerOffered = TEJ_UPSRV_CHECK_NEWER_OFFERED;
constexpr uint32_t kJobQueuePriority = 0x2FF;
constexpr uint32_t kJobQueueStack = 0x8000;

// Built on first use, so it is ready even if SetEnvironment is called during static
// initialization.
UpsrvEnvironment& environment() {
  static UpsrvEnvironment env;
  return env;
}

// The interface's own copy of the core pointer: set by the start, cleared by the end,
// read by every call from any thread.
std::atomic<UpsrvCore*> g_core{nullptr};

// The kinds 0..5 and the cache modes 0..3.
bool knownKind(int32_t kind) { return kind >= 0 && kind <= kKindNewerOffered; }

}  // namespace

// Owning pointer, made by GetInstance and deleted by ReleaseInstance. The flat functions test
// g_core instead, which is set later and cleared earlier than this one.
UpsrvCore* UpsrvCore::s_instance = nullptr;
Scheduler::SchedulerPort* UpsrvCore::s_update_scheduler = nullptr;
// One slot for the whole process: handle 0 means free, 1 means taken.
UpsrvCore::CallbackSlot UpsrvCore::s_callbacks;

// Has to run before GetInstance: the factories are read while the core and the scheduler are being
// built, so a later change does not reach parts that already exist.
void UpsrvCore::SetEnvironment(UpsrvEnvironment env) { environment() = std::move(env); }
const UpsrvEnvironment& UpsrvCore::Environment() { return environment(); }

// Builds the parts in the order they depend on each other: the dispatcher takes the task manager,
// and the patch cache takes the dispatcher. A part that cannot be made stays null, and the methods
// that need it test for that and return an error instead of the constructor failing.
UpsrvCore::UpsrvCore() {
  mutex_.reset(new (std::nothrow) kiv::thread::RMutex("TejUpdateService"));
  const UpsrvEnvironment& env = environment();
  if (env.makeTaskManager) {
    taskManager_ = env.makeTaskManager();
    if (taskManager_ && taskManager_->Initialize(nullptr) != 0) {
      std::printf("[ERROR]TaskManager::Initialize() failed\n");
    }
  }
  dispatcher_.reset(new (std::nothrow) Checker::UpdateTaskDispatcher());
  if (dispatcher_ && taskManager_) dispatcher_->Initialize(taskManager_.get());
  // Both results are dropped here; a missing cache shows up later, when a check that needs it
  // returns kOutOfMemory.
  initPatchCheckCache();
  initSysUpdateCheckCache();
  kiv::job::JobQueue::Option option;
  option.priority = kJobQueuePriority;
  option.stackSize = kJobQueueStack;
  // With a single worker, queued items run one after another.
  option.numThreads = 1;
  jobQueue_.reset(new (std::nothrow) kiv::job::JobQueue("TejUpsrvCoreJobQueue", &option));
  // The slot is static and outlives the core, so it is emptied here: a callback registered before
  // a restart does not carry over.
  s_callbacks.handle = 0;
  s_callbacks.function = nullptr;
  s_callbacks.argument = nullptr;
}

// Takes the parts down against their dependencies: first the job queue, so that no item runs while
// the rest goes, then the caches, then the dispatcher the patch cache points to, and last the task
// manager the dispatcher points to.
UpsrvCore::~UpsrvCore() {
  if (jobQueue_) {
    jobQueue_->CancelAllItems();
    // Nobody else pumps this queue: hand the cancelled items to the worker and collect
    // them until it is empty.
    while (jobQueue_->NumItems() > 0) {
      jobQueue_->Check();
      kiv::thread::Sleep(1);
    }
    jobQueue_.reset();
  }
  sysCache_.reset();
  if (patchCache_) patchCache_->Finalize();
  patchCache_.reset();
  dispatcher_.reset();
  if (taskManager_) taskManager_->Finalize();
  taskManager_.reset();
  mutex_.reset();
}

// Replaces any earlier cache, finalizing it first. The new one gets a plain pointer to the
// dispatcher, which therefore has to outlive it.
int32_t UpsrvCore::initPatchCheckCache() {
  if (patchCache_) patchCache_->Finalize();
  patchCache_.reset();
  const UpsrvEnvironment& env = environment();
  if (!env.makePatchCheckCache || !dispatcher_) return result::kOutOfMemory;
  patchCache_ = env.makePatchCheckCache(dispatcher_.get());
  if (!patchCache_) return result::kOutOfMemory;
  return patchCache_->Initialize();
}

int32_t UpsrvCore::initSysUpdateCheckCache() {
  sysCache_.reset(new (std::nothrow) Checker::Cache());
  return sysCache_ ? result::kOk : result::kOutOfMemory;
}

// Finalizes and deletes an earlier scheduler before making the new one. If Initialize fails, the
// new scheduler still stays in place and its error is returned.
int32_t UpsrvCore::initUpdateScheduler() {
  if (s_update_scheduler != nullptr) {
    s_update_scheduler->Finalize();
    delete s_update_scheduler;
    s_update_scheduler = nullptr;
  }
  const UpsrvEnvironment& env = environment();
  if (!env.makeScheduler) return result::kOutOfMemory;
  // Ownership moves from the smart pointer to the static one; from here on only an explicit delete
  // frees it.
  s_update_scheduler = env.makeScheduler().release();
  if (s_update_scheduler == nullptr) return result::kOutOfMemory;
  return s_update_scheduler->Initialize();
}

// Creates the core on the first call and returns the same one afterwards. The scheduler is made
// only after s_instance is set, and null is returned only when the core itself cannot be
// allocated.
UpsrvCore* UpsrvCore::GetInstance() {
  if (s_instance == nullptr) {
    s_instance = new (std::nothrow) UpsrvCore();
    if (s_instance == nullptr) return nullptr;
    // The scheduler's result does not keep the core from serving.
    if (int32_t r = initUpdateScheduler(); r != 0) std::printf("[ERROR]initUpdateScheduler() : %x\n", unsigned(r));
  }
  return s_instance;
}

// Finalizes and deletes the scheduler while the core still exists, then deletes the core. Does
// nothing when there is no core.
void UpsrvCore::ReleaseInstance() {
  if (s_instance == nullptr) return;
  if (s_update_scheduler != nullptr) {
    s_update_scheduler->Finalize();
    delete s_update_scheduler;
    s_update_scheduler = nullptr;
  }
  delete s_instance;
  s_instance = nullptr;
}

// ---- the callback slot ----------------------------------------------------------

// Registration and unregistration take the slot as a whole: two callers never both see it
// free. Calls read it without the lock (its fields are atomic).
static std::mutex s_callbackSlotLock;

// Accepts one callback at a time: a second caller gets kSlotTaken until the first unregisters.
int32_t UpsrvCore::UpdateCheckRegisterCallback(TejUpsrvUpdateCheckCallback function, void* argument, int32_t* handle) {
  if (function == nullptr || handle == nullptr) return result::kBadParam;
  std::lock_guard<std::mutex> lock(s_callbackSlotLock);
  if (s_callbacks.handle.load() != 0) return result::kSlotTaken;
  s_callbacks.function = function;
  s_callbacks.argument = argument;
  // Stored last because UpdateCheckCallCallbackFunction tests the handle first and takes no lock:
  // a caller that sees 1 finds the function and argument already in place.
  s_callbacks.handle = 1;
  *handle = 1;
  return result::kOk;
}

int32_t UpsrvCore::UpdateCheckUnregisterCallback(int32_t handle) {
  std::lock_guard<std::mutex> lock(s_callbackSlotLock);
  // Zero is refused on its own because a free slot also holds 0 and would otherwise match.
  if (handle == 0 || handle != s_callbacks.handle.load()) return result::kBadParam;
  s_callbacks.handle = 0;
  s_callbacks.function = nullptr;
  s_callbacks.argument = nullptr;
  return result::kOk;
}

// Calls the callback directly on the thread that reports the event. The event may live on that
// thread's stack, as in fetchAndJudge, so a callback must copy what it wants to keep.
void UpsrvCore::UpdateCheckCallCallbackFunction(const TejUpsrvUpdateCheckCallbackEvent* event) {
  if (s_callbacks.handle.load() == 0) return;
  TejUpsrvUpdateCheckCallback function = s_callbacks.function.load();
  void* argument = s_callbacks.argument.load();
  // The function is tested again because an unregistration may have cleared it after the handle
  // was read.
  if (function != nullptr) function(event, argument);
}

// ---- check handles --------------------------------------------------------------

int32_t UpsrvCore::UpdateCheckCreateHandler(TejUpsrvUpdateCheckHandle* out) {
  if (out == nullptr) return result::kBadParam;
  *out = new (std::nothrow) UpsrvUpdateChecker();
  // The caller owns the new handle and gives it back through UpdateCheckDestroyHandler.
  return *out == nullptr ? result::kOutOfMemory : result::kOk;
}

// Deletes at once without waiting, so any check or cancel on the handle must have returned before.
// The handle's share of its patch checker goes with it.
int32_t UpsrvCore::UpdateCheckDestroyHandler(TejUpsrvUpdateCheckHandle handle) {
  if (handle == nullptr) return result::kBadParam;
  delete handle;
  return result::kOk;
}

// Marks the handle and, if a checker is attached, passes the cancel on to it. With state 0 there
// is only the mark: the call returns kOk, and a check started later finds the mark and returns
// kHandleCancelled.
int32_t UpsrvCore::UpdateCheckCancel(TejUpsrvUpdateCheckHandle handle) {
  if (handle == nullptr) return result::kBadParam;
  std::lock_guard<std::mutex> lock(handle->mutex);
  if (handle->cancelled) return result::kOk;
  handle->cancelled = true;
  if (handle->state == 2 && handle->patchChecker) return handle->patchChecker->Cancel();
  if (handle->state == 1 && handle->systemChecker != nullptr) return handle->systemChecker->Cancel();
  return result::kOk;
}

// ---- system checks --------------------------------------------------------------

int32_t UpsrvCore::UpdateCheckDoCheckSystem(TejUpsrvUpdateCheckHandle handle, const TejUpsrvUpdateCheckParam* param,
                                            TejUpsrvUpdateCheckResult* result) {
  if (handle == nullptr || param == nullptr || result == nullptr) return result::kBadParam;
  std::unique_ptr<UpdateChecker> checker(new (std::nothrow) UpdateChecker());
  if (!checker) return result::kOutOfMemory;
  result->verdict = 0;
  {
    std::lock_guard<std::mutex> lock(handle->mutex);
    // The mark is tested under the same lock that attaches the checker. A cancel therefore comes
    // either before, and the check is refused, or after, and it reaches the checker.
    if (handle->cancelled) return result::kHandleCancelled;
    handle->state = 1;
    handle->systemChecker = checker.get();
  }
  // Runs without the lock so that UpdateCheckCancel can get in.
  const int32_t r = systemCheck(param, result, checker.get());
  {
    std::lock_guard<std::mutex> lock(handle->mutex);
    handle->systemChecker = nullptr;
  }
  return r;
}

// Turns the list held by the checker into a verdict. For the newer-offered kind it is 1 or 0 and
// is written only on success; for the other kinds the checker writes it, given the kind and the
// title.
int32_t UpsrvCore::judge(const TejUpsrvUpdateCheckParam* param, TejUpsrvUpdateCheckResult* result,
                         UpdateChecker* checker) {
  if (param->kind == kKindNewerOffered) {
    bool offered = false;
    const int32_t r = checker->CheckSystemUpdate(&offered);
    if (r == 0) result->verdict = offered ? 1 : 0;
    return r;
  }
  // The title field may be full with no terminator, so the copy has one extra zero byte.
  char titleId[sizeof param->titleId + 1] = {};
  std::memcpy(titleId, param->titleId, sizeof param->titleId);
  return checker->CheckForceSystemUpdate(param->kind, titleId, &result->verdict);
}

// Loads a fresh list, reports the outcome as an event and then judges it. The event is sent on
// failure too, carrying the negative parse result; fetched becomes true only once a list was
// parsed.
int32_t UpsrvCore::fetchAndJudge(const TejUpsrvUpdateCheckParam* param, TejUpsrvUpdateCheckResult* result,
                                 UpdateChecker* checker, bool* fetched) {
  const int32_t parsed = checker->ParseUpdateList((param->optionFlags & TEJ_UPSRV_OPTION_NON_RETAIL) != 0, nullptr);
  bool offered = false;
  if (parsed >= 0) checker->CheckSystemUpdate(&offered);
  TejUpsrvUpdateCheckCallbackEvent event;
  std::memset(&event, 0, sizeof event);
  event.type = TEJ_UPSRV_EVENT_SYSTEM_CHECK_DONE;
  event.result = parsed;
  event.updateAvailable = offered ? 1 : 0;
  // Through the flat interface, as every event of the service: it reaches the callback
  // only while the service is started.
  _tejUpsrvUpdateCheckUnregisterCallbackInt(&event);
  if (parsed < 0) return parsed;
  *fetched = true;
  const int32_t r = judge(param, result, checker);
  // Only a list that could be judged goes into the cache, so a failed judgement leaves the cached
  // one as it was.
  if (r == 0 && sysCache_) sysCache_->Update(*checker);
  return r;
}

// Decides where the list comes from: a claimed download answers first, then the parameters are
// validated, then the cache mode selects cache, fetch or both.
int32_t UpsrvCore::systemCheck(const TejUpsrvUpdateCheckParam* param, TejUpsrvUpdateCheckResult* result,
                               UpdateChecker* checker) {
  // A download the main system claimed for its own update answers "offered" at once.
  if (param->kind == kKindNewerOffered && taskManager_) {
    // An id of -1 means there is no current task, even when the call succeeds.
    int32_t id = -1;
    int32_t requester = 0;
    if (taskManager_->GetCurrentTask(&id) == 0 && id != -1 && taskManager_->GetTaskRequester(id, &requester) == 0 &&
        (requester == Update::kRequesterDoUpdate || requester == Update::kRequesterExternal)) {
      // Returns before the cache mode is looked at, so nothing is fetched, cached or dispatched on
      // this path.
      result->verdict = 1;
      return result::kOk;
    }
  }
  if (param->cacheMode < TEJ_UPSRV_CACHE_FETCH || param->cacheMode > TEJ_UPSRV_CACHE_CLEAR || !knownKind(param->kind)) {
    return result::kBadParam;
  }
  if (!sysCache_) return result::kOutOfMemory;
  const bool nonRetail = (param->optionFlags & TEJ_UPSRV_OPTION_NON_RETAIL) != 0;
  bool cached = false;
  switch (param->cacheMode) {
    case TEJ_UPSRV_CACHE_CLEAR:
      result->verdict = TEJ_UPSRV_VERDICT_CACHE_CLEARED;
      return sysCache_->Clear();
    case TEJ_UPSRV_CACHE_PREFER:
    case TEJ_UPSRV_CACHE_ONLY:
      if (nonRetail) return result::kBadParam;
      // Fills the caller's own checker from the cache, so judge works on it just as on a fetched
      // list.
      cached = sysCache_->GetUpdateChecker(checker) == 0;
      if (!cached && param->cacheMode == TEJ_UPSRV_CACHE_ONLY) {
        // A miss in cache-only mode counts as success with a verdict of its own, so callers have
        // to look at the verdict and not just the return code.
        result->verdict = TEJ_UPSRV_VERDICT_NO_CACHE;
        return result::kOk;
      }
      break;
    default:
      break;
  }
  bool fetched = false;
  int32_t r = result::kOk;
  // In prefer mode a miss goes straight to the fetch, and a hit is judged first. If that gives a
  // negative result, the list is fetched once and its result replaces the first; in cache-only
  // mode the negative result is returned.
  if (!cached) {
    r = fetchAndJudge(param, result, checker, &fetched);
  } else {
    r = judge(param, result, checker);
    // The cached list could not answer: fetch once more, never twice.
    if (r < 0 && param->cacheMode == TEJ_UPSRV_CACHE_PREFER) {
      // The checker still holds the cached list and has to be reset before a new one is parsed
      // into it.
      checker->Reset();
      r = fetchAndJudge(param, result, checker, &fetched);
    }
  }
  // One fresh result, one hand-over: the main processor is woken at most once a check.
  if ((param->optionFlags & TEJ_UPSRV_OPTION_DISPATCH) != 0 && fetched && dispatcher_) {
    // Answers from the cache leave fetched false and are not dispatched. A failed push is only
    // logged; the check's own result stands.
    if (int32_t d = dispatcher_->PushTask(checker, param); d != 0) {
      std::printf("[ERROR]UpdateTaskDispatcher::PushTask() : %x\n", unsigned(d));
    }
  }
  return r;
}

int32_t UpsrvCore::UpdateCheckDoCheckSystemForSettings(TejUpsrvUpdateCheckHandle handle,
                                                       const TejUpsrvUpdateCheckParam* param,
                                                       TejUpsrvUpdateCheckResult* result) {
  if (handle == nullptr || param == nullptr || result == nullptr) return result::kBadParam;
  result->verdict = 0;
  TejKernelVersionRecord version{};
  version.size = sizeof version;
  // Only the success of this call matters: on failure the check is not started and the verdict
  // stays 0. The version itself is not used further.
  if (int32_t r = tejKernelGetSystemSwVersion(&version); r != 0) return r;
  return UpdateCheckDoCheckSystem(handle, param, result);
}

// ---- title-patch checks ---------------------------------------------------------

int32_t UpsrvCore::UpdateCheckDoCheckGame(TejUpsrvUpdateCheckHandle handle,
                                          const TejUpsrvUpdateCheckGameUpdateParam* param,
                                          TejUpsrvUpdateCheckGameUpdateResult* result) {
  if (handle == nullptr || param == nullptr || result == nullptr) return result::kBadParam;
  // Cleared before the cache mode is validated, so even a refused mode leaves the caller with
  // zeros and not old data.
  std::memset(result, 0, sizeof *result);
  if (param->cacheMode > 4) return result::kBadParam;
  if (!patchCache_) return result::kOutOfMemory;
  // Mode 0 always checks, 1 tries the cache and checks on a miss, 2 answers from the cache alone,
  // 3 clears one title and 4 dumps the cache. Answers given inside this switch never touch the
  // handle, so they also work on a cancelled one.
  switch (param->cacheMode) {
    case 1:
      if (patchCache_->Get(param, result) == 0) return result::kOk;
      break;
    case 2:
      return patchCache_->Get(param, result);
    case 3: {
      char titleId[sizeof param->titleId + 1] = {};
      std::memcpy(titleId, param->titleId, sizeof param->titleId);
      return patchCache_->Clear(titleId);
    }
    case 4:
      patchCache_->DumpCache();
      return result::kOk;
    default:
      break;
  }
  std::shared_ptr<Checker::PatchCheckerPort> checker;
  {
    std::lock_guard<std::mutex> lock(handle->mutex);
    if (handle->cancelled) return result::kHandleCancelled;
    handle->state = 2;
    checker = patchCache_->NewChecker();
    // Kept on the handle after the check returns, because UpdateCheckGetPackageInfo reads the
    // package details from it.
    handle->patchChecker = checker;
  }
  if (!checker) return result::kOutOfMemory;
  // The local shared pointer keeps the checker alive while the check runs without the lock, even
  // if another check replaces the one on the handle.
  return patchCache_->Check(checker.get(), param, result);
}

// Takes no handle, so UpdateCheckCancel cannot reach a request made this way.
int32_t UpsrvCore::UpdateCheckRequestCheckGame(const TejUpsrvUpdateCheckGameUpdateParam* param) {
  if (param == nullptr) return result::kBadParam;
  if (!patchCache_) return result::kNotInitialized;
  return patchCache_->RequestCheck(param);
}

int32_t UpsrvCore::UpdateCheckGetPackageInfo(TejUpsrvUpdateCheckHandle handle, int32_t index,
                                             TejUpsrvUpdateCheckGameUpdatePackageInfo* info) {
  if (handle == nullptr || info == nullptr) return result::kBadParam;
  std::shared_ptr<Checker::PatchCheckerPort> checker;
  {
    std::lock_guard<std::mutex> lock(handle->mutex);
    // The last check started on the handle must be a title-patch check; a system check started
    // afterwards sets the state to 1 and ends access to the packages.
    if (handle->state != 2) return result::kBadParam;
    checker = handle->patchChecker;
  }
  if (!checker) return result::kNoPatchChecker;
  return checker->GetPackageInfo(index, info);
}

// ---- the rest -------------------------------------------------------------------

int32_t UpsrvCore::UpdateCheckGetUpdatelistURL(char* buffer, uint32_t size) {
  return UpdateChecker::getCdnUrl(buffer, size, false);
}

int32_t UpsrvCore::GetNextUpdateCheckDateTime(TejRtcDateTime* out) {
  // The scheduler can be missing while the service runs, because GetInstance only logs its
  // failure.
  if (s_update_scheduler == nullptr) return result::kSlotTaken;
  return s_update_scheduler->GetNextUpdateCheckDateTime(out);
}

int32_t UpsrvCore::UpdateAppdbForOxa() {
  if (s_update_scheduler == nullptr) return result::kNotInitialized;
  return s_update_scheduler->UpdateAppdbForOxa();
}

// Items still waiting when the core is destroyed are cancelled, so queued work must cope with
// that.
int32_t UpsrvCore::Enqueue(const kiv::job::JobItemPtr& item) {
  if (!jobQueue_) return result::kOutOfMemory;
  return jobQueue_->Enqueue(item);
}

}  // namespace tej::Updater

// ---- the flat interface ---------------------------------------------------------

using tej::Updater::UpsrvCore;
namespace result = tej::Updater::result;

namespace {

// Callers that need the object load it once into a local, so that the test and the call use the
// same pointer.
UpsrvCore* core() { return tej::Updater::g_core.load(); }

}  // namespace

int32_t tejUpsrvInitializeInt(void* /*param*/) {
  if (core() != nullptr) return result::kAlreadyInitialized;
  UpsrvCore* c = UpsrvCore::GetInstance();
  if (c == nullptr) return result::kCreateFailed;
  // Published last, once the core and its scheduler are set up; until then the flat functions
  // answer kNotInitialized.
  tej::Updater::g_core = c;
  return result::kOk;
}

int32_t tejUpsrvTerminateInt() {
  if (core() == nullptr) return result::kNotInitialized;
  // Cleared first: a call racing with the release finds the service gone, not a core
  // being torn down.
  tej::Updater::g_core = nullptr;
  UpsrvCore::ReleaseInstance();
  return result::kOk;
}

// The callback slot is static, so the core is needed here only to tell whether the service is
// started.
int32_t tejUpsrvUpdateCheckRegisterCallbackInt(TejUpsrvUpdateCheckCallback callback, void* argument, int32_t* id) {
  if (core() == nullptr) return result::kNotInitialized;
  return UpsrvCore::UpdateCheckRegisterCallback(callback, argument, id);
}

int32_t tejUpsrvUpdateCheckUnregisterCallbackInt(int32_t id) {
  if (core() == nullptr) return result::kNotInitialized;
  return UpsrvCore::UpdateCheckUnregisterCallback(id);
}

// Delivers the event to the registered callback and leaves the registration alone. It returns kOk
// even when no callback is registered.
int32_t _tejUpsrvUpdateCheckUnregisterCallbackInt(const TejUpsrvUpdateCheckCallbackEvent* event) {
  if (core() == nullptr) return result::kNotInitialized;
  UpsrvCore::UpdateCheckCallCallbackFunction(event);
  return result::kOk;
}

int32_t tejUpsrvUpdateCheckCreateHandlerInt(TejUpsrvUpdateCheckHandle* out) {
  UpsrvCore* c = core();
  return c == nullptr ? result::kNotInitialized : c->UpdateCheckCreateHandler(out);
}

// Handles have to be destroyed while the service is started; otherwise this returns
// kNotInitialized and does not free the handle.
int32_t tejUpsrvUpdateCheckDestroyHandlerInt(TejUpsrvUpdateCheckHandle handle) {
  UpsrvCore* c = core();
  return c == nullptr ? result::kNotInitialized : c->UpdateCheckDestroyHandler(handle);
}

int32_t tejUpsrvUpdateCheckDoCheckSystemInt(TejUpsrvUpdateCheckHandle handle, const TejUpsrvUpdateCheckParam* param,
                                            TejUpsrvUpdateCheckResult* result) {
  UpsrvCore* c = core();
  return c == nullptr ? result::kNotInitialized : c->UpdateCheckDoCheckSystem(handle, param, result);
}

int32_t tejUpsrvUpdateCheckDoCheckSystemForSettingsInt(TejUpsrvUpdateCheckHandle handle,
                                                       const TejUpsrvUpdateCheckParam* param,
                                                       TejUpsrvUpdateCheckResult* result) {
  UpsrvCore* c = core();
  return c == nullptr ? result::kNotInitialized : c->UpdateCheckDoCheckSystemForSettings(handle, param, result);
}

int32_t tejUpsrvUpdateCheckDoCheckGameInt(TejUpsrvUpdateCheckHandle handle, const TejUpsrvUpdateCheckGameUpdateParam* param,
                                          TejUpsrvUpdateCheckGameUpdateResult* result) {
  UpsrvCore* c = core();
  return c == nullptr ? result::kNotInitialized : c->UpdateCheckDoCheckGame(handle, param, result);
}

int32_t tejUpsrvUpdateCheckRequestCheckGameInt(const TejUpsrvUpdateCheckGameUpdateParam* param) {
  UpsrvCore* c = core();
  return c == nullptr ? result::kNotInitialized : c->UpdateCheckRequestCheckGame(param);
}

int32_t tejUpsrvUpdateCheckGetPackageInfoInt(TejUpsrvUpdateCheckHandle handle, int32_t index,
                                             TejUpsrvUpdateCheckGameUpdatePackageInfo* info) {
  UpsrvCore* c = core();
  return c == nullptr ? result::kNotInitialized : c->UpdateCheckGetPackageInfo(handle, index, info);
}

int32_t tejUpsrvUpdateCheckCancelInt(TejUpsrvUpdateCheckHandle handle) {
  UpsrvCore* c = core();
  return c == nullptr ? result::kNotInitialized : c->UpdateCheckCancel(handle);
}

int32_t tejUpsrvUpdateCheckGetUpdatelistURLInt(char* buffer, uint32_t size) {
  UpsrvCore* c = core();
  return c == nullptr ? result::kNotInitialized : c->UpdateCheckGetUpdatelistURL(buffer, size);
}

int32_t tejUpsrvGetNextUpdateDateTimeInt(TejRtcDateTime* out) {
  UpsrvCore* c = core();
  return c == nullptr ? result::kNotInitialized : c->GetNextUpdateCheckDateTime(out);
}

int32_t tejUpsrvUpdateAppdbForOxaInt() {
  UpsrvCore* c = core();
  return c == nullptr ? result::kNotInitialized : c->UpdateAppdbForOxa();
}

// ---- the task side's view of the interface's core ----------------------------------

#include "updater/task_manager.h"
#include "updater/upsrv_task.h"

namespace tej::Updater {

bool UpsrvStarted() { return g_core.load() != nullptr; }

// Gives null when the service is not started, has no task manager, or was given one that is not an
// Update::TaskManager. The core keeps ownership, so the pointer must not be used after the service
// ends.
Update::TaskManager* UpsrvTaskManager() {
  UpsrvCore* c = g_core.load();
  return c != nullptr ? dynamic_cast<Update::TaskManager*>(c->taskManager()) : nullptr;
}

}  // namespace tej::Updater
