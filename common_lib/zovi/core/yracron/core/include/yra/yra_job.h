// Background jobs of the engine: one job thread runs queued jobs first in first out;
// callers wait for them with their own cancel token. The truncate job sets the length
// of a file on the user storage after checking the free space.
#pragma once

#include <atomic>
#include <cstdint>

#include "kiv/common/shared_ptr.h"
#include "kiv/thread/cond.h"
#include "kiv/thread/mutex.h"
#include "kiv/thread/thread.h"
#include "yra/yra_file.h"
#include "yra/yra_heap.h"

namespace yra {

class YraCancel;

class YraJob : public YraHeapObj {
 public:
  explicit YraJob(const char* name);
  virtual ~YraJob() = default;
  YraJob(const YraJob&) = delete;
  YraJob& operator=(const YraJob&) = delete;
  virtual void Cancel();
  virtual int Run() = 0;
  // Called once for every job handed to the manager: with Run's result, or with
  // 0x8099000b for a job that was cancelled or dropped before it ran.
  virtual void Finished(int result);
  bool IsCanceled() const { return cancel_.load(); }
  const yrastring& name() const { return name_; }

 protected:
  void setCanceled() { cancel_.store(true); }

 private:
  yrastring name_;
  std::atomic<bool> cancel_{false};
};

using YraJobPtr = kiv::common::SharedPtr<YraJob>;

class IYraTaskRunnable {
 public:
  virtual ~IYraTaskRunnable() = default;
  virtual void Run() = 0;
};

class YraJobManager;

class YraJobThread : public kiv::thread::Thread {
 public:
  static constexpr int32_t kPriority = 700;
  static constexpr uint32_t kStackSize = 16384;
  explicit YraJobThread(YraJobManager* manager);

 protected:
  void Run() override;

 private:
  YraJobManager* manager_;
};

// Job pointers count their references without a lock of their own: every copy and
// release of a pointer to a job handed to the manager is made under jobLock() (the
// manager does so itself; callers drop their pointer with Release).
class YraJobManager : public IYraTaskRunnable {
 public:
  static constexpr size_t kQueueLimit = 10;

  YraJobManager();
  ~YraJobManager() override;
  YraJobManager(const YraJobManager&) = delete;
  YraJobManager& operator=(const YraJobManager&) = delete;

  static int init();
  static int term();
  static int abort();
  static YraJobManager* getInstance();
  // 0, 0x80990008 when the queue is full, 0x80990002 without a manager.
  static int Enqueue(const YraJobPtr& job);
  static int Cancel(const YraJobPtr& job);
  // Drops the caller's pointer under the job lock.
  static void Release(YraJobPtr& job);
  static kiv::thread::RMutex& jobLock();

  int Initialize();
  int PushJob(const YraJobPtr& job);
  int CancelJob(const YraJobPtr& job);
  int Terminate();
  int Abort();
  void Run() override;
  // Jobs waiting now, and whether Terminate has begun (for tests and diagnostics).
  size_t queued();
  bool isTerminating();

 private:
  static YraJobManager* m_instance;

  YraJobThread* thread_ = nullptr;
  yralist<YraJobPtr> queue_;
  kiv::thread::Mutex mutex_;
  kiv::thread::Cond cond_;
  YraJobPtr current_;
  bool terminating_ = false;
};

class YraJobTruncate : public YraJob {
 public:
  using Callback = void (*)(int result, void* argument);
  struct TruncateParam {
    Callback callback = nullptr;
    void* argument = nullptr;
    yrastring path;
    uint64_t length = 0;
  };

  // Opens the file for writing at once: created when absent, emptied when present.
  explicit YraJobTruncate(const TruncateParam& param);
  // The open's failure, or: the whole length against the free space, then the length set
  // and the file closed.
  int Run() override;
  void Cancel() override;
  void Finished(int result) override;

 private:
  Callback callback_;
  void* argument_;
  yrastring path_;
  uint64_t length_;
  int32_t openResult_ = 0;
  YraFileEx file_;
};

// The lock that serialises cancel and completion of every truncate job.
extern kiv::thread::RMutex& g_mutex;

// Runs one truncate job and waits for it; 0x8099000b when the job or the token was
// cancelled.
int RequestUfsTruncate(const yrastring& path, uint64_t length, const YraCancel* cancel);

}  // namespace yra
