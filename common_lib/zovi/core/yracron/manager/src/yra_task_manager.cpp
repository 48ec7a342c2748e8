/*
 * Runs the process's transfer tasks (downloads, uploads and a third type called trovex) through
 * one manager object, which is created, used and destroyed under a single engine lock. At start it
 * rebuilds tasks from their folders on disk and hands each accepted one to the queue for its type;
 * two executors work those queues, one for downloads together with trovex and one for uploads. The
 * queues report insertions and removals back to the manager, which keeps an id index for lookups
 * and passes the news to registered listeners. The static calls with underscores take the engine
 * lock themselves and mostly forward to the member of similar name. Removing a task means taking
 * it out of its queue first, then cancelling it, waiting for it, and deleting its folder and
 * object. Initialization must come before the other calls, and shutdown ends with the manager
 * deleted.
 */
#include "yra/yra_task_manager.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <functional>
#include <tuple>
#include <vector>

#include "yra/yra_bd_copy.h"
#include "yra/yra_errors.h"
#include "yra/yra_file.h"
#include "yra/yra_param_keys.h"
#include "yra/yra_task_path.h"
#include "yra/yra_ut.h"

namespace yra {

namespace key = param_key;
using namespace task_param;

// Set in initialize() and cleared in shutdown(), both times with g_engineLock held. Null means
// there is no manager.
YraTaskManager* YraTaskManager::m_instance = nullptr;

namespace {

// Removed with everything below it by a clean start and by clear().
constexpr const char* kEngineRoot = "/user/zovi";

// Atomic because its setter and getter take no lock, so it can be exchanged while a restore is
// reading it. Null means no clamp is applied.
std::atomic<YraTaskManager::StoredProgressClamp> g_progressClamp{nullptr};

// Rebuilds one task from its store and corrects its state: nothing runs after a start,
// and runs broken off in a resumable run state wait again. storedState is key 101 as
// the store holds it (the rebuilt task already shows a stored run as waiting).
int32_t restoreTask(YraTaskFactory& factory, int32_t taskId, int32_t storedState, YraTask*& out) {
  YraTask* task = nullptr;
  int32_t r = factory.RestoreTask(taskId, task, true);
  if (r < 0) return r;
  // The state the task shall have after the start. It begins as the rebuilt task's own state and
  // changes just for the cases below, so finished tasks and tasks stopped with a negative error
  // keep theirs.
  uint32_t target = task->getState();
  if (target == kRunning) {
    target = kWaiting;
  } else if (target == kStopped && task->getErrorResult() >= 0) {
    // A stop without an error is judged by how far the run had come. For example, a download
    // stopped with result 0 in kRunDownloading goes back to waiting, while the same stop with a
    // negative result stays stopped.
    const uint32_t run = task->getRunStatus();
    if (run == kRunDownloading || run == kRunUploading || run == kRunUploaded) {
      // An installation is taken up again just for games and game patches; with other subtypes a
      // task stopped while installing stays stopped.
      target = kWaiting;
    } else if (run == kRunInstalling && (task->getSubType() == kSubGame || task->getSubType() == kSubGamePatch)) {
      target = kWaiting;
    }
  }
  if (target != task->getState()) {
    r = task->setState(target);
  } else if (storedState == static_cast<int32_t>(kRunning)) {
    // The object already shows the right state, so setState is not called, but the store still
    // says running. Example: key 101 holds kRunning and the rebuilt task shows kWaiting; target
    // equals getState(), and this write brings the store into line.
    r = YraParamTransaction::set(taskId, key::kState, static_cast<int32_t>(target));
  }
  if (r < 0) {
    // On failure the object is released here and out stays untouched, so the caller has nothing to
    // free.
    YraTask::Release(task);
    return r;
  }
  out = task;
  return 0;
}

// The subtypes that count as packages for removal by title, for the query by content id and for
// the standby count. kSubXub is not among them, so removing the downloads of a title leaves system
// updates in place.
bool isPackageSubType(uint32_t s) { return s == kSubGame || s == kSubGameAc || s == kSubGamePatch || s == kSubAuto; }

// Why a task folder is left out at start, for its one log line.
class Skip {
 public:
  // Writes into the caller's buffer and owns nothing; the buffer must outlive this object. Text
  // longer than size is cut off by vsnprintf and still terminated.
  Skip(char* text, size_t size) : text_(text), size_(size) {}
  // Always false: a reason ends the restore of the folder.
  bool operator()(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    va_list args;
    va_start(args, format);
    std::vsnprintf(text_, size_, format, args);
    va_end(args);
    return false;
  }
  // A key the verdict needs cannot be read.
  bool unreadable(YraParamKey k, int32_t rc) {
    return (*this)("key %u unreadable (0x%08x)", static_cast<unsigned>(k), static_cast<unsigned>(rc));
  }

 private:
  char* text_;
  size_t size_;
};

// What the restore rules read of a store.
struct Stored {
  // Filled in step by step while restorable() reads the store, so after a refusal the later fields
  // may still hold their zeros.
  int32_t type = 0;
  int32_t subType = 0;
  int32_t state = 0;
  int32_t source = 0;  // key 112 of a system update
};

// A download's progress of its current item cannot pass the item's size: a store that
// says so is damaged, and the bytes it counts were never received.
bool progressInRange(YraParamExtraction& e, Skip& skip) {
  uint32_t count = 0;
  int32_t index = -1;
  // With no package count, no current index, or an index outside 0 to count - 1, there is no
  // current item to check, and the store passes.
  if (e.get(key::kPackageCount, count) != 0 || e.get(key::kPackageIndex, index) != 0 || index < 0 ||
      static_cast<uint32_t>(index) >= count) {
    return true;
  }
  unsigned long long size = 0;
  unsigned long long done = 0;
  const auto i = static_cast<uint32_t>(index);
  // Both values must be readable for a verdict; a missing one lets the store pass. Example: size
  // 1000 with 1000 transferred is a complete item and passes, while 1001 transferred is refused.
  if (e.get(key::package(i, key::kPackageSize), size) != 0 || e.get(key::package(i, key::kPackageTransferred), done) != 0 ||
      done <= size) {
    return true;
  }
  return skip("item progress out of range (item=%d,transferred=%llu,size=%llu)", index, done, size);
}

// The store's verdict whether a task of this type is brought back at start; the reason
// goes to skip when it is not.
bool restorable(YraParamExtraction& e, Stored& stored, Skip& skip) {
  // References into stored, so whatever is read here reaches the caller, which later needs type,
  // subtype, state and source for the rule on system updates.
  int32_t& type = stored.type;
  int32_t& subType = stored.subType;
  int32_t& state = stored.state;
  int32_t rc = e.get(key::kTaskType, type);
  if (rc != 0) return skip.unreadable(key::kTaskType, rc);
  int32_t run = 0;
  if (type == kDownload || type == kUpload || type == kTrovex) {
    // Subtype and state are required for these three types, and an unreadable one ends the
    // restore.
    if ((rc = e.get(key::kSubType, subType)) != 0) return skip.unreadable(key::kSubType, rc);
    if ((rc = e.get(key::kState, state)) != 0) return skip.unreadable(key::kState, rc);
    // The run state is optional: a store without it is treated as kRunNone rather than refused.
    if (e.get(key::kRunState, run) != 0) run = kRunNone;
    // A non-null answer names the field that is out of range and goes straight into the reason.
    if (const char* bad = outOfRange(subType, state, run)) {
      return skip("%s out of range (subtype=%d,state=%d,run=%d)", bad, subType, state, run);
    }
  }
  switch (type) {
    case kDownload: {
      int32_t& source = stored.source;
      if (!progressInRange(e, skip)) return false;
      // Downloads other than system updates need no more than sane progress to come back.
      if (subType != kSubXub) return true;
      if ((rc = e.get(key::kSourceType, source)) != 0) return skip.unreadable(key::kSourceType, rc);
      // A system update that does not come from the network returns just when it is finished, or
      // stopped with its run state ready. One from a disc that was still waiting or running is
      // left out, and its source, state and run state are put in the reason.
      if (source == static_cast<int32_t>(kSourceNetwork) || state == kFinished ||
          (state == kStopped && run == kRunReady)) {
        return true;
      }
      return skip("system update from source %d neither finished nor ready (state=%d,run=%d)", source, state, run);
    }
    case kUpload: return true;
    case kTrovex: {
      int32_t kind = 0;
      if ((rc = e.get(key::kTrovexKind, kind)) != 0) return skip.unreadable(key::kTrovexKind, rc);
      // The chain leans on skip() returning false: a known kind ends it with true, and an unknown
      // one records the reason and yields false.
      return kind == trovex_kind::kBdCopy || kind == trovex_kind::kDownload || kind == trovex_kind::kDownloadCopy ||
             skip("progressive install of kind %d", kind);
    }
    default:
      yraErrorLine(0x1005, 134, "INTERNAL %x\n", static_cast<unsigned>(key::kTaskType));
      return skip("type %d unknown", type);
  }
}

}  // namespace

namespace {
// The lock is made on first use, so it also works for code that runs before this file's own
// globals are set up. C++ guarantees that a function's static is initialized once even when
// several threads arrive together.
kiv::thread::RMutex& engineMutex() {
  // Lives for the whole process: threads may still take it while the program exits.
  static kiv::thread::RMutex* lock = new kiv::thread::RMutex("TejBgdlRMutexUpdate", 0);
  return *lock;
}
}  // namespace

// YraEngineLock's calls forward to the one process-wide mutex, so every object of that type guards
// the same thing.
int32_t YraEngineLock::Lock() { return engineMutex().Lock(); }
int32_t YraEngineLock::Unlock() { return engineMutex().Unlock(); }

YraEngineLock g_engineLock;

// Reads the pointer without taking the engine lock. A caller must hold that lock, or know by other
// means that shutdown() cannot run, for as long as it uses the result.
YraTaskManager* YraTaskManager::getInstance() { return m_instance; }

// Members are built in the order the class declares them, not in the order of this list. Several
// take others as arguments (the factory the broadcaster, the executors their queues, the
// dispatcher the executors, the condition its mutex), so a reordering of the declarations must
// keep each after what it uses.
YraTaskManager::YraTaskManager()
    : factory_(broadcaster_),
      downloadQueue_(kDownloadCapacity, kDownloadLimit),
      trovexQueue_(kTrovexCapacity, kTrovexLimit),
      uploadQueue_(kUploadCapacity, kUploadLimit),
      downloadExecutor_(downloadQueue_, trovexQueue_),
      uploadExecutor_(uploadQueue_),
      dispatcher_(downloadExecutor_, uploadExecutor_),
      prohibitLock_("TejZoviProhibit", 0),
      indexMutex_("TejZoviTaskIndex"),
      stateMutex_("TejZoviTaskStateChanged"),
      stateChanged_(&stateMutex_, "TejZoviTaskStateChanged") {
  // From here on the queues report to this object, which keeps the index and the listeners' events
  // in step with their contents.
  downloadQueue_.addListener(*this);
  trovexQueue_.addListener(*this);
  uploadQueue_.addListener(*this);
}

YraTaskManager::~YraTaskManager() {
  // Taken off the broadcaster first, so that nothing broadcast during the release below comes back
  // into an object being destroyed.
  broadcaster_.RemoveListener(&TaskEventCallback, this);
  releaseAllTasks();
}

void YraTaskManager::releaseAllTasks() {
  // The queues are told to stop reporting before they are emptied, so listeners get no deletion
  // events from this object for a mere shutdown. The index is not updated either, so no lookup may
  // follow.
  downloadQueue_.removeListener(*this);
  trovexQueue_.removeListener(*this);
  uploadQueue_.removeListener(*this);
  YraTaskList tasks;
  // Remove hands the tasks over to the local list, which then owns them. Just the objects are
  // released; the folders stay on disk, from which the next start can rebuild the tasks.
  downloadExecutor_.Remove(tasks);
  uploadExecutor_.Remove(tasks);
  for (YraTask* task : tasks) YraTask::Release(task);
}

// ---- start-up, restore and shutdown ----

int32_t YraTaskManager::initialize(bool cleanStart) {
  // Held through the whole restore, so other calls that need the lock wait until the stored tasks
  // have been gone through. A second initialize() without a shutdown() between is answered with
  // kAlreadyInitialized.
  YraEngineLockGuard guard(g_engineLock);
  if (m_instance != nullptr) return result::kAlreadyInitialized;
  YraTaskManager* manager = new YraTaskManager();
  if (manager == nullptr) return result::kNoMemory;
  m_instance = manager;
  return manager->Initialize(cleanStart);
}

bool YraTaskManager::is_initialized() {
  YraEngineLockGuard guard(g_engineLock);
  return m_instance != nullptr;
}

int32_t YraTaskManager::Initialize(bool cleanStart) {
  int32_t r = 0;
  // The wipe has to come before the folders are made, or it could take them away again.
  if (cleanStart && (r = kiv::Dir::RemoveRecursive(kEngineRoot)) < 0) return r;
  if ((r = YraFileUT::CreateDirectory(kYraTaskFolderRoot)) < 0) return r;
  // The trash folder is removed and made anew, so each start begins with an empty one.
  if (YraFileUT::IsDirectoryExists(kYraTrashFolderRoot)) YraFileUT::removeDir(kYraTrashFolderRoot);
  if ((r = YraFileUT::CreateDirectory(kYraTrashFolderRoot)) < 0) return r;
  // Registered before the first task is restored, so the manager also hears the events that the
  // restore causes.
  broadcaster_.AddListener(&TaskEventCallback, this);
  // The restore below raises this to the largest priority found, so a task put on top later gets a
  // number above every restored one.
  highestPriority_ = 0;

  kiv::Dir dir;
  // A task folder that cannot be opened counts as having no tasks; the start still succeeds.
  if (dir.Open(kYraTaskFolderRoot) != 0) return 0;
  std::vector<kiv::DirEnt> entries;
  kiv::DirEnt entry;
  while (dir.Read(&entry) == 0) entries.push_back(entry);
  dir.Close();
  // In the order of the task ids, which is the order of registration: where only one of
  // several stored tasks may come back, it is the one registration let in (the others
  // come after, with names that are no task id).
  const auto order = [](const kiv::DirEnt& e) {
    // Example: ids 2 and 10 and a name that does not convert give keys starting (false, 2),
    // (false, 10) and (true, ...), so they sort in that order. The name itself breaks ties and
    // keeps the order independent of how the directory lists its entries. The tuple holds a
    // reference to the name, which is good for the length of one comparison.
    int32_t id = 0;
    const bool named = YraTaskValueCnv::ConvertStringToTaskId(e.name.c_str(), id) == 0;
    return std::make_tuple(!named, static_cast<uint32_t>(id), std::cref(e.name));
  };
  std::sort(entries.begin(), entries.end(),
            [&](const kiv::DirEnt& a, const kiv::DirEnt& b) { return order(a) < order(b); });
  // A folder that cannot be restored does not stop the others or change the result of the start.
  for (const kiv::DirEnt& e : entries) restoreEntry(e);
  return 0;
}

void YraTaskManager::restoreEntry(const kiv::DirEnt& entry) {
  // Names beginning with a dot, among them the directory's own "." and "..", are passed over
  // without a log line.
  if (entry.name.empty() || entry.name[0] == '.') return;
  // Receives the reason for a refusal; longer reasons are cut to 159 characters.
  char why[160] = "";
  if (!restoreFolder(entry, why, sizeof(why))) {
    // One line for every folder left out: it stays on disk as it is.
    std::printf("[ZOVI] task folder %s not restored: %s\n", entry.name.c_str(), why);
    std::fflush(stdout);
  }
}

// Checks run from cheap to costly: the name, the store, the flags, the store's verdict, then the
// other tasks, and just then is the object built. Every refusal returns false with a reason in
// why. On success the task belongs to its queue.
bool YraTaskManager::restoreFolder(const kiv::DirEnt& entry, char* why, size_t size) {
  Skip skip(why, size);
  int32_t taskId = 0;
  if (entry.type != kiv::DirEnt::kDirectory) return skip("not a folder");
  // Ids run from 1 up; -1 stands for no task in the engine's events.
  if (YraTaskValueCnv::ConvertStringToTaskId(entry.name.c_str(), taskId) != 0 || taskId <= 0) {
    return skip("the name is not a task id");
  }
  Stored stored;
  {
    // The inner block limits how long this reader exists: it is gone before the clamp and the
    // factory work on the same task's store.
    YraParamExtraction store(taskId);
    int32_t rc = store.open();
    if (rc != 0) return skip("the store cannot be opened (0x%08x)", static_cast<unsigned>(rc));
    yrastring flag;
    // A deletion that was marked but not carried through must not bring the task back to life, so
    // the flag file outweighs whatever the store says.
    if (YraTaskWorkDirectory::getDeleteFlagFilePath(taskId, flag) == 0 && YraFileUT::IsFileExists(flag.c_str())) {
      return skip("flagged for deletion");
    }
    int32_t autoDelete = 0;
    // An unreadable key counts as not set; just the value 1 keeps the task out.
    if (store.get(key::kAutoDelete, autoDelete) == 0 && autoDelete == 1) return skip("to be deleted when done");
    if (!restorable(store, stored, skip)) return false;
  }
  int32_t rc = 0;
  // Registration's rule: one unfinished system update from the network and one from a
  // disc or storage device; two would write the same files at once.
  if (stored.type == kDownload && stored.subType == kSubXub && stored.state != static_cast<int32_t>(kFinished)) {
    // Network updates and all other sources are two separate groups with one place each. Example:
    // ids 3 and 7 are both unfinished network updates; 3 sorts first and is restored, 7 is left
    // out, and an unfinished one from a disc may still come back beside 3.
    const bool network = stored.source == static_cast<int32_t>(kSourceNetwork);
    int32_t first = 0;
    // Searches the tasks restored so far, which is why the order of the folders decides the
    // winner. The predicate also notes the id it matched for the log line.
    if (downloadExecutor_.isExist(downloadQueue_, [&](YraTask* t) {
          if (t->getSubType() != kSubXub || t->getState() == kFinished ||
              (t->getExtParam() == kSourceNetwork) != network) {
            return false;
          }
          first = t->getTaskId();
          return true;
        })) {
      return skip("an unfinished system update from %s is restored already (task %08x)",
                  network ? "the network" : "a disc or storage", static_cast<unsigned>(first));
    }
  }
  // Read once into a local, so the null check and the call use the same function even if another
  // thread changes the setting in between.
  const StoredProgressClamp clamp = storedProgressClamp();
  // Runs before the task is built, so that the object is read from the store as the clamp left it.
  // A nonzero answer leaves the folder out.
  if (stored.type == kDownload && stored.subType == kSubXub && clamp != nullptr && (rc = clamp(taskId)) != 0) {
    return skip("its progress cannot be stored (0x%08x)", static_cast<unsigned>(rc));
  }
  YraTask* task = nullptr;
  if ((rc = restoreTask(factory_, taskId, stored.state, task)) != 0) {
    return skip("the task cannot be rebuilt (0x%08x)", static_cast<unsigned>(rc));
  }
  // Raised before the queue is asked, so a refused task counts as well; its folder, with its
  // priority, is still on disk.
  if (task->getPriority() > highestPriority_) highestPriority_ = task->getPriority();
  // A refused task stays on disk; only the object goes.
  if ((rc = dispatcher_.Invoke(*task)) < 0) {
    YraTask::Release(task);
    return skip("its queue refuses it (0x%08x)", static_cast<unsigned>(rc));
  }
  // One line per task brought back, so a start can be followed in the process's log.
  std::printf("[ZOVI] task %08x restored (type=%u,subtype=%u,state=%u)\n", static_cast<unsigned>(taskId),
              task->getType(), task->getSubType(), task->getState());
  return true;
}

// Takes no lock and needs no manager, so it can be called before initialize(), whose restore is
// what uses the clamp. Null switches it off.
void YraTaskManager::setStoredProgressClamp(StoredProgressClamp clamp) { g_progressClamp.store(clamp); }

YraTaskManager::StoredProgressClamp YraTaskManager::storedProgressClamp() { return g_progressClamp.load(); }

int32_t YraTaskManager::startup() {
  // Here and in the calls like it, the lambda gets the manager as m and runs with g_engineLock
  // held, as OXA_REQUIRES declares to the compiler's thread-safety analysis.
  return locked([](YraTaskManager& m) OXA_REQUIRES(g_engineLock) { return m.Startup(); });
}

int32_t YraTaskManager::Startup() {
  int32_t r = downloadExecutor_.Startup();
  if (r < 0) return r;
  r = uploadExecutor_.Startup();
  return r < 0 ? r : 0;
}

void YraTaskManager::shutdown() {
  YraEngineLockGuard guard(g_engineLock);
  if (m_instance == nullptr) return;
  // The executors are shut down before the delete, because the destructor releases the tasks they
  // work on. The pointer is cleared last, with the lock still held, so no caller that takes the
  // lock sees a manager half gone.
  m_instance->Shutdown();
  delete m_instance;
  m_instance = nullptr;
}

int32_t YraTaskManager::Shutdown() {
  downloadExecutor_.Shutdown();
  uploadExecutor_.Shutdown();
  return 0;
}

void YraTaskManager::abort_all_task() {
  YraEngineLockGuard guard(g_engineLock);
  if (m_instance != nullptr) m_instance->AbortAllTask();
}

int32_t YraTaskManager::AbortAllTask() {
  // The copy and both executors are told to abort before the stop calls, which go to both sides as
  // well.
  if (YraBdCopy* copy = YraBdCopy::GetInstance()) copy->Abort();
  downloadExecutor_.Abort();
  uploadExecutor_.Abort();
  downloadExecutor_.StopAll(true);
  uploadExecutor_.StopAll(true);
  return 0;
}

bool YraTaskManager::clear() {
  YraEngineLockGuard guard(g_engineLock);
  // Refused while a manager exists, since its tasks live in these folders. True means the removal
  // was attempted; its own result is not passed on.
  if (m_instance != nullptr) return false;
  kiv::Dir::RemoveRecursive(kEngineRoot);
  return true;
}

// ---- listeners and events ----

int32_t YraTaskManager::register_listener(TejZoviTaskEventCallback callback, void* user) {
  return locked([&](YraTaskManager& m) OXA_REQUIRES(g_engineLock) { return m.registListener(callback, user); });
}

int32_t YraTaskManager::unregister_listener(TejZoviTaskEventCallback callback, void* user) {
  return locked([&](YraTaskManager& m) OXA_REQUIRES(g_engineLock) { return m.unregistListener(callback, user); });
}

int32_t YraTaskManager::registListener(TejZoviTaskEventCallback callback, void* user) {
  return broadcaster_.AddListener(callback, user);
}

int32_t YraTaskManager::unregistListener(TejZoviTaskEventCallback callback, void* user) {
  return broadcaster_.RemoveListener(callback, user);
}

int32_t YraTaskManager::notify_event(int32_t taskId, TejZoviNotifyEvent event, int32_t value) {
  return locked([&](YraTaskManager& m) OXA_REQUIRES(g_engineLock) { return m.notifyEvent(taskId, event, value); });
}

int32_t YraTaskManager::notifyEvent(int32_t taskId, TejZoviNotifyEvent event, int32_t value) {
  // Tested before the lookup, so this event gives 0 even for an id that no task has.
  if (event == kNoticeIgnored) return 0;
  YraTask* task = nullptr;
  if (!findTask(taskId, task)) return result::kTaskNotFound;
  return task->notifyEvent(event, value);
}

void YraTaskManager::notifyListener(TejZoviTaskEventMsg message, int32_t taskId) {
  YraTask* task = nullptr;
  // Takes the word from the task itself, so an id missing from the index is passed over in
  // silence. The overload below is given the word and needs no task.
  if (findTask(taskId, task)) broadcaster_.Broadcast(message, taskId, task->getParam());
}

void YraTaskManager::notifyListener(TejZoviTaskEventMsg message, int32_t taskId, TejZoviTaskParam word) {
  broadcaster_.Broadcast(message, taskId, word);
}

int32_t YraTaskManager::TaskEventCallback(TejZoviTaskEventMsg message, const TejZoviTaskEventParam* param,
                                          void* user) {
  // The broadcaster hands back the pointer given in Initialize(), which is the manager.
  if (user == nullptr || param == nullptr) return 0;
  YraTaskManager& m = *static_cast<YraTaskManager*>(user);
  if (message == kTejZoviTaskEventChanged) {
    // The notice is given with the mutex held, so it cannot fall between a waiter's check and its
    // wait, provided the waiter checks under the same mutex.
    m.stateMutex_.Lock();
    m.stateChanged_.NotifyAll();
    m.stateMutex_.Unlock();
  }
  return m.onTaskEvent(*param);
}

int32_t YraTaskManager::onTaskEvent(const TejZoviTaskEventParam& param) {
  // An event with id -1 concerns no task, so there is nothing to look up.
  if (param.taskId == -1) return 0;
  // Just a stop with a negative result is reported. Every other event ends here, before the index
  // is searched.
  if (state(param.param) != kStopped || !resultNegative(param.param)) return 0;
  YraTask* task = nullptr;
  if (!findTask(param.taskId, task)) return result::kTaskNotFound;
  // The event's word tells only that the result is negative, so the error code itself is fetched
  // from the task's progress.
  TejZoviTaskProgress progress{};
  const int32_t r = task->getProgress(progress);
  if (r < 0) return r;
  const TejZoviTaskParam w = param.param;
  if (type(w) == kUpload) {
    YraSystemLogger::ReportUploadError(progress.error, static_cast<int32_t>(subType(w)), static_cast<int32_t>(ext(w)));
  } else if (type(w) == kDownload) {
    // The run state at the moment of the stop separates a failed installation from a failed
    // transfer. Trovex tasks match neither branch and are not reported.
    if (runState(w) == kRunInstalling) {
      YraSystemLogger::ReportInstallError(progress.error, static_cast<int32_t>(subType(w)));
    } else {
      YraSystemLogger::ReportDownloadError(progress.error, static_cast<int32_t>(subType(w)));
    }
  }
  return r;
}

void YraTaskManager::indexTask(const YraTask& task, bool queued) {
  indexMutex_.Lock();
  if (queued) {
    // The queues report tasks as const, while lookups hand them out for change, hence the cast.
    // The index owns nothing.
    index_[task.getTaskId()] = const_cast<YraTask*>(&task);
  } else {
    const auto it = index_.find(task.getTaskId());
    // The entry goes just when it still points to this very object. If a new object with the same
    // id has been indexed in the meantime, the departure of the old one must not hide it.
    if (it != index_.end() && it->second == &task) index_.erase(it);
  }
  indexMutex_.Unlock();
}

// Listeners hear of a task only once lookups find it, and no more once they do not.
void YraTaskManager::insertedTask(const YraTask& task) {
  indexTask(task, true);
  broadcaster_.Broadcast(kTejZoviTaskEventInserted, task.getTaskId(), task.getParam());
}

void YraTaskManager::willDeleteTask(const YraTask& task) {
  indexTask(task, false);
  broadcaster_.Broadcast(kTejZoviTaskEventWillDelete, task.getTaskId(), task.getParam());
}

void YraTaskManager::deletedTask(const YraTask& task) {
  // The task is still read here, so the queue has to make this call while the object exists.
  broadcaster_.Broadcast(kTejZoviTaskEventDeleted, task.getTaskId(), task.getParam());
}

// The queue itself destroys a task it pushes out; its folder carries the auto-delete mark.
void YraTaskManager::pushedOutTask(YraTask& task) { indexTask(task, false); }

// ---- task words and lookups ----

int32_t YraTaskManager::get_task_param(int32_t taskId, TejZoviTaskParam& out) {
  return locked([&](YraTaskManager& m) OXA_REQUIRES(g_engineLock) { return m.getTaskParam(taskId, out); });
}

int32_t YraTaskManager::getTaskParam(int32_t taskId, TejZoviTaskParam& out) { return getParam(taskId, out); }

int32_t YraTaskManager::getParam(int32_t taskId, TejZoviTaskParam& out) {
  YraTask* task = nullptr;
  if (!findTask(taskId, task)) return result::kTaskNotFound;
  out = task->getParam();
  return 0;
}

bool YraTaskManager::findTask(int32_t taskId, YraTask*& out) const {
  // This mutex covers the search alone and is separate from the engine lock, so event callbacks
  // can look tasks up without taking the latter. The pointer handed out is borrowed: nothing here
  // keeps the task alive afterwards. On a miss, out is left as it was.
  indexMutex_.Lock();
  const auto it = index_.find(taskId);
  const bool found = it != index_.end();
  if (found) out = it->second;
  indexMutex_.Unlock();
  return found;
}

namespace {
// A download of one of the subtypes whose content id equals the given one.
bool findDownload(const YraTaskDownloadExecutor& executor, const char* contentId, YraTask*& out,
                  bool (*subTypeAccepted)(uint32_t), bool unfinishedOnly) {
  YraTaskContentId id;
  // An id that cannot be assigned gives the same answer as one that matches nothing.
  if (id.Assign(contentId) != 0) return false;
  return executor.FindIf(out, [&](YraTask* t) {
    if (t->getType() != kDownload || !subTypeAccepted(t->getSubType())) return false;
    if (unfinishedOnly && t->getState() == kFinished) return false;
    return t->IsEqualContentID(id);
  });
}
bool anySubType(uint32_t) { return true; }
// The predicates below let kSubAuto stand in for both kSubGame and kSubGameAc, while a patch is
// matched just by patchOnly.
bool gameOrAuto(uint32_t s) { return s == kSubGame || s == kSubAuto; }
bool gameAcOrAuto(uint32_t s) { return s == kSubGameAc || s == kSubAuto; }
bool patchOnly(uint32_t s) { return s == kSubGamePatch; }
bool gameAcOrAutoOrGame(uint32_t s) { return s == kSubGame || s == kSubAuto || s == kSubGameAc; }
}  // namespace

bool YraTaskManager::findDownloadTask(const char* contentId, YraTask*& out) const {
  return findDownload(downloadExecutor_, contentId, out, anySubType, false);
}

bool YraTaskManager::findDownloadTaskByContentId(const char* contentId, TejZoviTaskSubType subType,
                                                 YraTask*& out) const {
  // Subtypes beyond these three find nothing, and that includes asking for kSubAuto directly,
  // although such tasks do turn up under kSubGame and kSubGameAc.
  switch (subType) {
    case kSubGame: return findDownload(downloadExecutor_, contentId, out, gameOrAuto, false);
    case kSubGameAc: return findDownload(downloadExecutor_, contentId, out, gameAcOrAuto, false);
    case kSubGamePatch: return findDownload(downloadExecutor_, contentId, out, patchOnly, false);
    default: return false;
  }
}

bool YraTaskManager::findDownloadTaskGameAndGameAc(const char* contentId, YraTask*& out) const {
  return findDownload(downloadExecutor_, contentId, out, gameAcOrAutoOrGame, false);
}

bool YraTaskManager::findDownloadTaskActiveGameAndGameAc(const char* contentId, YraTask*& out) const {
  return findDownload(downloadExecutor_, contentId, out, gameAcOrAutoOrGame, true);
}

// ---- priorities ----

int32_t YraTaskManager::setHighestPriority(YraTask& task) {
  // The counter keeps its new value even when the store refuses it.
  const unsigned long long priority = ++highestPriority_;
  // Stored first and set on the object second, so a refused write leaves the object at its old
  // priority. Example: with the highest at 7, the task gets 8; if the store refuses, the next task
  // tried gets 9.
  const int32_t r = YraParamTransaction::set(task.getTaskId(), key::kPriority, priority);
  if (r < 0) return r;
  task.setPriority(priority);
  return 0;
}

int32_t YraTaskManager::setHighestPriority(int32_t taskId) {
  YraTask* task = nullptr;
  if (!findTask(taskId, task)) return result::kTaskNotFound;
  return setHighestPriority(*task);
}

int32_t YraTaskManager::prioritizeDownloadGameAc(const char* titleId) {
  if (titleId == nullptr) return result::kInvalidArgument;
  downloadExecutor_.PrioritizeDownloadGameAc(titleId, highestPriority_);
  return 0;
}

// ---- task control ----

int32_t YraTaskManager::startSingle(YraTaskPooledExecutor& executor, int32_t taskId) {
  // Searches the given executor rather than the index, so an id that belongs to the other side is
  // not found here.
  YraTask* task = nullptr;
  if (!executor.FindIf(task, [taskId](YraTask* t) { return t->getTaskId() == taskId; })) {
    return result::kTaskNotFound;
  }
  // A task that is already running is still moved to the top before the early return. For one that
  // is started, the new priority is in place when the executor is asked to stop its lowest task.
  int32_t r = setHighestPriority(*task);
  if (r < 0) return r;
  if (task->getState() == kRunning) return 0;
  if ((r = task->Start()) < 0) return r;
  r = executor.StopLowestTask();
  return r < 0 ? r : 0;
}

int32_t YraTaskManager::start_task(int32_t id) {
  return locked([&](YraTaskManager& m) OXA_REQUIRES(g_engineLock) { return m.startTask(id); });
}
int32_t YraTaskManager::startTask(int32_t id) {
  // The id is tried as a download first; a negative answer passes it on to the uploads, whose
  // answer then counts. stopTask works the same way.
  const int32_t r = startDownloadTask(id);
  return r < 0 ? startUploadTask(id) : r;
}
int32_t YraTaskManager::start_download_task(int32_t id) {
  return locked([&](YraTaskManager& m) OXA_REQUIRES(g_engineLock) { return m.startDownloadTask(id); });
}
int32_t YraTaskManager::startDownloadTask(int32_t id) { return startSingle(downloadExecutor_, id); }
int32_t YraTaskManager::start_upload_task(int32_t id) {
  return locked([&](YraTaskManager& m) OXA_REQUIRES(g_engineLock) { return m.startUploadTask(id); });
}
int32_t YraTaskManager::startUploadTask(int32_t id) { return startSingle(uploadExecutor_, id); }
int32_t YraTaskManager::start_all_task() {
  return locked([](YraTaskManager& m) OXA_REQUIRES(g_engineLock) { return m.startAllTask(); });
}
int32_t YraTaskManager::startAllTask() {
  // Both sides are started even if the first reports an error; when both fail, the download side's
  // error is returned. stopAllTask follows the same rule.
  const int32_t r = downloadExecutor_.StartAll();
  const int32_t u = uploadExecutor_.StartAll();
  return r < 0 ? r : (u < 0 ? u : 0);
}
int32_t YraTaskManager::start_all_download_task() {
  return locked([](YraTaskManager& m) OXA_REQUIRES(g_engineLock) { return m.startAllDownloadTask(); });
}
int32_t YraTaskManager::startAllDownloadTask() {
  // The calls for one side alone return 0 whatever the executor answers, here and in the three
  // like it.
  downloadExecutor_.StartAll();
  return 0;
}
int32_t YraTaskManager::start_all_upload_task() {
  return locked([](YraTaskManager& m) OXA_REQUIRES(g_engineLock) { return m.startAllUploadTask(); });
}
int32_t YraTaskManager::startAllUploadTask() {
  uploadExecutor_.StartAll();
  return 0;
}

int32_t YraTaskManager::stop_task(int32_t id) {
  return locked([&](YraTaskManager& m) OXA_REQUIRES(g_engineLock) { return m.stopTask(id); });
}
int32_t YraTaskManager::stopTask(int32_t id) {
  const int32_t r = stopDownloadTask(id);
  return r < 0 ? stopUploadTask(id) : r;
}
int32_t YraTaskManager::stop_download_task(int32_t id) {
  return locked([&](YraTaskManager& m) OXA_REQUIRES(g_engineLock) { return m.stopDownloadTask(id); });
}
int32_t YraTaskManager::stopDownloadTask(int32_t id) { return downloadExecutor_.Stop(id); }
int32_t YraTaskManager::stop_upload_task(int32_t id) {
  return locked([&](YraTaskManager& m) OXA_REQUIRES(g_engineLock) { return m.stopUploadTask(id); });
}
int32_t YraTaskManager::stopUploadTask(int32_t id) { return uploadExecutor_.Stop(id); }
int32_t YraTaskManager::stop_all_task() {
  return locked([](YraTaskManager& m) OXA_REQUIRES(g_engineLock) { return m.stopAllTask(); });
}
int32_t YraTaskManager::stopAllTask() {
  const int32_t r = downloadExecutor_.StopAll(false);
  const int32_t u = uploadExecutor_.StopAll(false);
  return r < 0 ? r : (u < 0 ? u : 0);
}
int32_t YraTaskManager::stop_all_download_task() {
  return locked([](YraTaskManager& m) OXA_REQUIRES(g_engineLock) { return m.stopAllDownloadTask(); });
}
int32_t YraTaskManager::stopAllDownloadTask() {
  downloadExecutor_.StopAll(false);
  return 0;
}
int32_t YraTaskManager::stop_all_upload_task() {
  return locked([](YraTaskManager& m) OXA_REQUIRES(g_engineLock) { return m.stopAllUploadTask(); });
}
int32_t YraTaskManager::stopAllUploadTask() {
  uploadExecutor_.StopAll(false);
  return 0;
}

namespace {
// Removal kinds beside the four unregister-all types.
constexpr int kSideBoth = 0;      // one id on either executor
constexpr int kSideDownload = 1;  // one id on the download executor
constexpr int kSideUpload = 2;    // one id on the upload executor
// With this value the task id is ignored and the record decides.
constexpr int kSideParam = 3;     // by the unregister-all record
constexpr uint32_t kKillPollMs = 1000;
}  // namespace

// Moves the chosen tasks out of their queues into out and does no more: cancelling and deleting
// are left to killAll. By id, 0 is returned even if nothing matched, so removing an unknown id
// succeeds.
int32_t YraTaskManager::takeOut(const TejZoviUnregisterParam* param, int32_t taskId, int side, YraTaskList& out) {
  const auto byId = [taskId](YraTask* t) { return t->getTaskId() == taskId; };
  if (side != kSideParam) {
    if (side != kSideUpload) downloadExecutor_.RemoveIf(out, byId);
    if (side != kSideDownload) uploadExecutor_.RemoveIf(out, byId);
    return 0;
  }
  // No record at all means everything. This also makes the user case below sound: it can be
  // reached just with a record, so param is not null there.
  const uint32_t type = param == nullptr ? unregister_type::kAll : param->type;
  const char* title = param == nullptr ? nullptr : param->titleId;
  switch (type) {
    case unregister_type::kAll:
      downloadExecutor_.Remove(out);
      uploadExecutor_.Remove(out);
      return 0;
    case unregister_type::kDownloadsOfTitle:
    case unregister_type::kTrovexOfTitle:
      if (title == nullptr) {
        // Without a title both types empty the whole download executor, with no look at type or
        // subtype.
        downloadExecutor_.Remove(out);
      } else {
        const uint32_t wanted = type == unregister_type::kDownloadsOfTitle ? kDownload : kTrovex;
        downloadExecutor_.RemoveIf(out, [&](YraTask* t) {
          if (t->getType() != wanted) return false;
          // For downloads the subtype has to be a package as well; for trovex tasks the type and
          // title are enough.
          if (wanted == kDownload && !isPackageSubType(t->getSubType())) return false;
          return t->IsEqualTitleID(title);
        });
      }
      return 0;
    case unregister_type::kUploadsOfUser: {
      const int32_t user = param->userId;
      // User -1 stands for every user.
      if (user == -1) {
        uploadExecutor_.Remove(out);
      } else {
        uploadExecutor_.RemoveIf(out, [user](YraTask* t) {
          int32_t stored = 0;
          // The owner is read from each task's store. An upload whose store or user id cannot be
          // read does not match and stays in its queue.
          YraParamExtraction store(t->getTaskId());
          return store.open() == 0 && store.get(key::kUserId, stored) == 0 && stored == user;
        });
      }
      return 0;
    }
    default: return result::kInvalidArgument;
  }
}

void YraTaskManager::killTask(YraTask& task) {
  // Copied now because the last log line needs it after the object has been released.
  const int32_t id = task.getTaskId();
  std::printf("Task %08x : killing\n", static_cast<unsigned>(id));
  // The fetch lock is set before any cancelling. A task of a type without a queue has none to set.
  if (YraTaskQueue* queue = queueOf(task)) queue->fetchLock(task);
  // Asks again every kKillPollMs, that is once a second, until the task can be cancelled and
  // Cancel() accepts. There is no time limit, so a task that never agrees holds its caller here.
  for (;;) {
    while (!task.CanCancel()) YraUT::sleep(kKillPollMs);
    if (task.Cancel() >= 0) break;
    YraUT::sleep(kKillPollMs);
  }
  // Both waits have to finish before the folder and the object go; otherwise work still running
  // could touch a deleted store or a released task.
  dispatcher_.WaitForNotRunning(task);
  task.WaitForNotRunning(0);
  YraTaskFactory::DeleteTaskFolder(id);
  YraTask::Release(&task);
  std::printf("Task %08x : killed\n", static_cast<unsigned>(id));
}

void YraTaskManager::killAll(YraTaskList& tasks) {
  for (YraTask* task : tasks) killTask(*task);
  tasks.clear();
}

int32_t YraTaskManager::removeLocked(const TejZoviUnregisterParam* param, int32_t taskId, int side) {
  YraTaskList tasks;
  const int32_t r = takeOut(param, taskId, side, tasks);
  if (r != 0) return r;
  // With a deferral list set, the tasks move to its end and the owner of the list has to kill them
  // later; they are already out of their queues. Otherwise they are killed before the return. This
  // function takes no engine lock of its own.
  if (deferredKills_ != nullptr) {
    deferredKills_->splice(deferredKills_->end(), tasks);
    return 0;
  }
  killAll(tasks);
  return 0;
}

int32_t YraTaskManager::removeUnlocked(const TejZoviUnregisterParam* param, int32_t taskId, int side) {
  YraTaskList tasks;
  YraTaskManager* manager = nullptr;
  {
    YraEngineLockGuard guard(g_engineLock);
    if (m_instance == nullptr) return result::kNotInitialized;
    manager = m_instance;
    // Just the taking out happens under the lock. The list is local, so after the block this call
    // alone holds the tasks.
    const int32_t r = manager->takeOut(param, taskId, side, tasks);
    if (r != 0) return r;
  }
  // Out of every queue now: no other caller can reach these tasks, and their workers may
  // take the engine lock while they finish.
  manager->killAll(tasks);
  return 0;
}

// Of each pair, the static call goes through removeUnlocked and kills outside the engine lock,
// while the member goes through removeLocked and may put the kill off.
int32_t YraTaskManager::unregister_task(int32_t id) { return removeUnlocked(nullptr, id, kSideBoth); }
int32_t YraTaskManager::unregisterTask(int32_t id) { return removeLocked(nullptr, id, kSideBoth); }
int32_t YraTaskManager::unregister_download_task(int32_t id) { return removeUnlocked(nullptr, id, kSideDownload); }
int32_t YraTaskManager::unregisterDownloadTask(int32_t id) { return removeLocked(nullptr, id, kSideDownload); }
int32_t YraTaskManager::unregister_upload_task(int32_t id) { return removeUnlocked(nullptr, id, kSideUpload); }
int32_t YraTaskManager::unregisterUploadTask(int32_t id) { return removeLocked(nullptr, id, kSideUpload); }
int32_t YraTaskManager::unregister_all_download_task() {
  // The null title makes takeOut empty the whole download executor, trovex tasks included. The -1
  // is the user field, which this type does not read.
  const TejZoviUnregisterParam p{unregister_type::kDownloadsOfTitle, nullptr, -1};
  return removeUnlocked(&p, -1, kSideParam);
}
int32_t YraTaskManager::unregisterAllDownloadTask(const char* titleId) {
  const TejZoviUnregisterParam p{unregister_type::kDownloadsOfTitle, titleId, -1};
  return unregisterAllTask(&p);
}
int32_t YraTaskManager::unregister_all_upload_task(int32_t userId) {
  const TejZoviUnregisterParam p{unregister_type::kUploadsOfUser, nullptr, userId};
  return removeUnlocked(&p, -1, kSideParam);
}
int32_t YraTaskManager::unregisterAllUploadTask(int32_t userId) {
  const TejZoviUnregisterParam p{unregister_type::kUploadsOfUser, nullptr, userId};
  return unregisterAllTask(&p);
}
int32_t YraTaskManager::unregisterAllTrovexTask(const char* titleId) {
  const TejZoviUnregisterParam p{unregister_type::kTrovexOfTitle, titleId, -1};
  return unregisterAllTask(&p);
}
int32_t YraTaskManager::unregisterAllTask() { return unregisterAllTask(nullptr); }
int32_t YraTaskManager::unregister_all_task(const TejZoviUnregisterParam* param) {
  return removeUnlocked(param, -1, kSideParam);
}
int32_t YraTaskManager::unregisterAllTask(const TejZoviUnregisterParam* param) {
  return removeLocked(param, -1, kSideParam);
}

// Deletes just the folder. The queue, the index and the task object are left alone, unlike with
// the unregister calls.
int32_t YraTaskManager::deleteTask(int32_t taskId) { return YraTaskFactory::DeleteTaskFolder(taskId); }

// ---- queries and information ----

namespace {

// The row's word: bit 26 tells a stopped task with a negative result.
TejZoviQueryTaskResult rowOf(const YraTask& t) {
  TejZoviTaskParam w = t.getParam();
  // Computed afresh from the task's state and result, so a negative result on a task that is not
  // stopped leaves the bit at 0.
  const bool failed = t.getState() == kStopped && t.getResult() < 0;
  return {t.getTaskId(), withField(w, kResultNegativeField, failed ? 1 : 0)};
}

// Writes the rows of one page of a snapshot; the offset counts matching tasks.
void page(const YraTaskList& snapshot, bool reversed, uint32_t offset, uint32_t count, TejZoviQueryTaskResult* rows,
          uint32_t& written, const std::function<bool(const YraTask&)>& matches) {
  // The caller must have set written to 0 and must provide room for count rows. Example: offset 2
  // and count 3 over ten matches skips matches 0 and 1, writes 2, 3 and 4, and ends at the next
  // visit because written has reached 3.
  uint32_t matching = 0;
  const auto visit = [&](YraTask* t) {
    // Returning false ends the walk; a task that does not match returns true and does not use up
    // any of the offset.
    if (written >= count) return false;
    if (!matches(*t)) return true;
    if (matching >= offset) rows[written++] = rowOf(*t);
    ++matching;
    return true;
  };
  if (reversed) {
    for (auto it = snapshot.rbegin(); it != snapshot.rend() && visit(*it);) ++it;
  } else {
    for (auto it = snapshot.begin(); it != snapshot.end() && visit(*it);) ++it;
  }
}

}  // namespace

int32_t YraTaskManager::get_progress(int32_t taskId, TejZoviTaskProgress& out) {
  return locked([&](YraTaskManager& m) OXA_REQUIRES(g_engineLock) { return m.getProgress(taskId, out); });
}

int32_t YraTaskManager::getProgress(int32_t taskId, TejZoviTaskProgress& out) const {
  YraTask* task = nullptr;
  if (!findTask(taskId, task)) return result::kTaskNotFound;
  return task->getProgress(out);
}

int32_t YraTaskManager::get_progress_by_content_id(const char* contentId, TejZoviTaskProgress& out) {
  return locked([&](YraTaskManager& m) OXA_REQUIRES(g_engineLock) { return m.getDownloadProgress(contentId, out); });
}

int32_t YraTaskManager::getDownloadProgress(const char* contentId, TejZoviTaskProgress& out) const {
  YraTask* task = nullptr;
  // Covers games, their kSubGameAc kind and kSubAuto, finished ones included. A patch with the
  // same content id is not found this way.
  if (!findDownload(downloadExecutor_, contentId, task, gameAcOrAutoOrGame, false)) return result::kTaskNotFound;
  return task->getProgress(out);
}

int32_t YraTaskManager::get_download_info(int32_t taskId, TejZoviDownloadTaskInfo& out) {
  return locked([&](YraTaskManager& m) OXA_REQUIRES(g_engineLock) { return m.getTaskInfo(taskId, out); });
}

int32_t YraTaskManager::getTaskInfo(int32_t taskId, TejZoviDownloadTaskInfo& out) const {
  YraTask* task = nullptr;
  if (!findTask(taskId, task)) return result::kTaskNotFound;
  return task->getTaskInfo(out);
}

int32_t YraTaskManager::get_upload_info(int32_t taskId, TejZoviUploadTaskInfo& out) {
  return locked([&](YraTaskManager& m) OXA_REQUIRES(g_engineLock) { return m.getTaskUploadInfo(taskId, out); });
}

int32_t YraTaskManager::getTaskUploadInfo(int32_t taskId, TejZoviUploadTaskInfo& out) const {
  YraTask* task = nullptr;
  if (!findTask(taskId, task)) return result::kTaskNotFound;
  return task->getTaskUploadInfo(out);
}

int32_t YraTaskManager::get_user_id(int32_t taskId, int32_t& userId) {
  return locked([&](YraTaskManager& m) OXA_REQUIRES(g_engineLock) { return m.getUserId(taskId, userId); });
}

int32_t YraTaskManager::getUserId(int32_t taskId, int32_t& userId) const {
  YraTask* task = nullptr;
  if (!findTask(taskId, task)) return result::kTaskNotFound;
  return task->getUserId(userId);
}

int32_t YraTaskManager::get_task_info_value_int(int32_t taskId, TejZoviTaskInfoValueId valueId, long long& value,
                                                uint32_t index) {
  return locked([&](YraTaskManager& m)
                    OXA_REQUIRES(g_engineLock) { return m.getTaskInfoValueInt(taskId, valueId, value, index); });
}

int32_t YraTaskManager::getTaskInfoValueInt(int32_t taskId, TejZoviTaskInfoValueId valueId, long long& value,
                                            uint32_t index) const {
  if (!taskInfoIsInteger(valueId)) return result::kInvalidArgument;
  // Answered before the lookup, so the task id may be anything. If the free space cannot be read,
  // value keeps what it held.
  if (valueId == task_info::kFreeSpace) {
    // The engine's free storage; no task is involved.
    uint64_t free = 0;
    const int32_t r = YraFileUT::getAvailableFreeSpace(free);
    if (r != 0) return r;
    value = static_cast<long long>(free);
    return 0;
  }
  YraTask* task = nullptr;
  if (!findTask(taskId, task)) return result::kTaskNotFound;
  return task->getTaskInfoValueInt(valueId, value, index);
}

int32_t YraTaskManager::get_task_info_value_string(int32_t taskId, TejZoviTaskInfoValueId valueId, yrastring& value,
                                                   uint32_t index) {
  return locked([&](YraTaskManager& m)
                    OXA_REQUIRES(g_engineLock) { return m.getTaskInfoValueString(taskId, valueId, value, index); });
}

int32_t YraTaskManager::getTaskInfoValueString(int32_t taskId, TejZoviTaskInfoValueId valueId, yrastring& value,
                                               uint32_t index) const {
  YraTask* task = nullptr;
  if (!findTask(taskId, task)) return result::kTaskNotFound;
  return task->getTaskInfoValueString(valueId, value, index);
}

int32_t YraTaskManager::query_download_task(uint32_t offset, uint32_t count, TejZoviQueryTaskResult* rows,
                                            uint32_t& written, TejZoviTaskSubType subType,
                                            TejZoviTaskSortOrder order, TejZoviTaskFilter filter) {
  return locked([&](YraTaskManager& m) OXA_REQUIRES(g_engineLock) {
    return m.downloadQueryTask(offset, count, rows, written, subType, order, filter);
  });
}

int32_t YraTaskManager::downloadQueryTask(uint32_t offset, uint32_t count, TejZoviQueryTaskResult* rows,
                                          uint32_t& written, TejZoviTaskSubType subType, TejZoviTaskSortOrder order,
                                          TejZoviTaskFilter filter) const {
  // Cleared before the arguments are checked, so a refused call also reports no rows.
  written = 0;
  if (subType > kSubAuto) return result::kInvalidArgument;
  YraTaskList snapshot;
  if (filter == kFilterVisible) {
    downloadExecutor_.CopyIf(snapshot, [](YraTask* t) { return t->isVisible(); });
  } else {
    downloadExecutor_.Copy(snapshot);
  }
  // Paging runs over a copied list of pointers, not over the queues themselves. kSubAny accepts
  // each subtype; otherwise it has to be equal.
  page(snapshot, order == kSortDescending, offset, count, rows, written,
       [subType](const YraTask& t) { return subType == kSubAny || t.getSubType() == subType; });
  return 0;
}

int32_t YraTaskManager::query_download_task(const char* contentId, TejZoviTaskSubType subType, int32_t& taskId) {
  return locked([&](YraTaskManager& m)
                    OXA_REQUIRES(g_engineLock) { return m.downloadQueryTask(contentId, subType, taskId); });
}

int32_t YraTaskManager::downloadQueryTask(const char* contentId, TejZoviTaskSubType subType, int32_t& taskId) const {
  YraTaskContentId id;
  const int32_t r = id.Assign(contentId);
  if (r != 0) return r;
  if (subType > kSubAuto) return result::kInvalidArgument;
  YraTask* task = nullptr;
  const bool found = downloadExecutor_.FindIf(task, [&](YraTask* t) {
    // The subtype must match exactly, so kSubAuto does not stand in for a game here as it does in
    // findDownload. A subtype that is in range but no package ends in kTaskNotFound, not in
    // kInvalidArgument.
    return t->getType() == kDownload && t->getSubType() == subType && isPackageSubType(subType) &&
           t->IsEqualContentID(id);
  });
  if (!found) return result::kTaskNotFound;
  taskId = task->getTaskId();
  return 0;
}

int32_t YraTaskManager::query_upload_task(uint32_t offset, uint32_t count, TejZoviQueryTaskResult* rows,
                                          uint32_t& written, TejZoviTaskSubType subType, TejZoviTaskSortOrder order,
                                          TejZoviTaskFilter filter) {
  return locked([&](YraTaskManager& m) OXA_REQUIRES(g_engineLock) {
    return m.uploadQueryTask(offset, count, rows, written, subType, order, filter);
  });
}

int32_t YraTaskManager::uploadQueryTask(uint32_t offset, uint32_t count, TejZoviQueryTaskResult* rows,
                                        uint32_t& written, TejZoviTaskSubType subType, TejZoviTaskSortOrder order,
                                        TejZoviTaskFilter filter) const {
  written = 0;
  if (subType != kSubAny && subType != kSubMediaAlbum && subType != kSubMediaPlain && subType != kSubSavedata &&
      subType != kSubCrashReport) {
    return result::kInvalidArgument;
  }
  YraTaskList snapshot;
  // Subtype and visibility are already settled while copying, so the page below accepts every task
  // and its offset counts positions in this list.
  uploadExecutor_.CopyIf(snapshot, [&](YraTask* t) {
    return (subType == kSubAny || t->getSubType() == subType) && ((filter & kFilterVisible) == 0 || t->isVisible());
  });
  page(snapshot, order == kSortDescending, offset, count, rows, written, [](const YraTask&) { return true; });
  return 0;
}

int32_t YraTaskManager::get_active_task_count(int32_t& count) {
  return locked([&](YraTaskManager& m) OXA_REQUIRES(g_engineLock) { return m.getActiveTaskCount(count); });
}

int32_t YraTaskManager::getActiveTaskCount(int32_t& count) const {
  count = 0;
  // Waiting tasks do not count here, unlike in the standby count below. The same counter runs over
  // both executors, so trovex tasks are included.
  const auto running = [&](const YraTask* t) { count += t->getState() == kRunning ? 1 : 0; };
  downloadExecutor_.ForEach(running);
  uploadExecutor_.ForEach(running);
  return 0;
}

int32_t YraTaskManager::get_task_count_in_standby_mode(uint32_t& count) {
  return locked([&](YraTaskManager& m) OXA_REQUIRES(g_engineLock) { return m.getTaskCountInStandbyMode(count); });
}

int32_t YraTaskManager::getTaskCountInStandbyMode(uint32_t& count) const {
  count = 0;
  downloadExecutor_.ForEach([&](const YraTask* t) {
    const uint32_t st = t->getState();
    // Just waiting and running tasks can count. Example: a running game, a waiting system update
    // from a disc and a waiting upload give 2, since the update is not from the network.
    if (st != kWaiting && st != kRunning) return;
    const uint32_t sub = t->getSubType();
    bool busy = false;
    if (t->getType() == kTrovex) {
      int32_t kind = 0;
      YraParamExtraction store(t->getTaskId());
      // The kind comes from the store; a trovex task whose store cannot be read is not counted,
      // nor is one of a copying kind.
      busy = store.open() == 0 && store.get(key::kTrovexKind, kind) == 0 && kind == trovex_kind::kDownload;
    } else if (t->getType() == kDownload) {
      // Packages count whatever their run state, but a system update counts just while it is
      // downloading from the network.
      busy = isPackageSubType(sub) ||
             (sub == kSubXub && t->getExtParam() == kSourceNetwork && t->getRunStatus() == kRunDownloading);
    }
    count += busy ? 1 : 0;
  });
  uploadExecutor_.ForEach([&](const YraTask* t) {
    count += t->getState() == kWaiting || t->getState() == kRunning ? 1 : 0;
  });
  return 0;
}

// Must agree with the queue the dispatcher chose for the task. Null for a type without a queue,
// which callers have to check.
YraTaskQueue* YraTaskManager::queueOf(const YraTask& task) {
  switch (task.getType()) {
    case kDownload: return &downloadQueue_;
    case kUpload: return &uploadQueue_;
    case kTrovex: return &trovexQueue_;
    default: return nullptr;
  }
}

int32_t YraTaskManager::task_fetch_lock(int32_t taskId) {
  return locked([&](YraTaskManager& m) OXA_REQUIRES(g_engineLock) { return m.taskFetchLock(taskId); });
}

int32_t YraTaskManager::taskFetchLock(int32_t taskId) {
  YraTask* task = nullptr;
  // An unknown id and a task without a queue both end in kTaskNotFound. The unlock below finds its
  // queue in the same way, so it needs the task to be still indexed.
  YraTaskQueue* queue = findTask(taskId, task) ? queueOf(*task) : nullptr;
  if (queue == nullptr) return result::kTaskNotFound;
  queue->fetchLock(*task);
  return 0;
}

int32_t YraTaskManager::task_fetch_unlock(int32_t taskId) {
  return locked([&](YraTaskManager& m) OXA_REQUIRES(g_engineLock) { return m.taskFetchUnlock(taskId); });
}

int32_t YraTaskManager::taskFetchUnlock(int32_t taskId) {
  YraTask* task = nullptr;
  YraTaskQueue* queue = findTask(taskId, task) ? queueOf(*task) : nullptr;
  if (queue == nullptr) return result::kTaskNotFound;
  queue->fetchUnlock(*task);
  return 0;
}

}  // namespace yra
