// The transfer actions as the engine's action hook: the system-update download (task
// subtype 5) and the save-data upload (subtype 10), with the account manager's online
// id behind the save-data upload and the delivery queries behind registrations.
#pragma once

#include <cstdint>

#include "yra/yra_act.h"
#include "yra/yra_heap.h"

namespace yra {

// The action of a kind, or null for the kinds not built here (their tasks are stopped
// with "no action" as without any hook).
YraAct* makeTransferAct(YraTask& task, YraActKind kind);

// The account manager's online id of a local user (the network-platform id's first
// member); 0 or the account manager's negative code, out untouched on failure.
int32_t accountOnlineId(int32_t userId, yrastring& out);

// Installs makeTransferAct as the action hook, accountOnlineId as the save-data upload's
// online id source and the delivery queries. Called by the process before the engine
// starts, so that the workers the start brings up run the restored tasks.
void installTransferActions();

}  // namespace yra
