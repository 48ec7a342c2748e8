/*
 * Prepares the creation parameters for bitmaps that track a package in 64 KiB blocks, and judges
 * whether a disc-copy bitmap already on disk can be used again. The disc-copy parameters are the
 * plain ones plus the byte range being copied. The reuse test works the same package size, block
 * size and range out again and compares them with the file. A guard object undoes the files and
 * directories created during setup unless it has been told to keep them.
 */
#include "yra/trovex_bitmap_setup.h"

#include <cstring>

#include "yra/yra_file.h"

namespace yra {

namespace {
constexpr uint32_t kBlockSize = 65536;
constexpr uint64_t kPackageDigestBytes = 32;

uint64_t rangeStart(const YraPkgInformation& info) { return info.imageOffset + info.innerOffset; }
}  // namespace

void fillTrovexBitmapParam(YraTrovexBitmap::CreateParam& p, const yrastring& path, const yrastring& titleId,
                           const YraPkgInformation& info) {
  p.path = path;
  // Copies no more than the field holds, so a title id that fills it leaves no room for a
  // terminating zero.
  std::memcpy(p.field04, titleId.data(), titleId.size() < sizeof p.field04 ? titleId.size() : sizeof p.field04);
  p.blockSize = kBlockSize;
  p.packageSize = info.packageSize;
  std::memcpy(p.field60, info.packageDigest, kPackageDigestBytes);
}

void fillDiscCopyBitmapParam(YraTrovexBdCopyBitmap::CreateParam& p, const yrastring& path, const yrastring& titleId,
                             const YraPkgInformation& info) {
  fillTrovexBitmapParam(p, path, titleId, info);
  p.rangeStart = rangeStart(info);
  p.rangeLength = info.imageSize;
}

bool keepsDiscCopyBitmap(const yrastring& path, const YraPkgInformation& info) {
  if (!YraFileUT::IsFileExists(path.c_str())) return false;
  // The file's length says which package size its bitmap covers.
  uint64_t bitmapBytes = 0, fileLength = 0;
  if (YraTrovexBitmapBlock::CalcBitmapSize(info.packageSize, kBlockSize, bitmapBytes) != 0 ||
      YraFileUT::GetFileLength(path.c_str(), fileLength) != 0 ||
      fileLength != trovex_bitmap::kHeaderSize + bitmapBytes) {
    return false;
  }
  // The header keeps only the low 32 bits of the copied range's length.
  YraTrovexBdCopyBitmap bitmap;
  TejZoviTrovexPfsBitmapInfo found{};
  // One bitmap byte stands for eight blocks, 524288 bytes, so a range starting at 1048576 has its
  // first bit two bytes past the header.
  const bool fits = bitmap.Open(path.c_str()) == 0 && bitmap.GetPfsBitmapInfo(found) == 0 &&
                    found.blockSize == kBlockSize && found.rangeLength == (info.imageSize & 0xFFFFFFFFull) &&
                    found.rangeOffset == trovex_bitmap::kHeaderSize + rangeStart(info) / (kBlockSize * 8ull);
  bitmap.Close();
  return fits;
}

TrovexLeftovers::~TrovexLeftovers() {
  if (kept_) return;
  // Files go first and both lists run newest first, so a recorded directory is emptied of recorded
  // files and inner directories before its own removal.
  for (auto it = files_.rbegin(); it != files_.rend(); ++it) YraFileUT::remove(it->c_str());
  for (auto it = dirs_.rbegin(); it != dirs_.rend(); ++it) YraFileUT::removeDir(it->c_str());
}

int32_t TrovexLeftovers::makeDir(const yrastring& path) {
  // A directory that was already there is not recorded, so the destructor leaves it alone.
  if (YraFileUT::IsDirectoryExists(path.c_str())) return 0;
  const int32_t r = YraFileUT::CreateDirectory(path.c_str());
  if (r == 0) dir(path);
  return r;
}

}  // namespace yra
