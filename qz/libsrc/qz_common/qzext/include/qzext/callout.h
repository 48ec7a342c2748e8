// One-shot timers: a context owns a timer thread that keeps armed entries in due order
// (among equal due times the entry armed last first) and calls each one's function on
// that thread when it is due.
#pragma once
#include <atomic>
#include <cstdint>

#include "qzext/object.h"

extern "C" {

struct TejQzCalloutEntry {
  TejQzCalloutEntry* next;  // the entry due after this one on the context's list
  int (*func)(void* arg);
  uint64_t due;  // monotonic microseconds
  void* arg;
};

struct TejQzCalloutContext {
  TejQzThread thread;
  TejQzMutex mutex;
  TejQzCond cond;
  int32_t initialized;
  int32_t terminate;
  TejQzCalloutEntry* head;  // the armed entries in due order, null when none is armed
};

int32_t tejQzCalloutInitCtx(TejQzCalloutContext* ctx, const char* name, unsigned stackSize, int priority,
                            unsigned long long affinity);
void tejQzCalloutTermCtx(TejQzCalloutContext* ctx);
int32_t tejQzCalloutStartOnCtx(TejQzCalloutContext* ctx, TejQzCalloutEntry* entry, unsigned usec,
                               int (*func)(void*), void* arg);
int32_t tejQzCalloutStopOnCtx(TejQzCalloutContext* ctx, TejQzCalloutEntry* entry, int* removed);
int32_t tejQzCalloutInit(unsigned stackSize, int priority);
void tejQzCalloutTerm();
int32_t tejQzCalloutStart(TejQzCalloutEntry* entry, unsigned usec, int (*func)(void*), void* arg);
int32_t tejQzCalloutStop(TejQzCalloutEntry* entry, int* removed);

}  // extern "C"

namespace tej::qz {

class CalloutContext : public Object {
 public:
  struct Param {
    const char* name;
    uint32_t stackSize;
    int32_t priority;
    uint64_t affinity;
  };
  CalloutContext() = default;
  ~CalloutContext() override;
  int Init(const Param* param);
  int Init(const char* name, int priority, unsigned stackSize, unsigned long long affinity);
  int Destroy();
  TejQzCalloutContext* GetContext() { return &m_ctx; }

 private:
  TejQzCalloutContext m_ctx{};
  bool m_init = false;
};

class Callout : public Object {
 public:
  class Handler {
   public:
    virtual void onCallout() = 0;
  };
  enum { STATE_IDLE = 0, STATE_ARMED = -1, STATE_FIRING = -2, STATE_FIRED = 1 };

  explicit Callout(CalloutContext* ctx) : m_ctx(ctx) {}
  ~Callout() override;
  int Start(unsigned usec, Handler* handler);
  // Must not be called from the callout's own onCallout.
  void Stop();
  bool IsStarted() const { return m_handler != nullptr; }
  bool IsTimedout() const {
    int s = m_state.load();
    return s == STATE_FIRING || s > 0;
  }

 private:
  static int CalloutFunc(void* arg);

  CalloutContext* m_ctx;
  std::atomic<int32_t> m_state{STATE_IDLE};
  TejQzCalloutEntry m_entry{};
  Handler* m_handler = nullptr;
};

}  // namespace tej::qz
