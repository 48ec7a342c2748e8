// The title-patch checker and its check cache.
//
// PatchChecker runs one title-update version check for one title and turns its answer
// into the service's result record; its version-check context stays open after the
// check so that the package records stay readable, and another thread may cancel it.
//
// PatchCheckCache wraps every title-patch check of the service: it reports each finished
// check as a type-3 event, remembers the outcome per title id for one day, hands a
// positive result to the update task dispatcher, and owns the two threads of
// updater/patch_check_thread.h (the worker that runs queued checks and the periodic
// thread that re-checks entries before they expire).
//
// Lock order: a worker's mutex, then a checker's "PatchChecker" mutex, then the version
// check's own; the cache's entry lock is never held across a check, an event or another
// lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "platform/rtc.h"
#include "platform/thread.h"
#include "updater/check_cache.h"
#include "updater/game_update.h"
#include "updater/upsrv.h"
#include "updater/upsrv_core.h"

namespace tej::Updater::Checker {

class PatchCheckThread;
class PatchCheckCacheUpdateThread;

// The version-check calls a checker makes. The service uses real(); tests hand a table of
// their own to run the checker and the cache against a fake check.
struct GameUpdateApi {
  int32_t (*init)(const TejGameUpdateInitParamInternal* param, TejGameUpdateHandleInternal* handle);
  int32_t (*run)(TejGameUpdateHandleInternal* handle, TejGameUpdateResultInternal* result);
  int32_t (*getPkgInfo)(TejGameUpdateHandleInternal* handle, int32_t index, TejGameUpdatePkgInfo* out);
  int32_t (*abort)(TejGameUpdateHandleInternal* handle);
  int32_t (*term)(TejGameUpdateHandleInternal* handle);

  static const GameUpdateApi& real();
};

class PatchChecker : public PatchCheckerPort {
 public:
  PatchChecker();
  explicit PatchChecker(const GameUpdateApi& api);
  ~PatchChecker() override;
  PatchChecker(const PatchChecker&) = delete;
  PatchChecker& operator=(const PatchChecker&) = delete;

  // One check; see the source for the order of the tests.
  int32_t Check(const TejUpsrvUpdateCheckGameUpdateParam* param, TejUpsrvUpdateCheckGameUpdateResult* result);
  int32_t GetResult(TejGameUpdateResultInternal* out) const;
  int32_t GetInitParam(TejGameUpdateInitParamInternal* out) const;
  int32_t GetPackageInfo(int32_t index, TejUpsrvUpdateCheckGameUpdatePackageInfo* out) override;
  int32_t GetPackageInfo(int32_t index, TejGameUpdatePkgInfo* out);
  int32_t GetIconUrl(std::string& out) const;
  // Aborts a running version check and makes every later check fail; once only.
  int32_t Cancel() override;

  // The dispatcher's view of a positive check.
  int32_t GetTaskFacts(PatchTaskFacts* out) override;
  int32_t GetIconUrl(std::string* out) override;

  // The two context steps of Check and of the destructor on their own.
  int32_t initContext(const TejGameUpdateInitParamInternal* param);
  int32_t termContext();

  static int32_t getIconUrl(const char* text, std::string& out);
  static int32_t getSdkVersion(uint32_t* out);

  bool isInitialized() const { return initialized_; }
  bool isCancelled() const { return cancelled_.load(); }
  // Diagnostic dumps of a check's parameter and result: they print nothing.
  void print(const TejUpsrvUpdateCheckGameUpdateParam&) const {}
  void print(const TejUpsrvUpdateCheckGameUpdateResult&) const {}

 private:
  int32_t initialize();
  int32_t finalize();
  // The tests shared by the getters: initialised, not cancelled, a result present.
  int32_t readable() const;

  const GameUpdateApi& api_;
  TejPthreadMutex mutex_ = nullptr;  // "PatchChecker": the handle against a concurrent Cancel
  TejGameUpdateHandleInternal* handle_ = nullptr;
  TejGameUpdateInitParamInternal* initParam_ = nullptr;
  TejGameUpdateResultInternal* result_ = nullptr;
  bool hasResult_ = false;
  bool initialized_ = false;
  std::atomic<bool> cancelled_{false};  // set by Cancel on another thread, never cleared
  std::string iconUrl_;                 // nothing supplies an icon URL: always empty
};

// Receives every finished check as a type-3 event; the service delivers it to the
// registered callback.
using PatchCheckEventSink = int32_t (*)(const TejUpsrvUpdateCheckCallbackEvent* event);

class PatchCheckCache : public PatchCheckCachePort {
 public:
  // An entry is valid for a day after its check, and is re-checked when fewer than five
  // minutes of that are left.
  static constexpr int64_t kValiditySeconds = 86400;
  static constexpr int64_t kNearlyExpiredSeconds = 300;

  struct PatchCheckCacheEntry {
    char titleId[13];
    TejRtcTick checkTime;  // UTC, when the entry was stored
    int32_t result;
    uint32_t status;
    char latestVersion[6];
    uint32_t requiredSystemVersion;
    uint32_t flags;
    // The parameter of the check that made the entry, so that the periodic thread can
    // run it again; hasParam is false for entries stored through Update.
    bool hasParam;
    TejUpsrvUpdateCheckGameUpdateParam param;
  };

  explicit PatchCheckCache(UpdateTaskDispatcher* dispatcher,
                           PatchCheckEventSink events = &_tejUpsrvUpdateCheckUnregisterCallbackInt,
                           const GameUpdateApi& api = GameUpdateApi::real());
  ~PatchCheckCache() override;
  PatchCheckCache(const PatchCheckCache&) = delete;
  PatchCheckCache& operator=(const PatchCheckCache&) = delete;

  int32_t Initialize() override;
  int32_t Finalize() override;

  std::unique_ptr<PatchCheckerPort> NewChecker() override;
  // The checker must be one of NewChecker's (any other port gives kInvalidArgument).
  int32_t Check(PatchCheckerPort* checker, const TejUpsrvUpdateCheckGameUpdateParam* param,
                TejUpsrvUpdateCheckGameUpdateResult* result) override;
  int32_t Check(PatchChecker& checker, const TejUpsrvUpdateCheckGameUpdateParam* param,
                TejUpsrvUpdateCheckGameUpdateResult* result);
  int32_t Get(const TejUpsrvUpdateCheckGameUpdateParam* param, TejUpsrvUpdateCheckGameUpdateResult* result) override;
  int32_t Update(const char* titleId, const TejUpsrvUpdateCheckGameUpdateResult* result);
  int32_t Clear(const char* titleId) override;
  int32_t ClearAll();
  int32_t RequestCheck(const TejUpsrvUpdateCheckGameUpdateParam* param) override;
  void DumpCache() override;
  // Queues a fresh check of every remembered title whose entry is nearly expired; the
  // periodic thread calls it on every wake. Returns the number of titles queued.
  int32_t RefreshNearlyExpired();

  int32_t GetNumOfCacheEntry() const;
  int32_t GetNumOfRequest() const;

  int32_t find(const char* titleId, PatchCheckCacheEntry* out) const;
  static bool isValidCache(const PatchCheckCacheEntry& entry);
  static bool isNearlyExpired(const PatchCheckCacheEntry& entry);
  bool IsNearlyExpired(const TejUpsrvUpdateCheckGameUpdateParam* param) const;
  static bool doSkipPatchCheck(const TejUpsrvUpdateCheckGameUpdateParam* param);
  static int32_t convertAppVersion(const char* text, size_t maxLength, uint32_t* out);
  static void copy(const PatchCheckCacheEntry& from, TejUpsrvUpdateCheckGameUpdateResult* to);
  static void copy(const TejUpsrvUpdateCheckGameUpdateResult& from, PatchCheckCacheEntry* to);
  // Whether a user has signed up with the platform: always true, the checks do not
  // depend on one.
  static bool hasSignupUser() { return true; }
  // Diagnostic dumps of an entry and of a result: they print nothing.
  void print(const PatchCheckCacheEntry&) const {}
  void print(const TejUpsrvUpdateCheckGameUpdateResult&) const {}

  const GameUpdateApi& gameUpdateApi() const { return api_; }
  // The threads, for tests; null before Initialize.
  PatchCheckThread* worker() const { return worker_; }
  PatchCheckCacheUpdateThread* periodic() const { return periodic_; }

 private:
  int32_t store(const char* titleId, const TejUpsrvUpdateCheckGameUpdateParam* param,
                const TejUpsrvUpdateCheckGameUpdateResult* result);
  void stopThreads();
  // Removes the entry of a title; the caller holds the lock.
  void eraseLocked(const char* titleId);
  void lock() const;
  void unlock() const;

  PatchCheckThread* worker_ = nullptr;
  PatchCheckCacheUpdateThread* periodic_ = nullptr;
  UpdateTaskDispatcher* dispatcher_;  // not owned
  PatchCheckEventSink events_;
  const GameUpdateApi& api_;
  mutable TejPthreadMutex mutex_ = nullptr;  // "PatchChecker::Cache": the entry list
  std::atomic<bool> initialized_{false};
  std::list<PatchCheckCacheEntry> entries_;  // newest first, one per title id
};

// The service's title-patch cache on the real version check, reporting through the
// service's callback: what UpsrvEnvironment::makePatchCheckCache hands the core.
std::unique_ptr<PatchCheckCachePort> NewPatchCheckCache(UpdateTaskDispatcher* dispatcher);

}  // namespace tej::Updater::Checker
