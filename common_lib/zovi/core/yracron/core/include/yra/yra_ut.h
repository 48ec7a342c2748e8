// Engine system utilities: system flags, sleeps, registry-backed settings, text and
// path helpers, time sources, the application-state set, the wait for an IP address
// and the bandwidth meter.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "kiv/thread/mutex.h"
#include "yra/yra_heap.h"

namespace yra {

class YraCancel;

struct YraTimeval {
  int64_t tv_sec = 0;
  int64_t tv_usec = 0;
};

// Prints the engine's error line "[ZOVI] ERROR [%04X][%d]" followed by the ending
// (an empty ending ends the line).
void yraErrorLine(int module, int step, const char* endFormat, ...) __attribute__((format(printf, 3, 4)));

class YraUT {
 public:
  static void setSystemReady();
  static bool isSystemReady();
  static void waitForSystemReady(const YraCancel* cancel);
  static void requestShutdown();
  // Withdraws the request: the engine starts again after a stop (tejZoviInit).
  static void clearShutdownRequest();
  static bool isShutdownRequested();
  static void sleep(uint32_t milliseconds);

  static int32_t getSystemLanguage();
  // The system language as a bit of a language mask (getLanguageBit).
  static uint64_t getSystemLanguageBit();
  // Language 0 is the most significant bit, 63 the least; others give 0.
  static uint64_t getLanguageBit(int language);
  static yrastring getQzEnv();
  static bool isDevelopmentMode() { return false; }
  static bool isDevKit() { return false; }
  static bool isTestKit() { return false; }
  static bool isFakeFinalized();
  static int32_t getBdCopyMode();
  static int32_t getProductCode(yrastring& out);

  static yrastring formatString(const char* format, ...) __attribute__((format(printf, 1, 2)));
  static yrastring vformatString(const char* format, va_list args);
  // Decimal conversions; errorPosition gets -1 (all bits) when the whole text was
  // consumed, else the index of the first character not consumed.
  static int32_t toInteger(const char* text, unsigned* errorPosition);
  static uint32_t toUInteger(const char* text, unsigned* errorPosition);
  static int64_t toInteger64(const char* text, unsigned* errorPosition);
  static uint64_t toUInteger64(const char* text, unsigned* errorPosition);
  static const char* getFileBaseName(const char* path);
  static const char* getFileSuffix(const char* name);
  static yrastring getDirName(const char* path);
  static void tokenize(yralist<yrastring>& out, const yrastring& text, size_t start, char delimiter);
  static void tokenize(yralist<yrastring>& out, const yrastring& text, size_t start, const char* delimiters);
  // Normalises in place: 0, or -1 (path cleared) when ".." climbs above the root.
  static int32_t normalize(yrastring& path);
  static int32_t getTimeofday(YraTimeval& out);
  static uint64_t getProcessTime() { return 0; }
  static uint64_t getTscFrequency() { return 0; }
  static uint64_t readTsc() { return 0; }
};

// Which titles are running, and whether a title is pre-installed.
class YraAppUT {
 public:
  static int32_t Initialize();
  static int32_t Terminate();
  static int32_t AddLaunchedApplication(const yrastring& titleId);
  static int32_t RemoveLaunchedApplication(const yrastring& titleId);
  static int32_t IsApplicationRunning(const yrastring& titleId, bool& running);
  static int32_t IsApplicationPreInstalled(const yrastring& titleId, bool& preInstalled);
  static int32_t IsApplicationInstalled(const yrastring& titleId, bool& installed);
  static int32_t GetApplicationLaunchedContentId(yrastring& contentId);

  void addLaunchedApplication(const yrastring& titleId);
  void removeLaunchedApplication(const yrastring& titleId);
  bool isLaunchedApplication(const yrastring& titleId) const;

 private:
  yraset<yrastring> launched_;
};

namespace util {

// The connection controller's state query (0 and the state, or a negative code).
using NetStateQuery = int32_t (*)(int32_t* state);

class YraNetCheck {
 public:
  static constexpr int32_t kStateObtainingIp = 2;
  static constexpr int32_t kStateIpObtained = 3;
  // 0 once the network has an address; 0x8099000b when cancelled; 0x80990045 when the
  // seconds are used up (every state but "obtained" uses them up); the query's code.
  // seconds -1 waits without a limit.
  static int32_t waitIpObtained(const YraCancel* cancel, int32_t seconds);
  // Installs the connection controller's query (null: none, every wait gives 0x80990002).
  static void setStateQuery(NetStateQuery query);
};

}  // namespace util

// A stopwatch in whole seconds over the time of day.
class YraTimer {
 public:
  void start();
  void stop();
  // Whole seconds from the start stamp to now (the stop stamp does not limit it).
  uint64_t getElapsedSec() const;
  bool isRunning() const;

 private:
  YraTimeval start_;
  YraTimeval stop_;
};

class YraSystemLogger {
 public:
  class Bandwidth {
   public:
    Bandwidth() = default;
    void StartLog();
    void TransferLog(uint64_t bytes);
    void EndLog();
    uint32_t GetKbps() const;

   private:
    YraTimer timer_;
    uint64_t bytes_ = 0;
  };

  static int32_t ReportBandwidthDownloadData(int32_t, int32_t) { return 0; }
  static int32_t ReportDownloadSegmentCompleted(const yrastring&, uint64_t) { return 0; }
  static int32_t ReportBandwidthUploadData(int32_t, int32_t, int32_t) { return 0; }
  static int32_t ReportDownloadError(int32_t, int32_t) { return 0; }
  static int32_t ReportInstallError(int32_t, int32_t) { return 0; }
  static int32_t ReportUploadError(int32_t, int32_t, int32_t) { return 0; }
};

}  // namespace yra
