// Blocking requests and the 64-bit event flag they sleep on.
#include "qz_manager/blocking_request.h"

#include <cstdio>
#include <vector>

#include "manager_log.h"
#include "qz_manager/login_svc.h"
#include "qz_manager/manager_errors.h"
#include "qz_manager/manager_memory.h"
#include "qzext/qz_errors.h"
#include "qzext/thread.h"

// Lets a thread sleep until the bit of its login-service request is raised, with at most 64
// requests sharing one event flag. CreateRequest ties a service request id to a free bit,
// SetEventFlag raises that bit, and WaitRequest sleeps on it and consumes it. BeginRequest must
// come before WaitRequest and EndRequest after it, because the use count keeps the entry and its
// bit from being removed while a thread sleeps. m_lock guards the list and the used bits, while
// the event flag has its own mutex.
#define EVENT_FLAG_ASSERT(expr) TEJ_QZ_ASSERT_IN("qz_manager_event_flag_oxa", expr)

namespace TejQzManager {

EventFlag::~EventFlag() { Destroy(); }

int32_t EventFlag::Create(const char* name, uint32_t) {
  if (m_init != 0) return TEJ_QZ_LIB_ERROR_ALREADY_INIT;
  int32_t ret = tejQzMutexInit(&m_mutex, name, 0);
  if (ret < 0) return ret;
  ret = tejQzCondInit(&m_cond, name);
  if (ret < 0) {
    // m_init is still 0 here, so Destroy would skip the mutex; it has to be undone by hand.
    tejQzMutexDestroy(&m_mutex);
    return ret;
  }
  m_init = 1;
  return ret;
}

int32_t EventFlag::Open(const char*) {
  return m_init != 0 ? TEJ_QZ_LIB_ERROR_ALREADY_INIT : TEJ_QZ_LIB_ERROR_UNINITIALIZED;
}

void EventFlag::Destroy() {
  if (m_init != 0) {
    tejQzCondDestroy(&m_cond);
    tejQzMutexDestroy(&m_mutex);
  }
  m_init = 0;
  m_pattern = 0;
}

// A bit stays set until a Wait takes it, so setting it before anyone waits is not lost, and two
// sets before one wait count as one.
int32_t EventFlag::Set(uint64_t bits) {
  EVENT_FLAG_ASSERT(IsInit());
  tejQzMutexLock(&m_mutex);
  if ((m_pattern & bits) == 0) {
    m_pattern |= bits;
    // Sleepers for different bits share one condition. Waking just one could pick a thread waiting
    // for another bit, which would go back to sleep while the right one is never told.
    tejQzCondSignalAll(&m_cond);
  }
  tejQzMutexUnlock(&m_mutex);
  return 0;
}

int32_t EventFlag::Wait(uint64_t bits, uint32_t, uint64_t*, uint64_t) {
  EVENT_FLAG_ASSERT(IsInit());
  tejQzMutexLock(&m_mutex);
  while ((m_pattern & bits) == 0) tejQzCondWait(&m_cond, &m_mutex);
  // Taking the bits under the mutex leaves the others pending: waiting for 4 with pattern 6 leaves
  // 2.
  m_pattern &= ~bits;
  tejQzMutexUnlock(&m_mutex);
  return 0;
}

int32_t EventFlag::Poll(uint64_t, uint32_t, uint64_t*) {
  EVENT_FLAG_ASSERT(IsInit());
  return TEJ_QZ_LIB_ERROR_UNINITIALIZED;
}
int32_t EventFlag::Clear(uint64_t) {
  EVENT_FLAG_ASSERT(IsInit());
  return TEJ_QZ_LIB_ERROR_UNINITIALIZED;
}
int32_t EventFlag::Cancel(uint64_t) {
  EVENT_FLAG_ASSERT(IsInit());
  return TEJ_QZ_LIB_ERROR_UNINITIALIZED;
}

BlockingRequestMgr::~BlockingRequestMgr() {
  delete m_eventFlag;
  m_eventFlag = nullptr;
}

int32_t BlockingRequestMgr::Init() {
  if (m_initialised != 0) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  std::snprintf(m_name, sizeof(m_name), "%s", "TejQzMgrDakBlkReqMgr");
  TejQzAllocator* allocator = _tejQzManagerGetQzMemAllocator(TEJ_QZ_MANAGER_MEMTYPE_DEFAULT);
  // An event flag left from a failed Create is used again, so Init can be retried.
  if (m_eventFlag == nullptr && allocator != nullptr) m_eventFlag = new (*allocator) EventFlag();
  if (m_eventFlag == nullptr) return TEJ_QZ_MGR_ERROR_NO_MEMORY;
  int32_t ret = m_eventFlag->Create(m_name, 0);
  if (ret < 0) {
    QZMGR_LOG("QzMgrDakBlkReq", "EventFlag create failed. ret = 0x%08x", static_cast<unsigned>(ret));
    return ret;
  }
  m_initialised = 1;
  return 0;
}

// The caller holds m_lock. Picks the lowest free bit: with bits 0, 1 and 3 in use it hands out the
// value 4, which is bit 2. On failure bit is 0, a value releaseUsedBit refuses.
int32_t BlockingRequestMgr::reserveUnusedBit(uint64_t& bit) {
  for (int i = 0; i < 64; ++i) {
    uint64_t b = 1ull << i;
    if ((m_usedBits & b) == 0) {
      m_usedBits |= b;
      bit = b;
      return 0;
    }
  }
  bit = 0;
  return TEJ_QZ_MGR_ERROR_NO_EVENT_BIT;
}

int32_t BlockingRequestMgr::releaseUsedBit(uint64_t bit) {
  if (bit == 0 || (m_usedBits & bit) != bit) return TEJ_QZ_MGR_ERROR_NO_REQUEST_ENTRY;
  m_usedBits &= ~bit;
  return 0;
}

BlockingRequestMgr::Entry* BlockingRequestMgr::getRequestStruct(int32_t requestId) {
  for (Entry* e = m_head; e != nullptr; e = e->next)
    if (e->requestId == requestId) return e;
  return nullptr;
}

// Appends an entry, with m_lock held by the caller. If this fails, for a duplicate id or lack of
// memory, the bit is still the caller's to release.
int32_t BlockingRequestMgr::addRequest(int32_t requestId, uint64_t bit) {
  if (getRequestStruct(requestId) != nullptr) return TEJ_QZ_MGR_ERROR_NO_REQUEST_ENTRY;
  auto* e = static_cast<Entry*>(_tejQzManagerDefaultMallocImpl(sizeof(Entry)));
  if (e == nullptr) return TEJ_QZ_MGR_ERROR_NO_REQUEST_ENTRY;
  *e = Entry{requestId, 0, 0, 0, bit, nullptr, m_tail};
  if (m_tail != nullptr) m_tail->next = e; else m_head = e;
  m_tail = e;
  return 0;
}

int32_t BlockingRequestMgr::removeRequest(int32_t requestId) {
  Entry* e = getRequestStruct(requestId);
  if (e == nullptr) return TEJ_QZ_MGR_ERROR_NO_REQUEST_ENTRY;
  if (e->prev != nullptr) e->prev->next = e->next; else m_head = e->next;
  if (e->next != nullptr) e->next->prev = e->prev; else m_tail = e->prev;
  // The bit goes back to the pool with the entry, so a later request may get it.
  if ((m_usedBits & e->bit) != 0) releaseUsedBit(e->bit);
  _tejQzManagerDefaultFreeImpl(e);
  return 0;
}

int32_t BlockingRequestMgr::CreateRequest() {
  if (!isInit()) return TEJ_QZ_MGR_ERROR_NOT_INITIALIZED;
  uint64_t bit = 0;
  {
    tej::qz::ScopedLock lock(*m_lock);
    if (reserveUnusedBit(bit) < 0) return TEJ_QZ_MGR_ERROR_NO_EVENT_BIT;
  }
  // The service is called without m_lock; the bit is already marked as used, so no other thread
  // can take it meanwhile.
  int32_t id = LoginSvc::CreateRequest();
  if (id <= 0) {
    tej::qz::ScopedLock lock(*m_lock);
    releaseUsedBit(bit);
    return id;
  }
  m_lock->Lock();
  if (addRequest(id, bit) < 0) {
    releaseUsedBit(bit);
    m_lock->Unlock();
    // The service request exists but has no entry, so it is deleted rather than left behind.
    LoginSvc::DeleteRequest(id);
    return TEJ_QZ_MGR_ERROR_NO_REQUEST_ENTRY;
  }
  m_lock->Unlock();
  return id;
}

int32_t BlockingRequestMgr::DeleteRequest(int32_t requestId) {
  if (!isInit()) return TEJ_QZ_MGR_ERROR_NOT_INITIALIZED;
  int32_t r = LoginSvc::DeleteRequest(requestId);
  tej::qz::ScopedLock lock(*m_lock);
  Entry* e = getRequestStruct(requestId);
  if (e == nullptr) return TEJ_QZ_MGR_ERROR_NOT_INITIALIZED;
  // While in use the entry stays, since a thread may be asleep on its bit; EndRequest removes it
  // when the use count reaches 0.
  e->deleted = 1;
  if (e->inUse != 0) return r;
  removeRequest(requestId);
  return 0;
}

int32_t BlockingRequestMgr::AbortRequest(int32_t requestId) {
  if (!isInit()) return TEJ_QZ_MGR_ERROR_NOT_INITIALIZED;
  m_lock->Lock();
  m_lock->Unlock();
  return LoginSvc::AbortRequest(requestId);
}

int32_t BlockingRequestMgr::BeginRequest(int32_t requestId) {
  if (!isInit()) return TEJ_QZ_MGR_ERROR_NOT_INITIALIZED;
  tej::qz::ScopedLock lock(*m_lock);
  Entry* e = getRequestStruct(requestId);
  if (e == nullptr) return TEJ_QZ_MGR_ERROR_NOT_INITIALIZED;
  ++e->inUse;
  return 0;
}

int32_t BlockingRequestMgr::WaitRequest(int32_t requestId) {
  if (!isInit()) return TEJ_QZ_MGR_ERROR_NOT_INITIALIZED;
  uint64_t bit = 0;
  {
    tej::qz::ScopedLock lock(*m_lock);
    Entry* e = getRequestStruct(requestId);
    if (e == nullptr || e->inUse == 0) return TEJ_QZ_MGR_ERROR_NO_REQUEST_ENTRY;
    // One bit per id: a second waiter would sleep until the next completion after the
    // first consumed this one, so it is refused.
    if (e->waiting != 0) return TEJ_QZ_MGR_ERROR_WAIT_BUSY;
    e->waiting = 1;
    bit = e->bit;
  }
  uint64_t seen = 0;
  // Sleeping with m_lock held would block SetEventFlag, which needs that lock to find the bit, and
  // the wait would never end.
  const int32_t ret = m_eventFlag->Wait(bit, 0, &seen, 0);
  tej::qz::ScopedLock lock(*m_lock);
  // The entry stays while in use (EndRequest has not run), so it is still there.
  if (Entry* e = getRequestStruct(requestId)) e->waiting = 0;
  return ret;
}

int32_t BlockingRequestMgr::EndRequest(int32_t requestId) {
  if (!isInit()) return TEJ_QZ_MGR_ERROR_NOT_INITIALIZED;
  tej::qz::ScopedLock lock(*m_lock);
  Entry* e = getRequestStruct(requestId);
  if (e == nullptr) return TEJ_QZ_MGR_ERROR_NOT_INITIALIZED;
  if (e->inUse > 0) --e->inUse;
  // Completes a delete that came in between: BeginRequest makes inUse 1, DeleteRequest only marks
  // the entry, and this step removes it at 0.
  if (e->inUse == 0 && e->deleted != 0) removeRequest(requestId);
  return 0;
}

int32_t BlockingRequestMgr::SetEventFlag(int32_t requestId) {
  if (!isInit()) return TEJ_QZ_MGR_ERROR_NOT_INITIALIZED;
  uint64_t bit = 0;
  {
    tej::qz::ScopedLock lock(*m_lock);
    Entry* e = getRequestStruct(requestId);
    if (e == nullptr) return TEJ_QZ_MGR_ERROR_NOT_INITIALIZED;
    bit = e->bit;
  }
  return m_eventFlag->Set(bit);
}

int32_t BlockingRequestMgr::AbortRequests() {
  if (!isInit()) return 0;
  // Ids are copied under the lock so that the service can be called without it.
  std::vector<int32_t> ids;
  {
    tej::qz::ScopedLock lock(*m_lock);
    for (Entry* e = m_head; e != nullptr; e = e->next) ids.push_back(e->requestId);
  }
  for (int32_t id : ids) LoginSvc::AbortRequest(id);
  return 0;
}

int32_t BlockingRequestMgr::DestroyRequests() {
  if (m_lock == nullptr) return 0;
  tej::qz::ScopedLock lock(*m_lock);
  for (Entry* e = m_head; e != nullptr;) {
    // removeRequest frees e, so its successor is read first. Entries in use are only marked and
    // wait for EndRequest.
    Entry* next = e->next;
    e->deleted = 1;
    if (e->inUse == 0) removeRequest(e->requestId);
    e = next;
  }
  return 0;
}

}  // namespace TejQzManager
