// Fuzz target: one received push message parsed into a packet and handed to the
// dispatcher as a notification, a communication packet, a query request and a query
// response; every receiver reads all it is given.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "../tests/idle_platform.h"
#include "qz_push/ctl.h"
#include "qz_push/dispatcher.h"
#include "qz_push/push_resources.h"

using namespace tej::qz;
using namespace tej::qz::push;

namespace {

// Volatile makes each update an observable side effect, so the optimizer cannot drop the reads
// that feed it. The total may wrap, which is harmless for an unsigned type.
volatile size_t g_sink;

// The bound is the size of the field, so a text that fills its array with no terminator counts as
// max and the read stops there. Null adds 0.
void touch(const char* text, size_t max) { g_sink = g_sink + (text != nullptr ? strnlen(text, max) : 0); }
// Here strlen has no bound: data must end in a NUL, and the scan runs until it finds one. len is
// only added to the sum and does not limit the read.
void touchData(const char* data, uint32_t len) {
  if (data == nullptr) return;
  g_sink = g_sink + strlen(data) + len;
}
void touchAddr(const TejQzPushAddress* a) {
  if (a != nullptr) g_sink = g_sink + a->accountId + strnlen(a->onlineId.data, 16) + a->platform;
}

// Either address may be null, but dataType is dereferenced unchecked, so the caller must supply
// it.
void onNotification(const TejQzPushAddress* to, const TejQzPushAddress* from, const TejQzPushDataType* dataType,
                    const char* data, uint32_t dataLen, void*) {
  touchAddr(to);
  touchAddr(from);
  touch(dataType->text, sizeof dataType->text);
  touchData(data, dataLen);
}

void onCommunication(const TejQzPushAddress* to, const TejQzPushAddress* from, const TejQzCommunicationId* commId,
                     const TejQzPushDataType* dataType, const char* data, uint32_t dataLen, void*) {
  touchAddr(to);
  touchAddr(from);
  touch(commId->data, sizeof commId->data);
  touch(dataType->text, sizeof dataType->text);
  touchData(data, dataLen);
}

// commId is optional here, unlike in onCommunication, while fromQzId and dataType must be
// non-null.
void onQuery(const TejQzPushAddress* to, const TejQzPushAddress* from, const TejQzPushAddressQzId* fromQzId,
             const TejQzCommunicationId* commId, const char* tranId, TejQzPushQueryType query,
             const TejQzPushDataType* dataType, const char* data, uint32_t dataLen, void*) {
  touchAddr(to);
  touchAddr(from);
  g_sink = g_sink + fromQzId->accountId + query;
  if (commId != nullptr) touch(commId->data, sizeof commId->data);
  touch(tranId, 32);
  touch(dataType->text, sizeof dataType->text);
  touchData(data, dataLen);
}

// Not registered in setUp but passed with each response call. Both commId and dataType may be
// null.
void onResult(int32_t, const TejQzPushAddress* to, const TejQzPushAddress* from, const TejQzPushAddressQzId*,
              const TejQzCommunicationId* commId, TejQzPushQueryType, int32_t, TejQzPushErrorSource, int32_t,
              const TejQzPushDataType* dataType, const char* data, uint32_t dataLen, void*) {
  touchAddr(to);
  touchAddr(from);
  if (commId != nullptr) touch(commId->data, sizeof commId->data);
  if (dataType != nullptr) touch(dataType->text, sizeof dataType->text);
  touchData(data, dataLen);
}

Dispatcher* setUp() {
  // Static, so the pointer given to Ctl stays valid after setUp returns.
  static pushtest::IdlePlatform platform;
  if (tejQzPushMemoryInit(TEJ_QZ_PUSH_HEAP_SIZE) < 0) abort();
  SetProtocolConfigForTest(SelectProtocolConfig(""));
  // The || keeps the order: the dispatcher is initialised only once Ctl has succeeded. Aborting
  // stops the run from going on with a half-built service.
  if (Ctl::InitInstance(&platform) < 0 || Dispatcher::InitInstance() < 0) abort();
  Dispatcher* d = Dispatcher::GetInstance();
  int id = 0;
  if (d->RegisterDakNotificationPacketCallback("", TEJ_QZ_PUSH_DATA_TYPE_MATCH_PREFIX, onNotification, nullptr, &id) <
          0 ||
      d->RegisterDakNotificationPacketCallback("qz:service:wakeup:vorrenta", TEJ_QZ_PUSH_DATA_TYPE_MATCH_EXACT,
                                               onNotification, nullptr, &id) < 0 ||
      d->RegisterServiceCommunicationPacketCallback(onCommunication, nullptr, &id) < 0 ||
      d->RegisterServiceQueryRequestPacketCallback(onQuery, nullptr, &id) < 0) {
    abort();
  }
  return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Runs on the first input only; later inputs reuse the same dispatcher and registrations.
  static Dispatcher* const d = setUp();
  if (size > 16383) return 0;  // the connection's receive buffer bounds a message
  IntrusivePtr<PushPacket> p;
  if (PushPacket::Create(&p) < 0) return 0;
  // Both conditions must hold to skip the input: a failed parse that still left a document goes on
  // to the dispatcher. The size check above makes the narrowing cast lossless.
  if (PushPacket::Parse(p.Get(), reinterpret_cast<const char*>(data), static_cast<unsigned>(size)) < 0 &&
      p->GetDoc() == nullptr) {
    return 0;
  }
  // All four handlers get the same packet, whatever kind of message it holds, so each must cope
  // with content meant for another.
  d->onReceiveNotificationPacket(1, p);
  d->onReceiveCommunicationPacket(1, p);
  d->onReceiveQueryRequestPacket(1, p);
  d->onReceiveQueryResponsePacket(1, onResult, nullptr, 0, p);
  return 0;
}
