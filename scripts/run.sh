#!/usr/bin/env bash
# Installs, builds, prepares a default host root and runs the service process on it,
# inside a small virtual network that this script builds and removes again on exit:
#
#   router namespace  oxa-router-<pid>   veth "peer0" 10.78.0.1/24 and 10.78.0.2/24, dnsmasq
#                                        serving DHCP (10.78.0.100-150, router and DNS
#                                        10.78.0.1) and DNS, the fake authorization server
#                                        (10.78.0.1:443) and the fake push server (10.78.0.2:443)
#   console namespace oxa-console-<pid>  veth "eth0", where oxa_core runs
#
# A host root made here also gets what the account manager and the push client need to
# reach the fake servers, and a local user (0x10000001, online id "wake_user") written
# by oxa-account. From another terminal, one command sends that user a remote-wake
# notification through the push server:
#   python3 shell/oxa_core/tests/platform_peers.py notify HOST_ROOT
#
# The default host root selects a wired DHCP connection on "eth0", so the process's
# "[LibnetCallback] ... eventType=3 ... ipAdderess=10.78.0.1xx" line shows the network up.
#   scripts/run.sh [HOST_ROOT]      (default: run-root in the checkout; a relative
#                                   HOST_ROOT is taken from the caller's folder, as
#                                   platform_peers.py takes it)
# As root (network namespaces). The script prints oxa_core's pid; SIGUSR2, SIGTERM or
# SIGINT to oxa_core (or SIGTERM, SIGINT or Ctrl-C to this script, which passes them on)
# runs its shutdown sequence; the network goes with it.
# build/release/tools/oxa-wexreport HOST_ROOT/run/monitor.log shows the network events.
set -euo pipefail
root="$(realpath -m "${1:-$(dirname "$0")/../run-root}")"
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh build/release -DOXA_TESTS=OFF
peers=shell/oxa_core/tests/platform_peers.py
if [ ! -d "$root" ]; then
  build/release/tools/oxa-mkroot "$root"
  /usr/bin/python3 "$peers" prepare "$root" --tools build/release/tools
fi
export OXA_HOST_ROOT="$root"

router="oxa-router-$$"
console="oxa-console-$$"
dnsmasq_pid=""
peers_pid=""
core_pid=""
cleanup() {
  [ -n "$core_pid" ] && kill -TERM "$core_pid" 2>/dev/null && wait "$core_pid" 2>/dev/null
  [ -n "$peers_pid" ] && kill "$peers_pid" 2>/dev/null && wait "$peers_pid" 2>/dev/null
  [ -n "$dnsmasq_pid" ] && kill "$dnsmasq_pid" 2>/dev/null && wait "$dnsmasq_pid" 2>/dev/null
  ip netns del "$console" 2>/dev/null || true
  ip netns del "$router" 2>/dev/null || true
}
trap cleanup EXIT
trap 'exit 130' INT TERM

ip netns add "$router"
ip netns add "$console"
ip -n "$router" link set lo up
ip -n "$console" link set lo up
ip -n "$console" link add eth0 type veth peer name peer0 netns "$router"
ip -n "$router" addr add 10.78.0.1/24 dev peer0
ip -n "$router" addr add 10.78.0.2/24 dev peer0
# The companion device the host root's registration slot 1 names (platform_peers.py's ROUTER_MAC).
ip -n "$router" link set peer0 address 02:78:00:00:00:01
ip -n "$router" link set peer0 up
ip netns exec "$router" dnsmasq --no-daemon --conf-file=/dev/null --no-resolv --no-hosts \
  --bind-interfaces --interface=peer0 --except-interface=lo --user=root --pid-file= \
  --dhcp-range=10.78.0.100,10.78.0.150,255.255.255.0,12h --dhcp-option=3,10.78.0.1 \
  --dhcp-option=6,10.78.0.1 --dhcp-leasefile="$root/run/dnsmasq.leases" --dhcp-authoritative \
  --address=/router.oxa/10.78.0.1 2>/dev/null &
dnsmasq_pid=$!
echo "virtual network: $router (10.78.0.1, DHCP and DNS) <-> $console (eth0)"
# The fake platform servers; a host root made elsewhere has no certificates for them.
if [ -d "$root/run/certs" ]; then
  /usr/bin/python3 "$peers" start "$root" "$router" &
  peers_pid=$!
fi

# The service process in the console's namespace ("ip netns exec" becomes oxa_core, so
# its pid is oxa_core's), on this terminal's standard input and output. Its standard error
# (the monitor's report lines) is kept in run/monitor.log too: oxa-wexreport decodes it;
# the copy ignores the terminal's Ctrl-C so the process's last lines still reach it.
ip netns exec "$console" build/release/shell/oxa_core/oxa_core <&0 \
  2> >(trap '' INT TERM; exec tee -a "$root/run/monitor.log" >&2) &
core_pid=$!
echo "oxa_core pid $core_pid: stop it with kill -TERM $core_pid (or Ctrl-C here)"
# A signal to this script goes on to the process, which shuts down and ends by itself.
trap 'kill -INT "$core_pid" 2>/dev/null' INT
trap 'kill -TERM "$core_pid" 2>/dev/null' TERM
trap 'kill -USR2 "$core_pid" 2>/dev/null' USR2
set +e
while :; do
  wait "$core_pid"
  status=$?
  # A wait that a trapped signal cut short returns above 128 while the process still runs.
  kill -0 "$core_pid" 2>/dev/null || break
done
core_pid=""
exit "$status"
