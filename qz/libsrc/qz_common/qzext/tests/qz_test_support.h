// Test support: a counting allocator on the C heap, the driven clock, and waiting for a
// condition set by another thread without timing anything.
#pragma once
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>

#include "host/clock.h"
#include "qzext/qz_platform.h"
#include "testing/wait.h"

namespace qztest {

// An allocator record on the C heap that counts live blocks and can be made to fail.
struct CountingAllocator {
  TejQzAllocator record;
  std::atomic<long> live{0};
  std::atomic<long> failAfter{-1};  // -1: never fail; n: the next n allocations succeed

  CountingAllocator() {
    record.malloc = [](size_t size, void* user) -> void* {
      auto* self = static_cast<CountingAllocator*>(user);
      if (self->failAfter.load() == 0) return nullptr;
      if (self->failAfter.load() > 0) --self->failAfter;
      void* p = ::malloc(size);
      if (p != nullptr) ++self->live;
      return p;
    };
    record.realloc = [](void* p, size_t size, void* user) -> void* {
      auto* self = static_cast<CountingAllocator*>(user);
      if (self->failAfter.load() == 0) return nullptr;
      void* q = ::realloc(p, size);
      if (p == nullptr && q != nullptr) ++self->live;
      return q;
    };
    record.free = [](void* p, void* user) {
      if (p == nullptr) return;
      --static_cast<CountingAllocator*>(user)->live;
      ::free(p);
    };
    record.user = this;
  }
};

using oxa::test::eventually;

// Puts the host clock in manual mode for a test's duration.
struct DrivenClock {
  DrivenClock() { host::clock::setManual(true); }
  ~DrivenClock() { host::clock::setManual(false); }
  void advance(uint64_t us) { host::clock::advanceUs(us); }
};

}  // namespace qztest
