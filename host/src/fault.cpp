/*
 * Decides whether a named operation should fail now, and with which error. Faults come from the
 * environment, a file under the host root, or the arm functions, and gather in one list behind a
 * mutex. check() loads the outside faults on first use, then walks the list, counting down each
 * matching fault until it fires. Two atomic flags let a check with nothing armed return without
 * the lock.
 */
#include "host/fault.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "host/path.h"

namespace host::fault {
namespace {

struct Fault {
  std::string op;
  int cmd;
  uint64_t remaining;  // matching calls until it fires (1 = the next)
  int err;
  bool always;
  // A spent fault stays in the list but no longer matches.
  bool spent = false;
};

struct Registry {
  std::mutex lock;
  std::vector<Fault> faults;
  uint64_t fired = 0;
  bool loaded = false;  // the environment and the faults file were read
};

Registry& registry() {
  static Registry* r = new Registry();
  return *r;
}

// Set once the list has an entry and reset only by clear() or reload(), so it stays true after the
// faults are spent.
std::atomic<bool> g_armed{false};
std::atomic<bool> g_loadPending{true};

struct Named {
  const char* name;
  int value;
};
constexpr Named kErrnoNames[] = {
    {"EIO", EIO},         {"ENOSPC", ENOSPC}, {"EBUSY", EBUSY},   {"EROFS", EROFS},     {"ENOENT", ENOENT},
    {"EACCES", EACCES},   {"EPERM", EPERM},   {"EINVAL", EINVAL}, {"ETIMEDOUT", ETIMEDOUT}, {"ENXIO", ENXIO},
    {"EFAULT", EFAULT},   {"EAGAIN", EAGAIN}, {"EINTR", EINTR},   {"ENOMEM", ENOMEM},   {"ENODEV", ENODEV},
    {"ENOTDIR", ENOTDIR}, {"EEXIST", EEXIST},
};

std::string trim(std::string_view s) {
  size_t b = 0;
  size_t e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r')) --e;
  return std::string(s.substr(b, e - b));
}

// The whole text must be a number. Base 0 accepts 0x10 as 16 and reads 010 as octal 8.
bool parseNumber(const std::string& s, long long* out) {
  if (s.empty()) return false;
  char* end = nullptr;
  // strtoll reports overflow only through errno, so an old value must not linger.
  errno = 0;
  long long v = std::strtoll(s.c_str(), &end, 0);
  if (errno != 0 || end == nullptr || *end != '\0') return false;
  *out = v;
  return true;
}

bool parseErrno(const std::string& s, int* out) {
  for (const Named& n : kErrnoNames) {
    if (s == n.name) {
      *out = n.value;
      return true;
    }
  }
  long long v = 0;
  if (!parseNumber(s, &v) || v <= 0 || v > 4095) return false;
  *out = static_cast<int>(v);
  return true;
}

// Parses one "op:cmd:nth:errno[:always]" entry.
bool parseEntry(const std::string& entry, Fault* out) {
  std::vector<std::string> parts;
  std::stringstream ss(entry);
  std::string part;
  while (std::getline(ss, part, ':')) parts.push_back(trim(part));
  if (parts.size() != 4 && parts.size() != 5) return false;
  if (parts[0].empty()) return false;
  Fault f;
  f.op = parts[0];
  if (parts[1] == "*") {
    f.cmd = kAnyCmd;
  } else {
    long long cmd = 0;
    if (!parseNumber(parts[1], &cmd) || cmd < 0 || cmd > 0x7fffffff) return false;
    f.cmd = static_cast<int>(cmd);
  }
  long long nth = 0;
  if (!parseNumber(parts[2], &nth) || nth < 1) return false;
  f.remaining = static_cast<uint64_t>(nth);
  if (!parseErrno(parts[3], &f.err)) return false;
  f.always = false;
  if (parts.size() == 5) {
    if (parts[4] != "always") return false;
    f.always = true;
  }
  *out = f;
  return true;
}

// Entries end at a newline or a semicolon, so a # comment ends at a semicolon too. On failure out
// may already hold the earlier entries, and the callers discard them.
bool parseText(std::string_view text, std::vector<Fault>* out) {
  std::string all(text);
  for (char& c : all) {
    if (c == '\n') c = ';';
  }
  std::stringstream ss(all);
  std::string entry;
  while (std::getline(ss, entry, ';')) {
    entry = trim(entry);
    if (entry.empty() || entry[0] == '#') continue;
    Fault f;
    if (!parseEntry(entry, &f)) {
      std::fprintf(stderr, "[host] malformed fault entry \"%s\"\n", entry.c_str());
      return false;
    }
    out->push_back(f);
  }
  return true;
}

void addLocked(Registry& r, std::vector<Fault>&& faults) {
  for (Fault& f : faults) r.faults.push_back(std::move(f));
  if (!r.faults.empty()) g_armed.store(true);
}

// Reads OXA_HOST_FAULTS and <root>/run/faults once, at the first check.
void loadOutsideFaults() {
  if (!g_loadPending.load()) return;
  Registry& r = registry();
  std::lock_guard<std::mutex> g(r.lock);
  // Two threads can both see the pending flag set; the second one to get the lock stops here.
  if (r.loaded) return;
  r.loaded = true;
  g_loadPending.store(false);
  std::vector<Fault> faults;
  if (const char* env = std::getenv("OXA_HOST_FAULTS")) {
    // One malformed entry drops everything from the environment, but the file is still read.
    if (!parseText(env, &faults)) faults.clear();
  }
  // Uses the root in force at the first check or arm; a root set later is read only after
  // reload().
  std::ifstream in(host::root() + "/run/faults");
  if (in) {
    std::stringstream buf;
    buf << in.rdbuf();
    std::vector<Fault> fromFile;
    if (parseText(buf.str(), &fromFile)) {
      for (Fault& f : fromFile) faults.push_back(std::move(f));
    }
  }
  addLocked(r, std::move(faults));
}

}  // namespace

void arm(std::string_view op, int cmd, uint64_t nth, int err, bool always) {
  // Loaded first and outside the lock, which it takes itself. Outside faults thus stand ahead in
  // the list, and check() reports the first one that fires.
  loadOutsideFaults();
  Registry& r = registry();
  std::lock_guard<std::mutex> g(r.lock);
  Fault f;
  f.op = std::string(op);
  f.cmd = cmd;
  f.remaining = nth == 0 ? 1 : nth;
  f.err = err;
  f.always = always;
  std::vector<Fault> v;
  v.push_back(std::move(f));
  addLocked(r, std::move(v));
}

// The number becomes decimal text, so a text entry whose op is "5" matches system call 5.
void arm(int syscallNumber, int cmd, uint64_t nth, int err, bool always) {
  arm(std::to_string(syscallNumber), cmd, nth, err, always);
}

void clear() {
  Registry& r = registry();
  std::lock_guard<std::mutex> g(r.lock);
  // Marked as loaded so that the next check does not bring the environment and file faults back.
  r.loaded = true;
  g_loadPending.store(false);
  r.faults.clear();
  r.fired = 0;
  g_armed.store(false);
}

void reload() {
  {
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.lock);
    r.faults.clear();
    r.fired = 0;
    r.loaded = false;
    g_armed.store(false);
    g_loadPending.store(true);
  }
  loadOutsideFaults();
}

bool armFromText(std::string_view text) {
  std::vector<Fault> faults;
  // Parsed before anything is armed, so malformed text changes nothing.
  if (!parseText(text, &faults)) return false;
  loadOutsideFaults();
  Registry& r = registry();
  std::lock_guard<std::mutex> g(r.lock);
  addLocked(r, std::move(faults));
  return true;
}

int check(std::string_view op, int cmd) {
  loadOutsideFaults();
  if (!g_armed.load(std::memory_order_relaxed)) return 0;
  Registry& r = registry();
  std::lock_guard<std::mutex> g(r.lock);
  int result = 0;
  for (Fault& f : r.faults) {
    if (f.op != op) continue;
    if (f.cmd != kAnyCmd && f.cmd != cmd) continue;
    if (f.spent) continue;
    // With remaining at 3, two matching calls lower it to 1 and the third fires. An always fault
    // stays at 1 and fires on each match after that.
    if (f.remaining > 1) {
      --f.remaining;
      continue;
    }
    // This call is the one (or, with always, one of the ones) to fail.
    if (!f.always) f.spent = true;
    // When several faults come due on one call, the first in the list gives the error and fired
    // rises by one, but the others are used up too.
    if (result == 0) {
      result = f.err;
      ++r.fired;
    }
  }
  return result;
}

int check(int syscallNumber, int cmd) { return check(std::to_string(syscallNumber), cmd); }

uint64_t fired() {
  Registry& r = registry();
  std::lock_guard<std::mutex> g(r.lock);
  return r.fired;
}

}  // namespace host::fault
