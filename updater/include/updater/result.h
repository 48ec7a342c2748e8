// Result codes of the update service library (facility 0x18). Zero is success; every
// failure is negative. This is the only place the numeric values are written, but for the
// three codes of the system-check interface (updater/upsrv_check_errors.h).
#pragma once

#include <cstdint>

#include "updater/upsrv_check_errors.h"

namespace tej::Updater::result {

inline constexpr int32_t kOk = 0;
// update_type attribute is neither "full" nor "patch".
inline constexpr int32_t kBadUpdateType = int32_t(0x80182200u);
// An image URL text exceeds 1024 characters.
inline constexpr int32_t kUrlTooLong = int32_t(0x80182201u);
// A region element has no id attribute.
inline constexpr int32_t kRegionWithoutId = int32_t(0x80182202u);
// force_update/system lacks or has a bad level0 or level1 version.
inline constexpr int32_t kBadForceSystem = int32_t(0x80182203u);
// force_update/system_ex lacks its id or a version.
inline constexpr int32_t kBadForceSystemEx = int32_t(0x80182204u);
// product_requirement lacks its id or a version.
inline constexpr int32_t kBadProductRequirement = int32_t(0x80182205u);
// The system package element lacks or has a bad version or label.
inline constexpr int32_t kBadSystemXub = int32_t(0x80182207u);
// The extended system package element lacks its id, version or label.
inline constexpr int32_t kBadSystemExXub = int32_t(0x80182208u);
// The preinstall package element has no version.
inline constexpr int32_t kBadPreinstXub = int32_t(0x8018220au);
// The document does not start with update_data_list.
inline constexpr int32_t kNotUpdateList = int32_t(0x8018220cu);
// No region of the document matched the unit.
inline constexpr int32_t kNoRegionMatched = int32_t(0x8018220du);
// An unexpected element came before update_data in a package element.
inline constexpr int32_t kUnexpectedChild = int32_t(0x8018220fu);
// A package element ended before its image; also an unknown patch check verdict.
inline constexpr int32_t kPackageWithoutImage = int32_t(0x80182210u);
// The list was not fetched and parsed.
inline constexpr int32_t kNotParsed = int32_t(0x80182211u);
// A package record is empty or lacks a field.
inline constexpr int32_t kXubInvalid = int32_t(0x80182213u);
// The list parser is already initialised.
inline constexpr int32_t kParserAlreadyInitialized = int32_t(0x80182240u);
// A record is missing or the parser could not be created.
inline constexpr int32_t kNoRecord = int32_t(0x80182241u);
// Bad argument.
inline constexpr int32_t kInvalidArgument = int32_t(0x80182242u);
// A non-retail unit has no update-list URL set.
inline constexpr int32_t kNoListUrl = int32_t(0x80182243u);
// The default URL was asked for a non-retail region code.
inline constexpr int32_t kNonRetailRegion = int32_t(0x80182245u);
// The list parser holds no processor.
inline constexpr int32_t kNoProcessor = int32_t(0x80182246u);
// The system check cache is empty.
inline constexpr int32_t kCacheEmpty = int32_t(0x80182247u);
// The system check cache is older than one day.
inline constexpr int32_t kCacheExpired = int32_t(0x80182248u);
// The fetch was cancelled.
inline constexpr int32_t kCancelled = int32_t(0x8018224au);
// The server answered with a status other than 200 or 503.
inline constexpr int32_t kHttpStatus = int32_t(0x80182260u);
// No request is open, a request is already open, or the checker was not parsing.
inline constexpr int32_t kRequestState = int32_t(0x80182261u);
// The response is chunked and has no length.
inline constexpr int32_t kChunkedNoLength = int32_t(0x80182262u);
// The response announced no length.
inline constexpr int32_t kNoContentLength = int32_t(0x80182263u);
// The server answered 503.
inline constexpr int32_t kServiceUnavailable = int32_t(0x80182264u);
// Application database: bad argument, unknown title or malformed date-time text.
inline constexpr int32_t kAppDbInvalid = int32_t(0x80182504u);
// --- Update service interface and core ---
// A trigger's check handle is present or missing, or the trigger has no application database.
inline constexpr int32_t kTriggerHandle = int32_t(0x80182500u);
// The service is already initialised.
inline constexpr int32_t kAlreadyInitialized = int32_t(0x80182501u);
// The service, scheduler, timer or trigger is not initialised.
inline constexpr int32_t kNotInitialized = TEJ_UPSRV_CHECK_ERROR_NOT_INITIALIZED;
// The core or a scheduler part could not be created.
inline constexpr int32_t kCreateFailed = int32_t(0x80182503u);
// A required output pointer or argument is missing (also the application database's bad argument).
inline constexpr int32_t kMissingArgument = int32_t(0x80182504u);
// The handle holds no title-patch checker.
inline constexpr int32_t kNoPatchChecker = int32_t(0x80182505u);
// No update task with that id.
inline constexpr int32_t kNoSuchTask = int32_t(0x80182506u);
// The check was cancelled or the trigger is stopping.
inline constexpr int32_t kCheckStopped = int32_t(0x80182507u);
// The callback slot is taken; no scheduler; a network check request is already pending.
inline constexpr int32_t kSlotTaken = int32_t(0x80182509u);
// The package file could not be examined.
inline constexpr int32_t kPackageFile = int32_t(0x80182600u);
// The dispatcher is already initialised.
inline constexpr int32_t kDispatcherInitialized = int32_t(0x80182601u);
// Bad argument: null pointer, zero length, unknown mode or kind.
inline constexpr int32_t kBadParam = TEJ_UPSRV_CHECK_ERROR_BAD_PARAM;
// Out of memory, or a member of the core that could not be created.
inline constexpr int32_t kOutOfMemory = int32_t(0x80182603u);
// USB storage is not mounted.
inline constexpr int32_t kUsbNotMounted = int32_t(0x80182613u);
// The check handle was cancelled.
inline constexpr int32_t kHandleCancelled = TEJ_UPSRV_CHECK_ERROR_HANDLE_CANCELLED;
// Not supported.
inline constexpr int32_t kNotSupported = int32_t(0x80182615u);
// A version text is not in the system software version form.
inline constexpr int32_t kBadVersionText = -1;

// --- Title-patch checker, its cache and threads (the other codes they give are the
// shared ones above: kNotParsed for a wrong state or no result yet, kNoRecord for a
// failed allocation, kInvalidArgument, kNoProcessor for an uninitialised checker or an
// absent thread, kCacheEmpty for a title without entry, kCancelled, kBadParam) ---
// The patch-check queue already holds 64 requests.
inline constexpr int32_t kPatchQueueFull = int32_t(0x80182249u);
// The cache entry of the title is older than a day (or dated in the future).
inline constexpr int32_t kPatchEntryExpired = kCacheExpired;

// --- XML pull parser and its character conversions ---
// Null or empty argument.
inline constexpr int32_t kXmlInvalidArgument = int32_t(0x80550601u);
// Input ends inside a character, or the output is too small.
inline constexpr int32_t kXmlIncomplete = int32_t(0x80550602u);
// A byte that may not appear in XML text.
inline constexpr int32_t kXmlBadCharacter = int32_t(0x80550608u);

// --- Title-update version check ---
// The handle holds no context.
inline constexpr int32_t kGameUpdateNoContext = int32_t(0x80412801u);
// Null argument, reserved word not 0, or a malformed version text.
inline constexpr int32_t kGameUpdateInvalidArgument = int32_t(0x80412803u);
// Unexpected HTTP status, or a version file of 65,536 bytes or more.
inline constexpr int32_t kGameUpdateBadResponse = int32_t(0x80412808u);
// An element out of place in the version file.
inline constexpr int32_t kGameUpdateBadElement = int32_t(0x80412809u);
// A required attribute is missing or malformed, or two packages share a version.
inline constexpr int32_t kGameUpdateBadAttribute = int32_t(0x8041280au);
// A run is going on or was aborted.
inline constexpr int32_t kGameUpdateBusy = int32_t(0x8041280bu);
// The run was aborted.
inline constexpr int32_t kGameUpdateAborted = int32_t(0x8041280cu);
// The connection ended before the announced length of the version file arrived.
inline constexpr int32_t kGameUpdateTruncated = int32_t(0x8041280du);
// The key store lacks the path key (32 bytes) or the platform domain.
inline constexpr int32_t kGameUpdateNoKey = int32_t(0x8041280eu);
// The context is not initialised.
inline constexpr int32_t kGameUpdateNotInitialized = int32_t(0x80412880u);
// Out of memory.
inline constexpr int32_t kGameUpdateNoMemory = int32_t(0x80412881u);
// No result yet, or a package index beyond the list.
inline constexpr int32_t kGameUpdateNoResult = int32_t(0x80412882u);

// --- Update tasks, their queue and the engine wrapper ---
// A restored row's run state cannot be restored, or a non-network task outside kiosk mode.
inline constexpr int32_t kTaskNotRestorable = int32_t(0x80182500u);
// The task manager is already initialised.
inline constexpr int32_t kTaskAlreadyInitialized = int32_t(0x80182501u);
// The task manager is not initialised.
inline constexpr int32_t kTaskNotInitialized = int32_t(0x80182502u);
// An object of the task manager could not be allocated.
inline constexpr int32_t kTaskNoMemory = int32_t(0x80182503u);
// Null pointer argument, or a registration record of the wrong kind for the download.
inline constexpr int32_t kTaskNullArgument = int32_t(0x80182504u);
// The task has no download task, or the operation is not allowed in its phase.
inline constexpr int32_t kTaskBadPhase = int32_t(0x80182505u);
// No listed task has that id.
inline constexpr int32_t kTaskNotFound = int32_t(0x80182506u);
// The task is cancelled.
inline constexpr int32_t kTaskCancelled = int32_t(0x80182507u);
// No phase handler for that value.
inline constexpr int32_t kTaskNoHandler = int32_t(0x80182509u);
// Null output, bad row, bad file type, empty download, or a phase that may not follow.
inline constexpr int32_t kTaskBadArgument = int32_t(0x80182602u);
// A new task or a download task copy could not be allocated.
inline constexpr int32_t kTaskCreateFailed = int32_t(0x80182603u);
// EULA operations, which this system does not support.
inline constexpr int32_t kEulaUnsupported = int32_t(0x80182615u);
// The transfer engine has no matching task.
inline constexpr int32_t kZoviNoSuchTask = int32_t(0x80990019u);

}  // namespace tej::Updater::result
