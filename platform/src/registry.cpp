// The registry module: loads the main system's settings database once, whole, into
// fixed memory and answers reads by key identifier.
//
// File layout (little-endian): a 32-byte header (version, key count, data count, header
// check, 16 bytes covered by the check), key count records of 16 bytes (key, type,
// stored size, 2 spare bytes, record check, value or data offset), then one data item
// per string or binary record, in record order. The raw version word tells the form:
// 0x00080000..0x00091520 is plain (nothing scrambled, nothing checked), any other
// nonzero value is scrambled, with check values on the header, every record and every
// data item.
#include "platform/registry.h"

#include <fcntl.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "host/durable_io.h"
#include "host/keystore.h"

namespace {

constexpr const char* kRevision = "oxa-regmgr 1.0";

constexpr uint32_t kPlainVersionMin = 0x00080000;
constexpr uint32_t kPlainVersionMax = 0x00091520;

constexpr size_t kHeaderSize = 32;
constexpr size_t kRecordSize = 16;
constexpr size_t kHeaderCheckOffset = 12;
constexpr size_t kHeaderCheckLen = 4;
constexpr size_t kRecordCheckOffset = 10;
constexpr size_t kRecordCheckLen = 2;
constexpr size_t kDataCheckLen = 4;
// Header: version, key count, data count, check value, 16 bytes under the check.
// Record: key (4), type (2), stored size (2), 2 spare bytes, check value, value or offset (4).
static_assert(kHeaderCheckOffset == 3 * 4 && kHeaderCheckOffset + kHeaderCheckLen + 16 == kHeaderSize);
static_assert(kRecordCheckOffset == 4 + 2 + 2 + 2 && kRecordCheckOffset + kRecordCheckLen + 4 == kRecordSize);

enum LoadState : int { kNotStarted = 0, kLoading = 1, kFailed = 2, kLoaded = 3 };

// Module state. Written only by tejRegMgrModuleStart, on the main thread before any
// module thread exists; read without a lock afterwards.
bool g_regNotScrambled = false;  // the two form flags, always set together
bool g_regNoDataCheck = false;
int g_regState = kNotStarted;
int32_t g_regError = 0;
uint8_t g_regHead[kHeaderSize];
uint8_t g_regKey[TEJ_REGMGR_MAX_KEYS][kRecordSize];
uint8_t g_regBin[TEJ_REGMGR_DATA_SIZE];
uint32_t g_regKeyCount = 0;

// Scramble key and check seeds, taken from the host key store at each load.
uint8_t g_regScr[8];
uint64_t g_regHashSeed = 0;
uint8_t regMgrHashSeedOxa[8];
uint64_t g_regHashZeroMul = 0;

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
uint64_t be64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

// Every log line of the module: "**(place): message".
void regLog(int place, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void regLog(int place, const char* fmt, ...) {
  // One write of the whole line: another thread's output never lands inside it.
  char text[1024];
  va_list ap;
  va_start(ap, fmt);
  const int n = std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  if (n >= static_cast<int>(sizeof text)) text[sizeof text - 2] = '\n';  // a cut line still ends
  std::printf("**(%d): %s", place, text);
  std::fflush(stdout);
}

bool regMgrIsPlain() { return g_regNotScrambled && g_regNoDataCheck; }

// Unscrambles one unit (header, record or data item) in place.
void regMgrAnaScr(uint8_t* unit, size_t len) {
  if (g_regNotScrambled) return;
  for (size_t i = 0; i < len; ++i) unit[i] ^= g_regScr[i % 8];
}

// Computes the check value of data and compares its top checkLen bytes, most
// significant first, with the stored bytes. 0 when they match (always in the plain
// form), 1 on a mismatch, TEJ_REGMGR_ERROR_PARAM for unusable arguments (which callers
// treat as a mismatch).
int32_t regMgrCheckHashForOXA(const uint8_t* data, size_t dataLen, const uint8_t* check, size_t checkLen) {
  if (regMgrIsPlain()) return 0;
  if (data == nullptr) {
    regLog(201, "No base addr... (0x%08x)\n", static_cast<uint32_t>(TEJ_REGMGR_ERROR_PARAM));
    return TEJ_REGMGR_ERROR_PARAM;
  }
  if (check == nullptr) {
    regLog(202, "No hash addr... (0x%08x)\n", static_cast<uint32_t>(TEJ_REGMGR_ERROR_PARAM));
    return TEJ_REGMGR_ERROR_PARAM;
  }
  if (checkLen == 0 || checkLen > 8 || dataLen == 0) {
    regLog(203, "No hash size... (0x%08x)\n", static_cast<uint32_t>(TEJ_REGMGR_ERROR_PARAM));
    return TEJ_REGMGR_ERROR_PARAM;
  }
  uint64_t state = g_regHashSeed;
  for (size_t i = 0; i < dataLen; ++i) {
    const size_t j = i % 8;
    const uint64_t x = data[i] ^ regMgrHashSeedOxa[j];
    const uint64_t mul = data[i] != 0 ? data[i] : g_regHashZeroMul;
    state = (state + (x << (8 * j))) * mul;
  }
  for (size_t k = 0; k < checkLen; ++k) {
    const uint8_t expected = static_cast<uint8_t>(state >> (56 - 8 * k));
    if (expected != check[k]) return 1;
  }
  return 0;
}

// Stored length of a data item of the given stored size.
size_t regMgrOxaDataSize(uint16_t size) {
  if (size == 0) return 0;
  if (g_regNoDataCheck) return size;
  return (static_cast<size_t>(size) + 7) & ~static_cast<size_t>(3);
}

// Verifies a record's check value over its 16 bytes with the check field zeroed.
bool regMgrRecordCheckOk(const uint8_t* record) {
  uint8_t copy[kRecordSize];
  std::memcpy(copy, record, kRecordSize);
  std::memset(copy + kRecordCheckOffset, 0, kRecordCheckLen);
  return regMgrCheckHashForOXA(copy, kRecordSize, record + kRecordCheckOffset, kRecordCheckLen) == 0;
}

// Takes the scramble key and check seeds from the host key store.
bool regMgrLoadKeys() {
  using host::keystore::Status;
  uint8_t seed[8];
  uint8_t zeroMul[8];
  const struct {
    const char* name;
    uint8_t* out;
  } keys[] = {{"registry.scramble", g_regScr},
              {"registry.check_seed", seed},
              {"registry.check_table", regMgrHashSeedOxa},
              {"registry.zero_multiplier", zeroMul}};
  for (const auto& k : keys) {
    const Status st = host::keystore::getExact(k.name, k.out, 8);
    if (st != Status::kOk) {
      regLog(110, "%s %s: %s (%08x)\n", host::keystore::path().c_str(), k.name, host::keystore::describe(st),
             static_cast<uint32_t>(TEJ_REGMGR_ERROR_KEYS));
      return false;
    }
  }
  g_regHashSeed = be64(seed);
  g_regHashZeroMul = be64(zeroMul);
  if (g_regHashZeroMul == 0) {
    regLog(111, "%s registry.zero_multiplier: must not be zero (%08x)\n", host::keystore::path().c_str(),
           static_cast<uint32_t>(TEJ_REGMGR_ERROR_KEYS));
    return false;
  }
  return true;
}

// Reads exactly len bytes; returns the byte count read (len on success).
ssize_t readFull(int fd, uint8_t* buf, size_t len) {
  size_t done = 0;
  while (done < len) {
    const int64_t n = host::dio::read(fd, buf + done, len - done);
    if (n < 0) return done == 0 ? -1 : static_cast<ssize_t>(done);
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

// The load itself; returns 0 or the failure's code. fd is left for the caller to close.
int32_t regMgrLoad(const char* path, int& fd) {
  fd = host::dio::open(path, O_RDONLY, 0);
  if (fd < 0) {
    regLog(102, "%s open error... (%08x)\n", path, static_cast<uint32_t>(-fd));
    fd = -1;
    return TEJ_REGMGR_ERROR_OPEN;
  }
  if (const int64_t pos = host::dio::lseek(fd, 0, SEEK_SET); pos < 0) {
    regLog(103, "%s seek error... (%08x)\n", path, static_cast<uint32_t>(-pos));
    return TEJ_REGMGR_ERROR_OPEN;
  }

  ssize_t n = readFull(fd, g_regHead, kHeaderSize);
  if (n != static_cast<ssize_t>(kHeaderSize)) {
    regLog(104, "%s read error... (%08x)\n", path, static_cast<uint32_t>(n));
    return TEJ_REGMGR_ERROR_SHORT_READ;
  }
  const uint32_t rawVersion = le32(g_regHead);
  regLog(105, "OXA database Check Scramble.(%08x)\n", rawVersion);
  if (rawVersion == 0) {
    regLog(106, "%s read error... (%08x)\n", path, static_cast<uint32_t>(TEJ_REGMGR_ERROR_VERSION));
    return TEJ_REGMGR_ERROR_VERSION;
  }
  if (rawVersion >= kPlainVersionMin && rawVersion <= kPlainVersionMax) {
    g_regNotScrambled = true;
    g_regNoDataCheck = true;
    regLog(107, "OXA database Not Scramble\n");
  } else if (!regMgrLoadKeys()) {
    return TEJ_REGMGR_ERROR_KEYS;
  }

  regMgrAnaScr(g_regHead, kHeaderSize);
  const uint32_t keyCount = le32(g_regHead + 4);
  const uint32_t dataCount = le32(g_regHead + 8);
  regLog(108, "OXA HEAD version: %08x\n", le32(g_regHead));
  regLog(108, "OXA HEAD KeyCnt:  %8d (%d)\n", static_cast<int>(keyCount), static_cast<int>(TEJ_REGMGR_MAX_KEYS));
  regLog(108, "OXA HEAD BinCnt:  %8d (%d)\n", static_cast<int>(dataCount), static_cast<int>(TEJ_REGMGR_DATA_SIZE));
  regLog(108, "OXA HEAD hash:    %08x\n", le32(g_regHead + kHeaderCheckOffset));

  uint8_t headCheck[kHeaderCheckLen];
  std::memcpy(headCheck, g_regHead + kHeaderCheckOffset, kHeaderCheckLen);
  std::memset(g_regHead + kHeaderCheckOffset, 0, kHeaderCheckLen);
  const int32_t headOk = regMgrCheckHashForOXA(g_regHead, kHeaderSize, headCheck, kHeaderCheckLen);
  std::memcpy(g_regHead + kHeaderCheckOffset, headCheck, kHeaderCheckLen);
  if (headOk != 0) {
    regLog(109, "%s hash error... (%08x)\n", path, static_cast<uint32_t>(TEJ_REGMGR_ERROR_HEADER_HASH));
    return TEJ_REGMGR_ERROR_HEADER_HASH;
  }

  uint32_t count = keyCount;
  uint64_t surplus = 0;
  if (count > TEJ_REGMGR_MAX_KEYS) {
    // The counts are unsigned 32-bit words: printed as 64-bit numbers so that a count above
    // 2^31 does not show as negative where ssize_t has 32 bits.
    regLog(120, "%s read error... (%lld) -> (%lld)\n", path, static_cast<long long>(count),
           static_cast<long long>(TEJ_REGMGR_MAX_KEYS));
    surplus = count - TEJ_REGMGR_MAX_KEYS;
    count = TEJ_REGMGR_MAX_KEYS;
  }
  if (count == 0) {
    g_regKeyCount = 0;
    return 0;
  }

  for (uint32_t i = 0; i < count; ++i) {
    uint8_t* rec = g_regKey[i];
    n = readFull(fd, rec, kRecordSize);
    if (n != static_cast<ssize_t>(kRecordSize)) {
      regLog(121, "%s read error... (%08x)\n", path, static_cast<uint32_t>(n));
      return TEJ_REGMGR_ERROR_SHORT_READ;
    }
    regMgrAnaScr(rec, kRecordSize);
    if (!regMgrRecordCheckOk(rec)) {
      regLog(122, "%s hash error... (%08x)\n", path, static_cast<uint32_t>(TEJ_REGMGR_ERROR_RECORD_HASH));
      return TEJ_REGMGR_ERROR_RECORD_HASH;
    }
  }
  if (surplus != 0) {
    // The surplus records are skipped, never read: 64-bit arithmetic, since a count
    // near 2^32 times 16 does not fit 32 bits.
    const int64_t pos = host::dio::lseek(fd, static_cast<int64_t>(surplus * kRecordSize), SEEK_CUR);
    if (pos < 0) {
      regLog(123, "%s seek error... (%08x)\n", path, static_cast<uint32_t>(-pos));
      return TEJ_REGMGR_ERROR_OPEN;
    }
  }
  g_regKeyCount = count;

  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* rec = g_regKey[i];
    if (le16(rec + 4) == TEJ_REGMGR_TYPE_INT) continue;
    const size_t length = regMgrOxaDataSize(le16(rec + 6));
    const uint64_t offset = le32(rec + 12);
    if (offset + length >= TEJ_REGMGR_DATA_SIZE) {
      regLog(130, "%s read error... [%lld/%lld] (%d) -> (%d)\n", path, static_cast<long long>(dataCount),
             static_cast<long long>(TEJ_REGMGR_DATA_SIZE), static_cast<int>(count), static_cast<int>(i));
      g_regKeyCount = i;
      return 0;
    }
    n = readFull(fd, g_regBin + offset, length);
    if (n != static_cast<ssize_t>(length)) {
      regLog(131, "%s read error... (%08x)\n", path, static_cast<uint32_t>(n));
      return TEJ_REGMGR_ERROR_SHORT_READ;
    }
    regMgrAnaScr(g_regBin + offset, length);
  }
  return 0;
}

// The load-state test every read starts with.
int32_t regMgrComApiPrologue() {
  switch (g_regState) {
    case kNotStarted:
      return TEJ_REGMGR_ERROR_NOT_STARTED;
    case kFailed:
      return g_regError | TEJ_REGMGR_ERROR_LOAD_FAILED_BASE;
    default:
      return 0;
  }
}

int32_t regMgrCheckAddr(const void* p, uint32_t key) {
  if (p != nullptr) return 0;
  regLog(301, "Invalied param %10u -> %08x\n", key, static_cast<uint32_t>(TEJ_REGMGR_ERROR_PARAM));
  return TEJ_REGMGR_ERROR_PARAM;
}

// Index of the first record with the key, or -1.
int regMgrGetNo(uint32_t key) {
  for (uint32_t i = 0; i < g_regKeyCount; ++i) {
    if (le32(g_regKey[i]) == key) return static_cast<int>(i);
  }
  return -1;
}

enum class SizeRule { kNone, kAtMost, kBinary };

// Looks the key up and checks its record: record check, type and the read's size rule.
int32_t regMgrCheckAttr(uint32_t key, uint16_t type, size_t askedLen, SizeRule rule, const uint8_t** record) {
  const int no = regMgrGetNo(key);
  if (no < 0) {
    regLog(302, "Invalied regId %10u -> %08x\n", key, static_cast<uint32_t>(TEJ_REGMGR_ERROR_NO_KEY));
    return TEJ_REGMGR_ERROR_NO_KEY;
  }
  const uint8_t* rec = g_regKey[no];
  if (!regMgrRecordCheckOk(rec)) {
    const uint32_t stored = (static_cast<uint32_t>(rec[kRecordCheckOffset]) << 8) | rec[kRecordCheckOffset + 1];
    regLog(303, "Invalied hash %10u %08x -> %08x\n", key, stored, static_cast<uint32_t>(TEJ_REGMGR_ERROR_RECORD_HASH));
    return TEJ_REGMGR_ERROR_RECORD_HASH;
  }
  if (le16(rec + 4) != type) {
    regLog(304, "Invalied type %10u %d -> %08x\n", key, type, static_cast<uint32_t>(TEJ_REGMGR_ERROR_TYPE));
    return TEJ_REGMGR_ERROR_TYPE;
  }
  const uint16_t size = le16(rec + 6);
  bool sizeOk = true;
  if (rule == SizeRule::kAtMost) sizeOk = size <= askedLen;
  if (rule == SizeRule::kBinary) sizeOk = askedLen != 0 && askedLen < TEJ_REGMGR_BIN_LIMIT && askedLen == size;
  if (!sizeOk) {
    regLog(305, "Invalied size %10u %zd -> %08x\n", key, static_cast<ssize_t>(askedLen),
           static_cast<uint32_t>(TEJ_REGMGR_ERROR_SIZE));
    return TEJ_REGMGR_ERROR_SIZE;
  }
  *record = rec;
  return 0;
}

// Locates a string or binary value of len bytes and verifies its data check. The load
// guaranteed that every usable record's item lies inside the data area.
int32_t regMgrDataValue(const uint8_t* rec, size_t len, const uint8_t** value) {
  const uint8_t* item = g_regBin + le32(rec + 12);
  if (g_regNoDataCheck) {
    *value = item;
    return 0;
  }
  // In the scrambled form an item of stored size 0 occupies nothing, not even its
  // check value, and can never pass the check.
  if (len == 0 || regMgrOxaDataSize(le16(rec + 6)) < kDataCheckLen + len) return TEJ_REGMGR_ERROR_DATA_HASH;
  if (regMgrCheckHashForOXA(item + kDataCheckLen, len, item, kDataCheckLen) != 0) return TEJ_REGMGR_ERROR_DATA_HASH;
  *value = item + kDataCheckLen;
  return 0;
}

// 3 when the module is not usable or the result is a failure, else 0.
int32_t regMgrCheckError(int32_t result) { return (regMgrComApiPrologue() != 0 || result != 0) ? 3 : 0; }

}  // namespace

int32_t tejRegMgrModuleStart() {
  g_regState = kLoading;
  g_regError = 0;
  g_regNotScrambled = false;
  g_regNoDataCheck = false;
  g_regKeyCount = 0;
  std::memset(g_regHead, 0, sizeof(g_regHead));
  std::memset(g_regKey, 0, sizeof(g_regKey));
  std::memset(g_regBin, 0, sizeof(g_regBin));
  regLog(100, "OXA %s\n", kRevision);
  regLog(101, "OXA database file = %s\n", TEJ_REGMGR_DB_PATH);

  int fd = -1;
  const int32_t rc = regMgrLoad(TEJ_REGMGR_DB_PATH, fd);
  if (rc != 0) {
    if (fd >= 0) host::dio::close(fd);
    g_regKeyCount = 0;
    g_regError = rc;
    g_regState = kFailed;
    return 0;
  }
  g_regState = kLoaded;
  if (const int rc = host::dio::close(fd); rc != 0) {
    regLog(140, "%s close error... (%08x)\n", TEJ_REGMGR_DB_PATH, static_cast<uint32_t>(-rc));
  }
  return 0;
}

int32_t tejRegMgrGetInt(uint32_t key, int32_t* value) {
  int32_t rc = regMgrComApiPrologue();
  if (rc != 0) return rc;
  rc = regMgrCheckAddr(value, key);
  if (rc != 0) return rc;
  const uint8_t* rec = nullptr;
  rc = regMgrCheckAttr(key, TEJ_REGMGR_TYPE_INT, 0, SizeRule::kNone, &rec);
  if (rc != 0) {
    regLog(310, "Invalied regId %10u -> %08x\n", key, static_cast<uint32_t>(rc));
    return rc;
  }
  *value = static_cast<int32_t>(le32(rec + 12));
  return 0;
}

int32_t tejRegMgrGetStr(uint32_t key, char* buf, size_t len) {
  int32_t rc = regMgrComApiPrologue();
  if (rc != 0) return rc;
  rc = regMgrCheckAddr(buf, key);
  if (rc != 0) return rc;
  const uint8_t* rec = nullptr;
  rc = regMgrCheckAttr(key, TEJ_REGMGR_TYPE_STR, len, SizeRule::kAtMost, &rec);
  if (rc != 0) return rc;
  const size_t size = le16(rec + 6);
  const uint8_t* value = nullptr;
  rc = regMgrDataValue(rec, size, &value);
  if (rc != 0) return rc;
  size_t n = 0;
  while (n < size && value[n] != 0) ++n;
  // A stored text that fills the whole buffer without its NUL is cut by one character so
  // that the caller always receives a terminated string.
  if (n == len && n > 0) --n;
  std::memcpy(buf, value, n);
  std::memset(buf + n, 0, len - n);
  return 0;
}

int32_t tejRegMgrGetBin(uint32_t key, void* buf, size_t len) {
  int32_t rc = regMgrComApiPrologue();
  if (rc != 0) return rc;
  rc = regMgrCheckAddr(buf, key);
  if (rc != 0) return rc;
  const uint8_t* rec = nullptr;
  rc = regMgrCheckAttr(key, TEJ_REGMGR_TYPE_BIN, len, SizeRule::kBinary, &rec);
  if (rc != 0) return rc;
  const uint8_t* value = nullptr;
  rc = regMgrDataValue(rec, len, &value);
  if (rc != 0) return rc;
  std::memcpy(buf, value, len);
  return 0;
}

int32_t tejRegMgrGetVersion() {
  const int32_t rc = regMgrComApiPrologue();
  if (rc != 0) return rc;
  return static_cast<int32_t>(le32(g_regHead));
}

int32_t tejRegMgrCheckError(int32_t result) { return regMgrCheckError(result); }

int32_t tejRegMgrSetInt(uint32_t, int32_t) { return TEJ_REGMGR_ERROR_NOT_SUPPORTED; }
int32_t tejRegMgrSetStr(uint32_t, const char*, size_t) { return TEJ_REGMGR_ERROR_NOT_SUPPORTED; }
int32_t tejRegMgrSetBin(uint32_t, const void*, size_t) { return TEJ_REGMGR_ERROR_NOT_SUPPORTED; }
int32_t tejRegMgrGetIntInitVal(uint32_t, int32_t*) { return TEJ_REGMGR_ERROR_NOT_SUPPORTED; }
int32_t tejRegMgrGetStrInitVal(uint32_t, char*, size_t) { return TEJ_REGMGR_ERROR_NOT_SUPPORTED; }
int32_t tejRegMgrGetBinInitVal(uint32_t, void*, size_t) { return TEJ_REGMGR_ERROR_NOT_SUPPORTED; }
int32_t tejRegMgrSetInitLevel(int32_t) { return TEJ_REGMGR_ERROR_NOT_SUPPORTED; }
int32_t tejRegMgrResetVal(uint32_t) { return TEJ_REGMGR_ERROR_NOT_SUPPORTED; }

int32_t regMgrGetKeyCount(uint32_t* count) {
  const int32_t rc = regMgrComApiPrologue();
  if (rc != 0) return rc;
  if (count == nullptr) return TEJ_REGMGR_ERROR_PARAM;
  *count = g_regKeyCount;
  return 0;
}

int32_t regMgrGetKeyEntry(uint32_t index, uint32_t* key, uint16_t* type, uint16_t* size) {
  const int32_t rc = regMgrComApiPrologue();
  if (rc != 0) return rc;
  if (key == nullptr || type == nullptr || size == nullptr || index >= g_regKeyCount) return TEJ_REGMGR_ERROR_PARAM;
  *key = le32(g_regKey[index]);
  *type = le16(g_regKey[index] + 4);
  *size = le16(g_regKey[index] + 6);
  return 0;
}
