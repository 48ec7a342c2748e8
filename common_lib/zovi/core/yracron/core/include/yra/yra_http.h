// The engine's HTTP layer over the HTTP client library: start-up and shutdown of the
// engine's network pool, TLS context and HTTP context, clients (one template with the
// engine's settings each), transactions (one request and its response), the header
// value extractors and the request-body progress observer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "http/http.h"
#include "kiv/thread/mutex.h"
#include "yra/yra_heap.h"

namespace yra {

class YraBuffer;
class YraCancel;
class YraHttpClient;

class YraHttp {
 public:
  static constexpr const char* kPoolName = "yra_libhttp_net";
  static constexpr int kPoolSize = 16384;
  static constexpr uint32_t kSslPoolSize = 524288;
  static constexpr size_t kHttpPoolSize = 524288;

  static int32_t init(int32_t priority, int32_t policy);
  static int32_t term();
  static int32_t getDefaultPriority();
  static int32_t getDefaultPolicy();
  // Resolves host to an IPv4 address in dotted text.
  static int32_t getIpAddress(const char* host, yrastring& out);

  static int32_t getHttpContextId();
  static int32_t getSslContextId();
  static YraHttpClient* getSharedClient();
};

class YraHttpClient : public YraHeapObj {
 public:
  struct CreateParam {
    CreateParam() = default;
    explicit CreateParam(const char* agentText);
    yrastring agent;
    yrastring userName;
    yrastring password;
    yrastring reserved;
    uint32_t resolveTimeOutUs = 0;
    uint32_t resolveRetry = 0;
    uint32_t connectTimeOutSec = 0;
    uint32_t sendTimeOutSec = 0;
    uint32_t recvTimeOutSec = 0;
    bool flag = true;
    int32_t priority = -1;
    int32_t policy = -1;
  };

  // A client without a template: every request on it fails with the library's code.
  YraHttpClient() = default;
  explicit YraHttpClient(const CreateParam& param);
  virtual ~YraHttpClient();
  YraHttpClient(const YraHttpClient&) = delete;
  YraHttpClient& operator=(const YraHttpClient&) = delete;

  const CreateParam& param() const { return param_; }
  int32_t templateId() const { return templateId_; }

  static int32_t initialize();
  static int32_t finalize();

 private:
  CreateParam param_;
  int32_t templateId_ = -1;
};

// Observer of request-body progress.
class YraHttpProgress {
 public:
  YraHttpProgress() = default;
  virtual ~YraHttpProgress() = default;
  virtual void onProgress(uint32_t size, uint32_t total) = 0;

  void setTotal(uint32_t total) { total_ = total; }
  void setSize(uint32_t size);
  void appnedSize(uint32_t size);
  void notify();
  uint32_t size() const { return size_; }
  uint32_t total() const { return total_; }

 private:
  uint32_t size_ = 0;
  uint32_t total_ = 0;
};

class YraHttpTransaction : public YraHeapObj {
 public:
  explicit YraHttpTransaction(YraHttpClient& client);
  virtual ~YraHttpTransaction();
  YraHttpTransaction(const YraHttpTransaction&) = delete;
  YraHttpTransaction& operator=(const YraHttpTransaction&) = delete;

  int32_t create(const char* url, const char* method, uint64_t contentLength, const YraCancel* cancel);
  int32_t create(const char* url, const char* method, const YraCancel* cancel);
  int32_t destroy();

  int32_t setRequestHeader(const char* name, const char* value);
  int32_t setRequestContentLength(uint64_t length);
  int32_t getResponseHeader(const char* name, yrastring& out);
  int32_t setAutoRedirect(bool enable);
  int32_t getAutoRedirect(bool& enable);
  // The request's low-speed floor (tejHttpSetLowSpeedLimit): its receives failing with
  // the library's time-out once they have waited usec without bringing bytesPerSecond
  // for every second of it.
  int32_t setLowSpeedLimit(uint32_t bytesPerSecond, uint64_t usec);
  int32_t getStatusCode(int32_t& status);
  // 0 and the length when the response states one; kHttpLengthUnknown (out untouched)
  // when the body is chunked or runs to the close of the connection.
  int32_t getContentLength(uint64_t& length);
  int32_t getURL(yrastring& out) const;
  int32_t getFileName(yrastring& out);
  int32_t getRealm(yrastring& out);
  int32_t getMimeType(yrastring& out);
  int32_t sendRequest(const void* data, uint32_t size);
  int32_t receiveResponse(YraBuffer& buffer, uint32_t* count);
  int32_t receiveResponse(void* data, uint32_t size, uint32_t* count);
  int32_t setPriorityAndPolicy(int32_t priority, int32_t policy);
  int32_t dumpRequestHeaders();
  void dumpResponseHeaders();

  int32_t requestId() const { return request_; }
  int32_t connectionId() const { return connection_; }
  int32_t socket() const { return socket_; }
  YraHttpClient& client() const { return client_; }

  // Handed to the HTTP library and to the cancel token.
  static int32_t cbAuth(int32_t request, TejHttpAuthType authType, const char* realm, char* userName, char* password,
                        int32_t entityFlag, uint8_t** entityBody, size_t* entitySize, int32_t* save, void* user);
  static int32_t cbSocketCreationCallback(int32_t id, int32_t socket, void* user);
  // Follows where a redirect takes the request, so credentials stay with their host.
  static int32_t cbRedirect(int32_t request, int32_t status, int32_t* method, const char* location, void* user);
  static void cbCancel(void* transaction);

  // Method id of a method text ("GET" 0 ... "CONNECT" 7; anything else GET).
  static int32_t methodId(const char* method);
  // The transaction-wide recursive lock "TejZoviHttpTransaction".
  static kiv::thread::RMutex& globalLock();

 private:
  int32_t onSocketCreationCallback(int32_t socket);
  int32_t applySocketOptions();
  // The header value (view into the library's copy); false when absent or failed.
  bool headerValue(const char* name, const char** value, size_t* length, int32_t* rc);
  // A cleaned parameter (filename=, realm=) of a response header; empty when absent.
  void headerParameter(const char* name, const char* key, yrastring& out);

  YraHttpClient& client_;
  const YraCancel* cancel_ = nullptr;
  int32_t connection_ = -1;
  int32_t request_ = -1;
  yrastring url_;
  int32_t priority_;
  int32_t policy_;
  int32_t socket_ = -1;
  // Credentials are answered only for this host, and only when the request is https.
  yrastring credentialHost_;
  bool credentialSecure_ = false;
  // Scheme and host the request is at now (changed by redirects).
  yrastring currentHost_;
  bool currentSecure_ = false;
};

// Cleans a name taken from a response header or a URL in place: only what follows the
// last "/", without leading dots and blanks and trailing blanks, with the characters
// file systems refuse replaced by "_".
struct truncator {
  static void doit(yrastring& text);
};

// Extractors of response header values; each reads only within the given length.
namespace httpvalue {

// Fallback name when neither header nor URL gives one.
inline constexpr const char* kDefaultFileName = "download";

// The value of a parameter such as filename= or realm= in a header value: quoted (up
// to the closing quote; none without it) or up to ";" or the end.
void parameter(const char* value, size_t length, const char* key, yrastring& out);
// The media type of a Content-Type value (cut at ";" or a blank); false without "/".
bool mediaType(const char* value, size_t length, yrastring& out);
// The last path segment of a URL, without query and fragment, cleaned; the fixed name
// when nothing is left.
void urlFileName(const char* url, yrastring& out);

struct ContentRange {
  uint64_t first = 0;
  uint64_t last = 0;
  int64_t total = -1;  // -1 for "*"
};
// "bytes first-last/total" (total may be "*"); false for anything else, for last below
// first, and for a total not above last.
bool contentRange(const char* value, size_t length, ContentRange& out);

}  // namespace httpvalue

}  // namespace yra
