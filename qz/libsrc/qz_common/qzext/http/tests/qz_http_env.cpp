/*
 * Sets up and tears down a temporary host root with key store and registry, four fake servers
 * inside a network namespace, and an HTTP context with a template that talks to them.
 * PlatformEnv's constructor builds these in dependency order and stops at the first failure,
 * leaving the reason in its error text, which the test fixture turns into a skip. RegistryRoot is
 * the light variant without servers or network. Both go through writeRegistry, which also reloads
 * the registry module and drops the cached environment, state that is shared by the whole process.
 */
#include "qz_http_env.h"

#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "host/keystore.h"
#include "host/path.h"
#include "host/temp_root.h"
#include "certgen.h"
#include "http/http.h"
#include "tls/ssl.h"
#include "net/net.h"
#include "netns.h"
#include "peers.h"
#include "platform/registry.h"
#include "qzext/ids.h"
#include "settings_writer/settings_writer.h"

namespace qzhttp {

PlatformEnv* PlatformEnvTest::env_ = nullptr;

// Members are destroyed in reverse order, so the root directory outlives the servers that log into
// it.
struct PlatformEnv::Impl {
  host::TempRoot root{false};
  std::unique_ptr<oxa::test::NetNs> ns;
  oxa::test::Child servers[4];  // trusted TLS, untrusted TLS, plain, "rc" TLS
  std::string logDir;
  // Starts at -1 because the destructor treats 0 as a valid pool id; the TLS context counts as
  // created only above 0.
  int32_t netPool = -1;
  int32_t sslCtx = 0;
};

namespace {

std::vector<uint8_t> bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

}  // namespace

// An early return still leaves a complete object, so the destructor runs and has to cope with
// whichever steps were not reached. SIGPIPE is ignored process-wide, so writing to a connection
// the peer has closed gives an error instead of ending the test run.
PlatformEnv::PlatformEnv() : impl_(std::make_unique<Impl>()) {
  ::signal(SIGPIPE, SIG_IGN);
  if (!oxa::test::namespacesAvailable()) {
    error_ = "network namespaces not available (needs root and ip netns)";
    return;
  }
  if (!oxa::settings::writeKeystore(host::keystore::path(), oxa::settings::defaultKeys(),
                                    {{TEJ_QZ_KEY_PLATFORM_DOMAIN, bytes("platform.test")},
                                     {"qz.host.auth", bytes("auth")},
                                     {"qz.host.ticket", bytes("ticket")},
                                     {"qz.oauth.client_id", bytes("tool-client")},
                                     {"qz.oauth.client_secret", bytes("tool-secret")}})) {
    error_ = "key store not written";
    return;
  }
  if (!setEnvironment("np")) {
    error_ = "registry not written";
    return;
  }
  impl_->root.writeFile("/etc/hosts", std::string("127.0.0.1 ") + kAuthHost + " " + kMismatchHost + " " +
                                          kPlainHost + " " + kPlainHost2 + "\n127.0.0.2 " + kUntrustedHost +
                                          "\n127.0.0.4 " + kRcHost + "\n");
  impl_->logDir = impl_->root.path() + "/run/auth-server";
  std::filesystem::create_directories(impl_->logDir);

  // The trusted servers' certificates are issued under a root of the host root's CA
  // list; the untrusted one signs itself.
  const std::string certs = impl_->root.path() + "/run/certs";
  std::string why;
  // The chain stops at the first failing step, so the reason text belongs to that step.
  if (!oxa::certgen::writeCaList(impl_->root.path(), &why) ||
      !oxa::certgen::issueLeaf(impl_->root.path(), 0, kAuthHost, certs + "/trusted", &why) ||
      !oxa::certgen::issueLeaf(impl_->root.path(), 0, kRcHost, certs + "/rc", &why)) {
    error_ = "certificates not made: " + why;
    return;
  }
  {
    oxa::certgen::CertSpec spec;
    spec.commonName = kUntrustedHost;
    spec.dnsNames = {kUntrustedHost};
    // Valid from one day (86400 seconds) before now to one day after, so the dates give no reason
    // for rejection; only the missing issuer does.
    spec.notBefore = oxa::certgen::now() - 86400;
    spec.notAfter = oxa::certgen::now() + 86400;
    EVP_PKEY* key = oxa::certgen::newKey(2048);
    X509* cert = oxa::certgen::makeCert(spec, key, nullptr, nullptr);
    // The result is collected first so that key and certificate are freed on success and failure
    // alike.
    const bool ok = cert != nullptr && oxa::certgen::makeDirs(certs + "/untrusted") &&
                    oxa::certgen::writeFile(certs + "/untrusted/cert.pem", oxa::certgen::certPem(cert)) &&
                    oxa::certgen::writeFile(certs + "/untrusted/key.pem", oxa::certgen::keyPem(key), 0600);
    X509_free(cert);
    EVP_PKEY_free(key);
    if (!ok) {
      error_ = "untrusted certificate not made";
      return;
    }
  }

  // Must exist before the servers start, since they bind ports 80 and 443 on its loopback.
  impl_->ns = std::make_unique<oxa::test::NetNs>("qzh");
  if (!impl_->ns->ok()) {
    error_ = "network namespace not created";
    return;
  }
  const std::string script = std::string(OXA_SOURCE_DIR) + "/qz/libsrc/qz_common/qzext/http/tests/auth_server.py";
  struct Server {
    const char* host;
    const char* port;
    std::string certDir;  // empty: plain
  } servers[4] = {{"127.0.0.1", "443", certs + "/trusted"},
                  {"127.0.0.2", "443", certs + "/untrusted"},
                  {"127.0.0.1", "80", ""},
                  {"127.0.0.4", "443", certs + "/rc"}};
  for (int i = 0; i < 4; ++i) {
    // These strings must live until start() is called, because argv holds only pointers into them.
    // For the plain server they are built from an empty directory and never passed.
    const std::string cert = servers[i].certDir + "/cert.pem";
    const std::string key = servers[i].certDir + "/key.pem";
    std::vector<const char*> argv = {"/usr/bin/python3", script.c_str(), "--host", servers[i].host,
                                     "--port", servers[i].port, "--log", impl_->logDir.c_str()};
    if (!servers[i].certDir.empty()) {
      argv.insert(argv.end(), {"--cert", cert.c_str(), "--key", key.c_str()});
    }
    argv.push_back(nullptr);
    std::string port;
    // The port reported back is compared as text with the requested one, so a server that came up
    // elsewhere counts as a failure.
    if (!impl_->servers[i].start(argv.data(), &port) || port != servers[i].port) {
      error_ = "fake authorization server did not start";
      return;
    }
  }
  if (tejNetInit() < 0) {
    error_ = "network library not started";
    return;
  }
  impl_->netPool = tejNetPoolCreate("QzHttpTestPool", 256 * 1024, 0);
  tejSslGlobalInit();
  impl_->sslCtx = tejSslInit(1 << 20);
  if (impl_->sslCtx <= 0) {
    error_ = "TLS context not created";
    return;
  }
  // Built on the pool and the TLS context, which is why the destructor ends it before either of
  // them.
  ctx_ = tejHttpInit(impl_->netPool, impl_->sslCtx, 4 << 20);
  if (ctx_ <= 0) {
    error_ = "HTTP context not created";
    return;
  }
  tmpl_ = tejHttpCreateTemplate(ctx_, kUserAgent, TEJ_HTTP_VERSION_1_1, 0);
  if (tmpl_ <= 0) error_ = "HTTP template not created";
}

// Releases things in the order HTTP context, pool, TLS context, servers, namespace. The host root
// goes last, when impl_ is destroyed after this body.
PlatformEnv::~PlatformEnv() {
  if (ctx_ > 0) tejHttpTerm(ctx_);
  if (impl_->netPool >= 0) tejNetPoolDestroy(impl_->netPool);
  if (impl_->sslCtx > 0) tejSslTerm(impl_->sslCtx);
  for (auto& server : impl_->servers) server.stop();
  impl_->ns.reset();
  tejQzUtilResetEnvCache();
}

// The unit's region code: a non-retail unit, whose update service skips its system
// checks while the registry does not switch them on (the account manager asks for one
// before every token exchange; these tests serve no update list).
constexpr uint32_t kRegionCodeKey = 0x2f447ea1;
constexpr int32_t kNonRetailRegion = 385;

bool writeRegistry(const std::string& env) {
  auto entries = oxa::settings::defaultSettings();
  // Drops the default entries for both keys first, so that each appears once with the value added
  // below.
  entries.erase(std::remove_if(entries.begin(), entries.end(),
                               [](const oxa::settings::Entry& e) {
                                 return e.key == TEJ_QZ_REG_ENV || e.key == kRegionCodeKey;
                               }),
                entries.end());
  entries.push_back(oxa::settings::Entry::string(TEJ_QZ_REG_ENV, env, 17));
  entries.push_back(oxa::settings::Entry::integer(kRegionCodeKey, kNonRetailRegion));
  std::vector<uint8_t> out;
  std::string error;
  oxa::settings::Options options;
  if (!oxa::settings::build(entries, options, oxa::settings::defaultKeys(), out, &error)) return false;
  if (!oxa::settings::writeFile(host::map(TEJ_REGMGR_DB_PATH), out)) return false;
  // The tools (oxa-token) read it from the settings partition's folder, where the service
  // process's "/user" comes from; nothing is mounted here.
  const std::string partition = host::root() + "/dev/da0x13.crypt/settings";
  std::filesystem::create_directories(partition);
  if (!oxa::settings::writeFile(partition + "/system.oxa", out)) return false;
  // Loading comes after both files are written, and the cache reset after loading, so the next
  // lookup sees the new name rather than the one cached before.
  if (tejRegMgrModuleStart() < 0) return false;
  tejQzUtilResetEnvCache();
  return true;
}

struct RegistryRoot::Impl {
  host::TempRoot root{false};
};

RegistryRoot::RegistryRoot(const std::string& env) : impl_(std::make_unique<Impl>()) {
  // The temporary root already exists here, as impl_ is initialised before the body. A failed key
  // store write skips the registry, and ok_ stays false.
  ok_ = oxa::settings::writeKeystore(host::keystore::path(), oxa::settings::defaultKeys(), {}) && writeRegistry(env);
}

RegistryRoot::~RegistryRoot() { tejQzUtilResetEnvCache(); }

// The change outlasts the calling test: a switch to "rc" stays in force for later tests of the
// suite until another call sets it back.
bool PlatformEnv::setEnvironment(const std::string& env) { return writeRegistry(env); }

// Returns an empty string when the log file does not exist, so calling clearLastRequest() first
// shows whether a new request arrived.
std::string PlatformEnv::lastRequest() const {
  std::ifstream in(impl_->logDir + "/last-request", std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Removing a file that is not there is no error, so this may be called before any request.
void PlatformEnv::clearLastRequest() const { std::filesystem::remove(impl_->logDir + "/last-request"); }

const std::string& PlatformEnv::rootPath() const { return impl_->root.path(); }

}  // namespace qzhttp
