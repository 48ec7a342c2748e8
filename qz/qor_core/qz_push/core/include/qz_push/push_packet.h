// Push packets: one JSON object per websocket text message. PushPacket holds one packet
// as a JSON tree, builds the packets the client sends and reads the ones the server
// sends; TranId pairs a request with its response. The C records below are the forms
// in which packet fields leave the push client.
#pragma once
#include <cstddef>
#include <cstdint>

#include "qz_push/intrusive_ptr.h"
#include "qz_push/push_errors.h"
#include "qzext/ids.h"
#include "qzext/json_parse.h"
#include "qzext/json_value.h"
#include "qzext/time.h"

extern "C" {

// The 64-bit members of these records sit at 8-byte boundaries, as on the console,
// whatever the ABI (32-bit x86 would place them at 4).
struct TejQzPushAddress {
  alignas(8) uint64_t accountId;
  TejQzOnlineId onlineId;
  int32_t platform;  // 3 "TAVEL"/"ZUK", 1 "VOG", 2 "MERVOS", 0 other or missing
};
static_assert(sizeof(TejQzPushAddress) == 32 && offsetof(TejQzPushAddress, platform) == 28);

struct TejQzPushAddressQzId {
  alignas(8) uint64_t accountId;
  TejQzId qzId;
};
static_assert(offsetof(TejQzPushAddressQzId, qzId) == 8 && sizeof(TejQzPushAddressQzId) == 48);

struct TejQzPushDataType {
  char text[65];
};
static_assert(sizeof(TejQzPushDataType) == 65);

typedef int32_t TejQzPushQueryType;
enum {
  TEJ_QZ_PUSH_QUERY_TYPE_NONE = 0,
  TEJ_QZ_PUSH_QUERY_TYPE_GET = 1,
  TEJ_QZ_PUSH_QUERY_TYPE_SET = 2,
  TEJ_QZ_PUSH_QUERY_TYPE_RESULT = 3,
  TEJ_QZ_PUSH_QUERY_TYPE_ERROR = 4,
};

typedef int32_t TejQzPushErrorSource;
enum {
  TEJ_QZ_PUSH_ERROR_SOURCE_NONE = 0,
  TEJ_QZ_PUSH_ERROR_SOURCE_CLIENT = 1,
  TEJ_QZ_PUSH_ERROR_SOURCE_SERVER = 2,
};

typedef int32_t TejQzPushUserStatus;
enum {
  TEJ_QZ_PUSH_USER_STATUS_ACTIVE = 0,
  TEJ_QZ_PUSH_USER_STATUS_SLEEP = 1,
};

}  // extern "C"

namespace tej::qz::push {

class QzAccessToken;

// Packet methods.
inline constexpr int kMethodBindUser = 1001;
inline constexpr int kMethodUnbindUser = 1002;
inline constexpr int kMethodChangeStatus = 1003;
inline constexpr int kMethodCommunication = 2001;
inline constexpr int kMethodNotification = 3001;

class TranId {
 public:
  TranId();
  TranId(const TranId& other);
  TranId& operator=(const TranId& other);
  friend bool operator==(const TranId& a, const TranId& b);
  static void Assign(TranId* out);
  static int Parse(TranId* out, const char* text);
  static int AssignId();
  const char* GetStr() const { return text; }
  // Sets the counter; tests use it to pass the wrap-around.
  static void SetSequenceForTest(uint32_t value);

  char text[32];
};

class PushPacket : public RefObject {
 public:
  typedef int PacketType;

  PushPacket();
  ~PushPacket() override;
  PushPacket(const PushPacket&) = delete;
  PushPacket& operator=(const PushPacket&) = delete;

  static int CreateBindUserRequest(IntrusivePtr<PushPacket>* out, const QzOnlineId& onlineId, bool guest);
  static int CreateUnbindUserRequest(IntrusivePtr<PushPacket>* out, const QzOnlineId& onlineId);
  static int CreateChangeStatusRequest(IntrusivePtr<PushPacket>* out, const QzOnlineId& onlineId,
                                       TejQzPushUserStatus status, const Time* loginTime);
  static int CreateCommunicationPacket(IntrusivePtr<PushPacket>* out, const QzOnlineId& onlineId,
                                       PacketType packetType, const TejQzPushDataType* dataType, bool errorResponse,
                                       TejQzPushQueryType query, TejQzPushErrorSource errorSource,
                                       const QzOnlineId& toOnlineId, int toPlatform, const QzCommId* toCommId,
                                       const JsonValue* bodyData);
  // A new packet on the push heap held by out (dropping what out held); 0x8055a004.
  static int Create(IntrusivePtr<PushPacket>* out);

  int InitRequest(int method);
  static int Parse(PushPacket* packet, const char* text, unsigned length);
  static int ParseJson(JsonValue** out, const char* text, unsigned length);
  static unsigned BuildBufSize(const PushPacket* packet);
  static int Build(const PushPacket* packet, char* buf, unsigned size, unsigned* length);
  static const JsonDef* GetPacketDef();

  int SetMethod(int method);
  int GetMethod(int* out) const;
  int SetTranId(const TranId* tranId);
  bool HaveTranId() const;
  int GetTranId(TranId* out) const;
  int SetAccountId(uint64_t accountId);
  int SetOnlineId(const QzOnlineId& onlineId);
  int GetOnlineId(QzOnlineId* out) const;
  int SetAuthAccessToken(const QzAccessToken* token);
  bool HaveReturnCode() const;
  int GetReturnCode(int* out) const;
  bool HaveRetryInterval() const;
  int GetRetryInterval(unsigned* out) const;
  bool HaveErrorSource() const;
  int GetErrorSource(TejQzPushErrorSource* out) const;
  bool HaveQuery() const;
  int GetQueryType(TejQzPushQueryType* out) const;
  bool HaveDataType() const;
  int GetDataType(TejQzPushDataType* out) const;
  bool IsDataType(const char* text) const;
  bool StartWithDataType(const char* text) const;
  int GetToAddr(TejQzPushAddress* out) const;
  int GetFromAddr(TejQzPushAddress* out) const;
  bool HaveFromAddr() const;
  int GetFromAddrQzId(TejQzPushAddressQzId* out) const;
  int GetFromOnlineId(QzOnlineId* out) const;
  bool HaveToCommId() const;
  int GetToCommId(QzCommId* out) const;
  int GetToCommId(TejQzCommunicationId* out) const;
  // The object "data" inside "body" (a value of object kind), or null.
  const JsonValue* GetBodyData() const;
  int SetPacketType(int packetType);
  int GetPacketType(int* out) const;
  int SetLoginTime(const Time& time);

  bool IsControlResponse() const;
  bool IsNotificationPacket() const;
  bool IsCommunicationPacket() const;
  bool IsCommunicationResponse() const;
  bool IsQueryRequest() const;
  bool IsQueryResponse() const;

  // The kept copy of "method".
  int Method() const { return m_method; }
  const JsonValue* GetDoc() const { return m_doc; }

 private:
  const JsonValue* field(const char* name, JsonValue::ValueType type) const;
  int getAddr(const char* name, TejQzPushAddress* out) const;
  TejQzPushQueryType queryType() const;
  void WipeAuthAccessToken();

  JsonValue* m_doc = nullptr;
  JsonValue* m_object = nullptr;
  int32_t m_method = 0;
};

}  // namespace tej::qz::push
