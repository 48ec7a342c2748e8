// The package download action: one package of a download task (the one at the task's
// package index) fetched through its split-package manifest into the task's package
// file with a chunk bitmap, then installed; and its kinds: game, add-on, patch and the
// automatic download that learns its kind from the package header. Everything a resume
// needs lives in the task's parameter store, so a new action continues where the last
// one stopped.
#pragma once

#include <cstdint>

#include "yra/yra_act.h"
#include "yra/yra_heap.h"
#include "yra/yra_pkg_info.h"
#include "yra/yra_primitives.h"
#include "yra/yra_reader.h"
#include "yra/yra_trovex.h"
#include "yra/yra_trovex_bitmap.h"
#include "yra/yra_trovex_chunk.h"
#include "yra/yra_trovex_ut.h"

namespace yra {

class YraMultipackageReader;

class YraActDlPkg : public YraAct, public IYraTaskProgressListener {
 public:
  static constexpr uint32_t kBlockSize = 65536;

  class DigestFollower;

  // Where one package's transfer stands, read from the store at the start of a transfer.
  struct DownloadContext {
    uint32_t index = 0;
    yrastring titleId;
    yrastring outputPath;
    bool headerVerified = false;
    uint64_t done = 0;
    uint64_t size = 0;
    bool prepromoted = false;
    uint64_t prepromoteOffset = 0;
    bool sequentialOnly = false;
    uint64_t trovexOffset = 0;
    // Hashes the image behind a sequential transfer (null on the other road, or when its
    // thread could not be had): told of every byte written, it leaves the check at the
    // end only what the transfer had not yet hashed.
    DigestFollower* digest = nullptr;
  };

  explicit YraActDlPkg(YraTask& task);
  ~YraActDlPkg() override;

  int32_t getRetryCount() override { return 2; }
  int32_t preProcess() override;
  int32_t mainProcess() override;
  void postProcess() override;

  virtual int32_t validatePkgInformation(uint32_t index, const YraPkgInformation& info) = 0;
  virtual int32_t onPkgInformationFixed(uint32_t index, const YraPkgInformation& info) = 0;
  // 1 means the package may go to the installer.
  virtual int32_t canInstall(const yrastring& titleId, const yrastring& outputPath) const = 0;
  virtual int32_t preInstall(const yrastring& titleId, const yrastring& outputPath) = 0;
  virtual int32_t install(const yrastring& titleId, const yrastring& outputPath);
  virtual int32_t postInstall(const yrastring& titleId, const yrastring& outputPath) = 0;
  virtual int32_t getOutputPath(yrastring& out) const = 0;
  virtual int32_t transferPkg(uint32_t index, YraReader& reader);

  void TransferStarted(const YraTaskProgressEx& p) override { transferStarted(p); }
  void TransferProgressed(const YraTaskProgressEx& p) override { transferProgressed(p); }
  void TransferEnded(const YraTaskProgressEx& p) override { transferEnded(p); }

  int32_t getDataSource(int32_t& out) const;

  // The title id of a content id (characters 7 to 15), checked before it names a folder;
  // 0x80990004 when it is not a title id.
  static int32_t titleIdOf(const YraTaskContentId& contentId, yrastring& out);

 protected:
  int32_t downloadPkg(uint32_t index);
  int32_t verifyHfsManifest(uint32_t index);
  int32_t verifyPkgHeader(uint32_t index, YraMultipackageReader& reader);
  int32_t installPkg(uint32_t index);
  int32_t setUpDownloadContext(uint32_t index, DownloadContext& c) const;
  int32_t transferPkgWithoutTrovex(uint32_t index, YraReader& reader, DownloadContext& c);
  int32_t transferPkgWithTrovex(uint32_t index, YraReader& reader, DownloadContext& c);
  // The block loop: each block read from the reader goes to the package file in one
  // write (YraFileEx::WriteBlock) and is marked in the bitmap.
  int32_t copy(uint32_t index, YraReader& reader, YraFileEx& file, DownloadContext& c);
  int32_t prepromotePkg(DownloadContext& c);
  // Syncs the package file, then commits the bitmap's marks of what it holds.
  static int32_t flushPkg(YraFileEx& file, YraTrovexBitmap& bitmap);
  int32_t doTrovex(YraReader& reader, DownloadContext& c, YraTrovexBitmap& bitmap,
                   IYraTaskProgressListener& listener);
  // The package image in the written file against the header's package digest, once
  // every block is on disk: 0, or 0x80990065 when the data differs.
  int32_t verifyPkgData(const DownloadContext& c, YraTrovexBitmap& bitmap);

  class TrovexContext;

 private:
  // The progress record of package index, with the task's totals around it.
  int32_t makeRecord(const DownloadContext& c, YraTaskProgressEx& record) const;
  int32_t runPackage(uint32_t index, uint32_t count);

  YraReader* reader_ = nullptr;
};

class YraActDlPkgGame : public YraActDlPkg {
 public:
  using YraActDlPkg::YraActDlPkg;
  int32_t validatePkgInformation(uint32_t index, const YraPkgInformation& info) override;
  int32_t onPkgInformationFixed(uint32_t index, const YraPkgInformation& info) override;
  int32_t canInstall(const yrastring&, const yrastring&) const override { return 1; }
  int32_t preInstall(const yrastring& titleId, const yrastring& outputPath) override;
  int32_t postInstall(const yrastring& titleId, const yrastring& outputPath) override;
  int32_t getOutputPath(yrastring& out) const override;
};

class YraActDlPkgGameAc : public YraActDlPkg {
 public:
  using YraActDlPkg::YraActDlPkg;
  int32_t validatePkgInformation(uint32_t index, const YraPkgInformation& info) override;
  int32_t onPkgInformationFixed(uint32_t, const YraPkgInformation&) override { return 0; }
  int32_t canInstall(const yrastring& titleId, const yrastring& outputPath) const override;
  int32_t preInstall(const yrastring&, const yrastring&) override { return 0; }
  int32_t install(const yrastring& titleId, const yrastring& outputPath) override;
  int32_t postInstall(const yrastring&, const yrastring&) override { return 0; }
  int32_t getOutputPath(yrastring& out) const override;
};

class YraActDlPkgGamePatch : public YraActDlPkg {
 public:
  // Launching the title stays forbidden while held.
  class ApplicationLaunchLock {
   public:
    ApplicationLaunchLock() = default;
    ~ApplicationLaunchLock() { (void)Unlock(); }
    ApplicationLaunchLock(const ApplicationLaunchLock&) = delete;
    ApplicationLaunchLock& operator=(const ApplicationLaunchLock&) = delete;
    int32_t Lock(const yrastring& titleId);
    int32_t Unlock();

   private:
    yrastring titleId_;
  };
  // The task stays pinned in its queue (no worker fetches it) while held.
  class TrovexTaskFetchLock {
   public:
    TrovexTaskFetchLock() = default;
    ~TrovexTaskFetchLock() { (void)Unlock(); }
    TrovexTaskFetchLock(const TrovexTaskFetchLock&) = delete;
    TrovexTaskFetchLock& operator=(const TrovexTaskFetchLock&) = delete;
    int32_t Lock(int32_t taskId);
    int32_t Unlock();

   private:
    int32_t taskId_ = -1;
  };

  using YraActDlPkg::YraActDlPkg;
  int32_t validatePkgInformation(uint32_t index, const YraPkgInformation& info) override;
  int32_t onPkgInformationFixed(uint32_t, const YraPkgInformation&) override { return 0; }
  int32_t canInstall(const yrastring& titleId, const yrastring& outputPath) const override;
  int32_t preInstall(const yrastring& titleId, const yrastring& outputPath) override;
  int32_t install(const yrastring& titleId, const yrastring& outputPath) override;
  int32_t postInstall(const yrastring&, const yrastring&) override { return 0; }
  int32_t getOutputPath(yrastring& out) const override;
  virtual int32_t preInstallForGameDownload(const yrastring& titleId, const yrastring& outputPath);
  virtual int32_t preInstallForGamePreInstalled(const yrastring& titleId, const yrastring& outputPath);

 protected:
  int32_t applyPatch(const yrastring& titleId, const yrastring& outputPath);
  // "/user/patch/<title>" (created when missing) and the staged name of the output file
  // in it.
  static int32_t stagedPath(const yrastring& titleId, const yrastring& outputPath, yrastring& dir,
                            yrastring& staged);
};

class YraActDlPkgAuto : public YraActDlPkg {
 public:
  using YraActDlPkg::YraActDlPkg;
  int32_t validatePkgInformation(uint32_t index, const YraPkgInformation& info) override;
  int32_t onPkgInformationFixed(uint32_t, const YraPkgInformation&) override { return 0; }
  int32_t canInstall(const yrastring&, const yrastring&) const override { return 0; }
  int32_t preInstall(const yrastring&, const yrastring&) override;
  int32_t postInstall(const yrastring&, const yrastring&) override;
  int32_t getOutputPath(yrastring& out) const override;
};

}  // namespace yra
