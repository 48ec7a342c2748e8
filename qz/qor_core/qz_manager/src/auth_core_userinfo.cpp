// The user-information reply (from the server, or stored text) and sign-on cookie text.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include <algorithm>

#include "auth_core_internal.h"
#include "http/http.h"
#include "qz_manager/manager_errors.h"
#include "qzext/ids.h"
#include "qzext/json_parse.h"

namespace TejQzManager::authcore {

namespace {

// Turns user-information JSON into account, variable and parental-control data, and picks the
// token out of cookie text. A server reply is read in blocks by readJsonBody and a stored text is
// parsed in one call, but both feed parsecbUserInfo, which fills one response structure and notes
// the account members it finds as bits. prepare must run first, since it clears that structure and
// sets the starting error state; userInfoResult runs last and turns the error fields and member
// bits into the return code.
constexpr size_t kReadSize = 512;

// The last field is 1 on the entries with members beneath them: the root, parentalControl and
// error.
const JsonDefElm kRoot[] = {{JSON_DEF_KIND_MEMBER, nullptr, 1}, {0, nullptr, 0}};
const JsonDefElm kMembers[] = {
    {JSON_DEF_KIND_MEMBER, "account_id", 0},   {JSON_DEF_KIND_MEMBER, "domain", 0},
    {JSON_DEF_KIND_MEMBER, "online_id", 0},    {JSON_DEF_KIND_MEMBER, "country_code", 0},
    {JSON_DEF_KIND_MEMBER, "accountId", 0},    {JSON_DEF_KIND_MEMBER, "communityDomain", 0},
    {JSON_DEF_KIND_MEMBER, "onlineId", 0},     {JSON_DEF_KIND_MEMBER, "region", 0},
    {JSON_DEF_KIND_MEMBER, "mAccountId", 0},   {JSON_DEF_KIND_MEMBER, "language", 0},
    {JSON_DEF_KIND_MEMBER, "age", 0},          {JSON_DEF_KIND_MEMBER, "dateOfBirth", 0},
    {JSON_DEF_KIND_MEMBER, "subaccount", 0},   {JSON_DEF_KIND_MEMBER, "parentalControl", 1},
    {JSON_DEF_KIND_MEMBER, "error_code", 0},   {JSON_DEF_KIND_MEMBER, "error_description", 0},
    {JSON_DEF_KIND_MEMBER, "error", 1},        {0, nullptr, 0}};
// Members of parentalControl and error share this table because both objects sit at the same
// depth. The callbacks go by depth and name, not by parent, so a name used in both objects could
// not be told apart.
const JsonDefElm kInner[] = {
    {JSON_DEF_KIND_MEMBER, "chatRestriction", 0}, {JSON_DEF_KIND_MEMBER, "ugcRestriction", 0},
    {JSON_DEF_KIND_MEMBER, "contentRestriction", 0}, {JSON_DEF_KIND_MEMBER, "RestrictChat", 0},
    {JSON_DEF_KIND_MEMBER, "RestrictUGM", 0},     {JSON_DEF_KIND_MEMBER, "RestrictStoreContent", 0},
    {JSON_DEF_KIND_MEMBER, "code", 0},            {JSON_DEF_KIND_MEMBER, "message", 0},
    {JSON_DEF_KIND_MEMBER, "messageKey", 0},      {0, nullptr, 0}};
const JsonDefElm* const kLevels[] = {kRoot, kMembers, kInner};
// The count must match the entries of kLevels, which run from the root inwards.
const JsonDef kUserInfoDef = {kLevels, 3};

// Zeroing first and copying at most size - 1 bytes keeps dst terminated, so size must be at least
// 1. With size 4, maxChars 5 and the text "en-GB", three bytes are copied and dst holds "en-".
void copyText(char* dst, size_t size, const char* text, size_t maxChars) {
  std::memset(dst, 0, size);
  std::memcpy(dst, text, std::min(std::strlen(text), std::min(maxChars, size - 1)));
}

// Returns -1 for text that is not wholly a number, such as "12a", where 'a' is left over. A real
// "-1" gives the same value.
int32_t decimal(const char* text) {
  int32_t v = -1;
  int consumed = 0;
  if (tejQzStrToInt32(text, &v, 10, &consumed) < 0 || text[consumed] != '\0') v = -1;
  return v;
}

// A restriction flag: the literals true and false, or the texts "true" and "yes" in any
// case; any other value (a number among them) is no restriction.
uint8_t restriction(const JsonValueElm* v) {
  if (v->type == JSON_VALUE_TRUE) return 1;
  if (v->type == JSON_VALUE_FALSE) return 0;
  return strcasecmp(v->text, "true") == 0 || strcasecmp(v->text, "yes") == 0 ? 1 : 0;
}

// Takes the first three digit runs as year, month and day: "1990-05-17" gives 1990, 5 and 17. A
// run ends after four digits, only the first 31 characters are looked at, and a missing run leaves
// 0, as the day does for "1990-05".
void dateOfBirth(TejQzDateOfBirth* out, const char* text) {
  uint32_t runs[3] = {0, 0, 0};
  int found = 0;
  const size_t n = strnlen(text, 31);
  for (size_t i = 0; i < n && found < 3;) {
    if (text[i] < '0' || text[i] > '9') {
      ++i;
      continue;
    }
    uint32_t v = 0;
    int digits = 0;
    while (i < n && digits < 4 && text[i] >= '0' && text[i] <= '9') {
      v = v * 10 + (uint32_t)(text[i] - '0');
      ++i;
      ++digits;
    }
    runs[found++] = v;
    ++i;  // the character after a run is skipped
  }
  out->year = (uint16_t)runs[0];
  out->month = (uint8_t)runs[1];
  out->day = (uint8_t)runs[2];
}

// Web API error members: "code", "messageKey" and "message" inside the reply's error
// object, "error_code" and "error_description" at its top; names compared exactly.
int parsecbWebApiError(JsonParseInfo*, int event, unsigned depth, unsigned, const char* name,
                       const JsonValueElm* value, int, void* user) {
  if (event != JSON_EVENT_VALUE || name == nullptr || value == nullptr) return 0;
  auto* e = static_cast<TejQzAuthCoreServerError*>(user);
  const char* text = value->text;
  if (depth == 1) {
    if (std::strcmp(name, "error_code") == 0) {
      e->serverCode = decimal(text);
      e->failed = 1;
    } else if (std::strcmp(name, "error_description") == 0) {
      copyText(e->description, sizeof(e->description), text, 256);
    }
  } else if (depth == 2) {
    if (std::strcmp(name, "code") == 0) {
      e->serverCode = decimal(text);
      e->failed = 1;
      e->hasServerCode = 1;
    } else if (std::strcmp(name, "messageKey") == 0) {
      copyText(e->messageKey, sizeof(e->messageKey), text, 64);
      e->hasServerCode = 1;
    } else if (std::strcmp(name, "message") == 0) {
      copyText(e->description, sizeof(e->description), text, 256);
      e->hasServerCode = 1;
    }
  }
  return 0;
}

int parsecbUserInfo(JsonParseInfo* info, int event, unsigned depth, unsigned index, const char* name,
                    const JsonValueElm* value, int kind, void* user) {
  auto* r = static_cast<TejQzAuthCoreUserInfoResponse*>(user);
  if (event != JSON_EVENT_VALUE || name == nullptr || value == nullptr) return 0;
  const char* text = value->text;
  auto is = [name](const char* key) { return strcasecmp(name, key) == 0; };
  TejQzFixedAccountInfo& f = r->fixed;
  if (depth == 1 && (is("account_id") || is("accountId"))) {
    uint64_t id = 0;
    int consumed = 0;
    if (tejQzStrToUInt64(text, &id, 10, &consumed) >= 0 && text[consumed] == '\0') f.accountId = id;
    // The bit means that the member was present, not that its value was usable: "12x" leaves
    // accountId at 0 and still sets it.
    r->members |= UI_ACCOUNT_ID;
  } else if (depth == 1 && (is("domain") || is("communityDomain"))) {
    if (std::strlen(text) >= 2) std::memcpy(f.qzId.code1, text, 2);
    r->members |= UI_DOMAIN;
  } else if (depth == 1 && (is("country_code") || is("region"))) {
    if (std::strlen(text) >= 2) {
      for (int i = 0; i < 2; ++i) {
        // The cast to unsigned char is needed because tolower is undefined for negative values
        // other than EOF.
        const char c = (char)std::tolower((unsigned char)text[i]);
        f.qzId.code2[i] = c;
        f.countryCode.data[i] = c;
      }
    }
    r->members |= UI_COUNTRY;
  } else if (depth == 1 && (is("online_id") || is("onlineId"))) {
    std::memset(&f.qzId.onlineId, 0, sizeof(f.qzId.onlineId));
    std::memcpy(f.qzId.onlineId.data, text, std::min<size_t>(std::strlen(text), 16));
    f.qzId.marker = 1;
    tejQzSetPlatformType(&f.qzId, TEJ_QZ_PLATFORM_ZUK);
    r->members |= UI_ONLINE_ID;
  } else if (depth == 1 && is("mAccountId")) {
    copyText(f.mAccountId, sizeof(f.mAccountId), text, 64);
    r->members |= UI_M_ACCOUNT_ID;
  } else if (depth == 1 && is("language")) {
    copyText(r->variable.language.code, sizeof(r->variable.language.code), text, 5);
    r->members |= UI_LANGUAGE;
  } else if (depth == 1 && is("age")) {
    // Unreadable text gives -1, which the mask makes 255 and the cast to int8_t turns back into
    // -1.
    r->variable.age = (int8_t)(decimal(text) & 0xff);
    r->members |= UI_AGE;
  } else if (depth == 1 && std::strcmp(name, "dateOfBirth") == 0) {
    dateOfBirth(&f.dateOfBirth, text);
    r->members |= UI_DATE_OF_BIRTH;
  } else if (depth == 1 && is("subaccount")) {
    // Unlike in restriction(), the text "yes" does not count as set here.
    f.subAccount = value->type == JSON_VALUE_TRUE || (value->type != JSON_VALUE_FALSE && strcasecmp(text, "true") == 0);
    r->members |= UI_SUBACCOUNT;
  } else if (depth == 2 && (is("chatRestriction") || is("RestrictChat"))) {
    // The member is marked as read whatever its value, so an unrecognised one counts as no
    // restriction rather than as a missing member.
    r->parental.chatRestriction = restriction(value);
    r->members |= UI_CHAT;
  } else if (depth == 2 && (is("ugcRestriction") || is("RestrictUGM"))) {
    r->parental.ugcRestriction = restriction(value);
    r->members |= UI_UGC;
  } else if (depth == 2 && (is("contentRestriction") || is("RestrictStoreContent"))) {
    r->parental.contentRestriction = restriction(value);
    r->members |= UI_CONTENT;
  } else {
    return parsecbWebApiError(info, event, depth, index, name, value, kind, &r->serverError);
  }
  return 0;
}

void prepare(TejQzAuthCoreUserInfoResponse* r, int32_t status) {
  std::memset(r, 0, sizeof(*r));
  r->serverError.statusCode = status;
  // A status outside 200 to 207 marks the reply as failed before any parsing, so complete members
  // in the body cannot turn it into a success.
  if (!isSuccess(status)) r->serverError.failed = 1;
}

// The result of a user-information reply: the server's error, mapped; else every member
// of the reply (requireAll) or of a stored text must have been read.
int32_t userInfoResult(const TejQzAuthCoreUserInfoResponse* r, bool requireAll) {
  const TejQzAuthCoreServerError& e = r->serverError;
  if (e.failed) {
    if (e.statusCode == 410) return TEJ_QZ_MGR_ERROR_GONE;
    if (e.statusCode == 503) return TEJ_QZ_MGR_ERROR_UNAVAILABLE;
    // -1 is decimal's mark for an unreadable code; the HTTP status is used in its place.
    if (e.hasServerCode && e.serverCode != -1) {
      // A code of 0x10 gives TEJ_QZ_MGR_SERVER_CODE_BASE | 0x10; one above 0xBFFFFF or below -1
      // gives TEJ_QZ_MGR_SERVER_UNKNOWN.
      return e.serverCode >= 0 && e.serverCode <= 0xBFFFFF ? (int32_t)(TEJ_QZ_MGR_SERVER_CODE_BASE | e.serverCode)
                                                           : TEJ_QZ_MGR_SERVER_UNKNOWN;
    }
    return e.statusCode >= 100 && e.statusCode <= 599 ? (int32_t)(TEJ_QZ_MGR_SERVER_STATUS_BASE | e.statusCode)
                                                      : TEJ_QZ_MGR_SERVER_UNKNOWN;
  }
  const uint32_t basic = UI_ACCOUNT_ID | UI_DOMAIN | UI_COUNTRY | UI_ONLINE_ID;
  const uint32_t all = basic | UI_LANGUAGE | UI_AGE | UI_CHAT | UI_UGC | UI_CONTENT;
  const uint32_t needed = requireAll ? all : basic;
  if ((r->members & needed) != needed) return TEJ_QZ_MGR_ERROR_BAD_REPLY;
  // A server reply carrying both the date of birth and the subaccount flag must bring mAccountId
  // too; with just one of them it may be absent.
  if (requireAll && (r->members & (UI_DATE_OF_BIRTH | UI_SUBACCOUNT)) == (UI_DATE_OF_BIRTH | UI_SUBACCOUNT) &&
      (r->members & UI_M_ACCOUNT_ID) == 0)
    return TEJ_QZ_MGR_ERROR_BAD_REPLY;
  return 0;
}

}  // namespace

bool isSuccess(int32_t status) { return status >= 200 && status <= 207; }

// Streams the reply body through the JSON parser in blocks of at most 512 bytes: a known length of
// 1300 is asked for as 512, 512 and 276 when each read is full. With an unknown length it goes on
// until a read returns 0. The abort flags are checked before each read.
int32_t readJsonBody(const Reply& reply, const JsonDef* def, JsonParseCallback cb, void* user) {
  JsonParseInfo info;
  int32_t ret = tejQzJsonParseInit(&info, def, cb, user);
  if (ret < 0) return ret;
  uint64_t remaining = reply.contentLength;
  char buf[kReadSize];
  for (;;) {
    if (!reply.lengthUnknown && remaining == 0) break;
    if (_tejQzAuthCoreRequestCheckAbortAndCanceled(reply.request) < 0) return TEJ_QZ_MGR_ERROR_ABORTED;
    const size_t want = reply.lengthUnknown ? kReadSize : (size_t)std::min<uint64_t>(remaining, kReadSize);
    const int32_t n = tejHttpReadData(reply.httpRequestId, buf, want);
    if (n < 0) return n;
    if (n == 0) break;
    if ((ret = tejQzJsonParse(&info, buf, n)) < 0) return ret;
    if (!reply.lengthUnknown) remaining -= (uint64_t)n;
  }
  // A known length must be read in full: 1000 announced bytes that end after 512 leave 488 and
  // count as a bad reply.
  return !reply.lengthUnknown && remaining != 0 ? TEJ_QZ_MGR_ERROR_BAD_REPLY : 0;
}

// Takes the text between the first '=' and the next ';', so "id=abc; Path=/" gives "abc" and a
// cookie without ';' is refused. The searches are bounded by length, so text needs no terminator.
// With out null only the form is checked.
int32_t parseSsoCookieValue(const char* text, size_t length, TejQzSsoToken* out) {
  const char* eq = static_cast<const char*>(std::memchr(text, '=', length));
  if (eq == nullptr) return TEJ_QZ_MGR_ERROR_BAD_REPLY;
  const char* value = eq + 1;
  const size_t rest = length - (size_t)(value - text);
  const char* semi = static_cast<const char*>(std::memchr(value, ';', rest));
  if (semi == nullptr) return TEJ_QZ_MGR_ERROR_BAD_REPLY;
  if (out != nullptr) {
    std::memset(out->token, 0, sizeof(out->token));
    std::memcpy(out->token, value, std::min<size_t>((size_t)(semi - value), 1024));
  }
  return 0;
}

}  // namespace TejQzManager::authcore

using namespace TejQzManager::authcore;

int32_t tejQzAuthCoreUserInfoParse(const Reply& reply, TejQzAuthCoreUserInfoResponse* response) {
  prepare(response, reply.statusCode);
  // The body is parsed even for a failing status, since it may hold the server's error code. A
  // read or parse failure is returned ahead of that error.
  const int32_t ret = readJsonBody(reply, &kUserInfoDef, parsecbUserInfo, response);
  return ret < 0 ? ret : userInfoResult(response, true);
}

extern "C" {

int32_t tejQzAuthCoreUtilParseJsonUserInfo(const char* json, size_t maxLength, TejQzFixedAccountInfo* fixed,
                                           TejQzVariableAccountInfo* variable, TejQzParentalControlInfo* parental) {
  if (json == nullptr || maxLength == 0) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  TejQzAuthCoreUserInfoResponse r;
  // Stored text has no HTTP status; 200 keeps prepare from marking it as failed.
  prepare(&r, 200);
  JsonParseInfo info;
  if (tejQzJsonParseInit(&info, &kUserInfoDef, parsecbUserInfo, &r) >= 0) {
    // One call over the whole text; the parser's own result is not used.
    tejQzJsonParse(&info, json, (int)std::min<size_t>(strnlen(json, maxLength), 0x7fffffff));
  }
  // If the parser could not be set up, no member bits are set and this reports a bad reply.
  const int32_t ret = userInfoResult(&r, false);
  if (ret < 0) return ret;
  // variable and parental are filled only when fixed is given too.
  if (fixed != nullptr) {
    *fixed = r.fixed;
    if (variable != nullptr) *variable = r.variable;
    if (parental != nullptr) *parental = r.parental;
  }
  return 0;
}

int32_t tejQzAuthCoreUtilParseSsoCookie(const char* cookie, size_t maxLength, TejQzSsoToken* out) {
  if (cookie == nullptr || maxLength == 0 || cookie[0] == '\0') return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  return parseSsoCookieValue(cookie, strnlen(cookie, maxLength), out);
}

}  // extern "C"
