// The shell callback manager.
#include "qz_manager/dak_cb_mgr.h"

#include <cstring>

#include "manager_log.h"
#include "qz_manager/manager_errors.h"
#include "qz_manager/manager_memory.h"
#include "qzext/thread.h"

namespace TejQzManager {

// Queues sign-in, user-state and before-sign-out events and delivers them to callbacks held in
// four fixed slot tables. EnqueueEvent appends to a doubly linked list under m_eventLock;
// NotifyEvents takes events off the head one at a time and offers each to the four callDak
// methods, which act only on their own event type. The tables have their own lock, m_cbLock, and
// delivery works on a copy of a table, so neither lock is held while a callback runs. Init must
// come before the other operations, and a non-null m_eventLock is the mark that it succeeded.
DakCbMgr* DakCbMgr::m_pInstance = nullptr;

namespace {
// Returns a mutex that is ready to use, or nullptr if the allocator, the object or its Init fails.
// A mutex whose Init fails is deleted here, so the caller has one failure case and nothing to
// release.
tej::qz::Mutex* newLock(const char* name) {
  TejQzAllocator* allocator = _tejQzManagerGetQzMemAllocator(TEJ_QZ_MANAGER_MEMTYPE_DEFAULT);
  if (allocator == nullptr) return nullptr;
  auto* m = new (*allocator) tej::qz::Mutex();
  if (m != nullptr && m->Init(name, 0) < 0) {
    delete m;
    m = nullptr;
  }
  return m;
}

// Clears a token copy so that no secret stays behind in memory that is reused.
void wipeToken(TejQzAccessToken* token) { _tejQzManagerWipe(token, sizeof(*token)); }
}  // namespace

// Creates the object on first use but does not call Init on it. The result is nullptr when no
// allocator is available, so callers have to check it.
DakCbMgr* DakCbMgr::GetInstance() {
  if (m_pInstance == nullptr) {
    TejQzAllocator* allocator = _tejQzManagerGetQzMemAllocator(TEJ_QZ_MANAGER_MEMTYPE_DEFAULT);
    if (allocator != nullptr) m_pInstance = new (*allocator) DakCbMgr();
  }
  return m_pInstance;
}

void DakCbMgr::DeleteInstance() {
  delete m_pInstance;
  m_pInstance = nullptr;
}

// Term returns an error and touches nothing if Init never succeeded or Term already ran, so the
// destructor can call it in either case.
DakCbMgr::~DakCbMgr() { Term(); }

int32_t DakCbMgr::Init() {
  if (m_eventLock != nullptr) return TEJ_QZ_MGR_ERROR_ALREADY_INITIALIZED;
  tej::qz::Mutex* event = newLock("TejQzMgrDakCbMgrEvent");
  // The second lock is tried only if the first exists, so testing cb alone covers both failures.
  // The delete below then gets either the first lock or nullptr, and deleting nullptr does
  // nothing.
  tej::qz::Mutex* cb = event != nullptr ? newLock("TejQzMgrDakCbMgrCb") : nullptr;
  if (cb == nullptr) {
    QZMGR_LOG("QzMgrDakCbMgr", "malloc mutex failed\n");
    delete event;
    return TEJ_QZ_MGR_ERROR_NO_MEMORY;
  }
  m_head = m_tail = nullptr;
  m_count = 0;
  m_delivering = false;
  std::memset(m_signin, 0, sizeof(m_signin));
  std::memset(m_active, 0, sizeof(m_active));
  std::memset(m_userState, 0, sizeof(m_userState));
  std::memset(m_beforeSignout, 0, sizeof(m_beforeSignout));
  // m_eventLock is set last because the other methods test it to see whether the manager is
  // initialised; by then the tables, the queue and m_cbLock are ready.
  m_cbLock = cb;
  m_eventLock = event;
  return 0;
}

// Frees the queued events without delivering them, payloads included. The caller holds
// m_eventLock.
void DakCbMgr::freeQueue() {
  while (m_head != nullptr) {
    DakEvent* next = m_head->next;
    clearHeap(&m_head->info);
    _tejQzManagerDefaultFreeImpl(m_head);
    m_head = next;
  }
  m_tail = nullptr;
  m_count = 0;
}

// Drops undelivered events and then deletes both locks, so no other thread may still be using the
// manager when this runs. Clearing m_eventLock makes later calls return the not-initialised error
// and lets Init run again.
int32_t DakCbMgr::Term() {
  if (m_eventLock == nullptr) return TEJ_QZ_MGR_ERROR_NOT_INITIALIZED;
  m_eventLock->Lock();
  freeQueue();
  m_eventLock->Unlock();
  delete m_cbLock;
  m_cbLock = nullptr;
  delete m_eventLock;
  m_eventLock = nullptr;
  return 0;
}

// Takes the first free slot, where a null fn means free, and returns its index plus one. Slot 0
// gives handle 1, so a valid handle is positive and cannot be confused with 0. The same callback
// added twice occupies two slots with two handles.
int32_t DakCbMgr::addUserSlot(UserSlot* table, int32_t userId, void* fn, void* arg) {
  if (m_eventLock == nullptr) return TEJ_QZ_MGR_ERROR_NOT_INITIALIZED;
  if (fn == nullptr) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  tej::qz::ScopedLock lock(*m_cbLock);
  for (int i = 0; i < kSlots; ++i) {
    if (table[i].fn == nullptr) {
      table[i] = UserSlot{fn, userId, arg};
      return i + 1;
    }
  }
  return TEJ_QZ_MGR_ERROR_NO_SLOT;
}

// which: 0 a user-id table, 1 the user-state table.
int32_t DakCbMgr::removeSlot(int32_t handle, void* table, int which) {
  if (m_eventLock == nullptr) return TEJ_QZ_MGR_ERROR_NOT_INITIALIZED;
  if (handle < 1 || handle > kSlots) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  tej::qz::ScopedLock lock(*m_cbLock);
  if (which == 0) {
    UserSlot& slot = static_cast<UserSlot*>(table)[handle - 1];
    if (slot.fn == nullptr) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
    slot = UserSlot{};
  } else {
    OnlineIdSlot& slot = static_cast<OnlineIdSlot*>(table)[handle - 1];
    if (slot.fn == nullptr) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
    slot = OnlineIdSlot{};
  }
  return 0;
}

int32_t DakCbMgr::AddSigninStateCallback(int32_t userId, TejQzManagerSigninStateCallback fn, void* arg) {
  return addUserSlot(m_signin, userId, reinterpret_cast<void*>(fn), arg);
}
int32_t DakCbMgr::RemoveSigninStateCallback(int32_t handle) { return removeSlot(handle, m_signin, 0); }
int32_t DakCbMgr::AddActiveSigninStateCallback(int32_t userId, TejQzManagerActiveSigninStateCallback fn, void* arg) {
  return addUserSlot(m_active, userId, reinterpret_cast<void*>(fn), arg);
}
int32_t DakCbMgr::RemoveActiveSigninStateCallback(int32_t handle) { return removeSlot(handle, m_active, 0); }
int32_t DakCbMgr::AddBeforeSignoutCallback(int32_t userId, TejQzManagerBeforeSignoutCallback fn, void* arg) {
  return addUserSlot(m_beforeSignout, userId, reinterpret_cast<void*>(fn), arg);
}
int32_t DakCbMgr::RemoveBeforeSignoutCallback(int32_t handle) { return removeSlot(handle, m_beforeSignout, 0); }

int32_t DakCbMgr::AddUserStateCallback(const TejQzOnlineId* onlineId, TejQzManagerUserStateCallback fn, void* arg) {
  if (m_eventLock == nullptr) return TEJ_QZ_MGR_ERROR_NOT_INITIALIZED;
  if (fn == nullptr) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  tej::qz::ScopedLock lock(*m_cbLock);
  for (int i = 0; i < kSlots; ++i) {
    if (m_userState[i].fn == nullptr) {
      // A null online id sets matchAll, so the callback hears of every user; otherwise the id is
      // copied into the slot and the caller's buffer is not needed afterwards.
      m_userState[i] = OnlineIdSlot{fn, onlineId == nullptr ? 1 : 0, {}, arg};
      if (onlineId != nullptr) m_userState[i].onlineId = *onlineId;
      return i + 1;
    }
  }
  return TEJ_QZ_MGR_ERROR_NO_SLOT;
}
int32_t DakCbMgr::RemoveUserStateCallback(int32_t handle) { return removeSlot(handle, m_userState, 1); }

// Releases what an event owns, not the event itself. The payload pointer is nulled afterwards, so
// a second call on the same event does nothing.
void DakCbMgr::clearHeap(DakEventInfo* event) {
  if (event == nullptr || event->payload == nullptr) return;
  // The payload is a copy of the user's access token: wipe it before the heap gets it back.
  if (event->type == kBeforeSignout) wipeToken(static_cast<TejQzAccessToken*>(event->payload));
  _tejQzManagerDefaultFreeImpl(event->payload);
  event->payload = nullptr;
}

// On success the queue owns event.payload and frees it after delivery or when the event is
// dropped. On an error return the payload was not taken and still belongs to the caller. overflow
// is set to 1 when an older event was discarded to make room, even if the allocation that follows
// fails.
int32_t DakCbMgr::EnqueueEvent(const DakEventInfo& event, int32_t& overflow) {
  if (m_eventLock == nullptr) return TEJ_QZ_MGR_ERROR_NOT_INITIALIZED;
  tej::qz::ScopedLock lock(*m_eventLock);
  overflow = 0;
  // A full queue loses its oldest event, not the new one: at kQueueMax entries the head goes,
  // leaving kQueueMax - 1, and the new node brings the count back to kQueueMax.
  if (m_count >= kQueueMax) {
    QZMGR_LOG("QzMgrDakCbMgr", "Event queue overflow. num = %d\n", m_count);
    overflow = 1;
    DakEvent* oldest = m_head;
    m_head = oldest->next;
    if (m_head != nullptr) m_head->prev = nullptr; else m_tail = nullptr;
    clearHeap(&oldest->info);
    _tejQzManagerDefaultFreeImpl(oldest);
    --m_count;
  }
  auto* node = static_cast<DakEvent*>(_tejQzManagerDefaultMallocImpl(sizeof(DakEvent)));
  if (node == nullptr) return TEJ_QZ_MGR_ERROR_NO_MEMORY;
  node->info = event;
  node->next = nullptr;
  node->prev = m_tail;
  if (m_tail != nullptr) m_tail->next = node; else m_head = node;
  m_tail = node;
  ++m_count;
  return 0;
}

int32_t DakCbMgr::getRestNum() { return m_count; }

// Returns 0 with an event, or 1 when the queue is empty. The caller holds m_eventLock. Only the
// node is freed: the payload pointer moves to out, and the caller must pass it to clearHeap.
int32_t DakCbMgr::dequeueEvent(DakEvent& out, int32_t& rest) {
  if (m_head == nullptr) {
    rest = 0;
    return 1;
  }
  DakEvent* node = m_head;
  m_head = node->next;
  if (m_head != nullptr) m_head->prev = nullptr; else m_tail = nullptr;
  --m_count;
  out = *node;
  out.next = out.prev = nullptr;
  _tejQzManagerDefaultFreeImpl(node);
  rest = m_count;
  return 0;
}

// Delivers until the queue is empty, including events added meanwhile. m_delivering allows one
// deliverer at a time, which keeps queue order. A callback that calls back into this method gets 0
// at once, and the outer loop picks up whatever it queued.
int32_t DakCbMgr::NotifyEvents() {
  if (m_eventLock == nullptr) return TEJ_QZ_MGR_ERROR_NOT_INITIALIZED;
  m_eventLock->Lock();
  if (m_delivering) {
    // Another thread delivers; it takes this caller's events too, in queue order.
    m_eventLock->Unlock();
    return 0;
  }
  m_delivering = true;
  for (;;) {
    DakEvent event;
    int32_t rest = 0;
    if (dequeueEvent(event, rest) != 0) break;
    // The lock is dropped for the callbacks, so they can enqueue events, and taken again before
    // the next dequeue. The loop therefore always ends with the lock held, as clearing
    // m_delivering requires.
    m_eventLock->Unlock();
    callDakSigninStateCallback(event.info);
    callDakActiveSigninStateCallback(event.info);
    callDakUserStateCallback(event.info);
    callDakBeforeSignoutCallback(event.info);
    clearHeap(&event.info);
    m_eventLock->Lock();
  }
  m_delivering = false;
  m_eventLock->Unlock();
  return 0;
}

namespace {
// Copies a whole table under its lock so that callbacks run without it and may add or remove
// slots. Such a change shows from the next snapshot on, so a callback removed during a delivery
// can still be called from the copy. The array references keep sizeof(copy) the size of the full
// table.
template <typename Slot, size_t N>
void snapshot(tej::qz::Mutex* lock, const Slot (&table)[N], Slot (&copy)[N]) {
  tej::qz::ScopedLock guard(*lock);
  std::memcpy(copy, table, sizeof(copy));
}
}  // namespace

void DakCbMgr::callDakSigninStateCallback(const DakEventInfo& event) {
  if (event.type != kSigninState || m_cbLock == nullptr) return;
  UserSlot copy[kSlots];
  snapshot(m_cbLock, m_signin, copy);
  for (const UserSlot& s : copy) {
    // A slot registered with user id -1 matches every user. For an event of user 5, slots with -1
    // and 5 are called and a slot with 6 is not.
    if (s.fn != nullptr && (s.userId == -1 || s.userId == event.userId))
      reinterpret_cast<TejQzManagerSigninStateCallback>(s.fn)(event.userId, event.signinState, s.arg);
  }
}

void DakCbMgr::callDakActiveSigninStateCallback(const DakEventInfo& event) {
  if (event.type != kActiveSigninState || m_cbLock == nullptr) return;
  UserSlot copy[kSlots];
  snapshot(m_cbLock, m_active, copy);
  for (const UserSlot& s : copy) {
    if (s.fn != nullptr && (s.userId == -1 || s.userId == event.userId))
      reinterpret_cast<TejQzManagerActiveSigninStateCallback>(s.fn)(event.userId, event.activeSigninState, s.arg);
  }
}

void DakCbMgr::callDakUserStateCallback(const DakEventInfo& event) {
  // User-state events carry their state in activeSigninState. The not-signed-up state is not
  // reported to these listeners.
  if (event.type != kUserState || event.activeSigninState == TEJ_QZ_SIGNIN_STATE_NOT_SIGNED_UP ||
      m_cbLock == nullptr)
    return;
  OnlineIdSlot copy[kSlots];
  snapshot(m_cbLock, m_userState, copy);
  for (const OnlineIdSlot& s : copy) {
    if (s.fn != nullptr && (s.matchAll != 0 || tejQzCmpOnlineId(&s.onlineId, &event.onlineId) == 0))
      s.fn(&event.onlineId, event.activeSigninState, s.arg);
  }
}

void DakCbMgr::callDakBeforeSignoutCallback(const DakEventInfo& event) {
  if (event.type != kBeforeSignout || m_cbLock == nullptr) return;
  UserSlot copy[kSlots];
  snapshot(m_cbLock, m_beforeSignout, copy);
  const auto* token = static_cast<const TejQzAccessToken*>(event.payload);
  for (const UserSlot& s : copy) {
    if (s.fn == nullptr || (s.userId != -1 && s.userId != event.userId)) continue;
    // The token goes only to listeners registered for this very user, each with a copy of
    // its own that is wiped after the call; listeners of every user learn of the sign-out
    // without it.
    TejQzAccessToken own;
    // For a sign-out of user 5, a slot registered for 5 gets a pointer to own, while a slot
    // registered for -1 gets nullptr in its place. own lives on this stack and is wiped after the
    // call, so a listener must copy what it needs before returning.
    const bool withToken = token != nullptr && s.userId == event.userId;
    if (withToken) std::memcpy(&own, token, sizeof(own));
    TejQzManagerBeforeSignoutArg info{event.onlineId, withToken ? &own : nullptr};
    reinterpret_cast<TejQzManagerBeforeSignoutCallback>(s.fn)(event.userId, &info, s.arg);
    if (withToken) wipeToken(&own);
  }
}

}  // namespace TejQzManager
