// The HTTP transaction every network storage uses for its requests: its own network pool,
// TLS context and HTTP context; one request at a time with a method, a header map and a
// content length; the body pushed in pieces; status, raw headers and body collected.
// Each request's template, connection and request are deleted when the next request
// starts or the transaction ends, so one transaction serves any number of requests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>

#include "storage/abstract_storage.h"

namespace AbstractStorage {

using HeaderMap = std::map<String, String>;

// The largest reply body a request takes in. The services answer with small JSON
// documents; the bodies live on the component's own heap.
inline constexpr size_t kMaxReplyBody = 0x10000;
// How much of a reply body a log line shows.
inline constexpr size_t kLoggedReplyBytes = 512;

// The length of a reply body's text that a log line prints ("%.*s").
int LoggedLength(const String& body);

class HttpTransaction {
 public:
  HttpTransaction() = default;
  ~HttpTransaction() = default;  // does not call Term
  HttpTransaction(const HttpTransaction&) = delete;
  HttpTransaction& operator=(const HttpTransaction&) = delete;

  // 0, -1 when already initialised, or the negative result of the failing step.
  int32_t Init();
  // 0 when not initialised, else the network library's term result after every step.
  int32_t Term();
  int32_t SendHttpRequest(const String& url, int32_t method, const HeaderMap& headers, uint64_t contentLength);
  int32_t SendData(const void* data, uint64_t size);
  // The body is kept byte for byte, NUL bytes included. A body longer than
  // kMaxReplyBody, or one the component's heap cannot hold, is refused with 0x809e0202
  // and a log line (the body keeps what was read before).
  int32_t ReceiveResponse(String& headers, int32_t& status, String& body);

  // Whether the following requests follow redirects (the HTTP library's default: they
  // do). A protocol whose 3xx replies are answers, not redirects, turns it off.
  void SetAutoRedirect(bool enable) { m_autoRedirect = enable; }

  // The HTTP context (tests: its memory statistics).
  int32_t httpContext() const { return m_httpCtx; }

 private:
  // Deletes the current request, connection and template.
  void release();
  // Appends the current request's body, at most kMaxReplyBody bytes of it.
  int32_t readBody(String& body);

  int32_t m_initialized = 0;
  int32_t m_pool = 0;
  int32_t m_sslCtx = 0;
  int32_t m_httpCtx = 0;
  int32_t m_template = 0;
  int32_t m_connection = 0;
  int32_t m_request = 0;
  bool m_autoRedirect = true;
};

// The transaction of a service client's running request, made per request and always
// ended: a transaction left behind would hold a TLS context of the library's fixed table.
class OwnedTransaction {
 public:
  OwnedTransaction() = default;
  ~OwnedTransaction() { endTransaction(); }
  OwnedTransaction(const OwnedTransaction&) = delete;
  OwnedTransaction& operator=(const OwnedTransaction&) = delete;

  // A new transaction; one an earlier failed step left open is ended first. 0,
  // 0x809e0006 when it cannot be allocated, 0x809e0202 when its Init fails.
  int32_t initHttp();
  // 0 when none is held; 0x809e0202 (transaction kept) when its Term fails.
  int32_t termHttp();
  bool holdsTransaction() const { return m_transaction != nullptr; }

 protected:
  // Terminates and deletes the transaction, whatever Term answers.
  void endTransaction();

  HttpTransaction* m_transaction = nullptr;
  // Whether the transactions made by initHttp follow redirects.
  bool m_autoRedirect = true;
};

}  // namespace AbstractStorage
