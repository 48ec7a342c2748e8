// The update task manager: the facade through which the service core, the dispatcher and
// the daily timer create, start, query, cancel and destroy update tasks; the ordered
// task queue behind it (restored from the transfer engine at start) and the one worker
// thread that serves the head task until it is cancelled and then removes it.
//
// A download request does not enter the queue: CreateAndStartTask hands it to the engine
// side, which boots the main processor with wake cause 8.
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "kiv/thread/cond.h"
#include "kiv/thread/mutex.h"
#include "kiv/thread/thread.h"
#include "updater/app_db.h"
#include "updater/download_task.h"
#include "updater/update_task.h"
#include "updater/update_task_port.h"
#include "zovi/tej_zovi.h"

namespace tej::Updater::Update {

// The disk hold around the restore ("Updater"); the service passes the power control's.
using TaskDiskHold = Scheduler::DiskHold;

struct TaskInfo {
  int32_t taskId = 0;
  TaskPhase phase = kPhaseCreated;
  TaskSrcType srcType = kSrcNone;
  TaskFileType fileType = kFileTypeNone;
  uint32_t sdkVersion = 0;
  TaskRequester requester = kRequesterNone;
  bool cancelled = false;
};

class TaskQueue {
 public:
  explicit TaskQueue(const TaskDiskHold& hold = TaskDiskHold());
  virtual ~TaskQueue();
  TaskQueue(const TaskQueue&) = delete;
  TaskQueue& operator=(const TaskQueue&) = delete;

  // Restores the update tasks of the engine; see TaskManager::Initialize.
  int32_t Initialize(int32_t rebootFlag);
  int32_t Finalize();

  // Appends task (a new one when null), gives it the next id; wakes the worker when the
  // list was empty.
  int32_t CreateTask(int32_t* out, Task* task = nullptr);
  // The worker's wait: the head task (still listed), or null once shut down.
  Task* GetNextTask();
  int32_t GetCurrentTaskId();
  int32_t GetNumOfTask();
  int32_t FindTask(const DownloadTask& task, int32_t* id, DownloadTask::ComparisonResult* result);
  int32_t DelTask(Task* task);
  int32_t CancelTaskbyTejZoviTaskId(int32_t zoviTaskId);
  int32_t Lock();
  int32_t Unlock();
  int32_t Wait();
  void Shutdown();
  bool IsBusy();
  void Dump();

  // Per-task operations: 0x80182506 when no listed task has the id.
  int32_t GetTaskInfo(int32_t id, TaskInfo& out);
  int32_t SetRequester(int32_t id, TaskRequester requester);
  int32_t GetDownloadTask(int32_t id, DownloadTask& out);
  int32_t SetDownloadTask(int32_t id, const DownloadTask& task);
  bool HasDownloadItem(const DownloadItem& item);
  int32_t GetDownloadItems(int32_t id, std::vector<DownloadItem>& out);
  int32_t StartTask(int32_t id);
  int32_t GetProgress(int32_t id, TejUpsrvUpdateProgressParams* out);
  int32_t GetProgress(int32_t id, TaskPhase phase, TejUpsrvUpdateProgressParams* out);
  int32_t GetPhase(int32_t id, TaskPhase* out);
  int32_t GetErrorCode(int32_t id, int32_t* out);
  int32_t IsEulaRequired(int32_t id, bool* out);
  int32_t GetEula(int32_t id, std::string& out);
  int32_t GetFeatureList(int32_t id, std::string& out);
  int32_t AcceptEula(int32_t id);
  int32_t DoUpdate(int32_t id);
  // Cancels the first listed, not yet cancelled task with the id.
  int32_t DestroyTask(int32_t id);

  // The engine's task event: message 1 (deleted) cancels the task of that engine task.
  static int32_t zoviCallbackFunction(TejZoviTaskEventMsg message, const TejZoviTaskEventParam* param, void* user);

 private:
  int32_t acquireHDD();
  int32_t releaseHDD();
  int32_t unregisterTask(int32_t zoviTaskId);
  int32_t getSdkVersion(int32_t zoviTaskId, uint32_t* out);
  Task* findTask(int32_t id);
  Task* findTaskByZoviTaskId(int32_t zoviTaskId);
  int32_t restoreTask(const TejZoviQueryTaskResult* row);
  int32_t restoreDownloadTask(int32_t zoviTaskId, DownloadTask& out);
  int32_t restoreDownloadItem(int32_t zoviTaskId, uint32_t index, DownloadItem& out);
  // Runs fn on the task with the id under the queue lock; 0x80182506 when none.
  template <typename Fn>
  int32_t withTask(int32_t id, Fn&& fn);

  TaskDiskHold hold_;
  int32_t lastTaskId_ = 0;
  std::list<Task*> tasks_;
  kiv::thread::Mutex mutex_{"tej::Updater::TaskQueue::Mutex"};
  kiv::thread::Cond cond_{&mutex_, "tej::Updater::TaskQueue::Cond"};
  bool shutdown_ = false;
};

class TaskWorker : public kiv::thread::Thread {
 public:
  static constexpr int32_t kPriority = 767;
  static constexpr uint32_t kStackSize = 0x10000;
  static constexpr const char* kName = "tej::Updater::TWorker::Thread";

  explicit TaskWorker(TaskQueue* queue);
  ~TaskWorker() override;
  int32_t Stop();
  bool IsBusy();

 protected:
  void Run() override;

 private:
  TaskQueue* queue_;
};

class TaskManager : public TaskManagerPort {
 public:
  // The update work directory; the EULA file is s_workdir followed by "eula.xml".
  static std::string s_workdir;
  static int32_t s_reboot_flag;
  static int32_t s_idu_flag;

  // hold: the disk hold taken around the restore (the service passes the power
  // control's); without functions nothing is held.
  explicit TaskManager(const TaskDiskHold& hold = TaskDiskHold()) : hold_(hold) {}
  ~TaskManager() override;
  TaskManager(const TaskManager&) = delete;
  TaskManager& operator=(const TaskManager&) = delete;

  // Creates the queue (restoring the engine's update tasks) and starts the worker;
  // 0x80182501 when already initialised.
  int32_t Initialize(const char* workdir = nullptr) override;
  int32_t Finalize() override;
  bool IsInitialized() const { return initialized_; }
  bool IsBusy();
  static bool IsIduMode();

  int32_t GetCurrentTask(int32_t* out) override;
  // The requester of a listed task; 0x80182602 for a null output.
  int32_t GetTaskRequester(int32_t id, int32_t* requester) override;
  int32_t CreateTask(int32_t* out);
  // File type 1: the system-update download request (wakes the main processor when the
  // download is newer than the engine's); 2: the patch download request; no task enters
  // the queue. out receives the existing engine task id or -1 (untouched for patches).
  int32_t CreateAndStartTask(int32_t* out, const DownloadTask& task);
  // The same for the dispatcher's description of a download.
  int32_t CreateAndStartTask(int32_t* out, const DownloadTaskSpec& spec) override;
  // Builds the download task of a description; an item URL that is neither network,
  // disc nor USB storage gives 0x80182602.
  static int32_t BuildDownloadTask(const DownloadTaskSpec& spec, DownloadTask& out);
  int32_t GetTaskInfo(int32_t id, TaskInfo& out);
  int32_t SetRequester(int32_t id, TaskRequester requester);
  int32_t GetDownloadTask(int32_t id, DownloadTask& out);
  int32_t SetDownloadTask(int32_t id, const DownloadTask& task);
  bool HasDownloadItem(const DownloadItem& item);
  int32_t GetDownloadItems(int32_t id, std::vector<DownloadItem>& out);
  int32_t StartTask(int32_t id);
  int32_t GetProgress(int32_t id, TejUpsrvUpdateProgressParams* out);
  int32_t GetProgress(int32_t id, TaskPhase phase, TejUpsrvUpdateProgressParams* out);
  int32_t GetPhase(int32_t id, TaskPhase* out);
  int32_t GetErrorCode(int32_t id, int32_t* out);
  int32_t IsEulaRequired(int32_t id, bool* out);
  int32_t GetEula(int32_t id, std::string& out);
  int32_t GetFeatureList(int32_t id, std::string& out);
  int32_t AcceptEula(int32_t id);
  int32_t DoUpdate(int32_t id);
  int32_t DestroyTask(int32_t id);
  // The number of tasks not cancelled; 0x80182502 when not initialised.
  int32_t GetNumOfTasks();
  void Dump();

 private:
  int32_t createXubDownloadTask(int32_t* out, const DownloadTask& task);
  int32_t createPatchDownloadTask(int32_t* out, const DownloadTask& task);
  int32_t checkRebootFlag(int32_t* flag);
  int32_t checkIduFlag(int32_t* flag);

  TaskDiskHold hold_;
  TaskQueue* queue_ = nullptr;
  TaskWorker* worker_ = nullptr;
  bool initialized_ = false;
};

// Nothing calls it: does nothing, 0.
int32_t setReootFlag(int32_t flag);

}  // namespace tej::Updater::Update
