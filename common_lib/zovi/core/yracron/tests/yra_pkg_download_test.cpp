// The package download action and its kinds against nginx over HTTPS (a leaf of the
// host root's CA list, the name resolved through the host root's hosts file): whole and
// split packages arrive byte for byte with their chunk bitmap and stored state, a failed
// transfer resumes from the bitmap without fetching finished blocks again, the
// progressive-install handover fetches the to-do list's chunks, and the kinds settle
// what a package may be and where it goes.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "certgen.h"
#include "engine_net_env.h"
#include "netns.h"
#include "peers.h"
#include "pkg_writer.h"
#include "host/durable_io.h"
#include "host/output_capture.h"
#include "host/path.h"
#include "yra/yra_act_dl_pkg.h"
#include "yra/yra_act_trovex.h"
#include "yra/yra_bd_copy.h"
#include "yra/yra_history.h"
#include "yra/yra_errors.h"
#include "yra/yra_job.h"
#include "yra/yra_param.h"
#include "yra/yra_param_keys.h"
#include "yra/yra_pkg_installer.h"
#include "yra/yra_task_factory.h"
#include "yra/yra_task_manager.h"
#include "yra/yra_task_path.h"
#include "yra/yra_transfer_actions.h"
#include "yra/yra_trovex_bitmap.h"
#include "yra/yra_ut.h"
#include "zovi/tej_zovi.h"
#include "zovi_test_env.h"

namespace {

namespace result = yra::result;
namespace key = yra::param_key;
namespace tp = yra::task_param;
using yra::yrastring;

constexpr const char* kHost = "cdn.pkg.test";
constexpr const char* kContentId = "UP0001-ABCD12345_00-0123456789ABCDEF";
constexpr int kTask = 0x43;
constexpr uint64_t kBlock = 65536;

yra::YraParamKey pkgKey(uint32_t index, uint32_t field) { return key::package(index, field); }

std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// A table of n chunks of one micro chunk each, every micro chunk starting on a block
// (the last one takes the rest of the image); one scenario listing the chunks in the
// order given, the first initial of them (every one by default) making the initial install.
pkgwriter::Table blockTable(uint64_t imageSize, uint32_t n, const std::vector<uint16_t>& order, int initial = -1) {
  pkgwriter::Table t;
  const uint64_t step = imageSize / n / kBlock * kBlock;
  for (uint32_t i = 0; i < n; ++i) {
    pkgwriter::Chunk c;
    c.mchunks.push_back(static_cast<uint16_t>(i));
    t.chunks.push_back(c);
    pkgwriter::Mchunk m;
    m.offset = step * i;
    m.length = i + 1 == n ? imageSize - m.offset : step;
    t.mchunks.push_back(m);
  }
  pkgwriter::Scenario sc;
  sc.chunkIds = order;
  sc.initial = static_cast<uint16_t>(initial < 0 ? order.size() : static_cast<size_t>(initial));
  t.scenarios.push_back(sc);
  return t;
}

// The peer namespace's address (net/tests/netns.h) and the client side's.
constexpr const char* kPeerAddress = "10.77.0.1";
constexpr const char* kClientAddress = "10.77.0.2/24";
// nginx's send buffer on the veth (the kernel doubles it) and the largest receive buffer
// of the client namespace: what the sockets of one range request can hold.
constexpr uint64_t kPeerSendBuffer = 64 * 1024;
constexpr uint64_t kClientReceiveMax = 256 * 1024;

class PkgDownload : public ::testing::Test {
 protected:
  PkgDownload() = default;
  // inNamespace: nginx runs in a peer namespace and this thread (with the engine's
  // threads and child processes) in a client namespace, joined by a veth pair.
  explicit PkgDownload(bool inNamespace) : inNamespace_(inNamespace) {}

  void SetUp() override {
    if (::access("/usr/sbin/nginx", X_OK) != 0) GTEST_SKIP() << "nginx not installed";
    oxa::test::NginxTls::Place place;
    if (inNamespace_) {
      if (!oxa::test::namespacesAvailable()) GTEST_SKIP() << "network namespaces not available (needs root and ip netns)";
      ns_ = std::make_unique<oxa::test::NetNs>("zpd");
      ASSERT_TRUE(ns_->ok());
      ASSERT_EQ(ns_->run(std::string("ip addr add ") + kClientAddress + " dev eth0 && ip link set eth0 up"), 0);
      // The client namespace's own receive buffer limit: what a killed or abandoned
      // range request leaves unread stays small and known.
      ASSERT_EQ(ns_->run("echo '4096 65536 " + std::to_string(kClientReceiveMax) + "' > /proc/sys/net/ipv4/tcp_rmem"), 0);
      place.netns = ns_->peer();
      place.address = kPeerAddress;
      place.listenOptions = "sndbuf=" + std::to_string(kPeerSendBuffer);
    }
    zovi_test::startEngineHttp();
    zovi_test::startJson();
    signal(SIGPIPE, SIG_IGN);
    root_ = std::make_unique<zovi_test::Root>();
    namespace cg = oxa::certgen;
    std::string error;
    ASSERT_TRUE(cg::writeCaList(root_->path(), &error)) << error;
    cg::makeDirs(root_->path() + "/etc");
    cg::writeFile(root_->path() + "/etc/hosts", place.address + " " + kHost + "\n");
    ASSERT_TRUE(cg::issueLeaf(root_->path(), 0, kHost, root_->path() + "/cdn", &error)) << error;
    www_ = root_->path() + "/www";
    cg::makeDirs(www_);
    log_ = root_->path() + "/access.log";
    nginx_ = std::make_unique<oxa::test::NginxTls>(
        std::vector<oxa::test::NginxTls::Site>{{root_->path() + "/cdn/cert.pem", root_->path() + "/cdn/key.pem"}},
        www_, "    access_log " + log_ + ";\n", place);
    ASSERT_TRUE(nginx_->ok());
    if (yra::YraJobManager::getInstance() == nullptr) {
      ASSERT_EQ(yra::YraJobManager::init(), 0);
    }
  }
  void TearDown() override {
    if (yra::YraJobManager::getInstance() != nullptr) yra::YraJobManager::term();
  }

  std::string url(const std::string& name) const {
    return std::string("https://") + kHost + ":" + std::to_string(nginx_->port(0)) + "/" + name;
  }
  void serve(const std::string& name, const std::string& bytes) const {
    ASSERT_TRUE(oxa::certgen::writeFile(www_ + "/" + name, bytes));
  }
  // Serves the package in pieces cut at the offsets given (with 0 and its size), and
  // the manifest listing them; returns the manifest's URL.
  std::string serveSplit(const std::string& name, const std::string& package, std::vector<uint64_t> cuts,
                         const std::string& digest) const {
    cuts.insert(cuts.begin(), 0);
    cuts.push_back(package.size());
    std::string m = "{\"numberOfSplitFiles\":" + std::to_string(cuts.size() - 1) + ",\"packageDigest\":\"" + digest +
                    "\",\"pieces\":[";
    for (size_t i = 0; i + 1 < cuts.size(); ++i) {
      const std::string piece = name + "_" + std::to_string(i) + ".pkg";
      serve(piece, package.substr(cuts[i], cuts[i + 1] - cuts[i]));
      if (i != 0) m += ",";
      m += "{\"url\":\"" + url(piece) + "\",\"fileOffset\":" + std::to_string(cuts[i]) +
           ",\"fileSize\":" + std::to_string(cuts[i + 1] - cuts[i]) + "}";
    }
    serve(name + ".json", m + "]}");
    return url(name + ".json");
  }
  // A package download task of subtype sub over the URLs given, on a fresh task folder.
  void registerDownload(int sub, const std::vector<std::string>& urls, int sequential, bool languageMask = true) const {
    std::filesystem::remove_all(root_->local("/user/zovi/task/00000043"));
    zovi_test::registerTask(kTask, tp::kDownload, sub);
    yra::YraParamTransaction t(kTask);
    ASSERT_EQ(t.open(), 0);
    t.set(key::kSourceType, tp::kSourceNetwork);
    t.set(key::kScenarioFlag, sequential);
    if (languageMask) t.set(key::kLanguageMask, ~0ull);
    t.set(key::kPackageCount, static_cast<uint32_t>(urls.size()));
    for (size_t i = 0; i < urls.size(); ++i) t.set(pkgKey(static_cast<uint32_t>(i), key::kPackageSource), urls[i].c_str());
    ASSERT_EQ(t.commit(), 0);
    std::filesystem::create_directories(root_->local("/user/zovi/task/00000043"));
  }
  template <class Act>
  int32_t run() {
    yra::YraTaskDownload task(kTask, broadcaster_);
    EXPECT_EQ(task.recovery(), 0);
    Act act(task);
    return act.execute();
  }
  template <class T>
  T stored(yra::YraParamKey k) const {
    T v{};
    EXPECT_GE(yra::YraParamExtraction::get(kTask, k, v), 0) << k;
    return v;
  }
  bool has(yra::YraParamKey k) const {
    yrastring v;
    return yra::YraParamExtraction::get(kTask, k, v) != result::kParamKeyAbsent;
  }
  // Body bytes nginx sent for requests of names containing part.
  uint64_t bytesSent(const std::string& part) const {
    std::ifstream in(log_);
    std::string line;
    uint64_t sum = 0;
    while (std::getline(in, line)) {
      if (line.find(part) == std::string::npos) continue;
      // combined: ... "GET /x HTTP/1.1" status bytes "referer" "agent"
      const size_t q = line.find("\" ", line.find("HTTP/"));
      std::istringstream rest(line.substr(q + 2));
      int status = 0;
      uint64_t bytes = 0;
      rest >> status >> bytes;
      sum += bytes;
    }
    return sum;
  }
  // The stored state of a package that arrived whole at path.
  void expectArrived(uint32_t index, const std::string& path, const std::string& package) const {
    EXPECT_TRUE(root_->read(path) == package) << path;
    EXPECT_EQ(stored<yrastring>(pkgKey(index, key::kPackageDestination)), yrastring(path.c_str()));
    EXPECT_EQ(stored<unsigned long long>(pkgKey(index, key::kPackageSize)), package.size());
    EXPECT_EQ(stored<unsigned long long>(pkgKey(index, key::kPackageTransferred)), package.size());
    EXPECT_EQ(stored<int32_t>(pkgKey(index, key::kPackageHeaderChecked)), 1);
    const std::string bitmap = path.substr(0, path.rfind('.')) + ".tbm";
    EXPECT_EQ(stored<yrastring>(pkgKey(index, key::kPackageBitmapPath)), yrastring(bitmap.c_str()));
    const auto state = yra::inspectTrovexBitmapFile(bitmap.c_str());
    EXPECT_EQ(state.result, 0);
    EXPECT_EQ(state.blocks, (package.size() + kBlock - 1) / kBlock);
    EXPECT_EQ(state.set, state.blocks);
  }

  const bool inNamespace_ = false;
  std::unique_ptr<oxa::test::NetNs> ns_;  // goes last: nginx stops before its namespace
  std::unique_ptr<zovi_test::Root> root_;
  std::unique_ptr<oxa::test::NginxTls> nginx_;
  std::string www_;
  std::string log_;
  yra::YraTaskEventBroadcaster broadcaster_;
};

// The third road: the engine reaches nginx over a veth pair, from namespaces the test
// makes and removes.
class PkgDownloadNs : public PkgDownload {
 protected:
  PkgDownloadNs() : PkgDownload(true) {}
};

pkgwriter::Package gamePackage(uint64_t imageSize) {
  pkgwriter::Package p;
  p.contentId = kContentId;
  p.imageSize = imageSize;
  p.table = pkgwriter::buildTable(blockTable(imageSize, 4, {0, 1, 2, 3}));
  return p;
}

const char* const kAppPkg = "/user/zovi/task/00000043/app.pkg";

// Whole (".pkg", its manifest made from the header) and split (".json") packages, on
// the sequential road and with the progressive-install handover; sizes that are and are
// not whole blocks. With the installer unavailable a game ends in run state 3 with the
// task stopped without error.
TEST_F(PkgDownload, GamesArriveByteForByte) {
  struct Case {
    const char* name;
    uint64_t imageSize;
    bool split;
    int sequential;
  };
  const Case cases[] = {
      {"whole-seq", 5 * kBlock + 1234, false, 1},
      {"split-seq", 7 * kBlock, true, 1},
      {"split-trovex", 9 * kBlock + 77, true, 0},
      {"whole-trovex", 4 * kBlock, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string package = pkgwriter::buildPackage(gamePackage(c.imageSize));
    const std::string digest = hex(package.substr(0xFE0, 32));
    std::string source;
    if (c.split) {
      source = serveSplit(c.name, package, {100000, 3 * kBlock + 5}, digest);
    } else {
      source = url(std::string(c.name) + ".pkg");
      serve(std::string(c.name) + ".pkg", package);
    }
    registerDownload(tp::kSubGame, {source}, c.sequential);
    EXPECT_EQ(run<yra::YraActDlPkgGame>(), result::kActionEnded);
    expectArrived(0, kAppPkg, package);
    EXPECT_EQ(stored<int32_t>(key::kRunState), tp::kRunInstalling);
    EXPECT_EQ(stored<unsigned long long>(key::kTotalSize), package.size());
    EXPECT_TRUE(has(pkgKey(0, key::kPackageManifest)));
    if (c.sequential == 0) {
      // The handover began at the end of the chunk table and fetched every chunk of the
      // scenario: every locus is set and the to-do list is stored.
      EXPECT_GT(stored<unsigned long long>(pkgKey(0, key::kPackageInfoSum)), 0u);
      EXPECT_TRUE(has(key::kToDoList));
      const auto loci = stored<yra::YraByteVector>(key::kChunkLoci1);
      ASSERT_EQ(loci.size(), 4u);
      for (signed char l : loci) EXPECT_NE(l, 0);
    } else {
      // Sequential only: the install step derived the loci from the bitmap.
      const auto loci = stored<yra::YraByteVector>(key::kChunkLoci1);
      ASSERT_EQ(loci.size(), 4u);
      for (signed char l : loci) EXPECT_EQ(l, 3);
    }
    // A second run finds run state 3: only the install step, nothing fetched again.
    const uint64_t before = bytesSent(c.name);
    EXPECT_EQ(run<yra::YraActDlPkgGame>(), result::kActionEnded);
    EXPECT_EQ(bytesSent(c.name), before);
    EXPECT_EQ(stored<unsigned long long>(key::kTotalSize), package.size());
  }
}

// A piece missing on the server stops the transfer after the blocks before it; once the
// piece is there, the next run resumes from the bitmap: no finished block is fetched
// again.
TEST_F(PkgDownload, ResumesFromTheBitmapWithoutFetchingFinishedBlocks) {
  const std::string package = pkgwriter::buildPackage(gamePackage(20 * kBlock + 999));
  const std::string digest = hex(package.substr(0xFE0, 32));
  const uint64_t cut = 11 * kBlock + 300;
  const std::string manifest = serveSplit("resume", package, {cut}, digest);
  std::filesystem::remove(www_ + "/resume_1.pkg");
  registerDownload(tp::kSubGame, {manifest}, 1);
  EXPECT_LT(run<yra::YraActDlPkgGame>(), 0);
  EXPECT_EQ(stored<int32_t>(key::kRunState), tp::kRunDownloading);
  const auto partial = yra::inspectTrovexBitmapFile("/user/zovi/task/00000043/app.tbm");
  EXPECT_EQ(partial.set, cut / kBlock);
  const uint64_t first = bytesSent("resume_0");
  serve("resume_1.pkg", package.substr(cut));
  EXPECT_EQ(run<yra::YraActDlPkgGame>(), result::kActionEnded);
  expectArrived(0, kAppPkg, package);
  // The second run asked for the first piece again only from the block the bitmap left
  // open: what came of it is less than one block.
  EXPECT_LT(bytesSent("resume_0") - first, kBlock);
  EXPECT_EQ(stored<unsigned long long>(key::kTotalSize), package.size());
}

// The progressive-install handover fetches the chunks in the order of the stored to-do
// list (here set before the download, as a game-will-start notification leaves it),
// and a resumed handover keeps the stored list and loci.
TEST_F(PkgDownload, HandoverFetchesTheToDoListsChunks) {
  pkgwriter::Package p = gamePackage(8 * kBlock);
  p.table = pkgwriter::buildTable(blockTable(p.imageSize, 4, {0, 1, 2, 3}));
  const std::string package = pkgwriter::buildPackage(p);
  serve("todo.pkg", package);
  registerDownload(tp::kSubGame, {url("todo.pkg")}, 0);
  // Only chunks 2 and 3 are wanted: the loop fetches those and leaves the rest.
  yra::YraToDoList todo;
  todo.push_back(TejTrovexToDo{3, 3, 0});
  todo.push_back(TejTrovexToDo{2, 3, 0});
  ASSERT_EQ(yra::YraParamTransaction::set(kTask, key::kToDoList, todo), 0);
  // What a run prints, read once the capture has ended (a failure prints to it too).
  const auto printed = [this](int32_t* rc) {
    host::OutputCapture out(STDOUT_FILENO);
    *rc = run<yra::YraActDlPkgGame>();
    return out.contents();
  };
  int32_t rc = 0;
  std::string text = printed(&rc);
  EXPECT_EQ(rc, result::kActionEnded);
  EXPECT_NE(text.find("averageRate : "), std::string::npos) << text;
  // A handover run again finds the to-do list's chunks on disk: the chunk loop moves
  // nothing, and no rate is told.
  ASSERT_EQ(yra::YraParamTransaction::set(kTask, key::kRunState, 2), 0);
  text = printed(&rc);
  EXPECT_EQ(rc, result::kActionEnded);
  EXPECT_EQ(text.find("averageRate"), std::string::npos) << text;
  const auto loci = stored<yra::YraByteVector>(key::kChunkLoci1);
  ASSERT_EQ(loci.size(), 4u);
  EXPECT_EQ(loci[0], 0);
  EXPECT_EQ(loci[1], 0);
  EXPECT_NE(loci[2], 0);
  EXPECT_NE(loci[3], 0);
  const std::string got = root_->read(kAppPkg);
  ASSERT_EQ(got.size(), package.size());
  const uint64_t image = package.size() - p.imageSize;
  // Chunks 2 and 3 (the image's second half) are the source's; chunk 1 was never fetched.
  EXPECT_TRUE(got.substr(image + 4 * kBlock) == package.substr(image + 4 * kBlock));
  EXPECT_TRUE(got.substr(image + 2 * kBlock, 2 * kBlock) == std::string(2 * kBlock, '\0'));
}

// The handover takes the language mask the registration stored: a task without one
// ends the run with the store's answer and fetches no chunk.
TEST_F(PkgDownload, HandoverWithoutALanguageMaskEndsTheRun) {
  pkgwriter::Package p = gamePackage(8 * kBlock);
  p.table = pkgwriter::buildTable(blockTable(p.imageSize, 4, {0, 1, 2, 3}));
  const std::string package = pkgwriter::buildPackage(p);
  serve("nomask.pkg", package);
  registerDownload(tp::kSubGame, {url("nomask.pkg")}, 0, false);
  EXPECT_EQ(run<yra::YraActDlPkgGame>(), result::kParamKeyAbsent);
  EXPECT_TRUE(has(key::kToDoList));  // taken from the scenario before the mask is read
  EXPECT_FALSE(has(key::kChunkLoci1));
}

// The progressive-install task made from a finished download brings in what the
// download left out, on the chunk bitmap the download wrote: one layout of the bitmap
// (the whole package, in package blocks) for the download and the install. The package
// and its bitmap are moved to the title's folder as the install step moves them.
TEST_F(PkgDownload, ProgressiveInstallCompletesOnTheDownloadsBitmap) {
  const pkgwriter::Package p = gamePackage(8 * kBlock);
  const std::string package = pkgwriter::buildPackage(p);
  serve("rest.pkg", package);
  registerDownload(tp::kSubGame, {url("rest.pkg")}, 0);
  ASSERT_EQ(yra::YraParamTransaction::set(kTask, key::kUserId, 7), 0);
  yra::YraToDoList todo;
  todo.push_back(TejTrovexToDo{3, 3, 0});
  ASSERT_EQ(yra::YraParamTransaction::set(kTask, key::kToDoList, todo), 0);
  ASSERT_EQ(run<yra::YraActDlPkgGame>(), result::kActionEnded);
  ASSERT_FALSE(root_->read(kAppPkg) == package);  // chunks 0 to 2 were left out

  const std::string app = "/user/app/ABCD12345";
  std::filesystem::create_directories(root_->local(app));
  std::filesystem::rename(root_->local(kAppPkg), root_->local(app + "/app.pkg"));
  std::filesystem::copy_file(root_->local("/user/zovi/task/00000043/app.tbm"), root_->local(app + "/app.tbm"));
  ASSERT_EQ(yra::YraTaskManager::initialize(false), 0);
  struct Shutdown {
    ~Shutdown() { yra::YraTaskManager::shutdown(); }
  } shutdown;
  ASSERT_EQ(yra::YraTaskManager::getInstance()->createTrovexTask(kTask), 0);
  int32_t id = -1;
  ASSERT_EQ(yra::YraTaskManager::trovex_find_task("ABCD12345", id), 0);
  yra::YraActTrovex::setSourceReaderMaker(nullptr);
  yra::YraTaskEventBroadcaster broadcaster;
  yra::YraTaskTrovex task(id, broadcaster);
  ASSERT_EQ(task.recovery(), 0);
  EXPECT_EQ(task.getTrovexType(), yra::trovex_kind::kDownload);
  {
    yra::YraActTrovex act(task);
    EXPECT_EQ(act.execute(), result::kActionEnded);
  }
  EXPECT_TRUE(root_->read(app + "/app.pkg") == package);
  const auto bitmap = yra::inspectTrovexBitmapFile((app + "/app.tbm").c_str());
  EXPECT_EQ(bitmap.result, 0);
  EXPECT_EQ(bitmap.blocks, (package.size() + kBlock - 1) / kBlock);
  EXPECT_EQ(bitmap.set, bitmap.blocks);
}

// The kinds: an add-on stops at the installer's add-on check with its data on disk; a
// patch stops at the installed-title question; an automatic download settles its kind
// from the header, is built again and counts the package once; wrong types and a
// content id that differs are refused before any output file exists, and data that
// differs from the package digest is never installed.
TEST_F(PkgDownload, KindsSettleWhatAPackageMayBe) {
  pkgwriter::Package addon = gamePackage(3 * kBlock + 10);
  addon.contentType = 0x1B;
  addon.table.clear();
  const std::string addonPkg = pkgwriter::buildPackage(addon);
  serve("addon.pkg", addonPkg);

  registerDownload(tp::kSubGameAc, {url("addon.pkg")}, 1);
  EXPECT_EQ(run<yra::YraActDlPkgGameAc>(), result::kActionEnded);
  expectArrived(0, "/user/zovi/task/00000043/ac.pkg", addonPkg);
  EXPECT_EQ(stored<int32_t>(key::kRunState), tp::kRunInstalling);

  // Automatic: the first action stops at the header with the subtype settled and
  // nothing counted; the action of the settled kind downloads and counts it once.
  registerDownload(tp::kSubAuto, {url("addon.pkg")}, 1);
  EXPECT_EQ(run<yra::YraActDlPkgAuto>(), result::kActionRebuild);
  EXPECT_EQ(stored<int32_t>(key::kSubType), tp::kSubGameAc);
  EXPECT_FALSE(has(key::kTotalSize));
  EXPECT_EQ(stored<int32_t>(key::kRunState), tp::kRunDownloading);
  EXPECT_EQ(run<yra::YraActDlPkgGameAc>(), result::kActionEnded);
  EXPECT_EQ(stored<unsigned long long>(key::kTotalSize), addonPkg.size());
  expectArrived(0, "/user/zovi/task/00000043/ac.pkg", addonPkg);

  // A game action refuses the add-on; an add-on whose content id differs in one
  // character is refused before its output file exists.
  registerDownload(tp::kSubGame, {url("addon.pkg")}, 1);
  EXPECT_EQ(run<yra::YraActDlPkgGame>(), result::kNotSupported);
  EXPECT_FALSE(std::filesystem::exists(root_->local(kAppPkg)));
  pkgwriter::Package other = addon;
  other.contentId = "UP0001-ABCD12345_00-0123456789ABCDEE";
  serve("other.pkg", pkgwriter::buildPackage(other));
  registerDownload(tp::kSubGameAc, {url("other.pkg")}, 1);
  EXPECT_EQ(run<yra::YraActDlPkgGameAc>(), result::kContentIdMismatch);
  EXPECT_FALSE(std::filesystem::exists(root_->local("/user/zovi/task/00000043/ac.pkg")));

  // A patch downloads and stops at the installed-title question (not available here).
  pkgwriter::Package patch = gamePackage(2 * kBlock);
  patch.kind2 = true;
  const std::string patchPkg = pkgwriter::buildPackage(patch);
  serve("patch.pkg", patchPkg);
  registerDownload(tp::kSubGamePatch, {url("patch.pkg")}, 1);
  EXPECT_EQ(run<yra::YraActDlPkgGamePatch>(), result::kNotSupported);
  expectArrived(0, "/user/zovi/task/00000043/patch.pkg", patchPkg);
  EXPECT_EQ(stored<int32_t>(key::kRunState), tp::kRunInstalling);

  // Data that differs from the header's package digest is refused, never installed.
  std::string bad = pkgwriter::buildPackage(gamePackage(2 * kBlock));
  bad[bad.size() - 5] ^= 1;
  serve("bad.pkg", bad);
  registerDownload(tp::kSubGame, {url("bad.pkg")}, 1);
  EXPECT_EQ(run<yra::YraActDlPkgGame>(), result::kPieceDigestMismatch);
  EXPECT_EQ(stored<int32_t>(key::kRunState), tp::kRunDownloading);

  // A manifest whose pieces do not add up to the header's package size is refused.
  serve("short.json", "{\"numberOfSplitFiles\":1,\"pieces\":[{\"url\":\"" + url("addon.pkg") +
                          "\",\"fileOffset\":0,\"fileSize\":" + std::to_string(addonPkg.size() - 1) + "}]}");
  registerDownload(tp::kSubGameAc, {url("short.json")}, 1);
  EXPECT_EQ(run<yra::YraActDlPkgGameAc>(), result::kPkgSizeMismatch);
}

// A patch of several packages whose installer succeeds: every package is downloaded and
// installed in turn, the index advances, and the total counts each package once.
class InstallingPatch : public yra::YraActDlPkgGamePatch {
 public:
  using YraActDlPkgGamePatch::YraActDlPkgGamePatch;
  int32_t canInstall(const yrastring&, const yrastring&) const override { return 1; }
  int32_t preInstall(const yrastring&, const yrastring&) override { return 0; }
  int32_t install(const yrastring&, const yrastring& outputPath) override {
    installed.push_back(std::string(outputPath.c_str()));
    return 0;
  }
  int32_t getOutputPath(yrastring& out) const override {
    uint32_t index = 0;
    int32_t i = 0;
    if (yra::YraParamExtraction::get(kTask, key::kPackageIndex, i) >= 0) index = static_cast<uint32_t>(i);
    out = ("/user/zovi/task/00000043/patch" + std::to_string(index) + ".pkg").c_str();
    return 0;
  }
  static std::vector<std::string> installed;
};
std::vector<std::string> InstallingPatch::installed;

TEST_F(PkgDownload, EveryPackageOfAPatchIsInstalled) {
  pkgwriter::Package patch = gamePackage(2 * kBlock + 5);
  patch.kind2 = true;
  const std::string first = pkgwriter::buildPackage(patch);
  patch.imageSize = 3 * kBlock;
  const std::string second = pkgwriter::buildPackage(patch);
  serve("p0.pkg", first);
  serve("p1.pkg", second);
  registerDownload(tp::kSubGamePatch, {url("p0.pkg"), url("p1.pkg")}, 1);
  InstallingPatch::installed.clear();
  EXPECT_EQ(run<InstallingPatch>(), 0);
  ASSERT_EQ(InstallingPatch::installed.size(), 2u);
  EXPECT_EQ(stored<int32_t>(key::kPackageIndex), 1);
  EXPECT_EQ(stored<int32_t>(key::kRunState), tp::kRunDone);
  EXPECT_TRUE(root_->read("/user/zovi/task/00000043/patch0.pkg") == first);
  EXPECT_TRUE(root_->read("/user/zovi/task/00000043/patch1.pkg") == second);
  EXPECT_EQ(stored<unsigned long long>(key::kTotalSize), first.size() + second.size());
  EXPECT_EQ(stored<unsigned long long>(key::kTransferred), first.size() + second.size());
  // Nothing more to do on another run.
  InstallingPatch::installed.clear();
  EXPECT_EQ(run<InstallingPatch>(), 0);
  EXPECT_TRUE(InstallingPatch::installed.empty());
}

// The installer answering through its service: a patch for a pre-installed game is
// staged in the title's patch folder under the launch lock and applied; a failed apply
// moves the staged package back where the next attempt finds it.
namespace installer {
std::vector<std::string> calls;
int32_t prohibitResult = 0;
int32_t applyResult = 0;
int32_t prohibit(const yrastring& title) {
  calls.push_back(std::string("prohibit ") + title.c_str());
  return prohibitResult;
}
int32_t allow(const yrastring& title) {
  calls.push_back(std::string("allow ") + title.c_str());
  return 0;
}
int32_t apply(const yrastring& title) {
  calls.push_back(std::string("apply ") + title.c_str());
  return applyResult;
}
// The installer answering the patch calls through the functions above.
const yra::YraPkgInstaller::Service& service() {
  static const yra::YraPkgInstaller::Service s = [] {
    yra::YraPkgInstaller::Service x;
    x.applyPatch = &apply;
    x.prohibitLaunchOfApplication = &prohibit;
    x.allowLaunchOfApplication = &allow;
    return x;
  }();
  return s;
}
std::string joined() {
  std::string out;
  for (const std::string& c : calls) out += (out.empty() ? "" : "|") + c;
  return out;
}
}  // namespace installer

TEST(PatchInstall, StagedAppliedAndMovedBackOnAFailedApply) {
  zovi_test::startEngine();
  zovi_test::Root root;
  zovi_test::registerTask(kTask, tp::kDownload, tp::kSubGamePatch);
  yra::YraTaskEventBroadcaster broadcaster;
  yra::YraTaskDownload task(kTask, broadcaster);
  ASSERT_EQ(task.recovery(), 0);
  yra::YraActDlPkgGamePatch act(task);
  const std::string title = "ABCD12345";
  const std::string output = "/user/zovi/task/00000043/patch.pkg";
  const std::string staged = "/user/patch/" + title + "/patch.pkg.new";
  root.write("/preinst2/app/" + title + "/app.pkg", "game");
  const int32_t refused = result::code(0x80990101);
  const std::string both = "prohibit " + title + "|apply " + title + "|allow " + title;
  const struct Row {
    const char* name;
    bool output;
    bool staged;
    int32_t prohibit;
    int32_t apply;
    int32_t rc;
    bool outputAfter;
    bool stagedAfter;
    std::string calls;
  } rows[] = {
      {"applied", true, false, 0, 0, 0, false, true, both},
      {"apply refused: moved back", true, false, 0, refused, refused, true, false, both},
      {"staged by an earlier attempt", false, true, 0, 0, 0, false, true, both},
      {"earlier staging moved back", false, true, 0, refused, refused, true, false, both},
      {"nothing to apply", false, false, 0, 0, result::code(0x8099005f), false, false,
       "prohibit " + title + "|allow " + title},
      {"launch not prohibited", true, false, refused, 0, refused, true, false, "prohibit " + title},
  };
  yra::YraPkgInstaller::setService(&installer::service());
  for (const Row& row : rows) {
    std::filesystem::remove_all(root.local("/user/patch"));
    std::filesystem::remove(root.local(output));
    if (row.output) root.write(output, "patch bytes");
    if (row.staged) root.write(staged, "patch bytes");
    installer::calls.clear();
    installer::prohibitResult = row.prohibit;
    installer::applyResult = row.apply;
    EXPECT_EQ(act.install(yrastring(title.c_str()), yrastring(output.c_str())), row.rc) << row.name;
    EXPECT_EQ(installer::joined(), row.calls) << row.name;
    EXPECT_EQ(std::filesystem::exists(root.local(output)), row.outputAfter) << row.name;
    EXPECT_EQ(std::filesystem::exists(root.local(staged)), row.stagedAfter) << row.name;
    if (row.outputAfter) {
      EXPECT_EQ(root.read(output), "patch bytes") << row.name;
    }
    if (row.stagedAfter) {
      EXPECT_EQ(root.read(staged), "patch bytes") << row.name;
    }
  }
  // Without a service the installer is not available and nothing moves.
  yra::YraPkgInstaller::setService(nullptr);
  root.write(output, "patch bytes");
  EXPECT_EQ(act.install(yrastring(title.c_str()), yrastring(output.c_str())), result::kNotSupported);
  EXPECT_TRUE(std::filesystem::exists(root.local(output)));
}

// A patch for a game that is being downloaded progressively: the game's download task
// is held, the patch and its chunk bitmap are staged, key 412 of the download task marks
// the patch pre-install, and a failed apply clears the mark and moves the patch back.
TEST(PatchInstall, ProgressiveGameMarksTheDownloadTask) {
  constexpr const char* kContent = "AA0000-HOGE90000_00-TROVEXDUMMY00000";
  const std::string title = "HOGE90000";
  zovi_test::startEngine();
  zovi_test::Root root;
  zovi_test::IdleCopier copier;
  yra::YraBdScheduler::setCopier(&copier);
  ASSERT_EQ(yra::YraAppUT::Initialize(), 0);
  ASSERT_EQ(yra::YraBdCopy::Initialize(), 0);
  ASSERT_EQ(yra::YraTaskManager::initialize(false), 0);
  host::dio::setFreeSpace(2000000000ull);
  pkgwriter::Package game;
  game.contentId = kContent;
  game.table = pkgwriter::buildTable(pkgwriter::evenTable(game.imageSize, 4, 1));
  std::string disc = pkgwriter::buildPackage(game);
  pkgwriter::putBe(disc, 0x410, 0, 8);  // the disc's image starts at the package's start
  pkgwriter::putBe(disc, 0x420, 0, 8);
  root.write("/mnt/disc/app/" + title + "/app.pkg", disc);
  const TejZoviDownloadParam d{1, 0, kContent, nullptr, nullptr, nullptr, nullptr, 0, nullptr};
  int32_t trovex = -1;
  ASSERT_EQ(yra::YraTaskManager::register_copy_pkg_from_disc(d, trovex), 0);
  ASSERT_EQ(yra::YraTaskManager::stop_task(trovex), 0);
  // The patch information ties the patch to the game: the game's first digest is the
  // patch's second.
  auto patchInfo = [](bool patch) {
    std::string p(0x160, '\0');
    p[0] = static_cast<char>(0xD2);
    p[1] = 0x56;
    p[2] = 1;
    p[0x1F] = 0x02;
    if (patch) p[0x1E] = 0x04;
    std::fill(p.begin() + (patch ? 0x140 : 0x20), p.begin() + (patch ? 0x160 : 0x40), 'D');
    return p;
  };
  pkgwriter::Package installed = game;
  installed.patchInfo = patchInfo(false);
  root.write("/user/app/" + title + "/app.pkg", pkgwriter::buildPackage(installed));
  pkgwriter::Package patch = game;
  patch.kind2 = true;
  patch.patchInfo = patchInfo(true);
  const std::string patchBytes = pkgwriter::buildPackage(patch);

  zovi_test::registerTask(kTask, tp::kDownload, tp::kSubGamePatch);
  yra::YraTaskEventBroadcaster broadcaster;
  yra::YraTaskDownload task(kTask, broadcaster);
  ASSERT_EQ(task.recovery(), 0);
  yra::YraActDlPkgGamePatch act(task);
  yra::YraPkgInstaller::setService(&installer::service());
  const std::string output = "/user/zovi/task/00000043/patch.pkg";
  const std::string staged = "/user/patch/" + title + "/patch.pkg.new";
  const int32_t refused = result::code(0x80990101);
  for (int32_t apply : {refused, 0}) {
    root.write(output, patchBytes);
    root.write("/user/zovi/task/00000043/patch.tbm", "bitmap");
    installer::calls.clear();
    installer::prohibitResult = 0;
    installer::applyResult = apply;
    EXPECT_EQ(act.install(yrastring(title.c_str()), yrastring(output.c_str())), apply);
    EXPECT_EQ(installer::joined(), "prohibit " + title + "|apply " + title + "|allow " + title);
    EXPECT_EQ(root.read("/user/patch/" + title + "/patch.tbm.new"), "bitmap");
    int32_t mark = -1;
    ASSERT_GE(yra::YraParamExtraction::get(trovex, key::kPatchPreinstall, mark), 0);
    EXPECT_EQ(mark, apply == 0 ? 1 : 0) << apply;
    EXPECT_EQ(std::filesystem::exists(root.local(output)), apply != 0) << apply;
    EXPECT_EQ(std::filesystem::exists(root.local(staged)), apply == 0) << apply;
  }
  yra::YraPkgInstaller::setService(nullptr);
  yra::YraTaskManager::shutdown();
  yra::YraBdCopy::Terminate();
  yra::YraAppUT::Terminate();
  yra::YraBdScheduler::setCopier(nullptr);
  host::dio::clearFreeSpace();
}

// Title ids that are not title ids never name a folder.
TEST(PkgDownloadPaths, TitleIdsAreCheckedBeforeTheyNameFolders) {
  zovi_test::startEngine();
  struct Row {
    const char* contentId;
    int32_t rc;
    const char* title;
  };
  const Row rows[] = {
      {"UP0001-ABCD12345_00-0123456789ABCDEF", 0, "ABCD12345"},
      {"UP0001-ABCD1234/_00-0123456789ABCDEF", result::kInvalidArgument, ""},
  };
  for (const Row& r : rows) {
    yra::YraTaskContentId id;
    if (id.Assign(yrastring(r.contentId)) < 0) continue;  // refused by the content id's own rules
    yrastring title;
    EXPECT_EQ(yra::YraActDlPkg::titleIdOf(id, title), r.rc) << r.contentId;
    EXPECT_EQ(title, yrastring(r.title));
  }
  zovi_test::Root root;
  bool pre = true;
  EXPECT_LT(yra::YraAppUT::IsApplicationPreInstalled(yrastring("../../x"), pre), 0);
  EXPECT_FALSE(pre);
}

// ---- the third road: registered through the engine, run by its workers ----

void stopEngine() {
  yra::YraHistoryManager::term();
  yra::YraTaskManager::shutdown();
  yra::YraBdCopy::Terminate();
  yra::YraAppUT::Terminate();
  yra::YraJobManager::term();
}

int32_t storedState(int32_t taskId) {
  int32_t v = -1;
  return yra::YraParamExtraction::get(taskId, key::kState, v) >= 0 ? v : -1;
}

// This process has no registry, so registration stores no system language's bit (key
// 403 holds 0, a mask the handover refuses): the mask of every language instead.
void storeLanguageMask(int32_t taskId) {
  ASSERT_EQ(yra::YraParamTransaction::set(taskId, key::kLanguageMask, ~0ull), 0);
}

// Starts the engine with the transfer actions (or those of maker) and its workers on the
// current host root.
void startEngineWithActions(yra::YraActMaker maker = nullptr) {
  yra::installTransferActions();
  if (maker != nullptr) yra::setActMaker(maker);
  const TejZoviInitParam param{0, 0};
  ASSERT_EQ(tejZoviInit(&param), 0);
  ASSERT_EQ(yra::YraTaskManager::startup(), 0);
}

// Registers a game download of the manifest on a fresh task folder through an engine
// whose workers do not run (not started, no actions); then, with that engine still up, calls
// then with the task's id. The id, or -1.
int32_t registerStopped(const zovi_test::Root& root, const std::string& manifest, uint32_t option,
                        const std::function<void(int32_t)>& then = {}) {
  yra::YraJobManager::term();
  std::filesystem::remove_all(root.local("/user/zovi/task"));
  std::filesystem::create_directories(root.local("/user/zovi/task"));
  yra::setActMaker(nullptr);
  const TejZoviInitParam param{0, 0};
  int32_t id = -1;
  EXPECT_EQ(tejZoviInit(&param), 0);
  const TejZoviDownloadParam reg{1, 0, kContentId, manifest.c_str(), "Game", "/icon.png", nullptr, option, nullptr};
  EXPECT_EQ(yra::YraTaskManager::register_download_pkg(reg, id), 0);
  if (id >= 0 && (option & yra::register_option::kScenarioId) != 0) storeLanguageMask(id);
  if (id >= 0 && then) then(id);
  stopEngine();
  return id;
}

// A game registered through the engine's registration arrives byte for byte: the
// automatic download settles the kind from the header, the game action fetches the
// split package over HTTPS, and with the installer unavailable the task stops without
// error in run state 3.
TEST_F(PkgDownloadNs, ThirdRoadRegisteredGameArrivesByteForByte) {
  yra::YraJobManager::term();
  std::filesystem::remove_all(root_->local("/user/zovi/task"));
  std::filesystem::create_directories(root_->local("/user/zovi/task"));
  const std::string package = pkgwriter::buildPackage(gamePackage(3 * 1048576 + 4321));
  const std::string manifest = serveSplit("road", package, {1048576 + 17, 2 * 1048576}, hex(package.substr(0xFE0, 32)));
  startEngineWithActions();
  const TejZoviDownloadParam param{1, 0, kContentId, manifest.c_str(), "Game", "/icon.png", nullptr, 0, nullptr};
  int32_t id = -1;
  ASSERT_EQ(yra::YraTaskManager::register_download_pkg(param, id), 0);
  // The task runs on the engine's workers: stopped once the action has ended.
  for (int i = 0; i < 120000 && storedState(id) != tp::kStopped; ++i) yra::YraUT::sleep(1);
  stopEngine();
  yra::setActMaker(nullptr);
  ASSERT_EQ(storedState(id), tp::kStopped);
  int32_t v = -1;
  ASSERT_EQ(yra::YraParamExtraction::get(id, key::kResult, v), 0);
  EXPECT_EQ(v, 0);
  ASSERT_EQ(yra::YraParamExtraction::get(id, key::kRunState, v), 0);
  EXPECT_EQ(v, tp::kRunInstalling);
  ASSERT_EQ(yra::YraParamExtraction::get(id, key::kSubType, v), 0);
  EXPECT_EQ(v, tp::kSubGame);
  const std::string path = zovi_test::taskFolder(id) + "/app.pkg";
  const std::string got = root_->read(path);
  EXPECT_EQ(pkgwriter::sha256(got), pkgwriter::sha256(package));
  unsigned long long n = 0;
  ASSERT_EQ(yra::YraParamExtraction::get(id, key::kTotalSize, n), 0);
  EXPECT_EQ(n, package.size());
  ASSERT_EQ(yra::YraParamExtraction::get(id, pkgKey(0, key::kPackageTransferred), n), 0);
  EXPECT_EQ(n, package.size());
  // Each piece was fetched once, besides the header probes of the automatic and the
  // game action: each asks for the first piece from its start and reads 64 KiB, nginx
  // sending on what the connection takes until it is closed.
  EXPECT_LE(bytesSent("road_"), package.size() + 2 * (1048576 + 17));
}

// A game-will-start notification while a download of the title with the scenario option
// is registered: the notification adds the title to the running applications and goes
// to the title's progressive-install tasks only (a download task is not told). The
// download's handover then makes its to-do list from the scenario's initial chunks,
// stores it, and fetches those chunks first, in the list's order; the others wait.
TEST_F(PkgDownloadNs, ThirdRoadGameWillStartHandoverFetchesTheToDoListFirst) {
  constexpr uint32_t kChunks = 6;
  // Chunks larger than what the sockets of a range request hold: a piece the split
  // reader opens ahead and then leaves never reaches nginx's log as complete.
  constexpr uint64_t kChunk = 16 * kBlock;
  const std::vector<uint16_t> order{4, 1, 5, 0, 2, 3};
  pkgwriter::Package p = gamePackage(kChunks * kChunk);
  p.table = pkgwriter::buildTable(blockTable(p.imageSize, kChunks, order, 3));
  const std::string package = pkgwriter::buildPackage(p);
  const uint64_t image = package.size() - p.imageSize;
  // One piece for the header and one for each chunk: piece i + 1 holds chunk i.
  std::vector<uint64_t> cuts;
  for (uint32_t i = 0; i < kChunks; ++i) cuts.push_back(image + i * kChunk);
  const std::string manifest = serveSplit("gws", package, cuts, hex(package.substr(0xFE0, 32)));
  const int32_t id = registerStopped(*root_, manifest, yra::register_option::kScenarioId, [](int32_t) {
    ASSERT_EQ(tejZoviNotifyGameWillStart("ABCD12345", static_cast<TejZoviGameBootType>(2)), 0);
    bool running = false;
    EXPECT_EQ(yra::YraAppUT::IsApplicationRunning(yrastring("ABCD12345"), running), 0);
    EXPECT_TRUE(running);
  });
  ASSERT_GE(id, 0);
  startEngineWithActions();
  for (int i = 0; i < 120000 && storedState(id) != tp::kStopped; ++i) yra::YraUT::sleep(1);
  stopEngine();
  yra::setActMaker(nullptr);
  ASSERT_EQ(storedState(id), tp::kStopped);
  yra::YraToDoList todo;
  ASSERT_EQ(yra::YraParamExtraction::get(id, key::kToDoList, todo), 0);
  ASSERT_EQ(todo.size(), 3u);
  EXPECT_EQ(todo[0].chunkId, 4);
  EXPECT_EQ(todo[1].chunkId, 1);
  EXPECT_EQ(todo[2].chunkId, 5);
  yra::YraByteVector loci;
  ASSERT_EQ(yra::YraParamExtraction::get(id, key::kChunkLoci1, loci), 0);
  ASSERT_EQ(loci.size(), kChunks);
  for (uint32_t c = 0; c < kChunks; ++c) EXPECT_EQ(loci[c] != 0, c == 4 || c == 1 || c == 5) << "chunk " << c;
  // nginx logs a request when its response is complete: the chunks' pieces sent whole
  // in the to-do list's order, the other chunks never sent whole.
  std::ifstream in(log_);
  std::vector<int> asked;
  for (std::string line; std::getline(in, line);) {
    const size_t at = line.find("GET /gws_");
    if (at == std::string::npos) continue;
    const int piece = std::atoi(line.c_str() + at + 9);
    std::istringstream rest(line.substr(line.find("\" ", at) + 2));
    int status = 0;
    uint64_t bytes = 0;
    rest >> status >> bytes;
    if (piece != 0 && bytes == kChunk) asked.push_back(piece - 1);
  }
  EXPECT_EQ(asked, (std::vector<int>{4, 1, 5}));
  const std::string path = zovi_test::taskFolder(id) + "/app.pkg";
  const std::string got = root_->read(path);
  ASSERT_EQ(got.size(), package.size());
  for (uint32_t c : {4u, 1u, 5u}) {
    EXPECT_TRUE(got.compare(image + c * kChunk, kChunk, package, image + c * kChunk, kChunk) == 0)
        << "chunk " << c;
  }
}

// The last engine run of a kill test (pid, spawned without a kill point): it ends by
// itself, the task stopped without error in run state 3 and the package equal to the
// source.
void expectLastRunCompletes(pid_t pid, int32_t id, const zovi_test::Root& root, const std::string& package) {
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  ASSERT_EQ(storedState(id), tp::kStopped);
  int32_t v = -1;
  ASSERT_EQ(yra::YraParamExtraction::get(id, key::kRunState, v), 0);
  EXPECT_EQ(v, tp::kRunInstalling);
  ASSERT_EQ(yra::YraParamExtraction::get(id, key::kResult, v), 0);
  EXPECT_EQ(v, 0);
  const std::string path = zovi_test::taskFolder(id) + "/app.pkg";
  EXPECT_TRUE(pkgwriter::sha256(root.read(path)) == pkgwriter::sha256(package));
}

// The child side of the kill test: the engine with the transfer actions on the host root
// the parent names, running until it is killed or its task has stopped.
constexpr const char* kChildRoot = "OXA_ZOVI_PKG_CHILD_ROOT";

// A child's start: the engine's HTTP and JSON on the host root the parent names. False,
// with nothing started, in a process not started as a child.
bool startChild() {
  const char* root = std::getenv(kChildRoot);
  if (root == nullptr) return false;
  zovi_test::startEngineHttp();
  EXPECT_TRUE(zovi_test::startJson());
  signal(SIGPIPE, SIG_IGN);
  host::setRoot(root);
  return true;
}

// With OXA_ZOVI_PKG_CHILD_KILL_PAST=n the game download kills itself (SIGKILL) as soon as
// it has stored a resume point beyond n bytes, before it reads on: the kill falls right
// after that store and the bitmap commit before it, however loaded the machine is.
constexpr const char* kChildKillPast = "OXA_ZOVI_PKG_CHILD_KILL_PAST";
uint64_t gKillPast = 0;

class KilledOnceStored : public yra::YraActDlPkgGame {
 public:
  using YraActDlPkgGame::YraActDlPkgGame;
  void TransferProgressed(const yra::YraTaskProgressEx& p) override {
    unsigned long long stored = 0;
    if (p.itemTransferred > gKillPast &&
        yra::YraParamExtraction::get(task().getTaskId(), pkgKey(static_cast<uint32_t>(p.index), key::kPackageTransferred),
                                     stored) == 0 &&
        stored > gKillPast) {
      ::kill(::getpid(), SIGKILL);
      for (;;) ::pause();
    }
    YraActDlPkgGame::TransferProgressed(p);
  }
};

yra::YraAct* makeKilledOnceStored(yra::YraTask& task, yra::YraActKind kind) {
  if (kind == yra::YraActKind::kDlPkgGame) return new KilledOnceStored(task);
  return yra::makeTransferAct(task, kind);
}

TEST(PkgDownloadChild, EngineRun) {
  if (!startChild()) GTEST_SKIP() << "run by the kill tests of PkgDownloadNs";
  // A kill point the parent chose: the process kills itself before that mutating file
  // call of the engine (package blocks, bitmap and store commits), counted from here.
  if (const char* at = std::getenv("OXA_ZOVI_PKG_CHILD_KILL_AT")) {
    host::dio::armCrash(std::strtoull(at, nullptr, 10), host::dio::CrashMode::kKill);
  }
  const char* past = std::getenv(kChildKillPast);
  if (past != nullptr) gKillPast = std::strtoull(past, nullptr, 10);
  startEngineWithActions(past != nullptr ? &makeKilledOnceStored : nullptr);
  const int32_t id = std::atoi(std::getenv("OXA_ZOVI_PKG_CHILD_TASK"));
  for (int i = 0; i < 600000 && storedState(id) != tp::kStopped; ++i) yra::YraUT::sleep(1);
  stopEngine();
}

// The process running the engine kills itself each time the download has stored a new
// resume point; every new engine restores the task and resumes from the bitmap. The
// file ends equal to the source, and the bytes fetched in all stay below the package
// plus what was in flight at each kill.
TEST_F(PkgDownloadNs, ThirdRoadKilledEngineResumesFromTheBitmap) {
  // Resume points are stored every 32 MiB: three of them before the end.
  const std::string package = pkgwriter::buildPackage(gamePackage(100 * 1048576 + 999));
  const std::string manifest = serveSplit("killed", package, {40 * 1048576 + 3}, hex(package.substr(0xFE0, 32)));
  const int32_t id = registerStopped(*root_, manifest, 0);
  ASSERT_GE(id, 0);
  const auto spawn = [&](const std::vector<std::string>& extra) {
    std::vector<std::string> env{std::string(kChildRoot) + "=" + root_->path(), "OXA_ZOVI_PKG_CHILD_TASK=" + std::to_string(id)};
    env.insert(env.end(), extra.begin(), extra.end());
    return zovi_test::spawnSelf("PkgDownloadChild.EngineRun", env);
  };
  // The resume point the running engine stored; the store may be mid-commit, so a
  // failed read is no news.
  const auto stored = [&]() -> uint64_t {
    unsigned long long v = 0;
    return yra::YraParamExtraction::get(id, pkgKey(0, key::kPackageTransferred), v) == 0 ? v : 0;
  };
  constexpr int kKills = 3;
  for (int kill = 0; kill < kKills; ++kill) {
    // A new resume point is the controlled moment: the bitmap was committed with it. The
    // run stores one before the end only while more than a store interval is left.
    const uint64_t before = stored();
    ASSERT_LT(before + yra::YraTaskProgressUpdater::kThreshold, package.size()) << "kill " << kill;
    const pid_t pid = spawn({std::string(kChildKillPast) + "=" + std::to_string(before)});
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "the engine ended before its kill " << kill << " past " << before << ": status " << status;
    const uint64_t at = stored();
    EXPECT_GT(at, before);
    EXPECT_LT(at, package.size());
    const auto bitmap = yra::inspectTrovexBitmapFile((zovi_test::taskFolder(id) + "/app.tbm").c_str());
    EXPECT_GE(bitmap.set * kBlock, at) << "kill " << kill;
  }
  expectLastRunCompletes(spawn({}), id, *root_, package);
  // What each kill threw away: the blocks after the last commit and what the sockets
  // held; well under a commit interval each.
  const uint64_t fetched = bytesSent("killed_");
  EXPECT_LE(fetched, package.size() + kKills * (32ull << 20));
  std::printf("fetched %llu bytes for a package of %llu over %d kills\n", static_cast<unsigned long long>(fetched),
              static_cast<unsigned long long>(package.size()), kKills);
}

// The blocks a download bitmap file marks, read from its valid copy (the file, or its
// second copy when the file itself is torn) without writing anything back.
std::vector<bool> markedBlocks(const zovi_test::Root& root, const std::string& path) {
  const auto state = yra::inspectTrovexBitmapFile(path.c_str());
  if (state.result != 0) return {};
  std::string file = path;
  if (state.mainResult != 0) {
    yrastring backup;
    if (yra::YraTaskPathUtil::GetBackupPath(yrastring(path.c_str()), backup) != 0) return {};
    file = backup.c_str();
  }
  const std::string image = root.read(file);
  const auto get32 = [&](size_t at) {
    uint32_t v = 0;
    for (size_t i = 4; i-- > 0;) v = v << 8 | static_cast<unsigned char>(image[at + i]);  // little-endian
    return v;
  };
  if (image.size() < 0xB0) return {};
  const uint32_t header = get32(0xA8);
  std::vector<bool> bits(state.blocks);
  for (uint64_t b = 0; b < state.blocks && header + b / 8 < image.size(); ++b) {
    bits[b] = (static_cast<unsigned char>(image[header + b / 8]) & (0x80u >> (b % 8))) != 0;
  }
  return bits;
}

// Kill soak of the road with progressive install: the process running the registered
// download kills itself (SIGKILL) at a mutating file call the test draws from a seeded
// generator (OXA_ZOVI_PKG_SOAK_SEED sets the seed), at least 32 times. The draw never
// passes the blocks still to fetch, each of which costs a write, so every run is killed
// before the download can end, on a fast machine as on a slow one. After each kill
// every block the bitmap marks holds the source's bytes and no mark was lost; the last
// run completes the package, equal to the source. Until a run has checked the header,
// the bitmap may be there (or only its second copy, its creation cut) marking nothing,
// beside a package file that is being made afresh, of any length.
TEST_F(PkgDownloadNs, ThirdRoadKillSoakResumesFromTheBitmap) {
  // 32 chunks of 256 KiB: the chunk loop commits the bitmap after each chunk.
  constexpr uint64_t kChunk = 4 * kBlock;
  constexpr uint32_t kChunks = 32;
  pkgwriter::Package p = gamePackage(kChunks * kChunk);
  std::vector<uint16_t> order(kChunks);
  for (uint32_t i = 0; i < kChunks; ++i) order[i] = static_cast<uint16_t>(i);
  p.table = pkgwriter::buildTable(blockTable(p.imageSize, kChunks, order));
  const std::string package = pkgwriter::buildPackage(p);
  const uint64_t head = package.size() - p.imageSize;  // header and chunk table, whole blocks
  const std::string manifest =
      serveSplit("soak", package, {package.size() / 3 + 5, 2 * package.size() / 3}, hex(package.substr(0xFE0, 32)));
  // The scenario option: the chunk loop takes over after the chunk table.
  const int32_t id = registerStopped(*root_, manifest, yra::register_option::kScenarioId);
  ASSERT_GE(id, 0);
  // A fixed draw unless one is asked for. This one (with the engine's calls as they were
  // when it was chosen) cuts the first run in the bitmap's creation and the next between
  // the emptying of the package file and the setting of its length.
  uint64_t seed = 1655881175;
  if (const char* s = std::getenv("OXA_ZOVI_PKG_SOAK_SEED")) seed = std::strtoull(s, nullptr, 10);
  std::printf("kill soak seed %llu (OXA_ZOVI_PKG_SOAK_SEED)\n", static_cast<unsigned long long>(seed));
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 draw(seed);
  const std::string tbm = zovi_test::taskFolder(id) + "/app.tbm";
  const std::string pkg = zovi_test::taskFolder(id) + "/app.pkg";
  const uint64_t blocks = (package.size() + kBlock - 1) / kBlock;
  const auto spawn = [&](const std::vector<std::string>& extra) {
    std::vector<std::string> env{std::string(kChildRoot) + "=" + root_->path(),
                                 "OXA_ZOVI_PKG_CHILD_TASK=" + std::to_string(id)};
    env.insert(env.end(), extra.begin(), extra.end());
    return zovi_test::spawnSelf("PkgDownloadChild.EngineRun", env);
  };
  constexpr int kKills = 32;
  std::vector<bool> before;
  uint64_t killedAtBlocks = 0;  // blocks marked when killed, summed
  uint64_t probeRuns = 1;       // runs that began before the header was checked (and the last)
  for (int kill = 0; kill < kKills; ++kill) {
    SCOPED_TRACE("kill " + std::to_string(kill));
    uint64_t marked = 0;
    for (bool b : before) marked += b ? 1 : 0;
    const uint64_t left = blocks - marked;
    const uint64_t at = std::uniform_int_distribution<uint64_t>(1, left == 0 ? 1 : left)(draw);
    if (before.empty()) ++probeRuns;
    const pid_t pid = spawn({"OXA_ZOVI_PKG_CHILD_KILL_AT=" + std::to_string(at)});
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "the engine ended before its kill at mutating call " << at << ": status " << status;
    // The bitmap never lies and never forgets: every marked block holds the source's
    // bytes, and every block marked before this run still is.
    const std::vector<bool> now = markedBlocks(*root_, tbm);
    if (now.empty()) {
      ASSERT_TRUE(before.empty()) << "the bitmap was lost";
      continue;  // killed before the header was checked: no bitmap yet
    }
    ASSERT_EQ(now.size(), blocks);
    const std::string got = root_->read(pkg);
    for (uint64_t b = 0; b < blocks; ++b) {
      if (b < before.size()) {
        ASSERT_FALSE(before[b] && !now[b]) << "block " << b << " lost its mark";
      }
      if (now[b]) {
        const uint64_t end = std::min<uint64_t>((b + 1) * kBlock, package.size());
        ASSERT_GE(got.size(), end) << "block " << b << " marked beyond the file's end";
        ASSERT_TRUE(got.compare(b * kBlock, kBlock, package, b * kBlock, kBlock) == 0) << "block " << b;
      }
    }
    before = now;
    for (bool b : now) killedAtBlocks += b ? 1 : 0;
  }
  expectLastRunCompletes(spawn({}), id, *root_, package);
  EXPECT_EQ(yra::inspectTrovexBitmapFile(tbm.c_str()).set, blocks);
  // What a run fetches and throws away when it is killed (nginx counts what it wrote
  // into a connection, whether the engine read it or not):
  //  - the chunk it was moving: the bitmap is committed after each chunk, so up to one
  //    chunk was written but not marked, and one more block may have been read;
  //  - the header and chunk table: the road with progressive install copies them again
  //    from its stored count before it hands over (marked blocks are read, not written);
  //  - what nginx had pushed into the sockets of the range requests the run left
  //    unfinished: the one it was killed in and the one the chunk loop leaves when it
  //    seeks past the blocks already marked (each range request is open-ended, so nginx
  //    sends on until the sockets are full), plus two header probes in each run that
  //    began before the header was checked. One such connection holds at most nginx's
  //    send buffer (doubled by the kernel), the client namespace's largest receive
  //    buffer, and a block in the engine's TLS and HTTP buffers.
  const uint64_t socket = 2 * kPeerSendBuffer + kClientReceiveMax + kBlock;
  const uint64_t fetched = bytesSent("soak_");
  const uint64_t runs = kKills + 1;
  const uint64_t bound = package.size() + runs * (kChunk + kBlock + head + 2 * socket) + probeRuns * 2 * socket;
  EXPECT_LE(fetched, bound);
  std::printf("kill soak: %d kills, seed %llu, fetched %llu bytes for a package of %llu (%.2fx, bound %.2fx), "
              "%.1f blocks marked on average at a kill\n",
              kKills, static_cast<unsigned long long>(seed), static_cast<unsigned long long>(fetched),
              static_cast<unsigned long long>(package.size()), static_cast<double>(fetched) / package.size(),
              static_cast<double>(bound) / package.size(), static_cast<double>(killedAtBlocks) / kKills);
}

// The child side of the power-cut sweep below: one run of the game download action on
// the host root the parent names, its mutating file calls counted from the task's
// restore. With OXA_ZOVI_PKG_CHILD_CUT=n the power goes before the nth of them; without
// it, the run writes to the file OXA_ZOVI_PKG_CHILD_REPORT, at each progress report,
// the calls made so far and the number of blocks the bitmap on the disk marks, and once
// more at the end of the run.
constexpr const char* kAppTbm = "/user/zovi/task/00000043/app.tbm";

class ReportingGame : public yra::YraActDlPkgGame {
 public:
  ReportingGame(yra::YraTask& task, std::FILE* report) : YraActDlPkgGame(task), report_(report) {}
  void TransferProgressed(const yra::YraTaskProgressEx& p) override {
    if (report_ != nullptr) {
      const auto state = yra::inspectTrovexBitmapFile(kAppTbm);
      std::fprintf(report_, "%llu %lld\n", static_cast<unsigned long long>(host::dio::mutatingCalls()),
                   state.result == 0 ? static_cast<long long>(state.set) : -1ll);
    }
    YraActDlPkgGame::TransferProgressed(p);
  }

 private:
  std::FILE* report_;
};

TEST(PkgDownloadChild, ActionRun) {
  if (!startChild()) GTEST_SKIP() << "run by PkgDownload.EveryPowerCutLeavesMarksTheFileHolds";
  ASSERT_EQ(yra::YraJobManager::init(), 0);
  std::FILE* report = nullptr;
  if (const char* path = std::getenv("OXA_ZOVI_PKG_CHILD_REPORT")) report = std::fopen(path, "w");
  host::dio::resetCount();
  if (const char* cut = std::getenv("OXA_ZOVI_PKG_CHILD_CUT")) {
    host::dio::armCrash(std::strtoull(cut, nullptr, 10), host::dio::CrashMode::kPowerLoss);
  }
  yra::YraTaskEventBroadcaster broadcaster;
  yra::YraTaskDownload task(kTask, broadcaster);
  ASSERT_EQ(task.recovery(), 0);
  {
    ReportingGame act(task, report);
    EXPECT_EQ(act.execute(), result::kActionEnded);
  }
  if (report != nullptr) {
    std::fprintf(report, "%llu %lld\n", static_cast<unsigned long long>(host::dio::mutatingCalls()),
                 static_cast<long long>(yra::inspectTrovexBitmapFile(kAppTbm).set));
    std::fclose(report);
  }
  yra::YraJobManager::term();
}

// A power cut at each mutating file call of the writes of the chunk bitmap that are not
// at a chunk's end, in a download whose chunk loop moves a chunk of more than 32 MiB, the
// bitmap's own commit interval: the copy's commit before the chunk loop and the commit
// inside the chunk (a chunk's end syncs and commits as the copy does). Whatever the
// bitmap marks after the cut, the package file holds as the source has it, and the next
// run completes the package from there. A run that watches the bitmap on the disk at each
// progress report finds those writes: each starts a stretch of calls between two reports
// across which the marks changed.
TEST_F(PkgDownload, EveryPowerCutLeavesMarksTheFileHolds) {
  constexpr uint64_t kBig = 514;  // blocks of chunk 0: past the 512 of a commit interval
  pkgwriter::Package p = gamePackage((kBig + 2) * kBlock);
  pkgwriter::Table table = blockTable(p.imageSize, 2, {0, 1});
  table.mchunks[0].length = kBig * kBlock;
  table.mchunks[1].offset = kBig * kBlock;
  table.mchunks[1].length = 2 * kBlock;
  p.table = pkgwriter::buildTable(table);
  // Without the package digest: a run does not read the whole image back at its end.
  std::string package = pkgwriter::buildPackage(p);
  package.replace(0xFE0, 32, std::string(32, '\0'));
  serve("cut.pkg", package);
  const std::string report = root_->path() + "/cut-report.txt";
  const auto runChild = [&](const std::vector<std::string>& extra) {
    std::vector<std::string> env{std::string(kChildRoot) + "=" + root_->path()};
    env.insert(env.end(), extra.begin(), extra.end());
    const pid_t pid = zovi_test::spawnSelf("PkgDownloadChild.ActionRun", env);
    int status = -1;
    if (pid <= 0 || waitpid(pid, &status, 0) != pid) return -1;
    return status;
  };
  registerDownload(6, {url("cut.pkg")}, 0);
  const int whole = runChild({"OXA_ZOVI_PKG_CHILD_REPORT=" + report});
  ASSERT_TRUE(WIFEXITED(whole) && WEXITSTATUS(whole) == 0) << whole;
  ASSERT_TRUE(root_->read(kAppPkg) == package);
  // The stretches (first call, calls in it) across which the marks changed, from the
  // bitmap's first report on (it is made empty).
  std::vector<std::pair<uint64_t, uint64_t>> stretches;
  {
    std::ifstream in(report);
    uint64_t calls = 0;
    long long set = 0;
    uint64_t lastCalls = 0;
    long long lastSet = -1;
    while (in >> calls >> set) {
      if (lastSet >= 0 && set != lastSet) stretches.emplace_back(lastCalls + 1, calls - lastCalls);
      lastCalls = calls;
      lastSet = set;
    }
  }
  // The copy before the chunk loop, the commit inside chunk 0, the ends of chunks 0 and 1.
  ASSERT_EQ(stretches.size(), 4u);
  // The stretch of the commit inside chunk 0 is a block's write and the bitmap's write,
  // the next block's write and no more: as many calls from the start of the copy's
  // stretch cover its write of the bitmap (the stores after it, where the chunk loop
  // begins, are left out), and one more cut follows each.
  const uint64_t span = stretches[1].second;
  ASSERT_LT(span, stretches[0].second);
  std::vector<uint64_t> cuts;
  for (size_t i = 0; i < 2; ++i) {
    for (uint64_t n = stretches[i].first; n <= stretches[i].first + span; ++n) cuts.push_back(n);
  }
  // Whether the package file holds block b as the source has it (the short last block
  // whole), read a block at a time: the file is read after every cut.
  const uint64_t blocks = (package.size() + kBlock - 1) / kBlock;
  std::vector<char> block(kBlock);
  const auto holds = [&](std::ifstream& file, uint64_t b) {
    const uint64_t length = std::min<uint64_t>(kBlock, package.size() - b * kBlock);
    file.clear();
    file.seekg(static_cast<std::streamoff>(b * kBlock));
    file.read(block.data(), static_cast<std::streamsize>(length));
    return static_cast<uint64_t>(file.gcount()) == length &&
           std::memcmp(block.data(), package.data() + b * kBlock, length) == 0;
  };
  for (const uint64_t n : cuts) {
    const std::string where = "cut at call " + std::to_string(n);
    registerDownload(6, {url("cut.pkg")}, 0);
    const int status = runChild({"OXA_ZOVI_PKG_CHILD_CUT=" + std::to_string(n)});
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == host::dio::kCrashExitCode) << where << ": " << status;
    const std::vector<bool> marked = markedBlocks(*root_, kAppTbm);
    {
      std::ifstream file(root_->local(kAppPkg), std::ios::binary);
      for (uint64_t b = 0; b < marked.size(); ++b) {
        ASSERT_TRUE(!marked[b] || holds(file, b)) << where << ": block " << b << " marked, not in the file";
      }
    }
    ASSERT_EQ(run<yra::YraActDlPkgGame>(), result::kActionEnded) << where;
    ASSERT_EQ(std::filesystem::file_size(root_->local(kAppPkg)), package.size()) << where;
    std::ifstream file(root_->local(kAppPkg), std::ios::binary);
    for (uint64_t b = 0; b < blocks; ++b) ASSERT_TRUE(holds(file, b)) << where << ": block " << b;
  }
  std::printf("[crash points] package download: %zu cuts, all checked\n", cuts.size());
}

}  // namespace
