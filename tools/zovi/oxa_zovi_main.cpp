// oxa-zovi list HOST_ROOT
// oxa-zovi info HOST_ROOT ID
//
// Starts the transfer engine on a host root, as the service process does at boot, and
// prints what it restored from "/user/zovi/task":
//   list: one line per task in queue order:
//     "<id> type=<t> subtype=<s> state=<st> run=<r> progress=<done>/<total> title=<text>"
//   info: the information values of task ID (hexadecimal), one "<kind> <value id>[<index>]
//     <value>" line each; a value the task cannot give shows its result code.
// The engine's own log lines go to standard error. A failed start prints its result
// code as 0x%08x and exits 1; an unknown task id exits 1 after "0x80990019".
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host/path.h"
#include "net/net.h"
#include "tls/ssl.h"
#include "yra/yra_errors.h"
#include "yra/yra_task_manager.h"
#include "zovi/tej_zovi.h"

namespace {

using yra::YraTask;
using yra::YraTaskManager;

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
  std::printf("%08x type=%u subtype=%u state=%u run=%u progress=%llu/%llu title=%s\n",
              static_cast<unsigned>(t.getTaskId()), yra::task_param::type(w), yra::task_param::subType(w),
              yra::task_param::state(w), yra::task_param::runState(w),
              static_cast<unsigned long long>(p.totalTransferred), static_cast<unsigned long long>(p.totalLength),
              info.title);
}

void infoTask(YraTask& t) {
  long long count = 0;
  if (t.getTaskInfoValueInt(3, count, 0) != 0 || count < 1) count = 1;
  if (count > 32) count = 32;
  const auto printInt = [&](int id, uint32_t index) {
    long long v = 0;
    const int32_t r = t.getTaskInfoValueInt(id, v, index);
    if (r == 0) {
      std::printf("int %d[%u] %lld\n", id, index, v);
    } else {
      std::printf("int %d[%u] 0x%08x\n", id, index, static_cast<uint32_t>(r));
    }
  };
  const auto printText = [&](int id, uint32_t index) {
    yra::yrastring v;
    const int32_t r = t.getTaskInfoValueString(id, v, index);
    if (r == 0) {
      std::printf("str %d[%u] %s\n", id, index, v.c_str());
    } else {
      std::printf("str %d[%u] 0x%08x\n", id, index, static_cast<uint32_t>(r));
    }
  };
  for (int id : {3, 5, 6, 7, 9, 16}) printInt(id, 0);
  for (int id : {12, 13, 14}) {
    for (uint32_t i = 0; i < count; ++i) printInt(id, i);
  }
  for (int id : {0, 1, 2, 4, 8, 15}) printText(id, 0);
  for (int id : {10, 11}) {
    for (uint32_t i = 0; i < count; ++i) printText(id, i);
  }
}

int usage() {
  std::fprintf(stderr, "usage: oxa-zovi list HOST_ROOT | oxa-zovi info HOST_ROOT ID\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  const bool list = std::strcmp(argv[1], "list") == 0 && argc == 3;
  const bool info = std::strcmp(argv[1], "info") == 0 && argc == 4;
  if (!list && !info) return usage();
  char real[PATH_MAX];
  if (realpath(argv[2], real) == nullptr) {
    std::fprintf(stderr, "oxa-zovi: %s: no such folder\n", argv[2]);
    return 1;
  }
  host::setRoot(real);
  int32_t r = 0;
  {
    QuietStdout quiet;
    tejNetInit();
    tejSslGlobalInit();
    const TejZoviInitParam param{0, 0};
    r = tejZoviInit(&param);
  }
  if (r != 0) {
    std::printf("0x%08x\n", static_cast<uint32_t>(r));
    return 1;
  }
  int status = 0;
  {
    kiv::thread::RMutex& lock = YraTaskManager::engineLock();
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
        std::printf("0x%08x\n", static_cast<uint32_t>(yra::result::kTaskNotFound));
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
