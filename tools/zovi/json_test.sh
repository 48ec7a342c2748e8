#!/usr/bin/env bash
# The JSON command interface through oxa-zovi json: the scripted session of the engine
# tests, replayed on a fresh host root, must print exactly its golden lines; lines that
# name no command answer "0x80990004 (INVALID_ARGUMENT) {}" and the tool goes on. A line
# the interface refuses (no id, no request, no JSON, no "data", an unknown command) is
# named on standard error and makes the exit status 1; a command that fails does not.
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
# The session holds requests the interface refuses: the status says so, and each is named.
status=0
"$zovi" json "$root" <"$dir/in" >"$dir/out" 2>"$dir/log" || status=$?
[ "$status" -eq 1 ] || fail "oxa-zovi json exited $status on a session with refused lines: $(tail -5 "$dir/log")"
# Every request the engine answers with "no data", "not JSON" or "unknown command" is among
# them (the others are the empty requests and those of commands that report in codes of
# their own).
refused="$(sed -n 's/^< //p' "$session" | grep -nE '^0x(80990005|80848101|80990009) ' | cut -d: -f1)"
[ -n "$refused" ] || fail "no refused request in $session"
for n in $refused; do
  grep -qE "^oxa-zovi: line $n: " "$dir/log" || fail "request $n of the session not named as refused"
done
if grep -E '^oxa-zovi: line [0-9]+: ' "$dir/log" |
  grep -vE ': (no request after the command id|the request is not JSON|the request has no "data"|no such command)$'; then
  fail "a refusal with another reason"
fi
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
# Each kind of refused line, among good ones: answered, named with its reason, status 1.
status=0
printf '%s\n' "40000112" "40000112 {\"data\":" "40000112 {\"nodata\":{}}" "40000112 {\"data\":null}" \
  "7fffff00 {\"data\":{}}" "40000112 {\"data\":{}}" | "$zovi" json "$root" >"$dir/got" 2>"$dir/log" || status=$?
[ "$status" -eq 1 ] || fail "oxa-zovi json exited $status after refused requests"
cat >"$dir/want" <<'WANT'
oxa-zovi: line 1: no request after the command id
oxa-zovi: line 2: the request is not JSON
oxa-zovi: line 3: the request has no "data"
oxa-zovi: line 4: the request has no "data"
oxa-zovi: line 5: no such command
WANT
grep '^oxa-zovi: line' "$dir/log" | diff -u "$dir/want" - || fail "refused requests not named"
[ "$(wc -l <"$dir/got")" -eq 6 ] || fail "not every line answered: $(cat "$dir/got")"
[ "$(tail -1 "$dir/got" | cut -d' ' -f1)" = 0x00000000 ] || fail "the good line after them: $(tail -1 "$dir/got")"
# Commands that run and fail are replies: status 0.
printf '%s\n' '40000103 {"data":{}}' '40000112 {"data":{}}' | "$zovi" json "$root" >"$dir/got" 2>"$dir/log" ||
  fail "oxa-zovi json exited $? after failed commands: $(grep '^oxa-zovi' "$dir/log")"
[ "$(head -1 "$dir/got" | cut -d' ' -f1)" = 0x80990004 ] || fail "the failed command's reply: $(head -1 "$dir/got")"
echo "oxa-zovi json: ok"
