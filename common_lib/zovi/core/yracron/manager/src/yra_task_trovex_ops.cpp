// The task manager's progressive-install operations: lookups of progressive-install
// tasks by task id, title id and content id, the operations forwarded to a task's open
// state, the offline snapshot from a task's stored state, suspension by title, and the
// start, creation and listing of progressive-install tasks.
#include <cstdio>
#include <cstring>

#include "yra/yra_bd_copy.h"
#include "yra/yra_errors.h"
#include "yra/yra_param_keys.h"
#include "yra/yra_pkg_info.h"
#include "yra/yra_reader.h"
#include "yra/yra_task_manager.h"
#include "yra/yra_trovex_ut.h"
#include "yra/yra_ut.h"

namespace yra {

namespace key = param_key;
using namespace task_param;

bool YraTaskManager::findTrovexByTitle(const char* titleId, int32_t kind, YraTask*& out) const {
  return downloadExecutor_.FindIf(out, [&](YraTask* t) {
    // The type test comes first because the cast on the next line is valid only for
    // progressive-install tasks.
    if (t->getType() != kTrovex || !t->IsEqualTitleID(titleId)) return false;
    return kind == trovex_kind::kAny || static_cast<YraTaskTrovex*>(t)->getTrovexType() == kind;
  });
}

int32_t YraTaskManager::trovex_find_task(const char* titleId, int32_t& taskId) {
  return locked([&](YraTaskManager& m) OXA_REQUIRES(g_engineLock) { return m.findTrovexTaskId(titleId, taskId); });
}

// With several tasks for one title, the one FindIf meets first is returned, whatever its kind. On
// failure taskId keeps its former value.
int32_t YraTaskManager::findTrovexTaskId(const char* titleId, int32_t& taskId) const {
  if (titleId == nullptr) return result::kInvalidArgument;
  YraTask* task = nullptr;
  if (!findTrovexByTitle(titleId, trovex_kind::kAny, task)) return result::kTaskNotFound;
  taskId = task->getTaskId();
  return 0;
}

namespace {

// Used by trovex_open when the running application reports an empty content id, so that the lookup
// still gets a text to search for.
constexpr const char* kDummyContentId = "AA0000-HOGE90000_00-TROVEXDUMMY00000";
// Taken from the result structure itself, so the copy limit in trovexQueryTask follows if the
// field's size changes.
constexpr uint32_t kTitleRowBytes = sizeof(TejZoviTrovexQueryTaskResult::titleId);
// The poll interval limits a single wait in waitTaken, while the value below, 10 seconds in
// microseconds, limits all of them together.
constexpr uint32_t kStartPollMs = 100;
constexpr uint64_t kStartWaitUs = 10ull * 1000 * 1000;

// Only negative results are translated into the progressive-install error range. Zero and positive
// values pass unchanged, so a call may return a count or a state through here.
int32_t mapped(int32_t r) { return r < 0 ? YraTaskErrorCnv::convertZoviErrorToTrovexError(r) : r; }

}  // namespace

// ---- lookups ----

bool YraTaskManager::findTrovexTask(int32_t taskId, YraTaskTrovex*& out) const {
  YraTask* task = nullptr;
  // Task id and type must both match: the id of an ordinary download is answered as not found,
  // which keeps the cast below valid.
  if (!downloadExecutor_.FindIf(task, [taskId](YraTask* t) { return t->getTaskId() == taskId && t->getType() == kTrovex; })) {
    return false;
  }
  out = static_cast<YraTaskTrovex*>(task);
  return true;
}

bool YraTaskManager::findTrovexTask(const char* contentId, YraTaskTrovex*& out) const {
  YraTaskContentId id;
  // A null or malformed content id is answered as not found, so callers cannot tell it from an
  // unknown task.
  if (contentId == nullptr || id.Assign(contentId) != 0) return false;
  YraTask* task = nullptr;
  if (!downloadExecutor_.FindIf(task, [&](YraTask* t) { return t->getType() == kTrovex && t->IsEqualContentID(id); })) {
    return false;
  }
  out = static_cast<YraTaskTrovex*>(task);
  return true;
}

int32_t YraTaskManager::findDebuggerTrovexTaskId(const char* titleId, int32_t& taskId) const {
  if (titleId == nullptr) return result::kInvalidArgument;
  YraTask* task = nullptr;
  // Narrower than findTrovexTaskId: a title that has only a task of another kind is answered as
  // not found.
  if (!findTrovexByTitle(titleId, trovex_kind::kEmulated, task)) return result::kTaskNotFound;
  taskId = task->getTaskId();
  return 0;
}

int32_t YraTaskManager::allowCancelTrovexTask(const char* titleId) {
  if (titleId == nullptr) return result::kInvalidArgument;
  YraTask* task = nullptr;
  if (!findTrovexByTitle(titleId, trovex_kind::kAny, task)) return result::kTaskNotFound;
  // This is the counterpart of the ProhibitCancel that startTrovexTask applies on request.
  task->AllowCancel();
  return 0;
}

int32_t YraTaskManager::getTrovexProgress(const char* contentId, TejZoviTaskProgress& out) const {
  YraTaskTrovex* task = nullptr;
  if (!findTrovexTask(contentId, task)) return result::kTaskNotFound;
  return task->getProgress(out);
}

void YraTaskManager::updateTrovexLanguageMask(const int32_t& taskId) {
  YraTaskTrovex* task = nullptr;
  // The system language is added to the task's mask rather than replacing it, so languages chosen
  // earlier stay. An unknown task id is passed over silently.
  if (findTrovexTask(taskId, task)) task->addLanguageMask(YraTrovexUT::getSystemLanguageBit());
}

// ---- operations by task id ----

namespace {
// Finds the task, runs the check, then the call; the lookup answers first.
template <class Manager, class Check, class Call>
int32_t byTask(Manager& m, int32_t taskId, Check check, Call call) OXA_REQUIRES(g_engineLock) {
  // The order decides which error the caller sees: an unknown task with a bad argument answers
  // kTrovexNoTask. The check's code is returned as it is, and only the result of the call goes
  // through mapped.
  YraTaskTrovex* task = nullptr;
  if (!m.findTrovexTask(taskId, task)) return result::kTrovexNoTask;
  const int32_t refused = check();
  return refused != 0 ? refused : mapped(call(*task));
}
// For operations whose arguments need no test of their own; the 0 it returns lets byTask go
// straight to the call.
constexpr auto kNoCheck = [] { return 0; };
}  // namespace

int32_t YraTaskManager::trovex_close(int32_t taskId) {
  return locked([&](YraTaskManager& m) OXA_REQUIRES(g_engineLock) { return m.troVexClose(taskId); });
}
int32_t YraTaskManager::troVexClose(int32_t taskId) {
  // Nothing is closed or released here. The answer tells only whether the task exists and whether
  // it has an open state, so calling it twice gives the same result.
  YraTaskTrovex* task = nullptr;
  if (!findTrovexTask(taskId, task)) return result::kTrovexNoTask;
  return task->hasTrovex() ? 0 : result::kTrovexNoEstimator;
}

int32_t YraTaskManager::trovex_get_locus(int32_t taskId, const YraTrovexChunkIdList& ids, YraTrovexLocusList& out) {
  return locked([&](YraTaskManager& m) OXA_REQUIRES(g_engineLock) { return m.troVexGetLocus(taskId, ids, out); });
}
int32_t YraTaskManager::troVexGetLocus(int32_t taskId, const YraTrovexChunkIdList& ids, YraTrovexLocusList& out) {
  // A pattern for the methods below: byTask finds the task and translates errors, and the lambda
  // holds the single forwarded call. References such as out are captured safely because the lambda
  // runs before byTask returns.
  return byTask(*this, taskId, kNoCheck, [&](YraTaskTrovex& t) { return t.getLocus(ids, out); });
}

int32_t YraTaskManager::trovex_set_todo_list(int32_t taskId, const YraTrovexToDoList& list) {
  return locked([&](YraTaskManager& m) OXA_REQUIRES(g_engineLock) { return m.troVexSetToDoList(taskId, list); });
}
int32_t YraTaskManager::troVexSetToDoList(int32_t taskId, const YraTrovexToDoList& list) {
  return byTask(*this, taskId, kNoCheck, [&](YraTaskTrovex& t) { return t.setTodoList(list); });
}

int32_t YraTaskManager::trovex_get_todo_list(int32_t taskId, YraTrovexToDoList& out, uint32_t max) {
  return locked([&](YraTaskManager& m) OXA_REQUIRES(g_engineLock) { return m.troVexGetToDoList(taskId, out, max); });
}
int32_t YraTaskManager::troVexGetToDoList(int32_t taskId, YraTrovexToDoList& out, uint32_t max) {
  return byTask(*this, taskId, kNoCheck, [&](YraTaskTrovex& t) { return t.getTodoList(out, max); });
}

int32_t YraTaskManager::trovex_prefetch(int32_t taskId, const YraTrovexChunkIdList& ids, int8_t locus) {
  return locked([&](YraTaskManager& m) OXA_REQUIRES(g_engineLock) { return m.troVexPrefetch(taskId, ids, locus); });
}
int32_t YraTaskManager::troVexPrefetch(int32_t taskId, const YraTrovexChunkIdList& ids, int8_t locus) {
  const auto check = [locus] {
    // The locus is compared as an unsigned byte, and only 0, 2 and 3 pass. A locus of 1 is
    // refused, and so is -1, which becomes 255.
    const uint8_t l = static_cast<uint8_t>(locus);
    return l == 0 || l == 2 || l == 3 ? 0 : result::kTrovexLast;
  };
  return byTask(*this, taskId, check, [&](YraTaskTrovex& t) { return t.prefetch(ids, locus); });
}

int32_t YraTaskManager::trovex_get_eta(int32_t taskId, const YraTrovexChunkIdList& ids, int64_t& seconds) {
  return locked([&](YraTaskManager& m) OXA_REQUIRES(g_engineLock) { return m.troVexGetEta(taskId, ids, seconds); });
}
int32_t YraTaskManager::troVexGetEta(int32_t taskId, const YraTrovexChunkIdList& ids, int64_t& seconds) {
  return byTask(*this, taskId, kNoCheck, [&](YraTaskTrovex& t) { return t.getEta(ids, seconds); });
}

int32_t YraTaskManager::trovex_set_install_speed(int32_t taskId, int speed) {
  return locked([&](YraTaskManager& m) OXA_REQUIRES(g_engineLock) { return m.troVexSetInstallSpeed(taskId, speed); });
}
int32_t YraTaskManager::troVexSetInstallSpeed(int32_t taskId, int speed) {
  // The cast covers both ends of the range in one comparison: speeds 0, 1 and 2 pass, 3 is too
  // large, and -1 turns into 4294967295 and is refused as well.
  const auto check = [speed] { return static_cast<unsigned>(speed) <= 2 ? 0 : result::kTrovexBadSpeed; };
  return byTask(*this, taskId, check, [&](YraTaskTrovex& t) { return t.setInstallSpeed(speed); });
}

int32_t YraTaskManager::trovex_get_install_speed(int32_t taskId, int& out) {
  return locked([&](YraTaskManager& m) OXA_REQUIRES(g_engineLock) { return m.troVexGetInstallSpeed(taskId, out); });
}
int32_t YraTaskManager::troVexGetInstallSpeed(int32_t taskId, int& out) {
  return byTask(*this, taskId, kNoCheck, [&](YraTaskTrovex& t) { return t.getInstallSpeed(out); });
}

int32_t YraTaskManager::trovex_set_language_mask(int32_t taskId, uint64_t mask) {
  return locked([&](YraTaskManager& m) OXA_REQUIRES(g_engineLock) { return m.troVexSetLanguageMask(taskId, mask); });
}
int32_t YraTaskManager::troVexSetLanguageMask(int32_t taskId, uint64_t mask) {
  return byTask(*this, taskId, kNoCheck, [&](YraTaskTrovex& t) { return t.setLanguageMask(mask); });
}

int32_t YraTaskManager::trovex_get_language_mask(int32_t taskId, uint64_t& out) {
  return locked([&](YraTaskManager& m) OXA_REQUIRES(g_engineLock) { return m.troVexGetLanguageMask(taskId, out); });
}
int32_t YraTaskManager::troVexGetLanguageMask(int32_t taskId, uint64_t& out) {
  return byTask(*this, taskId, kNoCheck, [&](YraTaskTrovex& t) { return t.getLanguageMask(out); });
}

int32_t YraTaskManager::trovex_request_next_chunk(int32_t taskId, const void* reserved) {
  return locked([&](YraTaskManager& m)
                    OXA_REQUIRES(g_engineLock) { return m.troVexRequestNextChunk(taskId, reserved); });
}
int32_t YraTaskManager::troVexRequestNextChunk(int32_t taskId, const void* reserved) {
  // The reserved argument has to be null; any other pointer is refused without being read.
  const auto check = [reserved] { return reserved == nullptr ? 0 : result::kTrovexInvalidArgument; };
  return byTask(*this, taskId, check, [](YraTaskTrovex& t) { return t.requestNextChunk(); });
}

// This overload asks the open state of a running task. The one taking a title id builds its state
// from the task's store instead.
int32_t YraTaskManager::trovex_snapshot(int32_t taskId, const char* fileName) {
  return locked([&](YraTaskManager& m) OXA_REQUIRES(g_engineLock) { return m.troVexSnapshot(taskId, fileName); });
}
int32_t YraTaskManager::troVexSnapshot(int32_t taskId, const char* fileName) {
  // A snapshot the state does not write is reported as not written, not as done.
  return byTask(*this, taskId, kNoCheck, [&](YraTaskTrovex& t) { return t.snapshotByFilename(fileName); });
}

int32_t YraTaskManager::trovex_get_progress(int32_t taskId, const YraTrovexChunkIdList& ids, TejTrovexProgress& out) {
  return locked([&](YraTaskManager& m) OXA_REQUIRES(g_engineLock) { return m.troVexGetProgress(taskId, ids, out); });
}
int32_t YraTaskManager::troVexGetProgress(int32_t taskId, const YraTrovexChunkIdList& ids, TejTrovexProgress& out) {
  // Only the progress and total sizes are filled in; other fields of the caller's structure keep
  // what they held.
  return byTask(*this, taskId, kNoCheck,
                [&](YraTaskTrovex& t) { return t.GetTransferStatus(ids, out.progressSize, out.totalSize); });
}

namespace {
// One of the two sums of the progress by task id.
int32_t progressSum(YraTaskManager& m, int32_t taskId, const YraTrovexChunkIdList& ids,
                    uint64_t TejTrovexProgress::*part, uint64_t& out) OXA_REQUIRES(g_engineLock) {
  // The structure starts zeroed, and the member pointer picks which of its two sums is returned.
  // On a negative result the output is left alone.
  TejTrovexProgress p{};
  const int32_t r = m.troVexGetProgress(taskId, ids, p);
  if (r < 0) return r;
  out = p.*part;
  return 0;
}
}  // namespace

int32_t YraTaskManager::troVexGetTotalSize(int32_t taskId, const YraTrovexChunkIdList& ids, uint64_t& out) {
  // Each of the two size queries fetches the whole progress anew, so a caller that needs both sums
  // from one moment should use troVexGetProgress.
  return progressSum(*this, taskId, ids, &TejTrovexProgress::totalSize, out);
}

int32_t YraTaskManager::troVexGetTransferredSize(int32_t taskId, const YraTrovexChunkIdList& ids, uint64_t& out) {
  return progressSum(*this, taskId, ids, &TejTrovexProgress::progressSize, out);
}

// ---- operations by title id ----

int32_t YraTaskManager::trovex_request_next_chunk_by_host(const char* titleId, uint32_t count, uint32_t& taken) {
  return locked([&](YraTaskManager& m)
                    OXA_REQUIRES(g_engineLock) { return m.troVexRequestNextChunks(titleId, count, taken); });
}
int32_t YraTaskManager::troVexRequestNextChunks(const char* titleId, uint32_t count, uint32_t& taken) {
  // Asking for no chunks succeeds at once, even with a null title, and leaves taken as the caller
  // set it.
  if (count == 0) return 0;
  if (titleId == nullptr) return result::kTrovexInvalidArgument;
  int32_t id = -1;
  int32_t r = findTrovexTaskId(titleId, id);
  if (r != 0) return r;
  YraTaskTrovex* task = nullptr;
  // The first lookup turned the title into an id; this second one yields the typed task pointer.
  // Both run under the same hold of the engine lock.
  if (!findTrovexTask(id, task)) return result::kTaskNotFound;
  r = task->RequestNextChunks(count, taken);
  // Errors are translated, while a positive result is flattened to 0; the number of chunks is
  // reported through taken alone.
  return r < 0 ? mapped(r) : 0;
}

int32_t YraTaskManager::trovex_snapshot_by_host(const char* titleId, const char* path) {
  return locked([&](YraTaskManager& m) OXA_REQUIRES(g_engineLock) { return m.troVexCreateSnapshot(titleId, path); });
}
int32_t YraTaskManager::troVexCreateSnapshot(const char* titleId, const char* path) {
  if (titleId == nullptr || path == nullptr) return result::kTrovexInvalidArgument;
  int32_t id = -1;
  int32_t r = findTrovexTaskId(titleId, id);
  if (r != 0) return r;
  YraTaskTrovex* task = nullptr;
  if (!findTrovexTask(id, task)) return result::kTaskNotFound;
  // This path needs the live task. When only its stored state is wanted, the troVexSnapshot
  // overload with a title id does not touch the task object beyond its id.
  r = task->snapshot(path);
  return r < 0 ? mapped(r) : 0;
}

int32_t YraTaskManager::trovex_snapshot(const char* titleId, const char* fileName) {
  return locked([&](YraTaskManager& m) OXA_REQUIRES(g_engineLock) { return m.troVexSnapshot(titleId, fileName); });
}

int32_t YraTaskManager::troVexSnapshot(const char* titleId, const char* fileName) {
  if (titleId == nullptr || fileName == nullptr) return result::kTrovexInvalidArgument;
  std::printf("[troVexSnapshot] title_id=[%s], filename=[%s]\n", titleId, fileName);
  int32_t id = -1;
  int32_t r = findTrovexTaskId(titleId, id);
  if (r != 0) return r;
  std::printf("[troVexSnapshot] task_id=[0x%08x]\n", static_cast<unsigned>(id));
  // These four collect what the snapshot needs: the chunk table from the package, and mask, to-do
  // list and loci from the store. They are declared outside the block because the store is closed
  // before the state is built.
  YraTrovexChunkResolver table;
  unsigned long long mask = 0;
  YraToDoList todo;
  YraByteVector loci;
  {
    YraParamExtraction store(id);
    r = store.open();
    std::printf("[troVexSnapshot] extractor.open=[0x%08x]\n", static_cast<unsigned>(r));
    if (r != 0) return r;
    yrastring package;
    // The chunk table is read from the destination path stored for the task's package at index 0,
    // so this fails when no such path has been stored.
    if ((r = store.get(key::package(0, key::kPackageDestination), package)) != 0) return r;
    {
      YraFileReader reader(nullptr);
      YraPkgInformation info;
      if ((r = reader.open(package.c_str())) != 0 || (r = YraQzResolver::GetPkgInfo(reader, info)) != 0) return r;
      // A package without a chunk table has nothing to take a snapshot of, which is answered with
      // its own code instead of a read error.
      if (!info.trovex.present) return result::kNoAction;
      if ((r = table.Load(reader, info.trovex.offset, info.trovex.size)) != 0) return r;
    }
    // The language mask has no fallback: if its key is absent the snapshot fails, unlike the to-do
    // list and the chunk status below.
    if ((r = store.get(key::kLanguageMask, mask)) != 0) return r;
    r = store.get(key::kToDoList, todo);
    // Without a stored to-do list the list is derived from a scenario of the chunk table. A
    // missing scenario id is tolerated too, and GetScenarioId then settles the number with the
    // help of the table; any other read error ends the snapshot.
    if (r == result::kParamKeyAbsent) {
      yrastring scenarioText;
      r = store.get(key::kScenarioId, scenarioText);
      if (r != 0 && r != result::kParamKeyAbsent) return r;
      uint16_t scenario = 0;
      if ((r = YraTrovexUT::GetScenarioId(scenarioText, table, scenario)) != 0 ||
          (r = table.getScenario(todo, scenario)) != 0) {
        return r;
      }
    } else if (r != 0) {
      return r;
    }
    r = store.get(key::kChunkStatus, loci);
    if (r == result::kParamKeyAbsent) {
      if (table.getChunkCount() == 0) return result::kNoChunkCount;
      // Without stored status each chunk gets the value 0, one entry per chunk: a table of 5
      // chunks gives five zeros. An empty table is refused above, as there would be nothing to
      // assign.
      loci.assign(table.getChunkCount(), 0);
    } else if (r != 0) {
      return r;
    }
  }
  YraTrovex state;
  YraTrovexLocusList locusList(loci.begin(), loci.end());
  // Keep this order: the statuses and the to-do list refer to chunks, so the chunk list must be
  // set before them. The first negative result ends the chain and is returned without translation.
  if ((r = state.setLanguageMask(mask)) < 0 || (r = state.setChunkList(table.chunks())) < 0 ||
      (r = state.assignChunkStatus(locusList)) < 0 || (r = state.setTodoList(todo)) < 0) {
    return r;
  }
  r = state.snapshot(fileName);
  std::printf("[troVexSnapshot] tro_vex.snapshot=[0x%08x]\n", static_cast<unsigned>(r));
  return r;
}

namespace {
// The revert operations check their texts and the title, and are not supported.
template <class Manager>
int32_t revert(const Manager& m, const char* titleId, const void* text) {
  // A null text or an unknown title gets its own error, so kNotSupported tells the caller that the
  // arguments were in order. The contents of the scenario or file name are not looked at.
  if (titleId == nullptr || text == nullptr) return result::kTrovexInvalidArgument;
  int32_t id = -1;
  const int32_t r = m.findTrovexTaskId(titleId, id);
  return r != 0 ? r : result::kNotSupported;
}
}  // namespace

int32_t YraTaskManager::troVexRevertToInitialState(const char* titleId, const char* scenario) {
  return revert(*this, titleId, scenario);
}
int32_t YraTaskManager::troVexRevertToFullState(const char* titleId, const char* scenario, uint64_t) {
  return revert(*this, titleId, scenario);
}
int32_t YraTaskManager::troVexRevertToSnapshot(const char* titleId, const char* fileName) {
  return revert(*this, titleId, fileName);
}

int32_t YraTaskManager::setSuspended(const char* titleId, bool suspended) {
  if (titleId == nullptr) return result::kTrovexInvalidArgument;
  int32_t id = -1;
  int32_t r = findTrovexTaskId(titleId, id);
  if (r != 0) return r;
  // The store is written before the live task is told. If the write fails, the task keeps running
  // or resting as before, and the two do not disagree.
  if ((r = YraParamTransaction::set(id, key::kSuspended, suspended)) != 0) return r;
  YraTaskTrovex* task = nullptr;
  // Suspend and Resume act on the task in memory; the stored flag is what troVexIsSuspended reads
  // later.
  if (findTrovexTask(id, task)) {
    if (suspended) {
      task->Suspend();
    } else {
      task->Resume();
    }
  }
  return 0;
}

int32_t YraTaskManager::troVexSuspend(const char* titleId) { return setSuspended(titleId, true); }
int32_t YraTaskManager::troVexResume(const char* titleId) { return setSuspended(titleId, false); }

int32_t YraTaskManager::troVexIsSuspended(const char* titleId, bool& suspended) {
  suspended = false;
  if (titleId == nullptr) return result::kTrovexInvalidArgument;
  int32_t id = -1;
  const int32_t r = findTrovexTaskId(titleId, id);
  if (r != 0) return r;
  YraParamExtraction store(id);
  int32_t flag = 0;
  // The answer comes from the store, not from the task object. A store that does not open and a
  // flag that was not written both read as not suspended, with a return code of 0.
  suspended = store.open() == 0 && store.get(key::kSuspended, flag) == 0 && flag == 1;
  return 0;
}

// ---- other operations ----

int32_t YraTaskManager::trovex_open(int32_t& taskId, const void*) {
  return locked([&](YraTaskManager& m) OXA_REQUIRES(g_engineLock) {
    yrastring contentId;
    // The content id is that of the launched application; the caller has no say in it. A failure
    // to get it is returned at once, whereas an empty id goes on with the dummy.
    const int32_t r = YraAppUT::GetApplicationLaunchedContentId(contentId);
    if (r < 0) return r;
    if (contentId.empty()) contentId = kDummyContentId;
    return m.troVexOpen(taskId, contentId.c_str());
  });
}

int32_t YraTaskManager::troVexOpen(int32_t& taskId, const char* contentId) {
  YraTaskTrovex* task = nullptr;
  // No state is opened here: the method only finds the task that already exists and hands out its
  // id. A missing task is reported as kTrovexNoEstimator, not as kTrovexNoTask like in byTask.
  if (!findTrovexTask(contentId, task)) return result::kTrovexNoEstimator;
  taskId = task->getTaskId();
  return 0;
}

int32_t YraTaskManager::trovex_setup_chunk_info(const char*, const char*) {
  return locked([](YraTaskManager&) { return result::kNotSupported; });
}
int32_t YraTaskManager::troVexSetupChunkInfo(const char*, const char*) { return result::kNotSupported; }

int32_t YraTaskManager::trovex_query_task(uint32_t capacity, TejZoviTrovexQueryTaskResult* rows, uint32_t& count) {
  return locked([&](YraTaskManager& m) OXA_REQUIRES(g_engineLock) { return m.trovexQueryTask(capacity, rows, count); });
}

int32_t YraTaskManager::trovexQueryTask(uint32_t capacity, TejZoviTrovexQueryTaskResult* rows, uint32_t& count) const {
  uint32_t n = 0;
  downloadExecutor_.ForEach([&](const YraTask* t) {
    // The capacity is tested before a row is taken, so nothing is written past the caller's array,
    // and with a capacity of 0 rows is not touched. With five tasks and room for three, count
    // becomes 3 and the rest goes unreported.
    if (n >= capacity || t->getType() != kTrovex) return;
    TejZoviTrovexQueryTaskResult& row = rows[n++];
    // Clearing the whole row first supplies the terminator after the title id and leaves no old
    // bytes of the caller's memory in fields not set here.
    std::memset(&row, 0, sizeof row);
    row.taskId = t->getTaskId();
    // Always terminated: at most nine characters of the title id are copied.
    const yrastring& title = static_cast<const YraTaskTrovex*>(t)->getTitleId();
    std::memcpy(row.titleId, title.data(), title.size() < kTitleRowBytes - 1 ? title.size() : kTitleRowBytes - 1);
  });
  count = n;
  return 0;
}

int32_t YraTaskManager::is_full_bgdl_queue() {
  return locked([](YraTaskManager& m)
                    OXA_REQUIRES(g_engineLock) { return m.isFullBgdlQueue() ? result::kQueueFull : 0; });
}

// Full when every worker is busy: the pool has as many workers as it was built with.
bool YraTaskManager::isFullBgdlQueue() const {
  // The comparison is not for equality, so the queue also counts as full should more tasks be
  // active than there are workers.
  return downloadExecutor_.GetActiveTaskCount() >= downloadExecutor_.GetWorkerCount();
}

// ---- start, create and the disc copy's stop ----

int32_t YraTaskManager::startTrovexTask(int32_t taskId, bool prohibitCancel) {
  YraTask* task = nullptr;
  int32_t r = 0;
  // A task that is not in the executor is restored from its stored form and queued first, so from
  // here on both cases have a task the executor knows.
  if (!downloadExecutor_.FindIf(task, [taskId](YraTask* t) { return t->getTaskId() == taskId; })) {
    if ((r = factory_.RestoreTask(taskId, task, true)) < 0) return r;
    if ((r = dispatcher_.Invoke(*task)) < 0) {
      // Only the reference is given up. The folder stays, unlike in dispatchNew, because it holds
      // the stored task that this method was asked to restore.
      YraTask::Release(task);
      return r;
    }
  }
  // Cancelling is prohibited and the priority raised before the state is looked at, so both also
  // apply to a task that is already running.
  if (prohibitCancel) task->ProhibitCancel();
  if ((r = setHighestPriority(*task)) < 0) return r;
  const uint32_t state = task->getState();
  if (state == kRunning) return 0;
  // A waiting task is queued already and a worker may be taking it up this moment:
  // starting it again would re-read its store and rewrite its state under that worker.
  if (state != kWaiting && (r = task->Start()) < 0) return r;
  // A worker is reserved only after the task has the highest priority and is waiting or started,
  // so that the freed worker finds it at the front.
  if ((r = downloadExecutor_.ReserveWorker()) < 0) return r;
  // Returning 0 does not promise that the task runs: the wait may end by its time limit or by
  // shutdown, and the caller has to read the state if it matters.
  waitTaken(*task);
  return 0;
}

// Waits, woken by every task state change, while the task waits for a worker. A task
// that already ran to its end or failed does not wait; without running workers, once
// shutdown is requested, or after kStartWaitUs (a pinned task, or workers that all run
// tasks that cannot give way) the caller goes on: it holds the engine lock meanwhile.
void YraTaskManager::waitTaken(const YraTask& task) {
  // The deadline is fixed once, before the loop, so repeated wake-ups by state changes of other
  // tasks do not lengthen the total wait.
  const uint64_t deadline = YraRestTime::readClock() + kStartWaitUs;
  // The executor's lock is never taken under the state lock: the executor broadcasts
  // state changes while holding its own.
  while (downloadExecutor_.IsStarted() && !YraUT::isShutdownRequested()) {
    const uint64_t now = YraRestTime::readClock();
    if (now >= deadline) return;
    // The rest is rounded up to whole milliseconds: 1500 microseconds become 2 and a single one
    // becomes 1. It cannot be 0 here, which would make the loop spin just before the deadline.
    const uint64_t leftMs = (deadline - now + 999) / 1000;
    stateMutex_.Lock();
    const bool waiting = task.getState() == kWaiting;
    // The state is read and the wait begun under one hold of the mutex. The wait is cut to 100 ms
    // so that the loop looks again at the shutdown request and at the workers even when no state
    // change is signalled.
    if (waiting) stateChanged_.Wait(static_cast<int32_t>(leftMs < kStartPollMs ? leftMs : kStartPollMs));
    stateMutex_.Unlock();
    if (!waiting) return;
  }
}

// The new task is made from an existing download task, whose id is passed in. The new id is not
// returned; callers find the task by title or content id.
int32_t YraTaskManager::createTrovexTask(int32_t downloadTaskId) {
  YraTask* task = nullptr;
  int32_t r = factory_.CreateNewTaskTrovex(downloadTaskId, task);
  if (r != 0) return r;
  const int32_t id = task->getTaskId();
  r = dispatcher_.Invoke(*task);
  // As in dispatchNew, a refused task leaves neither folder nor reference behind. The id was read
  // beforehand for this purpose.
  if (r < 0) {
    std::printf("Could not add new Trovex task.\n");
    YraTaskFactory::DeleteTaskFolder(id);
    YraTask::Release(task);
  }
  return r;
}

int32_t YraTaskManager::stopBdCopy(const char* titleId) {
  YraBdCopy* copy = YraBdCopy::GetInstance();
  if (copy == nullptr) return result::kNotInitialized;
  // The order matters: the copy is stopped before it is closed, and only then is the task itself
  // stopped. If Stop fails, the copy stays open and the task is left alone.
  int32_t r = copy->Stop();
  if (r < 0) return r;
  copy->Close();
  int32_t id = -1;
  // The copy is a single instance and has been stopped whatever the title. An unknown or null
  // title is therefore reported only after the copy is already closed.
  if ((r = findTrovexTaskId(titleId, id)) != 0) return r;
  r = downloadExecutor_.Stop(id);
  return r < 0 ? r : 0;
}

}  // namespace yra
