/*
 * Keeps the values of one update offer and hands them out through getters that return a result
 * code and fill an out pointer. Text is cut to a fixed length as it comes in, so readers of the
 * stored strings can count on an upper bound.
 */
#include "updater/xub.h"

#include <algorithm>

#include "updater/result.h"

namespace tej::Updater::Checker {

UpdateData::UpdateData(int32_t type, uint64_t size, const std::string& url)
    : type_(type), size_(size), url_(url.substr(0, kXubTextSize)), typeSet_(true), sizeSet_(true), urlSet_(true) {}

// On kXubInvalid the caller's variable keeps its old value.
int32_t UpdateData::GetUpdateType(int32_t* out) const {
  if (!typeSet_ || out == nullptr) return result::kXubInvalid;
  *out = type_;
  return result::kOk;
}

int32_t UpdateData::GetSize(uint64_t* out) const {
  if (!sizeSet_ || out == nullptr) return result::kXubInvalid;
  *out = size_;
  return result::kOk;
}

int32_t UpdateData::GetUrl(std::string* out) const {
  if (!urlSet_ || out == nullptr) return result::kXubInvalid;
  *out = url_;
  return result::kOk;
}

void UpdateData::SetSize(uint64_t size) {
  size_ = size;
  sizeSet_ = true;
}

void BaseXub::SetUpdateData(int32_t type, uint64_t size, const std::string& url) {
  entries_.emplace_back(type, size, url);
}

// The n bytes at p need no terminator, and a second call replaces the earlier text.
void XubText::Set(const char* p, size_t n) {
  text.assign(p, std::min(n, kXubTextSize));
  set = true;
}

// An id of 20 characters is kept as its first 13; id must point at min(n, 13) readable bytes.
void ForceUpdate::SetProductRequirement(const char* id, size_t n, uint32_t level3, uint32_t level4) {
  products_.push_back(TitleRequiredVersion{std::string(id, std::min<size_t>(n, 13)), level3, level4});
}

}  // namespace tej::Updater::Checker
