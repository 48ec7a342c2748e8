// The disc-copy facade's preparation of a disc copy: the disc's package information, the
// disc-copy bitmap brought up to date with the install, the copy's description handed to
// the scheduler and the copier taken for the title.
#include "yra/trovex_bitmap_setup.h"
#include "yra/yra_bd_copy.h"
#include "yra/yra_file.h"
#include "yra/yra_reader.h"
#include "yra/yra_task_path.h"
#include "yra/yra_trovex_bitmap.h"

namespace yra {

namespace {
// Where the bitmap lies in the disc-copy bitmap file.
constexpr uint64_t kBitmapOffset = trovex_bitmap::kHeaderSize;
}  // namespace

int32_t YraBdCopy::Open(const yrastring& titleId) {
  yrastring discDir, discPackage;
  int32_t r = YraTaskPathUtil::GetAppDirectoryNameOnDisc(titleId, discDir);
  if (r != 0 || (r = YraTaskPathUtil::CombinePath(discDir, YraTaskPathUtil::GetAppPkgFileName(), discPackage)) != 0) {
    return r;
  }
  YraPkgInformation info;
  {
    YraFileReader reader(nullptr);
    if ((r = reader.open(discPackage.c_str())) != 0 || (r = YraQzResolver::GetPkgInfo(reader, info)) != 0) return r;
  }
  yrastring appDir, installPackage, trovexDir, bitmapPath, chunkBitmapPath;
  if ((r = YraTaskPathUtil::GetAppDirectoryName(titleId, appDir)) != 0 ||
      (r = YraTaskPathUtil::CombinePath(appDir, YraTaskPathUtil::GetAppPkgFileName(), installPackage)) != 0 ||
      (r = YraTaskPathUtil::GetTrovexDirectoryName(titleId, trovexDir)) != 0 ||
      (r = YraTaskPathUtil::CombinePath(trovexDir, YraTaskPathUtil::GetTrovexBdCopyBitmapFileName(), bitmapPath)) !=
          0 ||
      (r = YraTaskPathUtil::ChangeExtensionForTrovexBitmap(installPackage, chunkBitmapPath)) != 0) {
    return r;
  }
  // Nothing is undone on a later failure: the disc-copy bitmap written here records what
  // the install holds, and the next preparation starts from it.
  if ((r = RestoreBitmap(titleId, bitmapPath, chunkBitmapPath, info)) != 0) return r;
  uint64_t bitmapLength = 0;
  if ((r = YraFileUT::GetFileLength(bitmapPath.c_str(), bitmapLength)) != 0) return r;

  YraBdCopyConfiguration configuration;
  configuration.installPackagePath = installPackage;
  configuration.innerOffset = info.innerOffset;
  configuration.packageSize = info.packageSize;
  configuration.bitmapPath = bitmapPath;
  configuration.bitmapOffset = kBitmapOffset;
  configuration.bitmapFileLength = bitmapLength;
  configuration.discPackagePath = discPackage;
  if ((r = scheduler_.InsertedDisc(configuration)) != 0) return r;
  if ((r = scheduler_.AcquireOwnership(titleId, handle_)) < 0) return r;
  return 0;
}

int32_t YraBdCopy::RestoreBitmap(const yrastring& titleId, const yrastring& bitmapPath,
                                 const yrastring& chunkBitmapPath, const YraPkgInformation& info) {
  // The install's chunk bitmap first: without it the disc-copy bitmap stays as it is.
  YraTrovexBitmap installed;
  int32_t r = installed.open(chunkBitmapPath.c_str());
  if (r != 0) return r;
  // What an existing disc-copy bitmap of this package records stays recorded.
  if (!keepsDiscCopyBitmap(bitmapPath, info)) {
    YraTrovexBdCopyBitmap::CreateParam p;
    fillDiscCopyBitmapParam(p, bitmapPath, titleId, info);
    if ((r = YraTrovexBdCopyBitmap::Create(p)) != 0) return r;
  }
  YraTrovexBdCopyBitmap copied;
  if ((r = copied.Open(bitmapPath.c_str())) != 0 || (r = copied.MergeBitmapBlock(installed.view())) != 0) return r;
  return copied.Commit();
}

}  // namespace yra
