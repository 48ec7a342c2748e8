#!/usr/bin/env python3
"""Packs and unpacks the grown fuzz corpora kept as one zip archive per target.

  fuzz-corpus.py unpack ARCHIVE DIR          every entry of ARCHIVE into DIR (flat)
  fuzz-corpus.py pack DIR ARCHIVE [SKIP...]  every file of DIR into ARCHIVE, except files
                                             whose content equals a file below a SKIP folder
                                             (the named seeds and regression inputs, which
                                             stay in the tree as files)
  fuzz-corpus.py count ARCHIVE               the number of inputs in ARCHIVE (0 when missing)

Entries are named by the SHA-1 of their content, as libFuzzer names its inputs, sorted and
dated 1980-01-01, so packing the same inputs always gives the same bytes.
"""
import hashlib
import os
import sys
import zipfile


def digest(data):
    return hashlib.sha1(data).hexdigest()


def files_below(folder):
    for root, _, names in os.walk(folder):
        for name in names:
            yield os.path.join(root, name)


def unpack(archive, folder):
    os.makedirs(folder, exist_ok=True)
    if not os.path.exists(archive):
        return 0
    n = 0
    with zipfile.ZipFile(archive) as z:
        for info in z.infolist():
            if info.is_dir():
                continue
            data = z.read(info)
            with open(os.path.join(folder, digest(data)), "wb") as f:
                f.write(data)
            n += 1
    return n


def pack(folder, archive, skip):
    known = set()
    for s in skip:
        for path in files_below(s):
            with open(path, "rb") as f:
                known.add(digest(f.read()))
    inputs = {}
    for path in files_below(folder):
        with open(path, "rb") as f:
            data = f.read()
        name = digest(data)
        if name not in known:
            inputs[name] = data
    tmp = archive + ".tmp"
    with zipfile.ZipFile(tmp, "w", zipfile.ZIP_DEFLATED, compresslevel=9) as z:
        for name in sorted(inputs):
            info = zipfile.ZipInfo(name, date_time=(1980, 1, 1, 0, 0, 0))
            info.external_attr = 0o644 << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            z.writestr(info, inputs[name], compresslevel=9)
    os.replace(tmp, archive)
    return len(inputs)


def count(archive):
    if not os.path.exists(archive):
        return 0
    with zipfile.ZipFile(archive) as z:
        return sum(1 for i in z.infolist() if not i.is_dir())


def main(argv):
    if len(argv) >= 3 and argv[0] == "unpack":
        print(unpack(argv[1], argv[2]))
    elif len(argv) >= 3 and argv[0] == "pack":
        print(pack(argv[1], argv[2], argv[3:]))
    elif len(argv) == 2 and argv[0] == "count":
        print(count(argv[1]))
    else:
        sys.stderr.write(__doc__)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
