// The push dispatcher: registrations in three lists under one recursive mutex, and the
// delivery of each received packet to the registrations it concerns.
#include "qz_push/dispatcher.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>

#include "qz_push/push_resources.h"
#include "qzext/json_parser.h"

namespace tej::qz::push {

// ---- Registration lists ----

template <typename Info>
CallbackList<Info>::~CallbackList() {
  // The sentinel is made by the first PushBack, so a list that never took a registration holds no
  // heap memory and has nothing to free.
  if (m_sentinel == nullptr) return;
  for (Node* n = m_sentinel->next; n != m_sentinel;) {
    // The link is read before freeNode, because the node's memory belongs to the heap again
    // afterwards. Marked nodes are still linked, so this loop frees them too.
    Node* next = n->next;
    freeNode(n);
    n = next;
  }
  freeNode(m_sentinel);
  m_sentinel = nullptr;
  m_count = 0;
}

template <typename Info>
typename CallbackList<Info>::Node* CallbackList<Info>::newNode() {
  // The allocator hands out raw memory, so the node is built in place with placement new. Memory
  // from here must go back through freeNode, not through delete.
  void* p = m_allocator->malloc(sizeof(Node), m_allocator->user);
  if (p == nullptr) return nullptr;
  return new (p) Node{Info{}, false, nullptr, nullptr};
}

template <typename Info>
void CallbackList<Info>::freeNode(Node* node) {
  // Placement new has no matching delete, so the destructor is called by hand before the block is
  // returned.
  node->~Node();
  m_allocator->free(node, m_allocator->user);
}

template <typename Info>
bool CallbackList<Info>::PushBack(const Info& info) {
  // The list is a ring closed by a sentinel that carries no registration. Walks start at its next
  // and stop on reaching it again, so linking and unlinking need no null checks at either end.
  if (m_sentinel == nullptr) {
    m_sentinel = newNode();
    if (m_sentinel == nullptr) return false;
    m_sentinel->prev = m_sentinel->next = m_sentinel;
  }
  // If this allocation fails after the sentinel was made, the sentinel stays for the next attempt
  // and the list is still a valid empty ring or keeps its former nodes.
  Node* node = newNode();
  if (node == nullptr) return false;
  node->info = info;
  // The new node goes between the old tail and the sentinel, which keeps registration order. In an
  // empty ring the sentinel is its own prev, so the same four assignments cover that case.
  node->prev = m_sentinel->prev;
  node->next = m_sentinel;
  m_sentinel->prev->next = node;
  m_sentinel->prev = node;
  ++m_count;
  return true;
}

template <typename Info>
bool CallbackList<Info>::Remove(int32_t id, bool deferred) {
  if (m_sentinel == nullptr) return false;
  for (Node* n = m_sentinel->next; n != m_sentinel; n = n->next) {
    // A marked node counts as gone, so a second removal of the same id during one delivery finds
    // nothing and returns false.
    if (n->removed || n->info.id != id) continue;
    // The count drops here in both cases, at the moment the registration stops being live. Sweep
    // therefore must not lower it again when it frees the node.
    --m_count;
    if (deferred) {
      // The links stay intact so that a walk standing on this node, or holding it as its last
      // node, can still go on.
      n->removed = true;
    } else {
      n->prev->next = n->next;
      n->next->prev = n->prev;
      freeNode(n);
    }
    return true;
  }
  return false;
}

template <typename Info>
void CallbackList<Info>::Sweep() {
  if (m_sentinel == nullptr) return;
  // Only call this when no walk is running on the list, since it frees nodes a walk might hold.
  // Delivery ensures that by sweeping at depth 0.
  for (Node* n = m_sentinel->next; n != m_sentinel;) {
    Node* next = n->next;
    if (n->removed) {
      n->prev->next = next;
      next->prev = n->prev;
      freeNode(n);
    }
    n = next;
  }
}

template <typename Info>
template <typename Fn>
void CallbackList<Info>::ForEach(Fn fn) {
  // Nodes are neither unlinked nor freed while a walk runs (removal is deferred), so
  // the current node and the last one stay valid across the callbacks.
  if (m_sentinel == nullptr || m_sentinel->next == m_sentinel) return;
  // The end of the walk is fixed before the first callback. With nodes A, B, C, last is C: if A's
  // callback removes B and adds D, the walk calls A, skips B, calls C and stops before D. A nested
  // delivery started after that would reach D.
  Node* last = m_sentinel->prev;
  for (Node* n = m_sentinel->next;; n = n->next) {
    // The mark is tested just before each call, so a registration removed by an earlier callback
    // of the same walk is no longer called.
    if (!n->removed) fn(n->info);
    // The comparison comes after the call and works on a marked node too, so the walk still ends
    // when the last node was removed meanwhile.
    if (n == last) break;
  }
}

// The member definitions are in this source file, so a new record type needs its own line here to
// be usable from other sources. ForEach is a template itself and is not covered by these lines; it
// can be called only where its definition is visible.
template class CallbackList<NotificationDakCbInfo>;
template class CallbackList<CommunicationPacketServiceCbInfo>;
template class CallbackList<QueryRequestPacketServiceCbInfo>;

// ---- Dispatcher ----

namespace {

// One sequence serves all three kinds of registration. Registrations advance it under the mutex,
// but SetIdSequenceForTest stores to it without the lock, so it has to be atomic.
std::atomic<uint32_t> s_idSequence{0};

// The text buffer of one delivery, taken from the push heap and given back at the end.
class TextBuffer {
 public:
  // The allocation may fail, which leaves Get() null; users check it before parsing. Each delivery
  // has its own buffer, so a delivery nested in a callback does not overwrite the text the outer
  // one is still passing out.
  explicit TextBuffer(TejQzAllocator* allocator)
      : m_allocator(allocator),
        m_buf(static_cast<char*>(allocator->malloc(Dispatcher::kTextBufferSize, allocator->user))) {}
  ~TextBuffer() {
    if (m_buf != nullptr) m_allocator->free(m_buf, m_allocator->user);
  }
  TextBuffer(const TextBuffer&) = delete;
  TextBuffer& operator=(const TextBuffer&) = delete;
  char* Get() const { return m_buf; }

 private:
  TejQzAllocator* m_allocator;
  char* m_buf;
};

// The body's data object as JSON text in buf; length counts the NUL, 0 without data.
int buildBodyText(const PushPacket& packet, char* buf, unsigned size, unsigned* length) {
  *length = 0;
  const JsonValue* data = packet.GetBodyData();
  // A packet without data is not an error: length stays 0 and buf is left unwritten. dataOf then
  // turns that 0 into a null pointer, so the unwritten buffer does not reach a callback.
  if (data == nullptr) return 0;
  JsonDocBuilder builder(data);
  return builder.Build(buf, size, length);
}

// The data pointer and length a callback gets for a text of length (NUL counted).
const char* dataOf(const char* buf, unsigned length) { return length == 0 ? nullptr : buf; }
// The builder's length includes the NUL while callbacks get it without: the text {} has length 3
// and is reported as 2. The 0 case is separate because 0 - 1 would wrap to the largest unsigned
// value.
uint32_t dataLenOf(unsigned length) { return length == 0 ? 0 : length - 1; }

bool matches(const NotificationDakCbInfo& info, const char* dataType) {
  size_t len = strlen(info.dataType);
  // Only the registered length is compared, so "ab" under the prefix rule matches "ab" and "abc"
  // but not "a". An empty registered type has length 0 and matches every data type.
  if ((info.mode & TEJ_QZ_PUSH_DATA_TYPE_MATCH_PREFIX) && strncmp(dataType, info.dataType, len) == 0) return true;
  // With both bits set this line is reached only after the prefix test failed, and then the
  // strings cannot be equal either, so the prefix rule alone decides.
  return (info.mode & TEJ_QZ_PUSH_DATA_TYPE_MATCH_EXACT) && strcmp(dataType, info.dataType) == 0;
}

bool isZero(const void* p, size_t size) {
  const auto* b = static_cast<const unsigned char*>(p);
  for (size_t i = 0; i < size; ++i) {
    if (b[i] != 0) return false;
  }
  return true;
}

void logDrop(const char* kind, int code) {
  std::printf("[QzPushDispatcher] %s dropped (code=%x)\n", kind, static_cast<unsigned>(code));
}

// Takes a delivery's text buffer, parses the packet into it and hands the text on; a
// packet for which there is no buffer or that does not parse is dropped with a log line.
template <typename Parse, typename Deliver>
void parseAndDeliver(TejQzAllocator* allocator, const char* kind, Parse parse, Deliver deliver) {
  // The buffer lives until deliver returns, which covers all callbacks. This is why the data
  // pointer they receive is valid only during the call.
  TextBuffer buf(allocator);
  if (buf.Get() == nullptr) {
    logDrop(kind, TEJ_QZ_PUSH_ERROR_NO_MEMORY);
    return;
  }
  unsigned length = 0;
  // Parsing runs without the dispatcher's mutex; the lock is taken later, inside deliver. Only
  // negative results count as errors.
  int ret = parse(buf.Get(), &length);
  if (ret < 0) {
    logDrop(kind, ret);
    return;
  }
  deliver(buf.Get(), length);
}

}  // namespace

// One delivery under the mutex: registrations removed by a callback are only marked,
// and freed when the outermost delivery on this thread ends.
class Dispatcher::Delivery {
 public:
  // The lock is taken in the initialiser list, before the depth is raised, so the depth changes
  // only while the mutex is held. The mutex is recursive, so a callback that delivers again gets
  // through and raises the depth to 2.
  explicit Delivery(Dispatcher* d) : m_d(d), m_lock(d->m_mutex) { ++m_d->m_deliveryDepth; }
  ~Delivery() {
    // This body runs before m_lock is destroyed, so the sweep still holds the mutex. An inner
    // delivery only lowers the depth from 2 to 1 and leaves marked nodes alone, because the outer
    // walk may be standing on one. All three lists are swept, since a callback of one kind may
    // remove registrations of another.
    if (--m_d->m_deliveryDepth == 0) {
      m_d->m_notifications.Sweep();
      m_d->m_communications.Sweep();
      m_d->m_queryRequests.Sweep();
    }
  }
  Delivery(const Delivery&) = delete;
  Delivery& operator=(const Delivery&) = delete;

 private:
  Dispatcher* m_d;
  ScopedLock m_lock;
};

Dispatcher* Dispatcher::s_instance = nullptr;

int Dispatcher::assign_callback_id() {
  uint32_t id = ++s_idSequence;
  // Id 0 is never given out. When the counter passes 0xffffffff it yields 0, and a second step
  // gives 1. Ids above 0x7fffffff come out as negative ints, so callers must not take a negative
  // id for an error.
  if (id == 0) id = ++s_idSequence;
  return static_cast<int>(id);
}

void Dispatcher::SetIdSequenceForTest(uint32_t value) { s_idSequence = value; }

int Dispatcher::InitInstance() {
  // The dispatcher lives on the push heap and registers with the push control: both
  // come from tejQzPushCoreInit.
  if (s_instance != nullptr) return TEJ_QZ_PUSH_ERROR_ALREADY_INITIALIZED;
  if (Ctl::GetInstance() == nullptr) return TEJ_QZ_PUSH_ERROR_NOT_INITIALIZED;
  TejQzAllocator* allocator = tejQzPushMemoryGetAllocator();
  auto* d = new (*allocator) Dispatcher(allocator);
  if (d == nullptr) return TEJ_QZ_PUSH_ERROR_NO_MEMORY;
  // The instance is published before Init and taken back below if Init fails, so a failed call
  // leaves the state as it was and can be repeated.
  s_instance = d;
  int ret = d->Init();
  if (ret < 0) {
    delete d;
    s_instance = nullptr;
    return ret;
  }
  return 0;
}

void Dispatcher::DestroyInstance() {
  Dispatcher* d = s_instance;
  if (d == nullptr) return;
  // Handlers may only leave a stopped control; a control that still names this
  // dispatcher would call into freed memory if it started again.
  Ctl* ctl = Ctl::GetInstance();
  if (ctl != nullptr && !ctl->IsStarted()) ctl->UnregisterHandler(d);
  delete d;
  s_instance = nullptr;
}

Dispatcher::Dispatcher(TejQzAllocator* allocator)
    : m_allocator(allocator), m_notifications(allocator), m_communications(allocator), m_queryRequests(allocator) {}

// The members go in reverse order: the query-request, communication and notification
// lists return their nodes to the push heap, then the mutex is destroyed.
Dispatcher::~Dispatcher() = default;

int Dispatcher::Init() {
  Ctl* ctl = Ctl::GetInstance();
  if (ctl == nullptr) return TEJ_QZ_PUSH_ERROR_NOT_INITIALIZED;
  // Handlers join only a control that has not started.
  if (ctl->IsStarted()) return TEJ_QZ_PUSH_ERROR_STARTED;
  // The mutex must be ready before RegisterHandler, because the handler's slots lock it. It is
  // recursive so that callbacks, which run with it held, can register, unregister or deliver
  // again.
  int ret = m_mutex.Init("TejQzPushDispatcher", 1);
  if (ret < 0) return ret;
  ret = ctl->RegisterHandler(this);
  if (ret < 0) {
    // Undoes the mutex initialisation, so a failed Init leaves neither a registered handler nor an
    // initialised mutex.
    m_mutex.Destroy();
    return ret;
  }
  return 0;
}

// ---- Registrations ----

template <typename Info>
int Dispatcher::Append(CallbackList<Info>& list, const Info& info, int* outId) {
  if (!list.PushBack(info)) return TEJ_QZ_PUSH_ERROR_NO_MEMORY;
  // The id is written only after the node is in the list, so outId is untouched on failure. A null
  // outId is accepted, but the caller then has no id to unregister with.
  if (outId != nullptr) *outId = info.id;
  return 0;
}

template <typename Info>
int Dispatcher::Remove(CallbackList<Info>& list, int id) {
  // A delivery holds this mutex for its whole walk, so a call from another thread waits until the
  // walk is over. Once it returns, the callback is not running and will not be called again. A
  // receiver must therefore not wait for a thread that is unregistering.
  ScopedLock lock(m_mutex);
  // During a delivery (a callback on this thread) the node is only marked.
  return list.Remove(id, m_deliveryDepth > 0) ? 0 : TEJ_QZ_PUSH_ERROR_INVALID_ARGUMENT;
}

int Dispatcher::RegisterDakNotificationPacketCallback(const char* dataType, uint32_t mode,
                                                      TejQzPushNotificationCallback callback, void* arg, int* outId) {
  ScopedLock lock(m_mutex);
  // Checked before an id is taken, so a refused mode does not advance the sequence. Other bits are
  // ignored here and stored with the mode.
  if ((mode & (TEJ_QZ_PUSH_DATA_TYPE_MATCH_PREFIX | TEJ_QZ_PUSH_DATA_TYPE_MATCH_EXACT)) == 0) {
    return TEJ_QZ_PUSH_ERROR_INVALID_ARGUMENT;
  }
  int id = assign_callback_id();
  // The id taken above is used up by a refused data type.
  if (dataType == nullptr) return TEJ_QZ_PUSH_ERROR_INVALID_ARGUMENT;
  // The scan stops after 65 characters, enough to tell a type of the allowed 64 from a longer one
  // without reading further.
  size_t len = strnlen(dataType, TEJ_QZ_PUSH_DATA_TYPE_MAX_LEN + 1);
  if (len > TEJ_QZ_PUSH_DATA_TYPE_MAX_LEN) return TEJ_QZ_PUSH_ERROR_INVALID_ARGUMENT;
  NotificationDakCbInfo info{};
  // The record was zeroed and its array has 65 bytes, so even a type of 64 characters keeps a
  // terminating NUL, which matches() relies on.
  memcpy(info.dataType, dataType, len);
  info.mode = mode;
  // A null callback is accepted and gets an id; deliveries skip it.
  info.callback = callback;
  info.arg = arg;
  info.id = id;
  return Append(m_notifications, info, outId);
}

int Dispatcher::UnregisterDakNotificationPacketCallback(int id) { return Remove(m_notifications, id); }

int Dispatcher::RegisterServiceCommunicationPacketCallback(CommunicationPacketCallback callback, void* arg,
                                                           int* outId) {
  ScopedLock lock(m_mutex);
  // The id is taken under the same lock as the append, so list order and id order agree until the
  // sequence wraps.
  return Append(m_communications, CommunicationPacketServiceCbInfo{callback, arg, assign_callback_id()}, outId);
}

int Dispatcher::UnregisterServiceCommunicationPacketCallback(int id) { return Remove(m_communications, id); }

int Dispatcher::RegisterServiceQueryRequestPacketCallback(QueryRequestPacketCallback callback, void* arg,
                                                          int* outId) {
  ScopedLock lock(m_mutex);
  return Append(m_queryRequests, QueryRequestPacketServiceCbInfo{callback, arg, assign_callback_id()}, outId);
}

int Dispatcher::UnregisterServiceQueryRequestPacketCallback(int id) { return Remove(m_queryRequests, id); }

uint32_t Dispatcher::GetNotificationCallbackNum() {
  ScopedLock lock(m_mutex);
  // Registrations marked during a delivery are already left out, so a callback that unregisters
  // sees the lower number at once.
  return m_notifications.Size();
}

uint32_t Dispatcher::GetCommunicationCallbackNum() {
  ScopedLock lock(m_mutex);
  return m_communications.Size();
}

uint32_t Dispatcher::GetQueryRequestCallbackNum() {
  ScopedLock lock(m_mutex);
  return m_queryRequests.Size();
}

// ---- The push control's listener slots ----

void Dispatcher::onSessionEvent(int, SessionEvents::Event) {}

// The slots take the packet by value, so this reference keeps it alive for the whole delivery, and
// the Receive methods can borrow it by const reference.
void Dispatcher::onReceiveNotificationPacket(int, IntrusivePtr<PushPacket> packet) {
  ReceiveDakNotificationPacket(packet);
}

void Dispatcher::onReceiveCommunicationPacket(int, IntrusivePtr<PushPacket> packet) {
  ReceiveServiceCommunicationPacket(packet);
}

void Dispatcher::onReceiveQueryRequestPacket(int, IntrusivePtr<PushPacket> packet) {
  ReceiveServiceQueryRequestPacket(packet);
}

void Dispatcher::onReceiveQueryResponsePacket(int requestId, TejQzPushQueryResultCallback callback, void* arg,
                                              int result, IntrusivePtr<PushPacket> packet) {
  ReceiveServiceQueryResponsePacket(requestId, callback, arg, result, packet);
}

// ---- Parsers ----

int Dispatcher::ParseNotificationPacket(const PushPacket& packet, TejQzPushAddress* to, TejQzPushAddress* from,
                                        TejQzCommunicationId* commId, TejQzPushDataType* dataType, char* buf,
                                        unsigned size, unsigned* length) {
  int ret = packet.GetToAddr(to);
  if (ret < 0) return ret;
  // A missing sender leaves the record all zero. The delivery step reads account id 0 as no sender
  // and passes null to the receiver.
  memset(from, 0, sizeof *from);
  if (packet.HaveFromAddr() && (ret = packet.GetFromAddr(from)) < 0) return ret;
  // The zero fill is what marks a packet without a communication id: the delivery step tests the
  // whole record with isZero, so no stale byte may remain.
  memset(commId, 0, sizeof *commId);
  if (packet.HaveToCommId() && (ret = packet.GetToCommId(commId)) < 0) return ret;
  if ((ret = packet.GetDataType(dataType)) < 0) return ret;
  return buildBodyText(packet, buf, size, length);
}

int Dispatcher::ParseCommunicationPacket(const PushPacket& packet, TejQzPushAddress* to, TejQzPushAddress* from,
                                         TejQzCommunicationId* commId, TejQzPushDataType* dataType, char* buf,
                                         unsigned size, unsigned* length) {
  int ret = packet.GetToAddr(to);
  if (ret < 0) return ret;
  memset(from, 0, sizeof *from);
  if (packet.HaveFromAddr() && (ret = packet.GetFromAddr(from)) < 0) return ret;
  // The communication id is mandatory here, unlike in a notification, so it is fetched without
  // asking first and its absence fails the packet.
  if ((ret = packet.GetToCommId(commId)) < 0) return ret;
  if ((ret = packet.GetDataType(dataType)) < 0) return ret;
  return buildBodyText(packet, buf, size, length);
}

int Dispatcher::ParseQueryHead(const PushPacket& packet, QueryFields* q) {
  int ret = packet.GetToAddr(&q->to);
  // Each step runs only if the one before succeeded, so ret holds the first error. Both forms of
  // the sender are required.
  if (ret >= 0) ret = packet.GetFromAddr(&q->from);
  if (ret >= 0) ret = packet.GetFromAddrQzId(&q->fromQzId);
  if (ret < 0) return ret;
  memset(&q->commId, 0, sizeof q->commId);
  // The flag, not the content of commId, tells the callers later whether to pass the id or null.
  q->haveCommId = packet.HaveToCommId();
  if (q->haveCommId && (ret = packet.GetToCommId(&q->commId)) < 0) return ret;
  if ((ret = packet.GetQueryType(&q->query)) < 0) return ret;
  return 0;
}

int Dispatcher::ParseQueryRequestPacket(const PushPacket& packet, QueryFields* q, char* buf, unsigned size,
                                        unsigned* length) {
  int ret = ParseQueryHead(packet, q);
  if (ret < 0) return ret;
  // Only requests carry the transaction id out to the receivers; the response parser leaves tranId
  // unset, and the result callback identifies its request by requestId instead.
  if ((ret = packet.GetTranId(&q->tranId)) < 0) return ret;
  if ((ret = packet.GetDataType(&q->dataType)) < 0) return ret;
  return buildBodyText(packet, buf, size, length);
}

int Dispatcher::ParseQueryResponsePacket(const PushPacket& packet, QueryFields* q, char* buf, unsigned size,
                                         unsigned* length) {
  int ret = ParseQueryHead(packet, q);
  if (ret < 0) return ret;
  // The defaults are set before the optional fields are asked for, so a response without them
  // reports no error source and return code -1. A field that is present but unreadable still fails
  // the parse.
  q->errorSource = TEJ_QZ_PUSH_ERROR_SOURCE_NONE;
  if (packet.HaveErrorSource() && (ret = packet.GetErrorSource(&q->errorSource)) < 0) return ret;
  q->returnCode = -1;
  if (packet.HaveReturnCode() && (ret = packet.GetReturnCode(&q->returnCode)) < 0) return ret;
  if ((ret = packet.GetDataType(&q->dataType)) < 0) return ret;
  return buildBodyText(packet, buf, size, length);
}

// ---- Deliveries ----

void Dispatcher::ReceiveDakNotificationPacket(const IntrusivePtr<PushPacket>& packet) {
  if (!packet) return;
  TejQzPushAddress to, from;
  TejQzCommunicationId commId;
  TejQzPushDataType dataType;
  parseAndDeliver(
      m_allocator, "notification",
      [&](char* buf, unsigned* length) {
        return ParseNotificationPacket(*packet, &to, &from, &commId, &dataType, buf, kTextBufferSize, length);
      },
      [&](const char* buf, unsigned length) {
        // A notification addressed to an application's communication id is not the shell's.
        if (!isZero(&commId, sizeof commId)) {
          // The precision limits the output to nine characters, so printing does not depend on a
          // NUL within them.
          std::printf("[QzPushDispatcher] notification for communication id %.9s dropped\n", commId.data);
          return;
        }
        CallDakNotificationPacketCallback(to, from.accountId == 0 ? nullptr : &from, dataType, buf, length);
      });
}

void Dispatcher::CallDakNotificationPacketCallback(const TejQzPushAddress& to, const TejQzPushAddress* from,
                                                   const TejQzPushDataType& dataType, const char* buf,
                                                   unsigned length) {
  Delivery delivery(this);
  // Every matching registration is called, not just the first, and all get the same records and
  // text buffer.
  m_notifications.ForEach([&](const NotificationDakCbInfo& info) {
    if (info.callback == nullptr || !matches(info, dataType.text)) return;
    info.callback(&to, from, &dataType, dataOf(buf, length), dataLenOf(length), info.arg);
  });
}

void Dispatcher::ReceiveServiceCommunicationPacket(const IntrusivePtr<PushPacket>& packet) {
  if (!packet) return;
  TejQzPushAddress to, from;
  TejQzCommunicationId commId;
  TejQzPushDataType dataType;
  parseAndDeliver(
      m_allocator, "communication packet",
      [&](char* buf, unsigned* length) {
        return ParseCommunicationPacket(*packet, &to, &from, &commId, &dataType, buf, kTextBufferSize, length);
      },
      [&](const char* buf, unsigned length) {
        CallServiceCommunicationPacketCallback(to, from, commId, dataType, buf, length);
      });
}

void Dispatcher::CallServiceCommunicationPacketCallback(const TejQzPushAddress& to, const TejQzPushAddress& from,
                                                        const TejQzCommunicationId& commId,
                                                        const TejQzPushDataType& dataType, const char* buf,
                                                        unsigned length) {
  Delivery delivery(this);
  // There is no filter by data type or communication id: each live registration gets every packet
  // and has to choose for itself.
  m_communications.ForEach([&](const CommunicationPacketServiceCbInfo& info) {
    if (info.callback == nullptr) return;
    info.callback(&to, &from, &commId, &dataType, dataOf(buf, length), dataLenOf(length), info.arg);
  });
}

void Dispatcher::ReceiveServiceQueryRequestPacket(const IntrusivePtr<PushPacket>& packet) {
  if (!packet) return;
  // The request parser leaves errorSource and returnCode unset; the request callback below does
  // not read them.
  QueryFields q;
  parseAndDeliver(
      m_allocator, "query request",
      [&](char* buf, unsigned* length) { return ParseQueryRequestPacket(*packet, &q, buf, kTextBufferSize, length); },
      [&](const char* buf, unsigned length) { CallServiceQueryRequestPacketCallback(q, buf, length); });
}

void Dispatcher::CallServiceQueryRequestPacketCallback(const QueryFields& q, const char* buf, unsigned length) {
  Delivery delivery(this);
  m_queryRequests.ForEach([&](const QueryRequestPacketServiceCbInfo& info) {
    if (info.callback == nullptr) return;
    info.callback(&q.to, &q.from, &q.fromQzId, q.haveCommId ? &q.commId : nullptr, q.tranId.GetStr(), q.query,
                  &q.dataType, dataOf(buf, length), dataLenOf(length), info.arg);
  });
}

void Dispatcher::ReceiveServiceQueryResponsePacket(int requestId, TejQzPushQueryResultCallback callback, void* arg,
                                                   int result, const IntrusivePtr<PushPacket>& packet) {
  // A request can finish without a packet, for instance with an error. A result that is not
  // negative would then look like success with null records, so it is replaced by
  // TEJ_QZ_PUSH_ERROR_UNKNOWN.
  if (!packet) {
    CallServiceQueryRequestErrorCallback(requestId, callback, arg, result < 0 ? result : TEJ_QZ_PUSH_ERROR_UNKNOWN);
    return;
  }
  // This does not go through parseAndDeliver, which only logs a failure. Someone waits for the
  // outcome of a query, so lack of memory and parse errors are reported through the callback, and
  // each path makes one call if the callback is not null.
  TextBuffer buf(m_allocator);
  if (buf.Get() == nullptr) {
    CallServiceQueryRequestErrorCallback(requestId, callback, arg, TEJ_QZ_PUSH_ERROR_NO_MEMORY);
    return;
  }
  QueryFields q;
  unsigned length = 0;
  int ret = ParseQueryResponsePacket(*packet, &q, buf.Get(), kTextBufferSize, &length);
  if (ret < 0) {
    CallServiceQueryRequestErrorCallback(requestId, callback, arg, ret);
    return;
  }
  // The given result is passed on unchanged even when it is negative, next to the error source and
  // return code read from the packet.
  CallServiceQueryRequestResultCallback(requestId, callback, arg, result, q, buf.Get(), length);
}

void Dispatcher::CallServiceQueryRequestResultCallback(int requestId, TejQzPushQueryResultCallback callback,
                                                       void* arg, int result, const QueryFields& q, const char* buf,
                                                       unsigned length) {
  // A plain lock is enough, since no list is walked here. Unregistering from inside this callback
  // frees the node at once, unless a delivery is already in progress on this thread, in which case
  // the depth is above 0 and the node is only marked.
  ScopedLock lock(m_mutex);
  if (callback == nullptr) return;
  callback(requestId, &q.to, &q.from, &q.fromQzId, q.haveCommId ? &q.commId : nullptr, q.query, result,
           q.errorSource, q.returnCode, &q.dataType, dataOf(buf, length), dataLenOf(length), arg);
}

void Dispatcher::CallServiceQueryRequestErrorCallback(int requestId, TejQzPushQueryResultCallback callback, void* arg,
                                                      int err) {
  ScopedLock lock(m_mutex);
  if (callback == nullptr) return;
  // Error results carry null for every record and for the data, so a result callback must check
  // its pointers before reading them.
  callback(requestId, nullptr, nullptr, nullptr, nullptr, TEJ_QZ_PUSH_QUERY_TYPE_NONE, err,
           TEJ_QZ_PUSH_ERROR_SOURCE_NONE, -1, nullptr, nullptr, 0, arg);
}

}  // namespace tej::qz::push
