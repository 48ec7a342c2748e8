// HTTP transactions over the HTTP client library: templates, one request and its
// response readable and writable as a stream with every blocking step cancellable
// through a Handle, URI parse and build, and the platform client's error mapping.
#pragma once
#include <cstdint>

#include "http/http.h"
#include "qzext/handle.h"
#include "qzext/http/auth_token.h"
#include "qzext/ids.h"
#include "qzext/json_parser.h"

namespace tej::qz {

class HttpConnectionPool;

class HttpTemplate : public Object {
 public:
  HttpTemplate() = default;
  ~HttpTemplate() override;
  int Init(int contextId, const char* userAgent, int version, bool autoProxy);
  // The HTTP library asks this callback for credentials when a server requires them.
  int SetAuthInfoCallback(TejHttpAuthInfoCallback callback, void* arg);
  int Destroy();
  bool IsInit() const { return m_tmplId != 0; }
  int GetId() const { return m_tmplId; }

 private:
  int32_t m_tmplId = 0;
};

// Aborts one HTTP request when the handle it is bound to is cancelled.
class HttpRequestCancelableScope : public CancelableScope {
 public:
  explicit HttpRequestCancelableScope(int reqId) : m_reqId(reqId) {}
  ~HttpRequestCancelableScope() override = default;

 protected:
  void CancelImpl(int code) override;

 private:
  int32_t m_reqId;
};

class HttpTrans : public StreamReader, public StreamWriter {
 public:
  struct TimeoutParam {
    uint32_t connectTimeout;  // microseconds; 0 leaves the library's value
    uint32_t recvTimeout;
    uint32_t sendTimeout;
  };
  static constexpr unsigned kDrainSize = 32768;

  explicit HttpTrans(TejQzAllocatorEx* allocator) : m_allocator(allocator) {}
  ~HttpTrans() override;
  HttpTrans(const HttpTrans&) = delete;
  HttpTrans& operator=(const HttpTrans&) = delete;

  int Init(const HttpTemplate& tmpl, HttpConnectionPool* pool, int method, const char* scheme, const char* host,
           unsigned short port, const char* path, unsigned long long contentLength);
  int Init(const HttpTemplate& tmpl, int method, const char* scheme, const char* host, unsigned short port,
           const char* path, unsigned long long contentLength);
  int Init(const HttpTemplate& tmpl, HttpConnectionPool* pool, int method, const char* url,
           unsigned long long contentLength);
  int Init(const HttpTemplate& tmpl, int method, const char* url, unsigned long long contentLength);
  bool IsInit() const { return m_reqId != 0; }
  void Destroy();

  int SetRequestHeader(const char* name, const char* value);
  int AddRequestHeader(const char* name, const char* value);
  int SetTimeout(const TimeoutParam* param);
  int SetRequestContentType(const char* type);
  int SetRequestContentLength(unsigned long long length);
  int SendRequest(Handle* handle, const void* body, unsigned size);
  int GetResponseStatusCode(Handle* handle, int* status);
  int GetResponseContentLength(Handle* handle, bool* known, unsigned long long* length);
  int RecvResponse(Handle* handle, void* buf, unsigned size, unsigned* received);
  int SkipResponse(Handle* handle);
  int Read(Handle* handle, void* buf, unsigned size, unsigned* read) override;
  int Write(Handle* handle, const void* buf, unsigned size, unsigned* written) override;

  int GetConnectionId() const { return m_connId; }
  int GetRequestId() const { return m_reqId; }
  unsigned long long GetReceivedBytes() const { return m_received; }

 protected:
  TejQzAllocatorEx* allocator() const { return m_allocator; }

 private:
  template <typename Call>
  int cancellable(Handle* handle, Call call);
  // 0x80559e03 when a request exists already; a template and no connection are asserted.
  int checkFresh(const HttpTemplate& tmpl) const;
  int initRequest(const HttpTemplate& tmpl, HttpConnectionPool* pool, int connResult, int method, const char* target,
                  unsigned long long contentLength, bool withUrl);
  void reportError(int code);
  void releaseConnection();

  TejQzAllocatorEx* m_allocator;
  HttpConnectionPool* m_pool = nullptr;
  int32_t m_connId = 0;
  int32_t m_reqId = 0;
  uint64_t m_received = 0;
};

class HttpUri : public Object {
 public:
  explicit HttpUri(TejQzAllocatorEx* allocator) : m_allocator(allocator) {}
  ~HttpUri() override;
  HttpUri(const HttpUri&) = delete;
  HttpUri& operator=(const HttpUri&) = delete;

  static int Parse(HttpUri* uri, const char* text);
  static int Build(const HttpUri* uri, char* buf, unsigned size, unsigned* required, unsigned options);
  static int Concat(const char* base, const char* path, char* dst, unsigned dstSize, unsigned* required);

  bool m_opaque = false;
  const char* m_scheme = nullptr;
  const char* m_username = nullptr;
  const char* m_password = nullptr;
  const char* m_hostname = nullptr;
  const char* m_path = nullptr;
  const char* m_query = nullptr;
  const char* m_fragment = nullptr;
  uint16_t m_port = 0;

 private:
  void release();
  TejQzAllocatorEx* m_allocator;
  void* m_storage = nullptr;
};

class QzHttpClient : public Object {
 public:
  explicit QzHttpClient(TejQzAllocatorEx* allocator) : m_allocator(allocator) {}
  ~QzHttpClient() override = default;
  int Init(int contextId);
  int Destroy();
  const HttpTemplate& GetTemplate() const { return m_template; }
  TejQzAllocatorEx* GetAllocator() const { return m_allocator; }

 private:
  TejQzAllocatorEx* m_allocator;
  HttpTemplate m_template;
  int32_t m_contextId = 0;
};

class QzAccessToken : public Object {
 public:
  QzAccessToken();
  QzAccessToken(const QzAccessToken& other);
  explicit QzAccessToken(const TejQzAccessToken& token);
  QzAccessToken& operator=(const QzAccessToken& other);
  bool IsEmpty() const;
  void Clear();
  const TejQzAccessToken& Get() const { return m_token; }
  // The user's system access token from the account manager, through one manager request
  // that a cancel of handle aborts: 0, or the manager's (or the cancel's) negative code.
  static int GetAccessToken(Handle* handle, const QzOnlineId& id, QzAccessToken* out);

 private:
  TejQzAccessToken m_token;
};

class QzHttpTrans : public HttpTrans {
 public:
  static constexpr unsigned kErrorBodySize = 4096;
  static constexpr unsigned kAuthorizationSize = 271;

  QzHttpTrans(QzHttpClient& client, const QzOnlineId& id);
  ~QzHttpTrans() override = default;
  // Sets "Authorization" to "Bearer " and the user's access token (fetched through the
  // account manager): 0, 0x80559e0d for a token too long, or the fetch's or the library's code.
  int SetRequestAccessToken(Handle* handle);
  static int BuildAuthorizationHeader(const QzAccessToken& token, char* dst, unsigned size);
  // 0 for a 2xx status; else the code of the server's error body (or of the status).
  int GetResultCode(Handle* handle);

 protected:
  // The client whose template the transaction runs on.
  QzHttpClient& client() const { return *m_client; }

 private:
  QzHttpClient* m_client;
  QzOnlineId m_onlineId;
};

}  // namespace tej::qz
