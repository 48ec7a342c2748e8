#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/clock.h"
#include "host/durable_io.h"
#include "host/fault.h"
#include "host/peers.h"
#include "yra/yra_errors.h"
#include "yra/yra_param.h"
#include "yra/yra_param_keys.h"
#include "zovi_test_env.h"

using yra::YraParamExtraction;
using yra::YraParamTransaction;
using yra::yrastring;
using yra::YraParamKey;
namespace fs = std::filesystem;
namespace key = yra::param_key;

namespace {

constexpr int kTask = 0x1a2b3c;
const std::string kDir = "/user/zovi/task/001a2b3c";

std::string sourceFile(const std::string& name) {
  std::ifstream in(std::string(OXA_SOURCE_DIR) + "/common_lib/zovi/core/yracron/tests/data/" + name,
                   std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class Store : public ::testing::Test {
 protected:
  zovi_test::Root root;
  bool selector() const { return fs::exists(root.local(kDir + "/f0.pdb")); }
};

}  // namespace

TEST_F(Store, EmptyStoreAndFirstValue) {
  // A store holding only its header answers every key as absent.
  root.write(kDir + "/d0.pdb", std::string(4, '\0'));
  int32_t v = 0;
  EXPECT_EQ(YraParamExtraction::get(kTask, key::kState, v), yra::result::kParamKeyAbsent);
  unsigned long long u = 0;
  EXPECT_EQ(YraParamExtraction::get(kTask, key::kTotalSize, u, 99ull), 0);
  EXPECT_EQ(u, 99u);
  ASSERT_EQ(YraParamTransaction::set(kTask, key::kState, 3), 0);
  const std::string d1 = root.read(kDir + "/d1.pdb");
  ASSERT_EQ(d1.size(), 4u + 12u + 4u);
  EXPECT_EQ(d1.substr(4, 4), std::string("\x65\0\0\0", 4));  // the chunk starts at offset 4
  EXPECT_TRUE(selector());
}

TEST_F(Store, MissingStoreAndDefaults) {
  bool b = true;
  // Defaults cover an absent key, not a store that does not exist.
  EXPECT_NE(YraParamExtraction::get(kTask, key::kIgnored, b, false), 0);
  unsigned long long u = 5;
  EXPECT_LT(YraParamExtraction::get(kTask, key::kTotalSize, u, 1ull), 0);
  EXPECT_EQ(u, 5u);
  YraParamTransaction t(kTask);
  EXPECT_EQ(t.commit(), yra::result::kParamNotOpen);
  EXPECT_FALSE(selector());
}

TEST_F(Store, ValueEncodingsAndChunkReuse) {
  {
    YraParamTransaction t(kTask);
    ASSERT_EQ(t.open(), 0);
    EXPECT_EQ(t.set(key::kContentTitle, yrastring("a longer title")), 0);
    EXPECT_EQ(t.set(key::kIconPath, ""), 0);
    EXPECT_EQ(t.set(key::kTotalSize, 0x1122334455667788ull), 0);
    EXPECT_EQ(t.set(key::kResult, -5), 0);
    EXPECT_EQ(t.set(key::kIgnored, static_cast<uint32_t>(2)), 0);
    yra::YraToDoList todo;
    todo.push_back({7, -1, 0});
    todo.push_back({9, 3, 0});
    EXPECT_EQ(t.set(key::kToDoList, todo), 0);
    EXPECT_EQ(t.set(key::kChunkStatus, "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a"), 0);
    ASSERT_EQ(t.commit(), 0);
  }
  yrastring s = "x";
  EXPECT_EQ(YraParamExtraction::get(kTask, key::kIconPath, s), 0);
  EXPECT_EQ(s, "");
  bool b = true;
  EXPECT_EQ(YraParamExtraction::get(kTask, key::kIgnored, b), 0);
  EXPECT_FALSE(b);  // only exactly 1 is true
  int32_t r = 0;
  EXPECT_EQ(YraParamExtraction::get(kTask, key::kResult, r), 0);
  EXPECT_EQ(r, -5);
  int32_t small = 0;
  EXPECT_EQ(YraParamExtraction::get(kTask, key::kTotalSize, &small, 4), yra::result::kParamTooLong);
  yra::YraToDoList todo;
  EXPECT_EQ(YraParamExtraction::get(kTask, key::kChunkStatus, todo), 0);
  EXPECT_EQ(todo.size(), 2u);  // ten bytes read as two entries
  EXPECT_EQ(YraParamExtraction::get(kTask, key::kToDoList, todo), 0);
  ASSERT_EQ(todo.size(), 2u);
  EXPECT_EQ(todo[0].chunkId, 7);
  EXPECT_EQ(todo[0].locus, -1);

  // Shorter keeps the capacity; a value up to it is written in place; a longer one
  // leaves a dead chunk and goes to the end.
  const size_t before = root.read(kDir + "/d1.pdb").size();
  ASSERT_EQ(YraParamTransaction::set(kTask, key::kContentTitle, yrastring("short")), 0);
  EXPECT_EQ(root.read(kDir + "/d0.pdb").size(), before);
  ASSERT_EQ(YraParamTransaction::set(kTask, key::kContentTitle, yrastring("fourteen chars")), 0);
  EXPECT_EQ(root.read(kDir + "/d1.pdb").size(), before);
  ASSERT_EQ(YraParamTransaction::set(kTask, key::kContentTitle, yrastring("this one is longer")), 0);
  const std::string d0 = root.read(kDir + "/d0.pdb");
  EXPECT_EQ(d0.size(), before + 12 + 18);
  EXPECT_EQ(d0.substr(4, 12), std::string("\0\0\0\0\x0e\0\0\0\x0e\0\0\0", 12));  // dead chunk keeps its sizes
  EXPECT_EQ(YraParamExtraction::get(kTask, key::kContentTitle, s), 0);
  EXPECT_EQ(s, "this one is longer");
}

TEST_F(Store, TransactionsAlternateCopies) {
  ASSERT_EQ(YraParamTransaction::set(kTask, key::kState, 1), 0);
  EXPECT_TRUE(selector());
  ASSERT_EQ(YraParamTransaction::set(kTask, key::kState, 2), 0);
  EXPECT_FALSE(selector());
  EXPECT_TRUE(fs::exists(root.local(kDir + "/d0.pdb")));
  ASSERT_EQ(YraParamTransaction::set(kTask, key::kState, 3), 0);
  EXPECT_TRUE(selector());
  // Task folders and files are private to the engine.
  EXPECT_EQ(fs::status(root.local(kDir)).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(root.local(kDir + "/d1.pdb")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(Store, AbandonedTransactionLeavesNoTail) {
  ASSERT_EQ(YraParamTransaction::set(kTask, key::kState, 1), 0);  // d1 active
  ASSERT_EQ(YraParamTransaction::set(kTask, key::kState, 2), 0);  // d0 active
  {
    YraParamTransaction t(kTask);  // writes d1, grows it, never commits
    ASSERT_EQ(t.open(), 0);
    ASSERT_EQ(t.set(777, yrastring(300, 'z')), 0);
  }
  EXPECT_GT(root.read(kDir + "/d1.pdb").size(), 300u);
  ASSERT_EQ(YraParamTransaction::set(kTask, key::kState, 4), 0);  // d1 rebuilt from d0
  const std::string d1 = root.read(kDir + "/d1.pdb");
  EXPECT_EQ(d1, root.read(kDir + "/d0.pdb").substr(0, 4) + d1.substr(4));
  EXPECT_EQ(d1.size(), root.read(kDir + "/d0.pdb").size());
  yrastring s;
  EXPECT_EQ(YraParamExtraction::get(kTask, 777, s), yra::result::kParamKeyAbsent);
}

TEST_F(Store, GoldenLayoutWithAFixedClock) {
  host::clock::setManual(true);
  host::clock::setRealtimeUs(1700000000000000LL);
  TejRtcTick tick = 0;
  ASSERT_EQ(yra::YraRtc::getCurrentTick(&tick), 0);
  ASSERT_EQ(tick, 63835596800000000ull);
  {
    YraParamTransaction t(kTask);
    ASSERT_EQ(t.open(), 0);
    t.set(key::kTaskType, 1);
    t.set(key::kState, 1);
    t.set(key::kReserved102, 0);
    t.set(key::kResult, 0);
    t.set(key::kPriority, 0ull);
    t.set(key::kRunState, 0);
    t.set(key::kNotificationTick, static_cast<unsigned long long>(tick));
    t.set(key::kContentId, "UP0000-ABCD00001_00-0000000000000001");
    t.set(key::kTitleId, "ABCD00001");
    yra::YraToDoList todo;
    todo.push_back({1, 2, 0});
    todo.push_back({3, -1, 0});
    t.set(key::kToDoList, todo);
    yra::YraByteVector status{0, 1, 2};
    t.set(key::kChunkStatus, status);
    t.set(key::kPackageCount, 1u);
    t.set(key::kPackageIndex, 0);
    t.set(key::package(0, key::kPackageSource), "http://example.com/a.pkg");
    t.set(key::package(0, key::kPackageSize), 123456789ull);
    ASSERT_EQ(t.set(key::kIgnored, true), 0);
    ASSERT_EQ(t.commit(), 0);
  }
  EXPECT_EQ(root.read(kDir + "/d1.pdb"), sourceFile("param_golden_d1.pdb"));
  {
    YraParamTransaction t(kTask);
    ASSERT_EQ(t.open(), 0);
    t.set(key::kState, 2);
    t.set(key::kTitleId, "WXYZ9");
    t.set(key::kContentId, "UP0000-ABCD00001_00-0000000000000001-NEW");
    t.set(key::kContentTitle, "");
    ASSERT_EQ(t.commit(), 0);
  }
  EXPECT_EQ(root.read(kDir + "/d0.pdb"), sourceFile("param_golden_d0.pdb"));
  std::string dump;
  ASSERT_EQ(yra::dumpParamStore(kTask, kDir.c_str(), &dump), 0);
  EXPECT_EQ(dump, sourceFile("param_golden_dump.txt"));
  host::clock::setManual(false);
}

TEST_F(Store, DamagedCopies) {
  std::string good = sourceFile("param_golden_d0.pdb");
  // A header cut short: keys before it read, keys beyond it fail, the dump reports it.
  root.write(kDir + "/d0.pdb", good.substr(0, 0x4c));
  int32_t v = 0;
  EXPECT_EQ(YraParamExtraction::get(kTask, key::kState, v), 0);
  unsigned long long u = 0;
  EXPECT_EQ(YraParamExtraction::get(kTask, key::kTotalSize, u), yra::result::kParamShortIo);
  std::string dump;
  EXPECT_EQ(yra::dumpParamStore(kTask, kDir.c_str(), &dump), yra::result::kParamShortIo);
  // A transaction over the damaged copy fails for keys beyond the damage and leaves the
  // active copy as it was.
  EXPECT_EQ(YraParamTransaction::set(kTask, key::kTotalSize, 1ull), yra::result::kParamShortIo);
  EXPECT_EQ(root.read(kDir + "/d0.pdb"), good.substr(0, 0x4c));
  // A capacity past the end of the file hides the keys beyond it.
  std::string huge = std::string(4, '\0') + std::string("\x65\0\0\0\xff\xff\0\0\x04\0\0\0\x01\0\0\0", 16) +
                     std::string("\x66\0\0\0\x04\0\0\0\x04\0\0\0\x01\0\0\0", 16);
  root.write(kDir + "/d0.pdb", huge);
  EXPECT_EQ(YraParamExtraction::get(kTask, key::kState, v), 0);
  EXPECT_EQ(YraParamExtraction::get(kTask, key::kReserved102, v), yra::result::kParamKeyAbsent);
  // A key beyond that capacity cannot be written either: the transaction fails before its
  // commit, the active copy stays as it was and nothing is reported written.
  EXPECT_EQ(YraParamTransaction::set(kTask, key::kTotalSize, 1ull), yra::result::kParamShortIo);
  EXPECT_EQ(root.read(kDir + "/d0.pdb"), huge);
  EXPECT_FALSE(std::filesystem::exists(root.local(kDir + "/f0.pdb")));
  // A length past the end of the file is a short read, with no buffer sized for it; the
  // listing shows a value that does not fit its type as bytes.
  root.write(kDir + "/d0.pdb", std::string(4, '\0') + std::string("\x69\0\0\0\x04\0\0\0\xff\xff\xff\x7f", 12) +
                                   std::string("abcd", 4) + std::string("\x64\0\0\0\0\0\0\0\0\0\0\0", 12));
  yrastring text;
  EXPECT_EQ(YraParamExtraction::get(kTask, key::kContentTitle, text), yra::result::kParamShortIo);
  EXPECT_EQ(yra::dumpParamStore(kTask, kDir.c_str(), &dump), yra::result::kParamShortIo);
  root.write(kDir + "/d0.pdb", std::string(4, '\0') + std::string("\x64\0\0\0\0\0\0\0\0\0\0\0", 12) +
                                   std::string("\x65\0\0\0\x02\0\0\0\x02\0\0\0\xab\xcd", 14));
  ASSERT_EQ(yra::dumpParamStore(kTask, kDir.c_str(), &dump), 0);
  EXPECT_EQ(dump, "active d0\n100 bytes \n101 bytes abcd\n");
}

// A store of several copy steps: each commit must leave the new copy equal to the active
// one plus its edit, whatever the stale copy it overwrote held (an edit two versions old,
// an abandoned transaction's scribbles in the middle or past the end), and rewrite only
// the steps that differ.
TEST_F(Store, CopyOverAStaleVersionAcrossSteps) {
  constexpr YraParamKey kFirst = 200;
  constexpr int kKeys = 160;  // chunks of 12 + 100 bytes: 18 copy steps
  std::map<YraParamKey, std::string> expect;
  {
    YraParamTransaction t(kTask);
    ASSERT_EQ(t.open(), 0);
    for (int i = 0; i < kKeys; ++i) {
      expect[kFirst + i] = std::string(100, static_cast<char>('a' + i % 26));
      ASSERT_EQ(t.set(kFirst + i, yrastring(expect[kFirst + i].c_str())), 0);
    }
    ASSERT_EQ(t.commit(), 0);
  }
  // The second copy is created by a full copy; from then on both copies exist.
  ASSERT_EQ(YraParamTransaction::set(kTask, kFirst, yrastring(expect[kFirst].c_str())), 0);
  auto check = [&](const char* when, size_t size) {
    for (const auto& [k, v] : expect) {
      yrastring got;
      ASSERT_EQ(YraParamExtraction::get(kTask, k, got), 0) << when << " key " << k;
      EXPECT_EQ(std::string(got.c_str(), got.size()), v) << when << " key " << k;
    }
    EXPECT_EQ(root.read(kDir + (selector() ? "/d1.pdb" : "/d0.pdb")).size(), size) << when;
  };
  const size_t size = 4 + static_cast<size_t>(kKeys) * 112;
  const struct {
    const char* what;
    int key;         // index of the key edited by the commit
    bool abandon;    // an abandoned transaction scribbles on the next target first
  } steps[] = {
      {"first step", 0, false},    {"last step", kKeys - 1, false}, {"middle step", 80, false},
      {"after abandon", 81, true}, {"same key again", 81, false},   {"after abandon", 5, true},
  };
  for (const auto& step : steps) {
    if (step.abandon) {
      YraParamTransaction t(kTask);
      ASSERT_EQ(t.open(), 0);
      ASSERT_EQ(t.set(kFirst + 30, yrastring(std::string(100, '#').c_str())), 0);
      ASSERT_EQ(t.set(kFirst + 10, yrastring(std::string(100, '#').c_str())), 0);
      ASSERT_EQ(t.set(999, yrastring(std::string(700, '#').c_str())), 0);
    }
    const YraParamKey k = kFirst + step.key;
    std::string& v = expect[k];
    v[static_cast<size_t>(step.key) % v.size()] = static_cast<char>(v[0] == 'Z' ? 'Y' : 'Z');
    host::dio::resetCount();
    ASSERT_EQ(YraParamTransaction::set(kTask, k, yrastring(v.c_str())), 0) << step.what;
    // Open, the few steps that differ, the edit, sync, close, selector and directory sync:
    // fewer than the 18 writes of a full copy alone.
    EXPECT_LE(host::dio::mutatingCalls(), 14u) << step.what;
    check(step.what, size);
  }
  // A value that outgrows its chunk lengthens the store; the stale copy is shorter.
  expect[kFirst + 3] = std::string(300, 'g');
  ASSERT_EQ(YraParamTransaction::set(kTask, kFirst + 3, yrastring(expect[kFirst + 3].c_str())), 0);
  check("grown", size + 12 + 300);
  expect[kFirst + 4][0] = '!';
  ASSERT_EQ(YraParamTransaction::set(kTask, kFirst + 4, yrastring(expect[kFirst + 4].c_str())), 0);
  check("after growth", size + 12 + 300);
  yrastring got;
  EXPECT_EQ(YraParamExtraction::get(kTask, 999, got), yra::result::kParamKeyAbsent);
}

// ---- crash, failure and power-loss enumeration ----

namespace {

// The script: five committed versions (all of keys 100-105 hold the version, key 105 a
// text that outgrows its chunk every time, key 106 appears from version 3 on) and one
// abandoned transaction that writes version 9999 and the key 777.
constexpr int kVersions = 4;

std::string textOf(int v) { return "v" + std::to_string(v) + std::string(static_cast<size_t>(v) * 9, 'a' + v); }

int32_t commitVersion(int v) {
  YraParamTransaction t(kTask);
  int32_t rc = t.open();
  for (YraParamKey k = 100; rc == 0 && k <= 104; ++k) rc = t.set(k, v);
  if (rc == 0) rc = t.set(105, yrastring(textOf(v).c_str()));
  if (rc == 0 && v >= 3) rc = t.set(106, static_cast<unsigned long long>(v));
  if (rc == 0) rc = t.commit();
  return rc;
}

void abandoned() {
  YraParamTransaction t(kTask);
  if (t.open() != 0) return;
  for (YraParamKey k = 100; k <= 104; ++k) t.set(k, 9999);
  t.set(105, yrastring(500, 'X'));
  t.set(777, 1);
}

// Runs the script; report gets the mutating-call count after each commit.
void runScript(std::vector<uint64_t>* report, std::vector<int32_t>* results) {
  for (int v = 1; v <= kVersions; ++v) {
    if (v == 3) abandoned();
    int32_t rc = commitVersion(v);
    if (results != nullptr) results->push_back(rc);
    if (report != nullptr) report->push_back(host::dio::mutatingCalls());
  }
}



// The committed version every key of the store belongs to (0: no store), or -1 with a
// message when the store mixes versions or holds a key that version never wrote.
int observedVersion(std::string* why) {
  YraParamExtraction r(kTask);
  if (r.open() != 0) return 0;
  std::map<YraParamKey, std::string> keys;
  int32_t rc = r.forEach([&keys](YraParamKey k, const uint8_t* d, uint32_t n) {
    keys[k] = std::string(reinterpret_cast<const char*>(d), n);
  });
  if (rc != 0) {
    *why = "walk failed " + std::to_string(rc);
    return -1;
  }
  if (keys.empty()) return 0;
  int32_t v = 0;
  if (r.get(100, v) != 0) {
    *why = "key 100 missing";
    return -1;
  }
  std::map<YraParamKey, std::string> expect;
  for (YraParamKey k = 100; k <= 104; ++k) expect[k] = std::string(reinterpret_cast<const char*>(&v), 4);
  if (v < 1 || v > kVersions) {
    *why = "version " + std::to_string(v);
    return -1;
  }
  expect[105] = textOf(v);
  if (v >= 3) {
    unsigned long long u = static_cast<unsigned long long>(v);
    expect[106] = std::string(reinterpret_cast<const char*>(&u), 8);
  }
  if (keys != expect) {
    *why = "keys do not match version " + std::to_string(v);
    return -1;
  }
  return v;
}

// Counts of the mutating calls at which each version's commit returned.
std::vector<uint64_t> commitPoints() {
  std::vector<uint64_t> points = zovi_test::reportFromChild(kVersions, [] {
    std::vector<uint64_t> report;
    runScript(&report, nullptr);
    return report;
  });
  EXPECT_EQ(points.size(), static_cast<size_t>(kVersions));
  points.resize(kVersions);
  return points;
}

void clearStore(const zovi_test::Root& root) { fs::remove_all(root.local(kDir)); }

// After a crash the store must hold exactly the last version committed before the crash
// point or the one in flight, and take a further transaction.
void checkRecovered(const std::vector<uint64_t>& points, uint64_t n, const std::string& mode) {
  int done = 0;
  while (done < kVersions && points[static_cast<size_t>(done)] < n) ++done;
  std::string why;
  const int v = observedVersion(&why);
  ASSERT_GE(v, 0) << mode << " crash at call " << n << ": " << why;
  EXPECT_TRUE(v == done || v == done + 1) << mode << " crash at call " << n << ": version " << v << ", " << done
                                          << " committed before";
  ASSERT_EQ(commitVersion(kVersions), 0) << mode << " crash at call " << n;
  EXPECT_EQ(observedVersion(&why), kVersions) << mode << " crash at call " << n << ": " << why;
}

uint64_t enumerateCrashes(const zovi_test::Root& root, host::dio::CrashMode mode, const std::string& name) {
  const std::vector<uint64_t> points = commitPoints();
  const uint64_t total = points.back();
  EXPECT_GT(total, 20u);
  uint64_t tried = 0;
  for (uint64_t n = 1; n <= total; ++n) {
    clearStore(root);
    pid_t pid = host::peers::forkCopy();
    if (pid == 0) {
      host::dio::resetCount();
      host::dio::armCrash(n, mode);
      runScript(nullptr, nullptr);
      _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == host::dio::kCrashExitCode) << name << " call " << n;
    ++tried;
    checkRecovered(points, n, name);
    if (::testing::Test::HasFatalFailure()) break;
  }
  std::printf("[crash points] %s: %llu tried, all checked\n", name.c_str(), static_cast<unsigned long long>(tried));
  return tried;
}

}  // namespace

TEST_F(Store, CrashAtEveryMutatingCall) { enumerateCrashes(root, host::dio::CrashMode::kExit, "process end"); }

TEST_F(Store, PowerLossAtEveryMutatingCall) {
  enumerateCrashes(root, host::dio::CrashMode::kPowerLoss, "power loss");
}

// Where the operating system refuses the open of a copy, of the selector or the creation
// of the task folder, the store answers as the framework's file open does: -1, whatever
// the error number. The selector's removal keeps its own code. Each row arms one fault
// (the nth matching call) over a store that holds one or two versions.
TEST_F(Store, RefusedOpensGiveTheFrameworksAnswer) {
  struct Case {
    const char* what;
    int versions;  // 0: no store; 1: "d1.pdb" active, the selector present; 2: "d0.pdb" active
    const char* op;
    uint64_t nth;
    int err;
    bool write;  // a transaction (open, set, commit); else a reader
    int32_t result;
  };
  const Case cases[] = {
      {"missing store read", 0, nullptr, 0, 0, false, -1},
      {"active copy refused", 1, "open", 1, EACCES, false, -1},
      {"active copy refused, another error", 2, "open", 1, EIO, false, -1},
      {"task folder refused", 0, "mkdir", 1, ENOSPC, true, -1},
      {"new copy refused", 0, "open", 1, ENOSPC, true, -1},
      {"target copy refused", 1, "open", 1, EACCES, true, -1},
      {"source copy refused", 1, "open", 2, EACCES, true, -1},
      {"selector creation refused", 2, "open", 3, ENOSPC, true, -1},
      {"selector removal refused", 1, "unlink", 1, EACCES, true, yra::result::kInternal},
  };
  for (const Case& c : cases) {
    clearStore(root);
    for (int v = 1; v <= c.versions; ++v) ASSERT_EQ(YraParamTransaction::set(kTask, key::kState, v), 0) << c.what;
    ASSERT_EQ(selector(), c.versions == 1) << c.what;
    if (c.op != nullptr) host::fault::arm(c.op, host::fault::kAnyCmd, c.nth, c.err);
    testing::internal::CaptureStdout();  // the removal's failure is logged
    int32_t rc = 0;
    if (c.write) {
      YraParamTransaction t(kTask);
      rc = t.open();
      if (rc == 0) rc = t.set(key::kState, 9);
      if (rc == 0) rc = t.commit();
    } else {
      int32_t v = 0;
      rc = YraParamExtraction::get(kTask, key::kState, v);
    }
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(host::fault::fired(), c.op != nullptr ? 1u : 0u) << c.what;
    host::fault::clear();
    EXPECT_EQ(rc, c.result) << c.what;
    // The version in force is the one before.
    int32_t v = -1;
    EXPECT_EQ(YraParamExtraction::get(kTask, key::kState, v), c.versions == 0 ? -1 : 0) << c.what;
    if (c.versions != 0) {
      EXPECT_EQ(v, c.versions) << c.what;
    }
  }
  yra::YraParamFixedTransaction fixed(kTask + 1);
  EXPECT_EQ(fixed.open(), -1);  // no store
}

TEST_F(Store, FailureAtEveryMutatingCallIsReported) {
  const std::vector<uint64_t> points = commitPoints();
  for (uint64_t n = 1; n <= points.back(); ++n) {
    clearStore(root);
    host::dio::resetCount();
    host::dio::armCrash(n, host::dio::CrashMode::kFail);
    // Each transaction either reports success and is in force, or reports its failure
    // and leaves the version before it.
    int expected = 0;
    for (int v = 1; v <= kVersions; ++v) {
      if (v == 3) abandoned();
      const int32_t rc = commitVersion(v);
      if (rc == 0) expected = v;
      std::string why;
      ASSERT_EQ(observedVersion(&why), expected) << "failure at call " << n << ", version " << v << ": " << why;
    }
    host::dio::disarm();
    ASSERT_EQ(commitVersion(kVersions), 0);
  }
}

namespace {

// Soak versions: keys 100-104 hold the counter, key 105 a text whose length follows it.
int32_t commitCounter(int v) {
  YraParamTransaction t(kTask);
  int32_t rc = t.open();
  for (YraParamKey k = 100; rc == 0 && k <= 104; ++k) rc = t.set(k, v);
  if (rc == 0) rc = t.set(105, yrastring(static_cast<size_t>(v % 61) + 1, static_cast<char>('a' + v % 26)));
  if (rc == 0) rc = t.commit();
  return rc;
}

int observedCounter() {
  YraParamExtraction r(kTask);
  if (r.open() != 0) return 0;
  int32_t v = 0;
  if (r.get(100, v) != 0) return -1;
  for (YraParamKey k = 101; k <= 104; ++k) {
    int32_t w = -1;
    if (r.get(k, w) != 0 || w != v) return -1;
  }
  yrastring s;
  if (r.get(105, s) != 0 || s != yrastring(static_cast<size_t>(v % 61) + 1, static_cast<char>('a' + v % 26))) return -1;
  return v;
}

}  // namespace

TEST_F(Store, SoakOfKilledCommittingChildren) {
  // A child commits the counter 1, 2, 3, ... and reports each commit; it is killed at
  // random moments. The store must hold the last reported counter or the next one.
  std::mt19937 rng(12345);
  int last = 0;
  int kills = 0;
  for (int round = 0; round < 80; ++round) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const int from = last;
    pid_t pid = host::peers::forkCopy();
    if (pid == 0) {
      close(fds[0]);
      for (int v = from + 1;; ++v) {
        if (commitCounter(v) != 0) _exit(3);
        (void)!write(fds[1], &v, sizeof(v));
      }
    }
    close(fds[1]);
    // The kill falls at a random moment after the child's first commit.
    int v = 0;
    int reported = from;
    if (read(fds[0], &v, sizeof(v)) == static_cast<ssize_t>(sizeof(v))) reported = v;
    usleep(rng() % 40000);
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended by itself";
    ++kills;
    while (read(fds[0], &v, sizeof(v)) == static_cast<ssize_t>(sizeof(v))) reported = v;
    close(fds[0]);
    const int seen = observedCounter();
    ASSERT_TRUE(seen == reported || seen == reported + 1) << "seen " << seen << " after " << reported;
    last = seen;
  }
  EXPECT_GE(last, kills);  // every child committed before it was killed
  std::printf("[crash points] soak: %d children killed, all recovered, counter %d\n", kills, last);
}

TEST_F(Store, ReadersAndWritersOfOneTask) {
  ASSERT_EQ(YraParamTransaction::set(kTask, key::kState, 1), 0);
  YraParamExtraction a(kTask);
  YraParamExtraction b(kTask);  // readers share the lock
  ASSERT_EQ(a.open(), 0);
  ASSERT_EQ(b.open(), 0);
  int32_t v = 0;
  EXPECT_EQ(a.get(key::kState, v), 0);
  EXPECT_EQ(b.get(key::kState, v), 0);
  // Another task is never blocked by them.
  EXPECT_EQ(YraParamTransaction::set(kTask + 1, key::kState, 2), 0);
}

TEST_F(Store, InPlaceWriterNeedsTheSameSize) {
  ASSERT_EQ(YraParamTransaction::set(kTask, key::kState, 1), 0);
  {
    yra::YraParamFixedTransaction t(kTask);
    ASSERT_EQ(t.open(), 0);
    const int32_t two = 2;
    const long long wide = 2;
    EXPECT_EQ(t.set(key::kState, &two, 4), 0);
    EXPECT_EQ(t.set(key::kState, &wide, 8), yra::result::kParamCapacity);
    EXPECT_EQ(t.set(key::kResult, &two, 4), yra::result::kParamKeyAbsent);
  }
  int32_t v = 0;
  EXPECT_EQ(YraParamExtraction::get(kTask, key::kState, v), 0);
  EXPECT_EQ(v, 2);
}

// The in-place writer's commit closes the active copy; its buffer and static forms write
// over a value of the same size and answer as the member form does.
TEST_F(Store, InPlaceWriterCommitAndStaticForms) {
  ASSERT_EQ(YraParamTransaction::set(kTask, key::kState, 1), 0);
  ASSERT_EQ(YraParamTransaction::set(kTask, key::kContentTitle, yrastring("abcd")), 0);
  const bool selectorBefore = selector();
  const std::string active = kDir + (selectorBefore ? "/d1.pdb" : "/d0.pdb");
  const size_t sizeBefore = root.read(active).size();
  {
    yra::YraParamFixedTransaction t(kTask);
    EXPECT_EQ(t.commit(), yra::result::kParamNotOpen);  // nothing open yet
    ASSERT_EQ(t.open(), 0);
    yra::YraBuffer buffer;
    ASSERT_EQ(buffer.resize(4), 0);
    std::memcpy(buffer.data(), "wxyz", 4);
    EXPECT_EQ(t.set(key::kContentTitle, buffer), 0);
    ASSERT_EQ(buffer.resize(5), 0);
    EXPECT_EQ(t.set(key::kContentTitle, buffer), yra::result::kParamCapacity);
    EXPECT_EQ(t.commit(), 0);
    EXPECT_EQ(t.commit(), yra::result::kParamNotOpen);  // closed by the first
    EXPECT_EQ(t.set(key::kContentTitle, buffer), yra::result::kParamShortIo);
  }
  yrastring title;
  EXPECT_EQ(YraParamExtraction::get(kTask, key::kContentTitle, title), 0);
  EXPECT_EQ(title, "wxyz");

  yra::YraBuffer four;
  ASSERT_EQ(four.resize(4), 0);
  std::memcpy(four.data(), "\x07\0\0\0", 4);
  const int32_t nine = 9;
  const long long wide = 9;
  // A task without a store fails as its reader's open does.
  const int32_t noStore = [] {
    YraParamExtraction reader(kTask + 7);
    return reader.open();
  }();
  ASSERT_LT(noStore, 0);
  struct Case {
    const char* name;
    std::function<int32_t()> call;
    int32_t expected;
    int32_t state;  // the stored state afterwards
  } cases[] = {
      {"raw bytes", [&] { return yra::YraParamFixedTransaction::set(kTask, key::kState, &nine, 4); }, 0, 9},
      {"buffer", [&] { return yra::YraParamFixedTransaction::set(kTask, key::kState, four); }, 0, 7},
      {"other size", [&] { return yra::YraParamFixedTransaction::set(kTask, key::kState, &wide, 8); },
       yra::result::kParamCapacity, 7},
      {"absent key", [&] { return yra::YraParamFixedTransaction::set(kTask, key::kResult, four); },
       yra::result::kParamKeyAbsent, 7},
      {"no store", [&] { return yra::YraParamFixedTransaction::set(kTask + 7, key::kState, four); }, noStore, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(), c.expected);
    int32_t state = 0;
    EXPECT_EQ(YraParamExtraction::get(kTask, key::kState, state), 0);
    EXPECT_EQ(state, c.state);
  }
  // Written in place: the same copy stays active and keeps its size; no store was made.
  EXPECT_EQ(selector(), selectorBefore);
  EXPECT_EQ(root.read(active).size(), sizeBefore);
  EXPECT_FALSE(fs::exists(root.local("/user/zovi/task/001a2b43")));
}

// A stored value shorter than the type read replaces only its own low-order bytes of the
// caller's value; the rest stays as the caller had it.
TEST_F(Store, ShortValuesLeaveTheCallersRemainingBytes) {
  ASSERT_EQ(YraParamTransaction::set(kTask, key::kState, "\x34\x12", 2), 0);
  ASSERT_EQ(YraParamTransaction::set(kTask, key::kTotalSize, "\x56\x34\x12", 3), 0);
  ASSERT_EQ(YraParamTransaction::set(kTask, key::kIgnored, "", 0), 0);
  int32_t i = 0x7fffffff;
  EXPECT_EQ(YraParamExtraction::get(kTask, key::kState, i), 0);
  EXPECT_EQ(i, 0x7fff1234);
  uint32_t u = 0xa5a5a5a5u;
  EXPECT_EQ(YraParamExtraction::get(kTask, key::kState, u), 0);
  EXPECT_EQ(u, 0xa5a51234u);
  long long ll = -1;
  EXPECT_EQ(YraParamExtraction::get(kTask, key::kTotalSize, ll), 0);
  EXPECT_EQ(ll, static_cast<long long>(0xffffffffff123456ull));
  unsigned long long ull = 0x1111111111111111ull;
  EXPECT_EQ(YraParamExtraction::get(kTask, key::kTotalSize, ull), 0);
  EXPECT_EQ(ull, 0x1111111111123456ull);
  // An empty value changes nothing, the flag included.
  bool flag = true;
  EXPECT_EQ(YraParamExtraction::get(kTask, key::kIgnored, flag), 0);
  EXPECT_TRUE(flag);
  flag = false;
  EXPECT_EQ(YraParamExtraction::get(kTask, key::kIgnored, flag), 0);
  EXPECT_FALSE(flag);
  YraParamExtraction reader(kTask);
  ASSERT_EQ(reader.open(), 0);
  i = -2;
  EXPECT_EQ(reader.get(key::kIgnored, i), 0);
  EXPECT_EQ(i, -2);
}

TEST_F(Store, WriterExcludesReadersOfItsTask) {
  ASSERT_EQ(YraParamTransaction::set(kTask, key::kState, 1), 0);
  int32_t seen = -1;
  std::thread reader;
  {
    YraParamTransaction t(kTask);
    ASSERT_EQ(t.open(), 0);
    ASSERT_EQ(t.set(key::kState, 5), 0);
    // The reader waits for the writer to finish: it reads the new version, never the
    // copy in between.
    reader = std::thread([&seen] { YraParamExtraction::get(kTask, key::kState, seen); });
    usleep(20000);
    ASSERT_EQ(t.commit(), 0);
  }
  reader.join();
  EXPECT_EQ(seen, 5);
}
