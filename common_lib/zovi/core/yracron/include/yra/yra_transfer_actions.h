// The transfer actions as the engine's action hook: the system-update download (task
// subtype 5) and the save-data upload (subtype 10), with the delivery queries behind
// registrations. The save-data upload's online id source is the process's to install
// (YraActUpSavedata::setOnlineIdSource): the engine does not call the account manager.
#pragma once

#include <cstdint>

#include "yra/yra_act.h"
#include "yra/yra_heap.h"

namespace yra {

// The action of a kind, or null for the kinds not built here (their tasks are stopped
// with "no action" as without any hook).
YraAct* makeTransferAct(YraTask& task, YraActKind kind);

// Installs what the engine below asks of the transfer actions short of running them:
// the delivery queries behind registrations (YraCdn::install) and the check of a
// restored download's progress against its temporary file. For a program that starts
// the engine without its workers (the oxa-zovi tool).
void installTransferHooks();

// installTransferHooks, then makeTransferAct as the action hook. Called by the process
// before the engine starts, so that registrations store their delivery query and the
// workers the start brings up run the restored tasks.
void installTransferActions();

}  // namespace yra
