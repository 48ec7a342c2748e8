// The push dispatcher in-process: registrations by data type and their ids, what a
// notification delivers and which ones are dropped, the order of the calls, changes to
// the registrations from inside a call, the service's init and term, and the
// communication, query-request and query-result paths. Packets are parsed from text and
// handed to the push control's listener slot, as the push session hands them over.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "push_test_support.h"
#include "idle_platform.h"
#include "qz_push/ctl.h"
#include "qz_push/dispatcher.h"
#include "qz_push/push_resources.h"
#include "qz_push/push_service.h"

using namespace tej::qz;
using namespace tej::qz::push;

static const bool kPushEnv = pushtest::usePushEnv();

namespace {

// One call of a receiver, as it saw its arguments.
struct Call {
  std::string who;
  std::string to;
  bool fromNull = true;
  std::string from;
  std::string dataType;
  bool dataNull = true;
  std::string data;
  uint32_t dataLen = 0;
};

// A receiver: its label, the calls list it appends to and an optional action run inside
// the call (after the call is recorded).
struct Receiver {
  Receiver(std::string l, std::vector<Call>* c) : label(std::move(l)), calls(c) {}
  std::string label;
  std::vector<Call>* calls;
  std::function<void()> action;
  int id = 0;
};

void record(const TejQzPushAddress* to, const TejQzPushAddress* from, const TejQzPushDataType* dataType,
            const char* data, uint32_t dataLen, void* arg) {
  auto* r = static_cast<Receiver*>(arg);
  Call c;
  c.who = r->label;
  c.to = std::string(to->onlineId.data, strnlen(to->onlineId.data, 16));
  c.fromNull = from == nullptr;
  if (from != nullptr) c.from = std::string(from->onlineId.data, strnlen(from->onlineId.data, 16));
  c.dataType = dataType->text;
  c.dataNull = data == nullptr;
  if (data != nullptr) c.data.assign(data, dataLen);
  c.dataLen = dataLen;
  r->calls->push_back(c);
  if (r->action) r->action();
}

std::string whoList(const std::vector<Call>& calls) {
  std::string s;
  for (const Call& c : calls) s += (s.empty() ? "" : ",") + c.who;
  return s;
}

// A notification packet's text; members given as raw JSON text, empty to leave them out.
std::string notification(const std::string& dataType, const std::string& to = R"({"accountId":2,"onlineId":"alice","platform":"ZUK"})",
                         const std::string& from = "", const std::string& body = "") {
  std::string s = R"({"version":"1.1","method":3001,"tranId":"zuk-1","onlineId":"alice","dataType":)" + dataType;
  if (!to.empty()) s += R"(,"to":)" + to;
  if (!from.empty()) s += R"(,"from":)" + from;
  if (!body.empty()) s += R"(,"body":)" + body;
  return s + "}";
}

std::string typeText(const std::string& t) { return "\"" + t + "\""; }

// A body data object whose JSON text is exactly length characters (at least 100): an
// array of strings, each short enough for the packet parser's scalar limit.
std::string dataOfLength(size_t length) {
  const size_t elements = length / 1000 + 1;
  // {"k":[ ... ]} with the quotes of each element and the commas between them.
  size_t content = length - 8 - 2 * elements - (elements - 1);
  std::string s = R"({"k":[)";
  for (size_t i = 0; i < elements; ++i) {
    const size_t n = i + 1 == elements ? content : std::min<size_t>(content, 1000);
    s += (i ? ",\"" : "\"") + std::string(n, 'x') + "\"";
    content -= n;
  }
  return s + "]}";
}

class DispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Ctl::InitInstance(&platform_), 0);
    ASSERT_EQ(tejQzPushServiceInit(), 0);
    Dispatcher::SetIdSequenceForTest(0);
  }
  void TearDown() override {
    tejQzPushServiceTerm();
    Ctl::DestroyInstance();
  }
  // Delivers a packet as the push session does: through the control's listener slot.
  void deliver(const std::string& text) { Ctl::GetInstance()->onReceiveNotificationPacket(1, pushtest::parsed(text)); }
  int registerReceiver(Receiver* r, const char* dataType, uint32_t mode) {
    return tejQzPushDakRegisterNotificationPacketCallback(dataType, mode, record, r, &r->id);
  }

  pushtest::IdlePlatform platform_;
  std::vector<Call> calls_;
};

constexpr uint32_t kPrefix = TEJ_QZ_PUSH_DATA_TYPE_MATCH_PREFIX;
constexpr uint32_t kExact = TEJ_QZ_PUSH_DATA_TYPE_MATCH_EXACT;

}  // namespace

TEST_F(DispatcherTest, RegistrationArgumentsAndIds) {
  const std::string len64(64, 't');
  const std::string len65(65, 't');
  struct Case {
    const char* what;
    const char* dataType;
    uint32_t mode;
    int expect;
    int id;  // the id written on success; the old value stays on failure
  } const cases[] = {
      {"first registration", "a", kPrefix, 0, 1},
      {"mode 0", "a", 0, TEJ_QZ_PUSH_ERROR_INVALID_ARGUMENT, -7},
      {"no match bit", "a", 0x4, TEJ_QZ_PUSH_ERROR_INVALID_ARGUMENT, -7},
      {"other bits ignored", "a", 0x6, 0, 2},
      {"64 characters", len64.c_str(), kExact, 0, 3},
      {"65 characters use up an id", len65.c_str(), kExact, TEJ_QZ_PUSH_ERROR_INVALID_ARGUMENT, -7},
      {"no data type", nullptr, kExact, TEJ_QZ_PUSH_ERROR_INVALID_ARGUMENT, -7},
      {"after the refusals", "", kPrefix | kExact, 0, 6},
  };
  Receiver r{"r", &calls_};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int id = -7;
    EXPECT_EQ(tejQzPushDakRegisterNotificationPacketCallback(c.dataType, c.mode, record, &r, &id), c.expect);
    EXPECT_EQ(id, c.id);
  }
  EXPECT_EQ(Dispatcher::GetInstance()->GetNotificationCallbackNum(), 4u);

  // The other kinds share the counter; an id of another kind is not a notification's.
  int commId = 0;
  ASSERT_EQ(Dispatcher::GetInstance()->RegisterServiceCommunicationPacketCallback(nullptr, nullptr, &commId), 0);
  EXPECT_EQ(commId, 7);
  EXPECT_EQ(tejQzPushDakUnregisterNotificationPacketCallback(commId), TEJ_QZ_PUSH_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(tejQzPushDakUnregisterNotificationPacketCallback(99), TEJ_QZ_PUSH_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(tejQzPushDakUnregisterNotificationPacketCallback(2), 0);
  EXPECT_EQ(tejQzPushDakUnregisterNotificationPacketCallback(2), TEJ_QZ_PUSH_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(Dispatcher::GetInstance()->UnregisterServiceCommunicationPacketCallback(commId), 0);
  EXPECT_EQ(Dispatcher::GetInstance()->GetNotificationCallbackNum(), 3u);

  // The counter wraps past 0: ids are never 0.
  Dispatcher::SetIdSequenceForTest(0xFFFFFFFEu);
  int id = 0;
  ASSERT_EQ(registerReceiver(&r, "w", kExact), 0);
  EXPECT_EQ(r.id, -1);  // 0xFFFFFFFF as a signed id
  ASSERT_EQ(tejQzPushDakRegisterNotificationPacketCallback("w", kExact, record, &r, &id), 0);
  EXPECT_EQ(id, 1);
}

TEST_F(DispatcherTest, PrefixAndExactMatchingInRegistrationOrder) {
  Receiver download{"download*", &calls_}, wake{"wake=", &calls_}, all{"all*", &calls_}, both{"wake*=", &calls_},
      downloadExact{"download=", &calls_}, wake2{"wake=2", &calls_};
  ASSERT_EQ(registerReceiver(&download, "qz:service:remoteDownload:", kPrefix), 0);
  ASSERT_EQ(registerReceiver(&wake, "qz:service:wakeup:vorrenta", kExact), 0);
  ASSERT_EQ(registerReceiver(&all, "", kPrefix), 0);
  ASSERT_EQ(registerReceiver(&both, "qz:service:wakeup:vorrenta", kPrefix | kExact), 0);
  ASSERT_EQ(registerReceiver(&downloadExact, "qz:service:remoteDownload:", kExact), 0);
  ASSERT_EQ(registerReceiver(&wake2, "qz:service:wakeup:vorrenta", kExact), 0);
  struct Case {
    const char* dataType;
    const char* called;
  } const cases[] = {
      {"qz:service:remoteDownload:new", "download*,all*"},
      {"qz:service:remoteDownload:cancel", "download*,all*"},
      {"qz:service:remoteDownload:", "download*,all*,download="},
      {"qz:service:remoteDownload", "all*"},
      {"qz:service:wakeup:vorrenta", "wake=,all*,wake*=,wake=2"},
      // Only begins with the exact type: the prefix rule of mode 3 still takes it, once.
      {"qz:service:wakeup:vorrentaX", "all*,wake*="},
      {"qz:service:wakeup:vorrent", "all*"},
      {"QZ:SERVICE:WAKEUP:VORRENTA", "all*"},
      {"", "all*"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dataType);
    calls_.clear();
    deliver(notification(typeText(c.dataType)));
    EXPECT_EQ(whoList(calls_), c.called);
    for (const Call& call : calls_) EXPECT_EQ(call.dataType, c.dataType);
  }
}

TEST_F(DispatcherTest, WhatANotificationCarriesAndWhichAreDropped) {
  Receiver all{"all", &calls_};
  ASSERT_EQ(registerReceiver(&all, "", kPrefix), 0);
  const std::string to = R"({"accountId":2,"onlineId":"alice","platform":"ZUK"})";
  const std::string from = R"({"accountId":7,"onlineId":"bob","platform":"ZUK"})";
  const std::string fromZero = R"({"accountId":0,"onlineId":"nobody","platform":"ZUK"})";
  const std::string app = R"({"accountId":2,"onlineId":"alice","platform":"ZUK","qzComId":"ABCD12345_00"})";
  const std::string badApp = R"({"accountId":2,"onlineId":"alice","platform":"ZUK","qzComId":"short"})";
  // Body data texts of 16,383 characters (fits the buffer with its NUL) and one more.
  const std::string fits = dataOfLength(16383);
  const std::string tooLong = dataOfLength(16384);
  struct Case {
    const char* what;
    std::string text;
    bool delivered;
    bool fromNull;
    std::string data;  // "" for none
  } const cases[] = {
      {"no from, no body", notification(typeText("t")), true, true, ""},
      {"from", notification(typeText("t"), to, from), true, false, ""},
      {"from with account id 0", notification(typeText("t"), to, fromZero), true, true, ""},
      {"body data", notification(typeText("t"), to, "", R"({"data":{"a":1,"b":"x\"y","c":[true,null]}})"), true,
       true, R"({"a":1,"b":"x\"y","c":[true,null]})"},
      {"empty body data", notification(typeText("t"), to, "", R"({"data":{}})"), true, true, "{}"},
      {"body without data object", notification(typeText("t"), to, "", R"({"data":"text"})"), true, true, ""},
      {"16,383 characters of body data", notification(typeText("t"), to, "", R"({"data":)" + fits + "}"), true, true,
       fits},
      {"16,384 characters of body data", notification(typeText("t"), to, "", R"({"data":)" + tooLong + "}"), false,
       true, ""},
      {"addressed to an application", notification(typeText("t"), app), false, true, ""},
      {"bad communication id", notification(typeText("t"), badApp), false, true, ""},
      {"no to", notification(typeText("t"), ""), false, true, ""},
      {"no data type", notification("null"), false, true, ""},
      {"data type of 65 characters", notification(typeText(std::string(65, 'd'))), false, true, ""},
      {"from without online id", notification(typeText("t"), to, R"({"accountId":7})"), false, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    calls_.clear();
    deliver(c.text);
    ASSERT_EQ(calls_.size(), c.delivered ? 1u : 0u);
    ASSERT_LT(c.data.size(), 16384u);
    if (!c.delivered) continue;
    const Call& call = calls_[0];
    EXPECT_EQ(call.to, "alice");
    EXPECT_EQ(call.fromNull, c.fromNull);
    if (!c.fromNull) {
      EXPECT_EQ(call.from, "bob");
    }
    EXPECT_EQ(call.dataNull, c.data.empty());
    EXPECT_EQ(call.data, c.data);
    EXPECT_EQ(call.dataLen, c.data.size());
  }
}

// A receiver removes registrations while the walk stands on it: the walk goes on over
// what is left, and nothing the walk still uses is released before it has ended.
TEST_F(DispatcherTest, UnregisterDuringADelivery) {
  struct Case {
    const char* what;
    std::vector<int> removedByFirst;  // indexes of a, b, c, d
    const char* during;
    const char* after;
  } const cases[] = {
      {"itself", {0}, "a,b,c,d", "b,c,d"},
      {"itself and the next", {0, 1}, "a,c,d", "c,d"},
      {"the next and itself", {1, 0}, "a,c,d", "c,d"},
      {"every other", {1, 2, 3}, "a", "a"},
      {"everything", {3, 2, 1, 0}, "a", ""},
      {"the last", {3}, "a,b,c", "a,b,c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(tejQzPushServiceTerm(), 0);
    ASSERT_EQ(tejQzPushServiceInit(), 0);
    std::vector<Receiver> rs{{"a", &calls_}, {"b", &calls_}, {"c", &calls_}, {"d", &calls_}};
    for (Receiver& r : rs) ASSERT_EQ(registerReceiver(&r, "t", kExact), 0);
    rs[0].action = [&] {
      for (int i : c.removedByFirst) EXPECT_EQ(tejQzPushDakUnregisterNotificationPacketCallback(rs[i].id), 0);
      rs[0].action = nullptr;
    };
    calls_.clear();
    deliver(notification(typeText("t")));
    EXPECT_EQ(whoList(calls_), c.during);
    calls_.clear();
    deliver(notification(typeText("t")));
    EXPECT_EQ(whoList(calls_), c.after);
    EXPECT_EQ(Dispatcher::GetInstance()->GetNotificationCallbackNum(), 4u - c.removedByFirst.size());
  }
}

// Registrations changed from inside a call: the removed ones are not called again and
// their memory stays until the delivery has ended; added ones take the next packet.
TEST_F(DispatcherTest, RegistrationsChangedDuringADelivery) {
  Dispatcher* d = Dispatcher::GetInstance();
  Receiver first{"first", &calls_}, second{"second", &calls_}, third{"third", &calls_}, late{"late", &calls_},
      nested{"nested", &calls_};
  for (Receiver* r : {&first, &second, &third}) ASSERT_EQ(registerReceiver(r, "t", kExact), 0);
  ASSERT_EQ(registerReceiver(&nested, "inner", kExact), 0);
  int unregisterSelf = 1, unregisterSecond = 1, unregisterAgain = 0, addLate = 1;
  first.action = [&] {
    // The second, the caller itself, and the caller again (already gone).
    unregisterSecond = tejQzPushDakUnregisterNotificationPacketCallback(second.id);
    unregisterSelf = tejQzPushDakUnregisterNotificationPacketCallback(first.id);
    unregisterAgain = tejQzPushDakUnregisterNotificationPacketCallback(first.id);
    addLate = registerReceiver(&late, "t", kExact);
    EXPECT_EQ(d->GetNotificationCallbackNum(), 3u);
    // A delivery inside the call that removes the third as well: the outer walk goes on
    // over the marked nodes and skips it.
    deliver(notification(typeText("inner")));
  };
  nested.action = [&] { EXPECT_EQ(tejQzPushDakUnregisterNotificationPacketCallback(third.id), 0); };
  deliver(notification(typeText("t")));
  EXPECT_EQ(unregisterSecond, 0);
  EXPECT_EQ(unregisterSelf, 0);
  EXPECT_EQ(unregisterAgain, TEJ_QZ_PUSH_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(addLate, 0);
  EXPECT_EQ(whoList(calls_), "first,nested");
  calls_.clear();
  deliver(notification(typeText("t")));
  EXPECT_EQ(whoList(calls_), "late");
  EXPECT_EQ(d->GetNotificationCallbackNum(), 2u);

  // The last registration removes itself and every other: the list is empty after.
  calls_.clear();
  nested.action = nullptr;
  late.action = [&] {
    EXPECT_EQ(tejQzPushDakUnregisterNotificationPacketCallback(nested.id), 0);
    EXPECT_EQ(tejQzPushDakUnregisterNotificationPacketCallback(late.id), 0);
  };
  deliver(notification(typeText("t")));
  EXPECT_EQ(d->GetNotificationCallbackNum(), 0u);
  deliver(notification(typeText("t")));
  deliver(notification(typeText("inner")));
  EXPECT_EQ(whoList(calls_), "late");
}

TEST_F(DispatcherTest, ServiceInitAndTerm) {
  Receiver r{"r", &calls_};
  ASSERT_EQ(registerReceiver(&r, "t", kExact), 0);
  // A second init changes nothing: the receiver keeps receiving.
  EXPECT_EQ(tejQzPushServiceInit(), TEJ_QZ_PUSH_ERROR_ALREADY_INITIALIZED);
  deliver(notification(typeText("t")));
  EXPECT_EQ(whoList(calls_), "r");
  EXPECT_EQ(tejQzPushServiceTerm(), 0);
  EXPECT_EQ(Dispatcher::GetInstance(), nullptr);
  // The control no longer names the dispatcher: a packet reaches nobody.
  deliver(notification(typeText("t")));
  EXPECT_EQ(whoList(calls_), "r");
  int id = -7;
  EXPECT_EQ(tejQzPushDakRegisterNotificationPacketCallback("t", kExact, record, &r, &id),
            TEJ_QZ_PUSH_ERROR_NOT_INITIALIZED);
  EXPECT_EQ(id, -7);
  EXPECT_EQ(tejQzPushDakUnregisterNotificationPacketCallback(r.id), TEJ_QZ_PUSH_ERROR_NOT_INITIALIZED);
  EXPECT_EQ(tejQzPushServiceTerm(), TEJ_QZ_PUSH_ERROR_NOT_INITIALIZED);
  // Again on the same control, with fresh lists.
  ASSERT_EQ(tejQzPushServiceInit(), 0);
  EXPECT_EQ(Dispatcher::GetInstance()->GetNotificationCallbackNum(), 0u);
  ASSERT_EQ(registerReceiver(&r, "t", kExact), 0);
  calls_.clear();
  deliver(notification(typeText("t")));
  EXPECT_EQ(whoList(calls_), "r");
}

TEST(DispatcherLifeTest, InitNeedsAControlThatHasNotStarted) {
  EXPECT_EQ(tejQzPushServiceInit(), TEJ_QZ_PUSH_ERROR_NOT_INITIALIZED);
  EXPECT_EQ(tejQzPushServiceTerm(), TEJ_QZ_PUSH_ERROR_NOT_INITIALIZED);
  pushtest::IdlePlatform platform;
  ASSERT_EQ(Ctl::InitInstance(&platform), 0);
  pushtest::CtlInstanceGuard destroy;
  Ctl* ctl = Ctl::GetInstance();
  ASSERT_EQ(ctl->Start(), 0);
  EXPECT_EQ(tejQzPushServiceInit(), TEJ_QZ_PUSH_ERROR_STARTED);
  EXPECT_EQ(Dispatcher::GetInstance(), nullptr);
  ctl->Stop();
  ASSERT_EQ(tejQzPushServiceInit(), 0);
  ASSERT_EQ(ctl->Start(), 0);
  // The session thread may be delivering while the control runs: term waits for the stop.
  EXPECT_EQ(tejQzPushServiceTerm(), TEJ_QZ_PUSH_ERROR_STARTED);
  EXPECT_NE(Dispatcher::GetInstance(), nullptr);
  ctl->Stop();
  EXPECT_EQ(tejQzPushServiceTerm(), 0);
}

namespace {

std::string text(const char* s, size_t max) { return s == nullptr ? "(null)" : std::string(s, strnlen(s, max)); }

struct Recorded {
  std::vector<std::string> lines;
};

void onCommunication(const TejQzPushAddress* to, const TejQzPushAddress* from, const TejQzCommunicationId* commId,
                     const TejQzPushDataType* dataType, const char* data, uint32_t dataLen, void* arg) {
  static_cast<Recorded*>(arg)->lines.push_back(text(to->onlineId.data, 16) + " from=" + text(from->onlineId.data, 16) +
                                               " comm=" + text(commId->data, 9) + " type=" + dataType->text +
                                               " data=" + (data ? std::string(data, dataLen) : "(null)"));
}

void onQueryRequest(const TejQzPushAddress* to, const TejQzPushAddress* from, const TejQzPushAddressQzId* fromQzId,
                    const TejQzCommunicationId* commId, const char* tranId, TejQzPushQueryType query,
                    const TejQzPushDataType* dataType, const char* data, uint32_t dataLen, void* arg) {
  static_cast<Recorded*>(arg)->lines.push_back(
      text(to->onlineId.data, 16) + " from=" + text(from->onlineId.data, 16) + " qz=" +
      text(fromQzId->qzId.onlineId.data, 16) + " comm=" + (commId ? text(commId->data, 9) : "(null)") +
      " tran=" + tranId + " query=" + std::to_string(query) + " type=" + dataType->text +
      " data=" + (data ? std::string(data, dataLen) : "(null)"));
}

void onQueryResult(int32_t requestId, const TejQzPushAddress* to, const TejQzPushAddress*,
                   const TejQzPushAddressQzId* fromQzId, const TejQzCommunicationId* commId, TejQzPushQueryType query,
                   int32_t result, TejQzPushErrorSource errorSource, int32_t returnCode,
                   const TejQzPushDataType* dataType, const char* data, uint32_t dataLen, void* arg) {
  char head[96];
  std::snprintf(head, sizeof head, "req=%d result=%x source=%d rc=%d query=%d", requestId,
                static_cast<unsigned>(result), errorSource, returnCode, query);
  static_cast<Recorded*>(arg)->lines.push_back(
      std::string(head) + " to=" + (to ? text(to->onlineId.data, 16) : "(null)") +
      " qz=" + (fromQzId ? text(fromQzId->qzId.onlineId.data, 16) : "(null)") +
      " comm=" + (commId ? text(commId->data, 9) : "(null)") + " type=" + (dataType ? dataType->text : "(null)") +
      " data=" + (data ? std::string(data, dataLen) : "(null)"));
}

const char* const kTo = R"("to":{"accountId":2,"onlineId":"alice","platform":"ZUK","qzComId":"ABCD12345_00"})";
const char* const kToNoComm = R"("to":{"accountId":2,"onlineId":"alice","platform":"ZUK"})";
const char* const kFrom = R"("from":{"accountId":7,"onlineId":"bob","platform":"ZUK","opt":"jpen"})";

}  // namespace

TEST_F(DispatcherTest, CommunicationQueryRequestAndQueryResultPaths) {
  Dispatcher* d = Dispatcher::GetInstance();
  Ctl* ctl = Ctl::GetInstance();
  Recorded comm, query, result;
  int id = 0;
  ASSERT_EQ(d->RegisterServiceCommunicationPacketCallback(onCommunication, &comm, &id), 0);
  ASSERT_EQ(d->RegisterServiceCommunicationPacketCallback(nullptr, nullptr, &id), 0);  // stored, never called
  ASSERT_EQ(d->RegisterServiceQueryRequestPacketCallback(onQueryRequest, &query, &id), 0);
  auto packet = [](const std::string& members) {
    return pushtest::parsed(R"({"version":"1.1","method":2001,"tranId":"zuk-42","onlineId":"alice",)" + members + "}");
  };
  // Communication packets: every registration; the communication id is required.
  ctl->onReceiveCommunicationPacket(1, packet(std::string(kTo) + "," + kFrom + R"(,"dataType":"c","body":{"data":{"n":1}})"));
  ctl->onReceiveCommunicationPacket(1, packet(std::string(kTo) + R"(,"dataType":"c")"));
  ctl->onReceiveCommunicationPacket(1, packet(std::string(kToNoComm) + R"(,"dataType":"c")"));
  EXPECT_EQ(comm.lines, (std::vector<std::string>{"alice from=bob comm=ABCD12345 type=c data={\"n\":1}",
                                                  "alice from= comm=ABCD12345 type=c data=(null)"}));
  // Query requests: from in both forms required; the communication id is optional.
  ctl->onReceiveQueryRequestPacket(
      1, packet(std::string(kTo) + "," + kFrom + R"(,"query":"get","dataType":"q","body":{"data":{"k":"v"}})"));
  ctl->onReceiveQueryRequestPacket(1, packet(std::string(kToNoComm) + "," + kFrom + R"(,"query":"set","dataType":"q")"));
  ctl->onReceiveQueryRequestPacket(1, packet(std::string(kToNoComm) + R"(,"query":"set","dataType":"q")"));
  EXPECT_EQ(query.lines,
            (std::vector<std::string>{"alice from=bob qz=bob comm=ABCD12345 tran=zuk-42 query=1 type=q data={\"k\":\"v\"}",
                                      "alice from=bob qz=bob comm=(null) tran=zuk-42 query=2 type=q data=(null)"}));
  // Query results: errors without a response, then a response with and without its
  // optional members.
  d->onReceiveQueryResponsePacket(5, onQueryResult, &result, 0, nullptr);
  d->onReceiveQueryResponsePacket(6, onQueryResult, &result, TEJ_QZ_PUSH_ERROR_TIMEOUT, nullptr);
  d->onReceiveQueryResponsePacket(7, nullptr, &result, 0, nullptr);
  d->onReceiveQueryResponsePacket(
      8, onQueryResult, &result, 0,
      packet(std::string(kTo) + "," + kFrom +
             R"(,"query":"error","errorSource":"server","returnCode":12,"dataType":"r","body":{"data":{"e":1}})"));
  d->onReceiveQueryResponsePacket(9, onQueryResult, &result, 0,
                                  packet(std::string(kToNoComm) + "," + kFrom + R"(,"query":"result","dataType":"r")"));
  d->onReceiveQueryResponsePacket(10, onQueryResult, &result, 0, packet(std::string(kToNoComm) + R"(,"query":"result")"));
  EXPECT_EQ(result.lines,
            (std::vector<std::string>{
                "req=5 result=8055a000 source=0 rc=-1 query=0 to=(null) qz=(null) comm=(null) type=(null) data=(null)",
                "req=6 result=8055a012 source=0 rc=-1 query=0 to=(null) qz=(null) comm=(null) type=(null) data=(null)",
                "req=8 result=0 source=2 rc=12 query=4 to=alice qz=bob comm=ABCD12345 type=r data={\"e\":1}",
                "req=9 result=0 source=0 rc=-1 query=3 to=alice qz=bob comm=(null) type=r data=(null)",
                "req=10 result=8055a007 source=0 rc=-1 query=0 to=(null) qz=(null) comm=(null) type=(null) data=(null)"}));
}
