// Ring buffers and the event queue.
#include <string.h>

#include "qzext/event_queue.h"

// Moves bytes through a circular buffer and, on top of it, fixed-size messages between threads.
// Write and Read check out a contiguous block, copy it, then check in the count, which advances a
// position and the fill size. EventQueue guards its buffer, abort bits and event counters with one
// mutex and two conditions: senders wait for room, receivers for data, and a side that has acted
// counts an event and signals the other. The ring buffers take no lock themselves, and a queue
// needs a successful Init before messages can pass.
#define RING_ASSERT(expr) TEJ_QZ_ASSERT_IN("qzext/thread/ringbuf", expr)
#define QUEUE_ASSERT(expr) TEJ_QZ_ASSERT_IN("qzext/thread/event_queue", expr)

namespace tej::qz {

void RingBuf::ctor() {
  m_buf = m_rp = m_wp = nullptr;
  m_size = m_bufSize = 0;
}

int RingBuf::Init(void* buf, unsigned bufsize) {
  RING_ASSERT(m_buf == 0);
  RING_ASSERT(buf != 0);
  RING_ASSERT(bufsize > 0);
  m_buf = m_rp = m_wp = static_cast<uint8_t*>(buf);
  m_size = 0;
  m_bufSize = bufsize;
  return 0;
}

void RingBuf::Destroy() { ctor(); }

void RingBuf::Clear() {
  m_rp = m_wp = m_buf;
  m_size = 0;
}

// Hands out the free run at the write position, which can be less than all the free space. With 8
// bytes, read position 3 and write position 6, the block is 2; the 3 free bytes at the front come
// with the next checkout.
void* RingBuf::CheckoutForWrite(unsigned* blockSize) {
  RING_ASSERT(blockSize != 0);
  if (IsFull()) return nullptr;
  // Rewinding an empty buffer makes the next block the whole capacity, not just the part up to the
  // end.
  if (IsEmpty()) m_rp = m_wp = m_buf;
  *blockSize = m_wp < m_rp ? static_cast<unsigned>(m_rp - m_wp) : static_cast<unsigned>(m_buf + m_bufSize - m_wp);
  return m_wp;
}

// n must not exceed the block that CheckoutForWrite gave. Reaching the end exactly wraps to the
// start, so full and empty buffers both have equal positions and only m_size tells them apart.
void RingBuf::CheckinForWrite(unsigned n) {
  m_wp += n;
  RING_ASSERT(m_buf + m_bufSize >= m_wp);
  if (m_wp == m_buf + m_bufSize) m_wp = m_buf;
  m_size += n;
}

const void* RingBuf::CheckoutForRead(unsigned* blockSize) {
  RING_ASSERT(blockSize != 0);
  if (IsEmpty()) return nullptr;
  // Equal positions on a buffer that is not empty mean it is full, so they take the branch that
  // reads up to the end.
  if (m_wp > m_rp) {
    *blockSize = static_cast<unsigned>(m_wp - m_rp);
    RING_ASSERT(*blockSize == m_size);
  } else {
    *blockSize = static_cast<unsigned>(m_buf + m_bufSize - m_rp);
  }
  return m_rp;
}

void RingBuf::CheckinForRead(unsigned n) {
  unsigned offset = static_cast<unsigned>(m_rp - m_buf) + n;
  if (offset >= m_bufSize) offset -= m_bufSize;
  m_rp = m_buf + offset;
  m_size -= n;
}

// All or nothing: the room is checked before the first byte is copied. The loop then needs at most
// two rounds, one up to the end of the buffer and one from its start.
int RingBuf::Write(const void* src, unsigned n) {
  if (GetFreeSize() < n) return TEJ_QZ_LIB_ERROR_NO_ROOM;
  const uint8_t* p = static_cast<const uint8_t*>(src);
  while (n > 0) {
    unsigned block = 0;
    void* dst = CheckoutForWrite(&block);
    unsigned piece = block < n ? block : n;
    memcpy(dst, p, piece);
    CheckinForWrite(piece);
    p += piece;
    n -= piece;
  }
  return 0;
}

// A null dst drops n bytes without copying them. With fewer than n bytes stored, nothing is
// consumed.
int RingBuf::Read(void* dst, unsigned n) {
  if (n == 0) return 0;
  if (m_size < n) return TEJ_QZ_LIB_ERROR_NO_DATA;
  uint8_t* p = static_cast<uint8_t*>(dst);
  while (n > 0) {
    unsigned block = 0;
    const void* src = CheckoutForRead(&block);
    unsigned piece = block < n ? block : n;
    if (p != nullptr) {
      memcpy(p, src, piece);
      p += piece;
    }
    CheckinForRead(piece);
    n -= piece;
  }
  return 0;
}

// Copies without moving the read position. With 8 bytes, read position 6, offset 1 and size 3,
// start is 7: one byte comes from the end and two from the front.
int RingBuf::Peek(unsigned offset, void* buf, unsigned size) const {
  RING_ASSERT(buf != 0);
  RING_ASSERT(size > 0);
  // The sum is taken in 64 bits, since offset + size could wrap in 32 and pass the test.
  if (offset >= m_size || static_cast<uint64_t>(offset) + size > m_size) return TEJ_QZ_LIB_ERROR_NO_ROOM;
  unsigned start = static_cast<unsigned>(m_rp - m_buf) + offset;
  if (start >= m_bufSize) start -= m_bufSize;
  unsigned first = m_bufSize - start < size ? m_bufSize - start : size;
  memcpy(buf, m_buf + start, first);
  if (first < size) memcpy(static_cast<uint8_t*>(buf) + first, m_buf, size - first);
  return 0;
}

RingBufMemory::~RingBufMemory() { dtor(); }

// Clearing the fields after the free makes a second call harmless, which matters because Destroy
// and the destructor both come here.
void RingBufMemory::dtor() {
  if (m_buf != nullptr) m_allocator->free(m_buf, m_allocator->user);
  RingBuf::ctor();
}

int RingBufMemory::Init(unsigned bufsize) {
  RING_ASSERT(m_buf == 0);
  void* p = bufsize > 0 ? m_allocator->malloc(bufsize, m_allocator->user) : nullptr;
  if (p == nullptr) return TEJ_QZ_LIB_ERROR_NO_MEMORY;
  return RingBuf::Init(p, bufsize);
}

void RingBufMemory::Destroy() { dtor(); }

// Grows the buffer by n bytes and keeps its contents and their order. The offsets are saved first
// because realloc may move the block; if it fails, the fields are left as they were.
int RingBufMemory::Expand(unsigned n) {
  unsigned rpOff = static_cast<unsigned>(m_rp - m_buf);
  unsigned wpOff = static_cast<unsigned>(m_wp - m_buf);
  // A full buffer whose positions meet holds wrapped data too (unless they meet at 0).
  bool wraps = m_size > 0 && (m_wp < m_rp || (m_wp == m_rp && rpOff != 0));
  auto* p = static_cast<uint8_t*>(m_allocator->realloc(m_buf, m_bufSize + n, m_allocator->user));
  if (p == nullptr) return TEJ_QZ_LIB_ERROR_NO_MEMORY;
  if (wraps) {
    // Moves the older part to the new end, so the added room opens between the write and read
    // positions. Growing 8 bytes by 4 with read position 6 and write position 2 moves 2 bytes from
    // 6 to 10, and reading goes on at 10. The ranges can overlap, hence memmove.
    memmove(p + rpOff + n, p + rpOff, m_bufSize - rpOff);
    rpOff += n;
  }
  m_buf = p;
  m_bufSize += n;
  m_rp = m_buf + rpOff;
  // A full buffer that starts at 0 has its write position wrapped to 0 as well; it must now
  // continue at the old end, where the new room begins.
  m_wp = m_buf + (wpOff == 0 && m_size > 0 && !wraps ? m_bufSize - n : wpOff);
  if (m_wp == m_buf + m_bufSize) m_wp = m_buf;
  return 0;
}

// The capacity is a whole number of messages, so the free space is either zero or enough for one
// more. Each failing step undoes the earlier ones in reverse, and m_init is set last.
int EventQueue::Init(const char* name, unsigned messageSize, unsigned count) {
  if (m_init) return TEJ_QZ_LIB_ERROR_ALREADY_INIT;
  uint64_t bytes = static_cast<uint64_t>(messageSize) * count;
  if (bytes == 0 || bytes > UINT32_MAX) return TEJ_QZ_LIB_ERROR_INVALID;
  int ret = m_mutex.Init(name, 0);
  if (ret < 0) return ret;
  ret = m_notFull.Init(name, &m_mutex);
  if (ret < 0) {
    m_mutex.Destroy();
    return ret;
  }
  ret = m_notEmpty.Init(name, &m_mutex);
  if (ret < 0) {
    m_notFull.Destroy();
    m_mutex.Destroy();
    return ret;
  }
  ret = m_ringbuf.Init(static_cast<unsigned>(bytes));
  if (ret < 0) {
    m_notEmpty.Destroy();
    m_notFull.Destroy();
    m_mutex.Destroy();
    return ret;
  }
  m_messageSize = messageSize;
  m_count = count;
  m_abort = 0;
  m_init = true;
  return 0;
}

int EventQueue::Destroy() {
  m_ringbuf.Destroy();
  m_mutex.Destroy();
  m_notFull.Destroy();
  m_notEmpty.Destroy();
  m_init = false;
  return 0;
}

namespace {

// A deadline for a wait of usec microseconds; 0 waits without a limit.
uint64_t DeadlineAfter(unsigned usec) {
  if (usec == 0) return 0;
  uint64_t now = 0;
  tejQzGetSystemClockUsec(&now);
  return now + usec;
}

// One wait of a sender or receiver that cannot go on yet. The time-out starts again
// whenever the other side has acted on the queue since the last wait (a wake this waiter
// could not use); a wait that only ends early (a spurious wake-up) keeps its deadline, so
// the time-out still fires while nothing happens.
int WaitTurn(Cond& cond, const uint32_t& events, uint32_t& seen, uint64_t& deadline, unsigned usec) {
  if (events != seen) {
    seen = events;
    deadline = DeadlineAfter(usec);
  }
  if (deadline == 0) return cond.Wait(0);
  uint64_t now = 0;
  tejQzGetSystemClockUsec(&now);
  // Past this test at least 1 microsecond is left. That matters because a wait of 0 would have no
  // limit.
  if (now >= deadline) return TEJ_QZ_ARCH_ERROR_TIMEOUT;
  const uint64_t left = deadline - now;
  const int ret = cond.Wait(left > 0xffffffffu ? 0xffffffffu : static_cast<unsigned>(left));
  // The other side acted while the time ran out: the waiter looks at the queue again.
  if (ret == TEJ_QZ_ARCH_ERROR_TIMEOUT && events != seen) return 0;
  return ret;
}

}  // namespace

// Binds one enqueue to a handle: a cancel marks the scope and wakes the senders waiting
// for room, so the one bound to the handle gives up. The mark is set and read under the
// queue's mutex, so a cancel between the binding and the wait is never lost.
class EventQueue::EnqueueScope : public CancelableScope {
 public:
  explicit EnqueueScope(EventQueue* queue) : m_queue(queue) {}
  bool Canceled() const { return m_canceled; }

 protected:
  // Takes the queue's mutex, so the cancelling thread must not hold it. Counting a room event
  // keeps a sender whose time runs out at that moment from reporting a time-out instead of the
  // cancel. All senders are woken because a single signal could reach the wrong one.
  void CancelImpl(int) override {
    ScopedLock lock(m_queue->m_mutex);
    m_canceled = true;
    ++m_queue->m_roomEvents;
    m_queue->m_notFull.SignalAll();
  }

 private:
  EventQueue* m_queue;
  bool m_canceled = false;
};

int EventQueue::Enqueue(const void* msg, unsigned size, unsigned usec) { return Enqueue(msg, size, usec, nullptr); }

// A null handle leaves the scope unbound, so only room, an abort or the time-out ends the wait. An
// abort is tested before a cancel and wins when both are set.
int EventQueue::Enqueue(const void* msg, unsigned size, unsigned usec, Handle* handle) {
  if (size != m_messageSize) return TEJ_QZ_LIB_ERROR_INVALID;
  EnqueueScope scope(this);
  if (handle != nullptr) {
    int ret = scope.Begin(handle, __FILE__, __LINE__, __func__);
    if (ret < 0) return ret;
  }
  int ret = 0;
  m_mutex.Lock();
  uint64_t deadline = DeadlineAfter(usec);
  uint32_t seen = m_roomEvents;
  while ((m_abort & 1u) == 0 && !scope.Canceled() && m_ringbuf.GetFreeSize() < size) {
    ret = WaitTurn(m_notFull, m_roomEvents, seen, deadline, usec);
    if (ret < 0) break;
  }
  bool written = false;
  if (ret >= 0) {
    if ((m_abort & 1u) != 0) {
      ret = TEJ_QZ_LIB_ERROR_ABORTED;
    } else if (!scope.Canceled()) {
      QUEUE_ASSERT(m_ringbuf.GetFreeSize() >= size);
      m_ringbuf.Write(msg, size);
      ++m_dataEvents;
      written = true;
    }
  }
  m_mutex.Unlock();
  // A scope cancelled before the write ends with the handle's cancel code.
  if (handle != nullptr) {
    int ended = scope.End(ret, __FILE__, __LINE__, __func__);
    // Once the message is in the buffer a late cancel cannot take it back, so the scope's result
    // is ignored then.
    if (!written) ret = ended;
  }
  if (written) {
    int signaled = m_notEmpty.Signal();
    if (ret >= 0) ret = signaled;
  }
  return ret;
}

// Waits until a message or a receive abort arrives. The abort wins even while messages are still
// stored; they stay in the buffer.
int EventQueue::Dequeue(void* msg, unsigned size, unsigned usec) {
  if (size != m_messageSize) return TEJ_QZ_LIB_ERROR_INVALID;
  m_mutex.Lock();
  uint64_t deadline = DeadlineAfter(usec);
  uint32_t seen = m_dataEvents;
  while ((m_abort & 2u) == 0 && m_ringbuf.IsEmpty()) {
    int ret = WaitTurn(m_notEmpty, m_dataEvents, seen, deadline, usec);
    if (ret < 0) {
      m_mutex.Unlock();
      return ret;
    }
  }
  if ((m_abort & 2u) != 0) {
    m_mutex.Unlock();
    return TEJ_QZ_LIB_ERROR_ABORTED;
  }
  QUEUE_ASSERT(!m_ringbuf.IsEmpty());
  m_ringbuf.Read(msg, size);
  ++m_roomEvents;
  m_mutex.Unlock();
  return m_notFull.Signal();
}

// Does not look at the abort bits, so messages left after a receive abort can still be drained
// here.
int EventQueue::TryDequeue(void* msg, unsigned size) {
  if (size != m_messageSize) return TEJ_QZ_LIB_ERROR_INVALID;
  m_mutex.Lock();
  if (m_ringbuf.IsEmpty()) {
    m_mutex.Unlock();
    return TEJ_QZ_LIB_ERROR_EMPTY;
  }
  m_ringbuf.Read(msg, size);
  ++m_roomEvents;
  int ret = m_notFull.Signal();
  m_mutex.Unlock();
  return ret < 0 ? ret : 0;
}

int EventQueue::TryEnqueue(const void* msg, unsigned size) {
  if (size != m_messageSize) return TEJ_QZ_LIB_ERROR_INVALID;
  m_mutex.Lock();
  if ((m_abort & 1u) != 0) {
    m_mutex.Unlock();
    return TEJ_QZ_LIB_ERROR_ABORTED;
  }
  if (m_ringbuf.GetFreeSize() < size) {
    m_mutex.Unlock();
    return TEJ_QZ_LIB_ERROR_NO_ROOM;
  }
  m_ringbuf.Write(msg, size);
  ++m_dataEvents;
  m_mutex.Unlock();
  return m_notEmpty.Signal();
}

// Bit 0 stops senders and bit 1 stops receivers; other bits are ignored. The bits stay set until
// ClearAbort, so later blocking calls fail too, and all waiters are woken since each has to leave.
int EventQueue::Abort(unsigned short flags) {
  ScopedLock lock(m_mutex);
  if ((flags & 1u) != 0) {
    m_abort |= 1u;
    m_notFull.SignalAll();
  }
  if ((flags & 2u) != 0) {
    m_abort |= 2u;
    m_notEmpty.SignalAll();
  }
  return 0;
}

void EventQueue::ClearAbort(unsigned short flags) {
  ScopedLock lock(m_mutex);
  m_abort &= static_cast<uint16_t>(~(flags & 3u));
}

}  // namespace tej::qz
