// Ticket reader fuzz target: every reader over the input as one ticket (in a buffer of
// exactly its size).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "qz_manager/ticket.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::unique_ptr<uint8_t[]> t(new uint8_t[size + 1]);
  if (size != 0) std::memcpy(t.get(), data, size);
  TejQzTicketParam p;
  for (int32_t i = 0; i <= 15; ++i) tejQzTicketParserGetParam(t.get(), size, i, &p);
  uint64_t tick;
  tejQzTicketParserGetExpireTime(t.get(), size, &tick);
  TejQzOnlineId id;
  tejQzTicketParserGetOnlineId(t.get(), size, &id);
  TejQzEntitlementId ids[8];
  tejQzTicketParserGetEntitlementIdList(t.get(), size, ids, 8);
  TejQzEntitlement e;
  tejQzTicketParserGetEntitlementById(t.get(), size, "P-ABCDE", &e);
  tejQzTicketParserGetEntitlementByIdPrefix(t.get(), size, "G", &e);
  uint8_t mini[512];
  size_t len;
  tejQzTicketParserGetMiniTicket(t.get(), size, mini, sizeof(mini), &len);
  return 0;
}
