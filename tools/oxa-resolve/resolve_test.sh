#!/usr/bin/env bash
# Runs oxa-resolve in a client namespace against dnsmasq in a peer namespace. Both
# namespaces and the host root are removed on exit, also after a failure.
set -u
tool="$1"
. "$(dirname "$0")/../netns_pair.sh"
netns_pair resolve
ip -n "$c" addr add 10.77.0.2/24 dev eth0
ip -n "$c" link set eth0 up
ip netns exec "$p" dnsmasq --no-daemon --conf-file=/dev/null --no-resolv --no-hosts --bind-interfaces \
  --listen-address=10.77.0.1 --port=53 --pid-file= --local=/test/ \
  --host-record=alpha.test,10.77.0.50 2>/dev/null &
dnsmasq_pid=$!
for _ in $(seq 100); do
  ip netns exec "$p" ss -lnu | grep -q 10.77.0.1:53 && break
  sleep 0.05
done
mkdir -p "$root/etc"
printf '# test servers\nnameserver 10.77.0.1\n' > "$root/etc/resolv.conf"

failures=0
check() {  # expected-output expected-status args...
  local want="$1" want_status="$2"
  shift 2
  local got status
  got="$(OXA_HOST_ROOT="$root" ip netns exec "$c" "$tool" "$@" 2>/dev/null)"
  status=$?
  if [ "$got" != "$want" ] || { [ "$want_status" = 0 ] && [ $status -ne 0 ]; } ||
     { [ "$want_status" != 0 ] && [ $status -eq 0 ]; }; then
    echo "FAIL: oxa-resolve $*: got '$got' (status $status), want '$want'"
    failures=$((failures + 1))
  else
    echo "ok: oxa-resolve $* -> $got"
  fi
}
check 10.77.0.50 0 alpha.test
check alpha.test 0 -x 10.77.0.50
check '0x804101e6 (DNS_NXDOMAIN)' 1 nothere.test
check 127.0.0.1 0 localhost
check localhost 0 -x 127.0.0.1
check '0x80410116 (INVAL)' 1 -x 10.77.0.999
exit $failures
