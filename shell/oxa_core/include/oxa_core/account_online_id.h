// The account manager's online ids for the transfer engine: the process start installs
// accountOnlineId as the save-data upload's online id source, so that the engine itself
// does not call up into the account manager.
#pragma once

#include <cstdint>

#include "yra/yra_heap.h"

// The account manager's online id of a local user (the network-platform id's first
// member); 0 or the account manager's negative code, out untouched on failure.
int32_t accountOnlineId(int32_t userId, yra::yrastring& out);
