// Result codes of the framework (facility 0x80af). Zero is success; these are negative
// when read as signed 32-bit values.
#pragma once

#include <cstdint>

namespace kiv::result {

constexpr int32_t code(uint32_t value) { return static_cast<int32_t>(value); }

// Threads.
constexpr int32_t kThreadAlreadyStarted = code(0x80af0702);  // Start on a thread already started

// Job queues.
constexpr int32_t kJobAlreadyQueued = code(0x80af0901);  // the item is or was queued
constexpr int32_t kJobNoWorker = code(0x80af0902);       // the queue has no worker thread

// Files.
constexpr int32_t kFileInvalidOpenArg = code(0x80af5002);     // open argument missing or not a local file
constexpr int32_t kFileNoBackEnd = code(0x80af5003);          // the file object has no back end
constexpr int32_t kFileNotSupported = code(0x80af5004);       // the operation is not supported
constexpr int32_t kFileFlagNotSupported = code(0x80af5005);   // flags are not supported
constexpr int32_t kFileAlreadyOpened = code(0x80af5028);      // asynchronous open of an open file
constexpr int32_t kFileNotOpened = code(0x80af5029);          // close of a file that is not open
constexpr int32_t kFileAsyncPending = code(0x80af5041);       // an asynchronous operation is pending
constexpr int32_t kFileAsyncNotPending = code(0x80af5042);    // no asynchronous operation is pending

// Directories.
constexpr int32_t kDirCannotOpen = code(0x80af5901);  // cannot open, null argument or no open directory
constexpr int32_t kDirNoMoreEntry = code(0x80af5902);  // no more entries in the directory

}  // namespace kiv::result
