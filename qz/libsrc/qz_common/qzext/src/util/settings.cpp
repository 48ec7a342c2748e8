// Readers of the platform's settings: the registry keys and, from the key store, the
// host-name parts of the platform's servers.
#include <stdio.h>
#include <string.h>

#include <mutex>
#include <string>
#include <vector>

#include "host/keystore.h"
#include "platform/registry.h"
#include "qzext/ids.h"

namespace {

// The environment name, read once from the registry; first callers on several threads
// meet at the lock, and the one that comes first fills the cache.
struct EnvCache {
  bool filled = false;
  char name[16] = {};
} g_env;
std::mutex g_envLock;

int32_t keystoreText(const std::string& key, std::string& out) {
  std::vector<uint8_t> bytes;
  if (host::keystore::get(key, bytes) != host::keystore::Status::kOk || bytes.empty()) {
    printf("[qzregistry]:%s is not in the key store\n", key.c_str());
    return TEJ_QZ_ERROR_NOT_INITIALIZED;
  }
  out.assign(bytes.begin(), bytes.end());
  while (!out.empty() && out.back() == '\0') out.pop_back();
  return 0;
}

// A boolean setting: 1 when the integer key is non-zero; 0 (after a message) when it
// cannot be read.
int32_t readFlag(uint32_t key, const char* name) {
  int32_t v = 0;
  int32_t ret = tejRegMgrGetInt(key, &v);
  if (ret < 0) {
    printf("[qzregistry]:tejRegMgrGetInt(%s) failed. ret = 0x%x\n", name, static_cast<unsigned>(ret));
    return 0;
  }
  return v != 0 ? 1 : 0;
}

}  // namespace

extern "C" {

int32_t tejQzUtilGetEnv(char* env) {
  if (env == nullptr) {
    printf("[qzregistry]:tejQzUtilGetEnv(env) invalid argument\n");
    return TEJ_QZ_ERROR_INVALID_ARGUMENT;
  }
  std::lock_guard<std::mutex> lock(g_envLock);
  if (g_env.filled) {
    strncpy(env, g_env.name, 16);
    return 0;
  }
  char buf[17] = {};
  int32_t ret = tejRegMgrGetStr(TEJ_QZ_REG_ENV, buf, sizeof buf);
  if (ret < 0) {
    printf("[qzregistry]:tejRegMgrGetStr(QZ_env) failed. ret = 0x%x\n", static_cast<unsigned>(ret));
    return ret;
  }
  memcpy(g_env.name, buf, 16);
  g_env.filled = true;
  strncpy(env, g_env.name, 16);
  return ret;
}

void tejQzUtilResetEnvCache() {
  std::lock_guard<std::mutex> lock(g_envLock);
  g_env = EnvCache{};
}

int32_t tejQzUtilGetQzDebug() { return readFlag(TEJ_QZ_REG_DEBUG, "QZ_debug"); }

int32_t tejQzUtilGetDbgCommerce(int* mode) {
  if (mode == nullptr) {
    printf("[qzregistry]:tejQzUtilGetDbgCommerce(mode) invalid argument\n");
    return TEJ_QZ_ERROR_INVALID_ARGUMENT;
  }
  *mode = 0;
  return 0;
}

int32_t tejQzUtilGetSystemLanguage(int* langCode) {
  if (langCode == nullptr) {
    printf("[qzregistry]:tejQzUtilGetSystemLanguage(langCode) invalid argument\n");
    return TEJ_QZ_ERROR_INVALID_ARGUMENT;
  }
  int32_t v = 0;
  int32_t ret = tejRegMgrGetInt(TEJ_QZ_REG_SYSTEM_LANGUAGE, &v);
  if (ret < 0) {
    printf("[qzregistry]:tejRegMgrGetInt(SYSTEM_language) failed. ret = 0x%x\n", static_cast<unsigned>(ret));
    return ret;
  }
  *langCode = v;
  return ret;
}

int32_t tejQzUtilGetDateSetAuto() { return 0; }

int32_t tejQzUtilGetQzTestPatch() { return readFlag(TEJ_QZ_REG_TEST_PATCH, "QZ/test_patch"); }

int32_t tejQzUtilGetPlatformDomain(char* buf, size_t len) {
  std::string text;
  int32_t ret = keystoreText(TEJ_QZ_KEY_PLATFORM_DOMAIN, text);
  if (ret < 0) return ret;
  if (text.size() + 1 > len) return TEJ_QZ_UTIL_ERROR_SHORT;
  memcpy(buf, text.c_str(), text.size() + 1);
  return 0;
}

int32_t tejQzUtilBuildServerHostName(const char* service, char* buf, size_t len) {
  if (service == nullptr || buf == nullptr) return TEJ_QZ_UTIL_ERROR_NULL;
  std::string prefix, domain;
  int32_t ret = keystoreText(std::string("qz.host.") + service, prefix);
  if (ret < 0) return ret;
  if ((ret = keystoreText(TEJ_QZ_KEY_PLATFORM_DOMAIN, domain)) < 0) return ret;
  char env[17] = {};
  if ((ret = tejQzUtilGetEnv(env)) < 0) return ret;
  std::string host = prefix + "." + env + "." + domain;
  if (host.size() + 1 > len) return TEJ_QZ_UTIL_ERROR_SHORT;
  memcpy(buf, host.c_str(), host.size() + 1);
  return 0;
}

}  // extern "C"
