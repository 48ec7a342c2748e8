// Result codes of the network library (facility 0x8041). Kernel errors are
// TEJ_NET_ERROR_KERNEL_BASE plus the FreeBSD error number.
#pragma once

#include <cstdint>

#include "host/net_answer_errors.h"
#include "host/result_names.h"

// Rows: X(constant, value, printed name) /* meaning */.
#define TEJ_NET_RESULTS(X) \
  /* Library and resolver (0x804101xx). */ \
  X(TEJ_NET_ERROR_KERNEL_BASE, ::host::net::kNetKernelErrorBase, KERNEL_BASE) \
  X(TEJ_NET_ERROR_NOENT, 0x80410102, NOENT) /* nothing found / no callback */ \
  X(TEJ_NET_ERROR_ABORTED, 0x80410104, ABORTED) /* a blocking call was aborted */ \
  X(TEJ_NET_ERROR_BADF, 0x80410109, BADF) /* bad descriptor, unknown id or pool */ \
  X(TEJ_NET_ERROR_NOTBLK, 0x8041010f, NOTBLK) /* abort while no lookup runs */ \
  X(TEJ_NET_ERROR_ALREADY_STARTED, 0x80410110, ALREADY_STARTED) /* library already started */ \
  X(TEJ_NET_ERROR_EXIST, 0x80410111, EXIST) /* already registered */ \
  X(TEJ_NET_ERROR_INVAL, 0x80410116, INVAL) /* invalid argument */ \
  X(TEJ_NET_ERROR_NFILE, 0x80410117, NFILE) /* all pool slots in use */ \
  X(TEJ_NET_ERROR_WOULDBLOCK, 0x80410123, WOULDBLOCK) /* operation would block */ \
  X(TEJ_NET_ERROR_INPROGRESS, 0x80410124, INPROGRESS) /* connect in progress */ \
  X(TEJ_NET_ERROR_ALREADY, 0x80410125, ALREADY) /* a connect is already in progress */ \
  X(TEJ_NET_ERROR_AFNOSUPPORT, 0x8041012f, AFNOSUPPORT) /* address family not supported */ \
  X(TEJ_NET_ERROR_ADDRNOTAVAIL, 0x80410131, ADDRNOTAVAIL) /* no address left */ \
  X(TEJ_NET_ERROR_ISCONN, 0x80410138, ISCONN) /* already connected */ \
  X(TEJ_NET_ERROR_TIMEDOUT, 0x8041013c, TIMEDOUT) /* connect timed out */ \
  X(TEJ_NET_ERROR_CONNREFUSED, 0x8041013d, CONNREFUSED) /* connection refused */ \
  X(TEJ_NET_ERROR_NAMETOOLONG, 0x8041013f, NAMETOOLONG) /* name too long */ \
  X(TEJ_NET_ERROR_BUSY_POOL, 0x80410142, BUSY_POOL) /* pool still has blocks in use */ \
  X(TEJ_NET_ERROR_NO_INTERFACE, 0x804101a4, NO_INTERFACE) /* interface not present / nothing to deliver */ \
  X(TEJ_NET_ERROR_NOT_INITIALIZED, 0x804101c8, NOT_INITIALIZED) \
  X(TEJ_NET_ERROR_NO_MEMORY, 0x804101c9, NO_MEMORY) /* main area exhausted */ \
  X(TEJ_NET_ERROR_EPOLL_RESOLVER, 0x804101cb, EPOLL_RESOLVER) /* the resolver refused an epoll record */ \
  X(TEJ_NET_ERROR_NO_HEAP, 0x804101ce, NO_HEAP) /* no process heap for a pool */ \
  X(TEJ_NET_ERROR_UNKNOWN_KIND, 0x804101dc, UNKNOWN_KIND) /* unknown lookup kind */ \
  X(TEJ_NET_ERROR_BUSY, 0x804101dd, BUSY) /* a lookup is running */ \
  X(TEJ_NET_ERROR_SHORT, 0x804101de, SHORT) /* buffer too small / answer cut short */ \
  X(TEJ_NET_ERROR_BAD_ANSWER, 0x804101df, BAD_ANSWER) /* answer not usable */ \
  X(TEJ_NET_ERROR_NO_SERVER, 0x804101e1, NO_SERVER) /* no DNS server configured */ \
  X(TEJ_NET_ERROR_NO_ANSWER, 0x804101e2, NO_ANSWER) /* no answer within the passes */ \
  X(TEJ_NET_ERROR_RESOLVER_E3, 0x804101e3, RESOLVER_E3) /* resolver code others translate; not produced here */ \
  X(TEJ_NET_ERROR_DNS_FORMERR, 0x804101e4, DNS_FORMERR) \
  X(TEJ_NET_ERROR_DNS_SERVFAIL, 0x804101e5, DNS_SERVFAIL) \
  X(TEJ_NET_ERROR_DNS_NXDOMAIN, 0x804101e6, DNS_NXDOMAIN) \
  X(TEJ_NET_ERROR_DNS_NOTIMP, 0x804101e7, DNS_NOTIMP) \
  X(TEJ_NET_ERROR_DNS_REFUSED, 0x804101e8, DNS_REFUSED) \
  X(TEJ_NET_ERROR_DNS_NODATA, 0x804101e9, DNS_NODATA) /* no record of the asked type */ \
  /* Configuration and link control (0x804113xx). */ \
  X(TEJ_NET_CONFIG_ERROR_SOCKET, 0x80411301, CONFIG_SOCKET) \
  X(TEJ_NET_CONFIG_ERROR_UP, 0x80411302, CONFIG_UP) \
  X(TEJ_NET_CONFIG_ERROR_DOWN, 0x80411303, CONFIG_DOWN) \
  X(TEJ_NET_CONFIG_ERROR_MTU, 0x80411305, CONFIG_MTU) \
  X(TEJ_NET_CONFIG_ERROR_SET_ADDR, 0x80411307, CONFIG_SET_ADDR) \
  X(TEJ_NET_CONFIG_ERROR_DEL_ADDR, 0x80411308, CONFIG_DEL_ADDR) \
  X(TEJ_NET_CONFIG_ERROR_ROUTE_SEND, 0x80411309, CONFIG_ROUTE_SEND) \
  X(TEJ_NET_CONFIG_ERROR_NO_DEFAULT_ROUTE, 0x8041130c, CONFIG_NO_DEFAULT_ROUTE) \
  X(TEJ_NET_CONFIG_ERROR_CONTROL, 0x8041130e, CONFIG_CONTROL) /* control socket or argument check */ \
  X(TEJ_NET_CONFIG_ERROR_NOT_ETHER, 0x8041130f, CONFIG_NOT_ETHER) \
  X(TEJ_NET_CONFIG_ERROR_NOT_PERMANENT, 0x80411310, CONFIG_NOT_PERMANENT) \
  X(TEJ_NET_CONFIG_ERROR_ARP_SEND, 0x80411311, CONFIG_ARP_SEND) \
  X(TEJ_NET_CONFIG_ERROR_ARP_READ, 0x80411312, CONFIG_ARP_READ) \
  X(TEJ_NET_CONFIG_ERROR_FLUSH, 0x80411314, CONFIG_FLUSH) \
  /* PPPoE control (0x804114xx). */ \
  X(TEJ_NET_PPPOE_ERROR_ALREADY, 0x80411401, PPPOE_ALREADY) /* a control already exists */ \
  X(TEJ_NET_PPPOE_ERROR_SOCKET, 0x80411402, PPPOE_SOCKET) /* request socket not opened */ \
  X(TEJ_NET_PPPOE_ERROR_CREATE, 0x80411403, PPPOE_CREATE) /* PPPoE interface not created */ \
  X(TEJ_NET_PPPOE_ERROR_AUTH, 0x80411404, PPPOE_AUTH) /* authentication or option set-up failed */ \
  X(TEJ_NET_PPPOE_ERROR_ASK_DNS, 0x80411405, PPPOE_ASK_DNS) /* asking for the peer's DNS servers failed */ \
  X(TEJ_NET_PPPOE_ERROR_NO_CONTROL, 0x80411406, PPPOE_NO_CONTROL) /* stop without a control */ \
  X(TEJ_NET_PPPOE_ERROR_READ_STATE, 0x80411407, PPPOE_READ_STATE) /* phase or authentication state unreadable */ \
  X(TEJ_NET_PPPOE_ERROR_READ_DISCOVERY, 0x80411408, PPPOE_READ_DISCOVERY) /* discovery state unreadable */ \
  X(TEJ_NET_PPPOE_ERROR_DISCOVERY_0, 0x80411409, PPPOE_DISCOVERY_0) /* discovery state 0 at failure */ \
  X(TEJ_NET_PPPOE_ERROR_DISCOVERY_1, 0x8041140a, PPPOE_DISCOVERY_1) /* discovery state 1 at failure */ \
  X(TEJ_NET_PPPOE_ERROR_DISCOVERY_3, 0x8041140b, PPPOE_DISCOVERY_3) /* discovery state 3 at failure */ \
  X(TEJ_NET_PPPOE_ERROR_DISCOVERY_6, 0x8041140d, PPPOE_DISCOVERY_6) /* discovery state 6 at failure */ \
  X(TEJ_NET_PPPOE_ERROR_READ_TAG, 0x8041140e, PPPOE_READ_TAG) /* discovery error tag unreadable */ \
  X(TEJ_NET_PPPOE_ERROR_SERVICE_NAME, 0x8041140f, PPPOE_SERVICE_NAME) /* the peer reported Service-Name-Error */ \
  X(TEJ_NET_PPPOE_ERROR_AC_SYSTEM, 0x80411410, PPPOE_AC_SYSTEM) /* the peer reported AC-System-Error */ \
  X(TEJ_NET_PPPOE_ERROR_GENERIC, 0x80411411, PPPOE_GENERIC) /* the peer reported Generic-Error */ \
  X(TEJ_NET_PPPOE_ERROR_AUTH_3, 0x80411412, PPPOE_AUTH_3) /* authentication state 3 at failure */ \
  X(TEJ_NET_PPPOE_ERROR_AUTH_4, 0x80411413, PPPOE_AUTH_4) /* authentication state 4 at failure */ \
  X(TEJ_NET_PPPOE_ERROR_AUTH_2, 0x80411414, PPPOE_AUTH_2) /* authentication state 2 at failure */ \
  X(TEJ_NET_PPPOE_ERROR_READ_DNS, 0x80411415, PPPOE_READ_DNS) /* peer's DNS servers unreadable */ \
  X(TEJ_NET_PPPOE_ERROR_ATTACH, 0x80411416, PPPOE_ATTACH) /* attach or MTU set-up failed */ \
  /* DHCP client and server (0x804115xx). */ \
  X(TEJ_NET_DHCP_ERROR_ADDRESS_IN_USE, 0x80411503, DHCP_ADDRESS_IN_USE) /* offered address answered ARP (DECLINE sent) */ \
  X(TEJ_NET_DHCP_ERROR_LEASE_LOST, 0x80411504, DHCP_LEASE_LOST) /* lease expired or refused after binding */ \
  X(TEJ_NET_DHCP_ERROR_INVAL, 0x80411506, DHCP_INVAL) /* bad interface, record or flags */ \
  X(TEJ_NET_DHCP_ERROR_HOSTNAME_TOO_LONG, 0x80411508, DHCP_HOSTNAME_TOO_LONG) \
  X(TEJ_NET_DHCP_ERROR_NO_MEMORY, 0x80411509, DHCP_NO_MEMORY) \
  X(TEJ_NET_DHCP_ERROR_NOT_STARTED, 0x8041150a, DHCP_NOT_STARTED) /* module not set up / server not running */ \
  X(TEJ_NET_DHCP_ERROR_NO_UNIT, 0x8041150b, DHCP_NO_UNIT) /* nothing runs on that interface */ \
  X(TEJ_NET_DHCP_ERROR_RUNNING, 0x8041150c, DHCP_RUNNING) /* already running there */ \
  X(TEJ_NET_DHCP_ERROR_VENDOR_TOO_LONG, 0x8041150d, DHCP_VENDOR_TOO_LONG) \
  /* Wireless driver answers (0x804116xx). */ \
  X(TEJ_NET_WLAN_ERROR_JOIN_FAILED, ::host::net::kWlanJoinFailed, WLAN_JOIN_FAILED) /* join not completed; may be tried again */ \
  X(TEJ_NET_WLAN_ERROR_WEP_AUTH, ::host::net::kWlanWepAuthFailed, WLAN_WEP_AUTH) /* WEP authentication refused */ \
  /* Connection controller (0x804121xx). */ \
  X(TEJ_NET_CTL_ERROR_INFO_UNSUPPORTED, 0x80412106, CTL_INFO_UNSUPPORTED) /* information code not supported */ \
  X(TEJ_NET_CTL_ERROR_INFO_UNAVAILABLE, 0x80412108, CTL_INFO_UNAVAILABLE) /* not connecting or connected */ \
  X(TEJ_NET_CTL_ERROR_NOT_APPLICABLE, 0x80412109, CTL_NOT_APPLICABLE) /* item does not apply here */ \
  X(TEJ_NET_CTL_ERROR_NET_OFF, 0x8041210d, CTL_NET_OFF) /* network use switched off */ \
  X(TEJ_NET_CTL_ERROR_WIRED_DOWN, 0x80412115, CTL_WIRED_DOWN) /* wired link down */ \
  X(TEJ_NET_CTL_ERROR_WIRELESS_LOST, 0x80412116, CTL_WIRELESS_LOST) /* wireless link lost (bits 0x2/0x8) */ \
  X(TEJ_NET_CTL_ERROR_WIRELESS_LOST_1, 0x80412117, CTL_WIRELESS_LOST_1) /* wireless link lost (bit 0x1) */ \
  X(TEJ_NET_CTL_ERROR_NOT_INITIALIZED, 0x80412181, CTL_NOT_INITIALIZED) /* controller not initialised */ \
  X(TEJ_NET_CTL_ERROR_ALREADY_INITIALIZED, 0x80412182, CTL_ALREADY_INITIALIZED) \
  X(TEJ_NET_CTL_ERROR_NULL, 0x80412184, CTL_NULL) /* null argument */ \
  X(TEJ_NET_CTL_ERROR_CALLBACK_FULL, 0x80412185, CTL_CALLBACK_FULL) /* all 16 callback slots taken */ \
  X(TEJ_NET_CTL_ERROR_CALLBACK_ID, 0x80412186, CTL_CALLBACK_ID) /* callback id out of range */ \
  X(TEJ_NET_CTL_ERROR_BUSY, 0x80412187, CTL_BUSY) /* a request is already running */ \
  X(TEJ_NET_CTL_ERROR_DEVICE, 0x80412188, CTL_DEVICE) /* device other than 0 or 1 */ \
  X(TEJ_NET_CTL_ERROR_MTU, 0x80412189, CTL_MTU) /* MTU above 1500 */ \
  X(TEJ_NET_CTL_ERROR_SECURITY, 0x8041218a, CTL_SECURITY) /* Wi-Fi security type not allowed */ \
  X(TEJ_NET_CTL_ERROR_KEY_LENGTH, 0x8041218b, CTL_KEY_LENGTH) /* key length not allowed */ \
  X(TEJ_NET_CTL_ERROR_IP_CONFIG, 0x8041218c, CTL_IP_CONFIG) /* IP configuration not 0, 1 or 2 */ \
  X(TEJ_NET_CTL_ERROR_DNS_MODE, 0x8041218d, CTL_DNS_MODE) /* DNS mode not 0 or 1 */ \
  X(TEJ_NET_CTL_ERROR_PROXY_FLAG, 0x8041218e, CTL_PROXY_FLAG) /* HTTP proxy flag not 0 or 1 */ \
  X(TEJ_NET_CTL_ERROR_ADDRESS, 0x8041218f, CTL_ADDRESS) /* address text does not parse */ \
  X(TEJ_NET_CTL_ERROR_EMPTY_SSID, 0x80412190, CTL_EMPTY_SSID) /* empty SSID */ \
  X(TEJ_NET_CTL_ERROR_SCAN_SSIDS, 0x80412191, CTL_SCAN_SSIDS) /* more than 10 SSIDs to scan */ \
  X(TEJ_NET_CTL_ERROR_KEY_CHAR, 0x80412193, CTL_KEY_CHAR) /* key character not allowed */ \
  X(TEJ_NET_CTL_ERROR_NO_AOSS_AP, 0x80412197, CTL_NO_AOSS_AP) /* no AOSS SSID among the results */ \
  X(TEJ_NET_CTL_ERROR_SCAN_BUSY, 0x80412199, CTL_SCAN_BUSY) /* scan into that result set runs */ \
  X(TEJ_NET_CTL_ERROR_NO_BSSID, 0x8041219d, CTL_NO_BSSID) /* BSSID not among the results */ \
  X(TEJ_NET_CTL_ERROR_SCAN_OPTION, 0x8041219e, CTL_SCAN_OPTION) /* scan option size field not 72 */ \
  X(TEJ_NET_CTL_ERROR_NO_SCAN_RESULT, 0x8041219f, CTL_NO_SCAN_RESULT) /* single-SSID scan found nothing */ \
  X(TEJ_NET_CTL_ERROR_ABORTED, 0x804121a0, CTL_ABORTED) /* connect aborted by a disconnect */ \
  X(TEJ_NET_CTL_ERROR_WIRED_UP, 0x804121a4, CTL_WIRED_UP) /* wired link up (link-event error only) */ \
  /* Access-point controller (0x804129xx). */ \
  X(TEJ_NET_APCTL_ERROR_NOT_INITIALIZED, 0x80412981, APCTL_NOT_INITIALIZED) /* controller not initialised */ \
  X(TEJ_NET_APCTL_ERROR_ALREADY_INITIALIZED, 0x80412982, APCTL_ALREADY_INITIALIZED) \
  X(TEJ_NET_APCTL_ERROR_NULL, 0x80412983, APCTL_NULL) /* null argument */ \
  X(TEJ_NET_APCTL_ERROR_CALLBACK_FULL, 0x80412984, APCTL_CALLBACK_FULL) /* all 16 callback slots taken */ \
  X(TEJ_NET_APCTL_ERROR_CALLBACK_ID, 0x80412985, APCTL_CALLBACK_ID) /* callback id 16 or more */ \
  X(TEJ_NET_APCTL_ERROR_BUSY, 0x80412986, APCTL_BUSY) /* not idle or in retry mode */ \
  X(TEJ_NET_APCTL_ERROR_SECURITY, 0x80412987, APCTL_SECURITY) /* security type not allowed here */ \
  X(TEJ_NET_APCTL_ERROR_KEY_LENGTH, 0x80412988, APCTL_KEY_LENGTH) /* key length not allowed */ \
  X(TEJ_NET_APCTL_ERROR_EMPTY_SSID, 0x8041298b, APCTL_EMPTY_SSID) /* empty SSID */ \
  X(TEJ_NET_APCTL_ERROR_AP_OFF, 0x8041298e, APCTL_AP_OFF) /* access point switched off */ \
  X(TEJ_NET_APCTL_ERROR_INFO_UNAVAILABLE, 0x8041298f, APCTL_INFO_UNAVAILABLE) /* stopped, or idle */ \
  X(TEJ_NET_APCTL_ERROR_AP_FAILURE, 0x80412992, APCTL_AP_FAILURE) /* the interface reported a failure */ \
  /* The wireless driver's refusal of an access-point start (its channel, or any start). */ \
  X(TEJ_NET_WLAN_ERROR_AP_REFUSED, ::host::net::kWlanApRefused, WLAN_AP_REFUSED)

TEJ_NET_RESULTS(OXA_RESULT_CONSTANT)

// Library error numbers that are not kernel numbers.
inline constexpr int32_t TEJ_NET_ERRNO_NOT_INITIALIZED = 200;
inline constexpr int32_t TEJ_NET_ERRNO_OTHER = 205;

namespace oxa::results {
// The printed name of a network library code ("NOENT"), or nullptr when it has none.
const char* net(int32_t code);
}  // namespace oxa::results
