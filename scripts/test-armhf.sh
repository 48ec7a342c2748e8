#!/usr/bin/env bash
# Cross-builds every library, tool and test for 32-bit ARM (armhf: ARMv7, hard float, the
# console's processor class: pointers, long and size_t of 32 bits) and runs the tests on this
# machine under qemu-user, with UndefinedBehaviorSanitizer (alignment checks included).
#   scripts/test-armhf.sh            install, build build/armhf, run the tests
#
# Left out of this run, and why (ctest lists them as skipped or does not build them):
#   - Every test that builds network namespaces: the network library's tests against peers in
#     namespaces (DHCP client and server, PPPoE, access point, connection controller, resolver,
#     link, events, diagnostics, address configuration), the device-discovery and network-glue
#     tests of the process, the HTTP, push and update tests whose servers live in a namespace,
#     and the whole-process network tests. qemu-user translates only part of the kernel's
#     network interface for a 32-bit program (IP_MULTICAST_IF with an ip_mreqn is refused, for
#     one), so their failures would be the emulator's. OXA_TEST_NO_NAMESPACES=1 makes them skip.
#   - The checks that need a private mount namespace (read-only and busy partitions): unshare()
#     wants a process with one thread, and qemu-user runs threads of its own beside the program;
#     the host layer falls back to path redirection and those checks skip, as they do natively
#     without the right to mount.
#   - AddressSanitizer and ThreadSanitizer: their shadow memory does not work under qemu-user;
#     scripts/test.sh runs both natively.
#   - The runs of each test program whole in one process (the ctest entries labelled
#     "whole"): scripts/test.sh runs them natively; here every case runs in its own entry.
set -euo pipefail
cd "$(dirname "$0")/.."

# The peers the tests start (Python, nginx, openssl, ...) are this machine's own programs;
# the cross compiler, qemu and the armhf libraries come with --armhf.
bash scripts/install-deps.sh --armhf

# Tests start the project's own programs (oxa-mkroot, oxa_core, the tools) by path: the
# kernel hands ARM programs to qemu through its binfmt registration.
if [ ! -e /proc/sys/fs/binfmt_misc/register ]; then
  mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
fi
if [ ! -e /proc/sys/fs/binfmt_misc/qemu-arm ]; then
  update-binfmts --enable qemu-arm
fi
if [ ! -e /proc/sys/fs/binfmt_misc/qemu-arm ]; then
  echo "test-armhf: qemu-arm is not registered with binfmt_misc; ARM programs cannot be started" >&2
  exit 1
fi

start=$(date +%s)
bash scripts/build.sh build/armhf -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armhf.cmake -DOXA_UBSAN=ON -DOXA_TESTS=ON
built=$(date +%s)

export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export OXA_TEST_NO_NAMESPACES=1
# Emulated programs mostly wait on their peers and on one another: two tests per core.
jobs=$(($(nproc) * 2))
status=0
(cd build/armhf && ctest -LE whole --output-on-failure --timeout 900 -j "$jobs") || status=1
end=$(date +%s)
echo "=== armhf: build $((built - start)) s, tests $((end - built)) s"
exit "$status"
