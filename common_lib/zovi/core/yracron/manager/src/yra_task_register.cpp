// Registration of tasks: package, add-on, patch and progressive-install host downloads,
// copies from USB storage and from the disc, system updates, media content and uploads,
// and the one-slot prohibition of a content id's registration.
#include <cstdio>
#include <cstring>

#include "yra/trovex_bitmap_setup.h"
#include "yra/yra_errors.h"
#include "yra/yra_file.h"
#include "yra/yra_param_keys.h"
#include "yra/yra_pkg_info.h"
#include "yra/yra_primitives.h"
#include "yra/yra_qz.h"
#include "yra/yra_reader.h"
#include "yra/yra_task_manager.h"
#include "yra/yra_task_path.h"
#include "yra/yra_trovex_bitmap.h"
#include "yra/yra_trovex_chunk.h"
#include "yra/yra_ut.h"

namespace yra {

namespace key = param_key;
using namespace task_param;
namespace opt = register_option;

namespace {

// An installed chunk bitmap is kept only when it was made with this block size; keepsChunkBitmap
// compares against it, so a change here makes bitmaps of the former size count as unusable and be
// written anew.
constexpr uint32_t kBlockSize = 65536;

// The optional texts of a registration record may be null, and building or assigning a string from
// a null pointer is undefined, so they go through here first.
const char* orEmpty(const char* text) { return text == nullptr ? "" : text; }

// The output is written even when the clock call fails, so the return code decides whether the
// tick may be used.
int32_t currentTick(uint64_t& out) {
  TejRtcTick tick = 0;
  const int32_t r = YraRtc::getCurrentTick(&tick);
  out = tick;
  return r;
}

// The copy source: a USB storage's path by the rule the factory applies to every local
// source.
int32_t usbSource(const char* text, yrastring& out) {
  if (text == nullptr) return result::kInvalidArgument;
  yrastring path = text;
  // The refusal happens before the output is touched, so a caller's string changes only when the
  // source has been accepted.
  if (!YraTaskValueValidator::isDeviceSource(path, kYraUsbMount)) {
    std::printf("[ZOVI] copy source refused: not on a USB storage (%s)\n", kYraUsbMount);
    return result::kInvalidArgument;
  }
  out.swap(path);
  return 0;
}

// The reader stays open on success. The disc copy relies on that: it loads the chunk table through
// the same reader right after the package information.
int32_t readPackageInfo(YraFileReader& reader, const yrastring& path, YraPkgInformation& info) {
  const int32_t r = reader.open(path.c_str());
  return r != 0 ? r : YraQzResolver::GetPkgInfo(reader, info);
}

// An existing chunk bitmap of this package is kept: it records what is installed. Only a
// file that does not open as one, or that belongs to a package of another size, is
// written anew.
bool keepsChunkBitmap(const yrastring& path, uint64_t packageSize) {
  // A missing file is answered before a bitmap object is opened on it, and leads the caller to
  // create one.
  if (!YraFileUT::IsFileExists(path.c_str())) return false;
  YraTrovexBitmap bitmap;
  uint64_t size = 0;
  uint32_t block = 0;
  // The conditions run left to right and stop at the first failure, so the sizes are read only
  // from a bitmap that opened. Both must match: a bitmap for a package of 10 blocks is of no use
  // for one of 12, even with the same block size.
  const bool fits = bitmap.open(path.c_str()) == 0 && bitmap.GetPackageSize(size) == 0 && size == packageSize &&
                    bitmap.GetBlockSize(block) == 0 && block == kBlockSize;
  // The close is reached on each outcome of the check, so the file is no longer held open when the
  // caller goes on to write it anew.
  bitmap.close();
  return fits;
}

// A split-package manifest URL rewritten to its finalized copy marks the task's name.
void fakeFinalize(yrastring& url, yrastring& name) {
  // The mode is asked first, so outside it the URL is not handed to the rewrite at all. When the
  // URL is rewritten, a title such as Foo becomes [★]Foo; otherwise both texts stay as they are.
  if (YraUT::isFakeFinalized() && YraQzDebugUT::fakeFinalizedPackageManifest(url)) name = "[\u2605]" + name;
}

// Steps shared by the package and add-on downloads: user, content id, duplicates, then
// the URL, name and icon from the record or from the store.
template <class Context>
int32_t prepareContext(const TejZoviDownloadParam& p, const YraTaskDownloadExecutor& executor,
                       const YraTaskQueue& download, const YraTaskQueue& trovex, Context& c) {
  // The cheap checks of the record come first, then the two queues, and the store is asked last,
  // so a bad user id or a duplicate costs no request.
  if (!YraTaskValueValidator::isValidUserId(p.userId)) return result::kInvalidArgument;
  YraTaskContentId id;
  int32_t r = id.Assign(p.id);
  if (r != 0) return r;
  // A patch carries the content id of what it patches, so a queued patch does not count as a
  // duplicate in the download queue. In the progressive-install queue a task with this id blocks
  // the registration whatever its subtype.
  if (executor.isExist(download, [&](YraTask* t) { return t->getSubType() != kSubGamePatch && t->IsEqualContentID(id); }) ||
      executor.isExist(trovex, [&](YraTask* t) { return t->IsEqualContentID(id); })) {
    return result::kAlreadyRegistered;
  }
  c.contentId = id;
  c.userId = p.userId;
  // The record's own URL wins when it is valid, and its name and icon may then be missing. Without
  // a valid URL the record's name and icon are ignored as well, and all three come from the
  // store's answer.
  if (YraTaskValueValidator::isValidContentUrl(p.contentUrl)) {
    c.contentUrl = p.contentUrl;
    c.title = orEmpty(p.contentName);
    c.iconPath = orEmpty(p.iconPath);
    // The tick is taken before the URL is rewritten, so a failing clock ends the registration with
    // the title still unmarked.
    if ((r = currentTick(c.registrationTick)) != 0) return r;
    fakeFinalize(c.contentUrl, c.title);
    return 0;
  }
  YraNewEntitlementMeta meta;
  if ((r = YraQzResolver::getNewEntitlementMeta(p.userId, id.text().c_str(), meta)) != 0) return r;
  c.contentUrl = meta.packageUrl;
  c.title = meta.name;
  c.iconPath = meta.iconUrl;
  // The store answers no time of its own: the tick of the registration is kept, as on
  // the URL path.
  return currentTick(c.registrationTick);
}

}  // namespace

// ---- dispatch and clean-up ----

int32_t YraTaskManager::dispatchNew(YraTask* task, int32_t& taskId) {
  // The id is read before the task is handed over, because the failure branch needs it to delete
  // the folder and the success branch to answer the caller, and neither should have to ask the
  // task again.
  const int32_t id = task->getTaskId();
  const int32_t r = dispatcher_.Invoke(*task);
  if (r < 0) {
    // A refused task is undone completely here: its folder goes first, then the reference. Callers
    // must therefore not release the task or delete its folder after a failure of this method, and
    // their taskId is left unchanged.
    YraTaskFactory::DeleteTaskFolder(id);
    YraTask::Release(task);
    return r;
  }
  taskId = id;
  return 0;
}

// ---- network downloads ----

int32_t YraTaskManager::register_download_pkg(const TejZoviDownloadParam& param, int32_t& taskId) {
  // The public entry only takes the engine lock and forwards. The counterpart with the lower-case
  // register name does the work and expects g_engineLock to be held already; the other public
  // entries follow the same pattern.
  return locked([&](YraTaskManager& m) OXA_REQUIRES(g_engineLock) { return m.registerDownloadPkg(param, taskId); });
}

int32_t YraTaskManager::registerDownloadPkg(const TejZoviDownloadParam& p, int32_t& taskId) {
  // Free space is checked before the record is looked at, so on a full storage even an invalid
  // record is answered with the space error.
  int32_t r = YraFileUT::CheckUserFreeSpace();
  if (r != 0) return r;
  YraTaskContextPkg c;
  // The option bits are copied before prepareContext, which fills only the ids, the URL, the texts
  // and the tick and leaves these fields alone.
  c.hidden = opt::bit(p.option, opt::kHidden);
  c.packageFlag = opt::bit(p.option, opt::kPackageFlag);
  c.noCdnQuery = opt::bit(p.option, opt::kNoCdnQuery);
  c.subType = kSubAuto;
  if ((r = prepareContext(p, downloadExecutor_, downloadQueue_, trovexQueue_, c)) != 0) return r;
  // The scenario mark is set by the option bit alone. With the bit set and a null scenario text
  // the context carries the mark with its text untouched; without the bit a supplied text is
  // ignored.
  if (opt::bit(p.option, opt::kScenarioId) != 0) {
    c.scenario = 1;
    if (p.trovexScenarioId != nullptr) c.scenarioId = p.trovexScenarioId;
  }
  YraTask* task = nullptr;
  if ((r = factory_.CreateNewTaskDownloadPkg(c, task)) != 0) return r;
  // By now the factory has made the task, so a prohibited id has to be undone by hand: delete the
  // folder, then release. The caller gets the same code as for a duplicate and cannot tell the two
  // apart by it.
  if (isProhibitedRegisterTask(p.id)) {
    std::printf("[ZOVI] registerDownloadPkg: %s is prohibited\n", p.id);
    YraTaskFactory::DeleteTaskFolder(task->getTaskId());
    YraTask::Release(task);
    return result::kAlreadyRegistered;
  }
  return dispatchNew(task, taskId);
}

int32_t YraTaskManager::register_download_game_ac(const TejZoviDownloadParam& param, int32_t& taskId) {
  return locked([&](YraTaskManager& m) OXA_REQUIRES(g_engineLock) { return m.registerDownloadGameAc(param, taskId); });
}

int32_t YraTaskManager::registerDownloadGameAc(const TejZoviDownloadParam& p, int32_t& taskId) {
  int32_t r = YraFileUT::CheckUserFreeSpace();
  if (r != 0) return r;
  YraTaskContextGameAc c;
  c.hidden = opt::bit(p.option, opt::kHidden);
  c.packageFlag = opt::bit(p.option, opt::kPackageFlag);
  c.noCdnQuery = opt::bit(p.option, opt::kNoCdnQuery);
  // Add-ons share the duplicate rule of packages, but this path takes no scenario and does not
  // consult the prohibited content id.
  if ((r = prepareContext(p, downloadExecutor_, downloadQueue_, trovexQueue_, c)) != 0) return r;
  YraTask* task = nullptr;
  if ((r = factory_.CreateNewTaskDownloadGameAc(c, task)) != 0) return r;
  return dispatchNew(task, taskId);
}

int32_t YraTaskManager::register_download_game_patch(const TejZoviDownloadPatchParam& param, int32_t& taskId) {
  return locked([&](YraTaskManager& m)
                    OXA_REQUIRES(g_engineLock) { return m.registerDownloadGamePatch(param, taskId); });
}

int32_t YraTaskManager::registerDownloadGamePatch(const TejZoviDownloadPatchParam& p, int32_t& taskId) {
  int32_t r = YraFileUT::CheckUserFreeSpace();
  if (r != 0) return r;
  if (p.itemCount == 0) return result::kInvalidArgument;
  // File types 0 and 1 take exactly one item. Two items with file type 1 are refused as not
  // supported, while two items with file type 2 go on to the remaining checks.
  if (p.fileType <= 1 && p.itemCount > 1) return result::kNotSupported;
  YraTaskContextGamePatch c;
  if ((r = c.contentId.Assign(p.contentId)) != 0) return r;
  // Only another unfinished patch of the same content blocks this one. A finished patch task may
  // still sit in the queue, and a package download of the same id does not matter here.
  if (downloadExecutor_.isExist(downloadQueue_, [&](YraTask* t) {
        return t->getSubType() == kSubGamePatch && t->getState() != kFinished && t->IsEqualContentID(c.contentId);
      })) {
    return result::kAlreadyRegistered;
  }
  if (p.title == nullptr || *p.title == '\0' || p.items == nullptr) return result::kInvalidArgument;
  // All items are checked before the context takes any of them, so one empty source in the middle
  // refuses the whole patch and no task is created from part of the list.
  for (uint32_t i = 0; i < p.itemCount; ++i) {
    if (p.items[i].source == nullptr || *p.items[i].source == '\0') return result::kInvalidArgument;
  }
  c.admission = opt::bit(p.option, opt::kAdmission);
  c.hidden = opt::bit(p.option, opt::kHidden);
  c.title = p.title;
  c.iconPath = orEmpty(p.iconPath);
  // An invalid version leaves the task without one; the registration goes on.
  YraTaskPatchVersion version;
  if (version.AssignField(p.targetVersion) == 0) c.patchVersion = version.text();
  c.noCdnQuery = opt::bit(p.option, opt::kNoCdnQuery);
  for (uint32_t i = 0; i < p.itemCount; ++i) {
    // The rewrite works on a copy of the source text, since the caller's record is read-only. The
    // order of the URLs follows the order of the items.
    yrastring url = p.items[i].source;
    fakeFinalize(url, c.title);
    c.urls.push_back(url);
  }
  YraTask* task = nullptr;
  if ((r = factory_.CreateNewTaskDownloadGamePatch(c, task)) != 0) return r;
  return dispatchNew(task, taskId);
}

int32_t YraTaskManager::register_trovex_host(const TejZoviDownloadParam& param, int32_t& taskId) {
  return locked([&](YraTaskManager& m) OXA_REQUIRES(g_engineLock) { return m.registerTrovexHost(param, taskId); });
}

int32_t YraTaskManager::registerTrovexHost(const TejZoviDownloadParam& p, int32_t& taskId) {
  int32_t r = 0;
  // The mode is checked before anything else, because the steps below remove existing tasks;
  // outside development mode nothing may be touched.
  if (!YraUT::isDevelopmentMode()) return result::kTrovexNotAllowed;
  if (p.contentUrl == nullptr) return result::kTrovexInvalidArgument;
  YraTaskContentId id;
  if ((r = id.Assign(p.id)) != 0) return r;
  YraTaskList doomed;
  // RemoveIf gathers the matching tasks in a list and killAll then disposes of them. The match is
  // by content id alone, so patches and finished tasks go too, and they do not come back if
  // creating the new task fails.
  downloadExecutor_.RemoveIf(doomed, [&](YraTask* t) { return t->IsEqualContentID(id); });
  killAll(doomed);
  YraTask* task = nullptr;
  if ((r = factory_.CreateNewTaskTrovexWithEmufs(YraTaskContextTrovexWithEmuFs{}, task)) != 0) return r;
  return dispatchNew(task, taskId);
}

// ---- registration prohibition ----

int32_t YraTaskManager::prohibit_register_task(const char* contentId) {
  return locked([&](YraTaskManager& m) OXA_REQUIRES(g_engineLock) { return m.prohibitRegisterTask(contentId); });
}

int32_t YraTaskManager::prohibitRegisterTask(const char* contentId) {
  if (contentId == nullptr) return result::kInvalidArgument;
  prohibitLock_.Lock();
  // There is one slot, so a new id displaces the former: after prohibiting A and then B, only B is
  // held back.
  prohibitedContentId_ = contentId;
  prohibitLock_.Unlock();
  YraTask* task = nullptr;
  // The slot is filled first and the queue searched afterwards. If a game task with this id is
  // already there, the prohibition comes too late, so it is withdrawn again and the caller is told
  // of the task.
  if (!findDownloadTaskByContentId(contentId, kSubGame, task)) return 0;
  permitRegisterTask(contentId);
  return result::kAlreadyRegistered;
}

int32_t YraTaskManager::permit_register_task(const char* contentId) {
  return locked([&](YraTaskManager& m) OXA_REQUIRES(g_engineLock) { return m.permitRegisterTask(contentId); });
}

int32_t YraTaskManager::permitRegisterTask(const char* contentId) {
  prohibitLock_.Lock();
  // Comparison and clearing happen under one hold of the lock, so the slot cannot change in
  // between. The check takes the same lock again, which therefore has to allow re-entry by its
  // owner. Permitting B while A is held changes nothing and still answers 0.
  if (isProhibitedRegisterTask(contentId)) prohibitedContentId_.clear();
  prohibitLock_.Unlock();
  return 0;
}

bool YraTaskManager::isProhibitedRegisterTask(const char* contentId) {
  if (contentId == nullptr) return false;
  prohibitLock_.Lock();
  // An empty slot means that nothing is prohibited, so it must be ruled out before the comparison;
  // otherwise an empty content id would match it.
  const bool prohibited = !prohibitedContentId_.empty() && prohibitedContentId_ == contentId;
  prohibitLock_.Unlock();
  return prohibited;
}

// ---- copy from USB storage ----

int32_t YraTaskManager::register_copy_pkg_from_storage(const TejZoviDownloadParam& param, int32_t& taskId) {
  return locked([&](YraTaskManager& m)
                    OXA_REQUIRES(g_engineLock) { return m.registerCopyPkgFromStorage(param, taskId); });
}

int32_t YraTaskManager::registerCopyPkgFromStorage(const TejZoviDownloadParam& p, int32_t& taskId) {
  int32_t r = YraFileUT::CheckUserFreeSpace();
  if (r != 0) return r;
  if (!YraTaskValueValidator::isValidUserId(p.userId)) return result::kInvalidArgument;
  yrastring source;
  if ((r = usbSource(p.contentUrl, source)) != 0) return r;
  uint64_t size = 0;
  // A missing file and one whose length cannot be read are answered alike; an empty file has its
  // own code below, before the reader is opened on it.
  if (!YraFileUT::IsFileExists(source.c_str()) || YraFileUT::GetFileLength(source.c_str(), size) != 0) {
    return result::kLocalFileMissing;
  }
  if (size == 0) return result::kLocalFileEmpty;
  YraPkgInformation info;
  {
    // The reader lives only inside this block, so it is destroyed before the duplicate checks and
    // before a task is created for the same file.
    YraFileReader reader(nullptr);
    if ((r = readPackageInfo(reader, source, info)) != 0) return r;
  }
  // The size the package states must equal the file's length exactly. A package of 1000 bytes of
  // which only 900 reached the storage is refused here, before any task exists.
  if (info.packageSize != size) return result::kPkgSizeMismatch;

  const YraTaskContentId& id = info.contentId;
  // The id is a reference into info and the lambda captures that reference, so info has to outlive
  // the checks in the switch.
  const auto sameContent = [&](YraTask* t) { return t->IsEqualContentID(id); };
  YraTask* task = nullptr;
  // The kind comes from the package itself, not from the caller. Games and add-ons leave the
  // switch for the shared code below; a patch builds its own context and returns from its case.
  switch (info.kind) {
    case pkg_kind::kGame:
      if (downloadExecutor_.isExist(downloadQueue_, [&](YraTask* t) {
            return t->getSubType() != kSubGamePatch && sameContent(t);
          }) ||
          downloadExecutor_.isExist(trovexQueue_, sameContent)) {
        return result::kAlreadyRegistered;
      }
      break;
    case pkg_kind::kAddon:
    case pkg_kind::kOther:
      // Unlike a game, an add-on is not looked up in the progressive-install queue, and here a
      // patch with the same content id does count as a duplicate.
      if (downloadExecutor_.isExist(downloadQueue_, sameContent)) return result::kAlreadyRegistered;
      break;
    case pkg_kind::kPatch: {
      if (downloadExecutor_.isExist(downloadQueue_, [&](YraTask* t) {
            return t->getSubType() == kSubGamePatch && t->getState() != kFinished && sameContent(t);
          })) {
        return result::kAlreadyRegistered;
      }
      YraTaskContextGamePatch c;
      c.sourceType = kSourceStorage;
      c.hidden = opt::bit(p.option, opt::kHidden);
      c.contentId = id;
      c.title = orEmpty(p.contentName);
      c.iconPath = orEmpty(p.iconPath);
      // A patch from storage gets this fixed version text; neither the record nor the package
      // information is asked for one.
      c.patchVersion = "99.99";
      c.urls.push_back(source);
      if ((r = factory_.CreateNewTaskDownloadGamePatch(c, task)) != 0) return r;
      return dispatchNew(task, taskId);
    }
    default:
      return result::kNotSupported;
  }
  YraTaskContextPkg c;
  // The kinds add-on and other both become add-on tasks here, since the switch has let only these
  // two and games through.
  c.subType = info.kind == pkg_kind::kGame ? kSubGame : kSubGameAc;
  c.contentId = id;
  c.userId = p.userId;
  c.sourceType = kSourceStorage;
  if (p.trovexScenarioId != nullptr) c.scenarioId = p.trovexScenarioId;
  c.hidden = opt::bit(p.option, opt::kHidden);
  c.contentUrl = source;
  c.title = orEmpty(p.contentName);
  c.iconPath = orEmpty(p.iconPath);
  c.autoDelete = 1;
  if ((r = currentTick(c.registrationTick)) != 0) return r;
  if ((r = factory_.CreateNewTaskCopyPkg(c, task)) != 0) return r;
  return dispatchNew(task, taskId);
}

// ---- copy from the disc ----

int32_t YraTaskManager::register_copy_pkg_from_disc(const TejZoviDownloadParam& param, int32_t& taskId) {
  return locked([&](YraTaskManager& m) OXA_REQUIRES(g_engineLock) { return m.registerCopyPkgFromDisc(param, taskId); });
}

int32_t YraTaskManager::registerCopyPkgFromDisc(const TejZoviDownloadParam& p, int32_t& taskId) {
  int32_t r = 0;
  YraTaskContextTrovexBdCopy c;
  yrastring title;
  if ((r = c.contentId.Assign(p.id)) != 0 || (r = c.contentId.GetTitleId(title)) != 0) return r;
  int32_t existing = -1;
  // The search is by title id, so a progressive-install task for other content of the same title
  // blocks this one as well. The caller receives the id of that task along with the error.
  if (findTrovexTaskId(title.c_str(), existing) == 0) {
    taskId = existing;
    return result::kAlreadyRegistered;
  }
  yrastring discDir;
  if ((r = YraTaskPathUtil::GetAppDirectoryNameOnDisc(title, discDir)) != 0 ||
      (r = YraTaskPathUtil::CombinePath(discDir, YraTaskPathUtil::GetAppPkgFileName(), c.discPackagePath)) != 0) {
    return r;
  }
  YraPkgInformation info;
  {
    YraFileReader reader(nullptr);
    // The package information says where the chunk table lies, so it must be read before the table
    // can be loaded from the same open reader.
    if ((r = readPackageInfo(reader, c.discPackagePath, info)) != 0) return r;
    if (!info.trovex.present) return result::kNoChunkTable;
    YraTrovexChunkResolver table;
    if ((r = table.Load(reader, info.trovex.offset, info.trovex.size)) != 0) return r;
    if (table.getChunkCount() == 0) return result::kNoChunkCount;
    // Each chunk of the table gets one locus entry, so the list's length must equal the chunk
    // count: a table of 40 chunks gives 40 entries with the value 2.
    c.loci.assign(table.getChunkCount(), 2);
    uint16_t scenario = 0;
    if ((r = table.getDefaultScenarioId(scenario)) != 0 || (r = table.getScenario(c.todo, scenario)) != 0) return r;
  }
  // The disc directory was found by title id only. The package in it must also carry the requested
  // content id, or the task would install something else under it.
  if (!info.contentId.IsEqual(c.contentId)) return result::kContentIdMismatch;
  uint64_t free = 0;
  if ((r = YraFileUT::getAvailableFreeSpace(free)) != 0) return r;
  // Room for the whole package is demanded, and exactly its size is enough. An already present
  // destination file is not deducted.
  if (free < info.packageSize) return result::kNoFreeSpace;

  // From here on whatever this registration makes goes again when it fails.
  TrovexLeftovers made;
  yrastring appDir, trovexDir;
  if ((r = YraTaskPathUtil::GetAppDirectoryName(title, appDir)) != 0 || (r = made.makeDir(appDir)) != 0) return r;
  if ((r = YraTaskPathUtil::CombinePath(appDir, YraTaskPathUtil::GetAppPkgFileName(), c.destinationPackagePath)) != 0) {
    return r;
  }
  // This must come before the truncate, which leaves the file in place. A package that was there
  // earlier is not recorded, so a failure further down does not delete it.
  if (!YraFileUT::IsFileExists(c.destinationPackagePath.c_str())) made.file(c.destinationPackagePath);
  // The destination gets its full length at once, so chunks can later be written at their own
  // offsets in any order.
  if ((r = YraFileUT::truncate(c.destinationPackagePath.c_str(), info.packageSize)) != 0) return r;

  if ((r = YraTaskPathUtil::ChangeExtensionForTrovexBitmap(c.destinationPackagePath, c.chunkBitmapPath)) != 0) {
    return r;
  }
  if (!keepsChunkBitmap(c.chunkBitmapPath, info.packageSize)) {
    YraTrovexBitmap::CreateParam bp;
    fillTrovexBitmapParam(bp, c.chunkBitmapPath, title, info);
    // Both files are recorded before Create runs, so a creation that stops halfway leaves nothing
    // behind. A kept bitmap is not recorded and survives a failure.
    made.file(c.chunkBitmapPath);
    made.file(c.chunkBitmapPath + ".backup");
    if ((r = YraTrovexBitmap::Create(bp)) != 0) return r;
  }
  c.packageSize = info.packageSize;

  if ((r = YraTaskPathUtil::GetTrovexDirectoryName(title, trovexDir)) != 0 || (r = made.makeDir(trovexDir)) != 0) {
    return r;
  }
  if ((r = YraTaskPathUtil::CombinePath(trovexDir, YraTaskPathUtil::GetTrovexBdCopyBitmapFileName(),
                                        c.discCopyBitmapPath)) != 0) {
    return r;
  }
  if (!keepsDiscCopyBitmap(c.discCopyBitmapPath, info)) {
    YraTrovexBdCopyBitmap::CreateParam bp;
    fillDiscCopyBitmapParam(bp, c.discCopyBitmapPath, title, info);
    made.file(c.discCopyBitmapPath);
    if ((r = YraTrovexBdCopyBitmap::Create(bp)) != 0) return r;
  }

  YraTask* task = nullptr;
  // A failed dispatch has already released the task and deleted its folder; the leftovers object
  // then takes care of the package, bitmaps and directories.
  if ((r = factory_.CreateNewTaskTrovexBdCopy(c, task)) != 0 || (r = dispatchNew(task, taskId)) != 0) return r;
  // This may only run once the task is queued. Any return before it lets the destructor of made
  // remove what was recorded.
  made.keep();
  return 0;
}

// ---- system update ----

int32_t YraTaskManager::register_xub(const TejZoviDownloadXubParam& param, int32_t& taskId) {
  return locked([&](YraTaskManager& m) OXA_REQUIRES(g_engineLock) { return m.registerXub(param, taskId); });
}

int32_t YraTaskManager::registerXub(const TejZoviDownloadXubParam& p, int32_t& taskId) {
  int32_t r = 0;
  if (p.sourceType > kSourceStorage) return result::kInvalidArgument;
  // One unfinished system update from the network, and one from a disc or USB storage.
  const bool network = p.sourceType == kSourceNetwork;
  // Disc and USB storage count as one group: an unfinished update from disc blocks one from USB
  // storage but not one from the network.
  if (downloadExecutor_.isExist(downloadQueue_, [network](YraTask* t) {
        return t->getSubType() == kSubXub && t->getState() != kFinished &&
               (t->getExtParam() == kSourceNetwork) == network;
      })) {
    return result::kAlreadyRegistered;
  }
  YraTask* task = nullptr;
  if ((r = factory_.CreateNewTaskDownloadXub(p, task)) != 0) return r;
  // The counter keeps its step even when what follows fails.
  const unsigned long long priority = ++highestPriority_;
  // The task takes the new priority only after the store has accepted it, so the two agree. A
  // failed write does not end the registration; the task then keeps the priority it was created
  // with.
  if (YraParamTransaction::set(task->getTaskId(), key::kPriority, priority) == 0) task->setPriority(priority);
  if ((r = dispatchNew(task, taskId)) != 0) return r;
  // This follows the dispatch so that a worker is given up only for an update that is really
  // queued. Its result does not affect the answer.
  downloadExecutor_.StopLowestTask();
  return 0;
}

// ---- media content, upload and recovery ----

int32_t YraTaskManager::register_media_content(const TejZoviDownloadMediaContentParam&, int32_t&) {
  return locked([&](YraTaskManager&) { return result::kNotSupported; });
}

int32_t YraTaskManager::registerMediaContent(const TejZoviDownloadMediaContentParam&, int32_t&) {
  return result::kNotSupported;
}

int32_t YraTaskManager::register_upload(const TejZoviUploadParam& param, int32_t& taskId) {
  return locked([&](YraTaskManager& m) OXA_REQUIRES(g_engineLock) { return m.registerUpload(param, taskId); });
}

int32_t YraTaskManager::registerUpload(const TejZoviUploadParam& p, int32_t& taskId) {
  int32_t r = 0;
  YraTask* task = nullptr;
  if ((r = factory_.CreateNewTaskUpload(p, task)) != 0) return r;
  const int32_t id = task->getTaskId();
  if ((r = dispatchNew(task, taskId)) != 0) return r;
  // Queued now: from here on the task is brought back after a restart. A task that keeps
  // its auto-delete mark would vanish at the next start, so it is taken out again.
  if ((r = task->SetAutoDelete(false)) < 0) {
    std::printf("[ZOVI] registerUpload: auto-delete not cleared (0x%08x)\n", static_cast<unsigned>(r));
    // The caller's taskId has already been written by the dispatch, so after this failure it names
    // a task that has been taken out; the return code has to be checked first.
    unregisterUploadTask(id);
    return r;
  }
  return 0;
}

int32_t YraTaskManager::remove_applied_patch(const char* titleId) {
  return locked([&](YraTaskManager& m) OXA_REQUIRES(g_engineLock) { return m.removeAppliedPatch(titleId); });
}

// Recovery of a title's applied patch has no work left in this engine: the request is
// accepted and changes nothing.
int32_t YraTaskManager::removeAppliedPatch(const char*) { return 0; }

}  // namespace yra
