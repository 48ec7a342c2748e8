// Use of a host root by one program at a time.
//
// A host root is made by oxa-mkroot: the partitions' device folders
// ("dev/da0x13.crypt", which holds the settings, and "dev/da0x14.crypt") and the host
// key store ("run/keystore") below it. The service process and every tool that starts a
// component of the system on a host root (the transfer engine, the account manager,
// the connection controller) take the host root's lock, <host root>/run/oxa.lock, for
// as long as they run: two programs changing one root's device state, partitions and
// task stores at once would each see the other's changes as their own. The lock goes
// with the process (a lock on the open file), whatever way it ends; the file keeps the
// pid of its last holder after that, so only a held lock tells that a root is in use.
// The tools that write a root's files (settings, key store, accounts, CA list, a whole
// root) take the lock too while they write: a root in use is refused.
#pragma once

#include <sys/types.h>

#include <string>

namespace host::hostroot {

// What dir lacks of a host root, named for a person ("the settings partition
// dev/da0x13.crypt"), or empty when it holds all of it. Without keyStore the key store
// is not asked for (tools whose component reads no key).
std::string missing(const std::string& dir, bool keyStore = true);

// Takes the lock of host root dir for this process. 0 when taken (it stays taken until
// the process ends; taking it again is a no-op), else the error number: EWOULDBLOCK
// while another process holds it (its pid and program name in *holder and *holderName
// when it can be told), or the error of creating the lock file.
int lock(const std::string& dir, pid_t* holder = nullptr, std::string* holderName = nullptr);

// The one line that says why program cannot use dir, or empty when it can: what dir
// lacks (with the oxa-mkroot command that makes it) or which process holds it. Takes
// the lock when nothing is in the way.
std::string refusal(const char* program, const std::string& dir, bool keyStore);

// The host root a file of this machine lies in: the nearest folder above it that holds
// run/keystore, or empty.
std::string rootAbove(const std::string& file);

// A tool that writes files of host root dir: takes dir's lock for the rest of the tool's
// life. A folder without run/ has no holder and no program can start on it (each needs
// the key store there): nothing is taken then. False after a line on standard error
// saying why ("oxa-settings: host root DIR is in use by oxa_core (pid 10075)").
bool lockForWriting(const char* tool, const std::string& dir);

// A tool that starts a component: uses dir (made absolute) as the host root the way the
// service process does, with its lock taken, this process's own mount space entered
// and the disk powered with both partitions mounted at the process's places. Called
// while the tool has one thread. False after a line on standard error saying why.
bool openForTool(const char* tool, const char* dir, bool keyStore = false);

// A tool that only reads a host root (its registry, its key store) beside a process that
// may run on it: uses dir (made absolute) as the host root with each partition's contents
// seen at its mount point by path redirection, nothing mounted, the device state and the
// lock untouched. False after a line on standard error when dir is no host root.
bool viewForTool(const char* tool, const char* dir);

}  // namespace host::hostroot
