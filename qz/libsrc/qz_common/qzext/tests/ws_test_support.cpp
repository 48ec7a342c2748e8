/*
 * Builds the shared fixture for the websocket client tests and launches the servers they connect
 * to. env() prepares the host root, the certificate and the client libraries once; the port
 * functions start a process on first request, keep it in a function-local static and return its
 * port on later calls. The script peers print their port as the first output line, while nginx is
 * given a port picked beforehand and is probed until it accepts. Port 0 stands for a peer that did
 * not come up, and that outcome is kept too, so a failed start is not tried again.
 */
#include "ws_test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

#include "certgen.h"
#include "host/path.h"
#include "host/peers.h"
#include "host/temp_root.h"
#include "net/net.h"
#include "tls/ssl.h"

namespace wstest {

const Env& env() {
  // The root lives to the end of the program and is removed then.
  static host::TempRoot root;
  // The initialiser of a function-local static runs once, even when several threads arrive
  // together; later calls go straight to the root check below.
  static Env* e = [] {
    static Env made;
    Env* out = &made;
    out->root = root.path();
    std::string error;
    // The CA list is written before the leaf is issued, since || evaluates left to right. Either
    // failure ends the program with the error text.
    if (!oxa::certgen::writeCaList(out->root, &error) ||
        !oxa::certgen::issueLeaf(out->root, 0, "ws-test.local", out->root + "/wscert", &error)) {
      std::fprintf(stderr, "websocket test: %s\n", error.c_str());
      std::abort();
    }
    out->certDir = out->root + "/wscert";
    // Both names lead to loopback, but the certificate is issued for ws-test.local, so
    // other-name.local reaches the same servers under a name that was not requested for the
    // certificate.
    root.writeFile("/etc/hosts", "127.0.0.1 ws-test.local other-name.local\n");
    // Without this, writing to a socket whose other end has closed would kill the test program;
    // now the write fails with EPIPE.
    signal(SIGPIPE, SIG_IGN);
    tejNetInit();
    tejSslGlobalInit();
    out->sslContext = tejSslInit(0x100000);
    out->pool = tejNetPoolCreate("WsTestPool", 128 * 1024, 0);
    return out;
  }();
  // Tests of other suites make host roots of their own in between: the names of the
  // peers resolve through this root's hosts file.
  if (host::root() != e->root) host::setRoot(e->root);
  return *e;
}

// With a null firstLine, success means just that a process id was obtained. Otherwise a non-empty
// first line is needed too, and pid_ is kept even when the line is empty, so stop() can still end
// the process.
bool Process::start(const std::vector<std::string>& argv, std::string* firstLine) {
  if (firstLine == nullptr) {
    pid_ = host::peers::start(argv);
    return pid_ > 0;
  }
  host::peers::Spawn how;
  how.argv = argv;
  pid_ = host::peers::startForFirstLine(how, firstLine);
  return pid_ > 0 && !firstLine->empty();
}

void Process::stop() {
  if (pid_ > 0) host::peers::stop(pid_);
  // Resetting the id makes a second stop(), such as the destructor's after an explicit call, do
  // nothing.
  pid_ = -1;
}

namespace {

std::string script() { return std::string(OXA_SOURCE_DIR) + "/qz/libsrc/qz_common/qzext/tests/ws_peer.py"; }

struct Peer {
  Process process;
  int port = 0;
  std::string log;
};

int startPeer(Peer& p, std::vector<std::string> argv, bool tls) {
  if (tls) {
    argv.insert(argv.end(), {"--tls", env().certDir + "/cert.pem", env().certDir + "/key.pem"});
  }
  std::string line;
  // atoi yields 0 for text that is not a number, which callers read as "not running".
  if (p.process.start(argv, &line)) p.port = std::atoi(line.c_str());
  return p.port;
}

Peer& peer(const char* kind, bool tls) {
  static std::unique_ptr<Peer> peers[4];
  const bool raw = std::string(kind) == "raw";
  // Four slots, one per kind and TLS choice: plain lib is 0, TLS lib 1, plain raw 2, TLS raw 3.
  auto& slot = peers[(raw ? 2 : 0) + (tls ? 1 : 0)];
  if (!slot) {
    slot = std::make_unique<Peer>();
    if (raw) {
      slot->log = env().root + (tls ? "/raw_tls.log" : "/raw.log");
      startPeer(*slot, {"/usr/bin/python3", script(), "raw", slot->log}, tls);
    } else if (havePythonWebsockets()) {
      startPeer(*slot, {"/usr/bin/python3", script(), "lib"}, tls);
    }
  }
  return *slot;
}

bool waitListening(int port) {
  // 400 tries with 25 ms pauses give about 10 seconds; a port of 0 or less fails without a try.
  for (int i = 0; i < 400 && port > 0; ++i) {
    // Each try takes a new socket, because a socket's state is unspecified after a failed connect.
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool up = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    if (up) return true;
    ::usleep(25000);
  }
  return false;
}

// sin_port stays 0, so the kernel picks a port at bind and getsockname reads it back. The socket
// is closed before returning so that another process can bind the port.
int freePort() {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(s);
  return port;
}

}  // namespace

int nodePeerPort(bool tls) {
  static std::unique_ptr<Peer> peers[2];
  auto& slot = peers[tls ? 1 : 0];
  if (!slot) {
    slot = std::make_unique<Peer>();
    const std::string fetch = std::string(OXA_SOURCE_DIR) + "/qz/libsrc/qz_common/qzext/tests/fetch_node_ws.sh";
    const std::string dir = std::string(OXA_BINARY_DIR) + "/npm-ws";
    if (std::system(("bash '" + fetch + "' '" + dir + "' >/dev/null").c_str()) != 0) return 0;
    ::setenv("NODE_PATH", (dir + "/node_modules").c_str(), 1);
    const std::string js = std::string(OXA_SOURCE_DIR) + "/qz/libsrc/qz_common/qzext/tests/ws_node_peer.js";
    std::vector<std::string> argv = {"/usr/bin/node", js};
    if (tls) argv.insert(argv.end(), {env().certDir + "/cert.pem", env().certDir + "/key.pem"});
    std::string line;
    if (slot->process.start(argv, &line)) slot->port = std::atoi(line.c_str());
  }
  return slot->port;
}

int nginxProxyPort() {
  static std::unique_ptr<Peer> proxy;
  if (!proxy) {
    proxy = std::make_unique<Peer>();
    // The backend comes first because the configuration names its port; it is the plain peer, as
    // nginx removes the TLS.
    const int backend = libPeerPort(false);
    const int port = freePort();
    if (backend <= 0 || port <= 0 || ::access("/usr/sbin/nginx", X_OK) != 0) return 0;
    const std::string dir = env().root + "/nginx";
    ::mkdir(dir.c_str(), 0755);
    std::ofstream conf(dir + "/nginx.conf");
    // Running in the foreground as a single process keeps pid_ pointing at the server itself. The
    // Upgrade and Connection headers are set by hand because nginx does not pass these hop-by-hop
    // headers on.
    conf << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
         << "error_log " << dir << "/error.log;\npid " << dir << "/nginx.pid;\n"
         << "events { worker_connections 64; }\n"
         << "http {\n  access_log off;\n"
         << "  client_body_temp_path " << dir << "/body;\n  proxy_temp_path " << dir << "/proxy;\n"
         << "  fastcgi_temp_path " << dir << "/fcgi;\n  uwsgi_temp_path " << dir << "/uwsgi;\n"
         << "  scgi_temp_path " << dir << "/scgi;\n"
         << "  server {\n    listen 127.0.0.1:" << port << " ssl;\n"
         << "    ssl_certificate " << env().certDir << "/cert.pem;\n"
         << "    ssl_certificate_key " << env().certDir << "/key.pem;\n"
         << "    location / {\n      proxy_pass http://127.0.0.1:" << backend << ";\n"
         << "      proxy_http_version 1.1;\n      proxy_set_header Upgrade $http_upgrade;\n"
         << "      proxy_set_header Connection \"upgrade\";\n      proxy_read_timeout 600s;\n    }\n  }\n}\n";
    // Closing flushes the buffered text to disk before nginx reads it.
    conf.close();
    // nginx does not print its port: the first line never comes, so the start is judged by
    // the port accepting connections.
    proxy->process.start({"/usr/sbin/nginx", "-p", dir, "-c", dir + "/nginx.conf"}, nullptr);
    if (waitListening(port)) proxy->port = port;
  }
  return proxy->port;
}

int libPeerPort(bool tls) { return peer("lib", tls).port; }
int rawPeerPort(bool tls) { return peer("raw", tls).port; }
std::string rawPeerLog(bool tls) { return peer("raw", tls).log; }

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool havePythonWebsockets() {
  // The import is tried once and the answer kept for the rest of the run.
  static const bool ok = std::system("/usr/bin/python3 -c 'import websockets' >/dev/null 2>&1") == 0;
  return ok;
}

}  // namespace wstest
