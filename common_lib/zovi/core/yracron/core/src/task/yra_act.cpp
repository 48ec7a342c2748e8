/*
 * Runs one attempt of a transfer task and supplies what the attempt needs. A download or upload
 * task rebuilds its fields from stored parameters in postrestore, and createNewActor then asks the
 * installed maker for the action fitting its subtype; without a maker it gets null. The action
 * listens to its task for its whole life, so a stop of the task reaches its cancel object, and
 * execute() drives the three steps and settles the result. Query building, the task folder's paths
 * and the storing of progress are helpers around that run.
 */
#include "yra/yra_act.h"

#include <sys/stat.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "host/durable_io.h"
#include "yra/yra_errors.h"
#include "yra/yra_file.h"
#include "yra/yra_http_url.h"
#include "yra/yra_param_keys.h"
#include "yra/yra_ut.h"

namespace yra {

namespace key = param_key;
using namespace task_param;

namespace {
// Hooks set at run time. Each user loads the pointer once into a local, so the pointer tested for
// null is the one called even when another thread replaces it in between.
std::atomic<YraActMaker> g_actMaker{nullptr};
std::atomic<YraAct::AddressResolver> g_resolver{nullptr};
std::atomic<YraAct::PatchQuery> g_patchQuery{nullptr};
}  // namespace

void setActMaker(YraActMaker maker) { g_actMaker.store(maker); }

bool hasActMaker() { return g_actMaker.load() != nullptr; }

YraAct* makeAct(YraTask& task, YraActKind kind) {
  const YraActMaker maker = g_actMaker.load();
  return maker == nullptr ? nullptr : maker(task, kind);
}

// ---- action base ----

YraAct::YraAct(YraTask& task) : task_(task) {
  // Listening comes before the isCanceled test: in the reverse order a stop landing between the
  // two would be missed by both. A stop found by the test sets only cancel_, and TaskCancelled
  // then returns early, so onCancelled does not run for it.
  task_.AddListener(*this);
  // A stop that reached the running task before this action listened (between the
  // worker taking the task and this attempt's start) is kept: the attempt starts
  // cancelled. One that comes later reaches the listener.
  if (task_.isCanceled()) cancel_.cancel();
}

YraAct::~YraAct() { task_.RemoveListener(*this); }

void YraAct::TaskCancelled(const YraTask&) {
  if (cancel_.isCancelled()) return;
  cancel_.cancel();
  onCancelled();
}

// Unlike TaskCancelled this has no test for an earlier cancel, so onCancelled runs again on a
// repeated call.
void YraAct::cancel() {
  cancel_.cancel();
  onCancelled();
}

// postProcess runs on every path, also after a failed preProcess, so it must cope with a
// half-finished setup. A preProcess failure returns its own code even when cancelled; a
// mainProcess failure becomes kCanceled if a cancel came. A mainProcess that succeeds despite a
// late cancel still counts as success and clears requeue_.
int32_t YraAct::execute() {
  int32_t r = preProcess();
  if (r < 0) {
    postProcess();
    return r;
  }
  r = mainProcess();
  postProcess();
  if (r >= 0) {
    requeue_ = false;
    return 0;
  }
  return cancel_.isCancelled() ? result::kCanceled : r;
}

// Any code but 0 also clears requeue_, so a refused state change does not leave the attempt marked
// for another round.
int32_t YraAct::setRunState(uint32_t runState) {
  const int32_t r = task_.setRunStatus(runState, nullptr, false, true);
  if (r != 0) {
    requeue_ = false;
    return r;
  }
  return 0;
}

int32_t YraAct::getValue(YraParamKey key, YraTaskContentId& value) const {
  yrastring text;
  int32_t r = YraParamExtraction::get(task_.getTaskId(), key, text);
  if (r < 0) return r;
  r = value.Assign(text);
  return r < 0 ? r : 0;
}

void YraAct::setAddressResolver(AddressResolver resolver) { g_resolver.store(resolver); }
void YraAct::setPatchQuery(PatchQuery query) { g_patchQuery.store(query); }

// Builds "?name=value" pairs with encoded names and values, then appends extra as it stands, so
// extra must already be in query form. Task 26 with extra "a=b" and no resolved address gives
// "?downloadId=0000001a&a=b". An unparsable url or a failed lookup only drops serverIpAddr.
int32_t YraAct::buildQuery(const yrastring& url, const yrastring* extra, yrastring& query) const {
  // Names in byte order: "downloadId" < "serverIpAddr".
  yramap<yrastring, yrastring> entries;
  entries[yrastring("downloadId")] = YraUT::formatString("%08x", static_cast<unsigned>(task_.getTaskId()));
  YraHttpUriElement element;
  const AddressResolver resolve = g_resolver.load();
  if (YraHttpUri::Parse(url.c_str(), element) == 0 && resolve != nullptr) {
    yrastring address;
    if (resolve(element.hostname.c_str(), address) == 0) entries[yrastring("serverIpAddr")] = address;
  }
  yrastring joined;
  for (const auto& [name, value] : entries) {
    if (!joined.empty()) joined += "&";
    joined += YraHttpUrl::encode(name.c_str());
    joined += "=";
    joined += YraHttpUrl::encode(value.c_str());
  }
  if (extra != nullptr && !extra->empty()) {
    joined += "&";
    joined += *extra;
  }
  if (!joined.empty()) query = "?" + joined;
  return 0;
}

// The result tells about the stored query only. On failure query is still filled, with the entries
// buildQuery makes itself, so a caller may go on with it.
int32_t YraAct::getCdnQuery(const yrastring& url, yrastring& query) const {
  yrastring stored;
  const int32_t r = YraParamExtraction::get(task_.getTaskId(), key::kDeliveryQuery, stored);
  buildQuery(url, r == 0 ? &stored : nullptr, query);
  return r;
}

int32_t YraAct::callPatchQuery(yrastring& query) {
  const PatchQuery patch = g_patchQuery.load();
  return patch == nullptr ? result::kNotSupported : patch(query);
}

int32_t YraAct::getCdnQueryGamePatch(const yrastring& url, yrastring& query) const {
  yrastring extra;
  const int32_t r = callPatchQuery(extra);
  buildQuery(url, r == 0 ? &extra : nullptr, query);
  return r;
}

// ---- download and upload tasks ----

bool YraTaskDownload::isPackage(uint32_t subType) {
  return subType == kSubGame || subType == kSubGameAc || subType == kSubGamePatch || subType == kSubAuto;
}

YraAct* YraTaskDownload::createNewActor() {
  switch (getSubType()) {
    case kSubXub: return makeAct(*this, YraActKind::kDlXub);
    case kSubGame: return makeAct(*this, YraActKind::kDlPkgGame);
    case kSubGameAc: return makeAct(*this, YraActKind::kDlPkgGameAc);
    case kSubGamePatch: return makeAct(*this, YraActKind::kDlPkgGamePatch);
    case kSubAuto: return makeAct(*this, YraActKind::kDlPkgAuto);
    default: return nullptr;
  }
}

// Works on the subtype in the passed word, not on getSubType(), and writes the restored fields
// back into that word. Content id, title id and source type are required and their absence fails
// the restore; the flags fall back to 0 and a missing user id is passed over. A failure can come
// after contentId_ or titleId_ has already changed.
int32_t YraTaskDownload::postrestore(YraParamExtraction& e, TejZoviTaskParam& word) {
  const uint32_t sub = subType(word);
  int32_t r = 0;
  if (isPackage(sub)) {
    yrastring text;
    if ((r = e.get(key::kContentId, text)) != 0) return r;
    if ((r = contentId_.Assign(text)) < 0) return r;
    yrastring title;
    if ((r = e.get(key::kTitleId, title)) != 0) return r;
    titleId_ = title;
    if (!YraTaskValueValidator::isValidTitleId(titleId_.c_str())) {
      yraErrorLine(0x1015, 91, "\n");
      return result::kInternal;
    }
    int32_t flag = 0;
    if (e.get(key::kPackageFlag, flag) != 0) flag = 0;
    // Only a stored 1 sets the field; a stored 2 counts as 0.
    word = withField(word, kPackageFlagField, flag == 1 ? 1 : 0);
    int32_t user = 0;
    if (e.get(key::kUserId, user) == 0) setUserId(user);
  }
  if (sub == kSubXub || sub == kSubGamePatch) {
    int32_t flag = 0;
    if (e.get(key::kQueueAdmission, flag) != 0) flag = 0;
    word = withField(word, kAdmissionField, flag == 1 ? 1 : 0);
  }
  if (sub == kSubXub) {
    int32_t source = 0;
    if ((r = e.get(key::kSourceType, source)) != 0) return r;
    if (source < 0 || !YraTaskValueValidator::isValid(static_cast<uint32_t>(source))) {
      yraErrorLine(0x1015, 126, "\n");
      return result::kInternal;
    }
    word = withField(word, kExtField, static_cast<uint32_t>(source));
  }
  return 0;
}

bool YraTaskDownload::IsEqualContentID(const YraTaskContentId& id) const {
  return isPackage(getSubType()) && contentId_.IsEqual(id);
}

bool YraTaskDownload::IsEqualTitleID(const char* text) const {
  if (text == nullptr || !isPackage(getSubType())) return false;
  // The lengths are compared first, so memcmp stays within both texts.
  return titleId_.size() == std::strlen(text) && std::memcmp(titleId_.data(), text, titleId_.size()) == 0;
}

// Savedata needs no service. Other subtypes choose by the ext parameter, and a service without an
// action gives null.
YraAct* YraTaskUpload::createNewActor() {
  if (getSubType() == kSubSavedata) return makeAct(*this, YraActKind::kUpSavedata);
  switch (getExtParam()) {
    case kServiceTwitter: return makeAct(*this, YraActKind::kUpStorageTwitter);
    case kServiceFacebook: return makeAct(*this, YraActKind::kUpStorageFacebook);
    default: return nullptr;
  }
}

int32_t YraTaskUpload::postrestore(YraParamExtraction& e, TejZoviTaskParam& word) {
  int32_t user = 0;
  if (e.get(key::kUserId, user) == 0) setUserId(user);
  int32_t service = 0;
  if (e.get(key::kServiceType, service) != 0) service = 0;
  word = withField(word, kExtField, static_cast<uint32_t>(service));
  return 0;
}

// ---- task path ----

int32_t YraTaskPath::initialize(int32_t taskId, uint32_t size) {
  const int32_t r = buffer_.resize(size);
  if (r != 0) return r;
  if (size > 0) formatTaskFolder(buffer_.begin(), size, kYraTaskFolderRoot, taskId);
  return 0;
}

// Room for the folder and its NUL only; a name to be joined needs the form with an explicit size.
int32_t YraTaskPath::initialize(int32_t taskId, YraFolderType) { return initialize(taskId, kDirLength + 1); }

// Needs a buffer initialised to at least kDirLength + strlen(name) + 1 bytes; "abc" takes
// kDirLength + 4. The result points into the buffer, so the next join, format or getDir changes
// it.
const char* YraTaskPath::join(const char* name) {
  std::memcpy(buffer_.begin() + kDirLength, name, std::strlen(name) + 1);
  return buffer_.c_str();
}

int32_t YraTaskPath::format(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  va_list copy;
  va_copy(copy, args);
  // First pass measures only. It consumes the copy, because args can be walked just once and the
  // second pass needs it.
  const int n = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  if (n < 0) {
    va_end(args);
    return n;
  }
  const uint32_t need = kDirLength + static_cast<uint32_t>(n) + 1;
  if (need > buffer_.size()) {
    // Only the name part is written afterwards, so the path relies on resize keeping the folder
    // text in front.
    const int32_t r = buffer_.resize(need);
    if (r != 0) {
      va_end(args);
      return r;
    }
  }
  std::vsnprintf(buffer_.begin() + kDirLength, static_cast<size_t>(n) + 1, fmt, args);
  va_end(args);
  return 0;
}

const char* YraTaskPath::getDir() {
  // Cuts the path back to the folder by overwriting the first byte of the name; a pointer got
  // earlier from join then shows the folder alone.
  if (buffer_.size() > kDirLength) buffer_.begin()[kDirLength] = '\0';
  return buffer_.c_str();
}

// Whatever its kind: a path that names anything is there.
bool YraTaskPath::isExist(const char* path) {
  if (path == nullptr || *path == '\0') return false;
  struct stat st;
  return host::dio::stat(path, &st) == 0;
}

// A path that isExist does not find, null and empty included, counts as removed and gives 0.
int32_t YraTaskPath::unlink(const char* path) { return isExist(path) ? YraFileUT::removeDir(path) : 0; }

// ---- progress updater ----

int32_t YraTaskProgressUpdater::storeProgress(int32_t taskId, const YraTaskProgressEx& p) {
  YraParamTransaction t(taskId);
  int32_t r = t.open();
  if (r == 0) r = t.set(key::kTransferred, static_cast<unsigned long long>(p.totalTransferred));
  if (r == 0) r = t.set(key::kTotalSize, static_cast<unsigned long long>(p.totalLength));
  if (r == 0) r = t.set(key::package(p.index, key::kPackageTransferred), static_cast<unsigned long long>(p.itemTransferred));
  if (r == 0) r = t.set(key::package(p.index, key::kPackageSize), static_cast<unsigned long long>(p.itemLength));
  if (r == 0) r = t.commit();
  return r;
}

void YraTaskProgressUpdater::store(const YraTaskProgressEx& p) {
  // lastStored_ moves only after a successful store, so a failed one is tried again at the next
  // progress report instead of a whole threshold later. The listener is told either way.
  if (storeProgress(taskId_, p) == 0) lastStored_ = p.totalTransferred;
}

void YraTaskProgressUpdater::TransferStarted(const YraTaskProgressEx& p) {
  // Stored whatever the threshold says, which also sets lastStored_ to the attempt's starting
  // point, even when that lies below the previous one.
  store(p);
  listener_.TransferStarted(p);
}

void YraTaskProgressUpdater::TransferProgressed(const YraTaskProgressEx& p) {
  if (IsOverThreshold(p)) store(p);
  listener_.TransferProgressed(p);
}

void YraTaskProgressUpdater::TransferEnded(const YraTaskProgressEx& p) {
  store(p);
  listener_.TransferEnded(p);
}

bool YraTaskProgressUpdater::IsOverThreshold(const YraTaskProgressEx& p) const {
  // Keeps the subtraction below from going under zero: a total of 100 after a stored 300 ends
  // here. An advance of exactly kThreshold is enough to store.
  if (p.totalTransferred <= lastStored_) return false;
  return p.totalTransferred - lastStored_ >= kThreshold;
}

}  // namespace yra
