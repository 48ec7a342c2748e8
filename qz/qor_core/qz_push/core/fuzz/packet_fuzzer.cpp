// Fuzz target: one received push message parsed into a packet and read through every
// getter and predicate.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "qz_push/push_packet.h"
#include "qz_push/push_resources.h"

using namespace tej::qz;
using namespace tej::qz::push;

// Takes one input through parse, read and rebuild. Results are discarded and each path returns 0,
// so a bad input shows only as a crash, an abort or a sanitizer report.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The static's initialiser runs on the first input only; later inputs reuse the same heap and
  // protocol configuration.
  static bool ready = [] {
    if (tejQzPushMemoryInit(TEJ_QZ_PUSH_HEAP_SIZE) < 0) abort();
    SetProtocolConfigForTest(SelectProtocolConfig(""));
    return true;
  }();
  (void)ready;
  // One byte less than Connection::kRecvBufferSize (16384): 16383 bytes are parsed, 16384 are
  // skipped. The bound also keeps the cast of size to unsigned lossless.
  if (size > 16383) return 0;  // the connection's receive buffer bounds a message
  IntrusivePtr<PushPacket> p;
  if (PushPacket::Create(&p) < 0) return 0;
  // A failed parse ends the run only when it left no document; with one, the getters still run on
  // the rejected packet.
  if (PushPacket::Parse(p.Get(), reinterpret_cast<const char*>(data), static_cast<unsigned>(size)) < 0 &&
      p->GetDoc() == nullptr) {
    return 0;
  }
  int i = 0;
  unsigned u = 0;
  TranId tran;
  QzOnlineId online;
  QzCommId comm;
  TejQzPushAddress addr;
  TejQzPushAddressQzId qz;
  TejQzPushDataType type;
  TejQzPushErrorSource source;
  TejQzPushQueryType query;
  (void)p->GetTranId(&tran);
  (void)p->GetOnlineId(&online);
  (void)p->GetReturnCode(&i);
  (void)p->GetRetryInterval(&u);
  (void)p->GetErrorSource(&source);
  (void)p->GetQueryType(&query);
  (void)p->GetDataType(&type);
  (void)p->IsDataType("qz:service");
  (void)p->StartWithDataType("qz:");
  (void)p->GetToAddr(&addr);
  (void)p->GetFromAddr(&addr);
  (void)p->GetFromAddrQzId(&qz);
  (void)p->GetFromOnlineId(&online);
  (void)p->GetToCommId(&comm);
  (void)p->GetBodyData();
  (void)p->GetPacketType(&i);
  (void)(p->IsControlResponse() + p->IsNotificationPacket() + p->IsCommunicationPacket() +
         p->IsCommunicationResponse() + p->IsQueryRequest() + p->IsQueryResponse());
  // The buffer is exactly the size BuildBufSize reports, so if Build wrote more, a sanitizer could
  // catch the overrun.
  unsigned need = PushPacket::BuildBufSize(p.Get());
  char* buf = static_cast<char*>(malloc(need));
  unsigned len = 0;
  if (buf != nullptr) (void)PushPacket::Build(p.Get(), buf, need, &len);
  free(buf);
  return 0;
}
