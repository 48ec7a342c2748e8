// Push client core: versions and protocol rows, the push heap, packets (built and
// parsed), transaction ids, the access token and requests in their session's lists.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "push_test_support.h"
#include "qz_push/connection.h"
#include "qz_push/request.h"
#include "qz_push/session.h"
#include "qzext/qz_errors.h"
#include "host/clock.h"
#include "testing/wait.h"

using namespace tej::qz;
using namespace tej::qz::push;
using PushToken = tej::qz::push::QzAccessToken;
using pushtest::FakeManager;
using pushtest::onlineId;
using pushtest::parsed;
using pushtest::wireText;

// Drives the push client core from the outside: it builds packets and compares their JSON text,
// parses received texts, and runs requests from Start through a response, time-out or cancel to
// the result handler. The test doubles fit together: FakeSession owns the requests, Recorder notes
// their results, and FakeManager supplies or refuses access tokens. The protocol row, the clock,
// the transaction sequence, the fake manager's settings and the push heap's allocator record are
// shared by the whole process. A test that switches the row, the clock or the allocator record
// therefore puts it back, and token tests reset FakeManager first and last. The initializer below
// runs before main, so the push environment is in place before the first test.
static const bool kPushEnv = pushtest::usePushEnv();

// ---------------------------------------------------------------- resources

TEST(PushResources, VersionForms) {
  // A version keeps its major in the upper 16 bits and its minor in the lower 16. The upper half
  // of a too large minor does not add to the major: Version(1, 0x10001) is 1.1, not 2.1. The text
  // is cut after seven characters, so 65535.65535 reads "65535.6". A default version has the value
  // 0 but an empty text, not "0.0".
  struct Case {
    Version v;
    uint32_t value;
    const char* text;
  } cases[] = {
      {Version(0x10001u), 0x10001, "1.1"},
      {Version(0x10000u), 0x10000, "1.0"},
      {Version(1, 0x10001), 0x10001, "1.1"},
      {Version(0xFFFFFFFFu), 0xFFFFFFFF, "65535.6"},
      {Version(), 0, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.v.m_value, c.value);
    EXPECT_STREQ(c.v.m_text, c.text);
    Version copy(c.v);
    // Compares the whole buffer, so the bytes behind the terminator have to match too, which a
    // string comparison would not notice.
    EXPECT_EQ(memcmp(copy.m_text, c.v.m_text, sizeof copy.m_text), 0);
  }
  // Versions compare by their unsigned value, with a plain number allowed on either side. As a
  // signed number 0x80000000 would be negative and sort below 1.1.
  EXPECT_TRUE(Version(0x10001u) > 0x10000u);
  EXPECT_TRUE(0x80000000u > Version(0x10001u));
  EXPECT_TRUE(Version(0x80000000u) > Version(0x10001u));
  EXPECT_TRUE(Version(1, 1) == 0x10001u && Version(1, 1) <= Version(1, 1) && !(Version(1, 0) >= Version(1, 1)));
}

TEST(PushResources, ProtocolRowByEnvironment) {
  // The lookup compares the whole name with the env of each row. A name that matches none gets the
  // last row, whose env is null, so callers always have a row to read here.
  const ProtocolConfig* first = SelectProtocolConfig("e1-qz");
  const ProtocolConfig* second = SelectProtocolConfig("sp-int");
  const ProtocolConfig* last = SelectProtocolConfig("");
  ASSERT_NE(first, nullptr);
  EXPECT_STREQ(first->env, "e1-qz");
  EXPECT_STREQ(second->env, "sp-int");
  EXPECT_EQ(last->env, nullptr);
  // Near misses: a longer name, a shorter one and one in capitals. They must give the very same
  // row pointer as the fallback, which rules out prefix and case-blind matching.
  for (const char* other : {"np", "e1-qzz", "sp-int1", "E1-QZ", "e1-q"}) EXPECT_EQ(SelectProtocolConfig(other), last) << other;
  for (const ProtocolConfig* row : {first, second, last}) {
    EXPECT_EQ(row->getServerAddrVersion, kVersion11);
    EXPECT_EQ(row->pushConnectionVersion, kVersion11);
  }
  Version v;
  // Starts at 9 so that the 1 read below can only have been written by the call.
  ProtocolConfigPushConnection option{9};
  GetProtocolConfigPushConnection(&v, &option);
  EXPECT_STREQ(v.m_text, "1.1");
  EXPECT_EQ(option.option, 1);
}

TEST(PushResources, HeapCopiesAndExhaustion) {
  _tejQzPushFreeImpl(nullptr);
  // The bound counts characters without the terminator: 3 of "abcdef" gives "abc" in a block of
  // four bytes.
  char* three = _tejQzPushStrndupImpl("abcdef", 3);
  ASSERT_NE(three, nullptr);
  EXPECT_STREQ(three, "abc");
  // A source shorter than the bound ends the copy at its own terminator, so nothing behind it is
  // read.
  char* whole = _tejQzPushStrndupImpl("ab", 3);
  EXPECT_STREQ(whole, "ab");
  _tejQzPushFreeImpl(three);
  _tejQzPushFreeImpl(whole);
  // A block of twice the heap's size can never fit, so the allocation answers with null. Callers
  // have to check for it, and the allocator record names the code that goes with it.
  EXPECT_EQ(_tejQzPushMallocImpl(TEJ_QZ_PUSH_HEAP_SIZE * 2), nullptr);
  EXPECT_EQ(tejQzPushMemoryGetAllocatorEx()->exhaustedCode, TEJ_QZ_PUSH_ERROR_NO_MEMORY);
}

// ---------------------------------------------------------------- outgoing packets

TEST(PushPacketBuild, ControlRequestsAsTheyGoOnTheWire) {
  IntrusivePtr<PushPacket> bind, unbind, active, sleep;
  TranId tran;
  // A fixed id in place of an assigned one keeps the expected texts below constant.
  strcpy(tran.text, "zuk-42");
  ASSERT_EQ(PushPacket::CreateBindUserRequest(&bind, onlineId("alice"), false), 0);
  ASSERT_EQ(PushPacket::CreateUnbindUserRequest(&unbind, onlineId("bob")), 0);
  // Ticks are microseconds counted from the year 1. 62135596800 seconds lie between that and 1970,
  // so adding 1700000000 seconds gives a tick that goes out as the Unix time 1700000000.
  Time login(TejRtcTick(62135596800000000ull + 1700000000ull * 1000000ull));  // 2023-11-14T22:13:20Z
  ASSERT_EQ(PushPacket::CreateChangeStatusRequest(&active, onlineId("carol"), TEJ_QZ_PUSH_USER_STATUS_ACTIVE, &login), 0);
  // The login time is passed here as well, yet it must not show up in the sleeping user's text.
  ASSERT_EQ(PushPacket::CreateChangeStatusRequest(&sleep, onlineId("dave"), TEJ_QZ_PUSH_USER_STATUS_SLEEP, &login), 0);
  PushToken token;  // empty token: "auth" still carries the member
  // Members are appended in the order of the calls. The transaction id therefore has to be set
  // before the token for "tranId" to stand before "auth" in the bind text.
  for (auto* p : {&bind, &unbind, &active, &sleep}) ASSERT_EQ((*p)->SetTranId(&tran), 0);
  ASSERT_EQ(bind->SetAuthAccessToken(&token), 0);

  EXPECT_EQ(wireText(*bind),
            R"({"version":"1.1","method":1001,"onlineId":"alice","guest":false,"tranId":"zuk-42","auth":{"accessToken":""}})");
  EXPECT_EQ(wireText(*unbind), R"({"version":"1.1","method":1002,"onlineId":"bob","tranId":"zuk-42"})");
  EXPECT_EQ(wireText(*active),
            R"({"version":"1.1","method":1003,"onlineId":"carol","status":"active","loginTime":1700000000,"tranId":"zuk-42"})");
  EXPECT_EQ(wireText(*sleep), R"({"version":"1.1","method":1003,"onlineId":"dave","status":"sleep","tranId":"zuk-42"})");
  EXPECT_EQ(bind->Method(), kMethodBindUser);

  // A sleeping user carries no login time even without one; an active user needs one.
  IntrusivePtr<PushPacket> noTime;
  EXPECT_EQ(PushPacket::CreateChangeStatusRequest(&noTime, onlineId("e"), TEJ_QZ_PUSH_USER_STATUS_SLEEP, nullptr), 0);
  IntrusivePtr<PushPacket> keep = noTime;
  // A default time counts as no login time, so passing a pointer to it is not enough for an active
  // user.
  Time zero;
  EXPECT_EQ(PushPacket::CreateChangeStatusRequest(&noTime, onlineId("e"), TEJ_QZ_PUSH_USER_STATUS_ACTIVE, &zero),
            TEJ_QZ_PUSH_ERROR_ZERO_LOGIN_TIME);
  EXPECT_EQ(noTime, keep);  // a failed build leaves the place as it was
}

TEST(PushPacketBuild, CommunicationPacketMembersInOrder) {
  JsonObject body(tejQzPushMemoryGetAllocator());
  // The quote inside the value checks escaping: it must reach the wire as \" or the packet would
  // no longer parse.
  ASSERT_EQ(body.SetField("k", "v\"q", nullptr), 0);
  TejQzPushDataType type{};
  strcpy(type.text, "qz:service:remoteDownload:new");
  QzCommId comm;
  ASSERT_EQ(QzCommId::Parse(&comm, "ABCD12345_01"), 0);
  // Optional members appear only when they apply. Query 0 and a false errorResponse are left out,
  // and the server source passed along with a get query is not written either. A null comm becomes
  // the filler "XXXX00000_00", and a platform number without a name, such as 9, is written as
  // "unknown".
  struct Case {
    int platform;
    const QzCommId* comm;
    bool errorResponse;
    TejQzPushQueryType query;
    TejQzPushErrorSource source;
    const char* expect;
  } cases[] = {
      {3, &comm, false, 0, 0,
       R"({"version":"1.1","method":2001,"onlineId":"alice","packetType":7,"dataType":"qz:service:remoteDownload:new","to":{"onlineId":"bob","platform":"ZUK","qzComId":"ABCD12345_01"},"body":{"data":{"k":"v\"q"}}})"},
      {1, nullptr, true, TEJ_QZ_PUSH_QUERY_TYPE_ERROR, TEJ_QZ_PUSH_ERROR_SOURCE_CLIENT,
       R"({"version":"1.1","method":2001,"onlineId":"alice","query":"error","errorResponse":true,"packetType":7,"errorSource":"client","dataType":"qz:service:remoteDownload:new","to":{"onlineId":"bob","platform":"VOG","qzComId":"XXXX00000_00"},"body":{"data":{"k":"v\"q"}}})"},
      {2, nullptr, false, TEJ_QZ_PUSH_QUERY_TYPE_GET, TEJ_QZ_PUSH_ERROR_SOURCE_SERVER,
       R"({"version":"1.1","method":2001,"onlineId":"alice","query":"get","packetType":7,"dataType":"qz:service:remoteDownload:new","to":{"onlineId":"bob","platform":"MERVOS","qzComId":"XXXX00000_00"},"body":{"data":{"k":"v\"q"}}})"},
      {9, nullptr, false, TEJ_QZ_PUSH_QUERY_TYPE_SET, 0,
       R"({"version":"1.1","method":2001,"onlineId":"alice","query":"set","packetType":7,"dataType":"qz:service:remoteDownload:new","to":{"onlineId":"bob","platform":"unknown","qzComId":"XXXX00000_00"},"body":{"data":{"k":"v\"q"}}})"},
  };
  for (const Case& c : cases) {
    IntrusivePtr<PushPacket> p;
    ASSERT_EQ(PushPacket::CreateCommunicationPacket(&p, onlineId("alice"), 7, &type, c.errorResponse, c.query,
                                                    c.source, onlineId("bob"), c.platform, c.comm, &body),
              0);
    EXPECT_EQ(wireText(*p), c.expect);
  }
  // Under protocol 1.0 the console platform is written "TAVEL" and every packet says "1.0".
  ProtocolConfig old = *SelectProtocolConfig("");
  // Only the copy is changed; the table's own row stays as it is for the other tests.
  old.pushConnectionVersion = kVersion10;
  SetProtocolConfigForTest(&old);
  IntrusivePtr<PushPacket> p;
  ASSERT_EQ(PushPacket::CreateCommunicationPacket(&p, onlineId("a"), 1, &type, false, 0, 0, onlineId("b"), 3,
                                                  nullptr, &body),
            0);
  // The default row is back before the text is looked at. The packet still says 1.0 and "TAVEL",
  // which shows that both are settled when the packet is created and not when its text is made.
  SetProtocolConfigForTest(SelectProtocolConfig(""));
  EXPECT_NE(wireText(*p).find(R"("platform":"TAVEL")"), std::string::npos);
  // Searching backwards from position 0 can match only at the very start, so this also checks that
  // "version" is the first member.
  EXPECT_EQ(wireText(*p).rfind(R"({"version":"1.0",)", 0), 0u);
}

TEST(PushPacketBuild, BuildIntoTooSmallABufferFails) {
  IntrusivePtr<PushPacket> p;
  ASSERT_EQ(PushPacket::CreateUnbindUserRequest(&p, onlineId("bob")), 0);
  // The size asked for is the smallest that works: with one byte less the build fails with a code
  // instead of delivering a cut text.
  unsigned size = PushPacket::BuildBufSize(p.Get());
  std::string buf(size, '\0');
  unsigned length = 0;
  EXPECT_EQ(PushPacket::Build(p.Get(), buf.data(), size - 1, &length), TEJ_QZ_LIB_ERROR_BUFFER_SHORT);
}

// ---------------------------------------------------------------- received packets

TEST(PushPacketParse, RootAndMethod) {
  int ret = 0;
  auto p = parsed(R"({"method":3001})");
  IntrusivePtr<PushPacket> keep = p;
  // The length is passed separately and the root must be an object. An array is turned down before
  // anything is replaced.
  EXPECT_EQ(PushPacket::Parse(p.Get(), "[1,2]", 5), TEJ_QZ_PUSH_ERROR_BAD_PACKET);
  EXPECT_TRUE(p->IsNotificationPacket());  // the previous document stays
  // This text is a proper object, so it takes the place of the old document even though the call
  // fails for want of a method. After a failed parse a caller cannot assume that the earlier
  // content is still there.
  EXPECT_EQ(PushPacket::Parse(p.Get(), R"({"x":1})", 7), TEJ_QZ_PUSH_ERROR_BAD_PACKET);
  EXPECT_FALSE(p->HaveReturnCode());
  int method = 0;
  EXPECT_EQ(p->GetMethod(&method), TEJ_QZ_PUSH_ERROR_BAD_PACKET);  // the new document is installed
  // A method written as a string is not converted to a number.
  auto q = parsed(R"({"method":"1001"})", &ret);
  EXPECT_EQ(ret, TEJ_QZ_PUSH_ERROR_BAD_PACKET);
  auto broken = parsed(R"({"method":1001,)", &ret);
  EXPECT_LT(ret, 0);
  // Text that is not JSON leaves a new packet without a document, so code that uses GetDoc has to
  // expect null.
  EXPECT_EQ(broken->GetDoc(), nullptr);
  // 99999999999 is beyond the 32-bit maximum of 2147483647. It is refused instead of being cut
  // down to some other method number.
  auto huge = parsed(R"({"method":99999999999})", &ret);
  EXPECT_EQ(ret, TEJ_QZ_ARCH_ERROR_NOT_NUMBER);
}

TEST(PushPacketParse, PacketKinds) {
  // The kinds exclude each other, and some packets are of no kind. A control response needs a
  // numeric returnCode: "0" in quotes does not count. For method 2001 a string in "query" decides
  // first, so "error" with a returnCode stays a query response and "other" is nothing at all.
  // Without such a string, a returnCode separates the communication response from the plain
  // communication packet.
  struct Case {
    const char* text;
    bool control, notification, queryRequest, queryResponse, communication, communicationResponse;
  } cases[] = {
      {R"({"method":1001,"returnCode":0})", true, false, false, false, false, false},
      {R"({"method":1999,"returnCode":-3})", true, false, false, false, false, false},
      {R"({"method":1002})", false, false, false, false, false, false},
      {R"({"method":1003,"returnCode":"0"})", false, false, false, false, false, false},
      {R"({"method":3001})", false, true, false, false, false, false},
      {R"({"method":2001,"query":"get"})", false, false, true, false, false, false},
      {R"({"method":2001,"query":"set"})", false, false, true, false, false, false},
      {R"({"method":2001,"query":"result"})", false, false, false, true, false, false},
      {R"({"method":2001,"query":"error","returnCode":3})", false, false, false, true, false, false},
      {R"({"method":2001,"query":"other"})", false, false, false, false, false, false},
      {R"({"method":2001})", false, false, false, false, true, false},
      {R"({"method":2001,"query":5})", false, false, false, false, true, false},
      {R"({"method":2001,"returnCode":0})", false, false, false, false, false, true},
  };
  for (const Case& c : cases) {
    auto p = parsed(c.text);
    EXPECT_EQ(p->IsControlResponse(), c.control) << c.text;
    EXPECT_EQ(p->IsNotificationPacket(), c.notification) << c.text;
    EXPECT_EQ(p->IsQueryRequest(), c.queryRequest) << c.text;
    EXPECT_EQ(p->IsQueryResponse(), c.queryResponse) << c.text;
    EXPECT_EQ(p->IsCommunicationPacket(), c.communication) << c.text;
    EXPECT_EQ(p->IsCommunicationResponse(), c.communicationResponse) << c.text;
  }
}

TEST(PushPacketParse, ScalarGetters) {
  // The values sit at the edges: 4294967295 is the largest 32-bit unsigned number, and the id has
  // a negative number followed by letters, which is still a valid id.
  auto p = parsed(
      R"({"method":2001,"onlineId":"alice","tranId":"zuk--12ab","returnCode":-5,"retryInterval":4294967295,)"
      R"("errorSource":"Server","query":"result","packetType":4,"dataType":"qz:service:pushnotification:kickout"})");
  int i = 0;
  unsigned u = 0;
  EXPECT_EQ(p->GetReturnCode(&i), 0);
  EXPECT_EQ(i, -5);
  EXPECT_EQ(p->GetRetryInterval(&u), 0);
  EXPECT_EQ(u, 4294967295u);
  // Starts at 9 so that the result below shows the getter writing its output even for a text it
  // does not know. Such a text is a success with no source, not an error.
  TejQzPushErrorSource source = 9;
  EXPECT_EQ(p->GetErrorSource(&source), 0);
  EXPECT_EQ(source, TEJ_QZ_PUSH_ERROR_SOURCE_NONE);  // capital letter: no known source
  TejQzPushQueryType query = 0;
  EXPECT_EQ(p->GetQueryType(&query), 0);
  EXPECT_EQ(query, TEJ_QZ_PUSH_QUERY_TYPE_RESULT);
  EXPECT_EQ(p->GetPacketType(&i), 0);
  EXPECT_EQ(i, 4);
  TranId tran;
  EXPECT_EQ(p->GetTranId(&tran), 0);
  EXPECT_STREQ(tran.text, "zuk--12ab");
  QzOnlineId id;
  EXPECT_EQ(p->GetOnlineId(&id), 0);
  EXPECT_TRUE(id == onlineId("alice"));
  // The first check needs only a matching beginning; IsDataType compares the whole text, so the
  // shorter name fails there.
  EXPECT_TRUE(p->StartWithDataType("qz:service:pushnotification"));
  EXPECT_FALSE(p->IsDataType("qz:service:pushnotification"));
  EXPECT_TRUE(p->IsDataType("qz:service:pushnotification:kickout"));

  // Missing or mistyped members, each with its own code.
  auto empty = parsed(R"({"method":2001,"onlineId":"abcdefghijklmnopqrst","tranId":7,"returnCode":"1",)"
                      R"("retryInterval":"1","errorSource":1,"query":{},"packetType":"1","dataType":3})");
  TejQzPushDataType type;
  EXPECT_EQ(empty->GetReturnCode(&i), TEJ_QZ_PUSH_ERROR_NO_RETURN_CODE);
  EXPECT_EQ(empty->GetRetryInterval(&u), TEJ_QZ_PUSH_ERROR_NO_RETRY_INTERVAL);
  EXPECT_EQ(empty->GetErrorSource(&source), TEJ_QZ_PUSH_ERROR_NO_ERROR_SOURCE);
  EXPECT_EQ(empty->GetQueryType(&query), TEJ_QZ_PUSH_ERROR_NO_QUERY);
  EXPECT_EQ(empty->GetPacketType(&i), TEJ_QZ_PUSH_ERROR_NO_MEMBER);
  EXPECT_EQ(empty->GetDataType(&type), TEJ_QZ_PUSH_ERROR_NO_MEMBER);
  EXPECT_EQ(empty->GetTranId(&tran), TEJ_QZ_PUSH_ERROR_BAD_PACKET);
  EXPECT_EQ(empty->GetOnlineId(&id), TEJ_QZ_LIB_ERROR_INVALID);  // 20 characters at top level
  // The number 3 is not turned into the text "3" for the comparison.
  EXPECT_FALSE(empty->IsDataType("3"));
  EXPECT_EQ(empty->GetBodyData(), nullptr);

  // 64 characters are the longest data type that fits. One more is refused with its own code and
  // never cut, since a cut name could match another type.
  std::string t64(64, 'd'), t65(65, 'd');
  EXPECT_EQ(parsed(R"({"method":1,"dataType":")" + t64 + "\"}")->GetDataType(&type), 0);
  EXPECT_EQ(std::string(type.text), t64);
  EXPECT_EQ(parsed(R"({"method":1,"dataType":")" + t65 + "\"}")->GetDataType(&type), TEJ_QZ_PUSH_ERROR_DATA_TYPE_LONG);
}

TEST(PushPacketParse, Addresses) {
  // GetFromAddr and GetToAddr need a numeric accountId and an onlineId; a missing or unknown
  // platform just becomes 0. GetFromAddrQzId also needs a platform member and an "opt" of exactly
  // four characters, so the same object can pass one getter and fail the other. An unknown
  // platform text passes and leaves four zero bytes. An onlineId of 20 characters is cut to 16
  // here, whereas at the top level of a packet it is an error.
  struct Case {
    const char* from;
    int addrResult;
    uint64_t accountId;
    const char* onlineId;
    int platform;
    int qzIdResult;
    const char* platformCode;  // 4 bytes as written into the id
  } cases[] = {
      {R"({"accountId":18446744073709551615,"onlineId":"bob","platform":"ZUK","opt":"ab12"})", 0, 18446744073709551615ull,
       "bob", 3, 0, "zuk\0"},
      {R"({"accountId":1,"onlineId":"bob","platform":"TAVEL","opt":"ab12"})", 0, 1, "bob", 3, 0, "zuk\0"},
      {R"({"accountId":1,"onlineId":"bob","platform":"VOG","opt":"ab12"})", 0, 1, "bob", 1, 0, "vog\0"},
      {R"({"accountId":1,"onlineId":"bob","platform":"MERVOS","opt":"ab12"})", 0, 1, "bob", 2, 0, "fen2"},
      {R"({"accountId":1,"onlineId":"bob","platform":"zuk","opt":"ab12"})", 0, 1, "bob", 0, 0, "\0\0\0\0"},
      {R"({"accountId":1,"onlineId":"bob","platform":"ZUK ","opt":"ab12"})", 0, 1, "bob", 0, 0, "\0\0\0\0"},
      {R"({"accountId":1,"onlineId":"bob","opt":"ab12"})", 0, 1, "bob", 0, TEJ_QZ_PUSH_ERROR_NO_MEMBER, nullptr},
      {R"({"accountId":1,"onlineId":"bob","platform":"ZUK","opt":"ab1"})", 0, 1, "bob", 3, TEJ_QZ_PUSH_ERROR_NO_MEMBER, nullptr},
      {R"({"accountId":1,"onlineId":"bob","platform":"ZUK","opt":"ab123"})", 0, 1, "bob", 3, TEJ_QZ_PUSH_ERROR_NO_MEMBER, nullptr},
      {R"({"accountId":1,"onlineId":"abcdefghijklmnopqrst","platform":"ZUK","opt":"ab12"})", 0, 1, "abcdefghijklmnop", 3, 0, "zuk\0"},
      {R"({"accountId":"1","onlineId":"bob"})", TEJ_QZ_PUSH_ERROR_NO_MEMBER, 0, nullptr, 0, TEJ_QZ_PUSH_ERROR_NO_MEMBER, nullptr},
      {R"({"accountId":1})", TEJ_QZ_PUSH_ERROR_NO_MEMBER, 0, nullptr, 0, TEJ_QZ_PUSH_ERROR_NO_MEMBER, nullptr},
      {R"("bob")", TEJ_QZ_PUSH_ERROR_NO_MEMBER, 0, nullptr, 0, TEJ_QZ_PUSH_ERROR_NO_MEMBER, nullptr},
  };
  for (const Case& c : cases) {
    // Sender and receiver get the same object, so both getters must return the same result and the
    // same bytes.
    std::string text = std::string(R"({"method":3001,"from":)") + c.from + R"(,"to":)" + c.from + "}";
    auto p = parsed(text);
    // Both start as zeros, so that the comparison of the whole structures below is not disturbed
    // by bytes the getters leave alone.
    TejQzPushAddress from{}, to{};
    EXPECT_EQ(p->GetFromAddr(&from), c.addrResult) << c.from;
    EXPECT_EQ(p->GetToAddr(&to), c.addrResult) << c.from;
    if (c.addrResult == 0) {
      EXPECT_EQ(from.accountId, c.accountId);
      EXPECT_STREQ(from.onlineId.data, c.onlineId);
      // An id of 16 characters fills data completely, so the zero in term is what ends the string
      // that was just compared.
      EXPECT_EQ(from.onlineId.term, 0);
      EXPECT_EQ(from.platform, c.platform) << c.from;
      EXPECT_EQ(memcmp(&from, &to, sizeof from), 0);
    }
    TejQzPushAddressQzId qz{};
    EXPECT_EQ(p->GetFromAddrQzId(&qz), c.qzIdResult) << c.from;
    if (c.qzIdResult == 0) {
      // "ab12" is split in the middle: "ab" goes to the first code and "12" to the second.
      EXPECT_EQ(memcmp(qz.qzId.code1, "ab", 2), 0);
      EXPECT_EQ(memcmp(qz.qzId.code2, "12", 2), 0);
      // Compared as four raw bytes because "fen2" fills the field and leaves no room for a
      // terminator.
      EXPECT_EQ(memcmp(qz.qzId.platform, c.platformCode, 4), 0) << c.from;
      EXPECT_EQ(qz.qzId.marker, 1);
    }
  }
  auto p = parsed(R"({"method":2001,"to":{"onlineId":"b","qzComId":"ABCD12345_01"},"body":{"data":{"a":[1]}}})");
  // The receiver has no accountId and so is no full address, but its communication id can be read
  // on its own.
  EXPECT_TRUE(p->HaveToCommId());
  EXPECT_FALSE(p->HaveFromAddr());
  TejQzCommunicationId comm{};
  EXPECT_EQ(p->GetToCommId(&comm), 0);
  // "ABCD12345_01" is taken apart into nine characters and the number 1. Without the underscore,
  // as in the text further down, it is invalid, which is a different result from a missing member.
  EXPECT_EQ(memcmp(comm.data, "ABCD12345", 9), 0);
  EXPECT_EQ(comm.num, 1);
  ASSERT_NE(p->GetBodyData(), nullptr);
  // Finding "a" directly shows that the getter returns the object inside "data" and not the body
  // around it.
  EXPECT_NE(p->GetBodyData()->GetField("a"), nullptr);
  EXPECT_EQ(parsed(R"({"method":2001,"to":{"qzComId":"ABCD1234501"}})")->GetToCommId(&comm), TEJ_QZ_LIB_ERROR_INVALID);
  EXPECT_EQ(parsed(R"({"method":2001,"to":{}})")->GetToCommId(&comm), TEJ_QZ_PUSH_ERROR_NO_MEMBER);
}

TEST(PushPacketParse, DeepNestingIsCutNotFatal) {
  std::string deep = R"({"method":3001,"body":{"data":)";
  // Together with the root and the body this makes objects 16 levels deep. The packet must still
  // be recognised and its data found, however much of the inner part is kept.
  for (int i = 0; i < 14; ++i) deep += R"({"a":)";
  deep += "1";
  for (int i = 0; i < 14; ++i) deep += "}";
  deep += "}}";
  auto p = parsed(deep);
  EXPECT_TRUE(p->IsNotificationPacket());
  EXPECT_NE(p->GetBodyData(), nullptr);
}

// ---------------------------------------------------------------- transaction ids

TEST(PushTranId, SequenceAndParse) {
  TranId a, b;
  // The counter is raised before use and printed as a signed number. From 0x7FFFFFFE the next id
  // is 2147483647, and the one after it, 0x80000000, prints as -2147483648, hence the double dash.
  TranId::SetSequenceForTest(0x7FFFFFFE);
  TranId::Assign(&a);
  EXPECT_STREQ(a.text, "zuk-2147483647");
  TranId::Assign(&a);
  EXPECT_STREQ(a.text, "zuk--2147483648");
  // 0xFFFFFFFF prints as -1. The following step would give 0, which is skipped, so the id after
  // "zuk--1" is "zuk-1".
  TranId::SetSequenceForTest(0xFFFFFFFE);
  TranId::Assign(&a);
  EXPECT_STREQ(a.text, "zuk--1");
  TranId::Assign(&a);
  EXPECT_STREQ(a.text, "zuk-1");  // 0 never occurs
  b = a;
  EXPECT_TRUE(a == b);

  // The prefix is matched in lower case, and a number that fits the range must follow. Text after
  // the number is allowed and kept, so "zuk-12abc" comes back unchanged. A wrong or short prefix
  // and a bad number have different codes.
  struct Case {
    const char* text;
    int result;
  } cases[] = {{"zuk-5", 0},
               {"zuk--5", 0},
               {"zuk-12abc", 0},
               {"zuk-", TEJ_QZ_ARCH_ERROR_NOT_NUMBER},
               {"zuk-x1", TEJ_QZ_ARCH_ERROR_NOT_NUMBER},
               {"ZUK-1", TEJ_QZ_PUSH_ERROR_BAD_TRAN_ID},
               {"zuk-99999999999", TEJ_QZ_ARCH_ERROR_NOT_NUMBER},
               {"zu", TEJ_QZ_PUSH_ERROR_BAD_TRAN_ID}};
  for (const Case& c : cases) {
    TranId t;
    EXPECT_EQ(TranId::Parse(&t, c.text), c.result) << c.text;
    if (c.result == 0) {
      EXPECT_STREQ(t.text, c.text);
    }
  }
  // 45 characters are accepted but only the first 31 are stored. Two long ids that differ only
  // behind that point would therefore compare as equal.
  std::string longText = "zuk-1" + std::string(40, 'x');
  TranId t;
  EXPECT_EQ(TranId::Parse(&t, longText.c_str()), 0);
  EXPECT_EQ(std::string(t.text), longText.substr(0, 31));
}

// ---------------------------------------------------------------- access token

TEST(PushAccessToken, FetchCancelAndHeader) {
  // The fake's counters and settings are static, so whatever an earlier test left in them would
  // change the tokens and counts expected here.
  FakeManager::reset();
  Handle handle;
  ASSERT_EQ(handle.Init(), 0);
  PushToken token;
  ASSERT_EQ(PushToken::GetToken(&handle, onlineId("alice").Get(), &token), 0);
  EXPECT_STREQ(token.GetStr(), "tok-alice-1");
  // The fetch has to delete its manager request on every way out. The same count is checked again
  // after the failure and after the cancel.
  EXPECT_EQ(FakeManager::liveRequests.load(), 0);
  char buf[PushToken::kAuthorizationSize];
  EXPECT_EQ(token.CreateAuthorizationHeader(buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "Bearer tok-alice-1");
  // "Bearer tok-alice-1" takes 18 characters and a terminator. Ten bytes are too few, and the call
  // reports that instead of writing a cut header.
  EXPECT_EQ(token.CreateAuthorizationHeader(buf, 10), TEJ_QZ_LIB_ERROR_BUFFER_SHORT);

  FakeManager::failCode = (int)0x80550006;
  EXPECT_EQ(PushToken::GetToken(&handle, onlineId("alice").Get(), &token), (int)0x80550006);
  EXPECT_EQ(FakeManager::liveRequests.load(), 0);
  FakeManager::reset();

  // A cancel on the handle aborts the blocked manager request; the fetch returns the cancel code.
  FakeManager::block = true;
  int result = 0;
  // The thread writes result and token by reference, so the test may read them only after the
  // join.
  std::thread fetch([&] { result = PushToken::GetToken(&handle, onlineId("bob").Get(), &token); });
  while (FakeManager::fetches.load() == 0) std::this_thread::yield();
  // The loop before this waits until the manager has counted the fetch. A cancel sent earlier
  // might not meet a blocked request, and nothing would be aborted.
  handle.Cancel(TEJ_QZ_AUTH_TOKEN_ERROR_ABORTED);
  fetch.join();
  EXPECT_EQ(result, TEJ_QZ_AUTH_TOKEN_ERROR_ABORTED);
  EXPECT_EQ(FakeManager::aborted.load(), 1);
  EXPECT_EQ(FakeManager::liveRequests.load(), 0);
  FakeManager::reset();
}

// The push heap's allocator record, watched: every block handed out while the watch is on
// is remembered with its size, and a block given back that still holds the secret is
// counted.
class GivenBackBlocks {
 public:
  // Replaces the three functions in the live allocator record. The original record is copied and
  // s_self set before that, as the new functions need both from their first call. They are lambdas
  // without captures, the only kind that converts to the plain function pointers of the record,
  // and so they reach the object through s_self. That allows only one watch at a time.
  explicit GivenBackBlocks(std::string secret) : secret_(std::move(secret)) {
    TejQzAllocator* record = tejQzPushMemoryGetAllocator();
    saved_ = *record;
    s_self = this;
    record->malloc = [](size_t size, void* user) {
      void* p = s_self->saved_.malloc(size, user);
      if (p != nullptr) s_self->track(p, size);
      return p;
    };
    record->realloc = [](void* old, size_t size, void* user) {
      // The old block has to be searched before the call, because realloc may release it and its
      // content must not be read afterwards.
      s_self->check(old);
      void* p = s_self->saved_.realloc(old, size, user);
      if (p != nullptr) s_self->track(p, size);
      return p;
    };
    record->free = [](void* p, void* user) {
      // Searched while the block is still allocated; after the free its memory may no longer be
      // read.
      s_self->check(p);
      s_self->saved_.free(p, user);
    };
  }
  // The original functions go back before s_self is cleared, since the hooks would otherwise
  // follow a null pointer. Blocks handed out during the watch can still be freed later, as they
  // came from the same functions.
  ~GivenBackBlocks() {
    *tejQzPushMemoryGetAllocator() = saved_;
    s_self = nullptr;
  }
  int givenBack() const { return givenBack_; }
  int holdingSecret() const { return holdingSecret_; }

 private:
  // A free is told only the address, so the size has to be remembered here for the search in
  // check.
  void track(void* p, size_t size) {
    std::lock_guard<std::mutex> lock(mutex_);
    sizes_[p] = size;
  }
  void check(void* p) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = sizes_.find(p);
    // Null and blocks that were handed out before the watch began have no entry, so they are
    // neither searched nor counted.
    if (it == sizes_.end()) return;
    ++givenBack_;
    // Searches raw bytes over the whole block, so a copy is found even behind a terminator or in
    // the middle of other data.
    if (memmem(p, it->second, secret_.data(), secret_.size()) != nullptr) ++holdingSecret_;
    // The heap may hand out the same address again with another size, so the old entry must go.
    sizes_.erase(it);
  }
  static GivenBackBlocks* s_self;
  std::string secret_;
  TejQzAllocator saved_{};
  std::mutex mutex_;
  std::map<void*, size_t> sizes_;
  int givenBack_ = 0;
  int holdingSecret_ = 0;
};
GivenBackBlocks* GivenBackBlocks::s_self = nullptr;

// A packet that carried the user's access token gives none of it back to the push heap:
// not when the token is set (twice), not when the packet goes.
TEST(PushAccessToken, PacketGivesNoCopyOfTheTokenBackToTheHeap) {
  FakeManager::reset();
  Handle handle;
  ASSERT_EQ(handle.Init(), 0);
  PushToken token;
  ASSERT_EQ(PushToken::GetToken(&handle, onlineId("alice").Get(), &token), 0);
  ASSERT_STREQ(token.GetStr(), "tok-alice-1");
  int givenBack = 0;
  int holdingSecret = 0;
  {
    // Created after the token was fetched, so only the packet's own work is watched. The numbers
    // are copied out before the watch ends, and the checks then run with the normal allocator.
    GivenBackBlocks watch("tok-alice-1");
    {
      // The inner block makes the packet go while the watch is still on; otherwise its last blocks
      // would be freed unseen.
      IntrusivePtr<PushPacket> packet;
      ASSERT_EQ(PushPacket::CreateBindUserRequest(&packet, onlineId("alice"), false), 0);
      ASSERT_EQ(packet->SetAuthAccessToken(&token), 0);
      // Setting the token again replaces the first copy, which must also be wiped before its block
      // is freed.
      ASSERT_EQ(packet->SetAuthAccessToken(&token), 0);
      EXPECT_NE(wireText(*packet).find(R"("auth":{"accessToken":"tok-alice-1"})"), std::string::npos);
    }
    givenBack = watch.givenBack();
    holdingSecret = watch.holdingSecret();
  }
  // Without this the test would pass even if the hooks had never seen a block come back.
  EXPECT_GT(givenBack, 0);
  EXPECT_EQ(holdingSecret, 0);
  FakeManager::reset();
}

// ---------------------------------------------------------------- packet queue

// The packet queue keeps every packet it is given, in order, however many wait: no packet
// is dropped for want of room (the receive thread's posts bound what is read).
TEST(PushPacketQueue, KeepsEveryPacketInOrder) {
  // The queue works with a pointer to this mutex. The block below ends the queue's life first, and
  // only then is the mutex destroyed.
  Mutex mutex;
  ASSERT_EQ(mutex.Init("PacketQueueTest", 0), 0);
  {
    PacketQueue queue(&mutex);
    constexpr unsigned kPackets = 200;  // beyond the session's 64 commands
    for (unsigned i = 0; i < kPackets; ++i) {
      // This pointer ends with each round, so from then on the queue's own reference keeps the
      // packet alive.
      IntrusivePtr<PushPacket> packet;
      ASSERT_EQ(PushPacket::CreateUnbindUserRequest(&packet, onlineId(("u" + std::to_string(i)).c_str())), 0);
      ASSERT_EQ(queue.Push(packet), 0);
    }
    EXPECT_EQ(queue.GetCount(), kPackets);
    // Only half is taken out, so that Clear below has packets left to release. The ids u0 to u99
    // show that the oldest packet comes first.
    for (unsigned i = 0; i < kPackets / 2; ++i) {
      IntrusivePtr<PushPacket> packet = queue.Pop();
      ASSERT_TRUE(packet);
      QzOnlineId who;
      ASSERT_EQ(packet->GetOnlineId(&who), 0);
      EXPECT_STREQ(who.Get().data, ("u" + std::to_string(i)).c_str());
    }
    EXPECT_EQ(queue.GetCount(), kPackets / 2);
    queue.Clear();
    EXPECT_EQ(queue.GetCount(), 0u);
    // An empty queue gives a null pointer at once instead of waiting for a packet.
    EXPECT_FALSE(queue.Pop());
    IntrusivePtr<PushPacket> last;
    ASSERT_EQ(PushPacket::CreateUnbindUserRequest(&last, onlineId("left")), 0);
    ASSERT_EQ(queue.Push(last), 0);  // released with the queue
  }
  mutex.Destroy();
}

// ---------------------------------------------------------------- user-list headers

TEST(PushConnection, UserListHeader) {
  // The list is split at commas. Spaces before an id are skipped but those after it belong to it,
  // so "alice ,bob" yields "alice " with its space. Empty entries are passed over, and an id of 17
  // characters is dropped whole without ending the list.
  struct Case {
    std::string value;
    std::vector<std::string> ids;
  } cases[] = {
      {"alice, bob,carol", {"alice", "bob", "carol"}},
      {"alice,,bob", {"alice", "bob"}},
      {"abcdefghijklmnopq,bob", {"bob"}},
      {"abcdefghijklmnop", {"abcdefghijklmnop"}},
      {"alice ,bob", {"alice ", "bob"}},
      {"", {}},
      {"   ", {}},
      {",", {}},
  };
  for (const Case& c : cases) {
    TejQzOnlineId ids[20];
    // The value is given with its length, so the parser does not depend on a terminator.
    int n = ParseUserList(c.value.data(), static_cast<uint32_t>(c.value.size()), ids, 20);
    ASSERT_EQ(n, static_cast<int>(c.ids.size())) << c.value;
    // An id of 16 characters leaves no terminator inside data, so the length has to be bounded.
    for (int i = 0; i < n; ++i) EXPECT_EQ(std::string(ids[i].data, strnlen(ids[i].data, 16)), c.ids[i]) << c.value;
  }
  std::string many;
  for (int i = 0; i < 25; ++i) many += "u" + std::to_string(i) + ",";
  TejQzOnlineId ids[20];
  // 25 names for 20 places: parsing stops when the array is full, keeps the first ones in order,
  // and returns the number stored, not the number found.
  EXPECT_EQ(ParseUserList(many.data(), static_cast<uint32_t>(many.size()), ids, 20), 20);
  EXPECT_STREQ(ids[19].data, "u19");
}

// ---------------------------------------------------------------- requests

namespace {

// Takes the session's place as owner of the requests. Its lists have to be set up before a request
// can start, so the constructor does it, with an EXPECT because a constructor has no result to
// return.
struct FakeSession : RequestOwner {
  FakeSession() { EXPECT_EQ(InitRequestOwner(), 0); }
  void Schedule() override { ++scheduled; }
  // Atomic because time-outs raise it from the timer thread while the test polls it.
  std::atomic<int> scheduled{0};
};

// Notes results in the order of the calls. Of the response it keeps only whether there was one, so
// the packet is not held alive by the record.
struct Recorder : Request::ResultHandler {
  struct Result {
    int id, result;
    bool response;
  };
  void onRequestResult(int requestId, Request::Type, int result, IntrusivePtr<PushPacket> response,
                       TejQzPushQueryResultCallback, void*) override {
    results.push_back({requestId, result, static_cast<bool>(response)});
  }
  std::vector<Result> results;
};

// Puts a new request on the push heap and starts it for the given owner and handler, both of which
// must outlive it. The failure check is an EXPECT because gtest's ASSERT macros work only in
// functions that return void.
IntrusivePtr<Request> started(FakeSession& s, Recorder& rec, IntrusivePtr<PushPacket> packet, bool token = true) {
  IntrusivePtr<Request> r(new (*tejQzPushMemoryGetAllocator())
                              Request(Request::TYPE_REQUEST_TRANSACTION, onlineId("alice"), token));
  EXPECT_EQ(r->Start(packet, &s, Request::kTimeoutUsec, &rec), 0);
  return r;
}

// The rest is either empty or begins with a comma. The method is always 1001, also for answers to
// other requests, so the expected results show that the request's own method decides how a code is
// judged.
IntrusivePtr<PushPacket> response(const TranId& tran, const std::string& rest) {
  return parsed(std::string(R"({"method":1001,"tranId":")") + tran.text + "\"" + rest + "}");
}

}  // namespace

TEST(PushRequest, ControlResponseResults) {
  // A code from 1 up to 0xBFFFFF is joined with 0x82000000: 0x201401 becomes 0x82201401. Negative
  // codes and those from 0xC00000 up all become 0x82FFFFFF. "Already bound" counts as success only
  // for a bind and "not bound" only for an unbind, since the user is then in the wanted state
  // anyway.
  struct Case {
    int method;
    const char* returnCode;
    int result;
  } cases[] = {
      {1001, "0", 0},
      {1001, "2102273", 0},  // 0x201401: already bound
      {1003, "2102273", (int)(0x82000000 | 0x201401)},
      {1002, "2102275", 0},  // 0x201403: not bound
      {1001, "2102275", (int)(0x82000000 | 0x201403)},
      {1001, "-5", (int)0x82FFFFFF},
      {1001, "12582912", (int)0x82FFFFFF},  // 0xC00000
      {1001, "12582911", (int)(0x82000000 | 0xBFFFFF)},
      {1001, "\"0\"", TEJ_QZ_PUSH_ERROR_NO_RETURN_CODE},
  };
  FakeSession s;
  Recorder rec;
  for (const Case& c : cases) {
    IntrusivePtr<PushPacket> p;
    int built = c.method == 1001   ? PushPacket::CreateBindUserRequest(&p, onlineId("alice"), false)
                : c.method == 1002 ? PushPacket::CreateUnbindUserRequest(&p, onlineId("alice"))
                                   : PushPacket::CreateChangeStatusRequest(&p, onlineId("alice"), 1, nullptr);
    ASSERT_EQ(built, 0);
    auto r = started(s, rec, p);
    // Start has given the packet a transaction id, the one the response below has to carry.
    EXPECT_TRUE(p->HaveTranId());
    EXPECT_EQ(r->GetState(), Request::STATE_RUNNING);
    r->SetResultReceivedReqTransResponse(response(r->GetTranId(), std::string(",\"returnCode\":") + c.returnCode));
    EXPECT_EQ(r->GetState(), Request::STATE_FINISHED);
    // Finished hands over the request for reporting; the handler hears of the result only through
    // CallFinishCallback.
    IntrusivePtr<Request> done = r->Finished();
    ASSERT_TRUE(done);
    done->CallFinishCallback();
    ASSERT_FALSE(rec.results.empty());
    EXPECT_EQ(rec.results.back().result, c.result) << c.method << " " << c.returnCode;
    EXPECT_EQ(rec.results.back().id, r->GetRequestId());
  }
  // Requests that have finished and been reported must not stay in the owner's list.
  EXPECT_EQ(s.RegisteredCount(), 0);
}

TEST(PushRequest, QueryResponseResults) {
  // Only "error" with the source "server" uses the return code: 77 becomes 0x8200004D, and even 0
  // becomes the failure 0x82000000. Under version 1.0 the same answer gives the old-protocol
  // error. A source in the wrong case counts as none. A "get" is a known query value but no
  // answer, so its code differs from that of a mistyped query.
  struct Case {
    const char* members;
    uint32_t version;
    int result;
  } cases[] = {
      {R"("query":"result")", kVersion11, 0},
      {R"("query":"error","errorSource":"server","returnCode":0)", kVersion11, (int)0x82000000},
      {R"("query":"error","errorSource":"server","returnCode":77)", kVersion11, (int)(0x82000000 | 77)},
      {R"("query":"error","errorSource":"server","returnCode":77)", kVersion10, TEJ_QZ_PUSH_ERROR_OLD_PROTOCOL},
      {R"("query":"error","errorSource":"server")", kVersion11, TEJ_QZ_PUSH_ERROR_NO_RETURN_CODE},
      {R"("query":"error","errorSource":"client")", kVersion11, TEJ_QZ_PUSH_ERROR_QUERY_CLIENT},
      {R"("query":"error")", kVersion11, TEJ_QZ_PUSH_ERROR_QUERY_NO_SOURCE},
      {R"("query":"error","errorSource":"Server")", kVersion11, TEJ_QZ_PUSH_ERROR_QUERY_NO_SOURCE},
      {R"("query":"get")", kVersion11, TEJ_QZ_PUSH_ERROR_QUERY_VALUE},
      {R"("query":1)", kVersion11, TEJ_QZ_PUSH_ERROR_NO_QUERY},
  };
  FakeSession s;
  Recorder rec;
  JsonObject body(tejQzPushMemoryGetAllocator());
  TejQzPushDataType type{};
  strcpy(type.text, "qz:t");
  for (const Case& c : cases) {
    // Each case runs with its own copy of the row, in force from building the packet until the
    // request is finished. The default row returns before the checks that could leave the test.
    ProtocolConfig row = *SelectProtocolConfig("");
    row.pushConnectionVersion = c.version;
    SetProtocolConfigForTest(&row);
    IntrusivePtr<PushPacket> p;
    ASSERT_EQ(PushPacket::CreateCommunicationPacket(&p, onlineId("a"), 1, &type, false, TEJ_QZ_PUSH_QUERY_TYPE_GET, 0,
                                                    onlineId("b"), 3, nullptr, &body),
              0);
    IntrusivePtr<Request> r(new (*tejQzPushMemoryGetAllocator()) Request(Request::TYPE_QUERY_REQUEST, onlineId("a"), false));
    int arg = 0;
    ASSERT_EQ(r->Start(p, &s, Request::kTimeoutUsec, &rec, nullptr, &arg), 0);
    r->SetResultReceivedQueryResponse(
        parsed(std::string(R"({"method":2001,"tranId":")") + r->GetTranId().text + "\"," + c.members + "}"));
    IntrusivePtr<Request> done = r->Finished();
    SetProtocolConfigForTest(SelectProtocolConfig(""));
    ASSERT_TRUE(done);
    done->CallFinishCallback();
    EXPECT_EQ(rec.results.back().result, c.result) << c.members;
  }
}

TEST(PushRequest, TimeoutLateResponseCancelAndOrder) {
  // The clock has to stand still before the first Start, so that all three time-outs are reckoned
  // from the same moment.
  host::clock::setManual(true);
  FakeSession s;
  Recorder rec;
  IntrusivePtr<PushPacket> p1, p2, p3;
  ASSERT_EQ(PushPacket::CreateUnbindUserRequest(&p1, onlineId("a")), 0);
  ASSERT_EQ(PushPacket::CreateUnbindUserRequest(&p2, onlineId("b")), 0);
  ASSERT_EQ(PushPacket::CreateUnbindUserRequest(&p3, onlineId("c")), 0);
  auto r1 = started(s, rec, p1, false);
  auto r2 = started(s, rec, p2, false);
  auto r3 = started(s, rec, p3, false);
  EXPECT_EQ(s.RegisteredCount(), 3);
  r3->Cancel();  // never reported, its timer never fires
  EXPECT_EQ(s.RegisteredCount(), 2);
  EXPECT_EQ(r3->GetState(), Request::STATE_IDLE);
  r2->SetResultReceivedReqTransResponse(response(r2->GetTranId(), R"(,"returnCode":0)"));

  // Nothing is due before 60 s; then r1 times out and wakes the session.
  host::clock::advanceUs(Request::kTimeoutUsec - 1000);
  // The clock is now one millisecond short of the time-out, so the unanswered request must still
  // be running.
  EXPECT_EQ(r1->GetState(), Request::STATE_RUNNING);
  // Once the timer thread waits for the earliest time-out, the clock moves exactly to it:
  // both time-outs run.
  EXPECT_TRUE(oxa::test::driveUntil([&] { return s.scheduled.load() >= 2; }, 1000, 1,
                                    host::clock::monotonicUs() + 1000));
  // r2's timer fired too (it finds its request finished and only wakes the session).
  ASSERT_GE(s.scheduled.load(), 2);
  EXPECT_EQ(r1->GetState(), Request::STATE_FINISHED);
  r1->SetResultReceivedReqTransResponse(response(r1->GetTranId(), R"(,"returnCode":0)"));  // late: ignored
  // The late success must not replace the time-out: the first result a request gets is final.
  EXPECT_EQ(r1->GetResult(), TEJ_QZ_PUSH_ERROR_TIMEOUT);

  // Reported in the order they finished: r2 (response), then r1 (time-out, no response).
  std::vector<IntrusivePtr<Request>> done;
  for (auto& r : {r2, r1, r3}) {
    IntrusivePtr<Request> d = r->Finished();
    // The cancelled request gives a null pointer here, so two of the three remain.
    if (d) done.push_back(d);
  }
  ASSERT_EQ(done.size(), 2u);
  for (auto& d : done) d->CallFinishCallback();
  ASSERT_EQ(rec.results.size(), 2u);
  EXPECT_EQ(rec.results[0].id, r2->GetRequestId());
  EXPECT_TRUE(rec.results[0].response);
  EXPECT_EQ(rec.results[1].id, r1->GetRequestId());
  EXPECT_EQ(rec.results[1].result, TEJ_QZ_PUSH_ERROR_TIMEOUT);
  EXPECT_FALSE(rec.results[1].response);
  EXPECT_EQ(s.RegisteredCount(), 0);
  // The manual clock holds for the whole process; left on, it would stop time for later tests.
  host::clock::setManual(false);
}

TEST(PushRequest, PrepareAddsTokenOnceAndReportsFetchFailure) {
  FakeManager::reset();
  Handle handle;
  ASSERT_EQ(handle.Init(), 0);
  FakeSession s;
  Recorder rec;
  IntrusivePtr<PushPacket> bind, unbind;
  ASSERT_EQ(PushPacket::CreateBindUserRequest(&bind, onlineId("alice"), true), 0);
  ASSERT_EQ(PushPacket::CreateUnbindUserRequest(&unbind, onlineId("alice")), 0);
  // The last argument decides whether preparing the packet fetches a token: yes for the bind, no
  // for the unbind.
  auto rb = started(s, rec, bind, true);
  auto ru = started(s, rec, unbind, false);
  IntrusivePtr<PushPacket> out;
  ASSERT_EQ(rb->PrepareRequestPacket(&handle, &out), 0);
  EXPECT_NE(wireText(*out).find(R"("auth":{"accessToken":"tok-alice-1"})"), std::string::npos);
  EXPECT_EQ(rb->PrepareRequestPacket(&handle, &out), TEJ_QZ_PUSH_ERROR_UNKNOWN);  // handed over once
  ASSERT_EQ(ru->PrepareRequestPacket(&handle, &out), 0);
  EXPECT_EQ(wireText(*out).find("auth"), std::string::npos);
  // One fetch in all: the refused second preparation did not ask again, and the unbind never
  // asked.
  EXPECT_EQ(FakeManager::fetches.load(), 1);

  IntrusivePtr<PushPacket> again;
  ASSERT_EQ(PushPacket::CreateBindUserRequest(&again, onlineId("bob"), false), 0);
  auto rf = started(s, rec, again, true);
  FakeManager::failCode = (int)0x80550006;
  // Preparing only returns the failure. The caller has to pass it to SetResultError, which
  // finishes the request so that its handler gets the code.
  int ret = rf->PrepareRequestPacket(&handle, &out);
  EXPECT_EQ(ret, (int)0x80550006);
  rf->SetResultError(ret);
  IntrusivePtr<Request> done = rf->Finished();
  ASSERT_TRUE(done);
  done->CallFinishCallback();
  EXPECT_EQ(rec.results.back().result, (int)0x80550006);
  // Both are still waiting for a response. Cancelling takes them out of the owner's list before
  // the owner and the recorder go out of scope.
  rb->Cancel();
  ru->Cancel();
  FakeManager::reset();
}
