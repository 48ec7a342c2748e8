// Transfer history: task events that are notification events become 32-byte records
// appended to the download or upload history store ("/user/zovi/history/download",
// "/user/zovi/history/upload"), each kept as two copies and an empty selector file like
// the task parameter store. File: u32 magic 0x42474654, u32 version 1, then records
// oldest first. A store keeps the newest kMaxRecords records.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kiv/thread/mutex.h"
#include "yra/yra_errors.h"
#include "yra/yra_file.h"
#include "yra/yra_heap.h"
#include "yra/yra_task.h"

namespace yra {

inline constexpr const char* kYraHistoryDownloadDir = "/user/zovi/history/download";
inline constexpr const char* kYraHistoryUploadDir = "/user/zovi/history/upload";

enum TejZoviNotificationEventType : uint32_t {
  kNotifyInstalled = 3,
  kNotifyErrorDownload = 4,
  kNotifyErrorInstall = 5,
  kNotifyReadyForInstall = 7,
  kNotifyReadyForUpdate = 9,
  kNotifyErrorUpdateFailed = 10,
  kNotifyAddedToDownload = 11,
  kNotifyErrorUpload = 14,
  kNotifyAddedToUpload = 15,
};

struct YraHistoryEvent {
  uint64_t time;
  uint32_t type;
  uint32_t itemType;  // 2 upload, any other value download
  int32_t taskId;
  int32_t userId;
  uint32_t flags;  // bit 0 popup, bit 1 read
  uint32_t reserved;
};
static_assert(sizeof(YraHistoryEvent) == 32);

// A store's file path, built in a 64-byte buffer: the directory, then one file name.
class YraHistoryParamPath {
 public:
  static constexpr size_t kBufferSize = 64;
  // false when the directory leaves no room in a buffer of size bytes (at most 64).
  bool initialize(const char* dir, size_t size);
  // The directory followed by suffix, or null when the whole does not fit.
  const char* join(const char* suffix);
  // Whether the path last joined names an existing file.
  bool isExist() const;

 private:
  char buffer_[kBufferSize] = {};
  size_t size_ = 0;
  size_t dirLength_ = 0;
  bool joined_ = false;
};

class YraHistoryParamBase {
 public:
  static constexpr uint32_t kMagic = 0x42474654;
  static constexpr uint32_t kVersion = 1;
  static constexpr uint32_t kHeaderSize = 8;
  // The newest records a store keeps; older ones are dropped when a record is added
  // (32 KiB per copy, so every append copies at most that much).
  static constexpr uint32_t kMaxRecords = 1024;

  struct History {
    int32_t taskId;
    int32_t userId;
    uint32_t type;
    uint32_t pad0;
    uint64_t time;
    uint32_t flags;  // bit 0 always 1, bit 1 popup
    uint32_t pad1;
  };
  static_assert(sizeof(History) == 32);
  static_assert(offsetof(History, type) == 8 && offsetof(History, time) == 16 && offsetof(History, flags) == 24);
  static_assert(kHeaderSize == sizeof kMagic + sizeof kVersion);

  explicit YraHistoryParamBase(const char* dir) : dir_(dir) {}
  virtual ~YraHistoryParamBase() = default;
  YraHistoryParamBase(const YraHistoryParamBase&) = delete;
  YraHistoryParamBase& operator=(const YraHistoryParamBase&) = delete;
  int32_t close();

 protected:
  // The path of one of the store's files; empty when it does not fit its buffer.
  yrastring path(const char* name) const;
  bool secondCopyActive() const;
  yrastring dir_;
  int32_t status_ = result::kParamNotOpen;
  YraFileEx file_;
};

class YraHistoryParamExtraction : public YraHistoryParamBase {
 public:
  using YraHistoryParamBase::YraHistoryParamBase;
  int32_t open();
  // Appends every record; 0x80990020 for a file shorter than its header, 0x80990023
  // for a record cut short (the complete ones before it are already appended).
  int32_t get(yravector<History>& out);
};

class YraHistoryParamTransaction : public YraHistoryParamBase {
 public:
  using YraHistoryParamBase::YraHistoryParamBase;
  // Builds the next copy from the active one, keeping its newest `keep` records.
  int32_t open(uint32_t keep = kMaxRecords - 1);
  int32_t set(const History& record);
  int32_t reset();
  // Syncs the new copy, then flips the selector and syncs the directory.
  int32_t commit();

 private:
  int32_t writeHeader();
};

class YraHistory {
 public:
  explicit YraHistory(const char* dir) : dir_(dir) {}
  int32_t add(const YraHistoryParamBase::History& record);
  // Appends many records in one transaction (the newest kMaxRecords are kept).
  int32_t add(const yravector<YraHistoryParamBase::History>& records);
  int32_t get(yravector<YraHistoryParamBase::History>& out) const;
  int32_t reset();
  const yrastring& dir() const { return dir_; }

 private:
  yrastring dir_;
};

// What the history needs of the task manager.
class IYraHistoryTaskManager {
 public:
  virtual ~IYraHistoryTaskManager() = default;
  virtual int32_t register_listener(TejZoviTaskEventCallback callback, void* user) = 0;
  virtual int32_t unregister_listener(TejZoviTaskEventCallback callback, void* user) = 0;
  virtual int32_t getUserId(int32_t taskId, int32_t& userId) = 0;
  virtual int32_t getTaskInfoValueInt(int32_t taskId, int32_t valueId, long long& value, uint32_t index) = 0;
};

class YraHistoryManager : public YraHeapObj {
 public:
  // The task manager the manager registers with (null: none, init still works).
  static void setTaskManager(IYraHistoryTaskManager* manager);
  static int32_t init();
  static void term();
  static YraHistoryManager* getInstance();
  static bool is_initialized();
  static int32_t get_event(yralist<YraHistoryEvent>& out, unsigned limit);

  int32_t initialize();
  void terminate();
  int32_t getHistoryEvent(yralist<YraHistoryEvent>& out, unsigned limit);
  int32_t addHistoryEvent(const YraHistoryEvent& event);
  static int32_t TaskEventCallback(TejZoviTaskEventMsg message, const TejZoviTaskEventParam* param, void* user);
  // Stores the event's record on the broadcasting thread, which holds the broadcaster's
  // lock: that lock serialises the history's writes.
  int32_t OnTaskEvent(TejZoviTaskEventMsg message, const TejZoviTaskEventParam& param);

  static int32_t GetNotificationEventType(TejZoviTaskEventMsg message, const TejZoviTaskEventParam& param,
                                          uint32_t& type, bool& popup);
  static bool isInstalled(int32_t taskId, TejZoviTaskParam w);
  static bool isErrorDownload(int32_t taskId, TejZoviTaskParam w);
  static bool isErrorInstall(int32_t taskId, TejZoviTaskParam w);
  static bool isReadyForInstall(int32_t taskId, TejZoviTaskParam w);
  static bool isReadyForUpdate(int32_t taskId, TejZoviTaskParam w);
  static bool isErrorUpdateFailed(int32_t taskId, TejZoviTaskParam w);
  static bool isErrorUpload(int32_t taskId, TejZoviTaskParam w);
  static bool isAddedToDownload(int32_t taskId, TejZoviTaskParam w);
  static bool isAddedToUpload(int32_t taskId, TejZoviTaskParam w);

  YraHistory& downloads() { return download_; }
  YraHistory& uploads() { return upload_; }

  YraHistoryManager();
  ~YraHistoryManager();

 private:
  yralist<YraHistoryEvent> events_;
  YraHistory download_;
  YraHistory upload_;
};

}  // namespace yra
