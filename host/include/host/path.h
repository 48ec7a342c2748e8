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

// The one normaliser of paths that come from outside: "." and empty components dropped
// (so repeated "/" collapse), ".." removes the component before it; the result starts
// with "/" and keeps one trailing "/" when the last component was empty, "." or "..".
// False (out cleared) for a path holding a NUL byte or a ".." that climbs above "/".
bool normalizePath(std::string_view path, std::string& out);

// The normalised path of an absolute path that lies below folder (an absolute folder
// path, trailing "/" or not), or is folder itself when folderItself is set. False (out
// cleared) for a relative path, a path normalizePath refuses, or one outside folder.
bool normalizeBelow(std::string_view path, std::string_view folder, std::string& out, bool folderItself = false);

// Optional redirection of a path prefix (used by the mount model: a mounted partition's
// contents appear at its mount point). The resolver receives the system path and returns
// true with the mapped path filled in when it handles it.
using PathResolver = bool (*)(std::string_view systemPath, std::string& out);
void setPathResolver(PathResolver resolver);

}  // namespace host
