#include "ws_test_support.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

#include "certgen.h"
#include "host/temp_root.h"
#include "net/net.h"
#include "tls/ssl.h"

namespace wstest {

const Env& env() {
  // The root lives to the end of the program and is removed then.
  static host::TempRoot root;
  static Env* e = [] {
    static Env made;
    Env* out = &made;
    out->root = root.path();
    std::string error;
    if (!oxa::certgen::writeCaList(out->root, &error) ||
        !oxa::certgen::issueLeaf(out->root, 0, "ws-test.local", out->root + "/wscert", &error)) {
      std::fprintf(stderr, "websocket test: %s\n", error.c_str());
      std::abort();
    }
    out->certDir = out->root + "/wscert";
    root.writeFile("/etc/hosts", "127.0.0.1 ws-test.local other-name.local\n");
    signal(SIGPIPE, SIG_IGN);
    tejNetInit();
    tejSslGlobalInit();
    out->sslContext = tejSslInit(0x100000);
    out->pool = tejNetPoolCreate("WsTestPool", 128 * 1024, 0);
    return out;
  }();
  return *e;
}

bool Process::start(const std::vector<std::string>& argv, std::string* firstLine) {
  int fds[2] = {-1, -1};
  if (::pipe(fds) != 0) return false;
  pid_ = ::fork();
  if (pid_ < 0) return false;
  if (pid_ == 0) {
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ::close(fds[1]);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string line;
  char c = 0;
  while (::read(fds[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  ::close(fds[0]);
  if (firstLine) *firstLine = line;
  return !line.empty();
}

void Process::stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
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
  if (p.process.start(argv, &line)) p.port = std::atoi(line.c_str());
  return p.port;
}

Peer& peer(const char* kind, bool tls) {
  static std::unique_ptr<Peer> peers[4];
  const bool raw = std::string(kind) == "raw";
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

}  // namespace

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
  static const bool ok = std::system("/usr/bin/python3 -c 'import websockets' >/dev/null 2>&1") == 0;
  return ok;
}

}  // namespace wstest
