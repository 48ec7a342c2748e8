// An array that grows by whole segments which are never moved: segment 0 holds indexes
// 0 to 63 and segment k (k >= 1) the 64 << (k - 1) indexes from 64 << (k - 1). Growing
// copies nothing, so a stack as deep as the input allows costs one allocation per
// doubling and touches only the entries it uses. The segments come from the engine's
// memory; the owner calls release() (a plain copy of the array moves the segments).
#pragma once

#include <bit>
#include <cstdint>

#include "xml/kvro_mem.h"

template <class T>
struct kVroSegments {
  static constexpr uint32_t kFirstBits = 6;
  static constexpr int32_t kMaxSegments = 27;  // 64 << 26 indexes: the whole 32-bit range

  T* segments[kMaxSegments];
  uint32_t capacity;  // indexes below it have their segment

  void clear() {
    for (T*& s : segments) s = nullptr;
    capacity = 0;
  }
  void release() {
    for (T* s : segments) kVroMemFree(s);
    clear();
  }
  // Adds the next segment; false when no memory or at the end of the range.
  bool grow() {
    int32_t k = int32_t(std::bit_width(capacity >> kFirstBits));
    if (k >= kMaxSegments) return false;
    uint32_t size = k == 0 ? (1u << kFirstBits) : (1u << kFirstBits) << (k - 1);
    auto* s = static_cast<T*>(kVroMemAlloc(sizeof(T) * size));
    if (s == nullptr) return false;
    segments[k] = s;
    capacity += size;
    return true;
  }
  // The entry at an index below capacity.
  T& operator[](uint32_t i) const {
    if (i < (1u << kFirstBits)) return segments[0][i];
    int32_t k = int32_t(std::bit_width(i >> kFirstBits));
    return segments[k][i - ((1u << kFirstBits) << (k - 1))];
  }
};
