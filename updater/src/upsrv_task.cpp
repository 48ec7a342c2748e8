// The task side of the update service core and its flat functions.
#include "updater/upsrv_task.h"

#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "updater/result.h"
#include "updater/task_manager.h"
#include "updater/upsrv.h"
#include "updater/upsrv_core.h"
#include "updater/upsrv_util.h"

namespace tej::Updater {

// Filled by currentTask() for DoUpdate. The info is meaningful only when the id returned beside it
// is not -1.
struct CurrentTask {
  Update::TaskInfo info;
};

namespace {

constexpr uint32_t kZukVersionFloor = 0x930000;
// Both limits leave out the terminator: GetUpdateTaskInfo writes a NUL at index 10 and at index
// 1024, so the interface's fields must hold at least 11 and 1025 bytes.
constexpr size_t kLabelChars = 10;
constexpr size_t kUrlChars = 1024;

// A bounded copy that fills the rest of the field with NULs, as strncpy does.
void boundedCopy(char* to, const char* from, size_t size) {
  // strnlen stops at size, so a source field without a terminator is not read past its end.
  // Copying "1.23" with size 10 gives n = 4 and six NULs, but a source of ten or more characters
  // gets no NUL at all, and the caller must add one.
  const size_t n = strnlen(from, size);
  std::memcpy(to, from, n);
  std::memset(to + n, 0, size - n);
}

// The interface's download type of a task source type; -1 for none.
int32_t downloadTypeOf(Update::TaskSrcType src) {
  // GetUpdateTaskInfo tests the answer for being negative, so the interface's own type values must
  // stay at zero or above.
  switch (src) {
    case Update::kSrcNetwork:
      return TEJ_UPSRV_DOWNLOAD_NETWORK;
    case Update::kSrcDisc:
      return TEJ_UPSRV_DOWNLOAD_DISC;
    case Update::kSrcUsb:
      return TEJ_UPSRV_DOWNLOAD_USB;
    default:
      return -1;
  }
}

// A network system-update task far enough on, not failed, with a version not below the
// minimum, may be claimed by DoUpdate.
bool claimable(const Update::TaskInfo& info, uint32_t minimumVersion, Update::TaskPhase lowestPhase) {
  // Phases are compared by number, so the enumerators must stay in order of progress. A fatal
  // error is ruled out by its own test, whatever its number, and a version equal to the minimum
  // passes.
  return info.fileType == Update::kFileTypeXub && info.srcType == Update::kSrcNetwork &&
         info.phase >= lowestPhase && info.phase != Update::kPhaseFatalError && info.sdkVersion >= minimumVersion;
}

}  // namespace

// The flag is a static member of the manager class; the pointer only tells whether a manager
// exists. Without one the answer is 0, as an error code here would read as a set flag.
int32_t UpsrvCoreTasks::GetRebootFlag() { return manager_ != nullptr ? Update::TaskManager::s_reboot_flag : 0; }

int32_t UpsrvCoreTasks::IsBusy() { return manager_ != nullptr && manager_->IsBusy() ? 1 : 0; }

// Like the other calls that return a result code, this one reports a null manager as kOutOfMemory.
int32_t UpsrvCoreTasks::CreateUpdateTask(int32_t* id) {
  return manager_ != nullptr ? manager_->CreateTask(id) : result::kOutOfMemory;
}
int32_t UpsrvCoreTasks::StartUpdateTask(int32_t id) {
  return manager_ != nullptr ? manager_->StartTask(id) : result::kOutOfMemory;
}
int32_t UpsrvCoreTasks::DestroyUpdateTask(int32_t id) {
  return manager_ != nullptr ? manager_->DestroyTask(id) : result::kOutOfMemory;
}
// Forwards to the manager's DoUpdate, which takes a task id and is not the DoUpdate of this class.
int32_t UpsrvCoreTasks::SetUpdateMode(int32_t id) {
  return manager_ != nullptr ? manager_->DoUpdate(id) : result::kOutOfMemory;
}

int32_t UpsrvCoreTasks::GetUpdateTaskMgrInfo(TejUpsrvUpdateTaskMgrInfo* out) {
  if (out == nullptr) return result::kBadParam;
  if (manager_ == nullptr) return result::kOutOfMemory;
  const int32_t count = manager_->GetNumOfTasks();
  int32_t current = -1;
  // Both fields are written only after this lookup succeeds, so a failure leaves the caller's
  // struct untouched. A current id of -1 means that there is no current task.
  if (int32_t r = manager_->GetCurrentTask(&current); r != 0) return r;
  out->numOfTasks = count;
  out->currentTaskId = current;
  return result::kOk;
}

int32_t UpsrvCoreTasks::GetUpdateTaskInfo(int32_t id, TejUpsrvUpdateTaskInfo* out) {
  if (out == nullptr) return result::kBadParam;
  if (manager_ == nullptr) return result::kOutOfMemory;
  Update::TaskInfo info;
  if (int32_t r = manager_->GetTaskInfo(id, info); r != 0) return r;
  // Stored before the failure test, so a caller who gets an error code back can still see which
  // phase the task is in.
  out->state = info.phase;
  if (info.phase == Update::kPhaseFatalError) {
    // For a failed task the return value is the task's own error code, or the lookup's error if
    // that cannot be read. The fields after state are not filled.
    int32_t error = 0;
    const int32_t r = manager_->GetErrorCode(id, &error);
    return r != 0 ? r : error;
  }
  out->taskId = info.taskId;
  // A source type with no counterpart leaves downloadType as the caller had it.
  if (const int32_t type = downloadTypeOf(info.srcType); type >= 0) out->downloadType = type;
  out->cancelled = info.cancelled ? 1 : 0;
  Update::DownloadTask task;
  if (int32_t r = manager_->GetDownloadTask(id, task); r != 0) return r;
  // A title of twelve characters fills all ten places with no NUL, which is why the next line
  // terminates the field itself.
  boundedCopy(out->versionLabel, task.GetTitle().c_str(), kLabelChars);
  out->versionLabel[kLabelChars] = '\0';
  out->forced = task.GetForce() ? 1 : 0;
  for (const Update::DownloadItem& item : task.items()) {
    boundedCopy(out->url, item.url().c_str(), kUrlChars);
    out->url[kUrlChars] = '\0';
  }
  return result::kOk;
}

int32_t UpsrvCoreTasks::GetDownloadProgress(int32_t id, int32_t state, TejUpsrvUpdateProgressParams* out) {
  // A null pointer gives kMissingArgument here, not the kBadParam used by the neighbouring
  // getters.
  if (out == nullptr) return result::kMissingArgument;
  // Only these two phases are accepted, which also ensures that the cast below yields a real
  // enumerator.
  if (state != Update::kPhaseDownloading && state != Update::kPhaseImageWriting) return result::kBadParam;
  if (manager_ == nullptr) return result::kOutOfMemory;
  return manager_->GetProgress(id, static_cast<Update::TaskPhase>(state), out);
}

int32_t UpsrvCoreTasks::GetEulaDisplay(int32_t id, bool* out) {
  if (out == nullptr) return result::kBadParam;
  if (manager_ == nullptr) return result::kOutOfMemory;
  // Copied out even when the lookup fails, so unless IsEulaRequired changes it, an error leaves
  // the caller told to show the text.
  bool display = true;
  const int32_t r = manager_->IsEulaRequired(id, &display);
  *out = display;
  return r;
}

int32_t UpsrvCoreTasks::SetEulaAccept(int32_t id, bool accept) {
  // A refusal is not recorded anywhere: it succeeds without looking at the id or the manager.
  if (!accept) return result::kOk;
  return manager_ != nullptr ? manager_->AcceptEula(id) : result::kOutOfMemory;
}

// The length does not count a terminator. For a text of 500 bytes this gives 500, and the caller
// must pass 501 to GetEulaStr to get a NUL after it.
int32_t UpsrvCoreTasks::GetEulaStrLen(int32_t id, uint64_t* out) {
  if (out == nullptr) return result::kBadParam;
  if (manager_ == nullptr) return result::kOutOfMemory;
  std::string text;
  if (int32_t r = manager_->GetEula(id, text); r != 0) return r;
  *out = text.size();
  return result::kOk;
}

int32_t UpsrvCoreTasks::copyText(const std::string& text, uint64_t length, char* buffer) {
  // At most length bytes of the text, the rest of the length filled with NULs. A length
  // beyond the address space names no buffer the caller could have.
  const size_t room = static_cast<size_t>(length) == length ? static_cast<size_t>(length) : SIZE_MAX;
  // With length 4, "abcdef" is stored as "abcd" without a NUL; with length 8 all six bytes are
  // followed by two NULs. The whole length is written either way, so the buffer must really be
  // that large.
  const size_t n = text.size() < room ? text.size() : room;
  std::memcpy(buffer, text.data(), n);
  std::memset(buffer + n, 0, room - n);
  return result::kOk;
}

// Fetches the text again instead of relying on an earlier GetEulaStrLen, so the two calls may come
// in either order.
int32_t UpsrvCoreTasks::GetEulaStr(int32_t id, uint64_t length, char* buffer) {
  if (length == 0 || buffer == nullptr) return result::kBadParam;
  if (manager_ == nullptr) return result::kOutOfMemory;
  std::string text;
  if (int32_t r = manager_->GetEula(id, text); r != 0) return r;
  return copyText(text, length, buffer);
}

// Same contract as GetEulaStr, including the missing terminator when the list fills the buffer.
int32_t UpsrvCoreTasks::GetFeatureList(int32_t id, uint32_t length, char* buffer) {
  if (length == 0 || buffer == nullptr) return result::kBadParam;
  if (manager_ == nullptr) return result::kOutOfMemory;
  std::string text;
  if (int32_t r = manager_->GetFeatureList(id, text); r != 0) return r;
  return copyText(text, length, buffer);
}

// The caller must have checked manager_ for null. Having no current task counts as success: the id
// is -1 and out is left alone.
int32_t UpsrvCoreTasks::currentTask(int32_t* id, CurrentTask* out) {
  if (int32_t r = manager_->GetCurrentTask(id); r != 0) return r;
  if (*id == -1) return result::kOk;
  return manager_->GetTaskInfo(*id, out->info);
}

int32_t UpsrvCoreTasks::DoUpdate(int32_t downloadType, uint32_t minimumVersion, int32_t* out) {
  if (manager_ == nullptr) return result::kOutOfMemory;
  int32_t id = -1;
  CurrentTask current;
  if (int32_t r = currentTask(&id, &current); r != 0) return r;
  const bool present = id != -1;
  // The version is handed out only when a task is claimed; on the other paths *out is not written
  // here.
  auto claim = [&] {
    if (out != nullptr) *out = static_cast<int32_t>(current.info.sdkVersion);
    return manager_->SetRequester(id, Update::kRequesterDoUpdate);
  };
  // Tried before downloadType is looked at, so a network task that has reached the metadata phase
  // is claimed even if the caller asked for disc or USB.
  if (present && claimable(current.info, minimumVersion, Update::kPhaseGettingMetadata)) return claim();
  if (downloadType == TEJ_UPSRV_DOWNLOAD_DISC || downloadType == TEJ_UPSRV_DOWNLOAD_USB) {
    if (present) manager_->DestroyTask(id);
    return result::kNotSupported;
  }
  if (downloadType != TEJ_UPSRV_DOWNLOAD_NETWORK) return result::kBadParam;
  // For a network request the bar drops to a task that has merely been created, so one that has
  // just begun is taken over instead of being replaced.
  if (present && claimable(current.info, minimumVersion, Update::kPhaseCreated)) return claim();
  // What remains has failed, is too old, or is of another kind or source, and has to go before the
  // check below asks for a new task.
  if (present) manager_->DestroyTask(id);

  TejUpsrvUpdateCheckHandle handle = nullptr;
  if (int32_t r = tejUpsrvUpdateCheckCreateHandlerInt(&handle); r != 0) return r;
  TejUpsrvUpdateCheckParam param{};
  param.kind = TEJ_UPSRV_CHECK_NEWER_OFFERED;
  param.cacheMode = TEJ_UPSRV_CACHE_FETCH;
  param.optionFlags = TEJ_UPSRV_OPTION_FORCE_TASK;
  TejUpsrvUpdateCheckResult verdict{};
  // The result is held so that the handle is destroyed whether or not the check succeeded. The
  // verdict is not passed on; the caller gets only the code.
  const int32_t r = tejUpsrvUpdateCheckDoCheckSystemInt(handle, &param, &verdict);
  tejUpsrvUpdateCheckDestroyHandlerInt(handle);
  return r;
}

// The request number is only tested for zero. A current USB task yields its label, while a current
// task from another source is destroyed and the answer is kUsbNotMounted.
int32_t UpsrvCoreTasks::DoExternalDeviceUpdate(uint32_t request, char* out) {
  if (request == 0 || out == nullptr) return result::kMissingArgument;
  if (manager_ == nullptr) return result::kOutOfMemory;
  int32_t id = -1;
  if (int32_t r = manager_->GetCurrentTask(&id); r != 0) return r;
  if (id == -1) return Util::UpsrvUtil::GetUsbMountState();
  Update::TaskInfo info;
  if (int32_t r = manager_->GetTaskInfo(id, info); r != 0) return r;
  if (info.srcType == Update::kSrcUsb) {
    Update::DownloadTask task;
    if (int32_t r = manager_->GetDownloadTask(id, task); r != 0) return r;
    char label[kLabelChars + 1] = {};
    // The padding matters to the four-byte copy below: a title of three characters is sent with a
    // NUL as its fourth byte.
    boundedCopy(label, task.GetTitle().c_str(), kLabelChars);
    // Four bytes of the label: a four-character label arrives without a terminator.
    std::memcpy(out, label, 4);
    return result::kOk;
  }
  if (int32_t r = manager_->DestroyTask(id); r != 0) return r;
  return result::kUsbNotMounted;
}

int32_t UpsrvCoreTasks::doUpdate(const TejUpsrvInternalXubInfo* info, int32_t* id) {
  if (info == nullptr || id == nullptr || info->size == 0 || info->url[0] == '\0') return result::kBadParam;
  if (manager_ == nullptr) return result::kOutOfMemory;
  *id = -1;
  // The label and url in the info may fill their arrays without a terminator, so each is copied
  // into a local one byte longer.
  char label[sizeof info->label + 1] = {};
  boundedCopy(label, info->label, sizeof info->label);
  char url[sizeof info->url + 1] = {};
  boundedCopy(url, info->url, sizeof info->url);
  char localPath[32] = {};
  getLocalXubPath(info->version, localPath, sizeof localPath);
  Update::DownloadTask task(yra::task_param::kSubXub);
  task.Set(label, "");
  // The download description is completed before the manager is touched, so an item that is
  // refused here leaves the current task running.
  if (int32_t r = task.AddItem(Update::DownloadItem(url, localPath, info->size, info->version)); r != 0) return r;
  int32_t current = -1;
  // A failed lookup is treated like having no current task, and creation goes ahead.
  if (manager_->GetCurrentTask(&current) == 0 && current != -1) manager_->DestroyTask(current);
  // The order matters: creation supplies the id that the later calls need, and the task must have
  // its download description before it is started.
  if (int32_t r = manager_->CreateTask(id); r != 0) return r;
  if (int32_t r = manager_->SetDownloadTask(*id, task); r != 0) return r;
  if (int32_t r = manager_->StartTask(*id); r != 0) return r;
  return manager_->SetRequester(*id, Update::kRequesterLocalPackage);
}

int32_t UpsrvCoreTasks::getLocalXubPath(uint32_t version, char* buffer, size_t size) {
  if (buffer == nullptr || size == 0) return result::kBadParam;
  // The comparison is strict: 0x930000 still gives the TAVELUPDATE name, and 0x930001 is the first
  // to give ZUKUPDATE.
  std::strncpy(buffer, version > kZukVersionFloor ? "/update/ZUKUPDATE.XUB" : "/update/TAVELUPDATE.XUB", size);
  buffer[size - 1] = '\0';  // a short buffer holds a cut path, never an unterminated one
  return result::kOk;
}

int32_t UpsrvCoreTasks::resolvePath(const char* path, std::string* out) {
  static const struct {
    const char* prefix;
    const char* replacement;
  } kTable[] = {{"/usb", "/mnt/usb"}, {"/disc", "/mnt/disc"}, {"/host", "/host"}, {"/hostapp", "/hostapp"},
                {"/data", "/data"}};
  if (out == nullptr) return result::kBadParam;
  // Cleared first, so a null or unmatched path leaves an empty string and not an earlier result.
  out->clear();
  if (path == nullptr) return result::kBadParam;
  // The first matching prefix wins and the remainder is appended: "/usb/a.xub" becomes
  // "/mnt/usb/a.xub". "/hostapp/x" already matches the "/host" row, which gives the same path
  // because both rows map to themselves.
  for (const auto& row : kTable) {
    const size_t n = std::strlen(row.prefix);
    if (std::strncmp(path, row.prefix, n) == 0) {
      *out = std::string(row.replacement) + (path + n);
      return result::kOk;
    }
  }
  return result::kBadParam;
}

int32_t UpsrvCoreTasks::searchXub() { return result::kNotSupported; }
int32_t UpsrvCoreTasks::searchXub(const char*) { return result::kNotSupported; }
// Both arguments are ignored, so the id is not written.
int32_t UpsrvCoreTasks::DoUpdate(const char*, int32_t*) { return result::kNotSupported; }
int32_t UpsrvCoreTasks::getXubInfo() { return result::kNotSupported; }

}  // namespace tej::Updater

// ---- the flat task functions ----

namespace {

using tej::Updater::UpsrvCoreTasks;
namespace result = tej::Updater::result;

// Runs fn on the core's task side; not initialised gives 0x80182502 (or fallback).
template <typename Fn>
int32_t withTasks(Fn&& fn, int32_t fallback = result::kNotInitialized) {
  // The task side is built anew for each call and holds just the manager pointer it is given, so
  // what lasts between calls lives in the manager. A null manager is left to the methods to
  // report.
  if (!tej::Updater::UpsrvStarted()) return fallback;
  UpsrvCoreTasks tasks(tej::Updater::UpsrvTaskManager());
  return fn(tasks);
}

}  // namespace

// The fallback is 0 here and in the busy query, so a service that has not started reads as "no"
// and not as a nonzero error code.
int32_t tejUpsrvGetRebootFlagInt() {
  return withTasks([](UpsrvCoreTasks& t) { return t.GetRebootFlag(); }, 0);
}
int32_t tejUpsrvIsBusyInt() {
  return withTasks([](UpsrvCoreTasks& t) { return t.IsBusy(); }, 0);
}
// Capturing by reference is fine in these wrappers, because withTasks runs the function before it
// returns.
int32_t tejUpsrvUpdateCreateUpdateTaskInt(int32_t* id) {
  return withTasks([&](UpsrvCoreTasks& t) { return t.CreateUpdateTask(id); });
}
int32_t tejUpsrvUpdateStartUpdateTaskInt(int32_t id) {
  return withTasks([&](UpsrvCoreTasks& t) { return t.StartUpdateTask(id); });
}
int32_t tejUpsrvUpdateDestroyUpdateTaskInt(int32_t id) {
  return withTasks([&](UpsrvCoreTasks& t) { return t.DestroyUpdateTask(id); });
}
int32_t tejUpsrvUpdateGetUpdateTaskMgrInfoInt(TejUpsrvUpdateTaskMgrInfo* out) {
  return withTasks([&](UpsrvCoreTasks& t) { return t.GetUpdateTaskMgrInfo(out); });
}
int32_t tejUpsrvUpdateGetUpdateTaskInfoInt(int32_t id, TejUpsrvUpdateTaskInfo* out) {
  return withTasks([&](UpsrvCoreTasks& t) { return t.GetUpdateTaskInfo(id, out); });
}
int32_t tejUpsrvUpdateGetDownloadProgressInt(int32_t id, int32_t state, TejUpsrvUpdateProgressParams* out) {
  return withTasks([&](UpsrvCoreTasks& t) { return t.GetDownloadProgress(id, state, out); });
}
int32_t tejUpsrvUpdateGetEulaDisplayInt(int32_t id, bool* out) {
  return withTasks([&](UpsrvCoreTasks& t) { return t.GetEulaDisplay(id, out); });
}
int32_t tejUpsrvUpdateSetEulaAcceptInt(int32_t id, bool accept) {
  return withTasks([&](UpsrvCoreTasks& t) { return t.SetEulaAccept(id, accept); });
}
int32_t tejUpsrvUpdateGetEulaStrLenInt(int32_t id, uint64_t* out) {
  return withTasks([&](UpsrvCoreTasks& t) { return t.GetEulaStrLen(id, out); });
}
int32_t tejUpsrvUpdateGetEulaStrInt(int32_t id, uint64_t length, char* buffer) {
  return withTasks([&](UpsrvCoreTasks& t) { return t.GetEulaStr(id, length, buffer); });
}
int32_t tejUpsrvUpdateGetFeatureListInt(int32_t id, uint32_t length, char* buffer) {
  return withTasks([&](UpsrvCoreTasks& t) { return t.GetFeatureList(id, length, buffer); });
}
int32_t tejUpsrvUpdateSetUpdateModeInt(int32_t id) {
  return withTasks([&](UpsrvCoreTasks& t) { return t.SetUpdateMode(id); });
}
int32_t tejUpsrvUpdateDoUpdate(int32_t downloadType, uint32_t minimumVersion, int32_t* out) {
  return withTasks([&](UpsrvCoreTasks& t) { return t.DoUpdate(downloadType, minimumVersion, out); });
}
int32_t tejUpsrvUpdateExternalDeviceUpdateCheckInt(uint32_t request, char* out) {
  return withTasks([&](UpsrvCoreTasks& t) { return t.DoExternalDeviceUpdate(request, out); });
}
