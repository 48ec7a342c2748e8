// The task manager: the single object behind the engine's interface. It owns the task
// queues, the executors, the dispatcher, the task factory and the event broadcaster;
// restores the stored tasks at start; keeps the priority counter; looks tasks up and
// turns queue changes into task events.
//
// Every operation is a pair: a static wrapper (lower case with underscores) that takes
// the engine lock and answers 0x80990002 while the engine is not started, and a member
// worker (camel case) that takes no lock; its caller holds the engine lock. The workers
// say so to the compiler (OXA_REQUIRES): under clang's -Wthread-safety a call of one
// without the lock does not build. The lock is recursive and the wrappers carry no
// annotation: a worker may call a wrapper, which takes the lock once more at run time.
#pragma once

#include <cstdint>

#include "kiv/dir.h"
#include "kiv/thread/cond.h"
#include "kiv/thread/mutex.h"
#include "yra/yra_act.h"
#include "yra/yra_engine_lock.h"
#include "yra/yra_errors.h"
#include "yra/yra_param_keys.h"
#include "yra/yra_task.h"
#include "yra/yra_task_factory.h"
#include "yra/yra_task_json.h"
#include "yra/yra_task_queue.h"
#include "yra/yra_task_value.h"

// A notice for a task (yra::task_param::NoticeEvent; kNoticeIgnored is answered at once).
using TejZoviNotifyEvent = int32_t;
// kSortAscending by task id, kSortDescending; other values as ascending.
using TejZoviTaskSortOrder = uint32_t;
// kFilterAll every task, kFilterVisible only visible tasks.
using TejZoviTaskFilter = uint32_t;
// How a game boots, passed with the game notifications: 1 to 4 are known.
using TejZoviGameBootType = uint32_t;

// What unregister-all removes (type): every task, the download tasks of titleId, the
// upload tasks of userId (-1 every upload task) or the progressive-install tasks of
// titleId; a null titleId means every task of the download executor.
struct TejZoviUnregisterParam {
  uint32_t type;  // yra::unregister_type
  const char* titleId;
  int32_t userId;
};

// One row of a paged task query: bit 26 of the word is set exactly when the task is
// stopped with a negative result.
struct TejZoviQueryTaskResult {
  int32_t taskId;
  TejZoviTaskParam param;
};

// Registration record of a package download, a copy from USB storage or from the disc,
// and a progressive-install host. Texts are NUL-terminated and owned by the caller.
struct TejZoviDownloadParam {
  int32_t userId;           // -1 (no user) is refused
  int32_t entitlementType;  // not read
  const char* id;           // content id
  const char* contentUrl;   // "http://", "https://" or a path below "/mnt/"; else the store is asked
  const char* contentName;
  const char* iconPath;
  const char* skuId;        // not read
  uint32_t option;          // register_option: kHidden, kScenarioId, kPackageFlag, kNoCdnQuery
  const char* trovexScenarioId;
};

// One downloadable file of a patch or a system update.
using TejZoviDownloadItemParam = TejZoviDownloadXubItem;

// Registration record of a patch download.
struct TejZoviDownloadPatchParam {
  uint32_t subType;     // not read
  uint32_t sourceType;  // not read: a patch is always a network download
  uint64_t totalSize;   // not read
  const char* iconPath;
  const char* title;
  const TejZoviDownloadItemParam* items;
  uint32_t itemCount;
  uint32_t option;  // register_option: kHidden, kAdmission, kNoCdnQuery
  char currentVersion[6];
  char targetVersion[6];
  uint32_t fileType;  // 0 or 1 allow exactly one item
  const char* contentId;
};

// One row of the progressive-install task list: the task id and its title id, always
// NUL-terminated (a title id has nine characters).
struct TejZoviTrovexQueryTaskResult {
  int32_t taskId;
  char titleId[10];
};

// Bytes of the given chunks transferred so far and in total.
struct TejTrovexProgress {
  uint64_t progressSize;
  uint64_t totalSize;
};

namespace yra {

namespace unregister_type {
inline constexpr uint32_t kAll = 0;
inline constexpr uint32_t kDownloadsOfTitle = 1;
inline constexpr uint32_t kUploadsOfUser = 2;
inline constexpr uint32_t kTrovexOfTitle = 3;
}  // namespace unregister_type

// The sort orders and filters of the paged task queries.
inline constexpr TejZoviTaskSortOrder kSortAscending = 0;
inline constexpr TejZoviTaskSortOrder kSortDescending = 1;
inline constexpr TejZoviTaskFilter kFilterAll = 0;
inline constexpr TejZoviTaskFilter kFilterVisible = 1;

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

  // The process-wide engine lock "TejBgdlRMutexUpdate" (g_engineLock); the workers require it.
  static YraEngineLock& engineLock() OXA_RETURN_CAPABILITY(g_engineLock) { return g_engineLock; }
  // The instance or null, without the lock.
  static YraTaskManager* getInstance();

  // ---- start-up, restore and shutdown ----
  // Constructs the manager and runs Initialize; 0x80990001 when one exists.
  static int32_t initialize(bool cleanStart);
  // Brings a restored download's stored progress back to what its temporary file holds
  // (0, or the failure that keeps the task from being restored). The transfer actions
  // install it (installTransferActions); without it the stored progress is taken as is.
  using StoredProgressClamp = int32_t (*)(int32_t taskId);
  static void setStoredProgressClamp(StoredProgressClamp clamp);
  static StoredProgressClamp storedProgressClamp();
  static bool is_initialized();
  static int32_t startup();
  // Stops both executors, deletes the manager and clears the instance.
  static void shutdown();
  static void abort_all_task();
  // Removes the engine's folder tree when no manager exists; true when it did.
  static bool clear();

  int32_t Initialize(bool cleanStart) OXA_REQUIRES(g_engineLock);
  int32_t Startup() OXA_REQUIRES(g_engineLock);
  int32_t Shutdown() OXA_REQUIRES(g_engineLock);
  int32_t AbortAllTask() OXA_REQUIRES(g_engineLock);

  // ---- listeners and events ----
  static int32_t register_listener(TejZoviTaskEventCallback callback, void* user);
  static int32_t unregister_listener(TejZoviTaskEventCallback callback, void* user);
  int32_t registListener(TejZoviTaskEventCallback callback, void* user) OXA_REQUIRES(g_engineLock);
  int32_t unregistListener(TejZoviTaskEventCallback callback, void* user) OXA_REQUIRES(g_engineLock);
  static int32_t notify_event(int32_t taskId, TejZoviNotifyEvent event, int32_t value);
  int32_t notifyEvent(int32_t taskId, TejZoviNotifyEvent event, int32_t value) OXA_REQUIRES(g_engineLock);
  void notifyListener(TejZoviTaskEventMsg message, int32_t taskId);
  void notifyListener(TejZoviTaskEventMsg message, int32_t taskId, TejZoviTaskParam word);
  static int32_t TaskEventCallback(TejZoviTaskEventMsg message, const TejZoviTaskEventParam* param, void* user);
  int32_t onTaskEvent(const TejZoviTaskEventParam& param);

  // ---- task words and lookups ----
  static int32_t get_task_param(int32_t taskId, TejZoviTaskParam& out);
  int32_t getTaskParam(int32_t taskId, TejZoviTaskParam& out) OXA_REQUIRES(g_engineLock);
  int32_t getParam(int32_t taskId, TejZoviTaskParam& out);
  // By id, without the engine lock and without the executors' locks.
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

  // ---- task control ----
  // Single starts give the task the next priority; a running task keeps running.
  static int32_t start_task(int32_t taskId);
  int32_t startTask(int32_t taskId) OXA_REQUIRES(g_engineLock);
  static int32_t start_download_task(int32_t taskId);
  int32_t startDownloadTask(int32_t taskId) OXA_REQUIRES(g_engineLock);
  static int32_t start_upload_task(int32_t taskId);
  int32_t startUploadTask(int32_t taskId) OXA_REQUIRES(g_engineLock);
  static int32_t start_all_task();
  int32_t startAllTask() OXA_REQUIRES(g_engineLock);
  static int32_t start_all_download_task();
  int32_t startAllDownloadTask() OXA_REQUIRES(g_engineLock);
  static int32_t start_all_upload_task();
  int32_t startAllUploadTask() OXA_REQUIRES(g_engineLock);
  static int32_t stop_task(int32_t taskId);
  int32_t stopTask(int32_t taskId) OXA_REQUIRES(g_engineLock);
  static int32_t stop_download_task(int32_t taskId);
  int32_t stopDownloadTask(int32_t taskId) OXA_REQUIRES(g_engineLock);
  static int32_t stop_upload_task(int32_t taskId);
  int32_t stopUploadTask(int32_t taskId) OXA_REQUIRES(g_engineLock);
  static int32_t stop_all_task();
  int32_t stopAllTask() OXA_REQUIRES(g_engineLock);
  static int32_t stop_all_download_task();
  int32_t stopAllDownloadTask() OXA_REQUIRES(g_engineLock);
  static int32_t stop_all_upload_task();
  int32_t stopAllUploadTask() OXA_REQUIRES(g_engineLock);
  // Removals: the matching tasks leave their queues, are cancelled and waited for, their
  // folders are flagged for deletion and the objects destroyed. The wrappers take the
  // tasks out under the engine lock and run the waits after releasing it, so a task
  // whose worker needs the engine never holds up the removal.
  static int32_t unregister_task(int32_t taskId);
  int32_t unregisterTask(int32_t taskId) OXA_REQUIRES(g_engineLock);
  static int32_t unregister_download_task(int32_t taskId);
  int32_t unregisterDownloadTask(int32_t taskId) OXA_REQUIRES(g_engineLock);
  static int32_t unregister_upload_task(int32_t taskId);
  int32_t unregisterUploadTask(int32_t taskId) OXA_REQUIRES(g_engineLock);
  static int32_t unregister_all_download_task();
  int32_t unregisterAllDownloadTask(const char* titleId) OXA_REQUIRES(g_engineLock);
  static int32_t unregister_all_upload_task(int32_t userId);
  int32_t unregisterAllUploadTask(int32_t userId) OXA_REQUIRES(g_engineLock);
  int32_t unregisterAllTrovexTask(const char* titleId) OXA_REQUIRES(g_engineLock);
  int32_t unregisterAllTask() OXA_REQUIRES(g_engineLock);
  static int32_t unregister_all_task(const TejZoviUnregisterParam* param);
  int32_t unregisterAllTask(const TejZoviUnregisterParam* param) OXA_REQUIRES(g_engineLock);
  void killTask(YraTask& task);
  static int32_t deleteTask(int32_t taskId);

  // ---- queries and information (read only; the fetch pin aside) ----
  static int32_t get_progress(int32_t taskId, TejZoviTaskProgress& out);
  static int32_t get_upload_progress(int32_t taskId, TejZoviTaskProgress& out) { return get_progress(taskId, out); }
  static int32_t get_install_progress(int32_t taskId, TejZoviTaskProgress& out) { return get_progress(taskId, out); }
  int32_t getProgress(int32_t taskId, TejZoviTaskProgress& out) const OXA_REQUIRES(g_engineLock);
  // The game, add-on or automatic download of the content id; 0x80990019 when none.
  static int32_t get_progress_by_content_id(const char* contentId, TejZoviTaskProgress& out);
  int32_t getDownloadProgress(const char* contentId, TejZoviTaskProgress& out) const OXA_REQUIRES(g_engineLock);
  static int32_t get_download_info(int32_t taskId, TejZoviDownloadTaskInfo& out);
  int32_t getTaskInfo(int32_t taskId, TejZoviDownloadTaskInfo& out) const OXA_REQUIRES(g_engineLock);
  static int32_t get_upload_info(int32_t taskId, TejZoviUploadTaskInfo& out);
  int32_t getTaskUploadInfo(int32_t taskId, TejZoviUploadTaskInfo& out) const OXA_REQUIRES(g_engineLock);
  static int32_t get_user_id(int32_t taskId, int32_t& userId);
  // The member forms of the user id and of the integer values take no engine lock: the
  // transfer history asks them inside a task event.
  int32_t getUserId(int32_t taskId, int32_t& userId) const;
  static int32_t get_task_info_value_int(int32_t taskId, TejZoviTaskInfoValueId valueId, long long& value,
                                         uint32_t index);
  int32_t getTaskInfoValueInt(int32_t taskId, TejZoviTaskInfoValueId valueId, long long& value, uint32_t index) const;
  static int32_t get_task_info_value_string(int32_t taskId, TejZoviTaskInfoValueId valueId, yrastring& value,
                                            uint32_t index);
  int32_t getTaskInfoValueString(int32_t taskId, TejZoviTaskInfoValueId valueId, yrastring& value, uint32_t index) const
      OXA_REQUIRES(g_engineLock);
  // Pages of the download executor's tasks (download queue, then progressive-install
  // queue); rows must hold count entries. The offset counts matching tasks.
  static int32_t query_download_task(uint32_t offset, uint32_t count, TejZoviQueryTaskResult* rows,
                                     uint32_t& written, TejZoviTaskSubType subType, TejZoviTaskSortOrder order,
                                     TejZoviTaskFilter filter);
  int32_t downloadQueryTask(uint32_t offset, uint32_t count, TejZoviQueryTaskResult* rows, uint32_t& written,
                            TejZoviTaskSubType subType, TejZoviTaskSortOrder order, TejZoviTaskFilter filter) const
      OXA_REQUIRES(g_engineLock);
  // The download of exactly this subtype and content id.
  static int32_t query_download_task(const char* contentId, TejZoviTaskSubType subType, int32_t& taskId);
  int32_t downloadQueryTask(const char* contentId, TejZoviTaskSubType subType, int32_t& taskId) const
      OXA_REQUIRES(g_engineLock);
  static int32_t query_upload_task(uint32_t offset, uint32_t count, TejZoviQueryTaskResult* rows, uint32_t& written,
                                   TejZoviTaskSubType subType, TejZoviTaskSortOrder order, TejZoviTaskFilter filter);
  int32_t uploadQueryTask(uint32_t offset, uint32_t count, TejZoviQueryTaskResult* rows, uint32_t& written,
                          TejZoviTaskSubType subType, TejZoviTaskSortOrder order, TejZoviTaskFilter filter) const;
  // Tasks in state 2 (running).
  static int32_t get_active_task_count(int32_t& count);
  int32_t getActiveTaskCount(int32_t& count) const OXA_REQUIRES(g_engineLock);
  // Tasks that keep the console busy in standby.
  static int32_t get_task_count_in_standby_mode(uint32_t& count);
  int32_t getTaskCountInStandbyMode(uint32_t& count) const OXA_REQUIRES(g_engineLock);
  // Pins a task so that no worker starts it (pins nest), and releases one pin.
  static int32_t task_fetch_lock(int32_t taskId);
  int32_t taskFetchLock(int32_t taskId) OXA_REQUIRES(g_engineLock);
  static int32_t task_fetch_unlock(int32_t taskId);
  int32_t taskFetchUnlock(int32_t taskId) OXA_REQUIRES(g_engineLock);

  // ---- registration ----
  // Each creates a persistent task through the factory and queues it; taskId gets the
  // new task's id on success only.
  static int32_t register_download_pkg(const TejZoviDownloadParam& param, int32_t& taskId);
  int32_t registerDownloadPkg(const TejZoviDownloadParam& param, int32_t& taskId) OXA_REQUIRES(g_engineLock);
  static int32_t register_download_game_ac(const TejZoviDownloadParam& param, int32_t& taskId);
  int32_t registerDownloadGameAc(const TejZoviDownloadParam& param, int32_t& taskId) OXA_REQUIRES(g_engineLock);
  static int32_t register_download_game_patch(const TejZoviDownloadPatchParam& param, int32_t& taskId);
  int32_t registerDownloadGamePatch(const TejZoviDownloadPatchParam& param, int32_t& taskId) OXA_REQUIRES(g_engineLock);
  static int32_t register_trovex_host(const TejZoviDownloadParam& param, int32_t& taskId);
  int32_t registerTrovexHost(const TejZoviDownloadParam& param, int32_t& taskId) OXA_REQUIRES(g_engineLock);
  // The copy source must be a normalised path below "/mnt/usb/".
  static int32_t register_copy_pkg_from_storage(const TejZoviDownloadParam& param, int32_t& taskId);
  int32_t registerCopyPkgFromStorage(const TejZoviDownloadParam& param, int32_t& taskId) OXA_REQUIRES(g_engineLock);
  // On 0x80990015 taskId holds the title's existing progressive-install task.
  static int32_t register_copy_pkg_from_disc(const TejZoviDownloadParam& param, int32_t& taskId);
  int32_t registerCopyPkgFromDisc(const TejZoviDownloadParam& param, int32_t& taskId) OXA_REQUIRES(g_engineLock);
  static int32_t register_xub(const TejZoviDownloadXubParam& param, int32_t& taskId);
  int32_t registerXub(const TejZoviDownloadXubParam& param, int32_t& taskId) OXA_REQUIRES(g_engineLock);
  // Not supported: 0x80990006.
  static int32_t register_media_content(const TejZoviDownloadMediaContentParam& param, int32_t& taskId);
  int32_t registerMediaContent(const TejZoviDownloadMediaContentParam& param, int32_t& taskId);
  static int32_t register_upload(const TejZoviUploadParam& param, int32_t& taskId);
  int32_t registerUpload(const TejZoviUploadParam& param, int32_t& taskId) OXA_REQUIRES(g_engineLock);
  // The recovery of an applied patch is not available here: 0x80990006.
  static int32_t remove_applied_patch(const char* titleId);
  int32_t removeAppliedPatch(const char* titleId) OXA_REQUIRES(g_engineLock);
  // The one-slot prohibition of a content id's package registration.
  static int32_t prohibit_register_task(const char* contentId);
  int32_t prohibitRegisterTask(const char* contentId) OXA_REQUIRES(g_engineLock);
  static int32_t permit_register_task(const char* contentId);
  int32_t permitRegisterTask(const char* contentId) OXA_REQUIRES(g_engineLock);
  bool isProhibitedRegisterTask(const char* contentId);

  // ---- progressive-install operations ----
  // By task id: 0x80b20009 when no progressive-install task has the id; results of the
  // task are mapped into the progressive-install family.
  static int32_t trovex_close(int32_t taskId);
  int32_t troVexClose(int32_t taskId) OXA_REQUIRES(g_engineLock);
  static int32_t trovex_get_locus(int32_t taskId, const YraTrovexChunkIdList& ids, YraTrovexLocusList& out);
  int32_t troVexGetLocus(int32_t taskId, const YraTrovexChunkIdList& ids, YraTrovexLocusList& out)
      OXA_REQUIRES(g_engineLock);
  static int32_t trovex_set_todo_list(int32_t taskId, const YraTrovexToDoList& list);
  int32_t troVexSetToDoList(int32_t taskId, const YraTrovexToDoList& list) OXA_REQUIRES(g_engineLock);
  static int32_t trovex_get_todo_list(int32_t taskId, YraTrovexToDoList& out, uint32_t max);
  int32_t troVexGetToDoList(int32_t taskId, YraTrovexToDoList& out, uint32_t max) OXA_REQUIRES(g_engineLock);
  static int32_t trovex_prefetch(int32_t taskId, const YraTrovexChunkIdList& ids, int8_t locus);
  int32_t troVexPrefetch(int32_t taskId, const YraTrovexChunkIdList& ids, int8_t locus) OXA_REQUIRES(g_engineLock);
  static int32_t trovex_get_eta(int32_t taskId, const YraTrovexChunkIdList& ids, int64_t& seconds);
  int32_t troVexGetEta(int32_t taskId, const YraTrovexChunkIdList& ids, int64_t& seconds) OXA_REQUIRES(g_engineLock);
  static int32_t trovex_set_install_speed(int32_t taskId, int speed);
  int32_t troVexSetInstallSpeed(int32_t taskId, int speed) OXA_REQUIRES(g_engineLock);
  static int32_t trovex_get_install_speed(int32_t taskId, int& out);
  int32_t troVexGetInstallSpeed(int32_t taskId, int& out) OXA_REQUIRES(g_engineLock);
  static int32_t trovex_set_language_mask(int32_t taskId, uint64_t mask);
  int32_t troVexSetLanguageMask(int32_t taskId, uint64_t mask) OXA_REQUIRES(g_engineLock);
  static int32_t trovex_get_language_mask(int32_t taskId, uint64_t& out);
  int32_t troVexGetLanguageMask(int32_t taskId, uint64_t& out) OXA_REQUIRES(g_engineLock);
  static int32_t trovex_request_next_chunk(int32_t taskId, const void* reserved);
  int32_t troVexRequestNextChunk(int32_t taskId, const void* reserved) OXA_REQUIRES(g_engineLock);
  static int32_t trovex_snapshot(int32_t taskId, const char* fileName);
  int32_t troVexSnapshot(int32_t taskId, const char* fileName) OXA_REQUIRES(g_engineLock);
  static int32_t trovex_get_progress(int32_t taskId, const YraTrovexChunkIdList& ids, TejTrovexProgress& out);
  int32_t troVexGetProgress(int32_t taskId, const YraTrovexChunkIdList& ids, TejTrovexProgress& out)
      OXA_REQUIRES(g_engineLock);
  int32_t troVexGetTotalSize(int32_t taskId, const YraTrovexChunkIdList& ids, uint64_t& out) OXA_REQUIRES(g_engineLock);
  int32_t troVexGetTransferredSize(int32_t taskId, const YraTrovexChunkIdList& ids, uint64_t& out)
      OXA_REQUIRES(g_engineLock);
  // By title id.
  static int32_t trovex_find_task(const char* titleId, int32_t& taskId);
  // Takes no engine lock and needs none (the executor's lock guards the search): the patch
  // action asks it from its worker thread.
  int32_t findTrovexTaskId(const char* titleId, int32_t& taskId) const;
  static int32_t trovex_request_next_chunk_by_host(const char* titleId, uint32_t count, uint32_t& taken);
  int32_t troVexRequestNextChunks(const char* titleId, uint32_t count, uint32_t& taken) OXA_REQUIRES(g_engineLock);
  static int32_t trovex_snapshot_by_host(const char* titleId, const char* path);
  int32_t troVexCreateSnapshot(const char* titleId, const char* path) OXA_REQUIRES(g_engineLock);
  // Offline snapshot from what the title's task stored; the live state is not touched.
  static int32_t trovex_snapshot(const char* titleId, const char* fileName);
  int32_t troVexSnapshot(const char* titleId, const char* fileName) OXA_REQUIRES(g_engineLock);
  int32_t troVexRevertToInitialState(const char* titleId, const char* scenario) OXA_REQUIRES(g_engineLock);
  int32_t troVexRevertToFullState(const char* titleId, const char* scenario, uint64_t mask) OXA_REQUIRES(g_engineLock);
  int32_t troVexRevertToSnapshot(const char* titleId, const char* fileName) OXA_REQUIRES(g_engineLock);
  int32_t troVexSuspend(const char* titleId) OXA_REQUIRES(g_engineLock);
  int32_t troVexResume(const char* titleId) OXA_REQUIRES(g_engineLock);
  int32_t troVexIsSuspended(const char* titleId, bool& suspended) OXA_REQUIRES(g_engineLock);
  // Others.
  static int32_t trovex_open(int32_t& taskId, const void* ignored);
  int32_t troVexOpen(int32_t& taskId, const char* contentId) OXA_REQUIRES(g_engineLock);
  static int32_t trovex_setup_chunk_info(const char* first, const char* second);
  int32_t troVexSetupChunkInfo(const char* first, const char* second) OXA_REQUIRES(g_engineLock);
  static int32_t trovex_query_task(uint32_t capacity, TejZoviTrovexQueryTaskResult* rows, uint32_t& count);
  int32_t trovexQueryTask(uint32_t capacity, TejZoviTrovexQueryTaskResult* rows, uint32_t& count) const
      OXA_REQUIRES(g_engineLock);
  // Full when every worker of the download executor runs a task.
  static int32_t is_full_bgdl_queue();
  bool isFullBgdlQueue() const OXA_REQUIRES(g_engineLock);
  // Internal operations; the caller holds the engine lock.
  bool findTrovexTask(int32_t taskId, YraTaskTrovex*& out) const OXA_REQUIRES(g_engineLock);
  bool findTrovexTask(const char* contentId, YraTaskTrovex*& out) const OXA_REQUIRES(g_engineLock);
  int32_t findDebuggerTrovexTaskId(const char* titleId, int32_t& taskId) const OXA_REQUIRES(g_engineLock);
  int32_t allowCancelTrovexTask(const char* titleId) OXA_REQUIRES(g_engineLock);
  int32_t getTrovexProgress(const char* contentId, TejZoviTaskProgress& out) const OXA_REQUIRES(g_engineLock);
  void updateTrovexLanguageMask(const int32_t& taskId) OXA_REQUIRES(g_engineLock);
  // Gives the task the next priority and starts it; when it was not running, waits
  // (bounded) until a worker has taken it.
  int32_t startTrovexTask(int32_t taskId, bool prohibitCancel) OXA_REQUIRES(g_engineLock);
  // Takes no engine lock and needs none (the factory and the dispatcher have their own):
  // the game-package action calls it from its worker thread.
  int32_t createTrovexTask(int32_t downloadTaskId);
  int32_t stopBdCopy(const char* titleId) OXA_REQUIRES(g_engineLock);

  // ---- JSON command interface ----
  // Runs one command under the engine lock; 0x80990002 and no reply text without an
  // instance. Tasks the command removes are taken out of their queues under the lock
  // and cancelled and waited for once it is released, as the removal wrappers do.
  static int32_t register_json(TejZoviApiId id, const tej::Json::String& request, tej::Json::String& reply);
  // The same on this manager; the caller holds the engine lock.
  int32_t registerJson(TejZoviApiId id, const tej::Json::String& request, tej::Json::String& reply)
      OXA_REQUIRES(g_engineLock);
  // ---- game, disc and system notifications ----
  // Each wrapper runs its worker under the engine lock; the workers answer 0x80990004
  // for a title id that is not nine characters long and for an unknown boot type.
  // A disc of the title was inserted: its disc copy is prepared and started, and the
  // title's progressive-install task started. 0x80990019 without such a task.
  static int32_t notify_game_disc_inserted(const char* titleId);
  int32_t notifyGameDiscInserted(const char* titleId) OXA_REQUIRES(g_engineLock);
  // The disc was ejected: the title's disc copy and task stop (stopBdCopy's answer).
  static int32_t notify_game_disc_ejected(const char* titleId);
  int32_t notifyGameDiscEjected(const char* titleId) OXA_REQUIRES(g_engineLock);
  static int32_t notify_game_start_boot(const char* titleId, TejZoviGameBootType bootType);
  int32_t notifyGameStartBoot(const char* titleId, TejZoviGameBootType bootType) OXA_REQUIRES(g_engineLock);
  static int32_t notify_game_stop_boot(const char* titleId, TejZoviGameBootType bootType);
  int32_t notifyGameStopBoot(const char* titleId, TejZoviGameBootType bootType) OXA_REQUIRES(g_engineLock);
  // The wrapper first adds the title to the running-application list, outside the
  // engine lock (a null title id: 0x80990004, nothing added). The title's task starts
  // with cancel forbidden and its add-on downloads get the current top priority.
  static int32_t notify_game_will_start(const char* titleId, TejZoviGameBootType bootType);
  int32_t notifyGameWillStart(const char* titleId, TejZoviGameBootType bootType) OXA_REQUIRES(g_engineLock);
  // The wrapper first removes the title from the running-application list, outside the
  // engine lock. The title's task may be cancelled again.
  static int32_t notify_game_stopped(const char* titleId, TejZoviGameBootType bootType);
  int32_t notifyGameStopped(const char* titleId, TejZoviGameBootType bootType) OXA_REQUIRES(g_engineLock);
  static int32_t notify_game_will_resume(const char* titleId, TejZoviGameBootType bootType);
  int32_t notifyGameWillResume(const char* titleId, TejZoviGameBootType bootType) OXA_REQUIRES(g_engineLock);
  static int32_t notify_game_suspended(const char* titleId, TejZoviGameBootType bootType);
  int32_t notifyGameSuspended(const char* titleId, TejZoviGameBootType bootType) OXA_REQUIRES(g_engineLock);
  // The title's disc copy is aborted; 0 whatever the abort answers.
  static int32_t notify_game_will_delete(const char* titleId);
  int32_t notifyGameWillDelete(const char* titleId) OXA_REQUIRES(g_engineLock);
  // Sets the system-ready flag under the engine lock, with or without a manager; 0.
  static int32_t notify_system_ready();
  int32_t notifySystemReady() OXA_REQUIRES(g_engineLock);

  YraTaskFactory& factory() { return factory_; }
  YraTaskEventBroadcaster& broadcaster() { return broadcaster_; }
  YraTaskDownloadExecutor& downloadExecutor() { return downloadExecutor_; }
  YraTaskUploadExecutor& uploadExecutor() { return uploadExecutor_; }
  YraTaskDispatcher& dispatcher() { return dispatcher_; }
  kiv::thread::RMutex& prohibitLock() { return prohibitLock_; }
  yrastring& prohibitedContentId() { return prohibitedContentId_; }

 private:
  // Runs worker on the instance under the engine lock; result::kNotInitialized without one.
  // The worker is a lambda that says it requires the lock:
  //   locked([&](YraTaskManager& m) OXA_REQUIRES(g_engineLock) { return m.startTask(id); })
  template <class Fn>
  static int32_t locked(Fn&& worker) {
    YraEngineLockGuard guard(g_engineLock);
    if (m_instance == nullptr) return result::kNotInitialized;
    return worker(*m_instance);
  }

  void insertedTask(const YraTask& task) override;
  void willDeleteTask(const YraTask& task) override;
  void deletedTask(const YraTask& task) override;
  void pushedOutTask(YraTask& task) override;

  // One stored task: read, checked, rebuilt, corrected and queued, or skipped with a log
  // line that names the folder and why.
  void restoreEntry(const kiv::DirEnt& entry);
  // restoreEntry's work: false with the reason in why when the folder is left out.
  bool restoreFolder(const kiv::DirEnt& entry, char* why, size_t size);
  // Takes every task out of the queues (no events) and destroys it.
  void releaseAllTasks();
  YraTaskQueue* queueOf(const YraTask& task);
  int32_t startSingle(YraTaskPooledExecutor& executor, int32_t taskId);
  // Takes the tasks a removal matches out of their queues (download side first).
  int32_t takeOut(const TejZoviUnregisterParam* param, int32_t taskId, int side, YraTaskList& out)
      OXA_REQUIRES(g_engineLock);
  void killAll(YraTaskList& tasks);
  // The worker form of a removal: everything under the caller's lock.
  int32_t removeLocked(const TejZoviUnregisterParam* param, int32_t taskId, int side) OXA_REQUIRES(g_engineLock);
  // The wrapper form of a removal: take out under the lock, kill after it.
  static int32_t removeUnlocked(const TejZoviUnregisterParam* param, int32_t taskId, int side);

  // Queues a task the factory made: on a refusal its folder is flagged for deletion and
  // the object released.
  int32_t dispatchNew(YraTask* task, int32_t& taskId) OXA_REQUIRES(g_engineLock);
  // The task of a title by title id (trovex_kind::kAny: any kind).
  bool findTrovexByTitle(const char* titleId, int32_t kind, YraTask*& out) const;
  void waitTaken(const YraTask& task);
  // Writes key 411 of the title's task and tells the task.
  int32_t setSuspended(const char* titleId, bool suspended) OXA_REQUIRES(g_engineLock);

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
  // While register_json runs a command: where removals put the tasks they take out, to
  // be killed after the engine lock is released.
  YraTaskList* deferredKills_ OXA_GUARDED_BY(g_engineLock) = nullptr;
  // The queued tasks by id, kept by the queues' listener calls. Lookups by id take only
  // this lock, which is never held while anything else is called: they are safe inside a
  // task event, where the broadcaster's lock is held and the executors' locks are not.
  mutable kiv::thread::Mutex indexMutex_;
  yramap<int32_t, YraTask*> index_;
  void indexTask(const YraTask& task, bool queued);
  // Signalled on every task state change: the start of a progressive-install task waits
  // on it until a worker has taken it.
  kiv::thread::Mutex stateMutex_;
  kiv::thread::Cond stateChanged_;

  static YraTaskManager* m_instance;
};

}  // namespace yra
