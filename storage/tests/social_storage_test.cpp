// The network storages against fake servers over TLS under the host root's CA list, in
// network namespaces the tests create: the OAuth 1.0a signer and the Twitter storage
// (every signature checked by oauthlib, a library nobody here wrote) and the Facebook
// storage (Graph lookups, listings, album creation, multipart uploads checked byte for
// byte). Every reply status the contents judge, transactions ended on every path and no
// TLS context held after 200 uploads.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "certgen.h"
#include "host/output_capture.h"
#include "host/temp_root.h"
#include "http/http.h"
#include "json/memory.h"
#include "json/parser.h"
#include "fake_peers.h"
#include "peers.h"
#include "platform/hash.h"
#include "storage/facebook.h"
#include "storage/result.h"
#include "storage/twitter.h"
#include "storage/youtube.h"
#include "tls/ssl.h"

namespace {

using AbstractStorage::OAuth10A;
using AbstractStorage::String;
namespace result = AbstractStorage::result;

// OXA_SOURCE_DIR is set by the build and is wrapped in a std::string first, so the + joins
// strings. This path serves the --verify runs; the fixture starts its server by the bare script
// name.
const std::string kScript = std::string(OXA_SOURCE_DIR) + "/storage/tests/twitter_server.py";
// The space and the slash must both be percent-encoded in the header, so each signed request also
// exercises the encoder on the key.
constexpr const char* kConsumerKey = "test consumer/key";
// Holds +, & and =, characters with a meaning of their own in form bodies and in the OAuth signing
// key, where & joins the two secrets. A signer that used the secret unescaped would fail the
// server's check.
constexpr const char* kConsumerSecret = "consumer secret+&=";
// Made of unreserved characters alone, so its encoded form equals the plain one. RepliesJudged
// relies on that: one search for this text finds the token in the log whether or not it was
// encoded.
constexpr const char* kToken = "12345-token~value";

std::string jsonQuote(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x80) {
      // An escape is six characters and a terminator, so eight bytes are enough for any value of
      // c.
      char t[8];
      std::snprintf(t, sizeof t, "\\u%04x", c);
      out += t;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// oauthlib's verdict on one header ("ok" or "bad"). Texts are handed over as Latin-1
// code points, so the secrets must stay ASCII here.
std::string oauthlibVerdict(const std::string& dir, const std::string& url, const std::string& auth,
                            const std::string& body, const std::string& consumerSecret,
                            const std::string& tokenSecret) {
  const std::string file = dir + "/verify.json";
  // The stream is a temporary that dies at the end of this statement, which flushes and closes the
  // file before the script is started. A named stream would still be open, perhaps unflushed, when
  // the script reads it.
  std::ofstream(file) << "{\"method\":\"POST\",\"url\":" << jsonQuote(url) << ",\"auth\":" << jsonQuote(auth)
                      << ",\"body\":" << jsonQuote(body) << ",\"consumer_secret\":" << jsonQuote(consumerSecret)
                      << ",\"token_secret\":" << jsonQuote(tokenSecret) << "}";
  // The single quotes keep a path with spaces in one piece. They do not cover a path that itself
  // holds a single quote.
  const std::string cmd = "/usr/bin/python3 '" + kScript + "' --verify '" + file + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return "popen failed";
  // Room for 63 characters of the first output line, plenty for a one-word verdict.
  char line[64] = {};
  const bool got = std::fgets(line, sizeof line, p) != nullptr;
  ::pclose(p);
  // No output, as when the script ends with an exception, gives an empty verdict. It equals
  // neither "ok" nor "bad", so both kinds of expectation fail on it.
  std::string v = got ? line : "";
  while (!v.empty() && v.back() == '\n') v.pop_back();
  return v;
}

// The names of the header's members in the order they stand.
std::vector<std::string> memberNames(const std::string& header) {
  // Walks the header one name="value" at a time. In OAuth a="1", b="2" the first name starts at 6,
  // its = is at 7 and the closing quote at 10; skipping the ", " leads to 13, where b starts.
  std::vector<std::string> names;
  size_t at = 6;  // after "OAuth "
  while (at < header.size()) {
    const size_t eq = header.find('=', at);
    if (eq == std::string::npos) break;
    names.push_back(header.substr(at, eq - at));
    // eq + 2 steps over the = and the opening quote, so the next quote found closes the value.
    // This holds as long as no value contains a raw quote, which percent-encoding ensures.
    const size_t close = header.find('"', eq + 2);
    if (close == std::string::npos) break;
    at = close + 1;
    if (header.compare(at, 2, ", ") == 0) at += 2;
  }
  return names;
}

std::string memberValue(const std::string& header, const std::string& name) {
  // The =" belongs to the search text: without it "oauth_signature" would match inside
  // "oauth_signature_method", which stands earlier in the header.
  const size_t at = header.find(name + "=\"");
  if (at == std::string::npos) return std::string();
  const size_t from = at + name.size() + 2;
  // The value is returned as it stands in the header, still percent-encoded. Callers compare it
  // with encoded text such as "%3D".
  return header.substr(from, header.find('"', from) - from);
}

// The two encoders differ on the space: %20 for the signature and the header, + for a form body.
// In the other cases both give the same text, with capital hex digits and one escape per byte, so
// C3 A9 becomes two escapes.
TEST(OAuth10A, Encoders) {
  struct Case {
    const char* in;
    const char* esc;
    const char* form;
  } cases[] = {
      {"a b~*", "a%20b~%2A", "a+b~%2A"},
      {"\xc3\xa9", "%C3%A9", "%C3%A9"},
      {"A-z_0.9", "A-z_0.9", "A-z_0.9"},
      {"&=+/%", "%26%3D%2B%2F%25", "%26%3D%2B%2F%25"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(OAuth10A::EscEncode(c.in), c.esc) << c.in;
    EXPECT_EQ(OAuth10A::FormEncode(c.in), c.form) << c.in;
  }
  // A null text is accepted and encodes like an empty one. The cast gives the bare nullptr the
  // type const char*.
  EXPECT_EQ(OAuth10A::EscEncode(static_cast<const char*>(nullptr)), "");
  EXPECT_EQ(OAuth10A::FormEncode(nullptr), "");
  // Every byte value, 0x01 to 0xFF: three characters unless unreserved; linear growth.
  std::string all;
  // Starts at 1 and so yields 255 bytes, none of them a terminator that would cut a C string
  // short.
  for (int b = 1; b < 256; ++b) all.push_back(static_cast<char>(b));
  // The 66 unreserved characters are 52 letters, 10 digits and the four marks - . _ ~. The other
  // 189 bytes take three characters each, so the result has 66 + 567 = 633 characters.
  EXPECT_EQ(OAuth10A::EscEncode(all).size(), 66u + 3u * (255u - 66u));
}

// Draws 2000 nonces in a tight loop. A generator seeded from the clock in seconds would repeat
// itself here, and a server refuses a nonce it has already seen with the same timestamp.
TEST(OAuth10A, NoncesComeFreshFromTheRandomSource) {
  const std::string alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_";
  std::set<std::string> seen;
  std::set<size_t> lengths;
  for (int i = 0; i < 2000; ++i) {
    const std::string n = OAuth10A::GetNonce();
    ASSERT_GE(n.size(), 15u);
    ASSERT_LE(n.size(), 30u);
    ASSERT_EQ(n.find_first_not_of(alphabet), std::string::npos) << n;
    // Made within the same second, and still never equal.
    ASSERT_TRUE(seen.insert(n).second) << n;
    lengths.insert(n.size());
  }
  // Lengths 15 to 30 inclusive are 16 values, and with 2000 draws each of them is expected to turn
  // up. A length fixed or drawn from a narrower range fails here.
  EXPECT_EQ(lengths.size(), 16u);
  const std::string ts = OAuth10A::GetTimestamp();
  EXPECT_FALSE(ts.empty());
  EXPECT_EQ(ts.find_first_not_of("0123456789"), std::string::npos);
}

TEST(OAuth10A, HeaderLayoutAndFreshPairPerRequest) {
  OAuth10A signer;
  signer.Init("ck", "cs", "tok", "ts");
  const std::string url = "https://api.twitter.com/1.1/statuses/update.json";
  // Both calls get identical arguments, so a difference between the two headers can come only from
  // the nonce and the timestamp the signer picks itself.
  const std::string a = signer.GetAuthorizeHeader("POST", url.c_str(), {{"status", "x"}});
  const std::string b = signer.GetAuthorizeHeader("POST", url.c_str(), {{"status", "x"}});
  // rfind with position 0 can match only at the start, so a result of 0 means "begins with". The
  // same idiom checks prefixes all through these tests.
  ASSERT_EQ(a.rfind("OAuth ", 0), 0u);
  // The parameters stand in alphabetical order, the order OAuth signs them in, and the signature
  // follows last because it is computed over the others.
  const std::vector<std::string> order = {"oauth_consumer_key", "oauth_nonce",   "oauth_signature_method",
                                          "oauth_timestamp",    "oauth_token",   "oauth_version",
                                          "oauth_signature"};
  EXPECT_EQ(memberNames(a), order) << a;
  EXPECT_EQ(a.find("realm"), std::string::npos);
  EXPECT_EQ(memberValue(a, "oauth_signature_method"), "HMAC-SHA1");
  EXPECT_EQ(memberValue(a, "oauth_version"), "1.0");
  // A signature is 28 Base64 characters ending in "=", encoded in the header.
  EXPECT_EQ(memberValue(a, "oauth_signature").substr(memberValue(a, "oauth_signature").size() - 3), "%3D");
  // The nonce goes into the signed text, so a fresh nonce must also change the signature, as the
  // next line checks.
  EXPECT_NE(memberValue(a, "oauth_nonce"), memberValue(b, "oauth_nonce"));
  EXPECT_NE(memberValue(a, "oauth_signature"), memberValue(b, "oauth_signature"));
  // An empty token leaves oauth_token out of the header and the signed parameters.
  signer.Init("ck", "cs", "", "");
  const std::string c = signer.GetAuthorizeHeader("POST", url.c_str(), {});
  EXPECT_EQ(c.find("oauth_token"), std::string::npos) << c;
  // Reads the parameters kept from the latest GetAuthorizeHeader call. The signer was used with a
  // token before, so this also shows that Init leaves nothing of the old token behind.
  EXPECT_EQ(signer.authorizeParams().count("oauth_token"), 0u);
}

// Has an independent library judge the signer, so a mistake made the same way in signer and test
// cannot pass unseen. The cases cover characters that need escaping, a UTF-8 status, an empty
// token, empty secrets and an empty status.
TEST(OAuth10A, SignaturesVerifiedByOauthlib) {
  if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "python3 not installed";
  host::TempRoot root(false);
  struct Case {
    const char* consumerKey;
    const char* consumerSecret;
    const char* token;
    const char* tokenSecret;
    const char* status;  // null: no request parameter (a multipart update)
  } cases[] = {
      {"ck", "cs", "tok", "ts", "Hello world!"},
      {"ck", "cs", "tok", "ts", nullptr},
      {"key with space", "s&e=c+r/et", "t-1~2", "x y", "caf\xc3\xa9 & more = 100% *"},
      {"ck", "cs", "", "", "no token"},
      {"ck", "", "tok", "", ""},
  };
  for (const Case& c : cases) {
    OAuth10A signer;
    signer.Init(c.consumerKey, c.consumerSecret, c.token, c.tokenSecret);
    const std::string url = "https://api.twitter.com/1.1/statuses/update.json";
    OAuth10A::Params params;
    std::string body;
    // A null status sends neither parameter nor body, while an empty one still signs "status" and
    // sends "status=". The two cases must stay apart.
    if (c.status != nullptr) {
      params["status"] = c.status;
      // The signer gets the raw text and the verifier the form-encoded body. They agree only if
      // decoding the body gives back exactly the text that was signed, for example
      // "Hello+world%21" for "Hello world!".
      body = "status=" + OAuth10A::FormEncode(c.status);
    }
    const std::string header = signer.GetAuthorizeHeader("POST", url.c_str(), params);
    // The verdict file is overwritten on each call, so one temporary directory serves all the
    // cases.
    EXPECT_EQ(oauthlibVerdict(root.path(), url, header, body, c.consumerSecret, c.tokenSecret), "ok") << header;
    // The same header no longer matches once the signed status changes.
    if (c.status != nullptr) {
      // The negative check shows that the verifier really compares signatures: an appended "x"
      // changes the status and must turn "ok" into "bad". Without a status there is no signed body
      // to alter.
      EXPECT_EQ(oauthlibVerdict(root.path(), url, header, body + "x", c.consumerSecret, c.tokenSecret), "bad");
    }
  }
}

// ---- The Twitter storage against the fake status server ----

class MallocAllocator : public tej::Json::MemAllocator {
 public:
  void* allocate(uint32_t size, void*) override { return std::malloc(size); }
  void deallocate(void* p, void*) override { std::free(p); }
};

// The JSON library for the whole program, as the process starts it.
class JsonEnvironment : public ::testing::Environment {
 public:
  // Runs before the first test of the program, so a test may build JSON values without setting the
  // library up itself.
  void SetUp() override {
    tej::Json::InitParameter param;
    param.allocator = &allocator_;
    ASSERT_EQ(json_.initialize(&param), 0);
  }
  void TearDown() override { json_.terminate(); }

 private:
  // Declared before json_, so it is destroyed after it: the library never outlives the allocator
  // it was given.
  MallocAllocator allocator_;
  tej::Json::Initializer json_;
};
// Registered during static initialization, before the tests run. googletest owns the object from
// then on and deletes it, so it must not be deleted here. Environments are set up in the order of
// registration, which puts JSON ahead of the storage heap below.
const auto* const g_json = ::testing::AddGlobalTestEnvironment(new JsonEnvironment);

// The whole program's storage manager on the component's heap, as in the process.
storage_test::StorageHeap* g_storageHeap = nullptr;

// Creates the one heap whose used() figure the leak checks compare. There is no TearDown: the heap
// and the manager on it stay for the life of the process.
class StorageHeapEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    g_storageHeap = new storage_test::StorageHeap;
    // The heap is handed over here, once and before any test, so a test can later call
    // GetInstance() without arguments.
    ASSERT_NE(AbstractStorage::StorageManager::GetInstance(*g_storageHeap, nullptr), nullptr);
  }
};
const auto* const g_storageHeapEnvironment = ::testing::AddGlobalTestEnvironment(new StorageHeapEnvironment);

// The number of TLS contexts that can still be taken.
int freeSslContexts() {
  // Takes contexts until one is refused, counts them and gives them all back. A test compares the
  // count before and after its work: a lower count afterwards means that a context is still held.
  std::vector<int32_t> taken;
  for (;;) {
    const int32_t id = tejSslInit(0x8000);
    if (id < 0) break;
    taken.push_back(id);
  }
  // Everything taken must go back, or the next HTTPS request in the process would find no context
  // free.
  for (int32_t id : taken) tejSslTerm(id);
  return static_cast<int>(taken.size());
}

using storage_test::sha256Hex;

// Copies by size and not up to a terminator, so a text with a zero byte in it would be compared in
// full.
std::string str(const String& s) { return std::string(s.data(), s.size()); }

class TwitterStorageTest : public ::testing::Test {
 protected:
  // The server is started once for the whole suite and shared through the static peers_; the tests
  // differ in the mode they set. The credentials given here must match those in describe(), or the
  // server reports bad signatures.
  static void SetUpTestSuite() {
    peers_.start("twt", {{"127.0.0.1", AbstractStorage::kTwitterApiHost}}, "twitter_server.py",
                 {"--consumer-key", kConsumerKey, "--consumer-secret", kConsumerSecret, "--token", kToken,
                  "--token-secret", "token secret e"});
  }
  static void TearDownTestSuite() { peers_.stop(); }
  void SetUp() override {
    // A skip in SetUp also skips the test body. A setup error, in contrast, is a failure, so a
    // broken server cannot pass as a skipped suite.
    if (peers_.skip) GTEST_SKIP() << "network namespaces not available";
    ASSERT_TRUE(peers_.error.empty()) << peers_.error;
    // Tests count the logged requests and choose server modes, so each one must start without what
    // the test before it left.
    peers_.reset();
  }

  static void setMode(const std::string& m) { peers_.setMode(m); }
  static std::vector<std::string> requests() { return peers_.requests(); }

  // The storage and the folder are locals and are gone when this returns, so the content must work
  // without them. If the folder lookup fails the result is null.
  static std::shared_ptr<AbstractStorage::Content> newContent() {
    AbstractStorage::TwitterStorage storage("twitter:");
    std::shared_ptr<AbstractStorage::Folder> folder;
    EXPECT_EQ(storage.GetForder("twitter:/me", &folder), 0);
    std::shared_ptr<AbstractStorage::Content> content;
    if (folder) {
      EXPECT_EQ(folder->NewContent("ignored", &content), 0);
    }
    return content;
  }
  // The caller's metadata: the four credentials, the status text and the media.
  static void describe(AbstractStorage::Content& content, const std::string& status, uint64_t size,
                       const std::string& filename = "a.jpg") {
    using tejMetadataReaderWriter::Value;
    tejMetadataReaderWriter::Metadata m;
    const std::string tokenSecret = "token secret e";
    const std::pair<const char*, std::string> texts[] = {
        {"oauth10_consumer_key", kConsumerKey}, {"oauth10_consumer_secret", kConsumerSecret},
        {"oauth10_token", kToken},              {"oauth10_token_secret", tokenSecret},
        {"description", status},                {"filename", filename},
        {"content_type", "image/jpeg"}};
    for (const auto& [key, text] : texts) {
      // An ASSERT in a helper returns from the helper alone; the calling test records the failure
      // and still goes on.
      ASSERT_EQ(m.setField(key, Value::Text(text.c_str(), static_cast<int32_t>(text.size()))), 0);
    }
    // The size decides the kind of update: with 0 the content sends a plain status, otherwise a
    // multipart request with media of this many bytes.
    ASSERT_EQ(m.setField("filesize", Value::Number(size)), 0);
    ASSERT_EQ(content.SetMetadata(&m), 0);
  }
  // Open, write data in pieces of at most 64 KiB, close.
  struct Upload {
    // Open is assigned before upload() returns, so this start value is never what a test sees.
    int32_t open = 1;
    int32_t write = 0;
    // Stays 1 when Open failed and Close was not reached, so a check for 0 cannot pass by
    // accident.
    int32_t close = 1;
  };
  static Upload upload(AbstractStorage::Content& content, const std::string& data) {
    Upload u;
    u.open = content.Open(0x201, 0);
    if (u.open != 0) return u;
    // Empty data skips the loop, which is the path of a text update: Open, then Close. The loop
    // also stops at the first failed write.
    for (size_t at = 0; at < data.size() && u.write == 0; at += 0x10000) {
      // The last piece is what remains: 200000 bytes go out as three pieces of 65536 and one of
      // 3392.
      const int32_t n = static_cast<int32_t>(std::min<size_t>(0x10000, data.size() - at));
      int32_t written = -1;
      u.write = content.Write(data.data() + at, n, &written);
      if (u.write == 0) {
        EXPECT_EQ(written, n);
      }
    }
    // Close is called after a failed write too, because it is what ends the request once Open has
    // succeeded.
    u.close = content.Close();
    return u;
  }
  // Null as the first argument asks for all fields. "<absent>" marks a key that is not there,
  // which tests must tell from a key with an empty text, such as content_url after a text update.
  static std::string meta(AbstractStorage::Content& content, const char* key) {
    tejMetadataReaderWriter::Metadata out;
    EXPECT_EQ(content.ParseMetadata(nullptr, &out), 0);
    tejMetadataReaderWriter::Value v;
    if (out.getValue(key, v) != 0) return "<absent>";
    // Numbers are turned into decimal text so that callers can compare every field as a string.
    // Any other type is read as a pointer with a length.
    if (v.m_type == tejMetadataReaderWriter::kUInt64) return std::to_string(v.m_data.u);
    return std::string(static_cast<const char*>(v.m_data.p), static_cast<size_t>(v.m_size));
  }

  static storage_test::FakePeers peers_;
};

storage_test::FakePeers TwitterStorageTest::peers_;

TEST_F(TwitterStorageTest, ServiceStorageAndFolderShapes) {
  AbstractStorage::StorageManager* manager = AbstractStorage::StorageManager::GetInstance();
  // Initialize and Load come first because GetStorage serves loaded services. The test ends with
  // Unload and Terminate, since the manager is shared by the whole process.
  ASSERT_EQ(manager->Initialize(), 0);
  ASSERT_EQ(manager->Load(AbstractStorage::kTwitter), 0);
  std::shared_ptr<AbstractStorage::Storage> storage;
  ASSERT_EQ(manager->GetStorage("twitter:", &storage), 0);
  ASSERT_TRUE(storage);
  EXPECT_EQ(storage->GetService(), AbstractStorage::kTwitter);
  std::shared_ptr<AbstractStorage::Item> item;
  // The path is accepted without its final slash and comes back with one. A path with nothing
  // after the service, or one with "..", is answered as not found and is not normalized.
  ASSERT_EQ(storage->GetItem("twitter:/me", &item), 0);
  EXPECT_EQ(str(item->GetPathName()), "twitter:/me/");
  EXPECT_EQ(storage->GetItem("twitter:", &item), result::kNotFound);
  EXPECT_EQ(storage->GetItem("twitter:/me/../x", &item), result::kNotFound);
  EXPECT_EQ(storage->Serialize(nullptr, nullptr), result::kNotSupported);
  EXPECT_FALSE(storage->IsExist("twitter:/me"));
  auto content = newContent();
  ASSERT_TRUE(content);
  EXPECT_EQ(str(content->GetPathName()), "twitter:/me/");
  // Opening for anything but an upload is refused as an invalid argument, whereas Read is answered
  // as not supported.
  EXPECT_EQ(content->Open(0x1, 0), result::kInvalidArgument);
  EXPECT_EQ(content->ParseMetadata(nullptr, nullptr), result::kInvalidArgument);
  int32_t count = 0;
  EXPECT_EQ(content->Read(nullptr, 0, &count), result::kNotSupported);
  // GetMimeTypes derives its answer from the content_type set here, so the metadata has to come
  // first.
  describe(*content, "x", 0);
  EXPECT_EQ(content->GetMimeTypes(), std::vector<uint32_t>{0x20001});
  EXPECT_EQ(manager->Unload(AbstractStorage::kTwitter), 0);
  EXPECT_EQ(manager->Terminate(), 0);
}

TEST_F(TwitterStorageTest, TextUpdateSignedAndRecorded) {
  auto content = newContent();
  // Size 0 makes this a text update, and the file name handed over must then play no part.
  describe(*content, "Hello world!", 0, "ignored.jpg");
  const Upload u = upload(*content, "");
  ASSERT_EQ(u.open, 0);
  ASSERT_EQ(u.close, 0);
  const auto log = requests();
  ASSERT_EQ(log.size(), 1u);
  // "status=Hello+world%21": 21 bytes, signed with the status.
  EXPECT_EQ(log[0].rfind("/1.1/statuses/update.json signed 21 - OAuth ", 0), 0u) << log[0];
  const std::string path = str(content->GetPathName());
  EXPECT_EQ(path.rfind("twitter:/me/", 0), 0u);
  // "twitter:/me/" has 12 characters, so a longer path means that the id from the reply was
  // appended.
  EXPECT_GT(path.size(), 12u);
  EXPECT_EQ(meta(*content, "description"), "Hello world!");
  // The test never sets this field; the content took it from the server's reply.
  EXPECT_EQ(meta(*content, "create_time"), "Thu Dec 17 17:00:00 +0000 2026");
  EXPECT_EQ(meta(*content, "content_url"), "");
  // Uploaded is final.
  EXPECT_EQ(content->Open(0x201, 0), result::kAlready);
}

TEST_F(TwitterStorageTest, MediaUpdateLaidOutByteForByte) {
  std::string media(200000, '\0');
  // The multiplication alone would repeat every 256 bytes; mixing in i >> 7 varies the blocks, so
  // a shift by 256 bytes shows up in the digest.
  for (size_t i = 0; i < media.size(); ++i) media[i] = static_cast<char>((i * 131) ^ (i >> 7));
  auto content = newContent();
  describe(*content, "Hi", media.size());
  // Open, Write and Close are called directly instead of through upload(), so the announced length
  // can be read while the request is open.
  ASSERT_EQ(content->Open(0x201, 0), 0);
  // head + media + 38 (the closing line); the head holds "Hi" and "a.jpg".
  const std::string head = std::string("--ABS_TWITTER_API_MUTIPARTBOUNDARY\r\n") +
                           "Content-Disposition: form-data; name=\"status\"\r\n\r\nHi\r\n" +
                           "--ABS_TWITTER_API_MUTIPARTBOUNDARY\r\nContent-Type: application/octet-stream\r\n" +
                           "Content-Disposition: form-data; name=\"media[]\"; filename=\"a.jpg\"\r\n\r\n";
  // With "Hi" and "a.jpg" the head has 233 bytes, so the request announces 233 + 200000 + 38 =
  // 200271. The boundary with its two leading dashes takes 34 of the 38 bytes.
  const uint64_t expected = head.size() + media.size() + 38;
  // The length is fixed at Open, before any media is written: it goes out in the request header,
  // so the bytes that follow must add up to it exactly.
  EXPECT_EQ(meta(*content, "content_length"), std::to_string(expected));
  for (size_t at = 0; at < media.size(); at += 0x10000) {
    int32_t written = 0;
    const int32_t n = static_cast<int32_t>(std::min<size_t>(0x10000, media.size() - at));
    ASSERT_EQ(content->Write(media.data() + at, n, &written), 0);
  }
  int32_t none = -1;
  // A write of nothing succeeds in the middle of a request. The count starts at -1 to show that
  // the call really stores 0.
  EXPECT_EQ(content->Write(media.data(), 0, &none), 0);
  EXPECT_EQ(none, 0);
  ASSERT_EQ(content->Close(), 0);
  const auto log = requests();
  ASSERT_EQ(log.size(), 1u);
  // A log line holds the path, the signature verdict, the body length, the digest of the media and
  // the header. A digest equal to the local one proves that the file part arrived unchanged
  // between head and closing line.
  EXPECT_EQ(log[0].rfind("/1.1/statuses/update_with_media.json signed " + std::to_string(expected) + " " +
                             sha256Hex(media) + " OAuth ",
                         0),
            0u)
      << log[0];
  // Cuts off the 12 characters of "twitter:/me/" and leaves the id, which the expected media URL
  // is built from.
  const std::string id = str(content->GetPathName()).substr(12);
  EXPECT_EQ(meta(*content, "content_url"), "http://pbs.example/media/" + id + ".jpg");
}

// Puts the client through each kind of bad reply and checks the same things every time: a failure
// code, a bounded log without credentials, an unchanged path, and no TLS context or heap memory
// kept.
TEST_F(TwitterStorageTest, RepliesJudged) {
  struct Case {
    const char* mode;
    int32_t close;  // 1: any failure code
    const char* logLine;
  } cases[] = {
      {"403", result::kRequestFailed, "Finish Fail[0][403]"},
      {"500", result::kRequestFailed, "Finish Fail[0][500]"},
      {"garbage", 1, nullptr},
      {"noid", result::kRequestFailed, "reply without id_str"},
      {"drop", 1, nullptr},
      // An error document is logged cut; a reply larger than the component takes is
      // refused instead of filling its heap.
      {"longerror", result::kRequestFailed, "Finish Fail[0][500]"},
      {"huge", result::kRequestFailed, "reply body over 65536 bytes refused"},
  };
  for (const Case& c : cases) {
    setMode(c.mode);
    // Both baselines are taken before the content exists and compared after it is destroyed, so
    // whatever the content itself owns does not count as a loss.
    const int before = freeSslContexts();
    const uint32_t heapBefore = g_storageHeap->used();
    auto content = newContent();
    describe(*content, "status text", 3000);
    host::OutputCapture out(1);
    const Upload u = upload(*content, std::string(3000, 'm'));
    const std::string text = out.contents();
    // A dropped connection may be noticed in Open or not before Close. For the other modes Open
    // has to succeed, so a failure there is accepted for "drop" alone.
    if (u.open == 0) {
      if (c.close == 1) {
        EXPECT_NE(u.close, 0) << c.mode;
      } else {
        EXPECT_EQ(u.close, c.close) << c.mode;
      }
    } else {
      EXPECT_STREQ(c.mode, "drop");
    }
    if (c.logLine != nullptr) {
      EXPECT_NE(text.find(c.logLine), std::string::npos) << c.mode << "\n" << text.substr(0, 4096);
    }
    // Also holds for "longerror" and "huge": a large reply must not be copied into the log in
    // full.
    EXPECT_LT(text.size(), 2048u) << c.mode;
    // Nothing of the credentials reaches the log.
    EXPECT_EQ(text.find(kToken), std::string::npos) << c.mode;
    EXPECT_EQ(text.find("consumer secret"), std::string::npos) << c.mode;
    // The cast relies on newContent() going through the Twitter folder, whose contents are of this
    // type.
    auto* tc = static_cast<AbstractStorage::TwitterContent*>(content.get());
    EXPECT_FALSE(tc->uploaded()) << c.mode;
    EXPECT_EQ(str(content->GetPathName()), "twitter:/me/") << c.mode;
    // Not uploaded: the request's content length is still reported.
    if (u.open == 0) {
      // 242 is the head with the 11-byte "status text" in place of "Hi": 233 - 2 + 11. The whole
      // request is therefore 242 + 3000 + 38 = 3280 bytes.
      EXPECT_EQ(meta(*content, "content_length"), std::to_string(242 + 3000 + 38)) << c.mode;
    }
    // Destroys the content before measuring, since its client may still hold a connection and
    // buffers.
    content.reset();
    EXPECT_EQ(freeSslContexts(), before) << c.mode;
    EXPECT_EQ(g_storageHeap->used(), heapBefore) << c.mode;
    // A failed content can be opened again and succeeds once the server does.
    if (c.mode == std::string("403")) {
      setMode("ok");
      auto again = newContent();
      describe(*again, "status text", 3000);
      const Upload ok = upload(*again, std::string(3000, 'm'));
      EXPECT_EQ(ok.close, 0);
    }
  }
}

// A closing line that does not go out answers -1 and keeps the transaction; the next
// request of the client ends it first and goes through.
TEST_F(TwitterStorageTest, AFailedClosingLineKeepsTheTransaction) {
  // Derived from the client so that the test can reach m_transaction and make sends fail at a
  // chosen moment, which a server mode could not time as exactly.
  struct Api : AbstractStorage::TwitterAPI {
    // Ends the libraries under the open request: every later send of it fails.
    void cut() { m_transaction->Term(); }
  };
  const int before = freeSslContexts();
  {
    // The inner block ends the client's life before the contexts are counted again below.
    Api api;
    api.SetAuthParam(kConsumerKey, kConsumerSecret, kToken, "token secret e");
    ASSERT_EQ(api.Start("Hi", "a.jpg", "image/jpeg", 10), 0);
    ASSERT_EQ(api.SendContent("0123456789", 10), 0);
    // Comes after the media was sent, so the closing line that Finish sends is the first thing to
    // fail.
    api.cut();
    int32_t status = 0;
    String body;
    EXPECT_EQ(api.Finish(status, body), -1);
    EXPECT_TRUE(api.holdsTransaction());
    // The same object starts again while it still holds the failed transaction; this works only if
    // Start ends the old one first.
    ASSERT_EQ(api.Start("Hi", "a.jpg", "image/jpeg", 10), 0);
    ASSERT_EQ(api.SendContent("0123456789", 10), 0);
    EXPECT_EQ(api.Finish(status, body), 0);
    EXPECT_EQ(status, 200);
    EXPECT_FALSE(api.holdsTransaction());
  }
  EXPECT_EQ(freeSslContexts(), before);
}

TEST_F(TwitterStorageTest, TwoHundredUploadsHoldNoContext) {
  const int before = freeSslContexts();
  // With no context free at the start, the comparison at the end would hold without proving
  // anything.
  ASSERT_GT(before, 0);
  int failed = 0;
  for (int i = 0; i < 200; ++i) {
    // Every fifth upload meets a server that drops the connection.
    setMode(i % 5 == 4 ? "drop" : "ok");
    auto content = newContent();
    // Even rounds send a text update and odd ones 1000 bytes of media. Drops fall on rounds 4, 9,
    // 14 and so on, so they hit both kinds.
    describe(*content, "n" + std::to_string(i), i % 2 == 0 ? 0 : 1000);
    const Upload u = upload(*content, i % 2 == 0 ? std::string() : std::string(1000, 'x'));
    if (i % 5 == 4) {
      // Counts a round once, whether the failure came from Open or from Close.
      failed += (u.open != 0 || u.close != 0) ? 1 : 0;
    } else {
      ASSERT_EQ(u.open, 0) << i;
      ASSERT_EQ(u.close, 0) << i;
    }
  }
  // One round in five out of 200 is dropped, and all 40 must be reported. A smaller number would
  // mean that a lost upload was taken for a success.
  EXPECT_EQ(failed, 40);
  EXPECT_EQ(freeSslContexts(), before);
  // Every signed request carried a nonce of its own.
  std::set<std::string> verdicts;
  // Cuts out the second word of each line, the verdict. In "/a signed 21" the spaces are at 2 and
  // 9, so six characters from 3 on give "signed". A set is enough, as only the presence of a
  // verdict matters.
  for (const std::string& l : requests()) verdicts.insert(l.substr(l.find(' ') + 1, l.find(' ', l.find(' ') + 1) - l.find(' ') - 1));
  EXPECT_EQ(verdicts.count("nonce-reused"), 0u);
  EXPECT_EQ(verdicts.count("badsig"), 0u);
}

// ---- The Facebook storage against the fake Graph server ----

constexpr const char* kFbToken = "fb-test-token";

class FacebookStorageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The photo host and the video host get addresses of their own, and both lead to the same fake
    // server, whose log names the host a request was meant for.
    peers_.start("fbk", {{"127.0.0.1", AbstractStorage::kGraphApiHost}, {"127.0.0.2", AbstractStorage::kGraphVideoHost}},
                 "graph_server.py", {"--token", kFbToken});
  }
  static void TearDownTestSuite() { peers_.stop(); }
  void SetUp() override {
    if (peers_.skip) GTEST_SKIP() << "network namespaces not available";
    ASSERT_TRUE(peers_.error.empty()) << peers_.error;
    peers_.reset();
  }

  static void setMode(const std::string& m) { peers_.setMode(m); }
  static std::vector<std::string> requests() { return peers_.requests(); }
  // A negative fileSize leaves the filesize field out, which suits storages and folders. Zero
  // would still set it.
  static void setTexts(AbstractStorage::Item& item, const std::vector<std::pair<const char*, std::string>>& texts,
                       int64_t fileSize = -1) {
    using tejMetadataReaderWriter::Value;
    tejMetadataReaderWriter::Metadata m;
    for (const auto& [key, text] : texts) {
      ASSERT_EQ(m.setField(key, Value::Text(text.c_str(), static_cast<int32_t>(text.size()))), 0);
    }
    if (fileSize >= 0) {
      ASSERT_EQ(m.setField("filesize", Value::Number(static_cast<uint64_t>(fileSize))), 0);
    }
    ASSERT_EQ(item.SetMetadata(&m), 0);
  }
  // The token is set on the storage itself. Tests pass another one to see lookups refused.
  static std::shared_ptr<AbstractStorage::FacebookStorage> storage(const std::string& token = kFbToken) {
    auto s = AbstractStorage::NewItem<AbstractStorage::FacebookStorage>(String("facebook:"));
    setTexts(*s, {{"access_token", token}});
    return s;
  }
  static std::shared_ptr<AbstractStorage::Content> newContent(const String& folderPath, const std::string& ctype,
                                                              const std::string& description, int64_t size) {
    // The folder is built directly instead of being looked up, so preparing a content causes no
    // request and the log of an upload holds exactly one line.
    AbstractStorage::FacebookFolder folder(folderPath, true);
    std::shared_ptr<AbstractStorage::Content> content;
    EXPECT_EQ(folder.NewContent("x", &content), 0);
    // The title holds an & and the privacy value is JSON, so both must be escaped to reach the
    // server whole in a query string.
    setTexts(*content,
             {{"access_token", kFbToken}, {"content_type", ctype}, {"filename", "a.jpg"},
              {"title", "My title & more"}, {"description", description}, {"privacy", "{\"value\":\"SELF\"}"}},
             size);
    return content;
  }
  static int32_t upload(AbstractStorage::Content& content, const std::string& data) {
    int32_t rc = content.Open(0x201, 0);
    if (rc != 0) return rc;
    for (size_t at = 0; at < data.size() && rc == 0; at += 0x10000) {
      int32_t written = 0;
      rc = content.Write(data.data() + at, static_cast<int32_t>(std::min<size_t>(0x10000, data.size() - at)), &written);
    }
    // Close runs even after a failed write so that the request is ended. The caller then gets the
    // write's code, as the earlier failure tells more than the one from Close.
    const int32_t close = content.Close();
    return rc != 0 ? rc : close;
  }
  // A non-null in record restricts the answer to the fields it names. The return code goes to rc
  // and is not checked here, because some tests expect the call to fail.
  static std::string meta(AbstractStorage::Item& item, const char* key, tejMetadataReaderWriter::Metadata* in = nullptr,
                          int32_t* rc = nullptr) {
    tejMetadataReaderWriter::Metadata out;
    const int32_t r = item.ParseMetadata(in, &out);
    if (rc != nullptr) *rc = r;
    tejMetadataReaderWriter::Value v;
    if (out.getValue(key, v) != 0) return "<absent>";
    if (v.m_type == tejMetadataReaderWriter::kUInt64) return std::to_string(v.m_data.u);
    return std::string(static_cast<const char*>(v.m_data.p), static_cast<size_t>(v.m_size));
  }

  static storage_test::FakePeers peers_;
};

storage_test::FakePeers FacebookStorageTest::peers_;

TEST_F(FacebookStorageTest, LookupsAndListing) {
  auto s = storage();
  // The type comes from what the server says about the id and not from the path's shape: 100 is an
  // album and found with or without its final slash, while 200 is a photo and so a content.
  struct Case {
    const char* path;
    int32_t rc;
    AbstractStorage::ItemType type;
  } cases[] = {
      {"facebook:/me/", 0, AbstractStorage::kFolder},
      {"facebook:/me", 0, AbstractStorage::kFolder},
      {"facebook:/me/100/", 0, AbstractStorage::kFolder},
      {"facebook:/me/100/200", 0, AbstractStorage::kContent},
      {"facebook:/me/999", result::kRequestFailed, AbstractStorage::kAny},
      {"facebook:", result::kRequestFailed, AbstractStorage::kAny},
  };
  for (const Case& c : cases) {
    std::shared_ptr<AbstractStorage::Item> item;
    EXPECT_EQ(s->GetItem(c.path, &item), c.rc) << c.path;
    if (c.rc == 0) {
      ASSERT_TRUE(item) << c.path;
      EXPECT_EQ(item->GetType(), c.type) << c.path;
    }
  }
  EXPECT_TRUE(s->IsExist("facebook:/me/100"));
  EXPECT_FALSE(s->IsExist("facebook:/me/999"));
  std::shared_ptr<AbstractStorage::Folder> folder;
  std::shared_ptr<AbstractStorage::Content> content;
  // The id exists here but is of the other kind, and that counts as not found rather than as a
  // failed request.
  EXPECT_EQ(s->GetForder("facebook:/me/100/200", &folder), result::kItemNotFound);
  EXPECT_EQ(s->GetContent("facebook:/me/100", &content), result::kItemNotFound);
  EXPECT_FALSE(storage("wrong")->IsExist("facebook:/me"));
  // Depth counts the components after the service, and a final slash adds none: "/me/123/" has
  // two. A text without a service prefix gives -1, which keeps it apart from the root's 0.
  EXPECT_EQ(AbstractStorage::FacebookStorage::countPathDepth("facebook:"), 0);
  EXPECT_EQ(AbstractStorage::FacebookStorage::countPathDepth("facebook:/me/123/"), 2);
  EXPECT_EQ(AbstractStorage::FacebookStorage::countPathDepth(""), -1);

  // The user lists its albums, photos and uploaded videos; NextItem past the end refuses.
  ASSERT_EQ(s->GetForder("facebook:/me/", &folder), 0);
  // The folder gets a token of its own before it is opened, as listing sends requests in its name.
  setTexts(*folder, {{"access_token", kFbToken}});
  ASSERT_EQ(folder->Open(AbstractStorage::kAny), 0);
  std::vector<std::string> listed;
  std::shared_ptr<AbstractStorage::Item> item;
  while (folder->NextItem(&item) == 0) listed.push_back(str(item->GetPathName()) + ":" + std::to_string(item->GetType()));
  // The digit after the last colon is the item type, 2 for a folder and 3 for a content. Albums
  // are given a final slash, photos and videos are not.
  EXPECT_EQ(listed, (std::vector<std::string>{"facebook:/me/100/:2", "facebook:/me/200:3", "facebook:/me/300:3"}));
  // Asking again after the end gives the same answer, so a caller may test for the end more than
  // once.
  EXPECT_EQ(folder->NextItem(&item), result::kItemNotFound);
  EXPECT_EQ(folder->Close(), 0);

  // Album metadata: all ten keys, or the selected ones only.
  AbstractStorage::FacebookFolder album("facebook:/me/100/", true);
  setTexts(album, {{"access_token", kFbToken}});
  EXPECT_EQ(meta(album, "title"), "Trip");
  // A slash in a key stands for nesting: the value comes from the member "name" inside the reply's
  // "from" object.
  EXPECT_EQ(meta(album, "from/name"), "Test User");
  EXPECT_EQ(meta(album, "can_upload"), "1");
  // Serves as a selector: its keys name the wanted fields, and the empty value of "title" does not
  // matter.
  tejMetadataReaderWriter::Metadata only;
  ASSERT_EQ(only.setField("title", tejMetadataReaderWriter::Value::Text("", 0)), 0);
  EXPECT_EQ(meta(album, "description", &only), "<absent>");
  EXPECT_EQ(meta(album, "title", &only), "Trip");
  // Photo metadata with its image sizes, height first.
  AbstractStorage::FacebookContent photo("facebook:/me/100/200", true);
  setTexts(photo, {{"access_token", kFbToken}});
  EXPECT_EQ(meta(photo, "images_url/720/960"), "https://cdn.example/200-720.jpg");
  EXPECT_EQ(meta(photo, "images_url/130/173"), "https://cdn.example/200-130.jpg");
  EXPECT_EQ(meta(photo, "height"), "720");
  int32_t rc = 0;
  // The text returned is of no interest here. Selecting fields is not implemented for photos, and
  // the code in rc says so.
  meta(photo, "title", &only, &rc);
  EXPECT_EQ(rc, result::kNotImplemented);
}

// A listing entry's id becomes one path component of the child: empty, dot and slashed ids
// (an empty one would name the folder itself and a walk would never end) are skipped.
TEST(FacebookListing, UnusableIdsAreSkipped) {
  const std::string body =
      R"({"data":[{"id":"101"},{"id":""},{"id":"."},{"id":".."},{"id":"a/b"},{"name":"no id"},{"id":"202"}]})";
  std::vector<AbstractStorage::FacebookFolderEntry> entries;
  // The parser is static and takes the reply as bytes, so no server is needed and this runs even
  // where network namespaces are not available.
  EXPECT_TRUE(AbstractStorage::FacebookFolder::ParseListReply(200, body.data(), body.size(), AbstractStorage::kFolder,
                                                              entries));
  // Two of the seven entries survive. The entry with no id at all is dropped like the unusable
  // ones, and the good id after it is still read, so one bad entry does not end the list.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].id, "101");
  EXPECT_EQ(entries[1].id, "202");
}

// A record whose field "extra" carries a value type no record stores (7): a reader of
// records that did not come from a stored table (a class of the caller's own).
class RecordWithUnknownType : public tejMetadataReaderWriter::Metadata {
 public:
  explicit RecordWithUnknownType(std::vector<std::string> keys) : keys_(std::move(keys)) {}
  int32_t getField(int32_t index, std::string& key, tejMetadataReaderWriter::Value& value, bool& last) const override {
    if (index < 0 || static_cast<size_t>(index) >= keys_.size()) return -1;
    key = keys_[static_cast<size_t>(index)];
    value = tejMetadataReaderWriter::Value::Text("x", 1);
    // Set after Text() filled the value in, so the record still has a valid pointer and length and
    // is odd in its type alone.
    value.m_type = 7;
    // Tells the reader that this was the final field, so it can stop without asking for an index
    // that would answer -1.
    last = static_cast<size_t>(index) + 1 == keys_.size();
    return 0;
  }

 private:
  std::vector<std::string> keys_;
};

// Each content copies the fields of a record by their value type; a field of another type
// is not copied, so a member of that name set before keeps its value (and the media type
// it names).
TEST(SocialContents, AFieldOfAnotherTypeLeavesTheMemberAsItWas) {
  using tejMetadataReaderWriter::Value;
  tejMetadataReaderWriter::Metadata first;
  // The explicit lengths must match the texts: "image/jpeg" has 10 characters and "Trip" has 4.
  ASSERT_EQ(first.setField("content_type", Value::Text("image/jpeg", 10)), 0);
  ASSERT_EQ(first.setField("title", Value::Text("Trip", 4)), 0);
  // The first two keys repeat fields that are already set and the third is new. That covers both
  // outcomes: an old value stays, and a new name is not added.
  RecordWithUnknownType second({"content_type", "title", "fresh"});
  const std::vector<std::shared_ptr<AbstractStorage::Content>> contents = {
      AbstractStorage::NewItem<AbstractStorage::FacebookContent>(String("facebook:/me/"), false),
      AbstractStorage::NewItem<AbstractStorage::YoutubeContent>(String("youtube:/me/"), false),
      AbstractStorage::NewItem<AbstractStorage::TwitterContent>(String("twitter:/me/"), false),
  };
  for (const auto& content : contents) {
    ASSERT_TRUE(content);
    ASSERT_EQ(content->SetMetadata(&first), 0);
    ASSERT_EQ(content->SetMetadata(&second), 0);
    // Still the media type of image/jpeg, so the second record neither replaced nor cleared
    // content_type.
    EXPECT_EQ(content->GetMimeTypes(), std::vector<uint32_t>{0x20001}) << str(content->GetPathName());
  }
  // Starts at 1, so the Facebook content is judged by its media type alone. The casts below depend
  // on the order of the vector: index 1 is YouTube and index 2 Twitter.
  for (size_t i = 1; i < contents.size(); ++i) {
    const tej::Json::Object& m = i == 1 ? static_cast<AbstractStorage::YoutubeContent&>(*contents[i]).metadata()
                                        : static_cast<AbstractStorage::TwitterContent&>(*contents[i]).metadata();
    const auto title = m.find(tej::Json::String("title"));
    ASSERT_NE(title, m.end());
    EXPECT_EQ(std::string(title->second.getString().data(), title->second.getString().size()), "Trip");
    EXPECT_EQ(m.count(tej::Json::String("fresh")), 0u);
  }
}

TEST_F(FacebookStorageTest, AlbumCreatedUnderTheUser) {
  AbstractStorage::FacebookFolder me("facebook:/me/", true);
  std::shared_ptr<AbstractStorage::Folder> album;
  // The name given here is not used: the album is named by the title set on the next line, which
  // the server logs as "name".
  ASSERT_EQ(me.NewFolder("ignored", &album), 0);
  setTexts(*album, {{"access_token", kFbToken}, {"title", "Trip & Co"}, {"description", "a=b"}, {"privacy", "x y"}});
  int32_t rc = 0;
  // Before Open the album exists only on the client's side, so there is no metadata to fetch.
  meta(*album, "title", nullptr, &rc);
  EXPECT_EQ(rc, result::kNotFound);
  // Opening a new folder is what creates the album on the server. Its path then ends in the id
  // from the reply, and the ids of this server's albums start with 5.
  ASSERT_EQ(album->Open(AbstractStorage::kAny), 0);
  const std::string path = str(album->GetPathName());
  EXPECT_EQ(path.rfind("facebook:/me/5", 0), 0u) << path;
  const auto log = requests();
  ASSERT_FALSE(log.empty());
  EXPECT_NE(log[0].find("\"path\": \"me/albums\""), std::string::npos) << log[0];
  EXPECT_NE(log[0].find("\"name\": \"Trip & Co\""), std::string::npos) << log[0];
  // The description travels as "message". Its = and the & in the name arrive whole only when the
  // parameters are encoded properly.
  EXPECT_NE(log[0].find("\"message\": \"a=b\""), std::string::npos) << log[0];
  EXPECT_NE(log[0].find("\"privacy\": \"x y\""), std::string::npos) << log[0];
  // A new folder of an album folder is an album of the user too; its path goes on from
  // the album folder's path.
  AbstractStorage::FacebookFolder inner("facebook:/me/100/", true);
  ASSERT_EQ(inner.NewFolder("ignored", &album), 0);
  setTexts(*album, {{"access_token", kFbToken}, {"title", "Inner"}});
  // Removes the log so that entry 0 below belongs to the second album.
  std::filesystem::remove(peers_.dir + "/requests.log");
  ASSERT_EQ(album->Open(AbstractStorage::kAny), 0);
  EXPECT_NE(requests().at(0).find("\"path\": \"me/albums\""), std::string::npos) << requests().at(0);
  EXPECT_EQ(str(album->GetPathName()).rfind("facebook:/me/100/5", 0), 0u) << str(album->GetPathName());
}

TEST_F(FacebookStorageTest, UploadsLaidOutByteForByte) {
  std::string media(150000, '\0');
  for (size_t i = 0; i < media.size(); ++i) media[i] = static_cast<char>((i * 7) ^ (i >> 9));
  // The target depends on the folder and on the media type. A photo goes to its album or to the
  // user, while a video goes to the video host under the user even when the folder is an album,
  // and only a video carries its title in the query.
  struct Case {
    const char* folder;
    const char* ctype;
    const char* host;
    const char* path;
    const char* query;
  } cases[] = {
      {"facebook:/me/", "image/jpeg", "graph.facebook.com", "me/photos", "[\"access_token\", \"privacy\"]"},
      {"facebook:/me/100/", "image/jpeg", "graph.facebook.com", "100/photos", "[\"access_token\", \"privacy\"]"},
      {"facebook:/me/100/", "video/mp4", "graph-video.facebook.com", "me/videos",
       "[\"access_token\", \"title\", \"privacy\"]"},
  };
  for (const Case& c : cases) {
    // Each case expects exactly one logged request, so the lines of the case before it must go.
    std::filesystem::remove(peers_.dir + "/requests.log");
    auto content = newContent(c.folder, c.ctype, "hi", media.size());
    ASSERT_EQ(content->Open(0x201, 0), 0) << c.path;
    // Photo: 197 + description + file name + content type + size; a video adds 4.
    const uint64_t expected = 197 + 2 + 5 + std::strlen(c.ctype) + media.size() + (c.path[3] == 'v' ? 4 : 0);
    EXPECT_EQ(meta(*content, "content_length"), std::to_string(expected)) << c.path;
    for (size_t at = 0; at < media.size(); at += 0x10000) {
      int32_t written = 0;
      ASSERT_EQ(content->Write(media.data() + at, static_cast<int32_t>(std::min<size_t>(0x10000, media.size() - at)),
                               &written),
                0);
    }
    ASSERT_EQ(content->Close(), 0) << c.path;
    const std::string path = str(content->GetPathName());
    // The path is the folder's path with the id from the reply appended; media ids of this server
    // start with 9.
    EXPECT_EQ(path.rfind(std::string(c.folder) + "9", 0), 0u) << path;
    const auto log = requests();
    ASSERT_EQ(log.size(), 1u);
    const std::string& l = log[0];
    EXPECT_NE(l.find("\"ok\": true"), std::string::npos) << l;
    EXPECT_NE(l.find(std::string("\"host\": \"") + c.host), std::string::npos) << l;
    EXPECT_NE(l.find(std::string("\"path\": \"") + c.path + "\""), std::string::npos) << l;
    EXPECT_NE(l.find(std::string("\"query\": ") + c.query), std::string::npos) << l;
    EXPECT_NE(l.find("\"sha256\": \"" + sha256Hex(media) + "\""), std::string::npos) << l;
    EXPECT_NE(l.find("\"length\": " + std::to_string(expected)), std::string::npos) << l;
    if (c.path[3] == 'v') {
      EXPECT_NE(l.find("\"title\": \"My title & more\""), std::string::npos) << l;
    }
    EXPECT_EQ(content->Open(0x201, 0), result::kAlready);
  }
  // No media type: not supported; wrong mode refused.
  AbstractStorage::FacebookContent bare("facebook:/me/", false);
  // The same content answers both calls, so their codes show the order of the checks: the mode is
  // judged before the media type.
  EXPECT_EQ(bare.Open(0x201, 0), result::kNotSupported);
  EXPECT_EQ(bare.Open(0, 0), result::kInvalidArgument);
  // Close without a successful Open before it is an error and not a silent success.
  EXPECT_EQ(bare.Close(), result::kRequestFailed);
}

TEST_F(FacebookStorageTest, RepliesJudgedAndNoContextHeld) {
  const int before = freeSslContexts();
  ASSERT_GT(before, 0);
  struct Case {
    const char* mode;
    bool ok;
  } cases[] = {{"500", false}, {"garbage", false}, {"noid", false}, {"drop", false}, {"ok", true}};
  for (const Case& c : cases) {
    setMode(c.mode);
    auto content = newContent("facebook:/me/", "image/jpeg", "d", 5000);
    host::OutputCapture out(1);
    const int32_t rc = upload(*content, std::string(5000, 'p'));
    const std::string text = out.contents();
    auto* fc = static_cast<AbstractStorage::FacebookContent*>(content.get());
    EXPECT_EQ(rc == 0, c.ok) << c.mode;
    EXPECT_EQ(fc->exists(), c.ok) << c.mode;
    // Checked after success and failure alike: upload() closes the request on both paths, and no
    // transaction may outlive it.
    EXPECT_FALSE(fc->holdsTransaction()) << c.mode;
    // The access token never reaches a log line.
    EXPECT_EQ(text.find(kFbToken), std::string::npos) << c.mode << "\n" << text;
    if (!c.ok) {
      EXPECT_EQ(str(content->GetPathName()), "facebook:/me/") << c.mode;
    }
  }
  // 200 uploads in a row, every fifth meeting a dropped connection.
  int failed = 0;
  for (int i = 0; i < 200; ++i) {
    setMode(i % 5 == 4 ? "drop" : "ok");
    // Folder, media type and drops change with periods 2, 3 and 5. These share no factor, so
    // within 30 rounds each combination of folder and type meets a dropped connection.
    auto content = newContent(i % 2 == 0 ? "facebook:/me/" : "facebook:/me/100/", i % 3 == 0 ? "video/mp4" : "image/jpeg",
                              "n" + std::to_string(i), 2000);
    const int32_t rc = upload(*content, std::string(2000, 'q'));
    if (i % 5 == 4) {
      failed += rc != 0 ? 1 : 0;
    } else {
      ASSERT_EQ(rc, 0) << i;
    }
  }
  EXPECT_EQ(failed, 40);
  EXPECT_EQ(freeSslContexts(), before);
}

// ---- The YouTube storage against the fake resumable upload server ----

constexpr const char* kYtToken = "yt-bearer-token";

// A content in memory: the target and source of saved upload records.
class MemoryContent : public AbstractStorage::Content {
 public:
  MemoryContent() : Content("memory:/record") {}
  uint64_t GetCapability() const override { return 0; }
  int32_t GetStat(AbstractStorage::Stat*) const override { return result::kNotSupported; }
  AbstractStorage::ServiceType GetService() const override { return AbstractStorage::kLocal; }
  // Records how it was opened so that tests can check the mode and the permission. It goes back to
  // the start each time, so a record written once can be read by several later calls.
  int32_t Open(int32_t mode, uint16_t permission) override {
    mode_ = mode;
    permission_ = permission;
    if ((mode & AbstractStorage::kOpenTruncate) != 0) data_.clear();
    at_ = 0;
    return 0;
  }
  int32_t Close() override {
    ++closes_;
    return 0;
  }
  int32_t Read(void* buffer, int32_t size, int32_t* count) override {
    // Never hands out more than what is left. At the end the count is 0 with a return value of 0,
    // which tells the reader to stop.
    const size_t n = std::min<size_t>(static_cast<size_t>(size), data_.size() - at_);
    std::memcpy(buffer, data_.data() + at_, n);
    at_ += n;
    *count = static_cast<int32_t>(n);
    return 0;
  }
  int32_t Write(const void* data, int32_t size, int32_t* count) override {
    // A set result refuses the write before anything is stored, so data_ keeps what it had.
    if (writeResult_ != 0) {
      *count = 0;
      return writeResult_;
    }
    data_.append(static_cast<const char*>(data), static_cast<size_t>(size));
    *count = size;
    return 0;
  }
  int32_t SeekByte(int64_t, int32_t, int64_t*) override { return result::kNotSupported; }
  int32_t SeekTime(int64_t, int64_t*) override { return result::kNotSupported; }
  int32_t Flush() override { return 0; }
  int32_t Remove() override { return result::kNotSupported; }

  std::string data_;
  int32_t mode_ = -1;
  uint16_t permission_ = 0;
  size_t at_ = 0;
  int32_t writeResult_ = 0;  // what Write answers when not 0
  int closes_ = 0;
};

// Saving an upload: the record goes into the target with one write and the target is
// closed; a write that fails is answered and leaves the target open.
TEST(YoutubeRecord, AFailedWriteLeavesTheTargetOpen) {
  AbstractStorage::YoutubeStorage storage("youtube:");
  auto content = AbstractStorage::NewItem<AbstractStorage::YoutubeContent>(String("youtube:/me/"), false);
  ASSERT_TRUE(content);
  // Runs the save once with a working target and once with a failing one. -7 is an arbitrary code
  // that must come back unchanged from Serialize.
  for (const int32_t write : {0, -7}) {
    auto target = std::make_shared<MemoryContent>();
    target->writeResult_ = write;
    EXPECT_EQ(storage.Serialize(target, content), write);
    EXPECT_EQ(target->closes_, write == 0 ? 1 : 0) << write;
  }
}

class YoutubeStorageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    peers_.start("ytb", {{"127.0.0.1", AbstractStorage::kYoutubeUploadHost}}, "upload_server.py",
                 {"--token", kYtToken});
  }
  static void TearDownTestSuite() { peers_.stop(); }
  void SetUp() override {
    if (peers_.skip) GTEST_SKIP() << "network namespaces not available";
    ASSERT_TRUE(peers_.error.empty()) << peers_.error;
    peers_.reset();
  }

  static void setMode(const std::string& m) { peers_.setMode(m); }
  static std::vector<std::string> requests() { return peers_.requests(); }
  static void setMeta(AbstractStorage::Item& item, const std::vector<std::pair<const char*, std::string>>& texts,
                      int64_t size = -1) {
    using tejMetadataReaderWriter::Value;
    tejMetadataReaderWriter::Metadata m;
    for (const auto& [key, text] : texts) {
      ASSERT_EQ(m.setField(key, Value::Text(text.c_str(), static_cast<int32_t>(text.size()))), 0);
    }
    if (size >= 0) {
      ASSERT_EQ(m.setField("filesize", Value::Number(static_cast<uint64_t>(size))), 0);
    }
    ASSERT_EQ(item.SetMetadata(&m), 0);
  }
  // The title holds a quote, a backslash and a line feed, so the upload works only if the JSON in
  // the request is escaped correctly.
  static std::shared_ptr<AbstractStorage::YoutubeContent> newContent(int64_t size, const std::string& ctype = "video/mp4") {
    AbstractStorage::YoutubeFolder folder("youtube:/me");
    std::shared_ptr<AbstractStorage::Content> content;
    EXPECT_EQ(folder.NewContent("x", &content), 0);
    setMeta(*content,
            {{"access_token", kYtToken}, {"content_type", ctype}, {"title", "A \"quoted\"\\ title\n"},
             {"description", "d"}, {"yt:categoryid", "22"}, {"yt:keyword", "k1"}},
            size);
    // The cast relies on the YouTube folder making contents of this type; it gives tests access to
    // uploaded() and holdsTransaction().
    return std::static_pointer_cast<AbstractStorage::YoutubeContent>(content);
  }
  // Starts at from, which lets a resumed upload send just the rest. It returns the first error and
  // does not close, so the caller must.
  static int32_t write(AbstractStorage::Content& content, const std::string& data, size_t from) {
    for (size_t at = from; at < data.size(); at += 0x10000) {
      int32_t written = 0;
      const int32_t rc =
          content.Write(data.data() + at, static_cast<int32_t>(std::min<size_t>(0x10000, data.size() - at)), &written);
      if (rc != 0) return rc;
    }
    return 0;
  }

  static storage_test::FakePeers peers_;
};

storage_test::FakePeers YoutubeStorageTest::peers_;

TEST_F(YoutubeStorageTest, ShapesSnippetAndLocations) {
  AbstractStorage::YoutubeStorage storage("youtube:");
  std::shared_ptr<AbstractStorage::Item> item;
  // Here the path is taken without a final slash and refused with one, unlike in the Twitter
  // storage, which takes "/me" and returns "/me/".
  ASSERT_EQ(storage.GetItem("youtube:/me", &item), 0);
  EXPECT_EQ(str(item->GetPathName()), "youtube:/me/");
  EXPECT_EQ(storage.GetItem("youtube:/me/", &item), result::kNotFound);
  EXPECT_EQ(storage.GetItem("youtube:", &item), result::kNotFound);
  AbstractStorage::YoutubeAPI api;
  struct Snippet {
    const char* title;
    const char* category;
    const char* expected;
  } snippets[] = {
      {"t", "22", "{\"snippet\": {\"title\": \"t\",\"description\": \"d\",\"tags\": [\"k\"],\"categoryId\":22}}"},
      {"a\"b\\c\n", "x\"y",
       "{\"snippet\": {\"title\": \"a\\\"b\\\\c\\u000a\",\"description\": \"d\",\"tags\": [\"k\"],"
       "\"categoryId\":\"x\\\"y\"}}"},
  };
  // A category of digits is written as a bare number, any other as a quoted and escaped string.
  // Parsing the result again shows that it is valid JSON and not merely the expected text.
  for (const Snippet& c : snippets) {
    String out;
    ASSERT_EQ(api.createUploadParamJson(c.title, "d", c.category, "k", out), 0);
    EXPECT_EQ(str(out), c.expected);
    tej::Json::Value parsed;
    EXPECT_EQ(tej::Json::Parser::parse(parsed, out.data(), static_cast<uint32_t>(out.size())), 0) << str(out);
  }
  struct Location {
    const char* url;
    bool ok;
  } locations[] = {
      {"https://www.googleapis.com/upload/x?upload_id=1", true},
      {"http://www.googleapis.com/upload/x", false},
      {"https://www.googleapis.com.evil.example/upload", false},
      {"https://www.googleapis.com@evil.example/upload", false},
      {"https://www.googleapis.com:8443/upload", false},
      {"https://evil.example/www.googleapis.com/", false},
      {"https://www.googleapis.com", false},
  };
  // The access token is sent to this address, so the scheme must be https and the host must match
  // in full and be followed by a slash. A longer host name, a user part before @, a port or a bare
  // host without a path is refused.
  for (const Location& l : locations) EXPECT_EQ(AbstractStorage::YoutubeAPI::IsUploadLocation(l.url), l.ok) << l.url;
  // The resume probe's reply against a 1000-byte upload: where the upload goes on.
  struct Probe {
    int32_t status;
    const char* range;  // the Range field, or none
    int32_t rc;
    uint64_t next;
  } probes[] = {
      {308, "bytes=0-99", 0, 100},
      {308, nullptr, 0, 0},
      {308, "bytes=0-x9", 0, 0},
      {308, "bytes=0-99999999999999999999", 0, 0},
      {308, "bytes=0-999", result::kRequestFailed, 1000},
      {200, "bytes=0-99", result::kAlready, 0},
  };
  // The range names the last byte held, so "bytes=0-99" goes on at 100. No range, a malformed one
  // or one too large for 64 bits starts again at 0. With 0-999 all 1000 bytes are held and nothing
  // is left to send, which is answered as a failure.
  for (const Probe& p : probes) {
    String headers = "HTTP/1.1 " + String(std::to_string(p.status).c_str()) + " Resume\r\n";
    if (p.range != nullptr) headers += String("Range: ") + p.range + "\r\n";
    headers += "Content-Length: 0\r\n\r\n";
    // Starts at a value that no case expects, so each case also proves that the function stores a
    // result, even when it fails.
    uint64_t next = 7;
    EXPECT_EQ(AbstractStorage::YoutubeAPI::ParseResumeReply(p.status, headers, 1000, next), p.rc) << str(headers);
    EXPECT_EQ(next, p.next) << str(headers);
  }
  auto content = newContent(10);
  EXPECT_EQ(content->Open(0x602, 0), result::kInvalidArgument);
  int64_t position = 0;
  // A third kind of seek origin does not matter here: origin 0 is refused, and the resume test
  // uses origin 1 to ask the server for the position.
  EXPECT_EQ(content->SeekByte(0, 0, &position), result::kInvalidArgument);
  EXPECT_EQ(content->GetMimeTypes(), std::vector<uint32_t>{0x4000b});
}

TEST_F(YoutubeStorageTest, UploadAndRepliesJudged) {
  std::string media(300000, '\0');
  for (size_t i = 0; i < media.size(); ++i) media[i] = static_cast<char>(i * 13 + (i >> 11));
  auto content = newContent(media.size());
  ASSERT_EQ(content->Open(0x201, 0), 0);
  ASSERT_EQ(write(*content, media, 0), 0);
  ASSERT_EQ(content->Close(), 0);
  EXPECT_EQ(str(content->GetPathName()), "youtube:/me/vid1");
  EXPECT_TRUE(content->uploaded());
  EXPECT_EQ(content->Open(0x201, 0), result::kAlready);
  const auto log = requests();
  // An upload takes two requests: the first sends the description and gets the upload address, the
  // second sends the media there.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_NE(log[0].find("\"title\": \"A \\\"quoted\\\"\\\\ title\\n\""), std::string::npos) << log[0];
  EXPECT_NE(log[0].find("\"length\": \"300000\""), std::string::npos) << log[0];
  EXPECT_NE(log[0].find("\"ctype\": \"video/mp4\""), std::string::npos) << log[0];
  EXPECT_NE(log[1].find("\"sha256\": \"" + sha256Hex(media) + "\""), std::string::npos) << log[1];
  // Upload URL replies that end the upload before any media is sent; the transaction
  // is ended in every case and nothing of the token is logged.
  // A long error document is logged cut; a reply larger than the component takes is
  // refused.
  // A reply without a Location answers -1.
  struct Refused {
    const char* mode;
    const char* line;
    int32_t rc;
  } refused[] = {
      {"noloc", "GetUploadLocation:152[-1]", -1},
      {"201", "GetUploadLocation:142[0][201]", result::kRequestFailed},
      {"longerror", "GetUploadLocation:142[0][500]", result::kRequestFailed},
      {"huge", "reply body over 65536 bytes refused", result::kRequestFailed},
  };
  for (const Refused& r : refused) {
    setMode(r.mode);
    const uint32_t heapBefore = g_storageHeap->used();
    auto failing = newContent(100);
    host::OutputCapture out(1);
    const int32_t opened = failing->Open(0x201, 0);
    EXPECT_FALSE(failing->holdsTransaction()) << r.mode;
    // Pushes buffered output down to the descriptor, as the capture sees only what was really
    // written there.
    std::fflush(stdout);
    const std::string text = out.contents();
    EXPECT_EQ(opened, r.rc) << r.mode;
    EXPECT_EQ(text.find(kYtToken), std::string::npos) << r.mode;
    EXPECT_NE(text.find(r.line), std::string::npos) << r.mode << "\n" << text.substr(0, 4096);
    EXPECT_LT(text.size(), 2048u) << r.mode;
    failing.reset();
    EXPECT_EQ(g_storageHeap->used(), heapBefore) << r.mode;
  }
  // Close with bytes missing suspends: content_length still reported.
  setMode("ok");
  auto partial = newContent(20);
  // 20 bytes are announced and 10 are written. Close then answers 0 although the upload is
  // incomplete, so a caller has to ask uploaded() to tell a finished upload from a suspended one.
  ASSERT_EQ(partial->Open(0x201, 0), 0);
  int32_t written = 0;
  ASSERT_EQ(partial->Write("0123456789", 10, &written), 0);
  host::OutputCapture out(1);
  EXPECT_EQ(partial->Close(), 0);
  EXPECT_NE(out.contents().find("SUSPEND(10/20)"), std::string::npos);
  EXPECT_FALSE(partial->holdsTransaction());
  EXPECT_FALSE(partial->uploaded());
}

TEST_F(YoutubeStorageTest, DroppedMidPutResumedFromSavedRecord) {
  std::string media(8u << 20, '\0');
  for (size_t i = 0; i < media.size(); ++i) media[i] = static_cast<char>((i * 2654435761u) >> 13);
  setMode("dropmid");
  auto content = newContent(media.size());
  ASSERT_EQ(content->Open(0x201, 0), 0);
  // The server drops the connection during the media. Depending on buffering this shows in a write
  // or not before Close, so the codes are kept and judged together.
  const int32_t sent = write(*content, media, 0);
  const int32_t closed = content->Close();
  EXPECT_TRUE(sent != 0 || closed != 0 || !content->uploaded());
  EXPECT_FALSE(content->uploaded());
  EXPECT_FALSE(content->holdsTransaction());
  setMode("ok");
  // The saved record: no access token, written with create and truncate for the owner only.
  AbstractStorage::YoutubeStorage storage("youtube:");
  auto record = std::make_shared<MemoryContent>();
  ASSERT_EQ(storage.Serialize(record, content), 0);
  EXPECT_EQ(record->mode_, 0x601);
  EXPECT_EQ(record->permission_, 0600);
  EXPECT_EQ(record->data_.find(kYtToken), std::string::npos) << record->data_;
  EXPECT_EQ(record->data_.find("access_token"), std::string::npos);
  EXPECT_NE(record->data_.find("upload_location"), std::string::npos);
  EXPECT_EQ(storage.Serialize(record, std::make_shared<MemoryContent>()), result::kAlready);
  // A record whose location names another host, or plain http, sends no token there.
  const std::vector<std::pair<std::string, std::string>> rewrites = {
      {"www.googleapis.com", "evil.example"}, {"https:", "http:"}, {"www.googleapis.com", "www.googleapis.com.evil.example"}};
  for (const auto& [from, to] : rewrites) {
    auto forged = std::make_shared<MemoryContent>();
    // Works on a copy, because the untouched record is needed for the real resume further down.
    forged->data_ = record->data_;
    const size_t at = forged->data_.find(from);
    ASSERT_NE(at, std::string::npos);
    forged->data_.replace(at, from.size(), to);
    std::shared_ptr<AbstractStorage::Item> restored;
    // Restoring such a record succeeds, as no request is made yet. The address is judged when
    // SeekByte would use it.
    ASSERT_EQ(storage.Deserialize(forged, &restored), 0);
    // The record holds no token, so a restored content has to be given one before it can reach the
    // server.
    setMeta(*restored, {{"access_token", kYtToken}});
    std::filesystem::remove(peers_.dir + "/requests.log");
    int64_t position = 0;
    EXPECT_EQ(static_cast<AbstractStorage::Content*>(restored.get())->SeekByte(0, 1, &position),
              result::kRequestFailed)
        << to;
    EXPECT_TRUE(requests().empty()) << to;
  }
  // A record of another service is refused.
  auto other = std::make_shared<MemoryContent>();
  other->data_ = "{\"metadata\":{},\"service\":1,\"type\":3}";
  std::shared_ptr<AbstractStorage::Item> refused;
  EXPECT_EQ(storage.Deserialize(other, &refused), result::kNotSupported);
  // The probe answers 308 with what the server holds; the rest follows from there.
  std::shared_ptr<AbstractStorage::Item> restored;
  ASSERT_EQ(storage.Deserialize(record, &restored), 0);
  auto* resumed = static_cast<AbstractStorage::YoutubeContent*>(restored.get());
  // The restored content has no path: it gets one from the reply when the upload is finished, and
  // then it is the bare id with no service prefix.
  EXPECT_EQ(str(resumed->GetPathName()), "");
  setMeta(*resumed, {{"access_token", kYtToken}});
  // First a probe that says the upload is already complete. It must end its transaction and leave
  // the content usable, since the same object is probed again below.
  setMode("probe200");
  int64_t position = -2;
  EXPECT_EQ(resumed->SeekByte(0, 1, &position), result::kAlready);
  EXPECT_FALSE(resumed->holdsTransaction());
  setMode("ok");
  std::filesystem::remove(peers_.dir + "/requests.log");
  ASSERT_EQ(resumed->SeekByte(0, 1, &position), 0);
  // The server kept the first half, so the position is 8388608 / 2 = 4194304 and the writes go on
  // from that offset.
  EXPECT_EQ(position, static_cast<int64_t>(media.size() / 2));
  ASSERT_EQ(write(*resumed, media, static_cast<size_t>(position)), 0);
  ASSERT_EQ(resumed->Close(), 0);
  EXPECT_TRUE(resumed->uploaded());
  EXPECT_EQ(str(resumed->GetPathName()).rfind("vid", 0), 0u);
  const auto log = requests();
  // One probe and one transfer. The probe names the total with * for the range, and the transfer
  // names 4194304 to 8388607, whose end is the last byte and not the size.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_NE(log[0].find("\"crange\": \"bytes */8388608\""), std::string::npos) << log[0];
  EXPECT_NE(log[1].find("\"crange\": \"bytes 4194304-8388607/8388608\""), std::string::npos) << log[1];
  // The digest covers the whole media although this request carried only half of it, so the two
  // halves were joined correctly on the server.
  EXPECT_NE(log[1].find("\"sha256\": \"" + sha256Hex(media) + "\""), std::string::npos) << log[1];
}

TEST_F(YoutubeStorageTest, TwoHundredUploadsHoldNoContext) {
  const int before = freeSslContexts();
  ASSERT_GT(before, 0);
  int failed = 0;
  for (int i = 0; i < 200; ++i) {
    // Every fifth upload URL reply lacks its Location field.
    setMode(i % 5 == 4 ? "noloc" : "ok");
    auto content = newContent(3000);
    int32_t rc = content->Open(0x201, 0);
    // Each step runs only if the one before succeeded, so a failed Open is not followed by Close.
    // The context must then be released by Open itself or when the content is destroyed.
    if (rc == 0) rc = write(*content, std::string(3000, 'v'), 0);
    if (rc == 0) rc = content->Close();
    if (i % 5 == 4) {
      failed += rc != 0 ? 1 : 0;
    } else {
      ASSERT_EQ(rc, 0) << i;
    }
  }
  // Every fifth round has to fail, 40 in all. The successful rounds are asserted one by one inside
  // the loop.
  EXPECT_EQ(failed, 40);
  EXPECT_EQ(freeSslContexts(), before);
}

}  // namespace
