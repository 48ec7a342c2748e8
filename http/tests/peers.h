// Loopback peers of the HTTP client tests: an nginx started on a generated
// configuration in a temporary folder, and the scripted Python peer.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace oxa::test {

// A peer process (host::peers): it ends with the program however that ends; stop() ends
// it and whatever it started.
class Child {
 public:
  Child() = default;
  ~Child() { stop(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Starts argv[0] with argv; with capture, the child's first output line is returned.
  bool start(const char* const* argv, std::string* firstLine = nullptr);
  void stop();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

class Nginx {
 public:
  Nginx();
  ~Nginx();
  bool ok() const { return ok_; }
  // The main server (keepalive_timeout 1s, gzip, dav, limit_rate; /paced/ at 4 MB/s,
  // its requests' status and Range header logged to dir()/paced.log; /noetag/ without
  // ETag, validated by Last-Modified alone; /norange/ answering every Range with the whole
  // file) and the server whose connections carry one request each (keepalive_requests 1).
  uint16_t port() const { return port_; }
  uint16_t onePerConnectionPort() const { return port2_; }
  const std::string& root() const { return www_; }
  const std::string& dir() const { return dir_; }
  bool writeFile(const std::string& relPath, const std::string& data) const;
  pid_t pid() const { return child_.pid(); }

 private:
  std::string dir_;
  std::string www_;
  uint16_t port_ = 0;
  uint16_t port2_ = 0;
  bool ok_ = false;
  Child child_;
};

// nginx serving HTTPS on loopback: one server per certificate, each on a port of its own,
// all over the same document root.
class NginxTls {
 public:
  struct Site {
    std::string certPath;  // PEM leaf followed by its chain
    std::string keyPath;
  };
  // Where nginx runs: by default on 127.0.0.1 of the caller's namespace; otherwise in the
  // network namespace named (started through ip netns exec) on the address given, with
  // listenOptions added to every listen line (e.g. "sndbuf=64k").
  struct Place {
    std::string netns;
    std::string address = "127.0.0.1";
    std::string listenOptions;
  };
  // extraConf goes into every server block (protocols, cipher suites).
  NginxTls(const std::vector<Site>& sites, const std::string& www, const std::string& extraConf = "");
  NginxTls(const std::vector<Site>& sites, const std::string& www, const std::string& extraConf, const Place& place);
  ~NginxTls();
  bool ok() const { return ok_; }
  uint16_t port(size_t site) const { return ports_.at(site); }

 private:
  std::string dir_;
  std::vector<uint16_t> ports_;
  bool ok_ = false;
  Child child_;
};

// tinyproxy on loopback. basicAuth "user password" asks every client for those
// credentials (407); connectPorts limit CONNECT to those ports (others get 403).
class Tinyproxy {
 public:
  Tinyproxy(const std::string& basicAuth, const std::vector<uint16_t>& connectPorts);
  ~Tinyproxy();
  bool ok() const { return ok_; }
  uint16_t port() const { return port_; }

 private:
  std::string dir_;
  uint16_t port_ = 0;
  bool ok_ = false;
  Child child_;
};

class ScriptedPeer {
 public:
  ScriptedPeer();
  bool ok() const { return port_ != 0; }
  uint16_t port() const { return port_; }
  pid_t pid() const { return child_.pid(); }

 private:
  uint16_t port_ = 0;
  Child child_;
};

// A peer on loopback that the test drives by hand: it takes one connection at a time,
// reads its request head and sends what the test gives it, when the test gives it, so a
// transfer can be paced against the host's manual clock (a trickle, a pause).
class HandPeer {
 public:
  HandPeer();  // listening on 127.0.0.1, on a port of its own
  ~HandPeer();
  HandPeer(const HandPeer&) = delete;
  HandPeer& operator=(const HandPeer&) = delete;
  bool ok() const { return port_ != 0; }
  uint16_t port() const { return port_; }
  // Takes the next connection and reads its request head up to the empty line; the head,
  // or empty when no request came (a real-time guard of a minute ends the wait).
  std::string accept();
  // Sends the bytes on the connection taken; false when they cannot all be sent.
  bool send(const std::string& bytes);
  // Closes the connection taken.
  void hangUp();

 private:
  int listener_ = -1;
  int conn_ = -1;
  uint16_t port_ = 0;
};

// A transfer from a HandPeer paced against the host's manual clock, one step at a time:
// the clock moves on by advanceUs, then the peer sends the step's bytes, which a reader
// thread takes with one read of that size (read gives the count or a failure). The
// clock moves while the reader waits in its receive for the step's bytes, or, for a
// pause, while it holds off between two reads. The peer has answered the request's head
// already; the clock is manual.
struct PacedStep {
  uint64_t advanceUs;
  size_t bytes;
  bool pause = false;
};
struct PacedOutcome {
  size_t stepsRead = 0;  // steps whose bytes the reader took
  int64_t failure = 0;   // the read that failed, 0 for none
};
PacedOutcome paceTransfer(HandPeer& peer, const std::vector<PacedStep>& steps,
                          const std::function<int64_t(size_t)>& read);

// 127.0.0.1:port (0: any port) as a socket address.
sockaddr_in loopback(uint16_t port);
// A free loopback port (bound and released).
uint16_t freePort();
// Waits until 127.0.0.1:port (or address:port) accepts a connection (up to a few seconds).
bool waitListening(uint16_t port);
bool waitListening(const std::string& address, uint16_t port);

}  // namespace oxa::test
