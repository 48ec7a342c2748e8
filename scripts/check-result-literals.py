#!/usr/bin/env python3
"""Fails on a result-code literal written outside the error headers.

Every library writes its result codes once, in its error headers (the X-macro lists of
*_errors.h and result.h); the rest of the code uses their names. This check reads the
system's own C and C++ sources (tests, fuzz targets and benchmarks pin the numbers on
purpose and are not read) and reports each 0x8XXXXXXX literal outside comments and
string literals. A number of that form that is not a result code (an ioctl request, a
bit mask, a command id) is written once as a named constant (a constexpr definition,
which this check takes as the number's name) or, in a table of data, carries the comment
"not a result code" on its line.

usage: scripts/check-result-literals.py [ROOT]     exit 0 when clean, 1 with a list
"""
import os
import re
import subprocess
import sys

LITERAL = re.compile(r"(?<![0-9A-Za-z_])0[xX]8[0-9a-fA-F]{7}(?![0-9a-fA-F])")
EXEMPT = "not a result code"
# One named constant: "constexpr <type> kName = 0x8XXXXXXX..." (also static, inline).
NAMED = re.compile(r"^\s*(?:(?:static|inline)\s+)*constexpr\s+(?:[\w:]+\s+)+[A-Za-z_]\w*\s*=\s*0[xX]8[0-9a-fA-F]{7}"
                   r"[uUlL]*\s*;\s*$")
SKIPPED_DIRS = ("tests", "fuzz", "bench", "testing")


def is_error_header(path):
    name = os.path.basename(path)
    return name.endswith("_errors.h") or name.endswith("result.h")


def code_only(line, in_block):
    """The line without comments and string or character literals; the block state after it."""
    out = []
    i = 0
    n = len(line)
    while i < n:
        if in_block:
            end = line.find("*/", i)
            if end < 0:
                return "".join(out), True
            i = end + 2
            in_block = False
            continue
        c = line[i]
        if line.startswith("//", i):
            break
        if line.startswith("/*", i):
            in_block = True
            i += 2
            continue
        if c in "\"'":
            j = i + 1
            while j < n and line[j] != c:
                j += 2 if line[j] == "\\" else 1
            i = j + 1
            out.append(" ")
            continue
        out.append(c)
        i += 1
    return "".join(out), in_block


def sources(root):
    listed = subprocess.run(["git", "-C", root, "ls-files", "*.h", "*.hpp", "*.c", "*.cc", "*.cpp"],
                            check=True, stdout=subprocess.PIPE, text=True).stdout.split()
    for path in listed:
        parts = path.split("/")
        if any(p in SKIPPED_DIRS for p in parts[:-1]) or is_error_header(path):
            continue
        yield path


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    found = []
    for path in sources(root):
        in_block = False
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
            for number, line in enumerate(f, 1):
                code, in_block = code_only(line, in_block)
                if LITERAL.search(code) and EXEMPT not in line and not NAMED.match(code):
                    found.append("%s:%d: %s" % (path, number, line.strip()))
    if found:
        print("result-code literals outside the error headers (use the named constant, or mark a "
              "number that is no result code with the comment \"%s\"):" % EXEMPT)
        for f in found:
            print("  " + f)
        return 1
    print("result-code literals: none outside the error headers")
    return 0


if __name__ == "__main__":
    sys.exit(main())
