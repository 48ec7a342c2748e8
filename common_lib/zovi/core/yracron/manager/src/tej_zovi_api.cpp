// The engine's function interface for queries, task events and file truncation: each
// function checks its arguments and calls the task manager's locking wrapper.
#include <cstring>

#include "yra/yra_errors.h"
#include "yra/yra_job.h"
#include "zovi/tej_zovi.h"

using yra::YraTaskManager;
namespace result = yra::result;

// Ties a caller to one truncation job. tejZoviFsUtilTruncate creates the handle and passes it out
// only after the job is queued; from then on the caller owns it and gives it back through
// tejZoviFsUtilClose.
struct TejZoviFsUtilHandle : yra::YraHeapObj {
  yra::YraJobPtr job;
};

namespace {

// The text's characters up to the buffer's size, without a NUL: written says how many.
int32_t copyText(int32_t r, const yra::yrastring& text, char* buffer, uint32_t size, uint32_t* written) {
  // A failed lookup returns before buffer or written is touched, so the caller's old contents
  // stay.
  if (r != 0) return r;
  // The shorter of text and buffer wins: a 10-character text with size 4 copies 4 characters and
  // reports 4. A count equal to size can therefore mean an exact fit or a cut text.
  const uint32_t n = text.size() < size ? static_cast<uint32_t>(text.size()) : size;
  std::memcpy(buffer, text.data(), n);
  *written = n;
  return 0;
}

int32_t infoString(int32_t taskId, uint32_t index, TejZoviTaskInfoValueId valueId, char* buffer, uint32_t size,
                   uint32_t* written) {
  // Checked before the lookup, so a zero-sized buffer is refused rather than answered with 0
  // characters.
  if (buffer == nullptr || size == 0 || written == nullptr) return result::kInvalidArgument;
  yra::yrastring text;
  const int32_t r = YraTaskManager::get_task_info_value_string(taskId, valueId, text, index);
  return copyText(r, text, buffer, size, written);
}

// The value goes through a long long local because int64_t can be a different type (long on many
// 64-bit systems), which a long long reference could not bind to. The local also keeps *out
// unchanged when the lookup fails.
int32_t infoInt(int32_t taskId, uint32_t index, TejZoviTaskInfoValueId valueId, int64_t* out) {
  long long value = 0;
  const int32_t r = YraTaskManager::get_task_info_value_int(taskId, valueId, value, index);
  if (r == 0) *out = value;
  return r;
}

}  // namespace

int32_t tejZoviGetActiveTaskCount(int32_t* count) {
  if (count == nullptr) return result::kInvalidArgument;
  return YraTaskManager::get_active_task_count(*count);
}

// The manager takes the task id before the event, the reverse of this function's order.
int32_t tejZoviNotifyEvent(TejZoviNotifyEvent event, int32_t taskId, int32_t value) {
  return YraTaskManager::notify_event(taskId, event, value);
}

int32_t tejZoviRequestTaskLock(int32_t taskId) { return YraTaskManager::task_fetch_lock(taskId); }

int32_t tejZoviRequestTaskUnlock(int32_t taskId) { return YraTaskManager::task_fetch_unlock(taskId); }

int32_t tejZoviGetTaskParam(int32_t taskId, TejZoviTaskParam* out) {
  TejZoviTaskParam word = 0;
  const int32_t r = YraTaskManager::get_task_param(taskId, word);
  if (r == 0) *out = word;
  return r;
}

// The form without an index reads entry 0, so it gives the same answer as the indexed form called
// with index 0.
int32_t tejZoviGetTaskInfoValueInt(int32_t taskId, TejZoviTaskInfoValueId valueId, int64_t* out) {
  return infoInt(taskId, 0, valueId, out);
}

int32_t tejZoviGetTaskInfoValueIntIndex(int32_t taskId, uint32_t index, TejZoviTaskInfoValueId valueId,
                                        int64_t* out) {
  return infoInt(taskId, index, valueId, out);
}

int32_t tejZoviGetTaskInfoValueString(int32_t taskId, TejZoviTaskInfoValueId valueId, char* buffer, uint32_t size,
                                      uint32_t* written) {
  return infoString(taskId, 0, valueId, buffer, size, written);
}

int32_t tejZoviGetTaskInfoValueStringIndex(int32_t taskId, uint32_t index, TejZoviTaskInfoValueId valueId,
                                           char* buffer, uint32_t size, uint32_t* written) {
  return infoString(taskId, index, valueId, buffer, size, written);
}

int32_t tejZoviGetTaskUserId(int32_t taskId, int32_t* out) {
  int32_t user = 0;
  const int32_t r = YraTaskManager::get_user_id(taskId, user);
  if (r == 0) *out = user;
  return r;
}

int32_t tejZoviGetTaskProgress(int32_t taskId, TejZoviTaskProgress* out) {
  if (out == nullptr) return result::kInvalidArgument;
  return YraTaskManager::get_progress(taskId, *out);
}

int32_t tejZoviGetTaskProgressByContentId(const char* contentId, TejZoviTaskProgress* out) {
  if (contentId == nullptr || out == nullptr) return result::kInvalidArgument;
  return YraTaskManager::get_progress_by_content_id(contentId, *out);
}

int32_t tejZoviGetTaskCountInStandbyMode(uint32_t* count) {
  if (count == nullptr) return result::kInvalidArgument;
  return YraTaskManager::get_task_count_in_standby_mode(*count);
}

int32_t tejZoviDownloadGetProgress(int32_t taskId, TejZoviTaskProgress* out) {
  if (out == nullptr) return result::kInvalidArgument;
  // Filled locally and copied out only on 0, so a failed call leaves the caller's record as it
  // was.
  TejZoviTaskProgress progress{};
  const int32_t r = YraTaskManager::get_progress(taskId, progress);
  if (r == 0) *out = progress;
  return r;
}

int32_t tejZoviDownloadQueryTask(uint32_t offset, uint32_t count, TejZoviTaskSubType subType,
                                 TejZoviTaskSortOrder order, TejZoviTaskFilter filter, uint32_t* found,
                                 TejZoviQueryTaskResult* rows) {
  // The bound protects the fixed local array below: 128 rows are accepted, 129 are refused before
  // the manager is called.
  if (found == nullptr || rows == nullptr || count > kTejZoviQueryMaxRows) return result::kInvalidArgument;
  TejZoviQueryTaskResult local[kTejZoviQueryMaxRows];
  uint32_t written = 0;
  const int32_t r = YraTaskManager::query_download_task(offset, count, local, written, subType, order, filter);
  if (r != 0) return r;
  // Only the rows reported as written are copied. With count 50 and 3 rows written, rows[0] to
  // rows[2] change, the rest keep their contents and found becomes 3.
  std::memcpy(rows, local, written * sizeof(local[0]));
  *found = written;
  return 0;
}

int32_t tejZoviDownloadGetTaskInfo(int32_t taskId, TejZoviDownloadTaskInfo* out) {
  if (out == nullptr) return result::kInvalidArgument;
  return YraTaskManager::get_download_info(taskId, *out);
}

int32_t tejZoviDownloadRegisterEventCallback(TejZoviTaskEventCallback callback, void* user) {
  if (callback == nullptr) return result::kInvalidArgument;
  return YraTaskManager::register_listener(callback, user);
}

int32_t tejZoviDownloadUnregisterEventCallback(TejZoviTaskEventCallback callback, void* user) {
  if (callback == nullptr) return result::kInvalidArgument;
  return YraTaskManager::unregister_listener(callback, user);
}

int32_t tejZoviDownloadFindTaskByContentId(const char* contentId, TejZoviTaskSubType subType, int32_t* taskId) {
  if (contentId == nullptr) return result::kInvalidArgument;
  // Tested before taskId, so an unsupported subtype answers kNotSupported even when taskId is
  // null.
  if (subType != yra::task_param::kSubGamePatch) return result::kNotSupported;
  if (taskId == nullptr) return result::kInvalidArgument;
  return YraTaskManager::query_download_task(contentId, subType, *taskId);
}

int32_t tejZoviFsUtilTruncate(const TejZoviFsUtilTruncateParam* request, TejZoviFsUtilHandle** out) {
  // Comes before the argument checks: while the engine is not started, even a null request answers
  // kNotInitialized.
  if (!YraTaskManager::is_initialized()) return result::kNotInitialized;
  if (request == nullptr || out == nullptr || request->path == nullptr) return result::kInvalidArgument;
  yra::YraJobTruncate::TruncateParam param;
  param.callback = request->callback;
  param.argument = request->user;
  param.path = request->path;
  param.length = request->size;
  yra::YraJobTruncate* job = new yra::YraJobTruncate(param);
  if (job == nullptr) return result::kNoMemory;
  TejZoviFsUtilHandle* handle = new TejZoviFsUtilHandle();
  if (handle == nullptr) {
    // No YraJobPtr holds the job yet, so it has to be deleted by hand on this path.
    delete job;
    return result::kNoMemory;
  }
  handle->job = yra::YraJobPtr(job);
  const int32_t r = yra::YraJobManager::Enqueue(handle->job);
  if (r != 0) {
    // The job now belongs to the handle's YraJobPtr, so only the handle is deleted; deleting the
    // job as well would free it twice. *out is not written on this path.
    delete handle;
    return r;
  }
  *out = handle;
  return 0;
}

// Answers 0 for a null handle too, and does not pass on any outcome of the cancel. The handle
// stays valid afterwards and still has to be closed.
int32_t tejZoviFsUtilCancel(TejZoviFsUtilHandle* handle) {
  if (handle != nullptr) yra::YraJobManager::Cancel(handle->job);
  return 0;
}

// Closing does not request a cancel; a caller who wants the job stopped calls tejZoviFsUtilCancel
// first. A null handle is harmless, since delete ignores it, but a closed handle must not be used
// again.
int32_t tejZoviFsUtilClose(TejZoviFsUtilHandle* handle) {
  delete handle;
  return 0;
}

int32_t tejZoviSyncCall(TejZoviApiId command, const tej::Json::String& request, tej::Json::String& reply) {
  return YraTaskManager::register_json(command, request, reply);
}
