// Result codes of the network library (facility 0x8041). Kernel errors are
// TEJ_NET_ERROR_KERNEL_BASE plus the FreeBSD error number.
#pragma once

#include <cstdint>

// Library and resolver (0x804101xx).
inline constexpr int32_t TEJ_NET_ERROR_KERNEL_BASE = static_cast<int32_t>(0x80410100);
inline constexpr int32_t TEJ_NET_ERROR_NOENT = static_cast<int32_t>(0x80410102);         // nothing found / no callback
inline constexpr int32_t TEJ_NET_ERROR_ABORTED = static_cast<int32_t>(0x80410104);       // a blocking call was aborted
inline constexpr int32_t TEJ_NET_ERROR_BADF = static_cast<int32_t>(0x80410109);          // bad descriptor, unknown id or pool
inline constexpr int32_t TEJ_NET_ERROR_NOTBLK = static_cast<int32_t>(0x8041010f);        // abort while no lookup runs
inline constexpr int32_t TEJ_NET_ERROR_ALREADY_STARTED = static_cast<int32_t>(0x80410110);  // library already started
inline constexpr int32_t TEJ_NET_ERROR_EXIST = static_cast<int32_t>(0x80410111);         // already registered
inline constexpr int32_t TEJ_NET_ERROR_INVAL = static_cast<int32_t>(0x80410116);         // invalid argument
inline constexpr int32_t TEJ_NET_ERROR_NFILE = static_cast<int32_t>(0x80410117);         // all pool slots in use
inline constexpr int32_t TEJ_NET_ERROR_WOULDBLOCK = static_cast<int32_t>(0x80410123);    // operation would block
inline constexpr int32_t TEJ_NET_ERROR_INPROGRESS = static_cast<int32_t>(0x80410124);    // connect in progress
inline constexpr int32_t TEJ_NET_ERROR_AFNOSUPPORT = static_cast<int32_t>(0x8041012f);   // address family not supported
inline constexpr int32_t TEJ_NET_ERROR_ADDRNOTAVAIL = static_cast<int32_t>(0x80410131);  // no address left
inline constexpr int32_t TEJ_NET_ERROR_ISCONN = static_cast<int32_t>(0x80410138);        // already connected
inline constexpr int32_t TEJ_NET_ERROR_CONNREFUSED = static_cast<int32_t>(0x8041013d);   // connection refused
inline constexpr int32_t TEJ_NET_ERROR_NAMETOOLONG = static_cast<int32_t>(0x8041013f);   // name too long
inline constexpr int32_t TEJ_NET_ERROR_BUSY_POOL = static_cast<int32_t>(0x80410142);     // pool still has blocks in use
inline constexpr int32_t TEJ_NET_ERROR_NO_INTERFACE = static_cast<int32_t>(0x804101a4);  // interface not present / nothing to deliver
inline constexpr int32_t TEJ_NET_ERROR_NOT_INITIALIZED = static_cast<int32_t>(0x804101c8);
inline constexpr int32_t TEJ_NET_ERROR_NO_MEMORY = static_cast<int32_t>(0x804101c9);     // main area exhausted
inline constexpr int32_t TEJ_NET_ERROR_EPOLL_RESOLVER = static_cast<int32_t>(0x804101cb);  // the resolver refused an epoll record
inline constexpr int32_t TEJ_NET_ERROR_NO_HEAP = static_cast<int32_t>(0x804101ce);       // no process heap for a pool
inline constexpr int32_t TEJ_NET_ERROR_UNKNOWN_KIND = static_cast<int32_t>(0x804101dc);  // unknown lookup kind
inline constexpr int32_t TEJ_NET_ERROR_BUSY = static_cast<int32_t>(0x804101dd);          // a lookup is running
inline constexpr int32_t TEJ_NET_ERROR_SHORT = static_cast<int32_t>(0x804101de);         // buffer too small / answer cut short
inline constexpr int32_t TEJ_NET_ERROR_BAD_ANSWER = static_cast<int32_t>(0x804101df);    // answer not usable
inline constexpr int32_t TEJ_NET_ERROR_NO_SERVER = static_cast<int32_t>(0x804101e1);     // no DNS server configured
inline constexpr int32_t TEJ_NET_ERROR_NO_ANSWER = static_cast<int32_t>(0x804101e2);     // no answer within the passes
inline constexpr int32_t TEJ_NET_ERROR_DNS_FORMERR = static_cast<int32_t>(0x804101e4);
inline constexpr int32_t TEJ_NET_ERROR_DNS_SERVFAIL = static_cast<int32_t>(0x804101e5);
inline constexpr int32_t TEJ_NET_ERROR_DNS_NXDOMAIN = static_cast<int32_t>(0x804101e6);
inline constexpr int32_t TEJ_NET_ERROR_DNS_NOTIMP = static_cast<int32_t>(0x804101e7);
inline constexpr int32_t TEJ_NET_ERROR_DNS_REFUSED = static_cast<int32_t>(0x804101e8);
inline constexpr int32_t TEJ_NET_ERROR_DNS_NODATA = static_cast<int32_t>(0x804101e9);    // no record of the asked type

// Configuration and link control (0x804113xx).
inline constexpr int32_t TEJ_NET_CONFIG_ERROR_SOCKET = static_cast<int32_t>(0x80411301);
inline constexpr int32_t TEJ_NET_CONFIG_ERROR_UP = static_cast<int32_t>(0x80411302);
inline constexpr int32_t TEJ_NET_CONFIG_ERROR_DOWN = static_cast<int32_t>(0x80411303);
inline constexpr int32_t TEJ_NET_CONFIG_ERROR_MTU = static_cast<int32_t>(0x80411305);
inline constexpr int32_t TEJ_NET_CONFIG_ERROR_SET_ADDR = static_cast<int32_t>(0x80411307);
inline constexpr int32_t TEJ_NET_CONFIG_ERROR_DEL_ADDR = static_cast<int32_t>(0x80411308);
inline constexpr int32_t TEJ_NET_CONFIG_ERROR_ROUTE_SEND = static_cast<int32_t>(0x80411309);
inline constexpr int32_t TEJ_NET_CONFIG_ERROR_NO_DEFAULT_ROUTE = static_cast<int32_t>(0x8041130c);
inline constexpr int32_t TEJ_NET_CONFIG_ERROR_CONTROL = static_cast<int32_t>(0x8041130e);  // control socket or argument check
inline constexpr int32_t TEJ_NET_CONFIG_ERROR_NOT_ETHER = static_cast<int32_t>(0x8041130f);
inline constexpr int32_t TEJ_NET_CONFIG_ERROR_NOT_PERMANENT = static_cast<int32_t>(0x80411310);
inline constexpr int32_t TEJ_NET_CONFIG_ERROR_ARP_SEND = static_cast<int32_t>(0x80411311);
inline constexpr int32_t TEJ_NET_CONFIG_ERROR_ARP_READ = static_cast<int32_t>(0x80411312);
inline constexpr int32_t TEJ_NET_CONFIG_ERROR_FLUSH = static_cast<int32_t>(0x80411314);

// Library error numbers that are not kernel numbers.
inline constexpr int32_t TEJ_NET_ERRNO_NOT_INITIALIZED = 200;
inline constexpr int32_t TEJ_NET_ERRNO_OTHER = 205;

// PPPoE control (0x804114xx).
inline constexpr int32_t TEJ_NET_PPPOE_ERROR_ALREADY = static_cast<int32_t>(0x80411401);       // a control already exists
inline constexpr int32_t TEJ_NET_PPPOE_ERROR_SOCKET = static_cast<int32_t>(0x80411402);        // request socket not opened
inline constexpr int32_t TEJ_NET_PPPOE_ERROR_CREATE = static_cast<int32_t>(0x80411403);        // PPPoE interface not created
inline constexpr int32_t TEJ_NET_PPPOE_ERROR_AUTH = static_cast<int32_t>(0x80411404);          // authentication or option set-up failed
inline constexpr int32_t TEJ_NET_PPPOE_ERROR_ASK_DNS = static_cast<int32_t>(0x80411405);       // asking for the peer's DNS servers failed
inline constexpr int32_t TEJ_NET_PPPOE_ERROR_NO_CONTROL = static_cast<int32_t>(0x80411406);    // stop without a control
inline constexpr int32_t TEJ_NET_PPPOE_ERROR_READ_STATE = static_cast<int32_t>(0x80411407);    // phase or authentication state unreadable
inline constexpr int32_t TEJ_NET_PPPOE_ERROR_READ_DISCOVERY = static_cast<int32_t>(0x80411408);  // discovery state unreadable
inline constexpr int32_t TEJ_NET_PPPOE_ERROR_DISCOVERY_0 = static_cast<int32_t>(0x80411409);   // discovery state 0 at failure
inline constexpr int32_t TEJ_NET_PPPOE_ERROR_DISCOVERY_1 = static_cast<int32_t>(0x8041140a);   // discovery state 1 at failure
inline constexpr int32_t TEJ_NET_PPPOE_ERROR_DISCOVERY_3 = static_cast<int32_t>(0x8041140b);   // discovery state 3 at failure
inline constexpr int32_t TEJ_NET_PPPOE_ERROR_DISCOVERY_6 = static_cast<int32_t>(0x8041140d);   // discovery state 6 at failure
inline constexpr int32_t TEJ_NET_PPPOE_ERROR_READ_TAG = static_cast<int32_t>(0x8041140e);      // discovery error tag unreadable
inline constexpr int32_t TEJ_NET_PPPOE_ERROR_SERVICE_NAME = static_cast<int32_t>(0x8041140f);  // the peer reported Service-Name-Error
inline constexpr int32_t TEJ_NET_PPPOE_ERROR_AC_SYSTEM = static_cast<int32_t>(0x80411410);     // the peer reported AC-System-Error
inline constexpr int32_t TEJ_NET_PPPOE_ERROR_GENERIC = static_cast<int32_t>(0x80411411);       // the peer reported Generic-Error
inline constexpr int32_t TEJ_NET_PPPOE_ERROR_AUTH_3 = static_cast<int32_t>(0x80411412);        // authentication state 3 at failure
inline constexpr int32_t TEJ_NET_PPPOE_ERROR_AUTH_4 = static_cast<int32_t>(0x80411413);        // authentication state 4 at failure
inline constexpr int32_t TEJ_NET_PPPOE_ERROR_AUTH_2 = static_cast<int32_t>(0x80411414);        // authentication state 2 at failure
inline constexpr int32_t TEJ_NET_PPPOE_ERROR_READ_DNS = static_cast<int32_t>(0x80411415);      // peer's DNS servers unreadable
inline constexpr int32_t TEJ_NET_PPPOE_ERROR_ATTACH = static_cast<int32_t>(0x80411416);        // attach or MTU set-up failed

// DHCP client and server (0x804115xx).
inline constexpr int32_t TEJ_NET_DHCP_ERROR_ADDRESS_IN_USE = static_cast<int32_t>(0x80411503);  // offered address answered ARP (DECLINE sent)
inline constexpr int32_t TEJ_NET_DHCP_ERROR_LEASE_LOST = static_cast<int32_t>(0x80411504);      // lease expired or refused after binding
inline constexpr int32_t TEJ_NET_DHCP_ERROR_INVAL = static_cast<int32_t>(0x80411506);           // bad interface, record or flags
inline constexpr int32_t TEJ_NET_DHCP_ERROR_HOSTNAME_TOO_LONG = static_cast<int32_t>(0x80411508);
inline constexpr int32_t TEJ_NET_DHCP_ERROR_NO_MEMORY = static_cast<int32_t>(0x80411509);
inline constexpr int32_t TEJ_NET_DHCP_ERROR_NOT_STARTED = static_cast<int32_t>(0x8041150a);     // module not set up / server not running
inline constexpr int32_t TEJ_NET_DHCP_ERROR_NO_UNIT = static_cast<int32_t>(0x8041150b);         // nothing runs on that interface
inline constexpr int32_t TEJ_NET_DHCP_ERROR_RUNNING = static_cast<int32_t>(0x8041150c);         // already running there
inline constexpr int32_t TEJ_NET_DHCP_ERROR_VENDOR_TOO_LONG = static_cast<int32_t>(0x8041150d);

// Wireless driver answers (0x804116xx).
inline constexpr int32_t TEJ_NET_WLAN_ERROR_JOIN_FAILED = static_cast<int32_t>(0x80411601);  // join not completed; may be tried again
inline constexpr int32_t TEJ_NET_WLAN_ERROR_WEP_AUTH = static_cast<int32_t>(0x80411603);     // WEP authentication refused

// Connection controller (0x804121xx).
inline constexpr int32_t TEJ_NET_CTL_ERROR_INFO_UNSUPPORTED = static_cast<int32_t>(0x80412106);  // information code not supported
inline constexpr int32_t TEJ_NET_CTL_ERROR_INFO_UNAVAILABLE = static_cast<int32_t>(0x80412108);  // not connecting or connected
inline constexpr int32_t TEJ_NET_CTL_ERROR_NOT_APPLICABLE = static_cast<int32_t>(0x80412109);    // item does not apply here
inline constexpr int32_t TEJ_NET_CTL_ERROR_NET_OFF = static_cast<int32_t>(0x8041210d);           // network use switched off
inline constexpr int32_t TEJ_NET_CTL_ERROR_WIRED_DOWN = static_cast<int32_t>(0x80412115);        // wired link down
inline constexpr int32_t TEJ_NET_CTL_ERROR_WIRELESS_LOST = static_cast<int32_t>(0x80412116);     // wireless link lost (bits 0x2/0x8)
inline constexpr int32_t TEJ_NET_CTL_ERROR_WIRELESS_LOST_1 = static_cast<int32_t>(0x80412117);   // wireless link lost (bit 0x1)
inline constexpr int32_t TEJ_NET_CTL_ERROR_NOT_INITIALIZED = static_cast<int32_t>(0x80412181);   // controller not initialised
inline constexpr int32_t TEJ_NET_CTL_ERROR_ALREADY_INITIALIZED = static_cast<int32_t>(0x80412182);
inline constexpr int32_t TEJ_NET_CTL_ERROR_NULL = static_cast<int32_t>(0x80412184);              // null argument
inline constexpr int32_t TEJ_NET_CTL_ERROR_CALLBACK_FULL = static_cast<int32_t>(0x80412185);     // all 16 callback slots taken
inline constexpr int32_t TEJ_NET_CTL_ERROR_CALLBACK_ID = static_cast<int32_t>(0x80412186);       // callback id out of range
inline constexpr int32_t TEJ_NET_CTL_ERROR_BUSY = static_cast<int32_t>(0x80412187);              // a request is already running
inline constexpr int32_t TEJ_NET_CTL_ERROR_DEVICE = static_cast<int32_t>(0x80412188);            // device other than 0 or 1
inline constexpr int32_t TEJ_NET_CTL_ERROR_MTU = static_cast<int32_t>(0x80412189);               // MTU above 1500
inline constexpr int32_t TEJ_NET_CTL_ERROR_SECURITY = static_cast<int32_t>(0x8041218a);          // Wi-Fi security type not allowed
inline constexpr int32_t TEJ_NET_CTL_ERROR_KEY_LENGTH = static_cast<int32_t>(0x8041218b);        // key length not allowed
inline constexpr int32_t TEJ_NET_CTL_ERROR_IP_CONFIG = static_cast<int32_t>(0x8041218c);         // IP configuration not 0, 1 or 2
inline constexpr int32_t TEJ_NET_CTL_ERROR_DNS_MODE = static_cast<int32_t>(0x8041218d);          // DNS mode not 0 or 1
inline constexpr int32_t TEJ_NET_CTL_ERROR_PROXY_FLAG = static_cast<int32_t>(0x8041218e);        // HTTP proxy flag not 0 or 1
inline constexpr int32_t TEJ_NET_CTL_ERROR_ADDRESS = static_cast<int32_t>(0x8041218f);           // address text does not parse
inline constexpr int32_t TEJ_NET_CTL_ERROR_EMPTY_SSID = static_cast<int32_t>(0x80412190);        // empty SSID
inline constexpr int32_t TEJ_NET_CTL_ERROR_SCAN_SSIDS = static_cast<int32_t>(0x80412191);        // more than 10 SSIDs to scan
inline constexpr int32_t TEJ_NET_CTL_ERROR_KEY_CHAR = static_cast<int32_t>(0x80412193);          // key character not allowed
inline constexpr int32_t TEJ_NET_CTL_ERROR_NO_AOSS_AP = static_cast<int32_t>(0x80412197);        // no AOSS SSID among the results
inline constexpr int32_t TEJ_NET_CTL_ERROR_SCAN_BUSY = static_cast<int32_t>(0x80412199);         // scan into that result set runs
inline constexpr int32_t TEJ_NET_CTL_ERROR_NO_BSSID = static_cast<int32_t>(0x8041219d);          // BSSID not among the results
inline constexpr int32_t TEJ_NET_CTL_ERROR_SCAN_OPTION = static_cast<int32_t>(0x8041219e);       // scan option size field not 72
inline constexpr int32_t TEJ_NET_CTL_ERROR_NO_SCAN_RESULT = static_cast<int32_t>(0x8041219f);    // single-SSID scan found nothing
inline constexpr int32_t TEJ_NET_CTL_ERROR_ABORTED = static_cast<int32_t>(0x804121a0);           // connect aborted by a disconnect
inline constexpr int32_t TEJ_NET_CTL_ERROR_WIRED_UP = static_cast<int32_t>(0x804121a4);          // wired link up (link-event error only)

// Access-point controller (0x804129xx).
inline constexpr int32_t TEJ_NET_APCTL_ERROR_NOT_INITIALIZED = static_cast<int32_t>(0x80412981);  // controller not initialised
inline constexpr int32_t TEJ_NET_APCTL_ERROR_ALREADY_INITIALIZED = static_cast<int32_t>(0x80412982);
inline constexpr int32_t TEJ_NET_APCTL_ERROR_NULL = static_cast<int32_t>(0x80412983);              // null argument
inline constexpr int32_t TEJ_NET_APCTL_ERROR_CALLBACK_FULL = static_cast<int32_t>(0x80412984);     // all 16 callback slots taken
inline constexpr int32_t TEJ_NET_APCTL_ERROR_CALLBACK_ID = static_cast<int32_t>(0x80412985);       // callback id 16 or more
inline constexpr int32_t TEJ_NET_APCTL_ERROR_BUSY = static_cast<int32_t>(0x80412986);              // not idle or in retry mode
inline constexpr int32_t TEJ_NET_APCTL_ERROR_SECURITY = static_cast<int32_t>(0x80412987);          // security type not allowed here
inline constexpr int32_t TEJ_NET_APCTL_ERROR_KEY_LENGTH = static_cast<int32_t>(0x80412988);        // key length not allowed
inline constexpr int32_t TEJ_NET_APCTL_ERROR_EMPTY_SSID = static_cast<int32_t>(0x8041298b);        // empty SSID
inline constexpr int32_t TEJ_NET_APCTL_ERROR_AP_OFF = static_cast<int32_t>(0x8041298e);            // access point switched off
inline constexpr int32_t TEJ_NET_APCTL_ERROR_INFO_UNAVAILABLE = static_cast<int32_t>(0x8041298f);  // stopped, or idle
inline constexpr int32_t TEJ_NET_APCTL_ERROR_AP_FAILURE = static_cast<int32_t>(0x80412992);        // the interface reported a failure
// The wireless driver's refusal of an access-point start (its channel, or any start).
inline constexpr int32_t TEJ_NET_WLAN_ERROR_AP_REFUSED = static_cast<int32_t>(0x80411641);
