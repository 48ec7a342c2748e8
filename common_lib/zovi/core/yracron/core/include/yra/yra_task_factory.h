// The task factory: allocates task ids by creating task folders, writes a task's whole
// registration in one store transaction, rebuilds task objects from their stores (also
// at engine start) and flags folders as deleted. Also the registration inputs and the
// task manager's path helpers the factory uses.
#pragma once

#include <cstdint>

#include "kiv/thread/mutex.h"
#include "yra/yra_act.h"
#include "yra/yra_param.h"
#include "yra/yra_task.h"
#include "yra/yra_task_path.h"

using TejZoviDownloadSourceType = uint32_t;
using TejZoviTaskSubType = uint32_t;

namespace yra::register_option {
// The bits of the option word of the registration records.
inline constexpr uint32_t kUploadOption0 = 1u << 0;    // upload: key 115
inline constexpr uint32_t kHidden = 1u << 1;           // the task is hidden (key 120)
inline constexpr uint32_t kScenarioId = 1u << 2;       // package download: the scenario id is given
inline constexpr uint32_t kAdmission = 1u << 3;        // patch and system update: the admission flag (key 129)
inline constexpr uint32_t kPackageFlag = 1u << 4;      // package download: key 131
inline constexpr uint32_t kCopyCrashReport = 1u << 5;  // crash report upload: copied, never moved
inline constexpr uint32_t kNoCdnQuery = 1u << 16;      // package and patch download: no delivery query
// 1 when the option word has the bit, else 0.
constexpr uint32_t bit(uint32_t option, uint32_t mask) { return (option & mask) != 0 ? 1u : 0u; }
}  // namespace yra::register_option

struct TejZoviDownloadXubItem {
  const char* source;
  const char* savePath;
  uint64_t size;
  uint32_t version;
  uint32_t sdkVersion;
};

struct TejZoviDownloadXubParam {
  uint32_t subType;
  uint32_t sourceType;
  uint64_t totalSize;
  const char* iconPath;
  const char* title;
  const TejZoviDownloadXubItem* items;
  uint32_t itemCount;
  int32_t option;  // register_option: kHidden, kAdmission
};

struct TejZoviUploadItem {
  const char* path;
  uint64_t size;  // 0: the file's size
};

struct TejZoviUploadParam {
  uint32_t subType;  // kSubMediaAlbum, kSubMediaPlain, kSubSavedata or kSubCrashReport
  TejZoviUploadServiceType serviceType;
  uint64_t totalSize;    // 0: sum of the item sizes
  const char* iconPath;
  const char* title;
  const TejZoviUploadItem* items;
  uint32_t itemCount;    // must be 1
  int32_t userId;
  const char* metadataPath;
  const char* mimeType;
  int32_t option;  // register_option: kUploadOption0, kHidden, kCopyCrashReport
};

struct TejZoviDownloadMediaContentParam {
  const char* contentUrl;
  const char* text200;
  const char* text201;
  const char* text209;
  const char* required;
};

namespace yra {

struct YraTaskContextPkg {
  YraTaskContentId contentId;
  int32_t userId = 0;
  yrastring contentUrl;
  yrastring title;
  yrastring iconPath;
  TejZoviDownloadSourceType sourceType = 0;
  uint64_t registrationTick = 0;
  uint8_t hidden = 0;
  uint8_t scenario = 0;
  uint8_t packageFlag = 0;
  uint8_t noCdnQuery = 0;
  yrastring scenarioId;
  uint8_t autoDelete = 0;
  TejZoviTaskSubType subType = task_param::kSubGame;
};

struct YraTaskContextGameAc {
  YraTaskContentId contentId;
  int32_t userId = 0;
  yrastring contentUrl;
  yrastring title;
  yrastring iconPath;
  TejZoviDownloadSourceType sourceType = 0;
  uint64_t registrationTick = 0;
  uint8_t hidden = 0;
  uint8_t scenario = 0;
  uint8_t packageFlag = 0;
  uint8_t noCdnQuery = 0;
};

struct YraTaskContextGamePatch {
  YraTaskContentId contentId;
  yrastring title;
  yrastring iconPath;
  yrastring patchVersion;
  TejZoviDownloadSourceType sourceType = 0;
  yralist<yrastring> urls;
  uint8_t admission = 0;
  uint8_t hidden = 0;
  uint8_t scenario = 0;
  uint8_t packageFlag = 0;
  uint8_t noCdnQuery = 0;
};

struct YraTaskContextTrovex {
  int32_t sourceTaskId = -1;
  int32_t installKind = 0;
  YraTaskContentId contentId;
};

struct YraTaskContextTrovexBdCopy {
  YraTaskContentId contentId;
  uint64_t packageSize = 0;
  yrastring discPackagePath;
  yrastring destinationPackagePath;
  yrastring chunkBitmapPath;
  yrastring discCopyBitmapPath;
  yrastring furtherPath;
  YraByteVector loci;
  YraToDoList todo;
};

struct YraTaskContextTrovexWithEmuFs {};

class YraTaskFactory {
 public:
  static constexpr uint32_t kMaxAttempts = 1024;

  explicit YraTaskFactory(YraTaskEventBroadcaster& broadcaster);

  int32_t RestoreTask(int32_t taskId, YraTask*& out, bool raiseCounter);
  void ReassignTaskID();
  int32_t CreateNewTaskDownloadPkg(const YraTaskContextPkg& context, YraTask*& out);
  int32_t CreateNewTaskCopyPkg(const YraTaskContextPkg& context, YraTask*& out);
  int32_t CreateNewTaskDownloadGameAc(const YraTaskContextGameAc& context, YraTask*& out);
  int32_t CreateNewTaskDownloadGamePatch(const YraTaskContextGamePatch& context, YraTask*& out);
  int32_t CreateNewTaskDownloadXub(const TejZoviDownloadXubParam& param, YraTask*& out);
  int32_t CreateNewTaskDownloadMediaContent(const TejZoviDownloadMediaContentParam& param, YraTask*& out);
  int32_t CreateNewTaskTrovex(int32_t sourceTaskId, YraTask*& out);
  int32_t CreateNewTaskTrovexWithEmufs(const YraTaskContextTrovexWithEmuFs& context, YraTask*& out);
  int32_t CreateNewTaskTrovexBdCopy(const YraTaskContextTrovexBdCopy& context, YraTask*& out);
  int32_t CreateNewTaskUpload(const TejZoviUploadParam& param, YraTask*& out);

  static int32_t DeleteTaskFolder(int32_t taskId);
  // Removes every task folder that carries the "delete" flag, so that their ids can be
  // handed out again; the number removed, or a negative code. Called at engine start
  // before the scan.
  static int32_t RemoveDeletedTaskFolders();
  static int32_t CopyToWorkingFolder(const char* source, const char* destination);
  static int32_t MoveToWorkingFolder(const char* source, const char* destination);
  static int32_t toActualPath(TejZoviTaskSubType subType, const char* path, yrastring& out);

  // The delivery query of a game package for a user (the delivery service's); 0 or
  // negative. None installed: key 133 is left out.
  using PackageQuery = int32_t (*)(int32_t userId, yrastring& query);
  static void setPackageQuery(PackageQuery query);

  int32_t nextTaskId() const;

 private:
  int32_t assignNewTaskId(int32_t& out);
  // Builds the task just written under taskId; on failure its folder is flagged for
  // deletion.
  int32_t restoreNew(int32_t taskId, YraTask*& out);
  template <class Input>
  int32_t generateTaskInfo(const Input& input, int32_t& id);
  int32_t writeKeys(int32_t taskId, const YraTaskContextPkg& c, YraParamTransaction& t);
  int32_t writeKeys(int32_t taskId, const YraTaskContextGameAc& c, YraParamTransaction& t);
  int32_t writeKeys(int32_t taskId, const YraTaskContextGamePatch& c, YraParamTransaction& t);
  int32_t writeKeys(int32_t taskId, const TejZoviDownloadXubParam& p, YraParamTransaction& t);
  int32_t writeKeys(int32_t taskId, const TejZoviDownloadMediaContentParam& p, YraParamTransaction& t);
  int32_t writeKeys(int32_t taskId, const YraTaskContextTrovex& c, YraParamTransaction& t);
  int32_t writeKeys(int32_t taskId, const YraTaskContextTrovexBdCopy& c, YraParamTransaction& t);
  int32_t writeKeys(int32_t taskId, const TejZoviUploadParam& p, YraParamTransaction& t);

  YraTaskEventBroadcaster& broadcaster_;
  mutable kiv::thread::RMutex mutex_;
  int32_t next_ = 1;
};

}  // namespace yra
