// oxa-registry: inspection of a settings database through the registry module.
//
//   oxa-registry dump FILE
//
// Loads FILE (a path on this machine) as the registry module loads
// "/user/settings/system.oxa" and prints every key as the module reads it, one a line:
//   0x%08x int <decimal> | 0x%08x str <text> | 0x%08x bin <lower-case hex>
// (the first number is the key). A key the system reads by a known name has that name
// (and what its values mean) on a comment line above it, "# wired.ip_config: 0 DHCP, 1
// static, 2 PPPoE": the dump is a table oxa-settings write takes back as it is. A failed
// load or read prints a line on standard error with the result code and its name,
// "oxa-registry: load of FILE failed: 0x800d8402 (OPEN)" (a read after a failed load
// returns the load's code with the registry's load-failed bit: it is named after the
// load's code), and exits with 1. The module's own log lines go to standard error too, so
// standard output holds the dump alone, and nothing when the load fails.
//
// The scrambled form needs the host key store: that of OXA_HOST_ROOT when it is set,
// otherwise that of the nearest folder above FILE holding run/keystore. Without either,
// a failed load names the paths looked for.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "host/host_root.h"
#include "host/path.h"
#include "key_names.h"
#include "platform/registry.h"
#include "result_names/result_names.h"
#include "tool_cli/cli.h"

namespace {

std::string g_dbFile;
bool g_noRoot = false;  // no key store known for the file

bool resolveDb(std::string_view systemPath, std::string& out) {
  if (systemPath != TEJ_REGMGR_DB_PATH) return false;
  out = g_dbFile;
  return true;
}

std::string absolutePath(const std::string& p) {
  if (!p.empty() && p.front() == '/') return p;
  char cwd[4096];
  if (::getcwd(cwd, sizeof(cwd)) == nullptr) return p;
  return std::string(cwd) + "/" + p;
}

// The key stores looked for above file, nearest first: run/keystore in each folder above it.
std::string keystoresAbove(const std::string& file) {
  std::string dir = absolutePath(file);
  std::string list;
  for (size_t slash = dir.rfind('/'); slash != std::string::npos && slash != 0; slash = dir.rfind('/')) {
    dir.resize(slash);
    list += (list.empty() ? "" : ", ") + dir + "/run/keystore";
  }
  return list;
}

// Where the database's host root lies when no folder above it holds a key store: above
// the settings partition's folder for the file at its place there, else beside the file.
std::string rootOfLayout(const std::string& file) {
  static constexpr std::string_view kPlace = "/dev/da0x13.crypt/settings/system.oxa";
  std::string path = absolutePath(file);
  if (path.size() > kPlace.size() && path.compare(path.size() - kPlace.size(), kPlace.size(), kPlace) == 0) {
    return path.substr(0, path.size() - kPlace.size());
  }
  path.resize(path.rfind('/') == 0 ? 1 : path.rfind('/'));
  return path;
}

int fail(int32_t rc, const char* what, uint32_t key) {
  // A read after a failed load returns the load's code with the load-failed bit.
  constexpr int32_t kLoadFailedBit = TEJ_REGMGR_ERROR_LOAD_FAILED_BASE & 0xffff;
  const bool afterLoad = (rc & ~(kLoadFailedBit - 1)) == TEJ_REGMGR_ERROR_LOAD_FAILED_BASE;
  const char* name = oxa::results::platform(afterLoad ? rc & ~kLoadFailedBit : rc);
  char code[64];
  std::snprintf(code, sizeof code, name != nullptr ? "0x%08x (%s)" : "0x%08x", static_cast<uint32_t>(rc), name);
  if (what != nullptr && !afterLoad) {
    std::fprintf(stderr, "oxa-registry: %s of key 0x%08x failed: %s\n", what, key, code);
  } else {
    std::fprintf(stderr, "oxa-registry: load of %s failed: %s\n", g_dbFile.c_str(), code);
    if (g_noRoot && rc == (TEJ_REGMGR_ERROR_KEYS | TEJ_REGMGR_ERROR_LOAD_FAILED_BASE)) {
      std::fprintf(stderr,
                   "oxa-registry: a scrambled database needs its host root's key store: OXA_HOST_ROOT is not "
                   "set and none of these exists: %s\n",
                   keystoresAbove(g_dbFile).c_str());
    }
  }
  return 1;
}

int dump(const char* file) {
  g_dbFile = file;
  const char* env = std::getenv("OXA_HOST_ROOT");
  if (env == nullptr || env[0] == '\0') {
    std::string root = host::hostroot::rootAbove(file);
    if (root.empty()) {
      // No key store: a plain database reads all the same.
      g_noRoot = true;
      root = rootOfLayout(file);
    }
    host::setRoot(root);
  }
  host::setPathResolver(resolveDb);

  // Standard output carries the dump; the module's log lines go to standard error.
  std::fflush(stdout);
  const int outFd = ::dup(STDOUT_FILENO);
  FILE* out = outFd >= 0 ? ::fdopen(outFd, "w") : nullptr;
  if (out == nullptr || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    std::perror("oxa-registry");
    return 1;
  }

  tejRegMgrModuleStart();
  uint32_t count = 0;
  int32_t rc = regMgrGetKeyCount(&count);
  if (rc != 0) return fail(rc, nullptr, 0);

  for (uint32_t i = 0; i < count; ++i) {
    uint32_t key = 0;
    uint16_t type = 0;
    uint16_t size = 0;
    rc = regMgrGetKeyEntry(i, &key, &type, &size);
    if (rc != 0) return fail(rc, "lookup", key);
    if (const char* name = oxa::registry::keyName(key)) std::fprintf(out, "# %s\n", name);
    if (type == TEJ_REGMGR_TYPE_STR) {
      std::vector<char> buf(static_cast<size_t>(size) + 1);
      rc = tejRegMgrGetStr(key, buf.data(), buf.size());
      if (rc != 0) return fail(rc, "string read", key);
      std::fprintf(out, "0x%08x str %s\n", key, buf.data());
    } else if (type == TEJ_REGMGR_TYPE_BIN) {
      std::vector<uint8_t> buf(size);
      rc = tejRegMgrGetBin(key, buf.data(), buf.size());
      if (rc != 0) return fail(rc, "binary read", key);
      std::fprintf(out, "0x%08x bin ", key);
      for (uint8_t b : buf) std::fprintf(out, "%02x", b);
      std::fputc('\n', out);
    } else {
      // Integers, and records of an unknown type (whose integer read reports the type).
      int32_t v = 0;
      rc = tejRegMgrGetInt(key, &v);
      if (rc != 0) return fail(rc, "integer read", key);
      std::fprintf(out, "0x%08x int %d\n", key, v);
    }
  }
  return std::fclose(out) == 0 ? 0 : 1;
}

constexpr char kUsage[] = "usage: oxa-registry dump FILE\n";

}  // namespace

int main(int argc, char** argv) {
  oxa::cli::helpOnRequest(argc, argv, kUsage);
  if (argc != 3 || std::strcmp(argv[1], "dump") != 0 || oxa::cli::hasOption(argc, argv, 2)) {
    return oxa::cli::badUsage(kUsage);
  }
  return dump(argv[2]);
}
