// The fake social services of the storage tests, shared with the upload action tests of
// the transfer engine: one fake server per site over TLS under the host root's CA list,
// in a network namespace the suite creates, on a temporary host root that names the
// sites in its /etc/hosts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kiv/memory/heap_allocator.h"
#include "storage/abstract_storage.h"

namespace host {
class TempRoot;
}
namespace oxa::test {
class NetNs;
class Child;
}  // namespace oxa::test

namespace storage_test {

// The SHA-256 of bytes in lower-case hexadecimal, as the fakes log what they received.
std::string sha256Hex(const std::string& data);

// The component's allocations from a 1 MiB heap of its own, as the process sets it up:
// a full heap makes the component's string allocator throw.
class StorageHeap : public AbstractStorage::MemAllocator {
 public:
  StorageHeap() : heap_(nullptr, 0x100000, "TejOxaCoreAbsStorage") {}
  void* allocate(size_t size, void* user) override;
  void deallocate(void* pointer, void* user) override;
  uint32_t used() { return heap_.GetUsedSize(); }
  uint32_t free() { return heap_.GetFreeSize(); }

 private:
  kiv::memory::HeapAllocator heap_;
};

// Each site is an address and the host name it answers for; every server gets the
// script's own arguments. The servers read DIR/mode and log to DIR/requests.log.
class FakePeers {
 public:
  struct Site {
    const char* address;
    const char* host;
  };
  // Sets skip when network namespaces are not available, error when a step failed.
  void start(const char* tag, const std::vector<Site>& sites, const char* script, const std::vector<std::string>& args);
  void stop();
  // Every case starts with the servers answering normally, an empty log, and what the
  // servers made and counted (albums, uploads, ids) as at their start.
  void reset() const;
  void setMode(const std::string& m) const;
  std::vector<std::string> requests() const;
  // This machine's path of the host root the peers run under.
  std::string rootPath() const;

  bool skip = false;
  std::string error;
  std::string dir;

 private:
  host::TempRoot* root_ = nullptr;
  oxa::test::NetNs* ns_ = nullptr;
  std::vector<oxa::test::Child*> servers_;
};

}  // namespace storage_test
