// Mutex, condition and thread classes over the platform layer, in the library's two-phase
// pattern: the constructor creates nothing, Init creates the platform object.
#pragma once
#include <cstdint>

#include "qzext/object.h"

namespace tej::qz {

class Mutex : public Object {
 public:
  Mutex() = default;
  ~Mutex() override;
  // flags bit 0 asks for a recursive mutex. A failed platform initialisation is returned
  // here and leaves the object uninitialised.
  int Init(const char* name, unsigned flags);
  int Destroy();
  bool IsInit() const { return m_init; }
  // A failing lock or unlock stops the process.
  int Lock();
  int Unlock();
  TejQzMutex* GetPlatformMutex() { return &m_mutex; }
  void ctor() { m_init = false; }
  void dtor();

 private:
  TejQzMutex m_mutex = nullptr;
  bool m_init = false;
};

class Cond : public Object {
 public:
  Cond() = default;
  ~Cond() override;
  int Init(const char* name, Mutex* mutex);
  // usec 0 waits without a time-out; 0 when woken (possibly early: callers re-check
  // their condition), 0x8055800b on time-out.
  int Wait(unsigned usec);
  int Signal();
  int SignalAll();
  void Destroy();
  bool IsInit() const { return m_mutex != nullptr; }
  void ctor() { m_cond = nullptr; m_mutex = nullptr; }
  void dtor();

 private:
  TejQzCond m_cond = nullptr;
  TejQzMutex* m_mutex = nullptr;
};

class Thread : public Object {
 public:
  enum { STATE_INIT = 1, STATE_RUNNING = 2, STATE_JOINED = 3 };
  struct Param {
    const char* name;
    uint32_t stackSize;
    int32_t priority;
    uint64_t affinity;
  };

  Thread() = default;
  ~Thread() override;
  int Init(const Param* param);
  int Init(const char* name, int priority, unsigned stackSize, unsigned long long affinity);
  int Start();
  int Join(int* result);
  int Destroy();
  bool IsInit() const { return m_state != 0; }
  bool IsRunning() const { return m_state == STATE_RUNNING; }
  int GetResult() const { return m_result; }
  const char* GetName() const { return m_name; }
  int DoThreadMain();
  void ctor() { m_state = 0; }
  void dtor();

 protected:
  virtual int ThreadMain() = 0;

 private:
  static void* EntryFunc(void* arg);

  TejQzThread m_thread{};
  int32_t m_priority = 0;
  uint32_t m_stackSize = 0;
  char m_name[32] = {};
  uint64_t m_affinity = 0;
  int32_t m_state = 0;
  int32_t m_result = 0;
};

// Holds a mutex for a scope.
class ScopedLock {
 public:
  explicit ScopedLock(Mutex& m) : m_(m) { m_.Lock(); }
  ~ScopedLock() { m_.Unlock(); }
  ScopedLock(const ScopedLock&) = delete;
  ScopedLock& operator=(const ScopedLock&) = delete;

 private:
  Mutex& m_;
};

}  // namespace tej::qz
