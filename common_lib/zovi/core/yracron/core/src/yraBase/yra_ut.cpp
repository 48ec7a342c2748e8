/*
 * Collects the helpers the rest of the library leans on: process-wide flags, registry settings,
 * text and number conversion, path splitting, the set of launched applications, the wait for a
 * network address, and timing. The flags share one mutex and the launched-application instance
 * another, and both mutexes outlive static destruction. The launched-application calls work only
 * between YraAppUT::Initialize() and Terminate(), and the network wait needs a state query set
 * beforehand. Number conversions share one template, which also reports where parsing stopped. The
 * bandwidth log is built on YraTimer, which takes its time from getTimeofday().
 */
#include "yra/yra_ut.h"

#include <sys/stat.h>
#include <sys/time.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/path.h"
#include "platform/kernel.h"
#include "platform/registry.h"
#include "yra/yra_buffer.h"
#include "yra/yra_errors.h"
#include "yra/yra_file.h"
#include "yra/yra_task_path.h"

namespace yra {
namespace {

// Lives for the whole process: the engine's job thread still polls the shutdown flag
// while a process that never stops the engine exits.
kiv::thread::Mutex& g_systemMutex = *new kiv::thread::Mutex("TejZoviSystem");
uint8_t g_systemReady = 0;
// Read and written only with g_systemMutex held.
uint8_t g_shutdownRequested = 0;

// Never destroyed either.
kiv::thread::Mutex& g_appMutex = *new kiv::thread::Mutex("TejZoviYraAppUTMutex");
// Null means not initialized. Creation, use and deletion all happen under g_appMutex.
YraAppUT* g_app = nullptr;

constexpr uint32_t kRegSystemLanguage = 0x256E2DC4;
constexpr uint32_t kRegQzEnv = 0x3D9D276C;
constexpr uint32_t kRegFakeFinalized = 0x05E1F1A6;
constexpr uint32_t kRegBdCopyMode = 0xD45D21EA;
constexpr uint32_t kRegProductCode = 0x2F447EA1;

// Error position of a conversion that stopped at end.
unsigned positionOf(const char* text, const char* end) {
  // ~0u says that the whole text was consumed; other values are the index of the first character
  // left over. "12x" gives 2 and "abc" gives 0, while an empty text gives ~0u, since its end is
  // its terminator.
  if (*end == '\0') return ~0u;
  return static_cast<unsigned>(end - text);
}

// strtol and strtoul as the console's C library computes them, with its 32-bit long,
// whatever the host's: a value beyond 32 bits saturates, and strtoul's minus sign negates
// modulo 2^32.
long long strtol32(const char* text, char** end, int base) {
  const long long v = std::strtoll(text, end, base);
  // "3000000000" becomes 2147483647 here; a plain cast would turn it into a negative number.
  return v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : v;
}

unsigned long long strtoul32(const char* text, char** end, int base) {
  // strtoull sets errno only on failure, so an old ERANGE would otherwise make a good value
  // saturate.
  errno = 0;
  const unsigned long long v = std::strtoull(text, end, base);
  if (errno == ERANGE) return UINT32_MAX;
  while (std::isspace(static_cast<unsigned char>(*text))) ++text;
  // The sign has to be read from the text, because strtoull has already applied it: "-1" comes
  // back as 2^64-1. Undoing that gives magnitude 1, which passes the 32-bit limit, and negating
  // again and truncating gives 4294967295. "-4294967296" has a magnitude over the limit and
  // saturates instead.
  const bool negative = *text == '-';
  const unsigned long long magnitude = negative ? 0 - v : v;
  if (magnitude > UINT32_MAX) return UINT32_MAX;
  return static_cast<uint32_t>(negative ? 0 - magnitude : magnitude);
}

// Parses in base 10; text must not be null, but errorPosition may be. Saturation is not reported
// as an error: "99999999999" read as a 32-bit integer gives 2147483647 with position ~0u.
template <class T, class Convert>
T convert(const char* text, unsigned* errorPosition, Convert conv) {
  char* end = const_cast<char*>(text);
  T v = static_cast<T>(conv(text, &end, 10));
  if (errorPosition != nullptr) *errorPosition = positionOf(text, end);
  return v;
}

// Appends to out without clearing it. Runs of delimiters count as one and those at either end are
// skipped, so "a,,b," split at commas gives "a" and "b" and never an empty token. A start at or
// past the end adds nothing.
template <class IsDelimiter>
void tokenizeWith(yralist<yrastring>& out, const yrastring& text, size_t start, IsDelimiter isDelimiter) {
  const size_t n = text.size();
  size_t i = start;
  if (i >= n) return;
  while (i < n && isDelimiter(text[i])) ++i;
  while (i < n) {
    size_t j = i;
    while (j < n && !isDelimiter(text[j])) ++j;
    out.push_back(text.substr(i, j - i));
    while (j < n && isDelimiter(text[j])) ++j;
    i = j;
  }
}

// Atomic because a waiting thread loads it on each pass while another may set it.
std::atomic<util::NetStateQuery> g_netQuery{nullptr};

}  // namespace

void yraErrorLine(int module, int step, const char* endFormat, ...) {
  // One write of the whole line: another thread's output never lands inside it.
  char text[1024];
  va_list args;
  va_start(args, endFormat);
  const int n = std::vsnprintf(text, sizeof text, endFormat, args);
  va_end(args);
  // vsnprintf returns the length the uncut text would have. From 1024 on, the buffer holds 1023
  // characters and a terminator, so index 1022 is the last character and the one given up for the
  // newline.
  if (n >= static_cast<int>(sizeof text)) text[sizeof text - 2] = '\n';  // a cut line still ends
  std::printf("[ZOVI] ERROR [%04X][%d]%s", module, step, text);
  std::fflush(stdout);
}

void YraUT::setSystemReady() {
  g_systemMutex.Lock();
  g_systemReady = 1;
  g_systemMutex.Unlock();
}

bool YraUT::isSystemReady() {
  g_systemMutex.Lock();
  g_systemMutex.Unlock();
  return true;
}

void YraUT::waitForSystemReady(const YraCancel*) {
  g_systemMutex.Lock();
  g_systemMutex.Unlock();
}

void YraUT::requestShutdown() {
  g_systemMutex.Lock();
  g_shutdownRequested = 1;
  g_systemMutex.Unlock();
}

void YraUT::clearShutdownRequest() {
  g_systemMutex.Lock();
  g_shutdownRequested = 0;
  g_systemMutex.Unlock();
}

bool YraUT::isShutdownRequested() {
  g_systemMutex.Lock();
  bool v = g_shutdownRequested != 0;
  g_systemMutex.Unlock();
  return v;
}

// The product is computed in 32 bits, so milliseconds must not exceed 4294967, a little over 71
// minutes.
void YraUT::sleep(uint32_t milliseconds) { tejKernelUsleep(milliseconds * 1000u); }

// Falls back to the initial value when the current one cannot be read. If that fails too, the
// error code is returned in place of a language, so callers must check the range.
int32_t YraUT::getSystemLanguage() {
  int32_t value = 0;
  if (tejRegMgrGetInt(kRegSystemLanguage, &value) == 0) return value;
  int32_t rc = tejRegMgrGetIntInitVal(kRegSystemLanguage, &value);
  return rc == 0 ? value : rc;
}

// Bits count from the top: language 0 is 0x8000000000000000, 1 is 0x4000000000000000 and 63 is 1.
// Anything else, such as an error code from getSystemLanguage() outside 0 to 63, gives no bit at
// all; shifting by such a value would be undefined.
uint64_t YraUT::getLanguageBit(int language) {
  if (language < 0 || language > 63) return 0;
  return 1ull << (63 - language);
}

uint64_t YraUT::getSystemLanguageBit() { return getLanguageBit(getSystemLanguage()); }

yrastring YraUT::getQzEnv() {
  char buf[17] = {};
  if (tejRegMgrGetStr(kRegQzEnv, buf, sizeof(buf)) != 0) {
    // Clears whatever the failed read may have left, so that the fallback starts from an empty
    // buffer.
    std::memset(buf, 0, sizeof(buf));
    if (tejRegMgrGetStrInitVal(kRegQzEnv, buf, sizeof(buf)) != 0) return yrastring();
  }
  buf[16] = '\0';
  return yrastring(buf);
}

bool YraUT::isFakeFinalized() {
  int32_t value = 0;
  return tejRegMgrGetInt(kRegFakeFinalized, &value) == 0 && value == 1;
}

// A failed read and a stored 0 look the same to the caller.
int32_t YraUT::getBdCopyMode() {
  int32_t value = 0;
  return tejRegMgrGetInt(kRegBdCopyMode, &value) == 0 ? value : 0;
}

// Four hex digits are a minimum: 5 gives "0005", and larger values grow longer. On failure out is
// left as it was.
int32_t YraUT::getProductCode(yrastring& out) {
  int32_t value = 0;
  int32_t rc = tejRegMgrGetInt(kRegProductCode, &value);
  if (rc != 0) return rc;
  out = formatString("%04X", static_cast<unsigned>(value));
  return 0;
}

yrastring YraUT::formatString(const char* format, ...) {
  va_list args;
  va_start(args, format);
  yrastring s = vformatString(format, args);
  va_end(args);
  return s;
}

// Formats twice: the first pass only measures, the second writes. An empty result and a formatting
// error both give an empty string.
yrastring YraUT::vformatString(const char* format, va_list args) {
  va_list again;
  // The measuring pass uses up args, so the second pass needs its own copy.
  va_copy(again, args);
  const int n = std::vsnprintf(nullptr, 0, format, args);
  yrastring s;
  if (n >= 1) {
    s.resize(static_cast<size_t>(n));
    // The size includes the terminator; with n alone the last character would be cut off.
    std::vsnprintf(s.data(), static_cast<size_t>(n) + 1, format, again);
  }
  va_end(again);
  return s;
}

int32_t YraUT::toInteger(const char* text, unsigned* errorPosition) {
  return convert<int32_t>(text, errorPosition, strtol32);
}

uint32_t YraUT::toUInteger(const char* text, unsigned* errorPosition) {
  return convert<uint32_t>(text, errorPosition, strtoul32);
}

int64_t YraUT::toInteger64(const char* text, unsigned* errorPosition) {
  return convert<int64_t>(text, errorPosition, [](const char* t, char** e, int b) { return std::strtoll(t, e, b); });
}

uint64_t YraUT::toUInteger64(const char* text, unsigned* errorPosition) {
  return convert<uint64_t>(text, errorPosition,
                           [](const char* t, char** e, int b) { return std::strtoull(t, e, b); });
}

// The separators are tried in this order, and the first kind present decides, not the rightmost:
// "a/b:c" gives "b:c". The result points into path and is empty when path ends in the separator
// found.
const char* YraUT::getFileBaseName(const char* path) {
  for (char sep : {'/', '\\', ':'}) {
    if (const char* p = std::strrchr(path, sep)) return p + 1;
  }
  return path;
}

// Returns a pointer into name, null without a dot and an empty string after a trailing one.
// "a.tar.gz" gives "gz". Pass a base name, since a dot in a folder counts as well: "v1.2/file"
// gives "2/file".
const char* YraUT::getFileSuffix(const char* name) {
  const char* p = std::strrchr(name, '.');
  return p == nullptr ? nullptr : p + 1;
}

// Cuts at the last separator of either kind and drops it: "a/b/c" gives "a/b" and "/c" gives an
// empty string. A path with no separator comes back whole, not empty.
yrastring YraUT::getDirName(const char* path) {
  if (path == nullptr) return yrastring();
  const char* slash = std::strrchr(path, '/');
  const char* back = std::strrchr(path, '\\');
  const char* last = slash > back ? slash : back;
  if (last == nullptr) return yrastring(path);
  return yrastring(path, static_cast<size_t>(last - path));
}

void YraUT::tokenize(yralist<yrastring>& out, const yrastring& text, size_t start, char delimiter) {
  tokenizeWith(out, text, start, [delimiter](char c) { return c == delimiter; });
}

void YraUT::tokenize(yralist<yrastring>& out, const yrastring& text, size_t start, const char* delimiters) {
  // strchr also finds the terminator of its string, so without the first test a zero byte inside
  // the text would count as a delimiter.
  tokenizeWith(out, text, start, [delimiters](char c) { return c != '\0' && std::strchr(delimiters, c) != nullptr; });
}

// An empty path is accepted as it is. A path that cannot be normalized is emptied, so the
// unchecked text does not stay behind with a caller that ignores the code.
int32_t YraUT::normalize(yrastring& path) {
  if (path.empty()) return 0;
  std::string normal;
  if (!host::normalizePath(std::string_view(path.data(), path.size()), normal)) {
    path.clear();
    return -1;
  }
  path.assign(normal.data(), normal.size());
  return 0;
}

int32_t YraUT::getTimeofday(YraTimeval& out) {
  struct timeval tv;
  int32_t rc = tejKernelGettimeofday(&tv);
  if (rc != 0) return rc;
  out.tv_sec = static_cast<int64_t>(tv.tv_sec);
  out.tv_usec = static_cast<int64_t>(tv.tv_usec);
  return 0;
}

// A second call does not replace the instance: it returns kAlreadyInitialized, and the recorded
// titles stay.
int32_t YraAppUT::Initialize() {
  g_appMutex.Lock();
  int32_t rc = 0;
  if (g_app != nullptr) {
    rc = result::kAlreadyInitialized;
  } else {
    g_app = heapNew<YraAppUT>();
    if (g_app == nullptr) rc = result::kNoMemory;
  }
  g_appMutex.Unlock();
  return rc;
}

// Returns 0 whether or not an instance existed. The recorded titles go with it, and a later
// Initialize() starts with a new instance.
int32_t YraAppUT::Terminate() {
  g_appMutex.Lock();
  heapDelete(g_app);
  g_app = nullptr;
  g_appMutex.Unlock();
  return 0;
}

// Runs op on the instance under the helper mutex; 0x80990002 without an instance.
template <class Op>
int32_t withApp(Op op) {
  // The mutex is held while op runs, so Terminate() on another thread cannot delete the instance
  // under it.
  g_appMutex.Lock();
  int32_t rc = result::kNotInitialized;
  if (g_app != nullptr) {
    op(*g_app);
    rc = 0;
  }
  g_appMutex.Unlock();
  return rc;
}

int32_t YraAppUT::AddLaunchedApplication(const yrastring& titleId) {
  return withApp([&titleId](YraAppUT& app) { app.addLaunchedApplication(titleId); });
}

int32_t YraAppUT::RemoveLaunchedApplication(const yrastring& titleId) {
  return withApp([&titleId](YraAppUT& app) { app.removeLaunchedApplication(titleId); });
}

// Without an instance the code is kNotInitialized and running is not written.
int32_t YraAppUT::IsApplicationRunning(const yrastring& titleId, bool& running) {
  return withApp([&](YraAppUT& app) { running = app.isLaunchedApplication(titleId); });
}

int32_t YraAppUT::IsApplicationPreInstalled(const yrastring& titleId, bool& preInstalled) {
  // The title id names a folder: only a single path component is joined.
  yrastring dir;
  // Set before the lookup can fail, so the caller has a defined answer on the error path too. This
  // check looks at the file system and needs no Initialize().
  preInstalled = false;
  const int32_t rc = YraTaskPathUtil::GetPreInstalledAppDirectoryName(titleId, dir);
  if (rc < 0) return rc;
  const yrastring path = dir + "/app.pkg";
  preInstalled = YraFileUT::IsFileExists(path.c_str());
  return 0;
}

int32_t YraAppUT::IsApplicationInstalled(const yrastring&, bool&) { return result::kNotSupported; }

int32_t YraAppUT::GetApplicationLaunchedContentId(yrastring&) { return result::kNotSupported; }

void YraAppUT::addLaunchedApplication(const yrastring& titleId) { launched_.insert(titleId); }

void YraAppUT::removeLaunchedApplication(const yrastring& titleId) { launched_.erase(titleId); }

bool YraAppUT::isLaunchedApplication(const yrastring& titleId) const { return launched_.count(titleId) != 0; }

namespace util {

void YraNetCheck::setStateQuery(NetStateQuery query) { g_netQuery = query; }

// Asks for the state about once a second. With seconds 3 there are three queries, each followed by
// a one-second sleep, and then kNoIpAddress. A value of -1 waits without limit, while 0 and other
// negative values fail at once, before any query.
int32_t YraNetCheck::waitIpObtained(const YraCancel* cancel, int32_t seconds) {
  if (seconds != -1 && seconds < 1) return result::kNoIpAddress;
  int64_t budget = seconds;
  for (;;) {
    // Tested on every pass before the query, so a cancel is noticed after at most about one sleep
    // plus the time the query takes.
    if (cancel != nullptr && cancel->IsCanceled()) return result::kCanceled;
    const util::NetStateQuery query = g_netQuery.load();
    if (query == nullptr) return result::kNotInitialized;
    int32_t state = 0;
    int32_t rc = query(&state);
    if (rc < 0) return rc;
    if (state == kStateIpObtained) return 0;
    // Every other state, obtaining an address included, uses up the budget, so a
    // connection stuck on its address request cannot hold the caller for ever.
    if (seconds != -1) --budget;
    YraUT::sleep(1000);
    if (seconds != -1 && budget <= 0) return result::kNoIpAddress;
  }
}

}  // namespace util

// Clearing stop_ is what marks the timer as running again. If the clock cannot be read, start_
// keeps its earlier value.
void YraTimer::start() {
  stop_ = YraTimeval();
  YraTimeval now;
  if (YraUT::getTimeofday(now) == 0) start_ = now;
}

void YraTimer::stop() { YraUT::getTimeofday(stop_); }

uint64_t YraTimer::getElapsedSec() const {
  YraTimeval now;
  if (YraUT::getTimeofday(now) != 0) return 0;
  // Plain whole seconds elapsed (a borrow when the microseconds went back).
  int64_t sec = now.tv_sec - start_.tv_sec;
  // From 10.9 s to 12.1 s the seconds differ by 2, but only 1.2 s have passed, so one is taken
  // off. If the clock was set back the difference is negative and the result is 0.
  if (now.tv_usec < start_.tv_usec) --sec;
  return sec < 0 ? 0 : static_cast<uint64_t>(sec);
}

// A tv_sec of 0 stands for "not set" in both fields.
bool YraTimer::isRunning() const { return start_.tv_sec != 0 && stop_.tv_sec == 0; }

void YraSystemLogger::Bandwidth::StartLog() {
  bytes_ = 0;
  timer_.start();
}

void YraSystemLogger::Bandwidth::TransferLog(uint64_t bytes) { bytes_ += bytes; }

void YraSystemLogger::Bandwidth::EndLog() { timer_.stop(); }

// Kilobits of 1000 bits: 1000000 bytes over 4 s give 2000. Time counts in whole seconds, so the
// rate is 0 during the first one, which also avoids a division by zero.
uint32_t YraSystemLogger::Bandwidth::GetKbps() const {
  if (bytes_ == 0) return 0;
  const uint64_t e = timer_.getElapsedSec();
  if (e == 0) return 0;
  return static_cast<uint32_t>(bytes_ * 8 / e / 1000);
}

}  // namespace yra
