/*
 * Turns absolute system paths into paths below one host directory. map resolves "." and ".." by
 * text alone, offers the result to an optional resolver and otherwise appends it to the root,
 * which comes from the environment on first use unless setRoot ran earlier. normalizePath and
 * normalizeBelow use the same walk but refuse a path that climbs above the top, where confine
 * stays at the top.
 */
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

// Resolves a path lexically. ".." of the top directory either stays at the top (clamp)
// or fails the whole path. A path whose last component is empty, "." or ".." keeps one
// trailing "/".
bool lexical(std::string_view path, bool clamp, std::string& out) {
  out.clear();
  size_t i = 0;
  // out grows by "/part" and shrinks at its last slash: "/a/./b/../c" passes through "/a", "/a/b"
  // and "/a" to "/a/c".
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (out.empty() && !clamp) return false;
      const size_t cut = out.rfind('/');
      out.resize(cut == std::string::npos ? 0 : cut);
      continue;
    }
    out.push_back('/');
    out.append(part);
  }
  const size_t last = path.rfind('/');
  const std::string_view tail = last == std::string_view::npos ? path : path.substr(last + 1);
  // The trailing slash keeps the sense of a directory: "/a/b/.." becomes "/a/", and "/.." with
  // clamp becomes "/".
  if (out.empty() || tail.empty() || tail == "." || tail == "..") out.push_back('/');
  return true;
}

}  // namespace

std::string confine(std::string_view systemPath) {
  // Components are resolved as the device's kernel sees them from its own root: ".."
  // of the top directory is the top directory itself.
  std::string out;
  lexical(systemPath, true, out);
  return out;
}

bool normalizePath(std::string_view path, std::string& out) {
  // A zero byte would end the path early in C calls, so the path used would differ from the one
  // checked.
  if (path.find('\0') != std::string_view::npos || !lexical(path, false, out)) {
    out.clear();
    return false;
  }
  return true;
}

bool normalizeBelow(std::string_view path, std::string_view folder, std::string& out, bool folderItself) {
  std::string n;
  if (path.empty() || path[0] != '/' || !normalizePath(path, n)) {
    out.clear();
    return false;
  }
  while (!folder.empty() && folder.back() == '/') folder.remove_suffix(1);
  // The slash test keeps out siblings that share a prefix: with folder "/data", "/database" has
  // 'b' at index 5 and fails. Without folderItself, "/data/" fails too, as nothing follows the
  // slash.
  const bool below = n.size() > folder.size() && n.compare(0, folder.size(), folder) == 0 && n[folder.size()] == '/' &&
                     (folderItself || n.size() > folder.size() + 1);
  const bool itself = folderItself && n == folder;
  if (!below && !itself) {
    out.clear();
    return false;
  }
  out.swap(n);
  return true;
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
  // Relative and empty paths are returned unchanged, without confinement or root.
  if (systemPath.empty() || systemPath.front() != '/') return std::string(systemPath);
  const std::string confined = confine(systemPath);
  if (PathResolver r = g_resolver.load()) {
    std::string out;
    // A resolver that returns false leaves the path to the root below.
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
