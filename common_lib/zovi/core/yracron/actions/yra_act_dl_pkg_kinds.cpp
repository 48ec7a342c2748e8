// The package download kinds: game, add-on, patch and automatic.
#include <cstdio>

#include "yra/yra_act_dl_pkg.h"
#include "yra/yra_errors.h"
#include "yra/yra_file.h"
#include "yra/yra_job.h"
#include "yra/yra_param.h"
#include "yra/yra_param_keys.h"
#include "yra/yra_pkg_installer.h"
#include "yra/yra_task_manager.h"
#include "yra/yra_task_path.h"
#include "yra/yra_task_value.h"
#include "yra/yra_ut.h"

namespace yra {

namespace {

namespace key = param_key;
using namespace task_param;

// The progressive-install locus of a chunk whose bytes are all on disk.
constexpr int8_t kLocusInstalled = 3;

// Success codes above zero are folded to 0 while errors pass unchanged, so a chain of steps can
// test for a negative value and still return a plain 0: 5 becomes 0, -5 stays -5.
int32_t positive(int32_t rc) { return rc > 0 ? 0 : rc; }

int32_t taskFile(const YraTask& task, const yrastring& name, yrastring& out) {
  return YraTaskPathUtil::GetFullPath(task.getTaskId(), name, out);
}

// The title's folder below an install root, refused unless the title id is one.
int32_t titleDir(int32_t (*dirOf)(const yrastring&, yrastring&), const yrastring& titleId, yrastring& out) {
  // The id is checked before dirOf turns it into a folder name. postInstall() and the patch
  // staging go through here for that reason.
  if (!YraTaskValueValidator::isValidTitleId(titleId.c_str())) return result::kInvalidArgument;
  return dirOf(titleId, out);
}

// The instance can be null, so callers test it before use. A missing manager costs a game only its
// progressive-install task, but ends a patch to a downloaded game.
YraTaskManager* manager() { return YraTaskManager::getInstance(); }

// The patch steps pin, stop and start the title's progressive-install task through the
// manager's workers from the action's worker thread, which does not hold the engine
// lock. The lock analysis is told so here, and only here.
int32_t pinTask(YraTaskManager& m, int32_t taskId) OXA_NO_THREAD_SAFETY_ANALYSIS { return m.taskFetchLock(taskId); }
int32_t unpinTask(YraTaskManager& m, int32_t taskId) OXA_NO_THREAD_SAFETY_ANALYSIS { return m.taskFetchUnlock(taskId); }
int32_t stopTask(YraTaskManager& m, int32_t taskId) OXA_NO_THREAD_SAFETY_ANALYSIS { return m.stopDownloadTask(taskId); }
int32_t startTask(YraTaskManager& m, int32_t taskId) OXA_NO_THREAD_SAFETY_ANALYSIS {
  return m.startDownloadTask(taskId);
}

}  // namespace

// ---- game ----

int32_t YraActDlPkgGame::validatePkgInformation(uint32_t, const YraPkgInformation& info) {
  if (info.kind != pkg_kind::kGame) return result::kNotSupported;
  // A chunk table that is announced but empty is refused here. A package with no table passes this
  // check and is stopped later, when preInstall() returns kNoChunkTable.
  if (info.trovex.present && info.trovex.size == 0) return result::kNotSupported;
  return 0;
}

// For a package with a chunk table, the end of the table (offset plus size) is stored under the
// key for this package index. With offset 4096 and size 1024 the stored value is 5120; a sum of 0
// is not stored.
int32_t YraActDlPkgGame::onPkgInformationFixed(uint32_t index, const YraPkgInformation& info) {
  YraParamTransaction t(task().getTaskId());
  int32_t rc = t.open();
  if (rc < 0) return rc;
  // The header reader carries no prepromotion size: no prepromotion point is stored.
  if (info.trovex.present && info.trovex.offset + info.trovex.size != 0 &&
      (rc = t.set(key::package(index, key::kPackageInfoSum),
                  static_cast<unsigned long long>(info.trovex.offset + info.trovex.size))) < 0) {
    return rc;
  }
  if ((rc = positive(t.commit())) < 0) return rc;
  int32_t source = kSourceNetwork;
  if ((rc = getDataSource(source)) < 0) return rc;
  // The patch check is requested for a network source only, and after the commit has succeeded.
  // Its result is dropped, so a failed request does not fail the game download.
  if (source == kSourceNetwork) (void)RequestPatchCheck(info.contentId.text());
  return 0;
}

// Works out which chunks are complete before the title is installed: the chunk table gives the
// micro-chunks, the bitmap tells which blocks have arrived, and the outcome is one byte per chunk.
// With three chunks of which 0 and 2 are complete, the stored bytes are 3, 0, 3.
int32_t YraActDlPkgGame::preInstall(const yrastring&, const yrastring& outputPath) {
  YraFileReader file(&cancelToken());
  int32_t rc = file.open(outputPath.c_str(), 0);
  if (rc < 0) return rc;
  YraPkgInformation info;
  if ((rc = YraQzResolver::GetPkgInfo(file, info)) < 0) return rc;
  if (!info.trovex.present) return result::kNoChunkTable;
  YraTrovexChunkResolver table;
  if ((rc = table.Load(file, info.trovex.offset, info.trovex.size)) < 0) return rc;
  yrastring bitmapPath;
  if ((rc = YraTaskPathUtil::ChangeExtensionForTrovexBitmap(outputPath, bitmapPath)) < 0) return rc;
  YraTrovexBitmap bitmap;
  if ((rc = bitmap.open(bitmapPath.c_str())) < 0) return rc;
  int32_t sequential = 0;
  if ((rc = positive(getValue(key::kScenarioFlag, sequential))) < 0) return rc;
  // Chunk states are written for scenario flag 1 alone. The table and bitmap have been opened by
  // now, so a package lacking either fails whatever the flag says.
  if (sequential != 1) return 0;
  const uint32_t count = table.getChunkCount();
  if (count == 0) return result::kNoChunkCount;
  YraByteVector loci(count, 0);
  YraTrovexMchunkList list;
  for (const YraTrovexChunk& chunk : table.chunks()) {
    list.clear();
    if ((rc = table.getMchunkList(chunk.id, list)) < 0) return rc;
    if (table.IsNested() && (rc = table.getInnerMchunkList(chunk.id, list)) < 0) return rc;
    // A chunk starts as complete and one missing micro-chunk is enough to change that. A chunk
    // with no micro-chunks, or with zero-length ones only, therefore counts as installed.
    bool all = true;
    for (const YraTrovexMchunk& m : list) {
      // Micro-chunk offsets are image offsets; the bitmap covers the package.
      if (m.length != 0 &&
          !bitmap.IsBlockEnabled(info.imageOffset + m.offset, trovex_ut::wholeBlocks(m.length))) {
        all = false;
        break;
      }
    }
    // The chunk id is the index into loci, so an id at or above the count is passed over to keep
    // the write in bounds: with a count of 3, ids 0 to 2 can be stored and id 3 cannot.
    if (!all || chunk.id >= count) continue;
    std::printf("chunk #%u enable\n", static_cast<unsigned>(chunk.id));
    loci[chunk.id] = kLocusInstalled;
  }
  // The states are stored in one write at the end; an error in the loop returns earlier and leaves
  // the stored value as it was.
  return positive(setValue(key::kChunkLoci1, loci));
}

// The bitmap is copied into the title's application folder before the manager is asked for the
// progressive-install task. The copy must succeed, while a failure to create the task does not
// undo a finished install.
int32_t YraActDlPkgGame::postInstall(const yrastring& titleId, const yrastring& outputPath) {
  yrastring bitmapPath;
  yrastring dir;
  yrastring target;
  int32_t rc = YraTaskPathUtil::ChangeExtensionForTrovexBitmap(outputPath, bitmapPath);
  if (rc < 0) return rc;
  if ((rc = titleDir(&YraTaskPathUtil::GetAppDirectoryName, titleId, dir)) < 0) return rc;
  if ((rc = YraTaskPathUtil::ChangeDirectoryName(bitmapPath, dir, target)) < 0) return rc;
  if ((rc = YraFileUT::copy(bitmapPath.c_str(), target.c_str(), true)) < 0) return rc;
  if (manager() != nullptr) (void)manager()->createTrovexTask(task().getTaskId());
  unsigned long long total = 0;
  (void)getValue(key::kTotalSize, total);
  YraSystemLogger::ReportDownloadSegmentCompleted(titleId, total);
  return 0;
}

int32_t YraActDlPkgGame::getOutputPath(yrastring& out) const {
  return taskFile(task(), YraTaskPathUtil::GetAppPkgFileName(), out);
}

// ---- add-on ----

int32_t YraActDlPkgGameAc::validatePkgInformation(uint32_t, const YraPkgInformation& info) {
  return info.kind == pkg_kind::kAddon || info.kind == pkg_kind::kOther ? 0 : result::kNotSupported;
}

// Answers 1 only when the installer call succeeds and its flag is true. An unreadable content id
// or a failed query counts as not installable, unlike the patch action, where a failed query lets
// the install go on.
int32_t YraActDlPkgGameAc::canInstall(const yrastring&, const yrastring&) const {
  yrastring contentId;
  if (getValue(key::kContentId, contentId) < 0) return 0;
  bool can = false;
  return YraPkgInstaller::CanInstallGameAc(contentId, can) >= 0 && can ? 1 : 0;
}

int32_t YraActDlPkgGameAc::install(const yrastring&, const yrastring& outputPath) {
  const int32_t rc = YraPkgInstaller::InstallGameAc(outputPath);
  return rc > 0 ? 0 : rc;
}

int32_t YraActDlPkgGameAc::getOutputPath(yrastring& out) const {
  return taskFile(task(), YraTaskPathUtil::GetGameAcPkgFileName(), out);
}

// ---- patch ----

int32_t YraActDlPkgGamePatch::ApplicationLaunchLock::Lock(const yrastring& titleId) {
  const int32_t rc = YraPkgInstaller::ProhibitLaunchOfApplication(titleId);
  if (rc < 0) return rc;
  // The title is remembered only after the prohibition succeeded, so Unlock() does not lift one
  // that this object did not place.
  titleId_ = titleId;
  return 0;
}

int32_t YraActDlPkgGamePatch::ApplicationLaunchLock::Unlock() {
  if (titleId_.empty()) return 0;
  const int32_t rc = YraPkgInstaller::AllowLaunchOfApplication(titleId_);
  // On failure the title is kept, so a later Unlock() tries again. After success it is cleared and
  // a further call does nothing.
  if (rc < 0) return rc;
  titleId_.clear();
  return 0;
}

int32_t YraActDlPkgGamePatch::TrovexTaskFetchLock::Lock(int32_t taskId) {
  if (manager() == nullptr) return result::kNotInitialized;
  const int32_t rc = pinTask(*manager(), taskId);
  if (rc < 0) return rc;
  // The id is kept only once the pin is held. A negative id stands for no pin and makes Unlock() a
  // no-op, while task id 0 counts as held.
  taskId_ = taskId;
  return 0;
}

int32_t YraActDlPkgGamePatch::TrovexTaskFetchLock::Unlock() {
  if (taskId_ < 0 || manager() == nullptr) return 0;
  const int32_t rc = unpinTask(*manager(), taskId_);
  if (rc < 0) return rc;
  taskId_ = -1;
  return 0;
}

int32_t YraActDlPkgGamePatch::validatePkgInformation(uint32_t, const YraPkgInformation& info) {
  return info.kind == pkg_kind::kPatch ? 0 : result::kNotSupported;
}

int32_t YraActDlPkgGamePatch::canInstall(const yrastring& titleId, const yrastring&) const {
  bool running = false;
  // If the running state cannot be read, the patch is let through; a title known to be running
  // holds it back.
  if (YraAppUT::IsApplicationRunning(titleId, running) < 0) return 1;
  return running ? 0 : 1;
}

int32_t YraActDlPkgGamePatch::preInstall(const yrastring& titleId, const yrastring&) {
  bool installed = false;
  const int32_t rc = YraAppUT::IsApplicationInstalled(titleId, installed);
  if (rc < 0) return rc;
  // A patch needs its game, so a title that is not installed ends the action before anything is
  // staged.
  return installed ? 0 : result::kActionEnded;
}

int32_t YraActDlPkgGamePatch::install(const yrastring& titleId, const yrastring& outputPath) {
  ApplicationLaunchLock lock;
  // Launching is prohibited before the package is moved, because the title may have been idle in
  // canInstall() and started since.
  int32_t rc = lock.Lock(titleId);
  if (rc < 0) return rc;
  bool preInstalled = false;
  // A failed query is treated as not pre-installed, which selects the stricter path with the
  // header checks and the progressive-install task.
  if (YraAppUT::IsApplicationPreInstalled(titleId, preInstalled) < 0) preInstalled = false;
  rc = preInstalled ? preInstallForGamePreInstalled(titleId, outputPath)
                    : preInstallForGameDownload(titleId, outputPath);
  return rc > 0 ? 0 : rc;
}

int32_t YraActDlPkgGamePatch::getOutputPath(yrastring& out) const {
  return taskFile(task(), YraTaskPathUtil::GetGamePatchPkgFileName(), out);
}

// Gives the patch folder, created if missing, and the staged name inside it. If
// ChangeDirectoryName() yields dir/p.pkg, the staged name is dir/p.pkg.new.
int32_t YraActDlPkgGamePatch::stagedPath(const yrastring& titleId, const yrastring& outputPath, yrastring& dir,
                                         yrastring& staged) {
  int32_t rc = titleDir(&YraTaskPathUtil::GetPatchDirectoryName, titleId, dir);
  if (rc < 0) return rc;
  if (!YraFileUT::IsDirectoryExists(dir.c_str()) && (rc = YraFileUT::createDir(dir.c_str(), 0770, true)) < 0) {
    return rc;
  }
  if ((rc = YraTaskPathUtil::ChangeDirectoryName(outputPath, dir, staged)) < 0) return rc;
  // applyPatch() rebuilds this name with the same calls and suffix to move the package back, so
  // both places must change together.
  staged += ".new";
  return 0;
}

// The title's progressive-install task is pinned and stopped first, then the patch is checked
// against the game, and only then are bitmap and package staged. The patch is applied while that
// task stands still; after success the task is unpinned and started again.
int32_t YraActDlPkgGamePatch::preInstallForGameDownload(const yrastring& titleId, const yrastring& outputPath) {
  int32_t trovexTask = -1;
  if (manager() == nullptr || manager()->findTrovexTaskId(titleId.c_str(), trovexTask) < 0) {
    return result::kActionEnded;
  }
  TrovexTaskFetchLock pin;
  int32_t rc = pin.Lock(trovexTask);
  if (rc < 0) return rc;
  if ((rc = stopTask(*manager(), trovexTask)) < 0) return rc;
  yrastring appDir;
  if ((rc = titleDir(&YraTaskPathUtil::GetAppDirectoryName, titleId, appDir)) < 0) return rc;
  const yrastring gamePath = appDir + "/" + YraTaskPathUtil::GetAppPkgFileName();
  YraPkgInformation game;
  YraPkgInformation patch;
  YraTrovexChunkResolver table;
  YraTrovexChunkResolver second;
  {
    // The readers are confined to this block so that both are destroyed before the package is
    // renamed. The block only reads, so a patch refused here is still at its download path.
    YraFileReader patchFile(&cancelToken());
    YraFileReader gameFile(&cancelToken());
    if ((rc = patchFile.open(outputPath.c_str(), 0)) < 0) return rc;
    if ((rc = gameFile.open(gamePath.c_str(), 0)) < 0) return rc;
    if ((rc = YraQzResolver::GetPkgInfo(gameFile, patchFile, game, patch)) < 0) return rc;
    // The package number (header word 0x7C) ties a patch to its game's package.
    if (patch.value7C != game.value7C) return result::kNoAction;
    // A patch must carry two chunk tables, and the absence of either has its own result code.
    if (!patch.trovex.present) return result::kPatchNoChunkTable;
    if ((rc = table.Load(patchFile, patch.trovex.offset, patch.trovex.size)) < 0) return rc;
    if (!patch.secondTrovex.present) return result::kPatchNoSecondChunkTable;
    if ((rc = second.Load(patchFile, patch.secondTrovex.offset, patch.secondTrovex.size)) < 0) return rc;
  }
  yrastring dir;
  yrastring staged;
  if ((rc = stagedPath(titleId, outputPath, dir, staged)) < 0) return rc;
  yrastring bitmapPath;
  yrastring bitmapCopy;
  if ((rc = YraTaskPathUtil::ChangeExtensionForTrovexBitmap(outputPath, bitmapPath)) < 0) return rc;
  if ((rc = YraTaskPathUtil::ChangeDirectoryName(bitmapPath, dir, bitmapCopy)) < 0) return rc;
  bitmapCopy += ".new";
  // The bitmap is copied, while the package below is renamed. The copy goes first: if it fails,
  // the package has not moved yet, and the original bitmap remains for a new attempt.
  if ((rc = YraFileUT::copy(bitmapPath.c_str(), bitmapCopy.c_str(), true)) < 0) return rc;
  if (YraFileUT::IsFileExists(outputPath.c_str())) {
    if ((rc = YraFileUT::rename(outputPath.c_str(), staged.c_str())) < 0) return rc;
  } else if (!YraFileUT::IsFileExists(staged.c_str())) {
    return result::kPatchStagedMissing;
  }
  // The flag is raised on the progressive-install task, not on this action's own task, and it is
  // in place before the patch is applied.
  if ((rc = positive(YraParamTransaction::set(trovexTask, key::kPatchPreinstall, static_cast<int32_t>(1)))) < 0) {
    return rc;
  }
  rc = applyPatch(titleId, outputPath);
  // The flag goes back to 0 so that the task is not left marked for a patch that failed. The
  // result of that write is dropped to keep the error from applyPatch().
  if (rc < 0) {
    (void)YraParamTransaction::set(trovexTask, key::kPatchPreinstall, static_cast<int32_t>(0));
    return rc;
  }
  (void)pin.Unlock();
  (void)startTask(*manager(), trovexTask);
  // By now applyPatch() has succeeded, so a failure to unpin or restart the task is not reported.
  return 0;
}

// This path works without the progressive-install task: it stops nothing, copies no bitmap and
// compares no headers, but stages the package and applies it.
int32_t YraActDlPkgGamePatch::preInstallForGamePreInstalled(const yrastring& titleId, const yrastring& outputPath) {
  yrastring dir;
  yrastring staged;
  int32_t rc = stagedPath(titleId, outputPath, dir, staged);
  if (rc < 0) return rc;
  // If the package has already left its download path, one staged by an earlier attempt is
  // accepted. The step fails only when neither file exists.
  if (YraFileUT::IsFileExists(outputPath.c_str())) {
    if ((rc = YraFileUT::rename(outputPath.c_str(), staged.c_str())) < 0) return rc;
  } else if (!YraFileUT::IsFileExists(staged.c_str())) {
    return result::kPatchStagedMissing;
  }
  rc = applyPatch(titleId, outputPath);
  return rc > 0 ? 0 : rc;
}

int32_t YraActDlPkgGamePatch::applyPatch(const yrastring& titleId, const yrastring& outputPath) {
  // The installer gets the title id and no path, so callers must have staged the package before
  // this call.
  const int32_t rc = YraPkgInstaller::ApplyPatch(titleId);
  if (rc >= 0) return 0;
  if (YraFileUT::IsFileExists(outputPath.c_str())) return 0;
  yrastring dir;
  yrastring staged;
  if (titleDir(&YraTaskPathUtil::GetPatchDirectoryName, titleId, dir) >= 0 &&
      YraTaskPathUtil::ChangeDirectoryName(outputPath, dir, staged) >= 0) {
    staged += ".new";
    // The staged package goes back where a new attempt finds it.
    if (YraFileUT::IsFileExists(staged.c_str())) (void)YraFileUT::rename(staged.c_str(), outputPath.c_str());
  }
  // The installer's error is returned whether or not the package could be moved back.
  return rc;
}

// ---- automatic ----

int32_t YraActDlPkgAuto::validatePkgInformation(uint32_t, const YraPkgInformation& info) {
  // The package kind decides the subtype stored in the task. A patch, for example, stores
  // kSubGamePatch and returns kActionRebuild; this check never answers with a plain 0.
  uint32_t sub = 0;
  switch (info.kind) {
    case pkg_kind::kGame: sub = kSubGame; break;
    case pkg_kind::kPatch: sub = kSubGamePatch; break;
    case pkg_kind::kAddon:
    case pkg_kind::kOther: sub = kSubGameAc; break;
    // An unknown kind leaves the stored subtype unchanged.
    default: return result::kNoAction;
  }
  const int32_t rc = task().setSubType(sub);
  return rc < 0 ? rc : result::kActionRebuild;
}

// The automatic action only sorts packages by kind, so its install hooks and its output path
// refuse.
int32_t YraActDlPkgAuto::preInstall(const yrastring&, const yrastring&) { return result::kNotSupported; }

int32_t YraActDlPkgAuto::postInstall(const yrastring&, const yrastring&) { return result::kNotSupported; }

int32_t YraActDlPkgAuto::getOutputPath(yrastring&) const { return result::kNotSupported; }

}  // namespace yra
