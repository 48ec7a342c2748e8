/*
 * Builds a throwaway host root and network namespace, runs a Python push server in a child process
 * and lets tests steer it over a Unix socket. The constructor works in stages and stops at the
 * first failure, leaving the reason in error_, so a test must check error() before using the
 * environment. Certificates come before the server, which is given their paths, and the client's
 * network contexts come last. Control commands each use their own connection and share only the
 * socket path. The free functions do the same work for a root that the caller owns.
 */
#include "push_server_env.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "certgen.h"
#include "host/keystore.h"
#include "host/path.h"
#include "host/temp_root.h"
#include "net/net.h"
#include "netns.h"
#include "peers.h"
#include "qz_http_env.h"
#include "platform/registry.h"
#include "qz_push/push_resources.h"
#include "qzext/ids.h"
#include "settings_writer/settings_writer.h"
#include "tls/ssl.h"

namespace pushtest {

struct PushServerEnv::Impl {
  // Declared first and so destroyed last: the server and the namespace are gone before the root
  // they use.
  host::TempRoot root{false};
  std::unique_ptr<oxa::test::NetNs> ns;
  oxa::test::Child server;
  std::string certDir;
  std::string controlPath;
  // Set only after NetInit succeeded, so that the destructor does not call NetTerm for a
  // constructor that stopped early.
  bool net = false;
};

namespace {

std::vector<uint8_t> bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

}  // namespace

// SIGPIPE is ignored for the whole process, so writing to a connection the server has closed
// returns an error instead of ending the test program.
PushServerEnv::PushServerEnv() : impl_(std::make_unique<Impl>()) {
  ::signal(SIGPIPE, SIG_IGN);
  if (!oxa::test::namespacesAvailable()) {
    error_ = "network namespaces not available (needs root and ip netns)";
    return;
  }
  if (!oxa::settings::writeKeystore(host::keystore::path(), oxa::settings::defaultKeys(),
                                    {{TEJ_QZ_KEY_PLATFORM_DOMAIN, bytes("platform.test")}, {"qz.host.wbz", bytes("wbz")}}) ||
      !qzhttp::writeRegistry("np")) {
    error_ = "key store or registry not written";
    return;
  }
  impl_->root.writeFile("/etc/hosts", std::string("127.0.0.1 ") + kServerHost + " evil.example\n");
  impl_->certDir = impl_->root.path() + "/run/certs/push";
  impl_->controlPath = impl_->root.path() + "/run/push.ctl";
  std::string why;
  if (!oxa::certgen::writeCaList(impl_->root.path(), &why) ||
      !oxa::certgen::issueLeaf(impl_->root.path(), 0, kServerHost, impl_->certDir, &why)) {
    error_ = "certificates not made: " + why;
    return;
  }
  impl_->ns = std::make_unique<oxa::test::NetNs>("qzp");
  if (!impl_->ns->ok()) {
    error_ = "network namespace not created";
    return;
  }
  if (!startServer()) return;
  if (tejNetInit() < 0) {
    error_ = "network library not started";
    return;
  }
  tejSslGlobalInit();
  if (tej::qz::push::NetInit() < 0) {
    error_ = "push network contexts not made";
    return;
  }
  impl_->net = true;
}

// Succeeds only if the child starts and reports port 443 itself. The paths are kept in named
// strings because argv holds bare pointers into them, which must stay valid until start returns.
bool startPushServer(oxa::test::Child* server, const std::string& host, const std::string& certDir,
                     const std::string& controlPath) {
  const std::string script = std::string(OXA_SOURCE_DIR) + "/qz/qor_core/qz_push/core/tests/push_server.py";
  const std::string cert = certDir + "/cert.pem";
  const std::string key = certDir + "/key.pem";
  const char* argv[] = {"/usr/bin/python3", script.c_str(), "--host", host.c_str(), "--port", "443",
                        "--cert", cert.c_str(), "--key", key.c_str(), "--control", controlPath.c_str(),
                        nullptr};
  std::string port;
  return server->start(argv, &port) && port == "443";
}

std::string startPushServerBeside(const std::string& root, oxa::test::Child* server, std::string* controlPath) {
  // Appends, so the host entries already in the file survive. The separate loopback address lets
  // this server use port 443 beside others bound to their own addresses.
  std::ofstream(root + "/etc/hosts", std::ios::app) << "127.0.0.3 " << kServerHost << "\n";
  const std::string certDir = root + "/run/certs/push";
  *controlPath = root + "/run/push.ctl";
  std::string why;
  if (!oxa::certgen::issueLeaf(root, 0, kServerHost, certDir, &why) ||
      !startPushServer(server, "127.0.0.3", certDir, *controlPath)) {
    return "fake push server not started " + why;
  }
  return "";
}

bool PushServerEnv::startServer() {
  if (!startPushServer(&impl_->server, "127.0.0.1", impl_->certDir, impl_->controlPath)) {
    error_ = "fake push server did not start";
    return false;
  }
  return true;
}

// Reuses the certificates and the control path, so clients and later control calls need no new
// settings. On failure the reason is in error_.
bool PushServerEnv::restart() {
  impl_->server.stop();
  return startServer();
}

// The client's contexts go first, then the server, and the namespace only after the server has
// stopped.
PushServerEnv::~PushServerEnv() {
  if (impl_->net) tej::qz::push::NetTerm();
  impl_->server.stop();
  impl_->ns.reset();
  tejQzUtilResetEnvCache();
}

// Sends one line and reads up to the newline, which is dropped. A failed socket, connect or short
// write gives "", while a server that closes early gives the part read so far.
std::string pushServerControl(const std::string& controlPath, const std::string& command) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return "";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The structure starts zeroed and one byte is held back, so the path stays terminated; a longer
  // path is cut.
  strncpy(addr.sun_path, controlPath.c_str(), sizeof addr.sun_path - 1);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    std::string line = command + "\n";
    if (::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size())) {
      char c;
      while (::read(fd, &c, 1) == 1 && c != '\n') answer += c;
    }
  }
  ::close(fd);
  return answer;
}

std::string PushServerEnv::control(const std::string& command) const {
  return pushServerControl(impl_->controlPath, command);
}

// The members are pasted in as raw JSON: "a":1 becomes {"cmd":"set","a":1}. Success is a plain
// text match that includes the space after the colon.
bool PushServerEnv::set(const std::string& members) const {
  return control(R"({"cmd":"set",)" + members + "}").find(R"("ok": true)") != std::string::npos;
}

}  // namespace pushtest
