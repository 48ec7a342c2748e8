#!/usr/bin/env bash
# oxa-wexreport on a table of monitor output lines: each report line decoded, other
# lines skipped, malformed report lines named with exit status 1.
#   wexreport_test.sh OXA_WEXREPORT
set -uo pipefail
tool="$1"
fail=0
passed=0

# input line | expected standard output | expected exit status
check() {
  local out status
  out="$(printf '%s\n' "$1" | "$tool" - 2>/dev/null)"
  status=$?
  if [ "$out" != "$2" ] || [ "$status" != "$3" ]; then
    echo "FAIL: $1"
    echo "  got ($status): $out"
    echo "  expected ($3): $2"
    fail=$((fail + 1))
  else
    passed=$((passed + 1))
  fi
}

check '[2026-12-14 12:00:15.315] 6,AwAAAAAAAAAxMC43OC4wLjEyMQAAAAAA' \
      '[2026-12-14 12:00:15.315] network event=3 (obtained) error=0x00000000 address=10.78.0.121' 0
check '[2026-12-14 12:00:11.794] 6,AgAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA' \
      '[2026-12-14 12:00:11.794] network event=2 (obtaining) error=0x00000000 address=' 0
check '[2026-12-14 12:01:00.000] 6,AQAAAA4hQYAAAAAAAAAAAAAAAAAAAAAA' \
      '[2026-12-14 12:01:00.000] network event=1 (lost) error=0x8041210e (DISCONNECTED_OXA) address=' 0
check '[t] 6,AwAAAAAAAAAxAQAAAAAAAAAAAAAAAAAA' '[t] network event=3 (obtained) error=0x00000000 address=1?' 0
check '[2026-12-14 12:00:00.000] 7,AwAAAIAAAAAAAAAAAQAAAE1vbiwgMTQgRGVjIDIwMjYgMTI6MDA6MDAgKzAwMDAAQ1VTQTAwMDAxAAAAADAxLjAyAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=' \
      "[2026-12-14 12:00:00.000] update type=3 size=128 error=0x00000000 result=1 datetime='Mon, 14 Dec 2026 12:00:00 +0000' title_id='CUSA00001' app_ver='01.02'" 0
# A network report of the wrong size and other reports: by number and size.
check '[t] 6,AAEC' '[t] report 6 of 3 bytes' 0
check '[t] 4,AAECAw==' '[t] report 4 of 4 bytes' 0
# Not report lines: skipped.
check '[TejOxaCore] Completed initialization' '' 0
check '[LibnetCallback] oxa callback eventType=3, errorCode=0x0, ipAdderess=10.78.0.121' '' 0
check '[INFO][libwex_base.cpp L.10]: started' '' 0
check '' '' 0
# Malformed reports: named, status 1.
check '[t] 6,A===' '' 1
check '[t] 6,AAE' '' 1
check '[t] 6,AA*C' '' 1
check "[t] 6,$(head -c 258 /dev/zero | base64 -w0)" '' 1
check '[t] 6,' '' 1

# The tool on a file, and a missing file.
f="$(mktemp)"
printf '%s\n' 'noise' '[t] 6,AwAAAAAAAAAxMC43OC4wLjEyMQAAAAAA' >"$f"
if [ "$("$tool" "$f")" = '[t] network event=3 (obtained) error=0x00000000 address=10.78.0.121' ]; then
  passed=$((passed + 1))
else
  echo "FAIL: file input"; fail=$((fail + 1))
fi
rm -f "$f"
if "$tool" /nonexistent/monitor.log 2>/dev/null; then echo "FAIL: missing file"; fail=$((fail + 1)); else passed=$((passed + 1)); fi

# A folder is no report file: status 1 and a line saying so, which names a host root's
# monitor log.
d="$(mktemp -d)"
mkdir -p "$d/root/run"
: >"$d/root/run/monitor.log"
for folder in "$d" "$d/root"; do
  out="$("$tool" "$folder" 2>"$d.err")"
  status=$?
  if [ "$status" -ne 1 ] || [ -n "$out" ] || ! grep -q "^oxa-wexreport: $folder is a folder" "$d.err"; then
    echo "FAIL: folder $folder: status $status, output '$out', $(cat "$d.err")"; fail=$((fail + 1))
  else
    passed=$((passed + 1))
  fi
done
grep -qF "its report lines: $d/root/run/monitor.log" "$d.err" || { echo "FAIL: the host root's log not named"; fail=$((fail + 1)); }
rm -rf "$d" "$d.err"

echo "$passed passed, $fail failed"
[ "$fail" = 0 ]
