// The transfer-engine wrapper and the download decisions of system updates and patches.
#include "updater/zovi_wrapper.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>

#include "platform/boot.h"
#include "platform/rtc.h"
#include "updater/result.h"

namespace tej::Updater::Update {

namespace {

int32_t defaultBootRequest(int32_t howto, int32_t wakeCause) { return tejKernelShutdown(howto, wakeCause); }

// RTC ticks are microseconds, so a day is 86400 * 1000000 = 86,400,000,000 of them.
constexpr TejRtcTick kTicksPerDay = 86400ull * 1000000ull;

// The wakes of the current local day: one per download (kind, id and version), so a
// second check of the same day that offers the same download does not boot again.
struct WakeRecord {
  // Guards the fields below. It is also held while request runs, so a request function must not
  // call back into SetBootRequest, WakesToday or ResetWakes.
  std::mutex lock;
  ZoviWrapper::BootRequest request = defaultBootRequest;
  int64_t day = -1;  // days since year 1 on the console's clock
  // Ids in the form "kind/key", entered after a boot request that succeeded.
  std::set<std::string> sent;
  uint32_t count = 0;
};

// A function static is built on first use, so the record is ready even for a call made during the
// start-up of another file's globals.
WakeRecord& wakes() {
  static WakeRecord record;
  return record;
}

// The day on the console's clock setting (its time zone and daylight saving), the one
// the daily check window uses; -1 when the clock cannot be read.
int64_t localDay() {
  TejRtcTick utc = 0;
  TejRtcTick local = 0;
  // The clock is read in UTC and then converted, since dividing the UTC tick would change the day
  // at UTC midnight instead of local midnight.
  if (tejRtcGetCurrentTick(&utc) != 0 || tejRtcConvertUtcToLocalTime(&utc, &local) != 0) return -1;
  return static_cast<int64_t>(local / kTicksPerDay);
}

// The version field is a fixed array, so its length is bounded by the array size and not left to a
// terminator.
std::string patchVersionText(const char* version) {
  return std::string(version, BoundedLength(version, kPatchVersionSize));
}

}  // namespace

ZoviWrapper ZoviWrapper::s_instance;

// Returns the function in force before, so that a caller can put it back later; null selects the
// default shutdown request again. Once this returns, no call to the previous function is still
// running, because wake() makes that call under the same lock.
ZoviWrapper::BootRequest ZoviWrapper::SetBootRequest(BootRequest request) {
  WakeRecord& w = wakes();
  std::lock_guard<std::mutex> guard(w.lock);
  BootRequest previous = w.request;
  w.request = request != nullptr ? request : defaultBootRequest;
  return previous;
}

uint32_t ZoviWrapper::WakesToday() {
  WakeRecord& w = wakes();
  std::lock_guard<std::mutex> guard(w.lock);
  // The record is cleared by the next wake() and not at midnight, so a count left from yesterday
  // is recognised by its day and reported as 0.
  return w.day == localDay() ? w.count : 0;
}

void ZoviWrapper::ResetWakes() {
  WakeRecord& w = wakes();
  std::lock_guard<std::mutex> guard(w.lock);
  w.day = -1;
  w.sent.clear();
  w.count = 0;
}

// Asks for a boot of the main processor once per download and local day. A repeat on the same day
// returns kOk without a request, so callers cannot tell it from a fresh wake by the result. The
// lock covers the look-up, the request and the entry, which keeps two threads offering the same
// download from both booting.
int32_t ZoviWrapper::wake(const char* kind, const std::string& key, const char* title, uint32_t version) {
  WakeRecord& w = wakes();
  std::lock_guard<std::mutex> guard(w.lock);
  const int64_t today = localDay();
  // Any change of day clears the record, also one backwards after the clock was set. While the
  // clock cannot be read the day is -1, and wakes made in that time share one record.
  if (today != w.day) {
    w.day = today;
    w.sent.clear();
    w.count = 0;
  }
  // The kind goes in front so that a system update and a patch with equal keys stay two downloads.
  const std::string id = std::string(kind) + "/" + key;
  if (w.sent.count(id) != 0) {
    std::printf("[Updater] %s download \"%s\" version %08x: main processor already woken today (%u wakes)\n", kind,
                title, static_cast<unsigned>(version), static_cast<unsigned>(w.count));
    std::fflush(stdout);
    return result::kOk;
  }
  const int32_t ret = w.request(TEJ_KERNEL_SHUTDOWN_BOOT_MAINSOC, TEJ_KERNEL_WAKE_CAUSE_UPDATE);
  // A failed request is not recorded, so the next check of the same day tries again.
  if (ret == 0) {
    w.sent.insert(id);
    ++w.count;
  }
  std::printf("[Updater] %s download \"%s\" version %08x: wake main processor with cause 0x8 (ret 0x%x, wake %u today)\n",
              kind, title, static_cast<unsigned>(version), static_cast<unsigned>(ret),
              static_cast<unsigned>(w.count));
  std::fflush(stdout);
  return ret;
}

int32_t ZoviWrapper::initialize() {
  initialized_ = true;
  return result::kOk;
}

int32_t ZoviWrapper::finalize() {
  initialized_ = false;
  return result::kOk;
}

// Repeated calls are harmless: the state changes on the first Initialize, and Finalize likewise
// does nothing on a wrapper that is not initialized.
int32_t ZoviWrapper::Initialize() { return s_instance.initialized_ ? result::kOk : s_instance.initialize(); }

int32_t ZoviWrapper::Finalize() { return s_instance.initialized_ ? s_instance.finalize() : result::kOk; }

bool ZoviWrapper::IsInitialized() { return s_instance.initialized_; }

int32_t ZoviWrapper::RegisterEventCallback(TejZoviTaskEventCallback, void*) { return result::kOk; }

int32_t ZoviWrapper::UnregisterEventCallback(TejZoviTaskEventCallback, void*) { return result::kOk; }

// Hands a system update over by waking the main processor. The result is that of wake(), and the
// id pointer is not written. Missing fields fall back to version 0 and empty texts, so a null
// param still leads to a wake.
int32_t ZoviWrapper::RegisterTask(const TejZoviDownloadXubParam* param, int32_t*) {
  // Only the record's texts are read, for the log line and the wake record.
  uint32_t version = 0;
  std::string key;
  const char* title = "";
  if (param != nullptr) {
    if (param->items != nullptr && param->itemCount > 0) {
      version = param->items[0].sdkVersion;
      if (param->items[0].source != nullptr) key = param->items[0].source;
    }
    if (param->title != nullptr) title = param->title;
  }
  // Eight hex digits and the terminator need 9 of the 16 bytes.
  char versionKey[16];
  std::snprintf(versionKey, sizeof versionKey, "%08x", static_cast<unsigned>(version));
  // Version and source together form the key, so a newer version from the same source wakes again
  // on the same day.
  return s_instance.wake("system update", std::string(versionKey) + " " + key, title, version);
}

// The patch counterpart: the key is the content id, a space and the target version text, or the
// version text alone when there is no content id.
int32_t ZoviWrapper::RegisterTask(const TejZoviDownloadPatchParam* param, int32_t*) {
  uint32_t version = 0;
  std::string key;
  const char* title = "";
  if (param != nullptr) {
    // The folded number serves the log line; the key below uses the text itself, so two texts that
    // fold to one number remain separate downloads.
    version = FoldVersionDigits(param->targetVersion, BoundedLength(param->targetVersion, kPatchVersionSize));
    key = patchVersionText(param->targetVersion);
    if (param->contentId != nullptr) key = std::string(param->contentId) + " " + key;
    if (param->title != nullptr) title = param->title;
  }
  return s_instance.wake("patch", key, title, version);
}

int32_t ZoviWrapper::UnregisterTask(int32_t) { return result::kOk; }

int32_t ZoviWrapper::GetProgress(int32_t, TejZoviTaskProgress*) { return result::kOk; }

int32_t ZoviWrapper::QueryTask(uint32_t offset, uint32_t count, TejZoviTaskSubType subType, TejZoviTaskSortOrder order,
                               TejZoviTaskFilter filter, uint32_t* found, TejZoviQueryTaskResult* rows) {
  return tejZoviDownloadQueryTask(offset, count, subType, order, filter, found, rows);
}

int32_t ZoviWrapper::FindTaskByContentId(const char* contentId, TejZoviTaskSubType subType, int32_t* zoviTaskId) {
  return tejZoviDownloadFindTaskByContentId(contentId, subType, zoviTaskId);
}

int32_t ZoviWrapper::GetTaskInfo(int32_t zoviTaskId, TejZoviDownloadTaskInfo* out) {
  return tejZoviDownloadGetTaskInfo(zoviTaskId, out);
}

int32_t ZoviWrapper::GetTaskInfoValueInt(int32_t zoviTaskId, TejZoviTaskInfoValueId id, int64_t* out) {
  return tejZoviGetTaskInfoValueInt(zoviTaskId, id, out);
}

int32_t ZoviWrapper::GetTaskInfoValueString(int32_t zoviTaskId, TejZoviTaskInfoValueId id, char* buffer, uint32_t size,
                                            uint32_t* length) {
  // Cleared before the query, so a failed or short answer leaves zeros in the buffer and not the
  // caller's old bytes.
  if (buffer != nullptr && size != 0) std::memset(buffer, 0, size);
  return tejZoviGetTaskInfoValueString(zoviTaskId, id, buffer, size, length);
}

int32_t ZoviWrapper::GetTaskInfoValueIntIndex(int32_t zoviTaskId, uint32_t index, TejZoviTaskInfoValueId id,
                                              int64_t* out) {
  return tejZoviGetTaskInfoValueIntIndex(zoviTaskId, index, id, out);
}

int32_t ZoviWrapper::GetTaskInfoValueStringIndex(int32_t zoviTaskId, uint32_t index, TejZoviTaskInfoValueId id,
                                                 char* buffer, uint32_t size, uint32_t* length) {
  if (buffer != nullptr && size != 0) std::memset(buffer, 0, size);
  return tejZoviGetTaskInfoValueStringIndex(zoviTaskId, index, id, buffer, size, length);
}

int32_t ZoviWrapper::NotifyEvent(TejZoviNotifyEvent, int32_t, int32_t) { return result::kOk; }

// ---- XubDownloadUtil ----

int32_t XubDownloadUtil::FindTask(const TejZoviDownloadXubParam* param, int32_t* zoviTaskId) {
  if (param == nullptr || zoviTaskId == nullptr) return result::kTaskBadArgument;
  *zoviTaskId = -1;
  // Looks at system update tasks in general and takes the first row in ascending order; param is
  // checked for null but its contents do not narrow the search. With no row the result is still
  // kOk and the id stays -1.
  uint32_t found = 0;
  TejZoviQueryTaskResult rows[kQueryRows] = {};
  const int32_t ret = ZoviWrapper::QueryTask(0, kQueryRows, yra::task_param::kSubXub, yra::kSortAscending,
                                             yra::kFilterAll, &found, rows);
  if (ret != 0) return ret;
  if (found != 0) *zoviTaskId = rows[0].taskId;
  return result::kOk;
}

// An engine task whose version cannot be read counts as older, so the new download replaces it.
// PatchUtil::isNewerPatch decides the opposite way.
bool XubDownloadUtil::IsNewer(const TejZoviDownloadXubParam& param, int32_t zoviTaskId) {
  int64_t engineVersion = 0;
  if (ZoviWrapper::GetTaskInfoValueIntIndex(zoviTaskId, 0, yra::task_info::kItemSdkVersion, &engineVersion) != 0)
    return true;
  // Callers refuse empty downloads before they ask.
  if (param.items == nullptr || param.itemCount == 0) return false;
  // Strictly greater: an engine task at 0x05000000 is kept when 0x05000000 is offered again and
  // replaced when 0x05000001 is offered.
  return param.items[0].sdkVersion > static_cast<uint32_t>(engineVersion);
}

int32_t XubDownloadUtil::CancelTask(int32_t zoviTaskId) { return ZoviWrapper::UnregisterTask(zoviTaskId); }

int32_t XubDownloadUtil::Download(const TejZoviDownloadXubParam* param, int32_t* zoviTaskId) {
  return ZoviWrapper::RegisterTask(param, zoviTaskId);
}

// Creates the download unless the engine already has one at least as new. An older task is removed
// before the new one is registered, and an error on the way ends the call before RegisterTask, so
// a failed look-up does not cause a wake.
int32_t XubDownloadUtil::CreateTask(const DownloadTask& task) {
  int32_t zoviTaskId = -1;
  TejZoviDownloadXubParam param{};
  int32_t ret = task.Get(&param);
  if (ret != 0) return ret;
  // Refused before the engine is asked; IsNewer relies on the item count having been checked here.
  if (param.itemCount == 0 || param.totalSize == 0) return result::kTaskBadArgument;
  param.iconPath = "";
  ret = FindTask(&param, &zoviTaskId);
  // No such task is the normal first-time case and goes straight to registration.
  if (ret != 0 && ret != result::kZoviNoSuchTask) return ret;
  if (ret == 0) {
    if (!IsNewer(param, zoviTaskId)) return result::kOk;
    ret = ZoviWrapper::UnregisterTask(zoviTaskId);
    if (ret != 0) return ret;
  }
  return ZoviWrapper::RegisterTask(&param, &zoviTaskId);
}

// On a failed query out is set to 0, so the caller does not keep an old version; the engine's code
// is returned as it is.
int32_t XubDownloadUtil::getSdkVersion(int32_t zoviTaskId, uint32_t* out) {
  if (out == nullptr) return result::kTaskBadArgument;
  int64_t v = 0;
  const int32_t ret = ZoviWrapper::GetTaskInfoValueIntIndex(zoviTaskId, 0, yra::task_info::kItemSdkVersion, &v);
  *out = ret == 0 ? static_cast<uint32_t>(v) : 0;
  return ret;
}

// ---- PatchUtil ----

int32_t PatchUtil::CreateTask(const DownloadTask& task) {
  // Runs the same steps as XubDownloadUtil::CreateTask, but finds the existing task by the patch's
  // content id, so patches of other titles are not touched.
  int32_t zoviTaskId = -1;
  TejZoviDownloadPatchParam param{};
  int32_t ret = task.Get(&param);
  if (ret != 0) return ret;
  if (param.itemCount == 0 || param.totalSize == 0) return result::kTaskBadArgument;
  ret = ZoviWrapper::FindTaskByContentId(param.contentId, yra::task_param::kSubGamePatch, &zoviTaskId);
  if (ret != 0 && ret != result::kZoviNoSuchTask) return ret;
  if (ret == 0) {
    if (!isNewerPatch(param, zoviTaskId)) return result::kOk;
    ret = ZoviWrapper::UnregisterTask(zoviTaskId);
    if (ret != 0) return ret;
  }
  return ZoviWrapper::RegisterTask(&param, &zoviTaskId);
}

// Compares the two versions as folded numbers. When either text is unreadable or fills its buffer
// without an end, the answer is false and CreateTask keeps the existing task.
bool PatchUtil::isNewerPatch(const TejZoviDownloadPatchParam& param, int32_t zoviTaskId) {
  char engineVersion[kPatchVersionSize];
  uint32_t length = 0;
  if (ZoviWrapper::GetTaskInfoValueString(zoviTaskId, yra::task_info::kPatchVersion, engineVersion,
                                          sizeof engineVersion, &length) != 0) {
    return false;
  }
  const size_t engineLength = BoundedLength(engineVersion, kPatchVersionSize);
  const size_t ownLength = BoundedLength(param.targetVersion, kPatchVersionSize);
  if (engineLength >= kPatchVersionSize || ownLength >= kPatchVersionSize) return false;
  return FoldVersionDigits(param.targetVersion, ownLength) > FoldVersionDigits(engineVersion, engineLength);
}

int32_t PatchUtil::findTask(const TejZoviDownloadPatchParam* param, int32_t* zoviTaskId) {
  if (param == nullptr || zoviTaskId == nullptr) return result::kTaskBadArgument;
  *zoviTaskId = -1;
  // The id is preset to -1, so a caller that ignores the result does not go on with an old task
  // id.
  return ZoviWrapper::FindTaskByContentId(param->contentId, param->subType, zoviTaskId);
}

int32_t PatchUtil::cancelTask(int32_t zoviTaskId) { return ZoviWrapper::UnregisterTask(zoviTaskId); }

int32_t PatchUtil::download(const TejZoviDownloadPatchParam* param, int32_t* zoviTaskId) {
  return ZoviWrapper::RegisterTask(param, zoviTaskId);
}

// Turns a version text into its folded number. maxLength is the size of the text's buffer: a text
// reaching it is refused as unterminated, while a maxLength of 0 skips that check.
int32_t PatchUtil::convertAppVersion(const char* text, uint32_t maxLength, uint32_t* out) {
  if (text == nullptr || out == nullptr) return result::kTaskBadArgument;
  const size_t length = BoundedLength(text, maxLength);
  if (maxLength != 0 && length >= maxLength) return result::kTaskBadArgument;
  *out = FoldVersionDigits(text, length);
  return result::kOk;
}

}  // namespace tej::Updater::Update
