// The platform's PPPoE interfaces in user space. This machine's kernel has no PPP, so an
// interface such as "pppoe0" is a TUN device that carries the session's IP packets, and
// the PPPoE client (pppoe_engine.h) runs on a thread of the interface: discovery and
// session frames on packet sockets of the attached Ethernet interface, timers on the
// host clock. The interface requests of the platform create, attach, configure, read
// and destroy these interfaces.
#include <fcntl.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <thread>

#include "host/clock.h"
#include "host/errno_map.h"
#include "host/net_guard.h"
#include "net_internal.h"
#include "pppoe_engine.h"

namespace host::net::detail {
namespace {

using pppoe::Engine;
using namespace host::net::ioc;


// An Ethernet payload of 1500 bytes less 6 of PPPoE header and 2 of PPP protocol number leaves
// 1492 for IP.
constexpr int kDefaultMtu = 1492;
constexpr size_t kMaxCredential = 256;  // bytes of a name or secret, NUL included
constexpr size_t kErrorTextRoom = 256;  // bytes 20..275 of the error tag record
constexpr int kDueTimerRounds = 8;     // timers run at once when a deadline has passed

// The authentication record: name, two zero words, the two lengths (NUL included), and
// at byte 48 the references to the name and the secret (native pointers, one after the
// other), padded to the 64 bytes that the request code carries.
struct alignas(16) AuthRecord {
  char name[16];
  uint32_t zero[2];
  uint32_t userLength;
  uint32_t secretLength;
  // Fills bytes 32 to 47, so that the first reference lands at 48 and the second at 56, which ends
  // the record at 64.
  uint8_t pad[16];
  const char* user;
  const char* secret;
};
// The record is filled by a plain memcpy from the request, so a field that moved would be read
// from the wrong bytes; these checks stop the build instead.
static_assert(offsetof(AuthRecord, userLength) == 24 && offsetof(AuthRecord, user) == 48);
static_assert(sizeof(AuthRecord) == ioc::paramLength(ioc::kPppoeSetAuth));

// Overwrites the bytes through a volatile pointer, because ordinary stores to a string that is
// about to be cleared could be dropped as dead. The loop must come before clear(), which sets the
// size to 0.
void wipe(std::string& s) {
  volatile char* p = s.data();
  for (size_t i = 0; i < s.size(); ++i) p[i] = 0;
  s.clear();
}

// One PPPoE interface: a TUN device for IP, two packet sockets for frames, and an Engine between
// them. create() comes first, attach() then opens the sockets and starts the worker, and start()
// opens the session. Calls into the engine are made with mutex_ held, whether by the worker or by
// a requesting thread, so a Port method that the engine calls from within them must not lock
// mutex_ again.
class Interface : public pppoe::Port {
 public:
  explicit Interface(const std::string& name) : name_(name) { toLinuxIfName(name.c_str(), linuxName_); }
  ~Interface() override { shutdown(); }

  // On failure tun_ may stay open here; the caller drops the object, and the destructor closes it
  // through shutdown().
  int create() {
    // Non-blocking, because drainTun() reads until the read fails; a blocking descriptor would
    // hang the worker there with the lock held.
    tun_ = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (tun_ < 0) return negErrno();
    ifreq ifr{};
    std::memcpy(ifr.ifr_name, linuxName_, sizeof linuxName_);
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    if (::ioctl(tun_, TUNSETIFF, &ifr) != 0) return negErrno();
    // ifr_mtu shares a union with ifr_flags, so this overwrites the flags, which TUNSETIFF has
    // already used. The name lies outside that union and still selects the device.
    ifr.ifr_mtu = kDefaultMtu;
    return interfaceRequest(SIOCSIFMTU, ifr);
  }

  int attach(const char* etherSystemName) {
    std::lock_guard<std::mutex> lock(mutex_);
    // An engine exists from the first successful attach until shutdown(), so a second attach is
    // refused as busy.
    if (engine_) return -16;
    char ether[16];
    toLinuxIfName(etherSystemName, ether);
    etherIndex_ = static_cast<int>(::if_nametoindex(ether));
    if (etherIndex_ <= 0) return -6;
    ifreq ifr{};
    std::memcpy(ifr.ifr_name, ether, sizeof ether);
    if (const int r = interfaceRequest(SIOCGIFHWADDR, ifr); r < 0) return r;
    std::memcpy(mac_, ifr.ifr_hwaddr.sa_data, 6);
    discovery_ = openPacketSocket(pppoe::kEtherDiscovery);
    session_ = openPacketSocket(pppoe::kEtherSession);
    wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (discovery_ < 0 || session_ < 0 || wake_ < 0) {
      // A failed openPacketSocket() leaves its negative error in the member, whereas eventfd()
      // gives -1 and leaves the reason in errno. closeSockets() may change errno, so the result is
      // taken first.
      const int r = discovery_ < 0 ? discovery_ : session_ < 0 ? session_ : negErrno();
      closeSockets();
      return r;
    }
    // The engine must exist before the thread starts, since run() uses engine_ without a null
    // check. The worker then waits for mutex_ until attach() returns.
    engine_ = std::make_unique<Engine>(*this, mac_);
    worker_ = std::thread([this] { run(); });
    return 0;
  }

  int setAuth(const AuthRecord& rec) {
    // Lengths are checked before the references are followed. A length of 0 needs no reference and
    // leaves that credential empty.
    if (rec.userLength > kMaxCredential || rec.secretLength > kMaxCredential) return -22;
    if ((rec.userLength && !rec.user) || (rec.secretLength && !rec.secret)) return -14;
    std::lock_guard<std::mutex> lock(mutex_);
    wipe(user_);
    wipe(secret_);
    // Copies up to the first NUL or the given length, whichever comes first: "bob" with length 4
    // stores three characters. The engine gets these strings only in start(), so a change made
    // during a session waits for the next start.
    if (rec.userLength) user_.assign(rec.user, ::strnlen(rec.user, rec.userLength));
    if (rec.secretLength) secret_.assign(rec.secret, ::strnlen(rec.secret, rec.secretLength));
    return 0;
  }

  void setOption(uint32_t value) {
    std::lock_guard<std::mutex> lock(mutex_);
    option_ = value;
  }

  void askDns(uint32_t mask) {
    std::lock_guard<std::mutex> lock(mutex_);
    dnsMask_ = mask & 0x3;
  }

  // Starts the session (an address given to the interface, or the interface set up).
  int start(uint32_t wantedLocal) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!engine_) return -6;
    // An address request followed by an interface-up request calls start() twice; the second call,
    // with address 0, returns here and leaves the first address in place.
    if (engine_->started()) return 0;
    engine_->setCredentials(user_, secret_);
    engine_->setDnsRequest(dnsMask_);
    engine_->setLocalAddress(wantedLocal);
    engine_->open(host::clock::monotonicUs());
    // The worker may be sleeping on a deadline computed before open(); waking it makes it ask the
    // engine for the next deadline again.
    wakeWorker();
    return 0;
  }

  void stopSession() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (engine_) engine_->close(host::clock::monotonicUs());
    wakeWorker();
  }

  // Reads of the session state; a zero record when nothing is attached.
  void read(unsigned long request, uint8_t* rec) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Timers may send frames or change the session, so even a read request can have these effects,
    // on the caller's thread.
    if (engine_) runDueTimers(host::clock::monotonicUs());
    uint32_t value = 0;
    switch (request) {
      case kPppoeGetPhase:
        value = engine_ ? static_cast<uint32_t>(engine_->phase()) : 0;
        break;
      case kPppoeGetDiscoveryState:
        value = engine_ ? static_cast<uint32_t>(engine_->discoveryState()) : 0;
        break;
      case kPppoeGetAuthState:
        value = engine_ ? static_cast<uint32_t>(engine_->authState()) : 0;
        break;
      case kPppoeGetErrorTag: {
        value = engine_ ? engine_->errorTag() : 0;
        // The whole text area is cleared first, so no old bytes of the caller's record remain
        // after a short text. The text is cut to 255 characters and a NUL. The caller's record
        // must reach byte 275.
        std::memset(rec + 20, 0, kErrorTextRoom);
        if (engine_) std::snprintf(reinterpret_cast<char*>(rec + 20), kErrorTextRoom, "%s", engine_->errorText().c_str());
        break;
      }
      case kPppoeGetDns: {
        const uint32_t dns[2] = {engine_ ? engine_->dns(0) : 0, engine_ ? engine_->dns(1) : 0};
        std::memcpy(rec + 16, dns, sizeof dns);
        // Returns at once, because the shared copy below would overwrite the first address at byte
        // 16 with the zero in value.
        return;
      }
      default:
        break;
    }
    std::memcpy(rec + 16, &value, 4);
  }

  // Ends everything: the session (PADT), the thread, the sockets and the TUN device.
  void shutdown() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
      if (engine_) engine_->abort();
      wakeWorker();
    }
    // The lock is released before the join, since the worker needs mutex_ to see stopping_;
    // joining under it would deadlock. Descriptors are closed only after the join, because the
    // worker polls them without the lock.
    if (worker_.joinable()) worker_.join();
    std::lock_guard<std::mutex> lock(mutex_);
    engine_.reset();
    closeSockets();
    if (tun_ >= 0) ::close(tun_);
    tun_ = -1;
    wipe(user_);
    wipe(secret_);
  }

  // Port.
  void send(const uint8_t dst[6], uint16_t etherType, const std::vector<uint8_t>& payload) override {
    // Zeroed in full, so the padding of a short frame holds no stack bytes.
    uint8_t frame[ETH_FRAME_LEN] = {};
    // The limit is 1514 - 14 = 1500 bytes of payload; a longer one is dropped without an error.
    if (payload.size() > sizeof frame - ETH_HLEN) return;
    std::memcpy(frame, dst, 6);
    std::memcpy(frame + 6, mac_, 6);
    frame[12] = static_cast<uint8_t>(etherType >> 8);
    frame[13] = static_cast<uint8_t>(etherType);
    std::memcpy(frame + ETH_HLEN, payload.data(), payload.size());
    // Pads to the Ethernet minimum without checksum: a payload of 20 bytes makes 34 with the
    // header and is sent as 60.
    const size_t length = std::max<size_t>(ETH_ZLEN, ETH_HLEN + payload.size());
    sockaddr_ll to{};
    to.sll_family = AF_PACKET;
    to.sll_protocol = htons(etherType);
    to.sll_ifindex = etherIndex_;
    to.sll_halen = 6;
    std::memcpy(to.sll_addr, dst, 6);
    const int fd = etherType == pppoe::kEtherDiscovery ? discovery_ : session_;
    (void)::sendto(fd, frame, length, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }

  // The TUN device is non-blocking and the result is ignored, so a packet it does not take is
  // dropped.
  void deliver(const uint8_t* ip, size_t length) override { (void)!::write(tun_, ip, length); }

  // Both addresses are in network byte order: they are printed byte by byte as they lie in memory
  // and go into the netlink attributes unchanged.
  void networkUp(uint32_t local, uint32_t peer) override {
    char text[96];
    const auto* l = reinterpret_cast<const uint8_t*>(&local);
    const auto* p = reinterpret_cast<const uint8_t*>(&peer);
    std::snprintf(text, sizeof text, "IPCP up: %u.%u.%u.%u peer %u.%u.%u.%u", l[0], l[1], l[2], l[3], p[0], p[1],
                  p[2], p[3]);
    note(text);
    // When configuration is not allowed, the event is still logged but the kernel's interface
    // stays as it was.
    if (configurationAllowed("PPPoE address") < 0) return;
    ifreq ifr{};
    std::memcpy(ifr.ifr_name, linuxName_, sizeof linuxName_);
    // Reads the present flags and adds IFF_UP to them, because SIOCSIFFLAGS sets the whole flag
    // word and would otherwise clear the rest.
    if (interfaceRequest(SIOCGIFFLAGS, ifr) == 0) {
      ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
      interfaceRequest(SIOCSIFFLAGS, ifr);
    }
    alignas(nlmsghdr) char buf[256] = {};
    auto* h = reinterpret_cast<nlmsghdr*>(buf);
    h->nlmsg_len = NLMSG_LENGTH(sizeof(ifaddrmsg));
    h->nlmsg_type = RTM_NEWADDR;
    h->nlmsg_flags = NLM_F_CREATE | NLM_F_REPLACE;
    auto* ifa = static_cast<ifaddrmsg*>(NLMSG_DATA(h));
    ifa->ifa_family = AF_INET;
    // A point-to-point link has no subnet, hence /32: IFA_LOCAL is this end and IFA_ADDRESS the
    // peer.
    ifa->ifa_prefixlen = 32;
    ifa->ifa_index = ::if_nametoindex(linuxName_);
    addAttr(h, sizeof buf, IFA_LOCAL, &local, 4);
    addAttr(h, sizeof buf, IFA_ADDRESS, &peer, 4);
    Rtnl nl;
    if (const int r = nl.request(h); r < 0) note("address not set: " + std::string(std::strerror(-r)));
  }

  void networkDown() override { note("IPCP down"); }

  void note(const std::string& text) override {
    std::fprintf(stderr, "[host] %s: %s\n", name_.c_str(), text.c_str());
  }

  uint32_t random() override {
    uint32_t v = 0;
    if (::getrandom(&v, sizeof v, 0) != sizeof v) v = static_cast<uint32_t>(host::clock::monotonicUs() * 2654435761u);
    return v;
  }

 private:
  // These ioctls select the interface by the name in ifr, so a short-lived datagram socket is
  // enough to carry them. Answers come back in ifr. The error is taken before close(), which could
  // change errno.
  static int interfaceRequest(unsigned long request, ifreq& ifr) {
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return negErrno();
    const int r = ::ioctl(s, request, &ifr) < 0 ? negErrno() : 0;
    ::close(s);
    return r;
  }

  // Returns a descriptor or a negative error. Binding to etherIndex_ limits the socket to the
  // attached interface, so attach() must set the index first. Non-blocking mode is what ends the
  // loop in drainFrames().
  int openPacketSocket(uint16_t etherType) {
    const int fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, htons(etherType));
    if (fd < 0) return negErrno();
    sockaddr_ll at{};
    at.sll_family = AF_PACKET;
    at.sll_protocol = htons(etherType);
    at.sll_ifindex = etherIndex_;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
      const int r = negErrno();
      ::close(fd);
      return r;
    }
    return fd;
  }

  // Leaves tun_ alone, so that after a failed attach() the interface still exists and can be
  // attached again.
  void closeSockets() {
    for (int* fd : {&discovery_, &session_, &wake_}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
  }

  // The eventfd keeps its count, so a wake sent while the worker is not yet in ppoll() ends its
  // next wait. Before attach() there is no descriptor and this does nothing.
  void wakeWorker() {
    const uint64_t one = 1;
    if (wake_ >= 0) (void)!::write(wake_, &one, sizeof one);
  }

  // Hands every waiting frame of a packet socket to the engine (under the lock).
  void drainFrames(int fd, bool discovery, uint64_t now) {
    uint8_t frame[2048];
    for (;;) {
      sockaddr_ll from{};
      socklen_t fromLength = sizeof from;
      const ssize_t n = ::recvfrom(fd, frame, sizeof frame, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
      if (n < 0) return;
      // Packet sockets can also see frames this machine sends and, in promiscuous mode, frames for
      // other hosts; both are skipped, as are frames shorter than the 14-byte header.
      if (n < ETH_HLEN || from.sll_pkttype == PACKET_OUTGOING || from.sll_pkttype == PACKET_OTHERHOST) continue;
      const uint8_t* src = frame + 6;
      if (discovery) {
        // The length includes any Ethernet padding: a 60-byte frame hands over 46 bytes however
        // short its real content is.
        engine_->discoveryFrame(src, frame + ETH_HLEN, static_cast<size_t>(n) - ETH_HLEN, now);
      } else {
        engine_->sessionFrame(src, frame + ETH_HLEN, static_cast<size_t>(n) - ETH_HLEN, now);
      }
    }
  }

  // Needs the lock and a live engine, like drainFrames(). IFF_NO_PI means each read yields one
  // packet that begins with its IP header.
  void drainTun() {
    uint8_t packet[2048];
    for (;;) {
      const ssize_t n = ::read(tun_, packet, sizeof packet);
      if (n <= 0) return;
      engine_->sendIp(packet, static_cast<size_t>(n));
    }
  }

  // The worker sleeps without the lock, so requests can proceed meanwhile, and takes it again to
  // handle what arrived. That is why stopping_ is tested both before and after the wait.
  void run() {
    for (;;) {
      uint64_t waitUs = 1'000'000;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) return;
        const uint64_t next = engine_->nextDeadline();
        const uint64_t now = host::clock::monotonicUs();
        // A deadline of 0 means none and keeps the one-second wait. With next at 5,000,000 and now
        // at 4,700,000 the wait is 300,000 us; a deadline already passed gives 0, which also
        // avoids an unsigned wrap.
        if (next) waitUs = next > now ? next - now : 0;
      }
      // waitUs is time on the host clock, while ppoll() sleeps in real time, so the clock converts
      // it. A slice may end before the deadline; the loop then works out a new one.
      const uint64_t sliceUs = waitUs ? host::clock::realSliceUs(waitUs) : 0;
      pollfd fds[4] = {{wake_, POLLIN, 0}, {discovery_, POLLIN, 0}, {session_, POLLIN, 0}, {tun_, POLLIN, 0}};
      timespec ts{static_cast<time_t>(sliceUs / 1'000'000), static_cast<long>((sliceUs % 1'000'000) * 1000)};
      // A signal only ends the wait early: the entries keep their zero revents and the loop goes
      // on. Another error ends the worker.
      if (::ppoll(fds, 4, &ts, nullptr) < 0 && errno != EINTR) return;
      uint64_t drained = 0;
      // Reading resets the eventfd's count; left unread, it would keep every later ppoll() from
      // sleeping.
      if (fds[0].revents) (void)!::read(wake_, &drained, sizeof drained);
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) return;
      // Read again, since time has passed in ppoll() and the earlier value could miss a deadline
      // that is now due.
      const uint64_t now = host::clock::monotonicUs();
      if (fds[1].revents) drainFrames(discovery_, true, now);
      if (fds[2].revents) drainFrames(session_, false, now);
      if (fds[3].revents) drainTun();
      engine_->timer(now);
      runDueTimers(now);
    }
  }

  // Runs every timer that is due by now, a bounded number of rounds. State reads run them
  // first, so a reader sees the session as it stands at the clock's time even when this
  // thread has not woken since a deadline passed (a driven clock can pass several).
  void runDueTimers(uint64_t now) {
    // The deadline is fetched anew each round, as timer() may set another that is also past. The
    // bound keeps a deadline that never moves beyond now from looping forever with the lock held.
    // The caller must hold mutex_ and have an engine.
    for (int round = 0; round < kDueTimerRounds; ++round) {
      const uint64_t next = engine_->nextDeadline();
      if (next == 0 || next > now) return;
      engine_->timer(now);
    }
  }

  std::string name_;
  char linuxName_[16];
  int tun_ = -1;
  int discovery_ = -1;
  int session_ = -1;
  int wake_ = -1;
  int etherIndex_ = 0;
  uint8_t mac_[6] = {};
  std::string user_;
  std::string secret_;
  uint32_t option_ = 0;
  uint32_t dnsMask_ = 0;
  // Set once by shutdown() and not cleared again.
  bool stopping_ = false;
  std::mutex mutex_;
  // Null until attach() succeeds and again after shutdown(); the methods that requests call test
  // it first.
  std::unique_ptr<Engine> engine_;
  // Must be joined before destruction, since destroying a joinable std::thread ends the program;
  // shutdown() sees to that.
  std::thread worker_;
};

std::mutex gInterfacesMutex;
// Callers must hold gInterfacesMutex while they use the returned map. It is allocated once and not
// freed, so program exit runs no Interface destructors from it while other threads may still be at
// work.
std::map<std::string, std::shared_ptr<Interface>>& interfaces() {
  static auto* m = new std::map<std::string, std::shared_ptr<Interface>>();
  return *m;
}

// Returns shared ownership, so the object outlives a concurrent destroy() until the caller lets
// go; requests on it then find no engine.
std::shared_ptr<Interface> find(const std::string& name) {
  std::lock_guard<std::mutex> lock(gInterfacesMutex);
  auto it = interfaces().find(name);
  return it == interfaces().end() ? nullptr : it->second;
}

// A request missing here is left to the ordinary handling. One added here also needs its own
// branch in pppoeRequest(), where the last switch treats whatever is left as kPppoeAskDns.
bool isPppoeRequest(unsigned long request) {
  switch (request) {
    case kIfCreate:
    case kPppoeAttach:
    case kPppoeSetAuth:
    case kPppoeSetOption:
    case kPppoeAskDns:
    case kPppoeGetPhase:
    case kPppoeGetDns:
    case kPppoeGetDiscoveryState:
    case kPppoeGetErrorTag:
    case kPppoeGetAuthState:
    case kIfDestroy:
      return true;
    default:
      return false;
  }
}

int create(const std::string& name) {
  if (const int g = configurationAllowed("PPPoE interface create"); g < 0) return g;
  if (name.rfind("pppoe", 0) != 0) return -22;  // only PPPoE interfaces are cloned here
  // Held through the device's creation, so two requests for the same name cannot both pass the
  // check. The map gets the interface only once its device exists.
  std::lock_guard<std::mutex> lock(gInterfacesMutex);
  if (interfaces().count(name)) return -17;
  auto itf = std::make_shared<Interface>(name);
  if (const int r = itf->create(); r < 0) return r;
  interfaces()[name] = itf;
  return 0;
}

int destroy(const std::string& name) {
  if (const int g = configurationAllowed("PPPoE interface destroy"); g < 0) return g;
  std::shared_ptr<Interface> itf;
  {
    std::lock_guard<std::mutex> lock(gInterfacesMutex);
    auto it = interfaces().find(name);
    if (it == interfaces().end()) return -6;
    itf = it->second;
    // Removed from the map before shutdown(), which runs outside the registry lock because it
    // waits for the worker. Other interfaces stay reachable meanwhile, and lookups of this name
    // already fail.
    interfaces().erase(it);
  }
  itf->shutdown();
  return 0;
}

}  // namespace

// Interface requests that concern PPPoE interfaces. Returns true with *result set when
// the request was answered here; setting flags of a PPPoE interface starts or ends its
// session and then goes on to the ordinary handling (false).
bool pppoeRequest(unsigned long request, void* arg, int* result) {
  auto* rec = static_cast<uint8_t*>(arg);
  char sname[16] = {};
  // Copies 15 of the 16 name bytes, so the zeroed last byte ends the string even if the caller's
  // name fills its field.
  std::memcpy(sname, rec, 15);
  const std::string name = sname;
  if (request == kSetIfFlags || request == kAddIfAddr) {
    auto itf = find(name);
    if (!itf) return false;
    if (const int g = configurationAllowed("PPPoE interface configuration"); g < 0) {
      *result = g;
      return true;
    }
    if (request == kAddIfAddr) {
      uint32_t local = 0;
      // The socket address starts at byte 16 and its IPv4 address lies 4 bytes in, hence byte 20.
      // It is kept in network byte order.
      std::memcpy(&local, rec + 16 + 4, 4);
      *result = itf->start(local);
      // Answered here, so the ordinary handling does not set the address; networkUp() sets the one
      // that the session reports.
      return true;
    }
    uint32_t flags = 0;
    std::memcpy(&flags, rec + 16, 4);
    if (flags & 0x1) {
      // The result is dropped: with nothing attached no session starts, yet the flag change still
      // goes on to the ordinary handling. Address 0 stands for no particular wish.
      itf->start(0);
    } else {
      itf->stopSession();
    }
    return false;
  }
  if (!isPppoeRequest(request)) return false;
  if (request == kIfCreate) {
    *result = create(name);
    return true;
  }
  if (request == kIfDestroy) {
    *result = destroy(name);
    return true;
  }
  auto itf = find(name);
  if (!itf) {
    *result = -6;
    return true;
  }
  const bool reading = request == kPppoeGetPhase || request == kPppoeGetDns || request == kPppoeGetDiscoveryState ||
                       request == kPppoeGetErrorTag || request == kPppoeGetAuthState;
  // Reads are answered before the configuration check, so they work even where changes are
  // refused. A new read request must join this list, or it would reach the switch below.
  if (reading) {
    itf->read(request, rec);
    *result = 0;
    return true;
  }
  if (const int g = configurationAllowed("PPPoE interface configuration"); g < 0) {
    *result = g;
    return true;
  }
  uint32_t value = 0;
  // Only the option and DNS requests use this word; for the others the same bytes belong to a name
  // or to the record's zero words.
  std::memcpy(&value, rec + 16, 4);
  switch (request) {
    case kPppoeAttach: {
      char ether[16] = {};
      std::memcpy(ether, rec + 16, 15);
      *result = itf->attach(ether);
      break;
    }
    case kPppoeSetAuth: {
      AuthRecord auth;
      // Copied to a local because the request buffer need not have the record's 16-byte alignment.
      // The two references still point at the caller's memory, which must stay valid until
      // setAuth() has copied the strings.
      std::memcpy(&auth, rec, sizeof auth);
      *result = itf->setAuth(auth);
      break;
    }
    case kPppoeSetOption:
      itf->setOption(value);
      *result = 0;
      break;
    default:  // kPppoeAskDns
      itf->askDns(value);
      *result = 0;
      break;
  }
  return true;
}

}  // namespace host::net::detail
