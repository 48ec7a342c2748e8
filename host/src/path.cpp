#include "host/path.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace host {
namespace {

std::mutex g_rootLock;
std::string* g_root = nullptr;
std::atomic<PathResolver> g_resolver{nullptr};

std::string trimmed(std::string_view dir) {
  std::string r(dir);
  while (r.size() > 1 && r.back() == '/') r.pop_back();
  return r;
}

}  // namespace

std::string confine(std::string_view systemPath) {
  // Components are resolved lexically, as the device's kernel sees them from its own
  // root: ".." of the top directory is the top directory itself.
  std::string out;
  size_t i = 0;
  while (i < systemPath.size()) {
    size_t j = systemPath.find('/', i);
    if (j == std::string_view::npos) j = systemPath.size();
    std::string_view part = systemPath.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      size_t cut = out.rfind('/');
      out.resize(cut == std::string::npos ? 0 : cut);
      continue;
    }
    out.push_back('/');
    out.append(part);
  }
  const bool endsWithDir = systemPath.back() == '/' || systemPath.ends_with("/.") || systemPath.ends_with("/..");
  if (out.empty() || endsWithDir) out.push_back('/');
  return out;
}

const std::string& root() {
  std::lock_guard<std::mutex> lock(g_rootLock);
  if (g_root == nullptr) {
    const char* env = std::getenv("OXA_HOST_ROOT");
    if (env != nullptr && env[0] != '\0') {
      g_root = new std::string(trimmed(env));
    } else {
      std::fprintf(stderr, "[host] OXA_HOST_ROOT is not set; using /tmp/oxa_host_root\n");
      g_root = new std::string("/tmp/oxa_host_root");
    }
  }
  return *g_root;
}

void setRoot(std::string_view dir) {
  std::lock_guard<std::mutex> lock(g_rootLock);
  if (g_root == nullptr) {
    g_root = new std::string(trimmed(dir));
  } else {
    *g_root = trimmed(dir);
  }
}

void setPathResolver(PathResolver resolver) { g_resolver.store(resolver); }

std::string map(std::string_view systemPath) {
  if (systemPath.empty() || systemPath.front() != '/') return std::string(systemPath);
  const std::string confined = confine(systemPath);
  if (PathResolver r = g_resolver.load()) {
    std::string out;
    if (r(confined, out)) return out;
  }
  std::string out = root();
  out.append(confined);
  return out;
}

std::string map(const char* systemPath) {
  if (systemPath == nullptr) return std::string();
  return map(std::string_view(systemPath));
}

}  // namespace host
