// The explicit stack of the tree walks (copy, conversion, serialisation): deep
// documents must not run out of call stack.
#pragma once

#include <cstdint>
#include <cstring>

#include "xml/kvro_mem.h"

// Frames of a walk: 64 in place, then on the engine's heap, doubling as needed.
template <class Frame>
class kVroFrameStack {
 public:
  kVroFrameStack() = default;
  ~kVroFrameStack() {
    if (frames_ != local_) kVroMemFree(frames_);
  }
  kVroFrameStack(const kVroFrameStack&) = delete;
  kVroFrameStack& operator=(const kVroFrameStack&) = delete;

  bool empty() const { return depth_ == 0; }
  // The innermost frame; a push may move it.
  Frame& top() { return frames_[depth_ - 1]; }
  void pop() { --depth_; }
  // False when the stack cannot grow.
  bool push(const Frame& frame) {
    if (depth_ == cap_) {
      auto* bigger = static_cast<Frame*>(kVroMemAlloc(sizeof(Frame) * cap_ * 2));
      if (bigger == nullptr) return false;
      std::memcpy(bigger, frames_, sizeof(Frame) * cap_);
      if (frames_ != local_) kVroMemFree(frames_);
      frames_ = bigger;
      cap_ *= 2;
    }
    frames_[depth_++] = frame;
    return true;
  }

 private:
  Frame local_[64];
  Frame* frames_ = local_;
  uint32_t depth_ = 0;
  uint32_t cap_ = 64;
};
