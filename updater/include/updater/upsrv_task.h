// The task functions of the update service's flat interface and the core's side of them:
// create, start, destroy and report the update tasks of the task manager, hand out their
// progress, EULA and feature-list texts, claim or create a system-update download for
// DoUpdate, and answer the external-device update request. Nothing in this process calls
// them; they stay part of the interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/rtc.h"
#include "updater/update_task.h"

namespace tej::Updater::Update {
// Requesters written by the core's task operations.
inline constexpr int32_t kRequesterLocalPackage = 1;
}  // namespace tej::Updater::Update

struct TejUpsrvUpdateTaskMgrInfo {
  int32_t currentTaskId;  // -1 when none
  int32_t numOfTasks;
};

// Download types of the interface.
using TejUpsrvUpdateDownloadType = int32_t;
inline constexpr TejUpsrvUpdateDownloadType TEJ_UPSRV_DOWNLOAD_NETWORK = 0;
inline constexpr TejUpsrvUpdateDownloadType TEJ_UPSRV_DOWNLOAD_DISC = 1;
inline constexpr TejUpsrvUpdateDownloadType TEJ_UPSRV_DOWNLOAD_USB = 2;
// A task's state: its phase, 0 Created to 9 FatalError, one to one.
using TejUpsrvUpdateTaskState = int32_t;

struct TejUpsrvUpdateTaskInfo {
  int32_t taskId;
  TejUpsrvUpdateTaskState state;
  TejUpsrvUpdateDownloadType downloadType;  // TEJ_UPSRV_DOWNLOAD_*
  char versionLabel[11];
  uint8_t forced;
  uint8_t cancelled;
  char url[1025];  // the URL of the task's last download item
};

// A local system-update package.
struct TejUpsrvInternalXubInfo {
  uint64_t size;
  char url[1025];
  char label[11];
  uint32_t version;
};

int32_t tejUpsrvGetRebootFlagInt();
int32_t tejUpsrvIsBusyInt();
int32_t tejUpsrvUpdateCreateUpdateTaskInt(int32_t* id);
int32_t tejUpsrvUpdateStartUpdateTaskInt(int32_t id);
int32_t tejUpsrvUpdateDestroyUpdateTaskInt(int32_t id);
int32_t tejUpsrvUpdateGetUpdateTaskMgrInfoInt(TejUpsrvUpdateTaskMgrInfo* out);
int32_t tejUpsrvUpdateGetUpdateTaskInfoInt(int32_t id, TejUpsrvUpdateTaskInfo* out);
int32_t tejUpsrvUpdateGetDownloadProgressInt(int32_t id, int32_t state, TejUpsrvUpdateProgressParams* out);
int32_t tejUpsrvUpdateGetEulaDisplayInt(int32_t id, bool* out);
int32_t tejUpsrvUpdateSetEulaAcceptInt(int32_t id, bool accept);
int32_t tejUpsrvUpdateGetEulaStrLenInt(int32_t id, uint64_t* out);
int32_t tejUpsrvUpdateGetEulaStrInt(int32_t id, uint64_t length, char* buffer);
int32_t tejUpsrvUpdateGetFeatureListInt(int32_t id, uint32_t length, char* buffer);
int32_t tejUpsrvUpdateSetUpdateModeInt(int32_t id);
int32_t tejUpsrvUpdateDoUpdate(int32_t downloadType, uint32_t minimumVersion, int32_t* out);
int32_t tejUpsrvUpdateExternalDeviceUpdateCheckInt(uint32_t request, char* out);

namespace tej::Updater {

namespace Update {
class TaskManager;
}
struct CurrentTask;

// The core's task operations over a task manager (null when the core has none).
class UpsrvCoreTasks {
 public:
  explicit UpsrvCoreTasks(Update::TaskManager* manager) : manager_(manager) {}

  int32_t GetRebootFlag();
  int32_t IsBusy();
  int32_t CreateUpdateTask(int32_t* id);
  int32_t StartUpdateTask(int32_t id);
  int32_t DestroyUpdateTask(int32_t id);
  int32_t SetUpdateMode(int32_t id);
  int32_t GetUpdateTaskMgrInfo(TejUpsrvUpdateTaskMgrInfo* out);
  int32_t GetUpdateTaskInfo(int32_t id, TejUpsrvUpdateTaskInfo* out);
  int32_t GetDownloadProgress(int32_t id, int32_t state, TejUpsrvUpdateProgressParams* out);
  int32_t GetEulaDisplay(int32_t id, bool* out);
  int32_t SetEulaAccept(int32_t id, bool accept);
  int32_t GetEulaStrLen(int32_t id, uint64_t* out);
  int32_t GetEulaStr(int32_t id, uint64_t length, char* buffer);
  int32_t GetFeatureList(int32_t id, uint32_t length, char* buffer);
  int32_t DoUpdate(int32_t downloadType, uint32_t minimumVersion, int32_t* out);
  int32_t DoExternalDeviceUpdate(uint32_t request, char* out);
  // Creates and starts a system-update download from a local package record.
  int32_t doUpdate(const TejUpsrvInternalXubInfo* info, int32_t* id);

  // "/update/ZUKUPDATE.XUB" above version 0x930000, else "/update/TAVELUPDATE.XUB".
  static int32_t getLocalXubPath(uint32_t version, char* buffer, size_t size);
  // Maps a device path ("/usb", "/disc", "/host", "/hostapp", "/data") onto the file
  // system; 0x80182602 (and an empty out) for a null path or no matching prefix.
  static int32_t resolvePath(const char* path, std::string* out);
  static int32_t searchXub();
  static int32_t searchXub(const char* path);
  // An update from a package file: not supported here (0x80182615).
  static int32_t DoUpdate(const char* path, int32_t* out);
  static int32_t getXubInfo();
  static int32_t loadConfig() { return 0; }
  static int32_t saveConfig() { return 0; }

 private:
  // The current task's information when there is one; id -1 otherwise.
  int32_t currentTask(int32_t* id, CurrentTask* out);
  int32_t copyText(const std::string& text, uint64_t length, char* buffer);

  Update::TaskManager* manager_;
};

// Whether the flat interface holds a started core.
bool UpsrvStarted();
// The task manager of the running service, or null (not started, or no manager).
Update::TaskManager* UpsrvTaskManager();

}  // namespace tej::Updater
