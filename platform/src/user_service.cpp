// The user service: one instance holding sixteen home-user records and four guest
// records, filled from the registry when it is created, every table operation under
// its recursive lock.
#include "platform/user_service.h"

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <type_traits>

#include "kiv/thread/mutex.h"
#include "platform/registry.h"

namespace {

// Registry keys of a home slot.
struct SlotKeys {
  // Read and written as a signed 32-bit value. LoadUserRegistry reads this key first, and its
  // result decides whether the other three are read.
  uint32_t userId;        // integer
  uint32_t userName;      // string, 17
  uint32_t accountId;     // binary, 8
  uint32_t neighborhood;  // integer
};

// Row i belongs to m_home[i], and the four columns follow the member order of SlotKeys. Moving a
// row or a column would attach a slot to another slot's registry entries.
constexpr SlotKeys kSlotKeys[TEJ_USER_SERVICE_HOME_USER_NUM] = {
    {0x2a447ca1, 0x239d256c, 0x1aa7692d, 0xab9d90ef}, {0xab9c21ee, 0x6bacc67d, 0x2a4578a1, 0xe9d25325},
    {0xe9d1e224, 0x7a23f2a5, 0xab9f25ee, 0x239f976d}, {0x239e266c, 0x276d51e3, 0xe9d0e624, 0x6bae747c},
    {0x6ba9c57d, 0xe4a01f27, 0x2399226c, 0x7a2540a4}, {0x7a24f1a5, 0x20e92fc4, 0x6ba8c17d, 0x276be3e2},
    {0x276852e3, 0xc3fba3f0, 0x7a27f5a5, 0xe4a2ad26}, {0xe4a31c27, 0x1aa7ec53, 0x276956e3, 0x20eb9dc5},
    {0x20e42cc4, 0x546b261d, 0xe4ac1827, 0xc3f511f1}, {0xc3f4a0f0, 0x1aae6e2d, 0x20e528c4, 0x1aa95e52},
    {0x1aaaef53, 0x2a4e7fa1, 0xc3f7a4f0, 0x5469941c}, {0x5468251d, 0xab9622ee, 0x1aabeb53, 0x1aacdc2c},
    {0x1aab6d2d, 0xe9dfe124, 0x546f211d, 0x2a48cda0}, {0x2a497ca1, 0x2390256c, 0x1aaa692d, 0xab9090ef},
    {0xab9321ee, 0x6ba3c67d, 0x2a4a78a1, 0xe9dd5325}, {0xe9dce224, 0x7a2ef2a5, 0xab9225ee, 0x2392976d},
};

// Both ends of the home and guest ranges are inclusive. The ranges are positive as int32_t, so
// plain signed comparisons work and the empty marks -1 and 0 fall outside both.
constexpr int32_t kHomeFirst = 0x10000000;
constexpr int32_t kHomeLast = 0x1FFFFFFF;
constexpr int32_t kGuestFirst = 0x20000000;
constexpr int32_t kGuestLast = 0x2FFFFFFF;

// Holds the lock for the lifetime of a scope, so early returns release it too. Copying is deleted
// because a second copy would unlock the same mutex twice.
class Locker {
 public:
  explicit Locker(kiv::thread::RMutex* lock) : lock_(lock) { lock_->Lock(); }
  ~Locker() { lock_->Unlock(); }
  Locker(const Locker&) = delete;
  Locker& operator=(const Locker&) = delete;

 private:
  kiv::thread::RMutex* lock_;
};

// The 32-bit field of an info type, or null.
template <typename Info, typename Int = std::conditional_t<std::is_const_v<Info>, const int32_t, int32_t>>
Int* int32Field(Info* r, TejUserServiceInfoType t) {
  // The result is const when Info is const, so one mapping serves both _GetUserInfoInt32 and
  // _SetUserInfoInt32.
  if (t == 2) return &r->autoLoginEnabled;
  if (t == 6) return &r->value6;
  if (t == 258) return &r->neighborhood;
  if (t == 259) return &r->value259;
  if (t == 512) return &r->value512;
  // Consecutive types share an array, indexed from the first type of the run: 515 gives
  // value514[1], and 517 lies past its end and has a field of its own.
  if (t >= 514 && t <= 516) return &r->value514[t - 514];
  if (t == 517) return &r->value517;
  if (t >= 768 && t <= 790) return &r->value768[t - 768];
  if (t >= 1024 && t <= 1027) return &r->value1024[t - 1024];
  if (t >= 1280 && t <= 1284) return &r->value1280[t - 1280];
  // The run stops at 1541 because 1542 is a string handled by stringField; the next run likewise
  // stops before the strings 1546 and 1547.
  if (t >= 1536 && t <= 1541) return &r->value1536[t - 1536];
  if (t >= 1543 && t <= 1545) return &r->value1543[t - 1543];
  if (t == 1548) return &r->value1548;
  return nullptr;
}

// The unsigned 32-bit fields read and written as 64-bit values.
template <typename Info, typename U32 = std::conditional_t<std::is_const_v<Info>, const uint32_t, uint32_t>>
U32* uint32Field(Info* r, TejUserServiceInfoType t) {
  // These fields widen without a sign when read and lose their upper half when written. Type 513
  // is absent because its callers treat it as signed.
  switch (t) {
    case 3:
      return &r->value3;
    case 4:
      return &r->value4;
    case 5:
      return &r->value5;
    case 8:
      return &r->value8;
    case 9:
      return &r->value9;
    default:
      return nullptr;
  }
}

// Describes where a string lies inside a record. A byte offset instead of a pointer lets the const
// reader and the writer use the same description.
struct StringField {
  size_t offset;
  size_t size;     // bytes written
  size_t minRead;  // smallest buffer for reading
};

// Fills f only when it returns true. Callers must test the result first, since f stays
// uninitialised for a type that is not a string.
bool stringField(TejUserServiceInfoType t, StringField& f) {
  switch (t) {
    case 0:
      f = {offsetof(TejUserServiceUserInfo, userName), 17, 17};
      return true;
    case 1:
      f = {offsetof(TejUserServiceUserInfo, passcode), 16, 16};
      return true;
    case 7:
      f = {offsetof(TejUserServiceUserInfo, accountRemarks), 32, 32};
      return true;
    case 257:
      // The one entry whose two sizes differ: the field is 65 bytes, but a reader may pass a
      // buffer of 64. That is why _GetUserInfoString limits its copy to the buffer length.
      f = {offsetof(TejUserServiceUserInfo, qzLoginId), 65, 64};
      return true;
    case 1542:
      f = {offsetof(TejUserServiceUserInfo, value1542), 32, 32};
      return true;
    case 1546:
      f = {offsetof(TejUserServiceUserInfo, value1546), 41, 41};
      return true;
    case 1547:
      f = {offsetof(TejUserServiceUserInfo, value1547), 41, 41};
      return true;
    default:
      return false;
  }
}

// Puts a record in the empty state, which is an invalid user id and zero everywhere else. The id
// must be set after the memset, which would otherwise leave 0, a value FindUnusedHomeIndex does
// not take as unused.
void clearRecord(TejUserServiceUserInfo* r) {
  std::memset(r, 0, sizeof(*r));
  r->userId = TEJ_USER_SERVICE_USER_ID_INVALID;
}

// Formats the id as eight lower-case hex digits under base, so 0x10000001 with "/user/home" gives
// "/user/home/10000001". A short buffer gets a cut but terminated path and the result is still 0;
// size 0 leaves the buffer untouched.
int32_t writePath(const char* base, int32_t userId, char* buf, size_t size) {
  if (buf == nullptr) return TEJ_USER_SERVICE_ERROR_INVALID_PARAM;
  if (size != 0) std::snprintf(buf, size, "%s/%08x", base, static_cast<uint32_t>(userId));
  return 0;
}

}  // namespace

// Set by the constructor and reset by the destructor. Null is what the flat functions report as
// TEJ_USER_SERVICE_ERROR_NOT_EXIST.
TejUserService* TejUserService::s_instance = nullptr;

// The lock has to exist before the body runs, because LoadUserInfoFromRegistry takes it. Records
// are cleared before loading so that a slot whose load ends early still holds defined values.
TejUserService::TejUserService() : m_lock(new kiv::thread::RMutex("TejUserService")) {
  s_instance = this;
  for (TejUserServiceUserInfo& r : m_home) clearRecord(&r);
  for (int i = 0; i < TEJ_USER_SERVICE_GUEST_USER_NUM; ++i) {
    clearRecord(&m_guest[i]);
    InitWithRegistry(i, true);
  }
  // The result is dropped: a failed slot does not prevent the service from being created.
  LoadUserInfoFromRegistry();
}

// The caller must make sure no method is still running, since the lock goes away here. The
// comparison keeps s_instance intact if it already points to another object.
TejUserService::~TejUserService() {
  delete m_lock;
  if (s_instance == this) s_instance = nullptr;
}

TejUserService* TejUserService::GetInstance() { return s_instance; }

// Tries all sixteen slots even after a failure and returns the code of the last one that failed.
// If slots 2 and 9 fail, both are printed and the code of slot 9 is returned.
int32_t TejUserService::LoadUserInfoFromRegistry() {
  Locker lock(m_lock);
  int32_t result = 0;
  for (int slot = 0; slot < TEJ_USER_SERVICE_HOME_USER_NUM; ++slot) {
    // Takes the same lock again while it is held here, which works because the mutex is recursive.
    const int32_t rc = LoadUserRegistry(slot);
    if (rc < 0) {
      std::printf("LoadUserRegistry: 0x%x\n", static_cast<uint32_t>(rc));
      result = rc;
    }
  }
  if (result < 0) std::printf("LoadUserInfoFromRegistry: 0x%x\n", static_cast<uint32_t>(result));
  std::fflush(stdout);
  return result;
}

// Copies one slot from the registry into m_home. Only a failed read of the user id or of the
// neighborhood value reaches the caller; a failed name or account read just leaves that field
// empty.
int32_t TejUserService::LoadUserRegistry(int slot) {
  if (slot < 0 || slot >= TEJ_USER_SERVICE_HOME_USER_NUM) return TEJ_USER_SERVICE_ERROR_INVALID_PARAM;
  Locker lock(m_lock);
  const SlotKeys& keys = kSlotKeys[slot];
  TejUserServiceUserInfo& rec = m_home[slot];

  int32_t id = 0;
  int32_t rc = tejRegMgrGetInt(keys.userId, &id);
  // A failed read stores 0, not the invalid id. Both values are excluded from the lookups by
  // FindUser and GetUserIdByQzAccountId.
  rec.userId = rc == 0 ? id : 0;
  if (rc != 0) return rc;
  // An id below 1 means there is no user to load. It stays in the record as read, the remaining
  // fields keep their contents, and the slot counts as a success.
  if (id < 1) return 0;

  // Reading into a zeroed local and clearing it again on failure keeps a partly filled name out of
  // the record.
  char name[sizeof(rec.userName)] = {};
  if (tejRegMgrGetStr(keys.userName, name, sizeof(name)) != 0) std::memset(name, 0, sizeof(name));
  std::memcpy(rec.userName, name, sizeof(rec.userName));

  uint64_t account = 0;
  // The account is read as eight raw bytes, so its value depends on the byte order of the
  // processor.
  if (tejRegMgrGetBin(keys.accountId, &account, sizeof(account)) != 0) account = 0;
  rec.qzAccountId = account;

  int32_t neighborhood = 0;
  rc = tejRegMgrGetInt(keys.neighborhood, &neighborhood);
  rec.neighborhood = rc == 0 ? neighborhood : 0;
  return rc;
}

// Refreshes one cached field from the registry and stores 0 if the read fails. GetUserInfoInt32
// calls it for home users, so a neighborhood value set in memory for such a user lasts only until
// the next 32-bit read.
int32_t TejUserService::UpdateNeighborhoodRegistry(int32_t /*userId*/, int slot) {
  if (slot < 0 || slot >= TEJ_USER_SERVICE_HOME_USER_NUM) return TEJ_USER_SERVICE_ERROR_INVALID_PARAM;
  Locker lock(m_lock);
  int32_t value = 0;
  const int32_t rc = tejRegMgrGetInt(kSlotKeys[slot].neighborhood, &value);
  m_home[slot].neighborhood = rc == 0 ? value : 0;
  return rc;
}

// Attempts all four writes regardless of earlier failures and returns the last nonzero code. The
// record in m_home is only read.
int32_t TejUserService::SaveUserRegistry(int slot) {
  if (slot < 0 || slot >= TEJ_USER_SERVICE_HOME_USER_NUM) return TEJ_USER_SERVICE_ERROR_INVALID_PARAM;
  Locker lock(m_lock);
  const SlotKeys& keys = kSlotKeys[slot];
  const TejUserServiceUserInfo& rec = m_home[slot];
  // The registry is read-only in this process: each write is refused.
  int32_t result = tejRegMgrSetInt(keys.userId, rec.userId);
  // The size passed is that of the whole array, not the length of the name.
  int32_t rc = tejRegMgrSetStr(keys.userName, rec.userName, sizeof(rec.userName));
  if (rc != 0) result = rc;
  rc = tejRegMgrSetBin(keys.accountId, &rec.qzAccountId, sizeof(rec.qzAccountId));
  if (rc != 0) result = rc;
  rc = tejRegMgrSetInt(keys.neighborhood, rec.neighborhood);
  if (rc != 0) result = rc;
  // Reads the same four keys back after the writes. Its result is ignored, so the return value
  // describes the writes alone.
  DumpUserRegistry(slot);
  return result;
}

// Reads a slot's four keys into a scratch record and returns the last nonzero code. It touches
// neither table, which is why it takes no lock.
int32_t TejUserService::DumpUserRegistry(int slot) {
  if (slot < 0 || slot >= TEJ_USER_SERVICE_HOME_USER_NUM) return TEJ_USER_SERVICE_ERROR_INVALID_PARAM;
  const SlotKeys& keys = kSlotKeys[slot];
  TejUserServiceUserInfo scratch;
  std::memset(&scratch, 0, sizeof(scratch));
  int32_t result = tejRegMgrGetInt(keys.userId, &scratch.userId);
  int32_t rc = tejRegMgrGetStr(keys.userName, scratch.userName, sizeof(scratch.userName));
  if (rc != 0) result = rc;
  rc = tejRegMgrGetBin(keys.accountId, &scratch.qzAccountId, sizeof(scratch.qzAccountId));
  if (rc != 0) result = rc;
  rc = tejRegMgrGetInt(keys.neighborhood, &scratch.neighborhood);
  if (rc != 0) result = rc;
  return result;
}

int32_t TejUserService::InitWithRegistry(int /*guestSlot*/, bool /*flag*/) { return 0; }

// While this returns false, reading or setting TEJ_USER_SERVICE_INFO_AUTO_LOGIN ends in
// TEJ_USER_SERVICE_ERROR_AUTO_LOGIN before the field is looked up.
bool TejUserService::IsAutoLoginKeyAvailable() { return false; }

// Searches the home records first, then the guests. It takes no lock itself: the caller must hold
// m_lock for the search and for as long as it uses the returned pointer, which points straight
// into the table. homeSlot is written only on a match.
TejUserServiceUserInfo* TejUserService::FindUser(int32_t userId, int* homeSlot) {
  // Slots that hold no user (never filled, or a failed registry read) are never a match.
  if (userId == TEJ_USER_SERVICE_USER_ID_INVALID || userId == 0) return nullptr;
  for (int i = 0; i < TEJ_USER_SERVICE_HOME_USER_NUM; ++i) {
    if (m_home[i].userId == userId) {
      if (homeSlot != nullptr) *homeSlot = i;
      return &m_home[i];
    }
  }
  for (TejUserServiceUserInfo& r : m_guest) {
    if (r.userId == userId) {
      // Tells a guest apart from home slot 0, so that GetUserInfoInt32 does not refresh a home
      // slot for a guest.
      if (homeSlot != nullptr) *homeSlot = -1;
      return &r;
    }
  }
  return nullptr;
}

// Collects the ids from both tables, sorts them in ascending order and fills the rest of the list
// with the invalid id. With 0x10000003 in slot 0 and 0x10000001 in slot 1, the list starts
// 0x10000001, 0x10000003, followed by invalid ids.
int32_t TejUserService::GetRegisteredUserIdList(TejUserServiceRegisteredUserIdList* list) {
  Locker lock(m_lock);
  if (list == nullptr) return TEJ_USER_SERVICE_ERROR_INVALID_PARAM;
  int32_t ids[TEJ_USER_SERVICE_USER_NUM];
  int n = 0;
  for (const TejUserServiceUserInfo& r : m_home) {
    // The range test also drops empty slots, since neither -1 nor 0 lies within it.
    if (r.userId >= kHomeFirst && r.userId <= kHomeLast) ids[n++] = r.userId;
  }
  for (const TejUserServiceUserInfo& r : m_guest) {
    if (r.userId >= kGuestFirst && r.userId <= kGuestLast) ids[n++] = r.userId;
  }
  // At most twenty ids: a plain insertion sort.
  for (int i = 1; i < n; ++i) {
    const int32_t v = ids[i];
    int j = i;
    // Larger ids move up one place until v fits. For {5, 3}, v is 3, the 5 moves to index 1 and 3
    // lands at index 0.
    for (; j > 0 && ids[j - 1] > v; --j) ids[j] = ids[j - 1];
    ids[j] = v;
  }
  // The whole array is written, so nothing from an earlier use of the caller's list survives.
  for (int i = 0; i < TEJ_USER_SERVICE_USER_NUM; ++i) list->userId[i] = i < n ? ids[i] : TEJ_USER_SERVICE_USER_ID_INVALID;
  return 0;
}

// Returns the first match, home slots before guests, when several users share an account id. An
// account id of 0 is compared like the others, and *userId is left alone when nothing matches.
int32_t TejUserService::GetUserIdByQzAccountId(uint64_t accountId, int32_t* userId) {
  if (userId == nullptr) return TEJ_USER_SERVICE_ERROR_INVALID_PARAM;
  Locker lock(m_lock);
  // Slots holding no user (-1, or 0 after a failed registry read) are never matched.
  for (const TejUserServiceUserInfo& r : m_home) {
    if (r.userId != TEJ_USER_SERVICE_USER_ID_INVALID && r.userId != 0 && r.qzAccountId == accountId) {
      *userId = r.userId;
      return 0;
    }
  }
  for (const TejUserServiceUserInfo& r : m_guest) {
    if (r.userId != TEJ_USER_SERVICE_USER_ID_INVALID && r.userId != 0 && r.qzAccountId == accountId) {
      *userId = r.userId;
      return 0;
    }
  }
  return TEJ_USER_SERVICE_ERROR_USER_NOT_FOUND;
}

// The null check needs no shared state and comes before the lock. The lock then covers the lookup,
// the registry refresh and the read, so the record cannot change between them through another
// locked method.
int32_t TejUserService::GetUserInfoInt32(int32_t userId, TejUserServiceInfoType type, int32_t* value) {
  if (value == nullptr) return TEJ_USER_SERVICE_ERROR_INVALID_PARAM;
  Locker lock(m_lock);
  int homeSlot = -1;
  TejUserServiceUserInfo* rec = FindUser(userId, &homeSlot);
  if (rec == nullptr) return TEJ_USER_SERVICE_ERROR_USER_NOT_FOUND;
  // A home user's neighborhood value follows the registry at every 32-bit read.
  if (homeSlot >= 0) UpdateNeighborhoodRegistry(userId, homeSlot);
  // The result of the refresh was not checked: if the registry read failed, the neighborhood value
  // is read as 0.
  return _GetUserInfoInt32(rec, type, value);
}

// Serves the cached record without going to the registry, unlike the 32-bit read.
int32_t TejUserService::GetUserInfoUInt64(int32_t userId, TejUserServiceInfoType type, uint64_t* value) {
  if (value == nullptr) return TEJ_USER_SERVICE_ERROR_INVALID_PARAM;
  Locker lock(m_lock);
  const TejUserServiceUserInfo* rec = FindUser(userId, nullptr);
  if (rec == nullptr) return TEJ_USER_SERVICE_ERROR_USER_NOT_FOUND;
  return _GetUserInfoUInt64(rec, type, value);
}

int32_t TejUserService::GetUserInfoString(int32_t userId, TejUserServiceInfoType type, char* buf, size_t len) {
  if (buf == nullptr) return TEJ_USER_SERVICE_ERROR_INVALID_PARAM;
  Locker lock(m_lock);
  const TejUserServiceUserInfo* rec = FindUser(userId, nullptr);
  if (rec == nullptr) return TEJ_USER_SERVICE_ERROR_USER_NOT_FOUND;
  return _GetUserInfoString(rec, type, buf, len);
}

// Changes the record in memory only; writing to the registry is left to SaveUserRegistry. The
// other two setters work the same way.
int32_t TejUserService::SetUserInfoInt32(int32_t userId, TejUserServiceInfoType type, int32_t value) {
  Locker lock(m_lock);
  TejUserServiceUserInfo* rec = FindUser(userId, nullptr);
  if (rec == nullptr) return TEJ_USER_SERVICE_ERROR_USER_NOT_FOUND;
  return _SetUserInfoInt32(rec, type, value);
}

int32_t TejUserService::SetUserInfoUInt64(int32_t userId, TejUserServiceInfoType type, uint64_t value) {
  Locker lock(m_lock);
  TejUserServiceUserInfo* rec = FindUser(userId, nullptr);
  if (rec == nullptr) return TEJ_USER_SERVICE_ERROR_USER_NOT_FOUND;
  return _SetUserInfoUInt64(rec, type, value);
}

int32_t TejUserService::SetUserInfoString(int32_t userId, TejUserServiceInfoType type, const char* text) {
  if (text == nullptr) return TEJ_USER_SERVICE_ERROR_INVALID_PARAM;
  Locker lock(m_lock);
  TejUserServiceUserInfo* rec = FindUser(userId, nullptr);
  if (rec == nullptr) return TEJ_USER_SERVICE_ERROR_USER_NOT_FOUND;
  return _SetUserInfoString(rec, type, text);
}

// The path is built from the id alone. No record is consulted, so an id without a user gets a path
// too, and no lock is needed.
int32_t TejUserService::GetHomeDirectory(int32_t userId, char* buf, size_t size) {
  return writePath("/user/home", userId, buf, size);
}

int32_t TejUserService::GetSecureHomeDirectory(int32_t userId, char* buf, size_t size) {
  return writePath("/system_data/priv/home", userId, buf, size);
}

// Works on a record the caller has already found and locked. An unknown type leaves *value
// unchanged.
int32_t TejUserService::_GetUserInfoInt32(const TejUserServiceUserInfo* info, TejUserServiceInfoType type,
                                          int32_t* value) {
  if (info == nullptr || value == nullptr) return TEJ_USER_SERVICE_ERROR_INVALID_PARAM;
  // Checked ahead of the field lookup so that this type yields its own error code and not the one
  // for invalid parameters.
  if (type == TEJ_USER_SERVICE_INFO_AUTO_LOGIN && !IsAutoLoginKeyAvailable()) return TEJ_USER_SERVICE_ERROR_AUTO_LOGIN;
  const int32_t* field = int32Field(info, type);
  if (field == nullptr) return TEJ_USER_SERVICE_ERROR_INVALID_PARAM;
  *value = *field;
  return 0;
}

int32_t TejUserService::_GetUserInfoUInt64(const TejUserServiceUserInfo* info, TejUserServiceInfoType type,
                                           uint64_t* value) {
  if (info == nullptr || value == nullptr) return TEJ_USER_SERVICE_ERROR_INVALID_PARAM;
  if (type == TEJ_USER_SERVICE_INFO_QZ_ACCOUNT_ID) {
    *value = info->qzAccountId;
    return 0;
  }
  // Going through int64_t extends the sign, so a stored -1 reads as 0xFFFFFFFFFFFFFFFF. The fields
  // from uint32Field are zero-extended instead: 0xFFFFFFFF stays 0x00000000FFFFFFFF.
  if (type == 513) {
    *value = static_cast<uint64_t>(static_cast<int64_t>(info->value513));
    return 0;
  }
  const uint32_t* field = uint32Field(info, type);
  if (field == nullptr) return TEJ_USER_SERVICE_ERROR_INVALID_PARAM;
  *value = *field;
  return 0;
}

int32_t TejUserService::_GetUserInfoString(const TejUserServiceUserInfo* info, TejUserServiceInfoType type, char* buf,
                                           size_t len) {
  if (info == nullptr || buf == nullptr) return TEJ_USER_SERVICE_ERROR_INVALID_PARAM;
  StringField f;
  if (!stringField(type, f)) return TEJ_USER_SERVICE_ERROR_INVALID_PARAM;
  // A buffer below the minimum is refused outright, with nothing written to it.
  if (len < f.minRead) return TEJ_USER_SERVICE_ERROR_BUFFER_TOO_SMALL;
  const char* field = reinterpret_cast<const char*>(info) + f.offset;
  // The search is bounded because a string that fills its field has no terminator in the record.
  size_t n = strnlen(field, f.size);
  if (n > len) n = len;
  std::memcpy(buf, field, n);
  // Pads the whole remainder: "bob" in a 20-byte buffer is followed by 17 zero bytes. When n
  // equals len there is no room left for a terminator, so callers must go by the length.
  std::memset(buf + n, 0, len - n);
  return 0;
}

int32_t TejUserService::_SetUserInfoInt32(TejUserServiceUserInfo* info, TejUserServiceInfoType type, int32_t value) {
  if (info == nullptr) return TEJ_USER_SERVICE_ERROR_INVALID_PARAM;
  if (type == TEJ_USER_SERVICE_INFO_AUTO_LOGIN && !IsAutoLoginKeyAvailable()) return TEJ_USER_SERVICE_ERROR_AUTO_LOGIN;
  int32_t* field = int32Field(info, type);
  if (field == nullptr) return TEJ_USER_SERVICE_ERROR_INVALID_PARAM;
  *field = value;
  return 0;
}

int32_t TejUserService::_SetUserInfoUInt64(TejUserServiceUserInfo* info, TejUserServiceInfoType type,
                                           uint64_t value) {
  if (info == nullptr) return TEJ_USER_SERVICE_ERROR_INVALID_PARAM;
  if (type == TEJ_USER_SERVICE_INFO_QZ_ACCOUNT_ID) {
    info->qzAccountId = value;
    return 0;
  }
  if (type == 513) {
    // Keeps the low 32 bits, the reverse of the sign extension in _GetUserInfoUInt64:
    // 0xFFFFFFFFFFFFFFFF is stored as -1 and reads back unchanged.
    info->value513 = static_cast<int32_t>(static_cast<uint32_t>(value));
    return 0;
  }
  // Values above 32 bits lose their upper half without an error: 0x100000005 is stored as 5.
  uint32_t* field = uint32Field(info, type);
  if (field == nullptr) return TEJ_USER_SERVICE_ERROR_INVALID_PARAM;
  *field = static_cast<uint32_t>(value);
  return 0;
}

int32_t TejUserService::_SetUserInfoString(TejUserServiceUserInfo* info, TejUserServiceInfoType type,
                                           const char* text) {
  if (info == nullptr || text == nullptr) return TEJ_USER_SERVICE_ERROR_INVALID_PARAM;
  StringField f;
  if (!stringField(type, f)) return TEJ_USER_SERVICE_ERROR_INVALID_PARAM;
  char* field = reinterpret_cast<char*>(info) + f.offset;
  // Longer text is cut to the field size without an error, and text of that size or more is stored
  // with no terminator.
  const size_t n = strnlen(text, f.size);
  std::memcpy(field, text, n);
  // Clears what the previous value left behind, so replacing "alice" with "bob" leaves no "ce" in
  // the record.
  std::memset(field + n, 0, f.size - n);
  return 0;
}

// Returns the lowest slot holding the invalid id; a slot set to 0 by a failed read is not offered.
// Nothing is reserved, so a caller that means to fill the slot must hold the lock across both
// steps.
int32_t TejUserService::FindUnusedHomeIndex() {
  Locker lock(m_lock);
  for (int i = 0; i < TEJ_USER_SERVICE_HOME_USER_NUM; ++i) {
    if (m_home[i].userId == TEJ_USER_SERVICE_USER_ID_INVALID) return i;
  }
  return TEJ_USER_SERVICE_ERROR_NO_UNUSED_SLOT;
}

// Compares ids directly, without the exclusion made in FindUser, so asking for the invalid id
// returns the first empty slot. The index counts within the chosen table.
int32_t TejUserService::GetIndexByUserId(int32_t userId, bool guest) {
  Locker lock(m_lock);
  const TejUserServiceUserInfo* table = guest ? m_guest : m_home;
  const int n = guest ? TEJ_USER_SERVICE_GUEST_USER_NUM : TEJ_USER_SERVICE_HOME_USER_NUM;
  for (int i = 0; i < n; ++i) {
    if (table[i].userId == userId) return i;
  }
  return TEJ_USER_SERVICE_ERROR_USER_NOT_FOUND;
}

int32_t TejUserService::GetRegisteredHomeUserNum() {
  Locker lock(m_lock);
  int32_t n = 0;
  for (const TejUserServiceUserInfo& r : m_home) {
    if (r.userId != TEJ_USER_SERVICE_USER_ID_INVALID) ++n;
  }
  return n;
}

// Flat interface.

int32_t tejUserServiceInitialize(const TejUserServiceInitParam* /*param*/) {
  // A second instance is refused until tejUserServiceTerminate has removed the first.
  if (TejUserService::GetInstance() != nullptr) return TEJ_USER_SERVICE_ERROR_ALREADY_EXIST;
  // The pointer need not be kept here, because the constructor stores it in s_instance.
  new TejUserService();
  return TejUserService::GetInstance() != nullptr ? 0 : TEJ_USER_SERVICE_ERROR_CREATE;
}

// The destructor resets s_instance, so a second call reports TEJ_USER_SERVICE_ERROR_NOT_EXIST and
// the service can be initialised again.
int32_t tejUserServiceTerminate() {
  TejUserService* s = TejUserService::GetInstance();
  if (s == nullptr) return TEJ_USER_SERVICE_ERROR_NOT_EXIST;
  delete s;
  return 0;
}

// Expands to a declaration and two returns, so it has to be the whole body of a function that
// returns int32_t.
#define TEJ_USER_SERVICE_CALL(expr)                                   \
  TejUserService* s = TejUserService::GetInstance();                  \
  if (s == nullptr) return TEJ_USER_SERVICE_ERROR_NOT_EXIST;          \
  return s->expr

int32_t tejUserServiceGetRegisteredUserIdList(TejUserServiceRegisteredUserIdList* list) {
  TEJ_USER_SERVICE_CALL(GetRegisteredUserIdList(list));
}
int32_t tejUserServiceGetUserInfoInt32(int32_t userId, TejUserServiceInfoType type, int32_t* value) {
  TEJ_USER_SERVICE_CALL(GetUserInfoInt32(userId, type, value));
}
int32_t tejUserServiceGetUserInfoUInt64(int32_t userId, TejUserServiceInfoType type, uint64_t* value) {
  TEJ_USER_SERVICE_CALL(GetUserInfoUInt64(userId, type, value));
}
int32_t tejUserServiceGetUserInfoString(int32_t userId, TejUserServiceInfoType type, char* buf, size_t len) {
  TEJ_USER_SERVICE_CALL(GetUserInfoString(userId, type, buf, len));
}
int32_t tejUserServiceSetUserInfoInt32(int32_t userId, TejUserServiceInfoType type, int32_t value) {
  TEJ_USER_SERVICE_CALL(SetUserInfoInt32(userId, type, value));
}
int32_t tejUserServiceSetUserInfoUInt64(int32_t userId, TejUserServiceInfoType type, uint64_t value) {
  TEJ_USER_SERVICE_CALL(SetUserInfoUInt64(userId, type, value));
}
int32_t tejUserServiceSetUserInfoString(int32_t userId, TejUserServiceInfoType type, const char* text) {
  TEJ_USER_SERVICE_CALL(SetUserInfoString(userId, type, text));
}
// The named accessors from here on fix the type constant and go through the general flat
// functions, which make the check for an instance.
int32_t tejUserServiceGetUserName(int32_t userId, char* buf, size_t len) {
  return tejUserServiceGetUserInfoString(userId, TEJ_USER_SERVICE_INFO_USER_NAME, buf, len);
}
int32_t tejUserServiceSetUserName(int32_t userId, const char* text) {
  return tejUserServiceSetUserInfoString(userId, TEJ_USER_SERVICE_INFO_USER_NAME, text);
}
int32_t tejUserServiceGetPasscode(int32_t userId, char* buf, size_t len) {
  return tejUserServiceGetUserInfoString(userId, TEJ_USER_SERVICE_INFO_PASSCODE, buf, len);
}
int32_t tejUserServiceSetPasscode(int32_t userId, const char* text) {
  return tejUserServiceSetUserInfoString(userId, TEJ_USER_SERVICE_INFO_PASSCODE, text);
}
int32_t tejUserServiceGetAccountRemarks(int32_t userId, char* buf, size_t len) {
  return tejUserServiceGetUserInfoString(userId, TEJ_USER_SERVICE_INFO_ACCOUNT_REMARKS, buf, len);
}
int32_t tejUserServiceSetAccountRemarks(int32_t userId, const char* text) {
  return tejUserServiceSetUserInfoString(userId, TEJ_USER_SERVICE_INFO_ACCOUNT_REMARKS, text);
}
int32_t tejUserServiceGetQzLoginId(int32_t userId, char* buf, size_t len) {
  return tejUserServiceGetUserInfoString(userId, TEJ_USER_SERVICE_INFO_QZ_LOGIN_ID, buf, len);
}
int32_t tejUserServiceSetQzLoginId(int32_t userId, const char* text) {
  return tejUserServiceSetUserInfoString(userId, TEJ_USER_SERVICE_INFO_QZ_LOGIN_ID, text);
}
// Subject to the auto-login check in _GetUserInfoInt32, so it can fail even for a user that
// exists.
int32_t tejUserServiceGetAutoLoginEnabled(int32_t userId, int32_t* value) {
  return tejUserServiceGetUserInfoInt32(userId, TEJ_USER_SERVICE_INFO_AUTO_LOGIN, value);
}
int32_t tejUserServiceSetAutoLoginEnabled(int32_t userId, int32_t value) {
  return tejUserServiceSetUserInfoInt32(userId, TEJ_USER_SERVICE_INFO_AUTO_LOGIN, value);
}
int32_t tejUserServiceGetQzAccountId(int32_t userId, uint64_t* accountId) {
  return tejUserServiceGetUserInfoUInt64(userId, TEJ_USER_SERVICE_INFO_QZ_ACCOUNT_ID, accountId);
}
int32_t tejUserServiceSetQzAccountId(int32_t userId, uint64_t accountId) {
  return tejUserServiceSetUserInfoUInt64(userId, TEJ_USER_SERVICE_INFO_QZ_ACCOUNT_ID, accountId);
}
int32_t tejUserServiceGetUserIdByQzAccountId(uint64_t accountId, int32_t* userId) {
  TEJ_USER_SERVICE_CALL(GetUserIdByQzAccountId(accountId, userId));
}
// Needs a service instance even though the path itself does not depend on the tables.
int32_t tejUserServiceGetHomeDirectory(int32_t userId, char* buf, size_t size) {
  TEJ_USER_SERVICE_CALL(GetHomeDirectory(userId, buf, size));
}
int32_t tejUserServiceGetSecureHomeDirectory(int32_t userId, char* buf, size_t size) {
  TEJ_USER_SERVICE_CALL(GetSecureHomeDirectory(userId, buf, size));
}

#undef TEJ_USER_SERVICE_CALL

// A pure range test that works without an instance and does not say whether the user is
// registered: 0x20000000 is a guest id, 0x1FFFFFFF is not.
bool tejUserServiceIsGuestUser(int32_t userId) { return userId >= kGuestFirst && userId <= kGuestLast; }
