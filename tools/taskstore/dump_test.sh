#!/usr/bin/env bash
# Checks oxa-taskstore dump against a golden store: the listing of an intact folder,
# and the result code and exit status of damaged and missing stores.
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
[ "$out" = "0x80990023" ] || { echo "damaged store printed '$out'"; exit 1; }

# A missing active copy.
rm "$dir/task/d1.pdb"
set +e
out="$("$tool" dump "$dir/task")"
status=$?
set -e
[ "$status" -eq 1 ] || { echo "missing store: exit $status"; exit 1; }
[[ "$out" =~ ^0x[0-9a-f]{8}$ ]] || { echo "missing store printed '$out'"; exit 1; }
echo "oxa-taskstore dump: ok"
