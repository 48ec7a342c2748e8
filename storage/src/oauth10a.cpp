// The OAuth 1.0a signer.
#include "storage/oauth10a.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <vector>

#include "host/system.h"
#include "platform/hash.h"
#include "platform/rtc.h"
#include "tls/base64.h"

namespace AbstractStorage {
namespace {

// Builds the OAuth 1.0a authorization header for a request, signed with HMAC-SHA1. Init must come
// first: it stores the four credentials and fills authorizeParams_, the shared set of oauth_
// parameters. GetAuthorizeHeader then renews the timestamp and nonce in that set, writes it out
// and appends the signature, which GetSignature computes over the same set and the request's
// parameters.
constexpr char kNonceAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_";
constexpr size_t kNonceAlphabetSize = sizeof kNonceAlphabet - 1;  // 63
constexpr size_t kHmacSha1Size = 20;

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// One byte's percent-table entry appended to out.
void appendEntry(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  if (unreserved(c)) {
    out.push_back(static_cast<char>(c));
    return;
  }
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 15]);
}

// Copies unreserved characters and turns other bytes into %XX with uppercase digits, so "a/b"
// becomes "a%2Fb". The form flag changes only a space, from "%20" to "+". A null text gives an
// empty string.
std::string encode(const char* text, bool form) {
  std::string out;
  if (text == nullptr) return out;
  out.reserve(256);
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p) {
    if (form && *p == ' ') {
      out.push_back('+');
    } else {
      appendEntry(out, *p);
    }
  }
  return out;
}

}  // namespace

bool OAuth10A::KeyComp::operator()(const KeyElem& a, const KeyElem& b) const { return *a.name < *b.name; }

std::string OAuth10A::FormEncode(const char* text) { return encode(text, true); }

std::string OAuth10A::EscEncode(const char* text) { return encode(text, false); }

std::string OAuth10A::GetTimestamp() {
  long long seconds = 0;
  TejRtcTick tick = 0;
  int32_t rc = tejRtcGetCurrentNetworkTick(&tick);
  if (rc >= 0) rc = tejRtcTickAddYears(&tick, &tick, -1969);
  if (rc >= 0) {
    seconds = static_cast<long long>(tick / 1000000u);
  } else {
    std::printf("[TWITTER]tejRtcGetCurrentNetworkTick WARING use user time (%#x)\n", static_cast<unsigned>(rc));
    seconds = static_cast<long long>(std::time(nullptr));
  }
  char text[24];
  std::snprintf(text, sizeof text, "%lld", seconds);
  return text;
}

std::string OAuth10A::GetNonce() {
  // One byte for the length and one per character; a byte above the largest multiple of
  // 63 is drawn again so that every character is equally likely.
  unsigned char bytes[64];
  if (host::randomBytes(bytes, sizeof bytes) != 0) return std::string();
  size_t at = 0;
  auto next = [&]() -> unsigned char {
    if (at == sizeof bytes) {
      if (host::randomBytes(bytes, sizeof bytes) != 0) return 0;
      at = 0;
    }
    return bytes[at++];
  };
  // The low four bits give 0 to 15, so the length runs from 15 to 30.
  const size_t length = 15 + (next() & 15);
  std::string nonce;
  nonce.reserve(length);
  while (nonce.size() < length) {
    const unsigned char b = next();
    if (b >= 252) continue;  // 252 = 4 * 63
    // Of the 252 accepted values four map to each character: 1, 64, 127 and 190 all give 'b'.
    nonce.push_back(kNonceAlphabet[b % kNonceAlphabetSize]);
  }
  return nonce;
}

void OAuth10A::Init(const char* consumerKey, const char* consumerSecret, const char* token, const char* tokenSecret) {
  consumerKey_ = consumerKey;
  consumerSecret_ = consumerSecret;
  token_ = token;
  tokenSecret_ = tokenSecret;
  ResetAuthorizeParams();
}

void OAuth10A::ResetAuthorizeParams() {
  if (!consumerKey_.empty()) {
    authorizeParams_["oauth_consumer_key"] = consumerKey_;
  } else {
    // Erasing matters when Init runs again without a key: the old value would otherwise still be
    // sent and signed. The token below follows the same rule.
    authorizeParams_.erase("oauth_consumer_key");
  }
  if (!token_.empty()) {
    authorizeParams_["oauth_token"] = token_;
  } else {
    authorizeParams_.erase("oauth_token");
  }
  authorizeParams_["oauth_signature_method"] = "HMAC-SHA1";
  authorizeParams_["oauth_timestamp"] = GetTimestamp();
  authorizeParams_["oauth_nonce"] = GetNonce();
  authorizeParams_["oauth_version"] = "1.0";
}

std::string OAuth10A::GetSignature(const char* method, const char* url, const Params& request) const {
  std::vector<KeyElem> elems;
  elems.reserve(request.size() + authorizeParams_.size());
  for (const auto& entry : request) elems.push_back({&entry.first, &request});
  for (const auto& entry : authorizeParams_) elems.push_back({&entry.first, &authorizeParams_});
  // Request entries were added first and the sort is stable, so a name present in both sets keeps
  // the request's entry ahead; each entry reads its value from its own source.
  std::stable_sort(elems.begin(), elems.end(), KeyComp());
  std::string params;
  for (const KeyElem& e : elems) {
    if (!params.empty()) params.push_back('&');
    params += EscEncode(*e.name);
    params.push_back('=');
    params += EscEncode(e.source->at(*e.name));
  }
  // The parameter string is escaped a second time as a whole: a value "a b" is "a%20b" in params
  // and "a%2520b" in base.
  const std::string base = std::string(method) + "&" + EscEncode(url) + "&" + EscEncode(params);
  // The '&' stays even when the token secret is empty, as for a request made before a token
  // exists.
  const std::string key = EscEncode(consumerSecret_) + "&" + EscEncode(tokenSecret_);
  uint8_t digest[kHmacSha1Size];
  if (tejHmacSha1Digest(key.data(), key.size(), base.data(), base.size(), digest) < 0) return std::string();
  char text[tejBase64EncodedSize(kHmacSha1Size)];
  if (tejBase64Encoder(text, digest, sizeof digest) < 0) return std::string();
  return text;
}

std::string OAuth10A::GetAuthorizeHeader(const char* method, const char* url, const Params& request) {
  // Both are renewed before the loop and not touched again until the signature is made, so the
  // signed values equal those in the header. The signature itself is not stored in
  // authorizeParams_, or the next request would sign it too.
  authorizeParams_["oauth_timestamp"] = GetTimestamp();
  authorizeParams_["oauth_nonce"] = GetNonce();
  std::string header = "OAuth ";
  for (const auto& [name, value] : authorizeParams_) {
    header += EscEncode(name) + "=\"" + EscEncode(value) + "\", ";
  }
  header += "oauth_signature=\"" + EscEncode(GetSignature(method, url, request)) + "\"";
  return header;
}

}  // namespace AbstractStorage
