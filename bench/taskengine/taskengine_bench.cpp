// Restore/<n>          scan and restore n task folders (the engine-start path)
// Executor/<n>         n registered download tasks with no-op actions through the
//                      download executor's five workers (each task writes its state
//                      changes to its store, as the engine does)
// DequePool/<n>        n no-op jobs through five threads over one mutex and deque
// HistoryAppend/<n>    n records appended one transaction each (store bounded to 1024)
// HistoryBatch/<n>     the same records handed over in one batch
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/clock.h"
#include "host/path.h"
#include "kiv/dir.h"
#include "yra/yra_act.h"
#include "yra/yra_heap.h"
#include "yra/yra_history.h"
#include "yra/yra_param_keys.h"
#include "yra/yra_task_factory.h"
#include "yra/yra_task_queue.h"

namespace {

namespace key = yra::param_key;
namespace tp = yra::task_param;

// Measures what the task engine costs when it restores tasks, runs them through its executor and
// appends to its history, with a hand-written thread pool as the yardstick for the executor. The
// engine benchmarks call root() first, because its static initializer empties a scratch tree,
// points the host layer at it and starts the heap and parameter layer once per process. Task and
// history folders are deleted before they are filled again, so no run sees records of an earlier
// one.
std::string root() {
  static const std::string base = [] {
    const char* env = std::getenv("OXA_HOST_ROOT");
    // A set, non-empty OXA_HOST_ROOT wins; otherwise /dev/shm is preferred, since it is normally
    // memory-backed and keeps disk latency out of the figures.
    std::string r = env != nullptr && env[0] != '\0' ? env
                    : std::filesystem::is_directory("/dev/shm") ? "/dev/shm/oxa_taskengine_bench"
                                                                : "/tmp/oxa_taskengine_bench";
    // The whole directory is deleted, so OXA_HOST_ROOT must name one that holds nothing worth
    // keeping.
    std::filesystem::remove_all(r);
    std::filesystem::create_directories(r + "/user/zovi/task");
    host::setRoot(r);
    yra::YraHeap::init(yra::YraHeap::kDefaultSize, yra::YraHeap::kName);
    yra::YraParamBase::init();
    return r;
  }();
  return base;
}

void resetTasks() {
  std::filesystem::remove_all(root() + "/user/zovi/task");
  std::filesystem::create_directories(root() + "/user/zovi/task");
}

void registerDownload(int id) {
  yra::YraParamTransaction t(id);
  t.open();
  t.set(key::kTaskType, tp::kDownload);
  t.set(key::kState, tp::kWaiting);
  t.set(key::kReserved102, 0);
  t.set(key::kSubType, tp::kSubGame);
  t.set(key::kResult, 0);
  t.set(key::kPriority, 0ull);
  t.set(key::kRunState, tp::kRunNone);
  t.set(key::kHidden, 0);
  t.set(key::kContentId, "UP0001-ABCD12345_00-0123456789ABCDEF");
  t.set(key::kTitleId, "ABCD12345");
  t.commit();
}

// Registration stays outside the loop, so the timed work is scan, restore and release; the run
// with n = 0 gives the fixed cost of an empty scan.
void Restore(benchmark::State& state) {
  root();
  resetTasks();
  const int n = static_cast<int>(state.range(0));
  for (int id = 1; id <= n; ++id) registerDownload(id);
  yra::YraTaskEventBroadcaster bc;
  for (auto _ : state) {
    yra::YraTaskFactory factory(bc);
    yra::YraTaskFactory::RemoveDeletedTaskFolders();
    kiv::Dir dir;
    dir.Open(yra::kYraTaskFolderRoot);
    kiv::DirEnt ent;
    std::vector<yra::YraTask*> tasks;
    while (dir.Read(&ent) == 0) {
      if (ent.name == "." || ent.name == "..") continue;
      yra::YraTask* t = nullptr;
      // Folder names are the task id in hex, so "00000080" is parsed in base 16 to id 128.
      if (factory.RestoreTask(static_cast<int>(std::strtol(ent.name.c_str(), nullptr, 16)), t, true) == 0) {
        tasks.push_back(t);
      }
    }
    dir.Close();
    if (static_cast<int>(tasks.size()) != n) state.SkipWithError("restore failed");
    for (yra::YraTask* t : tasks) yra::YraTask::Release(t);
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(Restore)->Arg(0)->Arg(128)->Arg(1024)->Unit(benchmark::kMillisecond);

struct NoOp : yra::YraAct {
  using YraAct::YraAct;
  int32_t mainProcess() override { return 0; }
};

void Executor(benchmark::State& state) {
  root();
  const int n = static_cast<int>(state.range(0));
  yra::setActMaker([](yra::YraTask& t, yra::YraActKind) -> yra::YraAct* { return new NoOp(t); });
  for (auto _ : state) {
    state.PauseTiming();
    resetTasks();
    yra::YraTaskEventBroadcaster bc;
    std::vector<yra::YraTask*> tasks;
    for (int id = 1; id <= n; ++id) {
      registerDownload(id);
      auto* t = new yra::YraTaskDownload(id, bc);
      t->recovery();
      tasks.push_back(t);
    }
    yra::YraDownloadTaskQueue dq(4096, 4096);
    yra::YraTaskQueue tq(1000, 1000);
    yra::YraTaskDownloadExecutor ex(dq, tq);
    // Started with the timer paused, whereas DequePool creates and joins its threads inside the
    // timed loop; allow for that when comparing the two.
    ex.Startup();
    state.ResumeTiming();
    for (yra::YraTask* t : tasks) ex.AddTask(*static_cast<yra::YraTaskDownload*>(t));
    // Waiting on the tasks in order still ends when the slowest one is done, because a task
    // already in state 3 passes at once.
    for (yra::YraTask* t : tasks) {
      while (t->getState() != 3) std::this_thread::yield();
    }
    state.PauseTiming();
    ex.Shutdown();
    yra::YraTaskList out;
    ex.Remove(out);
    for (yra::YraTask* t : tasks) yra::YraTask::Release(t);
    // The timer must be running again when the iteration ends, so the destructors of the queues
    // and the executor fall into the timed part.
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * n);
}
// Real time is used because the work happens on worker threads, whose CPU time the main thread's
// clock does not count.
BENCHMARK(Executor)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime();

void DequePool(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    std::mutex m;
    std::condition_variable cv;
    std::deque<std::function<void()>> jobs;
    bool stop = false;
    std::atomic<int> done{0};
    std::vector<std::thread> pool;
    for (int i = 0; i < 5; ++i) {
      pool.emplace_back([&] {
        for (;;) {
          std::unique_lock<std::mutex> l(m);
          cv.wait(l, [&] { return stop || !jobs.empty(); });
          // Tested after the wait, an empty queue can only mean stop, so jobs queued before stop
          // are still run.
          if (jobs.empty()) return;
          auto job = std::move(jobs.front());
          jobs.pop_front();
          l.unlock();
          job();
        }
      });
    }
    for (int i = 0; i < n; ++i) {
      std::lock_guard<std::mutex> l(m);
      jobs.emplace_back([&] { ++done; });
      cv.notify_one();
    }
    while (done.load() != n) std::this_thread::yield();
    {
      // Setting stop under the mutex keeps a worker from testing the predicate, missing notify_all
      // and then sleeping forever, which would hang join().
      std::lock_guard<std::mutex> l(m);
      stop = true;
    }
    cv.notify_all();
    for (auto& t : pool) t.join();
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(DequePool)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime();

void HistoryAppend(benchmark::State& state) {
  root();
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    std::filesystem::remove_all(root() + "/user/zovi/history");
    yra::YraHistory h(yra::kYraHistoryDownloadDir);
    for (int i = 0; i < n; ++i) h.add(yra::YraHistoryParamBase::History{i, 0, 11, 0, 0, 3, 0});
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(HistoryAppend)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(1);

void HistoryBatch(benchmark::State& state) {
  root();
  const int n = static_cast<int>(state.range(0));
  yra::yravector<yra::YraHistoryParamBase::History> batch;
  // The batch is built once outside the loop, while deleting the old history folder is timed, here
  // as in HistoryAppend.
  for (int i = 0; i < n; ++i) batch.push_back(yra::YraHistoryParamBase::History{i, 0, 11, 0, 0, 3, 0});
  for (auto _ : state) {
    std::filesystem::remove_all(root() + "/user/zovi/history");
    yra::YraHistory(yra::kYraHistoryDownloadDir).add(batch);
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(HistoryBatch)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
