// A counting allocator hook for the XML engine's tests: while one lives, every engine
// allocation goes through it and is counted with its size. The blocks come from malloc
// as with the default hook, so blocks taken before it was installed may be freed
// through it.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <unordered_map>

#include "xml/kvro_mem.h"

namespace xml_test {

class CountingAllocator : public tej::kVro::MemAllocator {
 public:
  CountingAllocator() : previous_(tej::kVro::GetCurrentAllocator()) { tej::kVro::SetAllocator(this, nullptr); }
  ~CountingAllocator() override { tej::kVro::SetAllocator(previous_, nullptr); }
  CountingAllocator(const CountingAllocator&) = delete;
  CountingAllocator& operator=(const CountingAllocator&) = delete;

  void* Malloc(size_t size, void*) override {
    void* p = std::malloc(size);
    if (p == nullptr) return nullptr;
    ++allocations;
    sizes_[p] = size;
    live += size;
    if (live > peak) peak = live;
    return p;
  }
  void Free(void* pointer, void*) override {
    auto it = sizes_.find(pointer);
    if (it != sizes_.end()) {
      live -= it->second;
      sizes_.erase(it);
    }
    std::free(pointer);
  }

  size_t allocations = 0;
  size_t live = 0;  // bytes taken through this hook and not yet given back
  size_t peak = 0;

 private:
  tej::kVro::MemAllocator* previous_;
  std::unordered_map<void*, size_t> sizes_;
};

}  // namespace xml_test
