#!/usr/bin/env python3
"""The W3C XML conformance suite through `oxa-xml canon`.

Standalone valid cases: the canonical output must equal the suite's out/ file, except
for the cases listed in data/valid_deviations.tsv (with the reason the engine differs).
Two sets are counted: the cases without a document type declaration, and the cases
whose declaration declares no attribute lists and no entities (the engine passes a
declaration on as text, so such documents mean the same to it).
Not-well-formed cases: the tool's result ("ok" or the result code) must equal the
expectation table data/not_wf_expected.tsv, which records what the engine refuses.

  conformance_test.py TOOL SUITE_DIR [--record | --shard I/N]

--shard I/N checks only the cases whose position in each list leaves I when divided by N
(ctest runs the suite as N such entries, so that no entry runs long on a busy machine).
"""
import os
import re
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

from shards import take_shard

HERE = os.path.dirname(os.path.abspath(__file__))
DEVIATIONS = os.path.join(HERE, "data", "valid_deviations.tsv")
NOT_WF = os.path.join(HERE, "data", "not_wf_expected.tsv")


def cases(suite):
    """Yields (attributes, path) for every test, resolving the nested xml:base values."""
    text = open(os.path.join(suite, "cleaned", "xmlconf-flattened.xml"), encoding="utf-8").read()
    bases = []
    for m in re.finditer(r"<(/?)(TESTCASES|TEST)\b([^>]*)>", text):
        closing, tag, attrs = m.group(1), m.group(2), m.group(3)
        if tag == "TESTCASES":
            if closing:
                bases.pop()
            else:
                b = re.search(r'xml:base="([^"]*)"', attrs)
                bases.append(b.group(1) if b else "")
            continue
        if closing:
            continue
        a = dict(re.findall(r'([A-Z]+)="([^"]*)"', attrs))
        base = "".join(bases)
        a["PATH"] = os.path.join(suite, "xmlconf", base, a["URI"])
        if "OUTPUT" in a:
            a["OUTPATH"] = os.path.join(suite, "xmlconf", base, a["OUTPUT"])
        yield a


def xml10(a):
    return a.get("VERSION", "1.0") == "1.0" and a.get("RECOMMENDATION", "") not in ("XML1.1", "NS1.1")


ENV = dict(os.environ, ASAN_OPTIONS="detect_leaks=0")


def valid_cases(suite):
    """The standalone valid XML 1.0 cases with an out/ file, each with its SET: "plain"
    (no document type declaration) or "doctype" (a declaration without attribute lists
    and entities); the others are left out."""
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
    return valid


def run_all(tool, mode, tests):
    """(return code, output) of `TOOL MODE PATH` for every test, in parallel."""
    def run(a):
        p = subprocess.run([tool, mode, a["PATH"]], capture_output=True, env=ENV)
        return p.returncode, p.stdout

    with ThreadPoolExecutor(os.cpu_count() or 4) as pool:
        return list(pool.map(run, tests))


def load_table(path):
    table = {}
    if os.path.exists(path):
        for line in open(path, encoding="utf-8"):
            line = line.rstrip("\n")
            if not line or line.startswith("#"):
                continue
            k, v = line.split("\t", 1)
            table[k] = v
    return table


def main():
    args, shard, shards = take_shard(sys.argv[1:])
    tool, suite = args[0], args[1]
    record = "--record" in args
    if record and shards > 1:
        raise SystemExit("--record needs the whole suite")
    failures = []

    deviations = load_table(DEVIATIONS)
    valid = valid_cases(suite)[shard::shards]
    outs = run_all(tool, "canon", valid)
    counts = {"plain": [0, 0], "doctype": [0, 0]}
    for a, (rc, out) in zip(valid, outs):
        want = open(a["OUTPATH"], "rb").read()
        counts[a["SET"]][1] += 1
        if rc == 0 and out == want:
            counts[a["SET"]][0] += 1
            if a["ID"] in deviations:
                failures.append("%s now matches; drop it from the deviation table" % a["ID"])
        elif a["ID"] not in deviations:
            failures.append("%s: canonical output differs (rc %d)\n  got  %r\n  want %r" % (a["ID"], rc, out[:300], want[:300]))
    print("standalone valid cases without a document type declaration: %d of %d match" % tuple(counts["plain"]))
    print("standalone valid cases whose declaration declares no attributes or entities: %d of %d match" %
          tuple(counts["doctype"]))

    expected = load_table(NOT_WF)
    not_wf = [a for a in cases(suite) if a["TYPE"] == "not-wf" and xml10(a)][shard::shards]
    outs = run_all(tool, "canon", not_wf)
    results = {}
    for a, (rc, out) in zip(not_wf, outs):
        results[a["ID"]] = "ok" if rc == 0 else out.decode().strip()
    if record:
        with open(NOT_WF, "w", encoding="utf-8") as f:
            f.write("# Not-well-formed cases of the W3C suite (XML 1.0) and what the engine answers:\n")
            f.write("# the facade's result code when it refuses the document, ok when it accepts it.\n")
            for k in sorted(results):
                f.write("%s\t%s\n" % (k, results[k]))
        expected = dict(results)
    for k, v in sorted(results.items()):
        if expected.get(k) != v:
            failures.append("%s: expected %s, got %s" % (k, expected.get(k), v))
    refused = sum(1 for v in results.values() if v != "ok")
    print("not-well-formed cases: %d, refused %d, accepted %d" % (len(results), refused, len(results) - refused))
    codes = {}
    for v in results.values():
        codes[v] = codes.get(v, 0) + 1
    for k in sorted(codes, key=lambda c: -codes[c]):
        print("  %-12s %d" % (k, codes[k]))

    for f in failures:
        print("FAIL " + f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
