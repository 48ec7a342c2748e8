// Callout contexts, their timer threads, and the callout class.
#include "qzext/callout.h"

#include <time.h>

#include "host/clock.h"
#include "platform/kernel.h"

namespace {

// Calls functions at a due time from one timer thread per context. Starting links a caller-owned
// entry into a sorted list and wakes the thread, which sleeps until the head is due, takes it off
// and calls it without the mutex. The plain C calls share this common context, while
// CalloutContext owns one of its own. Callout adds an atomic state, through which Stop can wait
// for a handler that is already under way.
TejQzCalloutContext commonCtx;

// The due list (under the context's mutex): sorted by due time, and among equal due
// times the entry armed last first.
bool listed(const TejQzCalloutContext* ctx, const TejQzCalloutEntry* entry) {
  for (const TejQzCalloutEntry* e = ctx->head; e != nullptr; e = e->next) {
    if (e == entry) return true;
  }
  return false;
}

// Links entry in front of the first entry due at the same time or later.
void link(TejQzCalloutContext* ctx, TejQzCalloutEntry* entry) {
  // Walking the address of each link lets an entry go in at the head without a special case. With
  // entries due at 100 and 200, a new one due at 200 lands between them.
  TejQzCalloutEntry** at = &ctx->head;
  while (*at != nullptr && (*at)->due < entry->due) at = &(*at)->next;
  entry->next = *at;
  *at = entry;
}

// Returns false when the entry is not on the list, either because it was not armed or because the
// timer thread has already taken it.
bool unlink(TejQzCalloutContext* ctx, TejQzCalloutEntry* entry) {
  for (TejQzCalloutEntry** at = &ctx->head; *at != nullptr; at = &(*at)->next) {
    if (*at == entry) {
      *at = entry->next;
      entry->next = nullptr;
      return true;
    }
  }
  return false;
}

void* callout_thread(void* arg) {
  auto* ctx = static_cast<TejQzCalloutContext*>(arg);
  tejQzMutexLock(&ctx->mutex);
  for (;;) {
    uint64_t now = 0;
    tejQzGetSystemClockUsec(&now);
    TejQzCalloutEntry* head = ctx->head;
    if (head != nullptr && head->due <= now) {
      ctx->head = head->next;
      head->next = nullptr;
      // Copied while the mutex is held: once it is released, the entry may be armed again with
      // another function. It is already off the list, so the callback itself can do that.
      int (*func)(void*) = head->func;
      void* funcArg = head->arg;
      tejQzMutexUnlock(&ctx->mutex);
      func(funcArg);
      tejQzMutexLock(&ctx->mutex);
      continue;
    }
    // Reached only when nothing is due, so entries that fell due during a callback still run
    // before the thread ends.
    if (ctx->terminate > 0) break;
    // A wait of 0 has no limit, which suits an empty list. With a head, at least 1 microsecond is
    // left, and a longer time than 32 bits hold is capped and waited for in further rounds.
    uint32_t wait = 0;
    if (head != nullptr) {
      uint64_t left = head->due - now;
      wait = left >= UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(left);
    }
    // The result does not matter: after a time-out, a signal or an early wake-up the loop reads
    // the clock and the head again.
    int32_t ret = tejQzCondTimedwait(&ctx->cond, &ctx->mutex, wait);
    (void)ret;
    if (ctx->terminate > 0) break;
  }
  tejQzMutexUnlock(&ctx->mutex);
  return nullptr;
}

}  // namespace

extern "C" {

// The context must start out zeroed, since initialized is read first, and must stay in place until
// it is ended, because the thread keeps its address. The stop flag and list are reset before the
// thread can see them.
int32_t tejQzCalloutInitCtx(TejQzCalloutContext* ctx, const char* name, unsigned stackSize, int priority,
                            unsigned long long affinity) {
  if (ctx->initialized > 0) return TEJ_QZ_ARCH_ERROR_ALREADY_INITIALIZED;
  ctx->terminate = 0;
  ctx->head = nullptr;
  int32_t ret = tejQzMutexInit(&ctx->mutex, name, 1);
  if (ret != 0) return ret;
  ret = tejQzCondInit(&ctx->cond, name);
  if (ret != 0) {
    tejQzMutexDestroy(&ctx->mutex);
    return ret;
  }
  ret = tejQzCreateThread(&ctx->thread, callout_thread, ctx, priority, stackSize, affinity, name);
  if (ret != 0) {
    tejQzCondDestroy(&ctx->cond);
    tejQzMutexDestroy(&ctx->mutex);
    return ret;
  }
  ctx->initialized = 1;
  return 0;
}

// Wakes the thread and joins it, so it must not be called from a callback. Entries not yet due are
// dropped without being called.
void tejQzCalloutTermCtx(TejQzCalloutContext* ctx) {
  if (ctx->initialized <= 0) return;
  tejQzMutexLock(&ctx->mutex);
  ctx->terminate = 1;
  tejQzCondSignal(&ctx->cond);
  tejQzMutexUnlock(&ctx->mutex);
  tejQzJoinThread(ctx->thread, nullptr);
  tejQzCondDestroy(&ctx->cond);
  tejQzMutexDestroy(&ctx->mutex);
  ctx->initialized = 0;
}

int32_t tejQzCalloutStartOnCtx(TejQzCalloutContext* ctx, TejQzCalloutEntry* entry, unsigned usec,
                               int (*func)(void*), void* arg) {
  if (ctx->initialized <= 0) return TEJ_QZ_ARCH_ERROR_NOT_INITIALIZED;
  // The clock is read before the mutex is taken, so time spent waiting for the lock does not push
  // the due time back.
  uint64_t now = 0;
  tejQzGetSystemClockUsec(&now);
  tejQzMutexLock(&ctx->mutex);
  // Linking an entry twice would break the chain of next pointers.
  if (listed(ctx, entry)) {
    tejQzMutexUnlock(&ctx->mutex);
    return TEJ_QZ_ARCH_ERROR_ALREADY_ARMED;
  }
  entry->due = now + usec;
  entry->func = func;
  entry->arg = arg;
  link(ctx, entry);
  // The new entry may be due before the one the thread is sleeping for, so the thread has to work
  // out its wait again.
  tejQzCondSignal(&ctx->cond);
  tejQzMutexUnlock(&ctx->mutex);
  return 0;
}

// A removed value of 0 does not mean the callback is over; it may be running right now.
int32_t tejQzCalloutStopOnCtx(TejQzCalloutContext* ctx, TejQzCalloutEntry* entry, int* removed) {
  if (ctx->initialized <= 0) return TEJ_QZ_ARCH_ERROR_NOT_INITIALIZED;
  tejQzMutexLock(&ctx->mutex);
  const int found = unlink(ctx, entry) ? 1 : 0;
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
  // The C call takes the stack size before the priority, the reverse of this method.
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

// Runs on the timer thread. The fired state is stored last, and the object is not touched after
// it, because a waiting Stop may then return and let it be destroyed.
int Callout::CalloutFunc(void* arg) {
  auto* self = static_cast<Callout*>(arg);
  self->m_state.store(STATE_FIRING);
  self->m_handler->onCallout();
  self->m_state.store(STATE_FIRED);
  return 1;
}

int Callout::Start(unsigned usec, Handler* handler) {
  if (handler == nullptr) return TEJ_QZ_LIB_ERROR_INVALID;
  // Starting again replaces the earlier callout; Stop first unlinks it or waits for its handler.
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
  // The call fails only when the context is not initialized; an ended context has joined its
  // thread, so there is no handler to wait for.
  if (tejQzCalloutStopOnCtx(m_ctx->GetContext(), &m_entry, &removed) == 0) {
    if (removed != 0) {
      m_state.store(STATE_IDLE);
    } else {
      // The handler runs in real time: poll it in real time, so a waiting Stop also ends
      // while a test holds the clock still.
      while (m_state.load() < 0) {
        uint64_t us = host::clock::realSliceUs(100000);
        // Splits microseconds into seconds and nanoseconds: 100000 gives 0 and 100000000.
        timespec ts{static_cast<time_t>(us / 1000000), static_cast<long>((us % 1000000) * 1000)};
        nanosleep(&ts, nullptr);
      }
    }
  }
  m_handler = nullptr;
}

}  // namespace tej::qz
