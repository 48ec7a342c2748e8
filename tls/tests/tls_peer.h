// Test support: a host root with a generated CA list, certificates under its roots,
// `openssl s_server` as a loopback peer and loopback sockets through the network library.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "certgen.h"

namespace tlstest {

// The test program's host root (a temporary one with a CA list), made on first use and
// removed when the program ends, however it ends; the library started.
const std::string& hostRoot();
// A scratch folder below the host root, fresh for each name.
std::string scratch(const std::string& name);
// Root certificate and key of CA list place index (0-49); owned by the cache.
X509* listRoot(int index);
EVP_PKEY* listRootKey(int index);
// Keys shared by the tests' leaves.
EVP_PKEY* rsaKey();
EVP_PKEY* ecKey();

// A leaf for name (common name and DNS name) under issuer, valid from yesterday for a year.
oxa::certgen::CertSpec leafSpec(const std::string& name);

// Writes dir/cert.pem (the leaf), dir/chain.pem (the rest) and dir/key.pem; returns dir.
std::string writeServerFiles(const std::string& dir, X509* leaf, EVP_PKEY* key, const std::vector<X509*>& chain);

// `openssl s_server` on 127.0.0.1 with a port of its choice, for one connection: a peer of
// host::peers, which ends with the program however the program ends.
class SServer {
 public:
  SServer() = default;
  ~SServer();
  SServer(const SServer&) = delete;
  SServer& operator=(const SServer&) = delete;
  // Starts `openssl s_server -accept 127.0.0.1:0 -naccept 1 <args>` in folder dir and
  // waits for its ACCEPT line; false when it does not come.
  bool start(const std::string& dir, const std::vector<std::string>& args);
  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  // Everything the server printed so far (read after it exited).
  std::string output();

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int in_ = -1;
  int port_ = 0;
  std::string text_;
};

// A TCP socket of the network library connected to 127.0.0.1:port.
int connectLoopback(int port);
// A listening loopback socket of the network library and its port.
int listenLoopback(int* port);
void setNonBlocking(int socket);

}  // namespace tlstest
