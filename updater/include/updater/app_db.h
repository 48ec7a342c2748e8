// The application database: the installed titles with their last access times, read
// from the JSON file the main system leaves on the shared disk.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/rtc.h"

namespace tej::Updater::Scheduler {

// Where the main system writes the database.
inline constexpr const char* kAppDbPath = "/user/system/updater/oxa/appdb.json";
// The module name of the disk hold taken while the file is read.
inline constexpr const char* kDiskHoldName = "Updater";

struct AppInfo {
  char titleId[13] = {};
  char contentId[48] = {};
  char title[128] = {};
  char appVer[6] = {};
  char lastAccessTime[32] = {};
};

// Takes and drops a disk hold under a module name; each returns a negative code on
// failure. The service passes the power control's hold; without one nothing is held.
struct DiskHold {
  int32_t (*acquire)(const char* module) = nullptr;
  int32_t (*release)(const char* module) = nullptr;
};

class AppDb {
 public:
  virtual ~AppDb() = default;
  virtual int32_t Open() = 0;
  virtual int32_t Close() = 0;
  // The title ids of the records accessed within the last three calendar months.
  virtual int32_t GetRecentTitle(std::vector<std::string>* titles) = 0;
  virtual int32_t GetAppInfo(const char* titleId, AppInfo* out) = 0;
  // Writes the recent titles with their records as a database file.
  virtual int32_t Save(const char* path);
  virtual void Dump();

  // "YYYY-MM-DD HH:MM:SS.sss" (UTC) to a tick; kAppDbInvalid for anything else.
  static int32_t parseSqliteDateTime(const char* text, TejRtcTick* out);
};

class AppDbJson : public AppDb {
 public:
  explicit AppDbJson(DiskHold hold = {}) : hold_(hold) {}
  // Reads the file when it is not read yet or has changed since it was read.
  int32_t Open() override;
  int32_t Close() override;
  int32_t GetRecentTitle(std::vector<std::string>* titles) override;
  int32_t GetAppInfo(const char* titleId, AppInfo* out) override;

  const std::vector<AppInfo>& records() const { return records_; }

 private:
  int32_t readFile(const char* path, std::string* text);
  int32_t build(const std::string& text);
  int32_t acquireHDD();
  int32_t releaseHDD();

  DiskHold hold_;
  std::vector<AppInfo> records_;
  bool open_ = false;
};

}  // namespace tej::Updater::Scheduler
