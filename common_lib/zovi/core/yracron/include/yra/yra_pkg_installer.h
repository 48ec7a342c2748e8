// The package installer and the patch-check request of the package downloads. This
// system has neither service: the installer reports "not available" for every call
// (unless an installer service is set) and the patch check does nothing.
#pragma once

#include <cstdint>

#include "yra/yra_heap.h"
#include "yra/yra_job.h"

namespace yra {

class YraPkgInstaller {
 public:
  // An installer service: each call that is set answers for the call of that name.
  struct Service {
    int32_t (*prepromote)(const yrastring& outputPath) = nullptr;
    int32_t (*canInstallGameAc)(const yrastring& contentId, bool& canInstall) = nullptr;
    int32_t (*install)(const yrastring& outputPath) = nullptr;
    int32_t (*installGameAc)(const yrastring& outputPath) = nullptr;
    int32_t (*applyPatch)(const yrastring& titleId) = nullptr;
    int32_t (*prohibitLaunchOfApplication)(const yrastring& titleId) = nullptr;
    int32_t (*allowLaunchOfApplication)(const yrastring& titleId) = nullptr;
  };
  // Replaces the installer service (null: this system's, which has none). The service
  // must outlive its use.
  static void setService(const Service* service);

  // Each answers 0x80990006 (not available) and does nothing else, unless the service
  // answers the call.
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
  bool flag() const { return flag_; }

 private:
  yrastring contentId_;
  bool flag_;
};

// Queues a patch check of the content on the engine's job thread without waiting for it;
// 0 or the queueing failure (0x80990011 when the job cannot be allocated).
int32_t RequestPatchCheck(const yrastring& contentId);

}  // namespace yra
