// What an update task downloads: one file (DownloadItem) and one download of a
// system-update package or a title patch (DownloadTask), with the equality and version
// order that decide whether a new update replaces an existing one, and the transfer
// engine's registration records they fill.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "yra/yra_task_factory.h"
#include "yra/yra_task_manager.h"

// The registration records filled here (TejZoviDownloadXubParam, TejZoviDownloadPatchParam
// and their items, TejZoviDownloadItemParam) are the engine's own; for a title patch the
// wrapper boots the main processor in the engine's place.

namespace tej::Updater::Update {

// 0 none, 1 system-update package, 2 patch.
using TaskFileType = int32_t;
inline constexpr TaskFileType kFileTypeNone = 0;
inline constexpr TaskFileType kFileTypeXub = 1;
inline constexpr TaskFileType kFileTypePatch = 2;

// 0 none, 1 network, 2 disc, 3 USB storage (the engine's own: yra::task_param::SourceType).
using TaskSrcType = int32_t;
inline constexpr TaskSrcType kSrcNone = 0;
inline constexpr TaskSrcType kSrcNetwork = 1;
inline constexpr TaskSrcType kSrcDisc = 2;
inline constexpr TaskSrcType kSrcUsb = 3;

// Patch versions are "XX.YY" plus the terminating zero.
inline constexpr size_t kPatchVersionSize = 6;

// Characters before the first zero within max characters (max when there is none).
size_t BoundedLength(const char* text, size_t max);
// Digit fold of the first length characters, from the last to the first, "." skipped:
// "01.05" gives 105. Characters are not tested for being digits.
uint32_t FoldVersionDigits(const char* text, size_t length);

class DownloadItem {
 public:
  DownloadItem() = default;
  DownloadItem(const std::string& url, const std::string& localPath, uint64_t size, uint32_t version,
               uint32_t value13 = 0);
  DownloadItem(const DownloadItem&) = default;
  DownloadItem& operator=(const DownloadItem&) = default;
  virtual ~DownloadItem() = default;

  void Set(const std::string& url, const std::string& localPath, uint64_t size, uint32_t version, uint32_t value13);
  // Fills an item record (local path null when empty); 0x80182504 for a null record.
  int32_t Get(TejZoviDownloadItemParam* out) const;
  void Dump() const {}

  bool operator==(const DownloadItem& other) const;
  // By version, unsigned.
  bool operator<(const DownloadItem& other) const { return version_ < other.version_; }
  bool operator>(const DownloadItem& other) const { return version_ > other.version_; }

  const std::string& url() const { return url_; }
  const std::string& localPath() const { return localPath_; }
  uint64_t size() const { return size_; }
  uint32_t version() const { return version_; }
  uint32_t value13() const { return value13_; }

 private:
  std::string url_;
  std::string localPath_;
  uint64_t size_ = 0;
  uint32_t version_ = 0;
  uint32_t value13_ = 0;
};

class DownloadTask {
 public:
  // Written by the task queue's FindTask: 0 nothing comparable, 1 equal, 2 the listed
  // task orders after the given one, 3 before it.
  using ComparisonResult = int32_t;

  static const char* const s_dummy_title;  // "NO TITLE"
  static const char* const s_empty_str;    // ""

  DownloadTask() = default;
  explicit DownloadTask(TejZoviTaskSubType subType);
  DownloadTask(TejZoviTaskSubType subType, TejZoviDownloadSourceType srcType, const std::string& title,
               const std::string& iconUrl);
  // Copies rebuild the items through AddItem, so the source type is derived again.
  DownloadTask(const DownloadTask& other);
  DownloadTask& operator=(const DownloadTask& other);
  virtual ~DownloadTask() = default;

  // Appends the item; its URL prefix ("http", "/mnt/disc", "/mnt/usb") sets the task's
  // source type. 0x80182602 for any other URL (nothing changes).
  int32_t AddItem(const DownloadItem& item);
  // Appends an item parameter for a copy of the item without adding the item: the
  // registration records then list it, the item list does not. Copies of the task
  // leave it out (they are rebuilt through AddItem).
  void addZoviDownloadItemParam(const DownloadItem& item);
  int32_t GetItems(std::vector<DownloadItem>& out) const;
  bool HasItem(const DownloadItem& item) const;
  uint32_t GetSdkVersion() const { return items_.empty() ? 0 : items_[0].version(); }
  size_t GetItemCount() const { return items_.size(); }
  const std::vector<DownloadItem>& items() const { return items_; }

  TaskFileType GetFileType() const;
  void SetFileType(TaskFileType type);
  TaskSrcType GetSrcType() const;
  void SetSrcType(TaskSrcType type);

  void Set(const std::string& title, const std::string& iconUrl);
  // Copy exactly 6 bytes; a null text changes nothing.
  void SetCurrentPatchVersion(const char* text);
  void SetDownloadPatchVersion(const char* text);
  void SetForce(bool force) { force_ = force; }
  void SetTitleId(const std::string& id) { titleId_ = id; }
  void SetContentId(const std::string& id) { contentId_ = id; }
  void SetExtra(uint32_t extra) { extra_ = extra; }
  void SetZoviTaskId(int32_t id) { zoviTaskId_ = id; }
  void SetSubType(TejZoviTaskSubType subType) { subType_ = subType; }
  // The engine's source type as read back (the next AddItem derives it again).
  void SetSourceType(TejZoviDownloadSourceType type) { srcType_ = type; }

  int32_t GetZoviTaskId() const { return zoviTaskId_; }
  TejZoviTaskSubType GetSubType() const { return subType_; }
  TejZoviDownloadSourceType GetSourceType() const { return srcType_; }
  const std::string& GetTitle() const { return title_; }
  const std::string& GetIconUrl() const { return iconUrl_; }
  uint64_t GetTotalSize() const { return totalSize_; }
  bool GetForce() const { return force_; }
  uint32_t GetExtra() const { return extra_; }
  const std::string& GetTitleId() const { return titleId_; }
  const std::string& GetContentId() const { return contentId_; }
  const char* GetCurrentPatchVersion() const { return currentPatchVersion_; }
  const char* GetDownloadPatchVersion() const { return downloadPatchVersion_; }

  // Registration records; the pointers refer into this task and stay valid while it is
  // unchanged. 0x80182504 for a null record or a task of the other subtype.
  int32_t Get(TejZoviDownloadXubParam* out) const;
  int32_t Get(TejZoviDownloadPatchParam* out) const;

  bool operator==(const DownloadTask& other) const;
  bool operator!=(const DownloadTask& other) const { return !(*this == other); }
  // Version order (system-update packages per item, patches by download patch version).
  bool operator<(const DownloadTask& other) const;
  bool operator>(const DownloadTask& other) const;

  // "01.05" gives 105: digits folded from the last, "." skipped, at most 6 characters.
  static uint32_t convertPatchVersionStrToUint32(const char* text);

  void Dump() const {}

 private:
  void rebuildItemParams();
  // The fields both registration records share.
  template <typename Param>
  void fillCommon(Param* out) const;

  int32_t zoviTaskId_ = -1;
  TejZoviTaskSubType subType_ = 0;
  TejZoviDownloadSourceType srcType_ = 0;
  std::string title_;
  std::string iconUrl_;
  uint64_t totalSize_ = 0;
  std::vector<DownloadItem> items_;
  std::vector<TejZoviDownloadItemParam> itemParams_;
  std::deque<DownloadItem> paramOnlyItems_;  // what the parameters of addZoviDownloadItemParam refer to
  bool force_ = false;
  char currentPatchVersion_[kPatchVersionSize] = {};
  char downloadPatchVersion_[kPatchVersionSize] = {};
  uint32_t extra_ = 0;
  std::string titleId_;
  std::string contentId_;
};

}  // namespace tej::Updater::Update
