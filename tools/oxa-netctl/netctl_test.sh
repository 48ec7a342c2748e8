#!/usr/bin/env bash
# Runs oxa-netctl in a client namespace whose registry selects wired DHCP on eth0: once
# against dnsmasq in a peer namespace (the address is obtained and shown), once without
# a server (the report shows where it stopped). Namespaces and the host root are removed
# on exit, also after a failure.
set -u
tool="$1"
settings="$2"
. "$(dirname "$0")/../netns_pair.sh"
netns_pair netctl

# The registry in the settings partition, which the tool mounts on "/user" as the process does.
mkdir -p "$root/run" "$root/dev/da0x13.crypt/settings" "$root/dev/da0x14.crypt" || exit 1
"$settings" keystore "$root/run/keystore" || exit 1
registry() {  # network-use flag
  "$settings" write - "$root/dev/da0x13.crypt/settings/system.oxa" <<TABLE
0x3004216c int 1
0x1fa56e2d int $1
0x34f754e3 int 0
0xb80421ee int 0
0x34f052e3 str:33 unused
0xd063a3f0 int 0
0xd064a9f0 int 0
0xb80927ee int 0
0x7839cc7d str:256 oxa-netctl-test
0x30092b6c str:128 none
0x34fa5ee3 str:128 none
0xd069a0f0 str:16 0.0.0.0
0x09336e2d str:16 0.0.0.0
0xfa47e024 str:16 0.0.0.0
0x69b5f4a5 int 0
0x337828c4 str:16 0.0.0.0
0x47f7221d str:16 0.0.0.0
0x3035266c int 1
0x34c651e3 str:256 proxy.test
0xd055a2f0 int 8080
TABLE
}
registry 1 || exit 1

failures=0
expect() {  # output pattern
  if ! grep -qE "$2" <<<"$1"; then
    echo "FAIL: no line matching '$2' in:"
    echo "$1"
    failures=$((failures + 1))
  fi
}

# No server: the report shows the attempt waiting for its address.
out="$(OXA_HOST_ROOT="$root" ip netns exec "$c" "$tool" --timeout 3 2>&1)"
status=$?
[ $status -eq 1 ] || { echo "FAIL: status $status without a server"; failures=$((failures + 1)); }
expect "$out" '^transition: disconnected -> connecting event 2 error 0x00000000$'
expect "$out" '^transition: connecting -> ipobtaining event 3 error 0x00000000$'
expect "$out" '^state: ipobtaining \(2\)$'
expect "$out" '^device: wired \(eth0\)$'
expect "$out" '^link: up$'
expect "$out" '^address: - \(0x80412109 \(CTL_NOT_APPLICABLE\)\)$'
expect "$out" '^ssid: - \(0x80412109 \(CTL_NOT_APPLICABLE\)\)$'
expect "$out" '^proxy-server: proxy.test$'
expect "$out" '^proxy-port: 8080$'
expect "$out" '^network-use: on$'

ip netns exec "$p" dnsmasq --no-daemon --conf-file=/dev/null --no-resolv --no-hosts --port=0 --bind-interfaces \
  --interface=peer0 --except-interface=lo --user=root --dhcp-range=10.77.0.100,10.77.0.150,255.255.255.0,2m \
  --dhcp-option=3,10.77.0.1 --dhcp-option=6,10.77.0.1 --dhcp-leasefile="$root/leases" --pid-file= 2>/dev/null &
dnsmasq_pid=$!
for _ in $(seq 100); do
  ip netns exec "$p" ss -lnu | grep -q ':67 ' && break
  sleep 0.05
done
out="$(OXA_HOST_ROOT="$root" ip netns exec "$c" "$tool" --timeout 30 2>&1)"
status=$?
[ $status -eq 0 ] || { echo "FAIL: status $status with dnsmasq"; failures=$((failures + 1)); }
expect "$out" '^transition: ipobtaining -> ipobtained event 4 error 0x00000000$'
expect "$out" '^state: ipobtained \(3\)$'
expect "$out" '^address: 10\.77\.0\.1[0-5][0-9]$'
expect "$out" '^netmask: 255\.255\.255\.0$'
expect "$out" '^gateway: 10\.77\.0\.1$'
expect "$out" '^dns1: 10\.77\.0\.1$'
expect "$out" '^ip-config: dhcp$'
expect "$out" '^mtu: 1500$'
expect "$out" '^mac: ([0-9a-f]{2}:){5}[0-9a-f]{2}$'
grep -q oxa-netctl-test "$root/leases" || { echo "FAIL: host name not in the lease"; failures=$((failures + 1)); }

# Network use switched off in the registry: the attempt ends at once with its code.
registry 0 || exit 1
out="$(OXA_HOST_ROOT="$root" ip netns exec "$c" "$tool" --timeout 10 --once 2>&1)"
expect "$out" '^transition: connecting -> disconnected event 5 error 0x8041210d \(CTL_NET_OFF\)$'
expect "$out" '^network-use: off$'
expect "$out" '^last-error: 0x8041210d \(CTL_NET_OFF\)$'

[ $failures -eq 0 ] && echo "oxa-netctl: all checks passed"
exit $((failures > 0))
