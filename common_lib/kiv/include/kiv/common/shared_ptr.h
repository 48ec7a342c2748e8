// Reference-counted pointer of the framework. The control block holds the object, a use
// count, a block count and the deleter. The counts are atomic: copies of one pointer may
// be made and released on different threads at once (jobs and tasks cross threads).
// One SharedPtr object itself is not for concurrent writes.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

namespace kiv::common {

struct SharedPtrBlock {
  void* object;
  std::atomic<int32_t> useCount;
  std::atomic<int32_t> blockCount;
  void (*deleter)(void* object);
};

template <class T>
class SharedPtr {
 public:
  using Deleter = void (*)(void* object);

  SharedPtr() = default;
  // Takes ownership of object (null gives an empty pointer) with a control block whose
  // counts are both 1. The default deleter deletes the object as a T.
  explicit SharedPtr(T* object, Deleter deleter = &DeleteAs) {
    if (object != nullptr) {
      object_ = object;
      block_ = new SharedPtrBlock{static_cast<void*>(object), 1, 1, deleter};
    }
  }
  SharedPtr(const SharedPtr& other) : object_(other.object_), block_(other.block_) { AddRef(); }
  SharedPtr(SharedPtr&& other) noexcept : object_(other.object_), block_(other.block_) {
    other.object_ = nullptr;
    other.block_ = nullptr;
  }
  // From a pointer to a derived type.
  template <class U>
  SharedPtr(const SharedPtr<U>& other) : object_(other.Get()), block_(other.Block()) {  // NOLINT: implicit like T*
    AddRef();
  }
  ~SharedPtr() { Release(); }

  SharedPtr& operator=(const SharedPtr& other) {
    if (block_ != other.block_) {
      SharedPtr copy(other);
      Swap(copy);
    }
    return *this;
  }
  SharedPtr& operator=(SharedPtr&& other) noexcept {
    if (this != &other) {
      Release();
      object_ = other.object_;
      block_ = other.block_;
      other.object_ = nullptr;
      other.block_ = nullptr;
    }
    return *this;
  }

  // Drops this reference; the pointer becomes empty.
  void Reset() { Release(); }
  void Swap(SharedPtr& other) noexcept {
    std::swap(object_, other.object_);
    std::swap(block_, other.block_);
  }

  T* Get() const { return object_; }
  T* operator->() const { return object_; }
  T& operator*() const { return *object_; }
  explicit operator bool() const { return object_ != nullptr; }
  bool IsEmpty() const { return object_ == nullptr; }
  int32_t UseCount() const { return block_ == nullptr ? 0 : block_->useCount.load(); }
  SharedPtrBlock* Block() const { return block_; }

  template <class U>
  bool operator==(const SharedPtr<U>& other) const {
    return block_ == other.Block();
  }

 private:
  static void DeleteAs(void* object) { delete static_cast<T*>(object); }

  void AddRef() {
    if (block_ != nullptr) block_->useCount.fetch_add(1, std::memory_order_relaxed);
  }
  void Release() {
    SharedPtrBlock* block = block_;
    object_ = nullptr;
    block_ = nullptr;
    if (block == nullptr) return;
    // The last use deletes the object; the block count, held once by all uses together,
    // then frees the control block.
    if (block->useCount.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      block->deleter(block->object);
      if (block->blockCount.fetch_sub(1, std::memory_order_acq_rel) == 1) FreeBlock(block);
    }
  }
  // Kept out of line: inlined, the delete lets the compiler's use-after-free check flag
  // every later read of a count whose value it cannot follow (with ThreadSanitizer's
  // instrumentation it cannot follow any).
  [[gnu::noinline]] static void FreeBlock(SharedPtrBlock* block) { delete block; }

  T* object_ = nullptr;
  SharedPtrBlock* block_ = nullptr;
};

}  // namespace kiv::common
