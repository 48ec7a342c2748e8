// Push packets as JSON trees on the push heap, their builders and typed readers, and
// transaction ids.
#include "qz_push/push_packet.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "qz_push/access_token.h"
#include "qz_push/push_resources.h"
#include "qzext/json_parser.h"

// Turns push packets into JSON trees and back, and hands out transaction ids. A packet gets its
// tree in one of two ways: the builders go through createPacket and InitRequest, while Parse
// installs a tree read from text. Getters then look members up through field() and member(), which
// check the JSON type, and the packet-kind tests combine such lookups with the method number
// cached in m_method. The push heap and the protocol row must be set up before a request is built,
// because the tree is allocated from the one and its version member comes from the other.
#define PACKET_ASSERT(expr) TEJ_QZ_ASSERT_IN("push_packet.cpp", expr)

namespace tej::qz::push {
namespace {

// Packets and their trees share the allocator record that tejQzPushMemoryInit fills, so that call
// has to come before the first packet.
TejQzAllocator* heap() { return tejQzPushMemoryGetAllocator(); }

// Shared by all threads that assign ids, hence touched only through atomic operations.
int32_t s_idSequence = 0;

// Every member and array element with its children, on each of eleven levels.
const JsonDefElm kRootLevel[] = {{JSON_DEF_KIND_MEMBER, nullptr, 1}, {JSON_DEF_KIND_END, nullptr, 0}};
// Levels below the root list array elements as well as members. The root list has members alone,
// which fits Parse, where a root that is not an object is refused.
const JsonDefElm kInnerLevel[] = {
    {JSON_DEF_KIND_MEMBER, nullptr, 1}, {JSON_DEF_KIND_ELEMENT, nullptr, 1}, {JSON_DEF_KIND_END, nullptr, 0}};
const JsonDefElm* const deflist[11] = {kRootLevel,  kInnerLevel, kInnerLevel, kInnerLevel,
                                        kInnerLevel, kInnerLevel, kInnerLevel, kInnerLevel,
                                        kInnerLevel, kInnerLevel, kInnerLevel};
// The 11 repeats the length of deflist, so both change together when the permitted depth changes.
const JsonDef def = {deflist, 11};

// Indexed by TejQzPushQueryType, so the order must follow the enum from GET to ERROR. The null
// first entry is not reached, because both users of the table start at GET.
const char* const kQueryTexts[] = {nullptr, "get", "set", "result", "error"};

// Maps a wire name to a platform constant. "TAVEL" and "ZUK" give the same platform, since the
// sender picks between them by protocol version. A null value, another JSON type or an unknown
// name gives 0 rather than an error.
int platformOf(const JsonValue* v) {
  if (v == nullptr || v->GetType() != JsonValue::TYPE_STRING) return 0;
  const char* s = v->GetStr();
  if (s == nullptr) return 0;
  if (strcmp(s, "TAVEL") == 0 || strcmp(s, "ZUK") == 0) return TEJ_QZ_PLATFORM_ZUK;
  if (strcmp(s, "VOG") == 0) return TEJ_QZ_PLATFORM_VOG;
  if (strcmp(s, "MERVOS") == 0) return TEJ_QZ_PLATFORM_FEN2;
  return 0;
}

// Returns null for a null or non-object parent, so lookups can be nested without a check between
// them: a missing "from" simply makes the search for its "onlineId" return null too. A member of
// the wrong type counts as missing.
const JsonValue* member(const JsonValue* object, const char* name, JsonValue::ValueType type) {
  if (object == nullptr || object->GetType() != JsonValue::TYPE_OBJECT) return nullptr;
  const JsonValue* v = object->GetField(name);
  return v != nullptr && v->GetType() == type ? v : nullptr;
}

// Copies the first 16 characters of a string value into a cleared online id.
void copyOnlineId(TejQzOnlineId* id, const JsonValue* v) {
  // An id that fills the whole array ends up without a terminator, which is why readers of data
  // bound their copies by its size.
  memset(id, 0, sizeof *id);
  const char* s = v->GetStr();
  if (s != nullptr) memcpy(id->data, s, strnlen(s, sizeof id->data));
}

// Allocates a packet and runs fill on it; on success out takes it.
template <typename Fill>
int createPacket(IntrusivePtr<PushPacket>* out, Fill fill) {
  // The packet is built in a local pointer, so a failing fill leaves out as it was and the
  // half-built packet is dropped with p.
  IntrusivePtr<PushPacket> p;
  int ret = PushPacket::Create(&p);
  if (ret < 0) return ret;
  ret = fill(p.Get());
  if (ret < 0) return ret;
  *out = std::move(p);
  return 0;
}

}  // namespace

// --- TranId ---

TranId::TranId() { memset(text, 0, sizeof text); }
TranId::TranId(const TranId& other) { memcpy(text, other.text, sizeof text); }
TranId& TranId::operator=(const TranId& other) {
  memcpy(text, other.text, sizeof text);
  return *this;
}
// The comparison stops at the first terminator, so bytes after it do not matter, and it is bounded
// for a text that fills the array.
bool operator==(const TranId& a, const TranId& b) { return strncmp(a.text, b.text, sizeof a.text) == 0; }

int TranId::AssignId() {
  // The sum is unsigned so that it may wrap. If the counter call returns -1, v becomes 0 and a
  // second increment is taken, which keeps 0 from being handed out at the wrap. Values above
  // 0x7FFFFFFF come back as negative ints.
  uint32_t v = static_cast<uint32_t>(tejQzAtomicInc32(&s_idSequence)) + 1;
  if (v == 0) v = static_cast<uint32_t>(tejQzAtomicInc32(&s_idSequence)) + 1;
  return static_cast<int>(v);
}

void TranId::SetSequenceForTest(uint32_t value) { __atomic_store_n(&s_idSequence, static_cast<int32_t>(value), __ATOMIC_SEQ_CST); }

void TranId::Assign(TranId* out) {
  // Clearing first leaves zeros behind the text, so copies of the whole array carry no leftovers
  // from an earlier id. Id 7 gives "zuk-7".
  memset(out->text, 0, sizeof out->text);
  snprintf(out->text, sizeof out->text, "%s%d", "zuk-", AssignId());
}

// Accepts a text that starts with "zuk-" and whose rest converts to an int32. The number serves as
// a check and is then discarded, since an id is kept and compared as text. On failure out is
// untouched.
int TranId::Parse(TranId* out, const char* text) {
  if (text == nullptr || strncmp(text, "zuk-", 4) != 0) return TEJ_QZ_PUSH_ERROR_BAD_TRAN_ID;
  int32_t value = 0;
  int ret = tejQzStrToInt32(text + 4, &value, 10, nullptr);
  if (ret < 0) return ret;
  memset(out->text, 0, sizeof out->text);
  // Copies at most one byte less than the array holds, so the zero left by the memset ends the
  // text.
  memcpy(out->text, text, strnlen(text, sizeof out->text - 1));
  return 0;
}

// --- PushPacket: construction, parsing and building ---

PushPacket::PushPacket() = default;
// m_object points at the same root as m_doc, so deleting m_doc alone frees the tree. The wipe has
// to come first, while the token text still exists.
PushPacket::~PushPacket() {
  WipeAuthAccessToken();
  delete m_doc;
}

// The access token is the one secret a packet carries: its text is cleared before the
// tree goes back to the push heap.
void PushPacket::WipeAuthAccessToken() {
  // There is no tree yet if the packet was created but neither InitRequest nor Parse gave it one.
  if (m_object == nullptr) return;
  const JsonValue* auth = member(m_object, "auth", JsonValue::TYPE_OBJECT);
  const JsonValue* token = member(auth, "accessToken", JsonValue::TYPE_STRING);
  if (token == nullptr) return;
  // The text is the value's own copy on the heap; only its reader is const.
  char* text = const_cast<char*>(token->GetStr());
  // explicit_bzero is used because a plain memset just before the memory is freed may be optimised
  // away.
  explicit_bzero(text, strlen(text));
}

int PushPacket::Create(IntrusivePtr<PushPacket>* out) {
  PushPacket* p = new (*heap()) PushPacket();
  if (p == nullptr) return TEJ_QZ_PUSH_ERROR_NO_MEMORY;
  *out = IntrusivePtr<PushPacket>(p);
  return 0;
}

const JsonDef* PushPacket::GetPacketDef() { return &def; }

// Gives a new packet its root object, protocol version and method. It works once per packet, as
// the assertion requires that no tree exists yet.
int PushPacket::InitRequest(int method) {
  PACKET_ASSERT(m_doc == 0);
  JsonObject* doc = new (*heap()) JsonObject(heap());
  if (doc == nullptr) return TEJ_QZ_PUSH_ERROR_NO_MEMORY;
  // The root is stored before the first member is set, so that if a later step fails the
  // destructor still frees it.
  m_doc = doc;
  m_object = doc;
  Version version;
  GetProtocolConfigPushConnection(&version, nullptr);
  int ret = m_object->SetField("version", version.m_text, nullptr);
  if (ret < 0) return ret;
  return SetMethod(method);
}

// On success the caller owns the returned tree, whatever its root type is. Parse relies on this
// when it deletes a root that is not an object.
int PushPacket::ParseJson(JsonValue** out, const char* text, unsigned length) {
  JsonDocParser parser(heap(), &def);
  int ret = parser.Parse(text, length);
  if (ret < 0) return ret;
  return parser.GetResult(out);
}

int PushPacket::Parse(PushPacket* packet, const char* text, unsigned length) {
  JsonValue* root = nullptr;
  int ret = ParseJson(&root, text, length);
  if (ret < 0) return ret;
  if (root->GetType() != JsonValue::TYPE_OBJECT) {
    delete root;
    return TEJ_QZ_PUSH_ERROR_BAD_PACKET;
  }
  // The old tree goes only after the new one has been parsed and found to be an object, so earlier
  // failures leave the packet unchanged. The method is read last: if it is missing, the call
  // returns an error with the new tree already in place and m_method still holding its former
  // value.
  delete packet->m_doc;
  packet->m_doc = root;
  packet->m_object = root;
  return packet->GetMethod(&packet->m_method);
}

// Measures the tree as it stands, so a size taken before another setter call no longer fits the
// text that Build writes.
unsigned PushPacket::BuildBufSize(const PushPacket* packet) {
  PACKET_ASSERT(packet->m_doc != 0);
  return JsonDocBuilder(packet->m_doc).BuildBufSize();
}

int PushPacket::Build(const PushPacket* packet, char* buf, unsigned size, unsigned* length) {
  PACKET_ASSERT(packet->m_doc != 0);
  return JsonDocBuilder(packet->m_doc).Build(buf, size, length);
}

// --- builders ---

int PushPacket::CreateBindUserRequest(IntrusivePtr<PushPacket>* out, const QzOnlineId& onlineId, bool guest) {
  return createPacket(out, [&](PushPacket* p) {
    int ret = p->InitRequest(kMethodBindUser);
    // Later steps run only while ret is not negative, so the first error is the one returned. The
    // other builders chain their steps in the same way.
    if (ret >= 0) ret = p->SetOnlineId(onlineId);
    if (ret >= 0) ret = p->m_object->SetField("guest", guest, nullptr);
    return ret;
  });
}

int PushPacket::CreateUnbindUserRequest(IntrusivePtr<PushPacket>* out, const QzOnlineId& onlineId) {
  return createPacket(out, [&](PushPacket* p) {
    int ret = p->InitRequest(kMethodUnbindUser);
    if (ret >= 0) ret = p->SetOnlineId(onlineId);
    return ret;
  });
}

int PushPacket::CreateChangeStatusRequest(IntrusivePtr<PushPacket>* out, const QzOnlineId& onlineId,
                                          TejQzPushUserStatus status, const Time* loginTime) {
  return createPacket(out, [&](PushPacket* p) {
    int ret = p->InitRequest(kMethodChangeStatus);
    if (ret >= 0) ret = p->SetOnlineId(onlineId);
    if (ret < 0) return ret;
    // Any status other than ACTIVE is sent as "sleep" and returns here, so loginTime may be null
    // in that case. ACTIVE needs a login time whose tick is not zero.
    if (status != TEJ_QZ_PUSH_USER_STATUS_ACTIVE) return p->m_object->SetField("status", "sleep", nullptr);
    PACKET_ASSERT(loginTime != 0);
    ret = p->m_object->SetField("status", "active", nullptr);
    if (ret < 0) return ret;
    // "status" is already set at this point, but createPacket drops the packet on an error, so the
    // caller does not see it half filled.
    if (loginTime->GetTick() == 0) return TEJ_QZ_PUSH_ERROR_ZERO_LOGIN_TIME;
    return p->SetLoginTime(*loginTime);
  });
}

// Builds a message to another user: flat members first, then the nested "to" address, then "body"
// around the payload. The payload is copied into the packet, so bodyData stays with the caller.
int PushPacket::CreateCommunicationPacket(IntrusivePtr<PushPacket>* out, const QzOnlineId& onlineId,
                                          PacketType packetType, const TejQzPushDataType* dataType,
                                          bool errorResponse, TejQzPushQueryType query,
                                          TejQzPushErrorSource errorSource, const QzOnlineId& toOnlineId,
                                          int toPlatform, const QzCommId* toCommId, const JsonValue* bodyData) {
  PACKET_ASSERT(bodyData != 0);
  return createPacket(out, [&](PushPacket* p) {
    int ret = p->InitRequest(kMethodCommunication);
    if (ret >= 0) ret = p->SetOnlineId(onlineId);
    // The range check guards the index into kQueryTexts. A query type outside it simply leaves the
    // member out, and HaveQuery then tells an ordinary message from a query.
    if (ret >= 0 && query >= TEJ_QZ_PUSH_QUERY_TYPE_GET && query <= TEJ_QZ_PUSH_QUERY_TYPE_ERROR) {
      ret = p->m_object->SetField("query", kQueryTexts[query], nullptr);
    }
    if (ret >= 0 && errorResponse) ret = p->m_object->SetField("errorResponse", true, nullptr);
    if (ret >= 0) ret = p->SetPacketType(packetType);
    if (ret >= 0 && errorSource == TEJ_QZ_PUSH_ERROR_SOURCE_CLIENT) {
      ret = p->m_object->SetField("errorSource", "client", nullptr);
    }
    if (ret >= 0) {
      char type[sizeof dataType->text];
      memcpy(type, dataType->text, sizeof type);
      // The caller's array might not be terminated. Forcing a zero into the last byte of the local
      // copy bounds the string, at the cost of that one character if the array was full.
      type[sizeof type - 1] = '\0';
      ret = p->m_object->SetField("dataType", type, nullptr);
    }
    if (ret < 0) return ret;

    JsonObject to(heap());
    uint32_t version = 0;
    GetProtocolConfigPushConnection(&version, nullptr);
    // The ZUK platform has two names on the wire, chosen by the push connection version: "TAVEL"
    // for kVersion10 and "ZUK" otherwise. The rows in push_resources.cpp carry kVersion11.
    // platformOf reads both names back as the same platform.
    const char* platform = toPlatform == TEJ_QZ_PLATFORM_VOG    ? "VOG"
                           : toPlatform == TEJ_QZ_PLATFORM_FEN2 ? "MERVOS"
                           : toPlatform == TEJ_QZ_PLATFORM_ZUK  ? (version == kVersion10 ? "TAVEL" : "ZUK")
                                                                : "unknown";
    // One byte longer than the id and zeroed, because an id using the full array has no terminator
    // of its own.
    char toId[sizeof(TejQzOnlineId::data) + 1] = {};
    memcpy(toId, toOnlineId.Get().data, sizeof toOnlineId.Get().data);
    // This placeholder is sent when no communication id is given, so "qzComId" is present either
    // way and HaveToCommId is true for such a packet as well.
    char commId[16] = "XXXX00000_00";
    if (toCommId != nullptr) {
      ret = QzCommId::Build(*toCommId, commId, sizeof commId);
      if (ret < 0) return ret;
    }
    ret = to.SetField("onlineId", toId, nullptr);
    if (ret >= 0) ret = to.SetField("platform", platform, nullptr);
    if (ret >= 0) ret = to.SetField("qzComId", commId, nullptr);
    // SetField copies the object, so the local "to" can go out of scope after this. It is attached
    // last, once its own members are complete.
    if (ret >= 0) ret = p->m_object->SetField("to", &to, nullptr);
    if (ret < 0) return ret;

    JsonObject body(heap());
    ret = body.SetField("data", bodyData, nullptr);
    if (ret >= 0) ret = p->m_object->SetField("body", &body, nullptr);
    return ret;
  });
}

// --- setters and getters ---

const JsonValue* PushPacket::field(const char* name, JsonValue::ValueType type) const {
  // Getters need a tree, so calling one on a packet that was neither initialised nor parsed trips
  // this assertion instead of reporting a missing member.
  PACKET_ASSERT(m_doc != 0);
  return member(m_object, name, type);
}

int PushPacket::SetMethod(int method) {
  PACKET_ASSERT(m_doc != 0);
  int ret = m_object->SetField("method", method, nullptr);
  if (ret < 0) return ret;
  // The cached method changes only after the tree accepted the new one, so the packet-kind tests
  // agree with the text that will be built.
  m_method = method;
  return 0;
}

int PushPacket::GetMethod(int* out) const {
  const JsonValue* v = field("method", JsonValue::TYPE_NUMBER);
  if (v == nullptr) return TEJ_QZ_PUSH_ERROR_BAD_PACKET;
  return v->Get(out);
}

int PushPacket::SetTranId(const TranId* tranId) {
  PACKET_ASSERT(m_doc != 0);
  char text[sizeof tranId->text + 1] = {};
  memcpy(text, tranId->text, sizeof tranId->text);
  return m_object->SetField("tranId", text, nullptr);
}

bool PushPacket::HaveTranId() const { return field("tranId", JsonValue::TYPE_STRING) != nullptr; }

// Presence does not ensure success: HaveTranId checks just for a string, while this also needs the
// "zuk-" form that TranId::Parse demands.
int PushPacket::GetTranId(TranId* out) const {
  const JsonValue* v = field("tranId", JsonValue::TYPE_STRING);
  if (v == nullptr) return TEJ_QZ_PUSH_ERROR_BAD_PACKET;
  return TranId::Parse(out, v->GetStr());
}

int PushPacket::SetAccountId(uint64_t accountId) {
  PACKET_ASSERT(m_doc != 0);
  return m_object->SetField("accountId", static_cast<unsigned long long>(accountId), nullptr);
}

int PushPacket::SetOnlineId(const QzOnlineId& onlineId) {
  PACKET_ASSERT(m_doc != 0);
  char text[sizeof(TejQzOnlineId::data) + 1] = {};
  memcpy(text, onlineId.Get().data, sizeof onlineId.Get().data);
  return m_object->SetField("onlineId", text, nullptr);
}

int PushPacket::GetOnlineId(QzOnlineId* out) const {
  const JsonValue* v = field("onlineId", JsonValue::TYPE_STRING);
  if (v == nullptr) return TEJ_QZ_PUSH_ERROR_NO_MEMBER;
  return out->SetQzOnlineIdStr(v->GetStr());
}

// The token is written straight into the packet's own "auth" object, so that the packet
// holds the only heap copy of it (wiped with the packet); a token set again is wiped
// before it is replaced.
int PushPacket::SetAuthAccessToken(const QzAccessToken* token) {
  PACKET_ASSERT(m_doc != 0);
  // Replacing "auth" frees the old text, so it has to be wiped before SetField runs.
  WipeAuthAccessToken();
  // Members are deep copies of what is set: both are set empty and the text is given to
  // the member in place, so no temporary copy of it goes back to the heap.
  JsonObject emptyObject(heap());
  JsonString emptyText(heap());
  JsonValue* auth = nullptr;
  JsonValue* value = nullptr;
  // The third argument receives the stored copy of the member. The next steps must work on that
  // copy, because changes to the local emptyObject and emptyText would not reach the packet.
  int ret = m_object->SetField("auth", &emptyObject, &auth);
  if (ret >= 0) ret = auth->SetField("accessToken", &emptyText, &value);
  if (ret < 0) return ret;
  char text[sizeof token->Get().token + 1] = {};
  memcpy(text, token->Get().token, sizeof token->Get().token);
  ret = value->Set(text);
  // Runs before ret is looked at, so the stack copy of the token is cleared on failure too.
  explicit_bzero(text, sizeof text);
  return ret;
}

bool PushPacket::HaveReturnCode() const { return field("returnCode", JsonValue::TYPE_NUMBER) != nullptr; }

int PushPacket::GetReturnCode(int* out) const {
  const JsonValue* v = field("returnCode", JsonValue::TYPE_NUMBER);
  if (v == nullptr) return TEJ_QZ_PUSH_ERROR_NO_RETURN_CODE;
  return v->Get(out);
}

bool PushPacket::HaveRetryInterval() const { return field("retryInterval", JsonValue::TYPE_NUMBER) != nullptr; }

int PushPacket::GetRetryInterval(unsigned* out) const {
  const JsonValue* v = field("retryInterval", JsonValue::TYPE_NUMBER);
  if (v == nullptr) return TEJ_QZ_PUSH_ERROR_NO_RETRY_INTERVAL;
  return v->Get(out);
}

bool PushPacket::HaveErrorSource() const { return field("errorSource", JsonValue::TYPE_STRING) != nullptr; }

// Fails only if the member is missing or not a string. A text other than "client" or "server"
// succeeds and gives NONE.
int PushPacket::GetErrorSource(TejQzPushErrorSource* out) const {
  const JsonValue* v = field("errorSource", JsonValue::TYPE_STRING);
  if (v == nullptr) return TEJ_QZ_PUSH_ERROR_NO_ERROR_SOURCE;
  const char* s = v->GetStr() ? v->GetStr() : "";
  *out = strcmp(s, "client") == 0   ? TEJ_QZ_PUSH_ERROR_SOURCE_CLIENT
         : strcmp(s, "server") == 0 ? TEJ_QZ_PUSH_ERROR_SOURCE_SERVER
                                    : TEJ_QZ_PUSH_ERROR_SOURCE_NONE;
  return 0;
}

bool PushPacket::HaveQuery() const { return field("query", JsonValue::TYPE_STRING) != nullptr; }

// Searches kQueryTexts from GET on. A missing member and an unknown text both give NONE, so
// GetQueryType calls HaveQuery first to tell them apart.
TejQzPushQueryType PushPacket::queryType() const {
  const JsonValue* v = field("query", JsonValue::TYPE_STRING);
  const char* s = v != nullptr && v->GetStr() ? v->GetStr() : "";
  for (int i = TEJ_QZ_PUSH_QUERY_TYPE_GET; i <= TEJ_QZ_PUSH_QUERY_TYPE_ERROR; ++i) {
    if (strcmp(s, kQueryTexts[i]) == 0) return i;
  }
  return TEJ_QZ_PUSH_QUERY_TYPE_NONE;
}

int PushPacket::GetQueryType(TejQzPushQueryType* out) const {
  if (!HaveQuery()) return TEJ_QZ_PUSH_ERROR_NO_QUERY;
  *out = queryType();
  return 0;
}

bool PushPacket::HaveDataType() const { return field("dataType", JsonValue::TYPE_STRING) != nullptr; }

int PushPacket::GetDataType(TejQzPushDataType* out) const {
  const JsonValue* v = field("dataType", JsonValue::TYPE_STRING);
  if (v == nullptr) return TEJ_QZ_PUSH_ERROR_NO_MEMBER;
  const char* s = v->GetStr() ? v->GetStr() : "";
  size_t len = strnlen(s, sizeof out->text);
  // strnlen returns the full array size when it meets no terminator within it, so a text is
  // accepted only if its terminator fits as well. A longer one is refused rather than cut, and out
  // is left alone.
  if (len >= sizeof out->text) return TEJ_QZ_PUSH_ERROR_DATA_TYPE_LONG;
  memset(out->text, 0, sizeof out->text);
  memcpy(out->text, s, len);
  return 0;
}

bool PushPacket::IsDataType(const char* text) const {
  const JsonValue* v = field("dataType", JsonValue::TYPE_STRING);
  return v != nullptr && v->GetStr() != nullptr && text != nullptr && strcmp(v->GetStr(), text) == 0;
}

bool PushPacket::StartWithDataType(const char* text) const {
  const JsonValue* v = field("dataType", JsonValue::TYPE_STRING);
  // Compares just the length of the prefix, so "ab" matches a data type "abc" but "abcd" does not.
  return v != nullptr && v->GetStr() != nullptr && text != nullptr && strncmp(v->GetStr(), text, strlen(text)) == 0;
}

int PushPacket::getAddr(const char* name, TejQzPushAddress* out) const {
  const JsonValue* addr = field(name, JsonValue::TYPE_OBJECT);
  const JsonValue* account = member(addr, "accountId", JsonValue::TYPE_NUMBER);
  if (account == nullptr) return TEJ_QZ_PUSH_ERROR_NO_MEMBER;
  unsigned long long id = 0;
  int ret = account->Get(&id);
  if (ret < 0) return ret;
  // The account id is stored before "onlineId" is looked up, so out may be partly filled when an
  // error is returned.
  out->accountId = id;
  const JsonValue* online = member(addr, "onlineId", JsonValue::TYPE_STRING);
  if (online == nullptr) return TEJ_QZ_PUSH_ERROR_NO_MEMBER;
  copyOnlineId(&out->onlineId, online);
  // addr is known to be an object here, since member() found "accountId" in it. The platform is
  // optional: if it is missing or unknown, 0 is stored and the call still succeeds.
  out->platform = platformOf(addr->GetField("platform"));
  return 0;
}

int PushPacket::GetToAddr(TejQzPushAddress* out) const { return getAddr("to", out); }
int PushPacket::GetFromAddr(TejQzPushAddress* out) const { return getAddr("from", out); }
bool PushPacket::HaveFromAddr() const { return field("from", JsonValue::TYPE_OBJECT) != nullptr; }

// Stricter than getAddr, as it also requires "opt" and a "platform" string, though an unknown
// platform name is accepted and leaves that field zeroed.
int PushPacket::GetFromAddrQzId(TejQzPushAddressQzId* out) const {
  const JsonValue* addr = field("from", JsonValue::TYPE_OBJECT);
  const JsonValue* account = member(addr, "accountId", JsonValue::TYPE_NUMBER);
  if (account == nullptr) return TEJ_QZ_PUSH_ERROR_NO_MEMBER;
  unsigned long long id = 0;
  int ret = account->Get(&id);
  if (ret < 0) return ret;
  out->accountId = id;
  TejQzId* qz = &out->qzId;
  memset(qz, 0, sizeof *qz);
  const JsonValue* online = member(addr, "onlineId", JsonValue::TYPE_STRING);
  if (online == nullptr) return TEJ_QZ_PUSH_ERROR_NO_MEMBER;
  copyOnlineId(&qz->onlineId, online);
  const JsonValue* opt = member(addr, "opt", JsonValue::TYPE_STRING);
  // The length must be exactly 4 because the text is split in halves: "abcd" gives "ab" for code1
  // and "cd" for code2.
  if (opt == nullptr || opt->GetStr() == nullptr || strlen(opt->GetStr()) != 4) return TEJ_QZ_PUSH_ERROR_NO_MEMBER;
  memcpy(qz->code1, opt->GetStr(), 2);
  memcpy(qz->code2, opt->GetStr() + 2, 2);
  const JsonValue* platform = member(addr, "platform", JsonValue::TYPE_STRING);
  if (platform == nullptr) return TEJ_QZ_PUSH_ERROR_NO_MEMBER;
  switch (platformOf(platform)) {
    // Four bytes are copied in each case. That includes the terminator for "zuk" and "vog", while
    // "fen2" uses up all four with characters.
    case TEJ_QZ_PLATFORM_ZUK: memcpy(qz->platform, "zuk", 4); break;
    case TEJ_QZ_PLATFORM_VOG: memcpy(qz->platform, "vog", 4); break;
    case TEJ_QZ_PLATFORM_FEN2: memcpy(qz->platform, "fen2", 4); break;
    default: break;
  }
  // Set last, so an id abandoned at an earlier return keeps the zero from the memset.
  qz->marker = 1;
  return 0;
}

int PushPacket::GetFromOnlineId(QzOnlineId* out) const {
  const JsonValue* online = member(field("from", JsonValue::TYPE_OBJECT), "onlineId", JsonValue::TYPE_STRING);
  if (online == nullptr) return TEJ_QZ_PUSH_ERROR_NO_MEMBER;
  return out->SetQzOnlineIdStr(online->GetStr());
}

bool PushPacket::HaveToCommId() const {
  return member(field("to", JsonValue::TYPE_OBJECT), "qzComId", JsonValue::TYPE_STRING) != nullptr;
}

int PushPacket::GetToCommId(QzCommId* out) const {
  const JsonValue* v = member(field("to", JsonValue::TYPE_OBJECT), "qzComId", JsonValue::TYPE_STRING);
  if (v == nullptr || v->GetStr() == nullptr) return TEJ_QZ_PUSH_ERROR_NO_MEMBER;
  return QzCommId::Parse(out, v->GetStr());
}

int PushPacket::GetToCommId(TejQzCommunicationId* out) const {
  // Parsing goes into a local id first, so out is written only when the text was valid.
  QzCommId id;
  int ret = GetToCommId(&id);
  if (ret < 0) return ret;
  memcpy(out, &id.Get(), sizeof *out);
  return 0;
}

// Returns a pointer into the packet's own tree, which stays valid until the packet is destroyed or
// parsed into again. Data that is not an object is reported as null, even though
// CreateCommunicationPacket accepts a bodyData of another type.
const JsonValue* PushPacket::GetBodyData() const {
  const JsonValue* data = member(field("body", JsonValue::TYPE_OBJECT), "data", JsonValue::TYPE_OBJECT);
  return data;
}

int PushPacket::SetPacketType(int packetType) {
  PACKET_ASSERT(m_doc != 0);
  return m_object->SetField("packetType", packetType, nullptr);
}

int PushPacket::GetPacketType(int* out) const {
  const JsonValue* v = field("packetType", JsonValue::TYPE_NUMBER);
  if (v == nullptr) return TEJ_QZ_PUSH_ERROR_NO_MEMBER;
  return v->Get(out);
}

int PushPacket::SetLoginTime(const Time& time) {
  PACKET_ASSERT(m_doc != 0);
  int64_t seconds = 0;
  int ret = time.ConvertToPosixTime(&seconds);
  if (ret < 0) return ret;
  return m_object->SetField("loginTime", static_cast<long long>(seconds), nullptr);
}

// --- packet kinds ---

bool PushPacket::IsControlResponse() const { return m_method >= 1000 && m_method <= 1999 && HaveReturnCode(); }
bool PushPacket::IsNotificationPacket() const { return m_method == kMethodNotification; }
bool PushPacket::IsQueryRequest() const {
  if (m_method != kMethodCommunication || !HaveQuery()) return false;
  TejQzPushQueryType q = queryType();
  return q == TEJ_QZ_PUSH_QUERY_TYPE_GET || q == TEJ_QZ_PUSH_QUERY_TYPE_SET;
}
bool PushPacket::IsQueryResponse() const {
  if (m_method != kMethodCommunication || !HaveQuery()) return false;
  TejQzPushQueryType q = queryType();
  return q == TEJ_QZ_PUSH_QUERY_TYPE_RESULT || q == TEJ_QZ_PUSH_QUERY_TYPE_ERROR;
}
// The four communication tests exclude each other: "query" decides first, and "returnCode" matters
// only without it. A packet whose query text is unknown matches none of them.
bool PushPacket::IsCommunicationPacket() const {
  return m_method == kMethodCommunication && !HaveQuery() && !HaveReturnCode();
}
bool PushPacket::IsCommunicationResponse() const {
  return m_method == kMethodCommunication && !HaveQuery() && HaveReturnCode();
}

}  // namespace tej::qz::push
