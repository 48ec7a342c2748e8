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
# As root (network namespaces). The script prints oxa_core's pid; SIGUSR2, SIGTERM, SIGINT
# or SIGHUP to oxa_core (or SIGTERM, SIGINT, SIGHUP or Ctrl-C to this script, which passes
# them on) runs its shutdown sequence; the network goes with it, and the script exits with
# the process's exit status. The process's whole output, both streams as they come, is
# kept in HOST_ROOT/run/oxa_core.log (the run before in oxa_core.log.1), its standard error
# (the monitor's report lines) also in HOST_ROOT/run/monitor.log:
# build/release/tools/oxa-wexreport HOST_ROOT/run/monitor.log shows the network events.
# The packages are asked for only when one is missing (scripts/install-deps.sh).
# OXA_RUN_TREE=DIR runs the programs of that build tree as it is, without building
# build/release (the script's own test runs it on the test tree).
set -euo pipefail
usage="usage: scripts/run.sh [HOST_ROOT]"
case "${1:-}" in
  -h|--help) echo "$usage"; exit 0 ;;
  -*) echo "$usage" >&2; exit 2 ;;
esac
[ "$#" -le 1 ] || { echo "$usage" >&2; exit 2; }
root="$(realpath -m -- "${1:-$(dirname "$0")/../run-root}")"
tree="${OXA_RUN_TREE:+$(realpath -- "$OXA_RUN_TREE")}"
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
if [ -z "$tree" ]; then
  bash scripts/build.sh build/release -DOXA_TESTS=OFF
  tree=build/release
fi
peers=shell/oxa_core/tests/platform_peers.py
if [ ! -d "$root" ]; then
  "$tree/tools/oxa-mkroot" "$root"
  /usr/bin/python3 "$peers" prepare "$root" --tools "$tree/tools"
fi
export OXA_HOST_ROOT="$root"

router="oxa-router-$$"
console="oxa-console-$$"
log="$root/run/oxa_core.log"
pipes="$(mktemp -d /tmp/oxa-run-XXXXXX)"
dnsmasq_pid=""
peers_pid=""
core_pid=""
copy_pids=""
cleanup() {
  [ -n "$core_pid" ] && kill -TERM "$core_pid" 2>/dev/null && wait "$core_pid" 2>/dev/null
  # Copies still waiting for a process that never started.
  [ -n "$copy_pids" ] && kill -KILL $copy_pids 2>/dev/null
  [ -n "$peers_pid" ] && kill "$peers_pid" 2>/dev/null && wait "$peers_pid" 2>/dev/null
  [ -n "$dnsmasq_pid" ] && kill "$dnsmasq_pid" 2>/dev/null && wait "$dnsmasq_pid" 2>/dev/null
  ip netns del "$console" 2>/dev/null || true
  ip netns del "$router" 2>/dev/null || true
  rm -rf "$pipes"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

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

# The process's two streams go through a copy each to this terminal and to the log (the
# standard error also to run/monitor.log, which oxa-wexreport decodes). The copies ignore
# the terminal's Ctrl-C and hang-up, and go on writing the files when the terminal is gone
# (tee -p), so the process's last lines reach the log however the run ends; each ends when
# the process closes its stream.
[ -f "$log" ] && mv -f "$log" "$log.1"
: >"$log"
mkfifo "$pipes/out" "$pipes/err"
(trap '' INT TERM HUP; exec tee -p -a "$log" <"$pipes/out") &
copy_pids="$!"
(trap '' INT TERM HUP; exec tee -p -a "$root/run/monitor.log" "$log" <"$pipes/err" >&2) &
copy_pids="$copy_pids $!"
# The service process in the console's namespace ("ip netns exec" becomes oxa_core, so
# its pid is oxa_core's), on this terminal's standard input.
ip netns exec "$console" "$tree/shell/oxa_core/oxa_core" <&0 >"$pipes/out" 2>"$pipes/err" &
core_pid=$!
copies="$copy_pids"
copy_pids=""
echo "oxa_core pid $core_pid: stop it with kill -TERM $core_pid (or Ctrl-C here); its output is kept in $log"
# A signal to this script goes on to the process, which shuts down and ends by itself.
trap 'kill -INT "$core_pid" 2>/dev/null' INT
trap 'kill -TERM "$core_pid" 2>/dev/null' TERM
trap 'kill -HUP "$core_pid" 2>/dev/null' HUP
trap 'kill -USR2 "$core_pid" 2>/dev/null' USR2
set +e
while :; do
  wait "$core_pid"
  status=$?
  # A wait that a trapped signal cut short returns above 128 while the process still runs.
  kill -0 "$core_pid" 2>/dev/null || break
done
core_pid=""
# The copies end once they have written the process's last lines.
for pid in $copies; do
  while kill -0 "$pid" 2>/dev/null; do wait "$pid"; done
done
echo "oxa_core exited with status $status; its output is in $log"
exit "$status"
