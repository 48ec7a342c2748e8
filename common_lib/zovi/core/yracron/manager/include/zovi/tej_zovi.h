// The transfer engine's function interface: start-up with the restore of stored tasks,
// shutdown and the abort of every task, task queries and information, task events and
// file truncation. Every function checks its pointers (0x80990004) and answers
// 0x80990002 while the engine is not started; outputs are written only on success.
#pragma once

#include <cstdint>

#include "yra/yra_task_manager.h"
#include "yra/yra_trovex_bitmap.h"

// Start-up record; only its presence matters (the service shell passes two zero words).
struct TejZoviInitParam {
  uint32_t reserved0;
  uint32_t reserved1;
};

// 0; 0x80990004 for a null record; 0x80990001 when the engine runs; else the first
// start step's failure (the steps done before it stay done).
int32_t tejZoviInit(const TejZoviInitParam* param);
// Ends the task manager and then the engine's services; 0, or 0x80990002 when the
// engine is not started.
int32_t tejZoviTerm();
// Stops every task and waits up to about two seconds for the running ones; 0, or
// 0x80990002 when the engine is not started.
int32_t tejZoviAbortAllTask();

int32_t tejZoviGetActiveTaskCount(int32_t* count);
int32_t tejZoviNotifyEvent(TejZoviNotifyEvent event, int32_t taskId, int32_t value);

// Task information.
int32_t tejZoviRequestTaskLock(int32_t taskId);
int32_t tejZoviRequestTaskUnlock(int32_t taskId);
int32_t tejZoviGetTaskParam(int32_t taskId, TejZoviTaskParam* out);
int32_t tejZoviGetTaskInfoValueInt(int32_t taskId, TejZoviTaskInfoValueId valueId, int64_t* out);
int32_t tejZoviGetTaskInfoValueIntIndex(int32_t taskId, uint32_t index, TejZoviTaskInfoValueId valueId, int64_t* out);
// Copies at most size characters and writes no NUL; *written gets the number of
// characters copied.
int32_t tejZoviGetTaskInfoValueString(int32_t taskId, TejZoviTaskInfoValueId valueId, char* buffer, uint32_t size,
                                      uint32_t* written);
int32_t tejZoviGetTaskInfoValueStringIndex(int32_t taskId, uint32_t index, TejZoviTaskInfoValueId valueId,
                                           char* buffer, uint32_t size, uint32_t* written);
int32_t tejZoviGetTaskUserId(int32_t taskId, int32_t* out);
int32_t tejZoviGetTaskProgress(int32_t taskId, TejZoviTaskProgress* out);
int32_t tejZoviGetTaskProgressByContentId(const char* contentId, TejZoviTaskProgress* out);
int32_t tejZoviGetTaskCountInStandbyMode(uint32_t* count);

// Download queries and task events.
inline constexpr uint32_t kTejZoviQueryMaxRows = 128;
int32_t tejZoviDownloadGetProgress(int32_t taskId, TejZoviTaskProgress* out);
// count at most 128.
int32_t tejZoviDownloadQueryTask(uint32_t offset, uint32_t count, TejZoviTaskSubType subType,
                                 TejZoviTaskSortOrder order, TejZoviTaskFilter filter, uint32_t* found,
                                 TejZoviQueryTaskResult* rows);
int32_t tejZoviDownloadGetTaskInfo(int32_t taskId, TejZoviDownloadTaskInfo* out);
int32_t tejZoviDownloadRegisterEventCallback(TejZoviTaskEventCallback callback, void* user);
int32_t tejZoviDownloadUnregisterEventCallback(TejZoviTaskEventCallback callback, void* user);
// Patches (subtype 8) only; other subtypes answer 0x80990006.
int32_t tejZoviDownloadFindTaskByContentId(const char* contentId, TejZoviTaskSubType subType, int32_t* taskId);

// File truncation on the engine's job thread. The request opens the file at once on the
// caller's thread, creating it or emptying it; the job then gives it the size once the
// free space allows it. The callback gets the job's result (0x8099000b when cancelled).
struct TejZoviFsUtilTruncateParam {
  const char* path;
  uint64_t size;
  void (*callback)(int32_t result, void* user);
  void* user;
};
struct TejZoviFsUtilHandle;
int32_t tejZoviFsUtilTruncate(const TejZoviFsUtilTruncateParam* request, TejZoviFsUtilHandle** out);
int32_t tejZoviFsUtilCancel(TejZoviFsUtilHandle* handle);
int32_t tejZoviFsUtilClose(TejZoviFsUtilHandle* handle);

// JSON command interface: runs command with the request text {"data": {...}} and appends
// the compact reply text to reply. The result is the command's (progressive-install
// commands map theirs into 0x80b2xxxx); 0x80990002 when the engine is not started, and a
// negative JSON library code for a request that is not JSON; neither writes a reply.
int32_t tejZoviSyncCall(TejZoviApiId command, const tej::Json::String& request, tej::Json::String& reply);
// ---- registration, control, progressive install and notifications ----
// Each checks its pointers (0x80990004: nothing forwarded, nothing written) and calls
// the task manager's locking wrapper of the same operation.

// Progressive install.
inline constexpr uint32_t kTejZoviTrovexQueryMaxRows = 2000;
int32_t tejZoviTrovexSetupChunkInfo(const char* first, const char* second);
// The bitmap descriptions are not kept here: each non-null record is cleared and the
// answer is 0 (a null p: 0x80990004 and nothing cleared).
int32_t tejZoviTrovexGetPfsBitmapInfo(const void* p, yra::TejZoviTrovexPfsBitmapInfo* first,
                                      yra::TejZoviTrovexPfsBitmapInfo* second, yra::TejZoviTrovexPfsBitmapInfo* third,
                                      yra::TejZoviTrovexPfsBitmapInfo* fourth);
int32_t tejZoviTrovexGetPfsBitmapInfoToMountHdd(const void* p, yra::TejZoviTrovexPfsBitmapInfo* first,
                                                yra::TejZoviTrovexPfsBitmapInfo* second,
                                                yra::TejZoviTrovexPfsBitmapInfo* third,
                                                yra::TejZoviTrovexPfsBitmapInfo* fourth);
int32_t tejZoviTrovexGetPfsBitmapInfoToMountDisc(const void* p, const void* q, yra::TejZoviTrovexPfsBitmapInfo* first,
                                                 yra::TejZoviTrovexPfsBitmapInfo* second,
                                                 yra::TejZoviTrovexPfsBitmapInfo* third,
                                                 yra::TejZoviTrovexPfsBitmapInfo* fourth);
int32_t tejZoviTrovexRegisterTaskHost(const TejZoviDownloadParam* param, int32_t* taskId);
int32_t tejZoviTrovexSnapshotByTitleId(const char* titleId, const char* fileName);
int32_t tejZoviTrovexFindTask(const char* titleId, int32_t* taskId);
// capacity 1 to 2000.
int32_t tejZoviTrovexQueryTask(uint32_t capacity, TejZoviTrovexQueryTaskResult* rows, uint32_t* count);

// Game, disc and system notifications: forwarded unchanged.
int32_t tejZoviNotifyGameDiscInserted(const char* titleId);
int32_t tejZoviNotifyGameDiscEjected(const char* titleId);
int32_t tejZoviNotifyGameStartBoot(const char* titleId, TejZoviGameBootType bootType);
int32_t tejZoviNotifyGameStopBoot(const char* titleId, TejZoviGameBootType bootType);
int32_t tejZoviNotifyGameWillStart(const char* titleId, TejZoviGameBootType bootType);
int32_t tejZoviNotifyGameStopped(const char* titleId, TejZoviGameBootType bootType);
int32_t tejZoviNotifyGameWillResume(const char* titleId, TejZoviGameBootType bootType);
int32_t tejZoviNotifyGameSuspended(const char* titleId, TejZoviGameBootType bootType);
int32_t tejZoviNotifyGameWillDelete(const char* titleId);
int32_t tejZoviNotifySystemReady();

// Task control: forwarded unchanged.
int32_t tejZoviStartTask(int32_t taskId);
int32_t tejZoviStartTaskAll();
int32_t tejZoviStopTask(int32_t taskId);
int32_t tejZoviStopTaskAll();
int32_t tejZoviUnregisterTask(int32_t taskId);
int32_t tejZoviUnregisterTaskAll(const TejZoviUnregisterParam* param);

// Downloads.
int32_t tejZoviDownloadRegisterTask(const TejZoviDownloadParam* param, int32_t* taskId);
int32_t tejZoviDownloadRegisterTaskByStorage(const TejZoviDownloadParam* param, int32_t* taskId);
int32_t tejZoviDownloadRegisterTaskBDCopy(const TejZoviDownloadParam* param, int32_t* taskId);
int32_t tejZoviDownloadRegisterTaskAddcont(const TejZoviDownloadParam* param, int32_t* taskId);
int32_t tejZoviDownloadRegisterTaskXub(const TejZoviDownloadXubParam* param, int32_t* taskId);
int32_t tejZoviDownloadRegisterTaskPatch(const TejZoviDownloadPatchParam* param, int32_t* taskId);
int32_t tejZoviDownloadRegisterTaskMediaContent(const TejZoviDownloadMediaContentParam* param, int32_t* taskId);
int32_t tejZoviDownloadUnregisterTask(int32_t taskId);
int32_t tejZoviDownloadUnregisterTaskAll();
// Not available: prints a line and answers 0x80990006.
int32_t tejZoviDownloadUpdateDLList();
int32_t tejZoviDownloadStartTask(int32_t taskId);
int32_t tejZoviDownloadStartTaskAll();
int32_t tejZoviDownloadStopTask(int32_t taskId);
int32_t tejZoviDownloadStopTaskAll();
int32_t tejZoviDownloadIsFullQueue();
int32_t tejZoviDownloadRecoveryTrovexTask(const char* titleId);
int32_t tejZoviDownloadProhibitRegisterTask(const char* contentId);
int32_t tejZoviDownloadPermitRegisterTask(const char* contentId);
