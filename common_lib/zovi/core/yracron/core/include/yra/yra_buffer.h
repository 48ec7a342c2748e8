// Cancel tokens handed to blocking engine work, and the engine's byte buffer.
#pragma once

#include <cstdint>

#include "kiv/thread/mutex.h"

namespace yra {

// A token that blocking work polls between steps; one attached call interrupts a
// blocking operation at once when the token is cancelled.
class YraCancel {
 public:
  using CancelCall = void (*)(void* argument);

  YraCancel() = default;
  virtual ~YraCancel() = default;
  // Never true for a plain token; subclasses answer.
  virtual bool IsCanceled() const;
  // Runs the attached call (if any) under the process-wide cancel lock; sets no flag.
  virtual void Cancel();
  // Attaches the pair only when no call is attached (the first one stays).
  void AttachCancelCall(CancelCall call, void* argument) const;
  // Detaches when the attached function is call (the argument is not compared).
  void DetachCancelCall(CancelCall call, void* argument) const;

  static kiv::thread::RMutex& g_cancel_mutex;

 private:
  mutable CancelCall call_ = nullptr;
  mutable void* argument_ = nullptr;
};

// The cancel token an action owns: a flag set before the attached call runs.
class YraActCancel : public YraCancel {
 public:
  YraActCancel();
  bool isCancelled() const;
  bool IsCanceled() const override;
  void cancel();

 private:
  bool cancelled_ = false;
  mutable kiv::thread::Mutex mutex_;
};

// A growable byte buffer on the engine heap. Every allocating operation makes a block
// of exactly the needed size; on failure (0x80990011) the buffer is unchanged.
class YraBuffer {
 public:
  YraBuffer() = default;
  YraBuffer(const YraBuffer& other);
  ~YraBuffer();
  YraBuffer& operator=(const YraBuffer& other);

  int32_t assign(const YraBuffer& other);
  int32_t assign(const void* begin, const void* end);
  int32_t assign(const void* data, uint32_t length);
  int32_t append(const void* begin, const void* end);
  int32_t append(const void* data, uint32_t length);
  int32_t resize(uint32_t size);
  void swap(YraBuffer& other);
  // Forgets the block without freeing it; the caller owns it from now on.
  void* detach();
  // Holds the formatted text and its NUL (size = length + 1); a negative measurement
  // is returned as it came.
  int32_t format(const char* format, ...) __attribute__((format(printf, 2, 3)));

  char* begin() const { return begin_; }
  char* end() const { return end_; }
  uint8_t* data() const { return reinterpret_cast<uint8_t*>(begin_); }
  const char* c_str() const { return begin_; }
  uint32_t size() const { return static_cast<uint32_t>(end_ - begin_); }
  bool empty() const { return begin_ == end_; }

 private:
  char* begin_ = nullptr;
  char* end_ = nullptr;
};

}  // namespace yra
