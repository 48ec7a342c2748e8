// The wireless driver: without a radio description no wireless device exists.
#include <cstdint>

namespace host::net::detail {

int radioControl(const char* linuxName, uint32_t command, void* buffer, uint32_t length) {
  (void)linuxName;
  (void)command;
  (void)buffer;
  (void)length;
  return -6;  // device not configured
}

}  // namespace host::net::detail
