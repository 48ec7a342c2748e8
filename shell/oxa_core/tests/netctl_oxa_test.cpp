// The network event bridge and the glue of the rows "Net", "JSON" and "OxaCoreMonitor":
// which controller state changes become which events, the listener's registration rules
// and the listener's line and monitor report.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "host/temp_root.h"
#include "net/apctl.h"
#include "net/net.h"
#include "net/net_errors.h"
#include "net/netctl.h"
#include "netns.h"
#include "oxa_core/module_glue.h"
#include "oxa_core/netctl_oxa.h"

namespace {

std::vector<TejNetCtlOxaCallbackEvent> g_events;

void collect(TejNetCtlOxaCallbackEvent event, void* argument) {
  EXPECT_EQ(argument, &g_events);
  g_events.push_back(event);
}

struct Step {
  int32_t oldState, newState, event, error;
};

// The connection controller runs (idle, never asked to connect) in a namespace of its own.
class NetCtlOxa : public ::testing::Test {
 protected:
  void SetUp() override {
    ns_ = std::make_unique<oxa::test::NetNs>("oxa");
    if (!ns_->ok()) GTEST_SKIP() << "network namespaces not available";
    ASSERT_EQ(tejNetInit(), 0);
    ASSERT_EQ(tejNetCtlInitDak(0x8000, 20, 0x8000, 20, nullptr), 0);
    g_events.clear();
  }
  void TearDown() override {
    tejNetCtlUnregisterCallbackOxa(1);
    if (ns_ && ns_->ok()) tejNetCtlTermDak();
    ns_.reset();
  }
  void run(const std::vector<Step>& steps) {
    for (const Step& s : steps) _libnetctlCallback(s.oldState, s.newState, s.event, s.error, 0, 0);
  }
  std::unique_ptr<oxa::test::NetNs> ns_;
};

TEST_F(NetCtlOxa, RegistrationRules) {
  int32_t id = 0;
  EXPECT_EQ(tejNetCtlRegisterCallbackOxa(nullptr, nullptr, &id), TEJ_NET_CTL_ERROR_NULL);
  EXPECT_EQ(tejNetCtlRegisterCallbackOxa(collect, nullptr, nullptr), TEJ_NET_CTL_ERROR_NULL);
  ASSERT_EQ(tejNetCtlRegisterCallbackOxa(collect, &g_events, &id), 0);
  EXPECT_EQ(id, 1);
  int32_t second = 0;
  EXPECT_EQ(tejNetCtlRegisterCallbackOxa(collect, &g_events, &second), TEJ_NET_CTL_ERROR_LISTENER_TAKEN);
  EXPECT_EQ(tejNetCtlUnregisterCallbackOxa(0), TEJ_NET_CTL_ERROR_NO_LISTENER);
  EXPECT_EQ(tejNetCtlUnregisterCallbackOxa(2), TEJ_NET_CTL_ERROR_NO_LISTENER);
  // The first listener is still in place.
  run({{1, 2, TEJ_NET_CTL_EVENT_LINK_UP, 0}});
  EXPECT_EQ(g_events.size(), 1u);
  EXPECT_EQ(tejNetCtlUnregisterCallbackOxa(1), 0);
  EXPECT_EQ(tejNetCtlUnregisterCallbackOxa(1), TEJ_NET_CTL_ERROR_NO_LISTENER);
  // Without a listener events are dropped; registering again works.
  run({{1, 2, TEJ_NET_CTL_EVENT_LINK_UP, 0}});
  EXPECT_EQ(g_events.size(), 1u);
  ASSERT_EQ(tejNetCtlRegisterCallbackOxa(collect, &g_events, &id), 0);
  // A stopped controller's registration failure is returned and nothing registers.
  EXPECT_EQ(tejNetCtlUnregisterCallbackOxa(1), 0);
  tejNetCtlTermDak();
  EXPECT_EQ(tejNetCtlRegisterCallbackOxa(collect, &g_events, &id), TEJ_NET_CTL_ERROR_NOT_INITIALIZED);
  EXPECT_EQ(tejNetCtlUnregisterCallbackOxa(1), TEJ_NET_CTL_ERROR_NO_LISTENER);
  ASSERT_EQ(tejNetCtlInitDak(0x8000, 20, 0x8000, 20, nullptr), 0);
}

// Transition sequences and the events they give: {type, error} per event.
TEST_F(NetCtlOxa, StateChangesBecomeEvents) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::pair<int32_t, int32_t>> expected;
  };
  const int32_t lost = TEJ_NET_CTL_ERROR_WIRED_DOWN;
  const Case cases[] = {
      {"connect, address, lost",
       {{0, 1, 2, 0}, {1, 2, 3, 0}, {2, 3, 4, 0}, {3, 0, 5, lost}},
       {{2, 0}, {3, 0}, {1, lost}}},
      {"disconnect on request after an address",
       {{0, 1, 2, 0}, {1, 2, 3, 0}, {2, 3, 4, 0}, {3, 0, 1, 0}},
       {{2, 0}, {3, 0}, {1, TEJ_NET_CTL_ERROR_DISCONNECTED_OXA}}},
      {"failure before any address is not reported", {{0, 1, 2, 0}, {1, 0, 5, lost}, {0, 0, 7, 0}}, {}},
      {"state 2 repeated sends once", {{1, 2, 3, 0}, {2, 2, 0, 0}}, {{2, 0}}},
      {"wireless reconnect keeps the address",
       {{0, 1, 2, 0}, {1, 2, 3, 0}, {2, 3, 4, 0}, {3, 1, 6, 0}, {1, 3, 3, 0}, {3, 0, 1, 0}},
       {{2, 0}, {3, 0}, {1, TEJ_NET_CTL_ERROR_DISCONNECTED_OXA}}},
      {"one loss per address", {{2, 3, 4, 0}, {3, 0, 5, lost}, {0, 0, 7, 0}, {0, 0, 5, lost}},
       {{3, 0}, {1, lost}}},
  };
  int32_t id = 0;
  ASSERT_EQ(tejNetCtlRegisterCallbackOxa(collect, &g_events, &id), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_events.clear();
    run(c.steps);
    ASSERT_EQ(g_events.size(), c.expected.size());
    for (size_t i = 0; i < g_events.size(); ++i) {
      EXPECT_EQ(g_events[i].eventType, c.expected[i].first) << i;
      EXPECT_EQ(g_events[i].errorCode, c.expected[i].second) << i;
      // No address while the controller holds none.
      const char zero[16] = {};
      EXPECT_EQ(std::memcmp(g_events[i].ipAddress, zero, sizeof zero), 0) << i;
    }
    run({{3, 0, 1, 0}});  // leaves the bridge disconnected for the next case
  }
}

// The "Net" row starts both controllers whatever the other's result, and a failure of
// either is the row's result: with one controller already running (here started by the
// test), its start fails and the other one runs all the same, so the later rows'
// listeners register on it.
TEST(ModuleGlue, NetRowStartsBothControllersWhenOneFails) {
  host::TempRoot root;
  oxa::test::NetNs ns("row");
  if (!ns.ok()) GTEST_SKIP() << "network namespaces not available";
  ASSERT_EQ(tejNetInit(), 0);
  int32_t state = -1;

  ASSERT_EQ(tejNetApctlInitDak(0x8000, 20), 0);
  EXPECT_EQ(netInit(), TEJ_NET_APCTL_ERROR_ALREADY_INITIALIZED);
  EXPECT_EQ(tejNetCtlGetStateDak(&state), 0) << "the connection controller started after the access point's failure";
  int32_t id = 0;
  EXPECT_EQ(tejNetCtlRegisterCallbackOxa(collect, &g_events, &id), 0);
  EXPECT_EQ(tejNetCtlUnregisterCallbackOxa(id), 0);
  EXPECT_EQ(tejNetCtlTermDak(), 0);
  EXPECT_EQ(tejNetApctlTermDak(), 0);

  ASSERT_EQ(tejNetCtlInitDak(0x8000, 20, 0x8000, 20, nullptr), 0);
  EXPECT_EQ(netInit(), TEJ_NET_CTL_ERROR_ALREADY_INITIALIZED);
  EXPECT_EQ(tejNetApctlGetStateDak(&state), 0) << "the access-point controller started before the failure";
  EXPECT_EQ(tejNetCtlTermDak(), 0);
  EXPECT_EQ(tejNetApctlTermDak(), 0);
  EXPECT_EQ(tejNetCtlGetStateDak(&state), TEJ_NET_CTL_ERROR_NOT_INITIALIZED);
  EXPECT_EQ(tejNetApctlGetStateDak(&state), TEJ_NET_APCTL_ERROR_NOT_INITIALIZED);
}

// The listener's line and its monitor report; jsonInit once only.
TEST(ModuleGlue, ListenerLineAndJsonOnce) {
  TejNetCtlOxaCallbackEvent e{};
  e.eventType = 3;
  std::memcpy(e.ipAddress, "10.77.0.123", 11);
  testing::internal::CaptureStdout();
  _libnetctlEventCbFunc(e, nullptr);
  e = {};
  e.eventType = 1;
  e.errorCode = TEJ_NET_CTL_ERROR_DISCONNECTED_OXA;
  _libnetctlEventCbFunc(e, nullptr);
  const std::string out = testing::internal::GetCapturedStdout();
  // The monitor is not running here: the report's failure is printed too.
  EXPECT_EQ(out,
            "[LibnetCallback] oxa callback eventType=3, errorCode=0x0, ipAdderess=10.77.0.123\n"
            "tejWexReport(0xfffffffe)\n"
            "[LibnetCallback] oxa callback eventType=1, errorCode=0x8041210e, ipAdderess=\n"
            "tejWexReport(0xfffffffe)\n");
  EXPECT_EQ(tejWexCbFunc(TEJ_WEX_CMD_HDD_STATE, 1, nullptr), 0);

  testing::internal::CaptureStdout();
  EXPECT_EQ(jsonInit(), 0);
  EXPECT_EQ(jsonInit(), -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[TejOxaCore] JsonManager: already initialized.\n");
}

}  // namespace
