/*
 * Checks the base layer of the yra library: paths and tokens, number text, buffers, cancel tokens,
 * the list of launched applications, the wait for a network address, timing, SHA-256, URLs, JSON
 * numbers and settings. The fixture starts the engine before each test body, and many tests then
 * walk a table of inputs and expected results. Failure tests fill their outputs with known values
 * first, so that a call which fails but still writes is caught. The call counters, the scripted
 * network states, the host clock, the application list and the shutdown flag outlive a single
 * test, so the tests that use them set them up or put them back themselves.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "host/clock.h"
#include "http/http.h"
#include "http/http_errors.h"
#include "json/value.h"
#include "platform/registry.h"
#include "yra/yra_buffer.h"
#include "yra/yra_errors.h"
#include "yra/yra_heap.h"
#include "yra/yra_http_url.h"
#include "yra/yra_primitives.h"
#include "yra/yra_ut.h"
#include "zovi_test_env.h"

using yra::yrastring;
using yra::YraUT;

namespace {

class Base : public ::testing::Test {
 protected:
  // gtest builds a new fixture for each test, so startEngine runs once per test and not once per
  // process.
  void SetUp() override { zovi_test::startEngine(); }
};

// Chooses the overload by the length of delims: one character goes to the char version, anything
// else to the version taking a set of delimiters. The result is copied into standard strings so
// that a test can compare it with a plain list.
std::vector<std::string> tokens(const char* text, size_t start, const char* delims) {
  yra::yralist<yrastring> out;
  if (std::strlen(delims) == 1) {
    YraUT::tokenize(out, text, start, delims[0]);
  } else {
    YraUT::tokenize(out, text, start, delims);
  }
  return std::vector<std::string>(out.begin(), out.end());
}

// callA adds 1 and callB adds 100, so the total tells which calls ran: 1 is callA once, while 101
// would be both.
int g_calls = 0;
int g_lastArg = 0;
// Reads the int behind arg when the cancel happens, so that int must outlive the attachment.
void callA(void* arg) {
  ++g_calls;
  g_lastArg = *static_cast<int*>(arg);
}
void callB(void*) { g_calls += 100; }

// Takes every block the engine heap can give; with keep > 0 a block of keep bytes is
// handed back at the end, so exactly one allocation of that size still succeeds.
class HeapExhaustion {
 public:
  // The kept block is taken before the loop and freed after it, otherwise the loop would swallow
  // it as well. Each size is requested until it fails and then halved, down to one byte, so that
  // the small gaps left by larger blocks are filled too.
  explicit HeapExhaustion(size_t keep = 0) {
    void* kept = keep == 0 ? nullptr : yra::YraHeap::malloc(keep);
    for (size_t size = yra::YraHeap::kDefaultSize; size > 0; size /= 2) {
      while (void* p = yra::YraHeap::malloc(size)) blocks_.push_back(p);
    }
    yra::YraHeap::free(kept);
  }
  // Gives the heap back at the end of the scope. Tests close that scope before they compare
  // results or use the heap again.
  ~HeapExhaustion() {
    for (void* p : blocks_) yra::YraHeap::free(p);
  }
  // A copy would hold the same pointers and free every block a second time.
  HeapExhaustion(const HeapExhaustion&) = delete;
  HeapExhaustion& operator=(const HeapExhaustion&) = delete;

 private:
  std::vector<void*> blocks_;
};

// An element whose every field shows whether a failed call touched it.
yra::YraHttpUriElement sentinelElement() {
  yra::YraHttpUriElement e;
  e.reserved = 0x5a5a5a5a;
  e.scheme = "old-scheme";
  e.username = "old-user";
  e.password = "old-password";
  e.hostname = "old.host.example.with.a.long.name";
  e.path = "/old/path/long/enough/for/the/heap";
  e.query = "?old=1";
  e.fragment = "#old";
  // 1234 is neither 0 nor one of the scheme defaults 80 and 443, so a port written by a failed
  // Parse can't pass for the old one.
  e.port = 1234;
  return e;
}

// Uses EXPECT and not ASSERT so that one run reports every differing field. The context names the
// table row, which the line number inside this helper can't do.
void expectElement(const yra::YraHttpUriElement& e, const yra::YraHttpUriElement& want, const std::string& context) {
  EXPECT_EQ(e.reserved, want.reserved) << context;
  EXPECT_EQ(e.scheme, want.scheme) << context;
  EXPECT_EQ(e.username, want.username) << context;
  EXPECT_EQ(e.password, want.password) << context;
  EXPECT_EQ(e.hostname, want.hostname) << context;
  EXPECT_EQ(e.path, want.path) << context;
  EXPECT_EQ(e.query, want.query) << context;
  EXPECT_EQ(e.fragment, want.fragment) << context;
  EXPECT_EQ(e.port, want.port) << context;
}

}  // namespace

TEST_F(Base, NormalizeTable) {
  // The expected texts gain a leading slash, lose doubled slashes and "." parts, and keep the
  // trailing slash when ".." removes a name: "/a/b/.." becomes "/a/". In "a/../.." the first ".."
  // removes a and the second has nothing left to remove, so the result is -1 and the text is
  // emptied.
  struct Case {
    const char* in;
    const char* out;
    int rc;
  } cases[] = {
      {"", "", 0},           {"a//b/./c/", "/a/b/c/", 0}, {"/a/b/..", "/a/", 0}, {"/", "/", 0},
      {"a/../..", "", -1},   {"usr/./bin", "/usr/bin", 0}, {"/a/./", "/a/", 0},   {"/..", "", -1},
      {"/a/b/../../..", "", -1}, {"/user/zovi/task/0000000a", "/user/zovi/task/0000000a", 0},
  };
  for (const Case& c : cases) {
    yrastring p = c.in;
    EXPECT_EQ(YraUT::normalize(p), c.rc) << c.in;
    EXPECT_EQ(p, c.out) << c.in;
  }
}

TEST_F(Base, TokenizeAndFileNames) {
  // Empty tokens are dropped, so leading, doubled and trailing delimiters add nothing. A start
  // equal to the length, here 7, is allowed and gives an empty list.
  EXPECT_EQ(tokens("//a//b/", 0, "/"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(tokens("//a//b/", 7, "/").empty());
  EXPECT_TRUE(tokens("////", 0, "/").empty());
  EXPECT_EQ(tokens("a,b;;c", 0, ",;"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(tokens("x/y", 1, "/"), (std::vector<std::string>{"y"}));

  // A slash takes precedence over a backslash: "/x/y\z" is cut at the last slash and the backslash
  // stays in the name. Backslash and colon separate only in the examples without a slash.
  EXPECT_STREQ(YraUT::getFileBaseName("a\\b"), "b");
  EXPECT_STREQ(YraUT::getFileBaseName("dev:file"), "file");
  EXPECT_STREQ(YraUT::getFileBaseName("plain"), "plain");
  EXPECT_STREQ(YraUT::getFileBaseName("/x/y\\z"), "y\\z");
  EXPECT_STREQ(YraUT::getFileSuffix("a.tar.gz"), "gz");
  // A name without a dot gives null and not an empty text, so callers must check before using the
  // suffix.
  EXPECT_EQ(YraUT::getFileSuffix("noext"), nullptr);
  EXPECT_EQ(YraUT::getDirName("/a/b/c"), "/a/b");
  // A file directly under the root gives an empty directory, while a name without any slash comes
  // back whole.
  EXPECT_EQ(YraUT::getDirName("/file"), "");
  EXPECT_EQ(YraUT::getDirName("plain"), "plain");
  EXPECT_EQ(YraUT::getDirName(nullptr), "");
}

TEST_F(Base, DecimalConversionsAndFormat) {
  // pos receives the index of the first character not converted, or ~0u when the whole text was
  // used. Empty text also gives 0 with ~0u, so only "x", with pos 0, is recognisable as not a
  // number.
  unsigned pos = 0;
  EXPECT_EQ(YraUT::toInteger("12ab", &pos), 12);
  EXPECT_EQ(pos, 2u);
  EXPECT_EQ(YraUT::toInteger("42", &pos), 42);
  EXPECT_EQ(pos, ~0u);
  EXPECT_EQ(YraUT::toInteger("", &pos), 0);
  EXPECT_EQ(pos, ~0u);
  EXPECT_EQ(YraUT::toInteger("x", &pos), 0);
  EXPECT_EQ(pos, 0u);
  // Beyond 32 bits the 32-bit results saturate, as the console's strtol and strtoul do.
  EXPECT_EQ(YraUT::toInteger("3000000000", &pos), INT32_MAX);
  EXPECT_EQ(pos, ~0u);
  EXPECT_EQ(YraUT::toInteger("-3000000000", nullptr), INT32_MIN);
  // 4294967296 is one above the 32-bit maximum. The value saturates, but all ten digits are still
  // consumed, so pos points at the x.
  EXPECT_EQ(YraUT::toUInteger("4294967296x", &pos), UINT32_MAX);
  EXPECT_EQ(pos, 10u);
  // A negative text wraps instead of saturating: 4294967296 - 2 = 4294967294.
  EXPECT_EQ(YraUT::toUInteger("-2", nullptr), 4294967294u);
  EXPECT_EQ(YraUT::toInteger64(" -9000000000", &pos), -9000000000LL);
  EXPECT_EQ(YraUT::toUInteger64("18446744073709551615", nullptr), UINT64_MAX);
  EXPECT_EQ(YraUT::formatString("%04X", 418u), "01A2");
  EXPECT_EQ(YraUT::formatString("%s", ""), "");
  EXPECT_EQ(YraUT::formatString("%d-%s", 7, "x"), "7-x");
}

TEST_F(Base, BufferOperations) {
  yra::YraBuffer b;
  EXPECT_EQ(b.append("", 0u), 0);
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(b.resize(0), 0);
  // format counts the terminating zero in the size, so empty text leaves 1 byte and "n=12" leaves
  // 5. It also replaces the earlier contents. assign and append store exactly the bytes given,
  // without a terminator.
  EXPECT_EQ(b.format("%s", ""), 0);
  EXPECT_EQ(b.size(), 1u);
  EXPECT_EQ(b.format("n=%d", 12), 0);
  EXPECT_STREQ(b.c_str(), "n=12");
  EXPECT_EQ(b.size(), 5u);
  EXPECT_EQ(b.assign("abc", 3u), 0);
  EXPECT_EQ(b.append("de", 2u), 0);
  EXPECT_EQ(std::string(b.begin(), b.end()), "abcde");
  yra::YraBuffer c(b);
  EXPECT_EQ(std::string(c.begin(), c.end()), "abcde");
  EXPECT_EQ(c.assign(nullptr, 0u), 0);
  EXPECT_TRUE(c.empty());
  c.swap(b);
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(c.size(), 5u);
  // More than the heap holds fails and leaves the buffer as it was.
  EXPECT_EQ(c.resize(yra::YraHeap::kDefaultSize * 2), yra::result::kNoMemory);
  EXPECT_EQ(std::string(c.begin(), c.end()), "abcde");
  // detach passes ownership of the block to the caller, who must release it with YraHeap::free;
  // the buffer itself is left empty.
  void* block = c.detach();
  EXPECT_TRUE(c.empty());
  yra::YraHeap::free(block);
}

TEST_F(Base, CancelTokens) {
  yra::YraCancel plain;
  int argA = 1;
  int argB = 2;
  // The counter is shared by the whole test, so the totals below build on one another.
  g_calls = 0;
  plain.AttachCancelCall(callA, &argA);
  plain.AttachCancelCall(callB, &argB);  // ignored: a call is attached
  plain.Cancel();
  EXPECT_EQ(g_calls, 1);
  EXPECT_EQ(g_lastArg, 1);
  EXPECT_FALSE(plain.IsCanceled());
  // Detaching matches the function alone, so callA is removed although &argB was never attached
  // with it. The next Cancel therefore leaves the total at 1.
  plain.DetachCancelCall(callA, &argB);  // the argument is not compared
  plain.Cancel();
  EXPECT_EQ(g_calls, 1);

  yra::YraActCancel act;
  EXPECT_FALSE(act.IsCanceled());
  act.cancel();
  EXPECT_TRUE(act.IsCanceled());
  yra::YraActCancel act2;
  act2.AttachCancelCall(callA, &argB);
  act2.Cancel();  // runs the call, sets no flag
  EXPECT_FALSE(act2.isCancelled());
  // The lower-case cancel sets the flag and also runs the attached call. The total goes from 1 to
  // 2 with Cancel above and to 3 here.
  act2.cancel();
  EXPECT_TRUE(act2.isCancelled());
  EXPECT_EQ(g_calls, 3);
}

TEST_F(Base, ApplicationState) {
  // Starts as true so that the failed query can be seen to leave it alone.
  bool running = true;
  EXPECT_EQ(yra::YraAppUT::IsApplicationRunning("ABCD00001", running), yra::result::kNotInitialized);
  EXPECT_TRUE(running);
  ASSERT_EQ(yra::YraAppUT::Initialize(), 0);
  EXPECT_EQ(yra::YraAppUT::Initialize(), yra::result::kAlreadyInitialized);
  EXPECT_EQ(yra::YraAppUT::AddLaunchedApplication("ABCD00001"), 0);
  // Adding the same title again succeeds but is not counted twice: the single remove below is
  // enough to make it not running.
  EXPECT_EQ(yra::YraAppUT::AddLaunchedApplication("ABCD00001"), 0);
  EXPECT_EQ(yra::YraAppUT::IsApplicationRunning("ABCD00001", running), 0);
  EXPECT_TRUE(running);
  EXPECT_EQ(yra::YraAppUT::RemoveLaunchedApplication("ABCD00001"), 0);
  EXPECT_EQ(yra::YraAppUT::IsApplicationRunning("ABCD00001", running), 0);
  EXPECT_FALSE(running);
  bool installed = false;
  EXPECT_EQ(yra::YraAppUT::IsApplicationInstalled("ABCD00001", installed), yra::result::kNotSupported);
  // The first check of this test needs the uninitialized state, so the list is shut down again at
  // the end.
  EXPECT_EQ(yra::YraAppUT::Terminate(), 0);
}

namespace {
std::vector<int32_t> g_states;
size_t g_stateIndex = 0;
int g_queries = 0;
// Plays g_states in order, one state per query, and then repeats the last one for as long as it is
// asked. This lets a single entry stand for a state that never changes.
int32_t fakeState(int32_t* state) {
  ++g_queries;
  // An empty script stands for a failing query. The check must come first, because size() - 1
  // below would wrap around on an empty vector.
  if (g_states.empty()) return yra::result::kInternal;
  *state = g_states[g_stateIndex < g_states.size() ? g_stateIndex++ : g_states.size() - 1];
  return 0;
}
}  // namespace

TEST_F(Base, AddressWaitHasALimit) {
  host::clock::setScale(100000.0);
  using yra::util::YraNetCheck;
  YraNetCheck::setStateQuery(fakeState);
  struct Case {
    std::vector<int32_t> states;
    // The limit also bounds the number of queries: 5 seconds in an unchanging state gives five,
    // and 0 gives none at all. With -1 the wait goes on until the state is 3.
    int32_t seconds;
    int32_t rc;
    int queries;
  } cases[] = {
      {{3}, 0, yra::result::kNoIpAddress, 0},
      {{0, 1, 3}, 60, 0, 3},
      {{2}, 5, yra::result::kNoIpAddress, 5},  // an address request that never ends still times out
      {{0}, 3, yra::result::kNoIpAddress, 3},
      {{2, 2, 2, 3}, -1, 0, 4},
      {{}, 60, yra::result::kInternal, 1},
  };
  for (const Case& c : cases) {
    g_states = c.states;
    g_stateIndex = 0;
    g_queries = 0;
    EXPECT_EQ(YraNetCheck::waitIpObtained(nullptr, c.seconds), c.rc);
    EXPECT_EQ(g_queries, c.queries);
  }
  // Cancelled before the wait begins, so the result must be kCanceled even though state 0 would
  // otherwise run into the time limit.
  yra::YraActCancel cancel;
  cancel.cancel();
  g_states = {0};
  EXPECT_EQ(YraNetCheck::waitIpObtained(&cancel, 60), yra::result::kCanceled);
  YraNetCheck::setStateQuery(nullptr);
  EXPECT_EQ(YraNetCheck::waitIpObtained(nullptr, 60), yra::result::kNotInitialized);
  // The clock scale is shared with later tests. The checks above are all EXPECT, so a failed one
  // does not skip this reset.
  host::clock::setScale(1.0);
}

TEST_F(Base, TimerAndBandwidth) {
  // In manual mode time moves only through advanceUs, which makes the elapsed time exactly 8
  // seconds and the rate below exact.
  host::clock::setManual(true);
  yra::YraTimer t;
  EXPECT_FALSE(t.isRunning());
  t.start();
  EXPECT_TRUE(t.isRunning());
  yra::YraSystemLogger::Bandwidth bw;
  bw.StartLog();
  EXPECT_EQ(bw.GetKbps(), 0u);  // nothing transferred
  bw.TransferLog(10000000);
  EXPECT_EQ(bw.GetKbps(), 0u);  // no whole second elapsed
  host::clock::advanceUs(8000000);
  bw.EndLog();
  // 10000000 bytes are 80000000 bits; over 8 seconds that is 10000000 bits per second, or 10000
  // kilobits counted in thousands.
  EXPECT_EQ(bw.GetKbps(), 10000u);
  EXPECT_EQ(t.getElapsedSec(), 8u);
  t.stop();
  EXPECT_FALSE(t.isRunning());
  host::clock::setManual(false);
}

TEST_F(Base, Sha256SavedState) {
  // 16 bytes, less than one 64-byte SHA-256 block, so at the time of Store they are still waiting
  // and the saved state has to carry them.
  const std::string a = "the first part, ";
  const std::string b(200, 'x');
  uint8_t whole[32];
  std::string all = a + b;
  ASSERT_EQ(yra::YraSha256::Digest(all.data(), static_cast<uint32_t>(all.size()), whole), 0);

  yra::YraSha256 h;
  h.Init();
  h.Update(a.data(), static_cast<uint32_t>(a.size()));
  yra::YraBuffer saved;
  ASSERT_EQ(h.Store(saved), 0);
  EXPECT_EQ(saved.size(), 144u);
  h.Update("garbage", 7);
  // Restore must discard the garbage hashed since Store; otherwise the digest would differ from
  // the one taken over a + b in one go.
  ASSERT_EQ(h.Restore(saved), 0);
  h.Update(b.data(), static_cast<uint32_t>(b.size()));
  uint8_t d1[32];
  uint8_t d2[32];
  h.Result(d1);
  // Asking for the result a second time must give the same digest, so finishing the hash may not
  // disturb what Result returns.
  h.Result(d2);
  EXPECT_EQ(std::memcmp(d1, whole, 32), 0);
  EXPECT_EQ(std::memcmp(d2, whole, 32), 0);

  yra::YraBuffer wrong;
  // One byte short of the 144 bytes that Store writes.
  wrong.resize(143);
  EXPECT_EQ(h.Restore(wrong), yra::result::kInvalidArgument);
  uint8_t raw[144];
  h.Store(raw);
  raw[36] = 200;  // waiting-byte count above 63: a corrupt context
  // The return value is not looked at here; the bad count is expected to be reported by the next
  // Update.
  h.Restore(raw);
  EXPECT_EQ(h.Update("x", 1), yra::result::kShaCorruptContext);
}

TEST_F(Base, UrlEncodingTable) {
  struct Case {
    const char* in;
    const char* out;
  } enc[] = {{"a b+c~", "a%20b%2Bc~"},
             {"A-Z_0.9", "A-Z_0.9"},
             {"/", "%2F"},
             {"\xc3\xa9", "%C3%A9"},
             {"\xff", "%FF"},
             {"", ""}};
  for (const Case& c : enc) EXPECT_EQ(yra::YraHttpUrl::encode(c.in), c.out) << c.in;
  EXPECT_EQ(yra::YraHttpUrl::encode(nullptr), "");
  // Decoding passes through whatever is not a percent sign with two hex digits: "%G1", "%4" and a
  // final "%" stay as they are, and "+" does not become a space.
  struct Dec {
    const char* in;
    std::string out;
  } dec[] = {{"%4a%4A", "JJ"}, {"%G1", "%G1"}, {"100%", "100%"}, {"%4", "%4"},
             {"a+b", "a+b"},   {"%00x", std::string("\0x", 2)}, {"%2f%2F", "//"}};
  // Pointer and length are both passed because "%00x" decodes to a zero byte followed by x; from
  // the pointer alone the text would end at once.
  for (const Dec& c : dec) EXPECT_EQ(std::string(yra::YraHttpUrl::decode(c.in).c_str(), yra::YraHttpUrl::decode(c.in).size()), c.out) << c.in;
  EXPECT_EQ(yra::YraHttpUrl::decode(nullptr), "");
}

TEST_F(Base, UriParseAndBuildTable) {
  struct Case {
    const char* uri;
    const char* scheme;
    const char* user;
    const char* password;
    const char* host;
    const char* path;
    // Query and fragment carry their leading "?" and "#", so code that sets them must include the
    // mark, as "#z" does further down.
    const char* query;
    const char* fragment;
    uint16_t port;
    const char* rebuilt;
  } cases[] = {
      // Absent components are empty texts; the port is the scheme's default.
      {"http://example.com/a/b", "http", "", "", "example.com", "/a/b", "", "", 80, "http://example.com/a/b"},
      {"https://cdn.example.net", "https", "", "", "cdn.example.net", "", "", "", 443, "https://cdn.example.net"},
      {"ftp://files.example/pub", "ftp", "", "", "files.example", "/pub", "", "", 0, "ftp://files.example/pub"},
      // Every component; the path comes back swept.
      {"http://u:pw@h.example:8080/a/./b/../c?x=1&y=%20#frag", "http", "u", "pw", "h.example", "/a/c", "?x=1&y=%20",
       "#frag", 8080, "http://u:pw@h.example:8080/a/c?x=1&y=%20#frag"},
      {"http://user@h.example/", "http", "user", "", "h.example", "/", "", "", 80, "http://user@h.example/"},
      // An explicit default port is dropped on the way back, any other one kept.
      {"https://h.example:443/p?q", "https", "", "", "h.example", "/p", "?q", "", 443, "https://h.example/p?q"},
      {"http://h.example:80/", "http", "", "", "h.example", "/", "", "", 80, "http://h.example/"},
      {"https://h.example:8443/", "https", "", "", "h.example", "/", "", "", 8443, "https://h.example:8443/"},
      {"http://h.example:443/", "http", "", "", "h.example", "/", "", "", 443, "http://h.example:443/"},
  };
  for (const Case& c : cases) {
    // Starting from old values proves that Parse clears the components missing from the URI
    // instead of leaving them.
    yra::YraHttpUriElement e = sentinelElement();
    ASSERT_EQ(yra::YraHttpUri::Parse(c.uri, e), 0) << c.uri;
    // The reserved word keeps the sentinel's value.
    const yra::YraHttpUriElement want{0x5a5a5a5a, c.scheme, c.user,  c.password, c.host,
                                      c.path,     c.query,  c.fragment, c.port};
    expectElement(e, want, c.uri);
    yrastring built = "previous";
    ASSERT_EQ(yra::YraHttpUri::Build(built, e), 0) << c.uri;
    EXPECT_EQ(built, c.rebuilt) << c.uri;
  }

  // Malformed texts give the HTTP library's code and leave the element as it was.
  const char* malformed[] = {"http://h.example:65536/", "http://h.example:123456/", "http://h.example:8080?x=1",
                             "http://h.example:80x/", nullptr};
  // 65536 is one above the largest port, 123456 has six digits, "8080?x=1" has a query right after
  // the port without a path, and "80x" has a letter in the port. Null is refused with the same
  // code.
  for (const char* uri : malformed) {
    const std::string context = uri == nullptr ? "(null)" : uri;
    yra::YraHttpUriElement e = sentinelElement();
    EXPECT_EQ(yra::YraHttpUri::Parse(uri, e), TEJ_HTTP_ERROR_URI) << context;
    expectElement(e, sentinelElement(), context);
  }

  // A changed element is built from its own texts: the port when it is not the default.
  yra::YraHttpUriElement e;
  ASSERT_EQ(yra::YraHttpUri::Parse("https://a.example/x?y", e), 0);
  e.hostname = "b.example";
  e.port = 8080;
  e.fragment = "#z";
  yrastring built;
  ASSERT_EQ(yra::YraHttpUri::Build(built, e), 0);
  EXPECT_EQ(built, "https://b.example:8080/x?y#z");
  // Port 0 means that no port is written, whatever the scheme's default is.
  e.port = 0;
  ASSERT_EQ(yra::YraHttpUri::Build(built, e), 0);
  EXPECT_EQ(built, "https://b.example/x?y#z");
}

TEST_F(Base, UriFullEngineHeap) {
  const std::string path = "/" + std::string(300, 'p');
  const std::string uri = "http://h.example" + path;

  // No room for the parse pool, or room for the pool but not for the copies: the
  // element stays as it was.
  size_t pool = 0;
  // With no element and no pool the call only reports how many bytes the pool needs, which is then
  // used as the size of the hole left in the heap.
  ASSERT_EQ(tejHttpUriParse(nullptr, uri.c_str(), nullptr, &pool, 0), 0);
  for (size_t keep : {size_t{0}, pool}) {
    const std::string context = "room for " + std::to_string(keep) + " bytes";
    yra::YraHttpUriElement e = sentinelElement();
    {
      HeapExhaustion full(keep);
      // Checks the setup itself before Parse is tried. Both blocks are freed again so that Parse
      // finds the hole intact.
      if (keep != 0) {
        // The heap has exactly the pool's block: nothing of a path's size fits beside it.
        void* probe = yra::YraHeap::malloc(keep);
        ASSERT_NE(probe, nullptr) << context;
        void* beside = yra::YraHeap::malloc(path.size());
        EXPECT_EQ(beside, nullptr) << context;
        yra::YraHeap::free(beside);
        yra::YraHeap::free(probe);
      }
      EXPECT_EQ(yra::YraHttpUri::Parse(uri.c_str(), e), yra::result::kNoMemory) << context;
    }
    expectElement(e, sentinelElement(), context);
  }

  // Build: no room for the text buffer, or room for the buffer but not for the result.
  yra::YraHttpUriElement e;
  ASSERT_EQ(yra::YraHttpUri::Parse(uri.c_str(), e), 0);
  // The second size is the text plus its terminating zero: enough for the buffer Build writes
  // into, with nothing left for the copy into the result.
  for (size_t keep : {size_t{0}, uri.size() + 1}) {
    const std::string context = "room for " + std::to_string(keep) + " bytes";
    yrastring built = "previous";
    {
      HeapExhaustion full(keep);
      EXPECT_EQ(yra::YraHttpUri::Build(built, e), yra::result::kNoMemory) << context;
    }
    EXPECT_EQ(built, "previous") << context;
  }

  // With the heap back both work again.
  ASSERT_EQ(yra::YraHttpUri::Parse(uri.c_str(), e), 0);
  yrastring built;
  ASSERT_EQ(yra::YraHttpUri::Build(built, e), 0);
  EXPECT_EQ(built, uri.c_str());
}

TEST_F(Base, JsonNumberWidths) {
  tej::Json::Value u300(static_cast<unsigned long long>(300));
  tej::Json::Value i200(static_cast<long long>(200));
  tej::Json::Value umax(static_cast<unsigned long long>(4294967295ull));
  tej::Json::Value neg(static_cast<long long>(-1));
  // Narrowing keeps the low bits and does not saturate, unlike the text conversions: 300 - 256 =
  // 44, 200 - 256 = -56, and 4294967295 read as a signed 32-bit number is -1.
  EXPECT_EQ(yra::YraJsonUT::ToUInteger8(u300), 44);
  EXPECT_EQ(yra::YraJsonUT::ToInteger8(i200), -56);
  EXPECT_EQ(yra::YraJsonUT::ToInteger32(umax), -1);
  EXPECT_EQ(yra::YraJsonUT::ToUInteger16(neg), 0xffff);
  EXPECT_EQ(yra::YraJsonUT::ToUInteger64(neg), UINT64_MAX);
  EXPECT_EQ(yra::YraJsonUT::ToInteger64(umax), 4294967295LL);
}

TEST_F(Base, SettingsWithoutARegistry) {
  // No settings database is loaded: every read fails and each setting takes its
  // fallback. The load from the empty root finds none (an earlier test of the process may
  // have loaded one).
  zovi_test::Root root;
  (void)tejRegMgrModuleStart();
  EXPECT_LT(YraUT::getSystemLanguage(), 0);
  EXPECT_EQ(YraUT::getQzEnv(), "");
  EXPECT_FALSE(YraUT::isFakeFinalized());
  EXPECT_EQ(YraUT::getBdCopyMode(), 0);
  // A failed read must leave the caller's text as it was.
  yrastring code = "keep";
  EXPECT_LT(YraUT::getProductCode(code), 0);
  EXPECT_EQ(code, "keep");
  EXPECT_TRUE(YraUT::isSystemReady());
  EXPECT_FALSE(YraUT::isShutdownRequested());
  YraUT::requestShutdown();
  EXPECT_TRUE(YraUT::isShutdownRequested());
  // The flag stays set until it is cleared, so it is reset here for whatever runs next in the
  // process.
  YraUT::clearShutdownRequest();
  EXPECT_FALSE(YraUT::isShutdownRequested());
  // Starts as true because this query, unlike the failed reads above, succeeds and must write
  // false. The answer turns true once the title's app.pkg exists under preinst2.
  bool pre = true;
  EXPECT_EQ(yra::YraAppUT::IsApplicationPreInstalled("ABCD00001", pre), 0);
  EXPECT_FALSE(pre);
  root.write("/preinst2/app/ABCD00001/app.pkg", "p");
  EXPECT_EQ(yra::YraAppUT::IsApplicationPreInstalled("ABCD00001", pre), 0);
  EXPECT_TRUE(pre);
}
