// The network-platform core (the "QorCore" row): starts, in this order, the common
// library's platform layer, the account manager, the push client core, the push service
// (its notification dispatcher), loads the console's local users into the account
// manager, and last starts the push control thread. Stop undoes what start recorded, in
// the reverse order. Logs go to standard output, each line after "[TejQorCore] <fn>() ".
#pragma once

#include <cstdint>

// 0, or the first failing step's code after the steps before it were undone.
int32_t tejQorCoreInit();
// Undoes the started steps; always 0.
int32_t tejQorCoreTerm();

// The steps' calls, replaceable so that tests can run the sequence on their own.
struct TejQorCoreSteps {
  int32_t (*archInit)();
  void (*archTerm)();
  int32_t (*managerInit)();
  int32_t (*managerTerm)();
  int32_t (*pushCoreInit)();
  int32_t (*pushCoreTerm)();
  int32_t (*pushServiceInit)();
  int32_t (*pushServiceTerm)();
  int32_t (*syncUsers)();
  int32_t (*pushCoreStart)();
  int32_t (*pushCoreStop)();
};
// Null: the real functions again. Only while the core is stopped.
void tejQorCoreSetSteps(const TejQorCoreSteps* steps);

// The step bits recorded by start and cleared by their undo.
inline constexpr uint32_t TEJ_QOR_CORE_ARCH = 0x1;
inline constexpr uint32_t TEJ_QOR_CORE_MANAGER = 0x2;
inline constexpr uint32_t TEJ_QOR_CORE_PUSH_CORE = 0x8;
inline constexpr uint32_t TEJ_QOR_CORE_PUSH_SERVICE = 0x10;
inline constexpr uint32_t TEJ_QOR_CORE_PUSH_STARTED = 0x20000;
uint32_t tejQorCoreStartedSteps();
