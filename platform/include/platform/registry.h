// The registry: read-only access to the main system's settings database
// "/user/settings/system.oxa", loaded once, whole, by tejRegMgrModuleStart and then
// read by 32-bit key identifier. Every read verifies the record's check value again,
// and string and binary reads verify the data's check value.
//
// The registry is loaded on the main thread before any module thread exists and never
// changes afterwards, so reads take no lock.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/registry_errors.h"

// Value types of a key record.
inline constexpr uint16_t TEJ_REGMGR_TYPE_INT = 0;
inline constexpr uint16_t TEJ_REGMGR_TYPE_STR = 1;
inline constexpr uint16_t TEJ_REGMGR_TYPE_BIN = 2;

// Capacity of the module: key records and bytes of data.
inline constexpr uint32_t TEJ_REGMGR_MAX_KEYS = 500;
inline constexpr uint32_t TEJ_REGMGR_DATA_SIZE = 12288;
// Binary reads must be shorter than this.
inline constexpr size_t TEJ_REGMGR_BIN_LIMIT = 2048;

// The database file, as the system names it.
inline constexpr const char* TEJ_REGMGR_DB_PATH = "/user/settings/system.oxa";

// Loads the database. Always returns 0: a failure is recorded and returned by every
// later read (combined with 0x800d8000). Calling it again reloads from scratch.
int32_t tejRegMgrModuleStart();

// Reads an integer key (record type 0).
int32_t tejRegMgrGetInt(uint32_t key, int32_t* value);
// Reads a string key (record type 1) whose stored size is at most len. Copies the text
// up to its NUL and fills the rest of the buffer with NULs.
int32_t tejRegMgrGetStr(uint32_t key, char* buf, size_t len);
// Reads a binary key (record type 2); len must be nonzero, below 2048 and equal to the
// stored size.
int32_t tejRegMgrGetBin(uint32_t key, void* buf, size_t len);
// The database's version word, or the module's error while it is not loaded.
int32_t tejRegMgrGetVersion();
// 3 when the module is not usable or result is nonzero, else 0.
int32_t tejRegMgrCheckError(int32_t result);

// Writes, initial values and reset: the registry is read-only here; each accepts its
// arguments and returns TEJ_REGMGR_ERROR_NOT_SUPPORTED.
int32_t tejRegMgrSetInt(uint32_t key, int32_t value);
int32_t tejRegMgrSetStr(uint32_t key, const char* str, size_t len);
int32_t tejRegMgrSetBin(uint32_t key, const void* buf, size_t len);
int32_t tejRegMgrGetIntInitVal(uint32_t key, int32_t* value);
int32_t tejRegMgrGetStrInitVal(uint32_t key, char* buf, size_t len);
int32_t tejRegMgrGetBinInitVal(uint32_t key, void* buf, size_t len);
int32_t tejRegMgrSetInitLevel(int32_t level);
int32_t tejRegMgrResetVal(uint32_t key);

// Inspection of the loaded key table (for the dump tool): the number of usable records
// and one record's identifier, type and stored size. Returns 0, the module's error
// while it is not loaded, or TEJ_REGMGR_ERROR_PARAM for a bad index or null pointer.
int32_t regMgrGetKeyCount(uint32_t* count);
int32_t regMgrGetKeyEntry(uint32_t index, uint32_t* key, uint16_t* type, uint16_t* size);
