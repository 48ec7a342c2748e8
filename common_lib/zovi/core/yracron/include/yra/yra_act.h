// The action base: one attempt of a task's work in pre, main and post steps, with its
// cancel token, re-queue flag, retry budget, typed store access and the delivery query.
// Also the content id, the download and upload task kinds, the task folder path and the
// progress updater that persists progress every 32 MiB.
#pragma once

#include <cstdint>

#include "yra/yra_buffer.h"
#include "yra/yra_task.h"
#include "yra/yra_task_value.h"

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
  kUpStorageTwitter, kTrovex,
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

// The progressive-install task, as far as the engine core needs it: its own kind in the
// dispatcher and its action through the action hook. Its install logic lives with the
// progressive install.
class YraTaskTrovex : public YraTask {
 public:
  using YraTask::YraTask;
  uint32_t getType() const override { return task_param::kTrovex; }
  int32_t Accept(IYraTaskVisitor& visitor) override { return visitor.Visit(*this); }
  int32_t WaitForNotRunning(IYraTaskVisitor& visitor) override { return visitor.WaitForNotRunning(*this); }
  using YraTask::WaitForNotRunning;
  YraAct* createNewActor() override { return makeAct(*this, YraActKind::kTrovex); }
  int32_t postrestore(YraParamExtraction& extraction, TejZoviTaskParam& word) override;
  bool IsEqualContentID(const YraTaskContentId& id) const override { return contentId_.IsEqual(id); }
  bool IsEqualTitleID(const char* text) const override { return text != nullptr && titleId_ == text; }

 private:
  YraTaskContentId contentId_;
  yrastring titleId_;
};

enum class YraFolderType { kTask };

// "/user/zovi/task/%08x" and names joined right after it.
class YraTaskPath {
 public:
  static constexpr uint32_t kDirLength = 24;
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
