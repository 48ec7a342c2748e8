// What the check side of the update service needs of the update task manager: the
// description of one download to create, and the few manager operations the service
// core and the task dispatcher call. The task manager implements TaskManagerPort; tests
// put a fake in its place.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "yra/yra_task.h"

namespace tej::Updater::Update {

// Requesters that make a kind-5 system check answer "offered" without a fetch.
inline constexpr int32_t kRequesterDoUpdate = 3;
inline constexpr int32_t kRequesterExternal = 4;

// One file of a download.
struct DownloadItemSpec {
  std::string url;        // http(s) address, or a path under /mnt/disc or /mnt/usb
  std::string localPath;  // "/update/ZUKUPDATE.XUB" and the like; empty for patch packages
  uint64_t size = 0;
  uint32_t version = 0;
  uint32_t value2 = 0;    // the item's second value; 0 from every producer here
};

// One download: a system-update package (subtype kSubXub) or a title patch (kSubGamePatch).
struct DownloadTaskSpec {
  int32_t subtype = 0;
  std::string title;    // package label, or the title's name for a patch
  std::string iconUrl;  // empty for system-update packages
  std::string titleId;
  std::string contentId;
  std::string currentPatchVersion;   // XX.YY, patches only
  std::string downloadPatchVersion;  // XX.YY, patches only
  bool forced = false;               // the force level makes the system update mandatory
  std::vector<DownloadItemSpec> items;
};

class TaskManagerPort {
 public:
  virtual ~TaskManagerPort() = default;
  // Set up with the default work directory (null).
  virtual int32_t Initialize(const char* workdir) = 0;
  virtual int32_t Finalize() = 0;
  // The current task id, -1 when none.
  virtual int32_t GetCurrentTask(int32_t* id) = 0;
  // The requester of a listed task.
  virtual int32_t GetTaskRequester(int32_t id, int32_t* requester) = 0;
  // Creates and starts a download; for subtype 5 and 8 this hands the download to the
  // main processor (the id may be left untouched).
  virtual int32_t CreateAndStartTask(int32_t* id, const DownloadTaskSpec& spec) = 0;
};

}  // namespace tej::Updater::Update
