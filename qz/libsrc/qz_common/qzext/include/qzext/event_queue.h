// A byte ring buffer (over the owner's memory or owning it) and a bounded blocking queue
// of fixed-size messages built on it.
#pragma once
#include <cstdint>

#include "qzext/handle.h"
#include "qzext/thread.h"

namespace tej::qz {

class RingBuf : public Object {
 public:
  RingBuf() = default;
  ~RingBuf() override = default;
  int Init(void* buf, unsigned bufsize);
  void Destroy();
  void Clear();
  bool IsFull() const { return m_size == m_bufSize; }
  bool IsEmpty() const { return m_size == 0; }
  unsigned GetDataSize() const { return m_size; }
  unsigned GetFreeSize() const { return m_bufSize - m_size; }
  void* CheckoutForWrite(unsigned* blockSize);
  void CheckinForWrite(unsigned n);
  const void* CheckoutForRead(unsigned* blockSize);
  void CheckinForRead(unsigned n);
  int Write(const void* src, unsigned n);
  int Read(void* dst, unsigned n);
  int Peek(unsigned offset, void* buf, unsigned size) const;
  void ctor();
  void dtor() {}

 protected:
  uint8_t* m_buf = nullptr;
  uint8_t* m_rp = nullptr;
  uint8_t* m_wp = nullptr;
  uint32_t m_size = 0;
  uint32_t m_bufSize = 0;
};

class RingBufMemory : public RingBuf {
 public:
  explicit RingBufMemory(TejQzAllocator* allocator) : m_allocator(allocator) {}
  ~RingBufMemory() override;
  int Init(unsigned bufsize);
  void Destroy();
  bool IsInit() const { return m_buf != nullptr; }
  int Expand(unsigned n);
  void ctor() {}
  void dtor();

 private:
  TejQzAllocator* m_allocator;
};

class EventQueue : public Object {
  class EnqueueScope;

 public:
  explicit EventQueue(TejQzAllocator* allocator) : m_ringbuf(allocator) {}
  ~EventQueue() override = default;
  // Fails with 0x80559e11 when size times count does not fit 32 bits or is 0.
  int Init(const char* name, unsigned messageSize, unsigned count);
  int Destroy();
  bool IsInit() const { return m_init; }
  bool IsEmpty() const { return m_ringbuf.IsEmpty(); }
  // A full queue blocks the sender (usec 0: without limit); a sender whose time-out passes
  // gets 0x8055800b and the queue stays as it was. The time-out applies to each wait: a
  // waiter woken by the other side that still cannot go on waits usec again (Dequeue too).
  int Enqueue(const void* msg, unsigned size, unsigned usec);
  // The same bound to a handle (null: none): a cancelled handle makes the sender give up
  // with the cancel code, also while it waits for room.
  int Enqueue(const void* msg, unsigned size, unsigned usec, Handle* handle);
  int Dequeue(void* msg, unsigned size, unsigned usec);
  int TryDequeue(void* msg, unsigned size);
  // Never waits: TEJ_QZ_LIB_ERROR_NO_ROOM when the queue is full.
  int TryEnqueue(const void* msg, unsigned size);
  int Abort(unsigned short flags);
  void ClearAbort(unsigned short flags);
  void ctor() { m_init = false; }
  void dtor() {}

 private:
  RingBufMemory m_ringbuf;
  Mutex m_mutex;
  Cond m_notEmpty;
  Cond m_notFull;
  uint32_t m_messageSize = 0;
  uint32_t m_count = 0;
  bool m_init = false;
  uint16_t m_abort = 0;
  // Messages written and room made (reads, a cancelled sender), under the mutex: a waiter
  // that sees one of them change and still cannot go on waits its whole time-out again.
  uint32_t m_dataEvents = 0;
  uint32_t m_roomEvents = 0;
};

}  // namespace tej::qz
