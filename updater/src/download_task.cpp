// Download items and download tasks.
#include "updater/download_task.h"

#include <cstring>

#include "updater/result.h"

namespace tej::Updater::Update {

namespace {

// URL prefix to engine source type, first match wins.
struct SrcTypeRow {
  TejZoviDownloadSourceType type;
  const char* prefix;
};
// The prefix "http" also matches "https" addresses. AddItem refuses an item whose text starts with
// none of these prefixes.
constexpr SrcTypeRow srctype_table[] = {
    {yra::task_param::kSourceNetwork, "http"},
    {yra::task_param::kSourceDisc, "/mnt/disc"},
    {yra::task_param::kSourceStorage, "/mnt/usb"},
};

}  // namespace

// Returns max when no terminator is found, so a completely filled fixed-size field can be measured
// without reading past it.
size_t BoundedLength(const char* text, size_t max) {
  size_t n = 0;
  while (n < max && text[n] != '\0') ++n;
  return n;
}

// Reads from the right and gives dots no weight: "01.23" becomes 3 + 2*10 + 1*100 + 0*1000 = 123.
// The text must hold only digits and dots, and two results compare sensibly only when both texts
// have the same layout.
uint32_t FoldVersionDigits(const char* text, size_t length) {
  uint32_t value = 0;
  uint32_t weight = 1;
  for (size_t i = length; i > 0; --i) {
    if (text[i - 1] == '.') continue;
    value += static_cast<uint32_t>(text[i - 1] - '0') * weight;
    weight *= 10;
  }
  return value;
}

const char* const DownloadTask::s_dummy_title = "NO TITLE";
const char* const DownloadTask::s_empty_str = "";

// ---- DownloadItem ----

DownloadItem::DownloadItem(const std::string& url, const std::string& localPath, uint64_t size, uint32_t version,
                           uint32_t value13)
    : url_(url), localPath_(localPath), size_(size), version_(version), value13_(value13) {}

void DownloadItem::Set(const std::string& url, const std::string& localPath, uint64_t size, uint32_t version,
                       uint32_t value13) {
  url_ = url;
  localPath_ = localPath;
  size_ = size;
  version_ = version;
  value13_ = value13;
}

// The pointers written to out belong to this item and last only until it is changed or destroyed.
// version_ goes to sdkVersion and value13_ to version, so the two must not be swapped when
// editing.
int32_t DownloadItem::Get(TejZoviDownloadItemParam* out) const {
  if (out == nullptr) return result::kTaskNullArgument;
  out->source = url_.c_str();
  out->savePath = localPath_.empty() ? nullptr : localPath_.c_str();
  out->size = size_;
  out->version = value13_;
  out->sdkVersion = version_;
  return result::kOk;
}

bool DownloadItem::operator==(const DownloadItem& other) const {
  return url_ == other.url_ && localPath_ == other.localPath_ && size_ == other.size_ && version_ == other.version_ &&
         value13_ == other.value13_;
}

// ---- DownloadTask ----

DownloadTask::DownloadTask(TejZoviTaskSubType subType) : subType_(subType) {}

DownloadTask::DownloadTask(TejZoviTaskSubType subType, TejZoviDownloadSourceType srcType, const std::string& title,
                           const std::string& iconUrl)
    : subType_(subType), srcType_(srcType), title_(title), iconUrl_(iconUrl) {}

// Going through assignment gives the new task its own item records instead of pointers into the
// other task's texts.
DownloadTask::DownloadTask(const DownloadTask& other) { *this = other; }

// itemParams_ cannot be copied, since its records point into the other task's strings. The items
// are added again one by one, which rebuilds the records against this task's own copies.
DownloadTask& DownloadTask::operator=(const DownloadTask& other) {
  if (this == &other) return *this;
  zoviTaskId_ = other.zoviTaskId_;
  subType_ = other.subType_;
  srcType_ = other.srcType_;
  title_ = other.title_;
  iconUrl_ = other.iconUrl_;
  force_ = other.force_;
  extra_ = other.extra_;
  titleId_ = other.titleId_;
  contentId_ = other.contentId_;
  std::memcpy(currentPatchVersion_, other.currentPatchVersion_, kPatchVersionSize);
  std::memcpy(downloadPatchVersion_, other.downloadPatchVersion_, kPatchVersionSize);
  // AddItem adds each size again, so the sum must start from 0. With items of 100 and 200,
  // assigning over a task that already totals 300 would otherwise end at 600.
  totalSize_ = 0;
  items_.clear();
  itemParams_.clear();
  paramOnlyItems_.clear();
  // Every stored item passed AddItem once, so each is accepted again.
  for (const DownloadItem& item : other.items_) (void)AddItem(item);
  return *this;
}

namespace {

// The initialisers are positional, with value13 ahead of version. The result borrows the item's
// strings, so the item must outlive it and stay where it is.
TejZoviDownloadItemParam paramOf(const DownloadItem& item) {
  return {item.url().c_str(), item.localPath().c_str(), item.size(), item.value13(), item.version()};
}

}  // namespace

// Records of stored items come first, followed by those of the parameter-only items, each group in
// the order of adding.
void DownloadTask::rebuildItemParams() {
  // The records point into the items' texts; a growing item list moves them.
  itemParams_.clear();
  itemParams_.reserve(items_.size());
  for (const DownloadItem& item : items_) itemParams_.push_back(paramOf(item));
  for (const DownloadItem& item : paramOnlyItems_) itemParams_.push_back(paramOf(item));
}

// Such an item reaches the engine's list only: it is not in items_, adds nothing to totalSize_ and
// does not touch the source type.
void DownloadTask::addZoviDownloadItemParam(const DownloadItem& item) {
  paramOnlyItems_.push_back(item);
  itemParams_.push_back(paramOf(paramOnlyItems_.back()));
}

// An item of unknown source is refused before any member changes. A text shorter than a prefix
// simply does not match.
int32_t DownloadTask::AddItem(const DownloadItem& item) {
  const SrcTypeRow* match = nullptr;
  for (const SrcTypeRow& row : srctype_table) {
    if (item.url().compare(0, std::strlen(row.prefix), row.prefix) == 0) {
      match = &row;
      break;
    }
  }
  if (match == nullptr) return result::kTaskBadArgument;
  // The task has one source type, so the item added last decides it for the whole task.
  srcType_ = match->type;
  items_.push_back(item);
  rebuildItemParams();
  totalSize_ += item.size();
  return result::kOk;
}

int32_t DownloadTask::GetItems(std::vector<DownloadItem>& out) const {
  out.clear();
  out.insert(out.end(), items_.begin(), items_.end());
  return result::kOk;
}

// Compares all five fields of an item, so the same URL with another size or version counts as a
// different item.
bool DownloadTask::HasItem(const DownloadItem& item) const {
  for (const DownloadItem& own : items_) {
    if (own == item) return true;
  }
  return false;
}

TaskFileType DownloadTask::GetFileType() const {
  if (subType_ == yra::task_param::kSubXub) return kFileTypeXub;
  if (subType_ == yra::task_param::kSubGamePatch) return kFileTypePatch;
  return kFileTypeNone;
}

// A type other than these two leaves the subtype as it was.
void DownloadTask::SetFileType(TaskFileType type) {
  if (type == kFileTypeXub) subType_ = yra::task_param::kSubXub;
  if (type == kFileTypePatch) subType_ = yra::task_param::kSubGamePatch;
}

TaskSrcType DownloadTask::GetSrcType() const {
  switch (srcType_) {
    case yra::task_param::kSourceNetwork: return kSrcNetwork;
    case yra::task_param::kSourceDisc: return kSrcDisc;
    case yra::task_param::kSourceStorage: return kSrcUsb;
    default: return kSrcNone;
  }
}

// kSrcNone and unknown values change nothing. A later AddItem overwrites whatever is set here.
void DownloadTask::SetSrcType(TaskSrcType type) {
  switch (type) {
    case kSrcNetwork: srcType_ = yra::task_param::kSourceNetwork; break;
    case kSrcDisc: srcType_ = yra::task_param::kSourceDisc; break;
    case kSrcUsb: srcType_ = yra::task_param::kSourceStorage; break;
    default: break;
  }
}

void DownloadTask::Set(const std::string& title, const std::string& iconUrl) {
  title_ = title;
  iconUrl_ = iconUrl;
}

void DownloadTask::SetCurrentPatchVersion(const char* text) {
  // Null keeps the version set earlier.
  if (text != nullptr) std::memcpy(currentPatchVersion_, text, kPatchVersionSize);
}

void DownloadTask::SetDownloadPatchVersion(const char* text) {
  if (text != nullptr) std::memcpy(downloadPatchVersion_, text, kPatchVersionSize);
}

// Shared by both Get overloads. The texts and the item array stay owned by this task, so the
// filled record is good only until the task is changed or destroyed. An empty list is passed as
// null with a count of 0.
template <typename Param>
void DownloadTask::fillCommon(Param* out) const {
  out->subType = subType_;
  out->sourceType = srcType_;
  out->totalSize = totalSize_;
  out->iconPath = iconUrl_.c_str();
  out->title = title_.empty() ? s_dummy_title : title_.c_str();
  out->items = itemParams_.empty() ? nullptr : itemParams_.data();
  out->itemCount = static_cast<uint32_t>(itemParams_.size());
}

int32_t DownloadTask::Get(TejZoviDownloadXubParam* out) const {
  // A task of another subtype is refused with the same code as a null pointer.
  if (out == nullptr || subType_ != yra::task_param::kSubXub) return result::kTaskNullArgument;
  fillCommon(out);
  namespace opt = yra::register_option;
  // The two bits are independent: a forced task from disc gets both, a forced network task only
  // kAdmission, and an unforced network task gets 0.
  out->option = static_cast<int32_t>((srcType_ != yra::task_param::kSourceNetwork ? opt::kHidden : 0u) |
                                     (force_ ? opt::kAdmission : 0u));
  return result::kOk;
}

int32_t DownloadTask::Get(TejZoviDownloadPatchParam* out) const {
  if (out == nullptr || subType_ != yra::task_param::kSubGamePatch) return result::kTaskNullArgument;
  // Must come before fillCommon: it zeroes the fields that nothing below assigns, and would erase
  // the others if it ran later.
  std::memset(out, 0, sizeof(*out));
  fillCommon(out);
  out->option = 0;
  std::memcpy(out->currentVersion, currentPatchVersion_, kPatchVersionSize);
  std::memcpy(out->targetVersion, downloadPatchVersion_, kPatchVersionSize);
  out->fileType = extra_;
  out->contentId = contentId_.empty() ? s_empty_str : contentId_.c_str();
  return result::kOk;
}

// The engine's task id is left out, so the same download registered twice compares equal. Version
// texts are compared up to their terminator, and items must match in the same order.
bool DownloadTask::operator==(const DownloadTask& other) const {
  if (subType_ != other.subType_ || srcType_ != other.srcType_ || title_ != other.title_ ||
      iconUrl_ != other.iconUrl_ || totalSize_ != other.totalSize_ || force_ != other.force_ ||
      extra_ != other.extra_ || titleId_ != other.titleId_ || contentId_ != other.contentId_ ||
      std::strncmp(currentPatchVersion_, other.currentPatchVersion_, kPatchVersionSize) != 0 ||
      std::strncmp(downloadPatchVersion_, other.downloadPatchVersion_, kPatchVersionSize) != 0 ||
      items_.size() != other.items_.size()) {
    return false;
  }
  for (size_t i = 0; i < items_.size(); ++i) {
    if (!(items_[i] == other.items_[i])) return false;
  }
  return true;
}

// Tasks that differ in subtype or item count are neither less nor greater. Patches compare by
// target version, so "01.05" (105) is below "01.10" (110). For a kSubXub task one lower item at
// any position is enough.
bool DownloadTask::operator<(const DownloadTask& other) const {
  if (items_.size() != other.items_.size() || subType_ != other.subType_) return false;
  if (subType_ == yra::task_param::kSubGamePatch) {
    return convertPatchVersionStrToUint32(downloadPatchVersion_) <
           convertPatchVersionStrToUint32(other.downloadPatchVersion_);
  }
  if (subType_ == yra::task_param::kSubXub) {
    for (size_t i = 0; i < items_.size(); ++i) {
      if (items_[i] < other.items_[i]) return true;
    }
  }
  return false;
}

// Mirror of operator<, with the same conditions for tasks that cannot be compared.
bool DownloadTask::operator>(const DownloadTask& other) const {
  if (items_.size() != other.items_.size() || subType_ != other.subType_) return false;
  if (subType_ == yra::task_param::kSubGamePatch) {
    return convertPatchVersionStrToUint32(downloadPatchVersion_) >
           convertPatchVersionStrToUint32(other.downloadPatchVersion_);
  }
  if (subType_ == yra::task_param::kSubXub) {
    for (size_t i = 0; i < items_.size(); ++i) {
      if (items_[i] > other.items_[i]) return true;
    }
  }
  return false;
}

uint32_t DownloadTask::convertPatchVersionStrToUint32(const char* text) {
  if (text == nullptr) return 0;
  // The version field may be full without a terminator, hence the bounded length.
  return FoldVersionDigits(text, BoundedLength(text, kPatchVersionSize));
}

}  // namespace tej::Updater::Update
