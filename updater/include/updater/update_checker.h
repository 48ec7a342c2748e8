// The system update check: fetches the update list of the unit's region, reads it with
// the update-list reader and answers whether a newer system software is offered or an
// update is forced, and what the package is.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "updater/xub.h"

namespace tej::Updater::Checker {

// Unit queries backed by the registry.
struct Util {
  static int32_t GetSdkVersion(uint32_t* out);
  static int32_t GetIduVersion(uint32_t* out);
  static int32_t CheckIduMode(bool* out);
  static int32_t CheckIduUpdate(uint32_t version, bool* inOut);
  static int32_t IsCex(bool* out);
  static int32_t GetRegion();
};

// One HTTP exchange over the HTTP client, with its own pool and context. For an https
// URL the context gets a TLS context of its own, which verifies the server against the
// unit's CA list.
class Download {
 public:
  static constexpr const char* kUserAgent = "Download/1.00";
  static constexpr uint32_t kTlsPoolSize = 0x40000;
  virtual ~Download() { Finalize(); }
  // url: the address the exchange will use (decides whether TLS is set up); may be null.
  int32_t Initialize(const char* url = nullptr);
  int32_t Connect(const char* url);
  // The host clock's instant (monotonic microseconds) by which every exchange of this
  // download must be over; 0 gives each request the fixed overall time.
  void SetDeadline(uint64_t deadlineUs) { deadline_ = deadlineUs; }
  int32_t CreateRequest(const char* url, bool get);
  int32_t SendRequest();
  int32_t Recv(void* buffer, size_t size, size_t* count);
  int32_t GetContentLength(uint64_t* out);
  int32_t Abort();
  int32_t DestroyRequest();
  void Disconnect();
  void Finalize();

 private:
  int32_t pool_ = -1;
  int32_t tls_ = -1;
  int32_t context_ = -1;
  int32_t template_ = 0;
  int32_t connection_ = 0;
  int32_t request_ = 0;
  uint64_t deadline_ = 0;
};

// The default update-list URL of a region text.
std::string defaultListUrl(const char* regionText);

class UpdateChecker {
 public:
  enum ParseState : int32_t { kIdle = 0, kParsing = 1, kCancelled = 2 };

  UpdateChecker();
  virtual ~UpdateChecker() = default;
  // A copy carries the flags and the records, not the state, download or lock.
  UpdateChecker(const UpdateChecker& other);
  UpdateChecker& operator=(const UpdateChecker& other);

  int32_t ParseUpdateList(bool force, const char* url);
  void Reset();
  int32_t Cancel();
  int32_t CheckSystemUpdate(bool* out);
  int32_t CheckRecoveryUpdate(bool* out);
  int32_t GetSystemXubInfo(xubInfo_t* out);
  int32_t GetRecoveryXubInfo(xubInfo_t* out);
  int32_t CheckForceSystemUpdate(int32_t level, const char* titleId, int32_t* verdict);
  int32_t GetInternetConnectTestPath(char* buffer, size_t size);

  int32_t getUrl(char* buffer /* 513 bytes */);
  static int32_t getCdnUrl(char* buffer, size_t size, bool strict);
  static bool doSkipUpdateCheck();

  bool parsed() const { return parsed_; }
  bool skipped() const { return skipped_; }
  int32_t state() const;
  const SystemXub* systemXub() const { return system_.get(); }
  const SystemExXub* systemExXub() const { return systemEx_.get(); }
  const RecoveryXub* recoveryXub() const { return recovery_.get(); }
  const ForceUpdate* forceUpdate() const { return force_.get(); }

 private:
  void copyFrom(const UpdateChecker& other);
  void changeState(int32_t state);
  int32_t checkXubSize(uint64_t deadlineUs);
  int32_t fetch(const char* url);
  int32_t checkOver(const BaseXub* xub, bool* out);

  std::unique_ptr<SystemXub> system_;
  std::unique_ptr<SystemExXub> systemEx_;
  std::unique_ptr<RecoveryXub> recovery_;
  std::unique_ptr<ForceUpdate> force_;
  mutable std::mutex mutex_;  // "UpdateChecker::Mutex": the state and the attached download
  int32_t state_ = kIdle;
  Download* download_ = nullptr;
  bool parsed_ = false;
  bool skipped_ = false;
  bool reserved_ = false;
};

}  // namespace tej::Updater::Checker
