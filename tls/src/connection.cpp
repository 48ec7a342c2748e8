// TLS client connections: the connection list of a context, the engine connection over
// a socket BIO of our own, handshake, send, receive, close and delete.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <cstdio>
#include <cstring>

#include "ssl_internal.h"
#include "tls/ssl_port.h"

namespace tejssl {
namespace {

// Drives TLS client connections through OpenSSL over a socket the caller supplies. Creating a
// connection only lists it in the context and gives it an id; the first connect builds the engine
// connection that send and receive then use. Calls look the id up and hold a reference while they
// run, so a deletion in between frees the connection only after the last of them. The socket
// functions leave their error code in the connection, where engineFailure picks it up. Where a
// call needs both, the connection lock is taken before the I/O lock.
constexpr uint32_t kIdMark = 0x40000000;

// ---- The socket BIO: one network receive or send per call, the engine's codes kept ----

int bioWrite(BIO* bio, const char* data, int size) {
  auto* conn = static_cast<Connection*>(BIO_get_data(bio));
  // A retry flag left from an earlier call would make SSL_get_error report a wait instead of the
  // real failure.
  BIO_clear_retry_flags(bio);
  if (size <= 0) return 0;
  uint32_t count = 0;
  const int32_t rc = TEJ_TCP_writeSocket(conn->verify.instance, conn->socket, reinterpret_cast<const uint8_t*>(data),
                                         static_cast<uint32_t>(size), &count);
  if (rc == 0) return static_cast<int>(count);
  if (rc == TEJ_SSL_KIT_WOULD_BLOCK) {
    BIO_set_retry_write(bio);
  } else {
    conn->ioError = rc;
  }
  return -1;
}

// Unlike other failures, a peer that closed the socket gives 0, the end of data. ioError records
// it as well, which lets tejSslRecv recognise the end.
int bioRead(BIO* bio, char* buffer, int size) {
  auto* conn = static_cast<Connection*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  if (size <= 0) return 0;
  const uint32_t want = static_cast<uint32_t>(size) < kReadLimit ? static_cast<uint32_t>(size) : kReadLimit;
  uint32_t count = 0;
  const int32_t rc =
      TEJ_TCP_readSocketAvailable(conn->verify.instance, conn->socket, reinterpret_cast<uint8_t*>(buffer), want, &count);
  if (rc == 0) return static_cast<int>(count);
  if (rc == TEJ_SSL_KIT_WOULD_BLOCK) {
    BIO_set_retry_read(bio);
    return -1;
  }
  conn->ioError = rc;
  return rc == TEJ_SSL_KIT_PEER_CLOSED ? 0 : -1;
}

// The engine flushes after writing handshake messages and needs a positive answer to go on.
// Nothing is buffered here, so there is no work to do.
long bioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int bioCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

BIO_METHOD* socketMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tej socket");
    BIO_meth_set_write(m, bioWrite);
    BIO_meth_set_read(m, bioRead);
    BIO_meth_set_ctrl(m, bioCtrl);
    BIO_meth_set_create(m, bioCreate);
    return m;
  }();
  return method;
}

// ---- Engine failures under the library's codes ----

// The code of an engine call that failed with ret.
int32_t engineFailure(Connection* conn, int ret, int32_t fallback, const char* what) {
  // SSL_get_error looks at the thread's error queue, so it must run before anything changes that
  // queue. A wait is an expected outcome and is not logged.
  const int err = SSL_get_error(conn->ssl, ret);
  if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) return TEJ_SSL_ERROR_WOULD_BLOCK;
  if (conn->verify.hookResult != 0) return conn->verify.hookResult;
  const unsigned long e = ERR_peek_error();
  int32_t code = fallback;
  if (conn->ioError != 0) {
    code = conn->ioError;
  } else if (ERR_GET_LIB(e) == ERR_LIB_SSL && ERR_GET_REASON(e) >= SSL_AD_REASON_OFFSET) {
    // OpenSSL reports an alert from the peer as 1000 plus its number, so handshake_failure, 40,
    // arrives as reason 1040. The flag makes tejSslClose skip the shutdown and keep the session.
    code = TEJ_SSL_ERROR_FATAL_ALERT;
    conn->fatalAlert = true;
  } else if (ERR_GET_LIB(e) == ERR_LIB_SSL &&
             (ERR_GET_REASON(e) == SSL_R_NO_PROTOCOLS_AVAILABLE || ERR_GET_REASON(e) == SSL_R_UNSUPPORTED_PROTOCOL)) {
    code = TEJ_SSL_KIT_VERSION_UNAVAILABLE;
  }
  char text[256] = "no engine error";
  if (e != 0) ERR_error_string_n(e, text, sizeof text);
  std::fprintf(stderr, "[TejLibSsl] %s failed: 0x%08x (%s)\n", what, static_cast<uint32_t>(code), text);
  ERR_clear_error();
  return code;
}

// ---- Connection list ----

Context* contextOfId(int32_t connId, int32_t* rc) {
  // Bits 16 to 27 of a connection id hold the context id.
  Context* ctx = nullptr;
  *rc = findContext((connId >> 16) & 0xfff, &ctx);
  return *rc == 0 ? ctx : nullptr;
}

// Finds a connection and raises its references.
int32_t acquire(int32_t connId, Context** ctxOut, Connection** out) {
  int32_t rc = 0;
  Context* ctx = contextOfId(connId, &rc);
  if (ctx == nullptr) return rc;
  // Held from the search until the count is raised, so a deletion cannot unlink the connection in
  // between.
  std::lock_guard<std::recursive_mutex> guard(ctx->lock);
  for (Connection* c = ctx->connections; c != nullptr; c = c->next) {
    if (c->id == connId && !c->deleted) {
      std::lock_guard<std::mutex> connGuard(c->lock);
      ++c->references;
      *ctxOut = ctx;
      *out = c;
      return 0;
    }
  }
  return TEJ_SSL_ERROR_INVALID_ID;
}

// Must run without the connection's lock held, since the connection is gone after pool.drop.
// SSL_free also frees the BIO that points at the connection, so it comes first.
void destroy(Context* ctx, Connection* conn) {
  if (conn->ssl) SSL_free(conn->ssl);
  X509_free(conn->clientCert);
  EVP_PKEY_free(conn->clientKey);
  ctx->pool.free(conn->workBuffer);
  ctx->pool.drop(conn);
  std::lock_guard<std::recursive_mutex> guard(ctx->lock);
  --ctx->connectionCount;
}

// Drops a reference; the last one of a deleted connection frees it.
void release(Context* ctx, Connection* conn) {
  bool last = false;
  {
    std::lock_guard<std::mutex> guard(conn->lock);
    // A live connection may fall to 0 references and stays listed; only one marked deleted is
    // destroyed. The guard ends before destroy, which would otherwise take away a locked mutex.
    last = --conn->references == 0 && conn->deleted;
  }
  if (last) destroy(ctx, conn);
}

// Runs fn on a found connection and lets it go again.
template <class Fn>
int32_t withConnection(int32_t connId, Fn fn) {
  // The reference keeps the connection in memory while fn waits for locks or the network. By the
  // time of release, fn has let go of its own locks.
  Context* ctx = nullptr;
  Connection* conn = nullptr;
  const int32_t rc = acquire(connId, &ctx, &conn);
  if (rc != 0) return rc;
  const int32_t result = fn(ctx, conn);
  release(ctx, conn);
  return result;
}

// Takes the client identity out of the context once per connection. A context without one
// is asked again at the next preparation: an identity loaded meanwhile goes with the
// connection's next session.
int32_t loadIdentity(Context* ctx, Connection* conn) {
  if (conn->identityReady) return 0;
  uint8_t* cert = nullptr;
  uint8_t* key = nullptr;
  uint32_t certLength = 0;
  uint32_t keyLength = 0;
  int32_t rc = copyClient(ctx, false, &cert, &certLength);
  // A certificate without a key therefore also counts as no identity.
  if (rc == 0) rc = copyClient(ctx, true, &key, &keyLength);
  if (rc == TEJ_SSL_ERROR_NOT_FOUND) {
    rc = 0;  // no client identity: the connection goes without one
  } else if (rc == 0) {
    conn->clientCert = parseDer(cert, certLength);
    // The memory BIO reads from key without copying it, so it is freed before the buffer is wiped.
    BIO* mem = BIO_new_mem_buf(key, static_cast<int>(keyLength));
    conn->clientKey = mem ? PEM_read_bio_PrivateKey(mem, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(mem);
    // Both halves or neither: prepare tests clientCert alone and then uses clientKey too.
    if (conn->clientCert == nullptr || conn->clientKey == nullptr) {
      X509_free(conn->clientCert);
      EVP_PKEY_free(conn->clientKey);
      conn->clientCert = nullptr;
      conn->clientKey = nullptr;
      rc = TEJ_SSL_KIT_BAD_IDENTITY;
    }
  }
  if (key) OPENSSL_cleanse(key, keyLength);
  ctx->pool.free(cert);
  ctx->pool.free(key);
  if (rc == 0 && conn->clientCert != nullptr) conn->identityReady = true;
  return rc;
}

// Creates the engine connection on the socket, with SNI and the client identity.
int32_t prepare(Context* ctx, Connection* conn) {
  // conn->ssl is set only at the end, so after a failure the connection has no engine connection
  // and a later connect starts over.
  SSL* ssl = SSL_new(ctx->sslCtx);
  BIO* bio = ssl ? BIO_new(socketMethod()) : nullptr;
  if (bio == nullptr) {
    SSL_free(ssl);
    return TEJ_SSL_KIT_ENGINE_SETUP;
  }
  BIO_set_data(bio, conn);
  // From here on SSL_free frees the BIO too; with one BIO for both directions the engine takes
  // over a single reference.
  SSL_set_bio(ssl, bio, bio);
  SSL_set_ex_data(ssl, connectionIndex(), conn);
  SSL_set_connect_state(ssl);
  int32_t rc = SSL_set_tlsext_host_name(ssl, conn->verify.serverName) == 1 ? 0 : TEJ_SSL_KIT_ENGINE_SETUP;
  if (rc == 0) rc = loadIdentity(ctx, conn);
  if (rc == 0 && conn->clientCert &&
      (SSL_use_certificate(ssl, conn->clientCert) != 1 || SSL_use_PrivateKey(ssl, conn->clientKey) != 1)) {
    rc = TEJ_SSL_KIT_BAD_IDENTITY;
  }
  if (rc != 0) {
    ERR_clear_error();
    SSL_free(ssl);
    return rc;
  }
  conn->ssl = ssl;
  return 0;
}

// Pins minimum and maximum to one version, so 3 allows TLS 1.0 alone, while 0 keeps the range from
// the context. It runs at each connect, and that is where other numbers are refused.
int32_t applyVersion(Connection* conn) {
  if (conn->version == 0) return 0;
  int v = 0;
  switch (conn->version) {
    case 2: v = SSL3_VERSION; break;
    case 3: v = TLS1_VERSION; break;
    case 4: v = TLS1_1_VERSION; break;
    default: return TEJ_SSL_ERROR_INVALID_ARGUMENT;
  }
  if (SSL_set_min_proto_version(conn->ssl, v) != 1 || SSL_set_max_proto_version(conn->ssl, v) != 1) {
    ERR_clear_error();
    return TEJ_SSL_KIT_VERSION_UNAVAILABLE;
  }
  return 0;
}

// One engine read or write: argument and session checks, then fn under the I/O lock with
// the size the engine takes at once.
template <class Fn>
int32_t engineIo(int32_t connId, const void* bytes, uint32_t size, Fn fn) {
  return withConnection(connId, [&](Context*, Connection* conn) -> int32_t {
    if (bytes == nullptr && size > 0) return TEJ_SSL_ERROR_INVALID_ARGUMENT;
    // The engine connection changes only under the I/O lock (handshake preparation, close).
    std::lock_guard<std::mutex> io(conn->ioLock);
    if (conn->ssl == nullptr) return TEJ_SSL_ERROR_NOT_INITIALIZED;
    if (size == 0) return 0;
    // Codes left from an earlier call would be taken for the cause of a failure in this one.
    conn->ioError = 0;
    ERR_clear_error();
    // OpenSSL counts in int, so a request for 3000000000 bytes is cut to 2147483647.
    return fn(conn, static_cast<int>(size > INT32_MAX ? INT32_MAX : size));
  });
}

// One bit outside the mask refuses the whole request and changes nothing. With options 0x5,
// disabling 0x4 leaves 0x1.
int32_t changeOptions(int32_t connId, uint32_t bits, uint32_t mask, bool enable) {
  return withConnection(connId, [&](Context*, Connection* conn) -> int32_t {
    if (bits & ~mask) return TEJ_SSL_ERROR_INVALID_ARGUMENT;
    std::lock_guard<std::mutex> guard(conn->lock);
    conn->verify.options = enable ? conn->verify.options | bits : conn->verify.options & ~bits;
    return 0;
  });
}


}  // namespace

// SSL_get_ex_new_index hands out a new slot per call, so it runs once and the slot is reused.
int connectionIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// Takes the list off under the lock, so lookups no longer find these connections, then frees them.
// Reference counts are not consulted: no call may still be running on them.
void unlinkAllConnections(Context* ctx) {
  Connection* list = nullptr;
  {
    std::lock_guard<std::recursive_mutex> guard(ctx->lock);
    list = ctx->connections;
    ctx->connections = nullptr;
  }
  while (list != nullptr) {
    Connection* next = list->next;
    destroy(ctx, list);
    list = next;
  }
}

}  // namespace tejssl

using namespace tejssl;

// Makes no engine connection and sends nothing. The connection is linked last, once it is ready
// for use, because other threads can find it from then on.
int32_t tejSslCreateSslConnection(int32_t ctxId, int socket, const char* serverName) {
  Context* ctx = nullptr;
  int32_t rc = findContext(ctxId, &ctx);
  if (rc != 0) return rc;
  if (serverName == nullptr) return TEJ_SSL_ERROR_INVALID_ARGUMENT;
  int32_t instance = 0;
  {
    std::lock_guard<std::recursive_mutex> guard(ctx->lock);
    instance = ctx->instance;
  }
  Connection* conn = ctx->pool.make<Connection>();
  if (conn == nullptr) return TEJ_SSL_KIT_NO_MEMORY;
  conn->verify.ctxId = ctxId;
  conn->verify.instance = instance;
  conn->verify.serverName = serverName;
  conn->socket = socket;
  conn->workBuffer = static_cast<uint8_t*>(ctx->pool.alloc(kWorkBufferSize));
  if (conn->workBuffer == nullptr) {
    ctx->pool.drop(conn);
    return TEJ_SSL_KIT_NO_MEMORY;
  }
  std::lock_guard<std::recursive_mutex> guard(ctx->lock);
  const uint32_t last = ctx->counter & 0xffff;
  // Numbers run from 1 to 0xffff and then start at 1 again, leaving out 0.
  const uint32_t n = last >= 0xffff ? 1 : last + 1;
  ctx->counter = kIdMark | n;
  // Context 3 and number 5 give 0x40030005, from which contextOfId gets the 3 back.
  conn->id = static_cast<int32_t>(kIdMark | (static_cast<uint32_t>(ctxId) << 16) | n);
  conn->next = ctx->connections;
  if (ctx->connections) ctx->connections->prev = conn;
  ctx->connections = conn;
  ++ctx->connectionCount;
  return conn->id;
}

int32_t tejSslConnect(int32_t connId) {
  return withConnection(connId, [](Context* ctx, Connection* conn) -> int32_t {
    std::lock_guard<std::mutex> guard(conn->lock);
    std::lock_guard<std::mutex> io(conn->ioLock);
    // After a would-block the caller connects again, and the started session goes on with its
    // handshake instead of being prepared anew.
    if (!conn->sessionStarted) {
      const int32_t rc = prepare(ctx, conn);
      if (rc != 0) return rc;
      conn->sessionStarted = true;
    }
    int32_t rc = applyVersion(conn);
    if (rc != 0) return rc;
    conn->ioError = 0;
    conn->verify.hookResult = 0;
    ERR_clear_error();
    const int ret = SSL_do_handshake(conn->ssl);
    if (ret == 1) return 0;
    return engineFailure(conn, ret, TEJ_SSL_KIT_HANDSHAKE, "handshake");
  });
}

int32_t tejSslSend(int32_t connId, const void* data, uint32_t size) {
  return engineIo(connId, data, size, [&](Connection* conn, int cap) -> int32_t {
    const int n = SSL_write(conn->ssl, data, cap);
    return n > 0 ? n : engineFailure(conn, n, TEJ_SSL_KIT_IO, "send");
  });
}

int32_t tejSslRecv(int32_t connId, void* buffer, uint32_t size) {
  return engineIo(connId, buffer, size, [&](Connection* conn, int cap) -> int32_t {
    auto* out = static_cast<char*>(buffer);
    int n = SSL_read(conn->ssl, out, cap);
    if (n <= 0) {
      const int err = SSL_get_error(conn->ssl, n);
      if (err == SSL_ERROR_ZERO_RETURN || conn->ioError == TEJ_SSL_KIT_PEER_CLOSED) {
        ERR_clear_error();
        return 0;
      }
      return engineFailure(conn, n, TEJ_SSL_KIT_IO, "receive");
    }
    // Hand out whatever the engine already decrypted, so nothing waits inside it while
    // the socket is idle.
    while (n < cap && SSL_pending(conn->ssl) > 0) {
      const int more = SSL_read(conn->ssl, out + n, cap - n);
      // The bytes read so far are still returned, and the error entries of the failed extra read
      // are cleared below.
      if (more <= 0) break;
      n += more;
    }
    ERR_clear_error();
    return n;
  });
}

// Answers yes or no, not a byte count: 1 means decrypted data is ready without waiting for the
// socket.
int32_t tejSslPending(int32_t connId) {
  return withConnection(connId, [](Context*, Connection* conn) -> int32_t {
    std::lock_guard<std::mutex> io(conn->ioLock);
    if (conn->ssl == nullptr) return TEJ_SSL_ERROR_NOT_INITIALIZED;
    // Read-ahead is off, so the engine holds no whole record that is not decrypted yet.
    return SSL_pending(conn->ssl) > 0 ? 1 : 0;
  });
}

// Ends the session but keeps the connection listed, so a later connect can start a new one under
// the same id. Without a session it succeeds at once.
int32_t tejSslClose(int32_t connId) {
  return withConnection(connId, [](Context*, Connection* conn) -> int32_t {
    std::lock_guard<std::mutex> guard(conn->lock);
    if (!conn->sessionStarted) return 0;
    std::lock_guard<std::mutex> io(conn->ioLock);
    // SSL_shutdown fails during a handshake, so an unfinished session is dropped without a
    // goodbye.
    if (!conn->fatalAlert && SSL_is_init_finished(conn->ssl)) {
      ERR_clear_error();
      // One call sends the close_notify. A result of 0 means the peer's own has not arrived, and
      // that is not waited for.
      const int ret = SSL_shutdown(conn->ssl);
      // Other failures to say goodbye are logged there and still end the session.
      if (ret < 0) engineFailure(conn, ret, TEJ_SSL_KIT_IO, "close");
    }
    // A session the peer ended with a fatal alert stays started; the deletion frees it.
    if (conn->fatalAlert) {
      // Also reached when engineFailure found the alert during the shutdown just above.
      std::fprintf(stderr, "[TejLibSsl] close: the peer sent a fatal alert (0x%08x)\n",
                   static_cast<uint32_t>(TEJ_SSL_ERROR_FATAL_ALERT));
      return TEJ_SSL_ERROR_FATAL_ALERT;
    }
    ERR_clear_error();
    SSL_free(conn->ssl);
    conn->ssl = nullptr;
    conn->sessionStarted = false;
    return 0;
  });
}

// New lookups fail as soon as the connection is unlinked, while calls already holding a reference
// finish first.
void tejSslDeleteSslConnection(int32_t connId) {
  Context* ctx = nullptr;
  Connection* conn = nullptr;
  if (acquire(connId, &ctx, &conn) != 0) return;
  {
    std::lock_guard<std::recursive_mutex> guard(ctx->lock);
    std::lock_guard<std::mutex> connGuard(conn->lock);
    conn->deleted = true;
    if (conn->prev) conn->prev->next = conn->next;
    else ctx->connections = conn->next;
    if (conn->next) conn->next->prev = conn->prev;
    conn->next = conn->prev = nullptr;
  }
  // Outside the guards, because release locks the connection again and may free it.
  release(ctx, conn);
}

int32_t tejSslSetVerifyCallback(int32_t connId, TejSslVerifyCallback callback, void* userArg) {
  return withConnection(connId, [&](Context*, Connection* conn) -> int32_t {
    std::lock_guard<std::mutex> guard(conn->lock);
    conn->verify.callback = callback;
    conn->verify.userArg = userArg;
    return 0;
  });
}

int32_t tejSslEnableOption(int32_t connId, uint32_t bits) {
  return changeOptions(connId, bits, TEJ_SSL_OPTION_MASK, true);
}
int32_t tejSslDisableOption(int32_t connId, uint32_t bits) {
  return changeOptions(connId, bits, TEJ_SSL_OPTION_MASK, false);
}
int32_t tejSslEnableOptionInternal(int32_t connId, uint32_t bits) {
  return changeOptions(connId, bits, TEJ_SSL_OPTION_INTERNAL_MASK, true);
}
int32_t tejSslDisableOptionInternal(int32_t connId, uint32_t bits) {
  return changeOptions(connId, bits, TEJ_SSL_OPTION_INTERNAL_MASK, false);
}
int32_t tejSslDisableOptionInternalInsecure(int32_t connId, uint32_t bits) {
  return changeOptions(connId, bits, TEJ_SSL_OPTION_INTERNAL_MASK, false);
}

// Both values are read under one lock, and reading does not reset them.
int32_t tejSslGetSslError(int32_t connId, int32_t* error, uint32_t* verifyErr) {
  return withConnection(connId, [&](Context*, Connection* conn) -> int32_t {
    if (error == nullptr || verifyErr == nullptr) return TEJ_SSL_ERROR_INVALID_ARGUMENT;
    std::lock_guard<std::mutex> guard(conn->lock);
    *error = conn->verify.lastError;
    *verifyErr = conn->verify.verifyErr;
    return 0;
  });
}

// Only stores the number; applyVersion checks it at the next connect and reports a bad one there.
int32_t tejSslSetSslVersion(int32_t connId, int32_t version) {
  return withConnection(connId, [&](Context*, Connection* conn) -> int32_t {
    std::lock_guard<std::mutex> guard(conn->lock);
    conn->version = version;
    return 0;
  });
}

// True when the engine's last operation stopped because it could not send, so the caller should
// wait for the socket to become writable.
bool tejssl::wouldBlockOnWrite(int32_t connId) {
  const int32_t wantsWrite = withConnection(connId, [](Context*, Connection* conn) -> int32_t {
    std::lock_guard<std::mutex> io(conn->ioLock);
    return conn->ssl != nullptr && SSL_want_write(conn->ssl) ? 1 : 0;
  });
  // A failed lookup also arrives as a number, so only exactly 1 counts as yes.
  return wantsWrite == 1;
}
