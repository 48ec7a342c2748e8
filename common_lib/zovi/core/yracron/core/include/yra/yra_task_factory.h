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
  int32_t option;  // bit 1 hidden, bit 3 admission flag
};

struct TejZoviUploadItem {
  const char* path;
  uint64_t size;  // 0: the file's size
};

struct TejZoviUploadParam {
  uint32_t subType;      // 1 and 3 media, 10 save data, 11 crash report
  TejZoviUploadServiceType serviceType;
  uint64_t totalSize;    // 0: sum of the item sizes
  const char* iconPath;
  const char* title;
  const TejZoviUploadItem* items;
  uint32_t itemCount;    // must be 1
  int32_t userId;
  const char* metadataPath;
  const char* mimeType;
  int32_t option;        // bit 0 key 115, bit 1 hidden, bit 5 copy crash reports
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
  TejZoviTaskSubType subType = 6;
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
