// A push request carries one outgoing packet through the push session: it stamps the
// packet with a transaction id, keeps it until the session thread sends it (adding the
// user's access token then when asked to), waits with a timer for the matching
// response and hands one result code to its result handler on the session thread.
#pragma once
#include <cstdint>

#include "qz_push/intrusive_ptr.h"
#include "qz_push/push_packet.h"
#include "qzext/callout.h"
#include "qzext/handle.h"
#include "qzext/thread.h"

extern "C" {
// The result callback of one query request sent through the push service, called once:
// request id, to, from, from in QzId form, communication id (null when none), query
// type, result, error source, return code, data type, the response's body data as JSON
// text (null when none), its length without the NUL and the caller's argument. On an
// error every pointer is null, the query type 0 and the return code -1.
typedef void (*TejQzPushQueryResultCallback)(int32_t requestId, const TejQzPushAddress* to,
                                             const TejQzPushAddress* from, const TejQzPushAddressQzId* fromQzId,
                                             const TejQzCommunicationId* commId, TejQzPushQueryType query,
                                             int32_t result, TejQzPushErrorSource errorSource, int32_t returnCode,
                                             const TejQzPushDataType* dataType, const char* data, uint32_t dataLen,
                                             void* arg);
}

namespace tej::qz::push {

class Request;

// What a request uses of its session: the session's recursive mutex, the list of
// registered requests (one reference each, in start order), the running and finished
// lists threaded through the requests, and the wake-up of the session thread. The
// session derives from it.
class RequestOwner {
 public:
  RequestOwner() = default;
  virtual ~RequestOwner();
  RequestOwner(const RequestOwner&) = delete;
  RequestOwner& operator=(const RequestOwner&) = delete;

  // Creates the recursive mutex "TejQzPushSession".
  int InitRequestOwner();
  // Wakes the session thread.
  virtual void Schedule() = 0;
  Mutex& GetMutex() { return m_mutex; }
  // The oldest running request (null when none); the caller holds the mutex.
  Request* OldestRunning() const { return m_reqlist.runningOldest; }
  Request* NextNewer(const Request* r) const;
  // The request with this id among the registered ones, or null; takes the mutex.
  IntrusivePtr<Request> FindRegistered(int requestId);
  int RegisteredCount();

  struct Node {
    Node* next;
    Node* prev;
    IntrusivePtr<Request> request;
  };
  struct ReqList {
    Node* registeredHead = nullptr;
    Node* registeredTail = nullptr;
    Request* runningOldest = nullptr;
    Request* runningNewest = nullptr;
    Request* finishedOldest = nullptr;
    Request* finishedNewest = nullptr;
  };

 protected:
  Mutex m_mutex;
  ReqList m_reqlist;

  friend class Request;
};

class Request : public RefObject, public Callout::Handler {
 public:
  enum Type {
    TYPE_REQUEST_TRANSACTION = 0,
    TYPE_REQUEST_NO_RESPONSE = 1,
    TYPE_QUERY_REQUEST = 2,
    TYPE_QUERY_RESPONSE = 3,
  };
  enum { STATE_IDLE = 0, STATE_RUNNING = 1, STATE_FINISHED = 2 };
  static constexpr unsigned kTimeoutUsec = 60000000;

  class ResultHandler {
   public:
    virtual void onRequestResult(int requestId, Type type, int result, IntrusivePtr<PushPacket> response,
                                 TejQzPushQueryResultCallback callback, void* arg) = 0;
  };

  Request(Type type, const QzOnlineId& onlineId, bool withToken);
  ~Request() override;

  int Start(const IntrusivePtr<PushPacket>& packet, RequestOwner* session);
  int Start(const IntrusivePtr<PushPacket>& packet, RequestOwner* session, unsigned timeout, ResultHandler* handler);
  int Start(const IntrusivePtr<PushPacket>& packet, RequestOwner* session, unsigned timeout, ResultHandler* handler,
            TejQzPushQueryResultCallback callback, void* arg);
  void Cancel();
  int PrepareRequestPacket(Handle* handle, IntrusivePtr<PushPacket>* out);
  void SetResultReceivedReqTransResponse(const IntrusivePtr<PushPacket>& response);
  void SetResultReceivedQueryResponse(const IntrusivePtr<PushPacket>& response);
  void SetResultError(int code);
  void SetResultErrorImpl(int code);
  void onCallout() override;
  IntrusivePtr<Request> Finished();
  void CallFinishCallback();
  int Register(RequestOwner* session);
  IntrusivePtr<Request> Unregister();
  void SetStateIdle();
  void SetStateRunning();
  void SetStateFinished();
  static int AssignRequestId();

  // 0x82000000 | c for 0 <= c <= 0xBFFFFF, else 0x82FFFFFF.
  static int MapReturnCode(int code);

  Type GetType() const { return m_type; }
  int GetRequestId() const { return m_requestId; }
  const TranId& GetTranId() const { return m_tranId; }
  const QzOnlineId& GetOnlineId() const { return m_onlineId; }
  int GetState() const { return m_state; }
  int GetResult() const { return m_result; }
  int GetMethod() const { return m_method; }
  const IntrusivePtr<PushPacket>& GetResponse() const { return m_response; }

 private:
  int startImpl(const IntrusivePtr<PushPacket>& packet, RequestOwner* session, unsigned timeout);
  void finishWith(int result, const IntrusivePtr<PushPacket>& response);
  void unlink();
  friend class RequestOwner;

  RequestOwner* m_session = nullptr;
  Type m_type;
  QzOnlineId m_onlineId;
  bool m_withToken;
  int32_t m_requestId;
  TranId m_tranId;
  int32_t m_state = STATE_IDLE;
  Request* m_newer = nullptr;
  Request* m_older = nullptr;
  Callout m_timer;
  int32_t m_result;
  ResultHandler* m_handler = nullptr;
  int32_t m_method = -1;
  IntrusivePtr<PushPacket> m_packet;
  IntrusivePtr<PushPacket> m_response;
  TejQzPushQueryResultCallback m_queryCallback = nullptr;
  void* m_queryArg = nullptr;
};

}  // namespace tej::qz::push
