// Writer of the users' account files ("account.dat", "token.dat") as the main system
// lays them out, for fixtures and tools: little-endian records, an HMAC-MD5 digest over
// the record's covered bytes as 32 upper-case hex characters. Also the reverse check
// used by oxa-account show.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace oxa::account {

inline constexpr size_t kKeySize = 16;
// The key store entry holding the digest key, and the project's default value that
// oxa-mkroot writes into a fresh host root.
inline constexpr const char* kKeyName = "qz.account_file_hmac";
std::vector<uint8_t> defaultKey();

struct AccountFields {
  uint64_t accountId = 0;
  std::string mAccountId;
  std::string onlineId;
  std::string domain = "ax";
  std::string country = "us";
  std::string language = "en";
  uint16_t birthYear = 0;
  uint8_t birthMonth = 0;
  uint8_t birthDay = 0;
  bool subAccount = false;
};

struct TokenFields {
  std::string env = "np";
  std::string refreshToken;
};

enum class Corrupt { kNone, kSize, kDigest, kVersion, kLowerDigest };

std::vector<uint8_t> buildAccountDat(const AccountFields& f, const std::vector<uint8_t>& key,
                                     Corrupt corrupt = Corrupt::kNone);
std::vector<uint8_t> buildTokenDat(const TokenFields& f, const std::vector<uint8_t>& key,
                                   Corrupt corrupt = Corrupt::kNone);

// Checks of a file's bytes, in the reader's order.
struct Check {
  bool sizeOk = false;
  bool digestOk = false;
  bool versionOk = false;
};
Check checkFile(const std::vector<uint8_t>& bytes, size_t fileSize, size_t digested, size_t digestOffset,
                const std::vector<uint8_t>& key);

// Path of a user's account file below a host root: the "/user" partition's folder.
std::string userFilePath(const std::string& hostRoot, int32_t userId, const char* name);

// Reads the digest key from a host root's key store; empty on failure (error set).
std::vector<uint8_t> readKey(const std::string& hostRoot, std::string* error);

}  // namespace oxa::account
