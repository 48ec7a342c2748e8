#!/usr/bin/env python3
"""The W3C XML conformance suite's standalone valid documents through `oxa-xml dom`.

Every document is built into a document by the XML-to-document builder, written back by
the serializer, and its canonical form must equal the suite's out/ file, as `canon`'s
must (conformance_test.py): the same two sets are checked and the same deviation table
applies, since the builder reads through the same tokenizer.

  dom_conformance_test.py TOOL SUITE_DIR
"""
import os
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from conformance_test import DEVIATIONS, ENV, cases, load_table, xml10  # noqa: E402


def run(tool, path):
    p = subprocess.run([tool, "dom", path], capture_output=True, env=ENV)
    return p.returncode, p.stdout


def main():
    tool, suite = sys.argv[1], sys.argv[2]
    deviations = load_table(DEVIATIONS)
    valid = []
    for a in cases(suite):
        if a["TYPE"] != "valid" or a.get("ENTITIES") != "none" or "OUTPATH" not in a or not xml10(a):
            continue
        data = open(a["PATH"], "rb").read()
        if b"<!DOCTYPE" not in data:
            a["SET"] = "plain"
        elif b"<!ATTLIST" not in data and b"<!ENTITY" not in data:
            a["SET"] = "doctype"
        else:
            continue
        valid.append(a)
    with ThreadPoolExecutor(os.cpu_count() or 4) as pool:
        outs = list(pool.map(lambda a: run(tool, a["PATH"]), valid))
    failures = []
    counts = {"plain": [0, 0], "doctype": [0, 0]}
    for a, (rc, out) in zip(valid, outs):
        want = open(a["OUTPATH"], "rb").read()
        counts[a["SET"]][1] += 1
        if rc == 0 and out == want:
            counts[a["SET"]][0] += 1
        elif a["ID"] not in deviations:
            failures.append("%s: canonical form of the built document differs (rc %d)\n  got  %r\n  want %r" %
                            (a["ID"], rc, out[:300], want[:300]))
    print("built documents without a document type declaration: %d of %d match" % tuple(counts["plain"]))
    print("built documents whose declaration declares no attributes or entities: %d of %d match" %
          tuple(counts["doctype"]))
    for f in failures:
        print("FAIL " + f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
