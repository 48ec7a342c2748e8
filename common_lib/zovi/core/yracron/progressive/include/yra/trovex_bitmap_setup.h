// What the disc-copy registration and the disc-copy preparation share: the creation
// records of a package's bitmap files, the test that an existing disc-copy bitmap still
// belongs to the package, and the removal of what a refused step made.
#pragma once

#include <cstdint>

#include "yra/yra_heap.h"
#include "yra/yra_pkg_info.h"
#include "yra/yra_trovex_bitmap.h"

namespace yra {

// The creation record of a package's bitmap: the title id (first ten characters,
// NUL-padded), 64 KiB blocks, the package size and the package digest.
void fillTrovexBitmapParam(YraTrovexBitmap::CreateParam& p, const yrastring& path, const yrastring& titleId,
                           const YraPkgInformation& info);
// The same for the disc-copy bitmap, which also records the copied range: the package
// image, from the image offset plus the inner offset.
void fillDiscCopyBitmapParam(YraTrovexBdCopyBitmap::CreateParam& p, const yrastring& path, const yrastring& titleId,
                             const YraPkgInformation& info);
// True when the file opens as a disc-copy bitmap of 64 KiB blocks whose copied range and
// length are those of the package: what it records is kept then.
bool keepsDiscCopyBitmap(const yrastring& path, const YraPkgInformation& info);

// Files and folders a step made, removed again (newest first) unless it succeeds.
class TrovexLeftovers {
 public:
  TrovexLeftovers() = default;
  TrovexLeftovers(const TrovexLeftovers&) = delete;
  TrovexLeftovers& operator=(const TrovexLeftovers&) = delete;
  ~TrovexLeftovers();
  void file(const yrastring& path) { files_.push_back(path); }
  void dir(const yrastring& path) { dirs_.push_back(path); }
  void keep() { kept_ = true; }
  // Creates the folder when it is missing and remembers that it did.
  int32_t makeDir(const yrastring& path);

 private:
  yravector<yrastring> files_;
  yravector<yrastring> dirs_;
  bool kept_ = false;
};

}  // namespace yra
