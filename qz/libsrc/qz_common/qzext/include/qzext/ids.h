// Network-platform identifiers (online ids, platform ids, communication and title ids,
// JIDs), the local user, Base64 in the standard and URL-safe alphabets, and the readers
// of the platform's settings (registry keys; host-name parts from the key store).
#pragma once
#include <cstddef>
#include <cstdint>

#include "qzext/object.h"

extern "C" {

struct TejQzOnlineId {
  char data[16];
  char term;
  char dummy[3];
};
static_assert(sizeof(TejQzOnlineId) == 20);

struct TejQzId {
  TejQzOnlineId onlineId;
  char code1[2];
  char code2[2];
  char platform[4];
  uint8_t marker;  // 1 when the record holds an id
  uint8_t spare[7];
};
static_assert(sizeof(TejQzId) == 36);
static_assert(offsetof(TejQzId, code1) == 20 && offsetof(TejQzId, platform) == 24 && offsetof(TejQzId, marker) == 28);

struct TejQzCommunicationId {
  char data[9];
  char term;
  uint8_t num;
  uint8_t dummy;
};
static_assert(sizeof(TejQzCommunicationId) == 12);

struct TejQzJid {
  const char* node;
  const char* domain;
  const char* resource;
  void* reserved;
};
// Four words of pointer size: only the field order is fixed.
static_assert(offsetof(TejQzJid, node) < offsetof(TejQzJid, domain) &&
              offsetof(TejQzJid, domain) < offsetof(TejQzJid, resource) &&
              offsetof(TejQzJid, resource) < offsetof(TejQzJid, reserved));

enum { TEJ_QZ_PLATFORM_NONE = 0, TEJ_QZ_PLATFORM_VOG = 1, TEJ_QZ_PLATFORM_FEN2 = 2, TEJ_QZ_PLATFORM_ZUK = 3 };

// Registry keys of the platform's settings.
inline constexpr uint32_t TEJ_QZ_REG_ENV = 0x3d9d276c;
inline constexpr uint32_t TEJ_QZ_REG_DEBUG = 0x75acc47d;
inline constexpr uint32_t TEJ_QZ_REG_SYSTEM_LANGUAGE = 0x256e2dc4;
inline constexpr uint32_t TEJ_QZ_REG_TEST_PATCH = 0x6423f0a5;
// Key store entry holding the platform's host-name suffix (its domain) as text bytes.
inline constexpr const char* TEJ_QZ_KEY_PLATFORM_DOMAIN = "qz.platform_domain";

int32_t tejQzCmpOnlineId(const TejQzOnlineId* a, const TejQzOnlineId* b);
int32_t tejQzCmpQzId(const TejQzId* a, const TejQzId* b);
int32_t tejQzCmpQzIdInOrder(const TejQzId* a, const TejQzId* b, int* order);
int32_t tejQzGetPlatformType(const TejQzId* id);
int32_t tejQzSetPlatformType(TejQzId* id, uint32_t type);
int32_t tejQzUtilCanonicalizeQzIdForFen2(TejQzId* id, bool clear);
int32_t tejQzUtilCanonicalizeQzIdForZuk(TejQzId* id, bool clear);

int32_t tejQzUtilParseTitleId(TejQzCommunicationId* out, const char* text);
int32_t tejQzUtilBuildTitleId(const TejQzCommunicationId* id, char* buf, size_t len);

int32_t tejQzUtilParseJid(TejQzJid* jid, const char* text, char* buf, size_t bufLen, size_t* needed);
int32_t tejQzUtilSerializeJid(const TejQzJid* jid, char* buf, size_t bufLen, size_t* needed);
int32_t tejQzUtilJidToQzId(TejQzId* out, const TejQzJid* jid);
int32_t tejQzUtilQzIdToJid(TejQzJid* jid, const TejQzId* id, char* buf, size_t bufLen, size_t* needed);

int32_t tejQzBase64Encoder(const uint8_t* in, char* out, size_t len);
int32_t tejQzBase64UrlEncoder(const uint8_t* in, char* out, size_t len);
int32_t tejQzBase64Decoder(const char* in, size_t len, uint8_t* out, size_t outLen);
int32_t tejQzBase64GetDecodeSize(const char* in, size_t len);
int32_t tejQzBase64UrlDecoder(const char* in, size_t len, uint8_t* out, size_t outLen);
int32_t tejQzBase64UrlGetDecodeSize(const char* in, size_t len);

// env receives at most 16 characters (17 bytes with the terminator the caller clears).
int32_t tejQzUtilGetEnv(char* env);
int32_t tejQzUtilGetQzDebug();
int32_t tejQzUtilGetDbgCommerce(int* mode);
int32_t tejQzUtilGetSystemLanguage(int* langCode);
int32_t tejQzUtilGetDateSetAuto();
int32_t tejQzUtilGetQzTestPatch();
// The platform domain from the key store (NUL-terminated into buf): 0, 0x80550002 when the
// key store has no such entry, 0x80550602 when buf is too small.
int32_t tejQzUtilGetPlatformDomain(char* buf, size_t len);
// A server's host name: the prefix kept under the key store entry "qz.host.<service>",
// the environment name and the platform domain, joined by dots ("<prefix>.<env>.<domain>").
int32_t tejQzUtilBuildServerHostName(const char* service, char* buf, size_t len);
// Forgets the cached environment name (tests that change the registry).
void tejQzUtilResetEnvCache();

}  // extern "C"

namespace tej::qz {

class User;

class QzOnlineId : public Object {
 public:
  QzOnlineId();
  QzOnlineId(const QzOnlineId& other);
  explicit QzOnlineId(const TejQzOnlineId& id);
  QzOnlineId& operator=(const QzOnlineId& other);
  int SetQzOnlineIdStr(const char* text);
  void Clear();
  bool IsEmpty() const;
  // The user's online id from the account manager: 0, or the manager's negative code
  // with out untouched.
  static int GetQzOnlineId(const User& user, TejQzOnlineId* out);
  static int GetQzOnlineId(const User& user, QzOnlineId* out);
  const TejQzOnlineId& Get() const { return m_id; }
  friend bool operator==(const QzOnlineId& a, const QzOnlineId& b) { return tejQzCmpOnlineId(&a.m_id, &b.m_id) == 0; }
  friend bool operator==(const QzOnlineId& a, const TejQzOnlineId& b) { return tejQzCmpOnlineId(&a.m_id, &b) == 0; }

 private:
  TejQzOnlineId m_id;
};

class QzCommId : public Object {
 public:
  QzCommId();
  QzCommId(const QzCommId& other);
  explicit QzCommId(const TejQzCommunicationId& id);
  QzCommId& operator=(const QzCommId& other);
  static int Parse(QzCommId* out, const char* text, size_t len);
  static int Parse(QzCommId* out, const char* text);
  static int Build(const QzCommId& id, char* buf, size_t len);
  bool IsEmpty() const;
  void Clear();
  const TejQzCommunicationId& Get() const { return m_id; }
  friend bool operator==(const QzCommId& a, const QzCommId& b) { return equal(a.m_id, b.m_id); }
  friend bool operator==(const QzCommId& a, const TejQzCommunicationId& b) { return equal(a.m_id, b); }

 private:
  static bool equal(const TejQzCommunicationId& a, const TejQzCommunicationId& b);
  TejQzCommunicationId m_id;
};

class User : public Object {
 public:
  User() = default;
  explicit User(int userId) : m_userId(userId) {}
  User(const User& other) : Object(), m_userId(other.m_userId) {}
  User& operator=(const User& other) {
    m_userId = other.m_userId;
    return *this;
  }
  static int GetUser(int userId, User* out);
  int GetUserId() const { return m_userId; }
  int GetAccountIdFromRegistory(uint64_t* out) const;
  int GetAccountId(uint64_t* out) const;
  int HasAccountId(bool* out) const;

 private:
  int32_t m_userId = -1;
};

struct QzEnv {
  char name[17];
  static int GetQzEnv(QzEnv* env);
};

}  // namespace tej::qz
