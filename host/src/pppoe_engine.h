// The PPPoE client engine behind the platform's "pppoe" interfaces: discovery (PADI,
// PADO, PADR, PADS, PADT), then PPP in the session: LCP with echo keep-alive, PAP or
// CHAP with MD5 towards the concentrator, and IPCP with the DNS server options.
//
// The engine is pure protocol logic: frames and time come in through its calls, frames,
// IP packets and link changes leave through the Port. It never blocks and owns no
// descriptor, so a caller drives it from one thread under its own lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "pppoe_wire.h"

namespace host::net::pppoe {

// What the engine reports through the interface requests.
constexpr int kPhaseDead = 0;
constexpr int kPhaseEstablish = 1;
constexpr int kPhaseTerminate = 2;
constexpr int kPhaseAuthenticate = 3;
constexpr int kPhaseNetwork = 4;

constexpr int kDiscoveryInitial = 0;   // nothing running, or the concentrator ended the session (PADT)
constexpr int kDiscoveryPadiSent = 1;  // waiting for an offer
constexpr int kDiscoveryPadrSent = 2;  // waiting for the session confirmation
constexpr int kDiscoverySession = 3;   // session established
constexpr int kDiscoveryRefused = 4;   // the concentrator refused with an error tag
constexpr int kDiscoveryClosed = 6;    // the session was ended from this side (PPP finished or echoes lost)

constexpr int kAuthNone = 0;        // no authentication asked for (yet)
constexpr int kAuthRunning = 1;     // running or accepted
constexpr int kAuthRefused = 2;     // the concentrator refused the name and secret
constexpr int kAuthNoProtocol = 3;  // the concentrator insists on a protocol this side cannot speak
constexpr int kAuthNoAnswer = 4;    // the concentrator never answered the authentication

class Port {
 public:
  virtual ~Port() = default;
  virtual void send(const uint8_t dst[6], uint16_t etherType, const std::vector<uint8_t>& payload) = 0;
  // An IP packet that arrived over the session.
  virtual void deliver(const uint8_t* ip, size_t length) = 0;
  // IPCP opened with these addresses (network order) / closed again.
  virtual void networkUp(uint32_t local, uint32_t peer) = 0;
  virtual void networkDown() = 0;
  virtual void note(const std::string& text) = 0;
  virtual uint32_t random() = 0;
};

class Engine;

// The option negotiation automaton shared by LCP and IPCP.
class Fsm {
 public:
  enum State { kInitial, kStarting, kClosed, kStopped, kClosing, kStopping, kReqSent, kAckRcvd, kAckSent, kOpened };
  struct Layer {
    virtual ~Layer() = default;
    virtual void addOptions(std::vector<uint8_t>& out) = 0;
    // Reply code to the peer's request: 2 ack, 3 nak, 4 reject; reply holds its options.
    virtual uint8_t checkOptions(const std::vector<Option>& options, std::vector<uint8_t>& reply) = 0;
    virtual void nakReceived(const std::vector<Option>& options) = 0;
    virtual void rejectReceived(const std::vector<Option>& options) = 0;
    virtual void up(uint64_t now) = 0;
    virtual void down() = 0;
    virtual void finished() = 0;
    // Codes beyond the negotiation ones; false makes the automaton send a Code-Reject.
    virtual bool otherCode(const Control& packet, uint64_t now) = 0;
  };

  Fsm(uint16_t protocol, Layer& layer, Engine& engine) : protocol_(protocol), layer_(layer), engine_(engine) {}
  void lowerUp(uint64_t now);
  void lowerDown();
  void open(uint64_t now);
  void close(uint64_t now);
  void input(const Control& packet, const uint8_t* raw, size_t rawLength, uint64_t now);
  void timeout(uint64_t now);
  State state() const { return state_; }
  uint64_t deadline() const { return deadline_; }

 private:
  void sendRequest(uint64_t now);
  void sendTerminate(uint64_t now);
  void send(uint8_t code, uint8_t id, const std::vector<uint8_t>& data);
  void configureRequest(const Control& packet, uint64_t now);
  void configureAck(const Control& packet, uint64_t now);
  void configureNakOrReject(const Control& packet, uint64_t now);
  void terminateRequest(const Control& packet, uint64_t now);
  void terminateAck();
  void codeReject(const Control& packet, uint64_t now);
  void enterOpened(uint64_t now);
  void renegotiate(uint64_t now);
  bool answeredWhileClosed(const Control& packet);

  uint16_t protocol_;
  Layer& layer_;
  Engine& engine_;
  State state_ = kInitial;
  int restart_ = 0;
  uint64_t deadline_ = 0;
  uint8_t requestId_ = 0;
  uint8_t nextId_ = 1;
  std::vector<uint8_t> lastRequest_;
};

class Engine {
 public:
  Engine(Port& port, const uint8_t mac[6]);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  void setCredentials(const std::string& user, const std::string& secret);
  // Bit 0: ask for the primary DNS server, bit 1: the secondary.
  void setDnsRequest(uint32_t mask) { dnsRequest_ = mask; }
  // The local address to ask for (network order); 0 lets the concentrator choose.
  void setLocalAddress(uint32_t local) { wantedLocal_ = local; }

  // Starts discovery; nothing when a link is already running or has ended.
  void open(uint64_t now);
  // Ends the link: LCP terminate while it runs, then PADT.
  void close(uint64_t now);
  // Ends the link at once (PADT when a session exists).
  void abort();
  bool started() const { return started_; }

  void discoveryFrame(const uint8_t src[6], const uint8_t* data, size_t size, uint64_t now);
  void sessionFrame(const uint8_t src[6], const uint8_t* data, size_t size, uint64_t now);
  // An IP packet from the interface; sent when IPCP is open and it fits the peer's MRU.
  void sendIp(const uint8_t* ip, size_t length);
  void timer(uint64_t now);
  // The earliest pending deadline, 0 when none.
  uint64_t nextDeadline() const;

  int phase() const { return phase_; }
  int discoveryState() const { return discovery_; }
  uint16_t errorTag() const { return errorTag_; }
  const std::string& errorText() const { return errorText_; }
  int authState() const { return auth_; }
  uint32_t dns(int index) const { return dns_[index & 1]; }
  uint16_t session() const { return session_; }

 private:
  friend class Fsm;
  class Lcp;
  class Ipcp;

  void note(const std::string& text);
  void sendPpp(uint16_t protocol, const std::vector<uint8_t>& packet);
  void sendPadi(uint64_t now);
  void sendPadr(uint64_t now);
  void sendPadt();
  void discoveryTimeout(uint64_t now);
  bool hostUniqMatches(const Discovery& d) const;
  bool recordErrorTag(const Discovery& d);
  void dead(int discoveryState);
  void lcpUp(uint64_t now);
  void lcpDown();
  void lcpFinished();
  void authSucceeded(uint64_t now);
  void authFailed(int state, uint64_t now);
  void papSend(uint64_t now);
  void papInput(const Control& c, uint64_t now);
  void chapInput(const Control& c, uint64_t now);
  void echoTimer(uint64_t now);
  void syncPhase();

  Port& port_;
  uint8_t mac_[6];
  uint8_t ac_[6] = {};
  uint8_t hostUniq_[8] = {};
  std::vector<uint8_t> cookie_;
  std::vector<uint8_t> relay_;
  std::string user_;
  std::string secret_;
  uint32_t dnsRequest_ = 0;
  uint32_t wantedLocal_ = 0;

  bool started_ = false;
  bool dead_ = false;
  int phase_ = kPhaseDead;
  int discovery_ = kDiscoveryInitial;
  int discoveryTries_ = 0;
  uint64_t discoveryTimeout_ = 0;
  uint64_t discoveryDeadline_ = 0;
  uint16_t session_ = 0;
  uint16_t errorTag_ = 0;
  std::string errorText_;

  // LCP.
  uint32_t magic_ = 0;
  uint16_t mru_ = 1492;
  uint16_t peerMru_ = 1492;
  bool mruRejected_ = false;
  bool magicRejected_ = false;
  uint16_t authProtocol_ = 0;
  int authNaks_ = 0;
  bool giveUpAuth_ = false;
  uint64_t echoDeadline_ = 0;
  int echoOutstanding_ = 0;
  uint8_t echoId_ = 0;
  uint8_t lcpId_ = 0x80;

  // Authentication.
  int auth_ = kAuthNone;
  uint8_t papId_ = 0;
  int papTries_ = 0;
  uint64_t authDeadline_ = 0;

  // IPCP.
  uint32_t local_ = 0;
  uint32_t peer_ = 0;
  uint32_t dns_[2] = {};
  bool addressRejected_ = false;
  bool dnsRejected_[2] = {};
  bool networkUp_ = false;
  bool closeAfterInput_ = false;

  Lcp* lcpLayer_;
  Ipcp* ipcpLayer_;
  Fsm lcp_;
  Fsm ipcp_;
};

}  // namespace host::net::pppoe
