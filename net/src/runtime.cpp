// The network library's runtime: threads from a start record, sync objects (a mutex, a
// condition and a word of pending bits), sleep, the wall clock, random numbers and
// unique names.
#include <sys/time.h>

#include <cstdio>

#include "host/clock.h"
#include "libnet.h"
#include "platform/kernel.h"
#include "platform/sfmt.h"
#include "platform/thread.h"

namespace {

// Wraps kernel threads, sleep and the clock for the library, and builds a waitable object from a
// mutex, a condition and a word of bits. Signalling ORs bits into the word under the mutex; one
// waiter takes the whole word and clears it, so an object created with the value 1 can serve as a
// lock. The generator and its mutex are shared between threads and must be seeded before numbers
// are drawn. The public calls at the end test their pointers and hand over to the internal ones.
TejSfmt19937State gGenerator;
TejPthreadMutex gRandomMutex = nullptr;
bool gRandomReady = false;

void* threadEntry(void* arg) {
  auto* param = static_cast<TejNetThreadParam*>(arg);
  // Read before the entry runs, so the start record is not touched after the entry returns, when
  // its owner may already have released it.
  const bool exitCall = (param->flags & 0x1) != 0;
  param->entry(param->arg);
  if (exitCall) tejPthreadExit(nullptr);
  return nullptr;
}

}  // namespace

// The record is passed on by address, so it must stay valid until the new thread has read it.
// *thread is written only on success, and by then the new thread may already be running.
int32_t libnet_thread_create(TejPthread* thread, TejNetThreadParam* param, const char* name) {
  TejPthread t{};
  const int32_t r = tejPthreadCreate(&t, nullptr, threadEntry, param, name);
  if (r != 0) {
    std::printf("[LIBNET] tejPthreadCreate -> %x", static_cast<unsigned>(r));
    std::fflush(stdout);
    return r;
  }
  if (thread) *thread = t;
  return 0;
}

TejPthread libnet_thread_get_id() { return tejPthreadSelf(); }

int32_t libnet_thread_join(TejPthread thread) { return tejPthreadJoin(thread, nullptr); }

void libnet_thread_exit() { tejPthreadExit(nullptr); }

int32_t libnet_usleep(int microseconds) {
  // Cast to unsigned, a negative value would become a huge sleep: -1 would turn into 4294967295
  // microseconds, over an hour.
  if (microseconds < 0) {
    std::printf("[LIBNET] usleep %d\n", microseconds);
    return TEJ_NET_ERROR_INVAL;
  }
  return tejKernelUsleep(static_cast<uint32_t>(microseconds));
}

// Both handles are built in locals and stored only when both exist, so a failure leaves *sync as
// it was. A non-zero initialValue lets the first wait return at once.
int32_t libnet_sync_create(TejNetSync* sync, uint32_t initialValue, const char* name) {
  TejPthreadMutex mutex = nullptr;
  int32_t r = tejPthreadMutexInit(&mutex, nullptr, name);
  if (r != 0) {
    std::printf("[LIBNET] tejPthreadMutexInit -> %x\n", static_cast<unsigned>(r));
    return r;
  }
  TejPthreadCond cond = nullptr;
  r = tejPthreadCondInit(&cond, nullptr, name);
  if (r != 0) {
    tejPthreadMutexDestroy(&mutex);
    std::printf("[LIBNET] tejPthreadMutexInit -> %x\n", static_cast<unsigned>(r));
    return r;
  }
  sync->mutex = mutex;
  sync->cond = cond;
  sync->value = initialValue;
  sync->wakes = 0;
  return 0;
}

int32_t libnet_sync_destroy(TejNetSync* sync) {
  int32_t r = tejPthreadCondDestroy(&sync->cond);
  if (r != 0) std::printf("[LIBNET] tejPthreadCondDestroy -> %x\n", static_cast<unsigned>(r));
  r = tejPthreadMutexDestroy(&sync->mutex);
  if (r != 0) std::printf("[LIBNET] tejPthreadMutexDestroy -> %x\n", static_cast<unsigned>(r));
  return 0;
}

// Takes all pending bits at once: after signals of 1 and 4, one wait returns 5 and the next one
// blocks. A null timeoutUs waits without limit, and a negative time counts as 0. A return of 0
// means that nothing was taken; *timeoutUs is set to -1 if the time ran out, which tells this
// apart from a failed lock or wait.
uint32_t libnet_sync_wait(TejNetSync* sync, int32_t* timeoutUs) {
  int32_t r = tejPthreadMutexLock(&sync->mutex);
  if (r != 0) {
    std::printf("[LIBNET] %s(lock) -> %x\n", "libnet_sync_wait", static_cast<unsigned>(r));
    return 0;
  }
  // The time-out starts again after every wake-up by a signal that left nothing to take;
  // a wait that only ends early (a spurious wake-up) keeps its deadline, so the time-out
  // still fires while nobody signals.
  const uint64_t full = timeoutUs ? static_cast<uint64_t>(*timeoutUs < 0 ? 0 : *timeoutUs) : 0;
  uint64_t deadline = timeoutUs ? host::clock::monotonicUs() + full : 0;
  uint32_t seen = sync->wakes;
  for (;;) {
    if (sync->value != 0) {
      const uint32_t taken = sync->value;
      sync->value = 0;
      r = tejPthreadMutexUnlock(&sync->mutex);
      if (r != 0) std::printf("[LIBNET] tejPthreadMutexUnlock -> %x\n", static_cast<unsigned>(r));
      return taken;
    }
    if (timeoutUs) {
      if (sync->wakes != seen) {
        seen = sync->wakes;
        deadline = host::clock::monotonicUs() + full;
      }
      const uint64_t now = host::clock::monotonicUs();
      const uint32_t us = now >= deadline ? 0u : static_cast<uint32_t>(deadline - now);
      r = tejPthreadCondTimedwait(&sync->cond, &sync->mutex, us);
      // A signal came as the time ran out: the waiter looks at the value again.
      if (r == TEJ_KERNEL_ERROR_ETIMEDOUT && sync->wakes != seen) continue;
    } else {
      r = tejPthreadCondWait(&sync->cond, &sync->mutex);
    }
    // Waking is no proof of a pending bit, since another waiter may have taken the word first; the
    // loop tests the value again under the mutex.
    if (r == 0) continue;
    if (r == TEJ_KERNEL_ERROR_ETIMEDOUT) {
      if (timeoutUs) *timeoutUs = -1;
    } else {
      std::printf("[LIBNET] tejPthreadCondWait -> %x\n", static_cast<unsigned>(r));
    }
    r = tejPthreadMutexUnlock(&sync->mutex);
    if (r != 0) std::printf("[LIBNET] tejPthreadMutexUnlock -> %x\n", static_cast<unsigned>(r));
    return 0;
  }
}

int32_t libnet_sync_signal(TejNetSync* sync, uint32_t bits) {
  int32_t r = tejPthreadMutexLock(&sync->mutex);
  if (r != 0) {
    std::printf("[LIBNET] %s(lock) -> %x\n", "libnet_sync_signal", static_cast<unsigned>(r));
    return r;
  }
  sync->value |= bits;
  // Waking one waiter is enough, because the first to run takes all the bits. The count changes
  // under the mutex, so a waiter can tell a signal from a spurious wake-up.
  if (sync->value != 0) {
    ++sync->wakes;
    r = tejPthreadCondSignal(&sync->cond);
    if (r != 0) {
      std::printf("[LIBNET] %s(cond) -> %x\n", "libnet_sync_signal", static_cast<unsigned>(r));
      tejPthreadMutexUnlock(&sync->mutex);
      return r;
    }
  }
  r = tejPthreadMutexUnlock(&sync->mutex);
  if (r != 0) {
    std::printf("[LIBNET] %s(unlock) -> %x\n", "libnet_sync_signal", static_cast<unsigned>(r));
    return r;
  }
  return 0;
}

uint64_t libnet_get_system_time() {
  timeval tv{};
  if (tejKernelGettimeofday(&tv) != 0) return 0;
  return static_cast<uint64_t>(tv.tv_sec) * 1'000'000ULL + static_cast<uint64_t>(tv.tv_usec);
}

int32_t libnet_random_initialize(uint32_t seed) {
  // The mutex is made once and kept, so a later call only reseeds. This test runs outside the
  // mutex; libnet_init calls here while it holds gInitMutex.
  if (!gRandomMutex) {
    const int32_t r = tejPthreadMutexInit(&gRandomMutex, nullptr, "TejNetRandom");
    if (r != 0) return r;
  }
  tejPthreadMutexLock(&gRandomMutex);
  tejSfmt19937InitGenRand(&gGenerator, seed);
  gRandomReady = true;
  tejPthreadMutexUnlock(&gRandomMutex);
  return 0;
}

uint32_t libnet_get_random() {
  if (!gRandomMutex) return 0;
  tejPthreadMutexLock(&gRandomMutex);
  const uint32_t v = gRandomReady ? tejSfmt19937GenRand32(&gGenerator) : 0;
  tejPthreadMutexUnlock(&gRandomMutex);
  return v;
}

// Replaces stars from the right with hex digits, lowest digit first: value 0x1A2 with "ab***" and
// lastIndex 4 gives "ab1A2". Index 0 is never replaced, and digits that find no star are dropped.
void libnet_make_unique_name(uint32_t value, char* text, int lastIndex) {
  static const char kHex[] = "0123456789ABCDEF";
  for (int i = lastIndex; i >= 1; --i) {
    if (text[i] != '*') continue;
    text[i] = kHex[value & 0xF];
    value >>= 4;
  }
}

// ---- Public functions ---------------------------------------------------------------

int32_t tejNetThreadCreate(TejPthread* thread, TejNetThreadParam* param, const char* name) {
  return libnet_guarded([&] { return param ? libnet_thread_create(thread, param, name) : TEJ_NET_ERROR_INVAL; });
}

int32_t tejNetThreadJoin(TejPthread thread) {
  return libnet_guarded([&] { return libnet_thread_join(thread); });
}

void tejNetThreadExit() { libnet_thread_exit(); }

int32_t tejNetUsleep(int microseconds) {
  return libnet_guarded([&] { return libnet_usleep(microseconds); });
}

int32_t tejNetSyncCreate(TejNetSync* sync, uint32_t initialValue, const char* name) {
  return libnet_locked([&] { return sync ? libnet_sync_create(sync, initialValue, name) : TEJ_NET_ERROR_INVAL; });
}

int32_t tejNetSyncDestroy(TejNetSync* sync) {
  return libnet_locked([&] { return sync ? libnet_sync_destroy(sync) : TEJ_NET_ERROR_INVAL; });
}

TejNetSync* tejNetSyncGet(int number) { return libnet_module_sync(number); }

// The result is a word of bits and not an error code, so a null object gives 0, the same as a wait
// that took nothing.
uint32_t tejNetSyncWait(TejNetSync* sync, int32_t* timeoutUs) { return sync ? libnet_sync_wait(sync, timeoutUs) : 0; }

int32_t tejNetSyncSignal(TejNetSync* sync, uint32_t bits) {
  return libnet_guarded([&] { return sync ? libnet_sync_signal(sync, bits) : TEJ_NET_ERROR_INVAL; });
}

void tejNetGetSystemTime(uint64_t* timeUs) {
  if (timeUs) *timeUs = libnet_get_system_time();
}

int32_t tejNetGetRandom(uint32_t* value) {
  return libnet_locked([&] {
    if (!value) return TEJ_NET_ERROR_INVAL;
    *value = libnet_get_random();
    return 0;
  });
}
