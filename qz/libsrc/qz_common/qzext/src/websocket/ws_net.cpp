// The network facade of a websocket connection and its binding to the network and TLS
// libraries: ids of the resolver, socket and TLS connection, plain or TLS transfer, and
// aborts that wake every blocking step.
#include <cstring>

#include "net/net.h"
#include "qzext/qz_errors.h"
#include "tls/ssl.h"
#include "ws_internal.h"

namespace TejQzWebSocket {
namespace {

// An abort that found nothing blocked counts as success.
int32_t abortResult(int32_t r) { return r == TEJ_NET_ERROR_NOTBLK ? 0 : r; }

// Accepts exactly the chains the TLS library found faultless; a refusal carries the TLS
// library's code for the first fault, so the connect's result tells what was wrong.
int32_t sslCb(int32_t, uint32_t verifyErrors, TejSslData**, int32_t, void*) {
  // The tests run in a fixed order, so when several bits are set the earlier test names the fault:
  // a chain that is both expired and issued for another host name is reported as
  // TEJ_SSL_ERROR_VERIFY_HOSTNAME.
  if (verifyErrors == 0) return 0;
  if (verifyErrors & TEJ_SSL_VERIFY_ERR_HOSTNAME) return TEJ_SSL_ERROR_VERIFY_HOSTNAME;
  if (verifyErrors & TEJ_SSL_VERIFY_ERR_ISSUER) return TEJ_SSL_ERROR_VERIFY_ISSUER;
  if (verifyErrors & TEJ_SSL_VERIFY_ERR_EXPIRED) return TEJ_SSL_ERROR_VERIFY_EXPIRED;
  if (verifyErrors & TEJ_SSL_VERIFY_ERR_NOT_YET_VALID) return TEJ_SSL_ERROR_VERIFY_NOT_YET_VALID;
  // A fault outside the four kinds above still refuses the chain, only with the general code.
  return TEJ_SSL_ERROR_VERIFY;
}


}  // namespace

// Net::Recv and Net::Send hand back the result of whichever library did the transfer, so a caller
// that polls has to accept the socket code and both TLS codes as "try again" instead of failure.
bool IsWouldBlock(int32_t result) {
  return result == TEJ_NET_ERROR_WOULDBLOCK || result == TEJ_SSL_ERROR_WOULD_BLOCK || result == TEJ_SSL_KIT_WOULD_BLOCK;
}

// ---- Binding ----------------------------------------------------------------------------------

int32_t NetImplTavel::ResolverCreate(const char* name, int memoryId) { return tejNetResolverCreate(name, memoryId, 0); }
int32_t NetImplTavel::ResolverStartNtoa(int resolver, const char* host, TejNetInAddr* out, int timeout, int retry,
                                        int flags) {
  return tejNetResolverStartNtoa(resolver, host, out, timeout, retry, flags);
}
int32_t NetImplTavel::ResolverDestroy(int id) { return tejNetResolverDestroy(id); }
int32_t NetImplTavel::ResolverAbort(int id, int flags) { return abortResult(tejNetResolverAbort(id, flags)); }
const char* NetImplTavel::InetNtop(int family, const void* src, char* dst, uint32_t size) {
  return tejNetInetNtop(family, static_cast<const TejNetInAddr*>(src), dst, size);
}
int32_t NetImplTavel::InetPton(int family, const char* src, void* dst) {
  return tejNetInetPton(family, src, static_cast<TejNetInAddr*>(dst));
}
int32_t NetImplTavel::SocketCreate(const char* name) {
  return tejNetSocket(name, TEJ_NET_AF_INET, TEJ_NET_SOCK_STREAM, 0);
}
int32_t NetImplTavel::Shutdown(int s, int how) { return tejNetShutdown(s, how); }
int32_t NetImplTavel::Close(int s) { return tejNetSocketClose(s); }
int32_t NetImplTavel::Abort(int s, int flags) { return abortResult(tejNetSocketAbort(s, flags)); }
int32_t NetImplTavel::SetSocketOption(int s, int level, int option, const void* value, uint32_t length) {
  return tejNetSetsockopt(s, level, option, value, length);
}
int32_t NetImplTavel::GetSocketOption(int s, int level, int option, void* value, uint32_t* length) {
  return tejNetGetsockopt(s, level, option, value, length);
}
int32_t NetImplTavel::Connect(int s, const TejNetSockaddr* address, uint32_t length) {
  return tejNetConnect(s, address, length);
}
int32_t NetImplTavel::Recv(int s, void* buf, uint32_t n, int flags) { return tejNetRecv(s, buf, n, flags); }
int32_t NetImplTavel::Send(int s, const void* buf, uint32_t n, int flags) { return tejNetSend(s, buf, n, flags); }
int32_t NetImplTavel::SslCreateConnection(int context, int socket, const char* host) {
  return tejSslCreateSslConnection(context, socket, host);
}
// The library's own result is dropped, so a caller gets 0 here whatever the delete reported.
int32_t NetImplTavel::SslDeleteConnection(int id) {
  tejSslDeleteSslConnection(id);
  return 0;
}
int32_t NetImplTavel::SslConnect(int id) { return tejSslConnect(id); }
// Receive, pending, send and close share m_sslLock, so no two of them run at the same time. A
// receive that blocks therefore holds up a send until it returns. Create, connect and delete do
// not take this lock.
int32_t NetImplTavel::SslRecv(int id, void* buf, uint32_t n) {
  std::lock_guard<std::mutex> guard(m_sslLock);
  return tejSslRecv(id, buf, n);
}
int32_t NetImplTavel::SslPending(int id) {
  std::lock_guard<std::mutex> guard(m_sslLock);
  return tejSslPending(id);
}
int32_t NetImplTavel::SslSend(int id, const void* buf, uint32_t n) {
  std::lock_guard<std::mutex> guard(m_sslLock);
  return tejSslSend(id, buf, n);
}
int32_t NetImplTavel::SslClose(int id) {
  std::lock_guard<std::mutex> guard(m_sslLock);
  return tejSslClose(id);
}
// Server certificates are always verified: a request to switch verification off is refused.
int32_t NetImplTavel::SslSetCertVerify(int id, int verify) {
  if (verify == 0) return TEJ_QZ_WS_ERROR_INVALID;
  // This only installs the callback; the chain is judged during the handshake, so the call has to
  // come before SslConnect, as in Net::Connect. The null argument is user data, which sslCb
  // ignores.
  return tejSslSetVerifyCallback(id, sslCb, nullptr);
}
int32_t NetImplTavel::EpollCreate(const char* name) { return tejNetEpollCreate(name, 0); }
int32_t NetImplTavel::EpollDestroy(int id) { return tejNetEpollDestroy(id); }
// Unlike the resolver and socket aborts, the result is passed on raw, so a caller can see
// TEJ_NET_ERROR_NOTBLK here.
int32_t NetImplTavel::EpollAbort(int id, int flags) { return tejNetEpollAbort(id, flags); }
int32_t NetImplTavel::EpollControl(int epoll, int operation, int id, TejNetEpollEvent* event) {
  return tejNetEpollControl(epoll, operation, id, event);
}
int32_t NetImplTavel::EpollWait(int epoll, TejNetEpollEvent* events, int max, int timeout) {
  return tejNetEpollWait(epoll, events, max, timeout);
}
uint64_t NetImplTavel::Htonll(uint64_t v) { return tejNetHtonll(v); }
uint32_t NetImplTavel::Htonl(uint32_t v) { return tejNetHtonl(v); }
uint16_t NetImplTavel::Htons(uint16_t v) { return tejNetHtons(v); }
uint64_t NetImplTavel::Ntohll(uint64_t v) { return tejNetNtohll(v); }
uint32_t NetImplTavel::Ntohl(uint32_t v) { return tejNetNtohl(v); }
uint16_t NetImplTavel::Ntohs(uint16_t v) { return tejNetNtohs(v); }

// ---- Facade ---------------------------------------------------------------------------------

int32_t Net::Init(int resolverMemoryId, int tlsContextId) {
  // The mutex comes first because nearly every other method locks it. The two ids are stored only
  // once it exists, and they are used later by ResolverCreate and Connect.
  const int32_t r = m_mutex.Init("TejQzWsNet", 0);
  if (r < 0) {
    Term();
    return r;
  }
  m_resolverMemoryId = resolverMemoryId;
  m_tlsContextId = tlsContextId;
  return 0;
}

// Takes no lock, since it ends by destroying the mutex itself: no other thread may be using the
// object by then. Ids are zeroed as they are released, and the result is that of the last release
// that ran, or 0 if there was nothing to release.
int32_t Net::Term() {
  int32_t r = 0;
  if (m_resolver >= 1) {
    r = m_impl->ResolverDestroy(m_resolver);
    m_resolver = 0;
  }
  // The TLS connection was created on top of the socket, so it is closed and deleted while the
  // socket is still open.
  if (m_tls && m_sslId >= 1) {
    m_impl->SslClose(m_sslId);
    r = m_impl->SslDeleteConnection(m_sslId);
    m_sslId = 0;
  }
  if (m_socket >= 1) {
    r = m_impl->Close(m_socket);
    m_socket = 0;
  }
  if (m_mutex.IsInit()) m_mutex.Destroy();
  return r;
}

int32_t Net::socketId() {
  Locked l(m_mutex);
  return m_socket;
}

int32_t Net::checkAbort() {
  Locked l(m_mutex);
  return m_aborted ? TEJ_QZ_WS_ERROR_ABORTED : 0;
}

// The flag is remembered even without a socket, because ResolverNtoa reads it too. CreateSocket
// does not apply it to a new socket, so call this again once the socket exists.
int32_t Net::SetNonBlocking(int flag) {
  const int s = [&] {
    Locked l(m_mutex);
    m_nonBlocking = flag;
    return m_socket;
  }();
  if (s <= 0) return 0;
  int32_t v = flag;
  return m_impl->SetSocketOption(s, TEJ_NET_SOL_SOCKET, TEJ_NET_SO_NBIO, &v, sizeof v);
}

int32_t Net::GetZevErrorCode() {
  const int s = socketId();
  if (s <= 0) return 0;
  int32_t v = 0;
  uint32_t len = sizeof v;
  const int32_t r = m_impl->GetSocketOption(s, TEJ_NET_SOL_SOCKET, TEJ_NET_SO_ERROR_RESULT, &v, &len);
  // A negative value from the query itself wins; otherwise the caller gets the error stored on the
  // socket, where 0 means none. Having no socket also gives 0.
  return r < 0 ? r : v;
}

// Holding the lock keeps ResolverDestroy and Close from releasing an id while it is being aborted.
// The flag stays set until ClearAbort, so a resolver or socket created in the meantime is aborted
// at once and ResolverNtoa refuses to start.
int32_t Net::Abort() {
  Locked l(m_mutex);
  int32_t r = 0;
  if (m_resolver >= 1) r = m_impl->ResolverAbort(m_resolver, 0);
  if (m_socket >= 1) r = m_impl->Abort(m_socket, 0);
  m_aborted = 1;
  return r;
}

int32_t Net::ClearAbort() {
  Locked l(m_mutex);
  m_aborted = 0;
  return 0;
}

int32_t Net::ResolverCreate() {
  const int32_t id = m_impl->ResolverCreate("TejQzWsNet", m_resolverMemoryId);
  if (id < 0) return id;
  // Storing the id and reading the flag under one lock leaves no gap: either Abort finds the id,
  // or this method finds the flag.
  Locked l(m_mutex);
  m_resolver = id;
  if (m_aborted) m_impl->ResolverAbort(id, 0);
  return 0;
}

int32_t Net::ResolverNtoa(const char* host, int timeout, int retry) {
  int resolver = 0;
  int nonBlocking = 0;
  {
    Locked l(m_mutex);
    // A resolver is required even when host turns out to be a numeric address that needs no
    // lookup.
    if (m_resolver == 0) return TEJ_QZ_WS_ERROR_STATE;
    if (m_aborted) return TEJ_QZ_WS_ERROR_ABORTED;
    resolver = m_resolver;
    nonBlocking = m_nonBlocking;
    // This wipes the port as well, so the address has to be resolved before Connect, which fills
    // the port in.
    std::memset(&m_addr, 0, sizeof m_addr);
    m_addr.sin_len = sizeof m_addr;
    m_addr.sin_family = TEJ_NET_AF_INET;
  }
  TejNetInAddr addr{};
  int32_t r = 0;
  // Text that parses as a numeric IPv4 address skips the resolver and leaves r at 0. The lookup
  // runs outside the lock, so Abort can get in and wake it.
  if (m_impl->InetPton(TEJ_NET_AF_INET, host, &addr) != 1) {
    r = m_impl->ResolverStartNtoa(resolver, host, &addr, timeout, retry, nonBlocking ? 1 : 0);
    if (r < 0) return r;
  }
  Locked l(m_mutex);
  m_addr.sin_addr = addr;
  return r;
}

// A repeated call finds the id at 0 and returns 0.
int32_t Net::ResolverDestroy() {
  Locked l(m_mutex);
  int32_t r = 0;
  if (m_resolver != 0) {
    r = m_impl->ResolverDestroy(m_resolver);
    m_resolver = 0;
  }
  return r;
}

int32_t Net::CreateSocket() {
  const int32_t id = m_impl->SocketCreate("TejQzWsNet");
  if (id < 0) return id;
  Locked l(m_mutex);
  m_socket = id;
  // An abort that came while the socket was being made still ends its first blocking call.
  if (m_aborted) m_impl->Abort(id, 0);
  return 0;
}

int32_t Net::Connect(const char* host, int port, TejQzWebSocketScheme scheme, int verify) {
  int s = 0;
  {
    Locked l(m_mutex);
    m_scheme = scheme;
    m_tls = scheme == TEJ_QZ_WEBSOCKET_SCHEME_WSS ? 1 : 0;
    m_verify = verify;
    // The port is stored in network byte order: 443 is 0x01BB and lies in memory as the bytes 01
    // BB.
    m_addr.sin_port = m_impl->Htons(static_cast<uint16_t>(port));
    s = m_socket;
  }
  if (s == 0) return TEJ_QZ_WS_ERROR_STATE;
  int32_t r = m_impl->Connect(s, reinterpret_cast<const TejNetSockaddr*>(&m_addr), sizeof m_addr);
  // The socket stays open after a failure here or further down; Close releases it.
  if (r < 0) return r;
  if (!m_tls) {
    Locked l(m_mutex);
    m_sslId = 0;
    return 0;
  }
  const int32_t id = m_impl->SslCreateConnection(m_tlsContextId, s, host);
  if (id < 0) return id;
  {
    // Stored before the handshake so that Close deletes it whatever happens.
    Locked l(m_mutex);
    m_sslId = id;
  }
  // With verify 0 this returns TEJ_QZ_WS_ERROR_INVALID, so the handshake is skipped and the branch
  // below ends the connect. A wss connection thus needs a nonzero verify.
  r = m_impl->SslSetCertVerify(id, verify);
  if (r >= 0) r = m_impl->SslConnect(id);
  if (r < 0) {
    Locked l(m_mutex);
    m_impl->SslDeleteConnection(id);
    // Zeroing the id keeps Close and Term from deleting the same TLS connection a second time.
    m_sslId = 0;
    return r;
  }
  return 0;
}

// Leaves m_socket in place, so Close is still needed to release it.
int32_t Net::Shutdown() {
  const int s = socketId();
  if (s == 0) return TEJ_QZ_WS_ERROR_STATE;
  return m_impl->Shutdown(s, 2);
}

// Holds the lock throughout, so Abort sees either a live socket id or 0. A second call finds no
// socket and returns 0.
int32_t Net::Close() {
  Locked l(m_mutex);
  int32_t r = 0;
  if (m_socket != 0) {
    if (m_tls && m_sslId >= 1) m_impl->SslClose(m_sslId);
    r = m_impl->Close(m_socket);
    m_socket = 0;
    if (m_tls && m_sslId >= 1) r = m_impl->SslDeleteConnection(m_sslId);
    m_sslId = 0;
  }
  return r;
}

// Reads the transfer ids under the lock; the transfer itself runs outside it, so an abort
// can interrupt it.
int32_t Net::transferIds(int* socket, int* ssl) {
  Locked l(m_mutex);
  *socket = m_socket;
  *ssl = m_tls ? m_sslId : 0;
  return m_socket == 0 ? TEJ_QZ_WS_ERROR_STATE : 0;
}

// The result is passed on unchanged, whether a byte count or a negative code; IsWouldBlock sorts
// out the codes that only mean "not yet".
int32_t Net::Recv(void* buf, uint32_t n) {
  int s = 0;
  int ssl = 0;
  if (const int32_t r = transferIds(&s, &ssl); r < 0) return r;
  return ssl != 0 ? m_impl->SslRecv(ssl, buf, n) : m_impl->Recv(s, buf, n, 0);
}

// TLS can hold decrypted bytes that polling the socket no longer shows, so a poller should ask
// here before waiting. A plain connection reports 0.
int32_t Net::Pending() {
  int s = 0;
  int ssl = 0;
  if (const int32_t r = transferIds(&s, &ssl); r < 0) return r;
  return ssl != 0 ? m_impl->SslPending(ssl) : 0;
}

// Nothing here loops to finish a short send; the caller has to send the rest.
int32_t Net::Send(const void* buf, uint32_t n) {
  int s = 0;
  int ssl = 0;
  if (const int32_t r = transferIds(&s, &ssl); r < 0) return r;
  return ssl != 0 ? m_impl->SslSend(ssl, buf, n) : m_impl->Send(s, buf, n, 0);
}

// Net keeps no epoll ids, so Term does not release them and the caller must destroy each one it
// creates.
int32_t Net::EpollCreate(const char* name) { return m_impl->EpollCreate(name); }
int32_t Net::EpollDestroy(int id) { return m_impl->EpollDestroy(id); }
int32_t Net::EpollWait(int epoll, TejNetEpollEvent* events, int max, int timeout) {
  return m_impl->EpollWait(epoll, events, max, timeout);
}
int32_t Net::EpollAbort(int epoll) { return m_impl->EpollAbort(epoll, 0); }

int32_t Net::epollControl(int epoll, int id, TejNetEpollEvent* event, EpollControlOperation op) {
  if (id == 0) return TEJ_QZ_WS_ERROR_STATE;
  // An operation other than modify or delete is treated as an add.
  const int operation = (op == EPOLL_CTL_MOD || op == EPOLL_CTL_DEL) ? op : EPOLL_CTL_ADD;
  return m_impl->EpollControl(epoll, operation, id, event);
}

// The lock covers only the copying of the id. Without a resolver the id is 0, which epollControl
// turns into TEJ_QZ_WS_ERROR_STATE.
int32_t Net::EpollControlResolver(int epoll, TejNetEpollEvent* event, EpollControlOperation op) {
  int id = 0;
  {
    Locked l(m_mutex);
    id = m_resolver;
  }
  return epollControl(epoll, id, event, op);
}

int32_t Net::EpollControlSocket(int epoll, TejNetEpollEvent* event, EpollControlOperation op) {
  return epollControl(epoll, socketId(), event, op);
}

}  // namespace TejQzWebSocket
