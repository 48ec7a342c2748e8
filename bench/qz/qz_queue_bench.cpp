// Work queue throughput beside a mutex+deque pool with one worker, and callouts beside a
// priority queue with 10,000 timers (arming and removing, the callout context's sorted
// list against a binary heap).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <queue>
#include <random>
#include <thread>
#include <vector>

#include "qzext/callout.h"
#include "qzext/work_queue.h"

namespace {

// The last parameter is the allocator's user pointer, null in g_alloc and not needed by malloc.
void* benchMalloc(size_t n, void*) { return malloc(n); }
void* benchRealloc(void* p, size_t n, void*) { return realloc(p, n); }
void benchFree(void* p, void*) { free(p); }
TejQzAllocator g_alloc{benchMalloc, benchRealloc, benchFree, nullptr};

// Counts completions in Finish, not in Run, so the benchmark waits until the queue has finished
// each item. The counter belongs to the caller and must outlive the item.
struct CountItem : tej::qz::WorkItem {
  std::atomic<int>* done;
  explicit CountItem(std::atomic<int>* d) : WorkItem("bench"), done(d) {}
  int Run() override { return 0; }
  void Finish(int) override { done->fetch_add(1, std::memory_order_release); }
};

// The time covers allocating, enqueuing and draining n items; starting and destroying the queue
// stay outside the loop.
void workQueue(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  tej::qz::WorkQueue wq;
  wq.Init("QzBenchQueue", 0, 0, 0);
  wq.Start();
  // Keeps rising across iterations, so no id is reused: with 10,000 items the second iteration
  // begins at 10,001.
  int id = 0;
  for (auto _ : state) {
    std::atomic<int> done{0};
    for (int i = 0; i < n; ++i) wq.Enqueue(++id, new (g_alloc) CountItem(&done));
    while (done.load(std::memory_order_acquire) < n) std::this_thread::yield();
  }
  wq.Destroy();
  state.SetItemsProcessed(state.iterations() * n);
}

class DequePool {
 public:
  DequePool() : worker_([this] { loop(); }) {}
  ~DequePool() {
    {
      std::lock_guard<std::mutex> g(m_);
      // Set under the mutex, so the worker cannot test the old value and then miss the
      // notification.
      stop_ = true;
    }
    cv_.notify_one();
    worker_.join();
  }
  void post(std::function<void()> f) {
    {
      std::lock_guard<std::mutex> g(m_);
      q_.push_back(std::move(f));
    }
    cv_.notify_one();
  }

 private:
  void loop() {
    std::unique_lock<std::mutex> lock(m_);
    for (;;) {
      // The condition is tested before sleeping, so a job posted while the worker was busy is not
      // missed, and a spurious wake-up goes back to waiting.
      cv_.wait(lock, [this] { return stop_ || !q_.empty(); });
      // Stopping wins over queued jobs, which are then dropped. The benchmark waits for all its
      // jobs before the pool goes away.
      if (stop_) return;
      auto f = std::move(q_.front());
      q_.pop_front();
      // The job runs unlocked so that post can go on meanwhile; the lock is taken again because
      // wait needs it held.
      lock.unlock();
      f();
      lock.lock();
    }
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> q_;
  bool stop_ = false;
  // Must stay the last member: members are built in declaration order, and the thread uses the
  // others as soon as it starts.
  std::thread worker_;
};

void dequePool(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  DequePool pool;
  for (auto _ : state) {
    std::atomic<int> done{0};
    for (int i = 0; i < n; ++i) pool.post([&done] { done.fetch_add(1, std::memory_order_release); });
    while (done.load(std::memory_order_acquire) < n) std::this_thread::yield();
  }
  state.SetItemsProcessed(state.iterations() * n);
}

int noop(void*) { return 0; }

void callouts(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  TejQzCalloutContext ctx{};
  tejQzCalloutInitCtx(&ctx, "QzBenchCallout", 0, 0, 0);
  // The context is given pointers to these entries, so the vector must not be resized while any is
  // armed.
  std::vector<TejQzCalloutEntry> entries(static_cast<size_t>(n));
  std::vector<unsigned> due(static_cast<size_t>(n));
  std::mt19937 rng(1);
  // The largest value is 3,699,999,999, which still fits 32 bits (limit 4,294,967,295). The fixed
  // seed gives priorityQueue the same sequence.
  for (auto& d : due) d = 3'600'000'000u + rng() % 100'000'000u;  // far in the future
  for (auto _ : state) {
    for (int i = 0; i < n; ++i) tejQzCalloutStartOnCtx(&ctx, &entries[i], due[i], noop, nullptr);
    for (int i = 0; i < n; ++i) tejQzCalloutStopOnCtx(&ctx, &entries[i], nullptr);
  }
  tejQzCalloutTermCtx(&ctx);
  state.SetItemsProcessed(state.iterations() * n);
}

void priorityQueue(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  std::vector<uint64_t> due(static_cast<size_t>(n));
  std::mt19937 rng(1);
  for (auto& d : due) d = 3'600'000'000u + rng() % 100'000'000u;
  std::mutex m;
  for (auto _ : state) {
    // std::greater turns the default max-heap into one with the earliest time on top; equal times
    // are ordered by index.
    std::priority_queue<std::pair<uint64_t, int>, std::vector<std::pair<uint64_t, int>>, std::greater<>> pq;
    for (int i = 0; i < n; ++i) {
      std::lock_guard<std::mutex> g(m);
      pq.emplace(due[i], i);
    }
    // Removes in time order from the top, whereas callouts stops particular entries in the order
    // they were armed.
    while (!pq.empty()) {
      std::lock_guard<std::mutex> g(m);
      pq.pop();
    }
  }
  state.SetItemsProcessed(state.iterations() * n);
}

// Wall-clock time for these two, because the items complete on a worker thread.
BENCHMARK(workQueue)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(dequePool)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(callouts)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(priorityQueue)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
