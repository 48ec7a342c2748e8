// The push dispatcher: the push control's one event handler. It turns each packet the
// push session delivers into plain callbacks for whoever registered for it: the service
// shell's notification receivers (chosen by data type), service communication-packet
// and query-request receivers, and the result callback of a query request.
#pragma once
#include <cstdint>

#include "qz_push/ctl.h"
#include "qz_push/push_packet.h"
#include "qz_push/push_service.h"
#include "qzext/thread.h"

namespace tej::qz::push {

// Every communication packet: to, from (zero-filled when the packet has none), the
// addressed communication id, data type, body data text and its length, arg.
typedef void (*CommunicationPacketCallback)(const TejQzPushAddress* to, const TejQzPushAddress* from,
                                            const TejQzCommunicationId* commId, const TejQzPushDataType* dataType,
                                            const char* data, uint32_t dataLen, void* arg);
// Every query request: to, from, from in QzId form, communication id (null when none),
// transaction id text, query type, data type, body data text and its length, arg.
typedef void (*QueryRequestPacketCallback)(const TejQzPushAddress* to, const TejQzPushAddress* from,
                                           const TejQzPushAddressQzId* fromQzId, const TejQzCommunicationId* commId,
                                           const char* tranId, TejQzPushQueryType query,
                                           const TejQzPushDataType* dataType, const char* data, uint32_t dataLen,
                                           void* arg);

struct NotificationDakCbInfo {
  TejQzPushNotificationCallback callback;
  void* arg;
  char dataType[TEJ_QZ_PUSH_DATA_TYPE_MAX_LEN + 1];
  uint32_t mode;
  int32_t id;
};

struct CommunicationPacketServiceCbInfo {
  CommunicationPacketCallback callback;
  void* arg;
  int32_t id;
};

struct QueryRequestPacketServiceCbInfo {
  QueryRequestPacketCallback callback;
  void* arg;
  int32_t id;
};

// A registration list in registration order, its nodes taken from the push heap. A
// node removed while a delivery walks the list is only marked: it is skipped from then
// on and returned to the heap when the outermost delivery has ended.
template <typename Info>
class CallbackList {
 public:
  // The links follow the record: the push heap keeps its own free-list links at the
  // start of a released block and poisons the rest under AddressSanitizer, so a walk
  // that read a released node's links would be caught there.
  struct Node {
    Info info;
    bool removed;
    Node* prev;
    Node* next;
  };

  explicit CallbackList(TejQzAllocator* allocator) : m_allocator(allocator) {}
  ~CallbackList();
  CallbackList(const CallbackList&) = delete;
  CallbackList& operator=(const CallbackList&) = delete;

  // False when the heap has no node.
  bool PushBack(const Info& info);
  // The first live node with the id: unlinked and freed, or only marked when deferred.
  // False when no live node has it.
  bool Remove(int32_t id, bool deferred);
  // Frees every marked node.
  void Sweep();
  // Live registrations.
  uint32_t Size() const { return m_count; }
  // Calls fn(info) for each live node that existed when the walk began, in order;
  // nodes added during the walk are not visited.
  template <typename Fn>
  void ForEach(Fn fn);

 private:
  Node* newNode();
  void freeNode(Node* node);

  TejQzAllocator* m_allocator;
  Node* m_sentinel = nullptr;
  uint32_t m_count = 0;
};

class Dispatcher : public Object, public Ctl::EventHandler {
 public:
  // The text buffer each delivery takes from the push heap for the body data.
  static constexpr unsigned kTextBufferSize = 16384;

  static int InitInstance();
  static void DestroyInstance();
  static Dispatcher* GetInstance() { return s_instance; }

  explicit Dispatcher(TejQzAllocator* allocator);
  ~Dispatcher() override;
  int Init();

  int RegisterDakNotificationPacketCallback(const char* dataType, uint32_t mode,
                                            TejQzPushNotificationCallback callback, void* arg, int* outId);
  int UnregisterDakNotificationPacketCallback(int id);
  int RegisterServiceCommunicationPacketCallback(CommunicationPacketCallback callback, void* arg, int* outId);
  int UnregisterServiceCommunicationPacketCallback(int id);
  int RegisterServiceQueryRequestPacketCallback(QueryRequestPacketCallback callback, void* arg, int* outId);
  int UnregisterServiceQueryRequestPacketCallback(int id);

  // The push control's listener slots; all run on the push session's thread except the
  // query result, which runs on the thread that finishes the request.
  void onSessionEvent(int sessionId, SessionEvents::Event event) override;
  void onReceiveNotificationPacket(int sessionId, IntrusivePtr<PushPacket> packet) override;
  void onReceiveCommunicationPacket(int sessionId, IntrusivePtr<PushPacket> packet) override;
  void onReceiveQueryRequestPacket(int sessionId, IntrusivePtr<PushPacket> packet) override;
  void onReceiveQueryResponsePacket(int requestId, TejQzPushQueryResultCallback callback, void* arg, int result,
                                    IntrusivePtr<PushPacket> packet) override;

  void ReceiveDakNotificationPacket(const IntrusivePtr<PushPacket>& packet);
  void ReceiveServiceCommunicationPacket(const IntrusivePtr<PushPacket>& packet);
  void ReceiveServiceQueryRequestPacket(const IntrusivePtr<PushPacket>& packet);
  void ReceiveServiceQueryResponsePacket(int requestId, TejQzPushQueryResultCallback callback, void* arg, int result,
                                         const IntrusivePtr<PushPacket>& packet);

  // Live registrations of each kind; for tests and diagnostics.
  uint32_t GetNotificationCallbackNum();
  uint32_t GetCommunicationCallbackNum();
  uint32_t GetQueryRequestCallbackNum();
  // Sets the registration-id counter; tests use it to pass the wrap-around.
  static void SetIdSequenceForTest(uint32_t value);

 private:
  class Delivery;

  // What a query request or a query response carries.
  struct QueryFields {
    TejQzPushAddress to;
    TejQzPushAddress from;
    TejQzPushAddressQzId fromQzId;
    TejQzCommunicationId commId;
    bool haveCommId;
    TejQzPushQueryType query;
    TranId tranId;
    TejQzPushErrorSource errorSource;
    int returnCode;
    TejQzPushDataType dataType;
  };

  static int assign_callback_id();
  // Appends a registration (mutex held) and writes its id; 0 or 0x8055a004.
  template <typename Info>
  static int Append(CallbackList<Info>& list, const Info& info, int* outId);
  // Removes the registration with the id; 0 or 0x8055a003.
  template <typename Info>
  int Remove(CallbackList<Info>& list, int id);

  // Each parser fills the records and writes the body data as JSON text into buf
  // (length counts the NUL; 0 without body data); 0 or the first error.
  static int ParseNotificationPacket(const PushPacket& packet, TejQzPushAddress* to, TejQzPushAddress* from,
                                     TejQzCommunicationId* commId, TejQzPushDataType* dataType, char* buf,
                                     unsigned size, unsigned* length);
  static int ParseCommunicationPacket(const PushPacket& packet, TejQzPushAddress* to, TejQzPushAddress* from,
                                      TejQzCommunicationId* commId, TejQzPushDataType* dataType, char* buf,
                                      unsigned size, unsigned* length);
  // What query requests and responses share: to, from in both forms (mandatory), the
  // communication id (optional) and the query type (mandatory).
  static int ParseQueryHead(const PushPacket& packet, QueryFields* q);
  static int ParseQueryRequestPacket(const PushPacket& packet, QueryFields* q, char* buf, unsigned size,
                                     unsigned* length);
  static int ParseQueryResponsePacket(const PushPacket& packet, QueryFields* q, char* buf, unsigned size,
                                      unsigned* length);

  // Each caller runs its callbacks under the mutex.
  void CallDakNotificationPacketCallback(const TejQzPushAddress& to, const TejQzPushAddress* from,
                                         const TejQzPushDataType& dataType, const char* buf, unsigned length);
  void CallServiceCommunicationPacketCallback(const TejQzPushAddress& to, const TejQzPushAddress& from,
                                              const TejQzCommunicationId& commId, const TejQzPushDataType& dataType,
                                              const char* buf, unsigned length);
  void CallServiceQueryRequestPacketCallback(const QueryFields& q, const char* buf, unsigned length);
  void CallServiceQueryRequestResultCallback(int requestId, TejQzPushQueryResultCallback callback, void* arg,
                                             int result, const QueryFields& q, const char* buf, unsigned length);
  void CallServiceQueryRequestErrorCallback(int requestId, TejQzPushQueryResultCallback callback, void* arg,
                                            int err);

  TejQzAllocator* m_allocator;
  Mutex m_mutex;
  CallbackList<NotificationDakCbInfo> m_notifications;
  CallbackList<CommunicationPacketServiceCbInfo> m_communications;
  CallbackList<QueryRequestPacketServiceCbInfo> m_queryRequests;
  // Deliveries in progress on the thread that holds the mutex (callbacks may deliver
  // again); registrations removed meanwhile are freed when it falls back to 0.
  unsigned m_deliveryDepth = 0;

  static Dispatcher* s_instance;
};

}  // namespace tej::qz::push
