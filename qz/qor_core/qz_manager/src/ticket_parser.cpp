// Ticket reader. A ticket is a 4-byte header (major version in the high nibble of byte
// 0, minor version in byte 1) followed by atoms: tag (u16), length (u16, or u32 for the
// version 4.0 tags 0x0000, 0x3000 and 0x3010) and value, all big-endian. Every read is
// checked against the bytes that remain; nothing is allocated.
#include <cstring>

#include "qz_manager/manager_errors.h"
#include "qz_manager/ticket.h"

namespace {

constexpr uint16_t kTagU32 = 0x0001;
constexpr uint16_t kTagU64 = 0x0002;
constexpr uint16_t kTagText = 0x0004;
constexpr uint16_t kTagTime = 0x0007;
constexpr uint16_t kTagBinary = 0x0008;
constexpr uint16_t kTagBody = 0x3000;
constexpr uint16_t kTagEntitlement = 0x3001;
constexpr uint16_t kTagEntitlementList = 0x3010;
constexpr uint16_t kTagDate = 0x3011;
constexpr uint16_t kTagMiniTicket = 0x3012;

// Microseconds from 0001-01-01 to 1970-01-01.
constexpr uint64_t kTick1970 = 62135596800000000ull;

struct Row {
  int32_t index;
  uint16_t tag;
};
constexpr Row kRowsV21[] = {{0, kTagBinary}, {1, kTagU32}, {2, kTagTime},  {3, kTagTime},
                            {4, kTagU64},    {5, kTagText}, {6, kTagBinary}, {7, kTagText},
                            {8, kTagBinary}, {9, kTagU32}, {10, kTagTime}};
constexpr Row kRowsV30[] = {{0, kTagBinary}, {1, kTagU32},   {2, kTagTime},  {3, kTagTime},
                            {4, kTagU64},    {5, kTagText},  {6, kTagBinary}, {7, kTagText},
                            {8, kTagBinary}, {11, kTagDate}, {9, kTagU32},   {10, kTagTime}};
constexpr Row kRowsV40[] = {{13, kTagBinary}, {14, kTagBinary}};

uint16_t be16(const uint8_t* p) { return (uint16_t)(p[0] << 8 | p[1]); }
uint32_t be32(const uint8_t* p) { return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3]; }
uint64_t be64(const uint8_t* p) { return (uint64_t)be32(p) << 32 | be32(p + 4); }

bool isValueTag(uint16_t tag) { return tag >= 0x0001 && tag <= 0x0FFF; }
bool isOpaqueKind(uint16_t tag) { return (tag & 0xF010) == 0x3010; }  // list, date, mini ticket

enum class Version { kV21, kV30, kV40, kOther };

struct Handle {
  const uint8_t* ticket;
  size_t length;
  size_t offset;
  Version version;
  int major;
};

struct Atom {
  uint16_t tag;
  size_t headerSize;
  size_t valueOffset;
  size_t valueLength;
};

Version versionOf(const uint8_t* t) {
  const int major = t[0] >> 4, minor = t[1];
  if (major == 2 && minor == 1) return Version::kV21;
  if (major == 3 && minor == 0) return Version::kV30;
  if (major == 4 && minor == 0) return Version::kV40;
  return Version::kOther;
}

int32_t openHandle(const uint8_t* ticket, size_t length, Handle& h) {
  if (ticket == nullptr || length < 4) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  h = {ticket, length, 4, versionOf(ticket), ticket[0] >> 4};
  return 0;
}

// Reads the header of the atom at h.offset; fails unless the header lies inside the
// ticket. The value is not checked here.
bool peekHeader(const Handle& h, Atom& a) {
  if (h.offset > h.length || h.length - h.offset < 4) return false;
  const uint8_t* p = h.ticket + h.offset;
  a.tag = be16(p);
  const bool len32 = h.version == Version::kV40 &&
                     (a.tag == 0x0000 || a.tag == kTagBody || a.tag == kTagEntitlementList);
  a.headerSize = len32 ? 6 : 4;
  if (h.length - h.offset < a.headerSize) return false;
  a.valueLength = len32 ? be32(p + 2) : be16(p + 2);
  a.valueOffset = h.offset + a.headerSize;
  return true;
}

bool valueFits(const Handle& h, const Atom& a) { return a.valueLength <= h.length - a.valueOffset; }

// Walks from h.offset to the first atom with the wanted tag: value atoms and the opaque
// kinds are stepped over whole, other containers (and tag 0) are entered. With enter the
// offset ends inside the found atom, else at its header.
int32_t seekTag(Handle& h, uint16_t wanted, bool enter) {
  for (;;) {
    Atom a;
    if (!peekHeader(h, a)) return TEJ_QZ_TICKET_ERROR_MALFORMED;
    if (a.tag == wanted) {
      if (enter) h.offset = a.valueOffset;
      return 0;
    }
    if (isValueTag(a.tag) || isOpaqueKind(a.tag)) {
      if (!valueFits(h, a)) return TEJ_QZ_TICKET_ERROR_MALFORMED;
      h.offset = a.valueOffset + a.valueLength;
    } else {
      h.offset = a.valueOffset;
    }
  }
}

// Reads the value atom at h.offset into param (cleared first) and moves past it.
// Returns the atom's tag or an error.
int32_t readAtom(Handle& h, TejQzTicketParam* param) {
  Atom a;
  if (!peekHeader(h, a) || !valueFits(h, a) || a.tag == 0 || (a.tag & 0xF010) == kTagBody)
    return TEJ_QZ_TICKET_ERROR_MALFORMED;
  const uint8_t* v = h.ticket + a.valueOffset;
  std::memset(param, 0, sizeof(*param));
  switch (a.tag) {
    case kTagU32:
      if (a.valueLength < 4) return TEJ_QZ_TICKET_ERROR_MALFORMED;
      param->u32 = be32(v);
      break;
    case kTagU64:
    case kTagTime:
      if (a.valueLength < 8) return TEJ_QZ_TICKET_ERROR_MALFORMED;
      param->u64 = be64(v);
      break;
    case kTagText:
    case kTagBinary: {
      const size_t n = a.valueLength < 255 ? a.valueLength : 255;
      std::memcpy(param->data, v, n);
      break;
    }
    case kTagDate:
      if (a.valueLength < 4) return TEJ_QZ_TICKET_ERROR_MALFORMED;
      param->date.year = be16(v);
      param->date.month = v[2];
      param->date.day = v[3];
      break;
    default:
      break;
  }
  h.offset = a.valueOffset + a.valueLength;
  return a.tag;
}

// Reads parameter index into out.
int32_t getParam(Handle& h, int32_t index, TejQzTicketParam* out) {
  const Row* rows = kRowsV30;
  size_t count = sizeof(kRowsV30) / sizeof(kRowsV30[0]);
  if (h.version == Version::kV21) {
    if (index < 0 || index > 10) return TEJ_QZ_TICKET_ERROR_PARAM;
    rows = kRowsV21;
    count = sizeof(kRowsV21) / sizeof(kRowsV21[0]);
  } else if (h.version == Version::kV30) {
    if (index < 0 || index > 11) return TEJ_QZ_TICKET_ERROR_PARAM;
  } else if (index < 0 || index > 14 || index == 12) {
    return TEJ_QZ_TICKET_ERROR_PARAM;
  }
  h.offset = 4;
  int32_t ret = seekTag(h, kTagBody, true);
  if (ret < 0) return ret;
  for (size_t i = 0; i < count; ++i) {
    if (h.version == Version::kV40) {
      Atom a;
      if (peekHeader(h, a) && a.tag == kTagEntitlementList) break;  // the list ends the body early
    }
    ret = readAtom(h, out);
    if (ret < 0) return ret;
    if (ret != rows[i].tag) return TEJ_QZ_TICKET_ERROR_MALFORMED;
    if (rows[i].index == index) return 0;
  }
  if (h.version != Version::kV40) return TEJ_QZ_TICKET_ERROR_PARAM;
  if (index <= 11) return TEJ_QZ_TICKET_ERROR_PARAM;
  ret = seekTag(h, kTagBinary, false);
  if (ret < 0) return ret;
  for (const Row& row : kRowsV40) {
    ret = readAtom(h, out);
    if (ret < 0) return ret;
    if (ret != row.tag) return TEJ_QZ_TICKET_ERROR_MALFORMED;
    if (row.index == index) return 0;
  }
  return TEJ_QZ_TICKET_ERROR_PARAM;
}

int32_t openParam(const uint8_t* ticket, size_t length, int32_t index, TejQzTicketParam* out) {
  if (out != nullptr) std::memset(out, 0, sizeof(*out));
  Handle h;
  int32_t ret = openHandle(ticket, length, h);
  if (ret < 0) return ret;
  if (out == nullptr) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  if (h.version == Version::kOther) return TEJ_QZ_TICKET_ERROR_VERSION;
  return getParam(h, index, out);
}

// One compact entitlement entry, decoded.
struct CompactEntry {
  TejQzEntitlementId id;
  uint8_t flags;
  uint64_t time;
  uint64_t secondTime;
  uint32_t counter1;
  uint32_t counter2;
};

// The compact list of a version 3.0/4.0 ticket: the prefix (parameter 8) and the list's
// value bounds.
struct CompactList {
  char prefix[256];
  size_t prefixLength;
  size_t begin;
  size_t end;
};

int32_t openCompactList(Handle& h, CompactList& list) {
  TejQzTicketParam p8;
  std::memset(&p8, 0, sizeof(p8));
  int32_t ret = getParam(h, TEJ_QZ_TICKET_PARAM_ENTITLEMENT_PREFIX, &p8);
  if (ret < 0) return ret;
  std::memcpy(list.prefix, p8.data, sizeof(list.prefix));
  list.prefixLength = strnlen(list.prefix, 255);
  h.offset = 4;
  ret = seekTag(h, kTagEntitlementList, false);
  if (ret < 0) return ret;
  Atom a;
  if (!peekHeader(h, a) || !valueFits(h, a)) return TEJ_QZ_TICKET_ERROR_MALFORMED;
  list.begin = a.valueOffset;
  list.end = a.valueOffset + a.valueLength;
  return 0;
}

// Decodes the entry at pos (inside the list) and moves pos past it.
int32_t readCompactEntry(const Handle& h, const CompactList& list, size_t& pos, CompactEntry& e) {
  std::memset(&e, 0, sizeof(e));
  if (list.end - pos < 1) return TEJ_QZ_TICKET_ERROR_MALFORMED;
  e.flags = h.ticket[pos++];
  const size_t labelLength = (e.flags & 0x1f) == 0 ? 32 : (e.flags & 0x1f);
  const bool second = (e.flags & 0x20) != 0;
  const bool counters = (e.flags >> 6) == 1;
  const size_t need = labelLength + 8 + (second ? 8 : 0) + (counters ? 8 : 0);
  if (list.end - pos < need) return TEJ_QZ_TICKET_ERROR_MALFORMED;
  const uint8_t* label = h.ticket + pos;
  if (labelLength >= 9) {
    std::memcpy(e.id.data, label, labelLength);
  } else {
    if (list.prefixLength + 1 + labelLength + 1 > sizeof(e.id.data)) return TEJ_QZ_TICKET_ERROR_MALFORMED;
    std::memcpy(e.id.data, list.prefix, list.prefixLength);
    e.id.data[list.prefixLength] = '-';
    std::memcpy(e.id.data + list.prefixLength + 1, label, labelLength);
  }
  pos += labelLength;
  e.time = be64(h.ticket + pos);
  pos += 8;
  if (second) {
    e.secondTime = be64(h.ticket + pos);
    pos += 8;
  }
  if (counters) {
    e.counter1 = be32(h.ticket + pos);
    e.counter2 = be32(h.ticket + pos + 4);
    pos += 8;
  }
  return 0;
}

// Version 2.1: steps to the next 0x3001 container and reads its id atom. Returns 1 when
// one was found (offset after the id atom), 0 at the end of the ticket, or an error.
int32_t nextV21Entitlement(Handle& h, TejQzTicketParam& id) {
  for (;;) {
    if (h.offset == h.length) return 0;
    Atom a;
    if (!peekHeader(h, a)) return TEJ_QZ_TICKET_ERROR_MALFORMED;
    if (a.tag == kTagEntitlement) {
      h.offset = a.valueOffset;
      int32_t ret = readAtom(h, &id);
      if (ret < 0) return ret;
      return ret == kTagBinary ? 1 : TEJ_QZ_TICKET_ERROR_MALFORMED;
    }
    if (isValueTag(a.tag) || isOpaqueKind(a.tag)) {
      if (!valueFits(h, a)) return TEJ_QZ_TICKET_ERROR_MALFORMED;
      h.offset = a.valueOffset + a.valueLength;
    } else {
      h.offset = a.valueOffset;
    }
  }
}

int32_t expectAtom(Handle& h, uint16_t tag, TejQzTicketParam& p) {
  int32_t ret = readAtom(h, &p);
  if (ret < 0) return ret;
  return ret == tag ? 0 : TEJ_QZ_TICKET_ERROR_MALFORMED;
}

int32_t getEntitlement(const uint8_t* ticket, size_t length, const char* id, bool prefix, TejQzEntitlement* out) {
  Handle h;
  int32_t ret = openHandle(ticket, length, h);
  if (ret < 0) return ret;
  if (id == nullptr || out == nullptr) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  if (h.version == Version::kOther) return TEJ_QZ_TICKET_ERROR_VERSION;
  const size_t textLength = strnlen(id, 256);
  const size_t compareLength = prefix ? textLength : textLength + 1;
  if (h.version == Version::kV21) {
    if (compareLength > 256) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
    TejQzTicketParam p;
    for (;;) {
      ret = nextV21Entitlement(h, p);
      if (ret < 0) return ret;
      if (ret == 0) return TEJ_QZ_TICKET_ERROR_NOT_FOUND;
      if (std::memcmp(p.data, id, compareLength) != 0) continue;
      TejQzEntitlement e;
      std::memset(&e, 0, sizeof(e));
      std::memcpy(e.id.data, p.data, sizeof(e.id.data));
      if ((ret = expectAtom(h, kTagTime, p)) < 0) return ret;
      e.time = p.u64;
      if ((ret = expectAtom(h, kTagTime, p)) < 0) return ret;
      e.secondTime = p.u64;
      if ((ret = expectAtom(h, kTagU32, p)) < 0) return ret;
      e.type = p.u32;
      if (e.type == 1) {
        if ((ret = expectAtom(h, kTagU32, p)) < 0) return ret;
        e.counter1 = p.u32;
        if ((ret = expectAtom(h, kTagU32, p)) < 0) return ret;
        e.counter2 = p.u32;
      }
      *out = e;
      return 0;
    }
  }
  if (compareLength > sizeof(TejQzEntitlementId)) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  CompactList list;
  if ((ret = openCompactList(h, list)) < 0) return ret;
  for (size_t pos = list.begin; pos < list.end;) {
    CompactEntry e;
    if ((ret = readCompactEntry(h, list, pos, e)) < 0) return ret;
    if (std::memcmp(e.id.data, id, compareLength) != 0) continue;
    std::memset(out, 0, sizeof(*out));
    std::memcpy(out->id.data, id, compareLength);
    out->type = e.flags >> 6;
    out->time = e.time;
    out->secondTime = e.secondTime;
    out->counter1 = e.counter1;
    out->counter2 = e.counter2;
    return 0;
  }
  return TEJ_QZ_TICKET_ERROR_NOT_FOUND;
}

}  // namespace

extern "C" {

int32_t tejQzTicketParserQzTime2TejRtcTick(uint64_t* out, uint64_t time) {
  if (out == nullptr) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  // A time beyond the clock's range would wrap into the past.
  if (time > (UINT64_MAX - kTick1970) / 1000) return TEJ_QZ_TICKET_ERROR_MALFORMED;
  *out = time * 1000 + kTick1970;
  return 0;
}

int32_t tejQzTicketParserGetParam(const uint8_t* ticket, size_t length, int32_t index, TejQzTicketParam* out) {
  return openParam(ticket, length, index, out);
}

int32_t tejQzTicketParserGetIssuedTime(const uint8_t* ticket, size_t length, uint64_t* out) {
  if (out == nullptr) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  TejQzTicketParam p;
  int32_t ret = openParam(ticket, length, TEJ_QZ_TICKET_PARAM_ISSUED_TIME, &p);
  return ret < 0 ? ret : tejQzTicketParserQzTime2TejRtcTick(out, p.u64);
}

int32_t tejQzTicketParserGetExpireTime(const uint8_t* ticket, size_t length, uint64_t* out) {
  if (out == nullptr) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  TejQzTicketParam p;
  int32_t ret = openParam(ticket, length, TEJ_QZ_TICKET_PARAM_EXPIRE_TIME, &p);
  return ret < 0 ? ret : tejQzTicketParserQzTime2TejRtcTick(out, p.u64);
}

int32_t tejQzTicketParserGetOnlineId(const uint8_t* ticket, size_t length, TejQzOnlineId* out) {
  if (out == nullptr) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  TejQzTicketParam p;
  int32_t ret = openParam(ticket, length, TEJ_QZ_TICKET_PARAM_ONLINE_ID, &p);
  if (ret < 0) return ret;
  std::memcpy(out->data, p.data, sizeof(out->data));
  out->term = '\0';
  return 0;
}

int32_t tejQzTicketParserGetEntitlementIdList(const uint8_t* ticket, size_t length, TejQzEntitlementId* list,
                                              size_t capacity) {
  Handle h;
  int32_t ret = openHandle(ticket, length, h);
  if (ret < 0) return ret;
  if (h.version == Version::kOther) return TEJ_QZ_TICKET_ERROR_VERSION;
  int32_t count = 0;
  if (h.version == Version::kV21) {
    TejQzTicketParam p;
    while ((ret = nextV21Entitlement(h, p)) == 1) {
      if (list != nullptr && (size_t)count < capacity) std::memcpy(list[count].data, p.data, sizeof(list[count].data));
      ++count;
    }
    return ret < 0 ? ret : count;
  }
  CompactList cl;
  if ((ret = openCompactList(h, cl)) < 0) return ret;
  for (size_t pos = cl.begin; pos < cl.end;) {
    CompactEntry e;
    if ((ret = readCompactEntry(h, cl, pos, e)) < 0) return ret;
    if (list != nullptr && (size_t)count < capacity) list[count] = e.id;
    ++count;
  }
  return count;
}

int32_t tejQzTicketParserGetEntitlementById(const uint8_t* ticket, size_t length, const char* id,
                                            TejQzEntitlement* out) {
  return getEntitlement(ticket, length, id, false, out);
}

int32_t tejQzTicketParserGetEntitlementByIdPrefix(const uint8_t* ticket, size_t length, const char* prefix,
                                                  TejQzEntitlement* out) {
  return getEntitlement(ticket, length, prefix, true, out);
}

int32_t tejQzTicketParserGetMiniTicket(const uint8_t* ticket, size_t length, uint8_t* buffer, size_t capacity,
                                       size_t* outLength) {
  Handle h;
  int32_t ret = openHandle(ticket, length, h);
  if (ret < 0) return ret;
  if (h.major < 4) return TEJ_QZ_TICKET_ERROR_VERSION;
  // Atom sizes follow version 4.0's rules for every later version too.
  h.version = Version::kV40;
  if ((ret = seekTag(h, kTagMiniTicket, false)) < 0) return ret;
  Atom a;
  if (!peekHeader(h, a) || !valueFits(h, a)) return TEJ_QZ_TICKET_ERROR_MALFORMED;
  if (buffer != nullptr) {
    if (a.valueLength > capacity) return TEJ_QZ_MGR_ERROR_NO_MEMORY;
    std::memcpy(buffer, h.ticket + a.valueOffset, a.valueLength);
  }
  if (outLength != nullptr) *outLength = a.valueLength;
  return 0;
}

}  // extern "C"
