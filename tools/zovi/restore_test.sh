#!/usr/bin/env bash
# The engine's start on a host root whose task folders are written by hand with
# oxa-taskstore: which folders come back, with which state, and which corrected states
# are stored again (the tool mounts the user partition on "/user" writable, as the main
# system has it).
#   restore_test.sh OXA_TASKSTORE OXA_ZOVI
set -euo pipefail
store="$1"
zovi="$2"
dir="$(mktemp -d /tmp/oxa-zovi-restore-test-XXXXXX)"
trap 'rm -rf "$dir"' EXIT
# "/user" is the user partition's device folder, mounted by the tool.
tasks="$dir/root/dev/da0x13.crypt/zovi/task"
mkdir -p "$tasks" "$dir/root/dev/da0x14.crypt"

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# The keys every task reads back (type, subtype, state and run state come per case).
common() {
  printf '%s\n' "102 int 0" "108 uint64 $1" "120 int 0"
}
package() {
  printf '%s\n' "116 string UP0001-ABCD12345_00-0123456789ABCDEF" "124 string ABCD12345"
}

# folder: name type subtype state run result extra-lines...; each task a new priority.
priority=0
write() {
  local name="$1" type="$2" sub="$3" state="$4" run="$5" result="$6"
  shift 6
  priority=$((priority + 1))
  {
    printf '%s\n' "100 int $type" "107 int $sub" "101 int $state" "109 int $run" "104 int $result"
    common "$priority"
    package
    [ $# -eq 0 ] || printf '%s\n' "$@"
  } | "$store" write "$tasks/$name" || fail "cannot write $name"
}

# Restored, with the state they come back in.
write 00000001 1 6 1 0 0                      # waiting: as it is
write 00000002 1 6 2 4 0                      # running: waiting again
write 00000003 1 7 0 2 0                      # stopped, run state 2: waiting
write 00000004 1 7 0 5 0                      # run state 5: waiting
write 00000005 1 7 0 6 0                      # run state 6: waiting
write 00000006 1 6 0 3 0                      # installing a game: waiting
write 00000007 1 7 0 3 0                      # installing an add-on: stays stopped
write 00000008 1 8 0 2 -2137456640            # stopped with an error: stays stopped
write 00000009 1 6 3 0 0                      # finished: as it is
write 0000000a 1 5 1 0 0 "112 int 0"          # system update from the network
write 0000000b 1 5 3 0 0 "112 int 1"          # system update from a disc, finished
write 0000000c 1 5 0 7 0 "112 int 1"          # ... stopped and ready
write 0000000d 2 0 1 0 0                      # upload
write 00000011 3 6 1 0 0 "410 int 1"          # disc copy (kind 1): stopped until its disc comes
# Left on disk and not restored.
write 00000012 1 5 1 0 0 "112 int 1"          # system update from a disc, waiting
write 00000013 1 6 1 0 0 "130 int 1"          # auto-delete
write 00000014 1 6 1 0 0 "128 bool 1"         # ignored: the factory refuses it
write 00000015 1 6 1 0 0
touch "$tasks/00000015/delete"                # being deleted
write 00000016 9 6 1 0 0                      # unknown type
write 00000017 3 6 1 0 0 "410 int 3"          # progressive install of kind 3
write 0000018 1 6 1 0 0                       # seven digits
write 0000001g 1 6 1 0 0                      # not hexadecimal
write 0000001B 1 6 1 0 0                      # names task 1b, whose folder is 0000001b
mkdir "$tasks/00000019"                       # no store
printf '100 int 1\n101 int 1\n' | "$store" write "$tasks/0000001a" >/dev/null   # no subtype

# Every hand-written store reads back as written.
"$store" dump "$tasks/00000014" | grep -qx "128 bool 1" || fail "listing of 00000014"

"$zovi" list "$dir/root" >"$dir/list" 2>"$dir/log" || fail "oxa-zovi list exited $?: $(cat "$dir/log")"
sed -E 's/ run=.*//' "$dir/list" | sort >"$dir/got"
cat >"$dir/want" <<'WANT'
00000001 type=1 subtype=6 state=1
00000002 type=1 subtype=6 state=1
00000003 type=1 subtype=7 state=1
00000004 type=1 subtype=7 state=1
00000005 type=1 subtype=7 state=1
00000006 type=1 subtype=6 state=1
00000007 type=1 subtype=7 state=0
00000008 type=1 subtype=8 state=0
00000009 type=1 subtype=6 state=3
0000000a type=1 subtype=5 state=1
0000000b type=1 subtype=5 state=3
0000000c type=1 subtype=5 state=0
0000000d type=2 subtype=0 state=1
00000011 type=3 subtype=6 state=0
WANT
diff -u "$dir/want" "$dir/got" || fail "restored tasks differ"
grep -qx "\[ZOVI\] ERROR \[1017\]\[55\]14" "$dir/log" || fail "no refusal of the ignored task: $(cat "$dir/log")"
grep -qx "\[ZOVI\] ERROR \[1005\]\[134\]INTERNAL 64" "$dir/log" || fail "no refusal of the unknown type"

# Corrections are stored; stores that needed none, and folders not restored, keep their state.
for want in 00000002:1 00000003:1 00000006:1 00000001:1 00000007:0 00000008:0 00000012:1 00000013:1; do
  name="${want%%:*}"
  got="$("$store" dump "$tasks/$name" | sed -n 's/^101 int //p')"
  [ "$got" = "${want##*:}" ] || fail "$name stored state $got, want ${want##*:}"
done
for name in 00000015 0000018 0000001g 0000001B 00000019; do
  [ -d "$tasks/$name" ] || fail "$name removed"
done
# Nothing of the engine's lands in the host root's own "/user" folder, which the mount
# covers.
[ -z "$(find "$dir/root/user" -mindepth 1 2>/dev/null)" ] || fail "files under the mount point: $(find "$dir/root/user")"
echo "oxa-zovi restore: ok"
