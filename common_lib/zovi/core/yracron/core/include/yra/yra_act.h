// The action base: one attempt of a task's work in pre, main and post steps, with its
// cancel token, re-queue flag, retry budget, typed store access and the delivery query.
// Also the content id, the download and upload task kinds, the task folder path and the
// progress updater that persists progress every 32 MiB.
#pragma once

#include <cstdint>
#include <mutex>

#include "yra/yra_buffer.h"
#include "yra/yra_task.h"
#include "yra/yra_task_path.h"
#include "yra/yra_task_value.h"
#include "yra/yra_trovex.h"

namespace yra {

class YraAct : public YraHeapObj, public IYraTaskListener {
 public:
  explicit YraAct(YraTask& task);
  ~YraAct() override;
  YraAct(const YraAct&) = delete;
  YraAct& operator=(const YraAct&) = delete;

  void TaskCancelled(const YraTask& task) override;
  void TaskRunStateChanged(const YraTask&) override {}
  virtual int32_t getRetryCount() { return 0; }
  virtual int32_t preProcess() { return 0; }
  virtual int32_t mainProcess() = 0;
  virtual void postProcess() {}
  virtual void onCancelled() {}

  int32_t execute();
  void cancel();
  int32_t setRunState(uint32_t runState);
  bool requeue() const { return requeue_; }
  void clearRequeue() { requeue_ = false; }
  YraTask& task() const { return task_; }
  const YraActCancel& cancelToken() const { return cancel_; }

  void transferStarted(const YraTaskProgressEx& p) { task_.transferStarted(p); }
  void transferProgressed(const YraTaskProgressEx& p) { task_.transferProgressed(p); }
  void transferEnded(const YraTaskProgressEx& p) { task_.transferEnded(p); }

  template <class T>
  int32_t getValue(YraParamKey key, T& value) const {
    return YraParamExtraction::get(task_.getTaskId(), key, value);
  }
  int32_t getValue(YraParamKey key, bool& value, bool defaultValue) const {
    return YraParamExtraction::get(task_.getTaskId(), key, value, defaultValue);
  }
  int32_t getValue(YraParamKey key, unsigned long long& value, unsigned long long defaultValue) const {
    return YraParamExtraction::get(task_.getTaskId(), key, value, defaultValue);
  }
  int32_t getValue(YraParamKey key, YraTaskContentId& value) const;
  template <class T>
  int32_t setValue(YraParamKey key, const T& value) const {
    return YraParamTransaction::set(task_.getTaskId(), key, value);
  }
  int32_t setValue(YraParamKey key, const YraTaskContentId& value) const {
    return YraParamTransaction::set(task_.getTaskId(), key, value.text());
  }

  // "?downloadId=...&serverIpAddr=...[&stored query]"; returns the key 133 read.
  int32_t getCdnQuery(const yrastring& url, yrastring& query) const;
  int32_t getCdnQueryGamePatch(const yrastring& url, yrastring& query) const;

  // Resolves a host name to an address text (the engine HTTP layer's); 0 or negative.
  using AddressResolver = int32_t (*)(const char* host, yrastring& address);
  static void setAddressResolver(AddressResolver resolver);
  // The patch delivery query of the delivery service; 0 or negative.
  using PatchQuery = int32_t (*)(yrastring& query);
  static void setPatchQuery(PatchQuery query);
  // The installed patch query's result, or 0x80990006 when none is installed.
  static int32_t callPatchQuery(yrastring& query);

 private:
  int32_t buildQuery(const yrastring& url, const yrastring* extra, yrastring& query) const;

  YraTask& task_;
  YraActCancel cancel_;
  bool requeue_ = true;
};

// The concrete actions are built by the transfer actions; each is made through this
// hook (none installed: no action).
enum class YraActKind {
  kDlXub, kDlPkgGame, kDlPkgGameAc, kDlPkgGamePatch, kDlPkgAuto, kUpSavedata, kUpStorageFacebook,
  kUpStorageTwitter, kTrovex, kTrovexBdCopy, kTrovexEmu,
};
using YraActMaker = YraAct* (*)(YraTask& task, YraActKind kind);
void setActMaker(YraActMaker maker);
// True while a maker is installed.
bool hasActMaker();
YraAct* makeAct(YraTask& task, YraActKind kind);

class YraTaskDownload : public YraTask {
 public:
  using YraTask::YraTask;
  uint32_t getType() const override { return task_param::kDownload; }
  int32_t Accept(IYraTaskVisitor& visitor) override { return visitor.Visit(*this); }
  int32_t WaitForNotRunning(IYraTaskVisitor& visitor) override { return visitor.WaitForNotRunning(*this); }
  using YraTask::WaitForNotRunning;
  YraAct* createNewActor() override;
  int32_t postrestore(YraParamExtraction& extraction, TejZoviTaskParam& word) override;
  bool IsEqualContentID(const YraTaskContentId& id) const override;
  bool IsEqualTitleID(const char* text) const override;

 private:
  static bool isPackage(uint32_t subType);
  YraTaskContentId contentId_;
  yrastring titleId_;
};

class YraTaskUpload : public YraTask {
 public:
  using YraTask::YraTask;
  uint32_t getType() const override { return task_param::kUpload; }
  int32_t Accept(IYraTaskVisitor& visitor) override { return visitor.Visit(*this); }
  int32_t WaitForNotRunning(IYraTaskVisitor& visitor) override { return visitor.WaitForNotRunning(*this); }
  using YraTask::WaitForNotRunning;
  YraAct* createNewActor() override;
  int32_t postrestore(YraParamExtraction& extraction, TejZoviTaskParam& word) override;
};

class IYraTaskTrovexListener {
 public:
  virtual ~IYraTaskTrovexListener() = default;
  virtual void TaskTrovexSuspended() = 0;
  virtual void TaskTrovexResumed() = 0;
  virtual void TaskTrovexReset() = 0;
};

// Progressive-install kinds (key 410).
using YraTrovexType = int32_t;
namespace trovex_kind {
inline constexpr YraTrovexType kAny = 0;  // in a lookup: every kind
inline constexpr YraTrovexType kBdCopy = 1;
inline constexpr YraTrovexType kDownload = 2;
inline constexpr YraTrovexType kEmulated = 3;
inline constexpr YraTrovexType kDownloadCopy = 4;
}  // namespace trovex_kind

// The progressive-install task: one content whose package is installed chunk by chunk.
// Its kind picks the action; while an action runs, the action's open install state is
// attached here and the task manager's progressive-install calls reach it through the
// task. Task listeners hear suspend, resume and reset; one game listener hears the game
// events of the task's own title. One lock ("TejYraTaskTrovex") guards the listeners of
// every such task.
class YraTaskTrovex : public YraTask {
 public:
  using YraTask::YraTask;
  ~YraTaskTrovex() override;
  uint32_t getType() const override { return task_param::kTrovex; }
  bool CanPostpone() const override { return YraTask::CanPostpone() && kind_ != trovex_kind::kBdCopy; }
  int32_t Accept(IYraTaskVisitor& visitor) override { return visitor.Visit(*this); }
  int32_t WaitForNotRunning(IYraTaskVisitor& visitor) override { return visitor.WaitForNotRunning(*this); }
  using YraTask::WaitForNotRunning;
  YraAct* createNewActor() override;
  int32_t postrestore(YraParamExtraction& extraction, TejZoviTaskParam& word) override;
  bool IsEqualContentID(const YraTaskContentId& id) const override { return contentId_.IsEqual(id); }
  bool IsEqualTitleID(const char* text) const override;

  void GameDiscInserted(const yrastring& title) override;
  void GameDiscEjected(const yrastring& title) override;
  void GameWillStart(const yrastring& title) override;
  void GameStopped(const yrastring& title) override;
  void GameSuspended(const yrastring& title) override;
  void GameWillResume(const yrastring& title) override;

  void AddTaskTrovexListener(IYraTaskTrovexListener* listener);
  void RemoveTaskTrovexListener(IYraTaskTrovexListener* listener);
  void Suspend();
  void Resume();
  void Reset();
  void SetGameListener(IYraGameListener* listener);
  void ResetGameListener();

  void setTrovexType(YraTrovexType kind) { kind_ = kind; }
  YraTrovexType getTrovexType() const { return kind_; }
  const yrastring& getTitleId() const { return titleId_; }
  // Under the same lock as the attach and detach: the action detaches on its worker
  // while the manager asks from another thread.
  bool hasTrovex() const {
    std::lock_guard<std::recursive_mutex> hold(trovexLock_);
    return trovex_ != nullptr;
  }
  // The attached state, or null; it stays valid only while the running action keeps it
  // attached (the calls below hold the lock across their use of it).
  YraTrovex* getTrovex() const {
    std::lock_guard<std::recursive_mutex> hold(trovexLock_);
    return trovex_;
  }
  // The running action attaches its open state and detaches it (null) when it ends; the
  // detach waits for calls in progress, so none reaches a state being destroyed.
  void setTrovex(YraTrovex* state) {
    std::lock_guard<std::recursive_mutex> hold(trovexLock_);
    trovex_ = state;
  }

  int32_t getLocus(const YraTrovexChunkIdList& ids, YraTrovexLocusList& out);
  int32_t setTodoList(const YraTrovexToDoList& list);
  int32_t getTodoList(YraTrovexToDoList& out, uint32_t max);
  int32_t prefetch(const YraTrovexChunkIdList& ids, int8_t locus);
  int32_t getEta(const YraTrovexChunkIdList& ids, int64_t& seconds);
  int32_t GetTransferStatus(const YraTrovexChunkIdList& ids, uint64_t& transferred, uint64_t& total);
  int32_t setInstallSpeed(int32_t speed);
  int32_t getInstallSpeed(int32_t& out);
  int32_t setLanguageMask(uint64_t mask);
  int32_t getLanguageMask(uint64_t& out);
  int32_t snapshot(const char* dir);
  int32_t snapshotByFilename(const char* path);
  int32_t RequestNextChunks(uint32_t count, uint32_t& taken);
  int32_t requestNextChunk();
  // With a state: ORs bits into its mask. Without: keeps bits (replacing what was kept)
  // for the next action to add, and answers 0x80B20008.
  int32_t addLanguageMask(uint64_t bits);
  // Adds or removes a listener of the attached state; 0x80B20008 without one.
  int32_t addTrovexListener(IYraTrovexListener* listener);
  int32_t removeTrovexListener(IYraTrovexListener* listener);
  uint64_t getAppendedLanguageMask() const { return appendedMask_; }

 private:
  template <class Event>
  void forwardGameEvent(const yrastring& title, Event event);
  // Calls the attached state, or answers 0x80B20008 without one.
  template <class Call>
  int32_t forward(Call call);

  YraTrovexType kind_ = 0;
  // Held while a call uses the attached state (recursive: a call can come back through
  // the state's listeners on the same thread).
  mutable std::recursive_mutex trovexLock_;
  YraTrovex* trovex_ = nullptr;
  uint64_t appendedMask_ = 0;
  YraTaskContentId contentId_;
  yrastring titleId_;
  yraset<IYraTaskTrovexListener*> listeners_;
  IYraGameListener* gameListener_ = nullptr;
};

enum class YraFolderType { kTask };

// A task's folder (formatTaskFolder) and names joined right after it.
class YraTaskPath {
 public:
  static constexpr uint32_t kDirLength = kYraTaskFolderLength;
  int32_t initialize(int32_t taskId, uint32_t size);
  int32_t initialize(int32_t taskId, YraFolderType type);
  const char* join(const char* name);
  int32_t format(const char* format, ...) __attribute__((format(printf, 2, 3)));
  const char* getDir();
  const char* c_str() const { return buffer_.c_str(); }
  static bool isExist(const char* path);
  bool isExist() const { return isExist(buffer_.c_str()); }
  static int32_t unlink(const char* path);
  int32_t unlink() const { return unlink(buffer_.c_str()); }

 private:
  YraBuffer buffer_;
};

class IYraTaskProgressListener {
 public:
  virtual ~IYraTaskProgressListener() = default;
  virtual void TransferStarted(const YraTaskProgressEx& p) = 0;
  virtual void TransferProgressed(const YraTaskProgressEx& p) = 0;
  virtual void TransferEnded(const YraTaskProgressEx& p) = 0;
};

class YraTaskProgressUpdater : public IYraTaskProgressListener {
 public:
  static constexpr uint64_t kThreshold = 1ull << 25;
  YraTaskProgressUpdater(IYraTaskProgressListener& listener, int32_t taskId) : listener_(listener), taskId_(taskId) {}
  void TransferStarted(const YraTaskProgressEx& p) override;
  void TransferProgressed(const YraTaskProgressEx& p) override;
  void TransferEnded(const YraTaskProgressEx& p) override;
  virtual bool IsOverThreshold(const YraTaskProgressEx& p) const;
  static int32_t storeProgress(int32_t taskId, const YraTaskProgressEx& p);
  uint64_t lastStored() const { return lastStored_; }

 private:
  void store(const YraTaskProgressEx& p);
  IYraTaskProgressListener& listener_;
  int32_t taskId_;
  uint64_t lastStored_ = 0;
};

}  // namespace yra
