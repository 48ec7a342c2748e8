#include "qz_http_env.h"

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "host/keystore.h"
#include "host/path.h"
#include "host/temp_root.h"
#include "http/http.h"
#include "net/net.h"
#include "netns.h"
#include "peers.h"
#include "platform/registry.h"
#include "qzext/ids.h"
#include "settings_writer/settings_writer.h"

namespace qzhttp {

struct PlatformEnv::Impl {
  host::TempRoot root{false};
  std::unique_ptr<oxa::test::NetNs> ns;
  oxa::test::Child server;
  std::string logDir;
  int32_t netPool = -1;
};

namespace {

std::vector<uint8_t> bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

}  // namespace

PlatformEnv::PlatformEnv() : impl_(std::make_unique<Impl>()) {
  if (!oxa::test::namespacesAvailable()) {
    error_ = "network namespaces not available (needs root and ip netns)";
    return;
  }
  if (!oxa::settings::writeKeystore(host::keystore::path(), oxa::settings::defaultKeys(),
                                    {{TEJ_QZ_KEY_PLATFORM_DOMAIN, bytes("platform.test")},
                                     {"qz.host.auth", bytes("auth")},
                                     {"qz.host.ticket", bytes("ticket")}})) {
    error_ = "key store not written";
    return;
  }
  if (!setEnvironment("np")) {
    error_ = "registry not written";
    return;
  }
  impl_->root.writeFile("/etc/hosts", std::string("127.0.0.1 ") + kAuthHost + " auth.rc.platform.test\n");
  impl_->logDir = impl_->root.path() + "/run/auth-server";
  std::filesystem::create_directories(impl_->logDir);

  impl_->ns = std::make_unique<oxa::test::NetNs>("qzh");
  if (!impl_->ns->ok()) {
    error_ = "network namespace not created";
    return;
  }
  const std::string script = std::string(OXA_SOURCE_DIR) + "/qz/libsrc/qz_common/qzext/http/tests/auth_server.py";
  const char* argv[] = {"/usr/bin/python3", script.c_str(), "--port", "443", "--log", impl_->logDir.c_str(), nullptr};
  std::string port;
  if (!impl_->server.start(argv, &port) || port != "443") {
    error_ = "fake authorization server did not start";
    return;
  }
  if (tejNetInit() < 0) {
    error_ = "network library not started";
    return;
  }
  impl_->netPool = tejNetPoolCreate("QzHttpTestPool", 256 * 1024, 0);
  ctx_ = tejHttpInit(impl_->netPool, 0, 4 << 20);
  if (ctx_ <= 0) {
    error_ = "HTTP context not created";
    return;
  }
  tmpl_ = tejHttpCreateTemplate(ctx_, kUserAgent, TEJ_HTTP_VERSION_1_1, 0);
  if (tmpl_ <= 0) error_ = "HTTP template not created";
}

PlatformEnv::~PlatformEnv() {
  if (ctx_ > 0) tejHttpTerm(ctx_);
  if (impl_->netPool >= 0) tejNetPoolDestroy(impl_->netPool);
  impl_->server.stop();
  impl_->ns.reset();
  tejQzUtilResetEnvCache();
}

bool PlatformEnv::setEnvironment(const std::string& env) {
  auto entries = oxa::settings::defaultSettings();
  entries.erase(std::remove_if(entries.begin(), entries.end(),
                               [](const oxa::settings::Entry& e) { return e.key == TEJ_QZ_REG_ENV; }),
                entries.end());
  entries.push_back(oxa::settings::Entry::string(TEJ_QZ_REG_ENV, env, 17));
  std::vector<uint8_t> out;
  std::string error;
  oxa::settings::Options options;
  if (!oxa::settings::build(entries, options, oxa::settings::defaultKeys(), out, &error)) return false;
  if (!oxa::settings::writeFile(host::map(TEJ_REGMGR_DB_PATH), out)) return false;
  if (tejRegMgrModuleStart() < 0) return false;
  tejQzUtilResetEnvCache();
  return true;
}

std::string PlatformEnv::lastRequest() const {
  std::ifstream in(impl_->logDir + "/last-request", std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void PlatformEnv::clearLastRequest() const { std::filesystem::remove(impl_->logDir + "/last-request"); }

const std::string& PlatformEnv::rootPath() const { return impl_->root.path(); }

}  // namespace qzhttp
