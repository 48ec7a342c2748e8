// Finding the push server and talking to it: the service base-URL look-up, the
// server-address look-up (both HTTPS GETs with the user's bearer token), and the one
// websocket connection ("qz-pushpacket") over which push packets travel as text
// messages. Every blocking step is bound to the caller's handle.
#pragma once
#include <cstdint>

#include "qz_push/intrusive_ptr.h"
#include "qz_push/push_packet.h"
#include "qzext/handle.h"
#include "qzext/http/http_trans.h"
#include "qzext/ids.h"
#include "qzext/json_parser.h"

namespace tej::qz::push {

// Binds a websocket connection to a handle: a cancel aborts the connection.
class QzWebSocketCancelableScope : public CancelableScope {
 public:
  explicit QzWebSocketCancelableScope(void* connection) : m_connection(connection) {}
  ~QzWebSocketCancelableScope() override = default;

 protected:
  void CancelImpl(int code) override;

 private:
  void* m_connection;
};

class ServiceBaseUrl : public Object {
 public:
  ServiceBaseUrl() = default;
  ~ServiceBaseUrl() override;
  static int GetServiceBaseUrl(Handle* handle, const char* serviceName, const QzOnlineId& onlineId,
                               ServiceBaseUrl* out);
  int SetServiceBaseUrlStr(const char* text);
  void Clear();
  const char* GetStr() const { return m_url; }

 private:
  char* m_url = nullptr;
};

class ServerAddr : public Object {
 public:
  ServerAddr() = default;
  ~ServerAddr() override;
  // retryInterval: seconds (0 when the answer named none; 60 when no answer was read).
  static int GetServerAddr(Handle* handle, const char* baseUrl, const QzOnlineId& onlineId, ServerAddr* out,
                           uint32_t* retryInterval);
  int SetHostName(const char* text);
  void Clear();
  const char* GetStr() const { return m_host; }

 private:
  friend class GetServerAddrTrans;
  // Takes over a push-heap text (the previous one is freed).
  void TakeHostName(char* text);

  char* m_host = nullptr;
};

// The service base-URL look-up: a GET on the push client's template with the user's
// bearer token, and the answer's top-level "url".
class GetServiceBaseUrlTrans : public QzHttpTrans {
 public:
  GetServiceBaseUrlTrans(QzHttpClient& client, const QzOnlineId& onlineId) : QzHttpTrans(client, onlineId) {}
  ~GetServiceBaseUrlTrans() override = default;
  int SendRequest(Handle* handle, const char* serviceName);
  // 0 and the URL in out, or the server's error, a parse error, 0x8055a025 without "url".
  int GetResult(Handle* handle, ServiceBaseUrl* out);

  class Parser : public JsonParser, public JsonParser::EventHandler {
   public:
    Parser();
    ~Parser() override;
    int onObjectValue(unsigned depth, unsigned index, const char* name, JsonParser::ValueType type,
                      const char* value) override;
    // The last top-level "url" (owned), or null.
    const ServiceBaseUrl* GetServiceBaseUrl() const { return m_serviceBaseUrl; }

   private:
    ServiceBaseUrl* m_serviceBaseUrl = nullptr;
  };
};

// The server-address look-up: a GET of the base URL's server-address path on a template of
// its own, with the user's bearer token; the answer's "fqdn", or its "error" with "code"
// and "retryInterval", read through one buffer as it streams.
class GetServerAddrTrans : public Object {
 public:
  static constexpr unsigned kReadBufferSize = 1024;
  static constexpr uint32_t kDefaultRetrySeconds = 60;

  GetServerAddrTrans();
  ~GetServerAddrTrans() override;
  GetServerAddrTrans(const GetServerAddrTrans&) = delete;
  GetServerAddrTrans& operator=(const GetServerAddrTrans&) = delete;

  int SendRequest(Handle* handle, const QzOnlineId& onlineId, const char* baseUrl);
  // retryInterval: the answer's seconds (0 when it named none), 60 when no answer was read.
  int RecvResponse(Handle* handle, ServerAddr* out, uint32_t* retryInterval);
  int SetAccessTokenHeader(Handle* handle, const QzOnlineId& onlineId);
  // The result of a failed look-up from the answer's "error"."code" (-1: none) and status.
  int ConvertJsonErrorCode(int code, int status) const;

  class Parser : public Object, public JsonParser::EventHandler {
   public:
    Parser();
    ~Parser() override;
    int Init();
    int Parse(const char* text, unsigned length) { return m_parser.Parse(text, length); }
    int onObjectValue(unsigned depth, unsigned index, const char* name, JsonParser::ValueType type,
                      const char* value) override;
    int32_t GetErrorCode() const { return m_errorCode; }
    uint32_t GetRetryInterval() const { return m_retryInterval; }
    // Hands over the host name (a push-heap text, or null).
    char* TakeHostName();

   private:
    JsonParser m_parser;
    int32_t m_errorCode = -1;
    uint32_t m_retryInterval = 0;
    char* m_hostName = nullptr;
  };

 private:
  HttpTemplate m_template;
  HttpTrans m_trans;
  Parser* m_parser = nullptr;
  char* m_readBuf = nullptr;
  uint32_t m_version = 0;
};

class Connection : public Object {
 public:
  static constexpr unsigned kRecvBufferSize = 16384;
  static constexpr int kMaxUsers = 20;
  static constexpr unsigned kPingIntervalUsec = 30000000;
  // Every send (a packet, a keep-alive ping, the pong to a server's ping) ends within
  // this time: a server that stops reading fails the connection instead of holding the
  // sending thread for ever.
  static constexpr unsigned kSendTimeoutUsec = 30000000;

  struct BindUserInfo {
    int32_t activeCount;
    int32_t sleepCount;
    TejQzOnlineId active[kMaxUsers];
    TejQzOnlineId sleep[kMaxUsers];
  };

  Connection() = default;
  ~Connection() override;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  int Connect(Handle* handle, const QzOnlineId& onlineId, const char* hostName, BindUserInfo* info);
  int SendPacket(Handle* handle, const IntrusivePtr<PushPacket>& packet);
  int ReceivePacket(Handle* handle, IntrusivePtr<PushPacket>* out);
  int Shutdown(Handle* handle);
  int Disconnect();
  int GetHttpResponseHeader(const char* name, bool* found, const char** value, uint32_t* length);
  int GetRetryIntervalHeader(int* out);
  int GetUserInfoHeader(const char* name, TejQzOnlineId* ids, int count, int* found);
  int AddHttpRequestHeader(const char* name, const char* value);
  bool IsConnected() const { return m_ws != nullptr; }

 private:
  void closeAll();

  void* m_ws = nullptr;
  char* m_recvBuf = nullptr;
  uint32_t m_recvBufSize = 0;
};

// The bearer token goes only to an https URL (or a host) inside the platform domain:
// 0, or 0x8055a040 (and a log line) for anything else.
int CheckTrustedUrl(const char* url);
int CheckTrustedHost(const char* host);

// Splits a user-list header value ("id1, id2,...") into at most count online ids;
// empty items and items over 16 characters are skipped.
int ParseUserList(const char* value, uint32_t length, TejQzOnlineId* ids, int count);

}  // namespace tej::qz::push
