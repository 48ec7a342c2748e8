// Test support of the websocket client: a host root with a CA list and a server
// certificate for "ws-test.local", the TLS context and network pool the connections use,
// and the peer processes (python-websockets, the raw scripted peer, node's ws, nginx).
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace wstest {

struct Env {
  std::string root;     // host root path
  std::string certDir;  // cert.pem and key.pem of ws-test.local under the CA list's root 0
  int32_t sslContext = -1;
  int32_t pool = -1;
};
// Made on first use; the network and TLS libraries are started. Each call makes its root
// the host root again.
const Env& env();

// A peer (host::peers) started with argv; its first output line is kept.
class Process {
 public:
  Process() = default;
  ~Process() { stop(); }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  bool start(const std::vector<std::string>& argv, std::string* firstLine);
  void stop();

 private:
  pid_t pid_ = -1;
};

// Peers started once per test program (stopped at exit); 0 when a peer cannot run.
int libPeerPort(bool tls);
int rawPeerPort(bool tls);
std::string rawPeerLog(bool tls);
// node's "ws" server (installed from the npm registry below the build tree on first use).
int nodePeerPort(bool tls);
// nginx terminating TLS in front of the plain python-websockets peer.
int nginxProxyPort();
// Reads the whole file (empty when missing).
std::string readFile(const std::string& path);
// True once /usr/bin/python3 can load the websockets package.
bool havePythonWebsockets();

}  // namespace wstest
