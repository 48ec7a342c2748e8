// The engine's function interface for registration, task control, progressive install
// and the game, disc and system notifications: each function checks its pointers and
// calls the task manager's locking wrapper.
#include <cstdio>
#include <cstring>

#include "yra/yra_errors.h"
#include "zovi/tej_zovi.h"

using yra::TejZoviTrovexPfsBitmapInfo;
using yra::YraTaskManager;
namespace result = yra::result;

namespace {

// Registration: both pointers must be given; the id is written only on success.
template <class Param, class Wrapper>
int32_t registerWith(const Param* param, int32_t* taskId, Wrapper wrapper) {
  if (param == nullptr || taskId == nullptr) return result::kInvalidArgument;
  // The wrapper fills a local id, so a value it leaves behind on a failure never reaches the
  // caller.
  int32_t id = -1;
  const int32_t r = wrapper(*param, id);
  // Only a result of exactly 0 copies the id out; after an error, or even a positive result,
  // *taskId still holds what the caller had in it.
  if (r == 0) *taskId = id;
  return r;
}

// Gives the three bitmap queries below their shared answer: up to four zeroed records and the
// result 0. No bitmap is looked up, so a caller sees success with empty records.
int32_t clearRecords(TejZoviTrovexPfsBitmapInfo* first, TejZoviTrovexPfsBitmapInfo* second,
                     TejZoviTrovexPfsBitmapInfo* third, TejZoviTrovexPfsBitmapInfo* fourth) {
  for (TejZoviTrovexPfsBitmapInfo* record : {first, second, third, fourth}) {
    // Null outputs are skipped, so a caller may ask for just some of the four. Each pointer that
    // is given must reach one whole record, because sizeof *record bytes are overwritten.
    if (record != nullptr) std::memset(static_cast<void*>(record), 0, sizeof *record);
  }
  return 0;
}

}  // namespace

// ---- progressive install ----

int32_t tejZoviTrovexSetupChunkInfo(const char* first, const char* second) {
  // Both strings go on exactly as given, null included, and the result is whatever the manager's
  // wrapper returns for them.
  return YraTaskManager::trovex_setup_chunk_info(first, second);
}

// The first argument is only tested for null and its content is never read. On a null the function
// returns before clearRecords, so the four records keep their old bytes.
int32_t tejZoviTrovexGetPfsBitmapInfo(const void* p, TejZoviTrovexPfsBitmapInfo* first,
                                      TejZoviTrovexPfsBitmapInfo* second, TejZoviTrovexPfsBitmapInfo* third,
                                      TejZoviTrovexPfsBitmapInfo* fourth) {
  if (p == nullptr) return result::kInvalidArgument;
  return clearRecords(first, second, third, fourth);
}

// The unnamed source pointer is ignored, so unlike the query above this one accepts null there and
// returns 0 in every case.
int32_t tejZoviTrovexGetPfsBitmapInfoToMountHdd(const void*, TejZoviTrovexPfsBitmapInfo* first,
                                                TejZoviTrovexPfsBitmapInfo* second, TejZoviTrovexPfsBitmapInfo* third,
                                                TejZoviTrovexPfsBitmapInfo* fourth) {
  return clearRecords(first, second, third, fourth);
}

// Takes two source pointers and ignores both; only the four outputs matter, and they are cleared
// as in the other two queries.
int32_t tejZoviTrovexGetPfsBitmapInfoToMountDisc(const void*, const void*, TejZoviTrovexPfsBitmapInfo* first,
                                                 TejZoviTrovexPfsBitmapInfo* second,
                                                 TejZoviTrovexPfsBitmapInfo* third,
                                                 TejZoviTrovexPfsBitmapInfo* fourth) {
  return clearRecords(first, second, third, fourth);
}

int32_t tejZoviTrovexRegisterTaskHost(const TejZoviDownloadParam* param, int32_t* taskId) {
  return registerWith(param, taskId, YraTaskManager::register_trovex_host);
}

int32_t tejZoviTrovexSnapshotByTitleId(const char* titleId, const char* fileName) {
  if (titleId == nullptr || fileName == nullptr) return result::kInvalidArgument;
  return YraTaskManager::trovex_snapshot(titleId, fileName);
}

int32_t tejZoviTrovexFindTask(const char* titleId, int32_t* taskId) {
  if (titleId == nullptr || taskId == nullptr) return result::kInvalidArgument;
  // The caller's variable is handed to the wrapper by reference, without the local copy that
  // registerWith uses, so do not rely on its old value surviving a failed search.
  return YraTaskManager::trovex_find_task(titleId, *taskId);
}

int32_t tejZoviTrovexQueryTask(uint32_t capacity, TejZoviTrovexQueryTaskResult* rows, uint32_t* count) {
  // The capacity must lie in 1 to kTejZoviTrovexQueryMaxRows. A larger request is refused instead
  // of being cut down to the limit, and rows must have room for capacity entries.
  if (capacity == 0 || capacity > kTejZoviTrovexQueryMaxRows || rows == nullptr || count == nullptr) {
    return result::kInvalidArgument;
  }
  return YraTaskManager::trovex_query_task(capacity, rows, *count);
}

// ---- notifications ----

int32_t tejZoviNotifyGameDiscInserted(const char* titleId) {
  // The notifications pass the title id and boot type straight through without a test of their
  // own, so a null title id arrives at the manager's wrapper unchanged.
  return YraTaskManager::notify_game_disc_inserted(titleId);
}
int32_t tejZoviNotifyGameDiscEjected(const char* titleId) { return YraTaskManager::notify_game_disc_ejected(titleId); }
int32_t tejZoviNotifyGameStartBoot(const char* titleId, TejZoviGameBootType bootType) {
  return YraTaskManager::notify_game_start_boot(titleId, bootType);
}
int32_t tejZoviNotifyGameStopBoot(const char* titleId, TejZoviGameBootType bootType) {
  return YraTaskManager::notify_game_stop_boot(titleId, bootType);
}
int32_t tejZoviNotifyGameWillStart(const char* titleId, TejZoviGameBootType bootType) {
  return YraTaskManager::notify_game_will_start(titleId, bootType);
}
int32_t tejZoviNotifyGameStopped(const char* titleId, TejZoviGameBootType bootType) {
  return YraTaskManager::notify_game_stopped(titleId, bootType);
}
int32_t tejZoviNotifyGameWillResume(const char* titleId, TejZoviGameBootType bootType) {
  return YraTaskManager::notify_game_will_resume(titleId, bootType);
}
int32_t tejZoviNotifyGameSuspended(const char* titleId, TejZoviGameBootType bootType) {
  return YraTaskManager::notify_game_suspended(titleId, bootType);
}
int32_t tejZoviNotifyGameWillDelete(const char* titleId) { return YraTaskManager::notify_game_will_delete(titleId); }
int32_t tejZoviNotifySystemReady() { return YraTaskManager::notify_system_ready(); }

// ---- task control ----

int32_t tejZoviStartTask(int32_t taskId) { return YraTaskManager::start_task(taskId); }
int32_t tejZoviStartTaskAll() { return YraTaskManager::start_all_task(); }
int32_t tejZoviStopTask(int32_t taskId) { return YraTaskManager::stop_task(taskId); }
int32_t tejZoviStopTaskAll() { return YraTaskManager::stop_all_task(); }
int32_t tejZoviUnregisterTask(int32_t taskId) { return YraTaskManager::unregister_task(taskId); }
int32_t tejZoviUnregisterTaskAll(const TejZoviUnregisterParam* param) {
  // The parameter record is passed on as a pointer, so null reaches the wrapper and is not refused
  // here.
  return YraTaskManager::unregister_all_task(param);
}

// ---- downloads ----

int32_t tejZoviDownloadRegisterTask(const TejZoviDownloadParam* param, int32_t* taskId) {
  // The registrations differ only in the wrapper they name; registerWith deduces the parameter
  // type from it, so a new kind of task needs one more line of this form.
  return registerWith(param, taskId, YraTaskManager::register_download_pkg);
}
int32_t tejZoviDownloadRegisterTaskByStorage(const TejZoviDownloadParam* param, int32_t* taskId) {
  return registerWith(param, taskId, YraTaskManager::register_copy_pkg_from_storage);
}
int32_t tejZoviDownloadRegisterTaskBDCopy(const TejZoviDownloadParam* param, int32_t* taskId) {
  // registerWith does not fit here, since it would drop the id whenever the result is not 0. The
  // same null checks are therefore repeated and the caller's variable is passed directly.
  if (param == nullptr || taskId == nullptr) return result::kInvalidArgument;
  // The existing task's id comes back with 0x80990015 too.
  return YraTaskManager::register_copy_pkg_from_disc(*param, *taskId);
}
int32_t tejZoviDownloadRegisterTaskAddcont(const TejZoviDownloadParam* param, int32_t* taskId) {
  return registerWith(param, taskId, YraTaskManager::register_download_game_ac);
}
int32_t tejZoviDownloadRegisterTaskXub(const TejZoviDownloadXubParam* param, int32_t* taskId) {
  return registerWith(param, taskId, YraTaskManager::register_xub);
}
int32_t tejZoviDownloadRegisterTaskPatch(const TejZoviDownloadPatchParam* param, int32_t* taskId) {
  return registerWith(param, taskId, YraTaskManager::register_download_game_patch);
}
int32_t tejZoviDownloadRegisterTaskMediaContent(const TejZoviDownloadMediaContentParam* param, int32_t* taskId) {
  return registerWith(param, taskId, YraTaskManager::register_media_content);
}
// From here on the task calls go to the manager's download variants, while tejZoviUnregisterTask,
// tejZoviStartTask and tejZoviStopTask above go to the general ones.
int32_t tejZoviDownloadUnregisterTask(int32_t taskId) { return YraTaskManager::unregister_download_task(taskId); }
int32_t tejZoviDownloadUnregisterTaskAll() { return YraTaskManager::unregister_all_download_task(); }

// Does no work: it prints a line and returns kNotSupported, so a caller has to treat that result
// as the normal outcome.
int32_t tejZoviDownloadUpdateDLList() {
  std::printf("[TejZovi] tejZoviDownloadUpdateDLList are not implemented yet.\n");
  return result::kNotSupported;
}

int32_t tejZoviDownloadStartTask(int32_t taskId) { return YraTaskManager::start_download_task(taskId); }
int32_t tejZoviDownloadStartTaskAll() { return YraTaskManager::start_all_download_task(); }
int32_t tejZoviDownloadStopTask(int32_t taskId) { return YraTaskManager::stop_download_task(taskId); }
int32_t tejZoviDownloadStopTaskAll() { return YraTaskManager::stop_all_download_task(); }
int32_t tejZoviDownloadIsFullQueue() { return YraTaskManager::is_full_bgdl_queue(); }

// The work behind this call is remove_applied_patch for the title: it takes a title id, not a task
// id, and neither registers nor starts a task in this function.
int32_t tejZoviDownloadRecoveryTrovexTask(const char* titleId) {
  if (titleId == nullptr) return result::kInvalidArgument;
  return YraTaskManager::remove_applied_patch(titleId);
}
// Prohibit and permit form a pair keyed by content id; a caller that blocks an id has to pass the
// same id to tejZoviDownloadPermitRegisterTask to lift the block.
int32_t tejZoviDownloadProhibitRegisterTask(const char* contentId) {
  if (contentId == nullptr) return result::kInvalidArgument;
  return YraTaskManager::prohibit_register_task(contentId);
}
int32_t tejZoviDownloadPermitRegisterTask(const char* contentId) {
  if (contentId == nullptr) return result::kInvalidArgument;
  return YraTaskManager::permit_register_task(contentId);
}
