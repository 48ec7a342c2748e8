// Error numbers: the system reports failures in the FreeBSD numbering. This is the one
// place where the host's numbers are translated.
#pragma once

namespace host {

// Translates a Linux errno value to the FreeBSD number (0 stays 0; a value without a
// FreeBSD counterpart maps to EIO's number 5).
int toBsdErrno(int linuxErrno);

// Translates a FreeBSD error number back to Linux (for tests and injected faults).
int fromBsdErrno(int bsdErrno);

// The calling thread's errno, translated.
int lastBsdErrno();

}  // namespace host
