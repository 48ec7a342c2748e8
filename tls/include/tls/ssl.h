// The TLS library: up to 128 contexts, each with its own memory pool, root CA list,
// client identity and TLS client connections over sockets the caller connected itself.
//
// Every result is 0 or a count on success and a negative code of tls/ssl_errors.h on
// failure. Contexts and connections may be used from any number of threads.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/rtc.h"
#include "tls/ssl_errors.h"

// A byte record: certificate DER bytes, PEM text or key bytes and their length.
struct TejSslData {
  uint8_t* ptr;
  uint32_t size;
};

// Pool statistics: the most the pool ever had in use, 0, the bytes in use now.
struct TejSslMemoryPoolStats {
  uint32_t maxInuseSize;
  uint32_t reserved;
  uint32_t currentInuseSize;
};

// Every trusted CA certificate as DER records (tejSslGetCaList / tejSslFreeCaList).
struct TejSslCaList {
  TejSslData** caCerts;
  int32_t caNum;
};

// Every certificate of the CA list file as PEM text in one buffer
// (tejSslGetCaCerts / tejSslFreeCaCerts).
struct TejSslCaCerts {
  TejSslData* caCerts;
  int32_t caNum;
  void* pool;
};

// One certificate of the CA list file as the loader leaves it in the caller's buffer:
// the PEM text (NUL-terminated), the next record, the text length.
struct TejSslCaCertRecord {
  char* text;
  TejSslCaCertRecord* next;
  uint32_t size;
};

// A distinguished name (subject or issuer) taken out of a certificate.
struct TejSslCertName;

// Option bits of a connection.
inline constexpr uint32_t TEJ_SSL_VERIFY_CHAIN = 0x01;      // verify the server's chain at all
inline constexpr uint32_t TEJ_SSL_VERIFY_RESERVED = 0x02;   // accepted; no check reads it
inline constexpr uint32_t TEJ_SSL_VERIFY_HOSTNAME = 0x04;   // the server name must match
inline constexpr uint32_t TEJ_SSL_VERIFY_NOT_AFTER = 0x08;  // no certificate may have expired
inline constexpr uint32_t TEJ_SSL_VERIFY_NOT_BEFORE = 0x10; // every certificate must be valid already
inline constexpr uint32_t TEJ_SSL_VERIFY_ISSUER = 0x20;     // the chain must lead to a trusted root
inline constexpr uint32_t TEJ_SSL_VERIFY_ISSUER1_ONLY = 0x100;  // internal: CA list issuer 1 only
inline constexpr uint32_t TEJ_SSL_OPTION_MASK = 0x3f;
inline constexpr uint32_t TEJ_SSL_OPTION_INTERNAL_MASK = 0xd3f;
// Options of a new connection: every check on, the dates included.
inline constexpr uint32_t TEJ_SSL_OPTIONS_DEFAULT = 0x43d;

// Verification error bits (tejSslGetSslError, verify callback).
inline constexpr uint32_t TEJ_SSL_VERIFY_ERR_OTHER = 0x02;
inline constexpr uint32_t TEJ_SSL_VERIFY_ERR_HOSTNAME = 0x04;
inline constexpr uint32_t TEJ_SSL_VERIFY_ERR_EXPIRED = 0x08;
inline constexpr uint32_t TEJ_SSL_VERIFY_ERR_NOT_YET_VALID = 0x10;
inline constexpr uint32_t TEJ_SSL_VERIFY_ERR_ISSUER = 0x20;

// CA list issuers (0 = every issuer) and the certificate bits that select every default
// certificate of an issuer.
inline constexpr int32_t TEJ_SSL_CA_ISSUER_ALL = 0;
inline constexpr int32_t TEJ_SSL_CA_ISSUER_COUNT = 14;
inline constexpr int32_t TEJ_SSL_CA_BITS_DEFAULT = -1;

// The verify callback: (context id, verification error bits, array of pointers to the
// examined certificates and the trusted issuer found, number of entries, user argument).
// A negative value rejects the server and becomes the handshake's result; 0 or more
// accepts it, whatever the error bits: with a callback installed, the verdict on every
// problem found (bit 0x02 includes a weak signature or key) is the callback's.
using TejSslVerifyCallback = int32_t (*)(int32_t ctxId, uint32_t verifyErr, TejSslData** certs, int32_t certNum,
                                         void* userArg);

// ---- Library and contexts ----
int32_t tejSslGlobalInit();
int32_t tejSslGlobalTerm();
int32_t tejSslInit(uint32_t poolSize);
int32_t tejSslTerm(int32_t ctxId);
int32_t tejSslGetMemoryPoolStats(int32_t ctxId, TejSslMemoryPoolStats* stats);
int32_t tejSslGetNanoSSLModuleId(int32_t ctxId, int32_t* moduleId);

// ---- Certificates ----
int32_t tejSslLoadCert(int32_t ctxId, int32_t caNum, TejSslData* const* caList, const TejSslData* clientCert,
                       const TejSslData* privateKey);
int32_t tejSslUnloadCert(int32_t ctxId);
int32_t tejSslGetCaList(int32_t ctxId, TejSslCaList* caList);
int32_t tejSslFreeCaList(int32_t ctxId, TejSslCaList* caList);
int32_t tejSslGetCaCerts(int32_t ctxId, TejSslCaCerts* caCerts);
int32_t tejSslFreeCaCerts(int32_t ctxId, TejSslCaCerts* caCerts);
int32_t tejSslLoadRootCACert(int32_t issuer, int32_t certBits, TejSslCaCertRecord** list, void* buffer,
                             uint32_t bufferSize, uint32_t* usedSize);
int32_t tejSslGetSerialNumber(int32_t ctxId, const TejSslData* cert, uint8_t* buffer, uint32_t* size);
TejSslCertName* tejSslGetSubjectName(int32_t ctxId, const TejSslData* cert);
TejSslCertName* tejSslGetIssuerName(int32_t ctxId, const TejSslData* cert);
int32_t tejSslGetNameEntryCount(int32_t ctxId, const TejSslCertName* name);
int32_t tejSslGetNameEntryInfo(int32_t ctxId, const TejSslCertName* name, int32_t index, char* type,
                               uint32_t typeSize, uint8_t* value, uint32_t valueSize, uint32_t* valueLength);
int32_t tejSslGetNotBefore(int32_t ctxId, const TejSslData* cert, TejRtcTick* tick);
int32_t tejSslGetNotAfter(int32_t ctxId, const TejSslData* cert, TejRtcTick* tick);
int32_t tejSslFreeSslCertName(int32_t ctxId, TejSslCertName* name);

// PEM text (length bytes, or up to a NUL) to DER. With a null output only the size needed
// is reported (at least one byte more than the DER); otherwise the DER length.
int32_t tejSslConvertPemToDer(const char* pem, size_t length, uint8_t* der, uint32_t capacity, uint32_t* outLength);

// ---- Connections ----
int32_t tejSslCreateSslConnection(int32_t ctxId, int socket, const char* serverName);
int32_t tejSslConnect(int32_t connId);
int32_t tejSslSend(int32_t connId, const void* data, uint32_t size);
int32_t tejSslRecv(int32_t connId, void* buffer, uint32_t size);
// 1 when the connection holds received bytes already decrypted (a read returns them
// without the socket becoming readable), 0 when not; a negative result code on failure.
int32_t tejSslPending(int32_t connId);
int32_t tejSslClose(int32_t connId);
void tejSslDeleteSslConnection(int32_t connId);
int32_t tejSslSetVerifyCallback(int32_t connId, TejSslVerifyCallback callback, void* userArg);
int32_t tejSslEnableOption(int32_t connId, uint32_t bits);
int32_t tejSslDisableOption(int32_t connId, uint32_t bits);
int32_t tejSslEnableOptionInternal(int32_t connId, uint32_t bits);
int32_t tejSslDisableOptionInternal(int32_t connId, uint32_t bits);
int32_t tejSslDisableOptionInternalInsecure(int32_t connId, uint32_t bits);
int32_t tejSslGetSslError(int32_t connId, int32_t* error, uint32_t* verifyErr);
int32_t tejSslSetSslVersion(int32_t connId, int32_t version);

namespace tejssl {
// After a handshake, send or receive that answered TEJ_SSL_ERROR_WOULD_BLOCK: true when
// the engine waits to send (the socket's send buffer is full), false when it waits for
// the peer's bytes. A caller that waits on epoll waits for that direction only: a
// writable socket would otherwise wake it again and again while the peer's answer is
// still on its way.
bool wouldBlockOnWrite(int32_t connId);
}  // namespace tejssl
