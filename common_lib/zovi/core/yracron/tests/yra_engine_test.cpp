// Header value extractors, request-body progress, multipart layout, the file reader, the
// XML wrapper, the job manager and truncate jobs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "host/clock.h"
#include "host/durable_io.h"
#include "host/fault.h"
#include "testing/wait.h"
#include "yra/yra_buffer.h"
#include "yra/yra_errors.h"
#include "yra/yra_heap.h"
#include "yra/yra_http.h"
#include "yra/yra_job.h"
#include "yra/yra_multipart.h"
#include "yra/yra_reader.h"
#include "yra/yra_ut.h"
#include "yra/yra_xml.h"
#include "engine_net_env.h"
#include "zovi_test_env.h"

using yra::yrastring;
namespace result = yra::result;

namespace {

class Engine : public ::testing::Test {
 protected:
  void SetUp() override { zovi_test::startEngine(); }
};

// ---- header values ----

TEST_F(Engine, TruncatorTable) {
  struct Row {
    const char* in;
    const char* out;
  } rows[] = {
      {"a/b/..x .pkg ", "x .pkg"}, {"c:d?", "c_d_"},   {"dir/", ""},         {"...", ""},
      {"  . .name", "name"},       {"a<b>c|d*e", "a_b_c_d_e"}, {"back\\slash", "back_slash"},
      {"q\"uote", "q_uote"},       {"../../etc/passwd", "passwd"}, {"plain.bin", "plain.bin"},
  };
  for (const Row& r : rows) {
    yrastring s = r.in;
    yra::truncator::doit(s);
    EXPECT_EQ(std::string(s), r.out) << r.in;
  }
}

TEST_F(Engine, HeaderParameterTable) {
  struct Row {
    const char* value;
    const char* key;
    const char* out;
  } rows[] = {
      {"attachment; filename=\"a/b/..x .pkg \"", "filename=", "a/b/..x .pkg "},
      {"attachment; filename=c:d?;size=3", "filename=", "c:d?"},
      {"attachment; filename=\"open", "filename=", ""},
      {"attachment", "filename=", ""},
      {"attachment; filename=", "filename=", ""},
      {"Basic realm=\"Engine Zone\", charset=\"UTF-8\"", "realm=", "Engine Zone"},
      {"Basic realm=x", "realm=", "x"},
  };
  for (const Row& r : rows) {
    yrastring out = "stale";
    yra::httpvalue::parameter(r.value, std::strlen(r.value), r.key, out);
    EXPECT_EQ(std::string(out), r.out) << r.value;
  }
  // The length bounds the search: a key past it is not seen.
  const char* cut = "x; filename=abc";
  yrastring out;
  yra::httpvalue::parameter(cut, 5, "filename=", out);
  EXPECT_TRUE(out.empty());
}

TEST_F(Engine, MediaTypeTable) {
  struct Row {
    const char* value;
    bool ok;
    const char* out;
  } rows[] = {{"text/html; charset=utf-8", true, "text/html"},
              {"application/octet-stream", true, "application/octet-stream"},
              {"text/plain charset", true, "text/plain"},
              {"texthtml", false, ""},
              {"", false, ""},
              {"; text/html", false, ""}};
  for (const Row& r : rows) {
    yrastring out;
    EXPECT_EQ(yra::httpvalue::mediaType(r.value, std::strlen(r.value), out), r.ok) << r.value;
    EXPECT_EQ(std::string(out), r.out) << r.value;
  }
}

TEST_F(Engine, UrlFileNameIsCleaned) {
  struct Row {
    const char* url;
    const char* out;
  } rows[] = {
      {"http://h/dir/file.pkg", "file.pkg"},
      {"http://h/dir/file.pkg?sig=a/b&x=..", "file.pkg"},
      {"http://h/dir/file.pkg#frag/x", "file.pkg"},
      {"http://h/dir/", "download"},
      {"http://h", "download"},
      {"http://h/..", "download"},
      {"http://h/a/..hidden", "hidden"},
      {"http://h/%2e%2e", "%2e%2e"},
      {"http://h/we:ird?", "we_ird"},
      {"", "download"},
  };
  for (const Row& r : rows) {
    yrastring out;
    yra::httpvalue::urlFileName(r.url, out);
    EXPECT_EQ(std::string(out), r.out) << r.url;
  }
}

TEST_F(Engine, ContentRangeTable) {
  struct Row {
    const char* value;
    bool ok;
    uint64_t first, last;
    int64_t total;
  } rows[] = {
      {"bytes 0-499/1234", true, 0, 499, 1234},
      {"bytes 5000000000-5000000009/5000000010", true, 5000000000ull, 5000000009ull, 5000000010ll},
      {"bytes 10-19/*", true, 10, 19, -1},
      {"bytes  7-7/8 ", true, 7, 7, 8},
      {"bytes */1234", false, 0, 0, 0},
      {"bytes 20-10/100", false, 0, 0, 0},
      {"bytes 0-99/99", false, 0, 0, 0},
      {"bytes 0-99", false, 0, 0, 0},
      {"items 0-9/10", false, 0, 0, 0},
      {"bytes -1-9/10", false, 0, 0, 0},
      {"bytes 99999999999999999999-1/2", false, 0, 0, 0},
      {"bytes 0-9/10x", false, 0, 0, 0},
      {"", false, 0, 0, 0},
  };
  for (const Row& r : rows) {
    yra::httpvalue::ContentRange range;
    ASSERT_EQ(yra::httpvalue::contentRange(r.value, std::strlen(r.value), range), r.ok) << r.value;
    if (!r.ok) continue;
    EXPECT_EQ(range.first, r.first) << r.value;
    EXPECT_EQ(range.last, r.last) << r.value;
    EXPECT_EQ(range.total, r.total) << r.value;
  }
}

TEST_F(Engine, MethodIds) {
  struct Row {
    const char* method;
    int32_t id;
  } rows[] = {{"GET", 0},    {"POST", 1},  {"HEAD", 2},    {"OPTIONS", 3}, {"PUT", 4},  {"DELETE", 5},
              {"TRACE", 6},  {"CONNECT", 7}, {"put", 0},     {"", 0},        {"P", 0},    {"CONNECTX", 0},
              {nullptr, 0}};
  for (const Row& r : rows) EXPECT_EQ(yra::YraHttpTransaction::methodId(r.method), r.id) << (r.method ? r.method : "null");
}

class RecordingProgress : public yra::YraHttpProgress {
 public:
  void onProgress(uint32_t size, uint32_t total) override { calls.emplace_back(size, total); }
  std::vector<std::pair<uint32_t, uint32_t>> calls;
};

TEST_F(Engine, ProgressReports) {
  RecordingProgress p;
  p.setTotal(100);
  p.appnedSize(95);
  p.appnedSize(10);  // past the total: clamped, reported once
  p.appnedSize(10);
  p.appnedSize(0);
  ASSERT_EQ(p.calls.size(), 2u);
  EXPECT_EQ(p.calls[1], std::make_pair(100u, 100u));
  p.setSize(100);  // unchanged: no report
  p.setSize(101);  // above the total: no report
  p.setSize(40);
  p.notify();
  ASSERT_EQ(p.calls.size(), 4u);
  EXPECT_EQ(p.calls[2], std::make_pair(40u, 100u));
  EXPECT_EQ(p.calls[3], std::make_pair(40u, 100u));
  RecordingProgress q;
  q.appnedSize(0);  // total 0, size 0: nothing
  EXPECT_TRUE(q.calls.empty());
}

// ---- multipart layout (the bytes are checked against a peer in the HTTP tests) ----

TEST_F(Engine, MultipartLengthOfOneTextPart) {
  yra::YraHttpMultiPart body;
  body.setBoundary("BBBBBBBBBBBBBBBBBB");  // 18 characters, kept as given
  EXPECT_EQ(std::string(body.getBoundary()), "BBBBBBBBBBBBBBBBBB");
  uint64_t length = 1;
  ASSERT_EQ(body.getContentLength(length), 0);
  EXPECT_EQ(length, 0u);
  body.pushBackFormDataString("a", "1");
  ASSERT_EQ(body.getContentLength(length), 0);
  EXPECT_EQ(length, 93u);
  yrastring type;
  body.getContentType(type);
  EXPECT_EQ(std::string(type), "multipart/form-data; boundary=BBBBBBBBBBBBBBBBBB");
}

TEST_F(Engine, MultipartGeneratedBoundaryAndMissingFile) {
  yra::YraHttpMultiPart body;
  const std::string b(body.getBoundary());
  ASSERT_EQ(b.size(), 18u);
  EXPECT_EQ(b.substr(0, 2), "--");
  EXPECT_EQ(b.find_first_not_of("0123456789abcdef", 2), std::string::npos);
  zovi_test::Root root;
  body.pushBackFormDataFile("f", "/user/zovi/missing.bin", "");
  uint64_t length = 0;
  EXPECT_EQ(body.getContentLength(length), -1);  // the framework's answer for a size it cannot take
}

// ---- file reader ----

class FileReader : public Engine {
 protected:
  zovi_test::Root root_;
};

TEST_F(FileReader, OpenOffsetsAndEnd) {
  const std::string data = zovi_test::bytePattern(20000, 3);
  root_.write("/user/zovi/src.bin", data);
  root_.write("/user/zovi/empty.bin", "");
  yra::YraFileReader r(nullptr);
  EXPECT_EQ(r.open(nullptr), result::kInvalidArgument);
  EXPECT_EQ(r.open("/user/zovi/none.bin", 0), static_cast<int32_t>(0x80020002));

  ASSERT_EQ(r.open("/user/zovi/src.bin", 10), 0);
  char buf[32];
  uint64_t n = 0;
  ASSERT_EQ(r.read(buf, 5, &n), 0);
  ASSERT_EQ(n, 5u);
  EXPECT_EQ(std::string(buf, 5), data.substr(10, 5));
  EXPECT_FALSE(r.isEof());
  int64_t pos = 0;
  ASSERT_EQ(r.seek(0, SEEK_CUR, &pos), 0);
  EXPECT_EQ(pos, 15);  // the end test left the position where it was
  uint64_t length = 0;
  ASSERT_EQ(r.getLength(length), 0);
  EXPECT_EQ(length, 20000u);
  // Positional reads at several offsets, the buffer form included.
  for (int64_t off : {0l, 1l, 8191l, 19990l}) {
    ASSERT_EQ(r.readOffset(buf, 10, off, &n), 0);
    EXPECT_EQ(std::string(buf, n), data.substr(static_cast<size_t>(off), 10)) << off;
  }
  yra::YraBuffer block;
  ASSERT_EQ(block.resize(100), 0);
  ASSERT_EQ(r.readOffset(block, 19950, &n), 0);
  EXPECT_EQ(n, 50u);
  EXPECT_EQ(std::string(block.c_str(), 50), data.substr(19950));
  ASSERT_EQ(r.seek(0, SEEK_END, nullptr), 0);
  EXPECT_TRUE(r.isEof());
  ASSERT_EQ(r.read(buf, sizeof buf, &n), 0);
  EXPECT_EQ(n, 0u);

  ASSERT_EQ(r.open("/user/zovi/empty.bin"), 0);
  EXPECT_TRUE(r.isEof());
  EXPECT_EQ(r.SetFullSpeed(), result::kNotSupported);
  EXPECT_EQ(r.close(), 0);
  // After close the path is gone: reading reopens nothing.
  EXPECT_LT(r.read(buf, 1, &n), 0);
  yra::YraFileReader never(nullptr);
  EXPECT_LT(never.read(buf, 1, &n), 0);
}

TEST_F(FileReader, ConstructorOpensAndClosedReaderReopens) {
  root_.write("/user/zovi/src.bin", "0123456789");
  yra::YraFileReader r("/user/zovi/src.bin", nullptr);
  char buf[4];
  uint64_t n = 0;
  ASSERT_EQ(r.readOffset(buf, 4, 6, &n), 0);
  EXPECT_EQ(std::string(buf, n), "6789");
  yra::YraFileReader missing("/user/zovi/none.bin", nullptr);  // failure is not reported
  EXPECT_LT(missing.read(buf, 1, &n), 0);
}

TEST_F(FileReader, WouldBlockReadsEndInAnError) {
  root_.write("/user/zovi/src.bin", "0123456789");
  yra::YraFileReader r(nullptr);
  ASSERT_EQ(r.open("/user/zovi/src.bin"), 0);
  host::clock::setScale(1000);
  char buf[4];
  // Every attempt would block: a failure, with no count stored.
  host::fault::arm("pread", host::fault::kAnyCmd, 1, EAGAIN, true);
  uint64_t n = 77;
  EXPECT_EQ(r.readOffset(buf, 4, 2, &n), static_cast<int32_t>(0x80020023));
  EXPECT_EQ(n, 77u);
  host::fault::clear();
  // Two would-block answers, then the bytes.
  host::fault::arm("pread", host::fault::kAnyCmd, 1, EAGAIN);
  host::fault::arm("pread", host::fault::kAnyCmd, 2, EAGAIN);
  EXPECT_EQ(r.readOffset(buf, 4, 2, &n), 0);
  EXPECT_EQ(std::string(buf, n), "2345");
  host::fault::clear();
  host::clock::setScale(1);
  // Another failure is returned at once.
  host::fault::arm("pread", host::fault::kAnyCmd, 1, EIO);
  EXPECT_EQ(r.readOffset(buf, 4, 2, &n), static_cast<int32_t>(0x80020005));
  host::fault::clear();
}

TEST_F(FileReader, FaultsAtItsOpensAndSeeksReachTheCaller) {
  root_.write("/user/zovi/src.bin", "0123456789");
  host::fault::clear();
  host::clock::setScale(1000);
  struct Case {
    const char* op;
    int err;
    bool withOffset;
  };
  for (const Case& c : {Case{"open", EIO, false}, Case{"open", ENOENT, true}, Case{"lseek", EINVAL, true}}) {
    SCOPED_TRACE(std::string(c.op) + " " + std::to_string(c.err));
    yra::YraFileReader r(nullptr);
    host::fault::arm(c.op, host::fault::kAnyCmd, 1, c.err);
    const int32_t rc = c.withOffset ? r.open("/user/zovi/src.bin", 3) : r.open("/user/zovi/src.bin");
    EXPECT_EQ(rc, static_cast<int32_t>(0x80020000u + static_cast<uint32_t>(c.err)));
    EXPECT_EQ(host::fault::fired(), 1u);
    host::fault::clear();
    ASSERT_EQ(r.open("/user/zovi/src.bin", 3), 0);
    char buf[2];
    uint64_t n = 0;
    ASSERT_EQ(r.read(buf, 2, &n), 0);
    EXPECT_EQ(std::string(buf, n), "34");
  }
  // The reopen after a would-block read opens through the same seam: its failure ends
  // the read.
  yra::YraFileReader r(nullptr);
  ASSERT_EQ(r.open("/user/zovi/src.bin"), 0);
  host::fault::arm("pread", host::fault::kAnyCmd, 1, EAGAIN);
  host::fault::arm("open", host::fault::kAnyCmd, 1, EACCES);
  char buf[4];
  uint64_t n = 77;
  EXPECT_EQ(r.readOffset(buf, 4, 2, &n), static_cast<int32_t>(0x8002000d));
  EXPECT_EQ(n, 77u);
  EXPECT_EQ(host::fault::fired(), 2u);
  host::fault::clear();
  host::clock::setScale(1);
}

// ---- XML wrapper ----

class CountingHandler : public yra::YraXmlDocumentHandler {
 public:
  int startDocument(void*) override { return 0; }
  int startElement(void*, const tej::Xml::String* name, const tej::Xml::AttributeList*) override {
    names.emplace_back(name->ptr, name->length);
    return 0;
  }
  int characters(void*, const tej::Xml::String* text) override {
    chars.append(text->ptr, text->length);
    return 0;
  }
  int endElement(void*, const tej::Xml::String*) override { return 0; }
  int endDocument(void*) override { return 0; }
  int skippedText(void*, int, const tej::Xml::String*) override { return 0; }
  int entityData(void*, int, const tej::Xml::String*) override { return 0; }
  int fatalError(void*, int) override {
    ++errors;
    return 0;
  }
  std::vector<std::string> names;
  std::string chars;
  int errors = 0;
};

TEST_F(Engine, XmlWrapperOnTheEngineHeap) {
  yra::YraXml::init();
  const tej::Xml::Initializer* first = yra::YraXml::getInitializer();
  ASSERT_NE(first, nullptr);
  yra::YraXml::init();
  EXPECT_EQ(yra::YraXml::getInitializer(), first);

  for (int round = 0; round < 2; ++round) {
    const uint32_t freeBefore = yra::YraHeap::getFreeSize();
    {
      yra::YraXmlDocBuilder doc;
      const auto root = doc.getDocRoot();
      const tej::Xml::String text("running");
      const auto status = doc.addElementChild(root, tej::Xml::String("status"), nullptr, &text);
      EXPECT_EQ(doc.setAttribute(status, "progress", tej::Xml::String("42")), 0);
      EXPECT_LT(yra::YraHeap::getFreeSize(), freeBefore);  // the document lives on the engine heap
      tej::Xml::String out;
      ASSERT_EQ(doc.serialize(out), 0);
      const std::string xml(out.ptr, out.length);
      EXPECT_EQ(xml.rfind("<?xml version=\"1.0\"", 0), 0u) << xml;
      EXPECT_NE(xml.find("<status progress=\"42\">running</status>"), std::string::npos) << xml;
      EXPECT_EQ(doc.getStatus(), 0);
    }
    EXPECT_EQ(yra::YraHeap::getFreeSize(), freeBefore);
    {
      CountingHandler handler;
      yra::YraXmlParser parser(handler);
      const char doc[] = "<a><b>x</b><c/></a>";
      EXPECT_EQ(parser.parse(doc, sizeof doc - 1, true), 0);
      EXPECT_EQ(handler.names, (std::vector<std::string>{"a", "b", "c"}));
      EXPECT_EQ(handler.chars, "x");
      EXPECT_EQ(handler.errors, 0);
    }
    // Stopped and started again, the wrapper works as before.
    yra::YraXml::term();
    EXPECT_EQ(yra::YraXml::getInitializer(), nullptr);
    yra::YraXml::term();
    yra::YraXml::init();
  }
  yra::YraXml::term();
}

// ---- job manager ----

std::vector<std::string> g_log;
std::mutex g_logLock;
void logEvent(const std::string& s) {
  std::lock_guard<std::mutex> guard(g_logLock);
  g_log.push_back(s);
}
std::vector<std::string> takeLog() {
  std::lock_guard<std::mutex> guard(g_logLock);
  std::vector<std::string> out;
  out.swap(g_log);
  return out;
}

// A job that records its run and completion; with a gate it runs until the gate opens.
class TestJob : public yra::YraJob {
 public:
  explicit TestJob(const char* tag, std::atomic<bool>* gate = nullptr) : YraJob(tag), tag_(tag), gate_(gate) {}
  int Run() override {
    logEvent(tag_ + ".run");
    running.store(true);
    while (gate_ != nullptr && !gate_->load() && !IsCanceled()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return 7;
  }
  void Finished(int result) override {
    logEvent(tag_ + ".finished " + std::to_string(result));
    finished.store(true);
  }
  std::atomic<bool> running{false};
  std::atomic<bool> finished{false};

 private:
  std::string tag_;
  std::atomic<bool>* gate_;
};

bool waitFor(const std::atomic<bool>& flag) {
  return oxa::test::eventually([&] { return flag.load(); });
}

class Jobs : public Engine {
 protected:
  void SetUp() override {
    Engine::SetUp();
    takeLog();
    ASSERT_EQ(yra::YraJobManager::init(), 0);
  }
  void TearDown() override {
    // A gated job still running (its test ended early or the job thread was slow to see
    // the gate) is let go before the job thread is joined.
    gate.store(true);
    yra::YraJobManager::term();
    host::clock::setScale(1);
  }
  static yra::YraJobPtr job(TestJob* j) { return yra::YraJobPtr(j); }
  // Enqueues a job that holds the job thread until the gate opens; empty on failure.
  static yra::YraJobPtr startBlocker(std::atomic<bool>& gate, TestJob** out) {
    *out = new TestJob("block", &gate);
    yra::YraJobPtr b = job(*out);
    if (yra::YraJobManager::Enqueue(b) != 0 || !waitFor((*out)->running)) return yra::YraJobPtr();
    return b;
  }
  // The gate of the tests' blocking jobs: a member, so it outlives every job that reads it.
  std::atomic<bool> gate{false};
};

TEST_F(Jobs, RunInOrderEachFinishedAfterItsRun) {
  EXPECT_EQ(yra::YraJobManager::init(), result::kAlreadyInitialized);
  auto* blocker = new TestJob("block", &gate);
  yra::YraJobPtr b = job(blocker), a = job(new TestJob("A")), bb = job(new TestJob("B"));
  auto* last = new TestJob("C");
  yra::YraJobPtr c = job(last);
  for (auto* p : {&b, &a, &bb, &c}) ASSERT_EQ(yra::YraJobManager::Enqueue(*p), 0);
  ASSERT_TRUE(waitFor(blocker->running));
  gate.store(true);
  ASSERT_TRUE(waitFor(last->finished));
  EXPECT_EQ(takeLog(), (std::vector<std::string>{"block.run", "block.finished 7", "A.run", "A.finished 7", "B.run",
                                                 "B.finished 7", "C.run", "C.finished 7"}));
  for (auto* p : {&b, &a, &bb, &c}) yra::YraJobManager::Release(*p);
  // An empty pointer is accepted and queues nothing.
  yra::YraJobPtr none;
  EXPECT_EQ(yra::YraJobManager::Enqueue(none), 0);
}

TEST_F(Jobs, FullQueueCancelAndAbort) {
  TestJob* blocker = nullptr;
  yra::YraJobPtr b = startBlocker(gate, &blocker);
  ASSERT_TRUE(b);
  std::vector<yra::YraJobPtr> queued;
  for (int i = 0; i < 10; ++i) {
    queued.push_back(job(new TestJob(("q" + std::to_string(i)).c_str())));
    ASSERT_EQ(yra::YraJobManager::Enqueue(queued.back()), 0);
  }
  yra::YraJobPtr extra = job(new TestJob("extra"));
  testing::internal::CaptureStdout();
  EXPECT_EQ(yra::YraJobManager::Enqueue(extra), result::kInternal);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[ZOVI] ERROR [1009][170]\n");

  // Cancel of a queued job finishes it at once without running it; of an unknown job,
  // nothing.
  takeLog();
  EXPECT_EQ(yra::YraJobManager::Cancel(queued[3]), 0);
  EXPECT_EQ(takeLog(), (std::vector<std::string>{"q3.finished -2137456629"}));
  EXPECT_EQ(yra::YraJobManager::Cancel(extra), 0);
  EXPECT_TRUE(takeLog().empty());
  EXPECT_FALSE(extra->IsCanceled());
  EXPECT_EQ(yra::YraJobManager::getInstance()->queued(), 9u);

  // Abort: every queued job finished with the cancel result, the running one cancelled.
  EXPECT_EQ(yra::YraJobManager::abort(), 0);
  const auto log = takeLog();
  ASSERT_EQ(log.size(), 9u);
  for (const auto& line : log) EXPECT_NE(line.find(".finished -2137456629"), std::string::npos) << line;
  EXPECT_TRUE(blocker->IsCanceled());
  ASSERT_TRUE(waitFor(blocker->finished));
  EXPECT_EQ(yra::YraJobManager::getInstance()->queued(), 0u);
  // Later jobs run normally.
  auto* later = new TestJob("later");
  yra::YraJobPtr l = job(later);
  ASSERT_EQ(yra::YraJobManager::Enqueue(l), 0);
  ASSERT_TRUE(waitFor(later->finished));
  for (auto& p : queued) yra::YraJobManager::Release(p);
  for (auto* p : {&b, &extra, &l}) yra::YraJobManager::Release(*p);
}

TEST_F(Jobs, TruncateEmptiesTheFileAndChecksTheWholeLength) {
  zovi_test::Root root;
  host::clock::setScale(100);
  host::dio::setFreeSpace(1000000000ull + 5000);  // 5000 bytes above the reserve
  const std::string path = "/user/zovi/pkg.bin";

  // New file, enough room: created with the length, zero-filled.
  ASSERT_EQ(yra::RequestUfsTruncate(path.c_str(), 4000, nullptr), 0);
  EXPECT_EQ(root.read(path), std::string(4000, '\0'));

  // An existing file is emptied by the open and then given its length.
  root.write(path, "existing package bytes");
  ASSERT_EQ(yra::RequestUfsTruncate(path.c_str(), 3000, nullptr), 0);
  EXPECT_EQ(root.read(path), std::string(3000, '\0'));

  // The whole length is weighed against the room, not only the growth: a file that
  // already has its length is refused when the room is smaller, emptied by the open.
  root.write(path, std::string(1000, 'x'));
  host::dio::setFreeSpace(1000000000ull + 100);
  EXPECT_EQ(yra::RequestUfsTruncate(path.c_str(), 1000, nullptr), result::kNoFreeSpace);
  EXPECT_EQ(root.read(path), "");
  ASSERT_EQ(yra::RequestUfsTruncate(path.c_str(), 100, nullptr), 0);
  EXPECT_EQ(root.read(path), std::string(100, '\0'));
  host::dio::setFreeSpace(0);
  ASSERT_EQ(yra::RequestUfsTruncate(path.c_str(), 0, nullptr), 0);
  EXPECT_EQ(root.read(path), "");

  // A path that cannot be opened: the open failure, whatever the room.
  EXPECT_EQ(yra::RequestUfsTruncate("/user/zovi/no/such/dir/f.bin", 10, nullptr), static_cast<int32_t>(0x80020002));
  host::dio::clearFreeSpace();
}

// The request returns as soon as its job has ended, not at the end of its 200 ms step:
// with the clock stopped, a step that had to run out would never end.
TEST_F(Jobs, TruncateReturnsWhenItsJobEnds) {
  zovi_test::Root root;
  host::clock::setManual(true);
  const std::string path = "/user/zovi/pkg.bin";
  auto request = std::async(std::launch::async, [&] { return yra::RequestUfsTruncate(path.c_str(), 4000, nullptr); });
  const bool returned = request.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  host::clock::setManual(false);  // lets a request still stepping go on
  EXPECT_TRUE(returned) << "the request waited out its step";
  EXPECT_EQ(request.get(), 0);
  EXPECT_EQ(root.read(path), std::string(4000, '\0'));
}

TEST_F(Jobs, TruncateCancelledWhileQueued) {
  zovi_test::Root root;
  host::clock::setScale(100);
  TestJob* blocker = nullptr;
  yra::YraJobPtr b = startBlocker(gate, &blocker);
  ASSERT_TRUE(b);
  root.write("/user/zovi/keep.bin", "old bytes");
  yra::YraActCancel token;
  std::atomic<int> rc{1};
  std::thread waiter([&] { rc = yra::RequestUfsTruncate("/user/zovi/keep.bin", 2, &token); });
  while (yra::YraJobManager::getInstance()->queued() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  token.cancel();
  waiter.join();
  EXPECT_EQ(rc.load(), result::kCanceled);
  EXPECT_EQ(root.read("/user/zovi/keep.bin"), "");  // emptied by the open, never sized
  gate.store(true);
  yra::YraJobManager::Release(b);
}

TEST_F(Jobs, WaitersOfJobsThatNeverRunAreReleasedAtStop) {
  zovi_test::Root root;
  host::clock::setScale(100);
  TestJob* blocker = nullptr;
  yra::YraJobPtr b = startBlocker(gate, &blocker);
  ASSERT_TRUE(b);
  std::atomic<int> rc{1};
  std::thread waiter([&] { rc = yra::RequestUfsTruncate("/user/zovi/late.bin", 2, nullptr); });
  yra::YraJobManager* manager = yra::YraJobManager::getInstance();
  while (manager->queued() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  yra::YraJobManager::Release(b);
  std::thread stopper([] { yra::YraJobManager::term(); });
  while (!manager->isTerminating()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  gate.store(true);  // the running job is waited for, not cancelled
  stopper.join();
  waiter.join();
  EXPECT_EQ(rc.load(), result::kCanceled);
  EXPECT_EQ(yra::YraJobManager::getInstance(), nullptr);
  // Without a manager the request is refused at once.
  EXPECT_EQ(yra::RequestUfsTruncate("/user/zovi/late.bin", 2, nullptr), result::kNotInitialized);
}

}  // namespace
