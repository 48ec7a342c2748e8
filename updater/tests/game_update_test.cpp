// The title-update version check against a fake title-patch server over HTTPS in a
// network namespace of its own: every server answer and version-file form, the path
// HMAC, the switches, the certificate checks, abort and the handle's lifecycle.
#include "updater/game_update.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "certgen.h"
#include "game_update_reader.h"
#include "host/keystore.h"
#include "host/output_capture.h"
#include "host/temp_root.h"
#include "http/http.h"
#include "net/net.h"
#include "netns.h"
#include "peers.h"
#include "platform/registry.h"
#include "settings_writer/settings_writer.h"
#include "tls/ssl.h"
#include "updater/result.h"

namespace {

namespace result = tej::Updater::result;
using oxa::settings::Entry;

// The path key the tests put in the key store: bytes 0x00 to 0x1f.
std::vector<uint8_t> testKey() {
  // Goes to the key store as bytes and to the fake server as hex, so that both sides work from one
  // key.
  std::vector<uint8_t> k(32);
  for (size_t i = 0; i < k.size(); ++i) k[i] = uint8_t(i);
  return k;
}

constexpr const char* kDomain = "platform.test";
constexpr const char* kContentId = "UP0001-ABCD12345_00-0000000000000001";
// 83886080 in decimal, the form in which version files carry system_ver.
constexpr uint32_t kSystemVersion = 0x05000000;
// Decodes to 32 bytes of 0xaa.
const std::string kDigestA(64, 'a');
// Holds upper and lower case hex digits, so a reader that takes just one case fails on it.
const std::string kDigestB = "00112233445566778899AABBCCDDEEFF00112233445566778899aabbccddeeff";

// ---- version files ----

struct Pkg {
  // The defaults describe a package the check accepts for kContentId, so a test names just the
  // values it is about. The constructor is not explicit, which lets Pkg{"01.02"} stand in a list.
  Pkg(std::string v, uint64_t s = 100, std::string t = "incremental", std::string c = kContentId,
      std::string extra = "", std::string kids = "")
      : version(std::move(v)),
        size(s),
        type(std::move(t)),
        contentId(std::move(c)),
        extraAttrs(std::move(extra)),
        children(std::move(kids)) {}
  std::string version;
  uint64_t size;
  std::string type;
  std::string contentId;
  std::string extraAttrs;  // more attributes of the package element
  std::string children;    // child elements
};

// Texts are inserted without escaping, so callers write entities themselves and can also produce
// broken elements. The version names the manifest too: 01.02 points at 01.02.json, which lets
// expected results be written from the version.
std::string pkgXml(const Pkg& p) {
  std::ostringstream o;
  o << "    <package version=\"" << p.version << "\" size=\"" << p.size << "\" digest=\"" << kDigestA
    << "\" manifest_url=\"https://cdn.test/" << p.version << ".json\" content_id=\"" << p.contentId << "\" type=\""
    << p.type << "\"" << p.extraAttrs << ">\n"
    << p.children << "    </package>\n";
  return o.str();
}

// The titleid stays ABCD12345_00 under whatever title the file is published; the check is expected
// to read it all the same, for example as TEST00009_00. Packages appear in the order given, which
// need not be by version.
std::string versionFile(const std::vector<Pkg>& pkgs, const std::string& tagAttrs = "") {
  std::ostringstream o;
  o << "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<titlepatch titleid=\"ABCD12345_00\">\n  <tag name=\"T1\""
    << tagAttrs << ">\n";
  for (const Pkg& p : pkgs) o << pkgXml(p);
  o << "  </tag>\n</titlepatch>\n";
  return o.str();
}

// Pads a document with a comment to exactly n bytes.
std::string padTo(std::string doc, size_t n) {
  const std::string open = "<!--", close = "-->";
  // The comment marks take 7 bytes, so a 500 byte document padded to 8000 gets 7493 fill
  // characters. n must be at least the document's size plus 7, otherwise the unsigned subtraction
  // wraps to a huge count.
  const size_t fill = n - doc.size() - open.size() - close.size();
  return doc + open + std::string(fill, 'x') + close;
}

// ---- environment: key store, registry, certificates, namespace, servers ----

struct Registry {
  // The defaults select the environment with the valid certificate, language 5 for the title_05
  // and change_info_05 elements, and no proxy. Tests change single fields and write the whole set
  // again.
  std::string env = "sp-int";
  int32_t language = 5;
  int32_t testPatch = 0;
  int32_t fakeFinalized = 0;
  int32_t proxyFlag = 0;
  std::string proxyServer;
  int32_t proxyPort = 0;
  std::string proxyUser;
  std::string proxyPassword;
};

// Builds a complete settings file from the defaults with the test's values in place of the update
// keys, then starts the registry module. Tests call it in mid-run to switch environment, language
// or proxy; a handle set up earlier is not changed by it.
bool writeRegistry(const host::TempRoot& root, const Registry& r) {
  const uint32_t mine[] = {kTejGameUpdateRegSystemLanguage, kTejGameUpdateRegQzEnv,     kTejGameUpdateRegTestPatch,
                           kTejGameUpdateRegFakeFinalized,  kTejGameUpdateRegProxyFlag, kTejGameUpdateRegProxyServer,
                           kTejGameUpdateRegProxyPort,      kTejGameUpdateRegProxyUser, kTejGameUpdateRegProxyPassword};
  auto entries = oxa::settings::defaultSettings();
  // The defaults may hold some of these keys already; they are taken out first so that no key ends
  // up in the file twice.
  entries.erase(std::remove_if(entries.begin(), entries.end(),
                               [&](const Entry& e) {
                                 return std::find(std::begin(mine), std::end(mine), e.key) != std::end(mine);
                               }),
                entries.end());
  entries.push_back(Entry::integer(kTejGameUpdateRegSystemLanguage, r.language));
  entries.push_back(Entry::string(kTejGameUpdateRegQzEnv, r.env, 17));
  entries.push_back(Entry::integer(kTejGameUpdateRegTestPatch, r.testPatch));
  entries.push_back(Entry::integer(kTejGameUpdateRegFakeFinalized, r.fakeFinalized));
  entries.push_back(Entry::integer(kTejGameUpdateRegProxyFlag, r.proxyFlag));
  entries.push_back(Entry::string(kTejGameUpdateRegProxyServer, r.proxyServer, 256));
  entries.push_back(Entry::integer(kTejGameUpdateRegProxyPort, r.proxyPort));
  entries.push_back(Entry::string(kTejGameUpdateRegProxyUser, r.proxyUser, 65));
  entries.push_back(Entry::string(kTejGameUpdateRegProxyPassword, r.proxyPassword, 65));
  std::vector<uint8_t> bytes;
  std::string error;
  oxa::settings::Options options;
  if (!oxa::settings::build(entries, options, oxa::settings::defaultKeys(), bytes, &error)) return false;
  if (!root.writeFile("/dev/da0x13.crypt/settings/system.oxa",
                      std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()))) {
    return false;
  }
  return tejRegMgrModuleStart() == 0;
}

// Without the key the domain is still written, so a failing set-up can be put down to the missing
// HMAC key alone.
bool writeKeys(bool withKey) {
  // 13 is the length of "platform.test" without its terminator; a different domain needs this
  // count changed with it.
  std::vector<host::keystore::Entry> extra = {{kTejGameUpdateKeyDomain, std::vector<uint8_t>(kDomain, kDomain + 13)}};
  if (withKey) extra.push_back({kTejGameUpdateKeyHmac, testKey()});
  return oxa::settings::writeKeystore(host::keystore::path(), oxa::settings::defaultKeys(), extra);
}

// The same names go into the certificates and the hosts file, so a check for an environment
// resolves to the matching server and passes the name comparison.
std::string hostOf(const std::string& env) { return std::string(kTejGameUpdateHostPrefix) + env + "." + kDomain; }

// Issues a server certificate for the given names and validity, signed by the first root under
// hostRoot, and writes it with its key as PEM files. The root must exist already, which is why the
// suite runs writeCaList before the first call.
bool writeLeaf(const std::string& hostRoot, const std::vector<std::string>& names, int64_t notBefore, int64_t notAfter,
               const std::string& dir) {
  X509* root = nullptr;
  EVP_PKEY* rootKey = nullptr;
  std::string why;
  if (!oxa::certgen::loadRoot(hostRoot, 0, &root, &rootKey, &why)) return false;
  EVP_PKEY* key = oxa::certgen::newKey(2048);
  oxa::certgen::CertSpec spec;
  spec.commonName = names.front();
  spec.dnsNames = names;
  spec.notBefore = notBefore;
  spec.notAfter = notAfter;
  // The low 24 bits of the expiry time. The suite's three expiry times lie at most four days,
  // 345600 seconds, apart, far less than the 16777216 values of the field, so the serials differ.
  spec.serial = uint64_t(notAfter) & 0xffffff;
  X509* leaf = key ? oxa::certgen::makeCert(spec, key, root, rootKey) : nullptr;
  const bool ok = leaf != nullptr && oxa::certgen::makeDirs(dir) &&
                  oxa::certgen::writeFile(dir + "/cert.pem", oxa::certgen::certPem(leaf)) &&
                  oxa::certgen::writeFile(dir + "/key.pem", oxa::certgen::keyPem(key), 0600);
  // OpenSSL's free functions accept null, so this one path cleans up whichever step failed.
  X509_free(leaf);
  EVP_PKEY_free(key);
  X509_free(root);
  EVP_PKEY_free(rootKey);
  return ok;
}

// The namespace, certificates and three servers are costly to make, so one set is shared by the
// suite, while keys, registry and request log are put back before each test. Set-up problems are
// kept in error_ and reported by SetUp.
class GameUpdateTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::signal(SIGPIPE, SIG_IGN);
    // A host without network namespaces leads to skipped tests and not to failures; nothing has
    // been created at this point, so the tear-down finds null pointers.
    if (!oxa::test::namespacesAvailable()) {
      noNamespaces_ = true;
      return;
    }
    root_ = new host::TempRoot();
    const std::string r = root_->path();
    dir_ = r + "/run/tpatch";
    std::filesystem::create_directories(dir_);
    std::string why;
    // One reading serves the three certificates. The valid one reaches a day to either side, the
    // expired one ended a day ago and the early one starts in a day, so the time a test run takes
    // does not shift a result.
    const int64_t now = oxa::certgen::now();
    // 127.0.0.1: valid certificate; 127.0.0.2: expired; 127.0.0.3: not valid yet.
    const std::vector<std::string> good = {hostOf("sp-int"), hostOf("prod-qa"), hostOf("PROD-QA"), hostOf("qz")};
    // Evaluated left to right: the root list comes first because the leaves are signed with its
    // key.
    if (!oxa::certgen::writeCaList(r, &why) || !writeLeaf(r, good, now - 86400, now + 86400, r + "/run/c/good") ||
        !writeLeaf(r, {hostOf("expired")}, now - 3 * 86400, now - 86400, r + "/run/c/expired") ||
        !writeLeaf(r, {hostOf("early")}, now + 86400, now + 3 * 86400, r + "/run/c/early")) {
      error_ = "certificates not made: " + why;
      return;
    }
    // Each environment's host name is mapped to the loopback address whose server shows the
    // certificate wanted, so choosing the environment in the registry chooses the certificate.
    std::string hosts = "127.0.0.1";
    for (const auto& h : good) hosts += " " + h;
    hosts += "\n127.0.0.2 " + hostOf("expired") + "\n127.0.0.3 " + hostOf("early") + "\n";
    root_->writeFile("/etc/hosts", hosts);
    // Made before the servers start, so that their addresses and ports belong to the test's
    // namespace and cannot clash with services of the host.
    ns_ = new oxa::test::NetNs("gup");
    // The closing "true" gives the command line status 0 even when an address is already present.
    if (!ns_->ok() ||
        ns_->run("ip addr add 127.0.0.2/8 dev lo 2>/dev/null; ip addr add 127.0.0.3/8 dev lo 2>/dev/null; true") != 0) {
      error_ = "network namespace not created";
      return;
    }
    std::string keyHex;
    for (uint8_t b : testKey()) {
      // Two hex digits and the terminator; the 32 key bytes become 64 characters.
      char t[3];
      std::snprintf(t, sizeof t, "%02x", b);
      keyHex += t;
    }
    const std::string script = std::string(OXA_SOURCE_DIR) + "/updater/tests/title_patch_server.py";
    const char* certs[3] = {"good", "expired", "early"};
    const char* addrs[3] = {"127.0.0.1", "127.0.0.2", "127.0.0.3"};
    for (int i = 0; i < 3; ++i) {
      const std::string cert = r + "/run/c/" + certs[i] + "/cert.pem";
      const std::string key = r + "/run/c/" + certs[i] + "/key.pem";
      // Holds bare pointers into script, cert, key, dir_ and keyHex, so those strings must stay
      // unchanged until start() has returned. The null ends the list.
      const char* argv[] = {"/usr/bin/python3", script.c_str(), "--host",    addrs[i], "--cert",
                            cert.c_str(),       "--key",        key.c_str(), "--dir",  dir_.c_str(),
                            "--hmac-key",       keyHex.c_str(), nullptr};
      std::string line;
      servers_[i] = new oxa::test::Child();
      // The server's first line is awaited, so no test connects before its server has reported
      // ready.
      if (!servers_[i]->start(argv, &line) || line != "ready") {
        error_ = "fake title-patch server did not start";
        return;
      }
    }
    tejSslGlobalInit();
    tejHttpGlobalInit();
  }
  // The servers go first, while their namespace and their directory still exist. After a set-up
  // that stopped early some pointers are null, which delete accepts.
  static void TearDownTestSuite() {
    for (auto*& s : servers_) {
      delete s;
      s = nullptr;
    }
    delete ns_;
    ns_ = nullptr;
    delete root_;
    root_ = nullptr;
  }
  void SetUp() override {
    // The skip leaves SetUp at once, ahead of steps that need root_, which is null in this case.
    if (noNamespaces_) GTEST_SKIP() << "network namespaces not available";
    ASSERT_TRUE(error_.empty()) << error_;
    // Tests take the key away or switch the environment without undoing it; writing both anew here
    // keeps the tests independent of their order.
    ASSERT_TRUE(writeKeys(true));
    ASSERT_TRUE(writeRegistry(*root_, Registry{}));
    clearRequests();
    // AbortOrTermDuringRun leaves a release file behind and waits for a holding file, so both are
    // removed to start from a known state.
    std::filesystem::remove(dir_ + "/release");
    std::filesystem::remove(dir_ + "/holding");
  }

  // Sets what the server returns for one title: the body in title.xml and, when given, a special
  // behaviour in title.mode. The streams are temporaries, so the files are closed and complete
  // before the check that follows.
  static void publish(const std::string& title, const std::string& body, const std::string& mode = "") {
    std::ofstream(dir_ + "/" + title + ".xml", std::ios::binary) << body;
    const std::string m = dir_ + "/" + title + ".mode";
    if (mode.empty()) {
      // A mode from an earlier publish of the same title would otherwise still apply.
      std::filesystem::remove(m);
    } else {
      std::ofstream(m) << mode;
    }
  }
  // One string per request in order of arrival. A missing log reads as an empty list, which is how
  // tests see that the server was not asked.
  static std::vector<std::string> requests() {
    std::vector<std::string> lines;
    std::ifstream f(dir_ + "/requests.log");
    for (std::string l; std::getline(f, l);) lines.push_back(l);
    return lines;
  }
  static void clearRequests() { std::filesystem::remove(dir_ + "/requests.log"); }

  // A valid parameter block for the title. With 01.01 installed, 01.02 and above count as newer,
  // and the content id equals the default of Pkg so those packages belong to the title.
  static TejGameUpdateInitParamInternal param(const std::string& title, const std::string& installed = "01.01") {
    TejGameUpdateInitParamInternal p{};
    p.allocFunc = std::malloc;
    p.freeFunc = std::free;
    std::snprintf(p.titleId, sizeof p.titleId, "%s", title.c_str());
    std::snprintf(p.appVersion, sizeof p.appVersion, "%s", installed.c_str());
    std::snprintf(p.contentId, sizeof p.contentId, "%s", kContentId);
    p.systemVersion = kSystemVersion;
    return p;
  }

  // Init, run, read every package, term; the packages as "NN.NN/size/type/url".
  struct Outcome {
    int32_t init = 0;
    int32_t run = 0;
    TejGameUpdateResultInternal result{};
    // Entries read "300/1/" followed by the manifest address: size, type and where the manifest
    // is.
    std::vector<std::string> packages;
    std::vector<TejGameUpdatePkgInfo> infos;
  };
  // Takes a check through its whole life, so a test compares one value. The packages are read even
  // after a failed run, which lets tests assert that a refused answer leaves none.
  static Outcome check(const TejGameUpdateInitParamInternal& p) {
    Outcome o;
    TejGameUpdateHandleInternal h{};
    o.init = tejGameUpdateInitInternal(&p, &h);
    // A failed set-up leaves no context, so there is nothing to read or to end.
    if (o.init != 0) return o;
    o.run = tejGameUpdateRunInternal(&h, &o.result);
    // The number of packages is not taken from the result: the loop stops at the first refused
    // index, so it also finds packages that packageCount leaves out.
    for (int32_t i = 0;; ++i) {
      TejGameUpdatePkgInfo info{};
      if (tejGameUpdateGetPkgInfoInternal(&h, i, &info) != 0) break;
      o.infos.push_back(info);
      o.packages.push_back(std::to_string(info.size) + "/" + std::to_string(info.type) + "/" + info.manifestUrl);
    }
    EXPECT_EQ(tejGameUpdateTermInternal(&h), 0);
    // Term must clear the caller's handle, so that a later call is refused for want of a context.
    EXPECT_EQ(h.context, nullptr);
    return o;
  }

  static host::TempRoot* root_;
  static oxa::test::NetNs* ns_;
  static oxa::test::Child* servers_[3];
  static std::string dir_;
  // Empty means that the suite's set-up went through.
  static std::string error_;
  static bool noNamespaces_;
};

host::TempRoot* GameUpdateTest::root_ = nullptr;
oxa::test::NetNs* GameUpdateTest::ns_ = nullptr;
oxa::test::Child* GameUpdateTest::servers_[3] = {};
std::string GameUpdateTest::dir_;
std::string GameUpdateTest::error_;
bool GameUpdateTest::noNamespaces_ = false;

// Puts one space between entries; an empty list gives an empty text, the value expected where no
// package is offered.
std::string join(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& e : v) s += (s.empty() ? "" : " ") + e;
  return s;
}

// Every server answer and body form, one title each.
TEST_F(GameUpdateTest, ServerAnswersAndVersionFiles) {
  // The first flag is shared by two meanings, and the second bit tells which one holds: no file on
  // the server or a mandatory update.
  const uint32_t kAbsent = kTejGameUpdateFlagAbsentOrMandatory | kTejGameUpdateFlagFileAbsent;
  const uint32_t kMand = kTejGameUpdateFlagAbsentOrMandatory | kTejGameUpdateFlagMandatory;
  const std::string url = "https://cdn.test/";
  const Pkg p2{"01.02", 300}, p3{"01.03", 500};
  // A package for another content id is passed over, so with this one as newest the latest version
  // falls back to 01.02.
  Pkg p3Other = p3;
  p3Other.contentId = "UP0001-ABCD12345_00-0000000000000002";
  // Hybrid in 01.03: not above the sum 300 + 500 -> replaces the list.
  Pkg p3Hybrid = p3;
  p3Hybrid.children = "      <hybrid_package size=\"800\" digest=\"" + kDigestB +
                      "\" manifest_url=\"https://cdn.test/h.json?a=1&amp;b=2\" content_id=\"" + kContentId + "\"/>\n";
  // One byte above the sum of 800, so the two incremental packages are kept and the hybrid is
  // ignored.
  Pkg p3BigHybrid = p3Hybrid;
  p3BigHybrid.children = "      <hybrid_package size=\"801\" digest=\"" + kDigestB +
                         "\" manifest_url=\"https://cdn.test/h.json\" content_id=\"" + kContentId + "\"/>\n";
  // Both forms are present and the language form is expected to win. In one list the language
  // element stands first, and in LanguageNamesPerHandle it stands after the generic one, so the
  // order must not matter.
  Pkg p3Titles = p3;
  p3Titles.children =
      "      <paramsfo><title_05>Spiel</title_05><title>Game</title></paramsfo>\n"
      "      <change_info_05 url=\"https://ci.test/de\"/><change_info url=\"https://ci.test/en\"/>\n";
  // title_01 belongs to another language than the registry's 5, so the generic title is taken; its
  // entity must come out as a plain "&".
  Pkg p3TitlesGeneric = p3;
  p3TitlesGeneric.children =
      "      <paramsfo><title>Game &amp; Co</title><title_01>Other</title_01></paramsfo>\n"
      "      <change_info url=\"https://ci.test/en\"/>\n";
  // One above the console's version: the status becomes 2, no latest version is given and the
  // required version is reported, while the packages stay readable.
  Pkg p2Sys = p2;
  p2Sys.extraAttrs = " system_ver=\"83886081\"";  // 0x05000001
  Pkg p3SysOk = p3;
  p3SysOk.extraAttrs = " system_ver=\"83886080\"";  // 0x05000000
  // Includes 01.01, the installed version, which must not be offered.
  const std::string three = versionFile({Pkg{"01.01"}, p2, p3});
  const std::string valid = versionFile({p2});
  auto withAttr = [&](const std::string& attrs) {
    Pkg p = p2;
    p.extraAttrs = attrs;
    return versionFile({p});
  };
  std::string noContentId = valid;
  // Cuts out the whole attribute: 13 characters up to the opening quote, 36 of the content id and
  // the closing quote, 50 in total.
  noContentId.replace(noContentId.find(" content_id="),
                      std::string(" content_id=\"").size() + std::strlen(kContentId) + 1, "");

  // One server answer and what the check must make of it. When run is not 0 the remaining fields
  // are not compared.
  struct Case {
    const char* name;
    std::string body;
    std::string mode;
    int32_t run;
    uint32_t status;
    const char* latest;
    uint32_t flags;
    std::string packages;  // "size/type/url ..."
    uint32_t required = 0;
    const char* title = "";
    const char* changeInfo = "";
  };
  // Among the limits: a body of 65535 bytes is read and one of 65536 is refused. An answer without
  // a content length ends well but yields nothing, although its body lists newer packages, and an
  // empty body likewise means no update and not an error.
  const std::vector<Case> cases = {
      {"absent 403", valid, "403", 0, 0, "", kAbsent, ""},
      {"absent 404", valid, "404", 0, 0, "", kAbsent, ""},
      {"absent 500", valid, "500", 0, 0, "", kAbsent, ""},
      {"absent 501", valid, "501", 0, 0, "", kAbsent, ""},
      {"absent 503", valid, "503", 0, 0, "", kAbsent, ""},
      {"status 400", valid, "400", result::kGameUpdateBadResponse, 0, "", 0, ""},
      {"status 302", valid, "302", result::kGameUpdateBadResponse, 0, "", 0, ""},
      {"no content length", three, "nolength", 0, 0, "", 0, ""},
      {"cut short", three, "short", TEJ_HTTP_ERROR_BAD_RESPONSE, 0, "", 0, ""},
      {"three packages", three, "", 0, 1, "01.03", 0, "300/1/" + url + "01.02.json 500/1/" + url + "01.03.json"},
      {"newest of another content", versionFile({Pkg{"01.01"}, p2, p3Other}), "", 0, 1, "01.02", 0,
       "300/1/" + url + "01.02.json"},
      {"nothing newer", versionFile({Pkg{"01.00"}, Pkg{"01.01"}}), "", 0, 0, "", 0, ""},
      {"hybrid replaces", versionFile({p2, p3Hybrid}), "", 0, 1, "01.03", 0, "800/0/https://cdn.test/h.json?a=1&b=2"},
      {"hybrid too big", versionFile({p2, p3BigHybrid}), "", 0, 1, "01.03", 0,
       "300/1/" + url + "01.02.json 500/1/" + url + "01.03.json"},
      {"language title wins", versionFile({p3Titles}), "", 0, 1, "01.03", 0, "500/1/" + url + "01.03.json", 0, "Spiel",
       "https://ci.test/de"},
      {"generic title", versionFile({p3TitlesGeneric}), "", 0, 1, "01.03", 0, "500/1/" + url + "01.03.json", 0,
       "Game & Co", "https://ci.test/en"},
      {"needs newer system", versionFile({p2Sys, p3}), "", 0, 2, "", 0,
       "300/1/" + url + "01.02.json 500/1/" + url + "01.03.json", 0x05000001},
      {"system version fits", versionFile({p3SysOk}), "", 0, 1, "01.03", 0, "500/1/" + url + "01.03.json", 0x05000000},
      {"mandatory", versionFile({p2}, " mandatory=\"TRUE\""), "", 0, 1, "01.02", kMand, "300/1/" + url + "01.02.json"},
      {"mandatory other value", versionFile({p2}, " mandatory=\"yes\""), "", 0, 1, "01.02", 0,
       "300/1/" + url + "01.02.json"},
      {"cumulative type any case", withAttr("").replace(withAttr("").find("incremental"), 11, "CUMULATIVE"), "", 0, 1,
       "01.02", 0, "300/0/" + url + "01.02.json"},
      {"two of one version", versionFile({p2, p2}), "", result::kGameUpdateBadAttribute, 0, "", 0, ""},
      {"no content id", noContentId, "", result::kGameUpdateBadAttribute, 0, "", 0, ""},
      {"bad version", versionFile({Pkg{"1.02"}}), "", result::kGameUpdateBadAttribute, 0, "", 0, ""},
      {"bad size",
       versionFile({Pkg{"01.02", 0, "incremental", kContentId, ""}})
           .replace(versionFile({Pkg{"01.02", 0}}).find("size=\"0\""), 8, "size=\"1a\""),
       "", result::kGameUpdateBadAttribute, 0, "", 0, ""},
      {"bad type", versionFile({Pkg{"01.02", 1, "full"}}), "", result::kGameUpdateBadAttribute, 0, "", 0, ""},
      {"bad system_ver", withAttr(" system_ver=\"-1\""), "", result::kGameUpdateBadAttribute, 0, "", 0, ""},
      {"system_ver too big", withAttr(" system_ver=\"4294967296\""), "", result::kGameUpdateBadAttribute, 0, "", 0, ""},
      {"short digest", std::string(valid).replace(valid.find(kDigestA), 64, kDigestA.substr(1)), "",
       result::kGameUpdateBadAttribute, 0, "", 0, ""},
      {"non-hex digest", std::string(valid).replace(valid.find(kDigestA), 2, "zz"), "", result::kGameUpdateBadAttribute,
       0, "", 0, ""},
      // Elements are only reported at their own depth: a tag before titlepatch is skipped.
      {"tag before titlepatch", "<tag name=\"x\"/><titlepatch titleid=\"a\"/>", "", 0, 0, "", 0, ""},
      {"title in hybrid",
       versionFile(
           {Pkg{"01.02", 1, "incremental", kContentId, "", "<hybrid_package><title>x</title></hybrid_package>"}}),
       "", result::kGameUpdateBadElement, 0, "", 0, ""},
      {"title in change_info",
       versionFile({Pkg{"01.02", 1, "incremental", kContentId, "",
                        "<change_info url=\"u\"><title_05>x</title_05></change_info>"}}),
       "", result::kGameUpdateBadElement, 0, "", 0, ""},
      {"tag without name", "<titlepatch titleid=\"a\"><tag></tag></titlepatch>", "", result::kGameUpdateBadAttribute, 0,
       "", 0, ""},
      {"titlepatch without titleid", "<titlepatch></titlepatch>", "", result::kGameUpdateBadAttribute, 0, "", 0, ""},
      {"hybrid without digest",
       versionFile({Pkg{"01.02", 1, "incremental", kContentId, "",
                        "<hybrid_package size=\"1\" manifest_url=\"u\" content_id=\"c\"/>"}}),
       "", result::kGameUpdateBadAttribute, 0, "", 0, ""},
      {"size limit less one", padTo(valid, 65535), "", 0, 1, "01.02", 0, "300/1/" + url + "01.02.json"},
      {"size limit", padTo(valid, 65536), "", result::kGameUpdateBadResponse, 0, "", 0, ""},
      {"70000 bytes", padTo(valid, 70000), "", result::kGameUpdateBadResponse, 0, "", 0, ""},
      {"empty body", "", "", 0, 0, "", 0, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    char title[32];
    // A title per case, TEST00000_00 and upwards, so that no body or mode of one case can reach
    // another.
    std::snprintf(title, sizeof title, "TEST%05d_00", n++);
    publish(title, c.body, c.mode);
    const Outcome o = check(param(title));
    ASSERT_EQ(o.init, 0);
    EXPECT_EQ(o.run, c.run) << std::hex << o.run;
    if (c.run != 0) continue;
    EXPECT_EQ(o.result.status, c.status);
    EXPECT_STREQ(o.result.latestVersion, c.latest);
    EXPECT_EQ(o.result.flags, c.flags);
    EXPECT_EQ(join(o.packages), c.packages);
    // With status 2 the count is 0 although the packages can still be read one by one, hence the
    // separate comparison of the list above.
    EXPECT_EQ(o.result.packageCount, c.status == 1 ? o.packages.size() : 0u);
    EXPECT_EQ(o.result.requiredSystemVersion, c.required);
    EXPECT_STREQ(o.result.titleName, c.title);
    EXPECT_STREQ(o.result.changeInfoUrl, c.changeInfo);
    // Reached by the cases where the server has no file. The shared flag is set there too, so the
    // mandatory test must look at its own bit.
    if (c.status == 0 && c.flags != 0) {
      EXPECT_TRUE(tejGameUpdateFileAbsent(o.result.flags));
      EXPECT_FALSE(tejGameUpdateMandatory(o.result.flags));
    }
    if (c.flags == kMand) {
      EXPECT_TRUE(tejGameUpdateMandatory(o.result.flags));
      EXPECT_FALSE(tejGameUpdateFileAbsent(o.result.flags));
    }
    // Several cases end without a tag having been read, which leaves the name empty.
    if (c.status == 0 && o.result.tagName[0] != '\0') {
      EXPECT_STREQ(o.result.tagName, "T1");
    }
  }
  EXPECT_EQ(requests().size(), cases.size() + 1);  // the 302 is followed once
}

// Digests are kept byte for byte; the hybrid's digest replaces the package's.
TEST_F(GameUpdateTest, DigestsKept) {
  // The size of 7 is repeated for the hybrid below: 7 is not above the sum of 7, so the hybrid
  // replaces the package.
  Pkg p{"01.02", 7};
  publish("DIGEST000_00", versionFile({p}));
  Outcome o = check(param("DIGEST000_00"));
  ASSERT_EQ(o.run, 0);
  ASSERT_EQ(o.infos.size(), 1u);
  for (uint8_t b : o.infos[0].digest) EXPECT_EQ(b, 0xaa);
  p.children =
      "<hybrid_package size=\"7\" digest=\"" + kDigestB + "\" manifest_url=\"h\" content_id=\"" + kContentId + "\"/>";
  publish("DIGEST001_00", versionFile({p}));
  o = check(param("DIGEST001_00"));
  ASSERT_EQ(o.run, 0);
  ASSERT_EQ(o.infos.size(), 1u);
  // The first eight bytes and the last one pin the byte order and the full length of the decoded
  // digest.
  const uint8_t want[8] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};
  EXPECT_EQ(std::memcmp(o.infos[0].digest, want, 8), 0);
  EXPECT_EQ(o.infos[0].digest[31], 0xff);
  // The package was incremental; a hybrid taken in its place is reported as cumulative.
  EXPECT_EQ(o.infos[0].type, kTejGameUpdateTypeCumulative);
}

// The path HMAC against a value computed with Python's hmac module:
// hmac.new(bytes(range(32)), b"sp-int_ABCD12345_00", hashlib.sha256).hexdigest()
TEST_F(GameUpdateTest, PathHmacKnownAnswer) {
  const std::vector<uint8_t> key = testKey();
  // 64 hex characters and the terminator.
  char out[65];
  ASSERT_EQ(GameUpdateGetHmacSha256Str(key.data(), key.size(), "sp-int", "ABCD12345_00", out, sizeof out), 0);
  EXPECT_STREQ(out, "7968d733bf96ac156dddb7eca2a775a83ab41214e122539acabfe84cb5cc2136");
  // One byte short of that, which is refused and not answered with a cut text.
  EXPECT_EQ(GameUpdateGetHmacSha256Str(key.data(), key.size(), "sp-int", "ABCD12345_00", out, 64),
            result::kGameUpdateInvalidArgument);

  publish("ABCD12345_00", versionFile({Pkg{"01.02"}}));
  ASSERT_EQ(check(param("ABCD12345_00")).run, 0);
  const auto lines = requests();
  ASSERT_EQ(lines.size(), 1u);
  // rfind with position 0 tests for a beginning: the log line must open with the path, directly
  // followed by a space and the user agent.
  EXPECT_EQ(lines[0].rfind("/plo/sp-int/ABCD12345_00/7968d733bf96ac156dddb7eca2a775a83ab41214e122539acabfe84cb5cc2136/"
                           "ABCD12345_00-ver.xml ZUKGameUpdate/1.00",
                           0),
            0u)
      << lines[0];
}

// The second title id replaces the first in the path; the fake-finalized name only in
// prod-qa (any case); without the key the check does not start.
TEST_F(GameUpdateTest, PathForms) {
  // Published under the second title id alone, so a check that still asked for the first would not
  // match the paths below.
  publish("WXYZ99999_01", versionFile({Pkg{"01.02"}}));
  auto p = param("ABCD12345_00");
  std::snprintf(p.titleId2, sizeof p.titleId2, "WXYZ99999_01");
  struct Case {
    const char* env;
    int32_t fakeFinalized;
    const char* suffix;
  } cases[] = {{"PROD-QA", 1, "WXYZ99999_01-f-ver.xml"},
               {"prod-qa", 0, "WXYZ99999_01-ver.xml"},
               {"sp-int", 1, "WXYZ99999_01-ver.xml"},
               {"qz", 1, "WXYZ99999_01-ver.xml"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env);
    Registry reg;
    reg.env = c.env;
    reg.fakeFinalized = c.fakeFinalized;
    ASSERT_TRUE(writeRegistry(*root_, reg));
    // Cleared for each row, so that the single line expected below belongs to this check.
    clearRequests();
    EXPECT_EQ(check(p).run, 0);
    const auto lines = requests();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind(std::string("/plo/") + c.env + "/WXYZ99999_01/", 0), 0u) << lines[0];
    // The slash before and the space after the name make sure that the whole file name is
    // compared.
    EXPECT_NE(lines[0].find(std::string("/") + c.suffix + " "), std::string::npos) << lines[0];
  }
  // Comes last because it replaces the key store for the rest of the test; SetUp writes the key
  // again for the next one.
  ASSERT_TRUE(writeKeys(false));
  TejGameUpdateHandleInternal h{};
  EXPECT_EQ(tejGameUpdateInitInternal(&p, &h), result::kGameUpdateNoKey);
  EXPECT_EQ(h.context, nullptr);
}

// The test-patch switch answers without a request.
TEST_F(GameUpdateTest, TestPatchSwitch) {
  Registry reg;
  reg.testPatch = 1;
  ASSERT_TRUE(writeRegistry(*root_, reg));
  const Outcome o = check(param("ABCD12345_00"));
  EXPECT_EQ(o.run, 0);
  EXPECT_EQ(o.result.status, 1u);
  // No title is published here and the log stays empty, so this version can come from the switch
  // alone.
  EXPECT_STREQ(o.result.latestVersion, "00.00");
  EXPECT_EQ(o.result.flags, 0x12u);
  EXPECT_TRUE(requests().empty());
}

// Certificates out of their validity dates are refused: nothing is read.
TEST_F(GameUpdateTest, CertificateDatesChecked) {
  for (const char* env : {"expired", "early"}) {
    SCOPED_TRACE(env);
    Registry reg;
    reg.env = env;
    ASSERT_TRUE(writeRegistry(*root_, reg));
    publish("ABCD12345_00", versionFile({Pkg{"01.02"}}));
    clearRequests();
    // The set-up does not connect, so it succeeds, and the refusal shows up in the run.
    const Outcome o = check(param("ABCD12345_00"));
    ASSERT_EQ(o.init, 0);
    EXPECT_LT(o.run, 0);
    EXPECT_EQ(o.result.status, 0u);
    EXPECT_TRUE(o.packages.empty());
    // An empty log shows that the connection ended in the handshake, before the path with its HMAC
    // was sent.
    EXPECT_TRUE(requests().empty());
  }
}

// Each handle has its own language element names: two checks made under different
// system languages each pick their own language's title.
TEST_F(GameUpdateTest, LanguageNamesPerHandle) {
  Pkg p{"01.02"};
  p.children = "<paramsfo><title>Game</title><title_05>Spiel</title_05><title_07>Gioco</title_07></paramsfo>";
  publish("ABCD12345_00", versionFile({p}));
  TejGameUpdateHandleInternal a{}, b{};
  const auto prm = param("ABCD12345_00");
  // Set up under language 5 and run after the registry has changed to 7. It must still pick
  // title_05, which shows that the names are fixed at set-up and not at the run.
  ASSERT_EQ(tejGameUpdateInitInternal(&prm, &a), 0);
  Registry reg;
  reg.language = 7;
  ASSERT_TRUE(writeRegistry(*root_, reg));
  ASSERT_EQ(tejGameUpdateInitInternal(&prm, &b), 0);
  TejGameUpdateResultInternal ra{}, rb{};
  // Both runs overlap on purpose: names kept in one shared place would let one handle pick the
  // other's title.
  std::thread t([&] { EXPECT_EQ(tejGameUpdateRunInternal(&b, &rb), 0); });
  EXPECT_EQ(tejGameUpdateRunInternal(&a, &ra), 0);
  t.join();
  EXPECT_STREQ(ra.titleName, "Spiel");
  EXPECT_STREQ(rb.titleName, "Gioco");
  EXPECT_EQ(tejGameUpdateTermInternal(&a), 0);
  EXPECT_EQ(tejGameUpdateTermInternal(&b), 0);
}

// A run held in the middle of the body is ended from another thread, by Abort (then the
// handle stays readable and Term frees it) or by Term itself (it aborts and waits).
TEST_F(GameUpdateTest, AbortOrTermDuringRun) {
  for (const bool byTerm : {false, true}) {
    SCOPED_TRACE(byTerm ? "term" : "abort");
    // A file left from the first round would end the wait below before the second run has reached
    // the body.
    std::filesystem::remove(dir_ + "/holding");
    // Padded to 8000 bytes so that there is a middle of the body for the server to stop in.
    publish("ABCD12345_00", padTo(versionFile({Pkg{"01.02"}}), 8000), "hold");
    TejGameUpdateHandleInternal h{};
    const auto prm = param("ABCD12345_00");
    ASSERT_EQ(tejGameUpdateInitInternal(&prm, &h), 0);
    // Starts at 1, which is neither success nor the abort code, so a run that did not store its
    // result is noticed. It is atomic because the other thread writes it.
    std::atomic<int32_t> run{1};
    TejGameUpdateResultInternal r{};
    std::thread t([&] { run = tejGameUpdateRunInternal(&h, &r); });
    while (!std::filesystem::exists(dir_ + "/holding")) ::usleep(10000);
    if (byTerm) {
      // The running thread works through h, so clearing the pointers there would change the handle
      // under it; the copy leads to the same context.
      TejGameUpdateHandleInternal copy = h;  // Term zeroes the caller's pointers
      EXPECT_EQ(tejGameUpdateTermInternal(&copy), 0);
      t.join();
      // Read after the join, when the run's result has surely been stored.
      EXPECT_EQ(run.load(), result::kGameUpdateAborted);
      continue;
    }
    EXPECT_EQ(tejGameUpdateAbortInternal(&h), 0);
    t.join();
    EXPECT_EQ(run.load(), result::kGameUpdateAborted);
    TejGameUpdateResultInternal again{};
    // A value the check is not expected to produce, so an untouched result can be told from one
    // that was filled with zeros.
    again.status = 77;
    EXPECT_EQ(tejGameUpdateRunInternal(&h, &again), 0);  // final state: nothing touched
    EXPECT_EQ(again.status, 77u);
    // Aborting a run that has already ended is accepted and does not stand in the way of Term.
    EXPECT_EQ(tejGameUpdateAbortInternal(&h), 0);
    EXPECT_EQ(tejGameUpdateTermInternal(&h), 0);
  }
  // Written after both rounds, so that neither run could have finished by receiving the rest of
  // its body.
  std::ofstream(dir_ + "/release") << "1";
}

// An abort between the set-up and the run: the run ends at once with the abort's code and
// never asks the server; a fresh set-up on the same handle runs normally again.
TEST_F(GameUpdateTest, AbortBeforeRun) {
  publish("ABCD12345_00", versionFile({Pkg{"01.02"}}));
  // Counts the lines of the request log. Tests compare it with an earlier count, so requests from
  // before do not matter.
  auto asked = [] {
    std::ifstream in(dir_ + "/requests.log");
    size_t n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  };
  const auto prm = param("ABCD12345_00");
  TejGameUpdateHandleInternal h{};
  ASSERT_EQ(tejGameUpdateInitInternal(&prm, &h), 0);
  const size_t before = asked();
  EXPECT_EQ(tejGameUpdateAbortInternal(&h), 0);
  TejGameUpdateResultInternal r{};
  r.status = 77;
  // The first run after the abort reports it and leaves the result alone; the second returns 0, as
  // the handle has reached its final state by then.
  EXPECT_EQ(tejGameUpdateRunInternal(&h, &r), result::kGameUpdateAborted);
  EXPECT_EQ(r.status, 77u);
  EXPECT_EQ(tejGameUpdateRunInternal(&h, &r), 0);  // final state: nothing touched
  EXPECT_EQ(r.status, 77u);
  EXPECT_EQ(asked(), before);
  EXPECT_EQ(tejGameUpdateTermInternal(&h), 0);

  // A second handle made from the same parameters is not affected by the first one's abort and
  // sends exactly one request.
  TejGameUpdateHandleInternal fresh{};
  ASSERT_EQ(tejGameUpdateInitInternal(&prm, &fresh), 0);
  TejGameUpdateResultInternal ok{};
  EXPECT_EQ(tejGameUpdateRunInternal(&fresh, &ok), 0);
  EXPECT_EQ(ok.status, kTejGameUpdateStatusAvailable);
  EXPECT_EQ(asked(), before + 1);
  EXPECT_EQ(tejGameUpdateTermInternal(&fresh), 0);
}

// The proxy from the registry: its credentials answer the proxy's challenge and never
// reach the log; a port out of range or a missing server means no proxy.
TEST_F(GameUpdateTest, ProxyFromRegistry) {
  const std::string script = std::string(OXA_SOURCE_DIR) + "/updater/tests/title_patch_server.py";
  // The same server script in its proxy role, listening on port 3128 and writing what it sees to
  // proxy.log.
  const char* argv[] = {"/usr/bin/python3", script.c_str(),      "--port", "3128", "--dir", dir_.c_str(),
                        "--proxy",          "tp-user:s3cret-Pw", nullptr};
  oxa::test::Child proxy;
  std::string line;
  ASSERT_TRUE(proxy.start(argv, &line) && line == "ready");
  publish("ABCD12345_00", versionFile({Pkg{"01.02"}}));
  // For rows that must succeed proxyLog is the complete expected log; for the failing row it is a
  // part that must occur.
  struct Case {
    const char* name;
    int32_t flag;
    const char* server;
    int32_t port;
    const char* password;
    bool ok;
    // With credentials two CONNECT lines are expected: the first goes out without them and is
    // refused, the second answers the challenge. An empty log means that the check went straight
    // to the server.
    std::string proxyLog;
  } cases[] = {
      {"credentials", 1, "127.0.0.1", 3128, "s3cret-Pw", true,
       "CONNECT tpatch-sp-int.platform.test:443 refused\nCONNECT tpatch-sp-int.platform.test:443 ok\n"},
      {"wrong password", 1, "127.0.0.1", 3128, "wrong-Pw", false, "refused"},
      {"flag off", 0, "127.0.0.1", 3128, "s3cret-Pw", true, ""},
      {"no server", 1, "", 3128, "s3cret-Pw", true, ""},
      {"port 0", 1, "127.0.0.1", 0, "s3cret-Pw", true, ""},
      {"port 65536", 1, "127.0.0.1", 65536, "s3cret-Pw", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Registry reg;
    reg.proxyFlag = c.flag;
    reg.proxyServer = c.server;
    reg.proxyPort = c.port;
    reg.proxyUser = "tp-user";
    reg.proxyPassword = c.password;
    ASSERT_TRUE(writeRegistry(*root_, reg));
    std::filesystem::remove(dir_ + "/proxy.log");
    clearRequests();
    // The check runs while both streams are captured, so text printed by any layer below it is
    // searched too.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const Outcome o = check(param("ABCD12345_00"));
    const std::string log = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
    // Each row has a password that is not empty, since searching for an empty text would match at
    // once. That includes the wrong one, which must not be printed either.
    EXPECT_EQ(log.find(c.password), std::string::npos) << log;
    EXPECT_EQ(log.find("tp-user"), std::string::npos) << log;
    std::ifstream f(dir_ + "/proxy.log");
    std::stringstream seen;
    // Without a proxy.log the stream has nothing to copy and seen stays empty, which is the value
    // expected for the rows that bypass the proxy.
    seen << f.rdbuf();
    if (c.ok) {
      EXPECT_EQ(o.run, 0) << std::hex << o.run;
      EXPECT_EQ(o.result.status, 1u);
      EXPECT_EQ(seen.str(), c.proxyLog);
      EXPECT_EQ(requests().size(), 1u);
    } else {
      EXPECT_NE(o.run, 0);
      EXPECT_NE(seen.str().find(c.proxyLog), std::string::npos) << seen.str();
      // The refused CONNECT must not be followed by an accepted one, and the title server must not
      // have been reached.
      EXPECT_EQ(seen.str().find(" ok"), std::string::npos) << seen.str();
      EXPECT_TRUE(requests().empty());
    }
  }
  // A server asking for credentials itself never gets the proxy's.
  Registry reg;
  reg.proxyFlag = 1;
  reg.proxyServer = "127.0.0.1";
  reg.proxyPort = 3128;
  reg.proxyUser = "tp-user";
  reg.proxyPassword = "s3cret-Pw";
  ASSERT_TRUE(writeRegistry(*root_, reg));
  publish("ABCD12345_00", "", "401");
  clearRequests();
  EXPECT_EQ(check(param("ABCD12345_00")).run, result::kGameUpdateBadResponse);
  const auto lines = requests();
  // An empty log would let the loop below pass without having looked at a single request.
  ASSERT_FALSE(lines.empty());
  for (const auto& l : lines) EXPECT_EQ(l.find("AUTHORIZATION"), std::string::npos) << l;
}

// Arguments and lifecycle codes.
TEST_F(GameUpdateTest, ArgumentsAndStates) {
  TejGameUpdateHandleInternal h{};
  TejGameUpdateResultInternal r{};
  TejGameUpdatePkgInfo info{};
  auto prm = param("ABCD12345_00");
  EXPECT_EQ(tejGameUpdateInitInternal(nullptr, &h), result::kGameUpdateInvalidArgument);
  EXPECT_EQ(tejGameUpdateInitInternal(&prm, nullptr), result::kGameUpdateInvalidArgument);
  // One fault each: a missing digit, a wrong separator, a letter in the major part and a letter in
  // the minor part.
  for (const char* bad : {"1.02", "01-02", "0a.01", "01.0a"}) {
    auto p = param("ABCD12345_00", bad);
    EXPECT_EQ(tejGameUpdateInitInternal(&p, &h), result::kGameUpdateInvalidArgument) << bad;
    EXPECT_EQ(h.context, nullptr);
  }
  auto reserved = prm;
  reserved.reserved = 1;
  EXPECT_EQ(tejGameUpdateInitInternal(&reserved, &h), result::kGameUpdateInvalidArgument);
  // h has no context after the refused set-ups, and each entry point must say so instead of using
  // it.
  EXPECT_EQ(tejGameUpdateRunInternal(&h, &r), result::kGameUpdateNoContext);
  EXPECT_EQ(tejGameUpdateAbortInternal(&h), result::kGameUpdateNoContext);
  EXPECT_EQ(tejGameUpdateTermInternal(&h), result::kGameUpdateNoContext);
  EXPECT_EQ(tejGameUpdateGetPkgInfoInternal(&h, 0, &info), result::kGameUpdateNoContext);
  EXPECT_EQ(tejGameUpdateRunInternal(nullptr, &r), result::kGameUpdateInvalidArgument);

  publish("ABCD12345_00", versionFile({Pkg{"01.02"}}));
  auto empty = param("ABCD12345_00", "");  // no installed version: 00.00
  ASSERT_EQ(tejGameUpdateInitInternal(&empty, &h), 0);
  // Between set-up and run there is no package list yet, which is reported differently from a
  // handle without a context.
  EXPECT_EQ(tejGameUpdateGetPkgInfoInternal(&h, 0, &info), result::kGameUpdateNoResult);
  // The missing result is refused before the run begins, so the handle is not used up and the next
  // call does the work.
  EXPECT_EQ(tejGameUpdateRunInternal(&h, nullptr), result::kGameUpdateInvalidArgument);
  EXPECT_EQ(tejGameUpdateRunInternal(&h, &r), 0);
  EXPECT_EQ(r.packageCount, 1u);
  EXPECT_EQ(tejGameUpdateGetPkgInfoInternal(&h, 0, &info), 0);
  // One package gives index 0 alone; the index after it and a negative one get the same code.
  EXPECT_EQ(tejGameUpdateGetPkgInfoInternal(&h, 1, &info), result::kGameUpdateNoResult);
  EXPECT_EQ(tejGameUpdateGetPkgInfoInternal(&h, -1, &info), result::kGameUpdateNoResult);
  EXPECT_EQ(tejGameUpdateGetPkgInfoInternal(&h, 0, nullptr), result::kGameUpdateInvalidArgument);
  EXPECT_EQ(tejGameUpdateTermInternal(&h), 0);
}

// The reader fed offline: one document's result, summed up as text.
std::string readDocument(const std::string& doc, size_t piece, TejGameUpdateAllocFunc alloc = std::malloc) {
  TejGameUpdateInitParamInternal p{};
  p.allocFunc = alloc;
  p.freeFunc = std::free;
  std::snprintf(p.titleId, sizeof p.titleId, "ABCD12345_00");
  std::snprintf(p.appVersion, sizeof p.appVersion, "01.01");
  std::snprintf(p.contentId, sizeof p.contentId, "%s", kContentId);
  p.systemVersion = kSystemVersion;
  TejGameUpdateHandleInternal h{};
  int32_t r = GameUpdateReaderOpen(&p, 5, &h);
  // The prefix marks a failure in Open, where no handle exists that would need a Term;
  // AllocationFailures tells the stages apart by it.
  if (r != 0) return "open " + std::to_string(r);
  // Stops at the first refused piece. The last piece is shortened to what is left: 10 bytes in
  // pieces of 7 are fed as 7 and 3.
  for (size_t at = 0; at < doc.size() && r == 0; at += piece) {
    r = GameUpdateReaderFeed(&h, doc.data() + at, std::min(piece, doc.size() - at));
  }
  TejGameUpdateResultInternal out{};
  // Finish is left out after a refused piece, so out keeps its zeros and the text shows the error
  // code with empty fields.
  if (r == 0) r = GameUpdateReaderFinish(&h, &out);
  std::ostringstream o;
  // Empty fields still print their separators: without a title and a change address three spaces
  // stand between version and count, as in "0 1 01.03   1 0". Flags are printed in hex.
  o << r << " " << out.status << " " << out.latestVersion << " " << out.titleName << " " << out.changeInfoUrl << " "
    << out.packageCount << " " << std::hex << out.flags << std::dec;
  for (int32_t i = 0; r == 0; ++i) {
    TejGameUpdatePkgInfo info{};
    if (tejGameUpdateGetPkgInfoInternal(&h, i, &info) != 0) break;
    o << " " << info.size << "/" << info.type << "/" << info.manifestUrl;
  }
  EXPECT_EQ(tejGameUpdateTermInternal(&h), 0);
  return o.str();
}

// Any cut of the document gives the same result; entities in attributes and texts are
// decoded wherever the cut falls.
TEST(GameUpdateReader, SameResultForAnyPieces) {
  Pkg a{"01.02",
        300,
        "incremental",
        kContentId,
        "",
        "<paramsfo><title_05>Spiel &amp; Spa&#223;</title_05><title>Game</title></paramsfo>"
        "<change_info_05 url=\"https://ci.test/?a=1&amp;b=2\"/>"};
  Pkg b{"01.03",
        500,
        "incremental",
        kContentId,
        "",
        "<hybrid_package size=\"800\" digest=\"" + kDigestB +
            "\" manifest_url=\"https://h.test/?x=1&amp;y=2\" content_id=\"" + kContentId + "\"/>"};
  // In the first row the hybrid of 800 is not above 300 + 500 and replaces both packages; the
  // title stays empty because the newest package has none, although the older one does. The second
  // row shows that "&amp;" is decoded while the numeric form "&#223;" is passed on as written.
  struct Case {
    std::string doc;
    std::string want;
  } cases[] = {
      {versionFile({a, b}), "0 1 01.03   1 0 800/0/https://h.test/?x=1&y=2"},
      {versionFile({a}, " mandatory=\"True\""),
       "0 1 01.02 Spiel & Spa&#223; https://ci.test/?a=1&b=2 1 202 300/1/https://cdn.test/01.02.json"},
      {versionFile({Pkg{"01.02"}, Pkg{"01.02"}}), std::to_string(result::kGameUpdateBadAttribute) + " 0    0 0"},
  };
  for (const Case& c : cases) {
    // One more than the size, so the whole document goes in as a single piece, and the other cuts
    // are measured against it.
    const std::string whole = readDocument(c.doc, c.doc.size() + 1);
    EXPECT_EQ(whole, c.want);
    // Pieces of one byte put a cut at each position, inside names, entities and quotes alike.
    for (size_t piece : {1, 2, 7, 2048}) EXPECT_EQ(readDocument(c.doc, piece), whole) << "pieces of " << piece;
  }
}

// Only the selected hybrid package is read for its values; another one must still carry a
// digest of 64 characters. A refused version file says why on standard output.
TEST(GameUpdateReader, OnlyTheSelectedHybridIsRead) {
  auto hybrid = [](const std::string& size, const std::string& digest) {
    return "<hybrid_package size=\"" + size + "\" digest=\"" + digest + "\" manifest_url=\"h\" content_id=\"" +
           std::string(kContentId) + "\"/>";
  };
  const std::string bad = std::to_string(result::kGameUpdateBadAttribute);
  // Sizes are 100 + 100, so the hybrid of 150 in 01.03 is selected. The newest package comes first
  // in two rows, so the choice must depend on the version and not on the position. The bad size
  // "big" passes in the hybrid that is not selected and is refused in the selected one.
  struct Case {
    const char* name;
    std::string doc;
    std::string want;
  } cases[] = {
      {"values of a hybrid not selected are not read",
       versionFile({Pkg{"01.03", 100, "incremental", kContentId, "", hybrid("150", kDigestB)},
                    Pkg{"01.02", 100, "incremental", kContentId, "", hybrid("big", std::string(64, 'z'))}}),
       "0 1 01.03   1 0 150/0/h"},
      {"a hybrid not selected still needs 64 digest characters",
       versionFile({Pkg{"01.03", 100, "incremental", kContentId, "", hybrid("150", kDigestB)},
                    Pkg{"01.02", 100, "incremental", kContentId, "", hybrid("150", std::string(63, 'a'))}}),
       bad + " 0    0 0"},
      {"the selected hybrid's values are checked",
       versionFile({Pkg{"01.02"}, Pkg{"01.03", 100, "incremental", kContentId, "", hybrid("big", kDigestB)}}),
       bad + " 0    0 0"},
  };
  for (const Case& c : cases) {
    // Opened before the reader runs and made anew for each row, so a message of one row is not
    // found in the next.
    host::OutputCapture out(STDOUT_FILENO);
    EXPECT_EQ(readDocument(c.doc, 16), c.want) << c.name;
    // Two of the three rows are refused, and the message is required for exactly those.
    const bool refused = c.want != "0 1 01.03   1 0 150/0/h";
    EXPECT_EQ(out.contents().find("[ERROR][TejGameUpdate] malformed attribute") != std::string::npos, refused)
        << c.name << ": " << out.contents();
  }
}

// An allocation failing anywhere gives the out-of-memory code and leaks nothing.
std::atomic<int> gAllocLeft{0};
// fetch_sub returns the count before the subtraction: set to 2, two calls succeed, and the third
// and later ones get null, as the count goes on below zero.
void* failingAlloc(size_t n) { return gAllocLeft.fetch_sub(1) > 0 ? std::malloc(n) : nullptr; }

TEST(GameUpdateReader, AllocationFailures) {
  Pkg b{"01.03",
        500,
        "incremental",
        kContentId,
        "",
        "<hybrid_package size=\"800\" digest=\"" + kDigestB + "\" manifest_url=\"h\" content_id=\"" + kContentId +
            "\"/>"};
  // The hybrid of 800 equals 300 + 500 and is therefore merged in, which brings the last of the
  // allocations into play.
  const std::string doc = versionFile({Pkg{"01.02", 300}, b});
  const std::string noMemory = std::to_string(result::kGameUpdateNoMemory);
  // Three blocks, two package copies, the merged node.
  for (int left = 0; left < 6; ++left) {
    gAllocLeft = left;
    const std::string r = readDocument(doc, 64, failingAlloc);
    // With fewer than 3 blocks the failure lies in Open and the text reads "open" and the code;
    // the search starts at 5 to skip the space after "open". From 3 on the code stands first and
    // the first space ends it.
    EXPECT_EQ(r.substr(0, r.find(' ', left < 3 ? 5 : 0)), left < 3 ? "open " + noMemory : noMemory) << left;
  }
  // Six allocations are just enough, so the loop above has failed each one in turn.
  gAllocLeft = 6;
  EXPECT_EQ(readDocument(doc, 64, failingAlloc), "0 1 01.03   1 0 800/0/h");
}

// Version texts in each form set.
TEST(GameUpdateVersion, Forms) {
  // The number in a form's name is the length of text it accepts: "1.02" has 4 characters, "01.02"
  // has 5 and "01.0203" has 7. With 5 and 7 allowed together the minor part is brought to four
  // digits, so "01.02" gives 200 there, while under form 5 alone it gives 2.
  struct Case {
    const char* text;
    uint32_t forms;
    int32_t rc;
    uint16_t major, minor;
  } cases[] = {
      {"01.02", kTejGameUpdateVersionForm5, 0, 1, 2},
      {"99.99", kTejGameUpdateVersionForm5, 0, 99, 99},
      {"1.02", kTejGameUpdateVersionForm5, result::kGameUpdateInvalidArgument, 0, 0},
      {"1.02", kTejGameUpdateVersionForm4, 0, 1, 2},
      {"01.0203", kTejGameUpdateVersionForm7, 0, 1, 203},
      {"01.02", kTejGameUpdateVersionForm5 | kTejGameUpdateVersionForm7, 0, 1, 200},
      {"01.0203", kTejGameUpdateVersionForm5, result::kGameUpdateInvalidArgument, 0, 0},
      {"01,02", kTejGameUpdateVersionForm5, result::kGameUpdateInvalidArgument, 0, 0},
      {"0x.02", kTejGameUpdateVersionForm5, result::kGameUpdateInvalidArgument, 0, 0},
      {"", kTejGameUpdateVersionForm5, result::kGameUpdateInvalidArgument, 0, 0},
  };
  for (const Case& c : cases) {
    // Set anew for each row, so that a value left by the row before cannot pass for a parsed one.
    uint16_t major = 0, minor = 0;
    EXPECT_EQ(GameUpdateParseVersionStr(c.text, &major, &minor, c.forms), c.rc) << c.text;
    if (c.rc == 0) {
      EXPECT_EQ(major, c.major) << c.text;
      EXPECT_EQ(minor, c.minor) << c.text;
    }
  }
}

}  // namespace
