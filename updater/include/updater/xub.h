// The records the update list fills: the three package records with their image
// entries, and the forced-update requirements.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tej::Updater::Checker {

inline constexpr size_t kXubTextSize = 1024;

// One image of a package. Reading a field that was never set gives kXubInvalid.
class UpdateData {
 public:
  static constexpr int32_t kTypeRecovery = 0;
  static constexpr int32_t kTypeFull = 1;
  static constexpr int32_t kTypePatch = 2;

  UpdateData() = default;
  UpdateData(int32_t type, uint64_t size, const std::string& url);
  virtual ~UpdateData() = default;
  UpdateData(const UpdateData&) = default;
  UpdateData& operator=(const UpdateData&) = default;

  int32_t GetUpdateType(int32_t* out) const;
  int32_t GetSize(uint64_t* out) const;
  int32_t GetUrl(std::string* out) const;
  void SetSize(uint64_t size);
  // Completes a size of 0 with the server's length for the image (HEAD request), over by
  // deadlineUs on the host clock when that is not 0.
  int32_t CheckXubSize(uint64_t deadlineUs = 0);

 private:
  int32_t type_ = 0;
  uint64_t size_ = ~uint64_t(0);
  std::string url_;
  bool typeSet_ = false;
  bool sizeSet_ = false;
  bool urlSet_ = false;
};

// The package information handed out.
struct xubInfo_t {
  char label[1024] = {};
  uint32_t version = 0;
  char url[1028] = {};
  uint64_t size = 0;
};

// The extended system package information handed out.
struct xubExInfo_t {
  char label[1024] = {};
  char url[1028] = {};
  char productId[1024] = {};
  uint64_t size = 0;
};

class BaseXub {
 public:
  virtual ~BaseXub() = default;
  bool IsValid() const { return !entries_.empty(); }
  void SetUpdateData(int32_t type, uint64_t size, const std::string& url);
  const std::vector<UpdateData>& entries() const { return entries_; }
  std::vector<UpdateData>& entries() { return entries_; }
  // Whether the record offers a newer system software than the running one.
  int32_t CheckUpdate(bool* out) const;
  int32_t CheckIduPermission(bool* out) const;
  int32_t CheckXubSize(uint64_t deadlineUs = 0);
  uint32_t version() const { return version_; }
  void SetVersion(uint32_t v) { version_ = v; }

 protected:
  // The package information from the first entry, with the given label.
  int32_t fillInfo(const std::string& label, xubInfo_t* out) const;
  // The first entry's URL and size.
  int32_t firstEntry(std::string* url, uint64_t* size) const;

  std::vector<UpdateData> entries_;
  uint32_t version_ = 0;
};

// A text field of at most 1024 bytes with its set-flag.
struct XubText {
  std::string text;
  bool set = false;
  void Set(const char* p, size_t n);
};

class SystemXub : public BaseXub {
 public:
  int32_t GetXubInfo(xubInfo_t* out) const;
  void SetLabel(const char* p, size_t n) { label.Set(p, n); }
  XubText label;
};

class SystemExXub : public BaseXub {
 public:
  // Needs entries, a label and a product id: 0x80182213 otherwise (with the flags
  // printed when entries exist). 0x80182602 for a null out.
  int32_t GetXubInfo(xubExInfo_t* out) const;
  void SetLabel(const char* p, size_t n) { label.Set(p, n); }
  void SetProductId(const char* p, size_t n) { productId.Set(p, n); }
  XubText label;
  XubText productId;
};

class RecoveryXub : public BaseXub {
 public:
  int32_t GetXubInfo(xubInfo_t* out) const;
  void SetRecoveryType(const char* p, size_t n) { recoveryType.Set(p, n); }
  void SetPreinstVersion(const char* p, size_t n) { preinstVersion.Set(p, n); }
  void SetSystemLabel(const char* p, size_t n) { systemLabel.Set(p, n); }
  void SetSystemExVersion(const char* p, size_t n) { systemExVersion.Set(p, n); }
  void SetSystemExLabel(const char* p, size_t n) { systemExLabel.Set(p, n); }
  void SetSystemExProductId(const char* p, size_t n) { systemExProductId.Set(p, n); }
  XubText recoveryType;
  XubText preinstVersion;
  XubText systemLabel;
  XubText systemExVersion;
  XubText systemExLabel;
  XubText systemExProductId;
};

struct TitleRequiredVersion {
  std::string productId;  // at most 13 bytes
  uint32_t level3Version = 0;
  uint32_t level4Version = 0;
};

class ForceUpdate {
 public:
  virtual ~ForceUpdate() = default;
  void SetSystemRequirement(uint32_t a, uint32_t b) {
    systemA_ = a;
    systemB_ = b;
  }
  void SetSystemExRequirement(uint32_t c, uint32_t d) {
    systemExC_ = c;
    systemExD_ = d;
  }
  void SetProductRequirement(const char* id, size_t n, uint32_t level3, uint32_t level4);
  // The forced-update verdict (0 or 1) at a level for a title (may be null).
  int32_t CheckSystemUpdate(int32_t level, const char* titleId, int32_t* verdict) const;

  const std::vector<TitleRequiredVersion>& products() const { return products_; }
  uint32_t systemA() const { return systemA_; }
  uint32_t systemB() const { return systemB_; }
  uint32_t systemExC() const { return systemExC_; }
  uint32_t systemExD() const { return systemExD_; }

 private:
  std::vector<TitleRequiredVersion> products_;
  uint32_t systemA_ = 0;
  uint32_t systemB_ = 0;
  uint32_t systemExC_ = 0;
  uint32_t systemExD_ = 0;
};

}  // namespace tej::Updater::Checker
