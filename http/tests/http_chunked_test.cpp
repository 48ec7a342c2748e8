// The chunked-body decoder fed a body in two parts, split at every byte: the bytes it
// delivers and how the body ends never depend on where a read stopped.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/net_sys.h"
#include "host/temp_root.h"
#include "http/http.h"
#include "internal.h"
#include "net/net.h"

namespace {

using namespace oxa::http;

constexpr int32_t kDone = 1;  // the body ended with its last chunk and trailer

struct Outcome {
  std::string data;
  int32_t end = 0;  // kDone or the failure the decoder reported
  std::string rest;  // at the end of the body: the bytes after it, left unread
};

class HttpChunked : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::make_unique<host::TempRoot>(false);
    ASSERT_EQ(tejNetInit(), 0);
    ctx_ = tejHttpInit(0, 0, 256 * 1024);
    ASSERT_GT(ctx_, 0);
    const int32_t tmpl = tejHttpCreateTemplate(ctx_, nullptr, 2, 0);
    const int32_t conn = tejHttpCreateConnection(tmpl, "chunked.local", "http", 80, 1);
    req_ = tejHttpCreateRequest(conn, TEJ_HTTP_METHOD_GET, "/", 0);
    r_ = _tejHttpGetRequest(req_);
    ASSERT_NE(r_, nullptr);
    c_ = _tejHttpGetCurrentConnectionFromRequest(r_);
    savedBuf_ = c_->rbuf;
    savedSize_ = c_->rsize;
  }
  void TearDown() override {
    if (r_) {
      closeSocket();
      c_->rbuf = savedBuf_;
      c_->rsize = savedSize_;
      c_->rpos = c_->rend = 0;
      c_->peerClosed = 0;
      c_->state = kConnNone;
      r_->state = kReqDone;
      r_->chunked = 0;
      _tejHttpDecrementReqRefOnCtx(r_);
    }
    if (ctx_ > 0) tejHttpTerm(ctx_);
    root_.reset();
  }

  void closeSocket() {
    if (c_->sock >= 0) tejNetSocketClose(c_->sock);
    c_->sock = -1;
  }

  // The connection holds the body's first `split` bytes; past them a read would block
  // (an idle non-blocking socket) until more is let in.
  void start(std::vector<uint8_t>& bytes, size_t split) {
    closeSocket();
    c_->sock = tejNetSocket("ChunkedTestIdle", TEJ_NET_AF_INET, TEJ_NET_SOCK_DGRAM, 0);
    ASSERT_GE(c_->sock, 0);
    int on = 1;
    ASSERT_EQ(tejNetIoctl(c_->sock, host::net::ioc::kSetNonBlocking, &on), 0);
    c_->rbuf = bytes.data();
    c_->rsize = static_cast<int32_t>(bytes.size());
    c_->rpos = 0;
    c_->rend = static_cast<int32_t>(split);
    c_->peerClosed = 0;
    c_->state = kConnInUse;
    r_->s.nonBlocking = 1;
    r_->state = kReqBody;
    r_->chunked = 1;
    r_->chunkLeft = 0;
    r_->skipState = 0;
    r_->chunkState = static_cast<int32_t>(ChunkState::kLineStart);
  }

  // Reads with `count` bytes a call until the decoder would block (false) or the body
  // ends (true, with out.end set).
  bool drain(size_t count, Outcome& out) {
    std::vector<uint8_t> buf(count);
    for (int calls = 0; calls < 10000; ++calls) {
      bool done = false;
      const int32_t n = _tejHttpChunkDecodeRecv(r_, buf.data(), count, 0, &done, nullptr);
      if (n > 0) {
        EXPECT_LE(static_cast<size_t>(n), count);
        out.data.append(reinterpret_cast<const char*>(buf.data()), static_cast<size_t>(n));
      }
      if (done) {
        out.end = kDone;
        return true;
      }
      if (n == TEJ_HTTP_ERROR_WOULD_BLOCK) return false;
      if (n <= 0) {
        out.end = n;
        return true;
      }
    }
    ADD_FAILURE() << "the decoder does not end";
    return true;
  }

  // The body in two parts, split after `split` bytes; after the second part the peer
  // closes.
  Outcome decode(const std::string& body, size_t split, size_t count) {
    std::vector<uint8_t> bytes(body.begin(), body.end());
    if (bytes.empty()) bytes.push_back(0);
    Outcome out;
    start(bytes, split);
    if (::testing::Test::HasFatalFailure()) return out;
    if (!drain(count, out)) {
      c_->rend = static_cast<int32_t>(body.size());
      if (!drain(count, out)) {
        c_->peerClosed = 1;
        if (!drain(count, out)) ADD_FAILURE() << "a closed peer would block";
      }
    }
    if (out.end == kDone) out.rest = body.substr(static_cast<size_t>(c_->rpos));
    return out;
  }

  std::unique_ptr<host::TempRoot> root_;
  int32_t ctx_ = 0;
  int32_t req_ = 0;
  Request* r_ = nullptr;
  Connection* c_ = nullptr;
  uint8_t* savedBuf_ = nullptr;
  int32_t savedSize_ = 0;
};

TEST_F(HttpChunked, EveryBodySplitAtEveryByteDecodesAsWhole) {
  constexpr int32_t kBad = TEJ_HTTP_ERROR_BAD_RESPONSE;
  struct Row {
    const char* name;
    std::string body;
    std::string data;
    int32_t end;
    std::string rest = "";
  } rows[] = {
      {"one chunk", "5\r\nhello\r\n0\r\n\r\n", "hello", kDone},
      {"two chunks", "3\r\nabc\r\n4\r\ndefg\r\n0\r\n\r\n", "abcdefg", kDone},
      {"capitals and leading zeros", "0A\r\n0123456789\r\n00\r\n\r\n", "0123456789", kDone},
      {"ten digits", "0000000005\r\nhello\r\n0\r\n\r\n", "hello", kDone},
      {"bare line feeds", "5\nhello\n0\n\n", "hello", kDone},
      {"extension", "5;name=value\r\nhello\r\n0;last\r\n\r\n", "hello", kDone},
      {"blank after the size", "5 \r\nhello\r\n0\t\r\n\r\n", "hello", kDone},
      {"trailer fields", "5\r\nhello\r\n0\r\nX-One: 1\r\nX-Two: 2\r\n\r\n", "hello", kDone},
      {"any line end after data", "2\r\nhiXY\r\n0\r\n\r\n", "hi", kDone},
      {"bytes after the body stay", "1\r\na\r\n0\r\n\r\nHTTP/1.1 200", "a", kDone, "HTTP/1.1 200"},
      {"short trailer lines", "1\r\na\r\n0\r\nAB\r\nC\r\n\r\nD", "a", kDone, "D"},
      // A trailer line of one character and a bare line feed is taken for the empty one.
      {"one-character trailer line", "1\r\na\r\n0\r\nA\n\r\nD", "a", kDone, "\r\nD"},
      {"sign", "-5\r\nhello\r\n0\r\n\r\n", "", kBad},
      {"plus", "+5\r\nhello\r\n0\r\n\r\n", "", kBad},
      {"eleven digits", "00000000005\r\nhello\r\n0\r\n\r\n", "", kBad},
      {"2^31", "80000000\r\n", "", kBad},
      {"not hexadecimal", "5g\r\nhello\r\n", "", kBad},
      // An empty size line is no last chunk: a decoder that took it for size 0 would end
      // the body well-formed at the empty line after it.
      {"no digits", "\r\n\r\n5\r\nhello\r\n0\r\n\r\n", "", kBad},
      {"no digits, bare line feeds", "\n\n5\nhello\n0\n\n", "", kBad},
      {"only an extension", ";x\r\n\r\n5\r\nhello\r\n0\r\n\r\n", "", kBad},
      {"only a blank", " \r\n\r\n5\r\nhello\r\n0\r\n\r\n", "", kBad},
      {"carriage return alone", "5\rhello\r\n", "", kBad},
      {"bad size after a chunk", "5\r\nhello\r\nzz\r\n", "hello", kBad},
      {"cut in the size", "5", "", kBad},
      {"cut in the data", "5\r\nhel", "hel", kBad},
      {"cut before the last chunk", "5\r\nhello\r\n", "hello", kBad},
      {"cut in the trailer", "5\r\nhello\r\n0\r\nX-One", "hello", kBad},
  };
  for (const Row& row : rows) {
    for (size_t count : {size_t{1}, size_t{3}, size_t{64}}) {
      for (size_t split = 0; split <= row.body.size(); ++split) {
        SCOPED_TRACE(::testing::Message() << row.name << ", " << count << " bytes a call, split after " << split);
        const Outcome got = decode(row.body, split, count);
        ASSERT_FALSE(HasFatalFailure());
        EXPECT_EQ(got.data, row.data);
        EXPECT_EQ(got.end, row.end);
        EXPECT_EQ(got.rest, row.rest);
      }
    }
  }
}

// A failure after delivered bytes comes with the next call, once; the one after it
// finds the decoder at the start of a size line again.
TEST_F(HttpChunked, FailureAfterDeliveredBytesComesWithTheNextCall) {
  const std::string body = "5\r\nhello\r\nzz\r\n";
  std::vector<uint8_t> bytes(body.begin(), body.end());
  start(bytes, body.size());
  ASSERT_FALSE(HasFatalFailure());
  uint8_t buf[64];
  bool done = true;
  EXPECT_EQ(_tejHttpChunkDecodeRecv(r_, buf, sizeof buf, 0, &done, nullptr), 5);
  EXPECT_FALSE(done);
  EXPECT_EQ(r_->chunkState, static_cast<int32_t>(ChunkState::kFailurePending));
  EXPECT_EQ(_tejHttpChunkDecodeRecv(r_, buf, sizeof buf, 0, &done, nullptr), TEJ_HTTP_ERROR_BAD_RESPONSE);
  EXPECT_EQ(r_->chunked, 0);
  EXPECT_EQ(r_->chunkState, static_cast<int32_t>(ChunkState::kLineStart));
}

}  // namespace
