// The transfer engine's function interface: start-up with the restore of stored tasks,
// shutdown and the abort of every task.
#pragma once

#include <cstdint>

// Start-up record; only its presence matters (the service shell passes two zero words).
struct TejZoviInitParam {
  uint32_t reserved0;
  uint32_t reserved1;
};

// 0; 0x80990004 for a null record; 0x80990001 when the engine runs; else the first
// start step's failure (the steps done before it stay done).
int32_t tejZoviInit(const TejZoviInitParam* param);
// Ends the task manager and then the engine's services; 0, or 0x80990002 when the
// engine is not started.
int32_t tejZoviTerm();
// Stops every task and waits up to about two seconds for the running ones; 0, or
// 0x80990002 when the engine is not started.
int32_t tejZoviAbortAllTask();
