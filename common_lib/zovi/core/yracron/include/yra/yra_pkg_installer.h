// The package installer and the patch-check request of the package downloads. This
// system has neither service: the installer reports "not available" for every call and
// the patch check does nothing.
#pragma once

#include <cstdint>

#include "yra/yra_heap.h"
#include "yra/yra_job.h"

namespace yra {

class YraPkgInstaller {
 public:
  // Each answers 0x80990006 (not available) and does nothing else.
  static int32_t Prepromote(const yrastring& outputPath);
  static int32_t CanInstallGameAc(const yrastring& contentId, bool& canInstall);
  static int32_t Install(const yrastring& outputPath);
  static int32_t InstallGameAc(const yrastring& outputPath);
  static int32_t ApplyPatch(const yrastring& titleId);
  static int32_t ProhibitLaunchOfApplication(const yrastring& titleId);
  static int32_t AllowLaunchOfApplication(const yrastring& titleId);
};

class YraJobPatchChecker : public YraJob {
 public:
  struct PatchCheckParam {
    yrastring contentId;
    bool flag = false;
  };
  explicit YraJobPatchChecker(const PatchCheckParam& param);
  int Run() override;
  int32_t CheckGamePatch();
  const yrastring& contentId() const { return contentId_; }

 private:
  yrastring contentId_;
  bool flag_;
};

// Queues a patch check of the content on the engine's job thread without waiting for it;
// 0 or the queueing failure (0x80990011 when the job cannot be allocated).
int32_t RequestPatchCheck(const yrastring& contentId);

}  // namespace yra
