// The user's account files: located below the home directory the user service gives,
// read whole, checked for their exact size, their HMAC-MD5 digest (upper-case hex) and
// their version, and handed to the cache only when every check passes.
#include "qz_manager/user_data_store.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "disk_hold.h"
#include "host/keystore.h"
#include "manager_log.h"
#include "platform/hash.h"
#include "platform/kernel.h"
#include "platform/user_service.h"
#include "qz_manager/manager_errors.h"

namespace TejQzManager {

namespace {

// Supplies one user's account id, fixed account info and refresh token, taken from the user
// service and from files in the user's home. Init has to run first, because it sets the user id
// and the directories the loads depend on. A file load passes through its read method into
// readFile, which takes the disk hold, fills a stack buffer, checks it and copies out the digested
// part. The load methods then hand single fields to the caller, and only when readFile answered 0.
// None of the store calls writes these files.
constexpr const char* kTag = "QzMgrStore";

uint32_t readLe32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | ((uint32_t)p[3] << 24); }

// Returns the path length without the terminator, or an error when the path does not fit whole; a
// cut path is never reported as success. A 10-character dir and a 9-character name give 10 + 4 + 9
// = 23, so size must be at least 24.
int32_t formatPath(char* buf, size_t size, const char* dir, const char* name) {
  if (buf == nullptr || size == 0) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  int n = std::snprintf(buf, size, "%s%s%s", dir, "/qz/", name);
  return n < 0 || (size_t)n >= size ? TEJ_QZ_MGR_ERROR_NO_MEMORY : n;
}

}  // namespace

UserDataStore::UserDataStore() : m_userId(-1) {
  std::memset(m_secureHomeDir, 0, sizeof(m_secureHomeDir));
  std::memset(m_homeDir, 0, sizeof(m_homeDir));
  std::memset(m_oxaHomeDir, 0, sizeof(m_oxaHomeDir));
}

UserDataStore::~UserDataStore() = default;

// Stops at the first directory the user service refuses, leaving the user id and any directory
// already fetched in place. The caller has to check the result before it loads anything. The last
// directory is built from the id alone and needs no service call.
int32_t UserDataStore::Init(int32_t userId) {
  m_userId = userId;
  int32_t ret = tejUserServiceGetSecureHomeDirectory(userId, m_secureHomeDir, sizeof(m_secureHomeDir));
  if (ret < 0) return ret;
  ret = tejUserServiceGetHomeDirectory(userId, m_homeDir, sizeof(m_homeDir));
  if (ret < 0) return ret;
  getOxaHomeDirectory(userId, m_oxaHomeDir, sizeof(m_oxaHomeDir));
  return 0;
}

int32_t UserDataStore::Term() { return 0; }

// A failed lookup is not passed on: the method answers 0 either way, and an id of 0 is the only
// sign that none was obtained.
int32_t UserDataStore::LoadAccountId(uint64_t& out) {
  out = 0;
  if (tejUserServiceGetQzAccountId(m_userId, &out) < 0) out = 0;
  return 0;
}

int32_t UserDataStore::StoreAccountId(uint64_t accountId) {
  int32_t ret = tejUserServiceSetQzAccountId(m_userId, accountId);
  return ret < 0 ? ret : 0;
}

// On failure both outputs keep what the caller had in them, so they must not be read unless the
// result is 0.
int32_t UserDataStore::LoadAccountData(TejQzFixedAccountInfo& fixed, TejQzLanguageCode& language) {
  TejQzManagerAccountData data;
  std::memset(&data, 0, sizeof(data));
  int32_t ret = readAccountData(data);
  if (ret == 0) {
    std::memcpy(&fixed, &data.accountInfo, sizeof(fixed));
    std::memcpy(&language, &data.language, sizeof(language));
  }
  return ret;
}

int32_t UserDataStore::StoreAccountData(const TejQzFixedAccountInfo&, const TejQzLanguageCode&) { return 0; }

int32_t UserDataStore::LoadRefreshTokenData(TejQzAccessToken& token, TejQzManagerQzEnv& env) {
  TejQzManagerRefreshTokenData data;
  std::memset(&data, 0, sizeof(data));
  int32_t ret = readRefreshTokenData(data);
  if (ret == 0) {
    std::memcpy(&token, &data.refreshToken, sizeof(token));
    std::memcpy(&env, &data.env, sizeof(env));
  }
  std::memset(&data, 0, sizeof(data));  // the local copy held the refresh token
  return ret;
}

int32_t UserDataStore::StoreRefreshTokenData(const TejQzAccessToken& token, const TejQzManagerQzEnv& env) {
  // The main system owns token.dat: the record that would replace it is built only when
  // the stored one is unreadable or differs, then dropped. Nothing is written here.
  TejQzManagerRefreshTokenData stored;
  // The result is tested before the comparisons, so a failed read counts as a difference by itself
  // and the zeroed record is not compared.
  int32_t ret = readRefreshTokenData(stored);
  if (ret < 0 || std::memcmp(&stored.refreshToken, &token, sizeof(token)) != 0 ||
      std::memcmp(&stored.env, &env, sizeof(env)) != 0) {
    TejQzManagerRefreshTokenData fresh;
    std::memset(&fresh, 0, sizeof(fresh));
    fresh.version = 1;
    std::memcpy(&fresh.env, &env, sizeof(env));
    std::memcpy(&fresh.refreshToken, &token, sizeof(token));
    writeRefreshTokenData(fresh);
    std::memset(&fresh, 0, sizeof(fresh));
  }
  std::memset(&stored, 0, sizeof(stored));  // both copies held a refresh token
  return 0;
}

// These answer with an error, unlike StoreAccountData and the recreate and write methods for
// account and token data, which answer 0 without touching a file. That 0 is therefore no proof
// that anything was stored.
int32_t UserDataStore::LoadAuthData() { return TEJ_QZ_MGR_ERROR_UNSUPPORTED; }
int32_t UserDataStore::StoreAuthData() { return TEJ_QZ_MGR_ERROR_UNSUPPORTED; }
int32_t UserDataStore::StoreSsoToken(const TejQzSsoToken&) { return TEJ_QZ_MGR_ERROR_UNSUPPORTED; }
int32_t UserDataStore::StoreQzId(const TejQzId&, const TejQzManagerQzEnv&) { return TEJ_QZ_MGR_ERROR_UNSUPPORTED; }
int32_t UserDataStore::StoreAuthServerErrorFlag(uint32_t) { return TEJ_QZ_MGR_ERROR_UNSUPPORTED; }
int32_t UserDataStore::readAuthData() { return TEJ_QZ_MGR_ERROR_UNSUPPORTED; }
int32_t UserDataStore::recreateAuthData() { return TEJ_QZ_MGR_ERROR_UNSUPPORTED; }
int32_t UserDataStore::writeAuthData() { return TEJ_QZ_MGR_ERROR_UNSUPPORTED; }

int32_t UserDataStore::recreateAccountData() { return 0; }
int32_t UserDataStore::recreateRefreshTokenData() { return 0; }
int32_t UserDataStore::writeAccountData(const TejQzManagerAccountData&) { return 0; }
int32_t UserDataStore::writeRefreshTokenData(const TejQzManagerRefreshTokenData&) { return 0; }
int32_t UserDataStore::createSecureQzDirectory() { return 0; }
int32_t UserDataStore::createQzDirectory() { return 0; }
int32_t UserDataStore::createOxaQzDirectory() { return 0; }

void UserDataStore::printAuthData() const {}
void UserDataStore::printAccountData(const TejQzManagerAccountData&) const {}
void UserDataStore::printRefreshTokenData(const TejQzManagerRefreshTokenData&) const {}

int32_t UserDataStore::readAccountData(TejQzManagerAccountData& out) {
  return readFile(kAccountFile, m_homeDir, &out);
}

int32_t UserDataStore::readRefreshTokenData(TejQzManagerRefreshTokenData& out) {
  return readFile(kTokenFile, m_homeDir, &out);
}

// The record is zeroed before anything can fail, so an error leaves zeros in its first
// digestedSize bytes. It must have room for that many bytes. Returns before the hold is taken need
// no cleanup; after that, every outcome runs down to the single exit that closes the file and
// releases the hold.
int32_t UserDataStore::readFile(const AccountFileLayout& layout, const char* dir, void* record) {
  std::memset(record, 0, layout.digestedSize);
  char path[128];
  int32_t ret = formatPath(path, sizeof(path), dir, layout.name);
  if (ret < 0) return ret;
  ret = acquireHdd();
  if (ret < 0) return ret;

  // Sized by the token file, with the assert proving that the account file fits too. A further
  // layout needs the same check, since the read below asks for layout.fileSize bytes.
  uint8_t buf[kTokenFile.fileSize];
  static_assert(kTokenFile.fileSize >= kAccountFile.fileSize);
  int fd = -1;
  struct stat st;
  // From here ret carries the state: each step runs only while it is not negative, so the first
  // error skips the rest and is the one logged and returned.
  ret = tejKernelStat(path, &st);
  if (ret >= 0 && (uint64_t)st.st_size != layout.fileSize) ret = TEJ_QZ_MGR_ERROR_FILE_SIZE;
  if (ret >= 0) {
    ret = tejKernelOpen(path, 0, 0);
    if (ret >= 0) fd = ret;
  }
  if (ret >= 0) {
    ret = tejKernelRead(fd, buf, layout.fileSize);
    // A short read means the file changed under us: it is not the file we measured.
    if (ret >= 0 && (size_t)ret != layout.fileSize) ret = TEJ_QZ_MGR_ERROR_FILE_SIZE;
  }
  if (ret >= 0) {
    char digest[32];
    // The digest covers the first digestedSize bytes and is compared with the 32 characters at
    // digestOffset. The comparison is exact, so the same digest in lower-case hex is refused.
    ret = getHmacMd5HexDigest(buf, layout.digestedSize, digest, sizeof(digest));
    if (ret >= 0 && std::memcmp(digest, buf + layout.digestOffset, sizeof(digest)) != 0)
      ret = TEJ_QZ_MGR_ERROR_FILE_DIGEST;
    // The version is the first four bytes, lowest first: 01 00 00 00 reads as 1 and passes, 02 00
    // 00 00 does not.
    if (ret >= 0 && readLe32(buf) != 1) ret = TEJ_QZ_MGR_ERROR_FILE_VERSION;
  }
  if (ret >= 0) {
    std::memcpy(record, buf, layout.digestedSize);
    // ret still holds the digest call's answer, while the load methods accept exactly 0 as
    // success.
    ret = 0;
  }
  std::memset(buf, 0, sizeof(buf));
  // Closed before the hold is released, so the descriptor is not left open once the partition may
  // go away.
  if (fd >= 0) tejKernelClose(fd);
  releaseHdd();
  if (ret < 0) QZMGR_LOG(kTag, "%s: 0x%08x\n", layout.name, (unsigned)ret);
  return ret;
}

int32_t UserDataStore::getPathAuthData(char* buf, size_t size) const {
  return formatPath(buf, size, m_secureHomeDir, kAuthFileName);
}
int32_t UserDataStore::getPathAccountData(char* buf, size_t size) const {
  return formatPath(buf, size, m_homeDir, kAccountFile.name);
}
int32_t UserDataStore::getPathTokenData(char* buf, size_t size) const {
  return formatPath(buf, size, m_homeDir, kTokenFile.name);
}

// The id is printed as eight hex digits of its unsigned value: user 16 gives
// /oxa_user/home/00000010.
int32_t UserDataStore::getOxaHomeDirectory(int32_t userId, char* buf, size_t size) {
  if (buf == nullptr || size == 0) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  std::snprintf(buf, size, "/%s/%s/%08x", "oxa_user", "home", (uint32_t)userId);
  return 0;
}

int32_t UserDataStore::getHmacMd5HexDigest(const void* data, size_t length, char* out, size_t outSize) {
  uint8_t key[kAccountFileKeySize];
  // Without the key no digest can be computed, so both file loads fail with this error even when
  // the files themselves are intact.
  host::keystore::Status st = host::keystore::getExact(kAccountFileKeyName, key, sizeof(key));
  if (st != host::keystore::Status::kOk) {
    QZMGR_LOG(kTag, "account file key: %s\n", host::keystore::describe(st));
    return TEJ_QZ_MGR_ERROR_UNSUPPORTED;
  }
  uint8_t digest[16];
  int32_t ret = tejHmacMd5Digest(key, sizeof(key), data, length, digest);
  std::memset(key, 0, sizeof(key));
  if (ret < 0) return ret;
  static const char kHex[] = "0123456789ABCDEF";
  // Writes whole pairs only and no terminator. With outSize 32 the last pair fills out[30] and
  // out[31]; the byte 0xA7 becomes 'A' then '7'.
  for (size_t i = 0; i < 16 && 2 * (i + 1) <= outSize; ++i) {
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 0xf];
  }
  return ret;
}

// The process's disk hold "QzManager" (tejQzManagerDakSetDiskHold), so that the partition
// holding the files is mounted while they are read.
int32_t UserDataStore::acquireHdd() { return AcquireDiskHold(); }

// Pairs with a successful acquireHdd; readFile does not call it when the acquire failed.
int32_t UserDataStore::releaseHdd() { return ReleaseDiskHold(); }

}  // namespace TejQzManager
