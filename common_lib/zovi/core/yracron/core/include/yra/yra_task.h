// Transfer tasks: the packed parameter word, progress records, task events with their
// broadcaster, the task base class with its execute loop, and the dispatcher that hands
// tasks to the executor of their kind.
#pragma once

#include <atomic>
#include <functional>
#include <cstdint>

#include "kiv/thread/cond.h"
#include "kiv/thread/mutex.h"
#include "yra/yra_heap.h"
#include "yra/yra_param.h"

// The packed parameter word of a task (bit 0 least significant).
using TejZoviTaskParam = uint32_t;
// An upload's service type (task_param::ServiceType).
using TejZoviUploadServiceType = uint32_t;

enum TejZoviTaskEventMsg : int32_t {
  kTejZoviTaskEventInserted = 0,     // task inserted into a queue
  kTejZoviTaskEventDeleted = 1,      // task deleted from a queue
  kTejZoviTaskEventChanged = 4,      // state or run state changed
  kTejZoviTaskEventWillDelete = 5,   // task about to be deleted
};

struct TejZoviTaskEventParam {
  int32_t taskId;
  TejZoviTaskParam param;
};

using TejZoviTaskEventCallback = int32_t (*)(TejZoviTaskEventMsg, const TejZoviTaskEventParam*, void*);

struct TejZoviTaskProgress {
  uint32_t status;
  int32_t error;
  uint64_t itemLength;
  uint64_t itemTransferred;
  uint64_t totalLength;
  uint64_t totalTransferred;
  uint32_t itemNumber;
  uint32_t itemCount;
  int32_t itemRestSec;
  int32_t totalRestSec;
};

struct TejZoviDownloadTaskInfo {
  char title[256];
  char iconPath[256];
  uint64_t notificationTick;
};

struct TejZoviUploadTaskInfo {
  char title[256];
  char iconPath[256];
  uint64_t notificationTick;
  char uploadedUrl[2128];
  int32_t serviceType;  // TejZoviUploadServiceType
};

namespace yra {

// Fields of the parameter word.
namespace task_param {
enum Type : uint32_t { kDownload = 1, kUpload = 2, kTrovex = 3 };
enum State : uint32_t { kStopped = 0, kWaiting = 1, kRunning = 2, kFinished = 3 };
enum SubType : uint32_t {
  kSubAny = 0,           // in a query or a lookup: every subtype
  kSubMediaContent = 0,  // a media content download
  kSubMediaAlbum = 1,    // a media upload, into the album its metadata names
  kSubMediaPlain = 3,    // a media upload, never into an album
  kSubXub = 5,           // a system-update package
  kSubGame = 6,          // a game package
  kSubGameAc = 7,        // an add-on package
  kSubGamePatch = 8,     // a patch package
  kSubSavedata = 10,     // a save-data upload
  kSubCrashReport = 11,  // a crash report upload
  kSubAuto = 12,         // an automatic package download
};
enum RunState : uint32_t {
  kRunNone = 0,         // not started
  kRunDownloading = 2,  // the transfer runs
  kRunInstalling = 3,   // transferred, the install runs or waits
  kRunDone = 4,         // done
  kRunUploading = 5,    // an upload runs
  kRunUploaded = 6,     // uploaded: a restored task finishes without uploading again
  kRunReady = 7,        // a system update that waits for its install (notice event 1, left by event 0)
};
// Where a download takes its data (key 112; the extension value of a system update).
enum SourceType : uint32_t { kSourceNetwork = 0, kSourceDisc = 1, kSourceStorage = 2 };
// The notices from outside the engine that move a download on from run states 3 and 7
// (YraTask::notifyEvent).
enum NoticeEvent : int32_t {
  kNoticeInstalled = 0,  // the package waiting in run state 7 was installed: run state 4, finished
  kNoticePrepared = 1,   // the package of run state 3 was prepared for its install: run state 7
  kNoticeIgnored = 2,    // answered 0, no task looked up
};
// The social service of an upload (key 300; the extension value of an upload).
enum ServiceType : uint32_t { kServiceFacebook = 1, kServiceTwitter = 3 };

// A field of a packed word: its lowest bit and its mask.
struct Field {
  int shift;
  uint32_t mask;
};
// The fields of the parameter word.
inline constexpr Field kTypeField{0, 0xf};
inline constexpr Field kSubTypeField{4, 0xf};
inline constexpr Field kStateField{8, 0x3};
inline constexpr Field kRunStateField{14, 0x7};
inline constexpr Field kAdmissionField{20, 1};       // key 129
inline constexpr Field kHiddenField{21, 1};          // key 120
inline constexpr Field kPackageFlagField{22, 1};     // key 131
inline constexpr Field kBits114Field{23, 0x7};       // key 114
inline constexpr Field kResultNegativeField{26, 1};  // a stopped task with a negative result
inline constexpr Field kExtField{27, 0x1f};          // a system update's source type, an upload's service
// The fields of the status word of a progress record.
inline constexpr Field kStatusStateField{0, 0x3};
inline constexpr Field kStatusRunStateField{2, 0x7};
inline constexpr Field kStatusSubTypeField{5, 0xf};

constexpr uint32_t field(TejZoviTaskParam w, Field f) { return (w >> f.shift) & f.mask; }
constexpr TejZoviTaskParam withField(TejZoviTaskParam w, Field f, uint32_t v) {
  return (w & ~(f.mask << f.shift)) | ((v & f.mask) << f.shift);
}
constexpr uint32_t type(TejZoviTaskParam w) { return field(w, kTypeField); }
constexpr uint32_t subType(TejZoviTaskParam w) { return field(w, kSubTypeField); }
constexpr uint32_t state(TejZoviTaskParam w) { return field(w, kStateField); }
constexpr uint32_t runState(TejZoviTaskParam w) { return field(w, kRunStateField); }
constexpr bool admission(TejZoviTaskParam w) { return field(w, kAdmissionField) != 0; }
constexpr bool hidden(TejZoviTaskParam w) { return field(w, kHiddenField) != 0; }
constexpr bool packageFlag(TejZoviTaskParam w) { return field(w, kPackageFlagField) != 0; }
constexpr uint32_t bits114(TejZoviTaskParam w) { return field(w, kBits114Field); }
constexpr bool resultNegative(TejZoviTaskParam w) { return field(w, kResultNegativeField) != 0; }
constexpr uint32_t ext(TejZoviTaskParam w) { return field(w, kExtField); }
// The name of the first stored value that its field of the word cannot hold, or nullptr.
// Such a value is refused, never masked into another meaning (a run state of -5 masked to
// 3 would pass for a download that is done).
constexpr const char* outOfRange(int32_t subType, int32_t state, int32_t runState) {
  if (subType < 0 || subType > static_cast<int32_t>(kSubTypeField.mask)) return "subtype";
  if (state < 0 || state > static_cast<int32_t>(kStateField.mask)) return "state";
  if (runState < 0 || runState > static_cast<int32_t>(kRunStateField.mask)) return "run state";
  return nullptr;
}
}  // namespace task_param
}  // namespace yra

// The state and run state fields of the parameter word under the interface's names.
using TejZoviTaskState = yra::task_param::State;
using TejZoviTaskRunState = yra::task_param::RunState;

namespace yra {

// Progress report that actions hand to their task.
struct YraTaskProgressEx {
  uint64_t itemLength = 0;
  uint64_t itemTransferred = 0;
  uint64_t totalLength = 0;
  uint64_t totalTransferred = 0;
  int32_t index = 0;
  int32_t count = 0;
};

// Remaining-time estimator. Time comes from the monotonic clock in microseconds.
class YraRestTime {
 public:
  static uint64_t readClock();
  static constexpr uint64_t kClockFrequency = 1000000;
  static constexpr uint64_t kAll = ~0ull;

  void clean() { *this = YraRestTime(); }
  void stop() { clean(); }
  static bool isAvailableContentLength(uint64_t n) { return n != 0 && n != kAll; }
  void start(uint64_t contentLength, uint64_t startPosition, uint64_t unused, uint64_t minInterval);
  // True when the sample was accepted.
  bool run(uint64_t position);
  uint64_t getByteSec() const;
  int32_t getRestSec() const;

 private:
  uint64_t contentLength_ = 0;
  uint64_t current_ = 0;
  uint64_t startPosition_ = 0;
  uint64_t transferred_ = 0;
  uint64_t startTime_ = 0;
  uint64_t latestTime_ = 0;
  uint64_t acceptedTime_ = 0;
  uint64_t minInterval_ = 0;
};

class YraTask;
class YraTaskDownload;
class YraTaskUpload;
class YraTaskTrovex;
class YraAct;
class YraTaskContentId;

class IYraTaskListener {
 public:
  virtual ~IYraTaskListener() = default;
  virtual void TaskCancelled(const YraTask& task) = 0;
  virtual void TaskRunStateChanged(const YraTask& task) = 0;
};

class IYraGameListener {
 public:
  virtual ~IYraGameListener() = default;
  virtual void GameDiscInserted(const yrastring&) {}
  virtual void GameDiscEjected(const yrastring&) {}
  virtual void GameWillStart(const yrastring&) {}
  virtual void GameStopped(const yrastring&) {}
  virtual void GameSuspended(const yrastring&) {}
  virtual void GameWillResume(const yrastring&) {}
};

class IYraTaskVisitor {
 public:
  virtual ~IYraTaskVisitor() = default;
  virtual int32_t Visit(YraTaskDownload& task) = 0;
  virtual int32_t Visit(YraTaskUpload& task) = 0;
  virtual int32_t Visit(YraTaskTrovex& task) = 0;
  virtual int32_t WaitForNotRunning(YraTaskDownload& task) = 0;
  virtual int32_t WaitForNotRunning(YraTaskUpload& task) = 0;
  virtual int32_t WaitForNotRunning(YraTaskTrovex& task) = 0;
};

// Up to 16 registered callbacks, called in slot order for every task event.
class YraTaskEventBroadcaster : public YraHeapObj {
 public:
  static constexpr int kSlots = 16;
  YraTaskEventBroadcaster();
  int32_t AddListener(TejZoviTaskEventCallback callback, void* user);
  int32_t RemoveListener(TejZoviTaskEventCallback callback, void* user);
  // word is read again for every callback.
  void Broadcast(TejZoviTaskEventMsg message, int32_t taskId, const std::atomic<TejZoviTaskParam>& word);
  void Broadcast(TejZoviTaskEventMsg message, int32_t taskId, TejZoviTaskParam word);

 private:
  struct Slot {
    TejZoviTaskEventCallback callback = nullptr;
    void* user = nullptr;
  };
  // Recursive: a callback may add or remove listeners (itself included) while the
  // broadcast runs; a slot emptied during the walk is not called any more.
  kiv::thread::RMutex mutex_;
  Slot slots_[kSlots];
  int32_t count_ = 0;
};

// A task's synchronizer: null_sync does nothing; while Run executes the task holds a
// Synchronizer over Run's mutex and condition, which waits under that mutex until the task
// is no longer running (each timeout of the condition only leads to another look at the
// state). Nothing in the engine calls it: WaitForNotRunning polls instead.
void null_sync(YraTask& task, int32_t timeoutMs);
class Synchronizer {
 public:
  Synchronizer(kiv::thread::Mutex& mutex, kiv::thread::Cond& cond) : mutex_(&mutex), cond_(&cond) {}
  void operator()(YraTask& task, int32_t timeoutMs) const;

 private:
  kiv::thread::Mutex* mutex_;
  kiv::thread::Cond* cond_;
};
using YraTaskSynchronizer = std::function<void(YraTask&, int32_t)>;

class YraTask : public YraHeapObj, public IYraGameListener {
 public:
  YraTask(int32_t taskId, YraTaskEventBroadcaster& broadcaster);
  ~YraTask() override;
  YraTask(const YraTask&) = delete;
  YraTask& operator=(const YraTask&) = delete;
  static void Release(YraTask* task);

  virtual uint32_t getType() const = 0;
  virtual bool CanPostpone() const { return CanCancel(); }
  virtual int32_t Accept(IYraTaskVisitor& visitor) = 0;
  virtual int32_t WaitForNotRunning(IYraTaskVisitor& visitor) = 0;
  virtual int32_t Restore(YraParamExtraction& extraction);
  virtual bool IsEqualContentID(const YraTaskContentId&) const { return false; }
  virtual bool IsEqualTitleID(const char*) const { return false; }
  virtual YraAct* createNewActor() = 0;
  virtual int32_t postrestore(YraParamExtraction& extraction, TejZoviTaskParam& word) = 0;

  int32_t getTaskId() const { return taskId_; }

  // Cancellation.
  int32_t Cancel();
  bool CanCancel() const;
  void ProhibitCancel();
  void AllowCancel();
  void ClearCancel();
  bool isCanceled() const;

  // State.
  uint32_t getState() const { return task_param::state(word_.load()); }
  int32_t setState(uint32_t state);
  int32_t setState2(uint32_t state, int32_t result);
  uint32_t getRunStatus() const { return task_param::runState(word_.load()); }
  int32_t setRunStatus(uint32_t runState, uint32_t* previous, bool flag, bool broadcast);
  int32_t setStateAndRunStatus(uint32_t state, uint32_t runState, int32_t result);
  int32_t getResult() const { return result_.load(); }
  int32_t setResult(int32_t result);
  int32_t getErrorResult() const { return getState() == task_param::kStopped ? getResult() : 0; }
  int32_t notifyEvent(int32_t event, int32_t error);

  // Parameter word.
  TejZoviTaskParam getParam() const { return word_.load(); }
  void setParam(TejZoviTaskParam word) { word_.store(word); }
  uint32_t getSubType() const { return task_param::subType(word_.load()); }
  int32_t setSubType(uint32_t subType);
  uint32_t getExtParam() const { return task_param::ext(word_.load()); }
  void setExtParam(uint32_t value);
  bool isVisible() const { return !task_param::hidden(word_.load()); }

  uint64_t getPriority() const { return priority_.load(); }
  void setPriority(uint64_t priority) { priority_.store(priority); }
  int32_t getUserId(int32_t& out) const {
    out = userId_.load();
    return 0;
  }
  void setUserId(int32_t userId) { userId_.store(userId); }
  int32_t SetIgnored(bool ignored);
  int32_t SetAutoDelete(bool autoDelete);

  // Fetch-lock count of the queues and executors.
  std::atomic<int32_t>& fetchLockCount() { return fetchLock_; }

  // A task that its action put back to waiting after a failure is not taken again before
  // this engine-clock time (microseconds; 0: at once). The delay doubles with every such
  // failure in a row, up to kMaxRetryDelayMs; a run that ends otherwise, and a start,
  // clear it.
  static constexpr uint64_t kFirstRetryDelayMs = 100;
  static constexpr uint64_t kMaxRetryDelayMs = 300000;
  uint64_t retryAt() const { return retryAtUs_.load(); }

  // Life cycle.
  int32_t Start();
  int32_t Stop(bool keepWaiting);
  void Run(kiv::thread::Mutex& mutex, kiv::thread::Cond& cond);
  int32_t WaitForNotRunning(int32_t timeout);
  int32_t recovery();
  int32_t execute();

  void AddListener(IYraTaskListener& listener);
  void RemoveListener(IYraTaskListener& listener);

  // Progress from actions.
  void transferStarted(const YraTaskProgressEx& p);
  void transferProgressed(const YraTaskProgressEx& p);
  void transferEnded(const YraTaskProgressEx&) {}
  void transferStopped();
  bool isProgressFinish() const;

  int32_t getProgress(TejZoviTaskProgress& out) const;
  int32_t getTaskInfo(TejZoviDownloadTaskInfo& out) const;
  int32_t getTaskUploadInfo(TejZoviUploadTaskInfo& out) const;
  int32_t getTaskInfoValueInt(int32_t id, long long& out, uint32_t index) const;
  int32_t getTaskInfoValueString(int32_t id, yrastring& out, uint32_t index) const;

  // Never destroyed: the executor's workers may still run while the process ends (its
  // shutdown leaves them to the power going), after the static destructors.
  static kiv::thread::RMutex& g_cancel_mutex;
  static kiv::thread::Mutex& g_listeners_mutex;

 protected:
  YraTaskEventBroadcaster& broadcaster() { return broadcaster_; }

 private:
  void destroyAct(YraAct* act);
  // Sets the time of the next attempt after a failure that keeps the task waiting; logs
  // the delay when it changed.
  void holdBack();
  void clearHoldBack();
  // Ends a run in the given state, with the result when withResult; false when the store
  // cannot take it. The task then waits in memory whatever the store holds (left as it
  // was, it would be taken again at once, or stay running for ever), or stays stopped
  // when the stop was asked for; it keeps the error as its result (the stop's own error,
  // else the store's), also written in place over the stored result where a new version
  // of the store cannot be written, and says so once while the store keeps failing alike.
  bool endRun(uint32_t state, bool withResult, int32_t result);
  void changeWord(task_param::Field field, uint32_t value);
  void notifyListeners(bool cancelled);
  void restoreError();
  int32_t writeState(uint32_t state, bool withResult, int32_t result);

  const int32_t taskId_;
  YraTaskEventBroadcaster& broadcaster_;
  std::atomic<int32_t> userId_{-1};
  std::atomic<int32_t> result_{0};
  std::atomic<TejZoviTaskParam> word_{0};
  // Progress and its estimators; guarded by progressMutex_.
  mutable kiv::thread::Mutex progressMutex_;
  TejZoviTaskProgress progress_{};
  int32_t progressIndex_ = 0;
  uint64_t earlierItemsSize_ = 0;
  YraRestTime itemEstimator_;
  YraRestTime totalEstimator_;
  std::atomic<uint64_t> priority_{0};
  std::atomic<uint64_t> retryAtUs_{0};
  std::atomic<uint64_t> retryDelayMs_{0};  // the delay of the last hold-back, 0 for none
  std::atomic<int32_t> unstored_{0};       // the store's failure at the end of the last run, 0 for none
  YraTaskSynchronizer synchronizer_ = null_sync;
  bool cancelRequested_ = false;
  bool cancelAllowed_ = true;
  yraset<IYraTaskListener*> listeners_;
  std::atomic<int32_t> fetchLock_{0};
};

// Hands a task to the executor of its kind. The executors implement this narrow sink.
class IYraTaskSink {
 public:
  virtual ~IYraTaskSink() = default;
  virtual int32_t AddTask(YraTask& task, bool trovex) = 0;
  virtual int32_t WaitForNotRunning(int32_t taskId) = 0;
};

class YraTaskDispatcher : public IYraTaskVisitor {
 public:
  YraTaskDispatcher(IYraTaskSink& download, IYraTaskSink& upload) : download_(download), upload_(upload) {}
  int32_t Invoke(YraTask& task) { return task.Accept(*this); }
  int32_t WaitForNotRunning(YraTask& task) { return task.WaitForNotRunning(*this); }

  int32_t Visit(YraTaskDownload& task) override;
  int32_t Visit(YraTaskUpload& task) override;
  int32_t Visit(YraTaskTrovex& task) override;
  int32_t WaitForNotRunning(YraTaskDownload& task) override;
  int32_t WaitForNotRunning(YraTaskUpload& task) override;
  int32_t WaitForNotRunning(YraTaskTrovex& task) override;

 private:
  IYraTaskSink& download_;
  IYraTaskSink& upload_;
};

}  // namespace yra
