// The transfer actions behind the engine's action hook.
#include "yra/yra_transfer_actions.h"

#include "yra/yra_act_dl_basic.h"
#include "yra/yra_act_dl_pkg.h"
#include "yra/yra_act_trovex.h"
#include "yra/yra_act_trovex_bdcopy.h"
#include "yra/yra_act_up_savedata.h"
#include "yra/yra_act_up_storage.h"
#include "yra/yra_cdn.h"
#include "yra/yra_task_manager.h"

namespace yra {

// Builds the action for a task's kind and plugs the transfer code into the engine. The engine
// calls makeTransferAct through the maker hook; storage uploads and disc kinds go on to makers of
// their own. The caller owns the result, and null means that no action fits.
YraAct* makeTransferAct(YraTask& task, YraActKind kind) {
  switch (kind) {
    case YraActKind::kDlXub: return new YraActDlXub(task);
    case YraActKind::kDlPkgGame: return new YraActDlPkgGame(task);
    case YraActKind::kDlPkgGameAc: return new YraActDlPkgGameAc(task);
    case YraActKind::kDlPkgGamePatch: return new YraActDlPkgGamePatch(task);
    case YraActKind::kDlPkgAuto: return new YraActDlPkgAuto(task);
    case YraActKind::kUpSavedata: return new YraActUpSavedata(task);
    case YraActKind::kUpStorageFacebook:
    case YraActKind::kUpStorageTwitter: return makeUpStorageAct(task, kind);
    case YraActKind::kTrovex: {
      // The kind alone does not prove the task's class, so a task that is not a YraTaskTrovex gets
      // no action.
      auto* install = dynamic_cast<YraTaskTrovex*>(&task);
      return install ? new YraActTrovex(*install) : nullptr;
    }
    case YraActKind::kTrovexBdCopy:
    case YraActKind::kTrovexEmu: return makeTrovexDiscAct(task, kind);
    default: return nullptr;
  }
}

void installTransferHooks() {
  YraCdn::install();
  YraTaskManager::setStoredProgressClamp(&YraActDlXub::clampToTemporaryFile);
}

// The hooks go in before the maker, so an action made through it already finds the delivery
// queries installed.
void installTransferActions() {
  installTransferHooks();
  setActMaker(&makeTransferAct);
}

}  // namespace yra
