// The key catalogue of the task parameter store: every key, its stored type and its
// meaning, shared by every component that reads or writes a task's parameters.
#pragma once

#include <cstdint>

#include "yra/yra_param.h"

namespace yra {

// Stored types (int, unsigned and bool 4 bytes little-endian, 64-bit values 8 bytes,
// strings without terminator, byte vectors raw, to-do lists 4 bytes per entry).
enum class YraParamType { kInt, kUInt, kInt64, kUInt64, kBool, kString, kBytes, kToDo };

namespace param_key {
// Task core.
inline constexpr YraParamKey kTaskType = 100;           // int: 1 download, 2 upload, 3 progressive install
inline constexpr YraParamKey kState = 101;              // int: 0 stopped, 1 waiting, 2 running, 3 finished
inline constexpr YraParamKey kReserved102 = 102;        // int: always 0, must exist
inline constexpr YraParamKey kResult = 104;             // int: 0 or a negative result code
inline constexpr YraParamKey kContentTitle = 105;       // string
inline constexpr YraParamKey kIconPath = 106;           // string
inline constexpr YraParamKey kSubType = 107;            // int
inline constexpr YraParamKey kPriority = 108;           // unsigned 64-bit
inline constexpr YraParamKey kRunState = 109;           // int
inline constexpr YraParamKey kSourceType = 112;         // int: 0 network, 1 disc, 2 storage
inline constexpr YraParamKey kParamBits23 = 114;        // int: 3-bit value of bits 23-25
inline constexpr YraParamKey kUploadOption0 = 115;      // int
inline constexpr YraParamKey kContentId = 116;          // string, 36 characters
inline constexpr YraParamKey kUserId = 117;             // int
inline constexpr YraParamKey kNotificationTick = 118;   // unsigned 64-bit
inline constexpr YraParamKey kRegistrationTick = 119;   // unsigned 64-bit
inline constexpr YraParamKey kHidden = 120;             // int
inline constexpr YraParamKey kTransferred = 122;        // unsigned 64-bit
inline constexpr YraParamKey kTotalSize = 123;          // unsigned 64-bit
inline constexpr YraParamKey kTitleId = 124;            // string, 9 characters
inline constexpr YraParamKey kScenarioFlag = 127;       // int
inline constexpr YraParamKey kIgnored = 128;            // bool
inline constexpr YraParamKey kQueueAdmission = 129;     // int
inline constexpr YraParamKey kAutoDelete = 130;         // int (written as bool too)
inline constexpr YraParamKey kPackageFlag = 131;        // int
inline constexpr YraParamKey kPatchVersion = 132;       // string
inline constexpr YraParamKey kDeliveryQuery = 133;      // string
// Media-content registration.
inline constexpr YraParamKey kMedia200 = 200;           // string
inline constexpr YraParamKey kMedia201 = 201;           // string
inline constexpr YraParamKey kMedia209 = 209;           // string
// Uploads.
inline constexpr YraParamKey kServiceType = 300;        // int: 1 Facebook, 3 Twitter
inline constexpr YraParamKey kUploadParamFile = 302;    // string
inline constexpr YraParamKey kMimeType = 303;           // string
inline constexpr YraParamKey kUploadedUrl = 306;        // string
inline constexpr YraParamKey kUploadedItemId = 307;     // string
// Progressive install.
inline constexpr YraParamKey kTrovexTask = 400;         // int
inline constexpr YraParamKey kToDoList = 401;           // to-do list
inline constexpr YraParamKey kScenarioId = 402;         // string
inline constexpr YraParamKey kLanguageMask = 403;       // unsigned 64-bit
inline constexpr YraParamKey kChunkStatus = 404;        // byte vector
inline constexpr YraParamKey kChunkLoci1 = 405;         // byte vector
// 406 and 408 say whether a side's micro-chunk states exist; 407 is the patch side's 405.
inline constexpr YraParamKey kAppMicroChunkStatus = 406;    // bool
inline constexpr YraParamKey kPatchChunkStatus = 407;       // byte vector
inline constexpr YraParamKey kPatchMicroChunkStatus = 408;  // bool
inline constexpr YraParamKey kTrovexKind = 410;         // int: 1 disc copy, 2 network, 3 emulated, 4 copy
inline constexpr YraParamKey kSuspended = 411;          // bool
inline constexpr YraParamKey kPatchPreinstall = 412;    // bool
// Package list.
inline constexpr YraParamKey kPackageCount = 500;       // unsigned int
inline constexpr YraParamKey kPackageIndex = 501;       // int
// Per-package block: 5000 + 32 * index + field.
inline constexpr YraParamKey kPackageBase = 5000;
inline constexpr uint32_t kPackageStride = 32;
inline constexpr uint32_t kPackageSource = 0;           // string
inline constexpr uint32_t kPackageDestination = 1;      // string
inline constexpr uint32_t kPackageSize = 2;             // unsigned 64-bit
inline constexpr uint32_t kPackageTransferred = 3;      // unsigned 64-bit
inline constexpr uint32_t kPackageHeaderChecked = 4;    // int
inline constexpr uint32_t kPackageFlag5 = 5;            // int
inline constexpr uint32_t kPackageInfoSize = 6;         // unsigned 64-bit
inline constexpr uint32_t kPackageInfoSum = 7;          // unsigned 64-bit
inline constexpr uint32_t kPackageManifest = 8;         // string
inline constexpr uint32_t kPackageBitmapPath = 9;       // string
inline constexpr uint32_t kPackageDiscPath = 10;        // string
inline constexpr uint32_t kPackageVersion = 11;         // unsigned int
inline constexpr uint32_t kPackageSdkVersion = 12;      // unsigned int
// The version the downloaded bytes of a package belong to: the validator (strong ETag,
// else Last-Modified) of the answer they came from; empty or absent when it named none.
inline constexpr uint32_t kPackageValidator = 13;       // string
// 1 once the task gives a system-update item's temporary file its final name (stored just
// before the rename): a file at the final name is this task's only then.
inline constexpr uint32_t kPackageRenamed = 14;         // int

constexpr YraParamKey package(uint32_t index, uint32_t field) { return kPackageBase + kPackageStride * index + field; }
}  // namespace param_key

// The stored type of a key; false for a key the catalogue does not know.
bool paramKeyType(YraParamKey key, YraParamType* type);
// "int", "uint", "int64", "uint64", "bool", "string", "bytes" or "todo".
const char* paramTypeName(YraParamType type);
// Stored width of the fixed-width types (0 for strings, byte vectors and to-do lists).
uint32_t paramTypeWidth(YraParamType type);

}  // namespace yra

// The id of a task information value (yra::task_info).
using TejZoviTaskInfoValueId = int32_t;

namespace yra {

// The task information values: their ids, and in taskInfoKey the one table of the key
// and the kind behind each.
namespace task_info {
inline constexpr TejZoviTaskInfoValueId kTitleId = 0;            // text: key 124
inline constexpr TejZoviTaskInfoValueId kUploadedItemId = 1;     // text: key 307
inline constexpr TejZoviTaskInfoValueId kUploadedUrl = 2;        // text: key 306
inline constexpr TejZoviTaskInfoValueId kItemCount = 3;          // integer: key 500
inline constexpr TejZoviTaskInfoValueId kFirstItemSource = 4;    // text: key 5000
inline constexpr TejZoviTaskInfoValueId kTotalSize = 5;          // integer: key 123
inline constexpr TejZoviTaskInfoValueId kFreeSpace = 6;          // integer: the engine's free storage, no task's
inline constexpr TejZoviTaskInfoValueId kAdmission = 7;          // integer: 1 when key 129 is 1, else 0
inline constexpr TejZoviTaskInfoValueId kPatchVersion = 8;       // text: key 132
inline constexpr TejZoviTaskInfoValueId kSourceType = 9;         // integer: key 112
inline constexpr TejZoviTaskInfoValueId kItemSource = 10;        // text, per item: key 5000 + 32 i
inline constexpr TejZoviTaskInfoValueId kItemDestination = 11;   // text, per item: key 5001 + 32 i
inline constexpr TejZoviTaskInfoValueId kItemSize = 12;          // integer, per item: key 5002 + 32 i
inline constexpr TejZoviTaskInfoValueId kItemVersion = 13;       // integer, per item: key 5011 + 32 i
inline constexpr TejZoviTaskInfoValueId kItemSdkVersion = 14;    // integer, per item: key 5012 + 32 i
inline constexpr TejZoviTaskInfoValueId kContentId = 15;         // text: key 116
inline constexpr TejZoviTaskInfoValueId kNotificationTick = 16;  // integer: key 118
// The highest item index of the per-item ids.
inline constexpr uint32_t kMaxItemIndex = 31;

// How a value is answered from its key.
enum class Kind {
  kText,
  kInteger,  // the stored value, zero-extended
  kFlag,     // 1 when the stored value is 1, else 0
};
}  // namespace task_info

// The key and kind behind a task information value id for an item index (0 to 31 for
// the per-item ids, else 0): 0; 0x80990006 for kFreeSpace, which no key holds;
// 0x80990004 for an id not listed or an index not allowed for it.
int32_t taskInfoKey(TejZoviTaskInfoValueId valueId, uint32_t index, task_info::Kind* kind, YraParamKey* key);
// Whether the id is answered as an integer (kFreeSpace included).
bool taskInfoIsInteger(TejZoviTaskInfoValueId valueId);

}  // namespace yra

#include <string>
#include <string_view>

namespace yra {

// The listing of a store's active copy: a first line "active d0" or "active d1", then
// one line per live key in file order, "<key> <type> <value>" with the catalogue's type
// (an unknown key, or a value whose length does not fit its type, as bytes), the value
// in decimal, as the text itself, or as lower-case hex. 0, or the failure that made
// the store unreadable (out then holds nothing useful).
int32_t dumpParamStore(int taskId, const char* systemDir, std::string* out);

// Writes a listing in the form dumpParamStore prints (its "active" line and empty lines
// are skipped) as one transaction into the store of the folder systemDir: each line's
// value is taken as the type the line names, whatever the catalogue says, so stores of
// any shape can be made. 0; 0x80990004 for a line that is not "<key> <type> <value>"
// with a value of that type (*badLine, when given, gets its 1-based number; nothing is
// written); else the store's failure.
int32_t writeParamStore(int taskId, const char* systemDir, std::string_view listing, size_t* badLine = nullptr);

}  // namespace yra
