// Transactions per second of one-key commits:
//   Store/<bytes>     the task parameter store (copy, edit, fsync, selector flip)
//   Sqlite/<bytes>    SQLite in WAL mode with synchronous=FULL, one UPDATE per commit
//   Rename/<bytes>    write a temporary copy of the whole file, fsync it, rename it
// <bytes> is the size of the stored data (1 KiB or 64 KiB, in 64-byte values).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "host/path.h"
#include "yra/yra_heap.h"
#include "yra/yra_param.h"

namespace {

// Compares how fast three ways of storing data make a single changed value durable. Each benchmark
// has scratch() empty a directory for it, prepares data of the requested size outside the timed
// loop, then changes one 64-byte value per iteration and reports iterations per second as "tps".
// The first call of scratch() also sets the host root and starts the heap and parameter layer, so
// Store needs it too, although its data lives in a task folder.
constexpr uint32_t kValueSize = 64;

std::string scratch(const char* name) {
  static const std::string base = [] {
    const char* env = std::getenv("OXA_HOST_ROOT");
    std::string root = env != nullptr && env[0] != '\0' ? env : "/tmp/oxa_taskstore_bench";
    std::filesystem::create_directories(root + "/user/zovi/task");
    host::setRoot(root);
    yra::YraHeap::init(yra::YraHeap::kDefaultSize, yra::YraHeap::kName);
    yra::YraParamBase::init();
    return root;
  }();
  std::string dir = base + "/bench_" + name;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

void Store(benchmark::State& state) {
  scratch("store");
  const int task = 0x7e57;
  // The scratch base survives between runs, so the task folder, named by the id in eight hex
  // digits, is removed here; otherwise a 1 KiB run could start on the 1024 keys a 64 KiB run left
  // behind.
  std::filesystem::remove_all(host::map("/user/zovi/task/00007e57"));
  const uint32_t keys = static_cast<uint32_t>(state.range(0)) / kValueSize;
  std::string value(kValueSize, 'v');
  {
    yra::YraParamTransaction t(task);
    t.open();
    for (uint32_t k = 0; k < keys; ++k) t.set(1000 + k, value.data(), kValueSize);
    t.commit();
  }
  uint32_t n = 0;
  for (auto _ : state) {
    // 1024 bytes give 16 keys: key 1000 gets 'a' at n = 0 and 'q' at n = 16, so a revisited key
    // receives a changed value.
    value[0] = static_cast<char>('a' + n % 26);
    if (yra::YraParamTransaction::set(task, 1000 + n % keys, value.data(), kValueSize) != 0) {
      state.SkipWithError("commit failed");
      break;
    }
    ++n;
  }
  state.counters["tps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void Sqlite(benchmark::State& state) {
  const std::string dir = scratch("sqlite");
  sqlite3* db = nullptr;
  sqlite3_open((dir + "/store.db").c_str(), &db);
  sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;", nullptr, nullptr, nullptr);
  sqlite3_exec(db, "CREATE TABLE p(k INTEGER PRIMARY KEY, v BLOB);", nullptr, nullptr, nullptr);
  const uint32_t keys = static_cast<uint32_t>(state.range(0)) / kValueSize;
  std::string value(kValueSize, 'v');
  sqlite3_stmt* ins = nullptr;
  // One transaction around the inserts loads all rows with a single commit.
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_prepare_v2(db, "INSERT INTO p VALUES(?, ?)", -1, &ins, nullptr);
  for (uint32_t k = 0; k < keys; ++k) {
    sqlite3_bind_int(ins, 1, static_cast<int>(1000 + k));
    // SQLITE_STATIC makes SQLite keep no copy, so value must stay alive and unchanged until the
    // step has run.
    sqlite3_bind_blob(ins, 2, value.data(), kValueSize, SQLITE_STATIC);
    sqlite3_step(ins);
    sqlite3_reset(ins);
  }
  sqlite3_finalize(ins);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_stmt* upd = nullptr;
  // No BEGIN surrounds these updates, so each step commits on its own.
  sqlite3_prepare_v2(db, "UPDATE p SET v = ? WHERE k = ?", -1, &upd, nullptr);
  uint32_t n = 0;
  for (auto _ : state) {
    value[0] = static_cast<char>('a' + n % 26);
    sqlite3_bind_blob(upd, 1, value.data(), kValueSize, SQLITE_STATIC);
    sqlite3_bind_int(upd, 2, static_cast<int>(1000 + n % keys));
    if (sqlite3_step(upd) != SQLITE_DONE) {
      state.SkipWithError("update failed");
      break;
    }
    sqlite3_reset(upd);
    ++n;
  }
  sqlite3_finalize(upd);
  sqlite3_close(db);
  state.counters["tps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void Rename(benchmark::State& state) {
  const std::string dir = scratch("rename");
  std::string file(static_cast<size_t>(state.range(0)), 'v');
  const std::string path = dir + "/store.bin";
  const std::string temp = dir + "/store.tmp";
  uint32_t n = 0;
  for (auto _ : state) {
    file[(n * kValueSize) % file.size()] = static_cast<char>('a' + n % 26);
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The data is synced before the rename, so the final name never points to contents that are
    // not yet on disk; a short write counts as failure.
    if (fd < 0 || ::write(fd, file.data(), file.size()) != static_cast<ssize_t>(file.size()) || ::fsync(fd) != 0) {
      state.SkipWithError("write failed");
      break;
    }
    ::close(fd);
    ::rename(temp.c_str(), path.c_str());
    // Syncing the directory makes the rename itself durable.
    int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    ::fsync(d);
    ::close(d);
    ++n;
  }
  state.counters["tps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

}  // namespace

// An fsync mostly waits, so a rate taken over CPU time would overstate tps; real time counts the
// wait.
BENCHMARK(Store)->Arg(1024)->Arg(65536)->UseRealTime();
BENCHMARK(Sqlite)->Arg(1024)->Arg(65536)->UseRealTime();
BENCHMARK(Rename)->Arg(1024)->Arg(65536)->UseRealTime();
BENCHMARK_MAIN();
