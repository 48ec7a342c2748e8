// Installer calls and the patch-check job: interfaces without a service behind them.
#include "yra/yra_pkg_installer.h"

#include <atomic>
#include <new>

#include "yra/yra_errors.h"

namespace yra {

namespace {

// Passes installer calls on to a table of functions set at run time, and queues patch-check jobs.
// Each installer method goes through answer, which looks up its entry in the table behind
// g_service. Only the pointer is kept, so the table must outlive every call made through it.
std::atomic<const YraPkgInstaller::Service*> g_service{nullptr};

// The entry is named by a pointer to member, so one template serves every signature. The table
// pointer is loaded once, so a setService during the call cannot change it between check and use.
// Without a table, or with a null entry, the answer is kNotSupported.
template <class Call, class... Args>
int32_t answer(Call YraPkgInstaller::Service::*call, Args&... args) {
  const YraPkgInstaller::Service* s = g_service.load();
  if (s == nullptr || s->*call == nullptr) return result::kNotSupported;
  return (s->*call)(args...);
}

}  // namespace

void YraPkgInstaller::setService(const Service* service) { g_service.store(service); }

int32_t YraPkgInstaller::Prepromote(const yrastring& outputPath) {
  return answer(&Service::prepromote, outputPath);
}
int32_t YraPkgInstaller::CanInstallGameAc(const yrastring& contentId, bool& canInstall) {
  return answer(&Service::canInstallGameAc, contentId, canInstall);
}
int32_t YraPkgInstaller::Install(const yrastring& outputPath) { return answer(&Service::install, outputPath); }
int32_t YraPkgInstaller::InstallGameAc(const yrastring& outputPath) {
  return answer(&Service::installGameAc, outputPath);
}
int32_t YraPkgInstaller::ApplyPatch(const yrastring& titleId) { return answer(&Service::applyPatch, titleId); }
int32_t YraPkgInstaller::ProhibitLaunchOfApplication(const yrastring& titleId) {
  return answer(&Service::prohibitLaunchOfApplication, titleId);
}
int32_t YraPkgInstaller::AllowLaunchOfApplication(const yrastring& titleId) {
  return answer(&Service::allowLaunchOfApplication, titleId);
}

YraJobPatchChecker::YraJobPatchChecker(const PatchCheckParam& param)
    : YraJob(""), contentId_(param.contentId), flag_(param.flag) {}

int YraJobPatchChecker::Run() { return 0; }

int32_t YraJobPatchChecker::CheckGamePatch() { return 0; }

// The job is handed to the queue in a YraJobPtr and this call does not wait for it. Positive queue
// results are folded to 0, so callers see 0 or a negative code.
int32_t RequestPatchCheck(const yrastring& contentId) {
  try {
    YraJobPatchChecker::PatchCheckParam param;
    param.contentId = contentId;
    param.flag = true;
    YraJobPatchChecker* job = new YraJobPatchChecker(param);
    if (job == nullptr) return result::kNoMemory;
    const int32_t rc = YraJobManager::Enqueue(YraJobPtr(job));
    return rc < 0 ? rc : 0;
  } catch (const std::bad_alloc&) {
    return result::kNoMemory;
  }
}

}  // namespace yra
