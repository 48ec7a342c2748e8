// Interface, route and ARP configuration, and wired and wireless link control. Interfaces
// are named by the library's interface numbers (net/net.h).
#pragma once

#include <cstdint>

#include "net/net.h"

int32_t tejNetConfigUpInterface(int ifNumber);
int32_t tejNetConfigDownInterface(int ifNumber);
int32_t tejNetConfigCleanUpAllInterfaces();
int32_t tejNetConfigSetIfmtu(int ifNumber, int mtu);
// count is passed by value, so it cannot report back how many entries were filled.
int32_t tejNetConfigGetIfaddr(int ifNumber, TejNetInterfaceAddress* entries, int count);
// Address, broadcast and netmask share one type, so the compiler does not notice two of them
// swapped.
int32_t tejNetConfigSetIfaddr(int ifNumber, const TejNetInAddr* addr, const TejNetInAddr* broadcast,
                              const TejNetInAddr* netmask);
int32_t tejNetConfigAddIfaddr(int ifNumber, const TejNetInAddr* addr, const TejNetInAddr* broadcast,
                              const TejNetInAddr* netmask);
// Takes only the interface number, so the caller cannot say which address to remove.
int32_t tejNetConfigDelIfaddr(int ifNumber);
// The gateway stands between destination and netmask, where the address calls above have the
// broadcast address.
int32_t tejNetConfigAddRoute(const TejNetInAddr* dst, const TejNetInAddr* gateway, const TejNetInAddr* netmask,
                             int host);
// Has no host argument: a route added with host set is named here by destination, gateway and
// netmask alone.
int32_t tejNetConfigDelRoute(const TejNetInAddr* dst, const TejNetInAddr* gateway, const TejNetInAddr* netmask);
int32_t tejNetConfigSetDefaultRoute(const TejNetInAddr* gateway);
int32_t tejNetConfigDelDefaultRoute();
// gateway is the output here, hence not const as it is in the set call.
int32_t tejNetConfigGetDefaultRoute(TejNetInAddr* gateway);
int32_t tejNetConfigAddMRoute(const TejNetInAddr* local);
int32_t tejNetConfigDelMRoute(const TejNetInAddr* local);
int32_t tejNetConfigFlushRoute(int ifNumber);
// mac comes without a length; a MAC address is 6 bytes, and all of them must be readable.
int32_t tejNetConfigAddArp(const uint8_t* mac, const TejNetInAddr* addr);
int32_t tejNetConfigDelArp(const uint8_t* mac, const TejNetInAddr* addr);

// Wired link control.
int32_t tejNetConfigEtherGetLinkMode(int ifNumber, uint32_t* mode);
int32_t tejNetConfigEtherSetLinkMode(int ifNumber, uint32_t mode);
int32_t tejNetConfigEtherPostPlugInOutEvent(int ifNumber);
int32_t tejNetConfigEtherDiagMdioAttach(int ifNumber);
int32_t tejNetConfigEtherDiagMdioDetach(int ifNumber);
int32_t tejNetConfigEtherDiagMdioReadReg(int ifNumber, uint32_t arg1, uint32_t arg2, uint32_t* value);
int32_t tejNetConfigEtherDiagMdioWriteReg(int ifNumber, uint32_t arg1, uint32_t arg2, uint32_t value);

// Wireless link control. Buffers begin with the 8-byte header (input length, output
// room, both counting the whole buffer) that the operation writes; parameters follow
// it. A fixed-size operation's buffer is the size in its name, header included.
int32_t tejNetConfigWlanGetDeviceConfig(int ifNumber, void* buf12);
// Of the 12 bytes the header takes 8, which leaves 4 for the parameter at offset 8. The pointer is
// void, so the compiler accepts a shorter buffer without a word.
int32_t tejNetConfigWlanSetDeviceConfig(int ifNumber, void* buf12);
// The parameters come in apart from buf, with their own length; room is the size of buf.
int32_t tejNetConfigWlanScan(int ifNumber, const void* params, uint32_t paramLength, void* buf, uint32_t room,
                             void** entries, uint32_t* count);
int32_t tejNetConfigWlanBackgroundScanStart(int ifNumber, void* buf, uint32_t length);
int32_t tejNetConfigWlanBackgroundScanQuery(int ifNumber, void* buf, uint32_t room, void** entries, uint32_t* count);
int32_t tejNetConfigWlanBackgroundScanStop(int ifNumber);
// Unlike the scan, no length goes with params, so the caller must supply the whole block the
// operation expects.
int32_t tejNetConfigWlanInfraScanJoin(int ifNumber, const void* params, void* buf, uint32_t room, void** result);
int32_t tejNetConfigWlanInfraLeave(int ifNumber);
int32_t tejNetConfigWlanInfraGetRssiInfo(int ifNumber, void* buf16);
// 276 bytes are the 8-byte header and 268 of parameters; the ad hoc join and the access point
// start take the same size.
int32_t tejNetConfigWlanAdhocCreate(int ifNumber, void* buf276);
int32_t tejNetConfigWlanAdhocJoin(int ifNumber, void* buf276);
int32_t tejNetConfigWlanAdhocLeave(int ifNumber);
// The 184 in the name belongs to params; the size of buf is given by room.
int32_t tejNetConfigWlanAdhocScanJoin(int ifNumber, const void* params184, void* buf, uint32_t room, void** result);
// No size in the name, so length gives it; the caller's data still starts after the 8-byte header.
int32_t tejNetConfigWlanAdhocSetExtInfoElement(int ifNumber, void* buf, uint32_t length);
int32_t tejNetConfigWlanAdhocSetWakeOnWlan(int ifNumber, void* buf, uint32_t length);
int32_t tejNetConfigWlanAdhocClearWakeOnWlan(int ifNumber);
// The header leaves 4228 of the 4236 bytes, a much larger buffer than the 372 bytes of the WuqEmu
// query below.
int32_t tejNetConfigWlanAdhocGetWakeOnWlanInfo(int ifNumber, void* buf4236);
int32_t tejNetConfigWlanAdhocWuqEmuSetWakeOnWlan(int ifNumber, void* buf92);
int32_t tejNetConfigWlanAdhocWuqEmuClearWakeOnWlan(int ifNumber);
int32_t tejNetConfigWlanAdhocWuqEmuGetWakeOnWlanInfo(int ifNumber, void* buf372);
int32_t tejNetConfigWlanApStart(int ifNumber, void* buf276);
int32_t tejNetConfigWlanApStop(int ifNumber);
int32_t tejNetConfigWlanDiagGetDeviceInfo(int ifNumber, void* buf56);
int32_t tejNetConfigWlanDiagSetAntenna(int ifNumber, void* buf12);
