/*
 * Loads title records from a JSON array on disk and answers which titles were used in the last
 * three months and what is stored for one of them. AppDbJson::Open reads and parses the whole file
 * under a disk hold, then fills records_; GetRecentTitle and GetAppInfo work on that copy without
 * touching the disk, so Open has to succeed first for them to find its titles. Save in the base
 * class goes the other way: it takes its rows through those two lookups and writes them under the
 * same member names that build reads.
 */
#include "updater/app_db.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "json/json.h"
#include "kiv/dir.h"
#include "platform/kernel.h"
#include "updater/result.h"

namespace tej::Updater::Scheduler {
namespace {

constexpr size_t kDateTimeLength = 23;

// Copies a text into a fixed field, cut to leave room for the terminating zero.
template <size_t N>
void copyField(char (&field)[N], std::string_view text) {
  // An empty view may carry a null data pointer, so the copy is skipped for n of 0 and the field
  // becomes an empty string.
  size_t n = std::min(text.size(), N - 1);
  if (n > 0) std::memcpy(field, text.data(), n);
  field[n] = '\0';
}

// "YYYY-MM-DD HH:MM:SS.sss": digits and separators where they belong.
bool hasDateTimeShape(const char* t) {
  // Reads exactly 23 bytes without looking for a terminator, so the caller checks the length
  // first.
  for (size_t i = 0; i < kDateTimeLength; ++i) {
    char c = t[i];
    switch (i) {
      case 4:
      case 7:
        if (c != '-') return false;
        break;
      case 10:
        if (c != ' ' && c != 'T') return false;
        break;
      case 13:
      case 16:
        if (c != ':') return false;
        break;
      case 19:
        if (c != '.') return false;
        break;
      default:
        if (c < '0' || c > '9') return false;
    }
  }
  return true;
}

// Expects digits at all n positions, which hasDateTimeShape has established; "2024-03-05" with at
// 5 and n 2 gives 3.
int field(const char* t, size_t at, size_t n) {
  int v = 0;
  for (size_t i = 0; i < n; ++i) v = v * 10 + (t[at + i] - '0');
  return v;
}

// Every field within its range: the clock library would carry a 30 February into March.
bool hasValidFields(const char* t) {
  int year = field(t, 0, 4), month = field(t, 5, 2), day = field(t, 8, 2);
  // The month is checked before the day, so the days-in-month call only gets months 1 to 12.
  if (year < 1 || month < 1 || month > 12 || day < 1 || day > tejRtcGetDaysInMonth(year, month)) return false;
  return field(t, 11, 2) < 24 && field(t, 14, 2) < 60 && field(t, 17, 2) < 60;
}

tej::Json::String jsonText(const char* text) { return tej::Json::String(text); }

}  // namespace

int32_t AppDb::parseSqliteDateTime(const char* text, TejRtcTick* out) {
  if (text == nullptr || out == nullptr) return result::kAppDbInvalid;
  // The order matters: the length check makes the shape check's reads valid, and the shape check
  // guarantees the digits that the field check converts.
  if (strnlen(text, 32) != kDateTimeLength || !hasDateTimeShape(text) || !hasValidFields(text))
    return result::kAppDbInvalid;
  char copy[kDateTimeLength + 1];
  std::memcpy(copy, text, kDateTimeLength + 1);
  copy[10] = 'T';
  // "2024-03-05 07:08:09.123" becomes "2024-03-05T07:08:09.12Z", so the resulting tick can be up
  // to 9 ms early.
  copy[22] = 'Z';  // the last millisecond digit makes way for the zone
  int32_t r = tejRtcParseDateTime(out, copy);
  return r != 0 ? r : result::kOk;
}

int32_t AppDb::Save(const char* path) {
  if (path == nullptr || path[0] == '\0') return result::kAppDbInvalid;
  std::string dir(path);
  size_t slash = dir.rfind('/');
  // "/a/b.json" gives "/a"; a bare file name or a file directly under the root gives an empty
  // text, and then no directory is created.
  dir = slash == std::string::npos ? std::string() : dir.substr(0, slash);
  if (!dir.empty() && !kiv::Dir::IsExist(dir.c_str())) {
    if (int32_t r = kiv::Dir::CreateRecursive(dir.c_str()); r < 0) return r;
  }
  std::vector<std::string> titles;
  // Only titles that GetRecentTitle lists are written, so older records are left out of the saved
  // file.
  if (int32_t r = GetRecentTitle(&titles); r != 0) return r;
  std::string text;
  try {
    tej::Json::Array array;
    for (const std::string& id : titles) {
      AppInfo info;
      if (GetAppInfo(id.c_str(), &info) != 0) continue;
      tej::Json::Object object;
      object.emplace(jsonText("TITLE_ID"), tej::Json::Value(jsonText(info.titleId)));
      object.emplace(jsonText("TITLE"), tej::Json::Value(jsonText(info.title)));
      object.emplace(jsonText("CONTENT_ID"), tej::Json::Value(jsonText(info.contentId)));
      object.emplace(jsonText("APP_VER"), tej::Json::Value(jsonText(info.appVer)));
      object.emplace(jsonText("LAST_ACCESS_TIME"), tej::Json::Value(jsonText(info.lastAccessTime)));
      array.push_back(tej::Json::Value(object));
    }
    tej::Json::Value root(array);
    tej::Json::String out;
    if (int r = root.serialize(out); r < 0) return r;
    text.assign(out.data(), out.size());
  } catch (int) {
    return tej::Json::kErrorNoMemory;
  }
  // Opening truncates the file, so the text is complete by now; a failed lookup or serialization
  // returns earlier and leaves an existing file as it was.
  int32_t fd = tejKernelOpen(path, O_RDWR | O_CREAT | O_TRUNC, 0777);
  if (fd < 0) return fd;
  size_t done = 0;
  int32_t r = 0;
  while (done < text.size()) {
    int32_t n = tejKernelWrite(fd, text.data() + done, text.size() - done);
    // A write may take only part of the text, hence the loop; a result of 0 is treated as an error
    // because retrying it could go on forever.
    if (n <= 0) {
      r = n < 0 ? n : result::kAppDbInvalid;
      break;
    }
    done += size_t(n);
  }
  tejKernelClose(fd);
  return r;
}

void AppDb::Dump() {
  std::vector<std::string> titles;
  if (GetRecentTitle(&titles) != 0) return;
  for (const std::string& id : titles) {
    AppInfo info;
    GetAppInfo(id.c_str(), &info);
  }
}

// ---- AppDbJson ------------------------------------------------------------------

int32_t AppDbJson::acquireHDD() {
  // Without an acquire hook the hold counts as taken, and positive hook results are reduced to 0
  // so that callers see only 0 or an error.
  if (hold_.acquire == nullptr) return 0;
  int32_t r = hold_.acquire(kDiskHoldName);
  return r < 0 ? r : 0;
}

int32_t AppDbJson::releaseHDD() {
  if (hold_.release == nullptr) return 0;
  int32_t r = hold_.release(kDiskHoldName);
  return r < 0 ? r : 0;
}

int32_t AppDbJson::readFile(const char* path, std::string* text) {
  int32_t fd = tejKernelOpen(path, O_RDONLY, 0);
  if (fd < 0) return fd;
  // Read to the end: only a read of 0 bytes ends the file, a short read does not.
  char block[512];
  int32_t r = 0;
  for (;;) {
    int32_t n = tejKernelRead(fd, block, sizeof block);
    if (n < 0) {
      r = n;
      break;
    }
    if (n == 0) break;
    text->append(block, size_t(n));
  }
  tejKernelClose(fd);
  return r;
}

int32_t AppDbJson::build(const std::string& text) {
  try {
    tej::Json::Value root;
    if (int r = tej::Json::Parser::parse(root, text.data(), uint32_t(text.size())); r != 0) {
      std::printf("[ERROR]appdb: not JSON : %x\n", unsigned(r));
      return r;
    }
    if (root.getType() != tej::Json::kValueTypeArray) {
      std::printf("[ERROR]appdb: top level is not an array\n");
      return tej::Json::kErrorSyntax;
    }
    // The order is tied to the texts indices used below: 1 is the content id and 2 the title.
    static constexpr const char* kMembers[] = {"TITLE_ID", "CONTENT_ID", "TITLE", "APP_VER", "LAST_ACCESS_TIME"};
    std::vector<AppInfo> records;
    unsigned index = 0;
    for (const tej::Json::Value& row : root.getArray()) {
      ++index;
      // A row that is not an object or names no title cannot be looked up: refused.
      const tej::Json::Value* id = row.getType() == tej::Json::kValueTypeObject
                                       ? row.referValue(tej::Json::String("TITLE_ID"))
                                       : nullptr;
      if (id == nullptr || id->getType() != tej::Json::kValueTypeString || id->getString().empty()) {
        std::printf("[ERROR]appdb: row %u has no title id\n", index);
        continue;
      }
      std::string_view texts[5];
      for (size_t m = 0; m < 5; ++m) {
        const tej::Json::Value* v = row.referValue(tej::Json::String(kMembers[m]));
        // A missing or non-string member stays empty. A row without LAST_ACCESS_TIME is therefore
        // kept and found by GetAppInfo, but GetRecentTitle passes over it.
        if (v != nullptr && v->getType() == tej::Json::kValueTypeString)
          texts[m] = std::string_view(v->getString().data(), v->getString().size());
      }
      AppInfo info;
      // The views own no text, so it is copied into info while the parsed tree still exists.
      copyField(info.titleId, texts[0]);
      copyField(info.contentId, texts[1]);
      copyField(info.title, texts[2]);
      copyField(info.appVer, texts[3]);
      copyField(info.lastAccessTime, texts[4]);
      records.push_back(info);
    }
    // Replaced only once the whole array has been read, so an earlier error return leaves records_
    // unchanged.
    records_ = std::move(records);
  } catch (int) {
    return tej::Json::kErrorNoMemory;
  }
  return result::kOk;
}

int32_t AppDbJson::Open() {
  // Read once for the life of the database: a later change of the file is not seen.
  if (open_) return result::kOk;
  records_.clear();
  if (int32_t r = acquireHDD(); r < 0) {
    releaseHDD();
    return r;
  }
  std::string text;
  int32_t r = readFile(kAppDbPath, &text);
  if (r == 0) r = build(text);
  releaseHDD();
  if (r != 0) {
    std::printf("[ERROR]appdb: %s not read : %x\n", kAppDbPath, unsigned(r));
    return r;
  }
  // Set only on success, so a call after a failed Open tries the file again.
  open_ = true;
  return result::kOk;
}

// Keeps records_ and open_, so lookups still answer afterwards and another Open does not reread
// the file.
int32_t AppDbJson::Close() { return result::kOk; }

int32_t AppDbJson::GetRecentTitle(std::vector<std::string>* titles) {
  if (titles == nullptr) return result::kAppDbInvalid;
  TejRtcTick now = 0, limit = 0;
  if (int32_t r = tejRtcGetCurrentTick(&now); r != 0) return r;
  // With a current time of 15 June the limit is 15 March at the same time of day; an access
  // exactly at the limit is not recent.
  if (int32_t r = tejRtcTickAddMonths(&limit, &now, -3); r != 0) return r;
  titles->clear();
  for (const AppInfo& info : records_) {
    TejRtcTick access = 0;
    if (parseSqliteDateTime(info.lastAccessTime, &access) != 0) continue;
    if (access > limit) titles->emplace_back(info.titleId);
  }
  return result::kOk;
}

int32_t AppDbJson::GetAppInfo(const char* titleId, AppInfo* out) {
  if (titleId == nullptr || out == nullptr) return result::kAppDbInvalid;
  for (const AppInfo& info : records_) {
    // The first match wins: if two rows share an id, the later one is never returned, though
    // GetRecentTitle can list the id twice.
    if (std::strncmp(info.titleId, titleId, sizeof info.titleId) == 0) {
      *out = info;
      return result::kOk;
    }
  }
  return result::kAppDbInvalid;
}

}  // namespace tej::Updater::Scheduler
