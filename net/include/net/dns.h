// DNS server settings, the answer cache and bandwidth control. The resolver's entry
// points (tejNetResolver*) are declared in net/net.h.
#pragma once

#include <cstdint>

#include "net/net.h"

// Resolver start flags.
inline constexpr int TEJ_NET_RESOLVER_NONBLOCK = 0x1;
inline constexpr int TEJ_NET_RESOLVER_NO_DOTTED_QUAD = 0x10000;

int32_t tejNetGetDnsInfo(TejNetDnsServers* servers, int flags);
int32_t tejNetSetDnsInfo(const TejNetDnsServers* servers, int flags);
int32_t tejNetSetDnsInfoToKernel(const TejNetDnsServers* servers, int flags);
int32_t tejNetClearDnsCache(void* mustBeNull);

int32_t tejNetBandwidthControlSetPolicy(TejNetBandwidthPolicy* policy, int flags);
int32_t tejNetBandwidthControlGetPolicy(TejNetBandwidthPolicy* policy, int flags);
int32_t tejNetBandwidthControlSetDefaultParam(TejNetBandwidthDefaultParam* param, int flags);
int32_t tejNetBandwidthControlGetDefaultParam(TejNetBandwidthDefaultParam* param, int flags);
int32_t tejNetBandwidthControlSetIfParam(int ifNumber, TejNetBandwidthIfParam* param, int flags);
int32_t tejNetBandwidthControlGetIfParam(int ifNumber, TejNetBandwidthIfParam* param, int flags);

// Interface bring-up helpers: up with address, netmask and optional default route; down.
int32_t ___tej_net_ctl_up(int ifNumber, const TejNetInAddr* addr, const TejNetInAddr* netmask,
                          const TejNetInAddr* gateway);
int32_t ___tej_net_ctl_down(int ifNumber);
