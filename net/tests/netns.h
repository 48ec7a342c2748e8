// Network namespaces for tests: a client namespace that the test thread enters, a peer
// namespace joined to it by a veth pair ("eth0" on the client side, "peer0" on the peer
// side), and helpers to run commands and fixtures in either. Everything is removed again
// when the object goes away, also after a failed assertion, and by the program's janitor
// (host/peers.h) when the program is killed.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace oxa::test {

class NetNs {
 public:
  // Creates both namespaces and enters the client one on the calling thread. Threads the
  // test starts afterwards inherit it.
  explicit NetNs(const std::string& tag);
  ~NetNs();
  NetNs(const NetNs&) = delete;
  NetNs& operator=(const NetNs&) = delete;

  bool ok() const { return ok_; }
  const std::string& client() const { return client_; }
  const std::string& peer() const { return peer_; }

  // Runs a shell command inside the client or the peer namespace; its exit status.
  int run(const std::string& command, bool inPeer = false) const;
  // The standard output of such a command.
  std::string output(const std::string& command, bool inPeer = false) const;
  // Starts a program in the peer namespace (a peer of host::peers: host::peers::stop
  // stops it); it is stopped when the object goes away, and so is whatever is left in
  // either namespace.
  pid_t spawnPeer(const std::vector<std::string>& argv);
  // A file of the peers' (a log, a program they run) to remove once they are stopped.
  void removeWhenGone(const std::string& path);
  // Adds another veth pair: clientName in the client namespace, peerName in the peer.
  bool addLink(const std::string& clientName, const std::string& peerName);

 private:
  std::string client_;
  std::string peer_;
  int originalNs_ = -1;
  bool ok_ = false;
  std::vector<pid_t> children_;
  std::vector<std::string> files_;
};

// True when the tests may create namespaces (root with ip netns).
bool namespacesAvailable();

}  // namespace oxa::test
