// Test environment of the account manager's data layer: a mounted host root with the
// key store (registry keys, platform domain, account-file key), a registry naming the
// network environment, the user service started on it, the network clock, and the
// manager heap.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "account_files/account_files.h"
#include "host/temp_root.h"

namespace qzmgr {

inline constexpr int32_t kUser1 = 0x10000001;  // registry account id 0x0123456789abcdef
inline constexpr int32_t kUser2 = 0x10000002;  // no account id in the registry
inline constexpr uint64_t kUser1AccountId = 0x0123456789abcdefull;

class MgrRoot {
 public:
  explicit MgrRoot(const std::string& env = "np", bool withKey = true);
  ~MgrRoot();
  MgrRoot(const MgrRoot&) = delete;
  MgrRoot& operator=(const MgrRoot&) = delete;

  const std::string& error() const { return error_; }
  const std::string& path() const { return root_.path(); }
  // Rewrites the registry with another environment (and, with clockValid false, a
  // network-time offset marked not set, so the network clock fails) and restarts it.
  // withEnv false leaves the environment out, so reading it fails.
  bool setEnvironment(const std::string& env, bool clockValid = true, bool withEnv = true);
  // Writes bytes as a user's account file ("account.dat" / "token.dat").
  bool writeUserFile(int32_t userId, const char* name, const std::vector<uint8_t>& bytes) const;
  std::vector<uint8_t> readUserFile(int32_t userId, const char* name) const;
  bool removeUserFile(int32_t userId, const char* name) const;

 private:
  host::TempRoot root_;
  std::string error_;
};

// Network clock of the tests: sets the current network time (microseconds since 0001).
bool setNetworkTick(uint64_t tick);
uint64_t networkTick();

}  // namespace qzmgr
