#!/usr/bin/env python3
"""Differential test against Python's expat: generated documents (attributes, entity and
character references, CDATA sections, comments, processing instructions, nesting) are
parsed by expat and by the engine (`oxa-xml events`); the event streams must be equal.
Two large shapes (very many attributes, very deep nesting) also go through `canon` and
`dom`.

  expat_diff_test.py TOOL [COUNT] [--shard I/N | --large]

Without an option it checks everything. --shard I/N checks only the generated documents
whose position leaves I when divided by N (the same documents for every N); --large only
the two large shapes. ctest runs the check as such entries, so that none runs long on a
busy machine.
"""
import os
import random
import subprocess
import sys
import tempfile
import xml.parsers.expat
from concurrent.futures import ThreadPoolExecutor

from shards import take_shard

NAMES = ["a", "item", "x-y", "n.1", "_z", "ns:tag", "\u00e9l\u00e9ment", "B2"]
WORDS = ["hello", "world", "1 < 2", "a & b", "q\"uote", "apo's", "caf\u00e9", "\u65e5\u672c", "tab\tand\nline",
         "  spaced  ", "]]", "-", "?>", "x > y"]


def escape_text(s, rng, attr=False):
    out = []
    for ch in s:
        if ch == "&":
            out.append(rng.choice(["&amp;", "&#38;", "&#x26;"]))
        elif ch == "<":
            out.append(rng.choice(["&lt;", "&#60;", "&#x3C;"]))
        elif ch == ">" and rng.random() < 0.5:
            out.append("&gt;")
        elif ch == '"' and attr:
            out.append(rng.choice(["&quot;", "&#34;"]))
        elif ch == "'" and attr:
            out.append(rng.choice(["&apos;", "&#39;"]))
        elif ch in "\t\n" and attr:
            out.append("&#%d;" % ord(ch))  # raw white space in values is normalised by XML
        elif ord(ch) > 127 and rng.random() < 0.3:
            out.append(rng.choice(["&#%d;", "&#x%X;", "&#x%x;"]) % ord(ch))
        else:
            out.append(ch)
    return "".join(out)


def element(rng, depth):
    name = rng.choice(NAMES)
    parts = ["<" + name]
    used = set()
    for _ in range(rng.randrange(4)):
        an = rng.choice(["id", "v", "long-name", "k:x", "\u00e4"])
        if an in used:
            continue
        used.add(an)
        q = rng.choice(["'", '"'])
        parts.append("%s%s=%s%s%s%s" % (rng.choice([" ", "\n  ", "\t"]), an, rng.choice(["", " "]), q,
                                        escape_text(rng.choice(WORDS), rng, attr=True), q))
    if depth > 5 or rng.random() < 0.2:
        parts.append(rng.choice(["/>", " />"]))
        return "".join(parts)
    parts.append(rng.choice([">", " >"]))
    for _ in range(rng.randrange(6)):
        kind = rng.randrange(7)
        if kind == 0:
            parts.append("<![CDATA[%s]]>" % rng.choice(WORDS).replace("]]", "] ]"))
        elif kind == 1:
            parts.append("<!--%s-->" % rng.choice(["c", " comment ", "a-b", "<tag>", "&amp;"]))
        elif kind == 2:
            parts.append("<?%s %s?>" % (rng.choice(["pi", "target", "x-y"]), rng.choice(["data", "a=1 b='2'", "", "  lead"])))
        elif kind in (3, 4):
            parts.append(escape_text(rng.choice(WORDS), rng))
        else:
            parts.append(element(rng, depth + 1))
    parts.append("</%s%s>" % (name, rng.choice(["", " ", "\n"])))
    return "".join(parts)


def document(rng):
    head = rng.choice(["", '<?xml version="1.0"?>\n', "<?xml version='1.0' encoding='UTF-8'?>"])
    prolog = "".join(rng.choice(["<!-- p -->", "<?app x?>", "\n", " "]) for _ in range(rng.randrange(3)))
    epilog = "".join(rng.choice(["<!-- e -->", "<?app y?>", "\n"]) for _ in range(rng.randrange(3)))
    return head + prolog + element(rng, 0) + epilog


def esc(s):
    return s.replace("\\", "\\\\").replace("\n", "\\n").replace("\r", "\\r").replace("\t", "\\t")


def expat_events(data):
    out = []
    text = []

    def flush():
        if text:
            out.append("-" + esc("".join(text)))
            text.clear()

    def start(name, attrs):
        flush()
        out.append("(" + esc(name))
        for i in range(0, len(attrs), 2):
            out.append("A%s %s" % (esc(attrs[i]), esc(attrs[i + 1])))

    def end(name):
        flush()
        out.append(")" + esc(name))

    def pi(target, d):
        flush()
        out.append("?%s %s" % (esc(target), esc(d)))

    def comment(d):
        flush()
        out.append("!" + esc(d))

    p = xml.parsers.expat.ParserCreate()
    p.ordered_attributes = True
    p.buffer_text = False
    p.StartElementHandler = start
    p.EndElementHandler = end
    p.CharacterDataHandler = text.append
    p.ProcessingInstructionHandler = pi
    p.CommentHandler = comment
    p.Parse(data.encode("utf-8"), True)
    flush()
    return out


def engine_events(tool, path):
    env = dict(os.environ, ASAN_OPTIONS="detect_leaks=0")
    p = subprocess.run([tool, "events", path], capture_output=True, env=env)
    if p.returncode != 0:
        return ["failed " + p.stdout.decode().strip()]
    lines = p.stdout.decode("utf-8").splitlines()
    return [l for l in lines if not l.startswith("?xml ")]


def run_tool(tool, mode, path):
    env = dict(os.environ, ASAN_OPTIONS="detect_leaks=0")
    p = subprocess.run([tool, mode, path], capture_output=True, env=env)
    return p.stdout.decode("utf-8") if p.returncode == 0 else "failed " + p.stdout.decode().strip()


def large_shapes(tool, tmp):
    """Shapes whose cost must stay linear: one start tag with very many attributes (events
    against expat, canonical order) and elements nested very deep (built into a document)."""
    failures = 0
    count = 200000
    attrs = "<r" + "".join(' a%d="%d"' % (i, i) for i in range(count)) + "/>"
    path = os.path.join(tmp, "attributes.xml")
    with open(path, "w") as f:
        f.write(attrs)
    got = run_tool(tool, "events", path).splitlines()
    if got != expat_events(attrs):
        failures += 1
        print("MISMATCH: %d attributes, events differ from expat" % count)
    ordered = sorted(("a%d" % i, "%d" % i) for i in range(count))
    want = "<r" + "".join(' %s="%s"' % pair for pair in ordered) + "></r>"
    if run_tool(tool, "canon", path) != want:
        failures += 1
        print("MISMATCH: %d attributes, canonical form" % count)
    depth = 2000000
    deep = "<a>" * depth + "x" + "</a>" * depth
    path = os.path.join(tmp, "deep.xml")
    with open(path, "w") as f:
        f.write(deep)
    if run_tool(tool, "dom", path) != deep:
        failures += 1
        print("MISMATCH: elements nested %d deep, built document" % depth)
    return failures


def main():
    args, shard, shards = take_shard(sys.argv[1:])
    large_only = "--large" in args
    positional = [a for a in args if a != "--large"]
    tool = positional[0]
    count = int(positional[1]) if len(positional) > 1 else 400
    rng = random.Random(1214)
    docs = [document(rng) for _ in range(count)][shard::shards]
    if large_only:
        docs = []
    with tempfile.TemporaryDirectory() as tmp:
        paths = []
        for i, d in enumerate(docs):
            path = os.path.join(tmp, "%d.xml" % i)
            with open(path, "w", encoding="utf-8") as f:
                f.write(d)
            paths.append(path)
        with ThreadPoolExecutor(os.cpu_count() or 4) as pool:
            results = list(pool.map(lambda p: engine_events(tool, p), paths))
        failures = large_shapes(tool, tmp) if large_only or shards == 1 else 0
    for d, got in zip(docs, results):
        want = expat_events(d)
        if got != want:
            failures += 1
            if failures <= 5:
                print("MISMATCH for %r" % d)
                for i in range(max(len(got), len(want))):
                    g = got[i] if i < len(got) else "<none>"
                    w = want[i] if i < len(want) else "<none>"
                    if g != w:
                        print("  first difference at event %d: engine %r, expat %r" % (i, g, w))
                        break
    print("%d documents, %d differ from expat" % (len(docs), failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
