// Result codes of the transfer engine (facility 0x8099). Zero is success.
#pragma once

#include <cstdint>

namespace yra::result {

constexpr int32_t code(uint32_t value) { return static_cast<int32_t>(value); }

constexpr int32_t kAlreadyInitialized = code(0x80990001);  // already initialised
constexpr int32_t kNotInitialized = code(0x80990002);      // not initialised
constexpr int32_t kNoAllocator = code(0x80990003);         // the heap allocator could not be created
constexpr int32_t kInvalidArgument = code(0x80990004);     // invalid argument or wrong kind of entry
constexpr int32_t kNoJsonData = code(0x80990005);          // a JSON command without its "data" member
constexpr int32_t kNotSupported = code(0x80990006);        // not supported
constexpr int32_t kInternal = code(0x80990008);            // a kernel operation failed (logged)
constexpr int32_t kUnknownCommand = code(0x80990009);      // a JSON command id not in the command table
constexpr int32_t kCanceled = code(0x8099000b);            // cancelled
constexpr int32_t kNoMemory = code(0x80990011);            // engine heap exhausted
constexpr int32_t kParamKeyAbsent = code(0x80990020);      // the key has no chunk in the store
constexpr int32_t kParamTooLong = code(0x80990021);        // stored value longer than the reader's buffer
constexpr int32_t kParamNotOpen = code(0x80990022);        // no record file is open
constexpr int32_t kParamShortIo = code(0x80990023);        // short read or write, or a cut chunk header
constexpr int32_t kParamCapacity = code(0x80990024);       // in-place write of a value of another size
constexpr int32_t kHttpBadStatus = code(0x80990027);      // HTTP status other than 200 and 206
constexpr int32_t kHttpLengthUnknown = code(0x80990028);  // response length not stated (chunked or to the close)
constexpr int32_t kHttpRangeIgnored = code(0x80990029);   // the answer to a ranged request is not that range
constexpr int32_t kHttpValueAbsent = code(0x8099002f);    // realm empty, or a media type without "/"
constexpr int32_t kNoFreeSpace = code(0x80990039);         // not enough free space
constexpr int32_t kReadEnd = code(0x8099003a);             // read at the end, or a source ended inside its range
constexpr int32_t kFileReadShort = code(0x8099003b);       // a file read delivered nothing before its end
constexpr int32_t kNoIpAddress = code(0x80990045);         // no IP address within the wait
constexpr int32_t kStreamNoSeek = code(0x80990051);        // seek through the null output stream
constexpr int32_t kStreamShortWrite = code(0x80990054);    // write through the null stream or short write
constexpr int32_t kBadContentId = code(0x80990055);        // content id holds a character not allowed there
// Chunk bitmap files.
constexpr int32_t kShortRead = code(0x8099003a);           // fewer bytes read than the file holds
constexpr int32_t kBlockNotSet = code(0x80990052);         // a block of the range is not installed
constexpr int32_t kFileTooShort = code(0x80990057);        // a file shorter than its fixed parts or its bitmap
constexpr int32_t kBackupPath = code(0x8099005c);          // the second copy's path cannot be formed
constexpr int32_t kBackupUnreadable = code(0x8099005d);    // the second copy cannot be read either
constexpr int32_t kDigestMismatch = code(0x8099006c);      // the file's SHA-256 does not match its contents
// Split-package manifests.
constexpr int32_t kNotRegularFile = code(0x80990059);      // the path names no regular file
constexpr int32_t kDigestNotHex = code(0x80990062);        // digest text holds a character that is not hexadecimal
constexpr int32_t kDigestLength = code(0x80990063);        // digest text is not 64 characters
constexpr int32_t kPieceDigestMismatch = code(0x80990065);  // digest differs from the expected one

// Hash service code for a corrupt SHA-256 context.
constexpr int32_t kShaCorruptContext = code(0x80480501);
// Platform codes (0x80020000 plus the FreeBSD error number) the file wrapper reports.
constexpr int32_t kFileNotOpen = code(0x80020009);    // EBADF: the descriptor is not open
constexpr int32_t kNotADirectory = code(0x80020014);  // ENOTDIR
// Framework code that lets directory copies go on over an existing destination.
constexpr int32_t kKivDirExists = code(0x80af5026);
// Framework code for a copy or move source that does not exist.
constexpr int32_t kKivNoSource = code(0x80af5022);

// Tasks, their actions and their scheduling.
constexpr int32_t kTaskWrongState = code(0x80990007);  // cancel refused, or a notice in the wrong run state
constexpr int32_t kQueueFull = code(0x80990018);       // the queue's limit or capacity is reached
constexpr int32_t kTaskNotFound = code(0x80990019);    // no such task, or no task could give way
constexpr int32_t kNoAction = code(0x80990050);        // no action for the task's kind; nothing open; bad bit view
constexpr int32_t kNoPieces = code(0x80990050);        // split package without pieces, or a lone piece not at 0
constexpr int32_t kActionEnded = code(0x80990081);     // the action ended the task without an error
constexpr int32_t kActionRebuild = code(0x80990082);   // the action asks to be built again
constexpr int32_t kNoChunkCount = code(0x8099005e);    // a chunk table without chunks to seed loci from
constexpr int32_t kBlockShortRead = code(0x8099006b);  // a source read delivered other than the block's bytes
// Social upload actions.
constexpr int32_t kUploadPathRefused = code(0x80990050);  // file not below the AV contents; no content type
constexpr int32_t kUploadParamMissing = code(0x8099003b); // upload metadata file missing, empty or unreadable
constexpr int32_t kUploadParamBad = code(0x80990058);     // metadata without "meta" elements, a null one, not JSON
constexpr int32_t kUploadNoItemId = code(0x8099002f);     // the uploaded content has no path name
// Registrations.
constexpr int32_t kAlreadyRegistered = code(0x80990015);   // a matching task exists, or registration is prohibited
constexpr int32_t kContentIdMismatch = code(0x80990038);   // the package's content id is not the requested one
constexpr int32_t kPkgSizeMismatch = code(0x80990061);     // the header's package size differs from the file's
constexpr int32_t kNoChunkTable = code(0x80990066);        // a disc package without a chunk definition table
constexpr int32_t kLocalFileEmpty = code(0x80990069);      // the local package file is empty
constexpr int32_t kLocalFileMissing = code(0x8099006a);    // the local package file is missing or not examinable
// Progressive-install registrations.
constexpr int32_t kNoSourceTask = code(0x80b20004);       // no source task to follow
constexpr int32_t kEmuFsNotSupported = code(0x80b2000e);  // emulated file systems are not supported
// Progressive-install family the engine's results map into.
constexpr int32_t kTrovexFailed = code(0x80b20001);          // failure without a closer code; an id not in the chunk table
constexpr int32_t kTrovexInternal = code(0x80b20002);        // internal failure (engine 0x80990008); a broken chunk table
constexpr int32_t kTrovexNoAllocator = code(0x80b20003);     // engine heap not created; a list or buffer cannot be sized
constexpr int32_t kTrovexInvalidArgument = code(0x80b20004); // invalid argument
constexpr int32_t kTrovexNotSupported = code(0x80b2000e);    // not supported
constexpr int32_t kTrovexNotAllowed = code(0x80b2000f);      // not allowed now
constexpr int32_t kTrovexNoEstimator = code(0x80b20008);     // strict transfer status without an estimator; no open state
constexpr int32_t kTrovexListTooLong = code(0x80b2000b);     // no chunks, a list longer than the chunks, a max above 1000
constexpr int32_t kTrovexBadChunkId = code(0x80b2000c);      // a chunk id beyond the chunk list, or repeated
constexpr int32_t kTrovexNoTask = code(0x80b20009);         // no progressive-install task with that task id
constexpr int32_t kTrovexBadSpeed = code(0x80b2000d);        // an install speed outside 0 to 2
constexpr int32_t kTrovexLast = code(0x80b20010);            // last code of the family's own range; a locus not allowed
// Package content reader (facility 0x80f0).
constexpr int32_t kPkgTooShort = code(0x80f00010);        // too few bytes, or a region, table or entry beyond them
constexpr int32_t kPkgNoData = code(0x80f00011);          // no data, or no record
constexpr int32_t kPkgBadMagic = code(0x80f00100);        // the magic is not 7F 43 4E 54
constexpr int32_t kPkgEntryIndex = code(0x80f00400);      // an entry index at or beyond the entry count
constexpr int32_t kPkgEntryMissing = code(0x80f00401);    // a needed entry is missing
constexpr int32_t kPkgEntryEncrypted = code(0x80f00403);  // an encrypted entry
constexpr int32_t kPkgPatchMagic = code(0x80f00600);      // the patch-information entry does not start D2 56
constexpr int32_t kPkgPatchVersion = code(0x80f00601);    // the patch-information entry has version 0
constexpr int32_t kPkgPatchFirst = code(0x80f00610);      // the first patch digest is missing
constexpr int32_t kPkgPatchSecond = code(0x80f00611);     // the second patch digest is missing
constexpr int32_t kPkgPatchMismatch = code(0x80f00612);   // the patch was not made for that application
constexpr int32_t kPkgPatchThird = code(0x80f00621);      // the third patch digest is missing
constexpr int32_t kPkgAppIsPatch = code(0x80f00630);      // the application's flags mark a patch
constexpr int32_t kPkgPatchNotPatch = code(0x80f00631);   // the patch's flags do not mark a patch
constexpr int32_t kPkgPatchFlags = code(0x80f00632);      // the patch's flags do not fit a patch

}  // namespace yra::result
