// Push requests: the life of one outgoing packet in its session, from start to result.
#include "qz_push/request.h"

#include <new>

#include "qz_push/access_token.h"
#include "qz_push/push_resources.h"

#define REQUEST_ASSERT(expr) TEJ_QZ_ASSERT_IN("request.cpp", expr)

namespace tej::qz::push {
namespace {

int32_t s_requestIdSequence = 0;

}  // namespace

// --- RequestOwner ---

RequestOwner::~RequestOwner() {
  // Registered requests hold no pointer back once the session is gone: drop them idle.
  while (m_reqlist.registeredHead != nullptr) {
    // The local reference keeps the request alive while Cancel removes its node; that removal
    // moves registeredHead on, which is what ends the loop.
    IntrusivePtr<Request> r = m_reqlist.registeredHead->request;
    r->Cancel();
  }
  // Goes last, since each Cancel above locks this mutex.
  if (m_mutex.IsInit()) m_mutex.Destroy();
}

// One thread must be able to lock this mutex twice: Session::CheckFinishedRequest and
// ErrorRequestAll hold it while they call Request::Finished, which locks it again.
int RequestOwner::InitRequestOwner() { return m_mutex.Init("TejQzPushSession", 1); }

Request* RequestOwner::NextNewer(const Request* r) const { return r->m_newer; }

// Finds running and finished requests alike. The reference is taken under the lock, so the request
// outlives a later Unregister; null means that no registered request has the id.
IntrusivePtr<Request> RequestOwner::FindRegistered(int requestId) {
  ScopedLock lock(m_mutex);
  for (Node* n = m_reqlist.registeredHead; n != nullptr; n = n->next) {
    if (n->request->GetRequestId() == requestId) return n->request;
  }
  return nullptr;
}

int RequestOwner::RegisteredCount() {
  ScopedLock lock(m_mutex);
  int count = 0;
  for (Node* n = m_reqlist.registeredHead; n != nullptr; n = n->next) ++count;
  return count;
}

// --- Request ---

int Request::AssignRequestId() {
  // Adding 1 treats the call's result as the count before the increment. Id 0 is skipped: a result
  // of 0xFFFFFFFF gives 0, and the second step then gives 1.
  uint32_t v = static_cast<uint32_t>(tejQzAtomicInc32(&s_requestIdSequence)) + 1;
  if (v == 0) v = static_cast<uint32_t>(tejQzAtomicInc32(&s_requestIdSequence)) + 1;
  return static_cast<int>(v);
}

// Folds a server code into the client's error range: 0x201401 becomes the base with those bits
// set, while -1 or 0xC00000 falls outside and gives the unknown code.
int Request::MapReturnCode(int code) {
  if (code >= 0 && code <= 0xBFFFFF) return TEJ_QZ_SERVER_RESULT_BASE | code;
  return TEJ_QZ_SERVER_RESULT_UNKNOWN;
}

Request::Request(Type type, const QzOnlineId& onlineId, bool withToken)
    : m_type(type),
      m_onlineId(onlineId),
      m_withToken(withToken),
      m_requestId(AssignRequestId()),
      m_timer(GetCalloutContext()),
      m_result(TEJ_QZ_PUSH_ERROR_UNKNOWN) {
  TranId::Assign(&m_tranId);
}

Request::~Request() {
  // The running and finished lists hold plain pointers, so a request destroyed in either state
  // would leave a dangling entry.
  REQUEST_ASSERT(m_state == STATE_IDLE);
  m_response = nullptr;
  m_packet = nullptr;
  // Finished leaves the timer alone, so a request answered in time may still have it pending here.
  m_timer.Stop();
}

// The caller holds the session's mutex. A timer that fires at once therefore waits in
// SetResultError until Start has made the request running. On failure the request stays idle and
// unregistered, and keeps no packet.
int Request::startImpl(const IntrusivePtr<PushPacket>& packet, RequestOwner* session, unsigned timeout) {
  m_session = session;
  m_method = packet->Method();
  bool timed = m_type == TYPE_REQUEST_TRANSACTION || m_type == TYPE_QUERY_REQUEST;
  if (timed) {
    // The response is matched to this request by the id written here; the untimed types wait for
    // no response.
    int ret = packet->SetTranId(&m_tranId);
    if (ret < 0) return ret;
  }
  int ret = Register(session);
  if (ret < 0) return ret;
  if (timed) {
    ret = m_timer.Start(timeout, this);
    if (ret < 0) {
      Unregister();
      return ret;
    }
  }
  m_packet = packet;
  return 0;
}

int Request::Start(const IntrusivePtr<PushPacket>& packet, RequestOwner* session) {
  ScopedLock lock(session->m_mutex);
  REQUEST_ASSERT(m_type == TYPE_REQUEST_NO_RESPONSE || m_type == TYPE_QUERY_RESPONSE);
  int ret = startImpl(packet, session, 0);
  if (ret < 0) return ret;
  SetStateRunning();
  return 0;
}

int Request::Start(const IntrusivePtr<PushPacket>& packet, RequestOwner* session, unsigned timeout,
                   ResultHandler* handler) {
  ScopedLock lock(session->m_mutex);
  REQUEST_ASSERT(m_type == TYPE_REQUEST_TRANSACTION);
  int ret = startImpl(packet, session, timeout);
  if (ret < 0) return ret;
  // Stored before the mutex is released, so no result can be delivered without its handler.
  m_handler = handler;
  SetStateRunning();
  return 0;
}

int Request::Start(const IntrusivePtr<PushPacket>& packet, RequestOwner* session, unsigned timeout,
                   ResultHandler* handler, TejQzPushQueryResultCallback callback, void* arg) {
  ScopedLock lock(session->m_mutex);
  REQUEST_ASSERT(m_type == TYPE_QUERY_REQUEST);
  int ret = startImpl(packet, session, timeout);
  if (ret < 0) return ret;
  m_handler = handler;
  m_queryCallback = callback;
  m_queryArg = arg;
  SetStateRunning();
  return 0;
}

void Request::Cancel() {
  RequestOwner* session = m_session;
  if (session == nullptr) {
    m_timer.Stop();
    return;
  }
  IntrusivePtr<Request> self(this);  // the registered node may hold the last reference
  {
    ScopedLock lock(session->m_mutex);
    // Without a handler CallFinishCallback does nothing, so a cancelled request reports no result.
    // Cancelling twice is harmless: an idle request is in no state list, and Unregister then finds
    // no node.
    m_handler = nullptr;
    m_packet = nullptr;
    SetStateIdle();
    Unregister();
  }
  // The timer is stopped outside the session's mutex: a time-out that is firing takes
  // that mutex, and stopping waits for it to end. Once idle, a late time-out changes
  // nothing.
  m_timer.Stop();
}

// Hands the packet out once: after a success or a Cancel m_packet is null and the call fails. The
// token is fetched at this point, just before sending, and a failed fetch leaves m_packet in
// place.
int Request::PrepareRequestPacket(Handle* handle, IntrusivePtr<PushPacket>* out) {
  IntrusivePtr<PushPacket> packet = m_packet;
  if (!packet) return TEJ_QZ_PUSH_ERROR_UNKNOWN;
  if (m_withToken) {
    QzAccessToken token;
    int ret = QzAccessToken::GetToken(handle, m_onlineId.Get(), &token);
    if (ret < 0) return ret;
    ret = packet->SetAuthAccessToken(&token);
    if (ret < 0) return ret;
  }
  *out = packet;
  m_packet = nullptr;
  return 0;
}

// Needs the session's mutex and a running request. The session thread delivers the stored result
// later.
void Request::finishWith(int result, const IntrusivePtr<PushPacket>& response) {
  m_result = result;
  m_response = response;
  SetStateFinished();
}

void Request::SetResultReceivedReqTransResponse(const IntrusivePtr<PushPacket>& response) {
  ScopedLock lock(m_session->m_mutex);
  REQUEST_ASSERT(m_type == TYPE_REQUEST_TRANSACTION);
  // The first result wins: a response that comes after a time-out or an error is dropped.
  if (m_state != STATE_RUNNING) return;
  int code = 0;
  int ret = response->GetReturnCode(&code);
  if (ret < 0) {
    SetResultErrorImpl(ret);
    return;
  }
  int result;
  // Each of the two extra codes counts as success for its own method only: 0x201401 gives 0 for a
  // bind, but a mapped error for an unbind.
  if (code == 0 || (m_method == kMethodBindUser && code == 0x201401) ||
      (m_method == kMethodUnbindUser && code == 0x201403)) {
    result = 0;
  } else {
    result = MapReturnCode(code);
  }
  finishWith(result, response);
}

void Request::SetResultReceivedQueryResponse(const IntrusivePtr<PushPacket>& response) {
  ScopedLock lock(m_session->m_mutex);
  REQUEST_ASSERT(m_type == TYPE_QUERY_REQUEST);
  if (m_state != STATE_RUNNING) return;
  TejQzPushQueryType query = 0;
  int ret = response->GetQueryType(&query);
  if (ret < 0) {
    SetResultErrorImpl(ret);
    return;
  }
  int result;
  if (query == TEJ_QZ_PUSH_QUERY_TYPE_RESULT) {
    result = 0;
  } else if (query == TEJ_QZ_PUSH_QUERY_TYPE_ERROR) {
    TejQzPushErrorSource source = TEJ_QZ_PUSH_ERROR_SOURCE_NONE;
    // Without an error source the value stays NONE and ends as the no-source error below.
    if (response->HaveErrorSource()) response->GetErrorSource(&source);
    if (source == TEJ_QZ_PUSH_ERROR_SOURCE_SERVER) {
      int code = 0;
      ret = response->GetReturnCode(&code);
      if (ret < 0) {
        SetResultErrorImpl(ret);
        return;
      }
      uint32_t version = 0;
      GetProtocolConfigPushConnection(&version, nullptr);
      // On a version 1.0 connection the server's code is replaced by the old-protocol error.
      result = version == kVersion10 ? TEJ_QZ_PUSH_ERROR_OLD_PROTOCOL : MapReturnCode(code);
    } else if (source == TEJ_QZ_PUSH_ERROR_SOURCE_CLIENT) {
      result = TEJ_QZ_PUSH_ERROR_QUERY_CLIENT;
    } else {
      result = TEJ_QZ_PUSH_ERROR_QUERY_NO_SOURCE;
    }
  } else {
    result = TEJ_QZ_PUSH_ERROR_QUERY_VALUE;
  }
  finishWith(result, response);
}

void Request::SetResultError(int code) {
  REQUEST_ASSERT(m_type == TYPE_REQUEST_TRANSACTION || m_type == TYPE_QUERY_REQUEST);
  ScopedLock lock(m_session->m_mutex);
  SetResultErrorImpl(code);
}

// For callers that already hold the mutex, such as Session::ErrorRequestAll; SetResultError is the
// locking form.
void Request::SetResultErrorImpl(int code) {
  REQUEST_ASSERT(m_type == TYPE_REQUEST_TRANSACTION || m_type == TYPE_QUERY_REQUEST);
  if (m_state != STATE_RUNNING) return;
  finishWith(code, nullptr);
}

// The timer only records the result and wakes the session thread, which calls the handler. If a
// response came first, the result stays as it was and the wake-up is merely extra.
void Request::onCallout() {
  SetResultError(TEJ_QZ_PUSH_ERROR_TIMEOUT);
  m_session->Schedule();
}

IntrusivePtr<Request> Request::Finished() {
  ScopedLock lock(m_session->m_mutex);
  bool timed = m_type == TYPE_REQUEST_TRANSACTION || m_type == TYPE_QUERY_REQUEST;
  // Untimed requests never enter the finished state; they are done from running, once sent. The
  // caller that gets a non-null result has taken the request out, so its callback runs at most
  // once.
  if (m_state != (timed ? STATE_FINISHED : STATE_RUNNING)) return nullptr;
  IntrusivePtr<Request> self(this);
  SetStateIdle();
  Unregister();
  return self;
}

void Request::CallFinishCallback() {
  if (m_handler == nullptr) return;
  m_handler->onRequestResult(m_requestId, m_type, m_result, m_response, m_queryCallback, m_queryArg);
}

// Needs the session's mutex. The node's reference keeps a started request alive after the caller
// of Session::BindUser and the like has dropped its own.
int Request::Register(RequestOwner* session) {
  m_session = session;
  auto* node = static_cast<RequestOwner::Node*>(_tejQzPushMallocImpl(sizeof(RequestOwner::Node)));
  if (node == nullptr) return TEJ_QZ_PUSH_ERROR_NO_MEMORY;
  new (node) RequestOwner::Node{nullptr, session->m_reqlist.registeredTail, IntrusivePtr<Request>(this)};
  RequestOwner::ReqList& l = session->m_reqlist;
  if (l.registeredTail != nullptr) {
    l.registeredTail->next = node;
  } else {
    l.registeredHead = node;
  }
  l.registeredTail = node;
  return 0;
}

IntrusivePtr<Request> Request::Unregister() {
  if (m_session == nullptr) return nullptr;
  RequestOwner::ReqList& l = m_session->m_reqlist;
  for (RequestOwner::Node* n = l.registeredHead; n != nullptr; n = n->next) {
    if (n->request.Get() != this) continue;
    (n->prev ? n->prev->next : l.registeredHead) = n->next;
    (n->next ? n->next->prev : l.registeredTail) = n->prev;
    // The reference is moved out before the node is freed. It may be the last one, so a caller
    // that goes on using the request must hold its own.
    IntrusivePtr<Request> r = std::move(n->request);
    n->~Node();
    _tejQzPushFreeImpl(n);
    return r;
  }
  return nullptr;
}

void Request::unlink() {
  // An idle request is in no list and may have no session yet.
  if (m_state == STATE_IDLE) return;
  RequestOwner::ReqList& l = m_session->m_reqlist;
  // The current state picks the list, so unlink has to run before m_state changes. For a sole
  // running request both neighbours are null, and both ends become null.
  Request*& oldest = m_state == STATE_RUNNING ? l.runningOldest : l.finishedOldest;
  Request*& newest = m_state == STATE_RUNNING ? l.runningNewest : l.finishedNewest;
  (m_older ? m_older->m_newer : oldest) = m_newer;
  (m_newer ? m_newer->m_older : newest) = m_older;
  m_older = m_newer = nullptr;
}

void Request::SetStateIdle() {
  unlink();
  m_state = STATE_IDLE;
}

void Request::SetStateRunning() {
  unlink();
  RequestOwner::ReqList& l = m_session->m_reqlist;
  m_older = l.runningNewest;
  m_newer = nullptr;
  (l.runningNewest ? l.runningNewest->m_newer : l.runningOldest) = this;
  l.runningNewest = this;
  m_state = STATE_RUNNING;
}

// Appends at the newest end, so results are delivered in the order in which requests finished, not
// the order in which they started.
void Request::SetStateFinished() {
  unlink();
  RequestOwner::ReqList& l = m_session->m_reqlist;
  m_older = l.finishedNewest;
  m_newer = nullptr;
  (l.finishedNewest ? l.finishedNewest->m_newer : l.finishedOldest) = this;
  l.finishedNewest = this;
  m_state = STATE_FINISHED;
}

}  // namespace tej::qz::push
