#!/usr/bin/env bash
# Every tool with "--help" and "-h": its usage on standard output and status 0; with an
# option it does not know, in each of its places: its usage on standard error and status 2.
# Each run happens in an empty folder (the tool's HOST_ROOT-like arguments among them) that
# must stay empty: a tool that took "--help" for a folder would leave one there.
#   command_line_test.sh TOOL...
set -u
dir="$(mktemp -d /tmp/oxa-tools-cli-test-XXXXXX)"
trap 'rm -rf "$dir"' EXIT
unset OXA_HOST_ROOT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# One run: expected status, then the command line; the usage must be on the stream the
# status names (standard output for 0, standard error for 2) and nothing left in $dir.
expect() {
  local want="$1" tool="$2" rc
  shift 2
  (cd "$dir" && "$tool" "$@" >"$dir.out" 2>"$dir.err" </dev/null)
  rc=$?
  local name
  name="$(basename "$tool")"
  [ "$rc" -eq "$want" ] || fail "$name $* exited $rc, not $want: $(head -c 300 "$dir.err")"
  local stream="$dir.out"
  [ "$want" -eq 2 ] && stream="$dir.err"
  grep -q "^usage: $name\b" "$stream" || fail "$name $*: no usage on $( [ "$want" -eq 2 ] && echo 'standard error' || echo 'standard output')"
  if [ "$want" -eq 0 ] && [ -s "$dir.err" ]; then fail "$name $*: standard error not empty: $(head -c 300 "$dir.err")"; fi
  if [ -n "$(ls -A "$dir")" ]; then
    fail "$name $* left $(ls -A "$dir" | tr '\n' ' ')"
    rm -rf "${dir:?}"/* "${dir:?}"/.[!.]* 2>/dev/null
  fi
}

# The commands each tool takes before its arguments, so a bad option lands in each place.
commands_of() {
  case "$1" in
    oxa-account) echo "write show token" ;;
    oxa-calist) echo "issue" ;;
    oxa-pkg) echo "make info bitmap" ;;
    oxa-registry) echo "dump" ;;
    oxa-settings) echo "write keystore" ;;
    oxa-taskstore) echo "dump write" ;;
    oxa-xml) echo "canon events dom" ;;
    oxa-zovi) echo "list info json" ;;
  esac
}

count=0
for tool in "$@"; do
  name="$(basename "$tool")"
  count=$((count + 1))
  expect 0 "$tool" --help
  expect 0 "$tool" -h
  expect 2 "$tool" --no-such-option
  expect 2 "$tool" -Q
  for command in $(commands_of "$name"); do
    expect 0 "$tool" "$command" --help
    expect 0 "$tool" "$command" -h
    expect 2 "$tool" "$command" --no-such-option
    expect 2 "$tool" "$command" --no-such-option x y z
  done
done
# The tools that make a host root refuse a word that is no absolute path (a "help" that
# would become a folder of that name), with status 2 and nothing made.
refuse_word() {
  local tool="$1" rc
  shift
  (cd "$dir" && "$tool" "$@" >"$dir.out" 2>"$dir.err" </dev/null)
  rc=$?
  [ "$rc" -eq 2 ] || fail "$(basename "$tool") $* exited $rc, not 2"
  grep -q "must be an absolute path" "$dir.err" || fail "$(basename "$tool") $*: no reason: $(head -c 300 "$dir.err")"
  if [ -n "$(ls -A "$dir")" ]; then
    fail "$(basename "$tool") $* left $(ls -A "$dir" | tr '\n' ' ')"
    rm -rf "${dir:?}"/* "${dir:?}"/.[!.]* 2>/dev/null
  fi
}
for tool in "$@"; do
  case "$(basename "$tool")" in
    oxa-mkroot) refuse_word "$tool" help ;;
    oxa-calist) refuse_word "$tool" help; refuse_word "$tool" issue help 0 name out ;;
  esac
done

[ "$count" -gt 0 ] || fail "no tool given"
rm -f "$dir.out" "$dir.err"
echo "$count tools, $failures failures"
[ "$failures" -eq 0 ]
