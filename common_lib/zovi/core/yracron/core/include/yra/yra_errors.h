// Result codes of the transfer engine (facility 0x8099). Zero is success.
#pragma once

#include <cstdint>

#include "host/result_names.h"
#include "platform/hash_errors.h"
#include "platform/platform_errors.h"

namespace yra::result {

constexpr int32_t code(uint32_t value) { return static_cast<int32_t>(value); }

// Rows: X(constant, value, printed name) /* meaning */.
#define YRA_RESULTS(X) \
  X(kAlreadyInitialized, 0x80990001, ALREADY_INITIALIZED) /* already initialised */ \
  X(kNotInitialized, 0x80990002, NOT_INITIALIZED) /* not initialised */ \
  X(kNoAllocator, 0x80990003, NO_ALLOCATOR) /* the heap allocator could not be created */ \
  X(kInvalidArgument, 0x80990004, INVALID_ARGUMENT) /* invalid argument or wrong kind of entry */ \
  X(kNoJsonData, 0x80990005, NO_JSON_DATA) /* a JSON command without its "data" member */ \
  X(kNotSupported, 0x80990006, NOT_SUPPORTED) /* not supported */ \
  X(kInternal, 0x80990008, INTERNAL) /* a kernel operation failed (logged) */ \
  X(kUnknownCommand, 0x80990009, UNKNOWN_COMMAND) /* a JSON command id not in the command table */ \
  X(kCanceled, 0x8099000b, CANCELED) /* cancelled */ \
  X(kNoMemory, 0x80990011, NO_MEMORY) /* engine heap exhausted */ \
  X(kParamKeyAbsent, 0x80990020, PARAM_KEY_ABSENT) /* the key has no chunk in the store */ \
  X(kParamTooLong, 0x80990021, PARAM_TOO_LONG) /* stored value longer than the reader's buffer */ \
  X(kParamNotOpen, 0x80990022, PARAM_NOT_OPEN) /* no record file is open */ \
  X(kParamShortIo, 0x80990023, PARAM_SHORT_IO) /* short read or write, or a cut chunk header */ \
  X(kParamCapacity, 0x80990024, PARAM_CAPACITY) /* in-place write of a value of another size */ \
  X(kHttpBadStatus, 0x80990027, HTTP_BAD_STATUS) /* HTTP status other than 200 and 206 */ \
  X(kHttpLengthUnknown, 0x80990028, HTTP_LENGTH_UNKNOWN) /* response length not stated (chunked or to the close) */ \
  X(kHttpRangeIgnored, 0x80990029, HTTP_RANGE_IGNORED) /* the answer to a ranged request is not that range */ \
  X(kHttpLengthMismatch, 0x8099002a, HTTP_LENGTH_MISMATCH) /* the answer's resource is not of the expected length */ \
  X(kHttpValueAbsent, 0x8099002f, HTTP_VALUE_ABSENT) /* realm empty, or a media type without "/" */ \
  X(kNoFreeSpace, 0x80990039, NO_FREE_SPACE) /* not enough free space */ \
  X(kReadEnd, 0x8099003a, READ_END) /* read at the end, or a source ended inside its range */ \
  X(kFileReadShort, 0x8099003b, FILE_READ_SHORT) /* a file read delivered nothing before its end */ \
  X(kNoIpAddress, 0x80990045, NO_IP_ADDRESS) /* no IP address within the wait */ \
  X(kStreamNoSeek, 0x80990051, STREAM_NO_SEEK) /* seek through the null output stream */ \
  X(kStreamShortWrite, 0x80990054, STREAM_SHORT_WRITE) /* write through the null stream or short write */ \
  X(kBadContentId, 0x80990055, BAD_CONTENT_ID) /* content id holds a character not allowed there */ \
  /* Chunk bitmap files. */ \
  X(kShortRead, 0x8099003a, SHORT_READ) /* fewer bytes read than the file holds */ \
  X(kBlockNotSet, 0x80990052, BLOCK_NOT_SET) /* a block of the range is not installed */ \
  X(kFileTooShort, 0x80990057, FILE_TOO_SHORT) /* a file shorter than its fixed parts or its bitmap */ \
  X(kBackupPath, 0x8099005c, BACKUP_PATH) /* the second copy's path cannot be formed */ \
  X(kBackupUnreadable, 0x8099005d, BACKUP_UNREADABLE) /* the second copy cannot be read either */ \
  X(kDigestMismatch, 0x8099006c, DIGEST_MISMATCH) /* the file's SHA-256 does not match its contents */ \
  /* Split-package manifests. */ \
  X(kNotRegularFile, 0x80990059, NOT_REGULAR_FILE) /* the path names no regular file */ \
  X(kDigestNotHex, 0x80990062, DIGEST_NOT_HEX) /* digest text holds a character that is not hexadecimal */ \
  X(kDigestLength, 0x80990063, DIGEST_LENGTH) /* digest text is not 64 characters */ \
  X(kPieceDigestMismatch, 0x80990065, PIECE_DIGEST_MISMATCH) /* digest differs from the expected one */ \
  /* Hash service code for a corrupt SHA-256 context. */ \
  X(kShaCorruptContext, TEJ_HASH_ERROR_SHA256_CORRUPT_CONTEXT, SHA_CORRUPT_CONTEXT) \
  /* Platform codes (0x80020000 plus the FreeBSD error number) the file wrapper reports. */ \
  X(kFileNotOpen, TEJ_KERNEL_ERROR_EBADF, FILE_NOT_OPEN) /* EBADF: the descriptor is not open */ \
  X(kNotADirectory, TEJ_KERNEL_ERROR_ENOTDIR, NOT_A_DIRECTORY) /* ENOTDIR */ \
  /* The framework's answer (-1) where the operating system refuses a file's open or size. */ \
  X(kOsRefused, 0xffffffff, OS_REFUSED) \
  /* Framework code that lets directory copies go on over an existing destination. */ \
  X(kKivDirExists, 0x80af5026, KIV_DIR_EXISTS) \
  /* Framework code for a copy or move source that does not exist. */ \
  X(kKivNoSource, 0x80af5022, KIV_NO_SOURCE) \
  /* Tasks, their actions and their scheduling. */ \
  X(kTaskWrongState, 0x80990007, TASK_WRONG_STATE) /* cancel refused, or a notice in the wrong run state */ \
  X(kQueueFull, 0x80990018, QUEUE_FULL) /* the queue's limit or capacity is reached */ \
  X(kTaskNotFound, 0x80990019, TASK_NOT_FOUND) /* no such task, or no task could give way */ \
  X(kNoAction, 0x80990050, NO_ACTION) /* no action for the task's kind; nothing open; bad bit view */ \
  X(kNoPieces, 0x80990050, NO_PIECES) /* split package without pieces, or a lone piece not at 0 */ \
  X(kActionEnded, 0x80990081, ACTION_ENDED) /* the action ended the task without an error */ \
  X(kActionRebuild, 0x80990082, ACTION_REBUILD) /* the action asks to be built again */ \
  X(kNoChunkCount, 0x8099005e, NO_CHUNK_COUNT) /* a chunk table without chunks to seed loci from */ \
  X(kBlockShortRead, 0x8099006b, BLOCK_SHORT_READ) /* a source read delivered other than the block's bytes */ \
  X(kPkgPrepared, 0x80990080, PKG_PREPARED) /* the installer's "already prepared": the package counts as installed */ \
  /* Patch pre-installation. */ \
  X(kPatchStagedMissing, 0x8099005f, PATCH_STAGED_MISSING) /* neither the patch file nor its staged copy exists */ \
  X(kPatchNoChunkTable, 0x80990067, PATCH_NO_CHUNK_TABLE) /* the patch carries no chunk table */ \
  X(kPatchNoSecondChunkTable, 0x80990068, PATCH_NO_SECOND_CHUNK_TABLE) /* the patch carries no second chunk table */ \
  /* Social upload actions. */ \
  X(kUploadPathRefused, 0x80990050, UPLOAD_PATH_REFUSED) /* file not below the AV contents; no content type */ \
  X(kUploadParamMissing, 0x8099003b, UPLOAD_PARAM_MISSING) /* upload metadata file missing, empty or unreadable */ \
  X(kUploadParamBad, 0x80990058, UPLOAD_PARAM_BAD) /* metadata without "meta" elements, a null one, not JSON */ \
  X(kUploadNoItemId, 0x8099002f, UPLOAD_NO_ITEM_ID) /* the uploaded content has no path name */ \
  /* Registrations. */ \
  X(kAlreadyRegistered, 0x80990015, ALREADY_REGISTERED) /* a matching task exists, or registration is prohibited */ \
  X(kContentIdMismatch, 0x80990038, CONTENT_ID_MISMATCH) /* the package's content id is not the requested one */ \
  X(kPkgSizeMismatch, 0x80990061, PKG_SIZE_MISMATCH) /* the header's package size differs from the file's */ \
  X(kNoChunkTable, 0x80990066, NO_CHUNK_TABLE) /* a disc package without a chunk definition table */ \
  X(kLocalFileEmpty, 0x80990069, LOCAL_FILE_EMPTY) /* the local package file is empty */ \
  X(kLocalFileMissing, 0x8099006a, LOCAL_FILE_MISSING) /* the local package file is missing or not examinable */ \
  /* Progressive-install registrations. */ \
  X(kNoSourceTask, 0x80b20004, NO_SOURCE_TASK) /* no source task to follow */ \
  X(kEmuFsNotSupported, 0x80b2000e, EMU_FS_NOT_SUPPORTED) /* emulated file systems are not supported */ \
  /* Progressive-install family the engine's results map into. */ \
  X(kTrovexFailed, 0x80b20001, TROVEX_FAILED) /* failure without a closer code; an id not in the chunk table */ \
  X(kTrovexInternal, 0x80b20002, TROVEX_INTERNAL) /* internal failure (engine 0x80990008); a broken chunk table */ \
  X(kTrovexNoAllocator, 0x80b20003, TROVEX_NO_ALLOCATOR) /* engine heap not created; a list or buffer cannot be sized */ \
  X(kTrovexInvalidArgument, 0x80b20004, TROVEX_INVALID_ARGUMENT) /* invalid argument */ \
  X(kTrovexNotSupported, 0x80b2000e, TROVEX_NOT_SUPPORTED) /* not supported */ \
  X(kTrovexNotAllowed, 0x80b2000f, TROVEX_NOT_ALLOWED) /* not allowed now */ \
  X(kTrovexNoEstimator, 0x80b20008, TROVEX_NO_ESTIMATOR) /* strict transfer status without an estimator; no open state */ \
  X(kTrovexListTooLong, 0x80b2000b, TROVEX_LIST_TOO_LONG) /* no chunks, a list longer than the chunks, a max above 1000 */ \
  X(kTrovexBadChunkId, 0x80b2000c, TROVEX_BAD_CHUNK_ID) /* a chunk id beyond the chunk list, or repeated */ \
  X(kTrovexNoTask, 0x80b20009, TROVEX_NO_TASK) /* no progressive-install task with that task id */ \
  X(kTrovexBadSpeed, 0x80b2000d, TROVEX_BAD_SPEED) /* an install speed outside 0 to 2 */ \
  X(kTrovexLast, 0x80b20010, TROVEX_LAST) /* last code of the family's own range; a locus not allowed */ \
  /* Package content reader (facility 0x80f0). */ \
  X(kPkgTooShort, 0x80f00010, PKG_TOO_SHORT) /* too few bytes, or a region, table or entry beyond them */ \
  X(kPkgNoData, 0x80f00011, PKG_NO_DATA) /* no data, or no record */ \
  X(kPkgBadMagic, 0x80f00100, PKG_BAD_MAGIC) /* the magic is not 7F 43 4E 54 */ \
  X(kPkgEntryIndex, 0x80f00400, PKG_ENTRY_INDEX) /* an entry index at or beyond the entry count */ \
  X(kPkgEntryMissing, 0x80f00401, PKG_ENTRY_MISSING) /* a needed entry is missing */ \
  X(kPkgEntryEncrypted, 0x80f00403, PKG_ENTRY_ENCRYPTED) /* an encrypted entry */ \
  X(kPkgPatchMagic, 0x80f00600, PKG_PATCH_MAGIC) /* the patch-information entry does not start D2 56 */ \
  X(kPkgPatchVersion, 0x80f00601, PKG_PATCH_VERSION) /* the patch-information entry has version 0 */ \
  X(kPkgPatchFirst, 0x80f00610, PKG_PATCH_FIRST) /* the first patch digest is missing */ \
  X(kPkgPatchSecond, 0x80f00611, PKG_PATCH_SECOND) /* the second patch digest is missing */ \
  X(kPkgPatchMismatch, 0x80f00612, PKG_PATCH_MISMATCH) /* the patch was not made for that application */ \
  X(kPkgPatchThird, 0x80f00621, PKG_PATCH_THIRD) /* the third patch digest is missing */ \
  X(kPkgAppIsPatch, 0x80f00630, PKG_APP_IS_PATCH) /* the application's flags mark a patch */ \
  X(kPkgPatchNotPatch, 0x80f00631, PKG_PATCH_NOT_PATCH) /* the patch's flags do not mark a patch */ \
  X(kPkgPatchFlags, 0x80f00632, PKG_PATCH_FLAGS) /* the patch's flags do not fit a patch */

YRA_RESULTS(OXA_RESULT_CONSTANT)

}  // namespace yra::result

namespace oxa::results {
// The printed name of a transfer engine code ("NOT_INITIALIZED"), or nullptr when it has none.
const char* zovi(int32_t code);
}  // namespace oxa::results
