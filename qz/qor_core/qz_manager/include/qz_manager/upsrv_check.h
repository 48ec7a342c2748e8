// The update service's system-check interface as the account manager reaches it. The
// service lies above the manager (it is built on the transfer engine, which is built on
// the manager), so the manager does not link it: the process's start hands the service's
// check functions in (tejUpsrvUpdateCheckFunctionsInt, installed by the "QorCore" row
// before the manager starts), and every check of the manager goes through them.
//
// The "QorCore" row starts before the "Updater" row. Until the service has started, its
// functions answer TEJ_UPSRV_CHECK_ERROR_NOT_INITIALIZED (0x80182502), and the manager
// hands that failure on as the result of the check: an operation that needs the check
// (a sign-in, a token refresh, an authorization code, CheckSystemUpdate) fails with
// 0x80182502 and asks the authorization server nothing, and the caller may try again
// later. With no functions installed at all the manager answers the same code.
#pragma once
#include <cstdint>

#include "updater/upsrv_check.h"

extern "C" {

// Installs the check functions (a table that lives as long as the process); null takes
// them away. 0, or TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT for a table with a null function
// (nothing changes then).
int32_t tejQzManagerCoreSetUpdateCheckService(const TejUpsrvUpdateCheckFunctions* functions);

// The installed functions, or null. A check takes them once and uses the same table for
// its handle from creation to destruction.
const TejUpsrvUpdateCheckFunctions* _tejQzManagerUpdateCheckFunctions();
// Cancels a check handle (the one a request's abort reaches) through the installed
// functions: a check running on it, and any later one, ends with the service's cancel
// code; TEJ_UPSRV_CHECK_ERROR_NOT_INITIALIZED without functions.
int32_t _tejQzManagerUpdateCheckCancel(TejUpsrvUpdateCheckHandle handle);

}  // extern "C"
