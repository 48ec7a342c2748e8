// The connection pool: a list of library connections (oldest first) under one mutex,
// handed to one transaction at a time and reused by key.
#include <string.h>

#include <new>

#include "qzext/http/http_connection_pool.h"

namespace tej::qz {

// Keeps HTTP connections for reuse by later transactions that ask for the same template, scheme,
// host and port. Each list entry owns one library connection id plus its own copies of scheme and
// host, and is either idle or lent out. Borrowing marks an entry busy and gives out just the id;
// releasing that id makes the entry idle again, or deletes it if it was invalidated meanwhile.
// Borrowing, releasing, error marking and invalidation take the mutex, while the list helpers and
// teardown leave locking to their caller.
#define HTTP_POOL_ASSERT(expr) TEJ_QZ_ASSERT_IN("http_connection_pool.cpp", expr)

// ---- HttpConnection ----

HttpConnection::~HttpConnection() {
  freeCopies();
  if (m_connId != 0) tejHttpDeleteConnection(m_connId);
}

void HttpConnection::freeCopies() {
  TejQzAllocator& a = m_allocator->allocator;
  if (m_scheme != nullptr) a.free(m_scheme, a.user);
  if (m_host != nullptr) a.free(m_host, a.user);
  m_scheme = nullptr;
  m_host = nullptr;
}

int HttpConnection::Init(int tmplId, const char* scheme, const char* host, unsigned short port) {
  HTTP_POOL_ASSERT(m_scheme == 0);
  HTTP_POOL_ASSERT(m_host == 0);
  const int conn = tejHttpCreateConnection(tmplId, host, scheme, port, 1);
  if (conn < 0) return conn;
  m_scheme = _tejQzAllocatorExStrdupImpl(m_allocator, scheme);
  m_host = m_scheme != nullptr ? _tejQzAllocatorExStrdupImpl(m_allocator, host) : nullptr;
  if (m_host == nullptr) {
    freeCopies();
    tejHttpDeleteConnection(conn);
    return m_allocator->exhaustedCode;
  }
  // Set only after both copies succeeded: the failure path above has already deleted conn, and the
  // destructor would delete it a second time had the id been stored earlier.
  m_connId = conn;
  m_tmplId = tmplId;
  m_port = port;
  m_inUse = 0;
  m_invalid = false;
  m_lastError = 0;
  m_next = m_prev = nullptr;
  return 0;
}

bool HttpConnection::Compare(int tmplId, const char* scheme, const char* host, unsigned short port) const {
  return m_tmplId == tmplId && m_scheme != nullptr && m_host != nullptr && strcmp(m_scheme, scheme) == 0 &&
         strcmp(m_host, host) == 0 && m_port == port;
}

int HttpConnection::Destroy() {
  freeCopies();
  m_tmplId = 0;
  m_port = 0;
  if (m_connId == 0) return 0;
  const int ret = tejHttpDeleteConnection(m_connId);
  m_connId = 0;
  return ret;
}

// ---- HttpConnectionPool ----

HttpConnectionPool::~HttpConnectionPool() {
  deleteAll();
  m_mutex.Destroy();
}

int HttpConnectionPool::Init(int connNumMax) {
  HTTP_POOL_ASSERT(connNumMax > 0);
  const int ret = m_mutex.Init("TejQzHttpConnPool", 0);
  if (ret < 0) {
    m_mutex.Destroy();
    return ret;
  }
  m_connNumMax = connNumMax;
  m_connNum = 0;
  m_head = m_tail = nullptr;
  return 0;
}

// Deletes lent entries too and takes no lock, so no other thread may be using the pool during
// teardown.
void HttpConnectionPool::deleteAll() {
  while (m_head != nullptr) {
    HttpConnection* c = m_head;
    Unregister(c);
    delete c;
  }
}

void HttpConnectionPool::Destroy() {
  deleteAll();
  m_mutex.Destroy();
  m_connNumMax = 0;
  m_connNum = 0;
}

void HttpConnectionPool::Register(HttpConnection* conn) {
  conn->m_prev = m_tail;
  conn->m_next = nullptr;
  if (m_tail != nullptr) {
    m_tail->m_next = conn;
  } else {
    m_head = conn;
  }
  m_tail = conn;
  ++m_connNum;
}

// Only unlinks; the caller deletes afterwards. The entry's destructor does not touch the list, so
// deleting a linked entry would leave its neighbours pointing at freed memory.
void HttpConnectionPool::Unregister(HttpConnection* conn) {
  if (conn->m_prev != nullptr) {
    conn->m_prev->m_next = conn->m_next;
  } else {
    m_head = conn->m_next;
  }
  if (conn->m_next != nullptr) {
    conn->m_next->m_prev = conn->m_prev;
  } else {
    m_tail = conn->m_prev;
  }
  conn->m_next = conn->m_prev = nullptr;
  --m_connNum;
}

HttpConnection* HttpConnectionPool::FindIdle(int tmplId, const char* scheme, const char* host,
                                             unsigned short port) const {
  for (HttpConnection* c = m_head; c != nullptr; c = c->m_next) {
    if (c->m_inUse == 0 && c->Compare(tmplId, scheme, host, port)) return c;
  }
  return nullptr;
}

// Returns the idle entry that was registered first. Reuse does not move an entry, so the order is
// by creation, not by last use.
HttpConnection* HttpConnectionPool::FindRemovable() const {
  for (HttpConnection* c = m_head; c != nullptr; c = c->m_next) {
    if (c->m_inUse == 0) return c;
  }
  return nullptr;
}

HttpConnection* HttpConnectionPool::FindByConnId(int connId) const {
  for (HttpConnection* c = m_head; c != nullptr; c = c->m_next) {
    if (c->m_connId == connId) return c;
  }
  return nullptr;
}

int HttpConnectionPool::GetConnection(const HttpTemplate& tmpl, const char* scheme, const char* host,
                                      unsigned short port, int* connId) {
  ScopedLock lock(m_mutex);
  // A connection whose last use failed is not handed out again: it is replaced.
  HttpConnection* conn = FindIdle(tmpl.GetId(), scheme, host, port);
  // Loops because several idle entries can share one key and more than one may carry an error.
  while (conn != nullptr && conn->m_lastError != 0) {
    Unregister(conn);
    delete conn;
    conn = FindIdle(tmpl.GetId(), scheme, host, port);
  }
  if (conn != nullptr) {
    // Holds because InvalidateAll deletes idle entries at once and ReleaseConnection deletes
    // invalid ones instead of making them idle.
    HTTP_POOL_ASSERT(!conn->IsInvalid());
    conn->m_inUse = 1;
    *connId = conn->m_connId;
    return 0;
  }
  // At the limit an idle entry of any key is evicted; if all are lent out the call fails at once
  // instead of waiting.
  if (IsFull()) {
    HttpConnection* old = FindRemovable();
    if (old == nullptr) return TEJ_QZ_LIB_ERROR_POOL_FULL;
    Unregister(old);
    delete old;
  }
  conn = new (*m_allocator) HttpConnection(m_allocator);
  if (conn == nullptr) return TEJ_QZ_LIB_ERROR_NO_MEMORY;
  const int ret = conn->Init(tmpl.GetId(), scheme, host, port);
  if (ret < 0) {
    delete conn;
    return ret;
  }
  conn->m_inUse = 1;
  Register(conn);
  *connId = conn->m_connId;
  return 0;
}

int HttpConnectionPool::GetConnection(const HttpTemplate& tmpl, const char* url, int* connId) {
  HttpUri uri(m_allocator);
  const int ret = HttpUri::Parse(&uri, url);
  if (ret < 0) return ret;
  // Compare hands these to strcmp, so a missing part has to become an empty string.
  return GetConnection(tmpl, uri.m_scheme != nullptr ? uri.m_scheme : "", uri.m_hostname != nullptr ? uri.m_hostname : "",
                       uri.m_port, connId);
}

int HttpConnectionPool::ReleaseConnection(int connId) {
  ScopedLock lock(m_mutex);
  HttpConnection* conn = FindByConnId(connId);
  if (conn == nullptr) return TEJ_QZ_LIB_ERROR_NO_CONNECTION;
  if (conn->IsInvalid()) {
    Unregister(conn);
    delete conn;
  } else {
    conn->m_inUse = 0;
  }
  return 0;
}

// Just records the code. The entry stays linked until GetConnection meets it idle under its key
// and replaces it, or until it is evicted.
int HttpConnectionPool::SetConnectionError(int connId, int code) {
  ScopedLock lock(m_mutex);
  HttpConnection* conn = FindByConnId(connId);
  if (conn == nullptr) return TEJ_QZ_LIB_ERROR_NO_CONNECTION;
  conn->m_lastError = code;
  return 0;
}

// Lent entries are only flagged, so their transactions can finish; ReleaseConnection deletes them
// later.
void HttpConnectionPool::InvalidateAll() {
  ScopedLock lock(m_mutex);
  HttpConnection* c = m_head;
  while (c != nullptr) {
    HttpConnection* next = c->m_next;
    c->m_invalid = true;
    if (c->m_inUse == 0) {
      Unregister(c);
      delete c;
    }
    c = next;
  }
}

}  // namespace tej::qz
