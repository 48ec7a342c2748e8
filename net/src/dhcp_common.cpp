// Timer lists, message buffers, the interface look-up, the message parser and writer and
// the service thread loop shared by the DHCP client and server.
#include "dhcp_common.h"

#include <algorithm>
#include <cstring>

namespace {

// Timers, datagrams and callbacks of one DHCP module all run on a single service thread, under
// that module's lock. dhcp_service_loop runs the due timers, releases the lock while it waits on
// the epoll descriptor, then takes it again to read datagrams into the shared receive buffer and
// pass them to the module's handler. A handler turns the bytes into a dhcp_message with dhcp_parse
// and builds its answer with dhcp_write_header, the option calls and dhcp_finish, in that order.
// Other threads that change the timers do so under the lock and use dhcp_wake to cut a running
// wait short.
constexpr int kIpLevel = 0;
constexpr int kIpMulticastIf = 9;
constexpr int kControlSize = 512;
constexpr int kMaxEvents = 2;

// Assembled byte by byte, so the result depends neither on the host's byte order nor on the
// alignment of p. Message fields and option values can start at odd offsets.
uint32_t get32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}
uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
void put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// The next pointer is read before the entry is freed, because it lives inside that entry.
void freeChain(dhcp_timer* e) {
  while (e) {
    dhcp_timer* next = e->next;
    libnet_free_main(e);
    e = next;
  }
}

// Set per thread, so it answers whether the caller itself is inside a callback. The in-callback
// flag of a service only says that some thread is.
thread_local bool tInCallback = false;

}  // namespace

// ---- Timer list ------------------------------------------------------------------------

dhcp_timer* dhcp_timeout(dhcp_timer_list* list, void (*routine)(void*), void* arg, uint64_t delayMs,
                         void (*wake)()) {
  // Used entries are recycled before new memory is asked for. Cancelling a timer and arming it
  // again therefore needs no allocation.
  dhcp_timer* e = list->freeHead;
  if (e) {
    dhcp_list_unlink(list->freeHead, list->freeTail, e);
  } else {
    e = static_cast<dhcp_timer*>(libnet_malloc_main(sizeof(dhcp_timer), TEJ_NET_MEM_CLEAR));
    if (!e) return nullptr;
  }
  // Deadlines are absolute microseconds: a delay of 10000 ms adds 10,000,000 to the current time.
  e->deadline = libnet_get_system_time() + delayMs * 1000;
  e->routine = routine;
  e->arg = arg;
  // The list stays sorted by deadline, which lets dhcp_timeprocess look at the head alone. An
  // entry with an equal deadline goes behind those already there, so they fire in the order they
  // were armed.
  dhcp_timer* at = list->head;
  while (at && at->deadline <= e->deadline) at = at->next;
  if (!at) {
    dhcp_list_append(list->head, list->tail, e);
  } else {
    e->next = at;
    e->prev = at->prev;
    if (at->prev) {
      at->prev->next = e;
    } else {
      list->head = e;
    }
    at->prev = e;
  }
  // Only a new head shortens the wait; a later entry is picked up when the thread next computes
  // its timeout.
  if (list->head == e && wake) wake();
  return e;
}

dhcp_timer* dhcp_timecan(dhcp_timer_list* list, dhcp_timer* entry) {
  if (!entry) return nullptr;
  // The pointer is searched for among the pending entries and not dereferenced first, so
  // cancelling a timer that has already fired changes nothing as long as its entry has not been
  // armed again. The null result lets callers clear their own pointer in the same statement.
  for (dhcp_timer* e = list->head; e; e = e->next) {
    if (e != entry) continue;
    dhcp_list_unlink(list->head, list->tail, e);
    dhcp_list_append(list->freeHead, list->freeTail, e);
    break;
  }
  return nullptr;
}

int32_t dhcp_timeprocess(dhcp_timer_list* list) {
  const uint64_t now = libnet_get_system_time();
  // Timers due within the next 1000 microseconds run now, since the result is in whole
  // milliseconds and such a remainder would become a wait of 0. The head is read afresh in each
  // round because a routine may arm or cancel timers.
  while (list->head && list->head->deadline <= now + 1000) {
    dhcp_timer* e = list->head;
    dhcp_list_unlink(list->head, list->tail, e);
    void (*routine)(void*) = e->routine;
    void* arg = e->arg;
    // The routine and argument are copied out and the entry is recycled before the call, so the
    // routine can arm a new timer with this same entry. It must not rely on its old entry still
    // being pending.
    dhcp_list_append(list->freeHead, list->freeTail, e);
    routine(arg);
  }
  if (!list->head) return -1;
  const uint64_t diff = list->head->deadline - now;
  // Caps the result at 2147483 ms, so that the caller's conversion back to microseconds,
  // 2147483000, still fits an int.
  if (diff > 0x7FFFFFFFu) return 2147483;
  return static_cast<int32_t>(diff / 1000);
}

void dhcp_timefree(dhcp_timer_list* list) {
  // Pending timers are dropped without running their routines. Zeroing the list afterwards leaves
  // it empty and usable.
  freeChain(list->head);
  freeChain(list->freeHead);
  std::memset(list, 0, sizeof *list);
}

// ---- Message buffers -------------------------------------------------------------------

dhcp_mbuf* dhcp_mb_alloc(const void* source, int32_t length) {
  if (length < 0) return nullptr;
  // Header and payload share one block, so a single free releases both. The payload is not
  // cleared.
  auto* mb = static_cast<dhcp_mbuf*>(libnet_malloc_main(static_cast<int>(sizeof(dhcp_mbuf)) + length, 0));
  if (!mb) return nullptr;
  mb->capacity = length;
  mb->begin = dhcp_mb_data(mb);
  // Without a source the buffer is empty, with end equal to begin, although capacity already holds
  // the full length.
  mb->end = mb->begin;
  if (source && length > 0) {
    std::memcpy(mb->begin, source, static_cast<size_t>(length));
    mb->end = mb->begin + length;
  }
  return mb;
}

void dhcp_mb_free(dhcp_mbuf* mb) {
  if (mb) libnet_free_main(mb);
}

int32_t dhcp_get_ifinfo(int ifNumber, uint8_t* mac, uint32_t* kernelIndex) {
  TejNetInterfaceRecord rec;
  const int32_t found = libnet_get_if_record(ifNumber, &rec);
  // A negative result is an error and is passed on unchanged, while zero means no record was
  // found. Both outputs are optional and stay untouched on failure.
  if (found < 0) return found;
  if (found == 0) return TEJ_NET_ERROR_NO_INTERFACE;
  if (mac) std::memcpy(mac, rec.mac, 6);
  if (kernelIndex) *kernelIndex = rec.index;
  return 0;
}

// ---- Messages --------------------------------------------------------------------------

bool dhcp_parse(const uint8_t* data, size_t size, uint8_t op, dhcp_message* m) {
  std::memset(m, 0, sizeof *m);
  // The minimum of 244 bytes covers every fixed field and the cookie at 236 to 239, so the reads
  // up to the option loop need no checks of their own.
  if (!data || size < static_cast<size_t>(kDhcpMinMessage)) return false;
  m->op = data[0];
  m->htype = data[1];
  m->hlen = data[2];
  m->hops = data[3];
  if ((op != 0 && m->op != op) || m->htype != 1 || m->hlen != 6) return false;
  m->xid = get32(data + 4);
  m->secs = get16(data + 8);
  m->flags = get16(data + 10);
  m->ciaddr = get32(data + 12);
  m->yiaddr = get32(data + 16);
  m->siaddr = get32(data + 20);
  m->giaddr = get32(data + 24);
  std::memcpy(m->chaddr, data + 28, 16);
  if (get32(data + kDhcpHeaderSize) != kDhcpCookie) return false;
  size_t pos = kDhcpHeaderSize + 4;
  while (pos < size) {
    const uint8_t code = data[pos++];
    // Pad (0) and end (255) are single bytes without a length, so they are handled before the
    // length byte is read.
    if (code == 0) continue;
    if (code == 255) break;
    if (pos >= size) break;
    const size_t len = data[pos++];
    // An option that claims more bytes than remain ends the parse, but options already read are
    // kept. Because pos never passes size here, the subtraction cannot wrap.
    if (len > size - pos) break;
    const uint8_t* v = data + pos;
    pos += len;
    switch (code) {
      case 1:
        if (len == 4) m->hasMask = true, m->mask = get32(v);
        break;
      case 3:
        if (len >= 4) m->hasRouter = true, m->router = get32(v);
        break;
      case 6:
        if (len >= 4) m->hasDns1 = true, m->dns1 = get32(v);
        if (len >= 8) m->hasDns2 = true, m->dns2 = get32(v + 4);
        break;
      case 50:
        if (len == 4) m->hasRequested = true, m->requested = get32(v);
        break;
      case 51:
        if (len == 4) m->hasLease = true, m->lease = get32(v);
        break;
      case 53:
        if (len == 1) m->type = v[0];
        break;
      case 54:
        if (len == 4) m->hasServerId = true, m->serverId = get32(v);
        break;
      case 55:
        // A list of 1, 3, 6 gives 0x1 | 0x2 | 0x8 = 0xB. A list of more than four entries is
        // ignored and leaves hasParams false, whereas an empty one sets hasParams with no bits.
        if (len <= 4) {
          m->hasParams = true;
          m->params = 0;
          for (size_t i = 0; i < len; ++i) {
            if (v[i] == 1) m->params |= kDhcpWantMask;
            if (v[i] == 3) m->params |= kDhcpWantRouter;
            if (v[i] == 15) m->params |= kDhcpWantDomain;
            if (v[i] == 6) m->params |= kDhcpWantDns;
          }
        }
        break;
      case 58:
        if (len == 4) m->hasT1 = true, m->t1 = get32(v);
        break;
      case 59:
        if (len == 4) m->hasT2 = true, m->t2 = get32(v);
        break;
      case 61:
        // Accepts only the form with hardware type 1 followed by a six-byte address.
        if (len == 7 && v[0] == 1) m->hasClientId = true, std::memcpy(m->clientId, v + 1, 6);
        break;
      default:
        break;
    }
  }
  // A message without a usable option 53 is rejected even if everything else was well formed.
  return m->type != 0;
}

void dhcp_write_header(dhcp_writer* w, uint8_t* buf, uint8_t op, uint32_t xid, uint16_t flags, uint32_t ciaddr,
                       uint32_t yiaddr, uint32_t siaddr, const uint8_t* chaddr) {
  // The whole buffer is cleared, not just the header: fields not written below must be zero, and
  // so must the padding that may be sent after the end option.
  std::memset(buf, 0, kDhcpMaxMessage);
  w->buf = buf;
  w->overflow = false;
  buf[0] = op;
  buf[1] = 1;
  buf[2] = 6;
  put32(buf + 4, xid);
  buf[10] = static_cast<uint8_t>(flags >> 8);
  buf[11] = static_cast<uint8_t>(flags);
  put32(buf + 12, ciaddr);
  put32(buf + 16, yiaddr);
  put32(buf + 20, siaddr);
  std::memcpy(buf + 28, chaddr, 6);
  put32(buf + kDhcpHeaderSize, kDhcpCookie);
  w->pos = kDhcpHeaderSize + 4;
}

void dhcp_put_option(dhcp_writer* w, uint8_t code, const void* data, int len) {
  // Room for this option and the end option.
  if (len < 0 || len > 255 || w->pos + 2 + len + 1 > kDhcpMaxMessage) {
    w->overflow = true;
    return;
  }
  w->buf[w->pos++] = code;
  w->buf[w->pos++] = static_cast<uint8_t>(len);
  if (len > 0) std::memcpy(w->buf + w->pos, data, static_cast<size_t>(len));
  w->pos += len;
}

void dhcp_put_u8(dhcp_writer* w, uint8_t code, uint8_t value) { dhcp_put_option(w, code, &value, 1); }

void dhcp_put_u32(dhcp_writer* w, uint8_t code, uint32_t hostValue) {
  uint8_t v[4];
  put32(v, hostValue);
  dhcp_put_option(w, code, v, 4);
}

int dhcp_finish(dhcp_writer* w, int minimum) {
  w->buf[w->pos++] = 255;
  int len = w->pos;
  if (len < minimum) {
    len = minimum;
  } else {
    // Rounds up to a multiple of four, for example 301 to 304.
    len = (len + 3) & ~3;
  }
  return len > kDhcpMaxMessage ? kDhcpMaxMessage : len;
}

// ---- Service thread --------------------------------------------------------------------

void dhcp_service_reset(dhcp_service* s) {
  s->flags.store(0);
  s->timers = dhcp_timer_list{};
  s->epoll = -1;
  s->rbuf = nullptr;
  s->handle = nullptr;
  s->ctx = nullptr;
}

void dhcp_lock(dhcp_service* s) { libnet_sync_wait(s->lock, nullptr); }
void dhcp_unlock(dhcp_service* s) { libnet_sync_signal(s->lock, 1); }

void dhcp_wake(dhcp_service* s) {
  // The waiting flag is clear while the service thread handles timers or datagrams, so arming a
  // timer from there aborts nothing; the loop recomputes its timeout anyway.
  if ((s->flags & kDhcpModWaiting) && s->epoll >= 0) tejNetEpollAbort(s->epoll, 0);
}

void dhcp_service_loop(dhcp_service* s) {
  TejNetEpollEvent events[kMaxEvents];
  uint8_t control[kControlSize];
  uint8_t source[16];
  bool failed = false;
  dhcp_lock(s);
  for (;;) {
    const int32_t ms = dhcp_timeprocess(&s->timers);
    // The wait ends at the head timer's own deadline, not at a duration counted from when
    // the wait starts: a thread that runs late after unlocking must not push the timer back.
    const uint64_t due = ms < 0 ? 0 : s->timers.head->deadline;
    // Set before the lock is released, so a thread that gets the lock next and arms an earlier
    // timer sees the flag and aborts the wait.
    s->flags.fetch_or(kDhcpModWaiting);
    dhcp_unlock(s);
    // After a failed wait the thread pauses for a second, so that a lasting error does not make it
    // spin. It does so without the lock, leaving other callers free to proceed.
    if (failed) libnet_usleep(1'000'000);
    int timeoutUs = -1;
    if (ms >= 0) {
      const uint64_t now = libnet_get_system_time();
      const uint64_t left = due > now ? due - now : 0;
      // With a deadline 250,700 microseconds away ms is 250 and the wait at most 250,000; the 700
      // left over fall inside the margin of dhcp_timeprocess, which then fires the timer.
      timeoutUs = static_cast<int>(std::min<uint64_t>(left, static_cast<uint64_t>(ms) * 1000));
    }
    const int32_t n = tejNetEpollWait(s->epoll, events, kMaxEvents, timeoutUs);
    dhcp_lock(s);
    // Checked right after the lock is regained, before any event is used, so no datagram is
    // handled once stopping has begun.
    if (s->flags & kDhcpModFinishing) {
      dhcp_unlock(s);
      return;
    }
    s->flags.fetch_and(~kDhcpModWaiting);
    // An abort is the normal wake-up and must not cause the pause. Any negative result skips the
    // event loop below.
    failed = n < 0 && n != TEJ_NET_ERROR_ABORTED;
    for (int i = 0; i < n; ++i) {
      if (!(events[i].events & TEJ_NET_EPOLLIN)) continue;
      const int fd = static_cast<int>(events[i].data);
      TejNetIovec iov{s->rbuf->begin, static_cast<size_t>(s->rbuf->capacity)};
      // Built anew for each receive, because the call overwrites the name and control lengths with
      // what it stored.
      TejNetMsghdr msg{};
      msg.msg_name = source;
      msg.msg_namelen = sizeof source;
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      const int32_t got = tejNetRecvmsg(fd, &msg, 0x80);  // do not wait
      if (got <= 0) continue;
      const uint32_t index = tejNetArrivalIfIndex(control, msg.msg_controllen);
      // Datagrams whose arrival interface cannot be told are dropped, as handlers choose by that
      // index.
      if (index == 0) continue;
      s->handle(s->ctx, fd, s->rbuf->begin, static_cast<size_t>(got), index);
    }
  }
}

int32_t dhcp_set_out_interface(int32_t socket, uint32_t kernelIndex) {
  uint8_t v[4];
  // Index 3 becomes the bytes 0, 0, 0, 3. The mask keeps the first byte zero, which marks the
  // value as an index and not a real address.
  put32(v, kernelIndex & 0x00FFFFFFu);
  return tejNetSetsockopt(socket, kIpLevel, kIpMulticastIf, v, 4);
}

int32_t dhcp_send_to(int32_t socket, const uint8_t* data, int size, uint32_t addr, uint16_t port) {
  TejNetSockaddrIn to{};
  to.sin_len = sizeof to;
  to.sin_family = TEJ_NET_AF_INET;
  to.sin_port = tejNetHtons(port);
  to.sin_addr.s_addr = tejNetHtonl(addr);
  return tejNetSendto(socket, data, static_cast<size_t>(size), 0, reinterpret_cast<const TejNetSockaddr*>(&to),
                      sizeof to);
}

bool dhcp_in_callback_here() { return tInCallback; }

void dhcp_callback(dhcp_service* s, TejNetDhcpCallback callback, void* arg, int event, int32_t error) {
  if (!callback) return;
  // The former value is restored instead of false, so a callback that leads to another one on the
  // same thread still counts as inside after the inner one returns.
  const bool was = tInCallback;
  tInCallback = true;
  s->flags.fetch_or(kDhcpModInCallback);
  callback(arg, event, error);
  s->flags.fetch_and(~kDhcpModInCallback);
  tInCallback = was;
}

int32_t dhcp_set_int(int32_t socket, int level, int option, int value) {
  return tejNetSetsockopt(socket, level, option, &value, sizeof value);
}

int32_t dhcp_bind_any(int32_t socket, uint16_t port) {
  TejNetSockaddrIn any{};
  any.sin_len = sizeof any;
  any.sin_family = TEJ_NET_AF_INET;
  any.sin_port = tejNetHtons(port);
  return tejNetBind(socket, reinterpret_cast<const TejNetSockaddr*>(&any), sizeof any);
}
