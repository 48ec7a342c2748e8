// Result codes of the framework (facility 0x80af). Zero is success; these are negative
// when read as signed 32-bit values.
#pragma once

#include <cstdint>

#include "host/result_names.h"

namespace kiv::result {

constexpr int32_t code(uint32_t value) { return static_cast<int32_t>(value); }

// Rows: X(constant, value, printed name) /* meaning */.
#define KIV_RESULTS(X) \
  /* Threads. */ \
  X(kThreadAlreadyStarted, 0x80af0702, THREAD_ALREADY_STARTED) /* Start on a thread already started */ \
  /* Job queues. */ \
  X(kJobAlreadyQueued, 0x80af0901, JOB_ALREADY_QUEUED) /* the item is or was queued */ \
  X(kJobNoWorker, 0x80af0902, JOB_NO_WORKER) /* the queue has no worker thread */ \
  /* Files. */ \
  X(kFileInvalidOpenArg, 0x80af5002, FILE_INVALID_OPEN_ARG) /* open argument missing or not a local file */ \
  X(kFileNoBackEnd, 0x80af5003, FILE_NO_BACK_END) /* the file object has no back end */ \
  X(kFileNotSupported, 0x80af5004, FILE_NOT_SUPPORTED) /* the operation is not supported */ \
  X(kFileFlagNotSupported, 0x80af5005, FILE_FLAG_NOT_SUPPORTED) /* flags are not supported */ \
  X(kFileAlreadyOpened, 0x80af5028, FILE_ALREADY_OPENED) /* asynchronous open of an open file */ \
  X(kFileNotOpened, 0x80af5029, FILE_NOT_OPENED) /* close of a file that is not open */ \
  X(kFileAsyncPending, 0x80af5041, FILE_ASYNC_PENDING) /* an asynchronous operation is pending */ \
  X(kFileAsyncNotPending, 0x80af5042, FILE_ASYNC_NOT_PENDING) /* no asynchronous operation is pending */ \
  /* Directories. */ \
  X(kDirCannotOpen, 0x80af5901, DIR_CANNOT_OPEN) /* cannot open, null argument or no open directory */ \
  X(kDirNoMoreEntry, 0x80af5902, DIR_NO_MORE_ENTRY) /* no more entries in the directory */

KIV_RESULTS(OXA_RESULT_CONSTANT)

}  // namespace kiv::result

namespace oxa::results {
// The printed name of a framework code ("JOB_NO_WORKER"), or nullptr when it has none.
const char* kiv(int32_t code);
}  // namespace oxa::results
