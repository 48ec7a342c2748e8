// Start and stop functions of the module-table rows that need more than one call:
// network control ("Net"), the JSON library over its own heap ("JSON"), the transfer
// engine ("ZOVI"), the update service ("Updater") and the debug monitor with its network
// and update listeners ("OxaCoreMonitor"). Each has the row form: no arguments, 0 or the
// failing step's result.
#pragma once

#include <cstdint>

#include "oxa_core/netctl_oxa.h"
#include "oxa_core/updater_oxa.h"
#include "wex/wex.h"

// The network library, the access-point controller and the connection controller (with
// the access point's conflict check and restart as hooks), then a connection and the
// access point, both with retry. The connection controller's information is the HTTP
// library's source of the system proxy from then on.
int32_t netInit();
int32_t netTerm();
// The JSON library over a 1 MiB heap "TejOxaCore"; -1 when called a second time.
int32_t jsonInit();
// The transfer engine, which restores the tasks stored under "/user/zovi/task", then the
// remote-download push receiver. Before the engine starts, its actions, the connection
// controller's state (the readers' network wait), the host resolver of the delivery
// query and the install rate are put in place.
int32_t zoviInit();
int32_t zoviTerm();
// The update service ("Updater"): its disk hold, task manager and scheduler, then the
// updater event glue (tejUpdaterOxaInit); the stop is the glue's.
int32_t updaterInit();
int32_t updaterTerm();
// The social storage manager over a 1 MiB heap "TejOxaCoreAbsStorage", initialised; its
// stop terminates it.
int32_t abstractStorageInit();
int32_t abstractStorageTerm();
// The debug monitor, then the network and update listeners.
int32_t wexInit();
int32_t wexTerm();

// The monitor's command callback: 0 for every command.
int32_t tejWexCbFunc(TejWexCmdType type, int32_t value, void* user);
// The listeners: print the event and queue it as monitor report 5 or 6.
void _libnetctlEventCbFunc(TejNetCtlOxaCallbackEvent event, void* argument);
void _updaterEventCbFunc(TejUpdaterOxaCallbackEvent event, void* argument);
