/*
 * Runs the client side of a PPPoE link, from finding a concentrator to passing IP packets. Engine
 * takes discovery through PADI, PADO, PADR and PADS, then starts LCP; once LCP is up it
 * authenticates with PAP or CHAP if the peer asked for it, and then starts IPCP. Both negotiations
 * run on the same automaton, Fsm, which calls back into a layer object for options and for up,
 * down and finished events. The layers keep their results in Engine's fields. There is no clock
 * here: the caller passes the time in, asks nextDeadline() when to return and then calls timer().
 */
#include "pppoe_engine.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace host::net::pppoe {
namespace {

constexpr uint64_t kSecond = 1'000'000;
constexpr uint64_t kRestartUs = 3 * kSecond;  // restart timer of LCP, IPCP and PAP
// Requests sent without progress before giving up. At 3 seconds each, 10 requests to a silent peer
// end after about 30 seconds.
constexpr int kMaxConfigure = 10;
// Terminate requests sent by close: two, 3 seconds apart, so a silent peer holds up the end for
// about 6 seconds.
constexpr int kMaxTerminate = 2;
constexpr int kMaxFailure = 5;      // naks of an authentication protocol before giving up
constexpr int kPapTries = 3;
constexpr int kPadiTries = 4;       // 2 + 4 + 8 + 16 seconds
// Waits of 2 + 4 + 8 seconds, 14 in all.
constexpr int kPadrTries = 3;
constexpr uint64_t kDiscoveryFirstUs = 2 * kSecond;
constexpr uint64_t kEchoIntervalUs = 10 * kSecond;
constexpr int kEchoLost = 3;        // unanswered echo requests that end the link
constexpr uint16_t kMaxMru = 1492;  // Ethernet payload less the PPPoE and PPP headers

// Codes 1 to 7 are handled by Fsm for LCP and IPCP alike. Higher ones go to the layer's
// otherCode(); IPCP accepts none of them, so there they are answered with a Code-Reject.
constexpr uint8_t kConfReq = 1;
constexpr uint8_t kConfAck = 2;
constexpr uint8_t kConfNak = 3;
constexpr uint8_t kConfRej = 4;
constexpr uint8_t kTermReq = 5;
constexpr uint8_t kTermAck = 6;
constexpr uint8_t kCodeRej = 7;
constexpr uint8_t kProtoRej = 8;
constexpr uint8_t kEchoReq = 9;
constexpr uint8_t kEchoRep = 10;
constexpr uint8_t kDiscardReq = 11;

constexpr uint8_t kLcpMru = 1;
constexpr uint8_t kLcpAuth = 3;
constexpr uint8_t kLcpMagic = 5;
constexpr uint8_t kChapMd5 = 5;

constexpr uint8_t kIpcpAddress = 3;
constexpr uint8_t kIpcpDns1 = 129;
constexpr uint8_t kIpcpDns2 = 131;

const uint8_t kBroadcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

void putOption(std::vector<uint8_t>& out, const Option& o) {
  out.push_back(o.type);
  out.push_back(o.length);
  out.insert(out.end(), o.value, o.value + o.valueLength());
}

// The address is copied byte for byte, so it must already be in network order. Length 6 counts the
// type and length bytes plus the four address bytes.
void putAddressOption(std::vector<uint8_t>& out, uint8_t type, uint32_t networkOrder) {
  out.push_back(type);
  out.push_back(6);
  const auto* b = reinterpret_cast<const uint8_t*>(&networkOrder);
  out.insert(out.end(), b, b + 4);
}

// Reads four bytes without checking, so callers must first make sure that the option length is 6.
// memcpy avoids an unaligned read from inside the packet.
uint32_t addressOf(const Option& o) {
  uint32_t a = 0;
  std::memcpy(&a, o.value, 4);
  return a;
}

// Sorts the peer's options into the reply: rejects win over naks, naks over acks.
struct Reply {
  std::vector<uint8_t> ack;
  std::vector<uint8_t> nak;
  std::vector<uint8_t> reject;
  // Moves the chosen list out, so it can be called once per reply. A Configure-Ack must repeat the
  // whole request, which holds because the ack list is used when nothing went into the other two.
  // A request without options gives an empty ack.
  uint8_t finish(std::vector<uint8_t>& out) {
    if (!reject.empty()) {
      out = std::move(reject);
      return kConfRej;
    }
    if (!nak.empty()) {
      out = std::move(nak);
      return kConfNak;
    }
    out = std::move(ack);
    return kConfAck;
  }
};

// Makes text from the peer fit for a log line: bytes outside printable ASCII become dots and
// anything past 200 bytes is cut.
std::string printable(const uint8_t* p, size_t n) {
  std::string s;
  for (size_t i = 0; i < n && i < 200; ++i) s += (p[i] >= 0x20 && p[i] < 0x7f) ? static_cast<char>(p[i]) : '.';
  return s;
}

}  // namespace

// ---- Option automaton ----------------------------------------------------------------

void Fsm::send(uint8_t code, uint8_t id, const std::vector<uint8_t>& data) {
  engine_.sendPpp(protocol_, controlPacket(code, id, data.data(), data.size()));
}

// Rebuilds the options on every send, so values changed by a nak or dropped by a reject take
// effect in the next request. The new identifier makes replies to earlier requests stale, and
// lastRequest_ is kept so that configureAck() can compare the echo byte for byte.
void Fsm::sendRequest(uint64_t now) {
  lastRequest_.clear();
  layer_.addOptions(lastRequest_);
  requestId_ = nextId_++;
  --restart_;
  send(kConfReq, requestId_, lastRequest_);
  deadline_ = now + kRestartUs;
}

void Fsm::sendTerminate(uint64_t now) {
  --restart_;
  send(kTermReq, nextId_++, {});
  deadline_ = now + kRestartUs;
}

void Fsm::enterOpened(uint64_t now) {
  // State and timer are settled before up() runs, because up() may start the next layer and send
  // packets at once.
  state_ = kOpened;
  deadline_ = 0;
  layer_.up(now);
}

// Leaves Opened for a new negotiation (the peer renegotiates).
void Fsm::renegotiate(uint64_t now) {
  // restart_ needs no refill here: the ack that led to Opened already set it back to
  // kMaxConfigure.
  state_ = kReqSent;
  layer_.down();
  sendRequest(now);
}

// A negotiation packet while closed or stopped is answered with a Terminate-Ack.
bool Fsm::answeredWhileClosed(const Control& packet) {
  if (state_ != kClosed && state_ != kStopped) return false;
  send(kTermAck, packet.id, {});
  return true;
}

// The lower layer can carry packets now. Negotiation starts at once if open() came first
// (Starting); otherwise the automaton waits in Closed for open().
void Fsm::lowerUp(uint64_t now) {
  if (state_ == kInitial) {
    state_ = kClosed;
  } else if (state_ == kStarting) {
    restart_ = kMaxConfigure;
    sendRequest(now);
    state_ = kReqSent;
  }
}

// Nothing is sent, as the lower layer is gone. States that want the link open fall back to
// Starting, so the next lowerUp() negotiates again without another open(); that is how IPCP
// returns after LCP renegotiates. down() is called from Opened alone, to pair with up().
void Fsm::lowerDown() {
  const State was = state_;
  deadline_ = 0;
  switch (was) {
    case kClosed:
    case kClosing:
      state_ = kInitial;
      break;
    case kStopped:
    case kStopping:
    case kReqSent:
    case kAckRcvd:
    case kAckSent:
      state_ = kStarting;
      break;
    case kOpened:
      state_ = kStarting;
      layer_.down();
      break;
    default:
      break;
  }
}

void Fsm::open(uint64_t now) {
  if (state_ == kInitial) {
    state_ = kStarting;
  } else if (state_ == kClosed) {
    restart_ = kMaxConfigure;
    sendRequest(now);
    state_ = kReqSent;
  } else if (state_ == kClosing) {
    // The Terminate-Request is already out, so the shutdown runs to its end, but in Stopped
    // instead of Closed. From there a request from the peer can start a new negotiation.
    state_ = kStopping;
  }
}

void Fsm::close(uint64_t now) {
  switch (state_) {
    case kStarting:
      state_ = kInitial;
      layer_.finished();
      break;
    case kStopped:
      // No finished() here: it was already called on the way into Stopped.
      state_ = kClosed;
      break;
    case kStopping:
      state_ = kClosing;
      break;
    case kOpened:
      state_ = kClosing;
      // The layer above is taken down before the Terminate-Request goes out, so it stops using the
      // link first.
      layer_.down();
      restart_ = kMaxTerminate;
      sendTerminate(now);
      break;
    case kReqSent:
    case kAckRcvd:
    case kAckSent:
      state_ = kClosing;
      restart_ = kMaxTerminate;
      sendTerminate(now);
      break;
    default:
      break;
  }
}

// Resends while restart_ lasts, then gives up and reports finished(). Each send lowers restart_:
// with 10, the first request leaves 9, nine timeouts resend, and the tenth ends the negotiation.
void Fsm::timeout(uint64_t now) {
  deadline_ = 0;
  if (restart_ > 0) {
    switch (state_) {
      case kClosing:
      case kStopping:
        sendTerminate(now);
        break;
      case kAckRcvd:
        // Our request was acknowledged but the peer's own never became acceptable. The ack is
        // dropped and the exchange starts over with a new request.
        state_ = kReqSent;
        sendRequest(now);
        break;
      case kReqSent:
      case kAckSent:
        sendRequest(now);
        break;
      default:
        break;
    }
    return;
  }
  switch (state_) {
    case kClosing:
      state_ = kClosed;
      layer_.finished();
      break;
    case kStopping:
    case kReqSent:
    case kAckRcvd:
    case kAckSent:
      state_ = kStopped;
      layer_.finished();
      break;
    default:
      break;
  }
}

void Fsm::input(const Control& packet, const uint8_t* raw, size_t rawLength, uint64_t now) {
  if (state_ == kInitial || state_ == kStarting) return;  // the lower layer is not up
  switch (packet.code) {
    case kConfReq:
      configureRequest(packet, now);
      return;
    case kConfAck:
      configureAck(packet, now);
      return;
    case kConfNak:
    case kConfRej:
      configureNakOrReject(packet, now);
      return;
    case kTermReq:
      terminateRequest(packet, now);
      return;
    case kTermAck:
      terminateAck();
      return;
    case kCodeRej:
      codeReject(packet, now);
      return;
    default:
      break;
  }
  if (layer_.otherCode(packet, now)) return;
  // Unknown code: reject the whole packet, cut to what fits the peer's receive unit.
  std::vector<uint8_t> data(raw, raw + std::min<size_t>(rawLength, kMaxMru - kControlHeader));
  send(kCodeRej, nextId_++, data);
}

// Judges the peer's request and answers it; the state then records whether our half of the
// agreement stands. The link opens when the peer's request is acknowledged here and ours in
// configureAck(), in either order.
void Fsm::configureRequest(const Control& packet, uint64_t now) {
  std::vector<Option> options;
  if (!parseOptions(packet.data, packet.dataLength, options)) return;  // malformed: silently dropped
  // Closed refuses with a Terminate-Ack. Stopped is left out on purpose, as a request arriving
  // there restarts the negotiation below.
  if (state_ == kClosed) {
    answeredWhileClosed(packet);
    return;
  }
  // While terminating, requests are ignored so that they can't undo the shutdown.
  if (state_ == kClosing || state_ == kStopping) return;
  std::vector<uint8_t> reply;
  const uint8_t code = layer_.checkOptions(options, reply);
  const bool good = code == kConfAck;
  switch (state_) {
    case kStopped:
      restart_ = kMaxConfigure;
      sendRequest(now);
      send(code, packet.id, reply);
      state_ = good ? kAckSent : kReqSent;
      break;
    case kReqSent:
      send(code, packet.id, reply);
      if (good) state_ = kAckSent;
      break;
    case kAckRcvd:
      send(code, packet.id, reply);
      if (good) enterOpened(now);
      break;
    case kAckSent:
      send(code, packet.id, reply);
      if (!good) state_ = kReqSent;
      break;
    case kOpened:
      // The peer is renegotiating an open link. The upper layers go down first, then both sides
      // negotiate afresh, with our own request sent ahead of the reply.
      state_ = good ? kAckSent : kReqSent;
      layer_.down();
      sendRequest(now);
      send(code, packet.id, reply);
      break;
    default:
      break;
  }
}

void Fsm::configureAck(const Control& packet, uint64_t now) {
  if (answeredWhileClosed(packet)) return;
  // An acknowledgement must name our last request and repeat its options exactly.
  if (packet.id != requestId_ || packet.dataLength != lastRequest_.size() ||
      (packet.dataLength && std::memcmp(packet.data, lastRequest_.data(), packet.dataLength) != 0)) {
    return;
  }
  switch (state_) {
    case kReqSent:
      restart_ = kMaxConfigure;
      state_ = kAckRcvd;
      break;
    case kAckRcvd:
      // A second ack for a request that was already acknowledged is unexpected, so the negotiation
      // is started again instead of trusting the first one.
      state_ = kReqSent;
      sendRequest(now);
      break;
    case kAckSent:
      restart_ = kMaxConfigure;
      enterOpened(now);
      break;
    case kOpened:
      renegotiate(now);
      break;
    default:
      break;
  }
}

void Fsm::configureNakOrReject(const Control& packet, uint64_t now) {
  if (answeredWhileClosed(packet)) return;
  // The identifier must be that of the last request; a late nak would otherwise change values that
  // newer requests already carry.
  if (packet.id != requestId_) return;
  std::vector<Option> options;
  if (!parseOptions(packet.data, packet.dataLength, options)) return;
  if (packet.code == kConfNak) {
    layer_.nakReceived(options);
  } else {
    layer_.rejectReceived(options);
  }
  switch (state_) {
    case kReqSent:
    case kAckSent:
      // An answer shows that the peer is alive, so the count starts over. In Ack-Sent the state
      // stays, since our acknowledgement of the peer's options still holds.
      restart_ = kMaxConfigure;
      sendRequest(now);
      break;
    case kAckRcvd:
      state_ = kReqSent;
      sendRequest(now);
      break;
    case kOpened:
      renegotiate(now);
      break;
    default:
      break;
  }
}

void Fsm::terminateRequest(const Control& packet, uint64_t now) {
  switch (state_) {
    case kAckRcvd:
    case kAckSent:
      state_ = kReqSent;
      break;
    case kOpened:
      state_ = kStopping;
      layer_.down();
      // With restart_ at zero the next timeout sends no request of our own; it moves to Stopped
      // and calls finished(). The 3 seconds give the Terminate-Ack below time to reach the peer
      // before the link goes away.
      restart_ = 0;
      deadline_ = now + kRestartUs;
      break;
    default:
      break;
  }
  send(kTermAck, packet.id, {});
}

void Fsm::terminateAck() {
  switch (state_) {
    case kClosing:
      state_ = kClosed;
      deadline_ = 0;
      layer_.finished();
      break;
    case kStopping:
      state_ = kStopped;
      deadline_ = 0;
      layer_.finished();
      break;
    case kAckRcvd:
      // The peer has dropped the negotiation, so its earlier ack no longer counts. The running
      // timer sends the next request.
      state_ = kReqSent;
      break;
    default:
      break;
  }
}

// The payload is the rejected packet, so its first byte is the code the peer refused. An open link
// is shut down with Terminate-Requests; the other negotiating states stop at once.
void Fsm::codeReject(const Control& packet, uint64_t now) {
  // Only a rejected negotiation code is fatal; anything else is taken in stride.
  if (packet.dataLength < 1 || packet.data[0] < kConfReq || packet.data[0] > kCodeRej) return;
  switch (state_) {
    case kClosed:
    case kStopped:
      layer_.finished();
      break;
    case kClosing:
      state_ = kClosed;
      deadline_ = 0;
      layer_.finished();
      break;
    case kOpened:
      state_ = kStopping;
      layer_.down();
      restart_ = kMaxTerminate;
      sendTerminate(now);
      break;
    default:
      state_ = kStopped;
      deadline_ = 0;
      layer_.finished();
      break;
  }
}

// ---- LCP --------------------------------------------------------------------------

class Engine::Lcp : public Fsm::Layer {
 public:
  explicit Lcp(Engine& e) : e_(e) {}

  void addOptions(std::vector<uint8_t>& out) override {
    if (!e_.mruRejected_) {
      out.push_back(kLcpMru);
      out.push_back(4);
      putU16(out, e_.mru_);
    }
    if (!e_.magicRejected_) {
      out.push_back(kLcpMagic);
      out.push_back(6);
      putU32(out, e_.magic_);
    }
  }

  uint8_t checkOptions(const std::vector<Option>& options, std::vector<uint8_t>& out) override {
    Reply r;
    uint16_t protocol = 0;
    // Used when the peer names no MRU. Larger values are acknowledged but capped below: a peer
    // asking for 1500 gets its ack, and peerMru_ becomes 1492.
    uint16_t mru = kMaxMru;
    for (const Option& o : options) {
      switch (o.type) {
        case kLcpMru:
          if (o.length != 4) {
            putOption(r.reject, o);
          } else {
            mru = readU16(o.value);
            putOption(r.ack, o);
          }
          break;
        case kLcpMagic:
          if (o.length != 6) {
            putOption(r.reject, o);
          } else if (!e_.magicRejected_ && readU32(o.value) == e_.magic_ && e_.magic_ != 0) {
            // Our own magic number: a looped-back link or a clash; suggest another one.
            r.nak.push_back(kLcpMagic);
            r.nak.push_back(6);
            // Setting the lowest bit keeps the number from being zero, since zero is what the echo
            // packets carry when no magic number is in use.
            putU32(r.nak, e_.port_.random() | 1u);
          } else {
            putOption(r.ack, o);
          }
          break;
        case kLcpAuth: {
          const uint16_t p = o.length >= 4 ? readU16(o.value) : 0;
          // PAP has no data after the protocol number, hence length 4. CHAP adds one algorithm
          // byte, hence 5, and must name MD5. A shorter option reads as protocol 0 and is nakked.
          if ((p == kProtoPap && o.length == 4) || (p == kProtoChap && o.length == 5 && o.value[2] == kChapMd5)) {
            protocol = p;
            putOption(r.ack, o);
          } else {
            // A protocol this side does not speak: suggest CHAP with MD5, give up after
            // kMaxFailure suggestions.
            e_.auth_ = kAuthNoProtocol;
            // The sixth unsupported request sets the flag; sessionFrame() then closes LCP after
            // the reply has been sent.
            if (++e_.authNaks_ > kMaxFailure) e_.giveUpAuth_ = true;
            r.nak.push_back(kLcpAuth);
            r.nak.push_back(5);
            putU16(r.nak, kProtoChap);
            r.nak.push_back(kChapMd5);
          }
          break;
        }
        default:  // compression, character maps, quality and unknown options
          putOption(r.reject, o);
          break;
      }
    }
    const uint8_t code = r.finish(out);
    // Results are stored when the whole request is acknowledged, so a refused one leaves the
    // earlier values alone. Without an authentication option the protocol is 0, and lcpUp() goes
    // straight to IPCP.
    if (code == kConfAck) {
      e_.authProtocol_ = protocol;
      e_.peerMru_ = std::min<uint16_t>(mru, kMaxMru);
    }
    return code;
  }

  void nakReceived(const std::vector<Option>& options) override {
    for (const Option& o : options) {
      if (o.type == kLcpMru && o.length == 4) {
        const uint16_t v = readU16(o.value);
        // Suggestions outside 576 to 1492 are ignored, and the next request repeats the present
        // value.
        if (v >= 576 && v <= kMaxMru) e_.mru_ = v;
      } else if (o.type == kLcpMagic && o.length == 6) {
        // A fresh number is drawn instead of the suggested one; the nak means that both ends may
        // have been using the same value.
        e_.magic_ = e_.port_.random() | 1u;
      }
    }
  }

  void rejectReceived(const std::vector<Option>& options) override {
    for (const Option& o : options) {
      if (o.type == kLcpMru) e_.mruRejected_ = true;
      if (o.type == kLcpMagic) e_.magicRejected_ = true;
    }
  }

  void up(uint64_t now) override { e_.lcpUp(now); }
  void down() override { e_.lcpDown(); }
  void finished() override { e_.lcpFinished(); }

  // Returns true for codes dealt with here, even if nothing is done; false makes Fsm send a
  // Code-Reject.
  bool otherCode(const Control& c, uint64_t now) override {
    (void)now;
    switch (c.code) {
      case kProtoRej:
        if (c.dataLength >= 2 && readU16(c.data) == kProtoIpcp) {
          e_.note("the concentrator rejected IPCP");
          e_.closeAfterInput_ = true;
        }
        return true;
      case kEchoReq: {
        if (e_.lcp_.state() != Fsm::kOpened) return true;
        std::vector<uint8_t> data;
        putU32(data, e_.magicRejected_ ? 0 : e_.magic_);
        // The first four bytes are the sender's magic number and are replaced by ours; the rest
        // goes back unchanged. A request with 12 data bytes gets our 4 followed by its last 8.
        if (c.dataLength > 4) data.insert(data.end(), c.data + 4, c.data + c.dataLength);
        e_.sendPpp(kProtoLcp, controlPacket(kEchoRep, c.id, data.data(), data.size()));
        return true;
      }
      case kEchoRep:
        // An answer to the latest request clears the whole count; an answer to an older one
        // doesn't.
        if (c.id == e_.echoId_) e_.echoOutstanding_ = 0;
        return true;
      case kDiscardReq:
        return true;
      default:
        return false;
    }
  }

 private:
  Engine& e_;
};

// ---- IPCP -------------------------------------------------------------------------

class Engine::Ipcp : public Fsm::Layer {
 public:
  explicit Ipcp(Engine& e) : e_(e) {}

  void addOptions(std::vector<uint8_t>& out) override {
    if (!e_.addressRejected_) putAddressOption(out, kIpcpAddress, e_.local_);
    // Bit 0 of dnsRequest_ asks for the first DNS server and bit 1 for the second; a value of 3
    // asks for both.
    if ((e_.dnsRequest_ & 1) && !e_.dnsRejected_[0]) putAddressOption(out, kIpcpDns1, e_.dns_[0]);
    if ((e_.dnsRequest_ & 2) && !e_.dnsRejected_[1]) putAddressOption(out, kIpcpDns2, e_.dns_[1]);
  }

  uint8_t checkOptions(const std::vector<Option>& options, std::vector<uint8_t>& out) override {
    Reply r;
    uint32_t peer = 0;
    for (const Option& o : options) {
      if (o.type == kIpcpAddress && o.length == 6 && addressOf(o) != 0) {
        peer = addressOf(o);
        putOption(r.ack, o);
      } else {
        // Header compression, the old address pair, an address to be chosen by us (we
        // hand out none) and anything unknown.
        putOption(r.reject, o);
      }
    }
    const uint8_t code = r.finish(out);
    if (code == kConfAck && peer) e_.peer_ = peer;
    return code;
  }

  // This is how the concentrator assigns addresses: it naks the ones we sent, and the next request
  // repeats its values for it to acknowledge.
  void nakReceived(const std::vector<Option>& options) override {
    for (const Option& o : options) {
      if (o.length != 6) continue;
      if (o.type == kIpcpAddress) e_.local_ = addressOf(o);
      if (o.type == kIpcpDns1) e_.dns_[0] = addressOf(o);
      if (o.type == kIpcpDns2) e_.dns_[1] = addressOf(o);
    }
  }

  void rejectReceived(const std::vector<Option>& options) override {
    for (const Option& o : options) {
      if (o.type == kIpcpAddress) e_.addressRejected_ = true;
      if (o.type == kIpcpDns1) e_.dnsRejected_[0] = true;
      if (o.type == kIpcpDns2) e_.dnsRejected_[1] = true;
    }
  }

  void up(uint64_t now) override {
    (void)now;
    if (e_.local_ == 0) {
      e_.note("IPCP opened without a local address");
      // Without an address the link is of no use, but this runs inside an IPCP step, so the close
      // is left to Engine. networkUp_ stays false.
      e_.closeAfterInput_ = true;
      return;
    }
    if (e_.peer_ == 0) e_.peer_ = htonlConst(1);  // no address from the peer: 0.0.0.1 stands for it
    e_.networkUp_ = true;
    e_.port_.networkUp(e_.local_, e_.peer_);
  }

  void down() override {
    if (!e_.networkUp_) return;
    e_.networkUp_ = false;
    e_.port_.networkDown();
  }

  void finished() override { e_.closeAfterInput_ = true; }

  bool otherCode(const Control&, uint64_t) override { return false; }

 private:
  // Builds the value byte by byte, which gives network order on any host: 1 becomes the bytes 0,
  // 0, 0, 1.
  static uint32_t htonlConst(uint32_t v) {
    uint32_t out = 0;
    const uint8_t b[4] = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
                          static_cast<uint8_t>(v)};
    std::memcpy(&out, b, 4);
    return out;
  }
  Engine& e_;
};

// ---- Engine -------------------------------------------------------------------------

Engine::Engine(Port& port, const uint8_t mac[6])
    : port_(port),
      lcpLayer_(new Lcp(*this)),
      ipcpLayer_(new Ipcp(*this)),
      lcp_(kProtoLcp, *lcpLayer_, *this),
      ipcp_(kProtoIpcp, *ipcpLayer_, *this) {
  std::memcpy(mac_, mac, 6);
}

Engine::~Engine() {
  std::fill(secret_.begin(), secret_.end(), '\0');
  delete lcpLayer_;
  delete ipcpLayer_;
}

void Engine::setCredentials(const std::string& user, const std::string& secret) {
  std::fill(secret_.begin(), secret_.end(), '\0');
  user_ = user;
  secret_ = secret;
}

void Engine::note(const std::string& text) { port_.note(text); }

void Engine::sendPpp(uint16_t protocol, const std::vector<uint8_t>& packet) {
  // Packets are dropped without a session. dead() relies on this: it clears the session before
  // taking the automatons down.
  if (discovery_ != kDiscoverySession || session_ == 0) return;
  port_.send(ac_, kEtherSession, pppoe::sessionFrame(session_, protocol, packet.data(), packet.size()));
}

void Engine::sendPadi(uint64_t now) {
  std::vector<uint8_t> tags;
  // An empty service name accepts whatever service the concentrator offers. The Host-Uniq tag
  // comes back in its replies and tells them from answers meant for other clients.
  putTag(tags, kTagServiceName, nullptr, 0);
  putTag(tags, kTagHostUniq, hostUniq_, sizeof hostUniq_);
  port_.send(kBroadcast, kEtherDiscovery, discoveryPacket(kPadi, 0, tags));
  discoveryDeadline_ = now + discoveryTimeout_;
}

void Engine::sendPadr(uint64_t now) {
  std::vector<uint8_t> tags;
  putTag(tags, kTagServiceName, nullptr, 0);
  putTag(tags, kTagHostUniq, hostUniq_, sizeof hostUniq_);
  // Both tags come from the offer and must be returned unchanged for the concentrator or a relay
  // to accept the request.
  if (!cookie_.empty()) putTag(tags, kTagAcCookie, cookie_.data(), cookie_.size());
  if (!relay_.empty()) putTag(tags, kTagRelaySessionId, relay_.data(), relay_.size());
  port_.send(ac_, kEtherDiscovery, discoveryPacket(kPadr, 0, tags));
  discoveryDeadline_ = now + discoveryTimeout_;
}

void Engine::sendPadt() {
  if (session_ == 0) return;
  std::vector<uint8_t> tags;
  putTag(tags, kTagHostUniq, hostUniq_, sizeof hostUniq_);
  port_.send(ac_, kEtherDiscovery, discoveryPacket(kPadt, session_, tags));
}

// Works once per engine, as started_ is not cleared again here; later calls do nothing.
void Engine::open(uint64_t now) {
  if (started_) return;
  started_ = true;
  for (size_t i = 0; i < sizeof hostUniq_; i += 4) {
    const uint32_t r = port_.random();
    std::memcpy(hostUniq_ + i, &r, 4);
  }
  magic_ = port_.random() | 1u;
  phase_ = kPhaseEstablish;
  discovery_ = kDiscoveryPadiSent;
  discoveryTries_ = 1;
  discoveryTimeout_ = kDiscoveryFirstUs;
  sendPadi(now);
}

void Engine::close(uint64_t now) {
  if (!started_ || dead_) return;
  // Before a session exists there is nothing to terminate, so discovery just ends. Otherwise LCP
  // says goodbye first, and lcpFinished() ends the session when that is done or has timed out.
  if (discovery_ != kDiscoverySession) {
    dead(kDiscoveryInitial);
    return;
  }
  lcp_.close(now);
  syncPhase();
}

void Engine::abort() {
  if (!started_ || dead_) return;
  // The PADT needs the session number, which dead() clears, so it goes first.
  sendPadt();
  dead(discovery_ == kDiscoverySession ? kDiscoveryClosed : kDiscoveryInitial);
}

// The common end of every path. dead_ and the cleared session come first, so that callbacks from
// the two lowerDown() calls can't send or end the engine twice. IPCP goes down before LCP, which
// reports networkDown() if the network was up.
void Engine::dead(int discoveryState) {
  dead_ = true;
  discovery_ = discoveryState;
  session_ = 0;
  discoveryDeadline_ = 0;
  authDeadline_ = 0;
  echoDeadline_ = 0;
  ipcp_.lowerDown();
  lcp_.lowerDown();
  phase_ = kPhaseDead;
}

bool Engine::hostUniqMatches(const Discovery& d) const {
  const Tag* t = d.find(kTagHostUniq);
  return t && t->length == sizeof hostUniq_ && std::memcmp(t->value, hostUniq_, sizeof hostUniq_) == 0;
}

bool Engine::recordErrorTag(const Discovery& d) {
  // The first tag found in this order is recorded; further ones are ignored.
  for (uint16_t type : {kTagServiceNameError, kTagAcSystemError, kTagGenericError}) {
    if (const Tag* t = d.find(type)) {
      errorTag_ = type;
      errorText_ = printable(t->value, t->length);
      char line[64];
      std::snprintf(line, sizeof line, "concentrator error tag 0x%04x: ", type);
      note(line + errorText_);
      return true;
    }
  }
  return false;
}

void Engine::discoveryFrame(const uint8_t src[6], const uint8_t* data, size_t size, uint64_t now) {
  if (!started_ || dead_) return;
  Discovery d;
  if (parseDiscovery(data, size, d) != kParseOk) return;
  switch (d.code) {
    case kPado: {
      // The first usable offer wins, since later ones no longer find the PADI-sent state.
      if (discovery_ != kDiscoveryPadiSent || !hostUniqMatches(d)) return;
      if (recordErrorTag(d)) return;  // an offer that carries an error is no offer
      std::memcpy(ac_, src, 6);
      const Tag* cookie = d.find(kTagAcCookie);
      // Without the tag this assigns an empty range, so nothing is left over from before.
      cookie_.assign(cookie ? cookie->value : nullptr, cookie ? cookie->value + cookie->length : nullptr);
      const Tag* relay = d.find(kTagRelaySessionId);
      relay_.assign(relay ? relay->value : nullptr, relay ? relay->value + relay->length : nullptr);
      discovery_ = kDiscoveryPadrSent;
      discoveryTries_ = 1;
      discoveryTimeout_ = kDiscoveryFirstUs;
      sendPadr(now);
      return;
    }
    case kPads: {
      if (discovery_ != kDiscoveryPadrSent || std::memcmp(src, ac_, 6) != 0 || !hostUniqMatches(d)) return;
      if (recordErrorTag(d) || d.session == 0) {
        dead(kDiscoveryRefused);
        return;
      }
      // Session and state must be set before LCP starts, or sendPpp() would drop its first
      // request. open() moves LCP to Starting, and lowerUp() then sends that request.
      session_ = d.session;
      discovery_ = kDiscoverySession;
      discoveryDeadline_ = 0;
      note("session " + std::to_string(session_) + " established");
      lcp_.open(now);
      lcp_.lowerUp(now);
      return;
    }
    case kPadt:
      if (discovery_ != kDiscoverySession || d.session != session_ || std::memcmp(src, ac_, 6) != 0) return;
      recordErrorTag(d);
      note("the concentrator ended the session");
      dead(kDiscoveryInitial);
      return;
    default:
      return;  // PADI and PADR of other hosts, and anything newer
  }
}

void Engine::discoveryTimeout(uint64_t now) {
  discoveryDeadline_ = 0;
  const int limit = discovery_ == kDiscoveryPadiSent ? kPadiTries : kPadrTries;
  if (discoveryTries_ >= limit) {
    note(discovery_ == kDiscoveryPadiSent ? "no concentrator answered" : "the concentrator did not confirm the session");
    // The present state is kept, so it still shows which step got no answer.
    dead(discovery_);
    return;
  }
  ++discoveryTries_;
  discoveryTimeout_ *= 2;
  if (discovery_ == kDiscoveryPadiSent) {
    sendPadi(now);
  } else {
    sendPadr(now);
  }
}

void Engine::sessionFrame(const uint8_t src[6], const uint8_t* data, size_t size, uint64_t now) {
  if (dead_ || discovery_ != kDiscoverySession || std::memcmp(src, ac_, 6) != 0) return;
  SessionFrame f;
  if (parseSession(data, size, f) != kParseOk || f.session != session_) return;
  if (f.protocol == kProtoIp) {
    if (networkUp_ && f.infoLength) port_.deliver(f.info, f.infoLength);
    return;
  }
  Control c;
  const bool control = parseControl(f.info, f.infoLength, c) == kParseOk;
  switch (f.protocol) {
    case kProtoLcp:
      if (control) lcp_.input(c, f.info, f.infoLength, now);
      break;
    case kProtoIpcp:
      // IPCP packets that arrive before authentication is done are dropped; the peer repeats its
      // request later.
      if (control && phase_ == kPhaseNetwork) ipcp_.input(c, f.info, f.infoLength, now);
      break;
    case kProtoPap:
      if (control && phase_ == kPhaseAuthenticate && authProtocol_ == kProtoPap) papInput(c, now);
      break;
    case kProtoChap:
      // CHAP is also taken in the network phase, because the concentrator may challenge again at
      // any time during the session.
      if (control && authProtocol_ == kProtoChap && (phase_ == kPhaseAuthenticate || phase_ == kPhaseNetwork)) {
        chapInput(c, now);
      }
      break;
    default:
      if (lcp_.state() == Fsm::kOpened) {
        std::vector<uint8_t> data;
        putU16(data, f.protocol);
        data.insert(data.end(), f.info, f.info + std::min<size_t>(f.infoLength, peerMru_ - 6u));
        sendPpp(kProtoLcp, controlPacket(kProtoRej, lcpId_++, data.data(), data.size()));
      }
      break;
  }
  // The automatons have finished their step by now, so LCP can be closed without a half-done step
  // overwriting its state.
  if (giveUpAuth_ || closeAfterInput_) {
    giveUpAuth_ = false;
    closeAfterInput_ = false;
    if (!dead_) lcp_.close(now);
  }
  syncPhase();
}

// Derives the phase from LCP's state. When an open link renegotiates, the phase falls back to
// establish, which shuts out IPCP and authentication packets until lcpUp() sets it again.
void Engine::syncPhase() {
  if (dead_) {
    phase_ = kPhaseDead;
    return;
  }
  switch (lcp_.state()) {
    case Fsm::kClosing:
    case Fsm::kStopping:
      phase_ = kPhaseTerminate;
      break;
    case Fsm::kOpened:
      break;  // authenticate or network, set by the layers
    default:
      phase_ = kPhaseEstablish;
      break;
  }
}

void Engine::lcpUp(uint64_t now) {
  echoOutstanding_ = 0;
  echoDeadline_ = now + kEchoIntervalUs;
  if (authProtocol_ == 0) {
    phase_ = kPhaseNetwork;
    ipcp_.open(now);
    ipcp_.lowerUp(now);
    return;
  }
  auth_ = kAuthRunning;
  phase_ = kPhaseAuthenticate;
  papTries_ = 0;
  if (authProtocol_ == kProtoPap) papSend(now);  // with CHAP the concentrator speaks first
}

// Everything above LCP stops with it: echoes, pending PAP retries and IPCP, which reports
// networkDown() if it had been up.
void Engine::lcpDown() {
  echoDeadline_ = 0;
  authDeadline_ = 0;
  ipcp_.lowerDown();
}

void Engine::lcpFinished() {
  if (dead_) return;
  note("link ended");
  sendPadt();
  dead(kDiscoveryClosed);
}

void Engine::authSucceeded(uint64_t now) {
  authDeadline_ = 0;
  // A repeated success, as after a later CHAP challenge, must not start IPCP again.
  if (phase_ != kPhaseAuthenticate) return;
  note("authentication accepted");
  phase_ = kPhaseNetwork;
  ipcp_.open(now);
  ipcp_.lowerUp(now);
}

void Engine::authFailed(int state, uint64_t now) {
  authDeadline_ = 0;
  auth_ = state;
  note(state == kAuthNoAnswer ? "authentication not answered" : "authentication refused");
  lcp_.close(now);
}

// Each try has its own identifier, so papInput() ignores answers to earlier ones. Name and secret
// each follow a length byte, hence the cut at 255: name "ab" and secret "xyz" make 2, a, b, 3, x,
// y, z.
void Engine::papSend(uint64_t now) {
  ++papTries_;
  papId_ = static_cast<uint8_t>(papId_ + 1);
  std::vector<uint8_t> data;
  const size_t userLength = std::min<size_t>(user_.size(), 255);
  const size_t secretLength = std::min<size_t>(secret_.size(), 255);
  data.push_back(static_cast<uint8_t>(userLength));
  data.insert(data.end(), user_.begin(), user_.begin() + static_cast<long>(userLength));
  data.push_back(static_cast<uint8_t>(secretLength));
  data.insert(data.end(), secret_.begin(), secret_.begin() + static_cast<long>(secretLength));
  sendPpp(kProtoPap, controlPacket(1, papId_, data.data(), data.size()));
  std::fill(data.begin(), data.end(), 0);
  authDeadline_ = now + kRestartUs;
}

void Engine::papInput(const Control& c, uint64_t now) {
  if (c.id != papId_) return;
  if (c.code == 2) {
    authSucceeded(now);
  } else if (c.code == 3) {
    authFailed(kAuthRefused, now);
  }
}

void Engine::chapInput(const Control& c, uint64_t now) {
  switch (c.code) {
    case 1: {  // challenge: answer MD5(identifier, secret, challenge)
      if (c.dataLength < 1) return;
      const size_t valueSize = c.data[0];
      // The value must fit behind its size byte: with 21 data bytes and a size of 16, the last 4
      // are the peer's name, which is not used.
      if (valueSize == 0 || valueSize > c.dataLength - 1) return;
      uint8_t digest[EVP_MAX_MD_SIZE];
      unsigned digestLength = 0;
      EVP_MD_CTX* ctx = EVP_MD_CTX_new();
      const bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_md5(), nullptr) == 1 &&
                      EVP_DigestUpdate(ctx, &c.id, 1) == 1 &&
                      EVP_DigestUpdate(ctx, secret_.data(), secret_.size()) == 1 &&
                      EVP_DigestUpdate(ctx, c.data + 1, valueSize) == 1 &&
                      EVP_DigestFinal_ex(ctx, digest, &digestLength) == 1;
      EVP_MD_CTX_free(ctx);
      // No answer is sent if the digest failed; a new challenge from the concentrator gets another
      // attempt.
      if (!ok) return;
      // Value size, value, name; sized at once (appending piecemeal makes gcc 12 warn
      // falsely about the copy once the code is instrumented).
      const size_t nameLength = std::min<size_t>(user_.size(), 255);
      std::vector<uint8_t> data(1 + digestLength + nameLength);
      data[0] = static_cast<uint8_t>(digestLength);
      std::memcpy(data.data() + 1, digest, digestLength);
      std::memcpy(data.data() + 1 + digestLength, user_.data(), nameLength);
      sendPpp(kProtoChap, controlPacket(2, c.id, data.data(), data.size()));
      return;
    }
    case 3:
      authSucceeded(now);
      return;
    case 4:
      authFailed(kAuthRefused, now);
      return;
    default:
      return;
  }
}

// Runs every 10 seconds while LCP is open. If the peer falls silent right after LCP comes up,
// requests go out at 10, 20 and 30 seconds, and at 40 the link is given up.
void Engine::echoTimer(uint64_t now) {
  if (echoOutstanding_ >= kEchoLost) {
    note("echo requests unanswered: link lost");
    sendPadt();
    dead(kDiscoveryClosed);
    return;
  }
  ++echoOutstanding_;
  echoId_ = static_cast<uint8_t>(echoId_ + 1);
  std::vector<uint8_t> data;
  putU32(data, magicRejected_ ? 0 : magic_);
  sendPpp(kProtoLcp, controlPacket(kEchoReq, echoId_, data.data(), data.size()));
  echoDeadline_ = now + kEchoIntervalUs;
}

void Engine::sendIp(const uint8_t* ip, size_t length) {
  // Packets longer than the peer's receive unit are dropped, not split.
  if (!networkUp_ || dead_ || length == 0 || length > peerMru_) return;
  port_.send(ac_, kEtherSession, pppoe::sessionFrame(session_, kProtoIp, ip, length));
}

// Zero means that a timer is not running, so zeros are skipped; a result of zero means that
// nothing is pending.
uint64_t Engine::nextDeadline() const {
  uint64_t next = 0;
  for (uint64_t d : {discoveryDeadline_, authDeadline_, echoDeadline_, lcp_.deadline(), ipcp_.deadline()}) {
    if (d && (next == 0 || d < next)) next = d;
  }
  return next;
}

void Engine::timer(uint64_t now) {
  if (!started_ || dead_) return;
  if (discoveryDeadline_ && now >= discoveryDeadline_) discoveryTimeout(now);
  // Each step can end the engine through dead(), so dead_ is checked again before every one.
  if (!dead_ && lcp_.deadline() && now >= lcp_.deadline()) lcp_.timeout(now);
  if (!dead_ && ipcp_.deadline() && now >= ipcp_.deadline()) ipcp_.timeout(now);
  if (!dead_ && authDeadline_ && now >= authDeadline_) {
    const uint64_t due = authDeadline_;
    authDeadline_ = 0;
    if (papTries_ >= kPapTries) {
      authFailed(kAuthNoAnswer, now);
    } else {
      // If this runs one second late, the next try is still due 3 seconds after the old deadline,
      // not 4.
      papSend(due);  // retries keep their pace from the first request, however late this runs
    }
  }
  if (!dead_ && echoDeadline_ && now >= echoDeadline_) echoTimer(now);
  // An IPCP timeout above can set the flag through finished(), with no incoming frame to act on
  // it.
  if (!dead_ && closeAfterInput_) {
    closeAfterInput_ = false;
    lcp_.close(now);
  }
  syncPhase();
}

}  // namespace host::net::pppoe
