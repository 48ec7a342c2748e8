// One update task: what it downloads, its phase (Created to FatalError), a progress
// record per phase, who asked for it, an error code and a cancelled flag, under its own
// lock and condition. In this process the worker only waits in DoTask until the task is
// cancelled; Start and DoUpdate move the phase on request.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kiv/thread/cond.h"
#include "kiv/thread/mutex.h"
#include "updater/download_task.h"

// The interface's progress record.
struct TejUpsrvUpdateProgressParams {
  float progress;  // 0.0 to 1.0
  int32_t remainingSeconds;
  uint64_t downloadedBytes;
  uint64_t totalBytes;
};

namespace tej::updater::eula {

// An update's licence agreement as read from its file; no update here carries one.
struct UpdateEula {
  std::string text;
};

}  // namespace tej::updater::eula

namespace tej::Updater::Update {

enum TaskPhase : int32_t {
  kPhaseCreated = 0,
  kPhaseStarted = 1,
  kPhaseDownloading = 2,
  kPhaseGettingMetadata = 3,
  kPhaseImageWriting = 4,
  kPhaseWaitingForEula = 5,
  kPhaseWaitingForUpdate = 6,
  kPhaseChangingUpdateMode = 7,
  kPhaseWaitingForReboot = 8,
  kPhaseFatalError = 9,
};
inline constexpr int32_t kPhaseCount = 10;

// Who asked for the task: 0 at construction, 5 for a task restored from the engine; the
// core sets its own values.
using TaskRequester = int32_t;
inline constexpr TaskRequester kRequesterNone = 0;
inline constexpr TaskRequester kRequesterRestored = 5;

// A named timer that measures nothing here.
class StopWatch {
 public:
  StopWatch() = default;
  explicit StopWatch(const char* name) : name_(name != nullptr ? name : "") {}
  virtual ~StopWatch() = default;
  void Start() {}
  void Stop() {}
  void Print() {}

 private:
  std::string name_;
};

class Task {
 public:
  // Sleep between two download progress reads of the Downloading handler.
  static constexpr uint32_t kDownloadPollUsec = 500000;

  Task();
  explicit Task(int32_t id);
  // Unregisters the engine task (unless waiting for reboot) and deletes the EULA file.
  virtual ~Task();
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;

  int32_t GetId() const { return id_; }
  void SetId(int32_t id) { id_ = id; }
  TaskPhase GetPhase() const;
  TaskPhase GetPreviousPhase() const;
  int32_t GetZoviTaskId() const;
  DownloadTask* GetDownloadTask() { return downloadTask_.get(); }
  const DownloadTask* GetDownloadTask() const { return downloadTask_.get(); }
  int32_t SetDownloadTask(const DownloadTask& task);
  bool HasDownloadItem(const DownloadItem& item) const;
  int32_t GetDownloadItems(std::vector<DownloadItem>& out) const;
  TaskSrcType GetSrcType() const;
  TaskFileType GetFileType() const;
  uint32_t GetSdkVersion() const;
  void SetSrcType(TaskSrcType type);
  void SetFileType(TaskFileType type);
  TaskRequester GetRequester() const;
  void SetRequester(TaskRequester requester);
  int32_t GetErrorCode() const;
  void SetErrorCode(int32_t code);
  bool IsCancelled() const;
  // A task rebuilt from the engine enters the queue at the phase the engine's run state
  // gives, with the error code of that state.
  void SetRestoredPhase(TaskPhase phase, int32_t errorCode);
  void Dump() const;

  // Phase operations.
  int32_t Start();
  int32_t DoUpdate();
  int32_t Cancel();
  // Waits until the task is cancelled; 0x80182507.
  int32_t DoTask();
  // Moves to the next phase (or FatalError from any); 0x80182602 when it may not follow.
  int32_t changePhase(TaskPhase next);
  // Runs the handler of the phase; 0x80182509 for a value with no handler.
  int32_t process(int32_t phase);
  // Removes the engine's system-update tasks before a new registration.
  int32_t cleanZoviTaskQueue();

  int32_t GetProgress(TejUpsrvUpdateProgressParams* out);
  int32_t GetProgress(int32_t phase, TejUpsrvUpdateProgressParams* out);
  // Folds the engine's progress record of a download into out; a failed engine task
  // (stopped with a negative result) gives that result.
  static int32_t FoldEngineProgress(const TejZoviTaskProgress& engine, TejUpsrvUpdateProgressParams* out);

  // Not supported here: 0x80182615, nothing written.
  int32_t IsEulaReuired(bool* out);
  int32_t GetEula(std::string& out);
  int32_t AcceptEula();
  // The feature-list page of the console's region and language; 0.
  int32_t GetFeatureList(std::string& out);

  // The phase handlers (no caller in this process).
  int32_t processTaskPhaseCreated();
  int32_t processTaskPhaseStarted();
  int32_t processTaskPhaseDownloading();
  int32_t processTaskPhaseGettingMetadata() { return 0; }
  int32_t processTaskPhaseImageWriting() { return 0; }
  int32_t processTaskPhaseWaitingForEula() { return 0; }
  int32_t processTaskPhaseWaitingForUpdate() { return 0; }
  int32_t processTaskPhaseChangingUpdateMode() { return 0; }
  int32_t processTaskPhaseWaitingForReboot();
  int32_t processTaskPhaseFatalError();

 private:
  struct PhaseRow {
    TaskPhase phase;
    int32_t (Task::*handler)();
  };
  static const PhaseRow phase_process_table[kPhaseCount];
  friend class TaskTestAccess;  // the tests reach the steps nothing calls

  // Caller holds lock_.
  void movePhaseLocked(TaskPhase next);
  int32_t waitWhilePhaseLocked(TaskPhase phase);
  int32_t getDownloadProgress(TejUpsrvUpdateProgressParams* out);
  int32_t getImageWriteProgress(TejUpsrvUpdateProgressParams* out);
  int32_t deleteEula(const std::string&) { return 0; }
  // Steps of an update this system does not run itself: 0, nothing done.
  int32_t readEula(const std::string&, tej::updater::eula::UpdateEula&) { return 0; }
  int32_t setupUpdater(const std::string&) { return 0; }
  int32_t dropToUpdateMode() { return 0; }
  void print(int32_t, const TejZoviTaskProgress&) {}
  int32_t getRegion(std::string& out) { out.clear(); return 0; }
  int32_t getSystemLanguage(std::string& out) { out.clear(); return 0; }

  int32_t id_ = -1;
  TaskPhase phase_ = kPhaseCreated;
  TaskPhase previous_ = kPhaseCreated;
  TejUpsrvUpdateProgressParams progress_[kPhaseCount] = {};
  TaskRequester requester_ = kRequesterNone;
  int32_t error_ = 0;
  bool cancelled_ = false;
  mutable kiv::thread::Mutex lock_{"tej::UpdateTask::Phase::Mutex"};
  kiv::thread::Cond cond_{&lock_, "tej::UpdateTask::Phase::Cond"};
  std::unique_ptr<DownloadTask> downloadTask_;
  std::string featureListUrl_;
};

}  // namespace tej::Updater::Update
