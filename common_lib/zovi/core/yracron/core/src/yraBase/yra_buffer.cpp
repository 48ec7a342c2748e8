/*
 * Provides cancel objects and a growable byte buffer. A cancel object has one callback slot, and
 * one static mutex guards the slots of all such objects; the derived kind adds a flag under its
 * own mutex. The buffer owns a single YraHeap block running from begin_ to end_, and both are null
 * when it is emptied.
 */
#include "yra/yra_buffer.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "yra/yra_errors.h"
#include "yra/yra_heap.h"

namespace yra {

// Never destroyed: the engine's workers may still run when the process ends after its
// shutdown request, past the static destructors.
kiv::thread::RMutex& YraCancel::g_cancel_mutex = *new kiv::thread::RMutex("TejZoviYraCancel");

bool YraCancel::IsCanceled() const { return false; }

// The callback runs with the mutex held, so a detach from another thread waits for it to finish. A
// slow callback also holds up the other cancel objects.
void YraCancel::Cancel() {
  g_cancel_mutex.Lock();
  if (call_ != nullptr) call_(argument_);
  g_cancel_mutex.Unlock();
}

void YraCancel::AttachCancelCall(CancelCall call, void* argument) const {
  g_cancel_mutex.Lock();
  // The first callback keeps the slot until it is detached; a later one is dropped without notice
  // to its caller.
  if (call_ == nullptr) {
    call_ = call;
    argument_ = argument;
  }
  g_cancel_mutex.Unlock();
}

void YraCancel::DetachCancelCall(CancelCall call, void*) const {
  g_cancel_mutex.Lock();
  if (call_ == call) {
    call_ = nullptr;
    argument_ = nullptr;
  }
  g_cancel_mutex.Unlock();
}

YraActCancel::YraActCancel() : mutex_("TejZoviActCancel") {}

bool YraActCancel::isCancelled() const {
  mutex_.Lock();
  bool v = cancelled_;
  mutex_.Unlock();
  return v;
}

bool YraActCancel::IsCanceled() const { return isCancelled(); }

// The flag is set before the callback runs, so whatever the callback wakes already sees the
// cancel. mutex_ is released first, which lets the callback ask isCancelled().
void YraActCancel::cancel() {
  mutex_.Lock();
  cancelled_ = true;
  mutex_.Unlock();
  Cancel();
}

YraBuffer::YraBuffer(const YraBuffer& other) { assign(other); }

YraBuffer::~YraBuffer() { resize(0); }

YraBuffer& YraBuffer::operator=(const YraBuffer& other) {
  if (this != &other) assign(other);
  return *this;
}

int32_t YraBuffer::assign(const YraBuffer& other) { return assign(other.begin_, other.size()); }

int32_t YraBuffer::assign(const void* begin, const void* end) {
  return assign(begin, static_cast<uint32_t>(static_cast<const char*>(end) - static_cast<const char*>(begin)));
}

int32_t YraBuffer::assign(const void* data, uint32_t length) {
  if (length == 0) return resize(0);
  // The copy is made before the old block is freed, so data may point into this buffer and a
  // failed allocation keeps the old contents.
  char* block = static_cast<char*>(YraHeap::malloc(length));
  if (block == nullptr) return result::kNoMemory;
  std::memcpy(block, data, length);
  YraHeap::free(begin_);
  begin_ = block;
  end_ = block + length;
  return 0;
}

int32_t YraBuffer::append(const void* begin, const void* end) {
  return append(begin, static_cast<uint32_t>(static_cast<const char*>(end) - static_cast<const char*>(begin)));
}

int32_t YraBuffer::append(const void* data, uint32_t length) {
  if (length == 0) return 0;
  const uint32_t old = size();
  char* block = static_cast<char*>(YraHeap::malloc(static_cast<size_t>(old) + length));
  if (block == nullptr) return result::kNoMemory;
  // An empty buffer has a null begin_, which memcpy must not be given.
  if (old != 0) std::memcpy(block, begin_, old);
  std::memcpy(block + old, data, length);
  YraHeap::free(begin_);
  begin_ = block;
  end_ = block + old + length;
  return 0;
}

// Bytes added by growing are not cleared, and on failure the old block stays in place.
int32_t YraBuffer::resize(uint32_t size) {
  if (size == 0) {
    YraHeap::free(begin_);
    begin_ = end_ = nullptr;
    return 0;
  }
  char* block = static_cast<char*>(YraHeap::realloc(begin_, size));
  if (block == nullptr) return result::kNoMemory;
  begin_ = block;
  end_ = block + size;
  return 0;
}

void YraBuffer::swap(YraBuffer& other) {
  std::swap(begin_, other.begin_);
  std::swap(end_, other.end_);
}

// The caller now owns the block and has to release it through YraHeap.
void* YraBuffer::detach() {
  void* p = begin_;
  begin_ = end_ = nullptr;
  return p;
}

int32_t YraBuffer::format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  // Measuring uses up args, so the writing pass needs its own copy. The size includes the
  // terminating zero: "%d" with 42 measures 2 and resizes to 3.
  va_list again;
  va_copy(again, args);
  const int n = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  if (n < 0) {
    va_end(again);
    return n;
  }
  int32_t rc = resize(static_cast<uint32_t>(n) + 1);
  if (rc == 0) std::vsnprintf(begin_, static_cast<size_t>(n) + 1, format, again);
  va_end(again);
  return rc;
}

}  // namespace yra
