#!/usr/bin/env bash
# Checks oxa-taskstore dump against a golden store: the listing of an intact folder,
# and the result code and exit status of damaged and missing stores; then oxa-taskstore
# write: a listing written and dumped again, and the listings it refuses.
set -euo pipefail
tool="$1"
data="$2"
dir="$(mktemp -d)"
trap 'rm -rf "$dir"' EXIT

mkdir -p "$dir/task"
cp "$data/param_golden_d0.pdb" "$dir/task/d0.pdb"
cp "$data/param_golden_d1.pdb" "$dir/task/d1.pdb"
"$tool" dump "$dir/task" > "$dir/out.txt"
diff -u "$data/param_golden_dump.txt" "$dir/out.txt"

# With the selector present the other copy is listed.
touch "$dir/task/f0.pdb"
"$tool" dump "$dir/task" > "$dir/out1.txt"
head -1 "$dir/out1.txt" | grep -qx "active d1"
grep -qx "101 int 1" "$dir/out1.txt"

# A chunk header cut short: the code and exit status 1.
head -c 76 "$data/param_golden_d1.pdb" > "$dir/task/d1.pdb"
set +e
out="$("$tool" dump "$dir/task")"
status=$?
set -e
[ "$status" -eq 1 ] || { echo "damaged store: exit $status"; exit 1; }
[ "$out" = "0x80990023 (PARAM_SHORT_IO)" ] || { echo "damaged store printed '$out'"; exit 1; }

# A missing active copy.
rm "$dir/task/d1.pdb"
set +e
out="$("$tool" dump "$dir/task")"
status=$?
set -e
[ "$status" -eq 1 ] || { echo "missing store: exit $status"; exit 1; }
# The framework's open refuses it: -1.
[ "$out" = "0xffffffff (OS_REFUSED)" ] || { echo "missing store printed '$out'"; exit 1; }
# The golden listing written into a new folder lists the same keys and values.
"$tool" write "$dir/made" < "$data/param_golden_dump.txt"
"$tool" dump "$dir/made" > "$dir/made.txt"
diff -u <(tail -n +2 "$data/param_golden_dump.txt") <(tail -n +2 "$dir/made.txt")
# Values at the ends of their types' ranges, and a text with blanks.
printf '%s\n' "101 int -2147483648" "104 int 2147483647" "500 uint 4294967295" "108 uint64 18446744073709551615" \
  "5002 int64 -9223372036854775808" "105 string a b  c" | "$tool" write "$dir/ends"
"$tool" dump "$dir/ends" | grep -qx "104 int 2147483647"
"$tool" dump "$dir/ends" | grep -qx "108 uint64 18446744073709551615"
"$tool" dump "$dir/ends" | grep -qx "105 string a b  c"

# Refused listings: the line, the code, exit 1 and no store.
n=0
while IFS='|' read -r listing line; do
  n=$((n + 1))
  set +e
  out="$(printf '%b' "$listing" | "$tool" write "$dir/bad$n")"
  status=$?
  set -e
  [ "$status" -eq 1 ] || { echo "listing '$listing': exit $status"; exit 1; }
  [ "$out" = "$(printf 'line %s\n0x80990004 (INVALID_ARGUMENT)' "$line")" ] || { echo "listing '$listing' printed '$out'"; exit 1; }
  [ -z "$(ls -A "$dir/bad$n")" ] || { echo "listing '$listing' wrote a store"; exit 1; }
done <<'BAD'
100 int x\n|1
100 int 1\n101 int 2147483648\n|2
100 uint -1\n|1
100 int +1\n|1
100 int  1\n|1
0 int 1\n|1
x int 1\n|1
100 nosuch 1\n|1
100 int\n|1
active d0\n\n100 int 1\n404 bytes abc\n|4
404 bytes zz\n|1
401 todo 010203\n|1
BAD
echo "oxa-taskstore dump: ok"
