// Callout contexts, their timer threads, and the callout class.
#include "qzext/callout.h"

#include <time.h>

#include <new>
#include <unordered_map>
#include <vector>

#include "host/clock.h"
#include "platform/kernel.h"

namespace {

TejQzCalloutContext commonCtx;

// The armed entries of a context as a binary heap ordered by due time, and among equal
// due times the entry armed last first; arming and stopping cost O(log n).
class DueQueue {
 public:
  bool contains(TejQzCalloutEntry* e) const { return pos_.count(e) != 0; }
  TejQzCalloutEntry* top() const { return heap_.empty() ? nullptr : heap_[0].entry; }
  void push(TejQzCalloutEntry* e) {
    heap_.push_back({e, e->due, ++seq_});
    pos_[e] = heap_.size() - 1;
    up(heap_.size() - 1);
  }
  bool remove(TejQzCalloutEntry* e) {
    auto it = pos_.find(e);
    if (it == pos_.end()) return false;
    size_t i = it->second;
    pos_.erase(it);
    Node last = heap_.back();
    heap_.pop_back();
    if (i < heap_.size()) {
      heap_[i] = last;
      pos_[last.entry] = i;
      up(i);
      down(pos_[last.entry]);
    }
    return true;
  }

 private:
  struct Node {
    TejQzCalloutEntry* entry;
    uint64_t due;
    uint64_t seq;
  };
  static bool before(const Node& a, const Node& b) { return a.due != b.due ? a.due < b.due : a.seq > b.seq; }
  void place(size_t i, const Node& n) {
    heap_[i] = n;
    pos_[n.entry] = i;
  }
  void up(size_t i) {
    Node n = heap_[i];
    while (i > 0 && before(n, heap_[(i - 1) / 2])) {
      place(i, heap_[(i - 1) / 2]);
      i = (i - 1) / 2;
    }
    place(i, n);
  }
  void down(size_t i) {
    Node n = heap_[i];
    for (;;) {
      size_t c = 2 * i + 1;
      if (c >= heap_.size()) break;
      if (c + 1 < heap_.size() && before(heap_[c + 1], heap_[c])) ++c;
      if (!before(heap_[c], n)) break;
      place(i, heap_[c]);
      i = c;
    }
    place(i, n);
  }
  std::vector<Node> heap_;
  std::unordered_map<TejQzCalloutEntry*, size_t> pos_;
  uint64_t seq_ = 0;
};

DueQueue* queueOf(TejQzCalloutContext* ctx) { return static_cast<DueQueue*>(ctx->queue); }

void* callout_thread(void* arg) {
  auto* ctx = static_cast<TejQzCalloutContext*>(arg);
  tejQzMutexLock(&ctx->mutex);
  for (;;) {
    uint64_t now = 0;
    tejQzGetSystemClockUsec(&now);
    TejQzCalloutEntry* head = ctx->head;
    if (head != nullptr && head->due <= now) {
      queueOf(ctx)->remove(head);
      ctx->head = queueOf(ctx)->top();
      head->next = nullptr;
      int (*func)(void*) = head->func;
      void* funcArg = head->arg;
      tejQzMutexUnlock(&ctx->mutex);
      func(funcArg);
      tejQzMutexLock(&ctx->mutex);
      continue;
    }
    if (ctx->terminate > 0) break;
    uint32_t wait = 0;
    if (head != nullptr) {
      uint64_t left = head->due - now;
      wait = left >= UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(left);
    }
    int32_t ret = tejQzCondTimedwait(&ctx->cond, &ctx->mutex, wait);
    (void)ret;
    if (ctx->terminate > 0) break;
  }
  tejQzMutexUnlock(&ctx->mutex);
  return nullptr;
}

}  // namespace

extern "C" {

int32_t tejQzCalloutInitCtx(TejQzCalloutContext* ctx, const char* name, unsigned stackSize, int priority,
                            unsigned long long affinity) {
  if (ctx->initialized > 0) return TEJ_QZ_ARCH_ERROR_ALREADY_INITIALIZED;
  ctx->terminate = 0;
  ctx->head = nullptr;
  ctx->queue = new (std::nothrow) DueQueue;
  if (ctx->queue == nullptr) return TEJ_QZ_ERROR_OUT_OF_MEMORY;
  auto dropQueue = [ctx] {
    delete queueOf(ctx);
    ctx->queue = nullptr;
  };
  int32_t ret = tejQzMutexInit(&ctx->mutex, name, 1);
  if (ret != 0) {
    dropQueue();
    return ret;
  }
  ret = tejQzCondInit(&ctx->cond, name);
  if (ret != 0) {
    tejQzMutexDestroy(&ctx->mutex);
    dropQueue();
    return ret;
  }
  ret = tejQzCreateThread(&ctx->thread, callout_thread, ctx, priority, stackSize, affinity, name);
  if (ret != 0) {
    tejQzCondDestroy(&ctx->cond);
    tejQzMutexDestroy(&ctx->mutex);
    dropQueue();
    return ret;
  }
  ctx->initialized = 1;
  return 0;
}

void tejQzCalloutTermCtx(TejQzCalloutContext* ctx) {
  if (ctx->initialized <= 0) return;
  tejQzMutexLock(&ctx->mutex);
  ctx->terminate = 1;
  tejQzCondSignal(&ctx->cond);
  tejQzMutexUnlock(&ctx->mutex);
  tejQzJoinThread(ctx->thread, nullptr);
  tejQzCondDestroy(&ctx->cond);
  tejQzMutexDestroy(&ctx->mutex);
  delete queueOf(ctx);
  ctx->queue = nullptr;
  ctx->head = nullptr;
  ctx->initialized = 0;
}

int32_t tejQzCalloutStartOnCtx(TejQzCalloutContext* ctx, TejQzCalloutEntry* entry, unsigned usec,
                               int (*func)(void*), void* arg) {
  if (ctx->initialized <= 0) return TEJ_QZ_ARCH_ERROR_NOT_INITIALIZED;
  uint64_t now = 0;
  tejQzGetSystemClockUsec(&now);
  tejQzMutexLock(&ctx->mutex);
  if (queueOf(ctx)->contains(entry)) {
    tejQzMutexUnlock(&ctx->mutex);
    return TEJ_QZ_ARCH_ERROR_ALREADY_ARMED;
  }
  entry->due = now + usec;
  entry->func = func;
  entry->arg = arg;
  entry->next = nullptr;
  queueOf(ctx)->push(entry);
  ctx->head = queueOf(ctx)->top();
  tejQzCondSignal(&ctx->cond);
  tejQzMutexUnlock(&ctx->mutex);
  return 0;
}

int32_t tejQzCalloutStopOnCtx(TejQzCalloutContext* ctx, TejQzCalloutEntry* entry, int* removed) {
  if (ctx->initialized <= 0) return TEJ_QZ_ARCH_ERROR_NOT_INITIALIZED;
  tejQzMutexLock(&ctx->mutex);
  int found = queueOf(ctx)->remove(entry) ? 1 : 0;
  ctx->head = queueOf(ctx)->top();
  tejQzMutexUnlock(&ctx->mutex);
  if (removed != nullptr) *removed = found;
  return 0;
}

int32_t tejQzCalloutInit(unsigned stackSize, int priority) {
  return tejQzCalloutInitCtx(&commonCtx, "TejQzCallout", stackSize, priority, 0);
}
void tejQzCalloutTerm() { tejQzCalloutTermCtx(&commonCtx); }
int32_t tejQzCalloutStart(TejQzCalloutEntry* entry, unsigned usec, int (*func)(void*), void* arg) {
  return tejQzCalloutStartOnCtx(&commonCtx, entry, usec, func, arg);
}
int32_t tejQzCalloutStop(TejQzCalloutEntry* entry, int* removed) {
  return tejQzCalloutStopOnCtx(&commonCtx, entry, removed);
}

}  // extern "C"

namespace tej::qz {

CalloutContext::~CalloutContext() { Destroy(); }

int CalloutContext::Init(const Param* param) {
  return Init(param->name, param->priority, param->stackSize, param->affinity);
}

int CalloutContext::Init(const char* name, int priority, unsigned stackSize, unsigned long long affinity) {
  if (m_init) return TEJ_QZ_LIB_ERROR_ALREADY_INIT;
  int ret = tejQzCalloutInitCtx(&m_ctx, name, stackSize, priority, affinity);
  if (ret < 0) return ret;
  m_init = true;
  return 0;
}

int CalloutContext::Destroy() {
  if (m_init) {
    tejQzCalloutTermCtx(&m_ctx);
    m_init = false;
  }
  return 0;
}

Callout::~Callout() { Stop(); }

int Callout::CalloutFunc(void* arg) {
  auto* self = static_cast<Callout*>(arg);
  self->m_state.store(STATE_FIRING);
  self->m_handler->onCallout();
  self->m_state.store(STATE_FIRED);
  return 1;
}

int Callout::Start(unsigned usec, Handler* handler) {
  if (handler == nullptr) return TEJ_QZ_LIB_ERROR_INVALID;
  if (m_handler != nullptr) Stop();
  m_state.store(STATE_IDLE);
  m_handler = handler;
  // Armed before the entry is linked, so the timer thread never overwrites a later state.
  m_state.store(STATE_ARMED);
  int ret = tejQzCalloutStartOnCtx(m_ctx->GetContext(), &m_entry, usec, CalloutFunc, this);
  if (ret < 0) {
    m_state.store(STATE_IDLE);
    return ret;
  }
  return 0;
}

void Callout::Stop() {
  if (m_handler == nullptr) return;
  int removed = 0;
  if (tejQzCalloutStopOnCtx(m_ctx->GetContext(), &m_entry, &removed) == 0) {
    if (removed != 0) {
      m_state.store(STATE_IDLE);
    } else {
      // The handler runs in real time: poll it in real time, so a waiting Stop also ends
      // while a test holds the clock still.
      while (m_state.load() < 0) {
        uint64_t us = host::clock::realSliceUs(100000);
        timespec ts{static_cast<time_t>(us / 1000000), static_cast<long>((us % 1000000) * 1000)};
        nanosleep(&ts, nullptr);
      }
    }
  }
  m_handler = nullptr;
}

}  // namespace tej::qz
