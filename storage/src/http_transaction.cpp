// The storage HTTP transaction over the network, TLS and HTTP libraries.
#include "storage/http_transaction.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>

#include "http/http.h"
#include "net/net.h"
#include "storage/result.h"
#include "tls/ssl.h"

namespace AbstractStorage {
namespace {

constexpr const char* kPoolName = "abstract_storage";
constexpr int kPoolSize = 0x4000;
constexpr uint32_t kSslMemory = 0x4c000;
constexpr size_t kHttpMemory = 0xc000;
constexpr const char* kUserAgent = "AbstractHttp/1.0";
constexpr int32_t kHttpVersion = 2;  // HTTP/1.1
constexpr int32_t kProxy = 1;
constexpr int32_t kKeepAlive = 1;
// readBody asks for one byte less than this, so a single read delivers at most 1499 bytes.
constexpr size_t kReadBuffer = 1500;

// The number is a literal chosen by the caller, so it does not follow the code when lines move.
void line(const char* function, int number, int32_t rc) {
  std::printf("[HttpTransaction] %s,%d ret=%x\n", function, number, static_cast<unsigned>(rc));
}

void error(const char* call, int32_t rc) {
  std::printf("[HttpTransaction]%s() error: 0x%08X\n", call, static_cast<unsigned>(rc));
}

void noInit(const char* function, int number) { std::printf("[HttpTransaction] %s,%d NOINIT\n", function, number); }

}  // namespace

int32_t HttpTransaction::Init() {
  // A second Init without a Term in between is refused, as it would overwrite the ids still in
  // use.
  if (m_initialized != 0) return -1;
  int32_t rc = tejNetInit();
  if (rc < 0) {
    line("Init", 36, rc);
    return rc;
  }
  const int32_t pool = tejNetPoolCreate(kPoolName, kPoolSize, 0);
  if (pool < 0) {
    tejNetTerm();
    return pool;
  }
  const int32_t ssl = tejSslInit(kSslMemory);
  if (ssl < 0) {
    error("tejSslInit", ssl);
    // The cleanup codes go into rc, so the caller still gets the failure that started the cleanup.
    // What was set up is undone in reverse order.
    if ((rc = tejNetPoolDestroy(pool)) < 0) line("Init", 73, rc);
    tejNetTerm();
    return ssl;
  }
  // HTTP comes last because it is built on the pool and the TLS context.
  const int32_t http = tejHttpInit(pool, ssl, kHttpMemory);
  if (http < 0) {
    error("tejHttpInit", http);
    if ((rc = tejSslTerm(ssl)) < 0) error("tejSslTerm", rc);
    if ((rc = tejNetPoolDestroy(pool)) < 0) line("Init", 73, rc);
    tejNetTerm();
    return http;
  }
  // The members are set once everything has succeeded; after a failed Init, Term does nothing and
  // Init can be tried again.
  m_pool = pool;
  m_sslCtx = ssl;
  m_httpCtx = http;
  m_initialized = 1;
  return 0;
}

void HttpTransaction::release() {
  // Goes from the request to the connection to the template, the reverse of their creation, as
  // each was made from the next. Zeroing the ids afterwards makes a repeated call harmless.
  if (m_request > 0) tejHttpDeleteRequest(m_request);
  if (m_connection > 0) tejHttpDeleteConnection(m_connection);
  if (m_template > 0) tejHttpDeleteTemplate(m_template);
  m_request = m_connection = m_template = 0;
}

int32_t HttpTransaction::Term() {
  if (m_initialized == 0) return 0;
  release();
  // A failing step does not stop the later ones. Earlier failures are just logged; the returned
  // code is that of tejNetTerm.
  int32_t rc = tejHttpTerm(m_httpCtx);
  if (rc < 0) error("tejHttpTerm", rc);
  rc = tejSslTerm(m_sslCtx);
  if (rc < 0) error("tejSslTerm", rc);
  rc = tejNetPoolDestroy(m_pool);
  if (rc < 0) line("Term", 101, rc);
  rc = tejNetTerm();
  if (rc < 0) line("Term", 105, rc);
  m_initialized = 0;
  return rc;
}

int32_t HttpTransaction::SendHttpRequest(const String& url, int32_t method, const HeaderMap& headers,
                                         uint64_t contentLength) {
  if (m_initialized == 0) {
    noInit("SendHttpRequest", 118);
    return -1;
  }
  // The previous request's objects end with it.
  release();
  int32_t rc = tejHttpCreateTemplate(m_httpCtx, kUserAgent, kHttpVersion, kProxy);
  if (rc < 0) {
    error("tejHttpCreateTemplate", rc);
    return rc;
  }
  m_template = rc;
  // Has to be set on the template before the connection and request are made from it. YoutubeAPI
  // turns redirects off so that it can read a 308 reply itself.
  if (!m_autoRedirect && (rc = tejHttpSetAutoRedirect(m_template, 0)) < 0) {
    error("tejHttpSetAutoRedirect", rc);
    release();
    return rc;
  }
  rc = tejHttpCreateConnectionWithURL(m_template, url.c_str(), kKeepAlive);
  if (rc < 0) {
    error("tejHttpCreateConnectionWithURL", rc);
    release();
    return rc;
  }
  m_connection = rc;
  // contentLength is fixed here, while the bytes follow in one or more SendData calls that have to
  // add up to it.
  rc = tejHttpCreateRequestWithURL(m_connection, method, url.c_str(), contentLength);
  if (rc < 0) {
    error("tejHttpCreateRequestWithURL", rc);
    release();
    return rc;
  }
  m_request = rc;
  for (const auto& [name, value] : headers) {
    rc = tejHttpAddRequestHeader(m_request, name.c_str(), value.c_str(), 0);
    if (rc < 0) {
      error("tejHttpAddRequestHeader", rc);
      // The objects are kept on this path; the next SendHttpRequest or Term releases them.
      return rc;
    }
  }
  return 0;
}

int32_t HttpTransaction::SendData(const void* data, uint64_t size) {
  if (m_initialized == 0) {
    noInit("SendData", 164);
    return -1;
  }
  // Can be called repeatedly for one request: an upload sends its preamble, the file's pieces and
  // the closing line this way.
  return tejHttpSendRequest(m_request, data, static_cast<size_t>(size));
}

int32_t HttpTransaction::ReceiveResponse(String& headers, int32_t& status, String& body) {
  if (m_initialized == 0) {
    noInit("ReceiveResponse", 196);
    return -1;
  }
  int32_t rc = tejHttpGetStatusCode(m_request, &status);
  if (rc < 0) {
    error("tejHttpGetStatusCode", rc);
    return rc;
  }
  char* text = nullptr;
  size_t size = 0;
  rc = tejHttpGetAllResponseHeaders(m_request, &text, &size);
  if (rc < 0) {
    error("tejHttpGetAllResponseHeaders", rc);
    return rc;
  }
  // The strings live on the component's heap, whose allocator throws when it is full:
  // that ends this reply, not the caller's thread.
  try {
    // The header text up to its terminating NUL.
    headers.assign(text == nullptr ? "" : text, text == nullptr ? 0 : ::strnlen(text, size));
    body.clear();
    return readBody(body);
  } catch (const std::bad_alloc&) {
    std::printf("[HttpTransaction] %s,%d no memory for the reply (%zu bytes read)\n", "ReceiveResponse", 196,
                body.size());
  } catch (const std::length_error&) {
    std::printf("[HttpTransaction] %s,%d reply too long\n", "ReceiveResponse", 196);
  }
  return result::kRequestFailed;
}

int32_t HttpTransaction::readBody(String& body) {
  char buffer[kReadBuffer];
  for (;;) {
    const int32_t rc = tejHttpReadData(m_request, buffer, sizeof buffer - 1);
    if (rc < 0) return rc;
    if (rc == 0) return 0;
    // body never exceeds kMaxReplyBody, so the subtraction cannot wrap, whereas a sum could. With
    // 100 bytes left, a read of 100 is accepted and one of 101 refused.
    if (static_cast<size_t>(rc) > kMaxReplyBody - body.size()) {
      std::printf("[HttpTransaction] %s,%d reply body over %zu bytes refused\n", "ReceiveResponse", 196,
                  kMaxReplyBody);
      return result::kRequestFailed;
    }
    body.append(buffer, static_cast<size_t>(rc));
  }
}

int LoggedLength(const String& body) {
  // Capping before the cast keeps the result within int for any body size.
  return static_cast<int>(body.size() < kLoggedReplyBytes ? body.size() : kLoggedReplyBytes);
}

void OwnedTransaction::endTransaction() {
  if (m_transaction == nullptr) return;
  // Term's result is dropped, so the object is freed even if the shutdown reports an error.
  m_transaction->Term();
  delete m_transaction;
  m_transaction = nullptr;
}

int32_t OwnedTransaction::initHttp() {
  endTransaction();
  m_transaction = new (std::nothrow) HttpTransaction();
  if (m_transaction == nullptr) return result::kHttpSetup;
  if (m_transaction->Init() != 0) {
    // Init has already undone its own steps, so the object is deleted without a Term.
    delete m_transaction;
    m_transaction = nullptr;
    return result::kRequestFailed;
  }
  m_transaction->SetAutoRedirect(m_autoRedirect);
  return 0;
}

int32_t OwnedTransaction::termHttp() {
  if (m_transaction == nullptr) return 0;
  // On an error the object stays, already marked uninitialized, so further sends answer -1;
  // endTransaction or the next initHttp deletes it.
  if (m_transaction->Term() < 0) return result::kRequestFailed;
  delete m_transaction;
  m_transaction = nullptr;
  return 0;
}

}  // namespace AbstractStorage
