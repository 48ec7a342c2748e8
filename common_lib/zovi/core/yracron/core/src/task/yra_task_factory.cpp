/*
 * Turns requests for downloads, uploads and progressive installs into numbered task folders with
 * stored parameters, and turns such folders back into YraTask objects. A create operation goes
 * through generateTaskInfo, which takes a number and folder from assignNewTaskId, lets the
 * writeKeys overload for that request fill a parameter transaction, and commits it. RestoreTask
 * then builds the object by reading those keys back, so a fresh task and one found on disk come up
 * the same way. The counter next_ is shared and guarded by mutex_. Deletion has two steps: a flag
 * file marks the folder, which RestoreTask then refuses, and RemoveDeletedTaskFolders removes it
 * later.
 */
#include "yra/yra_task_factory.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "kiv/dir.h"
#include "kiv/result.h"
#include "yra/yra_errors.h"
#include "yra/yra_file.h"
#include "yra/yra_param_keys.h"
#include "yra/yra_primitives.h"
#include "yra/yra_ut.h"

namespace yra {

namespace key = param_key;
using namespace task_param;
namespace opt = register_option;

namespace {
constexpr int32_t kNoSourceTask = result::kNoSourceTask;
constexpr int32_t kEmuFsUnsupported = result::kEmuFsNotSupported;
constexpr int32_t kSourceMissing = result::kKivNoSource;
constexpr uint64_t kMaxXubItem = 2147483648ull;

// Process-wide hook, shared by all factories and null until setPackageQuery is called. It is
// atomic because it is read without holding mutex_.
std::atomic<YraTaskFactory::PackageQuery> g_packageQuery{nullptr};

// A string shorter than the prefix does not match, so "/user" fails the test for "/user/".
bool startsWith(const yrastring& s, const char* prefix) { return s.compare(0, std::strlen(prefix), prefix) == 0; }
bool empty(const char* s) { return s == nullptr || *s == '\0'; }

// Files under the save-data root are the user's own: they are copied, never moved.
bool movable(const yrastring& path) { return startsWith(path, "/user/") && !startsWith(path, "/user/savedata/"); }

// The value is also written when the clock call fails, so callers must go by the return code.
int32_t nowTick(unsigned long long& out) {
  TejRtcTick tick = 0;
  const int32_t r = YraRtc::getCurrentTick(&tick);
  out = tick;
  return r;
}

// Applies writes in order until one fails.
struct Writer {
  // The transaction is borrowed, and Writer does not commit it; generateTaskInfo does that once
  // writeKeys has returned 0.
  YraParamTransaction& t;
  int32_t r = 0;
  template <class T>
  Writer& operator()(YraParamKey k, const T& v) {
    // The first error sticks in r and turns later calls in the chain into no-ops, so a method can
    // write many keys and check r once. The value reaches set with the argument's own type: 0 goes
    // in as int, 0ull as unsigned long long. That is why the callers' casts and literal suffixes
    // matter.
    if (r == 0) r = t.set(k, v);
    return *this;
  }
  Writer& str(YraParamKey k, const yrastring& v) {
    if (r == 0) r = t.set(k, v);
    return *this;
  }
};

// The registration tick and the title id inside the content id.
int32_t tickAndTitle(const YraTaskContentId& id, unsigned long long& now, yrastring& title) {
  // The title id is not looked up if the clock fails, and the first failing step gives the result.
  const int32_t r = nowTick(now);
  return r != 0 ? r : id.GetTitleId(title);
}

// Keys 101, 102, 104, 108, 109 (and 114) of the initial state.
void zeroState(Writer& w, bool with114) {
  w(key::kReserved102, 0)(key::kResult, 0)(key::kPriority, 0ull)(key::kRunState, kRunNone);
  if (with114) w(key::kParamBits23, 0);
}
// The first keys of both progressive-install registrations.
void trovexHead(Writer& w, unsigned long long now, const YraTaskContentId& id, const yrastring& title, int32_t kind) {
  w(key::kTaskType, kTrovex)(key::kSubType, kSubGame)(key::kState, kWaiting)(key::kHidden, 1);
  zeroState(w, false);
  w(key::kNotificationTick, now)(key::kTrovexTask, 1).str(key::kContentId, id.text());
  w.str(key::kTitleId, title)(key::kTrovexKind, kind);
}
}  // namespace

// ---- factory ----

void YraTaskFactory::setPackageQuery(PackageQuery query) { g_packageQuery.store(query); }

YraTaskFactory::YraTaskFactory(YraTaskEventBroadcaster& broadcaster)
    : broadcaster_(broadcaster), mutex_("TejZoviYraTaskFactory", 0) {}

// Starts numbering again at 1. Tasks still on disk keep their numbers, because assignNewTaskId
// passes over a number whose folder exists.
void YraTaskFactory::ReassignTaskID() {
  mutex_.Lock();
  next_ = 1;
  mutex_.Unlock();
}

// Gives a snapshot. Another thread can take this number as soon as the lock is released, so it
// must not be used to reserve an id.
int32_t YraTaskFactory::nextTaskId() const {
  mutex_.Lock();
  const int32_t n = next_;
  mutex_.Unlock();
  return n;
}

// Finds a free number by trying folders upwards from next_. With next_ at 5 and folders for 5 and
// 6 present, it skips both, creates the folder for 7, returns 7 and leaves next_ at 8. The lock is
// held across check and creation so that two threads cannot settle on the same number. The search
// gives up after kMaxAttempts numbers.
int32_t YraTaskFactory::assignNewTaskId(int32_t& out) {
  mutex_.Lock();
  for (uint32_t attempt = 0; attempt < kMaxAttempts; ++attempt) {
    YraTaskPath path;
    const int32_t r = path.initialize(next_, YraFolderType::kTask);
    if (r != 0) {
      mutex_.Unlock();
      return r;
    }
    // The counter moves on before the folder is tested, so a number that is taken or whose folder
    // cannot be created is not tried again by the next call.
    const int32_t id = next_++;
    if (YraFileUT::IsDirectoryExists(path.c_str())) continue;
    if (YraFileUT::CreateDirectory(path.c_str()) == 0) {
      out = id;
      mutex_.Unlock();
      return 0;
    }
  }
  mutex_.Unlock();
  yraErrorLine(0x1017, 1670, "\n");
  return result::kInternal;
}

// Marks the folder instead of removing it; RemoveDeletedTaskFolders does the removal. A missing
// folder or an existing flag is not an error, so the call can be repeated.
int32_t YraTaskFactory::DeleteTaskFolder(int32_t taskId) {
  yrastring dir, flag;
  YraTaskPathUtil::GetTaskWorkDirectoryName(taskId, dir);
  const int32_t r = YraTaskWorkDirectory::getDeleteFlagFilePath(taskId, flag);
  if (r != 0) return r;
  if (YraFileUT::IsDirectoryExists(dir.c_str()) && !YraFileUT::IsFileExists(flag.c_str())) {
    YraFileUT::CreateFile(flag.c_str());
  }
  return 0;
}

// Returns the number of folders removed, or the first removal error, in which case the remaining
// marked folders stay for a later call. A root that cannot be opened counts as nothing to remove.
int32_t YraTaskFactory::RemoveDeletedTaskFolders() {
  kiv::Dir dir;
  if (dir.Open(kYraTaskFolderRoot) != 0) return 0;
  // Marked folders are collected first and removed after the directory is closed, so the listing
  // does not change while it is being read.
  yravector<yrastring> doomed;
  kiv::DirEnt ent;
  while (dir.Read(&ent) == 0) {
    if (ent.name == "." || ent.name == "..") continue;
    const yrastring folder = yrastring(kYraTaskFolderRoot) + "/" + ent.name.c_str();
    if (YraFileUT::IsFileExists((folder + "/" + kYraDeleteFlagName).c_str())) doomed.push_back(folder);
  }
  dir.Close();
  int32_t removed = 0;
  for (const yrastring& folder : doomed) {
    const int32_t r = YraFileUT::removeDir(folder.c_str());
    if (r != 0) return r;
    ++removed;
  }
  return removed;
}

// Builds the task object for an existing folder. The checks run from cheap to costly: delete flag,
// stored parameters, ignored mark, task type, and last the task's own Restore. The output pointer
// is set on success alone; on an error the caller's value stays as it was.
int32_t YraTaskFactory::RestoreTask(int32_t taskId, YraTask*& out, bool raiseCounter) {
  yrastring flag;
  if (YraTaskWorkDirectory::getDeleteFlagFilePath(taskId, flag) == 0 && YraFileUT::IsFileExists(flag.c_str())) {
    yraErrorLine(0x1017, 43, "%x\n", static_cast<unsigned>(taskId));
    return result::kInternal;
  }
  YraParamExtraction e(taskId);
  int32_t r = e.open();
  if (r != 0) return r;
  int32_t ignored = 0;
  // A missing ignored key is normal and means the task may be restored; just a stored value of 1
  // rejects it.
  if (e.get(key::kIgnored, ignored) == 0 && ignored == 1) {
    yraErrorLine(0x1017, 55, "%x\n", static_cast<unsigned>(taskId));
    return result::kInternal;
  }
  int32_t type = 0;
  if ((r = e.get(key::kTaskType, type)) != 0) return r;
  YraTask* task = nullptr;
  switch (type) {
    case kDownload: task = new YraTaskDownload(taskId, broadcaster_); break;
    case kUpload: task = new YraTaskUpload(taskId, broadcaster_); break;
    case kTrovex: task = new YraTaskTrovex(taskId, broadcaster_); break;
    default: yraErrorLine(0x1005, 134, "INTERNAL %x\n", 100); return result::kInternal;
  }
  if (task == nullptr) return result::kNoMemory;
  if (raiseCounter) {
    // Keeps new numbers above restored ones, comparing the low 24 bits of the id. For id
    // 0x01000005 the low part is 5, so a next_ of 3 becomes 6, while a next_ of 9 stays.
    const int32_t low = taskId & 0xFFFFFF;
    mutex_.Lock();
    if (next_ <= low) next_ = low + 1;
    mutex_.Unlock();
  }
  r = task->Restore(e);
  // Negative results alone count as failure here; a positive one still hands out the task, and the
  // method returns 0. On failure the object is released here, since the caller does not receive
  // it.
  if (r < 0) {
    YraTask::Release(task);
    return r;
  }
  out = task;
  return 0;
}

// The common path of the create operations: reserve an id, write the keys, commit. The type of
// Input selects the writeKeys overload. The inner block ends the transaction's lifetime before the
// failure path touches the folder. If opening, writing or committing fails, the folder is marked
// for deletion and the error of the failed step is returned.
template <class Input>
int32_t YraTaskFactory::generateTaskInfo(const Input& input, int32_t& id) {
  int32_t r = assignNewTaskId(id);
  if (r != 0) return r;
  {
    YraParamTransaction t(id);
    r = t.open();
    if (r == 0) r = writeKeys(id, input, t);
    if (r == 0) r = t.commit();
  }
  if (r == 0) return 0;
  yrastring flag;
  if (YraTaskWorkDirectory::getDeleteFlagFilePath(id, flag) == 0) YraFileUT::CreateFile(flag.c_str());
  DeleteTaskFolder(id);
  return r;
}

int32_t YraTaskFactory::writeKeys(int32_t id, const YraTaskContextPkg& c, YraParamTransaction& t) {
  unsigned long long now = 0;
  yrastring title;
  int32_t r = tickAndTitle(c.contentId, now, title);
  if (r != 0) return r;
  Writer w{t};
  w(key::kTaskType, kDownload)(key::kState, kWaiting)(key::kReserved102, 0);
  w(key::kSubType, static_cast<int32_t>(c.subType));
  w(key::kResult, 0)(key::kPriority, 0ull)(key::kRunState, kRunNone)(key::kParamBits23, 0);
  w(key::kUserId, c.userId).str(key::kContentId, c.contentId.text()).str(key::kTitleId, title);
  w.str(key::kIconPath, c.iconPath).str(key::kContentTitle, c.title)(key::kSourceType, static_cast<int32_t>(c.sourceType));
  // The scenario id is stored when there is one; otherwise the key is left out rather than stored
  // empty.
  if (!c.scenarioId.empty()) w.str(key::kScenarioId, c.scenarioId);
  w(key::kLanguageMask, static_cast<unsigned long long>(YraUT::getSystemLanguageBit()));
  w(key::kPackageCount, 1u).str(key::package(0, key::kPackageSource), c.contentUrl);
  w(key::kRegistrationTick, static_cast<unsigned long long>(c.registrationTick))(key::kHidden, static_cast<int32_t>(c.hidden));
  // The stored flag is the inverse of the request field: scenario 1 is stored as 0, and scenario 0
  // as 1.
  w(key::kScenarioFlag, 1 - static_cast<int32_t>(c.scenario))(key::kNotificationTick, now);
  w(key::kPackageFlag, static_cast<int32_t>(c.packageFlag));
  if (c.autoDelete != 0) w(key::kAutoDelete, true);
  // The delivery query is optional. If no hook is set or the hook fails, the key is left out and
  // registration goes on. The hook is loaded once into q so that the null test and the call use
  // the same pointer even if setPackageQuery runs in between.
  if (w.r == 0 && c.noCdnQuery == 0) {
    yrastring query;
    const PackageQuery q = g_packageQuery.load();
    if (q != nullptr && q(c.userId, query) == 0) w.str(key::kDeliveryQuery, query);
  }
  (void)id;
  return w.r;
}

int32_t YraTaskFactory::writeKeys(int32_t id, const YraTaskContextGameAc& c, YraParamTransaction& t) {
  // Reuses the package overload by copying the shared fields, so a key added there also reaches
  // this kind of task. The sub type is fixed here and does not come from the request.
  YraTaskContextPkg pkg;
  pkg.contentId = c.contentId;
  pkg.userId = c.userId;
  pkg.contentUrl = c.contentUrl;
  pkg.title = c.title;
  pkg.iconPath = c.iconPath;
  pkg.sourceType = c.sourceType;
  pkg.registrationTick = c.registrationTick;
  pkg.hidden = c.hidden;
  pkg.scenario = c.scenario;
  pkg.packageFlag = c.packageFlag;
  pkg.noCdnQuery = c.noCdnQuery;
  pkg.subType = kSubGameAc;
  return writeKeys(id, pkg, t);  // no scenario id and no auto-delete flag: 402 and 130 stay out
}

int32_t YraTaskFactory::writeKeys(int32_t, const YraTaskContextGamePatch& c, YraParamTransaction& t) {
  unsigned long long now = 0;
  yrastring title;
  int32_t r = tickAndTitle(c.contentId, now, title);
  if (r != 0) return r;
  Writer w{t};
  w(key::kTaskType, kDownload)(key::kState, kWaiting)(key::kReserved102, 0)(key::kSubType, kSubGamePatch);
  w(key::kResult, 0)(key::kPriority, 0ull)(key::kRunState, kRunNone)(key::kParamBits23, 0);
  w.str(key::kContentId, c.contentId.text()).str(key::kTitleId, title).str(key::kIconPath, c.iconPath);
  w.str(key::kContentTitle, c.title)(key::kSourceType, static_cast<int32_t>(c.sourceType));
  w(key::kLanguageMask, static_cast<unsigned long long>(YraUT::getSystemLanguageBit()));
  uint32_t i = 0;
  // After the loop i equals the number of URLs and is stored as the package count. Three URLs fill
  // package slots 0 to 2 and give a count of 3.
  for (const yrastring& url : c.urls) w.str(key::package(i++, key::kPackageSource), url);
  w(key::kPackageCount, i).str(key::kPatchVersion, c.patchVersion)(key::kQueueAdmission, static_cast<int32_t>(c.admission));
  w(key::kHidden, static_cast<int32_t>(c.hidden))(key::kScenarioFlag, 1 - static_cast<int32_t>(c.scenario));
  w(key::kNotificationTick, now)(key::kPackageFlag, static_cast<int32_t>(c.packageFlag));
  if (w.r == 0 && c.noCdnQuery == 0) {
    yrastring query;
    // As with packages, a failed query drops the key and not the registration.
    if (YraAct::callPatchQuery(query) == 0) w.str(key::kDeliveryQuery, query);
  }
  return w.r;
}

int32_t YraTaskFactory::writeKeys(int32_t, const TejZoviDownloadXubParam& p, YraParamTransaction& t) {
  if (p.subType != kSubXub || p.sourceType > kSourceStorage || p.totalSize == 0 || p.itemCount == 0 ||
      p.items == nullptr) {
    return result::kInvalidArgument;
  }
  unsigned long long now = 0;
  int32_t r = nowTick(now);
  if (r != 0) return r;
  // Tasks whose source is not the network are stored as hidden even if the option bit is clear.
  const int32_t hidden = opt::bit(p.option, opt::kHidden) != 0 || p.sourceType != kSourceNetwork ? 1 : 0;
  Writer w{t};
  w(key::kTaskType, kDownload)(key::kSubType, kSubXub)(key::kState, kWaiting)(key::kHidden, hidden);
  zeroState(w, true);
  w(key::kNotificationTick, now);
  // Every item is checked before any item key is written.
  yravector<yrastring> sources, saves;
  for (uint32_t i = 0; i < p.itemCount; ++i) {
    const TejZoviDownloadXubItem& item = p.items[i];
    // An item may be from 1 to 2147483648 bytes long, both ends included, and needs a source and a
    // save path.
    if (item.size == 0 || item.size > kMaxXubItem || empty(item.source) || empty(item.savePath)) {
      return result::kInvalidArgument;
    }
    yrastring source = item.source;
    if (p.sourceType == kSourceNetwork) {
      if (!startsWith(source, "http://") && !startsWith(source, "https://")) return result::kInvalidArgument;
    } else {
      // A source on a device must lie under the mount that belongs to the source type: the disc
      // mount for a disc, the USB mount otherwise.
      if (!YraTaskValueValidator::isDeviceSource(source, p.sourceType == kSourceDisc ? kYraDiscMount : kYraUsbMount)) {
        return result::kInvalidArgument;
      }
    }
    yrastring save = item.savePath;
    // The path is normalised in place before the prefix test, so the path that was tested is also
    // the one stored and used for the temporary file.
    if (YraUT::normalize(save) != 0 || !startsWith(save, "/update/")) return result::kInvalidArgument;
    sources.push_back(source);
    saves.push_back(save);
  }
  if (!empty(p.title)) w.str(key::kContentTitle, p.title);
  // Unlike the title above, an icon path that is present but empty is still stored.
  if (p.iconPath != nullptr) w.str(key::kIconPath, p.iconPath);
  w(key::kQueueAdmission, opt::bit(p.option, opt::kAdmission))(key::kPackageCount, p.itemCount)(key::kPackageIndex, 0);
  w(key::kSourceType, static_cast<int32_t>(p.sourceType));
  for (uint32_t i = 0; i < p.itemCount && w.r == 0; ++i) {
    const TejZoviDownloadXubItem& item = p.items[i];
    w(key::package(i, key::kPackageSize), static_cast<unsigned long long>(item.size));
    w(key::package(i, key::kPackageTransferred), 0ull).str(key::package(i, key::kPackageSource), sources[i]);
    w.str(key::package(i, key::kPackageDestination), saves[i]);
    w(key::package(i, key::kPackageVersion), item.version)(key::package(i, key::kPackageSdkVersion), item.sdkVersion);
    // Stops before the file is sized if one of this item's keys could not be written.
    if (w.r != 0) break;
    // The download file is sized up front; a failure here fails the registration.
    const yrastring temp = YraTaskPathUtil::GetUpdateTemporaryPath(saves[i], static_cast<int32_t>(p.sourceType));
    // The result goes into the writer, so a failed truncate ends the loop and blocks the
    // total-size keys below, just as a failed key would.
    w.r = YraFileUT::truncate(temp.c_str(), item.size);
  }
  // The total is the caller's figure, checked above to be non-zero; it is not added up from the
  // items.
  w(key::kTotalSize, static_cast<unsigned long long>(p.totalSize))(key::kTransferred, 0ull);
  return w.r;
}

int32_t YraTaskFactory::writeKeys(int32_t, const TejZoviDownloadMediaContentParam& p, YraParamTransaction& t) {
  if (empty(p.contentUrl) || empty(p.required)) return result::kInvalidArgument;
  unsigned long long now = 0;
  const int32_t r = nowTick(now);
  if (r != 0) return r;
  Writer w{t};
  w(key::kTaskType, kDownload)(key::kSubType, kSubMediaContent)(key::kState, kWaiting)(key::kHidden, 0);
  zeroState(w, true);
  w(key::kNotificationTick, now)(key::kPackageCount, 1u)(key::kPackageIndex, 0);
  w(key::package(0, key::kPackageSize), 0ll)(key::package(0, key::kPackageSource), p.contentUrl);
  // The three text keys are optional and are left out when the caller gives null or an empty
  // string.
  if (!empty(p.text200)) w(key::kMedia200, p.text200);
  if (!empty(p.text201)) w(key::kMedia201, p.text201);
  if (!empty(p.text209)) w(key::kMedia209, p.text209);
  return w.r;
}

// Has two forms. Without a source task (-1) it stores the head keys and the system language mask
// and stops. With one, it copies what the install needs from that task's stored parameters and
// points the package destinations at the application directory.
int32_t YraTaskFactory::writeKeys(int32_t, const YraTaskContextTrovex& c, YraParamTransaction& t) {
  unsigned long long now = 0;
  yrastring title;
  int32_t r = tickAndTitle(c.contentId, now, title);
  if (r != 0) return r;
  Writer w{t};
  trovexHead(w, now, c.contentId, title, c.installKind);
  if (c.installKind == trovex_kind::kEmulated) w(key::kAutoDelete, true);
  if (c.sourceTaskId == -1) {
    w(key::kLanguageMask, static_cast<unsigned long long>(YraUT::getSystemLanguageBit()));
    return w.r;
  }
  // An earlier write error ends the method here, before the source task's parameters are opened.
  if (w.r != 0) return w.r;
  YraParamExtraction src(c.sourceTaskId);
  if ((r = src.open()) != 0) return r;
  int32_t user = 0;
  if ((r = src.get(key::kUserId, user)) != 0) return r;
  w(key::kUserId, user);
  yrastring scenario;
  r = src.get(key::kScenarioId, scenario);
  // A source task without a scenario id is accepted, and an empty string is stored for it; other
  // read errors fail the registration.
  if (r != 0 && r != result::kParamKeyAbsent) return r;
  w.str(key::kScenarioId, scenario);
  unsigned long long mask = 0;
  if ((r = src.get(key::kLanguageMask, mask)) != 0) return r;
  w(key::kLanguageMask, mask);
  YraBuffer loci;
  if ((r = src.get(key::kChunkLoci1, loci)) != 0) return r;
  // The same buffer is stored under both keys, so the chunk status starts out equal to the chunk
  // loci.
  w(key::kChunkLoci1, loci)(key::kChunkStatus, loci);
  int32_t sourceType = 0;
  if ((r = src.get(key::kSourceType, sourceType)) != 0) return r;
  w(key::kSourceType, sourceType);
  yrastring titleId;
  if ((r = src.get(key::kTitleId, titleId)) != 0) return r;
  // trovexHead set this key from the content id; here it is set again from the source task, whose
  // title id also names the application directory used below.
  w.str(key::kTitleId, titleId);
  yrastring query;
  // The query is optional, so a failed read simply leaves the key out.
  if (src.get(key::kDeliveryQuery, query) == 0) w.str(key::kDeliveryQuery, query);
  uint32_t n = 0;
  if ((r = src.get(key::kPackageCount, n)) != 0) return r;
  yrastring appDir;
  if ((r = YraTaskPathUtil::GetAppDirectoryName(titleId.c_str(), appDir)) != 0) return r;
  for (uint32_t i = 0; i < n && w.r == 0; ++i) {
    yrastring manifest, destination, source, moved;
    if ((r = src.get(key::package(i, key::kPackageManifest), manifest)) != 0) return r;
    w.str(key::package(i, key::kPackageManifest), manifest);
    if ((r = src.get(key::package(i, key::kPackageDestination), destination)) != 0) return r;
    // Manifest and source are carried over unchanged, while the destination has its directory name
    // changed to the application directory.
    if ((r = YraTaskPathUtil::ChangeDirectoryName(destination.c_str(), appDir.c_str(), moved)) != 0) return r;
    w.str(key::package(i, key::kPackageDestination), moved);
    if ((r = src.get(key::package(i, key::kPackageSource), source)) != 0) return r;
    w.str(key::package(i, key::kPackageSource), source);
  }
  w(key::kPackageCount, n);
  return w.r;
}

int32_t YraTaskFactory::writeKeys(int32_t, const YraTaskContextTrovexBdCopy& c, YraParamTransaction& t) {
  unsigned long long now = 0;
  yrastring title;
  int32_t r = tickAndTitle(c.contentId, now, title);
  if (r != 0) return r;
  Writer w{t};
  trovexHead(w, now, c.contentId, title, trovex_kind::kBdCopy);
  w(key::kChunkLoci1, c.loci)(key::kChunkStatus, c.loci);
  // Sets every bit of the language mask, where the other registrations take the system's bits or
  // the source task's mask.
  w(key::kLanguageMask, ~0ull)(key::kToDoList, c.todo)(key::kPackageCount, 1u)(key::kPackageIndex, 0);
  w(key::package(0, key::kPackageSize), static_cast<unsigned long long>(c.packageSize));
  w.str(key::package(0, key::kPackageSource), c.discPackagePath);
  w.str(key::package(0, key::kPackageDestination), c.destinationPackagePath);
  w.str(key::package(0, key::kPackageBitmapPath), c.discCopyBitmapPath);
  w.str(key::package(0, key::kPackageDiscPath), c.furtherPath);
  return w.r;
}

// Maps a caller's path to the real one and limits each upload sub type to its own root. The prefix
// is tested on the normalised path, and that same path is returned. For media,
// "/av_contents/a.jpg" becomes "/user/av_contents/a.jpg", while a path already under
// "/user/av_contents/" is kept.
int32_t YraTaskFactory::toActualPath(TejZoviTaskSubType subType, const char* path, yrastring& out) {
  if (path == nullptr) return result::kInvalidArgument;
  yrastring p = path;
  if (YraUT::normalize(p) != 0) return result::kInvalidArgument;
  switch (subType) {
    case kSubMediaAlbum:
    case kSubMediaPlain:
      if (startsWith(p, "/user/av_contents/")) {
        out = p;
      } else if (startsWith(p, "/av_contents/")) {
        out = YraUT::formatString("%s%s", "/user", p.c_str());
      } else {
        return result::kInvalidArgument;
      }
      return 0;
    case kSubSavedata:
      if (!startsWith(p, "/user/savedata/")) return result::kInvalidArgument;
      out = p;
      return 0;
    case kSubCrashReport:
      if (!startsWith(p, "/user/data/tej_coredumps/")) return result::kInvalidArgument;
      out = p;
      return 0;
    default:
      // Other sub types succeed with the output untouched, so a caller has to allow for an empty
      // result.
      return 0;
  }
}

int32_t YraTaskFactory::CopyToWorkingFolder(const char* source, const char* destination) {
  if (source == nullptr || destination == nullptr) {
    yraErrorLine(0x1017, 1728, "\n");
    return result::kInternal;
  }
  // A missing source has its own code, so callers can tell it from a failed copy.
  if (!YraFileUT::IsFileExists(source) && !YraFileUT::IsDirectoryExists(source)) return kSourceMissing;
  if (YraFileUT::IsDirectoryExists(source)) return YraFileUT::copyFiles(source, destination, false);
  return YraFileUT::copy(source, destination, false);
}

int32_t YraTaskFactory::MoveToWorkingFolder(const char* source, const char* destination) {
  if (source == nullptr || destination == nullptr) {
    yraErrorLine(0x1017, 1682, "\n");
    return result::kInternal;
  }
  if (!YraFileUT::IsFileExists(source) && !YraFileUT::IsDirectoryExists(source)) return kSourceMissing;
  // One rename serves for files and directories alike, whereas copying needs a separate call for a
  // directory.
  return YraFileUT::rename(source, destination);
}

// Checks an upload request, stores its keys and brings the files it needs into the task's folder.
// This overload uses the id, since the target paths are built from it. Keys written before a check
// fails do no harm, because the transaction is committed after a return of 0 and not otherwise.
int32_t YraTaskFactory::writeKeys(int32_t id, const TejZoviUploadParam& p, YraParamTransaction& t) {
  Writer w{t};
  w(key::kAutoDelete, true)(key::kTaskType, kUpload);
  if (p.subType != kSubMediaAlbum && p.subType != kSubMediaPlain && p.subType != kSubSavedata &&
      p.subType != kSubCrashReport) {
    return result::kInvalidArgument;
  }
  unsigned long long now = 0;
  int32_t r = nowTick(now);
  if (r != 0) return r;
  w(key::kSubType, static_cast<int32_t>(p.subType))(key::kState, kWaiting);
  w(key::kHidden, opt::bit(p.option, opt::kHidden));
  zeroState(w, false);
  w(key::kNotificationTick, now);
  if (!empty(p.title)) w.str(key::kContentTitle, p.title);
  // The service type is range-checked for the two media sub types alone, but it is stored for all
  // four. The test relies on the order of the enum values.
  if ((p.subType == kSubMediaAlbum || p.subType == kSubMediaPlain) &&
      (p.serviceType < kServiceFacebook || p.serviceType > kServiceTwitter)) {
    return result::kInvalidArgument;
  }
  w(key::kServiceType, static_cast<int32_t>(p.serviceType));
  if (p.itemCount != 1 || p.items == nullptr) return result::kInvalidArgument;
  w(key::kPackageCount, 1u);
  if (!empty(p.mimeType)) w.str(key::kMimeType, p.mimeType);
  w(key::kUploadOption0, opt::bit(p.option, opt::kUploadOption0));
  w(key::package(0, key::kPackageTransferred), 0ull)(key::kPackageIndex, 0);
  w(key::kUserId, p.userId);
  if (w.r != 0) return w.r;
  if (!empty(p.iconPath)) {
    // Save-data uploads keep their own icon as icon.dat in the task folder; the other sub types
    // store the caller's path as given.
    if (p.subType == kSubSavedata) {
      yrastring target, icon = p.iconPath;
      if ((r = YraTaskPathUtil::GetFullPath(id, "icon.dat", target)) != 0) return r;
      // An icon path that climbs above the root is no icon.
      int32_t moved = YraUT::normalize(icon) != 0 ? result::kInvalidArgument
                      : movable(icon)             ? MoveToWorkingFolder(icon.c_str(), target.c_str())
                                                  : CopyToWorkingFolder(icon.c_str(), target.c_str());
      // An icon that cannot be brought in does not stop the upload; an empty icon path is stored
      // instead.
      w.str(key::kIconPath, moved == 0 ? target : yrastring());
    } else {
      w.str(key::kIconPath, p.iconPath);
    }
  }
  const TejZoviUploadItem& item = p.items[0];
  if (item.path == nullptr) return result::kInvalidArgument;
  yrastring actual;
  if ((r = toActualPath(p.subType, item.path, actual)) != 0) return r;
  uint64_t size = item.size;
  // A size of 0 asks for the real file length, except for crash reports, where 0 is stored as it
  // is. The length must be read before the move below, after which the file is no longer at this
  // path.
  if (size == 0 && p.subType != kSubCrashReport) {
    if ((r = YraFileUT::GetFileLength(actual.c_str(), size)) != 0) return r;
  }
  w(key::package(0, key::kPackageSize), static_cast<unsigned long long>(size));
  yrastring target;
  if (p.subType == kSubCrashReport || p.subType == kSubSavedata) {
    const char* name = p.subType == kSubCrashReport ? "crashreport" : "savdata.dat";
    if ((r = YraTaskPathUtil::GetFullPath(id, name, target)) != 0) return r;
    // Crash reports lie under "/user/data/" and are moved unless the option asks for a copy. Save
    // data lies under "/user/savedata/", so movable refuses it and it is copied.
    const bool move =
        movable(actual) && !(p.subType == kSubCrashReport && opt::bit(p.option, opt::kCopyCrashReport) != 0);
    r = move ? MoveToWorkingFolder(actual.c_str(), target.c_str()) : CopyToWorkingFolder(actual.c_str(), target.c_str());
    if (r != 0) return r;
  } else {
    // The media path is stored as it was checked: normalised, below its root.
    target = item.path;
    // The result can be ignored because toActualPath has already normalised this same string
    // successfully. The short form stays short: "/av_contents/a.jpg" is stored without "/user",
    // although its length was read at the full path.
    YraUT::normalize(target);
  }
  w.str(key::package(0, key::kPackageSource), target);
  // Without a total from the caller, the size of the single item is the total.
  w(key::kTotalSize, static_cast<unsigned long long>(p.totalSize != 0 ? p.totalSize : size));
  if (w.r != 0) return w.r;
  if (empty(p.metadataPath)) return result::kInvalidArgument;
  yrastring metadata, metaTarget;
  // The metadata file must lie under the same root as the item, since it passes through the same
  // sub type rules.
  if ((r = toActualPath(p.subType, p.metadataPath, metadata)) != 0) return r;
  if (metadata.empty()) metadata = p.metadataPath;
  if ((r = YraTaskPathUtil::GetFullPath(id, "upload_param.json", metaTarget)) != 0) return r;
  r = movable(metadata) ? MoveToWorkingFolder(metadata.c_str(), metaTarget.c_str())
                        : CopyToWorkingFolder(metadata.c_str(), metaTarget.c_str());
  if (r != 0) return r;
  // Stores the bare file name, unlike the package source, which holds a full path.
  w.str(key::kUploadParamFile, yrastring("upload_param.json"));
  return w.r;
}

// ---- create operations ----

int32_t YraTaskFactory::CreateNewTaskDownloadPkg(const YraTaskContextPkg& c, YraTask*& out) {
  int32_t id = 0;
  const int32_t r = generateTaskInfo(c, id);
  // The counter need not be raised, because assignNewTaskId has already moved next_ past this id.
  return r != 0 ? r : RestoreTask(id, out, false);
}

// Accepts storage as the source and nothing else. A disc gets its own error code, and after the
// check the request is an ordinary package download.
int32_t YraTaskFactory::CreateNewTaskCopyPkg(const YraTaskContextPkg& c, YraTask*& out) {
  if (c.sourceType == kSourceDisc) return result::kNotSupported;
  if (c.sourceType != kSourceStorage) return result::kInvalidArgument;
  return CreateNewTaskDownloadPkg(c, out);
}

int32_t YraTaskFactory::CreateNewTaskDownloadGameAc(const YraTaskContextGameAc& c, YraTask*& out) {
  int32_t id = 0;
  const int32_t r = generateTaskInfo(c, id);
  return r != 0 ? r : RestoreTask(id, out, false);
}

int32_t YraTaskFactory::CreateNewTaskDownloadGamePatch(const YraTaskContextGamePatch& c, YraTask*& out) {
  int32_t id = 0;
  const int32_t r = generateTaskInfo(c, id);
  return r != 0 ? r : RestoreTask(id, out, false);
}

int32_t YraTaskFactory::CreateNewTaskDownloadXub(const TejZoviDownloadXubParam& p, YraTask*& out) {
  int32_t id = 0;
  const int32_t r = generateTaskInfo(p, id);
  if (r != 0) return r;
  return restoreNew(id, out);
}

int32_t YraTaskFactory::CreateNewTaskDownloadMediaContent(const TejZoviDownloadMediaContentParam& p, YraTask*& out) {
  int32_t id = 0;
  const int32_t r = generateTaskInfo(p, id);
  return r != 0 ? r : RestoreTask(id, out, false);
}

// A new task whose stored keys do not make a task (a title id it refuses, say) does not
// stay on the disk unmarked, where no start would bring it back or remove it: its
// folder is flagged for deletion.
int32_t YraTaskFactory::restoreNew(int32_t taskId, YraTask*& out) {
  // Zero and positive results both become 0, so callers can test for non-zero.
  const int32_t restored = RestoreTask(taskId, out, false);
  if (restored >= 0) return 0;
  DeleteTaskFolder(taskId);
  return restored;
}

// Starts a progressive install from an existing download task. The install kind and content id are
// read here, and writeKeys copies the rest. The inner block closes the source task's parameters
// before generateTaskInfo leads to them being opened again.
int32_t YraTaskFactory::CreateNewTaskTrovex(int32_t sourceTaskId, YraTask*& out) {
  if (sourceTaskId == -1) return kNoSourceTask;
  YraTaskContextTrovex c;
  c.sourceTaskId = sourceTaskId;
  {
    YraParamExtraction src(sourceTaskId);
    int32_t r = src.open();
    if (r != 0) return r;
    int32_t sourceType = 0;
    if ((r = src.get(key::kSourceType, sourceType)) != 0) return r;
    // A disc or storage source gives the copying kind; other sources give the plain download kind.
    c.installKind =
        sourceType == kSourceDisc || sourceType == kSourceStorage ? trovex_kind::kDownloadCopy : trovex_kind::kDownload;
    yrastring text;
    if ((r = src.get(key::kContentId, text)) != 0) return r;
    if ((r = c.contentId.Assign(text)) != 0) return r;
  }
  int32_t id = 0;
  const int32_t r = generateTaskInfo(c, id);
  if (r != 0) return r;
  return restoreNew(id, out);
}

int32_t YraTaskFactory::CreateNewTaskTrovexWithEmufs(const YraTaskContextTrovexWithEmuFs&, YraTask*&) {
  return kEmuFsUnsupported;
}

int32_t YraTaskFactory::CreateNewTaskTrovexBdCopy(const YraTaskContextTrovexBdCopy& c, YraTask*& out) {
  int32_t id = 0;
  const int32_t r = generateTaskInfo(c, id);
  if (r != 0) return r;
  return restoreNew(id, out);
}

int32_t YraTaskFactory::CreateNewTaskUpload(const TejZoviUploadParam& p, YraTask*& out) {
  int32_t id = 0;
  const int32_t r = generateTaskInfo(p, id);
  if (r != 0) return r;
  return restoreNew(id, out);
}

}  // namespace yra
