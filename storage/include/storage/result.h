// Result codes of the social storage library. Zero is success; every failure is negative
// when read as a signed 32-bit value. This is the only place the numeric values are
// written: the storage component's table (facility 0x809e), the metadata library's table
// (0x809d40xx) and the media type table's one code.
#pragma once

#include <cstdint>

#include "host/result_names.h"

namespace AbstractStorage::result {

inline constexpr int32_t kOk = 0;
// Rows: X(constant, value, printed name) /* meaning */.
#define STORAGE_RESULTS(X) \
  /* No service for a type, end of the storage-name list, service already started or not */ \
  /* started, a file system call failed, a record of the wrong service or kind, a path */ \
  /* outside its storage. */ \
  X(kFailed, 0x809e0001, FAILED) \
  /* Not implemented by this storage. */ \
  X(kNotImplemented, 0x809e0002, NOT_IMPLEMENTED) \
  /* Already done or already exists. */ \
  X(kAlready, 0x809e0003, ALREADY) \
  /* Not found: type not loaded, listener absent, no storage for a name. */ \
  X(kNotFound, 0x809e0004, NOT_FOUND) \
  /* Not supported: base defaults, time seek, wrong item type, a record header that does */ \
  /* not match. */ \
  X(kNotSupported, 0x809e0005, NOT_SUPPORTED) \
  /* The HTTP set-up of a service client failed. */ \
  X(kHttpSetup, 0x809e0006, HTTP_SETUP) \
  /* Item missing or of the wrong kind. */ \
  X(kItemNotFound, 0x809e0101, ITEM_NOT_FOUND) \
  /* A service request or its answer failed. */ \
  X(kRequestFailed, 0x809e0202, REQUEST_FAILED) \
  /* Unsupported open mode or missing argument. */ \
  X(kInvalidArgument, 0x809e0203, INVALID_ARGUMENT)

STORAGE_RESULTS(OXA_RESULT_CONSTANT)

}  // namespace AbstractStorage::result

namespace tejMetadataReaderWriter::result {

inline constexpr int32_t kOk = 0;
// Rows: X(constant, value, printed name) /* meaning */.
#define STORAGE_METADATA_RESULTS(X) \
  /* A memory allocation failed. */ \
  X(kNoMemory, 0x809d4001, NO_MEMORY) \
  /* Not found or invalid: bad value type, key absent, index beyond the table, null */ \
  /* callback, path without extension, no parser for the id, media type or extension. */ \
  X(kNotFound, 0x809d4002, NOT_FOUND) \
  /* The parser table is already set up. */ \
  X(kAlreadySetUp, 0x809d4003, ALREADY_SET_UP) \
  /* No free slot; parser in use for a request that must not wait; no parser can be unloaded. */ \
  X(kBusy, 0x809d4004, BUSY) \
  /* No media type known for the path. */ \
  X(kNoMimeType, 0x809d4005, NO_MIME_TYPE) \
  /* No field at that index. */ \
  X(kNoFieldAtIndex, 0x809d4006, NO_FIELD_AT_INDEX) \
  /* Not ready: no field set, library not initialised, media type without whitelists, */ \
  /* parser interface not registered. */ \
  X(kNotReady, 0x809d4011, NOT_READY)

STORAGE_METADATA_RESULTS(OXA_RESULT_CONSTANT)

}  // namespace tejMetadataReaderWriter::result

namespace tejMediaType::result {

// Rows: X(constant, value, printed name) /* meaning */.
#define STORAGE_MEDIA_TYPE_RESULTS(X) \
  /* The media type id or text is not in the table. */ \
  X(kUnsupported, 0x87654301, UNSUPPORTED)

STORAGE_MEDIA_TYPE_RESULTS(OXA_RESULT_CONSTANT)

}  // namespace tejMediaType::result

namespace oxa::results {
// The printed name of a social storage, metadata or media type code ("REQUEST_FAILED"), or nullptr when it has none.
const char* storage(int32_t code);
}  // namespace oxa::results
