// The title-update version check: for one installed title, fetches the title's version
// file from the title-patch server over HTTPS (the path carries an HMAC of the
// environment and title id), reads it as it arrives and reports the newest patch, the
// system software it needs, and the packages to install, oldest first.
//
// Call order on one thread: tejGameUpdateInitInternal, tejGameUpdateRunInternal, any
// number of tejGameUpdateGetPkgInfoInternal, tejGameUpdateTermInternal.
// tejGameUpdateAbortInternal may come from another thread at any time. One handle serves
// one check.
//
// Settings read: the HMAC key of the version-file path (key store, 32 bytes) and the
// platform domain the server's host name is built on (key store); the environment, the
// system language, the test-patch and fake-finalized switches and the proxy from the
// registry. The proxy user and password never reach a log line.
#pragma once

#include <cstddef>
#include <cstdint>

#include "updater/result.h"

// Key store names.
inline constexpr const char* kTejGameUpdateKeyHmac = "updater.title_patch.hmac_key";  // 32 bytes
inline constexpr const char* kTejGameUpdateKeyDomain = "qz.platform_domain";          // text
// The version-file server is "tpatch-<environment>.<platform domain>".
inline constexpr const char* kTejGameUpdateHostPrefix = "tpatch-";

// Registry keys read by the check.
inline constexpr uint32_t kTejGameUpdateRegSystemLanguage = 0x256E2DC4;  // int
inline constexpr uint32_t kTejGameUpdateRegQzEnv = 0x3D9D276C;           // string, 17
inline constexpr uint32_t kTejGameUpdateRegTestPatch = 0x6423F0A5;       // int
inline constexpr uint32_t kTejGameUpdateRegProxyFlag = 0x396D53E3;       // int
inline constexpr uint32_t kTejGameUpdateRegProxyServer = 0xFAA01D27;     // string, 256
inline constexpr uint32_t kTejGameUpdateRegProxyPort = 0x3EE92DC4;       // int
inline constexpr uint32_t kTejGameUpdateRegProxyUser = 0xDDFBA1F0;       // string, 65
inline constexpr uint32_t kTejGameUpdateRegProxyPassword = 0x04A7EE53;   // string, 65
inline constexpr uint32_t kTejGameUpdateRegFakeFinalized = 0x05E1F1A6;   // int

// Result flags (TejGameUpdateResultInternal::flags).
// Set both when the version file is absent (403, 404, 500, 501, 503) and when a tag says
// mandatory="true": kept for callers that only know this one bit.
inline constexpr uint32_t kTejGameUpdateFlagAbsentOrMandatory = 0x2;
// The test-patch switch answered without asking the server.
inline constexpr uint32_t kTejGameUpdateFlagTestPatch = 0x10;
// The server has no version file for the title (one of the statuses above).
inline constexpr uint32_t kTejGameUpdateFlagFileAbsent = 0x100;
// A tag of the version file marks its patch as mandatory.
inline constexpr uint32_t kTejGameUpdateFlagMandatory = 0x200;

inline bool tejGameUpdateFileAbsent(uint32_t flags) { return (flags & kTejGameUpdateFlagFileAbsent) != 0; }
inline bool tejGameUpdateMandatory(uint32_t flags) { return (flags & kTejGameUpdateFlagMandatory) != 0; }

// Result statuses.
inline constexpr uint32_t kTejGameUpdateStatusNone = 0;        // no newer package
inline constexpr uint32_t kTejGameUpdateStatusAvailable = 1;   // a newer package can be installed
inline constexpr uint32_t kTejGameUpdateStatusNeedSystem = 2;  // the newer package needs newer system software

// Package types.
inline constexpr uint32_t kTejGameUpdateTypeCumulative = 0;
inline constexpr uint32_t kTejGameUpdateTypeIncremental = 1;

using TejGameUpdateAllocFunc = void* (*)(size_t size);
using TejGameUpdateFreeFunc = void (*)(void* ptr);

struct TejGameUpdateInitParamInternal {
  TejGameUpdateAllocFunc allocFunc;  // required; all memory of the check comes from it
  TejGameUpdateFreeFunc freeFunc;    // required
  uint32_t reserved;                 // must be 0
  char titleId[13];                  // 12 characters
  char appVersion[6];                // "NN.NN" or empty
  char contentId[48];
  uint32_t systemVersion;  // compared with the file's system_ver values
  char titleId2[13];       // when not empty: the title id of the URL and the HMAC
  uint32_t userData;       // kept, not used
};

struct TejGameUpdateContext;
struct TejGameUpdateHttp;
struct TejGameUpdateParse;

// The handle: three blocks made by tejGameUpdateInitInternal, freed by
// tejGameUpdateTermInternal.
struct TejGameUpdateHandleInternal {
  TejGameUpdateContext* context;
  TejGameUpdateHttp* http;
  TejGameUpdateParse* parse;
};

struct TejGameUpdateResultInternal {
  uint32_t status;                 // kTejGameUpdateStatus*
  char latestVersion[6];           // "NN.NN" (status 1)
  uint32_t requiredSystemVersion;  // statuses 1 and 2
  char tagName[17];
  char titleName[128];      // status 1
  char changeInfoUrl[256];  // status 1
  uint32_t packageCount;    // status 1
  uint32_t flags;           // kTejGameUpdateFlag*
};

struct TejGameUpdatePkgInfo {
  uint64_t size;
  uint8_t digest[32];  // SHA-256 of the package
  char manifestUrl[256];
  uint8_t reserved[12];  // never written
  uint32_t type;         // kTejGameUpdateType*
};

int32_t tejGameUpdateInitInternal(const TejGameUpdateInitParamInternal* param, TejGameUpdateHandleInternal* handle);
int32_t tejGameUpdateRunInternal(TejGameUpdateHandleInternal* handle, TejGameUpdateResultInternal* result);
// index 0 is the oldest package of the list.
int32_t tejGameUpdateGetPkgInfoInternal(TejGameUpdateHandleInternal* handle, int32_t index, TejGameUpdatePkgInfo* out);
int32_t tejGameUpdateAbortInternal(TejGameUpdateHandleInternal* handle);
int32_t tejGameUpdateTermInternal(TejGameUpdateHandleInternal* handle);

// HMAC-SHA256 of "<environment>_<title id>" under key (keyLength bytes) as 64 lower-case
// hexadecimal characters and a NUL; out needs 65 bytes.
int32_t GameUpdateGetHmacSha256Str(const uint8_t* key, size_t keyLength, const char* environment, const char* titleId,
                                   char* out, size_t outSize);
// Version text forms: 1 "NN.NN", 4 "NN.NNNN", 8 "N.NN".
inline constexpr uint32_t kTejGameUpdateVersionForm5 = 1;
inline constexpr uint32_t kTejGameUpdateVersionForm7 = 4;
inline constexpr uint32_t kTejGameUpdateVersionForm4 = 8;
int32_t GameUpdateParseVersionStr(const char* text, uint16_t* major, uint16_t* minor, uint32_t forms);
