// The stub resolver for IPv4: name-to-address (A) and address-to-name (PTR) lookups on
// contexts that live in the caller's pool. Queries go over UDP to at most two servers,
// over TCP with EDNS0 after a truncated answer; answers are cached. A lookup blocks the
// caller, or runs without blocking and is driven by the library's epoll wait.
#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "dns_cache.h"
#include "dns_message.h"
#include "host/path.h"
#include "libnet.h"

namespace {

// The host map: "/etc/hosts" below the host root, lines of a dotted IPv4 address and the
// names that resolve to it ('#' starts a comment). Read before any server is asked, so
// tests can point names at their own peers without a DNS server. The parsed map is kept
// and read again only when the file's modification time (or size, or the host root)
// changes; the reading happens before a lookup takes the library lock.
struct HostMap {
  std::mutex mutex;  // guards everything below; held only to copy or search the map
  std::string path;
  bool present = false;
  std::filesystem::file_time_type stamp{};
  uintmax_t size = 0;
  std::vector<std::pair<TejNetInAddr, std::string>> names;
};

HostMap& hostMap() {
  static auto* m = new HostMap();
  return *m;
}

std::vector<std::pair<TejNetInAddr, std::string>> parseHostMap(const std::string& path) {
  std::vector<std::pair<TejNetInAddr, std::string>> names;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    line = line.substr(0, line.find('#'));
    std::istringstream words(line);
    std::string addr;
    std::string alias;
    if (!(words >> addr)) continue;
    TejNetInAddr a{};
    if (libnet_inet_pton(addr.c_str(), &a, false) != 1) continue;
    while (words >> alias) names.emplace_back(a, alias);
  }
  return names;
}

// Reads the file again when it changed since the last reading. Never under the library
// lock: a slow file must not hold up the rest of the library.
void hostMapRefresh() {
  const std::string path = host::map("/etc/hosts");
  std::error_code ec;
  const auto stamp = std::filesystem::last_write_time(path, ec);
  const bool present = !ec;
  const uintmax_t size = present ? std::filesystem::file_size(path, ec) : 0;
  HostMap& m = hostMap();
  {
    std::lock_guard<std::mutex> lock(m.mutex);
    if (m.path == path && m.present == present && (!present || (m.stamp == stamp && m.size == size))) return;
  }
  auto names = present ? parseHostMap(path) : std::vector<std::pair<TejNetInAddr, std::string>>{};
  std::lock_guard<std::mutex> lock(m.mutex);
  m.path = path;
  m.present = present;
  m.stamp = stamp;
  m.size = size;
  m.names = std::move(names);
}

bool hostMapLookup(const char* name, TejNetInAddr* out) {
  HostMap& m = hostMap();
  std::lock_guard<std::mutex> lock(m.mutex);
  for (const auto& [addr, alias] : m.names) {
    if (strcasecmp(alias.c_str(), name) == 0) {
      *out = addr;
      return true;
    }
  }
  return false;
}

constexpr int kWorkSize = 768;
constexpr int kTcpTimeoutUs = 6'000'000;
constexpr int64_t kTcpPassOver = 5'999'999;
constexpr int kPending = 1;  // do_resolv: the lookup goes on without blocking

enum : uint32_t {
  kRunning = 0x1,
  kNonBlocking = 0x2,
  kTimeoutSet = 0x4,
  kDataWaiting = 0x8,
  kEnded = 0x10,
  kInCallback = 0x20,
  kInRoutine = 0x40,
  kAbortRequested = 0x80,
  kRefuseNtoa = 0x100,
  kRefuseAton = 0x200,
  kFresh = 0x400,
  kNoDottedQuad = 0x800,
  kEdns = 0x1000,
  kTcp = 0x2000,
  kTcpConnected = 0x4000,
  kTcpFailed = 0x8000,
  kConnecting = 0x10000,
  kRefusedSeen = 0x20000,
  kCachedWaiting = 0x40000,
};

struct Context {
  Context* next;
  Context* prev;
  TejNetSync sync;
  char name[32];
  // Per-lookup part, cleared at every start.
  struct Lookup {
    int op;  // 0 name-to-address, 1 address-to-name
    int serverCount;
    uint16_t queryId;
    int timeoutUs;
    int retries;
    int sock;
    int32_t error;
    int pass;
    int serverIndex;
    TejNetInAddr* addrOut;
    char hostname[256];
    TejNetInAddr addr;
    char* nameOut;
    int nameOutSize;
    uint64_t attemptStart;
    int64_t tcpSum;
    int queryOff;
    int queryLen;       // with the EDNS0 record
    int queryLenPlain;  // without it
    uint32_t servers[2];
  } l;
  int32_t poolId;
  int id;
  uint8_t work[kWorkSize];
  int workSize;
  int tcpExpected;
  uint32_t flags;
  DnsCacheScratch cache;
};

Context* gHead = nullptr;
Context* gTail = nullptr;
uint16_t gNextId = 1;
int gPreferred = 0;

Context* findContext(int id) {
  for (Context* c = gHead; c; c = c->next) {
    if (c->id == id) return c;
  }
  return nullptr;
}

uint16_t takeQueryId() {
  const uint16_t id = gNextId;
  uint16_t next = static_cast<uint16_t>(libnet_get_random());
  if (next == id) next = static_cast<uint16_t>(id + 1);
  if (next == 0) next = 1;
  gNextId = next;
  return id;
}

void closeQuerySocket(Context* c) {
  if (c->l.sock >= 0) {
    tejNetSocketClose(c->l.sock);
    c->l.sock = -1;
  }
  c->flags &= ~(kTcpConnected | kTimeoutSet | kConnecting);
}

int32_t set_timeout(Context* c, int us) {
  const int32_t rec[3] = {c->id, c->l.sock, (c->flags & kNonBlocking) ? us : -1};
  int32_t r = libnet_netcontrol(-1, 0x20000024, const_cast<int32_t*>(rec), sizeof rec);
  if (r < 0) return r;
  const int v = us > 0 ? us : 1;
  tejNetSetsockopt(c->l.sock, TEJ_NET_SOL_SOCKET, TEJ_NET_SO_SNDTIMEO, &v, sizeof v);
  r = tejNetSetsockopt(c->l.sock, TEJ_NET_SOL_SOCKET, TEJ_NET_SO_RCVTIMEO, &v, sizeof v);
  c->flags |= kTimeoutSet;
  return r < 0 ? r : 0;
}

int32_t create_socket(Context* c) {
  const bool tcp = c->flags & kTcp;
  const int32_t s = tejNetSocket(c->name, TEJ_NET_AF_INET, tcp ? TEJ_NET_SOCK_STREAM : TEJ_NET_SOCK_DGRAM, 0);
  if (s < 0) return s;
  c->l.sock = s;
  const int prio = -1;
  tejNetSetsockopt(s, TEJ_NET_SOL_SOCKET, TEJ_NET_SO_POLICY, &prio, sizeof prio);
  // A TCP query socket connects blocking (bounded by the TCP time-out); reads of a
  // non-blocking lookup then only take what has arrived.
  if ((c->flags & kNonBlocking) && !tcp) {
    const int one = 1;
    tejNetSetsockopt(s, TEJ_NET_SOL_SOCKET, TEJ_NET_SO_NBIO, &one, sizeof one);
  }
  return set_timeout(c, -1);
}

void serverAddress(uint32_t server, TejNetSockaddrIn* sin) {
  std::memset(sin, 0, sizeof *sin);
  sin->sin_len = sizeof *sin;
  sin->sin_family = TEJ_NET_AF_INET;
  sin->sin_port = tejNetHtons(53);
  sin->sin_addr.s_addr = server;
}

bool blocking(const Context* c) { return !(c->flags & kNonBlocking); }
bool deferred(const Context* c) { return (c->flags & kNonBlocking) && !(c->flags & kInCallback); }

int32_t send_query_message(Context* c, uint32_t server, int* outcome) {
  const bool tcp = c->flags & kTcp;
  if (!tcp || !(c->flags & kTcpConnected)) {
    TejNetSockaddrIn sin;
    serverAddress(server, &sin);
    const bool unlock = blocking(c) || tcp;
    if (unlock) libnet_unlock();
    int32_t r = tejNetConnect(c->l.sock, reinterpret_cast<TejNetSockaddr*>(&sin), sizeof sin);
    if (unlock) libnet_lock();
    if (r == TEJ_NET_ERROR_ISCONN) r = 0;
    if (r < 0) {
      if (tcp) *outcome = kDnsTcpFailed;
      return r;
    }
    if (tcp) c->flags |= kTcpConnected;
  }
  const uint8_t* query = c->work + c->l.queryOff;
  int32_t r;
  if (tcp) {
    uint8_t drain[32];
    while (tejNetRecv(c->l.sock, drain, sizeof drain, 0x80) > 0) {
    }
    c->tcpExpected = 0;
    uint8_t lenBytes[2] = {static_cast<uint8_t>(c->l.queryLen >> 8), static_cast<uint8_t>(c->l.queryLen)};
    TejNetIovec iov[2] = {{lenBytes, 2}, {const_cast<uint8_t*>(query), static_cast<size_t>(c->l.queryLen)}};
    TejNetMsghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = 2;
    r = tejNetSendmsg(c->l.sock, &msg, 0);
    if (r < 0) *outcome = kDnsTcpFailed;
  } else {
    r = tejNetSend(c->l.sock, query, static_cast<size_t>(c->l.queryLen), 0);
  }
  if (r == TEJ_NET_ERROR_WOULDBLOCK && !blocking(c)) r = 0;
  return r < 0 ? r : 0;
}

// Receives one answer into the work buffer after the query; its length, or an error
// with *outcome set.
int32_t recv_query_message(Context* c, int* outcome) {
  // Read once while the lock is held: an abort on another thread changes the flags word
  // while the receive below runs without the lock.
  const bool blocks = blocking(c);
  const int answerOff = c->l.queryOff + c->l.queryLen;
  const int room = c->workSize - answerOff;
  uint8_t* answer = c->work + answerOff;
  int32_t r;
  if (c->flags & kTcp) {
    if (!blocks) {
      int avail = 0;
      tejNetIoctl(c->l.sock, host::net::ioc::kBytesReadable, &avail);
      if ((c->tcpExpected == 0 && avail < 2) || (c->tcpExpected > 0 && avail < c->tcpExpected)) {
        *outcome = kDnsKeepWaiting;
        return 0;
      }
    }
    if (c->tcpExpected == 0) {
      uint8_t lenBytes[2];
      if (blocks) libnet_unlock();
      r = tejNetRecv(c->l.sock, lenBytes, 2, 0x40);
      if (blocks) libnet_lock();
      if (r >= 0 && r < 2) {
        *outcome = kDnsTcpFailed;
        return TEJ_NET_ERROR_SHORT;
      }
      if (r < 0) goto failed;
      c->tcpExpected = lenBytes[0] << 8 | lenBytes[1];
      if (c->tcpExpected > room || c->tcpExpected == 0) {
        *outcome = kDnsTcpFailed;
        return TEJ_NET_ERROR_SHORT;
      }
      if (!blocks) {
        int avail = 0;
        tejNetIoctl(c->l.sock, host::net::ioc::kBytesReadable, &avail);
        if (avail < c->tcpExpected) {
          *outcome = kDnsKeepWaiting;
          return 0;
        }
      }
    }
    if (blocks) libnet_unlock();
    r = tejNetRecv(c->l.sock, answer, static_cast<size_t>(c->tcpExpected), 0x40);
    if (blocks) libnet_lock();
    if (r >= 0 && r < c->tcpExpected) {
      *outcome = kDnsTcpFailed;
      return TEJ_NET_ERROR_SHORT;
    }
    if (r >= 0) c->tcpExpected = 0;
  } else {
    if (blocks) libnet_unlock();
    r = tejNetRecv(c->l.sock, answer, static_cast<size_t>(room), 0);
    if (blocks) libnet_lock();
  }
  if (r >= 0) return r;
failed:
  if (r == TEJ_NET_ERROR_CONNREFUSED) {
    if (!(c->flags & kRefusedSeen)) {
      c->flags |= kRefusedSeen;
      *outcome = kDnsNextServer;
    } else {
      *outcome = kDnsFinal;
    }
    return r;
  }
  if (r == TEJ_NET_ERROR_WOULDBLOCK) {
    if (!blocks) {
      *outcome = kDnsKeepWaiting;
      return 0;
    }
    *outcome = kDnsNextServer;
    return TEJ_NET_ERROR_NO_ANSWER;
  }
  // Any other receive error (a reset connection, an abort) ends the lookup with it; an
  // answer cut short by the server closing the connection is handled above.
  *outcome = kDnsFinal;
  return r;
}

int32_t get_answer(Context* c, const uint8_t* answer, int len, int* outcome) {
  const char* asked = reinterpret_cast<const char*>(c->work);
  const int answerEnd = c->l.queryOff + c->l.queryLen + len;
  DnsAnswerRequest req{};
  req.name = asked;
  req.type = c->l.op == 0 ? kDnsTypeA : kDnsTypePtr;
  req.checkId = !(c->flags & kTcp);
  req.id = c->l.queryId;
  req.acceptTruncated = (c->flags & kTcpFailed) != 0;
  req.addr = c->l.op == 0 ? c->l.addrOut : nullptr;
  req.hostname = c->l.op == 1 ? c->l.nameOut : nullptr;
  req.hostnameSize = c->l.nameOutSize;
  req.scratch = answerEnd < c->workSize ? reinterpret_cast<char*>(c->work + answerEnd) : nullptr;
  req.scratchSize = c->workSize - answerEnd;
  const int32_t r = dns_parse_answer(answer, len, req, outcome);
  if (r == TEJ_NET_ERROR_SHORT && (c->flags & kTcp)) *outcome = kDnsTcpFailed;
  return r;
}

// One exchange with a server. Returns the lookup's result with *outcome, or kPending.
// The cache is asked first every time, also when data is waiting: a cached answer found
// when the lookup started is delivered from the first event.
int32_t do_transaction(Context* c, uint32_t server, bool receiveOnly, int* outcome) {
  *outcome = kDnsFinal;
  if (c->flags & kAbortRequested) return TEJ_NET_ERROR_ABORTED;
  const int answerOff = c->l.queryOff + c->l.queryLen;
  uint8_t* answer = c->work + answerOff;
  int answerLen = c->workSize - answerOff;
  const bool cachedWaiting = c->flags & kCachedWaiting;
  c->flags &= ~kCachedWaiting;
  if (libnet_dns_cache_send_qhook(&c->cache, server, c->work + c->l.queryOff, c->l.queryLenPlain, answer,
                                  &answerLen) == 1) {
    if (deferred(c)) {
      c->flags |= kCachedWaiting;
      set_timeout(c, 0);
      return kPending;
    }
    const int32_t r = get_answer(c, answer, answerLen, outcome);
    if (r == 0) c->flags |= kEnded;
    return r;
  }
  if (cachedWaiting) {
    // The cached answer went away before its event (cleared or expired): nothing was
    // sent yet, so ask the server now.
    receiveOnly = false;
    c->flags &= ~kDataWaiting;
  }
  if (!receiveOnly && !(c->flags & kDataWaiting)) {
    const int32_t r = send_query_message(c, server, outcome);
    if (r < 0) return r;
    if (deferred(c)) return kPending;
  }
  c->flags &= ~kDataWaiting;
  const int32_t n = recv_query_message(c, outcome);
  if (n < 0) return n;
  if (n == 0 && *outcome == kDnsKeepWaiting) return kPending;
  const int32_t r = get_answer(c, answer, n, outcome);
  if (r == 0) {
    c->flags |= kEnded;
    libnet_dns_cache_send_rhook(&c->cache, server, answer, n);
  }
  return r;
}

int32_t buildQuery(Context* c) {
  const char* name = reinterpret_cast<const char*>(c->work);
  const int off = (static_cast<int>(std::strlen(name)) + 1 + 3) & ~3;
  if (c->l.queryId == 0) c->l.queryId = takeQueryId();
  const uint16_t type = c->l.op == 0 ? kDnsTypeA : kDnsTypePtr;
  const int32_t len = create_query_message(c->work + off, c->workSize - off, c->l.queryId, name, type,
                                               (c->flags & kEdns) != 0, kWorkSize);
  if (len < 0) return len;
  c->l.queryOff = off;
  c->l.queryLen = len;
  c->l.queryLenPlain = (c->flags & kEdns) ? len - kDnsOptSize : len;
  return 0;
}

// The query loop over passes and servers; resumable for lookups that do not block.
int32_t do_resolv(Context* c) {
  if (c->l.sock < 0) {
    const int32_t r = create_socket(c);
    if (r < 0) return r;
  }
  TejNetDnsServers servers{};
  const int32_t count = libnet_get_dns_info(&servers);
  if (count < 0) return count;
  if (count == 0) return TEJ_NET_ERROR_NO_SERVER;
  // A lookup starts at the preferred server; when the list has since become shorter than
  // that index, at the first server, so that the first pass still asks every server.
  if (c->l.serverCount == 0 && c->l.serverIndex >= count) c->l.serverIndex = 0;
  c->l.serverCount = count;
  c->l.servers[0] = servers.primary.s_addr;
  c->l.servers[1] = servers.secondary.s_addr;
  bool receiveOnly = false;
  if ((c->flags & kInCallback) && (c->flags & kDataWaiting) && c->l.serverIndex > 0) {
    --c->l.serverIndex;  // the same server has answered
    receiveOnly = true;
  }
  // The server of an exchange that ends the lookup or leaves it pending becomes the
  // preferred one, except in the exchange that resumes after data arrived: that server
  // was taken when the exchange was left pending, and another lookup may have moved the
  // preference since.
  bool resumed = receiveOnly;
  for (; c->l.pass <= c->l.retries; ++c->l.pass, c->l.serverIndex = 0) {
    while (c->l.serverIndex < c->l.serverCount) {
      const uint32_t server = c->l.servers[c->l.serverIndex];
      if (!receiveOnly) {
        const int32_t r = buildQuery(c);
        if (r < 0) return r;
        c->l.attemptStart = libnet_get_system_time();
      }
      int64_t attempt = static_cast<int64_t>(c->l.timeoutUs) << std::min(c->l.pass, 20);
      if (c->l.pass > 0) attempt /= c->l.serverCount;
      int64_t remaining = attempt - static_cast<int64_t>(libnet_get_system_time() - c->l.attemptStart);
      int waitUs;
      if (c->flags & kTcp) {
        if (!receiveOnly) {
          // The budget counts each attempt's full time, so that whether TCP gets its
          // turn never hangs on the microseconds spent building the query.
          c->l.tcpSum += attempt;
          if (c->l.tcpSum <= kTcpPassOver) {
            ++c->l.serverIndex;
            continue;
          }
        }
        waitUs = kTcpTimeoutUs;
      } else {
        if (remaining < 0) {
          ++c->l.serverIndex;
          receiveOnly = false;
          continue;
        }
        waitUs = static_cast<int>(std::min<int64_t>(remaining, 0x7FFFFFFF));
      }
      int32_t r = set_timeout(c, waitUs);
      if (r < 0) return r;
      int outcome = kDnsFinal;
      r = do_transaction(c, server, receiveOnly, &outcome);
      receiveOnly = false;
      const bool takePreferred = !resumed;
      resumed = false;
      if (r == kPending) {
        if (takePreferred) gPreferred = c->l.serverIndex;
        ++c->l.serverIndex;  // the next index; a resumed receive steps back to this server
        return kPending;
      }
      switch (outcome) {
        case kDnsFinal:
          if (takePreferred) gPreferred = c->l.serverIndex;
          ++c->l.serverIndex;
          return r;
        case kDnsNextServer:
          ++c->l.serverIndex;
          continue;
        case kDnsKeepWaiting: {
          remaining = attempt - static_cast<int64_t>(libnet_get_system_time() - c->l.attemptStart);
          if ((c->flags & kTcp) ? false : remaining <= 0) {
            ++c->l.serverIndex;
            continue;
          }
          if (!blocking(c)) {
            set_timeout(c, static_cast<int>(std::min<int64_t>(std::max<int64_t>(remaining, 1), 0x7FFFFFFF)));
            if (takePreferred) gPreferred = c->l.serverIndex;
            ++c->l.serverIndex;
            return kPending;
          }
          receiveOnly = true;
          continue;
        }
        case kDnsTruncated:
          if (c->flags & kTcpFailed) return r;
          c->flags |= kTcp | kEdns;
          closeQuerySocket(c);
          r = create_socket(c);
          if (r < 0) return r;
          continue;  // the same server, over TCP
        case kDnsTcpFailed:
          c->flags &= ~(kTcp | kEdns);
          c->flags |= kTcpFailed;
          closeQuerySocket(c);
          r = create_socket(c);
          if (r < 0) return r;
          continue;  // the same server, over UDP
        default:
          return r;
      }
    }
  }
  gPreferred = 0;
  return TEJ_NET_ERROR_NO_ANSWER;
}

void endLookup(Context* c, int32_t result) {
  c->l.error = result;
  c->flags |= kEnded;
  c->flags &= ~kRunning;
  closeQuerySocket(c);
}

// The lookup routine: answers what needs no query, runs the query loop otherwise.
int32_t libnet_resolver_do_resolv(Context* c) {
  c->flags |= kInRoutine;
  int32_t r = 0;
  bool answered = false;
  char* target = reinterpret_cast<char*>(c->work);
  if (c->workSize <= 4) {
    r = TEJ_NET_ERROR_SHORT;
    answered = true;
  } else if (c->l.op == 1) {
    const auto* b = reinterpret_cast<const uint8_t*>(&c->l.addr.s_addr);
    if (b[0] == 127 && b[1] == 0 && b[2] == 0 && b[3] == 1) {
      answered = true;
      if (c->l.nameOutSize >= 10) {
        std::memcpy(c->l.nameOut, "localhost", 10);
      } else {
        r = TEJ_NET_ERROR_SHORT;
      }
    } else {
      std::snprintf(target, 256, "%u.%u.%u.%u.in-addr.arpa", b[3], b[2], b[1], b[0]);
    }
  } else {
    std::snprintf(target, 256, "%s", c->l.hostname);
    const size_t n = std::strlen(target);
    if (n > 0 && target[n - 1] == '.') target[n - 1] = '\0';
    TejNetInAddr quad{};
    if (std::strcmp(target, "localhost") == 0) {
      c->l.addrOut->s_addr = tejNetHtonl(0x7F000001);
      answered = true;
    } else if (!(c->flags & kNoDottedQuad) && libnet_inet_pton(target, &quad, false) == 1) {
      *c->l.addrOut = quad;
      answered = true;
    } else if (hostMapLookup(target, &quad)) {
      *c->l.addrOut = quad;
      answered = true;
    }
  }
  if (answered) {
    if ((c->flags & kNonBlocking) && !(c->flags & kInCallback) && r == 0) {
      // Ended at once; the query socket with a zero time-out lets the caller's epoll
      // wait report the resolver.
      if (create_socket(c) == 0) set_timeout(c, 0);
      c->l.error = 0;
      c->flags |= kEnded;
      c->flags &= ~kRunning;
    } else {
      endLookup(c, r);
    }
  } else {
    r = do_resolv(c);
    if (r == kPending) {
      r = 0;
    } else {
      endLookup(c, r);
    }
  }
  c->flags &= ~kInRoutine;
  if (c->flags & kAbortRequested) {
    libnet_sync_signal(&c->sync, 1);
    r = TEJ_NET_ERROR_ABORTED;
    endLookup(c, r);
  }
  return r;
}

int32_t checkStart(int flags, int validFlags, int* timeoutUs, int* retries) {
  if (flags & ~validFlags) return TEJ_NET_ERROR_INVAL;
  if (*timeoutUs < 0 || *retries < 0) return TEJ_NET_ERROR_INVAL;
  if (*timeoutUs == 0) *timeoutUs = 1'000'000;
  if (*retries == 0) *retries = 4;
  if (*timeoutUs < 1'000'000) return TEJ_NET_ERROR_INVAL;
  return 0;
}

void adjustTimeout(int* timeoutUs, int* retries) {
  if (*timeoutUs < 2'000'000) {
    *timeoutUs = 2'000'000;
    *retries = *retries - 1 < 1 ? 1 : *retries - 1;
  }
}

void beginLookup(Context* c, int op, int timeoutUs, int retries, int flags) {
  closeQuerySocket(c);
  std::memset(&c->l, 0, sizeof c->l);
  c->l.sock = -1;
  const uint32_t keepMark = c->flags & (op == 0 ? uint32_t{kRefuseAton} : uint32_t{kRefuseNtoa});
  c->flags = kRunning | keepMark | ((flags & 0x1) ? uint32_t{kNonBlocking} : 0u) |
             ((flags & 0x10000) ? uint32_t{kNoDottedQuad} : 0u);
  c->tcpExpected = 0;
  c->l.op = op;
  c->l.timeoutUs = timeoutUs;
  c->l.retries = retries;
  c->l.serverIndex = gPreferred;
}

}  // namespace

int32_t libnet_resolver_initialize() {
  gHead = gTail = nullptr;
  gNextId = static_cast<uint16_t>(libnet_get_random());
  if (gNextId == 0) gNextId = 1;
  gPreferred = 0;
  return libnet_dns_cache_init();
}

int32_t libnet_resolver_finalize() { return libnet_dns_cache_term(); }

int32_t libnet_resolver_clear_dns_cache() { return libnet_dns_cache_clear(); }

int32_t libnet_resolver_create(const char* name, int32_t poolId, int flags) {
  if (flags != 0 || !name) return TEJ_NET_ERROR_INVAL;
  if (std::strlen(name) > 31) return TEJ_NET_ERROR_NAMETOOLONG;
  libnet_meminfo* pool = libnet_pool_get(poolId);
  if (!pool) return TEJ_NET_ERROR_BADF;
  const int32_t id = libnet_syscall([&] { return static_cast<long>(host::net::resolverCreate(name)); });
  if (id < 0) return id;
  auto* c = static_cast<Context*>(libnet_malloc(pool, static_cast<int>(sizeof(Context)), TEJ_NET_MEM_CLEAR));
  if (!c) {
    tejNetSocketClose(id);
    return TEJ_NET_ERROR_NO_MEMORY;
  }
  const int32_t r = libnet_sync_create(&c->sync, 0, name);
  if (r != 0) {
    libnet_free(pool, c);
    tejNetSocketClose(id);
    return r;
  }
  std::snprintf(c->name, sizeof c->name, "%s", name);
  c->poolId = poolId;
  c->id = id;
  c->workSize = kWorkSize;
  c->flags = kFresh;
  c->l.sock = -1;
  c->prev = gTail;
  c->next = nullptr;
  (gTail ? gTail->next : gHead) = c;
  gTail = c;
  return id;
}

int32_t libnet_resolver_start_ntoa(int id, const char* hostname, TejNetInAddr* addr, int timeoutUs, int retries,
                                   int flags) {
  int32_t r = checkStart(flags, 0x1 | 0x10000, &timeoutUs, &retries);
  if (r < 0) return r;
  Context* c = findContext(id);
  if (!c) return TEJ_NET_ERROR_BADF;
  if (!hostname || !addr) return TEJ_NET_ERROR_INVAL;
  const size_t len = strnlen(hostname, 256);
  if (len < 1 || len > 255) return TEJ_NET_ERROR_INVAL;
  if (c->flags & kRefuseNtoa) {
    c->flags &= ~kRefuseNtoa;
    return TEJ_NET_ERROR_ABORTED;
  }
  if (c->flags & kRunning) return TEJ_NET_ERROR_BUSY;
  adjustTimeout(&timeoutUs, &retries);
  beginLookup(c, 0, timeoutUs, retries, flags);
  c->l.addrOut = addr;
  std::memcpy(c->l.hostname, hostname, len);
  c->l.hostname[len] = '\0';
  return libnet_resolver_do_resolv(c);
}

int32_t libnet_resolver_start_aton(int id, const TejNetInAddr* addr, char* hostname, int size, int timeoutUs,
                                   int retries, int flags) {
  int32_t r = checkStart(flags, 0x1, &timeoutUs, &retries);
  if (r < 0) return r;
  Context* c = findContext(id);
  if (!c) return TEJ_NET_ERROR_BADF;
  if (!addr || !hostname || size < 1) return TEJ_NET_ERROR_INVAL;
  if (c->flags & kRefuseAton) {
    c->flags &= ~kRefuseAton;
    return TEJ_NET_ERROR_ABORTED;
  }
  if (c->flags & kRunning) return TEJ_NET_ERROR_BUSY;
  adjustTimeout(&timeoutUs, &retries);
  beginLookup(c, 1, timeoutUs, retries, flags);
  c->l.addr = *addr;
  c->l.nameOut = hostname;
  c->l.nameOutSize = size;
  return libnet_resolver_do_resolv(c);
}

int32_t libnet_resolver_get_error(int id, int32_t* error) {
  Context* c = findContext(id);
  if (!c) return TEJ_NET_ERROR_BADF;
  if (!error) return TEJ_NET_ERROR_INVAL;
  *error = c->l.error;
  return 0;
}

namespace {

// Aborts the context's lookup: its sockets aborted, the abort flag set, a non-blocking
// lookup between events ended at once. 0x8041010f when no lookup runs.
int32_t libnet_resolver_abort_ctx(Context* c) {
  if (c->flags & kEnded) return 0;
  if (!(c->flags & kRunning)) return TEJ_NET_ERROR_NOTBLK;
  if (c->l.sock >= 0) {
    tejNetSocketAbort(c->l.sock, 0);
    tejNetSocketAbort(c->id, 0);
  }
  c->flags |= kAbortRequested;
  if ((c->flags & kNonBlocking) && !(c->flags & kInRoutine)) {
    libnet_sync_signal(&c->sync, 1);
    endLookup(c, TEJ_NET_ERROR_ABORTED);
  }
  return 0;
}

}  // namespace

int32_t libnet_resolver_abort(int id, int flags) {
  if (flags < 0 || flags > 3) return TEJ_NET_ERROR_INVAL;
  Context* c = findContext(id);
  if (!c) return TEJ_NET_ERROR_BADF;
  const int32_t ctxResult = libnet_resolver_abort_ctx(c);
  if (ctxResult < 0 || (c->flags & kEnded)) {
    if (flags & 0x1) c->flags |= kRefuseNtoa;
    if (flags & 0x2) c->flags |= kRefuseAton;
    if (flags) return 0;
  }
  return ctxResult;
}

int32_t libnet_resolver_destroy(int id) {
  Context* c = findContext(id);
  if (!c) return TEJ_NET_ERROR_BADF;
  if ((c->flags & kRunning) && !(c->flags & kEnded)) return TEJ_NET_ERROR_BUSY;
  closeQuerySocket(c);
  tejNetSocketClose(c->id);
  libnet_sync_destroy(&c->sync);
  (c->prev ? c->prev->next : gHead) = c->next;
  (c->next ? c->next->prev : gTail) = c->prev;
  libnet_free(libnet_pool_get(c->poolId), c);
  return 0;
}

int32_t libnet_resolver_descriptor_cb(TejNetEpollEvent* event) {
  libnet_enter();
  const int id = static_cast<int>(event->ident);
  int err = 0;
  uint32_t len = sizeof err;
  host::net::getsockopt(id, TEJ_NET_SOL_SOCKET, TEJ_NET_SO_ERROR, &err, &len);
  Context* c = findContext(id);
  if (!c || (c->flags & kEnded) || (c->flags & kInRoutine) || !(c->flags & kRunning)) return libnet_leave(0);
  if (event->events & TEJ_NET_EPOLLDESCID2) {
    c->flags &= ~kDataWaiting;
  } else {
    uint8_t b;
    const int32_t n = tejNetRecv(c->l.sock, &b, 1, 0x2 | 0x80);
    if (n > 0 || n == TEJ_NET_ERROR_CONNREFUSED) {
      c->flags |= kDataWaiting;
    } else {
      return libnet_leave(1);
    }
  }
  // A waiting cached answer is taken as data; the exchange finds it in the cache.
  if (c->flags & kCachedWaiting) c->flags |= kDataWaiting;
  c->flags |= kInCallback;
  const int32_t r = libnet_resolver_do_resolv(c);
  c->flags &= ~kInCallback;
  if (r < 0) return libnet_leave(0);
  if (c->flags & kEnded) {
    c->l.error = 0;
    return libnet_leave(0);
  }
  return libnet_leave(1);
}

// ---- Public entries -----------------------------------------------------------------------

int32_t tejNetResolverCreate(const char* name, int32_t poolId, int flags) {
  return libnet_locked([&] { return libnet_resolver_create(name, poolId, flags); });
}

int32_t tejNetResolverStartNtoa(int resolverId, const char* hostname, TejNetInAddr* addr, int timeoutUs, int retries,
                                int flags) {
  hostMapRefresh();
  return libnet_locked([&] { return libnet_resolver_start_ntoa(resolverId, hostname, addr, timeoutUs, retries, flags); });
}

int32_t tejNetResolverStartAton(int resolverId, const TejNetInAddr* addr, char* hostname, int size, int timeoutUs,
                                int retries, int flags) {
  return libnet_locked(
      [&] { return libnet_resolver_start_aton(resolverId, addr, hostname, size, timeoutUs, retries, flags); });
}

int32_t tejNetResolverGetError(int resolverId, int32_t* error) {
  return libnet_locked([&] { return libnet_resolver_get_error(resolverId, error); });
}

int32_t tejNetResolverAbort(int resolverId, int flags) {
  return libnet_locked([&] { return libnet_resolver_abort(resolverId, flags); });
}

int32_t tejNetResolverDestroy(int resolverId) {
  return libnet_locked([&] { return libnet_resolver_destroy(resolverId); });
}

int32_t tejNetResolverStartNtoa6(...) {
  libnet_set_errno(47);
  return TEJ_NET_ERROR_AFNOSUPPORT;
}

int32_t tejNetResolverStartAton6(...) {
  libnet_set_errno(47);
  return TEJ_NET_ERROR_AFNOSUPPORT;
}
