// The update service's one gate to the transfer engine, and the decisions that precede a
// registration of a system-update package or a title patch.
//
// This process does not run update downloads: a registration boots the main processor
// with wake cause 8 and no payload, and the main system downloads. The queries go to the
// engine unchanged; the other operations answer 0 and do nothing.
#pragma once

#include <cstdint>
#include <string>

#include "updater/download_task.h"
#include "zovi/tej_zovi.h"

namespace tej::Updater::Update {

// Rows asked of the engine by every update task query.
inline constexpr uint32_t kQueryRows = 8;

class ZoviWrapper {
 public:
  // The boot request of the main processor (howto, wake cause); the service shell's
  // request function unless replaced.
  using BootRequest = int32_t (*)(int32_t howto, int32_t wakeCause);
  // Replaces the boot request (null restores the default); returns the previous one.
  static BootRequest SetBootRequest(BootRequest request);
  // Wakes with cause 8 asked for on the current local day (host clock); a repeat for the
  // same download on the same day is not sent again.
  static uint32_t WakesToday();
  // Forgets the wake record (tests, and a new service start).
  static void ResetWakes();

  virtual ~ZoviWrapper() = default;
  int32_t initialize();
  int32_t finalize();
  static int32_t Initialize();
  static int32_t Finalize();

  static int32_t RegisterEventCallback(TejZoviTaskEventCallback callback, void* user);
  static int32_t UnregisterEventCallback(TejZoviTaskEventCallback callback, void* user);
  // Both boot the main processor with wake cause 8 and no payload; the engine task id is
  // not written.
  static int32_t RegisterTask(const TejZoviDownloadXubParam* param, int32_t* zoviTaskId);
  static int32_t RegisterTask(const TejZoviDownloadPatchParam* param, int32_t* zoviTaskId);
  static int32_t UnregisterTask(int32_t zoviTaskId);
  static int32_t GetProgress(int32_t zoviTaskId, TejZoviTaskProgress* out);
  static int32_t QueryTask(uint32_t offset, uint32_t count, TejZoviTaskSubType subType, TejZoviTaskSortOrder order,
                           TejZoviTaskFilter filter, uint32_t* found, TejZoviQueryTaskResult* rows);
  static int32_t FindTaskByContentId(const char* contentId, TejZoviTaskSubType subType, int32_t* zoviTaskId);
  static int32_t GetTaskInfo(int32_t zoviTaskId, TejZoviDownloadTaskInfo* out);
  static int32_t GetTaskInfoValueInt(int32_t zoviTaskId, TejZoviTaskInfoValueId id, int64_t* out);
  static int32_t GetTaskInfoValueString(int32_t zoviTaskId, TejZoviTaskInfoValueId id, char* buffer, uint32_t size,
                                        uint32_t* length);
  static int32_t GetTaskInfoValueIntIndex(int32_t zoviTaskId, uint32_t index, TejZoviTaskInfoValueId id,
                                          int64_t* out);
  static int32_t GetTaskInfoValueStringIndex(int32_t zoviTaskId, uint32_t index, TejZoviTaskInfoValueId id,
                                             char* buffer, uint32_t size, uint32_t* length);
  static int32_t NotifyEvent(TejZoviNotifyEvent event, int32_t zoviTaskId, int32_t value);
  static void Print(const TejZoviDownloadXubParam&) {}
  static void Print(const TejZoviDownloadPatchParam&) {}
  static void print(const TejZoviDownloadItemParam&, uint32_t) {}

  static bool IsInitialized();

 private:
  static int32_t wake(const char* kind, const std::string& key, const char* title, uint32_t version);

  bool initialized_ = false;
  static ZoviWrapper s_instance;
};

class XubDownloadUtil {
 public:
  // Out receives the first engine system-update task or -1.
  static int32_t FindTask(const TejZoviDownloadXubParam* param, int32_t* zoviTaskId);
  // The parameter's first item is newer than item 0 of the engine task (an unreadable
  // engine version counts as newer).
  static bool IsNewer(const TejZoviDownloadXubParam& param, int32_t zoviTaskId);
  static int32_t CancelTask(int32_t zoviTaskId);
  static int32_t Download(const TejZoviDownloadXubParam* param, int32_t* zoviTaskId);
  static int32_t CreateTask(const DownloadTask& task);
  static int32_t getSdkVersion(int32_t zoviTaskId, uint32_t* out);
  static void print(const TejZoviDownloadXubParam&) {}
};

class PatchUtil {
 public:
  static int32_t CreateTask(const DownloadTask& task);
  static bool isNewerPatch(const TejZoviDownloadPatchParam& param, int32_t zoviTaskId);
  static int32_t findTask(const TejZoviDownloadPatchParam* param, int32_t* zoviTaskId);
  static int32_t cancelTask(int32_t zoviTaskId);
  static int32_t download(const TejZoviDownloadPatchParam* param, int32_t* zoviTaskId);
  // Digit fold of a version text of fewer than maxLength characters; 0x80182602 when the
  // text has no terminating zero within maxLength.
  static int32_t convertAppVersion(const char* text, uint32_t maxLength, uint32_t* out);
};

}  // namespace tej::Updater::Update
