/*
 * Checks the key store's text format and its file round trip. The parser is fed strings directly,
 * while the file test runs inside a temporary host root that must exist before any store path is
 * used. That test goes in order from no store, through a written one, to a damaged one.
 */
#include "host/keystore.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "host/path.h"

namespace {

// Declare it before the first store call in a test: the constructor points the host root at a
// fresh folder, and the destructor deletes that folder.
class KeystoreRoot {
 public:
  KeystoreRoot() {
    // mkdtemp overwrites the X's in place, so this must be a writable array.
    char tmpl[] = "/tmp/oxa-keystore-test-XXXXXX";
    path_ = ::mkdtemp(tmpl);
    host::setRoot(path_);
    std::filesystem::create_directories(path_ + "/run");
  }
  ~KeystoreRoot() { std::filesystem::remove_all(path_); }
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // next lookup.
  void writeText(const std::string& text) const { std::ofstream(host::keystore::path()) << text; }

 private:
  std::string path_;
};

TEST(Keystore, ParsesNamesAndHexValues) {
  struct Case {
    const char* text;
    host::keystore::Status status;
    size_t entries;
    // Counted from 1, with 0 for no bad line: "ok = 00\nb c = 00\n" gives 2, and the good first
    // line yields no entry either.
    size_t badLine;
  } cases[] = {
      {"", host::keystore::Status::kOk, 0, 0},
      {"# comment\n\n  a.b_c-1 = 00ff\r\nX=AB\n", host::keystore::Status::kOk, 2, 0},
      {"a = 0\n", host::keystore::Status::kBadFormat, 0, 1},      // odd digit count
      {"a = \n", host::keystore::Status::kBadFormat, 0, 1},       // empty value
      {"ok = 00\nb c = 00\n", host::keystore::Status::kBadFormat, 0, 2},  // space in name
      {"a = 0g\n", host::keystore::Status::kBadFormat, 0, 1},
      {"just text\n", host::keystore::Status::kBadFormat, 0, 1},
      {" = 00\n", host::keystore::Status::kBadFormat, 0, 1},
  };
  for (const Case& c : cases) {
    std::vector<host::keystore::Entry> out;
    size_t bad = 0;
    EXPECT_EQ(host::keystore::parse(c.text, out, &bad), c.status) << c.text;
    EXPECT_EQ(out.size(), c.entries) << c.text;
    EXPECT_EQ(bad, c.badLine) << c.text;
  }
}

TEST(Keystore, WritesAndReadsKeysBack) {
  KeystoreRoot root;
  std::vector<uint8_t> value;
  EXPECT_EQ(host::keystore::get("registry.scramble", value), host::keystore::Status::kNoStore);

  const std::vector<host::keystore::Entry> entries = {{"registry.scramble", {1, 2, 3, 4, 5, 6, 7, 8}},
                                                      {"title.hmac", {0xde, 0xad}}};
  ASSERT_TRUE(host::keystore::write(host::keystore::path(), entries));
  struct stat st {};
  ASSERT_EQ(::stat(host::keystore::path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_EQ(host::keystore::get("title.hmac", value), host::keystore::Status::kOk);
  EXPECT_EQ(value, (std::vector<uint8_t>{0xde, 0xad}));
  uint8_t key[8];
  EXPECT_EQ(host::keystore::getExact("registry.scramble", key, 8), host::keystore::Status::kOk);
  EXPECT_EQ(key[7], 8);
  // The stored value has 2 bytes and 8 are asked for.
  EXPECT_EQ(host::keystore::getExact("title.hmac", key, 8), host::keystore::Status::kBadLength);
  EXPECT_EQ(host::keystore::get("nothing", value), host::keystore::Status::kNoKey);

  // One malformed line fails the lookup even of a well-formed key before it.
  root.writeText("registry.scramble = 0102\nbroken\n");
  EXPECT_EQ(host::keystore::get("registry.scramble", value), host::keystore::Status::kBadFormat);

  // Writing refuses what parsing would reject: a space in a name, an empty value.
  EXPECT_FALSE(host::keystore::write(host::keystore::path(), {{"bad name", {1}}}));
  EXPECT_FALSE(host::keystore::write(host::keystore::path(), {{"empty", {}}}));
}

}  // namespace
