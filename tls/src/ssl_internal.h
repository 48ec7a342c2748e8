// Internal state shared by the TLS library's sources.
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdint>
#include <mutex>
#include <new>

#include "host/memspace.h"
#include "tls/ssl.h"

namespace tejssl {

// A fixed pool over one block of the general heap; every object of a context lives here.
class Pool {
 public:
  bool create(size_t size);
  void destroy();
  void* alloc(size_t size);
  void free(void* p);
  bool stats(TejSslMemoryPoolStats* out);

  template <class T>
  T* make() {
    void* p = alloc(sizeof(T));
    return p ? new (p) T() : nullptr;
  }
  template <class T>
  void drop(T* p) {
    if (p == nullptr) return;
    p->~T();
    free(p);
  }

 private:
  std::mutex mutex_;
  host::memspace::Space* space_ = nullptr;
  void* block_ = nullptr;
  size_t peak_ = 0;
};

// What the verification hooks need of a connection.
struct VerifyBlock {
  int32_t ctxId = 0;
  int32_t instance = 0;
  uint32_t options = TEJ_SSL_OPTIONS_DEFAULT;
  const char* serverName = nullptr;
  TejSslVerifyCallback callback = nullptr;
  void* userArg = nullptr;
  int32_t lastError = 0;
  uint32_t verifyErr = 0;
  uint8_t* issuerCert = nullptr;  // the trusted issuer found by the latest lookup
  uint32_t issuerCertLength = 0;
  int32_t examined = 0;
  int32_t hookResult = 0;  // the chain hook's failure, handed to the handshake's caller
};

struct Connection {
  std::mutex lock;
  std::mutex ioLock;  // one engine call at a time: send, receive, handshake, close
  int32_t id = 0;
  int32_t references = 0;
  bool deleted = false;
  Connection* next = nullptr;
  Connection* prev = nullptr;
  int socket = -1;
  bool sessionStarted = false;
  SSL* ssl = nullptr;
  bool identityReady = false;  // a client identity was taken from the context
  X509* clientCert = nullptr;
  EVP_PKEY* clientKey = nullptr;
  VerifyBlock verify;
  int32_t version = 0;
  int32_t ioError = 0;  // the network error behind the engine's last failure
  bool fatalAlert = false;  // the peer sent a fatal alert in this session
  uint8_t* workBuffer = nullptr;
};

struct RootEntry {
  uint8_t* der = nullptr;
  uint32_t length = 0;
  RootEntry* next = nullptr;
};

struct ClientRecord {
  uint8_t* cert = nullptr;
  uint32_t certLength = 0;
  uint8_t* key = nullptr;
  uint32_t keyLength = 0;
};

// Trusted certificates already parsed, by their exact DER bytes: an issuer lookup still
// reads and checks every candidate from its source, but parses each distinct certificate
// once per context (a parse decodes the public key, the dearest step of a handshake).
// Emptied when the context ends; a context never ended keeps its entries to the end of
// the process (they stay reachable from the context table).
class ParsedTrust {
 public:
  // The certificate of der as a new reference (the caller frees it); null when it does
  // not parse.
  X509* get(const uint8_t* der, uint32_t length);
  void clear();

 private:
  struct Entry {
    uint8_t* der;
    uint32_t length;
    X509* cert;
  };
  static constexpr size_t kLimit = 64;  // beyond it, certificates are parsed every time
  std::mutex lock_;
  Entry* entries_ = nullptr;  // kLimit entries, made on the first parse
  size_t count_ = 0;
};

struct Context {
  int32_t id = 0;
  Pool pool;
  bool inUse = false;
  std::recursive_mutex lock;
  Connection* connections = nullptr;
  uint32_t counter = 0x40000000;
  int32_t connectionCount = 0;
  int32_t instance = 0;
  SSL_CTX* sslCtx = nullptr;
  RootEntry* roots = nullptr;
  ClientRecord* client = nullptr;
  std::recursive_mutex certLock[3];
  uint8_t* buffer = nullptr;
  ParsedTrust trusted;
};

inline constexpr int kContextCount = 128;
inline constexpr uint32_t kWorkBufferSize = 16384;
// The most one socket read asks for: a whole record body, so a full 16 KiB record with
// its cipher overhead arrives in one read, not in 16384 bytes and a tail.
inline constexpr uint32_t kReadLimit = SSL3_RT_MAX_ENCRYPTED_LENGTH;

// Checks a context id (range, slot id, in use) and gives the slot.
int32_t findContext(int32_t ctxId, Context** out);
// The engine context of an instance (null for an unknown id).
SSL_CTX* instanceSslCtx(int32_t instanceId);
int32_t setInstanceSslCtx(int32_t instanceId, SSL_CTX* ctx);

// A trusted candidate (a root copy, a certificate text read from the CA list file) takes
// its size and this much more from the context pool: a handshake's lookup needs that room.
inline constexpr uint32_t kCandidateRoom = 15000;

// Root CA list entry n copied into a fresh pool record (kCandidateRoom bytes more behind
// it); TEJ_SSL_ERROR_INVALID_ID past the end.
int32_t copyRoot(Context* ctx, int n, uint8_t** der, uint32_t* length);
// Client certificate (DER) and key (as loaded) copies; TEJ_SSL_ERROR_NOT_FOUND without them.
int32_t copyClient(Context* ctx, bool key, uint8_t** bytes, uint32_t* length);

// Trusted certificates in order: the context's roots, then the CA list file.
struct TrustIterator {
  int phase = 0;  // 0 context roots, 2 the CA list file, 3 done
  int rootIndex = 0;
  int32_t issuer = 1;
  int32_t bit = 0;
  bool exhausted = false;
};
// The next trusted certificate as a DER pool copy; 0 with *der null at the end.
int32_t sequentialLoadCaCert(Context* ctx, uint32_t options, TrustIterator* it, uint8_t** der, uint32_t* length);
// The CA list file loader (tejSslLoadRootCACert): the certificates of an issuer (0: every
// issuer) and bits (-1: its default ones) into the caller's buffer, or only their count
// and size without a list or buffer; the count, or a failure.
int32_t _tejSslLoadCertFromFlash(int32_t issuer, int32_t certBits, TejSslCaCertRecord** list, void* buffer,
                                 uint32_t bufferSize, uint32_t* usedSize);

// The chain verification hook installed into every engine context.
int verifyChainHook(X509_STORE_CTX* store, void* arg);
// The connection of an engine connection.
int connectionIndex();

X509* parseDer(const uint8_t* der, uint32_t length);
// A certificate date as 14 digits YYYYMMDDhhmmss into a tick; TEJ_SSL_ERROR_DATE_RANGE
// when a field is out of range.
int32_t certTimeToTick(const ASN1_TIME* time, TejRtcTick* tick);

}  // namespace tejssl
