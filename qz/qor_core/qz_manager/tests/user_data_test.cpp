// The account files and the user data cache over a real host root: files written by the
// fixture writer and by oxa-account, read back through the user service's home folder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "mgr_env.h"
#include "qz_manager/ticket.h"
#include "ticket_writer.h"
#include "platform/user_service.h"
#include "qz_manager/auth_core.h"
#include "qz_manager/core_result.h"
#include "qz_manager/dak.h"
#include "qz_manager/manager_errors.h"
#include "qz_manager/manager_memory.h"
#include "qz_manager/user_data.h"
#include "qz_manager/user_data_store.h"

namespace {

using namespace qzmgr;
using oxa::account::AccountFields;
using oxa::account::Corrupt;
using oxa::account::TokenFields;
using TejQzManager::UserData;
using TejQzManager::UserDataStore;

// Values the read-back tests compare against, so a change here must be carried into them. The
// online id is exactly 12 characters, which is the length those tests pass when they copy the
// field out.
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

// The default environment "np" is the one CacheTest finds equal to the registry's; a test that
// wants another environment to read back passes its own, such as "sp-int".
TokenFields sampleToken(const std::string& env = "np") {
  TokenFields t;
  t.env = env;
  t.refreshToken = "refresh-token-value-0001";
  return t;
}

// Gives each test a new host root, the writer's key and a store bound to kUser1. root_ is declared
// before store_, so the root exists first and is destroyed last, after the store that works on its
// files.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An empty error string means the root was set up. The fatal assertion matters: googletest
    // skips the test body after a fatal failure in SetUp, so no test runs against a half-made
    // root.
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
  // The three file path getters answer with a positive value on success, while getOxaHomeDirectory
  // below answers 0, hence the different assertions.
  ASSERT_GT(store_.getPathAccountData(buf, sizeof(buf)), 0);
  EXPECT_STREQ(buf, "/user/home/10000001/qz/account.dat");
  ASSERT_GT(store_.getPathTokenData(buf, sizeof(buf)), 0);
  EXPECT_STREQ(buf, "/user/home/10000001/qz/token.dat");
  ASSERT_GT(store_.getPathAuthData(buf, sizeof(buf)), 0);
  EXPECT_STREQ(buf, "/system_data/priv/home/10000001/qz/auth.dat");
  // A static member that takes the user id itself instead of the one given to Init. Id 1 must be
  // padded to eight digits, giving "00000001".
  ASSERT_EQ(UserDataStore::getOxaHomeDirectory(1, buf, sizeof(buf)), 0);
  EXPECT_STREQ(buf, "/oxa_user/home/00000001");
}

TEST_F(StoreTest, AccountFileReadBackFieldByField) {
  ASSERT_TRUE(root_.writeUserFile(kUser1, "account.dat", oxa::account::buildAccountDat(sampleAccount(), key_)));
  TejQzFixedAccountInfo fixed;
  TejQzLanguageCode lang;
  ASSERT_EQ(store_.LoadAccountData(fixed, lang), 0);
  // The braces turn the field into a plain uint64_t before the comparison, and would not compile
  // if the conversion could lose bits.
  EXPECT_EQ(uint64_t{fixed.accountId}, kUser1AccountId);
  EXPECT_STREQ(fixed.mAccountId, "m-account-7");
  // The id is compared by an explicit length of 12, so the check does not depend on a terminator
  // in the field. The domain is expected in code1 and the country in code2.
  EXPECT_EQ(std::string(fixed.qzId.onlineId.data, 12), "alice_online");
  EXPECT_EQ(std::string(fixed.qzId.code1, 2), "ax");
  EXPECT_EQ(std::string(fixed.qzId.code2, 2), "gb");
  EXPECT_EQ(fixed.qzId.marker, 1);
  // The country is expected a second time here, as a terminated string, beside the two-character
  // code2 above.
  EXPECT_STREQ(fixed.countryCode.data, "gb");
  EXPECT_EQ(uint16_t{fixed.dateOfBirth.year}, 1990);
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
  // The loader reports no expiry for a refresh token: expiration must be set to 0, not left as it
  // was in the uninitialised record.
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
  // A valid account file is 224 bytes, so removing or adding one byte below gives 223 and 225, the
  // nearest wrong sizes on either side.
  auto good = oxa::account::buildAccountDat(sampleAccount(), key_);
  auto shortFile = good;
  shortFile.pop_back();
  auto longFile = good;
  longFile.push_back(0);
  // The writer's version-2 file still carries a matching digest: the plain "version 2" case gets
  // past the digest test and ends in the version error.
  auto versionAndDigest = oxa::account::buildAccountDat(sampleAccount(), key_, Corrupt::kVersion);
  // With both faults present, the expected digest error proves the order; a reader that tested the
  // version first would answer with the version error.
  versionAndDigest[200] ^= 1;  // digest text broken too: the digest is tested first
  auto tail = good;
  // Eight bytes, 184 to 191, may hold anything: the file must still be accepted, which pins where
  // the digest's coverage ends.
  for (size_t i = 184; i < 192; ++i) tail[i] = 0xee;  // not covered by the digest
  auto covered = good;
  // One flipped bit in a reserved byte is enough. No field check could notice it, so the refusal
  // has to come from the digest.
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
    // Each case overwrites the same path, so the reader sees just the bytes of the current case.
    ASSERT_TRUE(root_.writeUserFile(kUser1, "account.dat", c.bytes));
    TejQzManagerAccountData rec;
    // The record is filled with a non-zero pattern first. Without it, the zero comparison after a
    // failure could pass merely because the memory happened to be zero, not because the reader
    // cleared it.
    std::memset(&rec, 0xa5, sizeof(rec));
    const int32_t ret = store_.readAccountData(rec);
    EXPECT_EQ(ret, c.expected);
    if (ret != 0) {
      // The whole record is compared, padding included, so a partly filled record left behind by a
      // late check, such as the version test, would be caught.
      const std::vector<uint8_t> zero(sizeof(rec), 0);
      EXPECT_EQ(std::memcmp(&rec, zero.data(), sizeof(rec)), 0);
    } else {
      EXPECT_EQ(rec.version, 1u);
      EXPECT_EQ(uint64_t{rec.accountInfo.accountId}, kUser1AccountId);
    }
  }
  // token.dat: the same checks with its own geometry.
  auto tok = oxa::account::buildTokenDat(sampleToken(), key_);
  // A length of 367 must be refused as a wrong size, even though the bytes that remain came from a
  // valid token file.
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
  // The upper half must be 0x8002, while the lower 16 bits, which carry the errno, are masked off.
  // A missing file with errno 2 would give 0x80020002, and the mask leaves 0x80020000. The cast
  // keeps the arithmetic unsigned, since the result is negative as an int32_t.
  EXPECT_EQ((uint32_t)ret & 0xffff0000u, 0x80020000u);  // errno-based kernel code
}

// The disk hold the process hands in, recorded: "+name" for each acquire, "-name" for
// each release.
std::vector<std::string> g_holds;
// What recordAcquire answers next. A positive value grants the hold and a negative one refuses it;
// the test sets it before each read.
int32_t g_acquireResult = 1;
int32_t recordAcquire(const char* module) {
  // The call is recorded before the result is given, so a refused acquire still leaves its "+"
  // entry in the list.
  g_holds.push_back(std::string("+") + module);
  return g_acquireResult;
}
int32_t recordRelease(const char* module) {
  g_holds.push_back(std::string("-") + module);
  return 0;
}

// Every account-file read takes the process's disk hold "QzManager" and gives it back,
// whatever the read gives; a hold that cannot be taken is the read's result and the file
// is not read.
TEST_F(StoreTest, EachReadHoldsTheDisk) {
  ASSERT_TRUE(root_.writeUserFile(kUser1, "account.dat", oxa::account::buildAccountDat(sampleAccount(), key_)));
  // The hold functions stay installed after this test's objects are gone, so they must be reset at
  // the end. The loop below uses EXPECT checks alone, because a fatal assertion there would leave
  // the test before the reset and later tests would read through these recorders.
  tejQzManagerDakSetDiskHold({recordAcquire, recordRelease});
  const std::vector<std::string> pair{"+QzManager", "-QzManager"};
  // The three cases cover a read that succeeds, a read that fails while holding the disk, and a
  // hold that is refused. The refused case expects "+QzManager" alone: a hold that was not taken
  // must not be released.
  struct Case {
    const char* what;
    int32_t acquire;
    bool token;
    bool ok;
    std::vector<std::string> holds;
  } cases[] = {
      {"account file read", 1, false, true, pair},
      {"missing token file", 1, true, false, pair},
      {"hold refused", -1, false, false, {"+QzManager"}},
  };
  for (const Case& c : cases) {
    g_holds.clear();
    g_acquireResult = c.acquire;
    TejQzManagerAccountData account;
    TejQzManagerRefreshTokenData token;
    // Only account.dat was written above, so choosing the token file produces the failing read.
    // That case must still end with the release.
    const int32_t ret = c.token ? store_.readRefreshTokenData(token) : store_.readAccountData(account);
    EXPECT_EQ(c.ok, ret == 0) << c.what << " " << ret;
    if (c.acquire < 0) {
      // The caller must get the acquire function's own value, here -1, not a general error put in
      // its place.
      EXPECT_EQ(c.acquire, ret) << c.what;
    }
    EXPECT_EQ(c.holds, g_holds) << c.what;
  }
  tejQzManagerDakSetDiskHold({nullptr, nullptr});
  g_holds.clear();
  TejQzManagerAccountData account;
  EXPECT_EQ(0, store_.readAccountData(account));  // without a hold the file is read as it is
  EXPECT_TRUE(g_holds.empty());
}

TEST_F(StoreTest, HexDigestIsUpperCaseAndBoundedByTheOutput) {
  // The first buffer fits all 32 hex digits of a 16-byte digest with no room for a terminator. The
  // second is one short, which makes the last digit pair impossible to write whole.
  char full[32], part[31];
  std::memset(part, '#', sizeof(part));
  ASSERT_EQ(UserDataStore::getHmacMd5HexDigest("abc", 3, full, sizeof(full)), 0);
  ASSERT_EQ(UserDataStore::getHmacMd5HexDigest("abc", 3, part, sizeof(part)), 0);
  for (char c : full) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) << c;
  // A 31-byte output holds 31 / 2 = 15 whole pairs, which is 30 characters. These must equal the
  // start of the full digest, and byte 30 must keep its '#' because neither half a pair nor a
  // terminator may be written.
  EXPECT_EQ(std::memcmp(full, part, 30), 0);
  EXPECT_EQ(part[30], '#');  // 15 digest bytes, nothing beyond
}

TEST_F(StoreTest, WritesLeaveTheFilesUnchangedAndUnsupportedStoresSaySo) {
  const auto acc = oxa::account::buildAccountDat(sampleAccount(), key_);
  const auto tok = oxa::account::buildTokenDat(sampleToken(), key_);
  ASSERT_TRUE(root_.writeUserFile(kUser1, "account.dat", acc));
  ASSERT_TRUE(root_.writeUserFile(kUser1, "token.dat", tok));
  // These records are zero and the token is "another", so they differ from what the files hold. A
  // store call that really wrote would change the bytes compared below.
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
  // Unlike the two stores above, which answer 0 without writing, these members report that they
  // are unsupported, so a caller can tell that nothing was kept.
  EXPECT_EQ(store_.StoreSsoToken(sso), TEJ_QZ_MGR_ERROR_UNSUPPORTED);
  EXPECT_EQ(store_.StoreQzId(id, env), TEJ_QZ_MGR_ERROR_UNSUPPORTED);
  EXPECT_EQ(store_.StoreAuthServerErrorFlag(1), TEJ_QZ_MGR_ERROR_UNSUPPORTED);
  EXPECT_EQ(store_.LoadAuthData(), TEJ_QZ_MGR_ERROR_UNSUPPORTED);
}

// The members that stand for writes of the main system do nothing and return 0; the
// auth-data file is unsupported throughout. Neither file changes.
TEST_F(StoreTest, WriteAndFolderMembersDoNothing) {
  const auto acc = oxa::account::buildAccountDat(sampleAccount(), key_);
  const auto tok = oxa::account::buildTokenDat(sampleToken(), key_);
  ASSERT_TRUE(root_.writeUserFile(kUser1, "account.dat", acc));
  ASSERT_TRUE(root_.writeUserFile(kUser1, "token.dat", tok));
  TejQzManagerAccountData accRec = {};
  TejQzManagerRefreshTokenData tokRec = {};
  // A version of 1 and a different token make the records unlike the stored ones, so an actual
  // write would show in the file comparison at the end.
  accRec.version = 1;
  std::strcpy(tokRec.refreshToken.token, "other");
  // The members are called while this table is being built, in the order of its rows; the loop
  // afterwards just compares the results. A new member belongs in the table, before the files are
  // compared.
  const struct {
    const char* name;
    int32_t result;
    int32_t expected;
  } cases[] = {
      {"readAuthData", store_.readAuthData(), TEJ_QZ_MGR_ERROR_UNSUPPORTED},
      {"recreateAuthData", store_.recreateAuthData(), TEJ_QZ_MGR_ERROR_UNSUPPORTED},
      {"writeAuthData", store_.writeAuthData(), TEJ_QZ_MGR_ERROR_UNSUPPORTED},
      {"recreateAccountData", store_.recreateAccountData(), 0},
      {"recreateRefreshTokenData", store_.recreateRefreshTokenData(), 0},
      {"writeAccountData", store_.writeAccountData(accRec), 0},
      {"writeRefreshTokenData", store_.writeRefreshTokenData(tokRec), 0},
      {"createSecureQzDirectory", store_.createSecureQzDirectory(), 0},
      {"createQzDirectory", store_.createQzDirectory(), 0},
      {"createOxaQzDirectory", store_.createOxaQzDirectory(), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(c.result, c.expected) << c.name;
  // Capturing standard output shows that the print members emit nothing there, even when handed
  // filled records.
  testing::internal::CaptureStdout();
  store_.printAuthData();
  store_.printAccountData(accRec);
  store_.printRefreshTokenData(tokRec);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(root_.readUserFile(kUser1, "account.dat"), acc);
  EXPECT_EQ(root_.readUserFile(kUser1, "token.dat"), tok);
}

// A second recorder with its own list, so this test neither sees nor disturbs the entries in
// g_holds. Its acquire always grants the hold.
std::vector<std::string> g_storeHolds;
int32_t recordStoreAcquire(const char* module) {
  g_storeHolds.push_back(std::string("+") + module);
  return 1;
}
int32_t recordStoreRelease(const char* module) {
  g_storeHolds.push_back(std::string("-") + module);
  return 0;
}

// Storing the refresh token reads token.dat first (under the disk hold), whether it is
// there, the same or different, and answers 0 without writing.
TEST_F(StoreTest, StoringTheRefreshTokenReadsTheFileFirst) {
  const auto tok = oxa::account::buildTokenDat(sampleToken(), key_);
  TejQzAccessToken same = {};
  std::strcpy(same.token, "refresh-token-value-0001");
  TejQzManagerQzEnv env = {};
  std::strcpy(env.name, "np");
  TejQzAccessToken other = {};
  std::strcpy(other.token, "another");
  tejQzManagerDakSetDiskHold({recordStoreAcquire, recordStoreRelease});
  // One read of the file leaves exactly one acquire and one release. A second read, or a separate
  // hold for a write, would add entries and fail the comparison.
  const std::vector<std::string> oneRead = {"+QzManager", "-QzManager"};
  g_storeHolds.clear();
  // With no file the inner read fails, yet the store answers 0: the read's failure is not passed
  // on to the caller.
  EXPECT_EQ(store_.StoreRefreshTokenData(same, env), 0);  // no token.dat yet
  EXPECT_EQ(g_storeHolds, oneRead);
  ASSERT_TRUE(root_.writeUserFile(kUser1, "token.dat", tok));
  // The first token equals the one in the file and the second does not. Both must take the same
  // path, so equality neither skips the read nor causes a write.
  for (const TejQzAccessToken* t : {&same, &other}) {
    g_storeHolds.clear();
    EXPECT_EQ(store_.StoreRefreshTokenData(*t, env), 0);
    EXPECT_EQ(g_storeHolds, oneRead);
    EXPECT_EQ(root_.readUserFile(kUser1, "token.dat"), tok);
  }
  tejQzManagerDakSetDiskHold({nullptr, nullptr});
}

TEST(StoreNoKeyTest, WithoutTheKeyNoFileIsAccepted) {
  // Built directly instead of through StoreTest, because that fixture makes its root with default
  // arguments and this test needs one without the key.
  MgrRoot root("np", false);
  ASSERT_EQ(root.error(), "");
  UserDataStore store;
  ASSERT_EQ(store.Init(kUser1), 0);
  // The file itself is correct and built with the default key, so the refusal comes from the
  // reader having no key to test it with.
  ASSERT_TRUE(root.writeUserFile(kUser1, "account.dat",
                                 oxa::account::buildAccountDat(sampleAccount(), oxa::account::defaultKey())));
  TejQzManagerAccountData rec;
  // Any negative result will do; the test does not fix which error a missing key gives.
  EXPECT_LT(store.readAccountData(rec), 0);
}

// Files written by the tool itself are accepted by the reader, and the tool's show
// reports each check.
TEST_F(StoreTest, FilesWrittenByTheToolAreAccepted) {
  const std::string tool = std::string(OXA_BINARY_DIR) + "/tools/oxa-account";
  // The decimal account id is 0x0123456789abcdef, which must equal kUser1AccountId for the check
  // below. The mixed-case "Sp-Int" is expected back unchanged, so neither the tool nor the reader
  // may fold its case.
  const std::string cmd = tool + " write " + root_.path() +
                          " 0x10000001 --account-id 81985529216486895 --online-id bob_the_user"
                          " --refresh-token rt-xyz --env Sp-Int --language fr --country FR > /dev/null";
  // A result of 0 from std::system means the tool ran and exited with 0. Its printed output is
  // discarded, so the exit status is all these checks rely on.
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  TejQzFixedAccountInfo fixed;
  TejQzLanguageCode lang;
  ASSERT_EQ(store_.LoadAccountData(fixed, lang), 0);
  EXPECT_EQ(uint64_t{fixed.accountId}, kUser1AccountId);
  EXPECT_EQ(std::string(fixed.qzId.onlineId.data, 12), "bob_the_user");
  EXPECT_STREQ(lang.code, "fr");
  TejQzAccessToken token;
  TejQzManagerQzEnv env;
  ASSERT_EQ(store_.LoadRefreshTokenData(token, env), 0);
  EXPECT_STREQ(token.token, "rt-xyz");
  EXPECT_STREQ(env.name, "Sp-Int");

  const std::string accPath = oxa::account::userFilePath(root_.path(), kUser1, "account.dat");
  EXPECT_EQ(std::system((tool + " show " + accPath + " --root " + root_.path() + " > /dev/null").c_str()), 0);
  // This overwrites the same account.dat with a file whose digest is wrong. Writing it still
  // counts as success for the tool; the store must then refuse it and the tool's show must exit
  // with a non-zero status.
  const std::string corrupt = tool + " write " + root_.path() +
                              " 0x10000001 --account-id 1 --online-id x --corrupt digest > /dev/null";
  ASSERT_EQ(std::system(corrupt.c_str()), 0);
  EXPECT_EQ(store_.LoadAccountData(fixed, lang), TEJ_QZ_MGR_ERROR_FILE_DIGEST);
  EXPECT_NE(std::system((tool + " show " + accPath + " --root " + root_.path() + " > /dev/null").c_str()), 0);
}


// ---- The user data cache ----

constexpr uint64_t kNow = 63900000000000000ull;  // a fixed network time (2025)

// Fixes the network time before a test creates its UserData, so expiry results do not depend on
// the host clock. Tests write the user's files first and call Init afterwards, since Init is what
// loads them into the cache.
class CacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(root_.error(), "");
    ASSERT_TRUE(setNetworkTick(kNow));
    key_ = oxa::account::defaultKey();
  }
  // Writes a matching pair of files for one user. An empty refresh string still gives a
  // well-formed token.dat, which is how a test gets a signed-out user. The function returns void
  // because googletest's fatal assertions need that, and a failure here leaves just this helper.
  void writeFiles(int32_t user, const std::string& env = "np", const std::string& refresh = "rt-0001") {
    TokenFields t;
    t.env = env;
    t.refreshToken = refresh;
    ASSERT_TRUE(root_.writeUserFile(user, "token.dat", oxa::account::buildTokenDat(t, key_)));
    AccountFields a = sampleAccount();
    ASSERT_TRUE(root_.writeUserFile(user, "account.dat", oxa::account::buildAccountDat(a, key_)));
  }
  // A ticket of version 3.0 expiring at the given network tick.
  Bytes ticketExpiringAt(uint64_t tick) {
    TicketWriter w{3, 0};
    TicketParams p;
    // Turns microseconds since year 1 into Unix milliseconds. kNow plus 600001000 becomes
    // 1764403800001000 microseconds, then 1764403800001 ms. The division drops anything below a
    // millisecond, so callers move a limit by 1000 microseconds, not by 1. A tick before 1970
    // would wrap around.
    p.expireMs = (tick - 62135596800000000ull) / 1000;
    return w.ticket(w.atom(0x3000, ticketBody(w, p)));
  }
  // The "m2" id and the "de" language of variableInfo differ from the values in sampleAccount, so
  // a test can tell data set with a token from data loaded from the file.
  static TejQzFixedAccountInfo fixedInfo() {
    TejQzFixedAccountInfo f = {};
    f.accountId = kUser1AccountId;
    std::strcpy(f.mAccountId, "m2");
    return f;
  }
  static TejQzVariableAccountInfo variableInfo() {
    TejQzVariableAccountInfo v = {};
    std::strcpy(v.language.code, "de");
    v.age = 33;
    return v;
  }
  static TejQzAccessToken accessToken(uint64_t expiration) {
    TejQzAccessToken t = {};
    std::strcpy(t.token, "access-token-1");
    t.expiration = expiration;
    return t;
  }

  MgrRoot root_;
  std::vector<uint8_t> key_;
};

TEST_F(CacheTest, InitLoadsBothFilesForAUserWithAnAccount) {
  writeFiles(kUser1);
  UserData d;
  ASSERT_EQ(d.Init(kUser1), 0);
  uint64_t id = 0;
  EXPECT_EQ(d.GetAccountId(&id), 0);
  EXPECT_EQ(id, kUser1AccountId);
  EXPECT_EQ(d.GetTokenDataState(), UserData::VALID);
  EXPECT_EQ(d.GetAccountDataState(), UserData::VALID);
  TejQzAccessToken rt;
  EXPECT_EQ(d.GetRefreshToken(&rt), 0);
  EXPECT_STREQ(rt.token, "rt-0001");
  TejQzFixedAccountInfo f;
  // Passing true asks for the cached account data itself. SsoCascadeAndDestroyOperations shows the
  // difference: after the data is destroyed, true fails while false still succeeds.
  EXPECT_EQ(d.GetFixedAccountInfo(&f, true), 0);
  EXPECT_STREQ(f.mAccountId, "m-account-7");
  TejQzManagerQzEnv env;
  ASSERT_EQ(d.GetQzEnv(&env), 0);
  EXPECT_STREQ(env.name, "np");
  EXPECT_EQ(d.CheckQzEnv(), 0);
  EXPECT_EQ(d.CanSignin(), 0);
  EXPECT_EQ(d.checkSsoToken(), 0);
  // The expiry questions answer 1 for expired and 0 for usable, so 0 here is the good result and
  // not merely the absence of an error.
  EXPECT_EQ(d.isRefreshTokenExpired(), 0);
}

// The start state the user context derives: a valid token.dat in the registry's
// environment (letter case aside) signs the user in; one of another environment does not.
TEST_F(CacheTest, EnvironmentOfTheTokenFileDecidesWhetherTheUserMaySignIn) {
  struct Case {
    const char* fileEnv;
    int32_t check;
    int32_t canSignin;
  } cases[] = {{"np", 0, 0}, {"NP", 0, 0}, {"sp-int", TEJ_QZ_MGR_ERROR_ENV_DIFFERS, TEJ_QZ_MGR_ERROR_ENV_DIFFERS}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fileEnv);
    writeFiles(kUser1, c.fileEnv);
    // A new UserData for each case, because the environment is taken from the file when Init runs.
    UserData d;
    ASSERT_EQ(d.Init(kUser1), 0);
    EXPECT_EQ(d.CheckQzEnv(), c.check);
    EXPECT_EQ(d.CanSignin(), c.canSignin);
  }
  // No token file: no environment is known; the user may sign in but the check fails.
  root_.removeUserFile(kUser1, "token.dat");
  UserData d;
  ASSERT_EQ(d.Init(kUser1), 0);
  EXPECT_EQ(d.CanSignin(), 0);
  EXPECT_EQ(d.CheckQzEnv(), TEJ_QZ_MGR_ERROR_ENV_DIFFERS);
  TejQzManagerQzEnv env;
  EXPECT_EQ(d.GetQzEnv(&env), TEJ_QZ_MGR_ERROR_NOT_CACHED);
  // The signed-out state is reported even with a null output pointer, so a caller can ask about
  // the state without a buffer.
  EXPECT_EQ(d.GetRefreshToken(nullptr), TEJ_QZ_MGR_ERROR_SIGNED_OUT);
}

TEST_F(CacheTest, UserWithoutAccountIdStillLoadsButEveryGetterSaysSo) {
  // The token file is valid for this user, so the errors below come from the missing account id
  // and not from missing data. The broken account file adds that an unreadable file does not make
  // Init fail either.
  writeFiles(kUser2);
  auto broken = oxa::account::buildAccountDat(sampleAccount(), key_, Corrupt::kDigest);
  ASSERT_TRUE(root_.writeUserFile(kUser2, "account.dat", broken));
  UserData d;
  ASSERT_EQ(d.Init(kUser2), 0);
  uint64_t id;
  TejQzFixedAccountInfo f;
  TejQzAccessToken t;
  EXPECT_EQ(d.GetAccountId(&id), TEJ_QZ_MGR_ERROR_NO_ACCOUNT_ID);
  EXPECT_EQ(d.GetFixedAccountInfo(&f, false), TEJ_QZ_MGR_ERROR_NO_ACCOUNT_ID);
  EXPECT_EQ(d.GetRefreshToken(&t), TEJ_QZ_MGR_ERROR_NO_ACCOUNT_ID);
  EXPECT_EQ(d.GetAccessToken(&t, nullptr, nullptr, nullptr), TEJ_QZ_MGR_ERROR_NO_ACCOUNT_ID);
  EXPECT_EQ(d.GetTicket(0, nullptr, nullptr), TEJ_QZ_MGR_ERROR_NO_ACCOUNT_ID);
  EXPECT_EQ(d.isRefreshTokenExpired(), 1);
}

TEST_F(CacheTest, EmptyStoredRefreshTokenMeansSignedOut) {
  writeFiles(kUser1, "np", "");
  UserData d;
  ASSERT_EQ(d.Init(kUser1), 0);
  // An empty token is treated like no token at all: the state is NO_CACHED, not VALID with an
  // empty string. SetTicket then refuses too, since a ticket needs a signed-in user.
  EXPECT_EQ(d.GetTokenDataState(), UserData::NO_CACHED);
  EXPECT_EQ(d.GetRefreshToken(nullptr), TEJ_QZ_MGR_ERROR_SIGNED_OUT);
  EXPECT_EQ(d.SetTicket((const uint8_t*)"x", 1), TEJ_QZ_MGR_ERROR_SIGNED_OUT);
}

TEST_F(CacheTest, AccessTokenExpiresTenMinutesEarly) {
  writeFiles(kUser1);
  // Ten minutes is 600000000 microseconds. A token expiring exactly at kNow + 600000000 is still
  // good, and one microsecond less makes it expired, so the boundary value counts as valid.
  const uint64_t limit = kNow + 10ull * 60 * 1000000;
  struct Case {
    uint64_t expiration;
    int32_t result;
  } cases[] = {{limit, 0}, {limit + 1, 0}, {limit - 1, 1}, {kNow, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expiration - kNow);
    UserData d;
    ASSERT_EQ(d.Init(kUser1), 0);
    TejQzAccessToken tok = accessToken(c.expiration);
    TejQzFixedAccountInfo f = fixedInfo();
    TejQzVariableAccountInfo v = variableInfo();
    TejQzParentalControlInfo pc = {1, 0, 1};
    // The null argument is the id token, which may be left out. The account infos passed here
    // replace what Init read from the file, as the language check at the end shows.
    ASSERT_EQ(d.SetAccessToken(&tok, nullptr, &f, &v, &pc), 0);
    TejQzAccessToken out = {};
    TejQzVariableAccountInfo vout = {};
    TejQzParentalControlInfo pout = {};
    EXPECT_EQ(d.GetAccessToken(&out, nullptr, &vout, &pout), c.result);
    EXPECT_STREQ(out.token, "access-token-1");  // copied even when expired
    EXPECT_EQ(vout.age, 33);
    EXPECT_EQ(pout.ugcRestriction, 1);
    EXPECT_EQ(d.GetAccessTokenState(), c.result == 0 ? UserData::VALID : UserData::EXPIRED);
    // The account data came along with the token.
    TejQzLanguageCode lang;
    ASSERT_EQ(d.GetLastAccountLanguage(&lang), 0);
    EXPECT_STREQ(lang.code, "de");
  }
}

TEST(CacheClockTest, FailingNetworkClockExpiresTokensAndTickets) {
  MgrRoot root;
  ASSERT_EQ(root.error(), "");
  TokenFields t;
  t.refreshToken = "rt";
  ASSERT_TRUE(root.writeUserFile(kUser1, "token.dat", oxa::account::buildTokenDat(t, oxa::account::defaultKey())));
  ASSERT_TRUE(root.setEnvironment("np", false));
  UserData d;
  ASSERT_EQ(d.Init(kUser1), 0);
  TejQzAccessToken tok = {};
  std::strcpy(tok.token, "a");
  // The latest expiry that can be expressed rules out the token's own time as the cause, so the
  // expired result must come from the clock.
  tok.expiration = UINT64_MAX;
  TejQzFixedAccountInfo f = {};
  TejQzVariableAccountInfo v = {};
  ASSERT_EQ(d.SetAccessToken(&tok, nullptr, &f, &v, nullptr), 0);
  EXPECT_EQ(d.isAccessTokenExpired(), 1);
  TicketWriter w{2, 1};
  TicketParams p;
  // Dividing by 2000 leaves room for the change of units: times 1000 this is about half of
  // UINT64_MAX, so neither that product nor the added offset from year 1 overflows. The ticket
  // lies far in the future, not wrapped into the past.
  p.expireMs = UINT64_MAX / 2000;
  const Bytes ticket = w.ticket(w.atom(0x3000, ticketBody(w, p)));
  ASSERT_EQ(d.SetTicket(ticket.data(), ticket.size()), 0);
  EXPECT_EQ(d.GetTicket(0, nullptr, nullptr), 2);
  EXPECT_EQ(d.GetTicketState(), UserData::NO_CACHED);
}

TEST_F(CacheTest, TicketCapacityExpiryAndLengthQuery) {
  writeFiles(kUser1);
  UserData d;
  ASSERT_EQ(d.Init(kUser1), 0);
  // The capacity is 1536 bytes, so 1537 is the smallest size refused. The filler is no ticket, yet
  // 1536 bytes of it are stored, because SetTicket does not judge the contents; the later
  // GetTicket does.
  std::vector<uint8_t> big(1537, 0x20);
  EXPECT_EQ(d.SetTicket(big.data(), 1537), TEJ_QZ_MGR_ERROR_NO_MEMORY);
  EXPECT_EQ(d.SetTicket(big.data(), 1536), 0);
  // Bytes that are not a ticket have no expiry: the cache drops them.
  EXPECT_EQ(d.GetTicket(0, nullptr, nullptr), 2);
  EXPECT_EQ(d.GetTicketState(), UserData::NO_CACHED);

  const uint64_t limit = kNow + 10ull * 60 * 1000000;
  // A margin of 1000 microseconds is one millisecond, the smallest step a ticket's expiry can
  // express, and puts it just on the usable side of the ten-minute limit.
  const Bytes good = ticketExpiringAt(limit + 1000);
  ASSERT_EQ(d.SetTicket(good.data(), good.size()), 0);
  size_t len = 0;
  // A null buffer with capacity 0 asks for the length alone. The same call with a buffer one byte
  // too small is refused instead of copying a shortened ticket.
  EXPECT_EQ(d.GetTicket(0, &len, nullptr), 0);
  EXPECT_EQ(len, good.size());
  std::vector<uint8_t> out(good.size());
  EXPECT_EQ(d.GetTicket(good.size() - 1, &len, out.data()), TEJ_QZ_MGR_ERROR_NO_MEMORY);
  EXPECT_EQ(d.GetTicket(out.size(), &len, out.data()), 0);
  EXPECT_EQ(out, good);

  const Bytes soon = ticketExpiringAt(limit - 1000);
  ASSERT_EQ(d.SetTicket(soon.data(), soon.size()), 0);
  // The state must be examined before GetTicket is called. The ticket is still held as EXPIRED
  // here, while GetTicket answers 2 and drops it, after which the state is NO_CACHED.
  EXPECT_EQ(d.isTicketExpired(), 1);
  EXPECT_EQ(d.GetTicketState(), UserData::EXPIRED);
  EXPECT_EQ(d.GetTicket(out.size(), &len, out.data()), 2);
  EXPECT_EQ(d.GetTicketState(), UserData::NO_CACHED);
}

TEST_F(CacheTest, FailedSsoStoreKeepsEarlierValues) {
  writeFiles(kUser1, "np");
  UserData d;
  ASSERT_EQ(d.Init(kUser1), 0);
  // The registry's environment changes after Init has loaded "np". If the failed SetSsoToken had
  // already taken over the current environment, GetQzEnv would answer "sp-int" below.
  ASSERT_TRUE(root_.setEnvironment("sp-int"));
  TejQzSsoToken sso = {};
  std::strcpy(sso.token, "sso-cookie-value");
  TejQzId id = {};
  std::memcpy(id.onlineId.data, "someone_else", 12);
  EXPECT_EQ(d.SetSsoToken(&sso, &id), TEJ_QZ_MGR_ERROR_UNSUPPORTED);
  EXPECT_EQ(d.GetSsoToken(&sso), TEJ_QZ_MGR_ERROR_SIGNED_OUT);
  TejQzManagerQzEnv env;
  ASSERT_EQ(d.GetQzEnv(&env), 0);
  EXPECT_STREQ(env.name, "np");  // the environment of the stored account stays
  TejQzFixedAccountInfo f;
  ASSERT_EQ(d.GetFixedAccountInfo(&f, false), 0);
  // The id passed to the failed call must not have reached the account data, so the comparison has
  // to find a difference.
  EXPECT_NE(std::memcmp(f.qzId.onlineId.data, "someone_else", 12), 0);
  EXPECT_EQ(d.GetTokenDataState(), UserData::VALID);
}

TEST_F(CacheTest, FailedBindKeepsTheAccountId) {
  writeFiles(kUser1);
  UserData d;
  ASSERT_EQ(d.Init(kUser1), 0);
  TejQzId id = {};
  const uint64_t other = 42;
  // An id other than the user's own is refused by comparison. The user's own id passes that step
  // and then fails because binding cannot be stored, hence the two different errors.
  EXPECT_EQ(d.BindAccount(&other, &id), TEJ_QZ_MGR_ERROR_BIND_DIFFERS);
  const uint64_t same = kUser1AccountId;
  EXPECT_EQ(d.BindAccount(&same, &id), TEJ_QZ_MGR_ERROR_UNSUPPORTED);
  uint64_t now = 0;
  EXPECT_EQ(d.GetAccountId(&now), 0);
  EXPECT_EQ(now, kUser1AccountId);
  uint64_t inService = 0;
  // The user service is asked as well as the cache, since a bind could change one and leave the
  // other.
  ASSERT_EQ(tejUserServiceGetQzAccountId(kUser1, &inService), 0);
  EXPECT_EQ(inService, kUser1AccountId);
  // A user without an account stays without one.
  UserData d2;
  ASSERT_EQ(d2.Init(kUser2), 0);
  const uint64_t fresh = 77;
  // With no id to compare against, the first bind cannot give BIND_DIFFERS and ends in the
  // unsupported store. inService still holds the first user's id from above, so the 0 checked next
  // must really come from the service.
  EXPECT_EQ(d2.BindAccount(&fresh, &id), TEJ_QZ_MGR_ERROR_UNSUPPORTED);
  ASSERT_EQ(tejUserServiceGetQzAccountId(kUser2, &inService), 0);
  EXPECT_EQ(inService, 0u);
  EXPECT_EQ(d2.GetAccountId(nullptr), TEJ_QZ_MGR_ERROR_NO_ACCOUNT_ID);
}

TEST_F(CacheTest, SsoCascadeAndDestroyOperations) {
  writeFiles(kUser1);
  UserData d;
  ASSERT_EQ(d.Init(kUser1), 0);
  // An hour ahead is 50 minutes beyond the early-expiry margin, so the 2 after DestroyAccessToken
  // means the token is gone, not that it has run out.
  TejQzAccessToken tok = accessToken(kNow + 3600ull * 1000000);
  TejQzFixedAccountInfo f = fixedInfo();
  TejQzVariableAccountInfo v = variableInfo();
  ASSERT_EQ(d.SetAccessToken(&tok, nullptr, &f, &v, nullptr), 0);
  EXPECT_EQ(d.DestroyAccessToken(), 0);
  EXPECT_EQ(d.GetAccessToken(nullptr, nullptr, nullptr, nullptr), 2);
  EXPECT_EQ(d.DestroyRefreshToken(), 0);
  EXPECT_EQ(d.GetRefreshToken(nullptr), TEJ_QZ_MGR_ERROR_SIGNED_OUT);
  EXPECT_EQ(d.DestroyAccountData(), 0);
  TejQzFixedAccountInfo out;
  // After DestroyAccountData, asking with true reports that nothing is cached, while false still
  // succeeds and supplies the account id, which the user keeps.
  EXPECT_EQ(d.GetFixedAccountInfo(&out, true), TEJ_QZ_MGR_ERROR_NOT_CACHED);
  EXPECT_EQ(d.GetFixedAccountInfo(&out, false), 0);
  EXPECT_EQ(uint64_t{out.accountId}, kUser1AccountId);
  EXPECT_EQ(d.GetAuthServerErrorFlag(nullptr), 2);
  EXPECT_EQ(d.SetAuthServerErrorFlag(1), TEJ_QZ_MGR_ERROR_UNSUPPORTED);
  EXPECT_EQ(d.GetAuthServerErrorFlagState(), UserData::NO_CACHED);
  EXPECT_STREQ(UserData::getStateString(2), "VALID");
  // State 7 is outside the known values and must give a fixed fallback string.
  EXPECT_STREQ(UserData::getStateString(7), "UNKNOWN_STATE");
}


// 32 users with every cache item filled, and one command in flight (an authorization
// client request with its work buffers and a sign-in result), fit the manager's heap.
TEST_F(CacheTest, ThirtyTwoFullUsersAndACommandFitTheManagerHeap) {
  writeFiles(kUser1);
  TejQzAllocator* alloc = _tejQzManagerGetQzMemAllocator(0);
  ASSERT_NE(alloc, nullptr);
  // The users stay allocated until the heap figures are taken, because the test is about all of
  // them at the same time. They are deleted by hand at the end.
  std::vector<UserData*> users;
  const uint64_t later = kNow + 3600ull * 1000000;
  const Bytes ticket = ticketExpiringAt(later);
  for (int i = 0; i < 32; ++i) {
    // Placing the object through the manager's allocator makes the UserData itself count against
    // the heap. A failed allocation shows up as a null pointer, which is checked before use.
    auto* d = new (*alloc) UserData();
    ASSERT_NE(d, nullptr) << i;
    users.push_back(d);
    ASSERT_EQ(d->Init(kUser1), 0);
    TejQzAccessToken tok = accessToken(later);
    // Long strings of 255 and 1536 characters, with a ticket at its 1536-byte limit, make each
    // user as demanding as a full cache can be, so the result does not rest on short sample
    // values.
    std::memset(tok.token, 'a', 255);
    TejQzIdToken id = {};
    std::memset(id.token, 'i', 1536);
    TejQzFixedAccountInfo f = fixedInfo();
    TejQzVariableAccountInfo v = variableInfo();
    TejQzParentalControlInfo pc = {};
    ASSERT_EQ(d->SetAccessToken(&tok, &id, &f, &v, &pc), 0);
    std::vector<uint8_t> full(ticket);
    full.resize(1536, 0);  // a full-size ticket (trailing bytes after its atoms)
    ASSERT_EQ(d->SetTicket(full.data(), full.size()), 0);
  }
  TejQzAuthCoreConfig config{};
  config.allocator = *alloc;
  TejQzAuthCoreRequest* req = nullptr;
  ASSERT_EQ(tejQzAuthCoreCreateRequest(&config, &req), 0);
  void* buffers[3];
  for (void*& b : buffers) {
    // Three work buffers of 2048 bytes, 6144 in all, are added while the 32 users and the request
    // are still held.
    b = alloc->malloc(2048, alloc->user);
    ASSERT_NE(b, nullptr);
  }
  TejQzManagerCoreResult* result = TejQzManagerCoreResult::Create(TEJ_QZ_MGR_RESULT_LOGIN_REQUEST);
  ASSERT_NE(result, nullptr);
  TejQzHeapStat stat = {};
  // The figures are read while everything is still allocated. The limit is tested against the peak
  // footprint and not the bytes in use, so space the heap needed at a busier moment also counts.
  ASSERT_EQ(_tejQzManagerGetMemoryStat(0, &stat), 0);
  std::printf("manager heap: %u bytes in use, peak footprint %u of %zu\n", stat.inUse, stat.peakFootprint,
              TEJ_QZ_MANAGER_HEAP_SIZE);
  EXPECT_LE(stat.peakFootprint, TEJ_QZ_MANAGER_HEAP_SIZE);
  delete result;
  // The buffers go back through the allocator that supplied them, as they were not made with new.
  for (void* b : buffers) alloc->free(b, alloc->user);
  tejQzAuthCoreDestroyRequest(req);
  for (UserData* d : users) delete d;
}

}  // namespace
