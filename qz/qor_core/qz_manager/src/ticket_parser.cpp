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
// The parameters in the order the body holds them: version 2.1, versions 3.0 and 4.0, and
// the two version 4.0 adds after the body's parameters.
constexpr Row tlTicketV21[] = {{0, kTagBinary}, {1, kTagU32}, {2, kTagTime},  {3, kTagTime},
                               {4, kTagU64},    {5, kTagText}, {6, kTagBinary}, {7, kTagText},
                               {8, kTagBinary}, {9, kTagU32}, {10, kTagTime}};
constexpr Row itlTicketV30[] = {{0, kTagBinary}, {1, kTagU32},   {2, kTagTime},  {3, kTagTime},
                                {4, kTagU64},    {5, kTagText},  {6, kTagBinary}, {7, kTagText},
                                {8, kTagBinary}, {11, kTagDate}, {9, kTagU32},   {10, kTagTime}};
constexpr Row itlTicketV40[] = {{13, kTagBinary}, {14, kTagBinary}};
// The version 4.0 tags whose atoms carry a 32-bit length.
constexpr uint16_t len32Tags[] = {0x0000, kTagBody, kTagEntitlementList};

uint16_t be16(const uint8_t* p) { return (uint16_t)(p[0] << 8 | p[1]); }
uint32_t be32(const uint8_t* p) { return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3]; }
uint64_t be64(const uint8_t* p) { return (uint64_t)be32(p) << 32 | be32(p + 4); }

bool isValueTag(uint16_t tag) { return tag >= 0x0001 && tag <= 0x0FFF; }
bool isOpaqueKind(uint16_t tag) { return (tag & 0xF010) == 0x3010; }  // list, date, mini ticket

// The reading position the readers share: the ticket, its header (major version, minor
// version), its length and the current offset.
struct tkHandle {
  const uint8_t* ticket;
  uint8_t header[2];
  size_t length;
  size_t offset;
};

int major(const tkHandle& h) { return h.header[0]; }
bool isV40(const tkHandle& h) { return h.header[0] == 4 && h.header[1] == 0; }

int32_t openHandle(const uint8_t* ticket, size_t length, tkHandle& h) {
  if (ticket == nullptr || length < 4) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  h = {ticket, {static_cast<uint8_t>(ticket[0] >> 4), ticket[1]}, length, 4};
  return 0;
}

struct Atom {
  uint16_t tag;
  size_t headerSize;
  size_t valueOffset;
  size_t valueLength;
};

// The header of the atom at h.offset with a 16-bit length (versions 2.1 and 3.0, and the
// other tags of 4.0); false unless it lies inside the ticket. The value is not checked.
bool tkGetTLV(const tkHandle& h, Atom& a) {
  if (h.offset > h.length || h.length - h.offset < 4) return false;
  const uint8_t* p = h.ticket + h.offset;
  a.tag = be16(p);
  a.headerSize = 4;
  a.valueLength = be16(p + 2);
  a.valueOffset = h.offset + 4;
  return true;
}

// The same under the version 4.0 rule: the tags of len32Tags carry a 32-bit length.
bool tkGetTLVV40(const tkHandle& h, Atom& a) {
  if (!tkGetTLV(h, a)) return false;
  bool len32 = false;
  for (uint16_t tag : len32Tags) len32 = len32 || a.tag == tag;
  if (!len32) return true;
  if (h.length - h.offset < 6) return false;
  a.headerSize = 6;
  a.valueLength = be32(h.ticket + h.offset + 2);
  a.valueOffset = h.offset + 6;
  return true;
}

// The atom header under the rule of the ticket's own version.
bool getTLV(const tkHandle& h, Atom& a) { return isV40(h) ? tkGetTLVV40(h, a) : tkGetTLV(h, a); }

bool valueFits(const tkHandle& h, const Atom& a) { return a.valueLength <= h.length - a.valueOffset; }

// The walking rule: from h.offset to the first atom with the wanted tag; value atoms and
// the opaque kinds are stepped over whole, other containers (and tag 0) are entered. With
// enter the offset ends inside the found atom, else at its header.
template <bool (*GetTLV)(const tkHandle&, Atom&)>
int32_t walkTo(tkHandle& h, uint16_t wanted, bool enter) {
  for (;;) {
    Atom a;
    if (!GetTLV(h, a)) return TEJ_QZ_TICKET_ERROR_MALFORMED;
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

int32_t tkSeekTag(tkHandle& h, uint16_t wanted, bool enter) { return walkTo<tkGetTLV>(h, wanted, enter); }
int32_t tkSeekTagV40(tkHandle& h, uint16_t wanted, bool enter) { return walkTo<tkGetTLVV40>(h, wanted, enter); }
int32_t seekTag(tkHandle& h, uint16_t wanted, bool enter) {
  return isV40(h) ? tkSeekTagV40(h, wanted, enter) : tkSeekTag(h, wanted, enter);
}

// Reads the value atom whose header is a (at h.offset) into param (cleared first) and
// moves past it; a 0x3012 atom's raw value goes to block and blockLength instead, when
// given. Returns the atom's tag or an error.
int32_t readValue(tkHandle& h, const Atom& a, TejQzTicketParam* param, uint8_t* block, size_t* blockLength) {
  if (!valueFits(h, a) || a.tag == 0 || (a.tag & 0xF010) == kTagBody) return TEJ_QZ_TICKET_ERROR_MALFORMED;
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
    case kTagMiniTicket:
      if (block != nullptr) std::memcpy(block, v, a.valueLength);
      if (blockLength != nullptr) *blockLength = a.valueLength;
      break;
    default:
      break;
  }
  h.offset = a.valueOffset + a.valueLength;
  return a.tag;
}

// One value atom at the current offset, with a 16-bit length.
int32_t tkReadAtom(tkHandle& h, TejQzTicketParam* param) {
  Atom a;
  if (!tkGetTLV(h, a)) return TEJ_QZ_TICKET_ERROR_MALFORMED;
  return readValue(h, a, param, nullptr, nullptr);
}

// One value atom of a version 4.0 ticket; the mini ticket's raw value into block.
int32_t tkReadAtomV40(tkHandle& h, TejQzTicketParam* param, uint8_t* block = nullptr, size_t* blockLength = nullptr) {
  Atom a;
  if (!tkGetTLVV40(h, a)) return TEJ_QZ_TICKET_ERROR_MALFORMED;
  return readValue(h, a, param, block, blockLength);
}

int32_t readAtom(tkHandle& h, TejQzTicketParam* param) { return isV40(h) ? tkReadAtomV40(h, param) : tkReadAtom(h, param); }

// Reads atoms in the order of rows, each with its row's tag, up to the one of the wanted
// index: 0 there, 1 when the rows ran out (or, with listEnds, the entitlement list came
// in place of a row), or an error.
template <size_t N>
int32_t readRows(tkHandle& h, const Row (&rows)[N], int32_t index, TejQzTicketParam* out, bool listEnds = false) {
  for (const Row& row : rows) {
    if (listEnds) {
      Atom a;
      if (tkGetTLVV40(h, a) && a.tag == kTagEntitlementList) return 1;  // the list ends the body early
    }
    const int32_t tag = readAtom(h, out);
    if (tag < 0) return tag;
    if (tag != row.tag) return TEJ_QZ_TICKET_ERROR_MALFORMED;
    if (row.index == index) return 0;
  }
  return 1;
}

// A parameter of a version 2.1 or 3.0 ticket: the body's atoms in the order of rows, up
// to the wanted index, which is at most last.
template <size_t N>
int32_t bodyParam(tkHandle& h, const Row (&rows)[N], int32_t last, int32_t index, TejQzTicketParam* out) {
  if (index < 0 || index > last) return TEJ_QZ_TICKET_ERROR_PARAM;
  h.offset = 4;
  int32_t ret = tkSeekTag(h, kTagBody, true);
  if (ret == 0) ret = readRows(h, rows, index, out);
  return ret == 1 ? TEJ_QZ_TICKET_ERROR_PARAM : ret;
}

int32_t getTicketParamV21(tkHandle& h, int32_t index, TejQzTicketParam* out) {
  return bodyParam(h, tlTicketV21, 10, index, out);
}

int32_t getTicketParamV30(tkHandle& h, int32_t index, TejQzTicketParam* out) {
  return bodyParam(h, itlTicketV30, 11, index, out);
}

int32_t getTicketParamV40(tkHandle& h, int32_t index, TejQzTicketParam* out) {
  if (index < 0 || index > 14 || index == 12) return TEJ_QZ_TICKET_ERROR_PARAM;
  h.offset = 4;
  int32_t ret = tkSeekTagV40(h, kTagBody, true);
  if (ret == 0) ret = readRows(h, itlTicketV30, index, out, true);
  if (ret != 1) return ret;
  if (index <= 11) return TEJ_QZ_TICKET_ERROR_PARAM;
  if ((ret = tkSeekTagV40(h, kTagBinary, false)) < 0) return ret;
  ret = readRows(h, itlTicketV40, index, out);
  return ret == 1 ? TEJ_QZ_TICKET_ERROR_PARAM : ret;
}

// The parameter reader of each version.
using ParamReader = int32_t (*)(tkHandle&, int32_t, TejQzTicketParam*);
struct ParamVersion {
  uint8_t major;
  uint8_t minor;
  ParamReader reader;
};

// The row of (major, minor) in a version table, or null.
template <typename Row, size_t N>
const Row* findVersion(const Row (&table)[N], const tkHandle& h) {
  for (const Row& row : table)
    if (row.major == h.header[0] && row.minor == h.header[1]) return &row;
  return nullptr;
}

int32_t getParam(tkHandle& h, int32_t index, TejQzTicketParam* out) {
  static constexpr ParamVersion supported_versions[] = {
      {2, 1, getTicketParamV21}, {3, 0, getTicketParamV30}, {4, 0, getTicketParamV40}};
  const ParamVersion* v = findVersion(supported_versions, h);
  return v == nullptr ? TEJ_QZ_TICKET_ERROR_VERSION : v->reader(h, index, out);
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

int32_t openCompactList(tkHandle& h, CompactList& list) {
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
  if (!getTLV(h, a) || !valueFits(h, a)) return TEJ_QZ_TICKET_ERROR_MALFORMED;
  list.begin = a.valueOffset;
  list.end = a.valueOffset + a.valueLength;
  return 0;
}

// Decodes the entry at pos (inside the list) and moves pos past it.
int32_t readCompactEntry(const tkHandle& h, const CompactList& list, size_t& pos, CompactEntry& e) {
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
int32_t nextV21Entitlement(tkHandle& h, TejQzTicketParam& id) {
  for (;;) {
    if (h.offset == h.length) return 0;
    Atom a;
    if (!tkGetTLV(h, a)) return TEJ_QZ_TICKET_ERROR_MALFORMED;
    if (a.tag == kTagEntitlement) {
      h.offset = a.valueOffset;
      int32_t ret = tkReadAtom(h, &id);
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

int32_t expectAtom(tkHandle& h, uint16_t tag, TejQzTicketParam& p) {
  int32_t ret = tkReadAtom(h, &p);
  if (ret < 0) return ret;
  return ret == tag ? 0 : TEJ_QZ_TICKET_ERROR_MALFORMED;
}

// The ids of a version 2.1 ticket's 0x3001 containers, and of a compact list.
int32_t idListV21(tkHandle& h, TejQzEntitlementId* list, size_t capacity) {
  int32_t count = 0;
  TejQzTicketParam p;
  int32_t ret = 0;
  while ((ret = nextV21Entitlement(h, p)) == 1) {
    if (list != nullptr && (size_t)count < capacity) std::memcpy(list[count].data, p.data, sizeof(list[count].data));
    ++count;
  }
  return ret < 0 ? ret : count;
}

int32_t idListCompact(tkHandle& h, TejQzEntitlementId* list, size_t capacity) {
  CompactList cl;
  int32_t ret = openCompactList(h, cl);
  if (ret < 0) return ret;
  int32_t count = 0;
  for (size_t pos = cl.begin; pos < cl.end;) {
    CompactEntry e;
    if ((ret = readCompactEntry(h, cl, pos, e)) < 0) return ret;
    if (list != nullptr && (size_t)count < capacity) list[count] = e.id;
    ++count;
  }
  return count;
}

// The entitlement of a version 2.1 ticket whose id matches over compareLength bytes.
int32_t entitlementV21(tkHandle& h, const char* id, size_t compareLength, TejQzEntitlement* out) {
  if (compareLength > 256) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  TejQzTicketParam p;
  for (;;) {
    int32_t ret = nextV21Entitlement(h, p);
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

// The same in a compact list.
int32_t entitlementCompact(tkHandle& h, const char* id, size_t compareLength, TejQzEntitlement* out) {
  if (compareLength > sizeof(TejQzEntitlementId)) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  CompactList list;
  int32_t ret = openCompactList(h, list);
  if (ret < 0) return ret;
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

struct IdListVersion {
  uint8_t major;
  uint8_t minor;
  int32_t (*reader)(tkHandle&, TejQzEntitlementId*, size_t);
};
struct EntitlementVersion {
  uint8_t major;
  uint8_t minor;
  int32_t (*reader)(tkHandle&, const char*, size_t, TejQzEntitlement*);
};

// The implementations behind the public operations: arguments, the handle, and the
// reader of the ticket's version.
int32_t tejQzTicketParserImplGetParam(const uint8_t* ticket, size_t length, int32_t index, TejQzTicketParam* out) {
  if (out != nullptr) std::memset(out, 0, sizeof(*out));
  tkHandle h;
  int32_t ret = openHandle(ticket, length, h);
  if (ret < 0) return ret;
  if (out == nullptr) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  return getParam(h, index, out);
}

int32_t tejQzTicketParserImplGetEntitlementIdList(const uint8_t* ticket, size_t length, TejQzEntitlementId* list,
                                                  size_t capacity) {
  static constexpr IdListVersion supported_versions[] = {
      {2, 1, idListV21}, {3, 0, idListCompact}, {4, 0, idListCompact}};
  tkHandle h;
  int32_t ret = openHandle(ticket, length, h);
  if (ret < 0) return ret;
  const IdListVersion* v = findVersion(supported_versions, h);
  return v == nullptr ? TEJ_QZ_TICKET_ERROR_VERSION : v->reader(h, list, capacity);
}

// prefix 0: the id including its NUL must match; 1: the id's text is a prefix.
int32_t tejQzTicketParserImplGetEntitlementById(const uint8_t* ticket, size_t length, const char* id, int prefix,
                                                TejQzEntitlement* out) {
  static constexpr EntitlementVersion supported_versions[] = {
      {2, 1, entitlementV21}, {3, 0, entitlementCompact}, {4, 0, entitlementCompact}};
  tkHandle h;
  int32_t ret = openHandle(ticket, length, h);
  if (ret < 0) return ret;
  if (id == nullptr || out == nullptr) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  const EntitlementVersion* v = findVersion(supported_versions, h);
  if (v == nullptr) return TEJ_QZ_TICKET_ERROR_VERSION;
  const size_t textLength = strnlen(id, 256);
  return v->reader(h, id, prefix != 0 ? textLength : textLength + 1, out);
}

// Any version from 4 on; its atoms are read by version 4.0's rules.
int32_t tejQzTicketParserImplGetMiniTicket(const uint8_t* ticket, size_t length, uint8_t* buffer, size_t capacity,
                                           size_t* outLength) {
  tkHandle h;
  int32_t ret = openHandle(ticket, length, h);
  if (ret < 0) return ret;
  if (major(h) < 4) return TEJ_QZ_TICKET_ERROR_VERSION;
  if ((ret = tkSeekTagV40(h, kTagMiniTicket, false)) < 0) return ret;
  Atom a;
  if (!tkGetTLVV40(h, a) || !valueFits(h, a)) return TEJ_QZ_TICKET_ERROR_MALFORMED;
  if (buffer != nullptr && a.valueLength > capacity) return TEJ_QZ_MGR_ERROR_NO_MEMORY;
  TejQzTicketParam scratch;
  size_t n = 0;
  ret = tkReadAtomV40(h, &scratch, buffer, &n);
  if (ret < 0) return ret;
  if (outLength != nullptr) *outLength = n;
  return 0;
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
  return tejQzTicketParserImplGetParam(ticket, length, index, out);
}

int32_t tejQzTicketParserGetIssuedTime(const uint8_t* ticket, size_t length, uint64_t* out) {
  if (out == nullptr) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  TejQzTicketParam p;
  int32_t ret = tejQzTicketParserImplGetParam(ticket, length, TEJ_QZ_TICKET_PARAM_ISSUED_TIME, &p);
  return ret < 0 ? ret : tejQzTicketParserQzTime2TejRtcTick(out, p.u64);
}

int32_t tejQzTicketParserGetExpireTime(const uint8_t* ticket, size_t length, uint64_t* out) {
  if (out == nullptr) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  TejQzTicketParam p;
  int32_t ret = tejQzTicketParserImplGetParam(ticket, length, TEJ_QZ_TICKET_PARAM_EXPIRE_TIME, &p);
  return ret < 0 ? ret : tejQzTicketParserQzTime2TejRtcTick(out, p.u64);
}

int32_t tejQzTicketParserGetOnlineId(const uint8_t* ticket, size_t length, TejQzOnlineId* out) {
  if (out == nullptr) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  TejQzTicketParam p;
  int32_t ret = tejQzTicketParserImplGetParam(ticket, length, TEJ_QZ_TICKET_PARAM_ONLINE_ID, &p);
  if (ret < 0) return ret;
  std::memcpy(out->data, p.data, sizeof(out->data));
  out->term = '\0';
  return 0;
}

int32_t tejQzTicketParserGetEntitlementIdList(const uint8_t* ticket, size_t length, TejQzEntitlementId* list,
                                              size_t capacity) {
  return tejQzTicketParserImplGetEntitlementIdList(ticket, length, list, capacity);
}

int32_t tejQzTicketParserGetEntitlementById(const uint8_t* ticket, size_t length, const char* id,
                                            TejQzEntitlement* out) {
  return tejQzTicketParserImplGetEntitlementById(ticket, length, id, 0, out);
}

int32_t tejQzTicketParserGetEntitlementByIdPrefix(const uint8_t* ticket, size_t length, const char* prefix,
                                                  TejQzEntitlement* out) {
  return tejQzTicketParserImplGetEntitlementById(ticket, length, prefix, 1, out);
}

int32_t tejQzTicketParserGetMiniTicket(const uint8_t* ticket, size_t length, uint8_t* buffer, size_t capacity,
                                       size_t* outLength) {
  return tejQzTicketParserImplGetMiniTicket(ticket, length, buffer, capacity, outLength);
}

}  // extern "C"
