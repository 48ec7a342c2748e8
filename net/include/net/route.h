// The IPv4 route table, ARP lookup with ping, the console's MAC address and Ethernet
// address text.
#pragma once

#include <cstddef>
#include <cstdint>

#include "net/net.h"

inline constexpr int TEJ_NET_ROUTE_DEFAULT_ONLY = 0x1;
inline constexpr int TEJ_NET_ARP_LOOKUP_ONLY = 0x1;
inline constexpr int TEJ_NET_ARP_NO_WAIT = 0x2;

int32_t tejNetGetRouteInfo(int family, TejNetRouteRecord* records, int capacity, int flags);
TejNetRouteRecord* tejNetAllocateAllRouteInfo(int ifNumber, int* count);
int32_t tejNetFreeAllRouteInfo(TejNetRouteRecord* records);
int32_t tejNetGetArpInfo(TejNetArpQuery* query, int flags);
int32_t tejNetGetMacAddress(uint8_t* mac, int flags);
int32_t tejNetEtherNtostr(const uint8_t* mac, char* text, size_t size);
int32_t tejNetEtherStrton(const char* text, uint8_t* mac);
