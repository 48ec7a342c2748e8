/*
 * Gives TLS tests a loopback peer and the certificates to go with it. The first hostRoot() call
 * builds a temporary root with its CA list and starts the network and TLS libraries; scratch() and
 * the root lookups go through it. The socket helpers do not call it, so a test has to reach
 * hostRoot() before it opens sockets. A typical server test makes a leaf from leafSpec(), signs it
 * with a listed root, stores it with writeServerFiles() and points SServer at that folder.
 */
#include "tls_peer.h"

#include <fcntl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>

#include "host/net_sys.h"
#include "host/peers.h"
#include "host/temp_root.h"
#include "net/net.h"
#include "tls/ssl.h"

namespace tlstest {
namespace {

TejNetSockaddrIn loopback(uint16_t port) {
  TejNetSockaddrIn a{};
  a.sin_len = sizeof a;
  a.sin_family = TEJ_NET_AF_INET;
  a.sin_port = tejNetHtons(port);
  a.sin_addr.s_addr = tejNetHtonl(0x7F000001);
  return a;
}

struct Roots {
  std::map<int, std::pair<X509*, EVP_PKEY*>> loaded;
};

Roots& roots() {
  static Roots* r = new Roots;  // kept to the end: the roots stay reachable
  return *r;
}

// Calling hostRoot() for the argument makes the CA list exist before the first load. A later call
// for the same index returns the same pointers, so callers must not free them.
std::pair<X509*, EVP_PKEY*> root(int index) {
  auto& loaded = roots().loaded;
  auto it = loaded.find(index);
  if (it != loaded.end()) return it->second;
  X509* cert = nullptr;
  EVP_PKEY* key = nullptr;
  std::string error;
  if (!oxa::certgen::loadRoot(hostRoot(), index, &cert, &key, &error)) {
    std::fprintf(stderr, "tls test: %s\n", error.c_str());
    std::abort();
  }
  return loaded[index] = {cert, key};
}

}  // namespace

const std::string& hostRoot() {
  // Removed again when the test program ends.
  struct Root {
    // Declared as a member so that the folder exists before the constructor body writes the CA
    // list into it.
    host::TempRoot temp;
    Root() {
      std::string error;
      if (!oxa::certgen::writeCaList(temp.path(), &error)) {
        std::fprintf(stderr, "tls test: %s\n", error.c_str());
        std::abort();
      }
      // A write to a peer that has gone away then fails with EPIPE instead of ending the whole
      // test program.
      signal(SIGPIPE, SIG_IGN);
      tejNetInit();
      tejSslGlobalInit();
    }
  };
  static Root root;
  return root.temp.path();
}

std::string scratch(const std::string& name) {
  const std::string dir = hostRoot() + "/scratch/" + name;
  oxa::certgen::makeDirs(dir);
  return dir;
}

X509* listRoot(int index) { return root(index).first; }
EVP_PKEY* listRootKey(int index) { return root(index).second; }

EVP_PKEY* rsaKey() {
  static EVP_PKEY* key = oxa::certgen::newKey(2048);
  return key;
}

EVP_PKEY* ecKey() {
  static EVP_PKEY* key = oxa::certgen::newKey(0);
  return key;
}

oxa::certgen::CertSpec leafSpec(const std::string& name) {
  oxa::certgen::CertSpec spec;
  spec.commonName = name;
  spec.dnsNames = {name};
  spec.keyUsage = KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT;
  spec.notBefore = oxa::certgen::now() - 86400;
  spec.notAfter = oxa::certgen::now() + 365 * 86400;
  // Counts across calls, so leaves of one issuer do not share a serial number: the first gets
  // 5001, the next 5002.
  static uint64_t serial = 5000;
  spec.serial = ++serial;
  return spec;
}

std::string writeServerFiles(const std::string& dir, X509* leaf, EVP_PKEY* key, const std::vector<X509*>& chain) {
  std::string pem;
  for (X509* c : chain) pem += oxa::certgen::certPem(c);
  oxa::certgen::writeFile(dir + "/chain.pem", pem);
  oxa::certgen::writeFile(dir + "/cert.pem", oxa::certgen::certPem(leaf));
  oxa::certgen::writeFile(dir + "/key.pem", oxa::certgen::keyPem(key), 0600);
  return dir;
}

SServer::~SServer() {
  if (pid_ > 0) host::peers::stop(pid_);
  if (out_ >= 0) close(out_);
  if (in_ >= 0) close(in_);
}

bool SServer::start(const std::string& dir, const std::vector<std::string>& args) {
  int out[2];
  int in[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0) return false;
  host::peers::Spawn how;
  how.argv = {"openssl", "s_server", "-accept", "127.0.0.1:0", "-naccept", "1"};
  how.dir = dir;
  how.argv.insert(how.argv.end(), args.begin(), args.end());
  how.in = in[0];
  how.out = out[1];
  how.err = out[1];
  pid_ = host::peers::start(how);
  // The parent must drop its copy of the write end, or reading out_ would never see end of file
  // after the server exits.
  close(out[1]);
  close(in[0]);
  if (pid_ < 0) return false;
  out_ = out[0];
  in_ = in[1];  // held open: the server's console input never ends
  for (;;) {
    pollfd p{out_, POLLIN, 0};
    // The 20 seconds apply to each wait for more output, not to the whole start.
    if (poll(&p, 1, 20000) <= 0) return false;
    char buf[512];
    const ssize_t n = read(out_, buf, sizeof buf);
    if (n <= 0) return false;
    text_.append(buf, static_cast<size_t>(n));
    const size_t at = text_.find("ACCEPT ");
    const size_t eol = at == std::string::npos ? at : text_.find('\n', at);
    if (eol != std::string::npos) {
      const size_t colon = text_.rfind(':', eol);
      port_ = std::atoi(text_.c_str() + colon + 1);
      return port_ > 0;
    }
  }
}

std::string SServer::output() {
  // Stopping the server first closes its end of the pipe, which lets the loop below finish;
  // clearing pid_ keeps the destructor from stopping it again.
  if (pid_ > 0) host::peers::stop(pid_);
  pid_ = -1;
  char buf[4096];
  ssize_t n = 0;
  while ((n = read(out_, buf, sizeof buf)) > 0) text_.append(buf, static_cast<size_t>(n));
  return text_;
}

int connectLoopback(int port) {
  const int s = tejNetSocket("TlsTestClient", TEJ_NET_AF_INET, TEJ_NET_SOCK_STREAM, 0);
  TejNetSockaddrIn a = loopback(static_cast<uint16_t>(port));
  if (s < 0 || tejNetConnect(s, reinterpret_cast<TejNetSockaddr*>(&a), sizeof a) != 0) return -1;
  return s;
}

int listenLoopback(int* port) {
  const int s = tejNetSocket("TlsTestListen", TEJ_NET_AF_INET, TEJ_NET_SOCK_STREAM, 0);
  // Port 0 lets the system choose a free port, which is read back from the bound socket below.
  TejNetSockaddrIn a = loopback(0);
  if (tejNetBind(s, reinterpret_cast<TejNetSockaddr*>(&a), sizeof a) != 0 || tejNetListen(s, 4) != 0) return -1;
  uint32_t len = sizeof a;
  tejNetGetsockname(s, reinterpret_cast<TejNetSockaddr*>(&a), &len);
  *port = tejNetNtohs(a.sin_port);
  return s;
}

void setNonBlocking(int socket) {
  int on = 1;
  tejNetIoctl(socket, host::net::ioc::kSetNonBlocking, &on);
}

}  // namespace tlstest
