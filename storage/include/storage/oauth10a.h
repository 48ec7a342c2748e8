// OAuth 1.0a request signing (RFC 5849, HMAC-SHA1): the value of the "Authorization"
// header of a request, from the four credentials, the method, the URL and the request's
// own form or query parameters. The signer knows nothing of HTTP itself.
#pragma once

#include <map>
#include <string>

namespace AbstractStorage {

class OAuth10A {
 public:
  using Params = std::map<std::string, std::string>;

  struct KeyElem {
    const std::string* name;
    const Params* source;
  };
  // Orders two elements by name, byte order.
  struct KeyComp {
    bool operator()(const KeyElem& a, const KeyElem& b) const;
  };

  // Form encoding: a space becomes "+", every other byte its percent-table entry.
  static std::string FormEncode(const char* text);
  // Percent encoding of every byte but the unreserved ones (a space becomes "%20").
  static std::string EscEncode(const char* text);
  static std::string EscEncode(const std::string& text) { return EscEncode(text.c_str()); }
  // The network clock in POSIX seconds; the local clock, with a warning line, when the
  // network clock cannot be read.
  static std::string GetTimestamp();
  // 15 to 30 characters of [a-zA-Z0-9_], drawn from the kernel's random source.
  static std::string GetNonce();

  void Init(const char* consumerKey, const char* consumerSecret, const char* token, const char* tokenSecret);
  // The protocol parameters, with a new timestamp and nonce.
  void ResetAuthorizeParams();
  // Base64 of the HMAC-SHA1 of the signature base string (28 characters).
  std::string GetSignature(const char* method, const char* url, const Params& request) const;
  // "OAuth " and the protocol parameters with the signature. Every call takes a fresh
  // timestamp and nonce, so no two requests carry the same pair.
  std::string GetAuthorizeHeader(const char* method, const char* url, const Params& request);

  const Params& authorizeParams() const { return authorizeParams_; }

 private:
  std::string consumerKey_;
  std::string consumerSecret_;
  std::string token_;
  std::string tokenSecret_;
  Params authorizeParams_;
};

}  // namespace AbstractStorage
