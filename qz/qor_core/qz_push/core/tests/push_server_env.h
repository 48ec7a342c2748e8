// The fake push server in a network namespace of the test's own: a host root whose key
// store names the platform domain "platform.test" and the base-URL server "wbz", whose
// registry names the environment "np", whose hosts file points "wbz.np.platform.test"
// (and "evil.example") at the server, and whose CA list holds the root that issued
// the server's certificate. The push client's network contexts are made on it.
#pragma once
#include <memory>
#include <string>

namespace oxa::test {
class Child;
}

namespace pushtest {

inline constexpr const char* kServerHost = "wbz.np.platform.test";

class PushServerEnv {
 public:
  PushServerEnv();
  ~PushServerEnv();
  PushServerEnv(const PushServerEnv&) = delete;
  PushServerEnv& operator=(const PushServerEnv&) = delete;

  // Empty when everything is up; else why not.
  const std::string& error() const { return error_; }
  // One control command (a JSON object text); the server's JSON answer line.
  std::string control(const std::string& command) const;
  // Sets behaviour keys of the server ({"cmd":"set", ...} with the given members).
  bool set(const std::string& members) const;
  // Forgets behaviour and log: restarts the server.
  bool restart();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string error_;
  bool startServer();
};

// Starts tests/push_server.py on host:443 with the certificate and key of certDir and
// its control socket at controlPath; false when it did not come up on that port.
bool startPushServer(oxa::test::Child* server, const std::string& host, const std::string& certDir,
                     const std::string& controlPath);
// The fake push server beside the fake authorization servers of a host root: kServerHost
// at 127.0.0.3 in the root's hosts file, a certificate for it from the root's CA, and its
// certificate directory and control socket (controlPath out) under the root. "" when it
// is up, else why not.
std::string startPushServerBeside(const std::string& root, oxa::test::Child* server, std::string* controlPath);
// One control command to the server at controlPath; its JSON answer line ("" when none).
std::string pushServerControl(const std::string& controlPath, const std::string& command);

}  // namespace pushtest
