// The task manager's progressive-install operations: lookups of progressive-install
// tasks by task id, title id and content id, the operations forwarded to a task's open
// state, the offline snapshot from a task's stored state, suspension by title, and the
// start, creation and listing of progressive-install tasks.
#include <cstdio>
#include <cstring>

#include "yra/yra_errors.h"
#include "yra/yra_task_manager.h"

namespace yra {

using namespace task_param;

bool YraTaskManager::findTrovexByTitle(const char* titleId, int32_t kind, YraTask*& out) const {
  return downloadExecutor_.FindIf(out, [&](YraTask* t) {
    if (t->getType() != kTrovex || !t->IsEqualTitleID(titleId)) return false;
    return kind == 0 || static_cast<YraTaskTrovex*>(t)->getTrovexType() == kind;
  });
}

int32_t YraTaskManager::trovex_find_task(const char* titleId, int32_t& taskId) {
  return locked([&](YraTaskManager& m) { return m.findTrovexTaskId(titleId, taskId); });
}

int32_t YraTaskManager::findTrovexTaskId(const char* titleId, int32_t& taskId) const {
  if (titleId == nullptr) return result::kInvalidArgument;
  YraTask* task = nullptr;
  if (!findTrovexByTitle(titleId, 0, task)) return result::kTaskNotFound;
  taskId = task->getTaskId();
  return 0;
}

}  // namespace yra
