// Installer calls and the patch-check job: interfaces without a service behind them.
#include "yra/yra_pkg_installer.h"

#include <new>

#include "yra/yra_errors.h"

namespace yra {

// None of these calls reads its arguments. CanInstallGameAc also leaves its bool as the caller set
// it, so a caller must look at the code before the answer.
int32_t YraPkgInstaller::Prepromote(const yrastring&) { return result::kNotSupported; }
int32_t YraPkgInstaller::CanInstallGameAc(const yrastring&, bool&) { return result::kNotSupported; }
int32_t YraPkgInstaller::Install(const yrastring&) { return result::kNotSupported; }
int32_t YraPkgInstaller::InstallGameAc(const yrastring&) { return result::kNotSupported; }
int32_t YraPkgInstaller::ApplyPatch(const yrastring&) { return result::kNotSupported; }
int32_t YraPkgInstaller::ProhibitLaunchOfApplication(const yrastring&) { return result::kNotSupported; }
int32_t YraPkgInstaller::AllowLaunchOfApplication(const yrastring&) { return result::kNotSupported; }

YraJobPatchChecker::YraJobPatchChecker(const PatchCheckParam& param)
    : YraJob(""), contentId_(param.contentId), flag_(param.flag) {}

int YraJobPatchChecker::Run() { return 0; }

int32_t YraJobPatchChecker::CheckGamePatch() { return 0; }

// Runs no check itself: it fills the parameter with flag set, builds the job and leaves the rest
// to YraJobManager::Enqueue. A std::bad_alloc thrown on the way becomes kNoMemory, so it reaches
// the caller as a code.
int32_t RequestPatchCheck(const yrastring& contentId) {
  try {
    YraJobPatchChecker::PatchCheckParam param;
    param.contentId = contentId;
    param.flag = true;
    YraJobPatchChecker* job = new YraJobPatchChecker(param);
    if (job == nullptr) return result::kNoMemory;
    const int32_t rc = YraJobManager::Enqueue(YraJobPtr(job));
    // Zero and positive results fold to 0, so 5 gives 0, while a negative code passes through
    // unchanged.
    return rc < 0 ? rc : 0;
  } catch (const std::bad_alloc&) {
    return result::kNoMemory;
  }
}

}  // namespace yra
