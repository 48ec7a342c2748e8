// The transfer actions' readers and clients: the split-package reader over tables of
// manifests, a scripted source and nginx; the delivery query; the store web API client
// against its fake over TLS.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine_net_env.h"
#include "json/memory.h"
#include "peers.h"
#include "yra/yra_errors.h"
#include "yra/yra_heap.h"
#include "yra/yra_multipackage_reader.h"
#include "yra/yra_reader.h"
#include "zovi_test_env.h"

namespace {

namespace result = yra::result;
using yra::yrastring;
using yra::YraMultipackageReader;

class MallocAllocator : public tej::Json::MemAllocator {
 public:
  void* allocate(uint32_t size, void*) override { return std::malloc(size); }
  void deallocate(void* p, void*) override { std::free(p); }
};

// The JSON library, started once for the whole program.
void startJson() {
  static bool started = [] {
    static MallocAllocator allocator;
    static tej::Json::InitParameter param;
    static tej::Json::Initializer json;
    param.allocator = &allocator;
    param.fileBufferSize = 512;
    return json.initialize(&param) == 0;
  }();
  ASSERT_TRUE(started);
}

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
      {"different", wrongByte, result::kDigestMismatch},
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

}  // namespace
