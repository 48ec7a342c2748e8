// The start and stop functions of the rows "Net", "JSON", "ZOVI", "AbstractStorage" and
// "OxaCoreMonitor", the JSON library's and the social storage's allocators and the two listeners that turn network and update events into
// monitor reports.
#include "oxa_core/module_glue.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>

#include "host/test_world.h"
#include "http/http.h"
#include "json/memory.h"
#include "kiv/memory/heap_allocator.h"
#include "net/apctl.h"
#include "net/net.h"
#include "net/netctl.h"
#include "oxa_core/account_online_id.h"
#include "oxa_core/power_control.h"
#include "oxa_core/remote_download.h"
#include "storage/abstract_storage.h"
#include "yra/yra_act.h"
#include "yra/yra_act_up_savedata.h"
#include "yra/yra_http.h"
#include "yra/yra_task_manager.h"
#include "yra/yra_task_queue.h"
#include "yra/yra_transfer_actions.h"
#include "yra/yra_trovex_ut.h"
#include "yra/yra_ut.h"
#include "zovi/tej_zovi.h"

namespace {

constexpr int32_t kThreadStack = 0x8000;
constexpr int32_t kThreadPriority = 20;
constexpr uint32_t kJsonHeapSize = 0x100000;
constexpr uint32_t kJsonFileBuffer = 512;
constexpr uint32_t kAbsStorageHeapSize = 0x100000;

// The JSON library's allocations, from a heap of its own.
class MyAllocator : public tej::Json::MemAllocator {
 public:
  MyAllocator() : heap_(nullptr, kJsonHeapSize, "TejOxaCore") {}
  ~MyAllocator() override = default;
  void* allocate(uint32_t size, void* /*userData*/) override { return heap_.tej_kiv_malloc(size); }
  void deallocate(void* ptr, void* /*userData*/) override { heap_.tej_kiv_free(ptr); }

  tej::Json::Initializer& initializer() { return initializer_; }
  int32_t lastResult = -1;

 private:
  kiv::memory::HeapAllocator heap_;
  tej::Json::Initializer initializer_;
};

// The social storage's allocations (its manager, strings and items), from a heap of its own.
class YraAbsStgAllocator : public AbstractStorage::MemAllocator {
 public:
  YraAbsStgAllocator() : heap_(nullptr, kAbsStorageHeapSize, "TejOxaCoreAbsStorage") {}
  ~YraAbsStgAllocator() override = default;
  void* allocate(size_t size, void* /*user*/) override {
    return size > UINT32_MAX ? nullptr : heap_.tej_kiv_malloc(static_cast<uint32_t>(size));
  }
  void deallocate(void* pointer, void* /*user*/) override { heap_.tej_kiv_free(pointer); }

 private:
  kiv::memory::HeapAllocator heap_;
};

MyAllocator* g_jsonAllocator = nullptr;
// Lives as long as the process: the storage manager keeps using it.
YraAbsStgAllocator* g_absStorageAllocator = nullptr;
int32_t g_networkListenerId = 0;
int32_t g_updateListenerId = 0;

// The connection controller's hooks are the access-point controller's entry points.
void checkConflict(const TejNetInAddr* address, const TejNetInAddr* netmask, uint8_t* conflict) {
  tejNetApctlCheckIpAddrConflictDak(address, netmask, conflict);
}
void restartAccessPoint() { tejNetApctlRestartDak(); }

}  // namespace

int32_t netInit() {
  int32_t rc = tejNetInit();
  if (rc < 0) return rc;
  // Both controllers are started whatever the other's result; a failure of either is the
  // row's result (the access-point controller's first).
  const int32_t apctl = tejNetApctlInitDak(kThreadStack, kThreadPriority);
  const TejNetCtlHooks hooks{checkConflict, restartAccessPoint};
  const int32_t netctl = tejNetCtlInitDak(kThreadStack, kThreadPriority, kThreadStack, kThreadPriority, &hooks);
  if (apctl != 0 || netctl != 0) {
    tejNetTerm();
    return apctl != 0 ? apctl : netctl;
  }
  // Requests that ask for the system proxy read it from the connection controller.
  tejHttpSetNetCtlInfoSource(tejNetCtlGetInfoDak);
  tejNetCtlConnectWithRetryDak();
  tejNetApctlStartWithRetryDak();
  return 0;
}

int32_t netTerm() {
  tejHttpSetNetCtlInfoSource(nullptr);
  tejNetCtlTermDak();
  tejNetApctlTermDak();
  return tejNetTerm();
}

int32_t jsonInit() {
  if (g_jsonAllocator != nullptr) {
    std::printf("[TejOxaCore] JsonManager: already initialized.\n");
    return -1;
  }
  g_jsonAllocator = new (std::nothrow) MyAllocator();
  if (g_jsonAllocator == nullptr) {
    std::printf("[TejOxaCore] jsonInit: memory allocation failed.\n");
    return -1;
  }
  tej::Json::InitParameter param;
  param.allocator = g_jsonAllocator;
  param.userData = nullptr;
  param.fileBufferSize = kJsonFileBuffer;
  const int32_t rc = g_jsonAllocator->initializer().initialize(&param);
  g_jsonAllocator->lastResult = rc;
  if (rc != 0) {
    std::printf("[TejOxaCore] JsonManager.Initialize: 0x%x\n", static_cast<unsigned>(rc));
    return rc;
  }
  return 0;
}

int32_t abstractStorageInit() {
  if (g_absStorageAllocator == nullptr) g_absStorageAllocator = new (std::nothrow) YraAbsStgAllocator();
  AbstractStorage::StorageManager* manager =
      g_absStorageAllocator == nullptr ? nullptr
                                       : AbstractStorage::StorageManager::GetInstance(*g_absStorageAllocator, nullptr);
  const int32_t rc = manager == nullptr ? -1 : manager->Initialize();
  std::printf("[TejOxaCore] AbstractStorage Initialize: 0x%x\n", static_cast<unsigned>(rc));
  if (rc != 0) std::printf("[TejOxaCore] AbstractStorage Initialize: 0x%x\n", static_cast<unsigned>(rc));
  return rc;
}

int32_t abstractStorageTerm() {
  const int32_t rc = AbstractStorage::StorageManager::GetInstance()->Terminate();
  std::printf("[TejOxaCore] AbstractStorage Terminate: 0x%x\n", static_cast<unsigned>(rc));
  if (rc != 0) std::printf("[TejOxaCore] AbstractStorage Terminate: 0x%x\n", static_cast<unsigned>(rc));
  return rc;
}

int32_t zoviInit() {
  // The actions of every task kind, for the runs the test world turns on below.
  yra::installTransferActions();
  // Save-data uploads name their user by the account manager's online id.
  yra::YraActUpSavedata::setOnlineIdSource(&accountOnlineId);
  // Every reader and upload waits for the connection controller's address; delivery
  // queries carry the address the server's name resolves to; installs pause a second
  // before every micro chunk and block.
  yra::util::YraNetCheck::setStateQuery(tejNetCtlGetStateDak);
  yra::YraAct::setAddressResolver(&yra::YraHttp::getIpAddress);
  yra::YraTrovexInstallSpeedHandler::setDefaultPauseMs(yra::YraTrovexInstallSpeedHandler::kSystemPauseMs);
  // A worker holds the disk while it runs a task, so the partitions stay mounted under a
  // download and are switched off once the downloads are done.
  static constexpr yra::YraDiskHold kDiskHold{PowerControl::AcquireHDD, PowerControl::ReleaseHDD};
  yra::YraTaskPooledExecutor::setDiskHold(&kDiskHold);
  // The engine only asks for the record to be there.
  const TejZoviInitParam param{0, 0};
  int32_t rc = tejZoviInit(&param);
  if (rc < 0) {
    std::printf("[TejOxaCore] tejZoviInit: 0x%x\n", static_cast<unsigned>(rc));
    return rc;
  }
  // The system keeps the engine's tasks queued, with their states, for the main system:
  // no engine worker runs and no transfer is made. The test world's switch starts the
  // workers, so that the downloads it registers are fetched by this process.
  if (host::testworld::engineWorkers()) {
    rc = yra::YraTaskManager::startup();
    std::printf("[TejOxaCore] engine workers started (OXA_ENGINE_WORKERS=1): 0x%x\n", static_cast<unsigned>(rc));
    if (rc < 0) return rc;
  }
  // A failed registration leaves the engine started.
  rc = tejZoviRegisterPushNotificationCallback();
  if (rc < 0) {
    std::printf("[TejOxaCore] tejZoviRegisterPushNotificationCallback: 0x%x\n", static_cast<unsigned>(rc));
    return rc;
  }
  return 0;
}

int32_t zoviTerm() {
  int32_t rc = tejZoviUnregisterPushNotificationCallback();
  if (rc < 0) {
    std::printf("[TejOxaCore] tejZoviUnregisterPushNotificationCallback: 0x%x\n", static_cast<unsigned>(rc));
    return rc;
  }
  rc = tejZoviTerm();
  if (rc < 0) {
    std::printf("[TejOxaCore] tejZoviTerm: 0x%x\n", static_cast<unsigned>(rc));
    return rc;
  }
  return 0;
}

int32_t tejWexCbFunc(TejWexCmdType /*type*/, int32_t /*value*/, void* /*user*/) { return 0; }

void _libnetctlEventCbFunc(TejNetCtlOxaCallbackEvent event, void* /*argument*/) {
  char address[sizeof event.ipAddress + 1] = {};
  std::memcpy(address, event.ipAddress, sizeof event.ipAddress);
  std::printf("[LibnetCallback] oxa callback eventType=%d, errorCode=0x%x, ipAdderess=%s\n", event.eventType,
              static_cast<unsigned>(event.errorCode), address);
  const int32_t rc = tejWexReport(TEJ_WEX_REPORT_NETWORK_EVENT, &event, sizeof event);
  if (rc < 0) std::printf("tejWexReport(0x%08x)\n", static_cast<unsigned>(rc));
}

void _updaterEventCbFunc(TejUpdaterOxaCallbackEvent event, void* /*argument*/) {
  // The texts are fixed fields; print each only up to its own end.
  std::printf("[UpdaterCallback] oxa callback Type=%d, size=%d, error_code=%#x, result=%d, datetime='%.*s', "
              "title_id='%.*s', app_ver='%.*s'\n",
              event.type, event.size, static_cast<unsigned>(event.errorCode), event.result,
              static_cast<int>(sizeof event.dateTime), event.dateTime, static_cast<int>(sizeof event.titleId),
              event.titleId, static_cast<int>(sizeof event.appVersion), event.appVersion);
  const int32_t rc = tejWexReport(TEJ_WEX_REPORT_UPDATE_EVENT, &event, sizeof event);
  if (rc < 0) std::printf("tejWexReport(0x%08x)\n", static_cast<unsigned>(rc));
}

int32_t wexInit() {
  int32_t rc = tejWexInit(tejWexCbFunc, &g_networkListenerId);
  if (rc < 0) {
    std::printf("[TejOxaCore] tejWexInit: 0x%x\n", static_cast<unsigned>(rc));
    return rc;
  }
  rc = tejNetCtlRegisterCallbackOxa(_libnetctlEventCbFunc, nullptr, &g_networkListenerId);
  if (rc < 0) {
    std::printf("[TejOxaCore] tejNetCtlRegisterCallbackOxa: 0x%x\n", static_cast<unsigned>(rc));
    return rc;
  }
  rc = tejUpdaterOxaRegisterCallback(_updaterEventCbFunc, nullptr, &g_updateListenerId);
  if (rc < 0) {
    std::printf("[TejOxaCore] tejUpdaterOxaRegisterCallback: 0x%x\n", static_cast<unsigned>(rc));
    return rc;
  }
  rc = tejWexStart();
  if (rc < 0) {
    std::printf("[TejOxaCore] tejStart: 0x%x\n", static_cast<unsigned>(rc));
    return rc;
  }
  return 0;
}

int32_t wexTerm() {
  tejNetCtlUnregisterCallbackOxa(g_networkListenerId);
  tejUpdaterOxaUnregisterCallback(g_updateListenerId);
  int32_t rc = tejWexStop();
  if (rc < 0) {
    std::printf("[TejOxqCore] tejWexStop: 0x%x\n", static_cast<unsigned>(rc));
    return rc;
  }
  rc = tejWexTerm();
  if (rc < 0) {
    std::printf("[TejOxaCore] tejWexTerm: 0x%x\n", static_cast<unsigned>(rc));
    return rc;
  }
  return 0;
}
