// oxa-zovi list HOST_ROOT
// oxa-zovi info HOST_ROOT ID
// oxa-zovi json HOST_ROOT
//
// Starts the transfer engine on a host root, as the service process does at boot, and
// prints what it restored from "/user/zovi/task":
//   list: one line per task in queue order:
//     "<id> type=<t> subtype=<s> state=<st> run=<r> progress=<done>/<total> error=<result>
//     title=<text>" (the result in hexadecimal: 0x0, or the error the task keeps)
//   info: the information values of task ID (hexadecimal), one "<kind> <value id>[<index>]
//     <value>" line each; a value the task cannot give shows its result code.
//   json: reads lines "<command id in hex> <request JSON>" from standard input and runs
//     each through the JSON command interface, printing one line per input line:
//     "<result code> <reply JSON>", the result code and the reply text ("{}" when the
//     command wrote none). A line the interface refuses is named on standard error and
//     makes the exit status 1 once every line has run: one without a hexadecimal 32-bit
//     id (it answers "0x80990004 (INVALID_ARGUMENT) {}"), without a request after the id,
//     with a request that is no JSON or has no "data" member, or with a command id the
//     interface does not know. A command that runs and fails is a reply, not a refusal.
// Result codes are printed with their names, the engine's first: "0x80990002
// (NOT_INITIALIZED)", the number alone where no list has it. The engine's own log lines
// go to standard error. A failed start prints its result code and exits 1; an unknown
// task id exits 1 after "0x80990019 (TASK_NOT_FOUND)".
//
// The engine runs on the same file system as the service process: the partitions' device
// folders under the host root mounted on "/user" and "/oxa_user", both writable. The tool
// holds the host root's lock while it runs: it refuses a root a running service process
// (or another tool) uses.
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host/hex.h"
#include "host/host_root.h"
#include "json/json.h"
#include "result_names/result_names.h"
#include "net/net.h"
#include "tls/ssl.h"
#include "yra/yra_errors.h"
#include "yra/yra_task_manager.h"
#include "yra/yra_transfer_actions.h"
#include "zovi/tej_zovi.h"
#include "tool_cli/cli.h"

namespace {

using yra::YraTask;
using yra::YraTaskManager;

// A result code with its name, the engine's first.
std::string code(int32_t r) { return oxa::results::describe(r, oxa::results::zovi); }

// Sends standard output to standard error while the engine talks.
class QuietStdout {
 public:
  QuietStdout() {
    std::fflush(stdout);
    saved_ = dup(1);
    dup2(2, 1);
  }
  ~QuietStdout() {
    std::fflush(stdout);
    dup2(saved_, 1);
    close(saved_);
  }

 private:
  int saved_ = -1;
};

void listTask(YraTask& t) {
  TejZoviTaskProgress p{};
  t.getProgress(p);
  TejZoviDownloadTaskInfo info{};
  t.getTaskInfo(info);
  info.title[sizeof(info.title) - 1] = '\0';
  const TejZoviTaskParam w = t.getParam();
  std::printf("%08x type=%u subtype=%u state=%u run=%u progress=%llu/%llu error=0x%x title=%s\n",
              static_cast<unsigned>(t.getTaskId()), yra::task_param::type(w), yra::task_param::subType(w),
              yra::task_param::state(w), yra::task_param::runState(w),
              static_cast<unsigned long long>(p.totalTransferred), static_cast<unsigned long long>(p.totalLength),
              static_cast<unsigned>(t.getResult()), info.title);
}

void infoTask(YraTask& t) {
  long long count = 0;
  namespace info = yra::task_info;
  if (t.getTaskInfoValueInt(info::kItemCount, count, 0) != 0 || count < 1) count = 1;
  if (count > 32) count = 32;
  const auto printInt = [&](int id, uint32_t index) {
    long long v = 0;
    const int32_t r = t.getTaskInfoValueInt(id, v, index);
    if (r == 0) {
      std::printf("int %d[%u] %lld\n", id, index, v);
    } else {
      std::printf("int %d[%u] %s\n", id, index, code(r).c_str());
    }
  };
  const auto printText = [&](int id, uint32_t index) {
    yra::yrastring v;
    const int32_t r = t.getTaskInfoValueString(id, v, index);
    if (r == 0) {
      std::printf("str %d[%u] %s\n", id, index, v.c_str());
    } else {
      std::printf("str %d[%u] %s\n", id, index, code(r).c_str());
    }
  };
  for (int id : {info::kItemCount, info::kTotalSize, info::kFreeSpace, info::kAdmission, info::kSourceType,
                 info::kNotificationTick}) {
    printInt(id, 0);
  }
  for (int id : {info::kItemSize, info::kItemVersion, info::kItemSdkVersion}) {
    for (uint32_t i = 0; i < count; ++i) printInt(id, i);
  }
  for (int id : {info::kTitleId, info::kUploadedItemId, info::kUploadedUrl, info::kFirstItemSource, info::kPatchVersion,
                 info::kContentId}) {
    printText(id, 0);
  }
  for (int id : {info::kItemSource, info::kItemDestination}) {
    for (uint32_t i = 0; i < count; ++i) printText(id, i);
  }
}

// The JSON library's memory for the json command: the C heap.
class MallocAllocator : public tej::Json::MemAllocator {
 public:
  void* allocate(uint32_t size, void*) override { return std::malloc(size); }
  void deallocate(void* p, void*) override { std::free(p); }
};

// The command id of a line: hexadecimal digits (an optional 0x first) up to the first
// blank, at most 32 bits; the rest after the blanks is the request. False for a line
// without one.
bool splitLine(const std::string& line, uint32_t& id, std::string& request) {
  size_t end = line.find_first_of(" \t");
  if (end == std::string::npos) end = line.size();
  size_t first = 0;
  if (end >= 2 && line[0] == '0' && (line[1] == 'x' || line[1] == 'X')) first = 2;
  if (end == first || end - first > 8) return false;
  uint32_t value = 0;
  for (size_t i = first; i < end; ++i) {
    const int digit = host::hexDigit(line[i]);
    if (digit < 0) return false;
    value = value << 4 | static_cast<uint32_t>(digit);
  }
  const size_t rest = line.find_first_not_of(" \t", end);
  id = value;
  request = rest == std::string::npos ? std::string() : line.substr(rest);
  return true;
}

// Why the command interface refuses a request before any command runs, or null.
const char* refusal(const std::string& request) {
  if (request.empty()) return "no request after the command id";
  tej::Json::Value root;
  if (tej::Json::Parser::parse(root, request.data(), static_cast<uint32_t>(request.size())) < 0) {
    return "the request is not JSON";
  }
  if (root["data"].getType() == tej::Json::kValueTypeNull) return "the request has no \"data\"";
  return nullptr;
}

// False when a line was refused.
bool runJsonCommands() {
  bool allTaken = true;
  std::string line;
  char* buffer = nullptr;
  size_t capacity = 0;
  ssize_t n = 0;
  unsigned long number = 0;
  while ((n = getline(&buffer, &capacity, stdin)) >= 0) {
    line.assign(buffer, static_cast<size_t>(n));
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    uint32_t id = 0;
    std::string request;
    int32_t r = yra::result::kInvalidArgument;
    tej::Json::String reply;
    ++number;
    if (splitLine(line, id, request)) {
      // The engine's own lines go to standard error: standard output carries replies only.
      {
        QuietStdout quiet;
        r = tejZoviSyncCall(id, tej::Json::String(request.data(), request.size()), reply);
      }
      const char* why = refusal(request);
      if (why == nullptr && r == yra::result::kUnknownCommand) why = "no such command";
      if (why != nullptr) {
        std::fprintf(stderr, "oxa-zovi: line %lu: %s\n", number, why);
        allTaken = false;
      }
    } else {
      std::fprintf(stderr, "oxa-zovi: line %lu: no hexadecimal command id\n", number);
      allTaken = false;
    }
    std::printf("%s %s\n", code(r).c_str(), reply.empty() ? "{}" : reply.c_str());
    std::fflush(stdout);
  }
  std::free(buffer);
  return allTaken;
}

constexpr char kUsage[] =
    "usage: oxa-zovi list HOST_ROOT | oxa-zovi info HOST_ROOT ID | oxa-zovi json HOST_ROOT\n";

int usage() { return oxa::cli::badUsage(kUsage); }

}  // namespace

int main(int argc, char** argv) {
  oxa::cli::helpOnRequest(argc, argv, kUsage);
  if (argc < 3 || oxa::cli::hasOption(argc, argv, 1)) return usage();
  const bool list = std::strcmp(argv[1], "list") == 0 && argc == 3;
  const bool info = std::strcmp(argv[1], "info") == 0 && argc == 4;
  const bool json = std::strcmp(argv[1], "json") == 0 && argc == 3;
  if (!list && !info && !json) return usage();
  // The file system of the service process, before any thread starts.
  if (!host::hostroot::openForTool("oxa-zovi", argv[2])) return 1;
  // Started before the engine, stopped after it: the engine's tasks read JSON files too.
  MallocAllocator allocator;
  tej::Json::InitParameter jsonParam;
  jsonParam.allocator = &allocator;
  jsonParam.fileBufferSize = 4096;
  tej::Json::Initializer jsonLibrary;
  if (jsonLibrary.initialize(&jsonParam) != 0) {
    std::fprintf(stderr, "oxa-zovi: the JSON library does not start\n");
    return 1;
  }
  int32_t r = 0;
  {
    QuietStdout quiet;
    tejNetInit();
    tejSslGlobalInit();
    const TejZoviInitParam param{0, 0};
    yra::installTransferHooks();
    r = tejZoviInit(&param);
  }
  if (r != 0) {
    std::printf("%s\n", code(r).c_str());
    return 1;
  }
  int status = 0;
  if (json) {
    if (!runJsonCommands()) status = 1;
  } else {
    yra::YraEngineLock& lock = YraTaskManager::engineLock();
    lock.Lock();
    YraTaskManager* m = YraTaskManager::getInstance();
    std::vector<YraTask*> tasks;
    const auto collect = [&](YraTask* t) { tasks.push_back(t); };
    m->downloadExecutor().ForEach(collect);
    m->uploadExecutor().ForEach(collect);
    if (list) {
      for (YraTask* t : tasks) listTask(*t);
    } else {
      const int32_t id = static_cast<int32_t>(std::strtoul(argv[3], nullptr, 16));
      YraTask* t = nullptr;
      if (m->findTask(id, t)) {
        infoTask(*t);
      } else {
        std::printf("%s\n", code(yra::result::kTaskNotFound).c_str());
        status = 1;
      }
    }
    lock.Unlock();
  }
  std::fflush(stdout);
  {
    QuietStdout quiet;
    tejZoviTerm();
  }
  return status;
}
