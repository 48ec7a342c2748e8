// Blocking requests: each request id made through the shell interface holds one bit of a
// 64-bit event flag; a blocking call sleeps on its bit and the operation's completion
// callback sets it.
#pragma once
#include <cstdint>

#include "qzext/object.h"
#include "qzext/qz_platform.h"

namespace tej::qz {
class Mutex;
}

namespace TejQzManager {

class EventFlag : public tej::qz::Object {
 public:
  EventFlag() = default;
  ~EventFlag() override;
  int32_t Create(const char* name, uint32_t attribute);
  int32_t Open(const char* name);
  void Destroy();
  bool IsInit() const { return m_init != 0; }
  // Sets the bits when none of them is set yet and wakes every waiter.
  int32_t Set(uint64_t bits);
  // Waits, without a time limit, until any of the bits is set and clears them; mode,
  // result and time-out are not used. 0.
  int32_t Wait(uint64_t bits, uint32_t mode, uint64_t* result, uint64_t timeoutUs);
  int32_t Poll(uint64_t bits, uint32_t mode, uint64_t* result);
  int32_t Clear(uint64_t bits);
  int32_t Cancel(uint64_t bits);

 private:
  uint64_t m_pattern = 0;
  TejQzMutex m_mutex{};
  TejQzCond m_cond{};
  int32_t m_init = 0;
};

class BlockingRequestMgr : public tej::qz::Object {
 public:
  explicit BlockingRequestMgr(tej::qz::Mutex* lock) : m_lock(lock) {}
  ~BlockingRequestMgr() override;
  int32_t Init();
  bool isInit() const { return m_lock != nullptr && m_initialised != 0; }
  int32_t CreateRequest();
  int32_t DeleteRequest(int32_t requestId);
  int32_t AbortRequest(int32_t requestId);
  int32_t BeginRequest(int32_t requestId);
  // Sleeps until the request's bit is set, however long its operation takes: the
  // operation's completion (success, failure or abort) sets it, and the wait consumes it,
  // so the next blocking call on the id starts with its bit clear. One waiter per id at a
  // time: a second one is refused with TEJ_QZ_MGR_ERROR_WAIT_BUSY.
  int32_t WaitRequest(int32_t requestId);
  int32_t EndRequest(int32_t requestId);
  int32_t SetEventFlag(int32_t requestId);
  int32_t AbortRequests();
  int32_t DestroyRequests();

  int32_t reserveUnusedBit(uint64_t& bit);
  int32_t releaseUsedBit(uint64_t bit);
  int32_t addRequest(int32_t requestId, uint64_t bit);
  struct Entry {
    int32_t requestId;
    int32_t inUse;
    int32_t deleted;
    int32_t waiting;
    uint64_t bit;
    Entry* next;
    Entry* prev;
  };
  Entry* getRequestStruct(int32_t requestId);
  int32_t removeRequest(int32_t requestId);
  void printDebugRequestList() {}

 private:
  tej::qz::Mutex* m_lock;
  Entry* m_head = nullptr;
  Entry* m_tail = nullptr;
  EventFlag* m_eventFlag = nullptr;
  int32_t m_initialised = 0;
  char m_name[32] = {};
  uint64_t m_usedBits = 0;
};

}  // namespace TejQzManager
