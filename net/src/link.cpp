// Wired and wireless link control: one interface-control request per operation, carrying
// a command code and a buffer to the interface's driver.
#include <cstring>

#include "libnet.h"
#include "net/config.h"

namespace {

// Argument of the ioctl behind nearly every call below: _tej_net_control fills in the interface
// name, command and caller's buffer, and the ether and wlan wrappers pick the socket name. A
// wireless command with a buffer starts it with two 32-bit lengths, while the Ethernet ones pass
// bare values. Answers come back in that same buffer, so the record only borrows the pointer for
// the length of one request.
struct ControlRecord {
  char name[16];
  uint32_t command;
  uint32_t length;
  void* buffer;
};
// Holds the buffer's address: the reader takes the fields at these offsets; the size
// follows the target (28 bytes where a pointer has 32 bits, as the request code says).
static_assert(offsetof(ControlRecord, command) == 16 && offsetof(ControlRecord, length) == 20 &&
              offsetof(ControlRecord, buffer) == 24);
// With 4-byte pointers the record is 16 + 4 + 4 + 4 = 28 bytes and must equal the length encoded
// in the request code. With 8-byte pointers it is 32 bytes, and the first condition skips the
// comparison.
static_assert(sizeof(void*) != 4 ||
              sizeof(ControlRecord) == host::net::ioc::paramLength(host::net::ioc::kLinkControlGet));

constexpr int kAfLocal = 1;

// Overwrites the first eight bytes of buf, so callers must have at least that much room. The byte
// copies put no alignment demand on buf.
void putHeader(void* buf, uint32_t in, uint32_t out) {
  std::memcpy(buf, &in, 4);
  std::memcpy(static_cast<uint8_t*>(buf) + 4, &out, 4);
}

uint32_t readU32(const void* p, size_t off) {
  uint32_t v = 0;
  std::memcpy(&v, static_cast<const uint8_t*>(p) + off, 4);
  return v;
}

}  // namespace

// Bit 29 alone decides: 0x60200001 has it and uses the set code, 0x40200001 does not and uses the
// get code. Operations such as the scan, 0x50100001, also lack it and go out with the get code.
unsigned long libnet_link_request_code(uint32_t command) {
  return (command & (1u << 29)) ? host::net::ioc::kLinkControlSet : host::net::ioc::kLinkControlGet;
}

// Sends one control request to the driver of the interface.
static int32_t _tej_net_control(const char* socketName, int ifNumber, uint32_t command, void* buf, uint32_t len) {
  const int32_t s = tejNetSocket(socketName, kAfLocal, TEJ_NET_SOCK_DGRAM, 0);
  if (s < 0) return TEJ_NET_CONFIG_ERROR_CONTROL;
  ControlRecord rec{};
  // The record starts zeroed and at most 15 characters are copied, so the name always ends in a
  // zero byte.
  std::strncpy(rec.name, tejNetGetIfName(ifNumber), sizeof rec.name - 1);
  rec.command = command;
  rec.length = buf ? len : 0;
  rec.buffer = buf;
  const int32_t r = tejNetIoctl(s, libnet_link_request_code(command), &rec);
  // Reached on success and failure alike, so a refused request leaves no socket open; the caller
  // sees the ioctl's result, not that of the close.
  tejNetSocketClose(s);
  return r;
}

static int32_t ether(int ifNumber, uint32_t command, void* buf, uint32_t len) {
  return _tej_net_control("TejNetConfigEtherControl", ifNumber, command, buf, len);
}

static int32_t wlan(int ifNumber, uint32_t command, void* buf, uint32_t len) {
  return _tej_net_control("TejNetConfigWlanControl", ifNumber, command, buf, len);
}

// Wireless operation on a buffer that starts with the header {in, out}: both count the
// whole buffer, header included, so the buffer is the larger of the two.
static int32_t wlanFixed(int ifNumber, uint32_t command, void* buf, uint32_t in, uint32_t out) {
  // The header write needs a buffer. Commands that go without one call wlan directly instead.
  if (!buf) return TEJ_NET_CONFIG_ERROR_CONTROL;
  putHeader(buf, in, out);
  return wlan(ifNumber, command, buf, in > out ? in : out);
}

int32_t tejNetConfigEtherGetLinkMode(int ifNumber, uint32_t* mode) {
  if (!mode) return TEJ_NET_CONFIG_ERROR_CONTROL;
  return ether(ifNumber, 0x40200001, mode, 4);
}

// The driver is given the address of the by-value parameter, so the caller's own variable is out
// of its reach.
int32_t tejNetConfigEtherSetLinkMode(int ifNumber, uint32_t mode) { return ether(ifNumber, 0x60200001, &mode, 4); }

int32_t tejNetConfigEtherPostPlugInOutEvent(int ifNumber) {
  uint32_t zero = 0;
  return tejNetControl(ifNumber, 0, 0x20000010, &zero, sizeof zero);
}

int32_t tejNetConfigEtherDiagMdioAttach(int ifNumber) { return ether(ifNumber, 0x50280001, nullptr, 0); }
int32_t tejNetConfigEtherDiagMdioDetach(int ifNumber) { return ether(ifNumber, 0x50280002, nullptr, 0); }

// The record is three words: the two arguments go in and the register value is taken from the
// third.
int32_t tejNetConfigEtherDiagMdioReadReg(int ifNumber, uint32_t arg1, uint32_t arg2, uint32_t* value) {
  uint32_t rec[3] = {arg1, arg2, 0};
  const int32_t r = ether(ifNumber, 0x40280001, rec, sizeof rec);
  // On failure the caller's variable keeps its old content; a null pointer just drops the value
  // read.
  if (r >= 0 && value) *value = rec[2];
  return r;
}

int32_t tejNetConfigEtherDiagMdioWriteReg(int ifNumber, uint32_t arg1, uint32_t arg2, uint32_t value) {
  uint32_t rec[3] = {arg1, arg2, value};
  return ether(ifNumber, 0x60280001, rec, sizeof rec);
}

int32_t tejNetConfigWlanGetDeviceConfig(int ifNumber, void* buf12) {
  return wlanFixed(ifNumber, 0x40100001, buf12, 0, 12);
}

// The caller fills in bytes 8 to 11 beforehand; bytes 0 to 7 are replaced by the header.
int32_t tejNetConfigWlanSetDeviceConfig(int ifNumber, void* buf12) {
  return wlanFixed(ifNumber, 0x60100001, buf12, 12, 0);
}

int32_t tejNetConfigWlanScan(int ifNumber, const void* params, uint32_t paramLength, void* buf, uint32_t room,
                             void** entries, uint32_t* count) {
  // The parameters must cover the eight header bytes, and the room must reach offset 12, where the
  // entries begin after the count at offset 8.
  if (!params || !buf || room < paramLength || paramLength < 8 || room < 12) return TEJ_NET_CONFIG_ERROR_CONTROL;
  // Memmove lets params lie inside buf. The copy has to come before the header, or it would
  // overwrite the two lengths.
  std::memmove(buf, params, paramLength);
  putHeader(buf, paramLength, room);
  const int32_t r = wlan(ifNumber, 0x50100001, buf, room);
  if (r >= 0) {
    if (count) *count = readU32(buf, 8);
    // The entries point into the caller's buffer, so they last only as long as that buffer is kept
    // and not reused.
    if (entries) *entries = static_cast<uint8_t*>(buf) + 12;
  }
  return r;
}

int32_t tejNetConfigWlanBackgroundScanStart(int ifNumber, void* buf, uint32_t length) {
  if (!buf || length < 8) return TEJ_NET_CONFIG_ERROR_CONTROL;
  return wlanFixed(ifNumber, 0x50100002, buf, length, 0);
}

// Sends no input beyond the header (in is 0); the answer has the same layout as that of
// tejNetConfigWlanScan.
int32_t tejNetConfigWlanBackgroundScanQuery(int ifNumber, void* buf, uint32_t room, void** entries, uint32_t* count) {
  if (!buf || room < 12) return TEJ_NET_CONFIG_ERROR_CONTROL;
  const int32_t r = wlanFixed(ifNumber, 0x50100004, buf, 0, room);
  if (r >= 0) {
    if (count) *count = readU32(buf, 8);
    if (entries) *entries = static_cast<uint8_t*>(buf) + 12;
  }
  return r;
}

int32_t tejNetConfigWlanBackgroundScanStop(int ifNumber) { return wlan(ifNumber, 0x50100003, nullptr, 0); }

int32_t tejNetConfigWlanInfraScanJoin(int ifNumber, const void* params, void* buf, uint32_t room, void** result) {
  if (!params || !buf) return TEJ_NET_CONFIG_ERROR_CONTROL;
  const uint8_t flags = static_cast<const uint8_t*>(params)[8];
  // The two lengths are the last words of the 192-byte fixed part, and are read before the copy
  // because params may overlap buf.
  const uint32_t len1 = readU32(params, 184);
  const uint32_t len2 = readU32(params, 188);
  if (((flags & 0x1) && len1 > 1024) || ((flags & 0x2) && len2 > 1024)) return TEJ_NET_CONFIG_ERROR_CONTROL;
  // A length counts only when its flag is set. With flags 0x1, len1 100 and len2 5000 the size is
  // 192 + 100 = 292. The 1024 limit on each block keeps the sum at 2240 or less, so it cannot
  // wrap.
  const uint32_t size = 192 + ((flags & 0x1) ? len1 : 0) + ((flags & 0x2) ? len2 : 0);
  if (room < size) return TEJ_NET_CONFIG_ERROR_CONTROL;
  std::memmove(buf, params, size);
  putHeader(buf, size, room);
  const int32_t r = wlan(ifNumber, 0x50110001, buf, room);
  if (r >= 0 && result) *result = static_cast<uint8_t*>(buf) + 8;
  return r;
}

int32_t tejNetConfigWlanInfraLeave(int ifNumber) { return wlan(ifNumber, 0x50110002, nullptr, 0); }

int32_t tejNetConfigWlanInfraGetRssiInfo(int ifNumber, void* buf16) {
  return wlanFixed(ifNumber, 0x40110001, buf16, 0, 16);
}

int32_t tejNetConfigWlanAdhocCreate(int ifNumber, void* buf276) {
  return wlanFixed(ifNumber, 0x50120003, buf276, 276, 0);
}

int32_t tejNetConfigWlanAdhocJoin(int ifNumber, void* buf276) {
  return wlanFixed(ifNumber, 0x50120001, buf276, 276, 0);
}

int32_t tejNetConfigWlanAdhocLeave(int ifNumber) { return wlan(ifNumber, 0x50120002, nullptr, 0); }

// Same scheme as the infrastructure scan and join, but the parameters have a fixed size of 184
// bytes; the result starts right after the header.
int32_t tejNetConfigWlanAdhocScanJoin(int ifNumber, const void* params184, void* buf, uint32_t room, void** result) {
  if (!params184 || !buf || room < 184) return TEJ_NET_CONFIG_ERROR_CONTROL;
  std::memmove(buf, params184, 184);
  putHeader(buf, 184, room);
  const int32_t r = wlan(ifNumber, 0x50120004, buf, room);
  if (r >= 0 && result) *result = static_cast<uint8_t*>(buf) + 8;
  return r;
}

int32_t tejNetConfigWlanAdhocSetExtInfoElement(int ifNumber, void* buf, uint32_t length) {
  if (!buf || length < 8) return TEJ_NET_CONFIG_ERROR_CONTROL;
  return wlanFixed(ifNumber, 0x60120002, buf, length, 0);
}

int32_t tejNetConfigWlanAdhocSetWakeOnWlan(int ifNumber, void* buf, uint32_t length) {
  if (!buf || length == 0 || length < 8) return TEJ_NET_CONFIG_ERROR_CONTROL;
  return wlanFixed(ifNumber, 0x60120003, buf, length, 0);
}

// Same command as setting the wake-up data; the missing buffer and zero length are what set it
// apart.
int32_t tejNetConfigWlanAdhocClearWakeOnWlan(int ifNumber) { return wlan(ifNumber, 0x60120003, nullptr, 0); }

int32_t tejNetConfigWlanAdhocGetWakeOnWlanInfo(int ifNumber, void* buf4236) {
  return wlanFixed(ifNumber, 0x40120003, buf4236, 0, 4236);
}

int32_t tejNetConfigWlanAdhocWuqEmuSetWakeOnWlan(int ifNumber, void* buf92) {
  return wlanFixed(ifNumber, 0x60120004, buf92, 92, 0);
}

int32_t tejNetConfigWlanAdhocWuqEmuClearWakeOnWlan(int ifNumber) { return wlan(ifNumber, 0x60120004, nullptr, 0); }

int32_t tejNetConfigWlanAdhocWuqEmuGetWakeOnWlanInfo(int ifNumber, void* buf372) {
  return wlanFixed(ifNumber, 0x40120004, buf372, 0, 372);
}

// The 276 bytes serve as both input and output, so the caller's parameters may be replaced by the
// answer.
int32_t tejNetConfigWlanApStart(int ifNumber, void* buf276) {
  return wlanFixed(ifNumber, 0x50140001, buf276, 276, 276);
}

int32_t tejNetConfigWlanApStop(int ifNumber) { return wlan(ifNumber, 0x50140002, nullptr, 0); }

int32_t tejNetConfigWlanDiagGetDeviceInfo(int ifNumber, void* buf56) {
  return wlanFixed(ifNumber, 0x40180001, buf56, 0, 56);
}

int32_t tejNetConfigWlanDiagSetAntenna(int ifNumber, void* buf12) {
  return wlanFixed(ifNumber, 0x60180002, buf12, 12, 0);
}
