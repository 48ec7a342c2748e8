// The user service: the console's local users as this process knows them, sixteen
// home-user slots and four guest slots filled from the registry at start. Other modules
// list the registered users, map user ids to network-platform account ids, read and
// change per-user information values in memory, and form home directory paths. Nothing
// is written back: the registry is read-only here.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/user_service_errors.h"

namespace kiv::thread {
class RMutex;
}

// Home users have ids 0x10000000..0x1FFFFFFF, guests 0x20000000..0x2FFFFFFF. A slot
// that was never filled holds -1; a home slot whose registry read failed holds 0.
inline constexpr int32_t TEJ_USER_SERVICE_USER_ID_INVALID = -1;
inline constexpr int TEJ_USER_SERVICE_HOME_USER_NUM = 16;
inline constexpr int TEJ_USER_SERVICE_GUEST_USER_NUM = 4;
inline constexpr int TEJ_USER_SERVICE_USER_NUM = TEJ_USER_SERVICE_HOME_USER_NUM + TEJ_USER_SERVICE_GUEST_USER_NUM;

using TejUserServiceInfoType = uint32_t;

// Info types with a name of their own.
inline constexpr TejUserServiceInfoType TEJ_USER_SERVICE_INFO_USER_NAME = 0;
inline constexpr TejUserServiceInfoType TEJ_USER_SERVICE_INFO_PASSCODE = 1;
inline constexpr TejUserServiceInfoType TEJ_USER_SERVICE_INFO_AUTO_LOGIN = 2;
inline constexpr TejUserServiceInfoType TEJ_USER_SERVICE_INFO_ACCOUNT_REMARKS = 7;
inline constexpr TejUserServiceInfoType TEJ_USER_SERVICE_INFO_QZ_ACCOUNT_ID = 256;
inline constexpr TejUserServiceInfoType TEJ_USER_SERVICE_INFO_QZ_LOGIN_ID = 257;
inline constexpr TejUserServiceInfoType TEJ_USER_SERVICE_INFO_NEIGHBORHOOD = 258;

// The registered users in ascending order, the unused tail -1.
struct TejUserServiceRegisteredUserIdList {
  int32_t userId[TEJ_USER_SERVICE_USER_NUM];
};

// Parameters of tejUserServiceInitialize (none are used).
struct TejUserServiceInitParam {
  uint32_t reserved;
};

// One user's record; each field is reached through its info type (in brackets).
// Its 64-bit members sit at 8-byte boundaries, as on the console, whatever the ABI (32-bit
// x86 would place them at 4).
struct TejUserServiceUserInfo {
  int32_t userId;
  char userName[17];          // [0]
  int32_t autoLoginEnabled;   // [2]
  uint32_t value3;            // [3]
  uint32_t value4;            // [4]
  int32_t value512;           // [512]
  int32_t value513;           // [513]
  int32_t value514[3];        // [514..516]
  uint32_t value5;            // [5]
  int32_t value768[23];       // [768..790]
  int32_t value1024[4];       // [1024..1027]
  int32_t value1280[5];       // [1280..1284]
  char passcode[16];          // [1]
  int32_t neighborhood;       // [258]
  int32_t value259;           // [259]
  int32_t value6;             // [6]
  char accountRemarks[32];    // [7]
  uint32_t value8;            // [8]
  uint32_t value9;            // [9]
  int32_t value517;           // [517]
  alignas(8) uint64_t qzAccountId;  // [256], 0 means none
  char qzLoginId[65];         // [257]
  int32_t value1536[6];       // [1536..1541]
  char value1542[32];         // [1542]
  int32_t value1543[3];       // [1543..1545]
  char value1546[41];         // [1546]
  char value1547[41];         // [1547]
  int32_t value1548;          // [1548]
};
static_assert(sizeof(TejUserServiceUserInfo) == 496 && offsetof(TejUserServiceUserInfo, passcode) == 188 &&
              offsetof(TejUserServiceUserInfo, qzAccountId) == 264);

class TejUserService {
 public:
  TejUserService();
  ~TejUserService();
  TejUserService(const TejUserService&) = delete;
  TejUserService& operator=(const TejUserService&) = delete;

  static TejUserService* GetInstance();

  int32_t GetRegisteredUserIdList(TejUserServiceRegisteredUserIdList* list);
  int32_t GetUserIdByQzAccountId(uint64_t accountId, int32_t* userId);
  int32_t GetUserInfoInt32(int32_t userId, TejUserServiceInfoType type, int32_t* value);
  int32_t GetUserInfoUInt64(int32_t userId, TejUserServiceInfoType type, uint64_t* value);
  int32_t GetUserInfoString(int32_t userId, TejUserServiceInfoType type, char* buf, size_t len);
  int32_t SetUserInfoInt32(int32_t userId, TejUserServiceInfoType type, int32_t value);
  int32_t SetUserInfoUInt64(int32_t userId, TejUserServiceInfoType type, uint64_t value);
  int32_t SetUserInfoString(int32_t userId, TejUserServiceInfoType type, const char* text);
  int32_t GetHomeDirectory(int32_t userId, char* buf, size_t size);
  int32_t GetSecureHomeDirectory(int32_t userId, char* buf, size_t size);

  // Record-level operations (unknown info types return 0x80960005).
  static int32_t _GetUserInfoInt32(const TejUserServiceUserInfo* info, TejUserServiceInfoType type, int32_t* value);
  static int32_t _GetUserInfoUInt64(const TejUserServiceUserInfo* info, TejUserServiceInfoType type, uint64_t* value);
  static int32_t _GetUserInfoString(const TejUserServiceUserInfo* info, TejUserServiceInfoType type, char* buf,
                                    size_t len);
  static int32_t _SetUserInfoInt32(TejUserServiceUserInfo* info, TejUserServiceInfoType type, int32_t value);
  static int32_t _SetUserInfoUInt64(TejUserServiceUserInfo* info, TejUserServiceInfoType type, uint64_t value);
  static int32_t _SetUserInfoString(TejUserServiceUserInfo* info, TejUserServiceInfoType type, const char* text);

  // Registry operations.
  int32_t LoadUserInfoFromRegistry();
  int32_t LoadUserRegistry(int slot);
  int32_t UpdateNeighborhoodRegistry(int32_t userId, int slot);
  int32_t SaveUserRegistry(int slot);
  int32_t DumpUserRegistry(int slot);
  int32_t InitWithRegistry(int guestSlot, bool flag);
  static bool IsAutoLoginKeyAvailable();

  // Slot operations.
  int32_t FindUnusedHomeIndex();
  int32_t GetIndexByUserId(int32_t userId, bool guest);
  int32_t GetRegisteredHomeUserNum();

 private:
  // The slot of a user (home slots first), or null. Called under the lock.
  TejUserServiceUserInfo* FindUser(int32_t userId, int* homeSlot);

  static TejUserService* s_instance;
  kiv::thread::RMutex* m_lock;
  TejUserServiceUserInfo m_home[TEJ_USER_SERVICE_HOME_USER_NUM];
  TejUserServiceUserInfo m_guest[TEJ_USER_SERVICE_GUEST_USER_NUM];
};

// Flat interface. Except tejUserServiceIsGuestUser, each returns 0x80960002 first when
// the service does not exist.
int32_t tejUserServiceInitialize(const TejUserServiceInitParam* param);
int32_t tejUserServiceTerminate();
int32_t tejUserServiceGetRegisteredUserIdList(TejUserServiceRegisteredUserIdList* list);
int32_t tejUserServiceGetUserInfoInt32(int32_t userId, TejUserServiceInfoType type, int32_t* value);
int32_t tejUserServiceGetUserInfoUInt64(int32_t userId, TejUserServiceInfoType type, uint64_t* value);
int32_t tejUserServiceGetUserInfoString(int32_t userId, TejUserServiceInfoType type, char* buf, size_t len);
int32_t tejUserServiceSetUserInfoInt32(int32_t userId, TejUserServiceInfoType type, int32_t value);
int32_t tejUserServiceSetUserInfoUInt64(int32_t userId, TejUserServiceInfoType type, uint64_t value);
int32_t tejUserServiceSetUserInfoString(int32_t userId, TejUserServiceInfoType type, const char* text);
int32_t tejUserServiceGetUserName(int32_t userId, char* buf, size_t len);
int32_t tejUserServiceSetUserName(int32_t userId, const char* text);
int32_t tejUserServiceGetPasscode(int32_t userId, char* buf, size_t len);
int32_t tejUserServiceSetPasscode(int32_t userId, const char* text);
int32_t tejUserServiceGetAccountRemarks(int32_t userId, char* buf, size_t len);
int32_t tejUserServiceSetAccountRemarks(int32_t userId, const char* text);
int32_t tejUserServiceGetQzLoginId(int32_t userId, char* buf, size_t len);
int32_t tejUserServiceSetQzLoginId(int32_t userId, const char* text);
int32_t tejUserServiceGetAutoLoginEnabled(int32_t userId, int32_t* value);
int32_t tejUserServiceSetAutoLoginEnabled(int32_t userId, int32_t value);
int32_t tejUserServiceGetQzAccountId(int32_t userId, uint64_t* accountId);
int32_t tejUserServiceSetQzAccountId(int32_t userId, uint64_t accountId);
int32_t tejUserServiceGetUserIdByQzAccountId(uint64_t accountId, int32_t* userId);
// "/user/home/%08x" and "/system_data/priv/home/%08x", cut to the buffer size.
int32_t tejUserServiceGetHomeDirectory(int32_t userId, char* buf, size_t size);
int32_t tejUserServiceGetSecureHomeDirectory(int32_t userId, char* buf, size_t size);
bool tejUserServiceIsGuestUser(int32_t userId);
