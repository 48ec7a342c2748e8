// Interface events for the console's event sockets, from an rtnetlink listener.
//
// An event socket registered for one interface collects that interface's events; one
// registered for all interfaces (-1) collects interfaces coming (bit 0x1) and going
// (bit 0x2). Per interface: administratively up 0x20000000, down 0x40000000, and the link
// events of the low bits (carrier gained 0x1, carrier lost 0x2). Pending bits stay until
// the owner acknowledges them; the socket's descriptor is readable while bits are pending.
#include <linux/if_link.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <thread>

#include "host/fault.h"
#include "net_internal.h"

namespace host::net::detail {
namespace {

constexpr uint64_t kAttached = 0x1;
constexpr uint64_t kDetached = 0x2;
constexpr uint64_t kLinkGained = 0x1;
constexpr uint64_t kLinkLost = 0x2;
constexpr uint64_t kUp = 0x20000000;
constexpr uint64_t kDown = 0x40000000;

struct Listener {
  std::mutex mutex;
  std::set<Entry*> registered;
  std::map<int, unsigned> flags;  // last flags seen per interface index
  std::thread thread;
  int stopFd = -1;
  int nlFd = -1;
};

Listener& listener() {
  static auto* l = new Listener();
  return *l;
}

void post(Entry& e, uint64_t bits) {
  if (!bits) return;
  {
    std::lock_guard<std::mutex> lock(e.eventMutex);
    e.pendingEvents |= bits;
  }
  const uint64_t one = 1;
  (void)!::write(e.fd, &one, sizeof one);
}

// A wireless station's carrier comes with its join: the join's answer reports it, so
// only its loss is a link event.
bool isWireless(int index) {
  char name[IF_NAMESIZE] = {};
  return ::if_indextoname(static_cast<unsigned>(index), name) && std::strncmp(name, "wlan", 4) == 0;
}

// Called with the listener's mutex held. An armed fault "interface event" loses the
// report (tests of waits that must not depend on one).
void handleLink(Listener& l, const nlmsghdr* h) {
  if (host::fault::check("interface event") != 0) return;
  const auto* ifi = static_cast<const ifinfomsg*>(NLMSG_DATA(h));
  const int index = ifi->ifi_index;
  if (h->nlmsg_type == RTM_DELLINK) {
    l.flags.erase(index);
    for (Entry* e : l.registered) {
      if (e->registeredIndex == -1) post(*e, kDetached);
      if (e->registeredIndex == index) post(*e, kDown);
    }
    return;
  }
  const unsigned now = ifi->ifi_flags;
  auto it = l.flags.find(index);
  const bool isNew = it == l.flags.end();
  const unsigned before = isNew ? 0 : it->second;
  l.flags[index] = now;
  uint64_t perIf = 0;
  if ((now & IFF_UP) && (isNew || !(before & IFF_UP))) perIf |= kUp;
  if (!(now & IFF_UP) && !isNew && (before & IFF_UP)) perIf |= kDown;
  if ((now & kIffLowerUp) && !(before & kIffLowerUp)) perIf |= kLinkGained;
  if (!(now & kIffLowerUp) && (before & kIffLowerUp)) perIf |= kLinkLost;
  if ((perIf & kLinkGained) && isWireless(index)) perIf &= ~kLinkGained;
  for (Entry* e : l.registered) {
    if (e->registeredIndex == -1 && isNew) post(*e, kAttached);
    if (e->registeredIndex == index) post(*e, perIf);
  }
}

}  // namespace

int postDriverEvent(int index, uint64_t bits) {
  Listener& l = listener();
  std::lock_guard<std::mutex> lock(l.mutex);
  for (Entry* e : l.registered) {
    if (e->registeredIndex == index) post(*e, bits);
  }
  return 0;
}

namespace {

void run(Listener* l) {
  std::vector<char> buf(16384);
  for (;;) {
    pollfd fds[2] = {{l->nlFd, POLLIN, 0}, {l->stopFd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    const ssize_t n = ::recv(l->nlFd, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n <= 0) continue;
    int len = static_cast<int>(n);
    std::lock_guard<std::mutex> lock(l->mutex);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf.data()); netlinkMessageFits(h, len); h = NLMSG_NEXT(h, len)) {
      if (h->nlmsg_type == RTM_NEWLINK || h->nlmsg_type == RTM_DELLINK) handleLink(*l, h);
    }
  }
}

// Starts the listener in the calling thread's network namespace. Mutex held.
int start(Listener& l) {
  l.nlFd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (l.nlFd < 0) return negErrno();
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = RTMGRP_LINK;
  if (::bind(l.nlFd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    const int r = negErrno();
    ::close(l.nlFd);
    l.nlFd = -1;
    return r;
  }
  l.stopFd = ::eventfd(0, EFD_CLOEXEC);
  // Snapshot of the present interfaces, so that only changes are reported.
  std::vector<LinkInfo> links;
  readLinks(links);
  l.flags.clear();
  for (auto& li : links) l.flags[li.index] = li.flags | (li.carrier ? kIffLowerUp : 0);
  l.thread = std::thread(run, &l);
  return 0;
}

void stop(Listener& l, std::unique_lock<std::mutex>& lock) {
  if (l.nlFd < 0) return;
  const uint64_t one = 1;
  (void)!::write(l.stopFd, &one, sizeof one);
  std::thread t = std::move(l.thread);
  lock.unlock();
  if (t.joinable()) t.join();
  lock.lock();
  ::close(l.nlFd);
  ::close(l.stopFd);
  l.nlFd = -1;
  l.stopFd = -1;
}

}  // namespace

int eventRegister(Entry& e, int kernelIndex) {
  if (e.kind != Kind::Event) return -38;
  if (kernelIndex != -1) {
    char name[IF_NAMESIZE];
    if (!::if_indextoname(static_cast<unsigned>(kernelIndex), name)) return -6;
  }
  Listener& l = listener();
  std::unique_lock<std::mutex> lock(l.mutex);
  if (l.nlFd < 0) {
    if (const int r = start(l); r < 0) return r;
  }
  e.registeredIndex = kernelIndex;
  l.registered.insert(&e);
  return 0;
}

int eventPostLinkState(int kernelIndex) {
  std::vector<LinkInfo> links;
  if (const int r = readLinks(links); r < 0) return r;
  Listener& l = listener();
  std::lock_guard<std::mutex> lock(l.mutex);
  for (const LinkInfo& li : links) {
    if (li.index != kernelIndex) continue;
    // The state reported now is the state the listener compares later changes with, so
    // a carrier change already told here is not told twice.
    auto it = l.flags.find(kernelIndex);
    if (it != l.flags.end()) it->second = li.carrier ? (it->second | kIffLowerUp) : (it->second & ~kIffLowerUp);
    const uint64_t bits = li.carrier ? kLinkGained : kLinkLost;
    for (Entry* e : l.registered) {
      if (e->registeredIndex == kernelIndex) post(*e, bits);
    }
    return 0;
  }
  return -6;
}

int eventUnregister(Entry& e) {
  Listener& l = listener();
  std::unique_lock<std::mutex> lock(l.mutex);
  if (!l.registered.erase(&e)) return 0;
  e.registeredIndex = -2;
  if (l.registered.empty()) stop(l, lock);
  return 0;
}

int eventFetch(Entry& e, void* record) {
  if (e.kind != Kind::Event) return -38;
  auto* r = static_cast<uint8_t*>(record);
  std::lock_guard<std::mutex> lock(e.eventMutex);
  e.fetchedEvents = e.pendingEvents;
  std::memcpy(r + 16, &e.pendingEvents, 8);
  std::memcpy(r + 24, &e.eventError, 4);
  return 0;
}

int eventAcknowledge(Entry& e, const void* record) {
  if (e.kind != Kind::Event) return -38;
  const auto* r = static_cast<const uint8_t*>(record);
  uint64_t keep = 0;
  std::memcpy(&keep, r + 16, 8);
  std::lock_guard<std::mutex> lock(e.eventMutex);
  // Bits that arrived after the fetch stay pending as well.
  e.pendingEvents = (e.pendingEvents & ~e.fetchedEvents) | keep;
  e.fetchedEvents = 0;
  e.eventError = 0;
  if (e.pendingEvents == 0) {
    uint64_t v = 0;
    (void)!::read(e.fd, &v, sizeof v);
  }
  return 0;
}

}  // namespace host::net::detail
