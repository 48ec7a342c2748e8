/*
 * Performs one game update check through a table of service functions and keeps the answer for
 * later queries. Check() fills the request, opens a context, runs the exchange and copies the
 * result out; the getters then read the stored result and request. The context stays open after a
 * check because package details are fetched through it, and it is released by the next check or by
 * finalize(). Cancel() may come from another thread: the mutex guards the context while it is
 * opened, aborted or released, but is not held during the exchange. Once cancelled, a checker
 * stays cancelled.
 */
#include "updater/patch_checker.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "updater/result.h"
#include "updater/update_checker.h"

namespace tej::Updater::Checker {
namespace {

// Copies a fixed-size text field into one of at most the same size, always terminated.
template <size_t N, size_t M>
void copyText(char (&dst)[N], const char (&src)[M]) {
  // The source must fit whole. Its last byte is overwritten by the terminator, so an unterminated
  // four-byte "ABCD" arrives as "ABC". Bytes of a larger destination beyond the source size are
  // left as they were.
  static_assert(N >= M);
  std::memcpy(dst, src, M);
  dst[M - 1] = '\0';
}

template <size_t N>
std::string textOf(const char (&field)[N]) {
  // The length is bounded by the field, so a text that fills it without a terminator is not read
  // past its end.
  return std::string(field, ::strnlen(field, N));
}

// Unlocks on every way out of the scope, early returns included; copying is ruled out because it
// would unlock twice.
struct MutexHold {
  explicit MutexHold(TejPthreadMutex* m) : m_(m) { tejPthreadMutexLock(m_); }
  ~MutexHold() { tejPthreadMutexUnlock(m_); }
  MutexHold(const MutexHold&) = delete;
  MutexHold& operator=(const MutexHold&) = delete;
  TejPthreadMutex* m_;
};

}  // namespace

const GameUpdateApi& GameUpdateApi::real() {
  static const GameUpdateApi api{&tejGameUpdateInitInternal, &tejGameUpdateRunInternal,
                                 &tejGameUpdateGetPkgInfoInternal, &tejGameUpdateAbortInternal,
                                 &tejGameUpdateTermInternal};
  return api;
}

PatchChecker::PatchChecker() : PatchChecker(GameUpdateApi::real()) {}

PatchChecker::PatchChecker(const GameUpdateApi& api) : api_(api) {
  // A failed set-up leaves the checker uninitialised; every operation then says so.
  initialize();
}

PatchChecker::~PatchChecker() {
  if (initialized_) finalize();
}

int32_t PatchChecker::initialize() {
  if (initialized_) return result::kOk;
  if (int32_t r = tejPthreadMutexInit(&mutex_, nullptr, "PatchChecker"); r != 0) {
    mutex_ = nullptr;
    finalize();
    return r;
  }
  // The allocations do not throw. They are tested together below, and finalize() copes with any of
  // them being null.
  handle_ = new (std::nothrow) TejGameUpdateHandleInternal{};
  initParam_ = new (std::nothrow) TejGameUpdateInitParamInternal{};
  result_ = new (std::nothrow) TejGameUpdateResultInternal{};
  if (handle_ == nullptr || initParam_ == nullptr || result_ == nullptr) {
    finalize();
    return result::kNoRecord;
  }
  initialized_ = true;
  return result::kOk;
}

int32_t PatchChecker::finalize() {
  delete initParam_;
  initParam_ = nullptr;
  delete result_;
  result_ = nullptr;
  if (handle_ != nullptr) {
    // The context is released while the handle and the mutex still exist, since termContext()
    // needs both and does nothing without them.
    termContext();
    delete handle_;
    handle_ = nullptr;
  }
  int32_t r = result::kOk;
  if (mutex_ != nullptr) {
    r = tejPthreadMutexDestroy(&mutex_);
    mutex_ = nullptr;
  }
  initialized_ = false;
  hasResult_ = false;
  return r;
}

int32_t PatchChecker::Check(const TejUpsrvUpdateCheckGameUpdateParam* param,
                            TejUpsrvUpdateCheckGameUpdateResult* result) {
  if (!initialized_) return result::kNoProcessor;
  if (cancelled_.load()) return result::kCancelled;
  if (param == nullptr || result == nullptr) return result::kInvalidArgument;

  *result = {};
  // Cleared before anything can fail, so after a failed check the getters answer kNotParsed
  // instead of serving the result of an earlier one.
  hasResult_ = false;
  uint32_t systemVersion = 0;
  if (int32_t r = getSdkVersion(&systemVersion); r != 0) return r;

  *initParam_ = {};
  // The service is given the C allocator pair, so what it allocates through one must be released
  // through the other.
  initParam_->allocFunc = &std::malloc;
  initParam_->freeFunc = &std::free;
  initParam_->reserved = 0;
  copyText(initParam_->titleId, param->titleId);
  copyText(initParam_->appVersion, param->appVersion);
  copyText(initParam_->contentId, param->contentId);
  copyText(initParam_->titleId2, param->secondText);
  initParam_->userData = param->secondValue;
  initParam_->systemVersion = systemVersion;

  int32_t r = initContext(initParam_);
  // A cancel between the set-up and the start of the exchange finds nothing to abort.
  if (r == 0 && cancelled_.load()) r = result::kCancelled;
  if (r == 0) {
    *result_ = {};
    // Runs without the mutex. Cancel() needs that mutex to call abort, so holding it here would
    // delay the abort until the exchange had ended by itself.
    r = api_.run(handle_, result_);
    if (r == 0) {
      result->status = result_->status;
      copyText(result->latestVersion, result_->latestVersion);
      copyText(result->tagName, result_->tagName);
      copyText(result->titleName, result_->titleName);
      copyText(result->changeInfoUrl, result_->changeInfoUrl);
      result->packageCount = result_->packageCount;
      result->flags = result_->flags;
      result->requiredSystemVersion = result_->requiredSystemVersion;
      // Set only after a successful run; it opens the getters and GetPackageInfo().
      hasResult_ = true;
    }
  }
  // A cancel that came while the check ran wins over its outcome.
  if (cancelled_.load()) return result::kCancelled;
  return r;
}

// Shared gate of the getters. Cancellation is tested here, so a result stored just before a cancel
// can no longer be read.
int32_t PatchChecker::readable() const {
  if (!initialized_) return result::kNoProcessor;
  if (cancelled_.load()) return result::kCancelled;
  return result::kOk;
}

int32_t PatchChecker::GetResult(TejGameUpdateResultInternal* out) const {
  if (int32_t r = readable(); r != 0) return r;
  if (out == nullptr) return result::kInvalidArgument;
  if (!hasResult_) return result::kNotParsed;
  *out = *result_;
  return result::kOk;
}

int32_t PatchChecker::GetInitParam(TejGameUpdateInitParamInternal* out) const {
  if (int32_t r = readable(); r != 0) return r;
  if (out == nullptr) return result::kInvalidArgument;
  if (!hasResult_) return result::kNotParsed;
  *out = *initParam_;
  return result::kOk;
}

int32_t PatchChecker::GetPackageInfo(int32_t index, TejGameUpdatePkgInfo* out) {
  if (int32_t r = readable(); r != 0) return r;
  if (!hasResult_) return result::kNotParsed;
  // Valid indexes run from 0 to packageCount - 1: with three packages, 0 to 2 pass and 3 is
  // refused. The negative test comes before the cast to unsigned.
  if (out == nullptr || index < 0 || uint32_t(index) >= result_->packageCount) return result::kInvalidArgument;
  return api_.getPkgInfo(handle_, index, out);
}

int32_t PatchChecker::GetPackageInfo(int32_t index, TejUpsrvUpdateCheckGameUpdatePackageInfo* out) {
  TejGameUpdatePkgInfo info{};
  // The caller's reserved bytes are carried into the query structure, so they are input as well as
  // storage.
  if (out != nullptr) std::memcpy(info.reserved, out->reserved, sizeof info.reserved);
  // A null out is passed on as null, so the other overload rejects it, after its own tests of the
  // checker's state. Past this line out is known to be valid.
  if (int32_t r = GetPackageInfo(index, out == nullptr ? nullptr : &info); r != 0) return r;
  out->size = info.size;
  std::memcpy(out->sha256, info.digest, sizeof out->sha256);
  copyText(out->manifestUrl, info.manifestUrl);
  out->type = info.type;
  return result::kOk;
}

int32_t PatchChecker::GetIconUrl(std::string& out) const {
  out.clear();
  if (int32_t r = readable(); r != 0) return r;
  if (!hasResult_) return result::kNotParsed;
  out = iconUrl_;
  return result::kOk;
}

int32_t PatchChecker::GetIconUrl(std::string* out) {
  if (out == nullptr) return result::kInvalidArgument;
  return GetIconUrl(*out);
}

// Joins two sources: status, names and package count come from the stored result, while the ids,
// appVersion and system version come from the request that produced it.
int32_t PatchChecker::GetTaskFacts(PatchTaskFacts* out) {
  if (int32_t r = readable(); r != 0) return r;
  if (out == nullptr) return result::kInvalidArgument;
  if (!hasResult_) return result::kNotParsed;
  out->status = result_->status;
  out->titleName = textOf(result_->titleName);
  out->latestVersion = textOf(result_->latestVersion);
  out->packageCount = result_->packageCount;
  out->titleId = textOf(initParam_->titleId);
  out->contentId = textOf(initParam_->contentId);
  out->appVersion = textOf(initParam_->appVersion);
  out->systemVersion = initParam_->systemVersion;
  return result::kOk;
}

int32_t PatchChecker::Cancel() {
  if (!initialized_) return result::kNoProcessor;
  // Holding the lock keeps the context from being opened or released between the null test and the
  // abort. A second cancel returns kNotParsed and does not abort again.
  MutexHold hold(&mutex_);
  if (cancelled_.load()) return result::kNotParsed;
  // The flag goes first: the aborted check must find it set when its run returns.
  cancelled_.store(true);
  if (handle_->context != nullptr) api_.abort(handle_);
  return result::kOk;
}

int32_t PatchChecker::initContext(const TejGameUpdateInitParamInternal* param) {
  if (!initialized_) return result::kNoProcessor;
  if (param == nullptr) return result::kInvalidArgument;
  MutexHold hold(&mutex_);
  // Tested under the lock Cancel() uses, so a cancel that came first prevents the context from
  // being opened at all.
  if (cancelled_.load()) return result::kCancelled;
  // A context left from an earlier check is released first, never overwritten.
  if (handle_->context != nullptr) {
    api_.term(handle_);
    *handle_ = {};
  }
  int32_t r = api_.init(param, handle_);
  if (r == 0) iconUrl_.clear();
  return r;
}

int32_t PatchChecker::termContext() {
  if (handle_ == nullptr || mutex_ == nullptr) return result::kOk;
  MutexHold hold(&mutex_);
  // The handle is zeroed afterwards, so a repeated call finds no context and does not release it
  // twice.
  if (handle_->context != nullptr) api_.term(handle_);
  *handle_ = {};
  return result::kOk;
}

int32_t PatchChecker::getIconUrl(const char* text, std::string& out) {
  out.clear();
  return text == nullptr ? result::kInvalidArgument : result::kOk;
}

int32_t PatchChecker::getSdkVersion(uint32_t* out) { return Util::GetSdkVersion(out); }

}  // namespace tej::Updater::Checker
