// Host root mapping: every absolute path the system names ("/user/...",
// "/system_tmp/...", "/etc/resolv.conf", "/dev/...") lives below one directory of
// this machine, named by the environment variable OXA_HOST_ROOT. Every file access
// of every library goes through map().
#pragma once

#include <string>
#include <string_view>

namespace host {

// The host root directory (no trailing slash). Read once from OXA_HOST_ROOT; when the
// variable is unset the root is "/tmp/oxa_host_root" and a warning is printed once.
const std::string& root();

// Replaces the host root (tests that build a root of their own).
void setRoot(std::string_view dir);

// Maps a system path to the path on this machine. Absolute paths go below the root
// after confine(); relative paths are returned unchanged. A null path gives an empty
// string.
std::string map(const char* systemPath);
std::string map(std::string_view systemPath);

// Resolves "." and ".." of an absolute system path lexically (".." of "/" is "/") and
// drops empty components, so the result never climbs above the system's root: the
// host root confines every path mapped below it. A path that ends in "/" (or in a "."
// or ".." component) keeps one trailing "/".
std::string confine(std::string_view systemPath);

// Optional redirection of a path prefix (used by the mount model: a mounted partition's
// contents appear at its mount point). The resolver receives the system path and returns
// true with the mapped path filled in when it handles it.
using PathResolver = bool (*)(std::string_view systemPath, std::string& out);
void setPathResolver(PathResolver resolver);

}  // namespace host
