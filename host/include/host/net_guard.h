// The network safety guard: no configuration request may reach this machine's own
// network. Interfaces, addresses, routes and neighbours may only be changed from a
// network namespace other than the machine's initial one (compare the calling thread's
// namespace with that of process 1).
#pragma once

namespace host::net {

// True when the calling thread runs in the machine's initial network namespace (also
// when the namespaces cannot be compared: the guard fails closed).
bool inInitialNamespace();

// 0 when configuration is allowed; otherwise prints a line naming the refused request
// and returns -1 (EPERM in the FreeBSD numbering, negated).
int configurationAllowed(const char* what);

}  // namespace host::net
