// Diagnostics printers (interfaces, routes, sockets, bandwidth policies) and packet
// capture into the pcap format.
#pragma once

#include <cstddef>
#include <cstdint>

#include "net/net.h"

// Declares four printers, each also in a form that takes a pool id, and a group of dump calls in
// which read, abort and destroy name their dump by an int fd.
int32_t tejNetShowIfconfig();
int32_t tejNetShowIfconfigWithMemory(int32_t poolId);
int32_t tejNetShowRoute();
int32_t tejNetShowRouteWithMemory(int32_t poolId);
int32_t tejNetShowNetstat();
int32_t tejNetShowNetstatWithMemory(int32_t poolId);
int32_t tejNetShowPolicy();
int32_t tejNetShowPolicyWithMemory(int32_t poolId);

// Single bits, not the interface numbers of net/net.h: WLAN0 is 2 here but 4 there, and 4 here
// means WLAN1.
inline constexpr int TEJ_NET_DUMP_ETH0 = 1;
inline constexpr int TEJ_NET_DUMP_WLAN0 = 2;
inline constexpr int TEJ_NET_DUMP_WLAN1 = 4;
// Shares no bit with the interface values above, so one word can hold both: 0x1 | 0x20 = 0x21.
inline constexpr uint32_t TEJ_NET_DUMP_NONBLOCK = 0x20;
inline constexpr uint32_t TEJ_NET_DUMP_DROPPED = 0x40;

int32_t tejNetDumpCreate(const char* name, int bufferSize, int flags);
int32_t tejNetDumpRead(int fd, void* buf, int size, uint32_t* flags);
int32_t tejNetDumpAbort(int fd, uint32_t value);
int32_t tejNetDumpDestroy(int fd);
