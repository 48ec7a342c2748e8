// Identifiers, Base64, settings, version texts, UTF-8 checks and server error bodies.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "host/keystore.h"
#include "host/path.h"
#include "platform/registry.h"
#include "platform/rtc.h"
#include "qzext/ids.h"
#include "qzext/manager_calls.h"
#include "qzext/time.h"
#include "qzext/util.h"
#include "settings_writer/settings_writer.h"

using namespace tej::qz;

namespace {

// A temporary host root with a key store (the registry keys plus the platform's host-name
// parts, under the reserved test domain) and a settings database, loaded into the registry.
class PlatformSettings : public ::testing::Test {
 protected:
  // The order of the steps counts. The temporary root is set before the key store path and the
  // database path are asked for, both files are written before the registry module starts, and the
  // environment cache is emptied last. Without that last step, a name cached by an earlier test
  // could be returned in place of "np".
  void SetUp() override {
    // mkdtemp writes the generated name over the six X characters in place, so this has to be a
    // writable array and not a pointer to a literal.
    char tmpl[] = "/tmp/oxa-qz-settings-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    previousRoot_ = host::root();
    host::setRoot(root_);
    std::string domain = "platform.test";
    std::string prefix = "auth";
    ASSERT_TRUE(oxa::settings::writeKeystore(
        host::keystore::path(), oxa::settings::defaultKeys(),
        {{TEJ_QZ_KEY_PLATFORM_DOMAIN, std::vector<uint8_t>(domain.begin(), domain.end())},
         {"qz.host.auth", std::vector<uint8_t>(prefix.begin(), prefix.end())}}));
    auto entries = oxa::settings::defaultSettings();
    // remove_if moves the kept entries to the front and erase cuts off the rest. The defaults for
    // four keys go, so the three entries pushed below are the only ones under their keys. The test
    // patch key is not pushed again, which gives its reader a missing key to deal with.
    entries.erase(std::remove_if(entries.begin(), entries.end(),
                                 [](const oxa::settings::Entry& e) {
                                   return e.key == TEJ_QZ_REG_ENV || e.key == TEJ_QZ_REG_DEBUG ||
                                          e.key == TEJ_QZ_REG_SYSTEM_LANGUAGE || e.key == TEJ_QZ_REG_TEST_PATCH;
                                 }),
                  entries.end());
    entries.push_back(oxa::settings::Entry::string(TEJ_QZ_REG_ENV, "np", 17));
    // The debug reader does not hand this number back: with 3 stored here,
    // RegistryReadersAndHostNames expects 1 from it.
    entries.push_back(oxa::settings::Entry::integer(TEJ_QZ_REG_DEBUG, 3));
    entries.push_back(oxa::settings::Entry::integer(TEJ_QZ_REG_SYSTEM_LANGUAGE, 7));
    std::vector<uint8_t> bytes;
    std::string error;
    oxa::settings::Options options;
    ASSERT_TRUE(oxa::settings::build(entries, options, oxa::settings::defaultKeys(), bytes, &error)) << error;
    ASSERT_TRUE(oxa::settings::writeFile(host::map(TEJ_REGMGR_DB_PATH), bytes));
    ASSERT_EQ(tejRegMgrModuleStart(), 0);
    tejQzUtilResetEnvCache();
  }
  void TearDown() override {
    tejQzUtilResetEnvCache();
    std::error_code ec;
    // The overload with an error code does not throw on a failed removal, so the previous root is
    // still put back on the next line.
    std::filesystem::remove_all(root_, ec);
    host::setRoot(previousRoot_);
  }
  std::string root_;
  std::string previousRoot_;
};

// The online id is copied by its own length with no bound, so callers must pass one that fits the
// field. The codes must supply four bytes. At most four bytes of the platform are taken: "zuk"
// leaves a zero in the fourth place, while "fen2" fills the field without a terminator.
TejQzId makeId(const char* online, const char* codes, const char* platform) {
  TejQzId id;
  memset(&id, 0, sizeof id);
  memcpy(id.onlineId.data, online, strlen(online));
  memcpy(id.code1, codes, 4);
  memcpy(id.platform, platform, strnlen(platform, 4));
  // JidAndIdConversionUseEnvironmentAndDomain compares a converted id with one built here byte for
  // byte, so this has to be the value that the conversion from a JID writes too.
  id.marker = 1;
  return id;
}

// ---- Identifiers ----

TEST(Identifiers, ComparisonsAndPlatformCodes) {
  // The three ids share the online id and the codes and differ only in the platform, so the next
  // checks depend on that field alone.
  TejQzId a = makeId("alice", "aaen", ""), zuk = makeId("alice", "aaen", "zuk"), fen = makeId("alice", "aaen", "fen2");
  EXPECT_EQ(tejQzCmpQzId(&a, &zuk), 0);
  EXPECT_EQ(tejQzCmpQzId(&zuk, &fen), TEJ_QZ_UTIL_ERROR_ID_DIFFERS);
  struct Order {
    TejQzId x, y;
    int order;
  };
  // An empty platform ranks like "zuk": a equals zuk, and fen stands below both of them. Ids with
  // different names or codes are ordered by those, so "bob" comes after "alice" and "aafr" after
  // "aaen".
  const Order orders[] = {
      {a, zuk, 0}, {a, a, 0}, {zuk, fen, 1}, {fen, a, -1}, {makeId("bob", "aaen", ""), a, 1},
      {makeId("alice", "aafr", ""), a, 1},
  };
  for (const auto& o : orders) {
    // The start value lies outside the results -1, 0 and 1, so a call that returned 0 without
    // writing the order would be noticed.
    int order = 9;
    ASSERT_EQ(tejQzCmpQzIdInOrder(&o.x, &o.y, &order), 0);
    EXPECT_EQ(order, o.order);
  }
  TejQzId empty{};
  int order;
  EXPECT_EQ(tejQzCmpQzIdInOrder(&empty, &a, &order), TEJ_QZ_UTIL_ERROR_BAD_ID);
  EXPECT_EQ(tejQzCmpQzId(nullptr, &a), TEJ_QZ_ERROR_INVALID_ARGUMENT);

  struct Platform {
    // Five bytes hold the longest codes, "fen2" and "abcd", with their terminator.
    const char code[5];
    int32_t type;
  };
  const Platform platforms[] = {{"", 0}, {"vog", 1}, {"fen2", 2}, {"zuk", 3}, {"abcd", TEJ_QZ_ERROR_UNKNOWN_PLATFORM}};
  for (const auto& p : platforms) {
    TejQzId id = makeId("x", "aaen", p.code);
    EXPECT_EQ(tejQzGetPlatformType(&id), p.type) << p.code;
    // Rows with an error in the type column stop here. For the others the type is turned back into
    // a code in a blank id. Comparing all four bytes also covers the zero after a three-letter
    // code such as "vog".
    if (p.type >= 0) {
      TejQzId set = makeId("x", "aaen", "");
      ASSERT_EQ(tejQzSetPlatformType(&set, static_cast<uint32_t>(p.type)), 0);
      EXPECT_EQ(memcmp(set.platform, id.platform, 4), 0);
    }
  }
  EXPECT_EQ(tejQzSetPlatformType(&a, 4), TEJ_QZ_ERROR_UNKNOWN_PLATFORM);
  TejQzId c = makeId("x", "aaen", "");
  // The flag decides whether a code that is already present is replaced. The blank id becomes type
  // 2, stays 2 when the next call passes false, and becomes 3 only when true is passed.
  ASSERT_EQ(tejQzUtilCanonicalizeQzIdForFen2(&c, false), 0);
  EXPECT_EQ(tejQzGetPlatformType(&c), 2);
  ASSERT_EQ(tejQzUtilCanonicalizeQzIdForZuk(&c, false), 0);  // present code stays
  EXPECT_EQ(tejQzGetPlatformType(&c), 2);
  ASSERT_EQ(tejQzUtilCanonicalizeQzIdForZuk(&c, true), 0);
  EXPECT_EQ(tejQzGetPlatformType(&c), 3);
  EXPECT_EQ(tejQzUtilCanonicalizeQzIdForZuk(nullptr, true), TEJ_QZ_UTIL_ERROR_NULL);
}

TEST(Identifiers, OnlineIdsAndTitleIds) {
  QzOnlineId id;
  EXPECT_TRUE(id.IsEmpty());
  EXPECT_EQ(id.SetQzOnlineIdStr("sixteen-chars-id"), 0);
  EXPECT_EQ(id.Get().term, 0);
  // The text is 17 characters long, one more than fits. The comparison with a fresh id further
  // down shows that the refused call left the earlier 16 characters in place.
  EXPECT_EQ(id.SetQzOnlineIdStr("seventeen-chars-x"), TEJ_QZ_LIB_ERROR_INVALID);
  QzOnlineId other;
  other.SetQzOnlineIdStr("sixteen-chars-id");
  EXPECT_TRUE(id == other);
  other.Clear();
  EXPECT_FALSE(id == other);

  struct Title {
    const char* text;
    int32_t result;
    const char* built;
  };
  // Parsing takes one or two digits after the underscore, and building writes two. "NPWR00001_7"
  // therefore comes back as "NPWR00001_07", while four digits or another separator are refused.
  const Title titles[] = {
      {"NPWR00001_07", 0, "NPWR00001_07"},  {"NPWR00001_7", 0, "NPWR00001_07"},
      {"NPWR00001_99", 0, "NPWR00001_99"},  {"NPWR00001", TEJ_QZ_UTIL_ERROR_BAD_TITLE_ID, nullptr},
      {"NPWR00001-07", TEJ_QZ_UTIL_ERROR_BAD_TITLE_ID, nullptr},
      {"NPWR00001_0077", TEJ_QZ_UTIL_ERROR_BAD_TITLE_ID, nullptr},
  };
  for (const auto& t : titles) {
    TejQzCommunicationId comm;
    EXPECT_EQ(tejQzUtilParseTitleId(&comm, t.text), t.result) << t.text;
    if (t.result != 0) continue;
    // The built text is 9 characters, an underscore, 2 digits and the terminator, 13 bytes in all.
    // Telling the builder 12 must therefore fail.
    char buf[13];
    ASSERT_EQ(tejQzUtilBuildTitleId(&comm, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, t.built);
    EXPECT_EQ(tejQzUtilBuildTitleId(&comm, buf, 12), TEJ_QZ_UTIL_ERROR_SHORT);
  }
  TejQzCommunicationId hundred{};
  memcpy(hundred.data, "NPWR00001", 9);
  // 100 is the first number that two digits cannot show, so the builder refuses it although the
  // buffer is large enough.
  hundred.num = 100;
  char buf[13];
  EXPECT_EQ(tejQzUtilBuildTitleId(&hundred, buf, sizeof buf), TEJ_QZ_UTIL_ERROR_BAD_TITLE_ID);
  QzCommId comm;
  EXPECT_TRUE(comm.IsEmpty());
  // The class is stricter than tejQzUtilParseTitleId, which accepts this same text: it wants the
  // full form with two digits.
  EXPECT_EQ(QzCommId::Parse(&comm, "NPWR00001_7"), TEJ_QZ_LIB_ERROR_INVALID);  // 11 characters
  ASSERT_EQ(QzCommId::Parse(&comm, "NPWR00001_07"), 0);
  ASSERT_EQ(QzCommId::Build(comm, buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "NPWR00001_07");
  QzCommId copy(comm);
  EXPECT_TRUE(copy == comm);
}

// An account manager that knows user 7 as "alice" and reports every other user unknown.
int32_t managerOnlineId(int32_t userId, TejQzOnlineId* out) {
  if (userId != 7) return (int32_t)0x80559b08;
  memset(out, 0, sizeof *out);
  memcpy(out->data, "alice", 5);
  return 0;
}
int32_t managerNoRequest() { return TEJ_QZ_ERROR_NOT_INITIALIZED; }
int32_t managerRequestDone(int32_t) { return 0; }
int32_t managerNoToken(int32_t, const TejQzOnlineId*, TejQzAccessToken*, TejQzIdToken*) {
  return TEJ_QZ_ERROR_NOT_INITIALIZED;
}

TEST(Identifiers, OnlineIdOfAUserFromTheAccountManager) {
  TejQzOnlineId record;
  // A fill that no lookup would produce, saved in a second record, lets a byte comparison prove
  // that a failed call wrote nothing.
  memset(&record, 0x5a, sizeof record);
  const TejQzOnlineId untouched = record;
  QzOnlineId id;
  ASSERT_EQ(id.SetQzOnlineIdStr("bob"), 0);
  // No manager: its "not started" code, and the outputs stay as they were.
  tejQzSetManagerIntCalls(nullptr);
  EXPECT_EQ(QzOnlineId::GetQzOnlineId(User(7), &record), TEJ_QZ_ERROR_NOT_INITIALIZED);
  EXPECT_EQ(QzOnlineId::GetQzOnlineId(User(7), &id), TEJ_QZ_ERROR_NOT_INITIALIZED);
  EXPECT_EQ(memcmp(&record, &untouched, sizeof record), 0);

  const TejQzManagerIntCalls calls = {managerOnlineId, managerNoRequest, managerRequestDone, managerRequestDone,
                                      managerNoToken};
  tejQzSetManagerIntCalls(&calls);
  // The code returned by the manager's callback reaches the caller unchanged, through the overload
  // for the plain record and the one for the class alike.
  EXPECT_EQ(QzOnlineId::GetQzOnlineId(User(8), &record), (int32_t)0x80559b08);
  EXPECT_EQ(QzOnlineId::GetQzOnlineId(User(8), &id), (int32_t)0x80559b08);
  EXPECT_EQ(memcmp(&record, &untouched, sizeof record), 0);
  EXPECT_STREQ(id.Get().data, "bob");

  ASSERT_EQ(QzOnlineId::GetQzOnlineId(User(7), &record), 0);
  EXPECT_STREQ(record.data, "alice");
  ASSERT_EQ(QzOnlineId::GetQzOnlineId(User(7), &id), 0);
  QzOnlineId alice;
  ASSERT_EQ(alice.SetQzOnlineIdStr("alice"), 0);
  EXPECT_TRUE(id == alice);
  EXPECT_EQ(memcmp(&id.Get(), &alice.Get(), sizeof record), 0);  // all 20 bytes copied
  // The call table is a local variable, so it is taken out before it goes out of scope. Later
  // tests then start without a manager.
  tejQzSetManagerIntCalls(nullptr);
}

TEST(Identifiers, JidParseAndSerializeTable) {
  struct Case {
    const char* text;
    int32_t result;
    const char* node;
    const char* domain;
    const char* resource;
  };
  const Case cases[] = {
      {"user@aa.en.np.platform.test/zuk", 0, "user", "aa.en.np.platform.test", "zuk"},
      {"  user@domain", 0, "user", "domain", ""},
      {"domain.only/res", 0, "", "domain.only", "res"},
      {"host.name./x", 0, "", "host.name", "/x"},  // the dot after the domain is skipped as separator
      {"no@", 0, "no", "", ""},
      {"    ", TEJ_QZ_UTIL_ERROR_BAD_JID, nullptr, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    TejQzJid jid;
    char buf[64];
    size_t needed = 0;
    ASSERT_EQ(tejQzUtilParseJid(&jid, c.text, buf, sizeof buf, &needed), c.result);
    if (c.result != 0) continue;
    EXPECT_STREQ(jid.node, c.node);
    EXPECT_STREQ(jid.domain, c.domain);
    EXPECT_STREQ(jid.resource, c.resource);
    // The three parts are stored one after another, each with its own terminator even when it is
    // empty. "domain.only/res" needs 0 + 11 + 3 + 3 = 17 bytes.
    EXPECT_EQ(needed, strlen(c.node) + strlen(c.domain) + strlen(c.resource) + 3);
    size_t measured = 0;
    // With no record and no buffer the call only measures. Callers can ask for the size first,
    // then allocate and parse.
    ASSERT_EQ(tejQzUtilParseJid(nullptr, c.text, nullptr, 0, &measured), 0);
    EXPECT_EQ(measured, needed);
    // The buffer still has 64 bytes; only the size passed in is too small. The record held
    // pointers from the successful parse, and the failure must clear them, as the null domain
    // shows.
    EXPECT_EQ(tejQzUtilParseJid(&jid, c.text, buf, needed - 1, nullptr), TEJ_QZ_UTIL_ERROR_SHORT);
    EXPECT_EQ(jid.domain, nullptr);
  }
  // A null node and an empty resource both count as absent, so neither "@" nor "/" is written. The
  // count of 13 is the 12 characters of the domain plus the terminator.
  TejQzJid domainOnly{nullptr, "example.test", "", nullptr};
  char out[32];
  size_t needed = 0;
  ASSERT_EQ(tejQzUtilSerializeJid(&domainOnly, out, sizeof out, &needed), 0);
  EXPECT_STREQ(out, "example.test");
  EXPECT_EQ(needed, 13u);
  TejQzJid full{"n", "d.test", "r", nullptr};
  EXPECT_EQ(tejQzUtilSerializeJid(&full, out, 10, &needed), TEJ_QZ_UTIL_ERROR_SHORT);
  ASSERT_EQ(tejQzUtilSerializeJid(&full, out, 11, &needed), 0);
  EXPECT_STREQ(out, "n@d.test/r");
  TejQzJid noDomain{"n", "", "r", nullptr};
  EXPECT_EQ(tejQzUtilSerializeJid(&noDomain, out, sizeof out, &needed), TEJ_QZ_UTIL_ERROR_BAD_JID);
}

TEST_F(PlatformSettings, JidAndIdConversionUseEnvironmentAndDomain) {
  TejQzId id = makeId("alice", "aaen", "zuk");
  TejQzJid jid;
  char buf[128];
  size_t needed = 0;
  // The first call measures, the second fails with one byte too few, and the third succeeds with
  // the exact size. The four code letters "aaen" become the labels "aa.en", followed by the
  // environment name and the stored domain.
  ASSERT_EQ(tejQzUtilQzIdToJid(nullptr, &id, nullptr, 0, &needed), 0);
  ASSERT_EQ(tejQzUtilQzIdToJid(&jid, &id, buf, needed - 1, nullptr), TEJ_QZ_UTIL_ERROR_SHORT);
  ASSERT_EQ(tejQzUtilQzIdToJid(&jid, &id, buf, needed, nullptr), 0);
  EXPECT_STREQ(jid.node, "alice");
  EXPECT_STREQ(jid.domain, "aa.en.np.platform.test");
  EXPECT_STREQ(jid.resource, "zuk");
  TejQzId back;
  ASSERT_EQ(tejQzUtilJidToQzId(&back, &jid), 0);
  EXPECT_EQ(memcmp(&back, &id, sizeof id), 0);
  struct Bad {
    const char* node;
    const char* domain;
    const char* resource;
  };
  // Each row spoils one part of a JID that would otherwise convert: an online id of 17 characters,
  // codes without their dot, a foreign domain, a platform longer than four characters, and a
  // missing node.
  const Bad bad[] = {
      {"seventeen-chars-x", "aa.en.np.platform.test", ""},
      {"alice", "aaxen.np.platform.test", ""},
      {"alice", "aa.en.np.other.test", ""},
      {"alice", "aa.en.np.platform.test", "toolong"},
      {"", "aa.en.np.platform.test", ""},
  };
  for (const auto& b : bad) {
    TejQzJid j{b.node, b.domain, b.resource, nullptr};
    EXPECT_EQ(tejQzUtilJidToQzId(&back, &j), TEJ_QZ_UTIL_ERROR_BAD_JID) << b.node << " " << b.domain;
  }
  TejQzId unfilled{};
  EXPECT_EQ(tejQzUtilQzIdToJid(&jid, &unfilled, buf, sizeof buf, nullptr), TEJ_QZ_UTIL_ERROR_BAD_ID);
}

TEST_F(PlatformSettings, RegistryReadersAndHostNames) {
  char env[17] = {};
  ASSERT_EQ(tejQzUtilGetEnv(env), 0);
  EXPECT_STREQ(env, "np");
  QzEnv qzEnv;
  ASSERT_EQ(QzEnv::GetQzEnv(&qzEnv), 0);
  EXPECT_STREQ(qzEnv.name, "np");
  EXPECT_EQ(tejQzUtilGetEnv(nullptr), TEJ_QZ_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(tejQzUtilGetQzDebug(), 1);
  EXPECT_EQ(tejQzUtilGetQzTestPatch(), 0);  // not in the registry: falls back to 0
  int lang = -1;
  ASSERT_EQ(tejQzUtilGetSystemLanguage(&lang), 0);
  EXPECT_EQ(lang, 7);
  // Starting from 5 shows that the 0 checked below was written by the call and not left over.
  int mode = 5;
  EXPECT_EQ(tejQzUtilGetDbgCommerce(&mode), 0);
  EXPECT_EQ(mode, 0);
  EXPECT_EQ(tejQzUtilGetDateSetAuto(), 0);
  char host[64];
  // The name is the prefix stored under "qz.host.auth", then the environment, then the platform
  // domain. It has 21 characters, so a size of 10 is too short. A service without a stored prefix
  // gives the "not initialized" code.
  ASSERT_EQ(tejQzUtilBuildServerHostName("auth", host, sizeof host), 0);
  EXPECT_STREQ(host, "auth.np.platform.test");
  EXPECT_EQ(tejQzUtilBuildServerHostName("auth", host, 10), TEJ_QZ_UTIL_ERROR_SHORT);
  EXPECT_EQ(tejQzUtilBuildServerHostName("unknown", host, sizeof host), TEJ_QZ_ERROR_NOT_INITIALIZED);
  char version[8];
  tejQzGetSdkVersion(version);
  EXPECT_STREQ(version, "1.50");
  tejQzGetNavSdkVersion(version);
  EXPECT_STREQ(version, "00.82");
  // The network clock reads the registry's offset.
  Time t;
  ASSERT_EQ(Time::GetNetworkClock(&t), 0);
  EXPECT_GT(t.GetTick(), TEJ_RTC_TICK_1970);
  ASSERT_EQ(Time::GetUserClock(&t), 0);
  EXPECT_GT(t.GetTick(), TEJ_RTC_TICK_1970);
}

// First calls on several threads at once all read the registry's name; the cache they
// fill together is not raced on (the thread sanitizer tree checks it).
TEST_F(PlatformSettings, EnvironmentCacheFilledByConcurrentFirstCalls) {
  constexpr int kThreads = 8;
  // Both vectors get their full size before a thread starts, and each thread writes only the
  // element at its own index, so the results need no lock.
  std::vector<std::string> seen(kThreads);
  std::vector<int32_t> results(kThreads, -1);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      // Each thread reports in and spins until all eight have done so. Their first calls then fall
      // close together instead of one after another.
      ++ready;
      while (ready.load() < kThreads) std::this_thread::yield();
      char env[17] = {};
      results[i] = tejQzUtilGetEnv(env);
      seen[i] = env;
    });
  }
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(results[i], 0) << i;
    EXPECT_EQ(seen[i], "np") << i;
  }
}

// ---- Base64 ----

TEST(Base64, EncodeDecodeTable) {
  struct Case {
    std::string bytes;
    const char* standard;
    const char* url;
  };
  // The URL form uses "-" and "_" for "+" and "/" and leaves out the padding. The bytes fb ff fe
  // split into the six-bit values 62, 63, 63, 62, which gives "+//+" in one and "-__-" in the
  // other. Explicit lengths keep the row that begins with a zero byte whole.
  const Case cases[] = {
      {"abc", "YWJj", "YWJj"},
      {"ab", "YWI=", "YWI"},
      {"a", "YQ==", "YQ"},
      {"", "", ""},
      {std::string("\xfb\xff\xfe", 3), "+//+", "-__-"},
      {std::string("\x00\x10\x83\x10\x51\x87", 6), "ABCDEFGH", "ABCDEFGH"},
      {"hello world", "aGVsbG8gd29ybGQ=", "aGVsbG8gd29ybGQ"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.standard);
    char out[32];
    int32_t n = tejQzBase64Encoder(reinterpret_cast<const uint8_t*>(c.bytes.data()), out, c.bytes.size());
    EXPECT_EQ(std::string(out, static_cast<size_t>(n)), c.standard);
    n = tejQzBase64UrlEncoder(reinterpret_cast<const uint8_t*>(c.bytes.data()), out, c.bytes.size());
    EXPECT_EQ(std::string(out, static_cast<size_t>(n)), c.url);
    // Empty input encodes to nothing, but both decoders refuse an empty text, as the second table
    // shows, so there is no way back to test here.
    if (c.bytes.empty()) continue;
    uint8_t dec[32];
    n = tejQzBase64Decoder(c.standard, strlen(c.standard), dec, sizeof dec);
    ASSERT_EQ(n, static_cast<int32_t>(c.bytes.size()));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(dec), static_cast<size_t>(n)), c.bytes);
    EXPECT_EQ(tejQzBase64GetDecodeSize(c.standard, strlen(c.standard)), n);
    n = tejQzBase64UrlDecoder(c.url, strlen(c.url), dec, sizeof dec);
    ASSERT_EQ(n, static_cast<int32_t>(c.bytes.size()));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(dec), static_cast<size_t>(n)), c.bytes);
    EXPECT_EQ(tejQzBase64UrlGetDecodeSize(c.url, strlen(c.url)), n);
  }
  struct Bad {
    bool url;
    const char* text;
    size_t room;
    int32_t result;
  };
  // The standard decoder wants whole groups of four, so "YWI" has a bad length, while the URL
  // decoder takes it with or without its "=". A lone "Y" carries six bits, less than one byte, and
  // is refused. Each decoder also refuses the special characters of the other alphabet.
  const Bad bad[] = {
      {false, "YWI", 8, TEJ_QZ_BASE64_ERROR_LENGTH},      {false, "", 8, TEJ_QZ_BASE64_ERROR_LENGTH},
      {false, "YW==YWJj", 8, TEJ_QZ_BASE64_ERROR_CHAR},   {true, "YW==YWJj", 8, TEJ_QZ_BASE64_ERROR_CHAR},
      {false, "YWJj", 2, TEJ_QZ_BASE64_ERROR_LENGTH},     {false, "Y=Jj", 8, TEJ_QZ_BASE64_ERROR_CHAR},
      {false, "YW=j", 8, TEJ_QZ_BASE64_ERROR_CHAR},       {false, "YW_j", 8, TEJ_QZ_BASE64_ERROR_CHAR},
      {true, "YW+j", 8, TEJ_QZ_BASE64_ERROR_CHAR},        {true, "Y", 8, TEJ_QZ_BASE64_ERROR_CHAR},
      {true, "", 8, TEJ_QZ_BASE64_ERROR_CHAR},            {true, "YWI=", 8, 2},
  };
  for (const auto& b : bad) {
    uint8_t dec[8];
    int32_t r = b.url ? tejQzBase64UrlDecoder(b.text, strlen(b.text), dec, b.room)
                      : tejQzBase64Decoder(b.text, strlen(b.text), dec, b.room);
    EXPECT_EQ(r, b.result) << b.text;
  }
}

// ---- UTF-8 checks ----

TEST(Utf8Checks, ValidAndInvalidSequences) {
  struct Case {
    const char* text;
    int64_t chars;
  };
  const Case cases[] = {
      {"", 0},
      {"a\tb\nc\r", 6},
      {"\xC3\xA9t\xC3\xA9", 3},
      {"\xE2\x82\xAC", 1},
      {"\xF0\x9F\x98\x80", 1},
      {"\xF4\x8F\xBF\xBF", 1},            // U+10FFFF
      {"\xED\x9F\xBF", 1},                // U+D7FF
      {"\xEE\x80\x80", 1},                // U+E000
      {"a\x1B", TEJ_QZ_UTIL_ERROR_BAD_CHAR},
      {"\x7F", TEJ_QZ_UTIL_ERROR_BAD_CHAR},
      {"\xC0\x80", TEJ_QZ_UTIL_ERROR_BAD_CHAR},          // overlong NUL
      {"\xC1\xBF", TEJ_QZ_UTIL_ERROR_BAD_CHAR},          // overlong two-byte
      {"\xE0\x80\xAF", TEJ_QZ_UTIL_ERROR_BAD_CHAR},      // overlong three-byte '/'
      {"\xF0\x80\x80\xAF", TEJ_QZ_UTIL_ERROR_BAD_CHAR},  // overlong four-byte
      {"\xED\xA0\x80", TEJ_QZ_UTIL_ERROR_BAD_CHAR},      // surrogate U+D800
      {"\xED\xBF\xBF", TEJ_QZ_UTIL_ERROR_BAD_CHAR},      // surrogate U+DFFF
      {"\xF4\x90\x80\x80", TEJ_QZ_UTIL_ERROR_BAD_CHAR},  // U+110000
      {"\xF5\x80\x80\x80", TEJ_QZ_UTIL_ERROR_BAD_CHAR},
      {"\xF8\x88\x80\x80\x80", TEJ_QZ_UTIL_ERROR_BAD_CHAR},
      {"\x80", TEJ_QZ_UTIL_ERROR_BAD_CHAR},
      {"\xC3", TEJ_QZ_UTIL_ERROR_BAD_CHAR},              // cut at the terminator
      {"\xE2\x82", TEJ_QZ_UTIL_ERROR_BAD_CHAR},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tejQzUtilNumChars(c.text), c.chars) << testing::PrintToString(c.text);
  }
  EXPECT_EQ(tejQzUtilNumChars(nullptr), TEJ_QZ_UTIL_ERROR_NULL);
  // The literal is split because a hex escape takes every hex digit that follows, and "b" is one.
  // The text has three characters in four bytes.
  const char* text = "a\xC3\xA9" "b";
  const char* pos = nullptr;
  // Counting starts at 0. Character 0 is at byte 0, character 1 takes bytes 1 and 2, and character
  // 2 is at byte 3. An index past the end gives the position of the terminator, byte 4.
  ASSERT_EQ(tejQzUtilGetNthChar(2, text, &pos), 0);
  EXPECT_EQ(pos, text + 3);
  ASSERT_EQ(tejQzUtilGetNthChar(10, text, &pos), 0);
  EXPECT_EQ(pos, text + 4);
  pos = nullptr;
  EXPECT_EQ(tejQzUtilGetNthChar(2, "a\x1B" "b", &pos), TEJ_QZ_UTIL_ERROR_BAD_CHAR);
  EXPECT_EQ(pos, nullptr);
}

// ---- Server error bodies ----

TEST(ServerErrors, BodiesToCodes) {
  struct Case {
    int status;
    const char* body;
    uint32_t result;
  };
  // A usable code from the body is placed under 0x82000000: 2105868 is 0x20220C, which gives
  // 0x8220220C. Without one, the HTTP status is added to 0x82F00000, so 404 (0x194) gives
  // 0x82F00194. A status of 99 or 700, or a code as large as 12582912, gives 0x82FFFFFF. Key names
  // match in any case, but a code given as a string or a negative number is not used.
  const Case cases[] = {
      {404, R"({"error":{"code":2105868,"message":"x"}})", 0x8220220C},
      {404, "", 0x82F00194},
      {700, nullptr, 0x82FFFFFF},
      {99, nullptr, 0x82FFFFFF},
      {599, nullptr, 0x82F00257},
      {400, R"({"error":{"code":12582912}})", 0x82FFFFFF},
      {400, R"({"error":{"code":"2105868"}})", 0x82F00190},
      {400, R"({"error":{"code":-1}})", 0x82F00190},
      {400, R"({"error":{"message":"no code"}})", 0x82F00190},
      {400, "not json at all", 0x82F00190},
      {401, R"({"error":{"message":"a } ] { [ in a string","code":4097}})", 0x82001001},
      {500, R"({"ERROR":{"Code":0}})", 0x82000000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<uint32_t>(tejQzServerErrorJsonGetErrorCode(c.status, c.body, c.body ? strlen(c.body) : 0)),
              c.result)
        << c.status << " " << (c.body ? c.body : "(null)");
  }
  JsonParseInfo info;
  EXPECT_EQ(tejQzServerErrorJsonParseInit(&info, nullptr), TEJ_QZ_UTIL_ERROR_NULL);
}

}  // namespace
