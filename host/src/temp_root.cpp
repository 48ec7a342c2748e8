/*
 * Builds a throwaway host root under /tmp and makes it the process's current root until the object
 * dies. The constructor creates the folders, remembers the root it replaces, then clears mounts
 * and faults before starting the host or only powering the disk. The destructor undoes this in
 * turn: unmount, delete the tree, restore the remembered root. Nested objects therefore have to
 * end in reverse order of creation.
 */
#include "host/temp_root.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "host/devices.h"
#include "host/fault.h"
#include "host/file_io.h"
#include "host/mounts.h"
#include "host/path.h"
#include "host/peers.h"
#include "host/system.h"

namespace host {
namespace {

// Returns 0 even when remove() fails, because another value would stop the nftw walk. The walk is
// depth-first, so a folder is already emptied when its turn comes.
int removeEntry(const char* path, const struct stat*, int, struct FTW*) {
  ::remove(path);
  return 0;
}

constexpr const char* kLayout[] = {
    "/dev/da0x13.crypt", "/dev/da0x14.crypt", "/user",    "/oxa_user", "/system_tmp",
    "/system_data/priv/home", "/run/mainsoc", "/run/devices", "/etc",
};

}  // namespace

TempRoot::TempRoot(bool mount) {
  char tmpl[] = "/tmp/oxa-root-XXXXXX";
  const char* made = ::mkdtemp(tmpl);
  if (made == nullptr) {
    std::perror("[host] mkdtemp");
    std::abort();
  }
  path_ = made;
  host::peers::removeAtEnd(path_);  // even when the program is killed
  for (const char* dir : kLayout) makeDirs(path_ + dir);
  host::init();
  // Must be read before setRoot() replaces it.
  previous_ = host::root();
  host::setRoot(path_);
  host::mounts::unmountAll();
  host::fault::clear();
  if (mount) {
    host::startUp();
  } else {
    host::devices::powerDiskAtBoot();
  }
}

TempRoot::~TempRoot() {
  host::mounts::unmountAll();
  host::fault::clear();
  ::nftw(path_.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
  host::peers::removedByOwner(path_);
  // What runs after this (the next test) finds the root it would have found without this
  // one, not a removed folder that the host's logs would make again.
  host::setRoot(previous_);
}

// Writes straight beneath path_, making parent folders first; systemPath needs its leading slash,
// since it is simply appended.
bool TempRoot::writeFile(std::string_view systemPath, std::string_view contents) const {
  std::string p = path_;
  p.append(systemPath);
  size_t slash = p.rfind('/');
  if (slash != std::string::npos) makeDirs(p.substr(0, slash));
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
  return static_cast<bool>(out);
}

// Resolves through host::map() instead of path_; an unreadable file gives an empty string, like an
// empty one.
std::string TempRoot::readFile(std::string_view systemPath) const {
  std::ifstream in(host::map(systemPath), std::ios::binary);
  if (!in) return std::string();
  std::stringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

}  // namespace host
