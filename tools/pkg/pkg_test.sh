#!/bin/bash
# oxa-pkg end to end: packages it makes are read back with the exact output forms, a
# cut package is refused with its code, and bitmap files written here by hand (with
# sha256sum) are read as ok, backup or bad.
set -euo pipefail
tool=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cd "$dir"
id=AA0000-HOGE90000_00-TROVEXDUMMY00000
fail() { echo "FAIL: $*"; exit 1; }

"$tool" make a.pkg --content-id $id --size 3145728 --chunks 12 --scenarios 4
"$tool" info a.pkg > a.txt
digest=$(tail -c 3145728 a.pkg | sha256sum | cut -d' ' -f1)
size=$(stat -c %s a.pkg)
expected="content_id $id
content_type 0x1a
package_size $size
image_offset 65536
image_size 3145728
entries 2
chunks 12
micro_chunks 12
scenarios 4
digest $digest"
[ "$(cat a.txt)" = "$expected" ] || { diff <(echo "$expected") a.txt; fail "info of a.pkg"; }

"$tool" make b.pkg --content-id $id --size 65536 --type 0x1b
grep -qx "content_type 0x1b" <("$tool" info b.pkg) || fail "type 0x1b"
grep -qx "chunks 0" <("$tool" info b.pkg) || fail "no table read for type 0x1b"
"$tool" make c.pkg --content-id $id --size 65536 --kind2
grep -qx "entries 3" <("$tool" info c.pkg) || fail "kind 2 entries"

head -c 8191 a.pkg > short.pkg
if out=$("$tool" info short.pkg); then fail "a cut package was read"; fi
[ "$out" = "0x80f00010 (PKG_TOO_SHORT)" ] || fail "cut package code: $out"
printf 'not a package' > bad.pkg
head -c 9000 /dev/zero >> bad.pkg
if out=$("$tool" info bad.pkg); then fail "a file without magic was read"; fi
[ "$out" = "0x80f00100 (PKG_BAD_MAGIC)" ] || fail "magic code: $out"

# A bitmap of 1 MiB (16 blocks) with blocks 0, 1 and 15 set.
header() {
  printf 'tdbm'; head -c 20 /dev/zero
  printf '\x00\x00\x01\x00'; head -c 4 /dev/zero       # block size 65536
  printf '\x00\x00\x10\x00\x00\x00\x00\x00'           # package size 1 MiB
  head -c 216 /dev/zero
}
{ header; printf '\xc0\x01'; } > body
{ cat body; sha256sum body | cut -d' ' -f1 | xxd -r -p; } > pfs.tbm
cp pfs.tbm pfs.tbm.backup
[ "$("$tool" bitmap pfs.tbm)" = $'blocks 16\nset 3\ndigest ok' ] || fail "bitmap ok"
printf '\xff' | dd of=pfs.tbm bs=1 seek=257 conv=notrunc status=none
[ "$("$tool" bitmap pfs.tbm)" = $'blocks 16\nset 3\ndigest backup' ] || fail "bitmap backup"
cp pfs.tbm pfs.tbm.backup
if out=$("$tool" bitmap pfs.tbm); then fail "a damaged bitmap was read"; fi
[ "$out" = $'blocks 0\nset 0\ndigest bad' ] || fail "bitmap bad: $out"
echo "oxa-pkg: all checks passed"
