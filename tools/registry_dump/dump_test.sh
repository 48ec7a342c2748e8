#!/usr/bin/env bash
# oxa-registry dump on databases written by oxa-settings, in both forms, and its
# failure output.
#   dump_test.sh OXA_SETTINGS OXA_REGISTRY
set -euo pipefail
settings="$1"
registry="$2"
dir="$(mktemp -d /tmp/oxa-dump-test-XXXXXX)"
trap 'rm -rf "$dir"' EXIT
unset OXA_HOST_ROOT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

mkdir -p "$dir/root/run" "$dir/root/files" "$dir/nokeys"
"$settings" keystore "$dir/root/run/keystore"
# The dump's own form; an empty string keeps the space before its (empty) text.
cat >"$dir/table" <<'TABLE'
0xec5ae324 int 84213760
0x00000001 int -7
0x00000002 int 2147483647
0x51e6241d str OXA console name
0x239d256c str 
0x1aa7692d bin 0123456789abcdef
0x00000003 bin 00
TABLE

for form in scrambled plain; do
  opt=()
  [ "$form" = plain ] && opt=(--plain)
  db="$dir/root/files/$form.oxa"
  "$settings" write "${opt[@]}" "$dir/table" "$db"
  "$registry" dump "$db" >"$dir/named" 2>"$dir/err" || fail "$form dump exited $?: $(cat "$dir/err")"
  grep -v '^#' "$dir/named" >"$dir/out"
  diff -u "$dir/table" "$dir/out" || fail "$form dump differs"
  # A key the system reads has its name on the line above it; other keys have none.
  [ "$(grep -B1 -x '0x51e6241d str OXA console name' "$dir/named" | head -1)" = \
    "# discovery.host_name: announced to the companion app" ] || fail "$form: no name above the host name"
  [ "$(grep -B1 -x '0x00000002 int 2147483647' "$dir/named" | head -1)" = "0x00000001 int -7" ] ||
    fail "$form: a name above an unknown key"
  # The dump as it is (names included) is a table oxa-settings takes back.
  "$settings" write "${opt[@]}" "$dir/named" "$dir/root/files/again.oxa" || fail "$form: the dump is not a table"
  "$registry" dump "$dir/root/files/again.oxa" 2>/dev/null | cmp -s - "$dir/named" || fail "$form: the dump's table differs"
  grep -q 'OXA database Check Scramble' "$dir/err" || fail "$form: module log not on standard error"
done
# With OXA_HOST_ROOT set, its key store is used.
cp "$dir/root/files/scrambled.oxa" "$dir/nokeys/"
OXA_HOST_ROOT="$dir/root" "$registry" dump "$dir/nokeys/scrambled.oxa" 2>/dev/null | grep -v '^#' >"$dir/out" ||
  fail "dump with OXA_HOST_ROOT"
diff -u "$dir/table" "$dir/out" || fail "dump with OXA_HOST_ROOT differs"

# Failures print the result code (with its name where the registry's list has it) alone
# and exit non-zero.
expect_failure() {
  local want="$1" file="$2" out rc=0
  out="$("$registry" dump "$file" 2>/dev/null)" || rc=$?
  [ "$rc" -ne 0 ] || fail "dump of $file succeeded"
  [ "$out" = "$want" ] || fail "dump of $file printed '$out', expected '$want'"
}
expect_failure 0x800d8402 "$dir/root/files/missing.oxa"
expect_failure 0x800d8410 "$dir/nokeys/scrambled.oxa"
# Below no host root: the failed load says why, with no made-up key store path.
"$registry" dump "$dir/nokeys/scrambled.oxa" >/dev/null 2>"$dir/err" && fail "dump without a key store succeeded"
grep -q "nokeys/scrambled.oxa lies below no host root .* OXA_HOST_ROOT is not set" "$dir/err" ||
  fail "no clear message without a host root: $(cat "$dir/err")"
if grep -q nonexistent "$dir/err"; then fail "a made-up path in the message: $(cat "$dir/err")"; fi
# A plain database needs no key store.
cp "$dir/root/files/plain.oxa" "$dir/nokeys/"
"$registry" dump "$dir/nokeys/plain.oxa" 2>/dev/null | grep -v '^#' | diff -u "$dir/table" - ||
  fail "plain dump below no host root"
head -c 20 "$dir/root/files/plain.oxa" >"$dir/root/files/short.oxa"
expect_failure 0x800d8482 "$dir/root/files/short.oxa"
printf '0x00000005 bin %04096d\n' 0 >"$dir/big"
"$settings" write --plain "$dir/big" "$dir/root/files/big.oxa"
expect_failure '0x800d0108 (SIZE)' "$dir/root/files/big.oxa"

echo "1 passed, 0 failed"
