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

# Failures print nothing on standard output (a "dump > table" leaves no one-line table):
# a line on standard error names the result code with its name, and the status is 1.
expect_failure() {
  local want="$1" file="$2" rc=0
  "$registry" dump "$file" >"$dir/fout" 2>"$dir/ferr" || rc=$?
  [ "$rc" -eq 1 ] || fail "dump of $file exited $rc"
  [ ! -s "$dir/fout" ] || fail "dump of $file printed on standard output: $(cat "$dir/fout")"
  grep -qxF "$want" "$dir/ferr" || fail "dump of $file: no line '$want' on standard error: $(cat "$dir/ferr")"
}
expect_failure "oxa-registry: load of $dir/root/files/missing.oxa failed: 0x800d8402 (OPEN)" "$dir/root/files/missing.oxa"
expect_failure "oxa-registry: load of $dir/nokeys/scrambled.oxa failed: 0x800d8410 (KEYS)" "$dir/nokeys/scrambled.oxa"
# Below no host root: the failed load names every key store it looked for, and the
# module's own line one of them.
"$registry" dump "$dir/nokeys/scrambled.oxa" >/dev/null 2>"$dir/err" && fail "dump without a key store succeeded"
grep -qF "OXA_HOST_ROOT is not set and none of these exists: $dir/nokeys/run/keystore, $dir/run/keystore," "$dir/err" ||
  fail "no clear message without a host root: $(cat "$dir/err")"
grep -qF "$dir/nokeys/run/keystore registry.scramble" "$dir/err" || fail "the module's line names another key store: $(cat "$dir/err")"
# A database at its place in a root's settings partition: the root's run/keystore is the
# one the module names, not one beside the file.
mkdir -p "$dir/bare/dev/da0x13.crypt/settings"
cp "$dir/root/files/scrambled.oxa" "$dir/bare/dev/da0x13.crypt/settings/system.oxa"
"$registry" dump "$dir/bare/dev/da0x13.crypt/settings/system.oxa" >/dev/null 2>"$dir/err" && fail "dump of the bare root succeeded"
grep -qF "$dir/bare/run/keystore registry.scramble" "$dir/err" || fail "the bare root's key store not named: $(cat "$dir/err")"
if grep -q 'settings/run/keystore registry' "$dir/err"; then fail "a key store beside the settings named: $(cat "$dir/err")"; fi
# With OXA_HOST_ROOT set to a root without a key store, its key store is the one named.
OXA_HOST_ROOT="$dir/nokeys" "$registry" dump "$dir/nokeys/scrambled.oxa" >/dev/null 2>"$dir/err" &&
  fail "dump with a root without a key store succeeded"
grep -qF "$dir/nokeys/run/keystore registry.scramble" "$dir/err" || fail "OXA_HOST_ROOT's key store not named: $(cat "$dir/err")"
# A plain database needs no key store.
cp "$dir/root/files/plain.oxa" "$dir/nokeys/"
"$registry" dump "$dir/nokeys/plain.oxa" 2>/dev/null | grep -v '^#' | diff -u "$dir/table" - ||
  fail "plain dump below no host root"
head -c 20 "$dir/root/files/plain.oxa" >"$dir/root/files/short.oxa"
expect_failure "oxa-registry: load of $dir/root/files/short.oxa failed: 0x800d8482 (SHORT_READ)" "$dir/root/files/short.oxa"
printf '0x00000005 bin %04096d\n' 0 >"$dir/big"
"$settings" write --plain "$dir/big" "$dir/root/files/big.oxa"
"$registry" dump "$dir/root/files/big.oxa" >"$dir/fout" 2>"$dir/ferr" && fail "dump of a too big value succeeded"
grep -qxF "oxa-registry: binary read of key 0x00000005 failed: 0x800d0108 (SIZE)" "$dir/ferr" ||
  fail "the failed read not named: $(cat "$dir/ferr")"
if grep -q '^0x800d' "$dir/fout"; then fail "a result code on standard output: $(cat "$dir/fout")"; fi

echo "1 passed, 0 failed"
