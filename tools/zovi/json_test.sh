#!/usr/bin/env bash
# The JSON command interface through oxa-zovi json: the scripted session of the engine
# tests, replayed on a fresh host root, must print exactly its golden lines; lines that
# name no command answer "0x80990004 (INVALID_ARGUMENT) {}" and the tool goes on.
#   json_test.sh OXA_ZOVI SESSION
set -euo pipefail
zovi="$1"
session="$2"
dir="$(mktemp -d /tmp/oxa-zovi-json-test-XXXXXX)"
trap 'rm -rf "$dir"' EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# What the session's registrations read: the upload's file and metadata, the update folder.
# "/user" is the user partition's device folder, which the tool mounts there.
root="$dir/root"
user="$root/dev/da0x13.crypt"
mkdir -p "$user/zovi/task" "$user/savedata/u1" "$root/dev/da0x14.crypt" "$root/update"
printf 'save data' >"$user/savedata/u1/data.bin"
printf '{}' >"$user/savedata/u1/meta.json"

sed -n 's/^> //p' "$session" >"$dir/in"
sed -n 's/^< //p' "$session" >"$dir/want"
[ -s "$dir/in" ] || fail "no requests in $session"
"$zovi" json "$root" <"$dir/in" >"$dir/out" 2>"$dir/log" || fail "oxa-zovi json exited $?: $(tail -5 "$dir/log")"
# Times are "*" in the session.
sed -E 's/"notification_utc_tick":[0-9]+/"notification_utc_tick":"*"/' "$dir/out" >"$dir/got"
diff -u "$dir/want" "$dir/got" || fail "replies differ from the session's"
# The registered tasks are on the user partition, where the service process finds them.
[ -n "$(ls "$user/zovi/task")" ] || fail "no task folder on the user partition"
[ -z "$(find "$root/user" -mindepth 1 2>/dev/null)" ] || fail "files under the mount point: $(find "$root/user")"

# Lines without a command id, then a good one with the 0x form of the id: every line is
# answered, each refused one is named, and the exit status is 1.
status=0
printf '%s\n' "zz {}" "" "123456789 {\"data\":{}}" "0x {}" "0x40000112 {\"data\":{}}" \
  | "$zovi" json "$root" >"$dir/got" 2>"$dir/log" || status=$?
[ "$status" -eq 1 ] || fail "oxa-zovi json exited $status after refused lines"
[ "$(grep -c 'no hexadecimal command id' "$dir/log")" -eq 4 ] || fail "refused lines not named: $(cat "$dir/log")"
cat >"$dir/want" <<'WANT'
0x80990004 (INVALID_ARGUMENT) {}
0x80990004 (INVALID_ARGUMENT) {}
0x80990004 (INVALID_ARGUMENT) {}
0x80990004 (INVALID_ARGUMENT) {}
0x00000000 {"code":0,"data":{"is_full":0},"reason":"reason","stat":"stat"}
WANT
diff -u "$dir/want" "$dir/got" || fail "bad lines"
echo "oxa-zovi json: ok"
