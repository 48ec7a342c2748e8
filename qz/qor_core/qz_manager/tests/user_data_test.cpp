// The account files and the user data cache over a real host root: files written by the
// fixture writer and by oxa-account, read back through the user service's home folder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "mgr_env.h"
#include "platform/user_service.h"
#include "qz_manager/manager_errors.h"
#include "qz_manager/user_data.h"
#include "qz_manager/user_data_store.h"

namespace {

using namespace qzmgr;
using oxa::account::AccountFields;
using oxa::account::Corrupt;
using oxa::account::TokenFields;
using TejQzManager::UserData;
using TejQzManager::UserDataStore;

AccountFields sampleAccount() {
  AccountFields f;
  f.accountId = kUser1AccountId;
  f.mAccountId = "m-account-7";
  f.onlineId = "alice_online";
  f.domain = "ax";
  f.country = "gb";
  f.language = "en-GB";
  f.birthYear = 1990;
  f.birthMonth = 5;
  f.birthDay = 17;
  f.subAccount = true;
  return f;
}

TokenFields sampleToken(const std::string& env = "np") {
  TokenFields t;
  t.env = env;
  t.refreshToken = "refresh-token-value-0001";
  return t;
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(root_.error(), "");
    key_ = oxa::account::defaultKey();
    ASSERT_EQ(store_.Init(kUser1), 0);
  }
  MgrRoot root_;
  std::vector<uint8_t> key_;
  UserDataStore store_;
};

TEST_F(StoreTest, PathsFollowTheUserServiceHomeFolders) {
  char buf[128];
  ASSERT_GT(store_.getPathAccountData(buf, sizeof(buf)), 0);
  EXPECT_STREQ(buf, "/user/home/10000001/qz/account.dat");
  ASSERT_GT(store_.getPathTokenData(buf, sizeof(buf)), 0);
  EXPECT_STREQ(buf, "/user/home/10000001/qz/token.dat");
  ASSERT_GT(store_.getPathAuthData(buf, sizeof(buf)), 0);
  EXPECT_STREQ(buf, "/system_data/priv/home/10000001/qz/auth.dat");
  ASSERT_EQ(UserDataStore::getOxaHomeDirectory(1, buf, sizeof(buf)), 0);
  EXPECT_STREQ(buf, "/oxa_user/home/00000001");
}

TEST_F(StoreTest, AccountFileReadBackFieldByField) {
  ASSERT_TRUE(root_.writeUserFile(kUser1, "account.dat", oxa::account::buildAccountDat(sampleAccount(), key_)));
  TejQzFixedAccountInfo fixed;
  TejQzLanguageCode lang;
  ASSERT_EQ(store_.LoadAccountData(fixed, lang), 0);
  EXPECT_EQ(fixed.accountId, kUser1AccountId);
  EXPECT_STREQ(fixed.mAccountId, "m-account-7");
  EXPECT_EQ(std::string(fixed.qzId.onlineId.data, 12), "alice_online");
  EXPECT_EQ(std::string(fixed.qzId.code1, 2), "ax");
  EXPECT_EQ(std::string(fixed.qzId.code2, 2), "gb");
  EXPECT_EQ(fixed.qzId.marker, 1);
  EXPECT_STREQ(fixed.countryCode.data, "gb");
  EXPECT_EQ(fixed.dateOfBirth.year, 1990);
  EXPECT_EQ(fixed.dateOfBirth.month, 5);
  EXPECT_EQ(fixed.dateOfBirth.day, 17);
  EXPECT_EQ(fixed.subAccount, 1);
  EXPECT_STREQ(lang.code, "en-GB");
}

TEST_F(StoreTest, TokenFileReadBackWithItsEnvironment) {
  ASSERT_TRUE(root_.writeUserFile(kUser1, "token.dat", oxa::account::buildTokenDat(sampleToken("sp-int"), key_)));
  TejQzAccessToken token;
  TejQzManagerQzEnv env;
  ASSERT_EQ(store_.LoadRefreshTokenData(token, env), 0);
  EXPECT_STREQ(token.token, "refresh-token-value-0001");
  EXPECT_EQ(token.expiration, 0u);
  EXPECT_STREQ(env.name, "sp-int");
}

// Each check in the reader's order: size first (the file is not opened), then the
// digest, then the version. The record stays zero on every failure.
TEST_F(StoreTest, EachCheckRefusesTheFileInOrder) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    int32_t expected;
  };
  auto good = oxa::account::buildAccountDat(sampleAccount(), key_);
  auto shortFile = good;
  shortFile.pop_back();
  auto longFile = good;
  longFile.push_back(0);
  auto versionAndDigest = oxa::account::buildAccountDat(sampleAccount(), key_, Corrupt::kVersion);
  versionAndDigest[200] ^= 1;  // digest text broken too: the digest is tested first
  auto tail = good;
  for (size_t i = 184; i < 192; ++i) tail[i] = 0xee;  // not covered by the digest
  auto covered = good;
  covered[150] ^= 0x40;  // covered reserved byte
  const Case cases[] = {
      {"223 bytes", shortFile, TEJ_QZ_MGR_ERROR_FILE_SIZE},
      {"225 bytes", longFile, TEJ_QZ_MGR_ERROR_FILE_SIZE},
      {"digest changed", oxa::account::buildAccountDat(sampleAccount(), key_, Corrupt::kDigest),
       TEJ_QZ_MGR_ERROR_FILE_DIGEST},
      {"lower-case digest", oxa::account::buildAccountDat(sampleAccount(), key_, Corrupt::kLowerDigest),
       TEJ_QZ_MGR_ERROR_FILE_DIGEST},
      {"covered byte changed", covered, TEJ_QZ_MGR_ERROR_FILE_DIGEST},
      {"other key", oxa::account::buildAccountDat(sampleAccount(), std::vector<uint8_t>(16, 7)),
       TEJ_QZ_MGR_ERROR_FILE_DIGEST},
      {"version 2", oxa::account::buildAccountDat(sampleAccount(), key_, Corrupt::kVersion),
       TEJ_QZ_MGR_ERROR_FILE_VERSION},
      {"version 2 and digest", versionAndDigest, TEJ_QZ_MGR_ERROR_FILE_DIGEST},
      {"uncovered tail changed", tail, 0},
      {"valid", good, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(root_.writeUserFile(kUser1, "account.dat", c.bytes));
    TejQzManagerAccountData rec;
    std::memset(&rec, 0xa5, sizeof(rec));
    const int32_t ret = store_.readAccountData(rec);
    EXPECT_EQ(ret, c.expected);
    if (ret != 0) {
      const std::vector<uint8_t> zero(sizeof(rec), 0);
      EXPECT_EQ(std::memcmp(&rec, zero.data(), sizeof(rec)), 0);
    } else {
      EXPECT_EQ(rec.version, 1u);
      EXPECT_EQ(rec.accountInfo.accountId, kUser1AccountId);
    }
  }
  // token.dat: the same checks with its own geometry.
  auto tok = oxa::account::buildTokenDat(sampleToken(), key_);
  tok.resize(367);
  ASSERT_TRUE(root_.writeUserFile(kUser1, "token.dat", tok));
  TejQzManagerRefreshTokenData trec;
  EXPECT_EQ(store_.readRefreshTokenData(trec), TEJ_QZ_MGR_ERROR_FILE_SIZE);
  ASSERT_TRUE(root_.writeUserFile(kUser1, "token.dat",
                                  oxa::account::buildTokenDat(sampleToken(), key_, Corrupt::kLowerDigest)));
  EXPECT_EQ(store_.readRefreshTokenData(trec), TEJ_QZ_MGR_ERROR_FILE_DIGEST);
  ASSERT_TRUE(root_.writeUserFile(kUser1, "token.dat",
                                  oxa::account::buildTokenDat(sampleToken(), key_, Corrupt::kVersion)));
  EXPECT_EQ(store_.readRefreshTokenData(trec), TEJ_QZ_MGR_ERROR_FILE_VERSION);
}

TEST_F(StoreTest, MissingFileGivesTheFileSystemError) {
  TejQzManagerAccountData rec;
  const int32_t ret = store_.readAccountData(rec);
  EXPECT_LT(ret, 0);
  EXPECT_EQ((uint32_t)ret & 0xffff0000u, 0x80020000u);  // errno-based kernel code
}

TEST_F(StoreTest, HexDigestIsUpperCaseAndBoundedByTheOutput) {
  char full[32], part[31];
  std::memset(part, '#', sizeof(part));
  ASSERT_EQ(UserDataStore::getHmacMd5HexDigest("abc", 3, full, sizeof(full)), 0);
  ASSERT_EQ(UserDataStore::getHmacMd5HexDigest("abc", 3, part, sizeof(part)), 0);
  for (char c : full) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) << c;
  EXPECT_EQ(std::memcmp(full, part, 30), 0);
  EXPECT_EQ(part[30], '#');  // 15 digest bytes, nothing beyond
}

TEST_F(StoreTest, WritesLeaveTheFilesUnchangedAndUnsupportedStoresSaySo) {
  const auto acc = oxa::account::buildAccountDat(sampleAccount(), key_);
  const auto tok = oxa::account::buildTokenDat(sampleToken(), key_);
  ASSERT_TRUE(root_.writeUserFile(kUser1, "account.dat", acc));
  ASSERT_TRUE(root_.writeUserFile(kUser1, "token.dat", tok));
  TejQzFixedAccountInfo fixed = {};
  TejQzLanguageCode lang = {};
  TejQzAccessToken t = {};
  TejQzManagerQzEnv env = {};
  std::strcpy(t.token, "another");
  EXPECT_EQ(store_.StoreAccountData(fixed, lang), 0);
  EXPECT_EQ(store_.StoreRefreshTokenData(t, env), 0);
  EXPECT_EQ(root_.readUserFile(kUser1, "account.dat"), acc);
  EXPECT_EQ(root_.readUserFile(kUser1, "token.dat"), tok);
  TejQzSsoToken sso = {};
  TejQzId id = {};
  EXPECT_EQ(store_.StoreSsoToken(sso), TEJ_QZ_MGR_ERROR_UNSUPPORTED);
  EXPECT_EQ(store_.StoreQzId(id, env), TEJ_QZ_MGR_ERROR_UNSUPPORTED);
  EXPECT_EQ(store_.StoreAuthServerErrorFlag(1), TEJ_QZ_MGR_ERROR_UNSUPPORTED);
  EXPECT_EQ(store_.LoadAuthData(), TEJ_QZ_MGR_ERROR_UNSUPPORTED);
}

TEST(StoreNoKeyTest, WithoutTheKeyNoFileIsAccepted) {
  MgrRoot root("np", false);
  ASSERT_EQ(root.error(), "");
  UserDataStore store;
  ASSERT_EQ(store.Init(kUser1), 0);
  ASSERT_TRUE(root.writeUserFile(kUser1, "account.dat",
                                 oxa::account::buildAccountDat(sampleAccount(), oxa::account::defaultKey())));
  TejQzManagerAccountData rec;
  EXPECT_LT(store.readAccountData(rec), 0);
}

// Files written by the tool itself are accepted by the reader, and the tool's show
// reports each check.
TEST_F(StoreTest, FilesWrittenByTheToolAreAccepted) {
  const std::string tool = std::string(OXA_BINARY_DIR) + "/tools/oxa-account";
  const std::string cmd = tool + " write " + root_.path() +
                          " 0x10000001 --account-id 81985529216486895 --online-id bob_the_user"
                          " --refresh-token rt-xyz --env Sp-Int --language fr --country FR > /dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  TejQzFixedAccountInfo fixed;
  TejQzLanguageCode lang;
  ASSERT_EQ(store_.LoadAccountData(fixed, lang), 0);
  EXPECT_EQ(fixed.accountId, kUser1AccountId);
  EXPECT_EQ(std::string(fixed.qzId.onlineId.data, 12), "bob_the_user");
  EXPECT_STREQ(lang.code, "fr");
  TejQzAccessToken token;
  TejQzManagerQzEnv env;
  ASSERT_EQ(store_.LoadRefreshTokenData(token, env), 0);
  EXPECT_STREQ(token.token, "rt-xyz");
  EXPECT_STREQ(env.name, "Sp-Int");

  const std::string accPath = oxa::account::userFilePath(root_.path(), kUser1, "account.dat");
  EXPECT_EQ(std::system((tool + " show " + accPath + " --root " + root_.path() + " > /dev/null").c_str()), 0);
  const std::string corrupt = tool + " write " + root_.path() +
                              " 0x10000001 --account-id 1 --online-id x --corrupt digest > /dev/null";
  ASSERT_EQ(std::system(corrupt.c_str()), 0);
  EXPECT_EQ(store_.LoadAccountData(fixed, lang), TEJ_QZ_MGR_ERROR_FILE_DIGEST);
  EXPECT_NE(std::system((tool + " show " + accPath + " --root " + root_.path() + " > /dev/null").c_str()), 0);
}

}  // namespace
