// The shell callback manager: state changes are queued as events while the login
// service's lock is held and delivered to the registered listeners after it is released.
#pragma once
#include <cstddef>
#include <cstdint>

#include "qz_manager/manager_int.h"
#include "qzext/ids.h"
#include "qzext/object.h"

namespace tej::qz {
class Mutex;
}

extern "C" {
struct TejQzManagerBeforeSignoutArg {
  TejQzOnlineId onlineId;
  // Copy of the user's token taken at sign-out, only for listeners of that very user (null
  // for listeners of every user); valid during the call and wiped after it.
  TejQzAccessToken* accessToken;
};
typedef void (*TejQzManagerSigninStateCallback)(int32_t userId, TejQzSigninState state, void* arg);
typedef void (*TejQzManagerActiveSigninStateCallback)(int32_t userId, TejQzActiveSigninState state, void* arg);
typedef void (*TejQzManagerUserStateCallback)(const TejQzOnlineId* onlineId, TejQzActiveSigninState state,
                                              void* arg);
typedef void (*TejQzManagerBeforeSignoutCallback)(int32_t userId, TejQzManagerBeforeSignoutArg* info, void* arg);
}

namespace TejQzManager {

class DakCbMgr : public tej::qz::Object {
 public:
  enum EventType : int32_t { kSigninState = 0, kActiveSigninState = 1, kUserState = 2, kBeforeSignout = 3 };
  static constexpr int kSlots = 32;
  static constexpr int kQueueMax = 256;

  struct DakEventInfo {
    int32_t type;
    int32_t userId;
    TejQzOnlineId onlineId;
    TejQzSigninState signinState;
    TejQzActiveSigninState activeSigninState;
    void* payload;  // type 3: a TejQzAccessToken copy from the manager's heap, or null
  };
  // Holds a pointer: the field order is fixed; 40 bytes where a pointer has 32 bits.
  static_assert(offsetof(DakEventInfo, userId) == 4 && offsetof(DakEventInfo, onlineId) == 8 &&
                offsetof(DakEventInfo, signinState) == 28 && offsetof(DakEventInfo, activeSigninState) == 32 &&
                offsetof(DakEventInfo, payload) >= 36);
  static_assert(sizeof(void*) != 4 || sizeof(DakEventInfo) == 40);
  struct DakEvent {
    DakEventInfo info;
    DakEvent* next;
    DakEvent* prev;
  };

  static DakCbMgr* GetInstance();
  // Deletes the instance (the manager's stop).
  static void DeleteInstance();

  ~DakCbMgr() override;
  int32_t Init();
  int32_t Term();
  bool isInit() const { return m_eventLock != nullptr; }

  int32_t AddSigninStateCallback(int32_t userId, TejQzManagerSigninStateCallback fn, void* arg);
  int32_t RemoveSigninStateCallback(int32_t handle);
  int32_t AddActiveSigninStateCallback(int32_t userId, TejQzManagerActiveSigninStateCallback fn, void* arg);
  int32_t RemoveActiveSigninStateCallback(int32_t handle);
  int32_t AddUserStateCallback(const TejQzOnlineId* onlineId, TejQzManagerUserStateCallback fn, void* arg);
  int32_t RemoveUserStateCallback(int32_t handle);
  int32_t AddBeforeSignoutCallback(int32_t userId, TejQzManagerBeforeSignoutCallback fn, void* arg);
  int32_t RemoveBeforeSignoutCallback(int32_t handle);

  // Queues a copy of the event; the payload passes to the queue. A full queue drops its
  // oldest event (overflow set).
  int32_t EnqueueEvent(const DakEventInfo& event, int32_t& overflow);
  // Delivers the queued events in queue order, with no manager lock held. One thread
  // delivers at a time; a call made while another thread (or a listener) is delivering
  // returns at once and the delivering thread also delivers what was queued meanwhile.
  int32_t NotifyEvents();

  void callDakSigninStateCallback(const DakEventInfo& event);
  void callDakActiveSigninStateCallback(const DakEventInfo& event);
  void callDakUserStateCallback(const DakEventInfo& event);
  void callDakBeforeSignoutCallback(const DakEventInfo& event);
  int32_t dequeueEvent(DakEvent& out, int32_t& rest);
  int32_t getRestNum();
  static void clearHeap(DakEventInfo* event);
  void printDebugEventList() {}

 private:
  struct UserSlot {
    void* fn;
    int32_t userId;
    void* arg;
  };
  struct OnlineIdSlot {
    TejQzManagerUserStateCallback fn;
    int32_t matchAll;
    TejQzOnlineId onlineId;
    void* arg;
  };

  int32_t addUserSlot(UserSlot* table, int32_t userId, void* fn, void* arg);
  int32_t removeSlot(int32_t handle, void* table, int which);
  void freeQueue();

  static DakCbMgr* m_pInstance;
  tej::qz::Mutex* m_eventLock = nullptr;
  tej::qz::Mutex* m_cbLock = nullptr;
  DakEvent* m_head = nullptr;
  DakEvent* m_tail = nullptr;
  int32_t m_count = 0;
  bool m_delivering = false;
  UserSlot m_signin[kSlots] = {};
  UserSlot m_active[kSlots] = {};
  OnlineIdSlot m_userState[kSlots] = {};
  UserSlot m_beforeSignout[kSlots] = {};
};

}  // namespace TejQzManager
