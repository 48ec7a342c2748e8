// Online ids, platform ids, communication and title ids, JIDs and the local user.
#include "qzext/ids.h"

#include <ctype.h>
#include <stdlib.h>
#include <string.h>

#include "platform/user_service.h"
#include "qzext/manager_calls.h"

namespace {

bool filled(const TejQzId* id) { return id->marker == 1; }

size_t platformLength(const TejQzId* id) { return strnlen(id->platform, 4); }

bool isNodeChar(char c) {
  return isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '.' || c == '+' || c == '_';
}
bool isDomainChar(char c) { return isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '.' || c == '_'; }
bool isAlnum(char c) { return isalnum(static_cast<unsigned char>(c)) != 0; }

int sign(int v) { return v < 0 ? -1 : v > 0 ? 1 : 0; }

int32_t canonicalize(TejQzId* id, bool clear, const char code[4]) {
  if (id == nullptr) return TEJ_QZ_UTIL_ERROR_NULL;
  if (clear) memset(id->platform, 0, sizeof id->platform);
  if (!filled(id)) return TEJ_QZ_UTIL_ERROR_BAD_ID;
  if (id->platform[0] == '\0') memcpy(id->platform, code, 4);
  return 0;
}

}  // namespace

extern "C" {

int32_t tejQzCmpOnlineId(const TejQzOnlineId* a, const TejQzOnlineId* b) {
  if (a == nullptr || b == nullptr) return TEJ_QZ_ERROR_INVALID_ARGUMENT;
  return strncmp(a->data, b->data, 16) != 0 ? TEJ_QZ_UTIL_ERROR_ID_DIFFERS : 0;
}

int32_t tejQzCmpQzId(const TejQzId* a, const TejQzId* b) {
  if (a == nullptr || b == nullptr) return TEJ_QZ_ERROR_INVALID_ARGUMENT;
  if (!filled(a) || !filled(b)) return TEJ_QZ_UTIL_ERROR_BAD_ID;
  if (tejQzCmpOnlineId(&a->onlineId, &b->onlineId) != 0 || memcmp(a->code1, b->code1, 4) != 0) {
    return TEJ_QZ_UTIL_ERROR_ID_DIFFERS;
  }
  if (a->platform[0] != '\0' && b->platform[0] != '\0' && memcmp(a->platform, b->platform, 4) != 0) {
    return TEJ_QZ_UTIL_ERROR_ID_DIFFERS;
  }
  return 0;
}

int32_t tejQzCmpQzIdInOrder(const TejQzId* a, const TejQzId* b, int* order) {
  if (a == nullptr || b == nullptr || order == nullptr) return TEJ_QZ_ERROR_INVALID_ARGUMENT;
  if (!filled(a) || !filled(b)) return TEJ_QZ_UTIL_ERROR_BAD_ID;
  int c = strncmp(a->onlineId.data, b->onlineId.data, 16);
  if (c == 0) c = memcmp(a->code1, b->code1, 4);
  if (c == 0) {
    static const char zuk[4] = {'z', 'u', 'k', '\0'};
    const char* pa = a->platform[0] != '\0' ? a->platform : zuk;
    const char* pb = b->platform[0] != '\0' ? b->platform : zuk;
    c = memcmp(pa, pb, 4);
  }
  *order = sign(c);
  return 0;
}

int32_t tejQzGetPlatformType(const TejQzId* id) {
  if (id == nullptr) return TEJ_QZ_ERROR_INVALID_ARGUMENT;
  if (id->platform[0] == '\0') return TEJ_QZ_PLATFORM_NONE;
  if (memcmp(id->platform, "vog", 4) == 0) return TEJ_QZ_PLATFORM_VOG;
  if (memcmp(id->platform, "fen2", 4) == 0) return TEJ_QZ_PLATFORM_FEN2;
  if (memcmp(id->platform, "zuk", 4) == 0) return TEJ_QZ_PLATFORM_ZUK;
  return TEJ_QZ_ERROR_UNKNOWN_PLATFORM;
}

int32_t tejQzSetPlatformType(TejQzId* id, uint32_t type) {
  if (id == nullptr) return TEJ_QZ_ERROR_INVALID_ARGUMENT;
  static const char codes[4][4] = {{0, 0, 0, 0}, {'v', 'o', 'g', 0}, {'f', 'e', 'n', '2'}, {'z', 'u', 'k', 0}};
  if (type > 3) return TEJ_QZ_ERROR_UNKNOWN_PLATFORM;
  memcpy(id->platform, codes[type], 4);
  return 0;
}

int32_t tejQzUtilCanonicalizeQzIdForFen2(TejQzId* id, bool clear) { return canonicalize(id, clear, "fen2"); }

int32_t tejQzUtilCanonicalizeQzIdForZuk(TejQzId* id, bool clear) {
  static const char zuk[4] = {'z', 'u', 'k', '\0'};
  return canonicalize(id, clear, zuk);
}

int32_t tejQzUtilParseTitleId(TejQzCommunicationId* out, const char* text) {
  if (text == nullptr || out == nullptr) return TEJ_QZ_UTIL_ERROR_NULL;
  size_t len = strlen(text);
  if (len > 12 || len < 10 || text[9] != '_') return TEJ_QZ_UTIL_ERROR_BAD_TITLE_ID;
  memset(out, 0, sizeof *out);
  memcpy(out->data, text, 9);
  out->num = static_cast<uint8_t>(strtol(text + 10, nullptr, 10));
  return 0;
}

int32_t tejQzUtilBuildTitleId(const TejQzCommunicationId* id, char* buf, size_t len) {
  if (id == nullptr || buf == nullptr) return TEJ_QZ_UTIL_ERROR_NULL;
  if (len < 13) return TEJ_QZ_UTIL_ERROR_SHORT;
  if (id->num > 99) return TEJ_QZ_UTIL_ERROR_BAD_TITLE_ID;
  memcpy(buf, id->data, 9);
  buf[9] = '_';
  buf[10] = static_cast<char>('0' + id->num / 10);
  buf[11] = static_cast<char>('0' + id->num % 10);
  buf[12] = '\0';
  return 0;
}

int32_t tejQzUtilParseJid(TejQzJid* jid, const char* text, char* buf, size_t bufLen, size_t* needed) {
  if (text == nullptr) return TEJ_QZ_UTIL_ERROR_NULL;
  bool write = jid != nullptr && buf != nullptr;
  if (write) {
    memset(jid, 0, sizeof *jid);
  } else if (needed == nullptr) {
    return TEJ_QZ_UTIL_ERROR_NULL;
  }
  const char* p = text;
  while (*p == ' ') ++p;
  if (*p == '\0') return TEJ_QZ_UTIL_ERROR_BAD_JID;
  size_t nodeLen = 0;
  while (isNodeChar(p[nodeLen])) ++nodeLen;
  const char* node = p;
  const char* domain = p;
  if (nodeLen > 0 && p[nodeLen] == '@') {
    domain = p + nodeLen + 1;
  } else {
    nodeLen = 0;
  }
  size_t domainLen = 0;
  while (isDomainChar(domain[domainLen])) ++domainLen;
  while (domainLen > 0 && domain[domainLen - 1] == '.') --domainLen;
  const char* after = domain + domainLen;
  const char* resource = *after != '\0' ? after + 1 : after;
  size_t resourceLen = strlen(resource);
  size_t total = nodeLen + domainLen + resourceLen + 3;
  if (write) {
    if (total > bufLen) {
      memset(jid, 0, sizeof *jid);
      return TEJ_QZ_UTIL_ERROR_SHORT;
    }
    char* w = buf;
    const char* parts[3] = {node, domain, resource};
    size_t lens[3] = {nodeLen, domainLen, resourceLen};
    const char** slots[3] = {&jid->node, &jid->domain, &jid->resource};
    for (int i = 0; i < 3; ++i) {
      memcpy(w, parts[i], lens[i]);
      w[lens[i]] = '\0';
      *slots[i] = w;
      w += lens[i] + 1;
    }
  }
  if (needed != nullptr) *needed = total;
  return 0;
}

int32_t tejQzUtilSerializeJid(const TejQzJid* jid, char* buf, size_t bufLen, size_t* needed) {
  if (jid == nullptr || jid->domain == nullptr || jid->domain[0] == '\0') return TEJ_QZ_UTIL_ERROR_BAD_JID;
  size_t nodeLen = jid->node != nullptr ? strlen(jid->node) : 0;
  size_t domainLen = strlen(jid->domain);
  size_t resourceLen = jid->resource != nullptr ? strlen(jid->resource) : 0;
  size_t size = (nodeLen > 0 ? nodeLen + 1 : 0) + domainLen + (resourceLen > 0 ? resourceLen + 1 : 0) + 1;
  if (needed != nullptr) *needed = size;
  if (buf == nullptr) return 0;
  if (bufLen < size) return TEJ_QZ_UTIL_ERROR_SHORT;
  char* w = buf;
  if (nodeLen > 0) {
    memcpy(w, jid->node, nodeLen);
    w += nodeLen;
    *w++ = '@';
  }
  memcpy(w, jid->domain, domainLen);
  w += domainLen;
  if (resourceLen > 0) {
    *w++ = '/';
    memcpy(w, jid->resource, resourceLen);
    w += resourceLen;
  }
  *w = '\0';
  return 0;
}

int32_t tejQzUtilJidToQzId(TejQzId* out, const TejQzJid* jid) {
  if (out == nullptr || jid == nullptr) return TEJ_QZ_UTIL_ERROR_NULL;
  if (jid->node == nullptr || jid->domain == nullptr) return TEJ_QZ_UTIL_ERROR_BAD_JID;
  size_t nodeLen = strlen(jid->node);
  if (nodeLen < 1 || nodeLen > 16) return TEJ_QZ_UTIL_ERROR_BAD_JID;
  const char* d = jid->domain;
  if (strlen(d) < 6 || !isAlnum(d[0]) || !isAlnum(d[1]) || d[2] != '.' || !isAlnum(d[3]) || !isAlnum(d[4]) ||
      d[5] != '.') {
    return TEJ_QZ_UTIL_ERROR_BAD_JID;
  }
  const char* envEnd = strchr(d + 6, '.');
  if (envEnd == nullptr) return TEJ_QZ_UTIL_ERROR_BAD_JID;
  char platformDomain[128];
  if (tejQzUtilGetPlatformDomain(platformDomain, sizeof platformDomain) != 0 ||
      strcmp(envEnd + 1, platformDomain) != 0) {
    return TEJ_QZ_UTIL_ERROR_BAD_JID;
  }
  size_t resourceLen = jid->resource != nullptr ? strlen(jid->resource) : 0;
  if (resourceLen > 4) return TEJ_QZ_UTIL_ERROR_BAD_JID;
  memset(out, 0, sizeof *out);
  memcpy(out->onlineId.data, jid->node, nodeLen);
  out->code1[0] = d[0];
  out->code1[1] = d[1];
  out->code2[0] = d[3];
  out->code2[1] = d[4];
  if (resourceLen > 0) memcpy(out->platform, jid->resource, resourceLen);
  out->marker = 1;
  return 0;
}

int32_t tejQzUtilQzIdToJid(TejQzJid* jid, const TejQzId* id, char* buf, size_t bufLen, size_t* needed) {
  if (id == nullptr) return TEJ_QZ_UTIL_ERROR_NULL;
  if (!filled(id)) return TEJ_QZ_UTIL_ERROR_BAD_ID;
  bool write = jid != nullptr && buf != nullptr;
  if (!write && needed == nullptr) return TEJ_QZ_UTIL_ERROR_NULL;
  char env[17] = {};
  int32_t ret = tejQzUtilGetEnv(env);
  if (ret < 0) return ret;
  char platformDomain[128];
  ret = tejQzUtilGetPlatformDomain(platformDomain, sizeof platformDomain);
  if (ret < 0) return ret;
  if (write) memset(jid, 0, sizeof *jid);
  size_t nodeLen = strnlen(id->onlineId.data, 16);
  if (nodeLen == 0 || !isAlnum(id->code1[0]) || !isAlnum(id->code1[1]) || !isAlnum(id->code2[0]) ||
      !isAlnum(id->code2[1])) {
    return TEJ_QZ_UTIL_ERROR_BAD_ID;
  }
  size_t envLen = strlen(env);
  size_t domainLen = 6 + envLen + 1 + strlen(platformDomain);
  size_t resourceLen = platformLength(id);
  size_t total = nodeLen + 1 + domainLen + 1 + resourceLen + 1;
  if (needed != nullptr) *needed = total;
  if (!write) return 0;
  if (bufLen < total) return TEJ_QZ_UTIL_ERROR_SHORT;
  char* w = buf;
  memcpy(w, id->onlineId.data, nodeLen);
  w[nodeLen] = '\0';
  jid->node = w;
  w += nodeLen + 1;
  jid->domain = w;
  w[0] = id->code1[0];
  w[1] = id->code1[1];
  w[2] = '.';
  w[3] = id->code2[0];
  w[4] = id->code2[1];
  w[5] = '.';
  memcpy(w + 6, env, envLen);
  w[6 + envLen] = '.';
  strcpy(w + 7 + envLen, platformDomain);
  w += domainLen + 1;
  memcpy(w, id->platform, resourceLen);
  w[resourceLen] = '\0';
  jid->resource = w;
  return 0;
}

}  // extern "C"

namespace tej::qz {

QzOnlineId::QzOnlineId() { memset(&m_id, 0, sizeof m_id); }
QzOnlineId::QzOnlineId(const QzOnlineId& other) : Object(), m_id(other.m_id) {}
QzOnlineId::QzOnlineId(const TejQzOnlineId& id) : m_id(id) {}
QzOnlineId& QzOnlineId::operator=(const QzOnlineId& other) {
  m_id = other.m_id;
  return *this;
}

int QzOnlineId::SetQzOnlineIdStr(const char* text) {
  if (text == nullptr || strlen(text) > 16) return TEJ_QZ_LIB_ERROR_INVALID;
  memset(&m_id, 0, sizeof m_id);
  memcpy(m_id.data, text, strlen(text));
  return 0;
}

void QzOnlineId::Clear() { memset(&m_id, 0, sizeof m_id); }

int QzOnlineId::GetQzOnlineId(const User& user, TejQzOnlineId* out) {
  TejQzManagerIntCalls calls;
  int ret = tejQzGetManagerIntCalls(&calls);
  if (ret == 0) ret = calls.getOnlineId(user.GetUserId(), out);
  return ret < 0 ? ret : 0;
}

int QzOnlineId::GetQzOnlineId(const User& user, QzOnlineId* out) {
  TejQzOnlineId id{};
  const int ret = GetQzOnlineId(user, &id);
  if (ret == 0) out->m_id = id;
  return ret;
}

bool QzOnlineId::IsEmpty() const {
  TejQzOnlineId empty{};
  return tejQzCmpOnlineId(&m_id, &empty) == 0;
}

QzCommId::QzCommId() { memset(&m_id, 0, sizeof m_id); }
QzCommId::QzCommId(const QzCommId& other) : Object(), m_id(other.m_id) {}
QzCommId::QzCommId(const TejQzCommunicationId& id) : m_id(id) {}
QzCommId& QzCommId::operator=(const QzCommId& other) {
  m_id = other.m_id;
  return *this;
}

int QzCommId::Parse(QzCommId* out, const char* text, size_t len) {
  if (text == nullptr || len != 12 || text[9] != '_') return TEJ_QZ_LIB_ERROR_INVALID;
  char copy[13];
  memcpy(copy, text, 12);
  copy[12] = '\0';
  int ret = tejQzUtilParseTitleId(&out->m_id, copy);
  return ret < 0 ? ret : 0;
}

int QzCommId::Parse(QzCommId* out, const char* text) { return Parse(out, text, text != nullptr ? strlen(text) : 0); }

int QzCommId::Build(const QzCommId& id, char* buf, size_t len) {
  if (buf != nullptr) memset(buf, 0, len);
  int ret = tejQzUtilBuildTitleId(&id.m_id, buf, len);
  return ret < 0 ? ret : 0;
}

bool QzCommId::IsEmpty() const { return m_id.data[0] == '\0' && m_id.num == 0; }
void QzCommId::Clear() { memset(&m_id, 0, sizeof m_id); }

bool QzCommId::equal(const TejQzCommunicationId& a, const TejQzCommunicationId& b) {
  return strncmp(a.data, b.data, 9) == 0 && a.num == b.num;
}

int User::GetUser(int userId, User* out) {
  TejUserServiceRegisteredUserIdList list;
  int ret = tejUserServiceGetRegisteredUserIdList(&list);
  if (ret < 0) return ret;
  for (int32_t id : list.userId) {
    if (id == userId && userId != -1) {
      out->m_userId = userId;
      return 0;
    }
  }
  return TEJ_QZ_LIB_ERROR_NO_USER;
}

int User::GetAccountIdFromRegistory(uint64_t* out) const {
  int ret = tejUserServiceGetQzAccountId(m_userId, out);
  return ret < 0 ? ret : 0;
}

int User::GetAccountId(uint64_t* out) const {
  *out = 0;
  int ret = tejUserServiceGetQzAccountId(m_userId, out);
  if (ret < 0) return ret;
  return *out == 0 ? TEJ_QZ_LIB_ERROR_NO_ACCOUNT : 0;
}

int User::HasAccountId(bool* out) const {
  uint64_t id = 0;
  int ret = tejUserServiceGetQzAccountId(m_userId, &id);
  if (ret < 0) return ret;
  *out = id != 0;
  return 0;
}

int QzEnv::GetQzEnv(QzEnv* env) {
  memset(env->name, 0, sizeof env->name);
  int ret = tejQzUtilGetEnv(env->name);
  if (ret < 0) return ret;
  env->name[16] = '\0';
  return 0;
}

}  // namespace tej::qz
