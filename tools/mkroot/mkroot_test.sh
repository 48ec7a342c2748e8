#!/usr/bin/env bash
# oxa-mkroot builds the layout of a default host root, and its registry dumps.
#   mkroot_test.sh OXA_MKROOT OXA_REGISTRY
set -euo pipefail
mkroot="$1"
registry="$2"
dir="$(mktemp -d /tmp/oxa-mkroot-test-XXXXXX)"
trap 'rm -rf "$dir"' EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

"$mkroot" "$dir/root" >/dev/null
for d in dev/da0x13.crypt/home/10000001 dev/da0x14.crypt user oxa_user system_tmp \
         system_data/priv/home/10000002 run/mainsoc dev/da0x13.crypt/zovi/task dev/da0x13.crypt/zovi/trash; do
  [ -d "$dir/root/$d" ] || fail "missing folder $d"
done
[ -z "$(ls -A "$dir/root/user")" ] || fail "mount point user is not empty"
[ "$(cat "$dir/root/etc/resolv.conf")" = "nameserver 127.0.0.1" ] || fail "resolv.conf"
[ "$(stat -c %a "$dir/root/run/keystore")" = 600 ] || fail "key store mode"
[ "$(stat -c %s "$dir/root/oxa_dak/common/cert/CA_LIST.cer")" = 74106 ] || fail "CA list size"
[ "$(grep -c . "$dir/root/oxa_dak/common/cert/CA_LIST.sha1")" = 50 ] || fail "CA list digests"
[ -f "$dir/root/oxa_dak/common/cert/keys/root-49.key" ] || fail "CA list root keys"

OXA_HOST_ROOT="$dir/root" "$registry" dump "$dir/root/dev/da0x13.crypt/settings/system.oxa" >"$dir/out" 2>/dev/null ||
  fail "dump exited $?"
grep -qx '0xec5ae324 int 84213760' "$dir/out" || fail "system software version"
grep -qx '0x2a447ca1 int 268435457' "$dir/out" || fail "first user id"
grep -qx '0x239d256c str user1' "$dir/out" || fail "first user name"
grep -qx '0x51e6241d str OXA-CONSOLE' "$dir/out" || fail "host name"
grep -qx '0xb80421ee int 0' "$dir/out" || fail "wired device"
grep -qx '0xb80927ee int 0' "$dir/out" || fail "wired DHCP"
grep -qx '0x7839cc7d str OXA-CONSOLE' "$dir/out" || fail "DHCP host name"
grep -qx '0x3004216c int 1' "$dir/out" || fail "network use"
grep -qx '0x33412cc4 int 0' "$dir/out" || fail "access point off"
# The values the network-platform core, the transfer engine and the update service read at start.
grep -qx '0x3d9d276c str qz' "$dir/out" || fail "network environment"
grep -qx '0xd45d21ea int 0' "$dir/out" || fail "disc-copy mode"
grep -qx '0x2f447ea1 int 387' "$dir/out" || fail "region code"

# Running it again replaces its files and keeps working.
"$mkroot" "$dir/root" >/dev/null
"$registry" dump "$dir/root/dev/da0x13.crypt/settings/system.oxa" >/dev/null 2>&1 || fail "dump after second run"
echo "1 passed, 0 failed"
