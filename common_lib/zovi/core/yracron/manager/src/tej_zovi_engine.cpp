// Engine start-up, shutdown and the abort of all tasks.
#include <cstdio>

#include "yra/yra_bd_copy.h"
#include "yra/yra_errors.h"
#include "yra/yra_heap.h"
#include "yra/yra_history.h"
#include "yra/yra_http.h"
#include "yra/yra_job.h"
#include "yra/yra_param.h"
#include "yra/yra_task_manager.h"
#include "yra/yra_ut.h"
#include "yra/yra_xml.h"
#include "zovi/tej_zovi.h"

namespace {

using yra::YraTaskManager;

// What the history manager uses of the task manager. Registration goes through the
// locking wrappers; the two lookups are asked inside a task event, which holds the
// broadcaster's lock, so they are the members that take no engine lock: a locked
// operation that broadcasts takes the two the other way round. The manager outlives the
// history's registration, and events reach the history only while it is registered.
class HistoryLink : public yra::IYraHistoryTaskManager {
 public:
  int32_t register_listener(TejZoviTaskEventCallback callback, void* user) override {
    return YraTaskManager::register_listener(callback, user);
  }
  int32_t unregister_listener(TejZoviTaskEventCallback callback, void* user) override {
    return YraTaskManager::unregister_listener(callback, user);
  }
  int32_t getUserId(int32_t taskId, int32_t& userId) override {
    const YraTaskManager* m = YraTaskManager::getInstance();
    return m == nullptr ? yra::result::kNotInitialized : m->getUserId(taskId, userId);
  }
  int32_t getTaskInfoValueInt(int32_t taskId, int32_t valueId, long long& value, uint32_t index) override {
    const YraTaskManager* m = YraTaskManager::getInstance();
    return m == nullptr ? yra::result::kNotInitialized : m->getTaskInfoValueInt(taskId, valueId, value, index);
  }
};

HistoryLink g_historyLink;

constexpr int kAbortPolls = 20;
constexpr uint32_t kAbortPollMs = 100;

}  // namespace

int32_t tejZoviInit(const TejZoviInitParam* param) {
  if (param == nullptr) return yra::result::kInvalidArgument;
  if (YraTaskManager::is_initialized()) return yra::result::kAlreadyInitialized;
  // A start after tejZoviTerm: the stop's shutdown request ends with it.
  yra::YraUT::clearShutdownRequest();
  int32_t r = 0;
  // A start retried after a failed step keeps the heap it made: replacing it would free
  // what the steps before the failure allocated.
  if (yra::YraHeap::getSize() == 0 && (r = yra::YraHeap::init(yra::YraHeap::kDefaultSize, yra::YraHeap::kName)) < 0) {
    return r;
  }
  if ((r = yra::YraParamBase::init()) < 0) return r;
  yra::YraXml::init();
  if ((r = yra::YraHttp::init(-1, -1)) < 0) return r;
  if ((r = yra::YraJobManager::init()) < 0) return r;
  if ((r = yra::YraAppUT::Initialize()) < 0) return r;
  if ((r = yra::YraBdCopy::Initialize()) < 0) return r;
  if ((r = YraTaskManager::initialize(false)) < 0) return r;
  yra::YraHistoryManager::setTaskManager(&g_historyLink);
  if ((r = yra::YraHistoryManager::init()) < 0) return r;
  // The executors' workers are not started here: restored and registered tasks stay
  // queued until a caller starts them (YraTaskManager::startup).
  return 0;
}

int32_t tejZoviTerm() {
  std::printf("[TejZovi] Nas Term\n");
  if (!YraTaskManager::is_initialized()) return yra::result::kNotInitialized;
  yra::YraUT::requestShutdown();
  yra::YraHistoryManager::term();
  // The manager lives on the engine heap: it goes before the heap does.
  YraTaskManager::shutdown();
  yra::YraBdCopy::Terminate();
  yra::YraAppUT::Terminate();
  yra::YraJobManager::term();
  yra::YraHttp::term();
  yra::YraXml::term();
  yra::YraParamBase::term();
  yra::YraHeap::term();
  std::printf("[TejZovi] Nas Terminated\n");
  return 0;
}

int32_t tejZoviAbortAllTask() {
  std::printf("[TejZovi] Nas Abort\n");
  if (!YraTaskManager::is_initialized()) return yra::result::kNotInitialized;
  yra::YraUT::requestShutdown();
  yra::YraJobManager::abort();
  YraTaskManager::abort_all_task();
  int32_t count = 0;
  for (int i = 0; i < kAbortPolls; ++i) {
    if (YraTaskManager::get_active_task_count(count) != 0 || count < 1) break;
    yra::YraUT::sleep(kAbortPollMs);
  }
  std::printf("[TejZovi]Nas Aborted\n");
  return 0;
}
