// The parsing corpus of JSONTestSuite: every y_ file parses and reads back the same after
// writing; every n_ and i_ file gives the outcome its row of the expectation table
// (tests/data/test_suite_expectations.txt) records under this parser's leniencies; every
// file gives the same result and value from memory and through a provider; and each file
// parsed over a heap too small for it ends in out-of-memory with nothing leaked.
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "json_fixture.h"

using namespace tej::Json;
using jsontest::hex;
using jsontest::JsonTest;

namespace {

namespace fs = std::filesystem;

fs::path suiteDir() { return fs::path(OXA_TESTDATA_DIR) / "JSONTestSuite" / "test_parsing"; }

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::map<std::string, bool> readExpectations() {
  std::map<std::string, bool> table;
  std::ifstream in(fs::path(OXA_SOURCE_DIR) / "formats" / "json" / "tests" / "data" / "test_suite_expectations.txt");
  EXPECT_TRUE(in.good()) << "no expectation table";
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string name;
    std::string outcome;
    fields >> name >> outcome;
    table[name] = outcome == "accept";
  }
  return table;
}

struct Cursor {
  const std::string* text;
  size_t pos;
};

int provide(int& ch, void* user) {
  auto* c = static_cast<Cursor*>(user);
  if (c->pos < c->text->size()) ch = static_cast<unsigned char>((*c->text)[c->pos++]);
  return 0;
}

class SuiteTest : public JsonTest {
 protected:
  void SetUp() override {
    JsonTest::SetUp();
    if (!fs::is_directory(suiteDir())) GTEST_SKIP() << "no corpus at " << suiteDir();
    for (const auto& e : fs::directory_iterator(suiteDir())) {
      if (e.is_regular_file()) m_files[e.path().filename().string()] = readFile(e.path());
    }
  }
  std::map<std::string, std::string> m_files;
};

}  // namespace

TEST_F(SuiteTest, AcceptedFilesReadBackTheSame) {
  int count = 0;
  for (const auto& [name, text] : m_files) {
    if (name.rfind("y_", 0) != 0) continue;
    ++count;
    Value v;
    ASSERT_EQ(parse(v, text), 0) << name;
    std::string first = write(v);
    Value again;
    ASSERT_EQ(parse(again, first), 0) << name << ": " << first;
    EXPECT_EQ(write(again), first) << name;
  }
  EXPECT_GT(count, 90);
}

TEST_F(SuiteTest, RefusedAndImplementationDefinedFilesFollowTheTable) {
  std::map<std::string, bool> table = readExpectations();
  int accepted = 0;
  int refused = 0;
  for (const auto& [name, text] : m_files) {
    if (name.rfind("n_", 0) != 0 && name.rfind("i_", 0) != 0) continue;
    auto row = table.find(name);
    ASSERT_NE(row, table.end()) << name << " has no row in the expectation table";
    Value v;
    int r = parse(v, text);
    if (row->second) {
      EXPECT_EQ(r, 0) << name;
      ++accepted;
    } else {
      EXPECT_EQ(r, kErrorSyntax) << name << " gave " << hex(r);
      ++refused;
    }
  }
  EXPECT_EQ(static_cast<size_t>(accepted + refused), table.size());
}

TEST_F(SuiteTest, MemoryAndProviderAgree) {
  for (const auto& [name, text] : m_files) {
    Value fromMemory;
    int r1 = parse(fromMemory, text);
    Value fromProvider;
    Cursor cursor{&text, 0};
    int r2 = Parser::parse(fromProvider, &provide, &cursor);
    ASSERT_EQ(r1, r2) << name;
    EXPECT_EQ(write(fromMemory), write(fromProvider)) << name;
  }
}

TEST_F(SuiteTest, SmallHeapRunsOutCleanly) {
  int ranOut = 0;
  int fitted = 0;
  for (const auto& [name, text] : m_files) {
    Value probe;
    m_alloc.resetPeak();
    uint64_t base = m_alloc.used();
    if (parse(probe, text) != 0) continue;
    uint64_t needed = m_alloc.peak() - base;
    probe.clear();
    if (needed < 2) continue;
    Value v;
    uint64_t live = m_alloc.live();
    m_alloc.limitBytes(m_alloc.used() + needed / 2);
    int r = parse(v, text);
    m_alloc.limitBytes(0);
    if (r == 0) {
      // The peak counts whole chunks; cut to the size of its blocks a small document
      // can still fit. It then reads as it does with room to spare.
      std::string full = roundTrip(text);
      EXPECT_EQ(write(v), full) << name;
      ++fitted;
    } else {
      EXPECT_EQ(r, kErrorNoMemory) << name;
      EXPECT_EQ(v.getType(), kValueTypeNull) << name;
      ++ranOut;
    }
    v.~Value();
    new (&v) Value();
    EXPECT_EQ(m_alloc.live(), live) << name;
  }
  EXPECT_GT(ranOut, fitted);
}
