/*
 * Provides the peers the HTTP tests talk to: real nginx and tinyproxy processes, a Python script,
 * and a socket peer that the test drives by hand. The nginx and tinyproxy constructors take one
 * path: make a temporary folder, pick ports, write a configuration, start the child, then poll
 * until it accepts connections. Failures are not thrown but show in an ok flag, a zero port or an
 * empty string, so callers must check before use. paceTransfer joins a HandPeer with the shared
 * test clock, so the test decides how much time passes between pieces of a transfer.
 */
#include "peers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include "host/clock.h"

#include "host/peers.h"

namespace oxa::test {

// argv must end with a null pointer, which stops the loop. A true result says only that a process
// exists, not that it listens yet, so servers are polled with waitListening afterwards.
bool Child::start(const char* const* argv, std::string* firstLine) {
  host::peers::Spawn how;
  for (const char* const* a = argv; *a; ++a) how.argv.emplace_back(*a);
  pid_ = firstLine ? host::peers::startForFirstLine(how, firstLine) : host::peers::start(how);
  return pid_ > 0;
}

void Child::stop() {
  if (pid_ > 0) host::peers::stop(pid_);
  // Forgetting the id makes a second stop do nothing, rather than signal a process that may since
  // have been given the same number.
  pid_ = -1;
}

sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Binding port 0 lets the kernel choose. The socket is closed before the return so that a server
// can bind the number itself; nothing reserves it from then on. Returns 0 on failure.
uint16_t freePort() {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = loopback(0);
  socklen_t len = sizeof a;
  uint16_t port = 0;
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(s);
  return port;
}

HandPeer::HandPeer() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback(0);
  socklen_t len = sizeof a;
  if (listener_ >= 0 && ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::listen(listener_, 4) == 0 && ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port_ = ntohs(a.sin_port);
  }
}

HandPeer::~HandPeer() {
  hangUp();
  if (listener_ >= 0) ::close(listener_);
}

// Serves one client at a time: the previous connection is dropped before the next is awaited.
// Returns the request head with its blank line, or an empty string on a time-out, an error or an
// early close.
std::string HandPeer::accept() {
  hangUp();
  pollfd p{listener_, POLLIN, 0};
  if (::poll(&p, 1, 60000) != 1) return std::string();
  conn_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  if (conn_ < 0) return std::string();
  std::string head;
  char c = 0;
  pollfd q{conn_, POLLIN, 0};
  // One byte at a time, so nothing after the blank line is consumed and a request body stays in
  // the socket. The size test comes first because size() - 4 would wrap around on a shorter head.
  while (head.size() < 65536 && (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0)) {
    // The 60 seconds apply to each byte, not to the whole head.
    if (::poll(&q, 1, 60000) != 1 || ::recv(conn_, &c, 1, 0) != 1) return std::string();
    head.push_back(c);
  }
  return head;
}

bool HandPeer::send(const std::string& bytes) {
  size_t done = 0;
  while (conn_ >= 0 && done < bytes.size()) {
    // May take only part of the data, hence the loop. MSG_NOSIGNAL turns a client that has gone
    // into an error return instead of a SIGPIPE.
    const ssize_t n = ::send(conn_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return conn_ >= 0;
}

void HandPeer::hangUp() {
  if (conn_ >= 0) ::close(conn_);
  conn_ = -1;
}

// The reader thread reads step by step while this thread moves the clock and sends. In an ordinary
// step the reader is already blocked in its receive when the clock moves; in a pause step it stays
// out of the read until clock and bytes are both done, so the time passes between two reads.
PacedOutcome paceTransfer(HandPeer& peer, const std::vector<PacedStep>& steps,
                          const std::function<int64_t(size_t)>& read) {
  std::mutex m;
  std::condition_variable cv;
  size_t done = 0;    // steps read
  size_t opened = 0;  // pauses ended
  bool over = false;
  PacedOutcome outcome;
  std::thread reader([&] {
    for (size_t i = 0; i < steps.size(); ++i) {
      if (steps[i].pause) {
        std::unique_lock<std::mutex> l(m);
        // For step 2 this waits until opened is 3, which the sending loop sets after it has sent
        // that step.
        if (!cv.wait_for(l, std::chrono::minutes(1), [&] { return opened > i; })) break;
      }
      // Called without the lock: the read may block until the other thread has sent this step, and
      // that thread needs the lock to get there.
      const int64_t n = read(steps[i].bytes);
      std::lock_guard<std::mutex> l(m);
      // Anything but the full count ends the transfer. If step 3 asks for 1000 bytes and gets 400,
      // failure is 400 and stepsRead stays 3.
      if (n != static_cast<int64_t>(steps[i].bytes)) {
        outcome.failure = n;
        break;
      }
      done = i + 1;
      cv.notify_all();
    }
    std::lock_guard<std::mutex> l(m);
    // Set however the loop ended, so the sending side does not sit out its time-out for a reader
    // that has finished.
    over = true;
    cv.notify_all();
  });
  for (size_t i = 0; i < steps.size(); ++i) {
    {
      std::unique_lock<std::mutex> l(m);
      // Earlier steps must be read completely first, so bytes of two steps never mix in the
      // socket.
      cv.wait_for(l, std::chrono::minutes(1), [&] { return done == i || over; });
      if (over) break;
    }
    // The reader waits in its receive for this step's bytes, having seen the clock so far.
    if (!steps[i].pause && !host::clock::waitForSleepers(1)) break;
    // The clock moves before the bytes go out, so the reader wakes at the new time.
    host::clock::advanceUs(steps[i].advanceUs);
    if (!peer.send(std::string(steps[i].bytes, 'x'))) break;
    std::lock_guard<std::mutex> l(m);
    opened = i + 1;
    cv.notify_all();
  }
  {
    std::unique_lock<std::mutex> l(m);
    cv.wait_for(l, std::chrono::minutes(1), [&] { return over || done == steps.size(); });
  }
  // A reader still waiting (what the test did not expect) ends with the connection.
  peer.hangUp();
  reader.join();
  // Needs no lock: the reader has been joined.
  outcome.stepsRead = done;
  return outcome;
}

bool waitListening(uint16_t port) { return waitListening("127.0.0.1", port); }

// Makes up to 200 attempts with 25 ms between them, about 5 seconds when connections are refused
// at once. The server sees the successful probe as a real connection that closes without a
// request.
bool waitListening(const std::string& address, uint16_t port) {
  for (int i = 0; i < 200; ++i) {
    // A fresh socket for each attempt, as one whose connect failed cannot portably be used again.
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (::inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1) {
      ::close(s);
      return false;
    }
    const bool up = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    if (up) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

namespace {

// The configuration head every test nginx shares: foreground, one worker, logs and
// temporary folders in dir.
void nginxHead(std::ofstream& conf, const std::string& dir) {
  // Leaves the http block open: the caller adds its servers and the closing brace. Without daemon
  // and master process, the started child is itself the server, so stopping it leaves no worker
  // behind.
  conf << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
       << "error_log " << dir << "/error.log;\npid " << dir << "/nginx.pid;\n"
       << "events { worker_connections 256; }\n"
       << "http {\n  access_log off;\n"
       << "  client_body_temp_path " << dir << "/body;\n  proxy_temp_path " << dir << "/proxy;\n"
       << "  fastcgi_temp_path " << dir << "/fcgi;\n  uwsgi_temp_path " << dir << "/uwsgi;\n"
       << "  scgi_temp_path " << dir << "/scgi;\n"
       << "  default_type application/octet-stream;\n  types { text/plain txt; }\n  sendfile on;\n";
}

// True only once every port accepts. The probes run in the caller's own network namespace, so
// place.address must be reachable from there even when nginx runs in another. On failure the child
// is left to its owner's destructor.
bool startNginx(Child& child, const std::string& dir, const std::vector<uint16_t>& ports,
                const NginxTls::Place& place = {}) {
  const std::string confPath = dir + "/nginx.conf";
  if (::access("/usr/sbin/nginx", X_OK) != 0) return false;
  if (place.netns.empty()) {
    const char* argv[] = {"/usr/sbin/nginx", "-p", dir.c_str(), "-c", confPath.c_str(), nullptr};
    child.start(argv);
  } else {
    const char* argv[] = {"/usr/sbin/ip", "netns", "exec", place.netns.c_str(), "/usr/sbin/nginx", "-p",
                          dir.c_str(),    "-c",    confPath.c_str(), nullptr};
    child.start(argv);
  }
  for (uint16_t p : ports) {
    if (!waitListening(place.address, p)) return false;
  }
  return true;
}

}  // namespace

Nginx::Nginx() {
  dir_ = host::peers::makeTempFolder("oxa_http_nginx_");
  if (dir_.empty()) return;
  www_ = dir_ + "/www";
  ::mkdir(www_.c_str(), 0755);
  ::mkdir((www_ + "/dav").c_str(), 0755);
  port_ = freePort();
  port2_ = freePort();
  std::ofstream conf(dir_ + "/nginx.conf");
  nginxHead(conf, dir_);
  // Used by /paced/ to log the status and Range header of each request, such as "206 bytes=100-".
  conf << "  log_format ranged '$status $http_range';\n";
  // Each location switches one behaviour, so a test picks it by path. Under /gunzip/ nginx looks
  // for a file with .gz added to the name and inflates it for clients that do not accept gzip. The
  // second server shares the root but closes after every request.
  conf << "  server {\n    listen 127.0.0.1:" << port_ << ";\n    root " << www_ << ";\n"
       << "    keepalive_timeout 1s;\n"
       << "    gzip on; gzip_types text/plain; gzip_min_length 1; gzip_http_version 1.0;\n"
       << "    location /dav/ { dav_methods PUT DELETE; create_full_put_path on; client_max_body_size 100m; }\n"
       << "    location /post { return 200 \"posted\\n\"; }\n"
       << "    location /slow/ { limit_rate 16k; }\n"
       << "    location /paced/ { limit_rate 4m; access_log " << dir_ << "/paced.log ranged; }\n"
       << "    location /gunzip/ { gzip off; gzip_static always; gunzip on; }\n"
       << "    location /noetag/ { etag off; }\n"
       << "    location /norange/ { max_ranges 0; }\n"
       << "  }\n"
       << "  server {\n    listen 127.0.0.1:" << port2_ << ";\n    root " << www_ << ";\n"
       << "    keepalive_requests 1;\n  }\n}\n";
  // Flushes the text to disk before nginx reads it.
  conf.close();
  ok_ = startNginx(child_, dir_, {port_, port2_});
}

Nginx::~Nginx() {
  child_.stop();
  host::peers::removeTempFolder(dir_);
}

NginxTls::NginxTls(const std::vector<Site>& sites, const std::string& www, const std::string& extraConf)
    : NginxTls(sites, www, extraConf, Place{}) {}

NginxTls::NginxTls(const std::vector<Site>& sites, const std::string& www, const std::string& extraConf,
                   const Place& place) {
  dir_ = host::peers::makeTempFolder("oxa_https_nginx_");
  if (dir_.empty()) return;
  std::ofstream conf(dir_ + "/nginx.conf");
  nginxHead(conf, dir_);
  const std::string options = place.listenOptions.empty() ? "" : " " + place.listenOptions;
  for (const Site& site : sites) {
    // One port for each site, in the same order, so an index into sites also finds its port.
    ports_.push_back(freePort());
    // extraConf is repeated in every server block, so it must consist of whole directives valid
    // there.
    conf << "  server {\n    listen " << place.address << ":" << ports_.back() << " ssl" << options << ";\n    root "
         << www << ";\n"
         << "    ssl_certificate " << site.certPath << ";\n    ssl_certificate_key " << site.keyPath << ";\n"
         << "    keepalive_timeout 5s;\n    keepalive_requests 100000;\n" << extraConf << "  }\n";
  }
  conf << "}\n";
  conf.close();
  ok_ = startNginx(child_, dir_, ports_, place);
}

NginxTls::~NginxTls() {
  child_.stop();
  host::peers::removeTempFolder(dir_);
}

Tinyproxy::Tinyproxy(const std::string& basicAuth, const std::vector<uint16_t>& connectPorts) {
  dir_ = host::peers::makeTempFolder("oxa_http_tinyproxy_");
  if (dir_.empty()) return;
  port_ = freePort();
  std::ofstream conf(dir_ + "/tinyproxy.conf");
  conf << "Port " << port_ << "\nListen 127.0.0.1\nTimeout 30\nMaxClients 32\nAllow 127.0.0.1\n"
       << "LogLevel Error\nLogFile \"" << dir_ << "/tinyproxy.log\"\nPidFile \"" << dir_ << "/tinyproxy.pid\"\n"
       << "DisableViaHeader Yes\n";
  // Started as root, tinyproxy switches to this user, which needs the folder's wide permissions
  // below to write there.
  if (::geteuid() == 0) conf << "User nobody\nGroup nogroup\n";
  if (!basicAuth.empty()) conf << "BasicAuth " << basicAuth << "\n";
  // With no ConnectPort line tinyproxy tunnels to any port; with at least one, it refuses all
  // ports not listed.
  for (uint16_t p : connectPorts) conf << "ConnectPort " << p << "\n";
  conf.close();
  ::chmod(dir_.c_str(), 0777);
  const std::string confPath = dir_ + "/tinyproxy.conf";
  const char* argv[] = {"/usr/bin/tinyproxy", "-d", "-c", confPath.c_str(), nullptr};
  if (::access(argv[0], X_OK) != 0) return;
  child_.start(argv);
  ok_ = waitListening(port_);
}

Tinyproxy::~Tinyproxy() {
  child_.stop();
  host::peers::removeTempFolder(dir_);
}

// relPath is taken below the web root. Its folder must exist already, since opening a stream
// creates none.
bool Nginx::writeFile(const std::string& relPath, const std::string& data) const {
  std::ofstream f(www_ + "/" + relPath, std::ios::binary);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
  return static_cast<bool>(f);
}

ScriptedPeer::ScriptedPeer() {
  const std::string script = std::string(OXA_SOURCE_DIR) + "/http/tests/http_peer.py";
  const char* python = ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "/usr/local/bin/python3";
  const char* argv[] = {python, script.c_str(), nullptr};
  std::string line;
  if (!child_.start(argv, &line)) return;
  // The script's first output line is its port: "40123" gives 40123, and text that is no number
  // gives 0, which stands for failure.
  port_ = static_cast<uint16_t>(std::atoi(line.c_str()));
  if (port_ != 0 && !waitListening(port_)) port_ = 0;
}

}  // namespace oxa::test
