// The engine HTTP layer, the HTTP reader and multipart bodies against nginx and the
// scripted engine peer on loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "certgen.h"
#include "engine_net_env.h"
#include "host/path.h"
#include "host/peers.h"
#include "http/http_errors.h"
#include "testing/wait.h"
#include "tls/ssl_errors.h"
#include "yra/yra_buffer.h"
#include "yra/yra_errors.h"
#include "yra/yra_http.h"
#include "yra/yra_http_url.h"
#include "yra/yra_multipart.h"
#include "yra/yra_reader.h"
#include "zovi_test_env.h"

using yra::yrastring;
namespace result = yra::result;

namespace {

// 3145745 bytes: the 17 beyond 3 MiB leave a partial last block for the read sizes used below.
constexpr size_t kBigSize = 3 * 1024 * 1024 + 17;

// Fixture for plain HTTP. One nginx and one scripted peer serve the whole suite, so tests must
// leave the served files they share unchanged; a test that needs changing files writes its own.
class EngineHttp : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    zovi_test::startEngineHttp();
    nginx_ = new oxa::test::Nginx();
    peer_ = new zovi_test::EnginePeer();
    // When nginx did not come up nothing is written here, and SetUp then fails each test with a
    // clear assertion.
    if (nginx_->ok()) {
      ::mkdir((nginx_->root() + "/slow").c_str(), 0755);
      // The second argument seeds the pattern. Tests rebuild the expected bytes from the same size
      // and seed, 11 here and 12 for the slow file, so these must change together.
      nginx_->writeFile("big.bin", zovi_test::bytePattern(kBigSize, 11));
      nginx_->writeFile("slow/part.bin", zovi_test::bytePattern(40000, 12));
      nginx_->writeFile("empty.bin", "");
    }
  }
  static void TearDownTestSuite() {
    delete nginx_;
    delete peer_;
  }
  void SetUp() override {
    ASSERT_TRUE(nginx_->ok());
    ASSERT_TRUE(peer_->ok());
  }
  static std::string nginxUrl(const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(nginx_->port()) + path;
  }

 public:
  // Reads the rest of the open body.
  static int32_t readAll(yra::YraHttpReader& r, std::string& out, uint64_t block = 65536) {
    // Reads blocks until one comes back with success and a count of 0, which marks the end of the
    // body. An error ends the loop at once, with the bytes read so far left in out. A short block
    // is normal and does not stop it.
    std::string buf(block, '\0');
    for (;;) {
      uint64_t n = 0;
      const int32_t rc = r.read(buf.data(), block, &n);
      if (rc != 0) return rc;
      if (n == 0) return 0;
      out.append(buf.data(), n);
    }
  }
 protected:
  static std::string curl(const std::string& url, int64_t offset) {
    // Asks for the open-ended range from offset to the end, giving a reference answer from a
    // client that shares no code with the engine. If the pipe cannot be opened the result is
    // empty, and the comparison fails.
    const std::string cmd = "curl -s -r " + std::to_string(offset) + "- '" + url + "'";
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) return out;
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    return out;
  }

  static oxa::test::Nginx* nginx_;
  static zovi_test::EnginePeer* peer_;
};

oxa::test::Nginx* EngineHttp::nginx_ = nullptr;
zovi_test::EnginePeer* EngineHttp::peer_ = nullptr;

TEST_F(EngineHttp, StartUpStateAndAddressLookup) {
  EXPECT_GT(yra::YraHttp::getHttpContextId(), 0);
  EXPECT_GE(yra::YraHttp::getSslContextId(), 0);
  ASSERT_NE(yra::YraHttp::getSharedClient(), nullptr);
  EXPECT_GT(yra::YraHttp::getSharedClient()->templateId(), 0);
  EXPECT_EQ(yra::YraHttp::getDefaultPriority(), -1);
  EXPECT_EQ(yra::YraHttp::getDefaultPolicy(), -1);
  yrastring address;
  // A numeric address needs no name server, so this holds without a network.
  ASSERT_EQ(yra::YraHttp::getIpAddress("127.0.0.1", address), 0);
  EXPECT_EQ(std::string(address), "127.0.0.1");
}

TEST_F(EngineHttp, TransactionGetsWholeBody) {
  // Walks one transaction through its life: create, headers, send, then the response's status and
  // headers, then the body, then destroy.
  yra::YraHttpTransaction t(*yra::YraHttp::getSharedClient());
  ASSERT_EQ(t.create(nginxUrl("/big.bin").c_str(), "GET", nullptr), 0);
  ASSERT_EQ(t.setRequestHeader("Accept", "*/*"), 0);
  ASSERT_EQ(t.sendRequest(nullptr, 0), 0);
  int32_t status = 0;
  ASSERT_EQ(t.getStatusCode(status), 0);
  EXPECT_EQ(status, 200);
  uint64_t length = 0;
  ASSERT_EQ(t.getContentLength(length), 0);
  EXPECT_EQ(length, kBigSize);
  yrastring type;
  EXPECT_EQ(t.getMimeType(type), 0);
  EXPECT_EQ(std::string(type), "application/octet-stream");
  yrastring name;
  // The name matches the last element of the URL's path, the same fallback the header table below
  // expects when no usable Content-Disposition arrives.
  EXPECT_EQ(t.getFileName(name), 0);
  EXPECT_EQ(std::string(name), "big.bin");
  yrastring realm;
  EXPECT_EQ(t.getRealm(realm), result::kHttpValueAbsent);
  yra::YraBuffer buffer;
  ASSERT_EQ(buffer.resize(100000), 0);
  std::string body;
  for (;;) {
    uint32_t n = 0;
    // A count of 0 is the only sign of the end. The body needs at least 32 of these reads, 31 full
    // ones of 100000 bytes and a last one of 45745, and more if reads come back short.
    ASSERT_EQ(t.receiveResponse(buffer, &n), 0);
    if (n == 0) break;
    body.append(buffer.c_str(), n);
  }
  EXPECT_TRUE(body == zovi_test::bytePattern(kBigSize, 11));
  yrastring url;
  t.getURL(url);
  EXPECT_EQ(std::string(url), nginxUrl("/big.bin"));
  EXPECT_EQ(t.dumpRequestHeaders(), result::kNotSupported);
  EXPECT_EQ(t.destroy(), 0);
  // Destroying resets both ids to -1 and empties the URL, so the object no longer names a request
  // that is gone.
  EXPECT_EQ(t.requestId(), -1);
  EXPECT_EQ(t.connectionId(), -1);
  t.getURL(url);
  EXPECT_TRUE(url.empty());
}

TEST_F(EngineHttp, RangedResumeMatchesCurl) {
  const std::string url = nginxUrl("/big.bin");
  const std::string whole = zovi_test::bytePattern(kBigSize, 11);
  // The offsets cover the start, one byte in, the last byte of a 4096-byte block, a 64 KiB
  // boundary, a point 3 bytes past 1 MiB, and the last byte of the resource.
  for (int64_t offset : {int64_t(0), int64_t(1), int64_t(4095), int64_t(65536), int64_t(1048579), int64_t(kBigSize - 1)}) {
    yra::YraHttpReader r(nullptr);
    ASSERT_EQ(r.open(url.c_str(), offset), 0) << offset;
    EXPECT_EQ(r.getPosition(), offset);
    uint64_t length = 0;
    ASSERT_EQ(r.getLength(length), 0);
    EXPECT_EQ(length, kBigSize) << offset;  // the whole resource, not the rest
    EXPECT_FALSE(r.isEof());
    std::string rest;
    ASSERT_EQ(readAll(r, rest, 40000), 0) << offset;
    // Compared twice: with curl, to show that both clients get the same answer to the same range,
    // and with the pattern, to show that the bytes are the right ones.
    EXPECT_TRUE(rest == curl(url, offset)) << offset;
    EXPECT_TRUE(rest == whole.substr(static_cast<size_t>(offset))) << offset;
    EXPECT_TRUE(r.isEof()) << offset;
  }
}

TEST_F(EngineHttp, ReadsAtOffsetsReuseOrReopen) {
  const std::string whole = zovi_test::bytePattern(kBigSize, 11);
  yra::YraHttpReader r(nullptr);
  ASSERT_EQ(r.open(nginxUrl("/big.bin").c_str()), 0);
  char buf[1000];
  uint64_t n = 0;
  ASSERT_EQ(r.readOffset(buf, sizeof buf, 0, &n), 0);
  // The request id tells whether the reader went on with its open response or had to send a new
  // request.
  const int32_t first = r.transaction().requestId();
  // At the current position: the open response goes on.
  ASSERT_EQ(r.readOffset(buf, sizeof buf, static_cast<int64_t>(n), &n), 0);
  EXPECT_EQ(r.transaction().requestId(), first);
  // The first read is taken to have filled the 1000-byte buffer, so this one starts at offset
  // 1000.
  EXPECT_EQ(std::string(buf, n), whole.substr(1000, n));
  // Elsewhere: a new ranged request.
  ASSERT_EQ(r.readOffset(buf, sizeof buf, 2000000, &n), 0);
  EXPECT_NE(r.transaction().requestId(), first);
  EXPECT_EQ(std::string(buf, n), whole.substr(2000000, n));
  // The position follows the bytes actually delivered, not the size asked for.
  EXPECT_EQ(r.getPosition(), static_cast<int64_t>(2000000 + n));
  // Goes backwards from about 2000000 to 500, which a response already streaming cannot serve; the
  // read after it must still return the bytes at 500.
  ASSERT_EQ(r.seek(500, SEEK_SET, nullptr), 0);
  ASSERT_EQ(r.read(buf, 10, &n), 0);
  EXPECT_EQ(std::string(buf, n), whole.substr(500, n));
  EXPECT_EQ(r.seek(10, SEEK_CUR, nullptr), result::kNotSupported);
  EXPECT_EQ(r.SetFullSpeed(), 0);
  EXPECT_EQ(r.SetDefaultSpeed(), 0);
  EXPECT_EQ(r.close(), 0);
  // A closed reader has no position, and -1 sets that apart from a reader standing at 0.
  EXPECT_EQ(r.getPosition(), -1);
}

TEST_F(EngineHttp, StatusAndRangeAnswersTable) {
  // Each row opens one URL at one offset and names the expected result. In a resource of 5000
  // bytes offset 4999 is the last byte and opens, while 5000 is one past the end and is refused.
  // The scheme is compared as written, so an uppercase HTTP is an invalid argument just as ftp is.
  // A whole answer is fine from offset 0, where no part of it would land in the wrong place.
  struct Row {
    std::string url;
    int64_t offset;
    int32_t rc;
  } rows[] = {
      {nginxUrl("/big.bin"), int64_t(kBigSize), result::kHttpBadStatus},  // 416
      {nginxUrl("/none.bin"), 0, result::kHttpBadStatus},                  // 404
      {peer_->url("/whole/5000"), 100, result::kHttpRangeIgnored},         // 200 to a range
      {peer_->url("/wrong/5000"), 100, result::kHttpRangeIgnored},         // 206 of another range
      {peer_->url("/whole/5000"), 0, 0},
      {peer_->url("/ranged/5000"), 4999, 0},
      {peer_->url("/ranged/5000"), 5000, result::kHttpBadStatus},
      {"ftp://127.0.0.1/x", 0, result::kInvalidArgument},
      {"HTTP://127.0.0.1/x", 0, result::kInvalidArgument},
  };
  for (const Row& row : rows) {
    yra::YraHttpReader r(nullptr);
    EXPECT_EQ(r.open(row.url.c_str(), row.offset), row.rc) << row.url << " @" << row.offset;
    if (row.rc == result::kHttpRangeIgnored) {
      // Nothing of the refused answer is handed out as the range's bytes.
      EXPECT_FALSE(r.isEof());
    }
  }
  yra::YraHttpReader r(nullptr);
  EXPECT_EQ(r.open(nullptr, 0), result::kInvalidArgument);
}

TEST_F(EngineHttp, DownloadResumedAgainstRangeIgnoringServerStaysIntact) {
  // A download loop as the engine runs it: the bytes of each read go to the file at the
  // reader's offset. Against a server that ignores the Range the resume fails and the
  // bytes already on disk stay as they were.
  const std::string data = zovi_test::peerPattern(5000);
  // Stands for a partial download with 1200 of 5000 bytes on disk; its size is the offset to
  // resume at.
  std::string file = data.substr(0, 1200);
  yra::YraHttpReader r(nullptr);
  ASSERT_EQ(r.open(peer_->url("/whole/5000").c_str(), static_cast<int64_t>(file.size())), result::kHttpRangeIgnored);
  EXPECT_EQ(file, data.substr(0, 1200));
  // The same resume against a server that honours it completes the file.
  ASSERT_EQ(r.open(peer_->url("/ranged/5000").c_str(), static_cast<int64_t>(file.size())), 0);
  std::string rest;
  ASSERT_EQ(readAll(r, rest), 0);
  file += rest;
  EXPECT_TRUE(file == data);
}

// Sets a served file's modification time, which nginx names its version by (with its
// size).
void setModified(const std::string& path, time_t when) {
  // Sets access and modification time to a whole second, the finest step an HTTP date can express.
  struct timespec times[2] = {{when, 0}, {when, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// A resume continues the bytes kept only when the answer is of their version: If-Range
// carries the kept validator, and a 200 (another version, or a server without ranges) or
// a 206 naming another version puts the reader at 0 with the whole resource.
TEST_F(EngineHttp, ResumeContinuesOnlyTheKeptVersion) {
  // Both versions have the same length, so neither a length check nor the size part of nginx's
  // ETag can tell them apart; the modification time has to.
  const std::string v1 = zovi_test::bytePattern(300000, 21);
  const std::string v2 = zovi_test::bytePattern(300000, 22);
  ::mkdir((nginx_->root() + "/noetag").c_str(), 0755);
  ::mkdir((nginx_->root() + "/norange").c_str(), 0755);
  // The validators nginx names each file by, read from a plain answer from 0.
  const auto named = [](const std::string& url) {
    // From offset 0 with an empty validator this is an ordinary full request. Its validator is
    // what a downloader would store beside its partial file and hand back on resume.
    yra::YraHttpReader r(nullptr);
    EXPECT_EQ(r.openResume(url.c_str(), 0, yrastring()), 0) << url;
    return std::string(r.validator());
  };
  // The two versions get times 100 seconds apart, so their dates differ as well as their tags.
  const time_t now = ::time(nullptr);
  const auto serve = [&](const std::string& data, time_t when) {
    // The same bytes go to three places: one that answers with an ETag, one that names its version
    // only by date, and one that answers ranges with the whole file.
    for (const char* name : {"resume.bin", "noetag/resume.bin", "norange/resume.bin"}) {
      ASSERT_TRUE(nginx_->writeFile(name, data));
      setModified(nginx_->root() + "/" + name, when);
    }
  };
  // The order matters. Version 1 must be served and named before version 2 overwrites it, so that
  // tag1 and date1 are out of date when the table runs while tag2 and date2 are current.
  serve(v1, now - 200);
  const std::string tag1 = named(nginxUrl("/resume.bin"));
  const std::string date1 = named(nginxUrl("/noetag/resume.bin"));
  serve(v2, now - 100);
  const std::string tag2 = named(nginxUrl("/resume.bin"));
  const std::string date2 = named(nginxUrl("/noetag/resume.bin"));
  // An ETag begins with a quote and a date does not, so these checks show which kind of validator
  // each place gave. Were old and new equal, the rows with an old validator would prove nothing.
  ASSERT_EQ(tag1.front(), '"');
  ASSERT_NE(tag1, tag2);
  ASSERT_NE(date1.front(), '"');
  ASSERT_NE(date1, date2);
  const std::string pattern = zovi_test::peerPattern(5000);
  // With the current tag kept, a resume at 1000 stands at 1000 and reads the remaining 299000
  // bytes. With the old tag it stands at 0 and reads all 300000. An empty validator means that
  // none was kept, or that the answer named none.
  struct Row {
    const char* what;
    std::string url;
    int64_t offset;
    std::string kept;
    int64_t position;       // where the reader stands after the open
    std::string validator;  // what the bytes from 0 belong to
    const std::string* whole;
  } rows[] = {
      {"the kept ETag", nginxUrl("/resume.bin"), 1000, tag2, 1000, tag2, &v2},
      {"an old ETag", nginxUrl("/resume.bin"), 1000, tag1, 0, tag2, &v2},
      {"the kept date", nginxUrl("/noetag/resume.bin"), 1000, date2, 1000, date2, &v2},
      {"an old date", nginxUrl("/noetag/resume.bin"), 1000, date1, 0, date2, &v2},
      {"no ranges, nothing kept", nginxUrl("/norange/resume.bin"), 1000, "", 0, tag2, &v2},
      {"no ranges, the kept ETag", nginxUrl("/norange/resume.bin"), 1000, tag2, 0, tag2, &v2},
      {"from 0 nothing is conditioned", nginxUrl("/resume.bin"), 0, tag1, 0, tag2, &v2},
      {"no validator anywhere: resumed", peer_->url("/ranged/5000"), 100, "", 100, "", &pattern},
      // A 206 answering If-Range must carry the validator of its version.
      {"a 206 to If-Range that names none: asked again from 0", peer_->url("/ranged/5000"), 100, "\"k\"", 0, "",
       &pattern},
      {"a 206 of the kept version", peer_->url("/tagged/5000/%22old%22"), 100, "\"old\"", 100, "\"old\"", &pattern},
      {"a 206 of another version: asked again from 0", peer_->url("/tagged/5000/%22new%22"), 100, "\"old\"", 0,
       "\"new\"", &pattern},
      {"a weak tag names no version", peer_->url("/tagged/5000/W%2F%22w%22"), 100, "", 100, "", &pattern},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    yra::YraHttpReader r(nullptr);
    // The open succeeds in every row, whether or not the kept bytes can be used. The position is
    // what tells the caller: 0 after asking for 1000 means the kept bytes must be dropped and the
    // file written from its start.
    ASSERT_EQ(r.openResume(row.url.c_str(), row.offset, yrastring(row.kept.c_str())), 0);
    EXPECT_EQ(r.getPosition(), row.position);
    EXPECT_EQ(std::string(r.validator()), row.validator);
    uint64_t length = 0;
    ASSERT_EQ(r.getLength(length), 0);
    // The length is that of the whole resource even when the reader stands at 1000, so it can
    // serve as the file's final size.
    EXPECT_EQ(length, row.whole->size());
    std::string rest;
    ASSERT_EQ(readAll(r, rest), 0);
    EXPECT_TRUE(rest == row.whole->substr(static_cast<size_t>(row.position)));
    EXPECT_TRUE(r.isEof());
  }
  // The plain open still refuses a whole answer to a ranged request.
  yra::YraHttpReader r(nullptr);
  EXPECT_EQ(r.open(nginxUrl("/norange/resume.bin").c_str(), 1000), result::kHttpRangeIgnored);
}

// A reader told the resource's length refuses an answer that states another: a 200's
// Content-Length, a 206's Content-Range total. Nothing of it is handed out.
TEST_F(EngineHttp, AnswersOfAnotherLengthThanExpectedAreRefused) {
  // An expected length of -1 turns the check off. An expectation one byte off in either direction
  // is enough for a refusal: the resource has 3145745 bytes, and both 3145744 and 3145746 fail.
  struct Row {
    const char* what;
    std::string url;
    int64_t offset;
    int64_t expected;
    int32_t rc;
    const char* line;  // the refusal's, when it is one
  } rows[] = {
      {"200 of the length", nginxUrl("/big.bin"), 0, int64_t(kBigSize), 0, nullptr},
      {"200 longer", nginxUrl("/big.bin"), 0, int64_t(kBigSize) - 1, result::kHttpLengthMismatch,
       "[ZOVI] HTTP 200 for a resource of 3145745 bytes where 3145744 are expected: refused\n"},
      {"200 shorter", nginxUrl("/big.bin"), 0, int64_t(kBigSize) + 1, result::kHttpLengthMismatch,
       "[ZOVI] HTTP 200 for a resource of 3145745 bytes where 3145746 are expected: refused\n"},
      {"206 of the length", nginxUrl("/big.bin"), 1000, int64_t(kBigSize), 0, nullptr},
      {"206 of a longer resource", nginxUrl("/big.bin"), 1000, 2000000, result::kHttpLengthMismatch,
       "[ZOVI] HTTP 206 for a resource of 3145745 bytes where 2000000 are expected: refused\n"},
      {"none expected", nginxUrl("/big.bin"), 1000, -1, 0, nullptr},
      {"no length stated", peer_->url("/noleng/7000"), 0, 9999, 0, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    yra::YraHttpReader r(nullptr);
    // The expectation has to be set before the open, because the open itself compares it with the
    // answer's headers and returns the mismatch.
    r.expectLength(row.expected);
    // The log line is part of what is tested: a refusal prints exactly one line, an accepted
    // answer prints nothing.
    testing::internal::CaptureStdout();
    const int32_t rc = r.openResume(row.url.c_str(), row.offset, yrastring());
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(rc, row.rc);
    EXPECT_EQ(log, row.line == nullptr ? "" : row.line);
    if (rc != 0) {
      EXPECT_FALSE(r.isEof());
      continue;
    }
    std::string body;
    ASSERT_EQ(readAll(r, body, 100000), 0);
    // Bytes read plus the offset must make the whole resource, for instance 3144745 + 1000 =
    // 3145745. The peer's answer without a length yields its 7000 bytes even though 9999 were
    // expected, since there is no stated length to compare.
    EXPECT_EQ(body.size() + static_cast<size_t>(row.offset), row.url == nginxUrl("/big.bin") ? kBigSize : 7000u);
  }
}

TEST_F(EngineHttp, BodyWithoutLengthIsReadToItsEnd) {
  yra::YraHttpReader r(nullptr);
  ASSERT_EQ(r.open(peer_->url("/noleng/7000").c_str()), 0);
  uint64_t length = 0;
  // Without a stated length the reader cannot know the size or the end in advance. Both become
  // known when a read meets the end of the body, after which getLength reports the 7000 bytes
  // counted.
  EXPECT_EQ(r.getLength(length), result::kHttpLengthUnknown);
  EXPECT_FALSE(r.isEof());
  std::string body;
  ASSERT_EQ(readAll(r, body, 1000), 0);
  EXPECT_TRUE(body == zovi_test::peerPattern(7000));
  ASSERT_EQ(r.getLength(length), 0);
  EXPECT_EQ(length, 7000u);
  EXPECT_TRUE(r.isEof());

  yra::YraHttpTransaction t(*yra::YraHttp::getSharedClient());
  ASSERT_EQ(t.create(peer_->url("/noleng/10").c_str(), "GET", nullptr), 0);
  ASSERT_EQ(t.sendRequest(nullptr, 0), 0);
  // The 99 shows that a failing getContentLength leaves the caller's variable alone.
  length = 99;
  EXPECT_EQ(t.getContentLength(length), result::kHttpLengthUnknown);
  EXPECT_EQ(length, 99u);
}

TEST_F(EngineHttp, EmptyAndSlowResources) {
  yra::YraHttpReader r(nullptr);
  ASSERT_EQ(r.open(nginxUrl("/empty.bin").c_str()), 0);
  // A stated length of 0 is enough to be at the end before any read.
  EXPECT_TRUE(r.isEof());
  char buf[16];
  // Starts at 9 so that the 0 below must come from the read.
  uint64_t n = 9;
  ASSERT_EQ(r.read(buf, sizeof buf, &n), 0);
  EXPECT_EQ(n, 0u);
  // A rate-limited server: reads at an offset still give exactly the resource's bytes.
  const std::string slow = zovi_test::bytePattern(40000, 12);
  // Opens the same reader again without closing it first. From 21000 there are 19000 bytes left,
  // which blocks of 3000 do not divide evenly.
  ASSERT_EQ(r.open(nginxUrl("/slow/part.bin").c_str(), 21000), 0);
  std::string rest;
  ASSERT_EQ(readAll(r, rest, 3000), 0);
  EXPECT_TRUE(rest == slow.substr(21000));
  EXPECT_TRUE(r.isEof());
}

TEST_F(EngineHttp, CancelAbortsABlockedRead) {
  yra::YraActCancel token;
  // The token is handed over when the reader is built, so it covers this open and the later ones.
  yra::YraHttpReader r(&token);
  ASSERT_EQ(r.open(peer_->url("/stall").c_str()), 0);
  // The peer sent 1,000 of 1,000,000 bytes and stalls.
  std::string got(1000, '\0');
  uint64_t n = 0;
  // The buffer is exactly as large as what the peer sent, so this read can finish and the next one
  // finds nothing to deliver.
  ASSERT_EQ(r.read(got.data(), got.size(), &n), 0);
  EXPECT_EQ(n, 1000u);
  EXPECT_TRUE(got == zovi_test::peerPattern(1000));
  // Starts at 1, which is neither success nor the abort code, so a read that never stored its
  // result would be noticed.
  std::atomic<int32_t> rc{1};
  std::atomic<long> readerTid{0};
  std::thread reader([&] {
    // Published before the blocking read, so that the main thread can watch this thread fall
    // asleep. Cancelling earlier would test a cancel before the read instead of one that
    // interrupts it.
    readerTid = static_cast<long>(::gettid());
    char buf[4096];
    uint64_t count = 0;
    rc = r.read(buf, sizeof buf, &count);
  });
  // The reader blocks until the token is cancelled: the cancel comes once it waits.
  EXPECT_TRUE(oxa::test::threadSleeps(readerTid));
  token.cancel();
  reader.join();
  EXPECT_EQ(rc.load(), TEJ_HTTP_ERROR_ABORTED);
  // A cancelled token stops the next open before anything is sent.
  EXPECT_EQ(r.open(peer_->url("/whole/10").c_str()), result::kCanceled);
  r.close();
  token.cancel();  // nothing attached any more
}

// A download that trickles, a byte every 10 s of the driven clock (the engine's time), is
// cut by the reader's low-speed floor once its receives have waited two minutes, as a
// stall is (the library's time-out), and not before.
TEST_F(EngineHttp, ATrickleIsCutAfterTwoMinutesBelowTheFloor) {
  // The test plays the server itself through this peer, which lets it decide when each byte is
  // sent.
  oxa::test::HandPeer peer;
  ASSERT_TRUE(peer.ok());
  const oxa::test::ManualClock manual;
  yra::YraHttpReader r(nullptr);
  std::atomic<int32_t> opened{1};
  const std::string url = "http://127.0.0.1:" + std::to_string(peer.port()) + "/update.pup";
  // The open waits for response headers that this same test sends, so it needs its own thread; on
  // one thread it would wait for itself.
  std::thread opener([&] { opened = r.open(url.c_str()); });
  EXPECT_NE(peer.accept().find("GET /update.pup HTTP/1.1\r\n"), std::string::npos);
  // States far more bytes than are ever sent, so the body cannot end normally and the transfer can
  // only finish by the time-out.
  EXPECT_TRUE(peer.send("HTTP/1.1 200 OK\r\nContent-Length: 6303801\r\n\r\n"));
  opener.join();
  ASSERT_EQ(opened.load(), 0);
  // Fourteen steps of one byte, 10 seconds apart, span 140 seconds, enough to go past the
  // two-minute limit.
  const std::vector<oxa::test::PacedStep> steps(14, {10'000'000, 1});
  char byte = 0;
  const oxa::test::PacedOutcome out = oxa::test::paceTransfer(peer, steps, [&](size_t size) {
    // Folds the result into one signed number, a negative error or else the byte count, so the
    // pacing code can tell failure from progress.
    uint64_t n = 0;
    const int32_t rc = r.read(&byte, size, &n);
    return rc < 0 ? static_cast<int64_t>(rc) : static_cast<int64_t>(n);
  });
  // Eleven bytes at 10-second steps take 110 seconds and are all delivered. The twelfth step
  // reaches 120 seconds, where the cut comes.
  EXPECT_EQ(out.stepsRead, 11u);
  EXPECT_EQ(out.failure, TEJ_HTTP_ERROR_TIMEOUT);
  r.close();
}

TEST_F(EngineHttp, HeaderValuesAndRedactedDump) {
  // A null realm means the header is absent and a null type means the type is not checked. An
  // empty type expects a header that yields no type, as texthtml does for want of a slash. File
  // names keep what follows the last slash, without leading dots and trailing spaces, so a/b/..x
  // .pkg gives x .pkg; a colon or question mark becomes an underscore. An unclosed quote makes the
  // name fall back to the URL's hdr.
  struct Row {
    std::string query;
    const char* fileName;
    const char* realm;
    const char* type;
  } rows[] = {
      {"Content-Disposition=" + std::string(yra::YraHttpUrl::encode("attachment; filename=\"a/b/..x .pkg \"")), "x .pkg",
       nullptr, nullptr},
      {"Content-Disposition=" + std::string(yra::YraHttpUrl::encode("attachment; filename=c:d?;x=1")), "c_d_", nullptr,
       nullptr},
      {"Content-Disposition=" + std::string(yra::YraHttpUrl::encode("attachment; filename=\"open")), "hdr", nullptr,
       nullptr},
      {"WWW-Authenticate=" + std::string(yra::YraHttpUrl::encode("Basic realm=\"Zone/..One\"")), "hdr", "One",
       nullptr},
      {"Content-Type=" + std::string(yra::YraHttpUrl::encode("text/html; charset=utf-8")), "hdr", nullptr,
       "text/html"},
      {"Content-Type=texthtml", "hdr", nullptr, ""},
  };
  for (const Row& row : rows) {
    yra::YraHttpTransaction t(*yra::YraHttp::getSharedClient());
    // The peer turns the query's pairs into response headers, which is why the values in the table
    // are percent-encoded.
    ASSERT_EQ(t.create(peer_->url("/hdr?" + row.query).c_str(), "GET", nullptr), 0);
    ASSERT_EQ(t.sendRequest(nullptr, 0), 0);
    yrastring value;
    EXPECT_EQ(t.getFileName(value), 0);
    EXPECT_EQ(std::string(value), row.fileName) << row.query;
    const int32_t realm = t.getRealm(value);
    EXPECT_EQ(realm, row.realm ? 0 : result::kHttpValueAbsent) << row.query;
    // The variable still held the file name before the call, so an empty string here shows that
    // getRealm clears it when there is no realm.
    EXPECT_EQ(std::string(value), row.realm ? row.realm : "") << row.query;
    if (row.type != nullptr) {
      EXPECT_EQ(t.getMimeType(value), *row.type ? 0 : result::kHttpValueAbsent) << row.query;
      EXPECT_EQ(std::string(value), row.type) << row.query;
    }
  }
  yra::YraHttpTransaction t(*yra::YraHttp::getSharedClient());
  ASSERT_EQ(t.create(peer_->url("/hdr?Set-Cookie=sid%3Dsecret1&Authorization=secret2&X-Plain=visible").c_str(), "GET",
                     nullptr),
            0);
  ASSERT_EQ(t.sendRequest(nullptr, 0), 0);
  yrastring cookie;
  ASSERT_EQ(t.getResponseHeader("Set-Cookie", cookie), 0);
  // The getter hands out the real cookie value; hiding it is the job of the dump alone.
  EXPECT_EQ(std::string(cookie), "sid=secret1");
  EXPECT_EQ(t.getResponseHeader("X-Absent", cookie), TEJ_HTTP_ERROR_PARSE_ABSENT);
  // Unlike getRealm, a failed header lookup leaves the caller's string as it was.
  EXPECT_EQ(std::string(cookie), "sid=secret1");
  testing::internal::CaptureStdout();
  t.dumpResponseHeaders();
  const std::string dump = testing::internal::GetCapturedStdout();
  // The dump must hide the values of Set-Cookie and Authorization but still print the header's
  // name, so a log shows that a cookie was set without showing which.
  EXPECT_EQ(dump.find("secret1"), std::string::npos) << dump;
  EXPECT_EQ(dump.find("secret2"), std::string::npos) << dump;
  EXPECT_NE(dump.find("X-Plain: visible"), std::string::npos) << dump;
  EXPECT_NE(dump.find("Set-Cookie:"), std::string::npos) << dump;
  // Searching backwards from position 0 can match only at the start, so this checks that the dump
  // begins with its title line.
  EXPECT_EQ(dump.rfind("-------- DumpResponseHeaders(", 0), 0u) << dump;
}

TEST_F(EngineHttp, CredentialsOnlyOverTlsToTheirHost) {
  yra::YraHttpClient::CreateParam param("");
  param.userName = "user";
  param.password = "pass";
  yra::YraHttpClient client(param);
  yra::YraHttpClient bare(yra::YraHttpClient::CreateParam(""));
  // The credentials are given only for Basic, over https and to the host of the original URL. A
  // relative target stays on that host, //files.example/y takes over the https of the original,
  // and FILES.example is the same host because case does not count. Another host, a step down to
  // http, Digest, or a client without credentials gets -1.
  struct Row {
    yra::YraHttpClient* client;
    const char* url;
    const char* redirect;
    TejHttpAuthType type;
    int32_t rc;
  } rows[] = {
      {&client, "https://files.example/x", nullptr, TEJ_HTTP_AUTH_BASIC, 0},
      {&client, "https://files.example/x", "/relative/y", TEJ_HTTP_AUTH_BASIC, 0},
      {&client, "https://files.example/x", "https://FILES.example/y", TEJ_HTTP_AUTH_BASIC, 0},
      {&client, "https://files.example/x", "https://other.example/y", TEJ_HTTP_AUTH_BASIC, -1},
      {&client, "https://files.example/x", "http://files.example/y", TEJ_HTTP_AUTH_BASIC, -1},
      {&client, "https://files.example/x", "//other.example/y", TEJ_HTTP_AUTH_BASIC, -1},
      {&client, "https://files.example/x", "//files.example/y", TEJ_HTTP_AUTH_BASIC, 0},
      {&client, "http://files.example/x", nullptr, TEJ_HTTP_AUTH_BASIC, -1},
      {&client, "https://files.example/x", nullptr, TEJ_HTTP_AUTH_DIGEST, -1},
      {&bare, "https://files.example/x", nullptr, TEJ_HTTP_AUTH_BASIC, -1},
  };
  for (const Row& row : rows) {
    yra::YraHttpTransaction t(*row.client);
    // Nothing is sent: the transaction only supplies an id and a URL, and the callbacks are called
    // directly as the HTTP library would call them.
    t.create(row.url, "GET", nullptr);
    // Must run before cbAuth, since it tells the transaction where the request is heading and the
    // answer to a challenge depends on that.
    if (row.redirect != nullptr) yra::YraHttpTransaction::cbRedirect(t.requestId(), 302, nullptr, row.redirect, &t);
    // Both buffers start empty so that a refusal can be shown to have written no user name.
    char user[256] = "";
    char password[256] = "";
    // Starts at 1 and must come back as 0 whenever credentials are given, which tells the library
    // not to save them.
    int32_t save = 1;
    const int32_t rc =
        yra::YraHttpTransaction::cbAuth(t.requestId(), row.type, "r", user, password, 0, nullptr, nullptr, &save, &t);
    EXPECT_EQ(rc, row.rc) << row.url << " " << (row.redirect ? row.redirect : "");
    if (rc == 0) {
      EXPECT_STREQ(user, "user");
      EXPECT_STREQ(password, "pass");
      EXPECT_EQ(save, 0);
    } else {
      EXPECT_STREQ(user, "");
    }
  }
  char user[256], password[256];
  // With no transaction passed as the user argument there is nobody to take credentials from, and
  // the callback refuses without following the null pointer.
  EXPECT_EQ(yra::YraHttpTransaction::cbAuth(1, TEJ_HTTP_AUTH_BASIC, "r", user, password, 0, nullptr, nullptr, nullptr, nullptr), -1);
}

TEST_F(EngineHttp, MultipartBodyEchoedByteForByte) {
  zovi_test::Root root;
  // 8192 bytes end on a power-of-two block boundary and 20000 do not, so file parts with and
  // without a partial last block are covered, along with the empty file below.
  const std::string exact = zovi_test::bytePattern(8192, 21);
  const std::string odd = zovi_test::bytePattern(20000, 22);
  root.write("/user/zovi/exact.bin", exact);
  root.write("/user/zovi/odd.dat", odd);
  root.write("/user/zovi/empty.txt", "");

  yra::YraHttpMultiPart body;
  // A fixed boundary lets the test write out the expected body in full.
  body.setBoundary("engine-test-boundary");
  body.pushBackFormDataString("title", "A name with spaces");
  body.pushBackFormDataString("empty", "");
  body.pushBackFormDataFile("exact", "/user/zovi/exact.bin", "application/octet-stream");
  // With an empty type the part carries no Content-Type line, as the expected text below shows;
  // the transfer encoding line remains.
  body.pushBackFormDataFile("odd", "/user/zovi/odd.dat", "");
  body.pushBackFormDataFile("none", "/user/zovi/empty.txt", "text/plain");

  const std::string b = "engine-test-boundary";
  std::string expected;
  // Builds one part independently of the class under test: the delimiter line, the headers, a
  // blank line, the content and a closing line break. An empty content still gets both line
  // breaks.
  auto part = [&](const std::vector<std::string>& headers, const std::string& content) {
    expected += "--" + b + "\r\n";
    for (const auto& h : headers) expected += h + "\r\n";
    expected += "\r\n" + content + "\r\n";
  };
  part({"Content-Disposition: form-data; name=\"title\""}, "A name with spaces");
  part({"Content-Disposition: form-data; name=\"empty\""}, "");
  part({"Content-Disposition: form-data; name=\"exact\"; filename=\"exact.bin\"", "Content-Type: application/octet-stream",
        "Content-Transfer-Encoding: binary"},
       exact);
  part({"Content-Disposition: form-data; name=\"odd\"; filename=\"odd.dat\"", "Content-Transfer-Encoding: binary"}, odd);
  part({"Content-Disposition: form-data; name=\"none\"; filename=\"empty.txt\"", "Content-Type: text/plain",
        "Content-Transfer-Encoding: binary"},
       "");
  // The last delimiter ends in two more dashes, which marks the end of the whole body.
  expected += "--" + b + "--\r\n";

  uint64_t length = 0;
  // The length has to be exact before anything is sent, because it is declared when the request is
  // created and again as its content length. A count that differed from the bytes written would
  // break the request.
  ASSERT_EQ(body.getContentLength(length), 0);
  EXPECT_EQ(length, expected.size());

  yra::YraHttpTransaction t(*yra::YraHttp::getSharedClient());
  ASSERT_EQ(t.create(peer_->url("/echo").c_str(), "POST", length, nullptr), 0);
  // Sets the request's Content-Type with the boundary in it; the peer returns the value it
  // received in X-Got-Type, checked below.
  ASSERT_EQ(body.setRequestHeader(t), 0);
  ASSERT_EQ(t.setRequestContentLength(length), 0);
  ASSERT_EQ(body.sendRequest(t), 0);
  int32_t status = 0;
  ASSERT_EQ(t.getStatusCode(status), 0);
  EXPECT_EQ(status, 200);
  yrastring type;
  ASSERT_EQ(t.getResponseHeader("X-Got-Type", type), 0);
  EXPECT_EQ(std::string(type), "multipart/form-data; boundary=" + b);
  std::string echoed;
  char buf[4096];
  for (;;) {
    uint32_t n = 0;
    ASSERT_EQ(t.receiveResponse(buf, sizeof buf, &n), 0);
    if (n == 0) break;
    echoed.append(buf, n);
  }
  EXPECT_TRUE(echoed == expected) << echoed.size() << " vs " << expected.size();

  // A body without parts sends nothing.
  yra::YraHttpMultiPart none;
  // The transaction has already been used, so this also shows that an empty body returns success
  // without touching it.
  EXPECT_EQ(none.sendRequest(t), 0);
}

// ---- HTTPS: the engine verifies servers against the host root's CA list ----

struct EnginePeerHolder {
  zovi_test::EnginePeer peer;
};

// Fixture for HTTPS. One nginx serves the same files from three sites that differ in their
// certificates: one valid, one issued for another name and one from an unlisted issuer. The host
// root holds the CA list and the hosts file that the engine uses, so names and issuers are both
// under the suite's control.
class EngineHttps : public ::testing::Test {
 protected:
  static constexpr const char* kName = "engine-test.local";
  // The values number the folders site0 to site2 and the entries of the list given to nginx, so
  // the order of the enum and that of the certificates below must agree.
  enum Site { kValid = 0, kWrongName = 1, kUntrusted = 2, kSiteCount = 3 };

  static void SetUpTestSuite() {
    zovi_test::startEngineHttp();
    // Writing to a connection the other side has closed raises SIGPIPE, which by default would end
    // the whole test process; ignored, the write returns an error instead.
    signal(SIGPIPE, SIG_IGN);
    root_ = host::peers::makeTempFolder("oxa-zovi-https-");
    // Any early return leaves nginx_ null, and SetUp then fails the tests rather than letting them
    // run half prepared.
    if (root_.empty()) return;
    namespace cg = oxa::certgen;
    std::string error;
    if (!cg::writeCaList(root_, &error)) return;
    cg::makeDirs(root_ + "/etc");
    // Points both names at loopback, so the engine can connect by name without a name server.
    cg::writeFile(root_ + "/etc/hosts", std::string("127.0.0.1 ") + kName + " wrong-name.local\n");
    cg::makeDirs(root_ + "/www");
    cg::writeFile(root_ + "/www/big.bin", zovi_test::bytePattern(kBigSize, 31));
    cg::makeDirs(root_ + "/www/private");
    cg::writeFile(root_ + "/www/private/data.bin", zovi_test::bytePattern(5000, 32));
    cg::writeFile(root_ + "/htpasswd", "user:{PLAIN}pass\n");
    // A leaf under the CA list's first root, one for another name under it, and one under
    // a root that is not in the list.
    if (!cg::issueLeaf(root_, 0, kName, root_ + "/site0", &error)) return;
    // This site is also reached as engine-test.local, the name that url() uses, so its certificate
    // comes from a listed root but never matches the host.
    if (!cg::issueLeaf(root_, 3, "wrong-name.local", root_ + "/site1", &error)) return;
    const int64_t now = cg::now();
    EVP_PKEY* key = cg::newKey(2048);
    cg::CertSpec caSpec;
    caSpec.commonName = "Engine Untrusted CA";
    caSpec.ca = true;
    // Valid from a day ago to 30 days ahead, so the dates cannot be the reason this chain is
    // refused.
    caSpec.notBefore = now - 86400;
    caSpec.notAfter = now + 86400 * 30;
    X509* ca = cg::makeCert(caSpec, key, nullptr, nullptr);
    cg::CertSpec leafSpec;
    // The name is the right one, which leaves the unlisted issuer as the only thing wrong with
    // this certificate.
    leafSpec.commonName = kName;
    leafSpec.dnsNames = {kName};
    leafSpec.notBefore = caSpec.notBefore;
    leafSpec.notAfter = caSpec.notAfter;
    leafSpec.serial = 2;
    X509* leaf = cg::makeCert(leafSpec, key, ca, key);
    cg::makeDirs(root_ + "/site2");
    // nginx expects the server's own certificate first and its issuer after it.
    cg::writeFile(root_ + "/site2/cert.pem", cg::certPem(leaf) + cg::certPem(ca));
    cg::writeFile(root_ + "/site2/key.pem", cg::keyPem(key), 0600);
    // The PEM files hold all that the server needs, so the OpenSSL objects can be released here.
    X509_free(leaf);
    X509_free(ca);
    EVP_PKEY_free(key);
    std::vector<oxa::test::NginxTls::Site> sites;
    for (int i = 0; i < kSiteCount; ++i) {
      const std::string d = root_ + "/site" + std::to_string(i);
      sites.push_back({d + "/cert.pem", d + "/key.pem"});
    }
    nginx_ = new oxa::test::NginxTls(sites, root_ + "/www",
                                     "    location /private/ { auth_basic \"engine\"; auth_basic_user_file " + root_ +
                                         "/htpasswd; }\n");
  }
  static void TearDownTestSuite() {
    // The server goes before the folder it serves from and reads its certificates in.
    delete nginx_;
    nginx_ = nullptr;
    host::peers::removeTempFolder(root_);
  }
  void SetUp() override {
    // Comes before the assertions, so a machine without nginx skips these tests instead of failing
    // them.
    if (::access("/usr/sbin/nginx", X_OK) != 0) GTEST_SKIP() << "nginx not installed";
    ASSERT_NE(nginx_, nullptr);
    ASSERT_TRUE(nginx_->ok());
    // Set again before each test, because a test that uses another host root would otherwise leave
    // the engine without this CA list and hosts file.
    host::setRoot(root_);
  }
  static std::string url(Site site, const std::string& path) {
    // The port selects the site and so the certificate, while the host name stays the same for all
    // three.
    return std::string("https://") + kName + ":" + std::to_string(nginx_->port(site)) + path;
  }

  static std::string root_;
  static oxa::test::NginxTls* nginx_;
};

std::string EngineHttps::root_;
oxa::test::NginxTls* EngineHttps::nginx_ = nullptr;

TEST_F(EngineHttps, RangedResumeOverTls) {
  const std::string whole = zovi_test::bytePattern(kBigSize, 31);
  for (int64_t offset : {int64_t(0), int64_t(1), int64_t(65537), int64_t(kBigSize - 10)}) {
    yra::YraHttpReader r(nullptr);
    ASSERT_EQ(r.open(url(kValid, "/big.bin").c_str(), offset), 0) << offset;
    std::string rest;
    ASSERT_EQ(EngineHttp::readAll(r, rest, 50000), 0) << offset;
    EXPECT_TRUE(rest == whole.substr(static_cast<size_t>(offset))) << offset;
    EXPECT_TRUE(r.isEof());
  }
  yra::YraHttpReader r(nullptr);
  EXPECT_EQ(r.open(url(kValid, "/big.bin").c_str(), int64_t(kBigSize)), result::kHttpBadStatus);  // 416
}

TEST_F(EngineHttps, ServersOutsideTheCaListOrOfAnotherNameAreRefused) {
  // Certificate verification stays on for every engine request.
  const struct {
    Site site;
    int32_t rc;
  } rows[] = {{kWrongName, TEJ_SSL_ERROR_VERIFY_HOSTNAME}, {kUntrusted, TEJ_SSL_ERROR_VERIFY_ISSUER}};
  for (const auto& row : rows) {
    yra::YraHttpReader r(nullptr);
    // The open returns the TLS error itself, so a caller can tell a wrong name from an unknown
    // issuer.
    EXPECT_EQ(r.open(url(row.site, "/big.bin").c_str(), 0), row.rc) << row.site;
    yra::YraHttpTransaction t(*yra::YraHttp::getSharedClient());
    ASSERT_EQ(t.create(url(row.site, "/big.bin").c_str(), "GET", nullptr), 0);
    // A bare transaction must refuse the server with the same code, which shows that the check
    // does not depend on the reader.
    EXPECT_EQ(t.sendRequest(nullptr, 0), row.rc) << row.site;
  }
}

TEST_F(EngineHttps, BasicCredentialsOnlyOverTls) {
  struct Row {
    const char* user;
    const char* password;
    bool https;
    bool ok;
  } rows[] = {
      // The HTTP context caches credentials that succeeded and sends them before any
      // challenge to the same server: the refusals run first.
      {"user", "wrong", true, false},
      {"", "", true, false},
      {"user", "pass", false, false},  // plain HTTP: the credentials never leave
      {"user", "pass", true, true},
  };
  // The plain HTTP row needs a server that asks for credentials without TLS, and this fixture's
  // nginx is set up for TLS sites.
  EnginePeerHolder plain;
  ASSERT_TRUE(plain.peer.ok());
  for (const Row& row : rows) {
    yra::YraHttpClient::CreateParam param("");
    param.userName = row.user;
    param.password = row.password;
    yra::YraHttpClient client(param);
    // Gives the reader its own client, so the credentials of this row are used instead of the
    // shared client's settings.
    yra::YraHttpReader r(client, nullptr);
    const std::string target = row.https ? url(kValid, "/private/data.bin") : plain.peer.url("/auth");
    const int32_t rc = r.open(target.c_str(), 0);
    std::string body;
    if (rc == 0) {
      EXPECT_EQ(EngineHttp::readAll(r, body), 0);
    }
    if (row.ok) {
      EXPECT_EQ(rc, 0) << row.user << "/" << row.password;
      // Being let in is not enough: the bytes must be those of the protected file, built from the
      // same seed 32.
      EXPECT_TRUE(body == zovi_test::bytePattern(5000, 32));
    } else {
      EXPECT_NE(rc, 0) << row.user << "/" << row.password << " " << target;
      EXPECT_EQ(body.find("Basic"), std::string::npos) << body;
    }
  }
}

}  // namespace
