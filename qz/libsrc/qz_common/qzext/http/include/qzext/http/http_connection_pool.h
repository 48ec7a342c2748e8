// A pool of keep-alive HTTP connections shared by transactions: a transaction asks for a
// connection to (template, scheme, host, port), gets an idle matching one or a new one,
// and hands it back when it is destroyed. Each connection serves one transaction at a time.
#pragma once
#include <cstdint>

#include "qzext/http/http_trans.h"
#include "qzext/thread.h"

namespace tej::qz {

class HttpConnection : public Object {
 public:
  explicit HttpConnection(TejQzAllocatorEx* allocator) : m_allocator(allocator) {}
  ~HttpConnection() override;
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  int Init(int tmplId, const char* scheme, const char* host, unsigned short port);
  bool Compare(int tmplId, const char* scheme, const char* host, unsigned short port) const;
  bool IsInvalid() const { return m_invalid; }
  int Destroy();

 private:
  friend class HttpConnectionPool;
  void freeCopies();

  TejQzAllocatorEx* m_allocator;
  int32_t m_connId = 0;
  int32_t m_tmplId = 0;
  char* m_scheme = nullptr;
  char* m_host = nullptr;
  uint16_t m_port = 0;
  int32_t m_inUse = 0;
  bool m_invalid = false;
  int32_t m_lastError = 0;
  HttpConnection* m_next = nullptr;
  HttpConnection* m_prev = nullptr;
};

class HttpConnectionPool : public Object {
 public:
  explicit HttpConnectionPool(TejQzAllocatorEx* allocator) : m_allocator(allocator) {}
  ~HttpConnectionPool() override;
  HttpConnectionPool(const HttpConnectionPool&) = delete;
  HttpConnectionPool& operator=(const HttpConnectionPool&) = delete;

  int Init(int connNumMax);
  bool IsInit() const { return m_connNumMax > 0; }
  int GetConnection(const HttpTemplate& tmpl, const char* scheme, const char* host, unsigned short port,
                    int* connId);
  int GetConnection(const HttpTemplate& tmpl, const char* url, int* connId);
  int ReleaseConnection(int connId);
  int SetConnectionError(int connId, int code);
  void InvalidateAll();
  void Destroy();
  int GetConnectionCount() const { return m_connNum; }

 private:
  void Register(HttpConnection* conn);
  void Unregister(HttpConnection* conn);
  bool IsFull() const { return m_connNum >= m_connNumMax; }
  HttpConnection* FindIdle(int tmplId, const char* scheme, const char* host, unsigned short port) const;
  HttpConnection* FindRemovable() const;
  HttpConnection* FindByConnId(int connId) const;
  void deleteAll();

  TejQzAllocatorEx* m_allocator;
  int32_t m_connNumMax = 0;
  int32_t m_connNum = 0;
  HttpConnection* m_head = nullptr;
  HttpConnection* m_tail = nullptr;
  Mutex m_mutex;
};

}  // namespace tej::qz
