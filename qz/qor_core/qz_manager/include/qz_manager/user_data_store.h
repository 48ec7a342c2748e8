// The persistent side of one user's data cache: the user's directories and the two
// account files the main system writes ("account.dat", "token.dat"), each checked
// against a keyed HMAC-MD5 digest. This system never writes them.
#pragma once
#include <cstddef>
#include <cstdint>

#include "qz_manager/records.h"
#include "qzext/object.h"

extern "C" {

// account.dat: 224 bytes; the first 184 are digested, the digest text sits at 192.
struct TejQzManagerAccountData {
  uint32_t version;
  uint32_t reserved0;
  TejQzFixedAccountInfo accountInfo;
  TejQzLanguageCode language;
  uint8_t reserved1[40];
};
static_assert(sizeof(TejQzManagerAccountData) == 184);
static_assert(offsetof(TejQzManagerAccountData, accountInfo) == 8 && offsetof(TejQzManagerAccountData, language) == 128 &&
              offsetof(TejQzManagerAccountData, reserved1) == 144);

// token.dat: 368 bytes; the first 328 are digested, the digest text sits at 336.
struct TejQzManagerRefreshTokenData {
  uint32_t version;
  uint32_t reserved0;
  TejQzManagerQzEnv env;
  TejQzAccessToken refreshToken;
  uint8_t reserved1[32];
};
static_assert(sizeof(TejQzManagerRefreshTokenData) == 328);
static_assert(offsetof(TejQzManagerRefreshTokenData, env) == 8 &&
              offsetof(TejQzManagerRefreshTokenData, refreshToken) == 32 &&
              offsetof(TejQzManagerRefreshTokenData, reserved1) == 296);

}  // extern "C"

namespace TejQzManager {

// File geometry of the two account files.
struct AccountFileLayout {
  const char* name;
  size_t fileSize;      // exact size of the file
  size_t digestedSize;  // bytes 0..digestedSize-1 are covered by the digest
  size_t digestOffset;  // 32 upper-case hex characters, no terminator
};
inline constexpr AccountFileLayout kAccountFile = {"account.dat", 224, 184, 192};
inline constexpr AccountFileLayout kTokenFile = {"token.dat", 368, 328, 336};
// The digest covers the record, 8 spare bytes follow it, then the 32 hexadecimal
// characters end the file.
static_assert(kAccountFile.digestedSize == sizeof(TejQzManagerAccountData) &&
              kAccountFile.digestOffset == kAccountFile.digestedSize + 8 &&
              kAccountFile.digestOffset + 32 == kAccountFile.fileSize);
static_assert(kTokenFile.digestedSize == sizeof(TejQzManagerRefreshTokenData) &&
              kTokenFile.digestOffset == kTokenFile.digestedSize + 8 && kTokenFile.digestOffset + 32 == kTokenFile.fileSize);
inline constexpr const char* kAuthFileName = "auth.dat";
// Key store entry of the 16-byte HMAC-MD5 key shared by both files.
inline constexpr const char* kAccountFileKeyName = "qz.account_file_hmac";
inline constexpr size_t kAccountFileKeySize = 16;
// Name of the disk hold taken while a file is read.
inline constexpr const char* kHddHoldName = "QzManager";

class UserDataStore : public tej::qz::Object {
 public:
  UserDataStore();
  ~UserDataStore() override;

  int32_t Init(int32_t userId);
  int32_t Term();

  int32_t LoadAccountId(uint64_t& out);
  int32_t StoreAccountId(uint64_t accountId);
  int32_t LoadAccountData(TejQzFixedAccountInfo& fixed, TejQzLanguageCode& language);
  int32_t StoreAccountData(const TejQzFixedAccountInfo& fixed, const TejQzLanguageCode& language);
  int32_t LoadRefreshTokenData(TejQzAccessToken& token, TejQzManagerQzEnv& env);
  int32_t StoreRefreshTokenData(const TejQzAccessToken& token, const TejQzManagerQzEnv& env);

  // Unsupported stores and loads: 0x80559b00.
  int32_t LoadAuthData();
  int32_t StoreAuthData();
  int32_t StoreSsoToken(const TejQzSsoToken& token);
  int32_t StoreQzId(const TejQzId& id, const TejQzManagerQzEnv& env);
  int32_t StoreAuthServerErrorFlag(uint32_t flag);
  int32_t readAuthData();
  int32_t recreateAuthData();
  int32_t writeAuthData();

  int32_t readAccountData(TejQzManagerAccountData& out);
  int32_t readRefreshTokenData(TejQzManagerRefreshTokenData& out);

  // The main system writes the account files and makes their folders: these do nothing
  // and return 0.
  int32_t recreateAccountData();
  int32_t recreateRefreshTokenData();
  int32_t writeAccountData(const TejQzManagerAccountData& data);
  int32_t writeRefreshTokenData(const TejQzManagerRefreshTokenData& data);
  int32_t createSecureQzDirectory();
  int32_t createQzDirectory();
  int32_t createOxaQzDirectory();

  // Debug printers of the records; they print nothing (the records hold secrets).
  void printAuthData() const;
  void printAccountData(const TejQzManagerAccountData& data) const;
  void printRefreshTokenData(const TejQzManagerRefreshTokenData& data) const;

  int32_t getPathAuthData(char* buf, size_t size) const;
  int32_t getPathAccountData(char* buf, size_t size) const;
  int32_t getPathTokenData(char* buf, size_t size) const;
  static int32_t getOxaHomeDirectory(int32_t userId, char* buf, size_t size);
  // HMAC-MD5 of data with the system key as upper-case hex, two characters per digest
  // byte while they fit in outSize (at most 32), no terminator.
  static int32_t getHmacMd5HexDigest(const void* data, size_t length, char* out, size_t outSize);

  int32_t acquireHdd();
  int32_t releaseHdd();

  int32_t GetUserId() const { return m_userId; }
  const char* GetHomeDir() const { return m_homeDir; }

 private:
  int32_t readFile(const AccountFileLayout& layout, const char* dir, void* record);

  int32_t m_userId;
  char m_secureHomeDir[32];
  char m_homeDir[32];
  char m_oxaHomeDir[32];
};

}  // namespace TejQzManager
