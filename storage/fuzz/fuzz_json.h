// The storage fuzz targets' start of the JSON library over malloc, once per process.
#pragma once

#include <cstdint>
#include <cstdlib>

#include "json/memory.h"

namespace storage_fuzz {

class MallocAllocator : public tej::Json::MemAllocator {
 public:
  void* allocate(uint32_t size, void*) override { return std::malloc(size); }
  void deallocate(void* p, void*) override { std::free(p); }
};

// True once the JSON library is started.
inline bool startJson() {
  static const bool started = [] {
    static MallocAllocator allocator;
    static tej::Json::Initializer json;
    tej::Json::InitParameter param;
    param.allocator = &allocator;
    return json.initialize(&param) == 0;
  }();
  return started;
}

}  // namespace storage_fuzz
