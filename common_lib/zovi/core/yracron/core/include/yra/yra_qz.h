// The store's web API client (JSON over HTTPS), the engine's account utilities and the
// fake-finalized rewrite of package-manifest URLs.
#pragma once

#include <cstdint>

#include "json/value.h"
#include "yra/yra_heap.h"
#include "yra/yra_http.h"

namespace yra {

class YraCancel;

struct YraQzEntitlement {
  uint32_t entitlementType = 0;
  yrastring id;
  yrastring productId;
  uint32_t reserved = 0;  // not filled by getEntitlement
  yrastring referencePackageUrl;
  uint64_t packageFileSize = 0;
  yrastring iconUrl;
  yrastring name;
  yrastring playableDate;  // the reply's text, not parsed
};

struct YraQzRemoteNotification {
  struct Notification {
    uint32_t entitlementType = 0;
    yrastring entitlementId;
    yrastring trovexScenarioId;
    yrastring createdTime;
  };
  yralist<Notification> notifications;
  uint32_t start = 0;
  uint32_t totalResults = 0;
};

// Sent with a download status; 0 means none.
using YraQzRemoteDownloadReasonCode = int32_t;

// A user's OAuth 1.0a credentials, in this order.
struct YraQzTwAuthInfo {
  yrastring consumerKey;
  yrastring consumerSecret;
  yrastring token;
  yrastring secret;
};

struct YraQzContainer {
  yrastring id;
};

class YraQzWebApi {
 public:
  // Most reply bytes a request reads; a longer body is refused with 0x80990004.
  static constexpr uint32_t kMaxReplyBytes = 1u << 20;
  static constexpr uint32_t kBlockSize = 512;

  struct CreateParam {
    CreateParam(YraHttpClient* client, int32_t userId, const YraCancel* cancel);
    YraHttpClient* client;
    int32_t userId;
    const YraCancel* cancel;
  };

  explicit YraQzWebApi(const CreateParam& param);
  ~YraQzWebApi();
  YraQzWebApi(const YraQzWebApi&) = delete;
  YraQzWebApi& operator=(const YraQzWebApi&) = delete;

  // method "POST" sends parameters as the JSON body; any other method sends the members
  // of a parameter object as the query, names and values percent-encoded. The reply body
  // is parsed into reply; a status of 400 or more then gives 0x80990027.
  int32_t Request(tej::Json::Value& reply, const yrastring& path, const tej::Json::Value& parameters,
                  const char* method);
  int32_t Get(tej::Json::Value& reply, const yrastring& path, const tej::Json::Value& parameters) {
    return Request(reply, path, parameters, "GET");
  }
  int32_t Post(tej::Json::Value& reply, const yrastring& path, const tej::Json::Value& body) {
    return Request(reply, path, body, "POST");
  }
  // Source of reply bytes: fills at most size bytes, 0 with *got 0 at the end, or a
  // negative code.
  using Receive = int32_t (*)(void* context, void* buffer, uint32_t size, uint32_t* got);
  // Parses a reply body of the given status into reply, at most kMaxReplyBytes; an
  // empty body is an empty reply, a body cut inside its value a syntax error; a status
  // of 400 or more then gives 0x80990027.
  static int32_t ParseReply(tej::Json::Value& reply, int32_t status, Receive receive, void* context);
  // "https://" and the store's host for the network environment.
  static yrastring getBaseUrl();
  // The store host name, "%s" standing for the environment name (and the dot after it
  // when the name is not empty). A deployment and the tests set their own.
  static void setHostFormat(const char* format);
  static constexpr const char* kDefaultHostFormat = "%scommerce.qzapi.net";

 private:
  YraHttpTransaction transaction_;
  const YraCancel* cancel_;
  yramap<yrastring, yrastring> unused_;
};

class YraQzUtil {
 public:
  static constexpr const char* kPlatform = "zuk";

  static int32_t getQzEnv(yrastring& out);
  static int32_t getToken(int32_t user, yrastring& out, const YraCancel* cancel);
  static int32_t getToken(int32_t user, int32_t serviceType, yrastring& out, const YraCancel* cancel);
  static int32_t getFbToken(int32_t user, yrastring& out, const YraCancel* cancel);
  static int32_t getYtToken(int32_t user, yrastring& out1, yrastring& out2, const YraCancel* cancel);
  static int32_t getTwToken(int32_t user, YraQzTwAuthInfo& out, const YraCancel* cancel);
  static int32_t getDebugToken(const yrastring& name, yrastring& out, const YraCancel* cancel);
  static int32_t getAccountCountry(int32_t user, yrastring& out);
  static int32_t getContainer(int32_t user, const yrastring& name, YraQzContainer& out, const YraCancel* cancel);
  // Appends the SHA-256 of the big-endian account id as 64 lower-case hex digits.
  static int32_t getAccountIdHash(int32_t user, yrastring& out);
  static int32_t getEntitlement(int32_t user, const yrastring& id, YraQzEntitlement& out, const YraCancel* cancel);
  // A source that answers getEntitlement in place of the store (tests install a fake);
  // null gives the store back.
  using EntitlementSource = int32_t (*)(int32_t user, const yrastring& id, YraQzEntitlement& out,
                                        const YraCancel* cancel);
  static void setEntitlementSource(EntitlementSource source);
  static int32_t getNotificationDetail(int32_t user, YraQzRemoteNotification& out, const yrastring& status,
                                       int32_t start, int32_t size, const YraCancel* cancel);
  // The members of an entitlement reply and of a notification reply (at most size).
  static void readEntitlement(const tej::Json::Value& reply, YraQzEntitlement& out);
  static void readNotifications(const tej::Json::Value& reply, int32_t size, YraQzRemoteNotification& out);
  static int32_t updateNotificationStatus(int32_t user, const yrastring& status, const yrastring& entitlementId,
                                          YraQzRemoteDownloadReasonCode reason, const YraCancel* cancel);
};

class YraQzDebugUT {
 public:
  // .../p/name.json becomes .../f/name.json (the finalized copy); true when changed.
  static bool fakeFinalizedPackageManifest(yrastring& url);
};

}  // namespace yra
