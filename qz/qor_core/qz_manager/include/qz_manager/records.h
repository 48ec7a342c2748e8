// The account manager's shared C records: tokens, account data, ids and environment.
// Plain byte layouts copied whole; text fields are NUL-terminated and writers clear the
// whole field before copying at most the stated number of characters.
#pragma once
#include <cstddef>
#include <cstdint>

#include "qzext/http/auth_token.h"  // TejQzAccessToken, TejQzIdToken, client id/secret, code
#include "qzext/ids.h"              // TejQzOnlineId, TejQzId

extern "C" {

typedef uint64_t TejQzManagerTick;  // network-clock microseconds (TejRtcTick)

// The value of the sign-on cookie: at most 1024 characters.
struct TejQzSsoToken {
  char token[1025];
  char reserved[15];
};
static_assert(sizeof(TejQzSsoToken) == 1040);

// TejQzAccessToken (an OAuth access token, also the refresh-token record; first byte 0:
// no token; expiration 0 in a refresh token) and TejQzIdToken come from the token client.
static_assert(sizeof(TejQzAccessToken) == 264);
static_assert(sizeof(TejQzIdToken) == 1552);

struct TejQzCountryCode {
  char data[2];  // two lower-case letters
  char term;
  char padding;
};
static_assert(sizeof(TejQzCountryCode) == 4);

struct TejQzLanguageCode {
  char code[6];  // at most 5 characters
  char reserved[10];
};
static_assert(sizeof(TejQzLanguageCode) == 16);

struct TejQzDateOfBirth {
  uint16_t year;
  uint8_t month;
  uint8_t day;
};
static_assert(sizeof(TejQzDateOfBirth) == 4);

// Fixed account data; byte-packed, the TejQzId starts at offset 73.
#pragma pack(push, 1)
struct TejQzFixedAccountInfo {
  uint64_t accountId;
  char mAccountId[65];  // at most 64 characters; empty when the account has none
  TejQzId qzId;
  TejQzCountryCode countryCode;
  uint8_t reserved1;
  TejQzDateOfBirth dateOfBirth;
  uint8_t subAccount;
  uint8_t reserved2;
};
#pragma pack(pop)
static_assert(sizeof(TejQzFixedAccountInfo) == 120);
static_assert(offsetof(TejQzFixedAccountInfo, qzId) == 73);
static_assert(offsetof(TejQzFixedAccountInfo, countryCode) == 109);
static_assert(offsetof(TejQzFixedAccountInfo, dateOfBirth) == 114);
static_assert(offsetof(TejQzFixedAccountInfo, subAccount) == 118);

struct TejQzVariableAccountInfo {
  TejQzLanguageCode language;
  int8_t age;
  uint8_t reserved[64];
};
static_assert(sizeof(TejQzVariableAccountInfo) == 81);

struct TejQzParentalControlInfo {
  uint8_t contentRestriction;
  uint8_t chatRestriction;
  uint8_t ugcRestriction;
};
static_assert(sizeof(TejQzParentalControlInfo) == 3);

// The network environment name: at most 16 characters, compared without regard to case;
// first byte 0 means unknown.
struct TejQzManagerQzEnv {
  char name[17];
  char reserved[7];
};
static_assert(sizeof(TejQzManagerQzEnv) == 24);

// Records only carried (copied whole, never interpreted by the manager).
struct TejQzLoginId {
  char data[68];
};
static_assert(sizeof(TejQzLoginId) == 68);
struct TejQzPassword {
  char data[36];
};
static_assert(sizeof(TejQzPassword) == 36);
// TejQzClientId (136 bytes), TejQzClientSecret (129) and TejQzAuthorizationCode (136)
// come from the token client.
struct TejQzQrCodeSession {
  char data[256];
};
static_assert(sizeof(TejQzQrCodeSession) == 256);
struct TejQzBindingSessionId {
  uint8_t data[8];
};
static_assert(sizeof(TejQzBindingSessionId) == 8);
struct TejQzTitleId {
  char id[13];
  char padding[3];
};
static_assert(sizeof(TejQzTitleId) == 16);
struct TejQzMAccountId {
  char data[65];
};
static_assert(sizeof(TejQzMAccountId) == 65);
struct TejQzAgeRestriction {
  char countryCode[2];
  int8_t age;
  uint8_t padding[5];
};
static_assert(sizeof(TejQzAgeRestriction) == 8);

}  // extern "C"
