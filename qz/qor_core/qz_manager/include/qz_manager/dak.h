// The account manager's shell interface: start and stop of the whole manager, the calls
// not already declared with the internal interface (manager_int.h), and the callback
// registrations. Every call answers TEJ_QZ_MGR_ERROR_NOT_INITIALIZED before the manager
// is started, except the three request-table forwards (server error, used flag, time-outs).
#pragma once
#include <cstdint>

#include "qz_manager/dak_cb_mgr.h"
#include "qz_manager/manager_int.h"
#include "qz_manager/records.h"

extern "C" {

// The disk hold the manager takes for "QzManager" while it loads the local users and
// while it reads an account file: the process hands in its power control's acquire and
// release (as it does for the update service), so the manager never reaches up into the
// process. Without one (both null, the default) the files are read without a hold. Set
// before the manager starts.
struct TejQzManagerDiskHold {
  int32_t (*acquire)(const char* module);
  int32_t (*release)(const char* module);
};
void tejQzManagerDakSetDiskHold(TejQzManagerDiskHold hold);

// Life cycle.
int32_t tejQzManagerDakInit();
// Loads the console's local users (once after start), holding the disk for "QzManager".
int32_t tejQzManagerDakInitSyncUsers();
int32_t tejQzManagerDakTerm();
int32_t tejQzManagerDakUpdateLocalUserState();

// Queries not in the internal interface.
int32_t tejQzManagerDakGetOnlineIdInternal(int32_t userId, TejQzOnlineId* out);
int32_t tejQzManagerDakGetQzIdInternal(int32_t userId, TejQzId* out);
int32_t tejQzManagerDakGetParentalControlInfoNB(const TejQzOnlineId* onlineId, int8_t* age,
                                                TejQzParentalControlInfo* out);
int32_t tejQzManagerDakGetParentalControlFlag(const TejQzOnlineId* onlineId, TejQzParentalControlInfo* out);
int32_t tejQzManagerDakCheckQzState(const TejQzOnlineId* onlineId, int32_t value);
int32_t tejQzManagerDakValidateQrCodeSession(int32_t requestId, int32_t userId, const TejQzQrCodeSession* session);

// Callback registration (handles 1..32).
int32_t tejQzManagerDakAddSigninStateCallback(int32_t userId, TejQzManagerSigninStateCallback fn, void* arg);
int32_t tejQzManagerDakRemoveSigninStateCallback(int32_t handle);
int32_t tejQzManagerDakAddActiveSigninStateCallback(int32_t userId, TejQzManagerActiveSigninStateCallback fn,
                                                    void* arg);
int32_t tejQzManagerDakRemoveActiveSigninStateCallback(int32_t handle);
int32_t tejQzManagerDakAddUserStateCallback(const TejQzOnlineId* onlineId, TejQzManagerUserStateCallback fn,
                                            void* arg);
int32_t tejQzManagerDakRemoveUserStateCallback(int32_t handle);
int32_t tejQzManagerDakAddBeforeSignoutCallback(int32_t userId, TejQzManagerBeforeSignoutCallback fn, void* arg);
int32_t tejQzManagerDakRemoveBeforeSignoutCallback(int32_t handle);

// The completion callback of the blocking calls: wakes the caller sleeping on the request.
void _tejQzManagerDakAsyncCallback(int32_t requestId, int32_t result, void* arg);

}  // extern "C"

namespace TejQzManager {
class BlockingRequestMgr;
// The started manager's blocking-request manager, or null (tests use it to set limits).
BlockingRequestMgr* tejQzManagerDakBlockingRequestMgr();
}  // namespace TejQzManager
