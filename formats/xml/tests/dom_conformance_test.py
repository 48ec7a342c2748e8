#!/usr/bin/env python3
"""The W3C XML conformance suite's standalone valid documents through `oxa-xml dom`.

Every document is built into a document by the XML-to-document builder, written back by
the serializer, and its canonical form must equal the suite's out/ file, as `canon`'s
must (conformance_test.py): the same two sets are checked and the same deviation table
applies, since the builder reads through the same tokenizer.

  dom_conformance_test.py TOOL SUITE_DIR
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from conformance_test import DEVIATIONS, load_table, run_all, valid_cases  # noqa: E402


def main():
    tool, suite = sys.argv[1], sys.argv[2]
    deviations = load_table(DEVIATIONS)
    valid = valid_cases(suite)
    outs = run_all(tool, "dom", valid)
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
