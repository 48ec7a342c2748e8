# Sourced by the tools' namespace tests: a client namespace "$c" and a peer namespace
# "$p" joined by a veth pair (eth0 in the client, peer0 at 10.77.0.1/24 in the peer, up),
# a scratch host root "$root", and a clean-up on exit that stops "$dnsmasq_pid" (when the
# test sets it) and removes both namespaces and the root, also after a failure. Exits 77
# (skipped) with a note when namespaces are not available or OXA_TEST_NO_NAMESPACES is set.
#   netns_pair TAG
netns_pair() {
  if [ -n "${OXA_TEST_NO_NAMESPACES:-}" ] || [ "$(id -u)" -ne 0 ] || ! ip netns list >/dev/null 2>&1; then
    echo "network namespaces not available: skipped"
    exit 77
  fi
  c="oxa$1$$c"
  p="oxa$1$$p"
  root="$(mktemp -d)"
  dnsmasq_pid=""
  trap netns_pair_cleanup EXIT
  ip netns add "$c" && ip netns add "$p" || exit 1
  ip -n "$c" link add eth0 type veth peer name peer0 netns "$p"
  ip -n "$c" link set lo up
  ip -n "$p" link set lo up
  ip -n "$p" addr add 10.77.0.1/24 dev peer0
  ip -n "$p" link set peer0 up
}

netns_pair_cleanup() {
  [ -n "$dnsmasq_pid" ] && kill "$dnsmasq_pid" 2>/dev/null && wait "$dnsmasq_pid" 2>/dev/null
  ip netns del "$c" 2>/dev/null
  ip netns del "$p" 2>/dev/null
  rm -rf "$root"
}
