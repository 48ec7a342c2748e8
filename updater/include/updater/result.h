// Result codes of the update service library (facility 0x18). Zero is success; every
// failure is negative. This is the only place the numeric values are written, but for the
// three codes of the system-check interface (updater/upsrv_check_errors.h).
#pragma once

#include <cstdint>

#include "host/result_names.h"

#include "updater/upsrv_check_errors.h"
#include "yra/yra_errors.h"

namespace tej::Updater::result {

inline constexpr int32_t kOk = 0;
// Rows: X(constant, value, printed name) /* meaning */.
#define UPDATER_RESULTS(X) \
  /* update_type attribute is neither "full" nor "patch". */ \
  X(kBadUpdateType, 0x80182200, BAD_UPDATE_TYPE) \
  /* An image URL text exceeds 1024 characters. */ \
  X(kUrlTooLong, 0x80182201, URL_TOO_LONG) \
  /* A region element has no id attribute. */ \
  X(kRegionWithoutId, 0x80182202, REGION_WITHOUT_ID) \
  /* force_update/system lacks or has a bad level0 or level1 version. */ \
  X(kBadForceSystem, 0x80182203, BAD_FORCE_SYSTEM) \
  /* force_update/system_ex lacks its id or a version. */ \
  X(kBadForceSystemEx, 0x80182204, BAD_FORCE_SYSTEM_EX) \
  /* product_requirement lacks its id or a version. */ \
  X(kBadProductRequirement, 0x80182205, BAD_PRODUCT_REQUIREMENT) \
  /* The system package element lacks or has a bad version or label. */ \
  X(kBadSystemXub, 0x80182207, BAD_SYSTEM_XUB) \
  /* The extended system package element lacks its id, version or label. */ \
  X(kBadSystemExXub, 0x80182208, BAD_SYSTEM_EX_XUB) \
  /* The preinstall package element has no version. */ \
  X(kBadPreinstXub, 0x8018220a, BAD_PREINST_XUB) \
  /* The document does not start with update_data_list. */ \
  X(kNotUpdateList, 0x8018220c, NOT_UPDATE_LIST) \
  /* No region of the document matched the unit. */ \
  X(kNoRegionMatched, 0x8018220d, NO_REGION_MATCHED) \
  /* An unexpected element came before update_data in a package element. */ \
  X(kUnexpectedChild, 0x8018220f, UNEXPECTED_CHILD) \
  /* A package element ended before its image; also an unknown patch check verdict. */ \
  X(kPackageWithoutImage, 0x80182210, PACKAGE_WITHOUT_IMAGE) \
  /* The list was not fetched and parsed. */ \
  X(kNotParsed, 0x80182211, NOT_PARSED) \
  /* A package record is empty or lacks a field. */ \
  X(kXubInvalid, 0x80182213, XUB_INVALID) \
  /* The list parser is already initialised. */ \
  X(kParserAlreadyInitialized, 0x80182240, PARSER_ALREADY_INITIALIZED) \
  /* A record is missing or the parser could not be created. */ \
  X(kNoRecord, 0x80182241, NO_RECORD) \
  /* Bad argument. */ \
  X(kInvalidArgument, 0x80182242, INVALID_ARGUMENT) \
  /* A non-retail unit has no update-list URL set. */ \
  X(kNoListUrl, 0x80182243, NO_LIST_URL) \
  /* The default URL was asked for a non-retail region code. */ \
  X(kNonRetailRegion, 0x80182245, NON_RETAIL_REGION) \
  /* The list parser holds no processor. */ \
  X(kNoProcessor, 0x80182246, NO_PROCESSOR) \
  /* The system check cache is empty. */ \
  X(kCacheEmpty, 0x80182247, CACHE_EMPTY) \
  /* The system check cache is older than one day. */ \
  X(kCacheExpired, 0x80182248, CACHE_EXPIRED) \
  /* The fetch was cancelled. */ \
  X(kCancelled, 0x8018224a, CANCELLED) \
  /* The server answered with a status other than 200 or 503. */ \
  X(kHttpStatus, 0x80182260, HTTP_STATUS) \
  /* No request is open, a request is already open, or the checker was not parsing. */ \
  X(kRequestState, 0x80182261, REQUEST_STATE) \
  /* The response is chunked and has no length. */ \
  X(kChunkedNoLength, 0x80182262, CHUNKED_NO_LENGTH) \
  /* The response announced no length. */ \
  X(kNoContentLength, 0x80182263, NO_CONTENT_LENGTH) \
  /* The server answered 503. */ \
  X(kServiceUnavailable, 0x80182264, SERVICE_UNAVAILABLE) \
  /* Application database: bad argument, unknown title or malformed date-time text. */ \
  X(kAppDbInvalid, 0x80182504, APP_DB_INVALID) \
  /* --- Update service interface and core --- */ \
  /* A trigger's check handle is present or missing, or the trigger has no application database. */ \
  X(kTriggerHandle, 0x80182500, TRIGGER_HANDLE) \
  /* The service is already initialised. */ \
  X(kAlreadyInitialized, 0x80182501, ALREADY_INITIALIZED) \
  /* The core or a scheduler part could not be created. */ \
  X(kCreateFailed, 0x80182503, CREATE_FAILED) \
  /* A required output pointer or argument is missing (also the application database's bad argument). */ \
  X(kMissingArgument, 0x80182504, MISSING_ARGUMENT) \
  /* The handle holds no title-patch checker. */ \
  X(kNoPatchChecker, 0x80182505, NO_PATCH_CHECKER) \
  /* No update task with that id. */ \
  X(kNoSuchTask, 0x80182506, NO_SUCH_TASK) \
  /* The check was cancelled or the trigger is stopping. */ \
  X(kCheckStopped, 0x80182507, CHECK_STOPPED) \
  /* The callback slot is taken; no scheduler; a network check request is already pending. */ \
  X(kSlotTaken, 0x80182509, SLOT_TAKEN) \
  /* The package file could not be examined. */ \
  X(kPackageFile, 0x80182600, PACKAGE_FILE) \
  /* The dispatcher is already initialised. */ \
  X(kDispatcherInitialized, 0x80182601, DISPATCHER_INITIALIZED) \
  /* Out of memory, or a member of the core that could not be created. */ \
  X(kOutOfMemory, 0x80182603, OUT_OF_MEMORY) \
  /* USB storage is not mounted. */ \
  X(kUsbNotMounted, 0x80182613, USB_NOT_MOUNTED) \
  /* Not supported. */ \
  X(kNotSupported, 0x80182615, NOT_SUPPORTED) \
  /* --- Title-patch checker, its cache and threads (the other codes they give are the */ \
  /* shared ones above: kNotParsed for a wrong state or no result yet, kNoRecord for a */ \
  /* failed allocation, kInvalidArgument, kNoProcessor for an uninitialised checker or an */ \
  /* absent thread, kCacheEmpty for a title without entry, kCancelled, kBadParam) --- */ \
  /* The patch-check queue already holds 64 requests. */ \
  X(kPatchQueueFull, 0x80182249, PATCH_QUEUE_FULL) \
  /* --- XML pull parser and its character conversions --- */ \
  /* Null or empty argument. */ \
  X(kXmlInvalidArgument, 0x80550601, XML_INVALID_ARGUMENT) \
  /* Input ends inside a character, or the output is too small. */ \
  X(kXmlIncomplete, 0x80550602, XML_INCOMPLETE) \
  /* A byte that may not appear in XML text. */ \
  X(kXmlBadCharacter, 0x80550608, XML_BAD_CHARACTER) \
  /* --- Title-update version check --- */ \
  /* The handle holds no context. */ \
  X(kGameUpdateNoContext, 0x80412801, GAME_UPDATE_NO_CONTEXT) \
  /* Null argument, reserved word not 0, or a malformed version text. */ \
  X(kGameUpdateInvalidArgument, 0x80412803, GAME_UPDATE_INVALID_ARGUMENT) \
  /* Unexpected HTTP status, or a version file of 65,536 bytes or more. */ \
  X(kGameUpdateBadResponse, 0x80412808, GAME_UPDATE_BAD_RESPONSE) \
  /* An element out of place in the version file. */ \
  X(kGameUpdateBadElement, 0x80412809, GAME_UPDATE_BAD_ELEMENT) \
  /* A required attribute is missing or malformed, or two packages share a version. */ \
  X(kGameUpdateBadAttribute, 0x8041280a, GAME_UPDATE_BAD_ATTRIBUTE) \
  /* A run is going on or was aborted. */ \
  X(kGameUpdateBusy, 0x8041280b, GAME_UPDATE_BUSY) \
  /* The run was aborted. */ \
  X(kGameUpdateAborted, 0x8041280c, GAME_UPDATE_ABORTED) \
  /* The connection ended before the announced length of the version file arrived. */ \
  X(kGameUpdateTruncated, 0x8041280d, GAME_UPDATE_TRUNCATED) \
  /* The key store lacks the path key (32 bytes) or the platform domain. */ \
  X(kGameUpdateNoKey, 0x8041280e, GAME_UPDATE_NO_KEY) \
  /* The context is not initialised. */ \
  X(kGameUpdateNotInitialized, 0x80412880, GAME_UPDATE_NOT_INITIALIZED) \
  /* Out of memory. */ \
  X(kGameUpdateNoMemory, 0x80412881, GAME_UPDATE_NO_MEMORY) \
  /* No result yet, or a package index beyond the list. */ \
  X(kGameUpdateNoResult, 0x80412882, GAME_UPDATE_NO_RESULT) \
  /* --- Update tasks, their queue and the engine wrapper --- */ \
  /* A restored row's run state cannot be restored, or a non-network task outside kiosk mode. */ \
  X(kTaskNotRestorable, 0x80182500, TASK_NOT_RESTORABLE) \
  /* The task manager is already initialised. */ \
  X(kTaskAlreadyInitialized, 0x80182501, TASK_ALREADY_INITIALIZED) \
  /* The task manager is not initialised. */ \
  X(kTaskNotInitialized, TEJ_UPSRV_CHECK_ERROR_NOT_INITIALIZED, TASK_NOT_INITIALIZED) \
  /* An object of the task manager could not be allocated. */ \
  X(kTaskNoMemory, 0x80182503, TASK_NO_MEMORY) \
  /* Null pointer argument, or a registration record of the wrong kind for the download. */ \
  X(kTaskNullArgument, 0x80182504, TASK_NULL_ARGUMENT) \
  /* The task has no download task, or the operation is not allowed in its phase. */ \
  X(kTaskBadPhase, 0x80182505, TASK_BAD_PHASE) \
  /* No listed task has that id. */ \
  X(kTaskNotFound, 0x80182506, TASK_NOT_FOUND) \
  /* The task is cancelled. */ \
  X(kTaskCancelled, 0x80182507, TASK_CANCELLED) \
  /* No phase handler for that value. */ \
  X(kTaskNoHandler, 0x80182509, TASK_NO_HANDLER) \
  /* Null output, bad row, bad file type, empty download, or a phase that may not follow. */ \
  X(kTaskBadArgument, TEJ_UPSRV_CHECK_ERROR_BAD_PARAM, TASK_BAD_ARGUMENT) \
  /* A new task or a download task copy could not be allocated. */ \
  X(kTaskCreateFailed, 0x80182603, TASK_CREATE_FAILED) \
  /* EULA operations, which this system does not support. */ \
  X(kEulaUnsupported, 0x80182615, EULA_UNSUPPORTED) \
  /* The transfer engine has no matching task. */ \
  X(kZoviNoSuchTask, ::yra::result::kTaskNotFound, ZOVI_NO_SUCH_TASK)

UPDATER_RESULTS(OXA_RESULT_CONSTANT)

// The service, scheduler, timer or trigger is not initialised.
inline constexpr int32_t kNotInitialized = TEJ_UPSRV_CHECK_ERROR_NOT_INITIALIZED;
// Bad argument: null pointer, zero length, unknown mode or kind.
inline constexpr int32_t kBadParam = TEJ_UPSRV_CHECK_ERROR_BAD_PARAM;
// The check handle was cancelled.
inline constexpr int32_t kHandleCancelled = TEJ_UPSRV_CHECK_ERROR_HANDLE_CANCELLED;
// A version text is not in the system software version form.
inline constexpr int32_t kBadVersionText = -1;
// The cache entry of the title is older than a day (or dated in the future).
inline constexpr int32_t kPatchEntryExpired = kCacheExpired;

}  // namespace tej::Updater::result

namespace oxa::results {
// The printed name of an update service code ("BAD_UPDATE_TYPE"), or nullptr when it has none.
const char* updater(int32_t code);
}  // namespace oxa::results
