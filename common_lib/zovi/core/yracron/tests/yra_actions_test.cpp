// The transfer actions' readers and clients: the split-package reader over tables of
// manifests, a scripted source and nginx; the delivery query; the store web API client
// against its fake over TLS in a network namespace; the save-data upload; the
// system-update download; the actions run by the engine; the social upload actions
// against the fake Graph and status servers of the storage tests.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <thread>

#include "certgen.h"
#include "engine_net_env.h"
#include "fake_peers.h"
#include "host/durable_io.h"
#include "host/keystore.h"
#include "host/output_capture.h"
#include "host/path.h"
#include "host/peers.h"
#include "json/memory.h"
#include "json/parser.h"
#include "json/result.h"
#include "netns.h"
#include "peers.h"
#include "platform/registry.h"
#include "platform/user_service.h"
#include "settings_writer/settings_writer.h"
#include "storage/facebook.h"
#include "storage/result.h"
#include "storage/twitter.h"
#include "yra/yra_act.h"
#include "yra/yra_act_dl_basic.h"
#include "yra/yra_act_up_savedata.h"
#include "yra/yra_act_up_storage.h"
#include "yra/yra_param.h"
#include "yra/yra_pkg_installer.h"
#include "yra/yra_param_keys.h"
#include "yra/yra_cdn.h"
#include "yra/yra_errors.h"
#include "yra/yra_qz.h"
#include "yra/yra_savedata_client.h"
#include "yra/yra_heap.h"
#include "yra/yra_multipackage_reader.h"
#include "yra/yra_reader.h"
#include "yra/yra_bd_copy.h"
#include "yra/yra_history.h"
#include "yra/yra_job.h"
#include "yra/yra_task_factory.h"
#include "yra/yra_task_manager.h"
#include "yra/yra_transfer_actions.h"
#include "yra/yra_ut.h"
#include "zovi/tej_zovi.h"
#include "zovi_test_env.h"

namespace tp = yra::task_param;

namespace {

namespace result = yra::result;
using yra::yrastring;
using yra::YraMultipackageReader;

// The JSON library, started once for the whole program.
void startJson() { ASSERT_TRUE(zovi_test::startJson()); }

// A source that serves named byte strings (the query is cut off the URL before the
// lookup) and records every URL it was opened on.
class ScriptedSource : public yra::YraReader {
 public:
  std::map<std::string, std::string> files;
  std::vector<std::string> opened;
  int closes = 0;
  int aborts = 0;

  int32_t open(const char* url) override { return open(url, 0); }
  int32_t open(const char* url, int64_t offset) override {
    opened.push_back(url);
    std::string name(url);
    name = name.substr(0, name.find('?'));
    auto it = files.find(name);
    if (it == files.end()) return result::kHttpBadStatus;
    current_ = &it->second;
    at_ = static_cast<size_t>(offset);
    return 0;
  }
  int32_t close() override {
    ++closes;
    current_ = nullptr;
    return 0;
  }
  int32_t seek(int64_t, int32_t, int64_t*) override { return result::kNotSupported; }
  int32_t read(void* buffer, uint64_t size, uint64_t* count) override {
    if (current_ == nullptr) return result::kFileNotOpen;
    const size_t n = at_ >= current_->size() ? 0 : std::min<size_t>(size, current_->size() - at_);
    std::memcpy(buffer, current_->data() + at_, n);
    at_ += n;
    *count = n;
    return 0;
  }
  int32_t read(yra::YraBuffer&, uint64_t*) override { return result::kNotSupported; }
  int32_t readOffset(void*, uint64_t, int64_t, uint64_t*) override { return result::kNotSupported; }
  int32_t readOffset(yra::YraBuffer&, int64_t, uint64_t*) override { return result::kNotSupported; }
  bool isEof() const override { return current_ == nullptr || at_ >= current_->size(); }
  void abort() override { ++aborts; }
  int32_t getLength(uint64_t&) const override { return result::kNotSupported; }
  int32_t SetFullSpeed() override { return 0; }
  int32_t SetDefaultSpeed() override { return 0; }

 private:
  const std::string* current_ = nullptr;
  size_t at_ = 0;
};

struct Piece {
  std::string url;
  uint64_t size;
  uint64_t offset;
};

std::string manifest(const std::string& count, const std::vector<Piece>& pieces, const std::string& digest = "") {
  std::string s = "{";
  if (!count.empty()) s += "\"numberOfSplitFiles\":" + count + ",";
  s += "\"packageDigest\":\"" + digest + "\",\"pieces\":[";
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i != 0) s += ",";
    s += "{\"url\":\"" + pieces[i].url + "\",\"fileSize\":" + std::to_string(pieces[i].size) +
         ",\"fileOffset\":" + std::to_string(pieces[i].offset) + "}";
  }
  return s + "]}";
}

class SplitPackage : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::make_unique<zovi_test::Root>();
    startJson();
    source_.files["a"] = zovi_test::bytePattern(100, 1);
    source_.files["b"] = zovi_test::bytePattern(50, 2);
    whole_ = source_.files["a"] + source_.files["b"];
  }
  // The two pieces of 100 and 50 bytes.
  std::string twoPieces() const { return manifest("2", {{"a", 100, 0}, {"b", 50, 100}}); }

  std::unique_ptr<zovi_test::Root> root_;
  ScriptedSource source_;
  std::string whole_;
};

TEST_F(SplitPackage, ManifestTable) {
  constexpr uint64_t kMax = 9223372036854775807ull;
  const struct Row {
    const char* name;
    std::string text;
    int32_t rc;  // 1: any negative code (the parser's)
    size_t pieces;
    uint64_t length;
  } rows[] = {
      {"two pieces", manifest("2", {{"a", 100, 0}, {"b", 50, 100}}), 0, 2, 150},
      {"count not compared when more are listed", manifest("2", {{"a", 100, 0}, {"b", 50, 100}, {"c", 5, 150}}), 0, 3,
       155},
      {"lone announced piece with a second not at 0", manifest("1", {{"a", 100, 0}, {"b", 50, 100}}),
       result::kNoPieces, 0, 0},
      {"empty pieces between", manifest("3", {{"a", 100, 0}, {"e", 0, 100}, {"b", 50, 100}}), 0, 3, 150},
      {"not JSON", "{\"numberOfSplitFiles\":", 1, 0, 0},
      {"count 0", manifest("0", {{"a", 100, 0}}), result::kInvalidArgument, 0, 0},
      {"count missing", manifest("", {{"a", 100, 0}}), result::kInvalidArgument, 0, 0},
      {"lone piece not at 0", manifest("1", {{"a", 100, 5}}), result::kNoPieces, 0, 0},
      {"first piece not at 0", manifest("2", {{"a", 100, 5}, {"b", 50, 105}}), result::kInvalidArgument, 0, 0},
      {"gap", manifest("2", {{"a", 100, 0}, {"b", 50, 120}}), result::kInvalidArgument, 0, 0},
      {"overlap", manifest("2", {{"a", 100, 0}, {"b", 50, 90}}), result::kInvalidArgument, 0, 0},
      {"out of order", manifest("2", {{"b", 50, 100}, {"a", 100, 0}}), result::kInvalidArgument, 0, 0},
      {"fewer listed than announced", manifest("3", {{"a", 100, 0}, {"b", 50, 100}}), result::kInvalidArgument, 0, 0},
      {"huge count", manifest("4294967295", {{"a", 100, 0}}), result::kInvalidArgument, 0, 0},
      {"count above the bound", manifest("4097", {{"a", 100, 0}}), result::kInvalidArgument, 0, 0},
      {"length past a signed offset", manifest("2", {{"a", kMax, 0}, {"b", 1, kMax}}), result::kInvalidArgument, 0, 0},
      {"size wraps", manifest("2", {{"a", 18446744073709551615ull, 0}, {"b", 2, 18446744073709551615ull}}),
       result::kInvalidArgument, 0, 0},
      {"piece without URL", manifest("1", {{"", 100, 0}}), result::kInvalidArgument, 0, 0},
      {"no piece list", "{\"numberOfSplitFiles\":1}", result::kInvalidArgument, 0, 0},
      {"URL not a string", "{\"numberOfSplitFiles\":1,\"pieces\":[{\"url\":5,\"fileSize\":1,\"fileOffset\":0}]}",
       result::kInvalidArgument, 0, 0},
  };
  for (const Row& row : rows) {
    YraMultipackageReader reader(source_, yrastring("?q=1"));
    // A refused manifest leaves the pieces that were there.
    ASSERT_EQ(reader.SetHfsManifest(manifest("1", {{"keep", 7, 0}}).c_str()), 0);
    const int32_t rc = reader.SetHfsManifest(row.text.c_str());
    if (row.rc == 1) {
      EXPECT_LT(rc, 0) << row.name;
    } else {
      EXPECT_EQ(rc, row.rc) << row.name;
    }
    uint64_t length = 0;
    EXPECT_EQ(reader.getLength(length), 0);
    if (rc == 0) {
      EXPECT_EQ(reader.pieces().size(), row.pieces) << row.name;
      EXPECT_EQ(length, row.length) << row.name;
      EXPECT_TRUE(reader.isEof()) << row.name;  // nothing opened until the first seek
    } else {
      EXPECT_EQ(reader.pieces().size(), 1u) << row.name;
      EXPECT_EQ(length, 7u) << row.name;
    }
  }
}

TEST_F(SplitPackage, ReadsAcrossPieces) {
  YraMultipackageReader reader(source_, yrastring("?q=1"));
  ASSERT_EQ(reader.SetHfsManifest(twoPieces().c_str()), 0);
  char buf[200];
  uint64_t count = 0;

  // 120 bytes from 0: the last 20 come from the second piece.
  ASSERT_EQ(reader.readOffset(buf, 120, 0, &count), 0);
  EXPECT_EQ(count, 120u);
  EXPECT_EQ(std::string(buf, 120), whole_.substr(0, 120));
  EXPECT_EQ(reader.position(), 120u);

  // 100 bytes from 0 end on the boundary and have already opened the second piece.
  source_.opened.clear();
  ASSERT_EQ(reader.readOffset(buf, 100, 0, &count), 0);
  EXPECT_EQ(count, 100u);
  ASSERT_EQ(source_.opened.size(), 2u);
  EXPECT_EQ(source_.opened[0], "a?q=1");
  EXPECT_EQ(source_.opened[1], "b?q=1");
  // Reading on continues in the second piece.
  ASSERT_EQ(reader.read(buf, 10, &count), 0);
  EXPECT_EQ(std::string(buf, 10), whole_.substr(100, 10));

  // 200 bytes from 0 give the 150 there are; the next read is at the end.
  ASSERT_EQ(reader.readOffset(buf, 200, 0, &count), 0);
  EXPECT_EQ(count, 150u);
  EXPECT_EQ(std::string(buf, 150), whole_);
  EXPECT_TRUE(reader.isEof());
  EXPECT_EQ(reader.read(buf, 1, &count), result::kReadEnd);

  // Seeks: into the second piece from its offset; to the end closes the source.
  int64_t at = -1;
  ASSERT_EQ(reader.seek(130, 0, &at), 0);
  EXPECT_EQ(at, 130);
  ASSERT_EQ(reader.read(buf, 5, &count), 0);
  EXPECT_EQ(std::string(buf, 5), whole_.substr(130, 5));
  const int closes = source_.closes;
  EXPECT_EQ(reader.seekSet(150), 0);
  EXPECT_TRUE(reader.isEof());
  EXPECT_EQ(source_.closes, closes + 1);
  EXPECT_EQ(reader.seek(10, 1, nullptr), result::kNotSupported);
  EXPECT_EQ(reader.seek(-1, 0, nullptr), result::kNotSupported);
  EXPECT_EQ(reader.read(nullptr, 5, &count), result::kInvalidArgument);
  EXPECT_EQ(reader.readOffset(buf, 0, 0, &count), result::kInvalidArgument);

  // open (path) starts again at the first piece, whatever was read before.
  ASSERT_EQ(reader.open("ignored"), 0);
  ASSERT_EQ(reader.read(buf, 120, &count), 0);
  EXPECT_EQ(std::string(buf, 120), whole_.substr(0, 120));
  ASSERT_EQ(reader.open("ignored", 140), 0);
  ASSERT_EQ(reader.read(buf, 20, &count), 0);
  EXPECT_EQ(count, 10u);
  reader.abort();
  EXPECT_EQ(source_.aborts, 1);
}

TEST_F(SplitPackage, WithoutPiecesAndWithShortOrLongPieceFiles) {
  YraMultipackageReader none(source_, yrastring());
  char buf[64];
  uint64_t count = 0;
  uint64_t length = 1;
  EXPECT_EQ(none.open("x"), result::kNoPieces);
  EXPECT_EQ(none.open("x", 0), result::kNoPieces);
  EXPECT_EQ(none.seekSet(0), result::kNoPieces);
  EXPECT_EQ(none.read(buf, 1, &count), result::kReadEnd);
  EXPECT_EQ(none.getLength(length), 0);
  EXPECT_EQ(length, 0u);
  none.abort();
  EXPECT_EQ(source_.aborts, 0);

  // A piece file shorter than its entry: the read stops with an error, not with the next
  // piece's bytes in its place.
  source_.files["short"] = std::string(60, 's');
  YraMultipackageReader cut(source_, yrastring());
  ASSERT_EQ(cut.SetHfsManifest(manifest("2", {{"short", 100, 0}, {"b", 50, 100}}).c_str()), 0);
  EXPECT_EQ(cut.readOffset(buf, 64, 40, &count), result::kReadEnd);

  // A piece file longer than its entry lends none of its extra bytes.
  source_.files["long"] = source_.files["a"] + "EXTRA";
  YraMultipackageReader longer(source_, yrastring());
  ASSERT_EQ(longer.SetHfsManifest(manifest("2", {{"long", 100, 0}, {"b", 50, 100}}).c_str()), 0);
  ASSERT_EQ(longer.readOffset(buf, 30, 90, &count), 0);
  EXPECT_EQ(std::string(buf, 30), whole_.substr(90, 30));
}

TEST_F(SplitPackage, QueryOnlyToPiecesOnTheManifestsHost) {
  const char* kHome = "https://cdn.example/pkg/m.json";
  const struct {
    const char* url;
    bool query;
  } rows[] = {
      {"https://cdn.example/pkg/0", true},       {"https://CDN.Example/pkg/1", true},
      {"https://cdn.example:443/pkg/2", true},   {"https://other.example/pkg/3", false},
      {"http://cdn.example/pkg/4", false},       {"https://cdn.example:8443/pkg/5", false},
      {"https://cdn.example.evil/pkg/6", false}, {"/local/piece/7", false},
  };
  std::vector<Piece> pieces;
  for (size_t i = 0; i < std::size(rows); ++i) {
    pieces.push_back({rows[i].url, 10, 10 * i});
    source_.files[rows[i].url] = std::string(10, static_cast<char>('0' + i));
  }
  const std::string text = manifest(std::to_string(pieces.size()), pieces);
  YraMultipackageReader reader(source_, yrastring("?downloadId=0000002a&q=HASH"));
  ASSERT_EQ(reader.SetHfsManifest(text.c_str(), kHome), 0);
  char buf[100];
  uint64_t count = 0;
  ASSERT_EQ(reader.readOffset(buf, 80, 0, &count), 0);
  ASSERT_EQ(count, 80u);
  ASSERT_EQ(source_.opened.size(), std::size(rows));
  for (size_t i = 0; i < std::size(rows); ++i) {
    const bool sent = source_.opened[i].find("?downloadId") != std::string::npos;
    EXPECT_EQ(sent, rows[i].query) << rows[i].url;
  }
  // A manifest built from the package URL itself (no manifest address) sends it to all.
  source_.opened.clear();
  YraMultipackageReader local(source_, yrastring("?q=1"));
  ASSERT_EQ(local.SetHfsManifest(text.c_str()), 0);
  ASSERT_EQ(local.readOffset(buf, 80, 0, &count), 0);
  for (const std::string& url : source_.opened) EXPECT_NE(url.find("?q=1"), std::string::npos) << url;
}

TEST_F(SplitPackage, DigestTexts) {
  uint8_t expected[32];
  for (int i = 0; i < 32; ++i) expected[i] = static_cast<uint8_t>(i * 9 + 1);
  std::string lower;
  std::string upper;
  static const char kLower[] = "0123456789abcdef";
  static const char kUpper[] = "0123456789ABCDEF";
  for (uint8_t b : expected) {
    lower += kLower[b >> 4];
    lower += kLower[b & 15];
    upper += kUpper[b >> 4];
    upper += kUpper[b & 15];
  }
  std::string wrongByte = lower;
  wrongByte[63] = wrongByte[63] == '0' ? '1' : '0';
  const struct {
    const char* name;
    std::string digest;
    int32_t rc;
  } rows[] = {
      {"none", "", 0},
      {"lower case", lower, 0},
      {"upper case", upper, 0},
      {"63 digits", upper.substr(0, 63), result::kDigestLength},
      {"65 digits", upper + "0", result::kDigestLength},
      {"not hexadecimal", "g" + upper.substr(1), result::kDigestNotHex},
      {"different", wrongByte, result::kPieceDigestMismatch},
  };
  for (const auto& row : rows) {
    YraMultipackageReader reader(source_, yrastring());
    ASSERT_EQ(reader.SetHfsManifest(manifest("1", {{"a", 100, 0}}, row.digest).c_str()), 0) << row.name;
    EXPECT_EQ(reader.VerifyPkgDigest(expected), row.rc) << row.name;
  }
}

// Three pieces served by nginx, read through the engine's HTTP reader, equal the whole.
TEST_F(SplitPackage, ThreePiecesFromNginx) {
  if (::access("/usr/sbin/nginx", X_OK) != 0) GTEST_SKIP() << "nginx not installed";
  zovi_test::startEngineHttp();
  signal(SIGPIPE, SIG_IGN);
  oxa::test::Nginx nginx;
  ASSERT_TRUE(nginx.ok());
  const std::string whole = zovi_test::bytePattern(300000, 7);
  const size_t cuts[] = {0, 65536, 200001, whole.size()};
  std::vector<Piece> pieces;
  const std::string base = "http://127.0.0.1:" + std::to_string(nginx.port());
  for (int i = 0; i < 3; ++i) {
    const std::string name = "split-piece" + std::to_string(i);
    ASSERT_TRUE(nginx.writeFile(name, whole.substr(cuts[i], cuts[i + 1] - cuts[i])));
    pieces.push_back({base + "/" + name, cuts[i + 1] - cuts[i], cuts[i]});
  }
  yra::YraHttpReader http(nullptr);
  YraMultipackageReader reader(http, yrastring("?downloadId=00000001"));
  ASSERT_EQ(reader.SetHfsManifest(manifest("3", pieces).c_str(), (base + "/pkg/m.json").c_str()), 0);
  ASSERT_EQ(reader.open("", 0), 0);
  std::string got;
  std::vector<char> buf(40000);
  while (!reader.isEof()) {
    uint64_t count = 0;
    ASSERT_EQ(reader.read(buf.data(), buf.size(), &count), 0);
    got.append(buf.data(), count);
    ASSERT_LE(got.size(), whole.size());
  }
  EXPECT_TRUE(got == whole);
  // A resumed read in the middle of the second piece (a ranged request).
  ASSERT_EQ(reader.readOffset(buf.data(), 1000, 100000, nullptr), 0);
  EXPECT_TRUE(std::string(buf.data(), 1000) == whole.substr(100000, 1000));
  reader.close();
}

// ---- store web API client, account utilities and delivery query ----

namespace key = yra::param_key;

constexpr uint32_t kRegQzEnv = 0x3D9D276C;
constexpr uint32_t kRegProductCode = 0x2F447EA1;
// Home slot 3: user id, user name, account id and neighborhood keys.
constexpr uint32_t kSlotUserId = 0x239e266c;
constexpr uint32_t kSlotUserName = 0x276d51e3;
constexpr uint32_t kSlotAccountId = 0xe9d0e624;
constexpr uint32_t kSlotNeighborhood = 0x6bae747c;
constexpr int32_t kUser = 0x10000003;  // the default registry's users are 0x10000001 and 2
constexpr int32_t kUnknownUser = 0x10000005;
// SHA-256 of the account id 1 as eight big-endian bytes.
constexpr const char* kHashOfOne = "cd2662154e6d76b2b2b92e70c0cac3ccf534f9b74eb5b89819ec509083d00a50";

std::vector<uint8_t> le64(uint64_t v) {
  std::vector<uint8_t> b(8);
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
  return b;
}

// A registry with the environment name, the product code and one user of account id 1;
// false when it cannot be written or started.
bool writeRegistry(const std::string& env, bool withProductCode) {
  namespace st = oxa::settings;
  auto entries = st::defaultSettings();
  const uint32_t replaced[] = {kRegQzEnv,      kRegProductCode, kSlotUserId,
                               kSlotUserName, kSlotAccountId,  kSlotNeighborhood};
  entries.erase(std::remove_if(entries.begin(), entries.end(),
                               [&](const st::Entry& e) {
                                 return std::find(std::begin(replaced), std::end(replaced), e.key) !=
                                        std::end(replaced);
                               }),
                entries.end());
  entries.push_back(st::Entry::string(kRegQzEnv, env, 17));
  if (withProductCode) entries.push_back(st::Entry::integer(kRegProductCode, 0x1A2));
  entries.push_back(st::Entry::integer(kSlotUserId, kUser));
  entries.push_back(st::Entry::string(kSlotUserName, "alice", 17));
  entries.push_back(st::Entry::binary(kSlotAccountId, le64(1)));
  entries.push_back(st::Entry::integer(kSlotNeighborhood, 0));
  std::vector<uint8_t> out;
  std::string error;
  st::Options options;
  if (!st::writeKeystore(host::keystore::path(), st::defaultKeys())) return false;
  if (!st::build(entries, options, st::defaultKeys(), out, &error)) return false;
  if (!st::writeFile(host::map(TEJ_REGMGR_DB_PATH), out)) return false;
  return tejRegMgrModuleStart() >= 0;
}

class StoreApi : public ::testing::Test {
 protected:
  static constexpr const char* kHost = "np.store.test";

  // The fake store listens in a peer namespace behind a veth pair; this thread (and the
  // threads it starts) works from the client namespace.
  static constexpr const char* kPeerAddress = "10.77.0.1";

  static void SetUpTestSuite() {
    if (!oxa::test::namespacesAvailable()) {
      skip_ = "network namespaces not available (needs root and ip netns)";
      return;
    }
    ns_ = new oxa::test::NetNs("zst");
    if (!ns_->ok() || ns_->run("ip addr add 10.77.0.2/24 dev eth0 && ip link set eth0 up") != 0) return;
    zovi_test::startEngineHttp();
    signal(SIGPIPE, SIG_IGN);
    root_ = host::peers::makeTempFolder("oxa-zovi-store-");
    if (root_.empty()) return;
    host::setRoot(root_);
    namespace cg = oxa::certgen;
    std::string error;
    if (!cg::writeCaList(root_, &error)) return;
    cg::makeDirs(root_ + "/etc");
    cg::writeFile(root_ + "/etc/hosts", std::string(kPeerAddress) + " " + kHost + " other.store.test\n");
    if (!cg::issueLeaf(root_, 0, kHost, root_ + "/store", &error)) return;
    if (!writeRegistry("np", true)) return;
    if (tejUserServiceInitialize(nullptr) != 0) return;
    const std::string script = std::string(OXA_SOURCE_DIR) + "/common_lib/zovi/core/yracron/tests/store_peer.py";
    log_ = root_ + "/requests.log";
    const std::string cert = root_ + "/store/cert.pem";
    const std::string key = root_ + "/store/key.pem";
    const std::string peerNs = ns_->peer();
    // The peer prints its port once it listens.
    const char* argv[] = {"/usr/sbin/ip", "netns",      "exec",       peerNs.c_str(), "/usr/bin/python3", script.c_str(),
                          cert.c_str(),   key.c_str(), log_.c_str(), kPeerAddress,   nullptr};
    peer_ = new oxa::test::Child;
    std::string line;
    if (!peer_->start(argv, &line)) return;
    port_ = static_cast<uint16_t>(std::atoi(line.c_str()));
    format_ = std::string("%sstore.test:") + std::to_string(port_);
  }
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
    delete ns_;
    ns_ = nullptr;
    if (TejUserService::GetInstance() != nullptr) tejUserServiceTerminate();
    yra::YraQzWebApi::setHostFormat(nullptr);
    host::peers::removeTempFolder(root_);
  }
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ASSERT_NE(port_, 0) << "fake store not started";
    host::setRoot(root_);
    startJson();
    yra::YraQzWebApi::setHostFormat(format_.c_str());
    std::filesystem::remove(log_);
  }
  // The requests the fake store saw, in order.
  static std::vector<tej::Json::Value> requests() {
    std::ifstream in(log_);
    std::vector<tej::Json::Value> out;
    std::string line;
    while (std::getline(in, line)) {
      out.emplace_back();
      EXPECT_EQ(tej::Json::Parser::parse(out.back(), line.c_str(), static_cast<uint32_t>(line.size())), 0);
    }
    return out;
  }
  static std::string text(const tej::Json::Value& v, const char* name) {
    const tej::Json::String& s = v[name].getString();
    return std::string(s.data(), s.size());
  }

  static std::string root_;
  static std::string log_;
  static std::string format_;
  static uint16_t port_;
  static oxa::test::Child* peer_;
  static oxa::test::NetNs* ns_;
  static std::string skip_;
};

std::string StoreApi::root_;
std::string StoreApi::log_;
std::string StoreApi::format_;
uint16_t StoreApi::port_ = 0;
oxa::test::Child* StoreApi::peer_ = nullptr;
oxa::test::NetNs* StoreApi::ns_ = nullptr;
std::string StoreApi::skip_;

TEST_F(StoreApi, EntitlementReplies) {
  EXPECT_EQ(yra::YraQzWebApi::getBaseUrl(), yrastring(("https://np.store.test:" + std::to_string(port_)).c_str()));
  const struct Row {
    const char* id;
    int32_t rc;  // 1: any negative code
    const char* url;
    uint64_t size;
    const char* name;
  } rows[] = {
      {"game", 0, "https://cdn.example/p/zuk.json", 5000000000ull, "Game & Co"},
      {"nozuk", 0, "", 0, "Game & Co"},
      {"empty", 0, "", 0, ""},
      {"missing-json", result::kHttpBadStatus, "", 0, ""},
      {"missing-text", tej::Json::kErrorSyntax, "", 0, ""},
      {"cut-value", tej::Json::kErrorSyntax, "", 0, ""},
      {"cut-transfer", 1, "", 0, ""},
      {"huge", result::kInvalidArgument, "", 0, ""},
  };
  for (const Row& row : rows) {
    yra::YraQzEntitlement e;
    const int32_t rc = yra::YraQzUtil::getEntitlement(kUser, yrastring(row.id), e, nullptr);
    if (row.rc == 1) {
      EXPECT_LT(rc, 0) << row.id;
    } else {
      EXPECT_EQ(rc, row.rc) << row.id;
    }
    EXPECT_EQ(e.referencePackageUrl, yrastring(row.url)) << row.id;
    EXPECT_EQ(e.packageFileSize, row.size) << row.id;
    EXPECT_EQ(e.name, yrastring(row.name)) << row.id;
  }
  yra::YraQzEntitlement e;
  ASSERT_EQ(yra::YraQzUtil::getEntitlement(kUser, yrastring("game"), e, nullptr), 0);
  EXPECT_EQ(e.entitlementType, 5u);
  EXPECT_EQ(e.id, yrastring("EP0001-GAME"));
  EXPECT_EQ(e.productId, yrastring("EP0001-PROD"));
  EXPECT_EQ(e.iconUrl, yrastring("https://img.example/i.png"));
  EXPECT_EQ(e.playableDate, yrastring("2026-01-02"));

  // An id cannot leave its path segment: it is percent-encoded.
  yra::YraQzEntitlement odd;
  EXPECT_EQ(yra::YraQzUtil::getEntitlement(kUser, yrastring("../x?y=1 2"), odd, nullptr), result::kHttpBadStatus);
  const auto seen = requests();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(text(seen.back(), "target"),
            "/commerce/api/v100/users/me/internal_entitlements/..%2Fx%3Fy%3D1%202?fields=game_meta");
  for (const auto& r : seen) {
    EXPECT_EQ(text(r, "method"), "GET");
    EXPECT_EQ(text(r, "authorization"), "Bearer ");
    EXPECT_EQ(text(r, "host").rfind(kHost, 0), 0u) << text(r, "host");
  }
}

TEST_F(StoreApi, NotificationsAndStatus) {
  yra::YraQzRemoteNotification n;
  ASSERT_EQ(yra::YraQzUtil::getNotificationDetail(kUser, n, yrastring("a b&c=d"), 4, 2, nullptr), 0);
  EXPECT_EQ(n.start, 4u);
  EXPECT_EQ(n.totalResults, 9u);
  ASSERT_EQ(n.notifications.size(), 2u);
  EXPECT_EQ(n.notifications.front().entitlementId, yrastring("E0"));
  EXPECT_EQ(n.notifications.back().trovexScenarioId, yrastring("S1"));
  EXPECT_EQ(n.notifications.back().createdTime, yrastring("2026-01-02"));
  yra::YraQzRemoteNotification none;
  ASSERT_EQ(yra::YraQzUtil::getNotificationDetail(kUser, none, yrastring("new"), 0, 0, nullptr), 0);
  EXPECT_EQ(none.totalResults, 9u);
  EXPECT_TRUE(none.notifications.empty());

  ASSERT_EQ(yra::YraQzUtil::updateNotificationStatus(kUser, yrastring("done"), yrastring("E\"1"), 7, nullptr), 0);
  ASSERT_EQ(yra::YraQzUtil::updateNotificationStatus(kUser, yrastring("done"), yrastring("E2"), 0, nullptr), 0);

  const auto seen = requests();
  ASSERT_EQ(seen.size(), 4u);
  // Query members in name order, values percent-encoded.
  EXPECT_EQ(text(seen[0], "target"),
            "/commerce/api/v100/users/me/notification/download?platformString=zuk&size=2&start=4&status=a%20b%26c%3Dd");
  EXPECT_EQ(text(seen[1], "target"),
            "/commerce/api/v100/users/me/notification/download?platformString=zuk&size=0&start=0&status=new");
  for (int i : {2, 3}) {
    EXPECT_EQ(text(seen[i], "method"), "POST");
    EXPECT_EQ(text(seen[i], "target"), "/commerce/api/v100/users/me/notification/download/status");
    EXPECT_EQ(text(seen[i], "contentType"), "application/json; charset=utf-8");
    EXPECT_EQ(text(seen[i], "authorization"), "Bearer ");
    EXPECT_EQ(text(seen[i], "contentLength"), std::to_string(text(seen[i], "body").size()));
  }
  tej::Json::Value body;
  const std::string b2 = text(seen[2], "body");
  ASSERT_EQ(tej::Json::Parser::parse(body, b2.c_str(), static_cast<uint32_t>(b2.size())), 0);
  const tej::Json::Value& entry = body["notifications"][0];
  EXPECT_EQ(text(entry, "reasonCode"), "07");
  EXPECT_EQ(text(entry, "entitlementId"), "E\"1");
  EXPECT_EQ(text(entry, "platformString"), "zuk");
  EXPECT_EQ(text(entry, "status"), "done");
  EXPECT_EQ(text(seen[3], "body").find("reasonCode"), std::string::npos);
}

TEST_F(StoreApi, AccountUtilitiesAndDeliveryQuery) {
  yrastring hash("x");
  ASSERT_EQ(yra::YraQzUtil::getAccountIdHash(kUser, hash), 0);
  EXPECT_EQ(hash, yrastring("x") + kHashOfOne);
  ASSERT_EQ(yra::YraQzUtil::getAccountIdHash(kUser, hash), 0);
  EXPECT_EQ(hash.size(), 129u);
  yrastring unknown;
  EXPECT_LT(yra::YraQzUtil::getAccountIdHash(kUnknownUser, unknown), 0);
  EXPECT_TRUE(unknown.empty());

  yrastring token("keep");
  EXPECT_EQ(yra::YraQzUtil::getToken(kUser, token, nullptr), 0);
  EXPECT_EQ(token, yrastring("keep"));
  yra::YraQzTwAuthInfo tw;
  yra::YraQzContainer container;
  EXPECT_EQ(yra::YraQzUtil::getFbToken(kUser, token, nullptr), result::kInternal);
  EXPECT_EQ(yra::YraQzUtil::getTwToken(kUser, tw, nullptr), result::kInternal);
  EXPECT_EQ(yra::YraQzUtil::getYtToken(kUser, token, token, nullptr), result::kInternal);
  EXPECT_EQ(yra::YraQzUtil::getToken(kUser, 1, token, nullptr), result::kInternal);
  EXPECT_EQ(yra::YraQzUtil::getDebugToken(yrastring("d"), token, nullptr), result::kInternal);
  EXPECT_EQ(yra::YraQzUtil::getContainer(kUser, yrastring("c"), container, nullptr), result::kNotSupported);
  yrastring env;
  EXPECT_EQ(yra::YraQzUtil::getQzEnv(env), 0);
  EXPECT_EQ(env, yrastring("np"));

  // The country lookup answers success with nothing: an empty value after "country=".
  yrastring game("prefix&");
  EXPECT_EQ(yra::YraCdn::getCdnQueryGamePkg(kUser, game), 0);
  EXPECT_EQ(game, yrastring("prefix&country=&downloadType=ob&q=") + kHashOfOne);
  yrastring noHash;
  EXPECT_LT(yra::YraCdn::getCdnQueryGamePkg(kUnknownUser, noHash), 0);
  EXPECT_EQ(noHash, yrastring("country=&downloadType=ob"));
  yrastring patch;
  EXPECT_EQ(yra::YraCdn::getCdnQueryGamePatch(patch), 0);
  EXPECT_EQ(patch, yrastring("downloadType=ob&product=01A2"));
  // Installed, the patch query is what the action base and the task factory store.
  yra::YraCdn::install();
  yrastring installed;
  EXPECT_EQ(yra::YraAct::callPatchQuery(installed), 0);
  EXPECT_EQ(installed, patch);
  yra::YraAct::setPatchQuery(nullptr);
  yra::YraTaskFactory::setPackageQuery(nullptr);

  // Without a product code the member is left out and the read's failure returned.
  ASSERT_TRUE(writeRegistry("np", false));
  yrastring noProduct;
  EXPECT_LT(yra::YraCdn::getCdnQueryGamePatch(noProduct), 0);
  EXPECT_EQ(noProduct, yrastring("downloadType=ob"));
  ASSERT_TRUE(writeRegistry("np", true));
}

// The signed save-data upload against the fake user storage server (the store's peer).
TEST_F(StoreApi, SignedSaveDataUpload) {
  // Before the start no request can be made, and nothing reaches the network.
  EXPECT_LT(tejNetHttpXmlCreateTransaction("online"), 0);
  const std::string host = std::string(kHost) + ":" + std::to_string(port_);
  tejNetHttpXmlAppSetHost(host.c_str());
  ASSERT_EQ(tejNetHttpXmlAppInit(), 0);
  EXPECT_EQ(tejNetHttpXmlAppCreateClient(), 1);
  EXPECT_EQ(tejNetHttpXmlAppDeleteClient(), 0);

  struct Row {
    const char* name;
    std::string xml;
    std::string signature;
    std::string icon;
    std::string data;
    int32_t rc;  // of the status read
  };
  const Row rows[] = {
      {"no icon", std::string(1234, 'x'), "c2lnbmVk+/=", "", std::string(10000, 'd'), 0},
      {"with icon", "<r/>", "sig", std::string(70000, 'i'), std::string(200000, 'D'), 0},
      {"empty XML", "", "sig", "", "data", 0},
      {"refused by the server", "<r/>", "refuse", "", "data", result::kHttpBadStatus},
  };
  for (const Row& row : rows) {
    std::filesystem::remove(log_);
    const int32_t request = tejNetHttpXmlCreateTransaction("online");
    ASSERT_GE(request, 0) << row.name;
    ASSERT_EQ(tejNetHttpXmlUbsSetSaveDataBySignedRequest(request, row.xml.c_str(), row.signature.c_str(),
                                                         row.icon.size(), row.data.size()),
              0)
        << row.name;
    for (size_t at = 0; at < row.icon.size(); at += 65536) {
      const int32_t n = static_cast<int32_t>(std::min<size_t>(65536, row.icon.size() - at));
      ASSERT_GE(tejNetHttpXmlUbsSendIconData(request, row.icon.data() + at, n), 0) << row.name;
    }
    for (size_t at = 0; at < row.data.size(); at += 65536) {
      const int32_t n = static_cast<int32_t>(std::min<size_t>(65536, row.data.size() - at));
      ASSERT_GE(tejNetHttpXmlUbsSendSaveData(request, row.data.data() + at, n), 0) << row.name;
    }
    int32_t status = 0;
    EXPECT_EQ(tejNetHttpXmlUbsReceiveResult(request, &status), row.rc) << row.name << " " << status;
    EXPECT_EQ(tejNetHttpXmlDeleteTransaction(request), 0);
    const auto seen = requests();
    ASSERT_EQ(seen.size(), 1u) << row.name;
    const tej::Json::Value& r = seen[0];
    EXPECT_EQ(text(r, "target"), "/ubs/sec/set_save_data_by_signed");
    EXPECT_EQ(text(r, "userAgent").rfind("OXA-Community-agent/1.0.0", 0), 0u) << text(r, "userAgent");
    EXPECT_EQ(text(r, "infoLength"), std::to_string(row.xml.size())) << row.name;
    EXPECT_EQ(text(r, "signature"), row.signature) << row.name;
    const std::string body = row.xml + "\r\n\r\n" + row.icon + row.data;
    EXPECT_EQ(text(r, "contentLength"), std::to_string(body.size())) << row.name;
    EXPECT_TRUE(text(r, "body") == body) << row.name;
  }
  // A signature that would end its header early is refused before anything is sent.
  const int32_t request = tejNetHttpXmlCreateTransaction("online");
  ASSERT_GE(request, 0);
  EXPECT_EQ(tejNetHttpXmlUbsSetSaveDataBySignedRequest(request, "<r/>", "a\r\nX-Injected: 1", 0, 4),
            result::kInvalidArgument);
  EXPECT_EQ(tejNetHttpXmlDeleteTransaction(request), 0);
  EXPECT_GE(tejNetHttpXmlAppTerm(), 0);
  EXPECT_LT(tejNetHttpXmlCreateTransaction("online"), 0);

  // Verification stays on: a server whose certificate is for another name is refused
  // before any body byte leaves.
  const std::string other = std::string("other.store.test:") + std::to_string(port_);
  tejNetHttpXmlAppSetHost(other.c_str());
  ASSERT_EQ(tejNetHttpXmlAppInit(), 0);
  std::filesystem::remove(log_);
  const int32_t wrong = tejNetHttpXmlCreateTransaction("online");
  ASSERT_GE(wrong, 0);
  EXPECT_LT(tejNetHttpXmlUbsSetSaveDataBySignedRequest(wrong, "<r/>", "sig", 0, 4), 0);
  EXPECT_EQ(tejNetHttpXmlDeleteTransaction(wrong), 0);
  EXPECT_TRUE(requests().empty());
  EXPECT_GE(tejNetHttpXmlAppTerm(), 0);
  tejNetHttpXmlAppSetHost(nullptr);
}

int32_t fakeOnlineId(int32_t, yrastring& out) {
  out = "online-user";
  return 0;
}

// The save-data upload action end to end against the fake user storage server.
TEST_F(StoreApi, SaveDataUploadAction) {
  constexpr int kTask = 77;
  std::filesystem::create_directories(root_ + "/user/zovi/task");
  tejNetHttpXmlAppSetHost((std::string(kHost) + ":" + std::to_string(port_)).c_str());
  yra::YraActUpSavedata::setOnlineIdSource(&fakeOnlineId);
  const std::string data = zovi_test::bytePattern(150000, 21);
  std::string ascii(data.size(), 'a');
  for (size_t i = 0; i < data.size(); ++i) ascii[i] = static_cast<char>('a' + static_cast<uint8_t>(data[i]) % 26);
  const std::string icon(3000, 'I');
  auto put = [&](const std::string& path, const std::string& bytes) {
    std::filesystem::create_directories(std::filesystem::path(root_ + path).parent_path());
    oxa::certgen::writeFile(root_ + path, bytes);
  };
  put("/user/savedata/ABCD12345/sdata.bin", ascii);
  put("/user/savedata/ABCD12345/empty.bin", "");
  put("/user/home/secret.bin", "secret");
  put("/user/zovi/task/icon.png", icon);
  struct Row {
    const char* name;
    const char* dataPath;
    const char* iconPath;
    const char* signature;
    int runState;
    int32_t rc;
    bool sent;
  } rows[] = {
      {"with icon", "/user/savedata/ABCD12345/sdata.bin", "/user/zovi/task/icon.png", "sig0", 0, 0, true},
      {"without icon", "/user/savedata/ABCD12345/./sdata.bin", "", "sig0", 5, 0, true},
      {"missing icon", "/user/savedata/ABCD12345/sdata.bin", "/user/zovi/task/none.png", "sig0", 0, 0, true},
      {"refused", "/user/savedata/ABCD12345/sdata.bin", "", "refuse", 0, result::kHttpBadStatus, true},
      {"outside the folder", "/user/savedata/../home/secret.bin", "", "sig0", 0, result::kInvalidArgument, false},
      {"empty data", "/user/savedata/ABCD12345/empty.bin", "", "sig0", 0, result::kReadEnd, false},
      {"finished task", "/user/savedata/ABCD12345/sdata.bin", "", "sig0", 4, result::kInternal, false},
  };
  for (const Row& row : rows) {
    zovi_test::registerTask(kTask, tp::kUpload, tp::kSubSavedata, tp::kWaiting, row.runState);
    ASSERT_EQ(yra::YraParamTransaction::set(kTask, key::kUserId, 0x10000003), 0);
    ASSERT_EQ(yra::YraParamTransaction::set(kTask, key::package(0, key::kPackageSource), yrastring(row.dataPath)), 0);
    ASSERT_EQ(yra::YraParamTransaction::set(kTask, key::kIconPath, yrastring(row.iconPath)), 0);
    ASSERT_EQ(yra::YraParamTransaction::set(kTask, key::kUploadParamFile, yrastring("upload_param.json")), 0);
    put("/user/zovi/task/0000004d/upload_param.json",
        std::string("{\"meta\":[{\"request_xml\":\"<save id=\\\"1\\\"/>\",\"signature\":\"") + row.signature +
            "\"},{\"request_xml\":\"<other/>\",\"signature\":\"second\"}]}");
    std::filesystem::remove(log_);
    yra::YraTaskEventBroadcaster broadcaster;
    yra::YraTaskUpload task(kTask, broadcaster);
    ASSERT_EQ(task.recovery(), 0) << row.name;
    yra::YraActUpSavedata act(task);
    EXPECT_EQ(act.execute(), row.rc) << row.name;
    const auto seen = requests();
    ASSERT_EQ(seen.size(), row.sent ? 1u : 0u) << row.name;
    int32_t runState = -1;
    ASSERT_EQ(yra::YraParamExtraction::get(kTask, key::kRunState, runState), 0);
    if (row.rc == 0) {
      EXPECT_EQ(runState, 4) << row.name;
      const bool withIcon = std::string(row.iconPath) == "/user/zovi/task/icon.png";
      const std::string body = "<save id=\"1\"/>\r\n\r\n" + (withIcon ? icon : std::string()) + ascii;
      EXPECT_TRUE(text(seen[0], "body") == body) << row.name;
      EXPECT_EQ(text(seen[0], "signature"), "sig0");
      unsigned long long done = 0;
      ASSERT_EQ(yra::YraParamExtraction::get(kTask, key::kTransferred, done), 0);
      EXPECT_EQ(done, ascii.size() + (withIcon ? icon.size() : 0)) << row.name;
    } else {
      EXPECT_FALSE(act.requeue()) << row.name;
      if (row.runState != 4) {
        EXPECT_EQ(runState, 5) << row.name;
      }
    }
  }
  EXPECT_EQ(yra::YraActUpSavedata::progressStep(150ull * 1048576), 1572864u);
  EXPECT_EQ(yra::YraActUpSavedata::progressStep(1000), 1048576u);
  EXPECT_EQ(yra::YraActUpSavedata::progressStep(1ull << 30), 8388608u);
  {
    // The progress step as a function of its own is not provided.
    yra::YraTaskEventBroadcaster broadcaster;
    yra::YraTaskUpload task(kTask, broadcaster);
    yra::YraActUpSavedata act(task);
    uint64_t lastStep = 3;
    EXPECT_EQ(act.updateProgress(150000, 100000, 1048576, &lastStep), yra::result::kInternal);
    EXPECT_EQ(lastStep, 3u);
    // The upload's step from its two sizes; without an icon the icon phase sends nothing.
    uint64_t step = 0;
    ASSERT_EQ(act.initProgress(150ull * 1048576 - 4096, 4096, &step), 0);
    EXPECT_EQ(step, 1572864u);
    EXPECT_EQ(act.initProgress(1, 0, nullptr), yra::result::kInvalidArgument);
    yra::YraActUpSavedata::YraActUploadDataInfo noIcon;
    noIcon.dataSize = 10;
    EXPECT_EQ(act.thumbnailUbsUpload(-1, noIcon, step), 0);
  }
  yra::YraActUpSavedata::setOnlineIdSource(nullptr);
  tejNetHttpXmlAppTerm();
  tejNetHttpXmlAppSetHost(nullptr);
}

TEST(StoreDebug, FakeFinalizedManifest) {
  zovi_test::startEngine();
  const struct {
    const char* url;
    bool changed;
    const char* after;
  } rows[] = {
      {"https://cdn.example/a/p/m.json", true, "https://cdn.example/a/f/m.json"},
      {"http://cdn.example:8080/p/m.json?x=1", true, "http://cdn.example:8080/f/m.json?x=1"},
      {"https://cdn.example/a/q/m.json", false, nullptr},
      {"https://cdn.example/p.json", false, nullptr},
      {"https://cdn.example/a/p/m.xml", false, nullptr},
      {"ftp://cdn.example/a/p/m.json", false, nullptr},
      {"not a url", false, nullptr},
  };
  for (const auto& row : rows) {
    yrastring url(row.url);
    EXPECT_EQ(yra::YraQzDebugUT::fakeFinalizedPackageManifest(url), row.changed) << row.url;
    EXPECT_EQ(url, yrastring(row.after != nullptr ? row.after : row.url)) << row.url;
  }
}

// Ends what an engine start brought up, short of the shutdown request and the heap,
// which the rest of the program keeps using.
void stopEngine() {
  yra::YraHistoryManager::term();
  yra::YraTaskManager::shutdown();
  yra::YraBdCopy::Terminate();
  yra::YraAppUT::Terminate();
  yra::YraJobManager::term();
}

// A system-update download registered by the task factory waits in the store while an
// engine without actions or workers runs; after a restart with the transfer actions
// installed and the workers started, the engine restores it and its workers give it its
// action, which runs against nginx. A
// save-data upload (uploads delete themselves when done and are never restored) is then
// registered through the running engine, which moves the data into the task's folder; its
// action uploads that copy to the fake user storage server.
TEST_F(StoreApi, EngineRestartRunsRestoredTasksWithTheirActions) {
  if (::access("/usr/sbin/nginx", X_OK) != 0) GTEST_SKIP() << "nginx not installed";
  oxa::test::Nginx nginx;
  ASSERT_TRUE(nginx.ok());
  std::filesystem::remove_all(root_ + "/user/zovi/task");
  std::filesystem::create_directories(root_ + "/user/zovi/task");
  std::filesystem::create_directories(root_ + "/update");
  const std::string update = zovi_test::bytePattern(1048576 + 4321, 31);
  ASSERT_TRUE(nginx.writeFile("engine-su.bin", update));
  const std::string url = "http://127.0.0.1:" + std::to_string(nginx.port()) + "/engine-su.bin";
  const TejZoviDownloadXubItem item{url.c_str(), "/update/ENGINE.PUP", update.size(), 1, 2};
  const TejZoviDownloadXubParam xub{tp::kSubXub, tp::kSourceNetwork, update.size(), nullptr, "update", &item, 1, 0};
  int32_t updateId = -1;
  {
    yra::YraTaskEventBroadcaster broadcaster;
    yra::YraTaskFactory factory(broadcaster);
    yra::YraTask* task = nullptr;
    ASSERT_EQ(factory.CreateNewTaskDownloadXub(xub, task), 0);
    updateId = task->getTaskId();
    yra::YraTask::Release(task);
  }
  const auto state = [](int id) {
    int32_t v = -1;
    yra::YraParamExtraction e(id);
    return e.open() == 0 && e.get(key::kState, v) == 0 ? v : -1;
  };

  // Without workers the engine keeps the task queued.
  const TejZoviInitParam param{0, 0};
  yra::setActMaker(nullptr);
  ASSERT_EQ(tejZoviInit(&param), 0);
  TejZoviTaskParam word = 0;
  EXPECT_EQ(yra::YraTaskManager::get_task_param(updateId, word), 0);
  stopEngine();
  EXPECT_EQ(state(updateId), 1);

  yra::installTransferActions();
  // The actions bring no online id source: the process installs the account manager's.
  EXPECT_EQ(yra::YraActUpSavedata::onlineIdSource(), nullptr);
  yra::YraActUpSavedata::setOnlineIdSource(&fakeOnlineId);
  tejNetHttpXmlAppSetHost((std::string(kHost) + ":" + std::to_string(port_)).c_str());
  ASSERT_EQ(tejZoviInit(&param), 0);
  ASSERT_EQ(yra::YraTaskManager::startup(), 0);
  const std::string data(70000, 's');
  std::filesystem::create_directories(root_ + "/user/savedata/ABCD12345");
  oxa::certgen::writeFile(root_ + "/user/savedata/ABCD12345/engine.bin", data);
  oxa::certgen::writeFile(root_ + "/user/savedata/ABCD12345/meta.json",
                          "{\"meta\":[{\"request_xml\":\"<engine/>\",\"signature\":\"sig-engine\"}]}");
  const TejZoviUploadItem saveItem{"/user/savedata/ABCD12345/engine.bin", 0};
  const TejZoviUploadParam upload{
      tp::kSubSavedata, 0, 0, nullptr, "Save", &saveItem, 1, kUser, "/user/savedata/ABCD12345/meta.json", "", 0};
  int32_t saveId = -1;
  ASSERT_EQ(yra::YraTaskManager::register_upload(upload, saveId), 0);
  yrastring stored5000;
  ASSERT_EQ(yra::YraParamExtraction::get(saveId, key::package(0, key::kPackageSource), stored5000), 0);
  EXPECT_EQ(std::string(stored5000.c_str()), zovi_test::taskFolder(saveId) + "/savdata.dat");
  // The system-update action stops its task without error once renamed; the upload
  // finishes its task.
  for (int i = 0; i < 60000 && (state(updateId) != 0 || state(saveId) != 3); ++i) yra::YraUT::sleep(1);
  EXPECT_EQ(state(updateId), 0);
  EXPECT_EQ(state(saveId), 3);
  int32_t stored = -1;
  ASSERT_EQ(yra::YraParamExtraction::get(updateId, key::kResult, stored), 0);
  EXPECT_EQ(stored, 0);
  ASSERT_EQ(yra::YraParamExtraction::get(updateId, key::kRunState, stored), 0);
  EXPECT_EQ(stored, 3);
  std::ifstream in(root_ + "/update/ENGINE.PUP", std::ios::binary);
  const std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(got == update);
  EXPECT_FALSE(std::filesystem::exists(root_ + "/update/ENGINE.PUP.net.temp"));
  const auto seen = requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(text(seen[0], "signature"), "sig-engine");
  EXPECT_TRUE(text(seen[0], "body") == "<engine/>\r\n\r\n" + data);

  stopEngine();
  yra::setActMaker(nullptr);
  yra::YraAct::setPatchQuery(nullptr);
  yra::YraTaskFactory::setPackageQuery(nullptr);
  yra::YraActUpSavedata::setOnlineIdSource(nullptr);
  tejNetHttpXmlAppTerm();
  tejNetHttpXmlAppSetHost(nullptr);
}

// ---- system-update download ----

yra::YraParamKey itemKey(int index, uint32_t field) { return key::package(static_cast<uint32_t>(index), field); }

// A system-update download's items as its registration stores them (source, destination
// and length, nothing transferred), with its download source type. Each temporary file
// exists at its full length without data (the engine's truncate job makes them so before
// the download).
struct XubItem {
  std::string source;
  std::string destination;
  uint64_t length;
};
void registerXubItems(const zovi_test::Root& root, int taskId, int sourceType, const std::vector<XubItem>& items) {
  zovi_test::registerTask(taskId, tp::kDownload, tp::kSubXub);
  yra::YraParamTransaction t(taskId);
  ASSERT_EQ(t.open(), 0);
  uint64_t total = 0;
  for (size_t i = 0; i < items.size(); ++i) {
    const int n = static_cast<int>(i);
    t.set(itemKey(n, key::kPackageSource), items[i].source.c_str());
    t.set(itemKey(n, key::kPackageDestination), items[i].destination.c_str());
    t.set(itemKey(n, key::kPackageSize), static_cast<unsigned long long>(items[i].length));
    t.set(itemKey(n, key::kPackageTransferred), 0ull);
    root.write(items[i].destination + (sourceType == 0 ? ".net" : ".bd") + ".temp", std::string(items[i].length, '\0'));
    total += items[i].length;
  }
  t.set(key::kSourceType, sourceType);
  t.set(key::kPackageCount, static_cast<uint32_t>(items.size()));
  t.set(key::kPackageIndex, 0);
  t.set(key::kTotalSize, static_cast<unsigned long long>(total));
  t.set(key::kTransferred, 0ull);
  ASSERT_EQ(t.commit(), 0);
}

class SystemUpdateDownload : public ::testing::Test {
 protected:
  static constexpr int kTask = 41;
  struct Item {
    std::string name;     // served by nginx under this name
    std::string content;  // what nginx serves
    uint64_t length;      // announced length
  };

  void SetUp() override {
    if (::access("/usr/sbin/nginx", X_OK) != 0) GTEST_SKIP() << "nginx not installed";
    zovi_test::startEngineHttp();
    signal(SIGPIPE, SIG_IGN);
    root_ = std::make_unique<zovi_test::Root>();
    nginx_ = std::make_unique<oxa::test::Nginx>();
    ASSERT_TRUE(nginx_->ok());
  }
  // Registers the task with its items, served by nginx.
  void registerItems(const std::vector<Item>& items) {
    std::vector<XubItem> stored;
    for (size_t i = 0; i < items.size(); ++i) {
      ASSERT_TRUE(nginx_->writeFile(items[i].name, items[i].content));
      stored.push_back({"http://127.0.0.1:" + std::to_string(nginx_->port()) + "/" + items[i].name,
                        destination(static_cast<int>(i)), items[i].length});
    }
    registerXubItems(*root_, kTask, 0, stored);
  }
  static std::string destination(int i) { return "/user/update/PUP" + std::to_string(i) + ".bin"; }
  bool exists(const std::string& systemPath) const { return ::access(root_->local(systemPath).c_str(), F_OK) == 0; }
  uint64_t stored(yra::YraParamKey k) const {
    unsigned long long v = 0;
    EXPECT_EQ(yra::YraParamExtraction::get(kTask, k, v), 0);
    return v;
  }
  // One run of a fresh action on the restored task, as the engine runs it.
  int32_t run() {
    yra::YraTaskDownload task(kTask, broadcaster_);
    EXPECT_EQ(task.recovery(), 0);
    yra::YraActDlXub act(task);
    EXPECT_EQ(act.getRetryCount(), 2);
    return act.execute();
  }

  // Stores the single item's progress and the task's as a run cut in run state 2 left
  // them (with the record of its rename when renamed), runs the action once and returns
  // its result; log gets what the run printed.
  int32_t runFrom(uint64_t stored, bool renamed, std::string& log) {
    {
      yra::YraParamTransaction t(kTask);
      EXPECT_EQ(t.open(), 0);
      t.set(itemKey(0, key::kPackageTransferred), static_cast<unsigned long long>(stored));
      t.set(key::kTransferred, static_cast<unsigned long long>(stored));
      t.set(key::kRunState, tp::kRunDownloading);
      if (renamed) t.set(itemKey(0, key::kPackageRenamed), 1);
      EXPECT_EQ(t.commit(), 0);
    }
    testing::internal::CaptureStdout();
    const int32_t rc = run();
    log = testing::internal::GetCapturedStdout();
    return rc;
  }
  // The requests nginx logged under /paced/ ("status range" lines) since the last call,
  // once every request answered so far is in the log: one of the test's own is answered
  // last, and nginx (one worker) logs each request before it takes the next.
  std::string pacedRequests() {
    const std::string path = nginx_->dir() + "/paced.log";
    yra::YraHttpReader marker(nullptr);
    const std::string url = "http://127.0.0.1:" + std::to_string(nginx_->port()) + "/paced/log-sync";
    EXPECT_EQ(marker.open(url.c_str()), result::kHttpBadStatus);
    marker.close();
    std::string lines;
    for (;;) {
      std::ifstream in(path);
      lines.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      if (lines.size() >= 6 && lines.compare(lines.size() - 6, 6, "404 -\n") == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // nginx appends to the file it keeps open: emptied, not removed.
    std::filesystem::resize_file(path, 0);
    return lines.substr(0, lines.size() - 6);
  }

  std::unique_ptr<zovi_test::Root> root_;
  std::unique_ptr<oxa::test::Nginx> nginx_;
  yra::YraTaskEventBroadcaster broadcaster_;
};

TEST_F(SystemUpdateDownload, CompleteFilesTakeTheirFinalNames) {
  const std::string big = zovi_test::bytePattern(3 * 1048576 + 123, 11);
  const std::string small = zovi_test::bytePattern(1000, 12);
  registerItems({{"su-big.bin", big, big.size()}, {"su-small.bin", small, small.size()}, {"su-empty.bin", "", 0}});
  EXPECT_EQ(run(), result::kActionEnded);
  EXPECT_TRUE(root_->read(destination(0)) == big);
  EXPECT_TRUE(root_->read(destination(1)) == small);
  EXPECT_TRUE(exists(destination(2)));
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(exists(destination(i) + ".net.temp")) << i;
  EXPECT_EQ(stored(key::kTransferred), big.size() + small.size());
  EXPECT_EQ(stored(itemKey(0, key::kPackageTransferred)), big.size());
  int32_t runState = -1;
  ASSERT_EQ(yra::YraParamExtraction::get(kTask, key::kRunState, runState), 0);
  EXPECT_EQ(runState, 3);

  // A second run finds run state 3 and touches no file.
  nginx_->writeFile("su-small.bin", "changed");
  root_->write(destination(1) + ".net.temp", "stale");
  EXPECT_EQ(run(), result::kActionEnded);
  EXPECT_TRUE(root_->read(destination(1)) == small);
  EXPECT_TRUE(root_->read(destination(1) + ".net.temp") == "stale");
}

// A source shorter (or longer) than its item's registered size is not the item: its
// answer is refused before any of its bytes reach the file, the item stays current and
// no file takes its final name.
TEST_F(SystemUpdateDownload, SourceOfAnotherLengthOrEndingEarlyIsNeverRenamed) {
  const std::string first = zovi_test::bytePattern(2000, 13);
  const std::string cut = zovi_test::bytePattern(3000, 14);
  const std::string last = zovi_test::bytePattern(500, 15);
  const std::string whole = cut + zovi_test::bytePattern(2000, 16);
  registerItems({{"su-first.bin", first, first.size()}, {"su-cut.bin", cut, 5000}, {"su-last.bin", last, last.size()}});
  testing::internal::CaptureStdout();
  const int32_t shorter = run();
  // A longer version behind the same URL is not cut at the registered size either.
  ASSERT_TRUE(nginx_->writeFile("su-cut.bin", whole + "more"));
  const int32_t longer = run();
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_EQ(shorter, result::kHttpLengthMismatch);
  EXPECT_EQ(longer, result::kHttpLengthMismatch);
  EXPECT_NE(log.find("[ZOVI] HTTP 200 for a resource of 3000 bytes where 5000 are expected: refused\n"),
            std::string::npos) << log;
  EXPECT_NE(log.find("[ZOVI] HTTP 200 for a resource of 5004 bytes where 5000 are expected: refused\n"),
            std::string::npos) << log;
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(exists(destination(i))) << i;
  int32_t index = -1;
  ASSERT_EQ(yra::YraParamExtraction::get(kTask, key::kPackageIndex, index), 0);
  EXPECT_EQ(index, 1);
  EXPECT_EQ(stored(itemKey(1, key::kPackageTransferred)), 0u);
  EXPECT_EQ(root_->read(destination(1) + ".net.temp"), std::string(5000, '\0'));

  // The source at its registered size: the next run completes and renames all.
  ASSERT_TRUE(nginx_->writeFile("su-cut.bin", whole));
  EXPECT_EQ(run(), result::kActionEnded);
  EXPECT_TRUE(root_->read(destination(0)) == first);
  EXPECT_TRUE(root_->read(destination(1)) == whole);
  EXPECT_TRUE(root_->read(destination(2)) == last);
}

TEST_F(SystemUpdateDownload, ResumesWhereTheStoredProgressStopped) {
  // A run killed after storing 1 MiB + 17 bytes of the first file: the bytes before that
  // point stay as the killed run left them (marked here), the rest comes by a ranged GET.
  const std::string whole = zovi_test::bytePattern(2 * 1048576 + 5, 17);
  registerItems({{"su-resume.bin", whole, whole.size()}});
  const uint64_t done = 1048576 + 17;
  const std::string mark(done, 'K');
  root_->write(destination(0) + ".net.temp", mark + std::string(whole.size() - done, '\0'));
  ASSERT_EQ(yra::YraParamTransaction::set(kTask, itemKey(0, key::kPackageTransferred),
                                          static_cast<unsigned long long>(done)),
            0);
  ASSERT_EQ(yra::YraParamTransaction::set(kTask, key::kTransferred, static_cast<unsigned long long>(done)), 0);
  ASSERT_EQ(yra::YraParamTransaction::set(kTask, key::kRunState, tp::kRunDownloading), 0);
  EXPECT_EQ(run(), result::kActionEnded);
  const std::string got = root_->read(destination(0));
  ASSERT_EQ(got.size(), whole.size());
  EXPECT_TRUE(got.substr(0, done) == mark);
  EXPECT_TRUE(got.substr(done) == whole.substr(done));
}

// A run that ended after the last progress store of its last item (or between two
// renames) left every item complete: the next run asks the server for nothing and gives
// each file its final name.
TEST_F(SystemUpdateDownload, ItemsStoredCompleteAreRenamedWithoutARequest) {
  std::filesystem::create_directories(nginx_->root() + "/paced");
  const std::string first = zovi_test::bytePattern(300000, 21);
  const std::string last = zovi_test::bytePattern(1048576 + 99, 22);
  for (bool firstRenamed : {false, true}) {
    SCOPED_TRACE(firstRenamed ? "between the renames" : "before the renames");
    std::filesystem::remove_all(root_->local("/user/update"));
    registerItems({{"paced/su-first.bin", first, first.size()}, {"paced/su-last.bin", last, last.size()}});
    pacedRequests();
    root_->write(destination(0) + (firstRenamed ? "" : ".net.temp"), first);
    if (firstRenamed) std::filesystem::remove(root_->local(destination(0) + ".net.temp"));
    root_->write(destination(1) + ".net.temp", last);
    yra::YraParamTransaction t(kTask);
    ASSERT_EQ(t.open(), 0);
    // The run that renamed the first file recorded it first.
    if (firstRenamed) t.set(itemKey(0, key::kPackageRenamed), 1);
    t.set(itemKey(0, key::kPackageTransferred), static_cast<unsigned long long>(first.size()));
    t.set(itemKey(1, key::kPackageTransferred), static_cast<unsigned long long>(last.size()));
    t.set(key::kPackageIndex, 1);
    t.set(key::kTransferred, static_cast<unsigned long long>(first.size() + last.size()));
    t.set(key::kRunState, tp::kRunDownloading);
    ASSERT_EQ(t.commit(), 0);
    // The server would now give other bytes: a request would show in the files too.
    ASSERT_TRUE(nginx_->writeFile("paced/su-last.bin", std::string(last.size(), 'N')));
    EXPECT_EQ(run(), result::kActionEnded);
    EXPECT_TRUE(root_->read(destination(0)) == first);
    EXPECT_TRUE(root_->read(destination(1)) == last);
    EXPECT_FALSE(exists(destination(0) + ".net.temp"));
    EXPECT_FALSE(exists(destination(1) + ".net.temp"));
    int32_t runState = -1;
    ASSERT_EQ(yra::YraParamExtraction::get(kTask, key::kRunState, runState), 0);
    EXPECT_EQ(runState, 3);
    EXPECT_EQ(pacedRequests(), "");
  }
}

// A file already at an item's final name, with no temporary file beside it and the
// store complete, is the item only when this task renamed it there (its record says so)
// and it has the item's length. Any other file there (an earlier update's, one cut
// since) is not what was downloaded: the item is fetched again and renamed over it.
TEST_F(SystemUpdateDownload, AFinalFileIsTakenOnlyWhenThisTaskRenamedIt) {
  std::filesystem::create_directories(nginx_->root() + "/paced");
  const std::string image = zovi_test::bytePattern(1048576 + 4321, 23);
  const std::string stale = zovi_test::bytePattern(image.size() - 9, 24);
  struct Row {
    const char* what;
    const std::string* final;  // at the final name; null: nothing
    size_t cut;                // bytes cut off its end
    bool renamed;              // the store records the rename
    bool fetched;              // the item is fetched again
  } rows[] = {
      {"an earlier update's file, never renamed by the task", &stale, 0, false, true},
      {"a file of the item's length, never renamed by the task", &image, 0, false, true},
      {"renamed by the task at the item's length", &image, 0, true, false},
      {"renamed by the task, cut shorter since", &image, 1, true, true},
      {"no file at either name", nullptr, 0, true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    root_ = std::make_unique<zovi_test::Root>();
    registerItems({{"paced/su-final.bin", image, image.size()}});
    pacedRequests();
    std::filesystem::remove(root_->local(destination(0) + ".net.temp"));
    if (row.final != nullptr) root_->write(destination(0), row.final->substr(0, row.final->size() - row.cut));
    std::string log;
    EXPECT_EQ(runFrom(image.size(), row.renamed, log), result::kActionEnded);
    EXPECT_TRUE(root_->read(destination(0)) == image);
    EXPECT_FALSE(exists(destination(0) + ".net.temp"));
    EXPECT_EQ(stored(itemKey(0, key::kPackageTransferred)), image.size());
    int32_t renamed = 0;
    ASSERT_EQ(yra::YraParamExtraction::get(kTask, itemKey(0, key::kPackageRenamed), renamed), 0);
    EXPECT_EQ(renamed, 1);
    EXPECT_EQ(pacedRequests(), row.fetched ? "200 -\n" : "");
    EXPECT_EQ(log.find("[ZOVI] ERROR [1204][4]item 0: ") != std::string::npos, row.fetched) << log;
  }
}

// The resume starts where the temporary file's data ends: the file is sized up front at
// registration, so its length backs nothing, and a stored progress beyond its first hole
// (a damaged store, one written before the bytes) is brought back to that hole, in the
// store too, before anything is asked of the server.
TEST_F(SystemUpdateDownload, ResumeStartsAtTheFirstHoleOfTheTemporaryFile) {
  std::filesystem::create_directories(nginx_->root() + "/paced");
  const std::string image = zovi_test::bytePattern(2 * 1048576 + 4321, 25);
  struct Row {
    const char* what;
    uint64_t data;    // bytes of the image written at the file's start; the rest a hole
    uint64_t stored;  // the stored progress
    const char* request;
  } rows[] = {
      {"the untouched file, stored 100 bytes short of the end", 0, image.size() - 100, "200 -\n"},
      {"the untouched file, stored complete", 0, image.size(), "200 -\n"},
      {"1 MiB written, stored beyond it", 1048576, 2 * 1048576 + 5, "206 bytes=1048576-\n"},
      {"1 MiB written, stored within it", 1048576, 1000000, "206 bytes=1000000-\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    root_ = std::make_unique<zovi_test::Root>();
    registerItems({{"paced/su-hole.bin", image, image.size()}});
    pacedRequests();
    const std::string temporary = root_->local(destination(0) + ".net.temp");
    std::filesystem::remove(temporary);
    root_->write(destination(0) + ".net.temp", image.substr(0, row.data));
    std::filesystem::resize_file(temporary, image.size());
    std::string log;
    EXPECT_EQ(runFrom(row.stored, false, log), result::kActionEnded);
    EXPECT_TRUE(root_->read(destination(0)) == image);
    EXPECT_EQ(pacedRequests(), row.request);
    const std::string cut = "[ZOVI] task 00000029: item 0 stored at " + std::to_string(row.stored) +
                            " bytes, its file holds " + std::to_string(row.data) + ": resumed from there\n";
    EXPECT_EQ(log.find(cut) != std::string::npos, row.stored > row.data) << log;
  }
}

// A run cut after storing its progress, and what the server holds when the next run
// resumes: the kept bytes (marked here) are continued only when they are of the version
// the server serves now; otherwise the item starts again from 0 and the file is that
// version whole, never a mix of two.
TEST_F(SystemUpdateDownload, ResumeKeepsOnlyBytesOfTheServedVersion) {
  const std::string before = zovi_test::bytePattern(2 * 1048576 + 5, 18);
  const std::string after = zovi_test::bytePattern(before.size(), 19);
  const uint64_t done = 1048576 + 17;
  const std::string mark(done, 'K');
  std::filesystem::create_directories(nginx_->root() + "/norange");
  // The validator nginx names a served file by.
  const auto validatorOf = [&](const std::string& name) {
    yra::YraHttpReader r(nullptr);
    const std::string url = "http://127.0.0.1:" + std::to_string(nginx_->port()) + "/" + name;
    EXPECT_EQ(r.openResume(url.c_str(), 0, yra::yrastring()), 0);
    return std::string(r.validator());
  };
  struct Row {
    const char* what;
    std::string name;
    bool changed;       // the file changed after the cut
    bool keptValidator; // the cut run stored its validator (a task of before, when not)
    bool resumed;       // the kept bytes stay
  } rows[] = {
      {"same version", "su-same.bin", false, true, true},
      {"changed behind the same URL", "su-changed.bin", true, true, false},
      {"stored without a validator: resumed as before", "su-old-task.bin", false, false, true},
      {"no ranges", "norange/su.bin", false, true, false},
      {"no ranges, stored without a validator", "norange/su-old-task.bin", false, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    root_ = std::make_unique<zovi_test::Root>();  // a task of its own
    registerItems({{row.name, before, before.size()}});
    const std::string path = nginx_->root() + "/" + row.name;
    struct timespec old[2] = {{::time(nullptr) - 100, 0}, {::time(nullptr) - 100, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), old, 0), 0);
    const std::string kept = validatorOf(row.name);
    ASSERT_FALSE(kept.empty());
    root_->write(destination(0) + ".net.temp", mark + std::string(before.size() - done, '\0'));
    yra::YraParamTransaction t(kTask);
    ASSERT_EQ(t.open(), 0);
    t.set(itemKey(0, key::kPackageTransferred), static_cast<unsigned long long>(done));
    t.set(key::kTransferred, static_cast<unsigned long long>(done));
    t.set(key::kRunState, tp::kRunDownloading);
    if (row.keptValidator) t.set(itemKey(0, key::kPackageValidator), kept.c_str());
    ASSERT_EQ(t.commit(), 0);
    const std::string& served = row.changed ? after : before;
    if (row.changed) {
      ASSERT_TRUE(nginx_->writeFile(row.name, after));  // a new time: another version
    }
    ASSERT_NE(validatorOf(row.name), row.changed ? kept : "");
    EXPECT_EQ(run(), result::kActionEnded);
    const std::string got = root_->read(destination(0));
    ASSERT_EQ(got.size(), served.size());
    if (row.resumed) {
      EXPECT_TRUE(got.substr(0, done) == mark);
      EXPECT_TRUE(got.substr(done) == served.substr(done));
    } else {
      EXPECT_TRUE(got == served);
    }
    yra::yrastring stored;
    ASSERT_EQ(yra::YraParamExtraction::get(kTask, itemKey(0, key::kPackageValidator), stored), 0);
    EXPECT_EQ(std::string(stored), validatorOf(row.name));
    EXPECT_EQ(this->stored(key::kTransferred), served.size());
  }
}

// The child side of the kill test below: one run of the system-update download on the
// host root the parent names, as a process of its own. Skipped unless started so. With
// OXA_ZOVI_XUB_CHILD_KILL_AT=n the run kills itself (SIGKILL) as soon as the progress it
// stored has reached n bytes, before it reads on: a kill at a point the parent chose,
// not at a moment of the clock.
constexpr const char* kChildRootVariable = "OXA_ZOVI_XUB_CHILD_ROOT";
constexpr const char* kChildKillVariable = "OXA_ZOVI_XUB_CHILD_KILL_AT";

class KilledOnceStored : public yra::YraActDlXub {
 public:
  KilledOnceStored(yra::YraTask& task, uint64_t at) : YraActDlXub(task), at_(at) {}
  bool shouldContinueTransfer(const char* destination, uint64_t transferred, uint64_t length,
                              int32_t& result) override {
    unsigned long long stored = 0;
    if (at_ != 0 && transferred >= at_ &&
        yra::YraParamExtraction::get(task().getTaskId(), itemKey(0, key::kPackageTransferred), stored) == 0 &&
        stored >= at_) {
      ::kill(::getpid(), SIGKILL);
      for (;;) ::pause();
    }
    return YraActDlXub::shouldContinueTransfer(destination, transferred, length, result);
  }

 private:
  const uint64_t at_;
};

TEST(SystemUpdateDownloadChild, OneRun) {
  const char* root = std::getenv(kChildRootVariable);
  if (root == nullptr) GTEST_SKIP() << "run by SystemUpdateDownload.KilledRunsResumeFromTheStoredProgress";
  zovi_test::startEngineHttp();
  signal(SIGPIPE, SIG_IGN);
  host::setRoot(root);
  const char* at = std::getenv(kChildKillVariable);
  yra::YraTaskEventBroadcaster broadcaster;
  yra::YraTaskDownload task(41, broadcaster);
  ASSERT_EQ(task.recovery(), 0);
  KilledOnceStored act(task, at == nullptr ? 0 : std::strtoull(at, nullptr, 10));
  EXPECT_EQ(act.execute(), result::kActionEnded);
}

// A process running the download is killed at points of the transfer drawn from a seeded
// generator (OXA_ZOVI_XUB_KILL_SEED sets the seed), several times; each new process
// resumes with a ranged request from the progress the killed one stored, and the file
// takes its final name only once it is whole.
TEST_F(SystemUpdateDownload, KilledRunsResumeFromTheStoredProgress) {
  const std::string whole = zovi_test::bytePattern(12 * 1048576 + 777, 41);
  std::filesystem::create_directories(nginx_->root() + "/paced");
  registerItems({{"paced/su-killed.bin", whole, whole.size()}});
  // A fixed draw unless one is asked for, printed on every run.
  unsigned seed = 31395571;
  if (const char* s = std::getenv("OXA_ZOVI_XUB_KILL_SEED")) seed = static_cast<unsigned>(std::strtoul(s, nullptr, 10));
  std::printf("kill seed %u (OXA_ZOVI_XUB_KILL_SEED)\n", seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  const auto spawn = [&](const std::vector<std::string>& extra) {
    std::vector<std::string> env{std::string(kChildRootVariable) + "=" + root_->path()};
    env.insert(env.end(), extra.begin(), extra.end());
    return zovi_test::spawnSelf("SystemUpdateDownloadChild.OneRun", env);
  };
  const auto progress = [&](uint64_t& out) {
    unsigned long long v = 0;
    if (yra::YraParamExtraction::get(kTask, itemKey(0, key::kPackageTransferred), v) != 0) return false;
    out = v;
    return true;
  };
  // A run stores its progress after every kStoreInterval bytes and a buffer at most, and
  // at the end: a kill point no further than this has a store of its own before the end,
  // so each killed run leaves the rest of the file to ask for.
  const uint64_t last = whole.size() - yra::YraActDlBasic::kStoreInterval - yra::YraActDlBasic::kBufferSize;
  std::vector<uint64_t> resumedAt;
  constexpr int kKills = 4;
  for (int kill = 0; kill < kKills; ++kill) {
    uint64_t before = 0;
    ASSERT_TRUE(progress(before));
    ASSERT_LT(before, last) << "kill " << kill;
    // A point ahead of the stored progress, leaving room for the kills still to come.
    const uint64_t room = (last - before) / static_cast<uint64_t>(kKills - kill + 1);
    const uint64_t target = before + 1 + random() % room;
    const pid_t pid = spawn({std::string(kChildKillVariable) + "=" + std::to_string(target)});
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "the child ended before its kill " << kill << " at " << target << ": status " << status;
    // Never renamed while incomplete; the bytes up to the stored progress are the source's.
    EXPECT_FALSE(exists(destination(0)));
    uint64_t kept = 0;
    ASSERT_TRUE(progress(kept));
    EXPECT_GE(kept, target);
    EXPECT_LT(kept, whole.size());
    const std::string temp = root_->read(destination(0) + ".net.temp");
    ASSERT_EQ(temp.size(), whole.size());
    EXPECT_TRUE(temp.compare(0, kept, whole, 0, kept) == 0) << "kill " << kill;
    resumedAt.push_back(kept);
  }
  const pid_t pid = spawn({});
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(root_->read(destination(0)) == whole);
  EXPECT_FALSE(exists(destination(0) + ".net.temp"));
  EXPECT_EQ(stored(key::kTransferred), whole.size());
  // Every run after a kill asked for the rest of the file from where the killed run had
  // stored its progress.
  const std::string seen = pacedRequests();
  EXPECT_EQ(seen.rfind("200 -\n", 0), 0u) << seen;
  for (uint64_t at : resumedAt) {
    EXPECT_NE(seen.find("206 bytes=" + std::to_string(at) + "-"), std::string::npos) << at << "\n" << seen;
  }
}

// ---- system-update download through a power cut ----

// A system-update download from a storage device (a local file source), cut by a power
// loss at every mutating file call of its run in turn: the progress the store keeps is
// always backed by the bytes of the file on the disk, no file takes its final name before
// it is whole, and the next run completes every file from there.
class SystemUpdatePowerLoss : public ::testing::Test {
 protected:
  static constexpr int kTask = 43;
  void SetUp() override {
    root_ = std::make_unique<zovi_test::Root>();
    sources_ = {zovi_test::bytePattern(1048576 + 200003, 51), zovi_test::bytePattern(100001, 52)};
  }
  static std::string source(int i) { return "/user/usb/PUP" + std::to_string(i) + ".src"; }
  static std::string destination(int i) { return "/user/update/PUP" + std::to_string(i) + ".bin"; }
  static std::string temporary(int i) { return destination(i) + ".bd.temp"; }
  bool exists(const std::string& systemPath) const { return std::filesystem::exists(root_->local(systemPath)); }

  // The task registered afresh; each source holds the first served[i] bytes of its file.
  void prepare(const std::vector<size_t>& served) {
    std::filesystem::remove_all(root_->local(zovi_test::taskFolder(kTask)));
    std::filesystem::remove_all(root_->local("/user/update"));
    std::vector<XubItem> items;
    for (size_t i = 0; i < sources_.size(); ++i) {
      const int n = static_cast<int>(i);
      root_->write(source(n), sources_[i].substr(0, served[i]));
      items.push_back({source(n), destination(n), sources_[i].size()});
    }
    registerXubItems(*root_, kTask, 2, items);
  }
  // One run of a fresh action on the task as the store has it.
  int32_t run() {
    yra::YraTaskDownload task(kTask, broadcaster_);
    const int32_t rc = task.recovery();
    if (rc != 0) return rc;
    yra::YraActDlXub act(task);
    return act.execute();
  }
  // What a cut left: every progress stored is backed by the file's bytes, and a file
  // under its final name is whole.
  // The task's progress is always the items' before the current one and the current
  // one's: the two counts are stored together.
  void checkBacked(const std::string& where) {
    int32_t index = -1;
    ASSERT_EQ(yra::YraParamExtraction::get(kTask, key::kPackageIndex, index), 0) << where;
    unsigned long long task = 0;
    ASSERT_EQ(yra::YraParamExtraction::get(kTask, key::kTransferred, task), 0) << where;
    uint64_t counted = 0;
    for (int i = 0; i < static_cast<int>(sources_.size()); ++i) {
      const std::string& whole = sources_[static_cast<size_t>(i)];
      unsigned long long stored = 0;
      ASSERT_EQ(yra::YraParamExtraction::get(kTask, itemKey(i, key::kPackageTransferred), stored), 0) << where;
      if (i < index) {
        EXPECT_EQ(stored, whole.size()) << where << ": item " << i << " passed";
      }
      if (i <= index) counted += stored;
      if (exists(destination(i))) {
        EXPECT_TRUE(root_->read(destination(i)) == whole) << where << ": item " << i << " renamed incomplete";
        continue;
      }
      const std::string onDisk = root_->read(temporary(i));
      ASSERT_LE(stored, onDisk.size()) << where << ": item " << i;
      EXPECT_TRUE(onDisk.compare(0, stored, whole, 0, stored) == 0)
          << where << ": item " << i << " stored at " << stored << " bytes the file does not hold";
    }
    EXPECT_EQ(task, counted) << where << ": the task's progress and its items' apart";
  }
  // Every cut of a run whose sources hold served bytes, each followed by a check and by a
  // run from what it left over the whole sources; returns the number of cuts. A cut is a
  // power loss at the call (kPowerLoss), a SIGKILL there (kKill), or a failure of the call
  // and a power loss once the run has ended (kFail).
  uint64_t sweep(const std::vector<size_t>& served, int32_t uncut, host::dio::CrashMode mode) {
    prepare(served);
    const std::vector<uint64_t> total = zovi_test::reportFromChild(2, [&] {
      const int32_t rc = run();
      return std::vector<uint64_t>{host::dio::mutatingCalls(), static_cast<uint64_t>(static_cast<uint32_t>(rc))};
    });
    EXPECT_EQ(total.size(), 2u);
    if (total.size() != 2) return 0;
    EXPECT_EQ(static_cast<int32_t>(total[1]), uncut);
    EXPECT_GT(total[0], 40u);
    const std::vector<size_t> whole = {sources_[0].size(), sources_[1].size()};
    for (uint64_t n = 1; n <= total[0]; ++n) {
      const std::string where = "cut at call " + std::to_string(n);
      prepare(served);
      const pid_t pid = host::peers::forkCopy();
      if (pid == 0) {
        host::dio::resetCount();
        host::dio::trackUnsynced(true);
        host::dio::armCrash(n, mode);
        run();
        host::dio::powerLoss();
        _exit(host::dio::kCrashExitCode);
      }
      int status = 0;
      EXPECT_EQ(waitpid(pid, &status, 0), pid);
      if (mode == host::dio::CrashMode::kKill) {
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << where;
      } else {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == host::dio::kCrashExitCode) << where;
      }
      checkBacked(where);
      for (size_t i = 0; i < sources_.size(); ++i) root_->write(source(static_cast<int>(i)), sources_[i]);
      EXPECT_EQ(run(), result::kActionEnded) << where;
      for (int i = 0; i < static_cast<int>(sources_.size()); ++i) {
        EXPECT_TRUE(root_->read(destination(i)) == sources_[static_cast<size_t>(i)]) << where << ": item " << i;
        EXPECT_FALSE(exists(temporary(i))) << where << ": item " << i;
      }
      if (::testing::Test::HasFailure()) return n;
    }
    return total[0];
  }

  std::unique_ptr<zovi_test::Root> root_;
  std::vector<std::string> sources_;
  yra::YraTaskEventBroadcaster broadcaster_;
};

TEST_F(SystemUpdatePowerLoss, EveryCutLeavesAProgressTheFileBacks) {
  const uint64_t cuts = sweep({sources_[0].size(), sources_[1].size()}, result::kActionEnded,
                              host::dio::CrashMode::kPowerLoss);
  std::printf("[crash points] system update: %llu cuts, all checked\n", static_cast<unsigned long long>(cuts));
}

// The last source ends early: the run stores what it read before it stops.
TEST_F(SystemUpdatePowerLoss, EveryCutOfASourceEndingEarlyLeavesAProgressTheFileBacks) {
  const uint64_t cuts = sweep({sources_[0].size(), 60000}, result::kReadEnd, host::dio::CrashMode::kPowerLoss);
  std::printf("[crash points] system update ending early: %llu cuts, all checked\n",
              static_cast<unsigned long long>(cuts));
}

// A SIGKILL at every call: between any two of them, also between the store of an item's
// progress and the task's, the counts agree.
TEST_F(SystemUpdatePowerLoss, EveryKillLeavesTheItemAndTaskProgressTogether) {
  const uint64_t cuts = sweep({sources_[0].size(), sources_[1].size()}, result::kActionEnded,
                              host::dio::CrashMode::kKill);
  std::printf("[crash points] system update killed: %llu kills, all checked\n", static_cast<unsigned long long>(cuts));
}

// A call that fails (a sync among them) and a power loss after the run: what the run
// stored is still backed by the file.
TEST_F(SystemUpdatePowerLoss, EveryFailedCallBeforeACutLeavesAProgressTheFileBacks) {
  const uint64_t cuts = sweep({sources_[0].size(), 60000}, result::kReadEnd, host::dio::CrashMode::kFail);
  std::printf("[crash points] system update with a failed call: %llu cuts, all checked\n",
              static_cast<unsigned long long>(cuts));
}

// ---- installer calls and the patch-check request ----

TEST(PackageInstaller, EveryCallIsNotAvailableAndThePatchCheckIsQueued) {
  zovi_test::Root root;
  const yrastring path("/user/app/x/app.pkg");
  bool can = true;
  EXPECT_EQ(yra::YraPkgInstaller::Prepromote(path), result::kNotSupported);
  EXPECT_EQ(yra::YraPkgInstaller::CanInstallGameAc(path, can), result::kNotSupported);
  EXPECT_EQ(yra::YraPkgInstaller::Install(path), result::kNotSupported);
  EXPECT_EQ(yra::YraPkgInstaller::InstallGameAc(path), result::kNotSupported);
  EXPECT_EQ(yra::YraPkgInstaller::ApplyPatch(path), result::kNotSupported);
  EXPECT_EQ(yra::YraPkgInstaller::ProhibitLaunchOfApplication(path), result::kNotSupported);
  EXPECT_EQ(yra::YraPkgInstaller::AllowLaunchOfApplication(path), result::kNotSupported);

  // Without the job manager the queueing failure is returned.
  EXPECT_LT(yra::RequestPatchCheck(yrastring("UP0001-ABCD12345_00-0123456789ABCDEF")), 0);
  ASSERT_EQ(yra::YraJobManager::init(), 0);
  EXPECT_EQ(yra::RequestPatchCheck(yrastring("UP0001-ABCD12345_00-0123456789ABCDEF")), 0);
  yra::YraJobPatchChecker::PatchCheckParam param;
  param.contentId = "C";
  param.flag = true;
  yra::YraJobPatchChecker direct(param);
  EXPECT_EQ(direct.Run(), 0);
  EXPECT_EQ(direct.CheckGamePatch(), 0);
  EXPECT_EQ(direct.contentId(), yrastring("C"));
  EXPECT_TRUE(direct.flag());
  yra::YraJobManager::term();
}

// ---- the social upload actions against the fake Graph and status servers ----

constexpr const char* kFbToken = "fb-token-0123456789";
constexpr const char* kTwConsumerKey = "test consumer/key";
constexpr const char* kTwConsumerSecret = "consumer secret+&=";
constexpr const char* kTwToken = "12345-token~value";
constexpr const char* kTwTokenSecret = "token secret e";

std::atomic<yra::YraAct*> g_cancelAtToken{nullptr};

int32_t fbToken(int32_t, yrastring& token, const yra::YraCancel*) {
  token = kFbToken;
  if (yra::YraAct* act = g_cancelAtToken.load()) act->cancel();
  return 0;
}

int32_t twToken(int32_t, yra::YraQzTwAuthInfo& out, const yra::YraCancel*) {
  out.consumerKey = kTwConsumerKey;
  out.consumerSecret = kTwConsumerSecret;
  out.token = kTwToken;
  out.secret = kTwTokenSecret;
  if (yra::YraAct* act = g_cancelAtToken.load()) act->cancel();
  return 0;
}

using storage_test::sha256Hex;

// One upload task (service 1 or 3) on the fake services' host root, run by an action
// made by the transfer actions' maker, as the upload task makes it.
class UpStorageAction : public ::testing::Test {
 public:
  static constexpr int kTask = 0x51;
  static constexpr const char* kTaskDir = "/user/zovi/task/00000051/";

  struct Upload {
    const char* path = "/user/av_contents/photo/a.jpg";
    const char* contentType = "image/jpeg";
    std::string meta = "{\"meta\":[{\"title\":\"T\",\"description\":\"Trip & Co\",\"privacy\":\"\",\"album_id\":\"\"}]}";
    int subType = 3;
    int runState = 0;
    bool tokens = true;      // the test token source; else the token service of this system
    bool cancelAtToken = false;
  };
  struct Outcome {
    int32_t rc = 0;
    bool requeue = true;
    int32_t runState = -1;
    std::string itemId;
    unsigned long long transferred = 0;
    unsigned long long total = 0;
    uint64_t progress = 0;  // the length the task was told of
    std::string output;
  };

  static void startPeers(int service) {
    zovi_test::startEngineHttp();
    startJson();
    if (service == 1) {
      peers_.start("fbup", {{"127.0.0.1", AbstractStorage::kGraphApiHost}, {"127.0.0.2", AbstractStorage::kGraphVideoHost}},
                   "graph_server.py", {"--token", kFbToken});
    } else {
      peers_.start("twup", {{"127.0.0.1", AbstractStorage::kTwitterApiHost}}, "twitter_server.py",
                   {"--consumer-key", kTwConsumerKey, "--consumer-secret", kTwConsumerSecret, "--token", kTwToken,
                    "--token-secret", kTwTokenSecret});
    }
    yra::YraActUpStorageFacebook::setTokenSource(&fbToken);
    yra::YraActUpStorageTwitter::setTokenSource(&twToken);
  }
  static void TearDownTestSuite() {
    yra::YraActUpStorageFacebook::setTokenSource(nullptr);
    yra::YraActUpStorageTwitter::setTokenSource(nullptr);
    peers_.stop();
  }
  void SetUp() override {
    if (peers_.skip) GTEST_SKIP() << "network namespaces not available";
    ASSERT_TRUE(peers_.error.empty()) << peers_.error;
    peers_.reset();
    // Per test: the action maker goes back to none after every test of the program.
    yra::setActMaker(&yra::makeUpStorageAct);
    // The root lives as long as the suite: no test reads the item id of an earlier upload.
    std::filesystem::remove_all(peers_.rootPath() + kTaskDir);
    std::filesystem::create_directories(peers_.rootPath() + kTaskDir);
    put("/user/av_contents/photo/a.jpg", photo());
    put("/user/av_contents/photo/empty.jpg", "");
    put("/user/home/secret.jpg", "secret");
    std::filesystem::create_directories(peers_.rootPath() + "/user/av_contents/photo/dir.jpg");
  }

  static std::string photo() { return zovi_test::bytePattern(150000, 45); }
  static void put(const std::string& path, const std::string& bytes) {
    const std::string local = peers_.rootPath() + path;
    std::filesystem::create_directories(std::filesystem::path(local).parent_path());
    oxa::certgen::writeFile(local, bytes);
  }

  // Registers the task, makes its action through the maker and runs it once.
  static Outcome run(int service, const Upload& u) {
    Outcome o;
    zovi_test::registerTask(kTask, tp::kUpload, u.subType, tp::kWaiting, u.runState);
    yra::YraParamTransaction t(kTask);
    EXPECT_EQ(t.open(), 0);
    t.set(key::kServiceType, service);
    t.set(key::kUserId, 0x10000003);
    t.set(key::package(0, key::kPackageSource), yrastring(u.path));
    yrastring actual(u.path);
    std::error_code ec;
    uint64_t size = 0;
    if (yra::YraActUpStorage::toActualPath(actual) == 0) {
      size = std::filesystem::file_size(peers_.rootPath() + std::string(actual.data(), actual.size()), ec);
    }
    t.set(key::package(0, key::kPackageSize), static_cast<unsigned long long>(ec ? 0 : size));
    t.set(key::kUploadParamFile, yrastring("upload_param.json"));
    t.set(key::kMimeType, yrastring(u.contentType));
    EXPECT_EQ(t.commit(), 0);
    if (!u.meta.empty()) {
      put(std::string(kTaskDir) + "upload_param.json", u.meta);
    } else {
      std::filesystem::remove(peers_.rootPath() + kTaskDir + "upload_param.json");
    }
    yra::YraActUpStorageFacebook::setTokenSource(u.tokens ? &fbToken : nullptr);
    yra::YraActUpStorageTwitter::setTokenSource(u.tokens ? &twToken : nullptr);
    yra::YraTaskEventBroadcaster broadcaster;
    yra::YraTaskUpload task(kTask, broadcaster);
    EXPECT_EQ(task.recovery(), 0);
    std::unique_ptr<yra::YraAct> act(task.createNewActor());
    EXPECT_NE(act, nullptr);
    if (act == nullptr) return o;
    if (service == 1) {
      EXPECT_NE(dynamic_cast<yra::YraActUpStorageFacebook*>(act.get()), nullptr);
    } else {
      EXPECT_NE(dynamic_cast<yra::YraActUpStorageTwitter*>(act.get()), nullptr);
    }
    g_cancelAtToken.store(u.cancelAtToken ? act.get() : nullptr);
    {
      host::OutputCapture out(STDOUT_FILENO);
      o.rc = act->execute();
      std::fflush(stdout);
      o.output = out.contents();
    }
    g_cancelAtToken.store(nullptr);
    o.requeue = act->requeue();
    EXPECT_EQ(static_cast<yra::YraActUpStorage&>(*act).stateWord(), 0u);
    act.reset();
    yra::YraParamExtraction::get(kTask, key::kRunState, o.runState);
    yrastring id;
    if (yra::YraParamExtraction::get(kTask, key::kUploadedItemId, id) == 0) o.itemId.assign(id.data(), id.size());
    yra::YraParamExtraction::get(kTask, key::package(0, key::kPackageTransferred), o.transferred);
    yra::YraParamExtraction::get(kTask, key::kTransferred, o.total);
    TejZoviTaskProgress p{};
    task.getProgress(p);
    o.progress = p.totalLength;
    return o;
  }

  static storage_test::FakePeers peers_;
};

storage_test::FakePeers UpStorageAction::peers_;

// Paths, metadata files, run states and content types, the same for both services.
struct Refusal {
  const char* name;
  const char* path;
  const char* contentType;
  const char* meta;  // null: the default metadata; "": no file
  int runState;
  int32_t facebook;
  int32_t twitter;
};
const Refusal kRefusals[] = {
    {"climbs out of the AV contents", "/user/av_contents/../home/secret.jpg", "image/jpeg", nullptr, 0,
     int32_t(0x80990050), int32_t(0x80990050)},
    {"user form climbs out", "/av_contents/../user/home/secret.jpg", "image/jpeg", nullptr, 0, int32_t(0x80990050),
     int32_t(0x80990050)},
    {"climbs above the root", "/user/av_contents/../../../user/home/secret.jpg", "image/jpeg", nullptr, 0,
     int32_t(0x80990050), int32_t(0x80990050)},
    {"outside the AV contents", "/user/home/secret.jpg", "image/jpeg", nullptr, 0, int32_t(0x80990050),
     int32_t(0x80990050)},
    {"look-alike folder", "/user/av_contents_x/a.jpg", "image/jpeg", nullptr, 0, int32_t(0x80990050),
     int32_t(0x80990050)},
    {"missing file", "/user/av_contents/photo/none.jpg", "image/jpeg", nullptr, 0, int32_t(0x80990059),
     int32_t(0x80990059)},
    {"a folder", "/user/av_contents/photo/dir.jpg", "image/jpeg", nullptr, 0, int32_t(0x80990059),
     int32_t(0x80990059)},
    {"no metadata file", "/user/av_contents/photo/a.jpg", "image/jpeg", "", 0, int32_t(0x8099003b),
     int32_t(0x8099003b)},
    {"empty meta", "/user/av_contents/photo/a.jpg", "image/jpeg", "{\"meta\":[]}", 0, int32_t(0x80990058),
     int32_t(0x80990058)},
    {"null element", "/user/av_contents/photo/a.jpg", "image/jpeg", "{\"meta\":[{},null]}", 0,
     int32_t(0x80990058), int32_t(0x80990058)},
    {"empty content type", "/user/av_contents/photo/a.jpg", "", nullptr, 0, int32_t(0x80990050),
     int32_t(0x80990008)},
    {"run state 4", "/user/av_contents/photo/a.jpg", "image/jpeg", nullptr, 4, int32_t(0x80990008),
     int32_t(0x80990008)},
};

class FacebookUploadAction : public UpStorageAction {
 protected:
  static void SetUpTestSuite() { startPeers(1); }
};

class TwitterUploadAction : public UpStorageAction {
 protected:
  static void SetUpTestSuite() { startPeers(3); }
};


// True when a request that carries a file reached a fake (the Graph server logs its
// lookups as well).
bool anyUpload(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) {
    if (line.find("\"kind\": \"upload\"") != std::string::npos || line.rfind("/1.1/statuses/", 0) == 0) return true;
  }
  return false;
}

// Every refusal ends before anything is sent, with the re-queue flag cleared.
void expectRefusals(int service, UpStorageAction::Outcome (*run)(int, const UpStorageAction::Upload&),
                    const storage_test::FakePeers& peers) {
  for (const Refusal& r : kRefusals) {
    UpStorageAction::Upload u;
    u.path = r.path;
    u.contentType = r.contentType;
    if (r.meta != nullptr) u.meta = r.meta;
    u.runState = r.runState;
    peers.reset();
    const UpStorageAction::Outcome o = run(service, u);
    EXPECT_EQ(o.rc, service == 1 ? r.facebook : r.twitter) << r.name;
    EXPECT_FALSE(o.requeue) << r.name;
    EXPECT_FALSE(anyUpload(peers.requests())) << r.name;
    EXPECT_TRUE(o.itemId.empty()) << r.name;
  }
}

TEST_F(FacebookUploadAction, UploadsThroughTheGraphServer) {
  struct Case {
    const char* name;
    const char* path;
    int subType;
    const char* albumId;
    const char* edge;  // where the fake saw the upload
  } cases[] = {
      {"own photos", "/user/av_contents/photo/a.jpg", 3, "", "me/photos"},
      {"user form of the path", "/av_contents/photo/a.jpg", 3, "", "me/photos"},
      {"dots inside the folder", "/user/av_contents/./photo//../photo/a.jpg", 3, "", "me/photos"},
      {"album of subtype 1", "/user/av_contents/photo/a.jpg", 1, "100", "100/photos"},
      {"album ignored for subtype 3", "/user/av_contents/photo/a.jpg", 3, "100", "me/photos"},
  };
  int uploads = 0;
  for (const Case& c : cases) {
    Upload u;
    u.path = c.path;
    u.subType = c.subType;
    u.meta = std::string("{\"meta\":[{\"title\":\"T\",\"description\":\"Trip & Co\",\"album_id\":\"") + c.albumId +
             "\"},{}]}";
    const Outcome o = run(1, u);
    ++uploads;
    EXPECT_EQ(o.rc, int32_t(0x80990081)) << c.name;
    EXPECT_FALSE(o.requeue) << c.name;
    EXPECT_EQ(o.runState, 6) << c.name;
    EXPECT_EQ(o.itemId, std::to_string(900 + uploads)) << c.name;  // the fake's ids
    EXPECT_EQ(o.transferred, photo().size()) << c.name;
    EXPECT_EQ(o.total, photo().size()) << c.name;
    EXPECT_EQ(o.progress, photo().size()) << c.name;
    EXPECT_NE(o.output.find("averageRate : "), std::string::npos) << c.name;
    // The token travels in the request, never in a log line.
    EXPECT_EQ(o.output.find(kFbToken), std::string::npos) << o.output;
    const auto seen = peers_.requests();
    ASSERT_FALSE(seen.empty()) << c.name;
    const std::string& last = seen.back();
    EXPECT_NE(last.find("\"path\": \"" + std::string(c.edge) + "\""), std::string::npos) << last;
    EXPECT_NE(last.find("\"ok\": true"), std::string::npos) << last;
    EXPECT_NE(last.find("\"sha256\": \"" + sha256Hex(photo()) + "\""), std::string::npos) << last;
    EXPECT_NE(last.find("\"description\": \"Trip & Co\""), std::string::npos) << last;
    EXPECT_NE(last.find("\"filename\": \"a.jpg\""), std::string::npos) << last;
  }
  // A 0-byte file: opened and closed with nothing written.
  Upload empty;
  empty.path = "/user/av_contents/photo/empty.jpg";
  const Outcome o = run(1, empty);
  EXPECT_EQ(o.rc, int32_t(0x80990081));
  EXPECT_EQ(o.transferred, 0u);
  EXPECT_FALSE(o.itemId.empty());
}

TEST_F(FacebookUploadAction, RefusalsTokenStepCutConnectionAndCancel) {
  expectRefusals(1, &run, peers_);
  // A finished task ends at once.
  Upload done;
  done.runState = 6;
  Outcome o = run(1, done);
  EXPECT_EQ(o.rc, int32_t(0x80990081));
  EXPECT_TRUE(peers_.requests().empty());
  // The token service of this system refuses: the run ends at the token step.
  Upload real;
  real.tokens = false;
  o = run(1, real);
  EXPECT_EQ(o.rc, int32_t(0x80990008));
  EXPECT_FALSE(o.requeue);
  EXPECT_EQ(o.runState, 5);
  EXPECT_TRUE(peers_.requests().empty());
  // Replies that are no success and a connection cut before the body.
  struct Case {
    const char* mode;
  } modes[] = {{"drop"}, {"500"}, {"garbage"}, {"noid"}};
  for (const Case& c : modes) {
    peers_.reset();
    peers_.setMode(c.mode);
    o = run(1, Upload());
    // A cut connection fails the write or the reply; a reply that is no success fails the close.
    if (std::string(c.mode) == "drop") {
      EXPECT_LT(o.rc, 0) << c.mode;
    } else {
      EXPECT_EQ(o.rc, AbstractStorage::result::kRequestFailed) << c.mode;
    }
    EXPECT_FALSE(o.requeue) << c.mode;
    EXPECT_EQ(o.runState, 5) << c.mode;
    EXPECT_TRUE(o.itemId.empty()) << c.mode;
  }
  // Cancelled once the token is there: no piece is sent and the upload is not finished.
  peers_.reset();
  Upload cancelled;
  cancelled.cancelAtToken = true;
  o = run(1, cancelled);
  EXPECT_EQ(o.rc, int32_t(0x8099000b));
  EXPECT_EQ(o.transferred, 0u);
  EXPECT_TRUE(o.itemId.empty());
  for (const std::string& line : peers_.requests()) EXPECT_EQ(line.find("\"ok\": true"), std::string::npos) << line;
}

TEST_F(TwitterUploadAction, PostsThroughTheStatusServer) {
  int posts = 0;
  const char* const paths[] = {"/user/av_contents/photo/a.jpg", "/av_contents/photo/./a.jpg"};
  for (const char* path : paths) {
    Upload u;
    u.path = path;
    const Outcome o = run(3, u);
    ++posts;
    EXPECT_EQ(o.rc, int32_t(0x80990081)) << path;
    EXPECT_EQ(o.runState, 6) << path;
    EXPECT_FALSE(o.itemId.empty()) << path;
    EXPECT_EQ(o.itemId.find('/'), std::string::npos) << o.itemId;
    EXPECT_EQ(o.transferred, photo().size()) << path;
    EXPECT_EQ(o.total, photo().size()) << path;
    EXPECT_EQ(o.progress, photo().size()) << path;
    for (const char* secret : {kTwConsumerSecret, kTwTokenSecret, kTwToken}) {
      EXPECT_EQ(o.output.find(secret), std::string::npos) << o.output;
    }
    // This test's posts: a request that an earlier test cut off (a cancel before the body)
    // may reach the server's log only now, with a verdict of its own.
    std::vector<std::string> seen;
    for (const std::string& l : peers_.requests()) {
      if (l.rfind("/1.1/statuses/update_with_media.json signed ", 0) == 0) seen.push_back(l);
    }
    ASSERT_EQ(seen.size(), static_cast<size_t>(posts)) << path;
    // "PATH VERDICT LENGTH SHA256 AUTHORIZATION": signature checked by oauthlib.
    std::istringstream line(seen.back());
    std::string where, verdict, length, sha;
    line >> where >> verdict >> length >> sha;
    EXPECT_EQ(where, "/1.1/statuses/update_with_media.json");
    EXPECT_EQ(verdict, "signed");
    EXPECT_EQ(sha, sha256Hex(photo()));
  }
  // Metadata without a description, and a 0-byte file: a status is posted all the same.
  Upload bare;
  bare.path = "/user/av_contents/photo/empty.jpg";
  bare.meta = "{\"meta\":[{\"title\":\"ignored\"}]}";
  const Outcome o = run(3, bare);
  EXPECT_EQ(o.rc, int32_t(0x80990081));
  EXPECT_EQ(o.transferred, 0u);
  EXPECT_FALSE(o.itemId.empty());
}

TEST_F(TwitterUploadAction, RefusalsTokenStepCutConnectionAndCancel) {
  expectRefusals(3, &run, peers_);
  Upload notJson;
  notJson.meta = "not json";
  Outcome o = run(3, notJson);
  EXPECT_EQ(o.rc, int32_t(0x80990058));
  Upload real;
  real.tokens = false;
  o = run(3, real);
  EXPECT_EQ(o.rc, int32_t(0x80990008));
  EXPECT_EQ(o.runState, 5);
  EXPECT_TRUE(peers_.requests().empty());
  const char* const modes[] = {"drop", "403", "500", "garbage", "noid"};
  for (const char* mode : modes) {
    peers_.reset();
    peers_.setMode(mode);
    o = run(3, Upload());
    // A reply that does not parse fails with the JSON library's code.
    if (std::string(mode) == "drop" || std::string(mode) == "garbage") {
      EXPECT_LT(o.rc, 0) << mode;
    } else {
      EXPECT_EQ(o.rc, AbstractStorage::result::kRequestFailed) << mode;
    }
    EXPECT_FALSE(o.requeue) << mode;
    EXPECT_TRUE(o.itemId.empty()) << mode;
  }
  peers_.reset();
  Upload cancelled;
  cancelled.cancelAtToken = true;
  o = run(3, cancelled);
  EXPECT_EQ(o.rc, int32_t(0x8099000b));
  EXPECT_TRUE(o.itemId.empty());
  for (const std::string& line : peers_.requests()) EXPECT_EQ(line.find(" ok "), std::string::npos) << line;
}

// On the storage's own 1 MiB heap, as the process runs it: a reply larger than the
// storage takes, and a description the heap cannot hold while other users hold most of
// it, each end the upload with a result code; neither ends the worker's thread.
TEST_F(TwitterUploadAction, StorageHeapLimitsEndTheUploadWithACode) {
  AbstractStorage::StorageManager::ReleaseInstance();
  storage_test::StorageHeap heap;
  ASSERT_NE(AbstractStorage::StorageManager::GetInstance(heap, nullptr), nullptr);
  struct Case {
    const char* name;
    const char* mode;
    size_t description;  // bytes of the status text
    uint32_t leftFree;   // bytes of the heap the other users leave free (0: they hold none)
    int32_t rc;
    const char* line;
  } cases[] = {
      {"huge reply", "huge", 10, 0, AbstractStorage::result::kRequestFailed, "reply body over 65536 bytes refused"},
      {"description beyond the heap", "ok", 200000, 128 * 1024, yra::result::kNoMemory,
       "no memory in the storage heap"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    peers_.reset();
    peers_.setMode(c.mode);
    Upload u;
    u.meta = "{\"meta\":[{\"description\":\"" + std::string(c.description, 'd') + "\"}]}";
    void* others = c.leftFree == 0 ? nullptr : heap.allocate(heap.free() - c.leftFree, nullptr);
    ASSERT_EQ(others != nullptr, c.leftFree != 0);
    const uint32_t before = heap.used();
    const Outcome o = run(3, u);
    const uint32_t after = heap.used();
    if (others != nullptr) heap.deallocate(others, nullptr);
    EXPECT_EQ(o.rc, c.rc);
    EXPECT_FALSE(o.requeue);
    EXPECT_TRUE(o.itemId.empty());
    EXPECT_NE(o.output.find(c.line), std::string::npos) << o.output.substr(0, 4096);
    EXPECT_EQ(after, before);
  }
  AbstractStorage::StorageManager::ReleaseInstance();
}

TEST(UpStorageActionPaths, NormalisedBeforeTheFolderTest) {
  zovi_test::startEngine();
  struct Case {
    const char* in;
    const char* out;  // null: 0x80990050
  } cases[] = {
      {"/user/av_contents/video/x.mp4", "/user/av_contents/video/x.mp4"},
      {"/av_contents/video/x.mp4", "/user/av_contents/video/x.mp4"},
      {"/user/av_contents//video/./x.mp4", "/user/av_contents/video/x.mp4"},
      {"/user/av_contents/../home/x.mp4", nullptr},
      {"/av_contents/../../etc/passwd", nullptr},
      {"/user/home/x.mp4", nullptr},
      {"/user/av_contents/", nullptr},
      {"av_contents/x.mp4", nullptr},
  };
  for (const Case& c : cases) {
    yrastring p = c.in;
    const int32_t rc = yra::YraActUpStorage::toActualPath(p);
    EXPECT_EQ(rc, c.out == nullptr ? int32_t(0x80990050) : 0) << c.in;
    if (c.out != nullptr) {
      EXPECT_EQ(p, yrastring(c.out)) << c.in;
    }
  }
  EXPECT_EQ(yra::YraActUpStorage::progressStep(150ull * 1048576), 1572864u);
  EXPECT_EQ(yra::YraActUpStorage::progressStep(50ull * 1048576), 1048576u);
  EXPECT_EQ(yra::YraActUpStorage::progressStep(2ull << 30), 8388608u);
}

}  // namespace
