// The task manager: the single object behind the engine's interface. It owns the task
// queues, the executors, the dispatcher, the task factory and the event broadcaster;
// restores the stored tasks at start; keeps the priority counter; looks tasks up and
// turns queue changes into task events.
//
// Every operation is a pair: a static wrapper (lower case with underscores) that takes
// the engine lock and answers 0x80990002 while the engine is not started, and a member
// worker (camel case) that takes no lock; its caller holds the engine lock.
#pragma once

#include <cstdint>

#include "kiv/dir.h"
#include "kiv/thread/mutex.h"
#include "yra/yra_act.h"
#include "yra/yra_task.h"
#include "yra/yra_task_factory.h"
#include "yra/yra_task_queue.h"
#include "yra/yra_task_value.h"

using TejZoviNotifyEvent = int32_t;

namespace yra {

class YraTaskManager : public YraHeapObj, private IYraTaskQueueListener {
 public:
  static constexpr uint32_t kDownloadCapacity = 128;
  static constexpr uint32_t kDownloadLimit = 64;
  static constexpr uint32_t kTrovexCapacity = 1000;
  static constexpr uint32_t kTrovexLimit = 1000;
  static constexpr uint32_t kUploadCapacity = 128;
  static constexpr uint32_t kUploadLimit = 64;

  YraTaskManager();
  ~YraTaskManager() override;
  YraTaskManager(const YraTaskManager&) = delete;
  YraTaskManager& operator=(const YraTaskManager&) = delete;

  // The process-wide engine lock "TejBgdlRMutexUpdate".
  static kiv::thread::RMutex& engineLock();
  // The instance or null, without the lock.
  static YraTaskManager* getInstance();

  // ---- start-up, restore and shutdown ----
  // Constructs the manager and runs Initialize; 0x80990001 when one exists.
  static int32_t initialize(bool cleanStart);
  static bool is_initialized();
  static int32_t startup();
  // Stops both executors, deletes the manager and clears the instance.
  static void shutdown();
  static void abort_all_task();
  // Removes the engine's folder tree when no manager exists; true when it did.
  static bool clear();

  int32_t Initialize(bool cleanStart);
  int32_t Startup();
  int32_t Shutdown();
  int32_t AbortAllTask();

  // ---- listeners and events ----
  static int32_t register_listener(TejZoviTaskEventCallback callback, void* user);
  static int32_t unregister_listener(TejZoviTaskEventCallback callback, void* user);
  int32_t registListener(TejZoviTaskEventCallback callback, void* user);
  int32_t unregistListener(TejZoviTaskEventCallback callback, void* user);
  static int32_t notify_event(int32_t taskId, TejZoviNotifyEvent event, int32_t value);
  int32_t notifyEvent(int32_t taskId, TejZoviNotifyEvent event, int32_t value);
  void notifyListener(TejZoviTaskEventMsg message, int32_t taskId);
  void notifyListener(TejZoviTaskEventMsg message, int32_t taskId, TejZoviTaskParam word);
  static int32_t TaskEventCallback(TejZoviTaskEventMsg message, const TejZoviTaskEventParam* param, void* user);
  int32_t onTaskEvent(const TejZoviTaskEventParam& param);

  // ---- task words and lookups ----
  static int32_t get_task_param(int32_t taskId, TejZoviTaskParam& out);
  int32_t getTaskParam(int32_t taskId, TejZoviTaskParam& out);
  int32_t getParam(int32_t taskId, TejZoviTaskParam& out);
  bool findTask(int32_t taskId, YraTask*& out) const;
  bool findDownloadTask(const char* contentId, YraTask*& out) const;
  bool findDownloadTaskByContentId(const char* contentId, TejZoviTaskSubType subType, YraTask*& out) const;
  bool findDownloadTaskGameAndGameAc(const char* contentId, YraTask*& out) const;
  bool findDownloadTaskActiveGameAndGameAc(const char* contentId, YraTask*& out) const;

  // ---- priorities and change counters ----
  int32_t setHighestPriority(YraTask& task);
  int32_t setHighestPriority(int32_t taskId);
  int32_t prioritizeDownloadGameAc(const char* titleId);
  uint64_t highestPriority() const { return highestPriority_; }
  uint32_t getDownloadSeqnoUpdated() const { return downloadQueue_.getSeqnoUpdated(); }
  uint32_t getUploadSeqnoUpdated() const { return uploadQueue_.getSeqnoUpdated(); }

  // ---- counts and values the history and the engine's abort read ----
  static int32_t get_active_task_count(int32_t& count);
  int32_t getActiveTaskCount(int32_t& count);
  static int32_t get_user_id(int32_t taskId, int32_t& userId);
  int32_t getUserId(int32_t taskId, int32_t& userId) const;
  static int32_t get_task_info_value_int(int32_t taskId, int32_t valueId, long long& value, uint32_t index);
  int32_t getTaskInfoValueInt(int32_t taskId, int32_t valueId, long long& value, uint32_t index) const;

  YraTaskFactory& factory() { return factory_; }
  YraTaskEventBroadcaster& broadcaster() { return broadcaster_; }
  YraTaskDownloadExecutor& downloadExecutor() { return downloadExecutor_; }
  YraTaskUploadExecutor& uploadExecutor() { return uploadExecutor_; }
  YraTaskDispatcher& dispatcher() { return dispatcher_; }
  kiv::thread::RMutex& prohibitLock() { return prohibitLock_; }
  yrastring& prohibitedContentId() { return prohibitedContentId_; }

 private:
  // Runs worker on the instance under the engine lock; 0x80990002 without one.
  template <class Fn>
  static int32_t locked(Fn&& worker);

  void insertedTask(const YraTask& task) override;
  void willDeleteTask(const YraTask& task) override;
  void deletedTask(const YraTask& task) override;
  void pushedOutTask(YraTask& task) override;

  // One stored task: read, checked, rebuilt, corrected and queued (or skipped).
  void restoreEntry(const kiv::DirEnt& entry);
  // Takes every task out of the queues (no events) and destroys it.
  void releaseAllTasks();

  YraTaskEventBroadcaster broadcaster_;
  YraTaskFactory factory_;
  YraDownloadTaskQueue downloadQueue_;
  YraTaskQueue trovexQueue_;
  YraTaskQueue uploadQueue_;
  YraTaskDownloadExecutor downloadExecutor_;
  YraTaskUploadExecutor uploadExecutor_;
  YraTaskDispatcher dispatcher_;
  uint64_t highestPriority_ = 0;
  kiv::thread::RMutex prohibitLock_;
  yrastring prohibitedContentId_;

  static YraTaskManager* m_instance;
};

}  // namespace yra
