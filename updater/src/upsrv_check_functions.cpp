// The service's system-check functions as one table, for the modules below the service
// that run checks through what the process's start hands them (the account manager).
#include "updater/upsrv.h"

const TejUpsrvUpdateCheckFunctions* tejUpsrvUpdateCheckFunctionsInt() {
  static constexpr TejUpsrvUpdateCheckFunctions kFunctions{
      tejUpsrvUpdateCheckCreateHandlerInt, tejUpsrvUpdateCheckDestroyHandlerInt, tejUpsrvUpdateCheckDoCheckSystemInt,
      tejUpsrvUpdateCheckCancelInt};
  return &kFunctions;
}
