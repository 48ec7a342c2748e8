// Result codes of the social storage library. Zero is success; every failure is negative
// when read as a signed 32-bit value. This is the only place the numeric values are
// written: the storage component's table (facility 0x809e), the metadata library's table
// (0x809d40xx) and the media type table's one code.
#pragma once

#include <cstdint>

namespace AbstractStorage::result {

inline constexpr int32_t kOk = 0;
// No service for a type, end of the storage-name list, service already started or not
// started, a file system call failed, a record of the wrong service or kind, a path
// outside its storage.
inline constexpr int32_t kFailed = int32_t(0x809e0001u);
// Not implemented by this storage.
inline constexpr int32_t kNotImplemented = int32_t(0x809e0002u);
// Already done or already exists.
inline constexpr int32_t kAlready = int32_t(0x809e0003u);
// Not found: type not loaded, listener absent, no storage for a name.
inline constexpr int32_t kNotFound = int32_t(0x809e0004u);
// Not supported: base defaults, time seek, wrong item type, a record header that does
// not match.
inline constexpr int32_t kNotSupported = int32_t(0x809e0005u);
// The HTTP set-up of a service client failed.
inline constexpr int32_t kHttpSetup = int32_t(0x809e0006u);
// Item missing or of the wrong kind.
inline constexpr int32_t kItemNotFound = int32_t(0x809e0101u);
// A service request or its answer failed.
inline constexpr int32_t kRequestFailed = int32_t(0x809e0202u);
// Unsupported open mode or missing argument.
inline constexpr int32_t kInvalidArgument = int32_t(0x809e0203u);

}  // namespace AbstractStorage::result

namespace tejMetadataReaderWriter::result {

inline constexpr int32_t kOk = 0;
// A memory allocation failed.
inline constexpr int32_t kNoMemory = int32_t(0x809d4001u);
// Not found or invalid: bad value type, key absent, index beyond the table, null
// callback, path without extension, no parser for the id, media type or extension.
inline constexpr int32_t kNotFound = int32_t(0x809d4002u);
// The parser table is already set up.
inline constexpr int32_t kAlreadySetUp = int32_t(0x809d4003u);
// No free slot; parser in use for a request that must not wait; no parser can be unloaded.
inline constexpr int32_t kBusy = int32_t(0x809d4004u);
// No media type known for the path.
inline constexpr int32_t kNoMimeType = int32_t(0x809d4005u);
// No field at that index.
inline constexpr int32_t kNoFieldAtIndex = int32_t(0x809d4006u);
// Not ready: no field set, library not initialised, media type without whitelists,
// parser interface not registered.
inline constexpr int32_t kNotReady = int32_t(0x809d4011u);

}  // namespace tejMetadataReaderWriter::result

namespace tejMediaType::result {

// The media type id or text is not in the table.
inline constexpr int32_t kUnsupported = int32_t(0x87654301u);

}  // namespace tejMediaType::result
