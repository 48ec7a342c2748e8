// The user service over registries written by the settings writer.
#include "platform/user_service.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "registry_fixture.h"

namespace {

using oxa::settings::Entry;
using regtest::RegistryRoot;

// Registry keys of home slots 3 and 7: user id, user name, account id, neighborhood.
constexpr uint32_t kSlot3[4] = {0x239e266c, 0x276d51e3, 0xe9d0e624, 0x6bae747c};
constexpr uint32_t kSlot7[4] = {0xe4a31c27, 0x1aa7ec53, 0x276956e3, 0x20eb9dc5};

// The ids run against the slot order: user A has the larger id but the lower slot. A list sorted
// by id therefore differs from one in slot order, and a test can tell the two apart.
constexpr int32_t kUserA = 0x10000002;  // slot 3
constexpr int32_t kUserB = 0x10000001;  // slot 7
constexpr uint64_t kAccountA = 0x1122334455667788ull;

// Gives the eight bytes of a value with the lowest first, as the binary account id entry holds
// them: 0x1122334455667788 becomes 88 77 66 55 44 33 22 11.
std::vector<uint8_t> le64(uint64_t v) {
  std::vector<uint8_t> b(8);
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
  return b;
}

// Fills two of the 16 home slots, one completely and one in part. The other 14 have no keys at
// all, and tests count on that when they compare the number of logged load errors.
std::vector<Entry> twoUsers() {
  return {
      Entry::integer(kSlot3[0], kUserA),   Entry::string(kSlot3[1], "alice", 17),
      Entry::binary(kSlot3[2], le64(kAccountA)), Entry::integer(kSlot3[3], 42),
      Entry::integer(kSlot7[0], kUserB),   Entry::string(kSlot7[1], "bob", 17),
      // slot 7 has no account id and no neighborhood key
  };
}

// Gives a test its own registry root and takes care of the one service instance of the process. A
// test calls start() at most once, since a second initialisation is refused while the service
// exists.
class UserServiceTest : public ::testing::Test {
 protected:
  // The entries must be loaded before the service is initialised, because that is when it reads
  // the users. What it prints meanwhile is kept in log_ for tests that count load errors.
  void start(const std::vector<Entry>& entries) {
    testing::internal::CaptureStdout();
    root_.load(entries);
    ASSERT_EQ(tejUserServiceInitialize(nullptr), 0);
    log_ = testing::internal::GetCapturedStdout();
  }
  void TearDown() override {
    // The instance is global, so one left behind would make the next test's initialisation fail.
    // The check for null covers a test that ended before the service existed, where terminating
    // would itself report an error.
    if (TejUserService::GetInstance() != nullptr) {
      EXPECT_EQ(tejUserServiceTerminate(), 0);
    }
  }

  // Destroyed with the fixture, after TearDown, so the registry root is still there while the
  // service is being terminated.
  RegistryRoot root_;
  std::string log_;
};

// Counts the places where the text occurs. The search goes on one character after each hit, so
// overlapping hits would count separately: "aa" is found twice in "aaa".
size_t countOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST_F(UserServiceTest, RegistryNotLoadedLeavesEverySlotEmpty) {
  testing::internal::CaptureStdout();
  ASSERT_EQ(tejRegMgrModuleStart(), 0);  // no database in this root
  ASSERT_EQ(tejUserServiceInitialize(nullptr), 0);
  const std::string log = testing::internal::GetCapturedStdout();
  // Each of the 16 home slots reports its own failure and the load as a whole adds one more line,
  // yet initialisation has returned 0: an unreadable registry does not stop the service from
  // starting.
  EXPECT_EQ(countOf(log, "LoadUserRegistry: 0x800d8402\n"), 16u) << log;
  EXPECT_EQ(countOf(log, "LoadUserInfoFromRegistry: 0x800d8402\n"), 1u) << log;

  TejUserServiceRegisteredUserIdList list;
  // Zeroed first, so the -1 entries checked below must have been written by the call.
  std::memset(&list, 0, sizeof(list));
  ASSERT_EQ(tejUserServiceGetRegisteredUserIdList(&list), 0);
  for (int32_t id : list.userId) EXPECT_EQ(id, -1);
  TejUserService* s = TejUserService::GetInstance();
  EXPECT_EQ(s->GetIndexByUserId(0, false), 0);  // failed slots hold 0
  // The 0 left by a failed read does not make a slot unused. All 16 count as taken and no free one
  // is found, although the list above reports no user at all.
  EXPECT_EQ(s->GetRegisteredHomeUserNum(), 16);
  EXPECT_EQ(s->FindUnusedHomeIndex(), TEJ_USER_SERVICE_ERROR_NO_UNUSED_SLOT);
  // A slot that holds no user is never found by its placeholder id.
  char name[17];
  EXPECT_EQ(tejUserServiceGetUserName(0, name, sizeof(name)), TEJ_USER_SERVICE_ERROR_USER_NOT_FOUND);
  EXPECT_EQ(tejUserServiceGetUserName(-1, name, sizeof(name)), TEJ_USER_SERVICE_ERROR_USER_NOT_FOUND);
}

// The 15 logged lines are the 14 home slots without any key plus one for slot 7, which does have a
// user id but lacks the neighborhood.
TEST_F(UserServiceTest, RegisteredUsersInAscendingOrder) {
  start(twoUsers());
  // Slots without a user-id key fail their read; slot 7 has no neighborhood key.
  EXPECT_EQ(countOf(log_, "LoadUserRegistry: 0x800d0105\n"), 15u) << log_;
  TejUserServiceRegisteredUserIdList list;
  ASSERT_EQ(tejUserServiceGetRegisteredUserIdList(&list), 0);
  EXPECT_EQ(list.userId[0], kUserB);
  EXPECT_EQ(list.userId[1], kUserA);
  for (int i = 2; i < TEJ_USER_SERVICE_USER_NUM; ++i) EXPECT_EQ(list.userId[i], -1) << i;
  EXPECT_EQ(tejUserServiceGetRegisteredUserIdList(nullptr), TEJ_USER_SERVICE_ERROR_INVALID_PARAM);

  TejUserService* s = TejUserService::GetInstance();
  // The result is the slot number and not the place in the sorted list, where the same two users
  // stand at 1 and 0.
  EXPECT_EQ(s->GetIndexByUserId(kUserA, false), 3);
  EXPECT_EQ(s->GetIndexByUserId(kUserB, false), 7);
  // With true the search covers the guest slots instead of the home slots, so a registered home
  // user is not found there.
  EXPECT_EQ(s->GetIndexByUserId(kUserB, true), TEJ_USER_SERVICE_ERROR_USER_NOT_FOUND);
  EXPECT_EQ(s->GetIndexByUserId(-1, true), 0);  // guest slots are never filled

  char name[17];
  ASSERT_EQ(tejUserServiceGetUserName(kUserA, name, sizeof(name)), 0);
  EXPECT_STREQ(name, "alice");
  uint64_t account = 0;
  ASSERT_EQ(tejUserServiceGetQzAccountId(kUserA, &account), 0);
  EXPECT_EQ(account, kAccountA);
  // account still holds user A's value here, so the 0 checked next was written by this call: a
  // missing account key reads as 0 and is not an error.
  ASSERT_EQ(tejUserServiceGetQzAccountId(kUserB, &account), 0);
  EXPECT_EQ(account, 0u);
  int32_t v = -1;
  ASSERT_EQ(tejUserServiceGetUserInfoInt32(kUserA, TEJ_USER_SERVICE_INFO_NEIGHBORHOOD, &v), 0);
  EXPECT_EQ(v, 42);
}

TEST_F(UserServiceTest, DefaultHostRootSettings) {
  start(oxa::settings::defaultSettings());
  EXPECT_EQ(log_.find("LoadUserRegistry"), std::string::npos) << log_;
  TejUserServiceRegisteredUserIdList list;
  ASSERT_EQ(tejUserServiceGetRegisteredUserIdList(&list), 0);
  const std::vector<int32_t> ids = oxa::settings::defaultUserIds();
  // Comparing by position relies on defaultUserIds() being in ascending order, as the service's
  // list is.
  for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(list.userId[i], ids[i]);
  EXPECT_EQ(list.userId[ids.size()], -1);
  // The default users occupy the slots from 0 upwards without a gap, so the first free index
  // equals their number.
  EXPECT_EQ(TejUserService::GetInstance()->FindUnusedHomeIndex(), static_cast<int32_t>(ids.size()));
  char name[17];
  ASSERT_EQ(tejUserServiceGetUserName(ids[0], name, sizeof(name)), 0);
  EXPECT_STREQ(name, "user1");
}

TEST_F(UserServiceTest, StringBufferSizes) {
  start(twoUsers());
  // The pairs stand on both sides of the smallest accepted length, for example 16 and 17 for type
  // 0. For type 257 that length is 64, one less than the 65 characters its field holds. Types 2
  // and 1548 are no strings, so they are refused as invalid even with ample room.
  struct Case {
    TejUserServiceInfoType type;
    size_t len;
    int32_t rc;
  } cases[] = {
      {0, 16, TEJ_USER_SERVICE_ERROR_BUFFER_TOO_SMALL}, {0, 17, 0},    {1, 15, TEJ_USER_SERVICE_ERROR_BUFFER_TOO_SMALL},
      {1, 16, 0},                                       {7, 31, TEJ_USER_SERVICE_ERROR_BUFFER_TOO_SMALL},
      {7, 32, 0},                                       {257, 63, TEJ_USER_SERVICE_ERROR_BUFFER_TOO_SMALL},
      {257, 64, 0},                                     {1542, 32, 0}, {1546, 40, TEJ_USER_SERVICE_ERROR_BUFFER_TOO_SMALL},
      {1546, 41, 0},                                    {1547, 41, 0}, {2, 64, TEJ_USER_SERVICE_ERROR_INVALID_PARAM},
      {1548, 64, TEJ_USER_SERVICE_ERROR_INVALID_PARAM},
  };
  for (const Case& c : cases) {
    // The buffer has exactly the length under test, so a read that wrote more than it was told to
    // would leave the allocation, where a memory checker can notice it.
    std::vector<char> buf(c.len, 'x');
    EXPECT_EQ(tejUserServiceGetUserInfoString(kUserA, c.type, buf.data(), buf.size()), c.rc)
        << "type " << c.type << " len " << c.len;
  }
  char buf[17];
  EXPECT_EQ(tejUserServiceGetUserName(kUserA, buf, 16), TEJ_USER_SERVICE_ERROR_BUFFER_TOO_SMALL);
  EXPECT_EQ(tejUserServiceGetUserName(kUserA, buf, 17), 0);
  EXPECT_EQ(tejUserServiceGetUserName(kUserA, nullptr, 17), TEJ_USER_SERVICE_ERROR_INVALID_PARAM);
}

TEST_F(UserServiceTest, StringWritesFillTheFieldAndReadsPadWithNul) {
  start(twoUsers());
  // Longer than the largest field, which has 65 characters, so every write below is cut to the
  // field and fills it to its last character.
  const std::string longText(100, 'L');
  struct Case {
    TejUserServiceInfoType type;
    size_t field;
  } cases[] = {{0, 17}, {1, 16}, {7, 32}, {257, 65}, {1542, 32}, {1546, 41}, {1547, 41}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    ASSERT_EQ(tejUserServiceSetUserInfoString(kUserB, c.type, longText.c_str()), 0);
    // Filled with a visible character, so each 0 found behind the field must come from the read.
    std::vector<char> buf(100, 'x');
    ASSERT_EQ(tejUserServiceGetUserInfoString(kUserB, c.type, buf.data(), buf.size()), 0);
    // A full field has no terminator of its own. The text ends properly only because the buffer is
    // larger and the read pads the rest with NUL.
    EXPECT_EQ(std::string(buf.data(), c.field), longText.substr(0, c.field));
    for (size_t i = c.field; i < buf.size(); ++i) ASSERT_EQ(buf[i], 0) << i;

    // Written over a full field: reading back just "ab" shows that none of the earlier long text
    // shows through behind it.
    ASSERT_EQ(tejUserServiceSetUserInfoString(kUserB, c.type, "ab"), 0);
    ASSERT_EQ(tejUserServiceGetUserInfoString(kUserB, c.type, buf.data(), buf.size()), 0);
    EXPECT_STREQ(buf.data(), "ab");
  }
  // The login id reads into 64 bytes: the first 64 characters of the full field.
  ASSERT_EQ(tejUserServiceSetQzLoginId(kUserB, longText.c_str()), 0);
  char login[64];
  ASSERT_EQ(tejUserServiceGetQzLoginId(kUserB, login, sizeof(login)), 0);
  // The 64 characters fill the buffer completely and leave no NUL, so the comparison passes the
  // length and must not treat login as a C string.
  EXPECT_EQ(std::string(login, 64), longText.substr(0, 64));
  EXPECT_EQ(tejUserServiceSetUserInfoString(kUserB, 3, "x"), TEJ_USER_SERVICE_ERROR_INVALID_PARAM);
  EXPECT_EQ(tejUserServiceSetUserName(kUserB, nullptr), TEJ_USER_SERVICE_ERROR_INVALID_PARAM);
  EXPECT_EQ(tejUserServiceSetPasscode(0x10000099, "x"), TEJ_USER_SERVICE_ERROR_USER_NOT_FOUND);
}

TEST_F(UserServiceTest, IntegerInfoValues) {
  start(twoUsers());
  std::vector<TejUserServiceInfoType> int32Types = {6, 258, 259, 512, 514, 515, 516, 517, 1548};
  for (TejUserServiceInfoType t = 768; t <= 790; ++t) int32Types.push_back(t);
  for (TejUserServiceInfoType t : {1024, 1027, 1280, 1284, 1536, 1541, 1543, 1545}) int32Types.push_back(t);
  // Each value is kept apart from every other.
  for (size_t i = 0; i < int32Types.size(); ++i) {
    if (int32Types[i] == 258) continue;  // refreshed from the registry on every read
    ASSERT_EQ(tejUserServiceSetUserInfoInt32(kUserB, int32Types[i], static_cast<int32_t>(1000 + i)), 0) << int32Types[i];
  }
  // Reading starts only after all the writes are done. If two types shared a field, the later
  // write would have replaced the earlier value: type 6 must still give 1000 after type 259 was
  // set to 1002.
  for (size_t i = 0; i < int32Types.size(); ++i) {
    if (int32Types[i] == 258) continue;
    int32_t v = 0;
    ASSERT_EQ(tejUserServiceGetUserInfoInt32(kUserB, int32Types[i], &v), 0) << int32Types[i];
    EXPECT_EQ(v, static_cast<int32_t>(1000 + i)) << int32Types[i];
  }
  int32_t v = 0;
  // Some of these lie just past a valid run, such as 791 after 790 or 1549 after 1548. Others are
  // valid types of another kind: 0, 1 and 1542 are strings, while 3, 256 and 513 belong to the
  // 64-bit calls.
  for (TejUserServiceInfoType bad : {0u, 1u, 3u, 256u, 513u, 791u, 1028u, 1285u, 1542u, 1549u, 0xffffffffu}) {
    EXPECT_EQ(tejUserServiceGetUserInfoInt32(kUserB, bad, &v), TEJ_USER_SERVICE_ERROR_INVALID_PARAM) << bad;
    EXPECT_EQ(tejUserServiceSetUserInfoInt32(kUserB, bad, 1), TEJ_USER_SERVICE_ERROR_INVALID_PARAM) << bad;
  }
  EXPECT_EQ(tejUserServiceGetUserInfoInt32(kUserB, 6, nullptr), TEJ_USER_SERVICE_ERROR_INVALID_PARAM);

  // 64-bit operations: unsigned fields zero-extended, value 513 sign-extended.
  struct Case64 {
    // Most of these types keep only the low 32 bits: 0x1234567890 comes back as 0x34567890. Type
    // 513 keeps the sign, so -5 returns as -5 in 64 bits, while 0x7fffffff has its top bit clear
    // and stays positive. Type 256 keeps all 64 bits.
    TejUserServiceInfoType type;
    uint64_t written;
    uint64_t read;
  } cases[] = {
      {3, 0xffffffffull, 0xffffffffull},
      {4, 0x1234567890ull, 0x34567890ull},
      {5, 7, 7},
      {8, 0xfffffffffffffff0ull, 0xfffffff0ull},
      {9, 1, 1},
      {513, static_cast<uint64_t>(-5), static_cast<uint64_t>(-5)},
      {513, 0x7fffffffull, 0x7fffffffull},
      {256, 0xfedcba9876543210ull, 0xfedcba9876543210ull},
  };
  for (const Case64& c : cases) {
    ASSERT_EQ(tejUserServiceSetUserInfoUInt64(kUserB, c.type, c.written), 0) << c.type;
    uint64_t r = 0;
    ASSERT_EQ(tejUserServiceGetUserInfoUInt64(kUserB, c.type, &r), 0) << c.type;
    EXPECT_EQ(r, c.read) << c.type;
  }
  uint64_t r = 0;
  for (TejUserServiceInfoType bad : {0u, 2u, 6u, 257u, 512u}) {
    EXPECT_EQ(tejUserServiceGetUserInfoUInt64(kUserB, bad, &r), TEJ_USER_SERVICE_ERROR_INVALID_PARAM) << bad;
    EXPECT_EQ(tejUserServiceSetUserInfoUInt64(kUserB, bad, 1), TEJ_USER_SERVICE_ERROR_INVALID_PARAM) << bad;
  }
  EXPECT_EQ(tejUserServiceGetUserInfoUInt64(kUserB, 3, nullptr), TEJ_USER_SERVICE_ERROR_INVALID_PARAM);
}

TEST_F(UserServiceTest, AutoLoginIsNeverAvailable) {
  start(twoUsers());
  int32_t v = 0;
  EXPECT_EQ(tejUserServiceGetAutoLoginEnabled(kUserA, &v), TEJ_USER_SERVICE_ERROR_AUTO_LOGIN);
  EXPECT_EQ(tejUserServiceSetAutoLoginEnabled(kUserA, 1), TEJ_USER_SERVICE_ERROR_AUTO_LOGIN);
  // The user is looked up first: an id that is not registered gives the not-found code, and only a
  // known user gets as far as the auto-login refusal.
  EXPECT_EQ(tejUserServiceGetAutoLoginEnabled(0x10000077, &v), TEJ_USER_SERVICE_ERROR_USER_NOT_FOUND);
  EXPECT_EQ(tejUserServiceSetAutoLoginEnabled(0x10000077, 1), TEJ_USER_SERVICE_ERROR_USER_NOT_FOUND);
}

TEST_F(UserServiceTest, NeighborhoodFollowsTheRegistry) {
  start(twoUsers());
  int32_t v = 0;
  // The write is accepted and returns 0, but it changes only the value in memory; the registry
  // still has 42 for this user.
  ASSERT_EQ(tejUserServiceSetUserInfoInt32(kUserA, TEJ_USER_SERVICE_INFO_NEIGHBORHOOD, 7), 0);
  // The next 32-bit read of any type refreshes it from the registry.
  ASSERT_EQ(tejUserServiceGetUserInfoInt32(kUserA, 6, &v), 0);
  ASSERT_EQ(tejUserServiceGetUserInfoInt32(kUserA, TEJ_USER_SERVICE_INFO_NEIGHBORHOOD, &v), 0);
  EXPECT_EQ(v, 42);
  // Slot 7 has no neighborhood key: the refresh leaves 0.
  ASSERT_EQ(tejUserServiceSetUserInfoInt32(kUserB, TEJ_USER_SERVICE_INFO_NEIGHBORHOOD, 7), 0);
  ASSERT_EQ(tejUserServiceGetUserInfoInt32(kUserB, TEJ_USER_SERVICE_INFO_NEIGHBORHOOD, &v), 0);
  EXPECT_EQ(v, 0);
  // A record that is not refreshed keeps what was written.
  TejUserServiceUserInfo rec;
  std::memset(&rec, 0, sizeof(rec));
  // The static functions work on a bare record that belongs to no slot, so there is no registry
  // value to refresh it from.
  ASSERT_EQ(TejUserService::_SetUserInfoInt32(&rec, TEJ_USER_SERVICE_INFO_NEIGHBORHOOD, 9), 0);
  ASSERT_EQ(TejUserService::_GetUserInfoInt32(&rec, TEJ_USER_SERVICE_INFO_NEIGHBORHOOD, &v), 0);
  EXPECT_EQ(v, 9);
}

TEST_F(UserServiceTest, AccountIdLookup) {
  start(twoUsers());
  int32_t user = 0;
  ASSERT_EQ(tejUserServiceGetUserIdByQzAccountId(kAccountA, &user), 0);
  EXPECT_EQ(user, kUserA);
  ASSERT_EQ(tejUserServiceSetQzAccountId(kUserB, 0xabcdef), 0);
  // The id was set a moment ago and is not in the registry, so the lookup must go by the values in
  // memory.
  ASSERT_EQ(tejUserServiceGetUserIdByQzAccountId(0xabcdef, &user), 0);
  EXPECT_EQ(user, kUserB);
  // Unused slots (account 0) are never matched.
  EXPECT_EQ(tejUserServiceGetUserIdByQzAccountId(0, &user), TEJ_USER_SERVICE_ERROR_USER_NOT_FOUND);
  EXPECT_EQ(tejUserServiceGetUserIdByQzAccountId(0x99, &user), TEJ_USER_SERVICE_ERROR_USER_NOT_FOUND);
  EXPECT_EQ(tejUserServiceGetUserIdByQzAccountId(kAccountA, nullptr), TEJ_USER_SERVICE_ERROR_INVALID_PARAM);
  EXPECT_EQ(tejUserServiceGetQzAccountId(kUserA, nullptr), TEJ_USER_SERVICE_ERROR_INVALID_PARAM);
}

TEST_F(UserServiceTest, HomeDirectories) {
  start(twoUsers());
  char buf[64];
  // This id is not among the registered users. The path is made from the number alone, in eight
  // hexadecimal digits, without looking up a user.
  ASSERT_EQ(tejUserServiceGetHomeDirectory(0x1000000a, buf, sizeof(buf)), 0);
  EXPECT_STREQ(buf, "/user/home/1000000a");
  char secure[32];
  // The path has 31 characters, so with its NUL it fills the 32 bytes of the buffer exactly.
  ASSERT_EQ(tejUserServiceGetSecureHomeDirectory(0x2000000b, secure, sizeof(secure)), 0);
  EXPECT_STREQ(secure, "/system_data/priv/home/2000000b");
  EXPECT_EQ(std::strlen(secure), 31u);
  char small[8];
  // Too small a buffer is no error here, unlike with the string getters: the path is cut to seven
  // characters and a NUL, and the call still returns 0.
  ASSERT_EQ(tejUserServiceGetHomeDirectory(kUserA, small, sizeof(small)), 0);
  EXPECT_STREQ(small, "/user/h");
  EXPECT_EQ(tejUserServiceGetHomeDirectory(kUserA, nullptr, 8), TEJ_USER_SERVICE_ERROR_INVALID_PARAM);
}

TEST(UserServiceFlat, GuestRangeAndServiceLifecycle) {
  // The guest range includes both ends, 0x20000000 and 0x2FFFFFFF, and the checks below try the
  // nearest value outside on either side. The unused id -1 is no guest either.
  EXPECT_TRUE(tejUserServiceIsGuestUser(0x20000000));
  EXPECT_TRUE(tejUserServiceIsGuestUser(0x2FFFFFFF));
  EXPECT_FALSE(tejUserServiceIsGuestUser(0x1FFFFFFF));
  EXPECT_FALSE(tejUserServiceIsGuestUser(0x30000000));
  EXPECT_FALSE(tejUserServiceIsGuestUser(-1));

  // This test runs without the fixture and needs a process in which no service exists, so it
  // relies on earlier tests having terminated theirs.
  ASSERT_EQ(TejUserService::GetInstance(), nullptr);
  // Without a service each call below reports this code, whatever its other arguments are; the
  // user id makes no difference.
  const int32_t kNone = TEJ_USER_SERVICE_ERROR_NOT_EXIST;
  TejUserServiceRegisteredUserIdList list;
  int32_t v = 0;
  uint64_t u = 0;
  char buf[64];
  EXPECT_EQ(tejUserServiceTerminate(), kNone);
  EXPECT_EQ(tejUserServiceGetRegisteredUserIdList(&list), kNone);
  EXPECT_EQ(tejUserServiceGetUserInfoInt32(0x10000001, 6, &v), kNone);
  EXPECT_EQ(tejUserServiceGetUserInfoUInt64(0x10000001, 3, &u), kNone);
  EXPECT_EQ(tejUserServiceGetUserInfoString(0x10000001, 0, buf, sizeof(buf)), kNone);
  EXPECT_EQ(tejUserServiceSetUserInfoInt32(0x10000001, 6, 1), kNone);
  EXPECT_EQ(tejUserServiceSetUserInfoUInt64(0x10000001, 3, 1), kNone);
  EXPECT_EQ(tejUserServiceSetUserInfoString(0x10000001, 0, "x"), kNone);
  EXPECT_EQ(tejUserServiceGetUserName(0x10000001, buf, sizeof(buf)), kNone);
  EXPECT_EQ(tejUserServiceGetQzAccountId(0x10000001, &u), kNone);
  EXPECT_EQ(tejUserServiceSetQzAccountId(0x10000001, 1), kNone);
  EXPECT_EQ(tejUserServiceGetUserIdByQzAccountId(1, &v), kNone);
  EXPECT_EQ(tejUserServiceGetHomeDirectory(0x10000001, buf, sizeof(buf)), kNone);
  EXPECT_EQ(tejUserServiceGetSecureHomeDirectory(0x10000001, buf, sizeof(buf)), kNone);

  RegistryRoot root;
  testing::internal::CaptureStdout();
  root.load({Entry::integer(0x2a447ca1, 0x10000005), Entry::string(0x239d256c, "first", 17)});
  ASSERT_EQ(tejUserServiceInitialize(nullptr), 0);
  // A second start changes nothing, even after the registry changed.
  root.load({Entry::integer(0x2a447ca1, 0x10000006)});
  // The refused call must not read the registry again: the list checked below still has 0x10000005
  // and not the 0x10000006 loaded just before.
  EXPECT_EQ(tejUserServiceInitialize(nullptr), TEJ_USER_SERVICE_ERROR_ALREADY_EXIST);
  // Ends the capture and drops the text, since the load errors of the empty slots are expected
  // here and would only clutter the test output.
  testing::internal::GetCapturedStdout();
  ASSERT_EQ(tejUserServiceGetRegisteredUserIdList(&list), 0);
  EXPECT_EQ(list.userId[0], 0x10000005);
  ASSERT_EQ(tejUserServiceGetUserName(0x10000005, buf, sizeof(buf)), 0);
  EXPECT_STREQ(buf, "first");

  TejUserService* s = TejUserService::GetInstance();
  // Writes go nowhere: the registry refuses them.
  EXPECT_EQ(s->SaveUserRegistry(0), TEJ_REGMGR_ERROR_NOT_SUPPORTED);
  EXPECT_EQ(tejUserServiceTerminate(), 0);
  // Terminating removes the instance itself, so the service is back in its first state and calls
  // report that it does not exist.
  EXPECT_EQ(TejUserService::GetInstance(), nullptr);
  EXPECT_EQ(tejUserServiceGetRegisteredUserIdList(&list), kNone);
}

}  // namespace
