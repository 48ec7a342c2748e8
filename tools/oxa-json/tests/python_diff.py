#!/usr/bin/env python3
"""Differential round trip of oxa-json against Python's json module.

Generates a few thousand documents (numbers at the 64-bit edges, reals, unicode text
written raw and as escapes with surrogate pairs, deep and wide structures), feeds each
text to `oxa-json FILE` and checks that
  - the tool succeeds, and Python reads the tool's output back as the value the
    library's rules give for the document (integers beyond 64 bits become reals);
  - for documents without reals, the output is exactly the library's compact form
    (members in name order, the library's escapes);
and checks the tool's command-line behaviour on bad input, standard input and missing
files.

usage: python_diff.py PATH_TO_OXA_JSON
"""
import concurrent.futures
import json
import os
import random
import struct
import subprocess
import sys
import tempfile

DOCS = 2000
SEED = 20240611

U64_MAX = 2**64 - 1
I64_MIN = -(2**63)


def edge_ints():
    vals = [0, 1, 9, 10, 99, 2**31 - 1, 2**31, 2**32, 2**53, 2**53 + 1, 2**63 - 1, 2**63, 2**63 + 1,
            U64_MAX - 1, U64_MAX, U64_MAX + 1, 2**70, 10**30]
    return vals + [-v for v in vals if v] + [I64_MIN, I64_MIN + 1, I64_MIN - 1]


EDGE_INTS = edge_ints()
EDGE_REALS = [0.0, -0.0, 0.1, 0.5, 1.0, 3.0, -2.5, 1e-7, 1e22, 1e-300, 5e-324, 2.2250738585072014e-308,
              1.7976931348623157e308, 123456.789, 1 / 3, 2**63 + 0.0, -(2**63) + 0.0]


def rand_text(rng):
    pools = [
        "abcdefghijklmnopqrstuvwxyz",
        "\"\\/\b\f\n\r\t",
        "".join(chr(c) for c in range(0, 0x20)) + "\x7f",
        "\u00e9\u00fc\u03a9\u0416\u4e2d\u6587\u20ac",
        "\U0001F600\U0001F4A9\U00010000\U0010FFFF",
        "\u0800\uffff\ufeff",
    ]
    n = rng.randrange(0, 24)
    return "".join(rng.choice(rng.choice(pools)) for _ in range(n))


def rand_scalar(rng):
    """A scalar; reals are finite (JSON has no text for NaN and the infinities)."""
    k = rng.randrange(7)
    if k == 0:
        return rng.choice(EDGE_INTS)
    if k == 1:
        return rng.randrange(-2**64, 2**64)
    if k == 2:
        return rng.choice(EDGE_REALS)
    if k == 3:
        v = struct.unpack("<d", struct.pack("<Q", rng.getrandbits(64)))[0]
        return v if v - v == 0 else 0.25
    if k == 4:
        return rand_text(rng)
    return rng.choice([None, True, False])


def rand_value(rng, depth, max_depth):
    if depth >= max_depth or rng.random() < 0.3:
        return rand_scalar(rng)
    if rng.random() < 0.5:
        return [rand_value(rng, depth + 1, max_depth) for _ in range(rng.randrange(0, 6))]
    return {rand_text(rng): rand_value(rng, depth + 1, max_depth) for _ in range(rng.randrange(0, 6))}


def gen_doc(rng, i):
    shape = i % 10
    if shape == 0:  # deep
        v = rand_scalar(rng)
        for _ in range(rng.randrange(50, 500)):
            v = [v] if rng.random() < 0.5 else {rand_text(rng): v}
        return v
    if shape == 1:  # wide
        if rng.random() < 0.5:
            return [rand_scalar(rng) for _ in range(rng.randrange(100, 2000))]
        return {str(k) + rand_text(rng): rand_scalar(rng) for k in range(rng.randrange(100, 1000))}
    return rand_value(rng, 0, rng.randrange(1, 8))


def expected_of(v):
    """The value the library reads for a Python value written by json.dumps."""
    if isinstance(v, bool) or v is None or isinstance(v, str):
        return v
    if isinstance(v, int):
        if 0 <= v <= U64_MAX or I64_MIN < v < 0:
            return v
        return float(v)
    if isinstance(v, float):
        return v
    if isinstance(v, list):
        return [expected_of(x) for x in v]
    return {k: expected_of(x) for k, x in v.items()}


def same(a, b):
    if type(a) is not type(b):
        return False
    if isinstance(a, float):
        return struct.pack("<d", a) == struct.pack("<d", b)
    if isinstance(a, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict):
        return a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    return a == b


def has_real(v):
    if isinstance(v, float):
        return True
    if isinstance(v, list):
        return any(has_real(x) for x in v)
    if isinstance(v, dict):
        return any(has_real(x) for x in v.values())
    return False


SHORT_ESCAPES = {0x08: "\\b", 0x09: "\\t", 0x0A: "\\n", 0x0C: "\\f", 0x0D: "\\r", 0x22: '\\"', 0x2F: "\\/",
                 0x5C: "\\\\"}


def lib_string(s):
    out = ['"']
    for ch in s:
        c = ord(ch)
        if c in SHORT_ESCAPES:
            out.append(SHORT_ESCAPES[c])
        elif c < 0x20 or c == 0x7F:
            out.append("\\u%04x" % c)
        else:
            out.append(ch)
    out.append('"')
    return "".join(out)


def lib_text(v):
    """The library's compact form of a value without reals."""
    if v is None:
        return "null"
    if v is True:
        return "true"
    if v is False:
        return "false"
    if isinstance(v, int):
        return str(v)
    if isinstance(v, str):
        return lib_string(v)
    if isinstance(v, list):
        return "[" + ",".join(lib_text(x) for x in v) + "]"
    keys = sorted(v.keys(), key=lambda k: k.encode("utf-8"))
    return "{" + ",".join(lib_string(k) + ":" + lib_text(v[k]) for k in keys) + "}"


def run_tool(tool, path, stdin=None, leak_check=True):
    env = None
    if not leak_check:
        # Under the sanitizers the leak check at exit dominates a run; the unit tests
        # check leaks, here every tenth document keeps the check.
        env = dict(os.environ)
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
    return subprocess.run([tool, path], input=stdin, capture_output=True, timeout=120, env=env)


def check_doc(tool, tmp, i, doc):
    rng = random.Random(SEED * 7 + i)
    text = json.dumps(doc, ensure_ascii=rng.random() < 0.5,
                      indent=rng.choice([None, None, 1, "\t"]))
    path = os.path.join(tmp, "doc%05d.json" % i)
    with open(path, "wb") as f:
        f.write(text.encode("utf-8"))
    r = run_tool(tool, path, leak_check=(i % 10 == 0))
    if r.returncode != 0:
        return "doc %d: tool failed (%d): %s %s" % (i, r.returncode, r.stdout[:200], r.stderr[:500])
    out = r.stdout.decode("utf-8")
    if not out.endswith("\n"):
        return "doc %d: output does not end with a newline" % i
    out = out[:-1]
    expected = expected_of(doc)
    try:
        back = json.loads(out)
    except ValueError as e:
        return "doc %d: output is not JSON: %s: %r" % (i, e, out[:200])
    if not same(back, expected):
        return "doc %d: value differs\n in:  %r\n out: %r" % (i, text[:300], out[:300])
    if not has_real(expected) and out != lib_text(expected):
        return "doc %d: text differs\n want: %r\n got:  %r" % (i, lib_text(expected)[:300], out[:300])
    os.unlink(path)
    return None


def check_command_line(tool, tmp):
    errors = []

    def want(cond, what):
        if not cond:
            errors.append(what)

    bad = os.path.join(tmp, "bad.json")
    with open(bad, "wb") as f:
        f.write(b"[1,")
    r = run_tool(tool, bad)
    want(r.returncode != 0 and r.stdout == b"0x80848101 (SYNTAX)\n", "bad text: %r %r" % (r.returncode, r.stdout))

    deep_ok = os.path.join(tmp, "deep_ok.json")
    with open(deep_ok, "wb") as f:
        f.write(b"[" * 512 + b"]" * 512)
    r = run_tool(tool, deep_ok)
    want(r.returncode == 0 and r.stdout == b"[" * 512 + b"]" * 512 + b"\n", "512 levels refused")

    deep_bad = os.path.join(tmp, "deep_bad.json")
    with open(deep_bad, "wb") as f:
        f.write(b"[" * 100000)
    r = run_tool(tool, deep_bad)
    want(r.returncode != 0 and r.stdout == b"0x80848101 (SYNTAX)\n", "100000 levels: %r %r" % (r.returncode, r.stdout))

    r = run_tool(tool, "-", stdin=b' {"b":"\\u00e9","a":[1.5e3,-0,007]} tail')
    want(r.returncode == 0 and r.stdout == '{"a":[1500.0,0,7],"b":"\u00e9"}\n'.encode("utf-8"),
         "standard input: %r %r" % (r.returncode, r.stdout))

    r = run_tool(tool, os.path.join(tmp, "does-not-exist.json"))
    want(r.returncode == 2, "missing file exit status %d" % r.returncode)

    r = subprocess.run([tool], capture_output=True, timeout=60)
    want(r.returncode == 2, "no argument exit status %d" % r.returncode)
    return errors


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    tool = sys.argv[1]
    sys.setrecursionlimit(20000)
    rng = random.Random(SEED)
    docs = [gen_doc(rng, i) for i in range(DOCS)]
    failures = []
    with tempfile.TemporaryDirectory(prefix="oxa_json_diff_") as tmp:
        failures += check_command_line(tool, tmp)
        workers = max(2, min(8, os.cpu_count() or 2))
        with concurrent.futures.ThreadPoolExecutor(workers) as pool:
            for err in pool.map(lambda a: check_doc(tool, tmp, *a), enumerate(docs)):
                if err:
                    failures.append(err)
    for f in failures[:20]:
        print("FAIL:", f)
    print("%d documents, %d failures" % (DOCS, len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
