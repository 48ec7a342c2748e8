// A temporary host root for tests: a fresh folder under /tmp with the layout of a
// console (the two partition folders under dev/, empty mount points user/ and
// oxa_user/, system_tmp/, system_data/priv/home/, run/mainsoc/, run/devices/),
// made the host root, with the disk powered and both partitions mounted as after the
// processor's boot. The destructor unmounts and removes it, and makes the root that was
// the host root before it the host root again. A program that ends before the root goes
// (killed by a signal, or by exit with the root still alive) leaves its removal to the
// program's janitor (host/peers.h).
//
//   host::init();                  // first thing in main() or a static initialiser
//   host::TempRoot root;           // per test or fixture
//   root.writeFile("/dev/da0x13.crypt/settings/system.oxa", bytes);  // partition contents
//   fopen(host::map("/user/settings/system.oxa").c_str(), "rb");     // seen mounted
//
// The device state and fault injections are reset for the new root.
#pragma once

#include <string>
#include <string_view>

namespace host {

class TempRoot {
 public:
  // mount: establish the boot state (disk powered, partitions mounted); otherwise the
  // disk is powered but nothing is mounted.
  explicit TempRoot(bool mount = true);
  ~TempRoot();
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;

  // This machine's path of the root.
  const std::string& path() const { return path_; }
  // Writes a file at a system path below the root as it is on this machine (no mount
  // redirection: "/dev/da0x14.crypt/x" writes into the partition folder), making the
  // folders on the way.
  bool writeFile(std::string_view systemPath, std::string_view contents) const;
  // Reads a whole file at a system path through host::map(); empty when missing.
  std::string readFile(std::string_view systemPath) const;

 private:
  std::string path_;
  std::string previous_;  // the root before this one, put back when this one goes
};

}  // namespace host
