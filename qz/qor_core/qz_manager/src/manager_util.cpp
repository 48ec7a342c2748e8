// Small services of the manager: system mode, the content-restriction copy, conversion
// between network-platform ids and JID text, and the OAuth scope lists.
#include <cstdarg>
#include <cstring>

#include "qz_manager/manager_errors.h"
#include "qz_manager/manager_int.h"
#include "qz_manager/manager_memory.h"

namespace {

// The system token's scopes in their fixed order. "link.*", "feed.*" and "commerce.*"
// belong to the social back end, "user.*" to the account back end.
constexpr const char* kDakScopes[] = {
    "link:account.link",         "feed:privacy.read",     "feed:story.submit",        "link:account.lookup",
    "link:token.get",            "user:account.update",   "feed:privacy.update",      "user:account.lookup",
    "feed:news.read",            "user:address.read",     "commerce:native",          "user:tos.update",
    "user:account.read",         "openid",                "user:address.update",      "commerce:container",
    "user:devices.read",         "user:commprefs.read",   "user:commprefs.update",
};
// Pins the list's length, so adding or dropping a scope fails to compile until this number is
// changed too.
static_assert(sizeof(kDakScopes) / sizeof(kDakScopes[0]) == 19);

constexpr const char* kOxaScope = "qor:oxa";

// Appends text to the NUL-terminated buffer, cut to size (never overflowed).
void appendBounded(char* buffer, size_t size, const char* text) {
  size_t used = strnlen(buffer, size);
  // Covers a full buffer and one without a NUL in its size bytes, where strnlen returns size. With
  // size 8 and "abc" inside, room is 4, so appending "defgh" gives "abcdefg" and the NUL lands at
  // index 7.
  if (used + 1 >= size) return;
  size_t room = size - 1 - used;
  size_t n = strnlen(text, room);
  std::memcpy(buffer + used, text, n);
  buffer[used + n] = '\0';
}

struct ContentRestriction {
  int32_t flag;
  size_t count;
  // Owned copy from the manager's heap, or null while count is 0.
  TejQzAgeRestriction* records;
};
ContentRestriction g_contentRestriction;

}  // namespace

extern "C" {

int32_t tejQzManagerIntStartSystemMode() { return 0; }
int32_t tejQzManagerIntIsSystem() { return 1; }

int32_t _tejQzManagerIntSetContentRestriction(int32_t flag, size_t count, const TejQzAgeRestriction* records) {
  _tejQzManagerDefaultFreeImpl(g_contentRestriction.records);
  // Drops the freed pointer at once and keeps the new flag. If the copy fails below, the flag is
  // already changed while the record list is empty.
  g_contentRestriction = {flag, 0, nullptr};
  // An empty list is a valid call that clears the earlier records.
  if (count == 0 || records == nullptr) return 0;
  auto* copy =
      static_cast<TejQzAgeRestriction*>(_tejQzManagerDefaultMallocImpl(count * sizeof(TejQzAgeRestriction)));
  if (copy == nullptr) return TEJ_QZ_MGR_ERROR_NO_MEMORY;
  std::memcpy(copy, records, count * sizeof(TejQzAgeRestriction));
  g_contentRestriction.records = copy;
  g_contentRestriction.count = count;
  return 0;
}

int32_t tejQzManagerUtilConvertQzIdToJid(const TejQzId* qzId, char* buffer, size_t size) {
  if (qzId == nullptr || buffer == nullptr) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  TejQzJid jid = {};
  size_t work = 0;
  // The first pass has no buffer and just measures the work space, and the second pass does the
  // conversion with a buffer of that size.
  int32_t ret = tejQzUtilQzIdToJid(&jid, qzId, nullptr, 0, &work);
  if (ret < 0 || work == 0) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  char* copy = static_cast<char*>(_tejQzManagerDefaultMallocImpl(work));
  if (copy == nullptr) return TEJ_QZ_MGR_ERROR_NO_MEMORY;
  ret = tejQzUtilQzIdToJid(&jid, qzId, copy, work, &work);
  if (ret < 0) {
    _tejQzManagerDefaultFreeImpl(copy);
    return ret;
  }
  size_t textSize = 0;
  ret = tejQzUtilSerializeJid(&jid, nullptr, 0, &textSize);
  if (ret < 0) {
    _tejQzManagerDefaultFreeImpl(copy);
    // A failure to measure the text is reported as NO_MEMORY, whereas a failed conversion above
    // passes on the library's own code.
    return TEJ_QZ_MGR_ERROR_NO_MEMORY;
  }
  // Checked before anything is written, so a buffer that is too small is left untouched.
  if (textSize > size) {
    _tejQzManagerDefaultFreeImpl(copy);
    return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  }
  ret = tejQzUtilSerializeJid(&jid, buffer, textSize, &textSize);
  // The work buffer is held until the last read of jid, and each exit after its allocation frees
  // it.
  _tejQzManagerDefaultFreeImpl(copy);
  return ret < 0 ? TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT : 0;
}

// Mirrors the other direction with the same measure, allocate and parse steps. Negative library
// codes all become INVALID_ARGUMENT.
int32_t tejQzManagerUtilConvertJidToQzId(const char* text, TejQzId* out) {
  if (text == nullptr || out == nullptr) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  TejQzJid jid = {};
  size_t work = 0;
  int32_t ret = tejQzUtilParseJid(&jid, text, nullptr, 0, &work);
  if (ret < 0 || work == 0) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  char* copy = static_cast<char*>(_tejQzManagerDefaultMallocImpl(work));
  if (copy == nullptr) return TEJ_QZ_MGR_ERROR_NO_MEMORY;
  if (tejQzUtilParseJid(&jid, text, copy, work, &work) < 0) {
    _tejQzManagerDefaultFreeImpl(copy);
    return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  }
  ret = tejQzUtilJidToQzId(out, &jid);
  _tejQzManagerDefaultFreeImpl(copy);
  return ret < 0 ? TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT : ret;
}

int32_t tejQzManagerUtilSystemMessage(...) { return 0; }
int32_t tejQzManagerUtilSystemMessageWithUserId(...) { return 0; }

// Returns 0 even when nothing could be written or the list was cut, so a caller can't learn about
// truncation from the result.
int32_t tejQzManagerUtilGetDakScopeList(char* buffer, size_t size) {
  if (buffer == nullptr || size == 0) return 0;
  std::memset(buffer, 0, size);
  for (size_t i = 0; i < sizeof(kDakScopes) / sizeof(kDakScopes[0]); ++i) {
    // The comma goes before each scope but the first, so a complete list has no trailing one. A
    // size of 20 gives "link:account.link,f": 17 characters, the comma, one more character and the
    // NUL.
    if (i != 0) appendBounded(buffer, size, ",");
    appendBounded(buffer, size, kDakScopes[i]);
  }
  return 0;
}

int32_t tejQzManagerUtilGetDakOxaScopeList(char* buffer, size_t size) {
  if (buffer == nullptr || size == 0) return 0;
  std::memset(buffer, 0, size);
  appendBounded(buffer, size, kOxaScope);
  return 0;
}

}  // extern "C"
