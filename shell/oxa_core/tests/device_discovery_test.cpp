// Device discovery against a companion client in a namespace of its own: the client runs
// in the peer namespace with a known hardware address (searches: companion_client.py as a
// process of its own; wake requests and the searches of the bound tests: sockets the
// test makes in that namespace), the service runs in-process in the client namespace on a
// temporary host root. Every wake row checks the boot request log; the rate bounds run on
// a driven clock.
#include "oxa_core/device_discovery.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/devices.h"
#include "host/system.h"
#include "host/temp_root.h"
#include "net/net.h"
#include "netns.h"
#include "oxa_core/discovery_request.h"
#include "oxa_core/wake_gate.h"
#include "platform/registry.h"
#include "platform/user_service.h"
#include "settings_fixture.h"
#include "settings_writer/settings_writer.h"
#include "testing/wait.h"

namespace {

using oxa::settings::Entry;

constexpr const char* kConsoleMac = "02:11:22:33:44:55";
constexpr const char* kClientMac = "02:00:00:00:00:42";
constexpr const char* kConsoleAddr = "10.77.0.2";
constexpr int32_t kUser1 = 0x10000001;  // the default settings' registered users
constexpr int32_t kUser2 = 0x10000002;

// Registration slot keys: code, user, device (slots 1 to 5).
constexpr uint32_t kCode[] = {0x666d2fc4, 0x857fa3f0, 0x5c23ec53, 0x12e7261d, 0x5c226e2d};
constexpr uint32_t kUserKey[] = {0x3ca0f1a5, 0x61ec52e3, 0xa2271c27, 0x66682cc4, 0x8578a0f0};
constexpr uint32_t kDeviceKey[] = {0x43ec2fc4, 0xa0fca3f0, 0x79a2ec53, 0x3760261d, 0x79a36e2d};
constexpr uint32_t kSwitch1 = 0x1fa56e2d;
constexpr uint32_t kSwitch2 = 0xecd1e024;
constexpr uint32_t kSwitchVr = 0x6c457da1;

// Socket level and receive time-out option of the network library's sockets.
constexpr int kSolSocket = 0xffff;
constexpr int kSoRcvTimeo = 0x1006;

std::atomic<uint64_t> g_nowUs{0};
uint64_t drivenClock() { return g_nowUs.load(); }

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The boot request lines since the last clear, as "cause=0x.. len=.. data=..".
std::vector<std::string> bootRequests() {
  std::vector<std::string> out;
  std::istringstream in(readFile(host::devices::requestsLogPath()));
  std::string line;
  while (std::getline(in, line)) {
    const size_t at = line.find(" mode=1 ");
    out.push_back(at == std::string::npos ? line : line.substr(at + 8));
  }
  return out;
}

std::string wakeLine(int cause, int32_t user) {
  char buf[64];
  const uint32_t u = static_cast<uint32_t>(user);
  std::snprintf(buf, sizeof buf, "cause=0x%x len=4 data=%02x%02x%02x%02x", cause, u & 0xff, (u >> 8) & 0xff,
                (u >> 16) & 0xff, u >> 24);
  return buf;
}

// Secondary account ids of the local users, as the account manager would answer.
class FakeAccounts : public DiscoveryAccounts {
 public:
  int32_t getOnlineIdInternal(int32_t userId, uint8_t onlineId[kOnlineIdSize]) override {
    if (userId != kUser1 && userId != kUser2) return TEJ_DISCOVERY_ACCOUNT_ERROR_NO_SUCH_USER;
    std::memset(onlineId, 0, kOnlineIdSize);
    std::memcpy(onlineId, &userId, sizeof userId);
    return 0;
  }
  int32_t getMAccountId(const uint8_t onlineId[kOnlineIdSize], char text[kMAccountIdSize]) override {
    int32_t user = 0;
    std::memcpy(&user, onlineId, sizeof user);
    std::memset(text, 0, kMAccountIdSize);
    if (user == kUser1) std::strcpy(text, "m-account-one");
    return user == kUser1 || user == kUser2 ? 0 : TEJ_DISCOVERY_ACCOUNT_ERROR_NO_SUCH_USER;  // user 2: empty
  }
};

std::vector<uint8_t> macBytes(const char* text) {
  std::vector<uint8_t> mac(6);
  unsigned v[6];
  std::sscanf(text, "%x:%x:%x:%x:%x:%x", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]);
  for (int i = 0; i < 6; ++i) mac[i] = static_cast<uint8_t>(v[i]);
  return mac;
}

// The registration of the tests: slot 1 code 12345678 for user 1, slot 2 the same code
// for user 2 (never reached: the first slot wins) and the client's device, slot 3 an
// unset code 0 for user 2, slot 4 the largest code for user 2, slot 5 a code whose user
// key is missing.
std::vector<Entry> registration() {
  return {
      Entry::integer(kCode[0], 12345678),  Entry::integer(kUserKey[0], kUser1),
      Entry::integer(kCode[1], 12345678),  Entry::integer(kUserKey[1], kUser2),
      Entry::binary(kDeviceKey[1], macBytes(kClientMac)),
      Entry::integer(kCode[2], 0),         Entry::integer(kUserKey[2], kUser2),
      Entry::integer(kCode[3], -1),        Entry::integer(kUserKey[3], kUser2),
      Entry::integer(kCode[4], 777),
      Entry::integer(kSwitch1, 1),         Entry::integer(kSwitch2, 1),
      Entry::integer(kSwitchVr, 1),
  };
}

class DeviceDiscoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(tejNetInit(), 0);
    ns_ = std::make_unique<oxa::test::NetNs>("disc");
    if (!ns_->ok()) GTEST_SKIP() << "network namespaces not available";
    ASSERT_EQ(ns_->run(std::string("ip link set eth0 address ") + kConsoleMac + " && ip addr add " + kConsoleAddr +
                       "/24 dev eth0 && ip link set eth0 up"),
              0);
    ASSERT_EQ(ns_->run(std::string("ip link set peer0 address ") + kClientMac, true), 0);
    loadSettings({});
    ASSERT_EQ(tejUserServiceInitialize(nullptr), 0);
    tejDeviceDiscoverySetAccounts(&accounts_);
    g_nowUs = 1'000'000'000;
    makeService();
  }
  void TearDown() override {
    if (raw_ >= 0) close(raw_);
    tejDeviceDiscoverySetAccounts(nullptr);
    if (service_ && service_->socket() >= 0) tejNetSocketClose(service_->socket());
    service_.reset();
    tejUserServiceTerminate();
    ns_.reset();
  }

  void makeService() {
    if (service_ && service_->socket() >= 0) tejNetSocketClose(service_->socket());
    service_ = std::make_unique<CompanionAppService>();
    service_->setClock(drivenClock);
    const int32_t s = deviceDiscoveryOpenSocket();
    ASSERT_GE(s, 0);
    // A datagram that never arrives fails the test instead of blocking it for ever.
    const int timeoutUs = 20'000'000;
    ASSERT_EQ(tejNetSetsockopt(s, kSolSocket, kSoRcvTimeo, &timeoutUs, sizeof timeoutUs), 0);
    service_->setSocket(s);
  }

  // The default settings plus the registration, with entries replaced and others removed.
  void loadSettings(const std::vector<Entry>& replaced, const std::vector<uint32_t>& removed = {}) {
    // The registration first: it replaces the defaults' switches.
    std::vector<Entry> base = registration();
    for (const Entry& d : oxa::settings::defaultSettings()) base.push_back(d);
    oxa::test::writeSettings(root_.path(), base, replaced, removed);
    if (::testing::Test::HasFatalFailure()) return;
    if (!started_) host::startUp();
    started_ = true;
    ASSERT_EQ(tejRegMgrModuleStart(), 0);
  }

  std::string client(const std::string& args) {
    return ns_->output(std::string("python3 " OXA_SOURCE_DIR "/shell/oxa_core/tests/companion_client.py ") + kConsoleAddr + " " + args, true);
  }

  // Sends a request that gets no answer and lets the service handle it.
  int32_t sendAndHandle(const std::string& args) {
    client(args);
    return service_->response();
  }

  // Sends a request that waits for an answer while the service handles it; the answer.
  std::string askAndHandle(const std::string& args) {
    std::string answer;
    std::thread peer([&] { answer = client(args); });
    service_->response();
    peer.join();
    return answer;
  }

  // A wake request of the companion client as "CLIENT AUTH CREDENTIAL [--from ADDR]"
  // ('' for a header left out), sent from a socket made in the peer namespace; the boot
  // request lines it caused.
  std::vector<std::string> wake(const std::string& args) {
    std::vector<std::string> words;
    std::istringstream in(args);
    for (std::string w; in >> w;) words.push_back(w == "''" ? std::string() : w);
    std::string from;
    if (words.size() == 5 && words[3] == "--from") from = words[4];
    return wakeText(wakeRequest(words), from);
  }

  // The text of a wake request from "CLIENT AUTH CREDENTIAL" words.
  static std::string wakeRequest(std::vector<std::string> words) {
    words.resize(3);
    std::string request = "WAKEUP * HTTP/1.1\n";
    const char* names[] = {"client-type:", "auth-type:", "user-credential:"};
    for (int i = 0; i < 3; ++i) {
      if (!words[i].empty()) request += names[i] + words[i] + "\n";
    }
    request += "device-discovery-protocol-version:00020020\n";
    return request;
  }

  // Sends a datagram to the service port with any source address: a raw IPv4 packet from
  // the peer namespace, so no host answers for that address and the console learns no
  // hardware address for it. The service does not handle it yet.
  void forge(const std::string& from, const std::string& payload) {
    if (raw_ < 0) {
      const int self = open(("/run/netns/" + ns_->client()).c_str(), O_RDONLY);
      const int peer = open(("/run/netns/" + ns_->peer()).c_str(), O_RDONLY);
      if (self >= 0 && peer >= 0 && setns(peer, CLONE_NEWNET) == 0) {
        raw_ = socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
        EXPECT_EQ(setns(self, CLONE_NEWNET), 0);
      }
      if (self >= 0) close(self);
      if (peer >= 0) close(peer);
      ASSERT_GE(raw_, 0);
    }
    std::vector<uint8_t> packet(28 + payload.size());
    packet[0] = 0x45;
    packet[2] = static_cast<uint8_t>(packet.size() >> 8);
    packet[3] = static_cast<uint8_t>(packet.size());
    packet[8] = 64;
    packet[9] = IPPROTO_UDP;
    in_addr src{};
    in_addr dst{};
    inet_pton(AF_INET, from.c_str(), &src);
    inet_pton(AF_INET, kConsoleAddr, &dst);
    std::memcpy(&packet[12], &src, 4);
    std::memcpy(&packet[16], &dst, 4);
    const uint16_t udpLength = static_cast<uint16_t>(8 + payload.size());
    packet[20] = 0x9c;  // source port 40000
    packet[21] = 0x40;
    packet[22] = static_cast<uint8_t>(CompanionAppService::kPort >> 8);
    packet[23] = static_cast<uint8_t>(CompanionAppService::kPort & 0xff);
    packet[24] = static_cast<uint8_t>(udpLength >> 8);
    packet[25] = static_cast<uint8_t>(udpLength);
    std::memcpy(&packet[28], payload.data(), payload.size());  // no UDP checksum
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr = dst;
    ASSERT_EQ(sendto(raw_, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(packet.size()));
  }

  // A forged wake request handled by the service; the boot request lines it caused.
  std::vector<std::string> forgedWake(const std::string& from, const std::string& args) {
    std::remove(host::devices::requestsLogPath().c_str());
    std::vector<std::string> words;
    std::istringstream in(args);
    for (std::string w; in >> w;) words.push_back(w);
    forge(from, wakeRequest(words));
    service_->response();
    return bootRequests();
  }

  // A search from a peer address, handled by the service; whether its answer came.
  bool searchAnswered(const std::string& from) {
    const int s = search(from);
    if (s < 0) return false;
    char answer[512];
    const timeval wait{20, 0};  // a guard only: the answer is sent before search() returns
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    const ssize_t n = recv(s, answer, sizeof answer, 0);
    close(s);
    return n > 0 && std::string(answer, static_cast<size_t>(n)).rfind("HTTP/1.1 620 Server Standby\n", 0) == 0;
  }

  // A wake request of the text as given, sent from the peer (from a source address when
  // given); the boot request lines it caused.
  std::vector<std::string> wakeText(const std::string& request, const std::string& from = "") {
    std::remove(host::devices::requestsLogPath().c_str());
    const int s = sendFromPeer(from, kConsoleAddr, request);
    if (s >= 0) close(s);
    service_->response();
    return bootRequests();
  }

  // Sends a datagram to the service port from a socket of the peer namespace (bound to a
  // source address when given); the socket, for an answer.
  int sendFromPeer(const std::string& from, const std::string& to, const std::string& payload) {
    const int s = peerSocket(from);
    EXPECT_GE(s, 0);
    if (s < 0) return -1;
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(CompanionAppService::kPort);
    inet_pton(AF_INET, to.c_str(), &dst.sin_addr);
    EXPECT_EQ(sendto(s, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&dst), sizeof dst),
              static_cast<ssize_t>(payload.size()));
    return s;
  }

  // A search from a peer address to a console address, handled by the service; the
  // peer's socket.
  int search(const std::string& from, const std::string& to = kConsoleAddr) {
    const int s = sendFromPeer(from, to, "SRCH * HTTP/1.1\ndevice-discovery-protocol-version:00020020\n");
    service_->response();
    return s;
  }

  // Adds addresses to the peer's end of the link.
  void addPeerAddresses(const std::vector<std::string>& addrs, const std::string& dev = "peer0") {
    std::string add;
    for (const std::string& a : addrs) add += "ip addr add " + a + "/24 dev " + dev + " && ";
    ASSERT_EQ(ns_->run(add + "true", true), 0);
  }

  // Adds the forged addresses to the peer's end of the link in one batch.
  void addForgedAddresses(const std::vector<std::string>& addrs) {
    const std::string batch = "/tmp/oxa_disc_forged_" + std::to_string(getpid());
    {
      std::ofstream out(batch);
      for (const std::string& a : addrs) out << "addr add " << a << "/32 dev peer0\n";
    }
    EXPECT_EQ(ns_->run("ip -batch " + batch, true), 0);
    std::remove(batch.c_str());
  }

  // A UDP socket of the peer namespace (bound to a source address when given): the
  // test thread enters the peer namespace for the socket call only.
  int peerSocket(const std::string& from) {
    const int self = open(("/run/netns/" + ns_->client()).c_str(), O_RDONLY);
    const int peer = open(("/run/netns/" + ns_->peer()).c_str(), O_RDONLY);
    int s = -1;
    if (self >= 0 && peer >= 0 && setns(peer, CLONE_NEWNET) == 0) {
      s = socket(AF_INET, SOCK_DGRAM, 0);
      if (s >= 0 && !from.empty()) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, from.c_str(), &a.sin_addr);
        if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
          close(s);
          s = -1;
        }
      }
      EXPECT_EQ(setns(self, CLONE_NEWNET), 0);
    }
    if (self >= 0) close(self);
    if (peer >= 0) close(peer);
    return s;
  }

  host::TempRoot root_;
  bool started_ = false;
  std::unique_ptr<oxa::test::NetNs> ns_;
  std::unique_ptr<CompanionAppService> service_;
  FakeAccounts accounts_;
  int raw_ = -1;
};

std::string hex(const std::string& text) {
  std::string out;
  char b[3];
  for (unsigned char c : text) {
    std::snprintf(b, sizeof b, "%02x", c);
    out += b;
  }
  return out;
}

TEST_F(DeviceDiscoveryTest, SearchIsAnsweredByteForByteFromAnotherPort) {
  const std::string expected =
      "HTTP/1.1 620 Server Standby\nhost-id:021122334455\nhost-type:ZUK\nhost-name:OXA-CONSOLE\n"
      "host-request-port:997\ndevice-discovery-protocol-version:00020020\n";
  EXPECT_STREQ(service_->hostId(), "021122334455");
  const std::string answer = askAndHandle("search");
  const size_t space = answer.find(' ');
  ASSERT_NE(space, std::string::npos) << answer;
  EXPECT_NE(answer.substr(0, space), "987");
  EXPECT_EQ(answer.substr(space + 1), hex(expected) + "\n");

  // Both requests in one datagram: a search, never a wake.
  std::remove(host::devices::requestsLogPath().c_str());
  const std::string both = "WAKEUP * HTTP/1.1\nclient-type:vr\nauth-type:R\nuser-credential:12345678\nSRCH * HTTP/1.1\n";
  const std::string again = askAndHandle("raw " + hex(both) + " --wait");
  EXPECT_EQ(again.substr(again.find(' ')), answer.substr(space));
  EXPECT_TRUE(bootRequests().empty());

  // Anything else is ignored: no answer.
  EXPECT_EQ(sendAndHandle("raw " + hex("NOTIFY * HTTP/1.1\n")), 0);
}

TEST_F(DeviceDiscoveryTest, SearchAnswerIsEmptyWithoutAHostName) {
  loadSettings({}, {0x51e6241d});
  makeService();
  EXPECT_STREQ(service_->responseText(), "");
  const std::string answer = askAndHandle("search");
  EXPECT_EQ(answer.substr(answer.find(' ')), " \n");
}

TEST_F(DeviceDiscoveryTest, WakeRows) {
  const std::string none;
  struct Row {
    const char* what;
    const char* args;
    std::string line;  // empty: no boot request
  } rows[] = {
      {"vr, code of slot 1 (first slot wins over slot 2)", "vr R 12345678", wakeLine(1, kUser1)},
      {"dr wakes with cause 1", "dr R 12345678", wakeLine(1, kUser1)},
      {"i wakes with cause 2", "i R 12345678", wakeLine(2, kUser1)},
      {"a", "a R 12345678", wakeLine(2, kUser1)},
      {"vc", "vc R 12345678", wakeLine(2, kUser1)},
      {"dc", "dc R 12345678", wakeLine(2, kUser1)},
      {"vr with more characters is vr", "vrx R 12345678", wakeLine(1, kUser1)},
      {"a lone v is unknown, still cause 2", "v R 12345678", wakeLine(2, kUser1)},
      {"i with more characters is unknown", "ix R 12345678", wakeLine(2, kUser1)},
      {"missing client type", "'' R 12345678", wakeLine(2, kUser1)},
      {"auth R followed by more characters", "i Rxyz 12345678", wakeLine(2, kUser1)},
      {"largest 32-bit code", "i R 4294967295", wakeLine(2, kUser2)},
      {"wrong code", "vr R 12345679", none},
      {"code 0 never matches an unset slot", "vr R 0", none},
      {"leading digits then letters: the digits are the code", "vr R 12345678abc", wakeLine(1, kUser1)},
      {"leading digits then letters, no such code", "vr R 12345679abc", none},
      {"leading zeros", "vr R 00000000000012345678", wakeLine(1, kUser1)},
      {"non-digit credential", "vr R abc", none},
      {"code past 32 bits", "vr R 4294967296", none},
      {"eleven digits, no such code", "vr R 01234567890", none},
      {"a minus sign is no code", "vr R -4294967295", none},
      {"empty credential", "vr R ''", none},
      {"user key missing", "vr R 777", none},
      {"unknown auth type", "vr X 12345678", none},
      {"missing auth type", "vr '' 12345678", none},
      {"auth C, registered user from the registered device", "vr C m-account-one", wakeLine(1, kUser1)},
      {"auth C with more characters", "i Cq m-account-one", wakeLine(2, kUser1)},
      {"auth C, unknown account id", "vr C m-account-two", none},
      {"auth C, empty credential matches no user without an account id", "vr C ''", none},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    g_nowUs += 61'000'000;  // past every rate bound
    const std::vector<std::string> lines = wake(row.args);
    if (row.line.empty()) {
      EXPECT_TRUE(lines.empty()) << lines[0];
    } else {
      EXPECT_EQ(lines, std::vector<std::string>{row.line});
    }
  }
}

// Requests as companion applications write them: CR LF line ends, a blank after the
// colon; the digits of the credential still have to form the registered code.
TEST_F(DeviceDiscoveryTest, WakeCredentialReadAsANumber) {
  const std::string none;
  struct Row {
    const char* what;
    const char* text;
    std::string line;
  } rows[] = {
      {"CR LF line ends", "WAKEUP * HTTP/1.1\r\nclient-type:vr\r\nauth-type:R\r\nuser-credential:12345678\r\n",
       wakeLine(1, kUser1)},
      {"a blank after the colon", "WAKEUP * HTTP/1.1\nclient-type:dr\nauth-type:R\nuser-credential: 12345678\n",
       wakeLine(1, kUser1)},
      {"a tab and a plus sign", "WAKEUP * HTTP/1.1\nclient-type:dr\nauth-type:R\nuser-credential:\t+12345678\n",
       wakeLine(1, kUser1)},
      {"CR LF, wrong code", "WAKEUP * HTTP/1.1\r\nclient-type:vr\r\nauth-type:R\r\nuser-credential:12345679\r\n",
       none},
      {"blanks only", "WAKEUP * HTTP/1.1\r\nclient-type:vr\r\nauth-type:R\r\nuser-credential: \r\n", none},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    g_nowUs += 61'000'000;  // past every rate bound
    const std::vector<std::string> lines = wakeText(row.text);
    if (row.line.empty()) {
      EXPECT_TRUE(lines.empty()) << lines[0];
    } else {
      EXPECT_EQ(lines, std::vector<std::string>{row.line});
    }
  }
}

TEST_F(DeviceDiscoveryTest, WakeNeedsTheSettingsAndTheDevice) {
  struct Row {
    const char* what;
    std::vector<Entry> replaced;
    std::vector<uint32_t> removed;
    const char* args;
    bool wakes;
  } rows[] = {
      {"first switch 0", {Entry::integer(kSwitch1, 0)}, {}, "i R 12345678", false},
      {"first switch missing", {}, {kSwitch1}, "i R 12345678", false},
      {"second switch 0", {Entry::integer(kSwitch2, 0)}, {}, "i R 12345678", false},
      {"second switch missing", {}, {kSwitch2}, "dr R 12345678", false},
      {"vr switch 0 stops vr", {Entry::integer(kSwitchVr, 0)}, {}, "vr R 12345678", false},
      {"vr switch missing stops vr", {}, {kSwitchVr}, "vr R 12345678", false},
      {"vr switch 0 lets dr through", {Entry::integer(kSwitchVr, 0)}, {}, "dr R 12345678", true},
      {"C from an unregistered device", {}, {kDeviceKey[1]}, "vr C m-account-one", false},
      {"C device registered in a later slot", {Entry::binary(kDeviceKey[4], macBytes(kClientMac))}, {kDeviceKey[1]},
       "vr C m-account-one", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    loadSettings(row.replaced, row.removed);
    g_nowUs += 61'000'000;
    EXPECT_EQ(wake(row.args).size(), row.wakes ? 1u : 0u);
  }
}

TEST_F(DeviceDiscoveryTest, AuthCWithoutAnAccountManagerWakesNobody) {
  tejDeviceDiscoverySetAccounts(nullptr);
  EXPECT_TRUE(wake("vr C m-account-one").empty());
  int found = -1;
  int32_t user = -1;
  char credential[65] = "m-account-one";
  EXPECT_EQ(CompanionAppService::isRegisteredMAccountId(credential, &found, &user), 0);
  EXPECT_EQ(found, 0);
}

// The drops a log accounts for: lines naming a request ("<kind> from"), the drops they
// count as held back since the line before, and the summary lines ("N <what> dropped
// without a line of their own").
uint64_t loggedDrops(const std::string& log, const std::string& kind, const std::string& what) {
  uint64_t total = 0;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("[TejDeviceDiscovery] ", 0) != 0) continue;
    const std::string rest = line.substr(21);
    unsigned long long n = 0;
    if (rest.rfind(kind + " from ", 0) == 0) {
      const size_t at = rest.rfind("; ");
      const size_t open = rest.rfind("(");
      const size_t from = at != std::string::npos && at > open ? at + 2 : open + 1;
      EXPECT_EQ(std::sscanf(rest.c_str() + from, "%llu more since the last line", &n), 1) << line;
      total += 1 + n;
    } else if (rest.find(" " + what + " dropped without a line of their own") != std::string::npos) {
      EXPECT_EQ(std::sscanf(rest.c_str(), "%llu", &n), 1) << line;
      total += n;
    }
  }
  return total;
}

std::vector<std::string> peerRange(int first, int count) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) out.push_back("10.77.0." + std::to_string(first + i));
  return out;
}

// Forged source addresses of a /16, by default 10.78.0.0/16 outside the console's subnet,
// any number of them (from the block's third octet on).
std::vector<std::string> forgedRange(int count, const std::string& net = "10.78.", int block = 0) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) {
    out.push_back(net + std::to_string(block + i / 250) + "." + std::to_string(1 + i % 250));
  }
  return out;
}

// The owner's correct wakes still pass while two senders for which no host answers on the
// link guess codes as fast as the per-source interval lets them; their checked guesses stay
// within the budget (a source's first wrong guess is checked outside it), and every dropped
// request is in the log.
TEST_F(DeviceDiscoveryTest, GuessersDoNotStarveACleanSource) {
  testing::internal::CaptureStdout();
  std::vector<uint64_t> guessTimes;
  size_t ownerTries = 0;
  size_t ownerWakes = 0;
  for (int step = 0; step < 60; ++step) {  // three minutes
    g_nowUs += CompanionAppService::kWakeSourceIntervalUs;
    for (const char* from : {"10.77.0.100", "10.77.0.101"}) {
      const uint64_t before = service_->wrongGuesses();
      EXPECT_TRUE(forgedWake(from, "i R " + std::to_string(1000 + step)).empty());
      if (service_->wrongGuesses() != before && step > 0) guessTimes.push_back(g_nowUs);
    }
    if (step % 10 == 5) {
      ++ownerTries;
      ownerWakes += wake("i R 12345678").size();
    }
  }
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_EQ(ownerWakes, ownerTries);
  EXPECT_GT(service_->droppedByBudget(), 0u);
  const uint32_t budget = CompanionAppService::kWakeGuessBudget;
  ASSERT_GE(guessTimes.size(), budget);
  for (size_t i = budget; i < guessTimes.size(); ++i) {
    EXPECT_GE(guessTimes[i] - guessTimes[i - budget], CompanionAppService::kWakeGuessWindowUs) << i;
  }
  EXPECT_NE(log.find("[TejDeviceDiscovery] wake request from 10.77.0.101 dropped: 20 wrong guesses within 60000 ms "
                     "and the source guessed wrong (dropped 0 by source, 2 by budget; 0 more since the last line)"),
            std::string::npos)
      << log;
  EXPECT_EQ(loggedDrops(log, "wake request", "wake requests"),
            service_->droppedBySource() + service_->droppedByBudget());
}

// Every source for which no host answers on the link keeps its interval, also a clean one;
// a flood of drops gets lines up to the log's bound and is counted in the next line.
TEST_F(DeviceDiscoveryTest, DropsAreLoggedWithinABound) {
  const std::string from = "10.77.0.150";
  testing::internal::CaptureStdout();
  EXPECT_TRUE(forgedWake(from, "i R 1").empty());  // a wrong guess
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(forgedWake(from, "i R 12345678").empty()) << i;
  EXPECT_EQ(service_->droppedBySource(), 5u);
  // Past the interval: it guessed wrong once, but the budget has room.
  g_nowUs += CompanionAppService::kWakeSourceIntervalUs;
  EXPECT_EQ(forgedWake(from, "i R 12345678").size(), 1u);
  const int flood = 40;
  for (int i = 0; i < flood; ++i) EXPECT_TRUE(forgedWake(from, "i R 12345678").empty()) << i;
  g_nowUs += CompanionAppService::kDropLogIntervalUs;
  EXPECT_TRUE(forgedWake(from, "i R 12345678").empty());
  const std::string log = testing::internal::GetCapturedStdout();

  EXPECT_EQ(service_->droppedBySource(), 5u + flood + 1);
  EXPECT_NE(log.find("[TejDeviceDiscovery] wake request from 10.77.0.150 dropped: one check per 3000 ms per source "
                     "(dropped 1 by source, 0 by budget; 0 more since the last line)"),
            std::string::npos)
      << log;
  size_t lines = 0;
  for (size_t at = log.find("wake request from"); at != std::string::npos; at = log.find("wake request from", at + 1)) {
    ++lines;
  }
  // The log's burst, its refill over the source interval, one more after a log interval.
  const uint64_t refill = CompanionAppService::kWakeSourceIntervalUs / CompanionAppService::kDropLogIntervalUs;
  EXPECT_EQ(lines, CompanionAppService::kDropLogBurst + refill + 1) << log;
  EXPECT_EQ(loggedDrops(log, "wake request", "wake requests"), service_->droppedBySource());
}

// Hosts of the subnet that change their address for every guess get one guess per source
// slot; past the slots they share a budget of their own; a source that proved a user is
// remembered apart and still wakes.
TEST_F(DeviceDiscoveryTest, AddressHoppingGetsOneGuessPerSlotThenABudget) {
  // A /16 on the console's interface, so that there are more hosts of the subnet than slots.
  ASSERT_EQ(ns_->run("ip addr add 10.79.0.2/16 dev eth0"), 0);
  const int slots = CompanionAppService::kWakeSourceSlots;
  const int budget = static_cast<int>(CompanionAppService::kWakeGuessBudget);
  const std::vector<std::string> hoppers = forgedRange(slots + budget + 1, "10.79.", 1);
  EXPECT_EQ(wake("i R 12345678").size(), 1u);
  g_nowUs += CompanionAppService::kWakeSourceIntervalUs;
  for (const std::string& from : hoppers) EXPECT_TRUE(forgedWake(from, "i R 1").empty()) << from;
  // The owner's slot is free again once its interval has passed: every slot guesses, the
  // last hoppers find none and share their own budget.
  EXPECT_EQ(service_->wrongGuesses(), static_cast<uint64_t>(slots + budget));
  EXPECT_EQ(service_->droppedByBudget(), 1u);
  EXPECT_EQ(wake("i R 12345678").size(), 1u);
  // Past the guess memory the slots are free again.
  g_nowUs += CompanionAppService::kWakeGuessMemoryUs;
  EXPECT_TRUE(forgedWake(hoppers.back(), "i R 1").empty());
  EXPECT_EQ(service_->wrongGuesses(), static_cast<uint64_t>(slots + budget + 1));
}

// Forged senders for which no host answers flood wrong codes at five datagrams a second;
// hosts that never guessed wrong (and never woke the console) still wake it at once, while
// the forged guesses stay within their budget.
TEST_F(DeviceDiscoveryTest, ForgedSendersDoNotLockOutAFreshSource) {
  const std::vector<std::string> forged = peerRange(100, 97);
  const std::vector<std::string> fresh = peerRange(20, 9);
  addPeerAddresses(fresh);
  const uint64_t start = g_nowUs;
  size_t next = 0;
  for (int i = 0; i < 950; ++i) {  // 190 seconds
    g_nowUs += 200'000;
    EXPECT_TRUE(forgedWake(forged[i % forged.size()], "i R " + std::to_string(1000 + i)).empty());
    if (i % 100 == 50 && next < fresh.size()) {
      EXPECT_EQ(wake("i R 12345678 --from " + fresh[next]).size(), 1u) << fresh[next] << " at step " << i;
      ++next;
    }
  }
  EXPECT_EQ(next, fresh.size());
  EXPECT_GT(service_->droppedByBudget(), 0u);
  const uint64_t windows = (g_nowUs - start) / CompanionAppService::kWakeGuessWindowUs + 1;
  EXPECT_LE(service_->wrongGuesses(), forged.size() + CompanionAppService::kWakeGuessBudget * windows);
}

// More forged senders off the subnet than there are slots: their checks stay within the
// bound, and a fresh host wakes the console within one guess window after the flood (it
// does while the flood lasts, too: NewPhonesWakeWhileSendersOffTheSubnetFlood).
TEST_F(DeviceDiscoveryTest, LockOutByAFloodPastTheSlotsEndsWithIt) {
  const std::vector<std::string> forged = forgedRange(CompanionAppService::kWakeSourceSlots + 50);
  addForgedAddresses(forged);
  addPeerAddresses({"10.77.0.20"});
  const uint64_t start = g_nowUs;
  for (size_t i = 0; i < forged.size(); ++i) {
    g_nowUs += 200'000;
    EXPECT_TRUE(wake("i R " + std::to_string(1000 + i) + " --from " + forged[i]).empty());
  }
  const uint64_t windows = (g_nowUs - start) / CompanionAppService::kWakeGuessWindowUs + 1;
  EXPECT_LE(service_->wrongGuesses(),
            CompanionAppService::kWakeSourceSlots + CompanionAppService::kWakeGuessBudget * windows);
  g_nowUs += CompanionAppService::kWakeGuessWindowUs;
  EXPECT_EQ(wake("i R 12345678 --from 10.77.0.20").size(), 1u);
}

// Every other address of the LAN, the phone's own among them, forged once and then in turn
// at 20 wrong guesses a second (the phone's address about every 12.6 s): the phone that
// woke the console a second before keeps waking it, on its own allowance.
TEST_F(DeviceDiscoveryTest, AProvenPhoneKeepsWakingWhileEveryAddressIsForged) {
  std::vector<std::string> lan;
  for (int i = 1; i < 255; ++i) {
    if (i != 2) lan.push_back("10.77.0." + std::to_string(i));
  }
  EXPECT_EQ(wake("i R 12345678").size(), 1u);
  const uint64_t start = g_nowUs;
  g_nowUs += 1'000'000;
  size_t next = 0;
  const auto forgedGuess = [&] {
    g_nowUs += 50'000;  // 20 a second
    EXPECT_TRUE(forgedWake(lan[next % lan.size()], "i R " + std::to_string(1000 + next)).empty());
    ++next;
  };
  while (next < lan.size()) forgedGuess();
  int wakes = 0;
  const int tries = 6;
  for (int round = 0; round < tries; ++round) {
    for (int i = 0; i < 300; ++i) forgedGuess();  // 15 seconds
    wakes += static_cast<int>(wake("i R 12345678").size());
  }
  std::printf("proven phone under a forged flood of every LAN address: %d of %d wakes\n", wakes, tries);
  EXPECT_GE(wakes, 5);
  EXPECT_GT(service_->droppedByBudget(), 0u);
  EXPECT_LE(service_->wrongGuesses(), discovery::WakeGate::guessBound(g_nowUs - start));
}

// The addresses of the console's neighbour table that hold a hardware address.
std::vector<std::string> knownNeighbours(const oxa::test::NetNs& ns) {
  std::vector<std::string> out;
  std::istringstream in(ns.output("ip -4 neigh show dev eth0"));
  for (std::string line; std::getline(in, line);) {
    if (line.find(" lladdr ") != std::string::npos) out.push_back(line.substr(0, line.find(' ')));
  }
  return out;
}

// Every address of the LAN forged once, then forged wrong guesses rotating over all of them
// at 1, 5 and 20 datagrams a second; nine phones of the LAN that never woke the console,
// their addresses among the forged ones, send one wake request each, 20 s apart, the first
// 20 s after the first round. A phone's address carries forged wrong guesses, but a host
// answers for it on the link: its checks do not wait for the budget the forged senders
// share.
TEST_F(DeviceDiscoveryTest, NeverProvenPhonesWakeWhileEveryAddressIsForged) {
  std::vector<std::string> lan;
  for (int i = 1; i < 255; ++i) {
    if (i != 2) lan.push_back("10.77.0." + std::to_string(i));
  }
  const std::vector<std::string> phones = peerRange(20, 9);
  addPeerAddresses(phones);
  const struct {
    int perSecond;
    int atLeast;
  } rows[] = {{1, 9}, {5, 8}, {20, 5}};
  for (const auto& row : rows) {
    SCOPED_TRACE(std::to_string(row.perSecond) + " forged datagrams a second");
    makeService();
    ASSERT_EQ(ns_->run("ip neigh flush dev eth0"), 0);
    const uint64_t start = g_nowUs;
    size_t next = 0;
    const auto forgedGuess = [&] {
      g_nowUs += 1'000'000 / row.perSecond;
      const std::string& from = lan[next % lan.size()];
      EXPECT_TRUE(forgedWake(from, "i R " + std::to_string(1000 + next % 5000)).empty());
      // A phone's first wrong guess pinged it: the service looks again once the answer is
      // due by its clock, which has not moved since; the kernel resolves on its own.
      if (next < lan.size() && std::find(phones.begin(), phones.end(), from) != phones.end()) {
        EXPECT_TRUE(oxa::test::eventually(
            [&] {
              const std::vector<std::string> known = knownNeighbours(*ns_);
              return std::find(known.begin(), known.end(), from) != known.end();
            },
            std::chrono::seconds(10)))
            << from;
      }
      ++next;
    };
    // Every address guessed wrong once, each first wrong guess asking for its address.
    while (next < lan.size()) forgedGuess();
    int wakes = 0;
    for (const std::string& phone : phones) {
      for (int i = 0; i < 20 * row.perSecond; ++i) forgedGuess();
      wakes += wake("i R 12345678 --from " + phone) == std::vector<std::string>{wakeLine(2, kUser1)} ? 1 : 0;
    }
    std::printf("never-proven phones under %d forged datagrams a second over every LAN address: %d of %zu wakes\n",
                row.perSecond, wakes, phones.size());
    EXPECT_GE(wakes, row.atLeast);
    EXPECT_LE(service_->wrongGuesses(), discovery::WakeGate::guessBound(g_nowUs - start));
  }
}

// A host of the link that guesses wrong while forged senders for which nobody answers have
// used up the guessers' budget: its checks go on, on the allowance of its address (a
// burst, then one per interval, not spaced by the source interval), and a drop past it is
// logged as such.
TEST_F(DeviceDiscoveryTest, AHostThatAnswersGuessesOnTheAllowanceOfItsAddress) {
  const std::string host = "10.77.0.60";
  addPeerAddresses({host});
  // The console knows the host's hardware address: no probe to wait for.
  ASSERT_EQ(ns_->run("ip neigh replace " + host + " lladdr " + kClientMac + " dev eth0 nud permanent"), 0);
  const int budget = static_cast<int>(CompanionAppService::kWakeGuessBudget);
  const std::vector<std::string> forged = peerRange(100, budget + 1);
  testing::internal::CaptureStdout();
  EXPECT_TRUE(wake("i R 1000 --from " + host).empty());  // its first wrong guess, fresh
  for (const std::string& from : forged) EXPECT_TRUE(forgedWake(from, "i R 1001").empty());
  g_nowUs += CompanionAppService::kWakeSourceIntervalUs;
  for (const std::string& from : forged) EXPECT_TRUE(forgedWake(from, "i R 1002").empty());
  EXPECT_EQ(service_->wrongGuesses(), static_cast<uint64_t>(1 + 2 * budget + 1));
  EXPECT_EQ(service_->droppedByBudget(), 1u);
  const uint64_t before = service_->wrongGuesses();
  for (uint32_t i = 0; i < discovery::WakeGate::kNeighbourBurst + 1; ++i) {
    EXPECT_TRUE(wake("i R " + std::to_string(2000 + i) + " --from " + host).empty());
  }
  EXPECT_EQ(service_->wrongGuesses(), before + discovery::WakeGate::kNeighbourBurst);
  EXPECT_EQ(service_->droppedByBudget(), 2u);
  g_nowUs += discovery::WakeGate::kNeighbourIntervalUs;
  EXPECT_EQ(wake("i R 12345678 --from " + host), std::vector<std::string>{wakeLine(2, kUser1)});
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("[TejDeviceDiscovery] wake request from 10.77.0.60 dropped: 20 wrong guesses within 60000 ms, "
                     "and past the allowance of the address, which a host answers for (3 at once, then one per "
                     "10000 ms) (dropped 0 by source, 2 by budget; 0 more since the last line)"),
            std::string::npos)
      << log;
}

// 600 forged senders off the subnet, then 20 of them a second: phones of the subnet never
// seen before wake the console at once; the flood's checks stay within the one small
// allowance of senders off the subnet.
TEST_F(DeviceDiscoveryTest, NewPhonesWakeWhileSendersOffTheSubnetFlood) {
  const std::vector<std::string> forged = forgedRange(600);
  const std::vector<std::string> phones = peerRange(20, 6);
  addPeerAddresses(phones);
  const uint64_t start = g_nowUs;
  size_t next = 0;
  const auto forgedGuess = [&] {
    g_nowUs += 50'000;
    EXPECT_TRUE(forgedWake(forged[next % forged.size()], "i R " + std::to_string(1000 + next)).empty());
    ++next;
  };
  while (next < forged.size()) forgedGuess();
  int wakes = 0;
  for (const std::string& phone : phones) {
    for (int i = 0; i < 300; ++i) forgedGuess();
    wakes += static_cast<int>(wake("i R 12345678 --from " + phone).size());
  }
  std::printf("new phones under a flood of senders off the subnet: %d of %zu wakes\n", wakes, phones.size());
  EXPECT_GE(wakes, 5);
  EXPECT_LE(service_->wrongGuesses(),
            discovery::WakeGate::kOffSubnetBurst + (g_nowUs - start) / discovery::WakeGate::kOffSubnetIntervalUs);
  EXPECT_GT(service_->droppedByBudget(), next - forged.size());
}

// Forged "C" requests with the registered account id from addresses of the subnet that no
// host answers for, 20 a second: each waits for its hardware address apart from the
// receive path, so searches of another sender are answered while they wait and the phone
// keeps waking the console. Once their wait ends they are wrong guesses.
TEST_F(DeviceDiscoveryTest, SearchesAreAnsweredWhileForgedAuthCRequestsWait) {
  const std::vector<std::string> searchers = peerRange(50, 5);
  addPeerAddresses(searchers);
  // The phone's hardware address is known: its requests need no ping.
  ASSERT_EQ(ns_->run(std::string("ip neigh replace 10.77.0.1 lladdr ") + kClientMac + " dev eth0 nud permanent"), 0);
  int wakes = 0;
  const int tries = 6;
  int forgedSent = 0;
  for (int round = 0; round < tries; ++round) {
    g_nowUs += CompanionAppService::kWakeAddressWaitUs;
    service_->resolveWaiting();
    EXPECT_FALSE(service_->checksWaiting());
    const uint64_t decided = service_->wrongGuesses();
    for (int i = 0; i < 20; ++i) {
      g_nowUs += 50'000;
      const std::string from = "10.77.0." + std::to_string(200 + (forgedSent++ % 50));
      EXPECT_TRUE(forgedWake(from, "vr C m-account-one").empty());
      ASSERT_TRUE(searchAnswered(searchers[i % searchers.size()])) << "round " << round << " request " << i;
      // Answered while every forged request of the round still waits.
      ASSERT_EQ(service_->wrongGuesses(), decided) << "round " << round << " request " << i;
    }
    EXPECT_TRUE(service_->checksWaiting());
    wakes += wake("vr C m-account-one") == std::vector<std::string>{wakeLine(1, kUser1)} ? 1 : 0;
  }
  std::printf("phone among forged auth C requests: %d of %d wakes\n", wakes, tries);
  EXPECT_GE(wakes, 5);
  g_nowUs += CompanionAppService::kWakeAddressWaitUs;
  service_->resolveWaiting();
  // At most kWakeWaitingChecks of the subnet's forged requests wait at once: the rest are
  // dropped before any ping, and those that waited are wrong guesses.
  EXPECT_EQ(service_->wrongGuesses(), static_cast<uint64_t>(tries * CompanionAppService::kWakeWaitingChecks));
  EXPECT_EQ(service_->droppedByBudget(), static_cast<uint64_t>(tries * (20 - CompanionAppService::kWakeWaitingChecks)));
}

// A "C" request from a sender whose hardware address the console does not know: the sender
// is pinged and the check waits; an address that shows up within the wait decides it as
// the check would have after the ping. One check waits per sender; a sender that never
// answers is a wrong guess once the wait ends.
TEST_F(DeviceDiscoveryTest, AuthCWaitsForTheSendersHardwareAddress) {
  testing::internal::CaptureStdout();
  const std::string phone = "10.77.0.60";
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "a fresh sender" : "a proven sender");
    // Nobody answers for the phone's address yet, and the console has forgotten it.
    ns_->run("ip addr del " + phone + "/24 dev peer0 2>/dev/null", true);
    ASSERT_EQ(ns_->run("ip neigh flush dev eth0"), 0);
    EXPECT_TRUE(forgedWake(phone, "vr C m-account-one").empty());
    EXPECT_TRUE(service_->checksWaiting());
    if (round == 1) {
      // A proven sender has no interval past wrong guesses, but one check waiting at most.
      EXPECT_TRUE(forgedWake(phone, "vr C m-account-one").empty());
      EXPECT_EQ(service_->droppedByBudget(), 1u);
    }
    // The phone comes up: its own request for the console's address (to send to another
    // port) tells the console its hardware address, which decides the waiting check: the
    // user is woken, by the service thread's turns that find no datagram and look again.
    addPeerAddresses({phone});
    ASSERT_EQ(ns_->run(std::string("ip neigh flush dev peer0"), true), 0);
    ASSERT_EQ(ns_->run("python3 -c \"import socket; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); "
                       "s.bind(('" + phone + "', 0)); s.sendto(b'x', ('" + kConsoleAddr + "', 9))\"",
                       true),
              0);
    std::vector<std::string> lines;
    EXPECT_TRUE(oxa::test::eventually([&] {
      EXPECT_EQ(service_->serve(), 0);
      lines = bootRequests();
      return !lines.empty();
    }));
    EXPECT_EQ(lines, std::vector<std::string>{wakeLine(1, kUser1)});
    EXPECT_FALSE(service_->checksWaiting());
    EXPECT_EQ(service_->wrongGuesses(), 0u);
    g_nowUs += CompanionAppService::kWakeSourceIntervalUs;
  }

  // Nobody answers for this one: it waits out the ping's wait, then proves nobody.
  EXPECT_TRUE(forgedWake("10.77.0.201", "vr C m-account-one").empty());
  EXPECT_TRUE(service_->checksWaiting());
  g_nowUs += CompanionAppService::kWakeAddressWaitUs - 1;
  service_->resolveWaiting();
  EXPECT_TRUE(service_->checksWaiting());
  g_nowUs += 1;
  service_->resolveWaiting();
  EXPECT_FALSE(service_->checksWaiting());
  EXPECT_EQ(service_->wrongGuesses(), 1u);
  EXPECT_TRUE(bootRequests().empty());
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("[TejDeviceDiscovery] wake request from 10.77.0.60 dropped: 4 checks of its group of senders, "
                     "or one of its own, wait for a hardware address (dropped 0 by source, 1 by budget; 0 more since "
                     "the last line)"),
            std::string::npos)
      << log;
}

// Searches are answered only to hosts of a subnet of the interface they came in on: not
// to a host behind a router, nor to a host of another interface's subnet, nor to the
// subnet's network address.
TEST_F(DeviceDiscoveryTest, SearchIsAnsweredOnlyOnTheArrivalSubnet) {
  ASSERT_TRUE(ns_->addLink("eth1", "peer1"));
  ASSERT_EQ(ns_->run("sysctl -qw net.ipv4.conf.all.rp_filter=0 net.ipv4.conf.eth0.rp_filter=0 && "
                     "ip addr add 10.99.0.2/24 dev eth1 && ip link set eth1 up && "
                     "ip route add 10.88.0.0/24 via 10.77.0.1"),
            0);
  ASSERT_EQ(ns_->run("ip addr add 10.99.0.1/24 dev peer1 && ip link set peer1 up && "
                     "ip addr add 10.88.0.1/24 dev peer0 && ip addr add 10.77.0.0/24 dev peer0",
                     true),
            0);
  testing::internal::CaptureStdout();
  struct Row {
    const char* what;
    const char* from;
    const char* to;
    bool answered;
  } rows[] = {
      {"host of the subnet", "10.77.0.1", kConsoleAddr, true},
      {"host behind a router", "10.88.0.1", kConsoleAddr, false},
      {"host of the second interface's subnet", "10.99.0.1", "10.99.0.2", true},
      {"that host through the first interface", "10.99.0.1", kConsoleAddr, false},
      {"the subnet's network address", "10.77.0.0", kConsoleAddr, false},
  };
  uint64_t refused = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    g_nowUs += 10'000'000;
    const int s = search(row.from, row.to);
    ASSERT_GE(s, 0);
    char answer[512];
    if (row.answered) {
      const timeval wait{20, 0};
      setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
      const ssize_t n = recv(s, answer, sizeof answer, 0);
      EXPECT_GT(n, 0);
      EXPECT_EQ(std::string(answer, n > 0 ? static_cast<size_t>(n) : 0).rfind("HTTP/1.1 620 Server Standby\n", 0), 0u);
    } else {
      ++refused;
      // An answer to a host of the subnet comes through; none for the refused search.
      const int ok = search("10.77.0.1");
      const timeval wait{20, 0};
      setsockopt(ok, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
      EXPECT_GT(recv(ok, answer, sizeof answer, 0), 0);
      close(ok);
      EXPECT_LT(recv(s, answer, sizeof answer, MSG_DONTWAIT), 0);
    }
    close(s);
    EXPECT_EQ(service_->searchesRefused(), refused);
  }
  const std::string log = testing::internal::GetCapturedStdout();
  for (const char* from : {"10.88.0.1", "10.99.0.1", "10.77.0.0"}) {
    const std::string line = std::string("[TejDeviceDiscovery] search from ") + from + " on interface ";
    const size_t at = log.find(line);
    ASSERT_NE(at, std::string::npos) << log;
    EXPECT_NE(log.find(" not answered: not from a subnet of the arrival interface (0 more since the last line)", at),
              std::string::npos)
        << log;
  }
  EXPECT_EQ(loggedDrops(log, "search", "searches"), refused);
}

// Search answers: a burst per source, then one per interval; a bound over all sources.
TEST_F(DeviceDiscoveryTest, SearchAnswersAreRateBounded) {
  testing::internal::CaptureStdout();
  const uint32_t burst = CompanionAppService::kSearchSourceBurst;
  for (uint32_t i = 0; i < burst + 2; ++i) close(search("10.77.0.1"));
  EXPECT_EQ(service_->searchesDropped(), 2u);
  g_nowUs += CompanionAppService::kSearchSourceIntervalUs;
  const int s = search("10.77.0.1");
  char answer[512];
  const timeval wait{20, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  EXPECT_GT(recv(s, answer, sizeof answer, 0), 0);
  close(s);
  EXPECT_EQ(service_->searchesDropped(), 2u);

  // Sources enough for more than the overall bound, each within its own.
  const uint32_t all = CompanionAppService::kSearchBurst;
  const int sources = static_cast<int>(all / burst + 2);
  const std::vector<std::string> many = peerRange(100, sources);
  addPeerAddresses(many);
  g_nowUs += 60'000'000;
  for (const std::string& from : many) {
    for (uint32_t i = 0; i < burst; ++i) close(search(from));
  }
  EXPECT_EQ(service_->searchesDropped(), 2u + sources * burst - all);
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("not answered: rate bound of the source"), std::string::npos) << log;
  EXPECT_NE(log.find("not answered: rate bound of all answers"), std::string::npos) << log;
  EXPECT_EQ(loggedDrops(log, "search", "searches"), service_->searchesDropped());
}

TEST(DiscoveryRequest, HeadersAndCodes) {
  struct Row {
    const char* text;
    int client;
    int auth;
    const char* credential;
  } rows[] = {
      {"client-type:vr\nauth-type:R\nuser-credential:42\n", 4, 2, "42"},
      {"client-type:dc", 5, -2, ""},
      {"client-type:\nauth-type:\n", -2, -2, ""},
      {"client-type:i\r\nauth-type:Z\n", -1, -1, ""},
      {"xx client-type:a\nuser-credential:abc", 2, -2, "abc"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    const discovery::Request q =
        discovery::parseRequest(reinterpret_cast<const uint8_t*>(r.text), std::strlen(r.text));
    EXPECT_EQ(q.clientType, r.client);
    EXPECT_EQ(q.authType, r.auth);
    EXPECT_STREQ(q.credential, r.credential);
  }
  // At most 64 characters of a credential; only the received bytes are searched.
  const std::string longOne = "user-credential:" + std::string(100, '7');
  EXPECT_EQ(std::strlen(discovery::parseRequest(reinterpret_cast<const uint8_t*>(longOne.data()), longOne.size())
                            .credential),
            64u);
  const char full[] = "SRCH * HTTP/1.1";
  EXPECT_EQ(discovery::requestKind(full, sizeof full - 2), discovery::RequestKind::kIgnored);
  EXPECT_EQ(discovery::requestKind(full, sizeof full - 1), discovery::RequestKind::kSearch);

  struct Code {
    const char* text;
    bool ok;
    uint32_t value;
  } codes[] = {{"0", true, 0},           {"4294967295", true, 0xffffffffu}, {"4294967296", false, 0},
               {"", false, 0},           {"12a", true, 12},                 {"00000000001", true, 1},
               {" 1", true, 1},          {"-1", false, 0},                  {"+1", true, 1},
               {"\r\n\t 7\r", true, 7},   {"+", false, 0},                   {" ", false, 0},
               {"abc", false, 0},        {"99999999999999999999", false, 0}, {"+-1", false, 0}};
  for (const Code& c : codes) {
    uint32_t v = 7;
    EXPECT_EQ(discovery::parseRegistrationCode(c.text, &v), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
}

}  // namespace
