// The fuzz targets' start of the engine heap and the JSON library over malloc, once per
// process.
#pragma once

#include <cstdint>
#include <cstdlib>

#include "json/memory.h"
#include "yra/yra_heap.h"

namespace fuzzjson {

class MallocAllocator : public tej::Json::MemAllocator {
 public:
  void* allocate(uint32_t size, void*) override { return std::malloc(size); }
  void deallocate(void* p, void*) override { std::free(p); }
};

// True once the heap and the JSON library are started.
inline bool start() {
  static bool started = [] {
    static MallocAllocator allocator;
    static tej::Json::InitParameter param;
    static tej::Json::Initializer json;
    param.allocator = &allocator;
    return yra::YraHeap::init(yra::YraHeap::kDefaultSize, yra::YraHeap::kName) == 0 && json.initialize(&param) == 0;
  }();
  return started;
}

}  // namespace fuzzjson
