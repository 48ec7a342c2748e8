// Library state, contexts with their pools and engine instances, and the context's
// certificate lists.
#include <openssl/err.h>

#include <cstdlib>
#include <cstring>

#include "ssl_internal.h"
#include "tls/ssl_port.h"

namespace tejssl {

bool Pool::create(size_t size) {
  block_ = std::calloc(1, size);
  if (block_ == nullptr) return false;
  space_ = host::memspace::create(block_, size);
  if (space_ == nullptr) {
    std::free(block_);
    block_ = nullptr;
    return false;
  }
  peak_ = host::memspace::stats(space_).inUse;
  return true;
}

void Pool::destroy() {
  std::lock_guard<std::mutex> guard(mutex_);
  if (space_) host::memspace::destroy(space_);
  std::free(block_);
  space_ = nullptr;
  block_ = nullptr;
  peak_ = 0;
}

void* Pool::alloc(size_t size) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (space_ == nullptr) return nullptr;
  void* p = host::memspace::allocate(space_, size == 0 ? 1 : size);
  if (p) {
    const size_t inUse = host::memspace::stats(space_).inUse;
    if (inUse > peak_) peak_ = inUse;
  }
  return p;
}

void Pool::free(void* p) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (space_ && p) host::memspace::release(space_, p);
}

bool Pool::stats(TejSslMemoryPoolStats* out) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (space_ == nullptr) return false;
  out->maxInuseSize = static_cast<uint32_t>(peak_);
  out->reserved = 0;
  out->currentInuseSize = static_cast<uint32_t>(host::memspace::stats(space_).inUse);
  return true;
}

namespace {

std::recursive_mutex gLibraryLock;  // "TejLibSsl"
bool gStarted = false;
bool gTableReady = false;
Context gContexts[kContextCount];
int gLastTaken = kContextCount - 1;

// A pool copy of length bytes in a block with room bytes more behind them.
uint8_t* poolCopy(Pool& pool, const void* bytes, uint32_t length, uint32_t room = 0) {
  auto* p = static_cast<uint8_t*>(pool.alloc(size_t{length} + room));
  if (p && length) std::memcpy(p, bytes, length);
  return p;
}

void freeRoots(Context* ctx) {
  std::lock_guard<std::recursive_mutex> guard(ctx->certLock[0]);
  for (RootEntry* e = ctx->roots; e != nullptr;) {
    RootEntry* next = e->next;
    ctx->pool.free(e->der);
    ctx->pool.drop(e);
    e = next;
  }
  ctx->roots = nullptr;
}

void freeClient(Context* ctx) {
  std::lock_guard<std::recursive_mutex> guard(ctx->certLock[2]);
  if (ctx->client) {
    ctx->pool.free(ctx->client->cert);
    ctx->pool.free(ctx->client->key);
    ctx->pool.drop(ctx->client);
    ctx->client = nullptr;
  }
}

// Stores a pool copy of one half of the client record, creating the record on first use;
// a failing copy drops the whole record.
int32_t storeClient(Context* ctx, bool key, const uint8_t* bytes, uint32_t length) {
  std::lock_guard<std::recursive_mutex> guard(ctx->certLock[2]);
  if (ctx->client == nullptr) {
    ctx->client = ctx->pool.make<ClientRecord>();
    if (ctx->client == nullptr) return TEJ_SSL_KIT_NO_MEMORY;
  }
  uint8_t*& field = key ? ctx->client->key : ctx->client->cert;
  uint32_t& fieldLength = key ? ctx->client->keyLength : ctx->client->certLength;
  ctx->pool.free(field);
  field = nullptr;
  fieldLength = 0;
  uint8_t* copy = poolCopy(ctx->pool, bytes, length);
  if (copy == nullptr) {
    freeClient(ctx);
    return TEJ_SSL_KIT_NO_MEMORY;
  }
  field = copy;
  fieldLength = length;
  return 0;
}

// Converts a PEM record into a fresh pool DER copy.
int32_t pemRecordToDer(Pool& pool, const TejSslData* pem, uint8_t** der, uint32_t* length) {
  if (pem == nullptr || pem->ptr == nullptr) return TEJ_SSL_ERROR_BAD_CERT;
  uint32_t need = 0;
  const char* text = reinterpret_cast<const char*>(pem->ptr);
  if (tejSslConvertPemToDer(text, pem->size, nullptr, 0, &need) < 0) return TEJ_SSL_ERROR_BAD_CERT;
  auto* out = static_cast<uint8_t*>(pool.alloc(need));
  if (out == nullptr) return TEJ_SSL_KIT_NO_MEMORY;
  if (tejSslConvertPemToDer(text, pem->size, out, need, length) < 0) {
    pool.free(out);
    return TEJ_SSL_ERROR_BAD_CERT;
  }
  *der = out;
  return 0;
}

// The engine context of a new TLS context: client side, our own chain verification in
// place of the engine's, every protocol version the library allows.
SSL_CTX* newEngineContext() {
  SSL_CTX* sslCtx = SSL_CTX_new(TLS_client_method());
  if (sslCtx == nullptr) return nullptr;
  // Level 2 (112 bits): no key exchange, cipher or handshake signature weaker than that,
  // which also leaves TLS 1.0 and 1.1 out. The certificates themselves are judged by the
  // library's own walk, which holds them to the same strength; the cipher list keeps out
  // unauthenticated and null ciphers whatever the level.
  SSL_CTX_set_security_level(sslCtx, 2);
  if (SSL_CTX_set_cipher_list(sslCtx, "DEFAULT:!aNULL:!eNULL:!EXPORT") != 1) {
    SSL_CTX_free(sslCtx);
    return nullptr;
  }
  SSL_CTX_set_min_proto_version(sslCtx, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(sslCtx, TLS1_3_VERSION);
  SSL_CTX_set_cert_verify_callback(sslCtx, verifyChainHook, nullptr);
  SSL_CTX_set_verify(sslCtx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_session_cache_mode(sslCtx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_mode(sslCtx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_read_ahead(sslCtx, 0);
  return sslCtx;
}

// Undoes a context's creation from the given step on.
void releaseContext(Context* ctx) {
  if (ctx->instance != 0) MOCANA_freeMocana(&ctx->instance);
  if (ctx->buffer) ctx->pool.free(ctx->buffer);
  ctx->buffer = nullptr;
  ctx->sslCtx = nullptr;
  ctx->trusted.clear();
  ctx->pool.destroy();
}

}  // namespace

int32_t findContext(int32_t ctxId, Context** out) {
  if (ctxId <= 0 || ctxId > kContextCount) return TEJ_SSL_ERROR_INVALID_ID;
  Context* ctx = &gContexts[ctxId - 1];
  if (ctx->id != ctxId) return TEJ_SSL_ERROR_ID_MISMATCH;
  std::lock_guard<std::recursive_mutex> guard(gLibraryLock);
  if (!gTableReady || !ctx->inUse) return TEJ_SSL_ERROR_NOT_INITIALIZED;
  *out = ctx;
  return 0;
}

int32_t copyRoot(Context* ctx, int n, uint8_t** der, uint32_t* length) {
  std::lock_guard<std::recursive_mutex> guard(ctx->certLock[0]);
  RootEntry* e = ctx->roots;
  for (int i = 0; e != nullptr && i < n; ++i) e = e->next;
  if (e == nullptr) return TEJ_SSL_ERROR_INVALID_ID;
  *der = poolCopy(ctx->pool, e->der, e->length, kCandidateRoom);
  if (*der == nullptr) return TEJ_SSL_KIT_NO_MEMORY;
  *length = e->length;
  return 0;
}

int32_t copyClient(Context* ctx, bool key, uint8_t** bytes, uint32_t* length) {
  std::lock_guard<std::recursive_mutex> guard(ctx->certLock[2]);
  if (ctx->client == nullptr) return TEJ_SSL_ERROR_NOT_FOUND;
  const uint8_t* src = key ? ctx->client->key : ctx->client->cert;
  const uint32_t n = key ? ctx->client->keyLength : ctx->client->certLength;
  if (src == nullptr) return TEJ_SSL_ERROR_NOT_FOUND;
  *bytes = poolCopy(ctx->pool, src, n);
  if (*bytes == nullptr) return TEJ_SSL_KIT_NO_MEMORY;
  *length = n;
  return 0;
}

void unlinkAllConnections(Context* ctx);

}  // namespace tejssl

using namespace tejssl;

int32_t tejSslGlobalInit() {
  std::lock_guard<std::recursive_mutex> guard(gLibraryLock);
  if (gStarted) return 1;
  for (int i = 0; i < kContextCount; ++i) {
    gContexts[i].id = i + 1;
    gContexts[i].inUse = false;
  }
  gLastTaken = kContextCount - 1;
  gTableReady = true;
  GC_createInstanceIDs();
  // Without OpenSSL's own clean-up at exit: the process exits after its shutdown sequence
  // with its threads still running, and one of them may be in a TLS handshake (the push
  // client's reconnection) when the exit handlers run. The memory goes with the process.
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_NO_ATEXIT, nullptr);
  gStarted = true;
  return 1;
}

int32_t tejSslGlobalTerm() {
  std::lock_guard<std::recursive_mutex> guard(gLibraryLock);
  gTableReady = false;
  return 0;
}

int32_t tejSslInit(uint32_t poolSize) {
  // The library starts itself once, before its first context, whoever calls first; a
  // later tejSslGlobalTerm still closes the table for good.
  static const int32_t started = tejSslGlobalInit();
  if (started < 0) return started;
  Context* ctx = nullptr;
  {
    std::lock_guard<std::recursive_mutex> guard(gLibraryLock);
    if (!gTableReady) return TEJ_SSL_ERROR_NOT_INITIALIZED;
    // Slots are searched from the one after the last taken, wrapping, up to (not
    // including) the last taken itself.
    for (int i = (gLastTaken + 1) % kContextCount; i != gLastTaken; i = (i + 1) % kContextCount) {
      if (!gContexts[i].inUse) {
        ctx = &gContexts[i];
        break;
      }
    }
    if (ctx == nullptr) return TEJ_SSL_ERROR_NO_SPACE;
    ctx->inUse = true;
    gLastTaken = ctx->id - 1;
  }
  ctx->connections = nullptr;
  ctx->connectionCount = 0;
  ctx->counter = 0x40000000;
  ctx->roots = nullptr;
  ctx->client = nullptr;
  ctx->instance = 0;
  ctx->sslCtx = nullptr;
  int32_t rc = 0;
  if (!ctx->pool.create(poolSize)) {
    rc = TEJ_SSL_KIT_NO_MEMORY;
  } else if ((ctx->buffer = static_cast<uint8_t*>(ctx->pool.alloc(kWorkBufferSize))) == nullptr) {
    rc = TEJ_SSL_KIT_NO_MEMORY;
  } else if ((rc = MOCANA_initMocana(libnanosslMalloc, libnanosslFree, ctx, &ctx->instance)) == 0) {
    ctx->sslCtx = newEngineContext();
    if (ctx->sslCtx == nullptr) {
      rc = TEJ_SSL_KIT_ENGINE_SETUP;
    } else if ((rc = setInstanceSslCtx(ctx->instance, ctx->sslCtx)) != 0) {
      SSL_CTX_free(ctx->sslCtx);
    }
  } else {
    ctx->instance = 0;
  }
  if (rc != 0) {
    releaseContext(ctx);
    std::lock_guard<std::recursive_mutex> guard(gLibraryLock);
    ctx->inUse = false;
    return rc;
  }
  return ctx->id;
}

int32_t tejSslTerm(int32_t ctxId) {
  Context* ctx = nullptr;
  const int32_t rc = findContext(ctxId, &ctx);
  if (rc != 0) return rc;
  freeRoots(ctx);
  freeClient(ctx);
  unlinkAllConnections(ctx);
  {
    std::lock_guard<std::recursive_mutex> guard(ctx->lock);
    releaseContext(ctx);
  }
  std::lock_guard<std::recursive_mutex> guard(gLibraryLock);
  ctx->inUse = false;
  return 0;
}

int32_t tejSslGetMemoryPoolStats(int32_t ctxId, TejSslMemoryPoolStats* stats) {
  Context* ctx = nullptr;
  const int32_t rc = findContext(ctxId, &ctx);
  if (rc != 0) return rc;
  if (stats == nullptr) return TEJ_SSL_ERROR_INVALID_ARGUMENT;
  return ctx->pool.stats(stats) ? 0 : TEJ_SSL_ERROR_POOL_STATS;
}

int32_t tejSslGetNanoSSLModuleId(int32_t ctxId, int32_t* moduleId) {
  Context* ctx = nullptr;
  const int32_t rc = findContext(ctxId, &ctx);
  if (rc != 0) return rc;
  if (moduleId == nullptr) return TEJ_SSL_ERROR_INVALID_ARGUMENT;
  std::lock_guard<std::recursive_mutex> guard(ctx->lock);
  *moduleId = ctx->instance;
  return 0;
}

int32_t tejSslLoadCert(int32_t ctxId, int32_t caNum, TejSslData* const* caList, const TejSslData* clientCert,
                       const TejSslData* privateKey) {
  Context* ctx = nullptr;
  int32_t rc = findContext(ctxId, &ctx);
  if (rc != 0) return rc;
  if (caNum > 0 && caList == nullptr) return TEJ_SSL_ERROR_INVALID_ARGUMENT;
  for (int32_t i = 0; i < caNum; ++i) {
    uint8_t* der = nullptr;
    uint32_t length = 0;
    if ((rc = pemRecordToDer(ctx->pool, caList[i], &der, &length)) != 0) return rc;
    auto* entry = ctx->pool.make<RootEntry>();
    if (entry == nullptr) {
      ctx->pool.free(der);
      return TEJ_SSL_KIT_NO_MEMORY;
    }
    entry->der = der;
    entry->length = length;
    std::lock_guard<std::recursive_mutex> guard(ctx->certLock[0]);
    RootEntry** tail = &ctx->roots;
    while (*tail) tail = &(*tail)->next;
    *tail = entry;
  }
  if (clientCert) {
    uint8_t* der = nullptr;
    uint32_t length = 0;
    if ((rc = pemRecordToDer(ctx->pool, clientCert, &der, &length)) != 0) return rc;
    rc = storeClient(ctx, false, der, length);
    ctx->pool.free(der);
    if (rc != 0) return rc;
  }
  if (privateKey) {
    if (privateKey->ptr == nullptr) return TEJ_SSL_ERROR_INVALID_ARGUMENT;
    if ((rc = storeClient(ctx, true, privateKey->ptr, privateKey->size)) != 0) return rc;
  }
  return 0;
}

int32_t tejSslUnloadCert(int32_t ctxId) {
  Context* ctx = nullptr;
  const int32_t rc = findContext(ctxId, &ctx);
  if (rc != 0) return rc;
  freeRoots(ctx);
  freeClient(ctx);
  return 0;
}
