// Interface event callbacks: per-thread callbacks on the kernel's event sockets, delivered
// from the owner's own wait loop under the library lock.
#include <cstdio>
#include <cstring>

#include "libnet.h"
#include "net/event.h"
#include "platform/thread.h"

namespace {

constexpr int kRegister = 0x20000003;
constexpr int kUnregister = 0x20000007;
constexpr int kFetch = 0x10000002;
constexpr int kAcknowledge = 0x20000005;
// Distinct from -1, which is a real kernelIndex: the one a watch on ifNumber -1 registers with.
constexpr int kNotRegistered = -2;
constexpr int kMaxWatchers = 4;
// Kernel records: registration {event socket, re-registration flag}; event {event socket,
// re-registration flag, 8 zero bytes, 64-bit events, error, zero word}.
constexpr int kRegistrationRecordSize = 2 * 4;
constexpr int kEventRecordSize = 4 + 4 + 8 + 8 + 4 + 4;
static_assert(kRegistrationRecordSize == 8 && kEventRecordSize == 32);

// One watch of one interface number by one thread. The record stays in the list while its
// interface is absent; kernelIndex then holds kNotRegistered and sock is -1.
struct libnet_event_callback {
  char name[32];
  libnet_event_callback* next;
  libnet_event_callback* prev;
  int sock;
  int reregistration;
  TejPthread owner;
  int kernelIndex;
  int ifNumber;
  TejNetEventCallback callback;
  void* arg;
  int flags;
  void* waitRecord;
  int32_t lastError;
  uint32_t state;  // bit 0: the owner is inside a wait
};

// The list holds the records of all threads and is read and changed under the library lock. gQueue
// lives as long as the list has entries: create opens it for the first record, destroy closes it
// after the last.
libnet_event_callback* gHead = nullptr;
libnet_event_callback* gTail = nullptr;
int gQueue = -1;
// Set by deliver for a watch on ifNumber -1 and acted on at the end of wait, when the caller's
// sockets are off the queue again.
bool gTopologyChanged = false;

bool ownedBySelf(const libnet_event_callback* r) { return tejPthreadEqual(r->owner, tejPthreadSelf()) != 0; }
bool registered(const libnet_event_callback* r) { return r->kernelIndex != kNotRegistered; }

int32_t control(int kernelIndex, int code, libnet_event_callback* r, uint64_t events) {
  uint8_t rec[kEventRecordSize] = {};
  std::memcpy(rec, &r->sock, 4);
  std::memcpy(rec + 4, &r->reregistration, 4);
  std::memcpy(rec + 16, &events, 8);
  // Both record kinds start with the socket and the flag, so registration sends just the first
  // eight bytes of the same buffer, without the events.
  const int len = (code == kRegister || code == kUnregister) ? kRegistrationRecordSize : kEventRecordSize;
  return libnet_netcontrol(kernelIndex, code, rec, len);
}

int32_t registerRecord(libnet_event_callback* r, int kernelIndex) {
  if (!registered(r)) {
    std::snprintf(r->name, sizeof r->name, "%s", "TejNetEventCallback********");
    // The template has 27 characters, so the index passed is 26, that of its last asterisk.
    libnet_make_unique_name(static_cast<uint32_t>(tejPthreadGetthreadid()), r->name,
                            static_cast<int>(std::strlen(r->name)) - 1);
    const int32_t s = tejNetSocket(r->name, TEJ_NET_AF_INET, 12, 241);
    if (s < 0) return s;
    r->sock = s;
    r->reregistration = 0;
  } else {
    r->reregistration = 1;
  }
  const int32_t res = control(kernelIndex, kRegister, r, 0);
  // A failed re-registration also gives up the socket and leaves the record as if never
  // registered; a later topologyCheck then starts with a new socket.
  if (res < 0) {
    tejNetSocketClose(r->sock);
    r->sock = -1;
    r->kernelIndex = kNotRegistered;
    return res;
  }
  r->kernelIndex = kernelIndex;
  return 0;
}

void unregisterRecord(libnet_event_callback* r) {
  control(r->kernelIndex, kUnregister, r, 0);
  tejNetSocketClose(r->sock);
  r->sock = -1;
  r->kernelIndex = kNotRegistered;
}

int32_t deliver(libnet_event_callback* r) {
  if (!(r->state & 0x1)) return TEJ_NET_ERROR_NO_INTERFACE;
  uint8_t rec[kEventRecordSize] = {};
  std::memcpy(rec, &r->sock, 4);
  std::memcpy(rec + 4, &r->reregistration, 4);
  const int32_t f = libnet_netcontrol(r->kernelIndex, kFetch, rec, sizeof rec);
  if (f < 0) return f;
  uint64_t events = 0;
  int32_t error = 0;
  std::memcpy(&events, rec + 16, 8);
  std::memcpy(&error, rec + 24, 4);
  // A fetch without events counts as nothing delivered: wait sees a negative result and may go on
  // to block.
  if (events == 0) return TEJ_NET_ERROR_NO_INTERFACE;
  if (r->ifNumber == -1 && (events & 0x3)) gTopologyChanged = true;
  r->lastError = error;
  // What the callback returns goes back as the events word of the acknowledgement, and the result
  // of that call decides whether wait counts a delivery.
  const uint64_t keep = r->callback(r->ifNumber, events, r->arg, r->waitRecord);
  return control(r->kernelIndex, kAcknowledge, r, keep);
}

void topologyCheck() {
  for (libnet_event_callback* r = gHead; r; r = r->next) {
    if (!ownedBySelf(r) || r->ifNumber == -1) continue;
    TejNetInterfaceRecord rec;
    const int32_t found = libnet_get_if_record(r->ifNumber, &rec);
    // A present interface is registered again even if it already was, as its kernel index may have
    // changed. An absent one loses its registration but keeps its record, and a failed lookup
    // changes nothing.
    if (found == 1) {
      registerRecord(r, static_cast<int>(rec.index));
    } else if (found == 0 && registered(r)) {
      unregisterRecord(r);
    }
  }
}

int32_t create(int ifNumber, TejNetEventCallback callback, void* arg, int flags) {
  if (flags != 0 || !callback || ifNumber < -1 || ifNumber >= TEJ_NET_IF_COUNT) return TEJ_NET_ERROR_INVAL;
  int others = 0;
  for (libnet_event_callback* r = gHead; r; r = r->next) {
    if (r->ifNumber != ifNumber) continue;
    if (ownedBySelf(r)) return TEJ_NET_ERROR_EXIST;
    // Counts other threads' watches on the same number: with three of them the caller becomes the
    // fourth, with four it is refused.
    if (++others >= kMaxWatchers) return TEJ_NET_ERROR_EXIST;
  }
  // The fields next, waitRecord, lastError and state are not set below and rely on the cleared
  // memory.
  auto* r = static_cast<libnet_event_callback*>(
      libnet_malloc_main(sizeof(libnet_event_callback), TEJ_NET_MEM_CLEAR | TEJ_NET_MEM_RESERVE));
  if (!r) return TEJ_NET_ERROR_NO_MEMORY;
  r->owner = tejPthreadSelf();
  r->kernelIndex = kNotRegistered;
  r->sock = -1;
  r->ifNumber = ifNumber;
  r->callback = callback;
  r->arg = arg;
  r->flags = flags;
  int32_t res = 0;
  if (ifNumber == -1) {
    res = registerRecord(r, -1);
  } else {
    TejNetInterfaceRecord rec;
    const int32_t found = libnet_get_if_record(ifNumber, &rec);
    // An absent interface (0) is no error: the record is kept unregistered until topologyCheck
    // finds the interface.
    if (found < 0) {
      res = found;
    } else if (found == 1) {
      res = registerRecord(r, static_cast<int>(rec.index));
    }
  }
  if (res < 0) {
    libnet_free_main(r);
    return res;
  }
  if (!gHead) {
    const int32_t q = libnet_syscall([] { return static_cast<long>(host::net::kqueueCreate("TejNetEventCallback")); });
    if (q < 0) {
      std::printf("[LIBNET] kqueue -> %x\n", static_cast<unsigned>(q));
      if (registered(r)) unregisterRecord(r);
      libnet_free_main(r);
      return q;
    }
    gQueue = q;
  }
  r->prev = gTail;
  (gTail ? gTail->next : gHead) = r;
  gTail = r;
  return 0;
}

int32_t destroy(int ifNumber, int flags) {
  if (flags != 0) return TEJ_NET_ERROR_INVAL;
  libnet_event_callback* r = gHead;
  while (r && !(r->ifNumber == ifNumber && ownedBySelf(r))) r = r->next;
  if (!r) return TEJ_NET_ERROR_INVAL;
  if (registered(r)) unregisterRecord(r);
  (r->prev ? r->prev->next : gHead) = r->next;
  (r->next ? r->next->prev : gTail) = r->prev;
  // No waiter loses the queue here: a waiting thread's own record is still in the list, as only
  // its owner can destroy it.
  if (!gHead && gQueue >= 0) {
    tejNetSocketClose(gQueue);
    gQueue = -1;
  }
  libnet_free_main(r);
  return 0;
}

void changeQueue(libnet_event_callback* r, bool add) {
  host::net::KEvent k{static_cast<uintptr_t>(r->sock), host::net::kFilterRead,
                      add ? host::net::kEvAdd : host::net::kEvDelete, 0, 0, r};
  host::net::kevent(gQueue, &k, 1, nullptr, 0, 0);
}

// Works in two passes. The first delivers what is already pending on the caller's registered
// records, without blocking. Only if that delivered nothing and the timeout is not zero are the
// sockets put on the queue, to block for one event and deliver it. The result is that of the last
// delivery tried, so a timeout returns what the first pass left.
int32_t wait(int timeoutUs, void* waitRecord, int flags) {
  if (flags != 0) return TEJ_NET_ERROR_INVAL;
  bool any = false;
  for (libnet_event_callback* r = gHead; r; r = r->next) any = any || (ownedBySelf(r) && registered(r));
  if (!any) return TEJ_NET_ERROR_NOENT;
  int32_t last = TEJ_NET_ERROR_NO_INTERFACE;
  bool delivered = false;
  for (libnet_event_callback* r = gHead; r; r = r->next) {
    if (!ownedBySelf(r) || !registered(r)) continue;
    r->waitRecord = waitRecord;
    r->state |= 0x1;
    last = deliver(r);
    r->state &= ~0x1u;
    if (last >= 0) delivered = true;
  }
  if (!delivered && timeoutUs != 0) {
    for (libnet_event_callback* r = gHead; r; r = r->next) {
      if (!ownedBySelf(r) || !registered(r)) continue;
      r->waitRecord = waitRecord;
      // Stays set while the thread blocks, because deliver refuses a record whose owner is not
      // waiting.
      r->state |= 0x1;
      changeQueue(r, true);
    }
    host::net::KEvent ev{};
    // Read under the lock, which is then released for the blocking call so that other threads can
    // use the library meanwhile.
    const int queue = gQueue;
    libnet_unlock();
    const int n = host::net::kevent(queue, nullptr, 0, &ev, 1, timeoutUs < 0 ? -1 : timeoutUs);
    libnet_lock();
    if (n > 0) {
      auto* target = static_cast<libnet_event_callback*>(ev.udata);
      // The event carries a record pointer queued before the lock was released. Looking it up in
      // the list first avoids touching a record that has been destroyed since.
      for (libnet_event_callback* r = gHead; r; r = r->next) {
        if (r == target) {
          last = deliver(r);
          break;
        }
      }
    }
    for (libnet_event_callback* r = gHead; r; r = r->next) {
      if (!ownedBySelf(r) || !(r->state & 0x1)) continue;
      r->state &= ~0x1u;
      if (registered(r)) changeQueue(r, false);
    }
  }
  if (gTopologyChanged) {
    topologyCheck();
    gTopologyChanged = false;
  }
  return last;
}

}  // namespace

int32_t tejNetEventCallbackCreate(int ifNumber, TejNetEventCallback callback, void* arg, int flags) {
  return libnet_locked([&] { return create(ifNumber, callback, arg, flags); });
}

int32_t tejNetEventCallbackDestroy(int ifNumber, int flags) {
  return libnet_locked([&] { return destroy(ifNumber, flags); });
}

int32_t tejNetEventCallbackWaitCB(int timeoutUs, void* waitRecord, int flags) {
  return libnet_locked([&] { return wait(timeoutUs, waitRecord, flags); });
}

int32_t tejNetEventCallbackGetError(int ifNumber, int32_t* error, int flags) {
  return libnet_locked([&]() -> int32_t {
    if (flags != 0 || !error) return TEJ_NET_ERROR_INVAL;
    for (libnet_event_callback* r = gHead; r; r = r->next) {
      // Finds only the calling thread's own watch. The value is the one fetched with its last
      // events, zero before the first, and reading it does not reset it.
      if (r->ifNumber == ifNumber && ownedBySelf(r)) {
        *error = r->lastError;
        return 0;
      }
    }
    return TEJ_NET_ERROR_INVAL;
  });
}
