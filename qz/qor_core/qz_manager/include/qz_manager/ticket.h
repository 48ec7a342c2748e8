// Reader of the platform's binary tickets (versions 2.1, 3.0 and 4.0), in place: every
// read stays inside the given length, nothing is allocated, no state is kept.
#pragma once
#include <cstddef>
#include <cstdint>

#include "qz_manager/manager_errors.h"
#include "qz_manager/records.h"

extern "C" {

// Parameter indexes read by the system.
enum {
  TEJ_QZ_TICKET_PARAM_ISSUED_TIME = 2,
  TEJ_QZ_TICKET_PARAM_EXPIRE_TIME = 3,
  TEJ_QZ_TICKET_PARAM_ONLINE_ID = 5,
  TEJ_QZ_TICKET_PARAM_ENTITLEMENT_PREFIX = 8,
};

union TejQzTicketParam {
  uint32_t u32;
  uint64_t u64;
  char data[256];  // text or binary, at most 255 bytes then a NUL
  struct {
    uint16_t year;
    uint8_t month;
    uint8_t day;
  } date;
};
static_assert(sizeof(TejQzTicketParam) == 256);

struct TejQzEntitlementId {
  char data[32];
};
static_assert(sizeof(TejQzEntitlementId) == 32);

struct TejQzEntitlement {
  TejQzEntitlementId id;
  uint64_t time;
  uint64_t secondTime;
  uint32_t type;
  uint32_t counter1;
  uint32_t counter2;
  uint8_t padding[4];
};
static_assert(sizeof(TejQzEntitlement) == 64);

int32_t tejQzTicketParserGetParam(const uint8_t* ticket, size_t length, int32_t index, TejQzTicketParam* out);
int32_t tejQzTicketParserGetIssuedTime(const uint8_t* ticket, size_t length, uint64_t* out);
int32_t tejQzTicketParserGetExpireTime(const uint8_t* ticket, size_t length, uint64_t* out);
int32_t tejQzTicketParserGetOnlineId(const uint8_t* ticket, size_t length, TejQzOnlineId* out);
int32_t tejQzTicketParserGetEntitlementIdList(const uint8_t* ticket, size_t length, TejQzEntitlementId* list,
                                              size_t capacity);
int32_t tejQzTicketParserGetEntitlementById(const uint8_t* ticket, size_t length, const char* id,
                                            TejQzEntitlement* out);
int32_t tejQzTicketParserGetEntitlementByIdPrefix(const uint8_t* ticket, size_t length, const char* prefix,
                                                  TejQzEntitlement* out);
// The raw mini ticket: copied into buffer (capacity bytes) when given; its size into
// *outLength when given. A mini ticket larger than the capacity gives 0x80550005.
int32_t tejQzTicketParserGetMiniTicket(const uint8_t* ticket, size_t length, uint8_t* buffer, size_t capacity,
                                       size_t* outLength);
int32_t tejQzTicketParserQzTime2TejRtcTick(uint64_t* out, uint64_t time);

}  // extern "C"
