#!/usr/bin/env python3
"""Differential test against Python's expat: generated documents of the title-patch
version-file shape (described elements at their levels, undescribed and misplaced elements,
attributes with the predefined entities, texts with entities and UTF-8, comments, a
declaration) are parsed by expat, whose events are reduced to what the incremental reader
reports, and by the reader (`xml_pull_events`), whole and in pieces; the streams must match.

  xml_pull_expat_diff.py TOOL [COUNT]
"""
import random
import subprocess
import sys
import xml.parsers.expat

LEVELS = [[("titlepatch", 0)], [("tag", 0)], [("package", 0)],
          [("hybrid_package", 0), ("paramsfo", 0), ("change_info", 0)],
          [("title", 1), ("title_01", 1)]]
UNDESCRIBED = ["extra", "note", "Info", "x-y", "n.1"]
WORDS = ["hello", "1 < 2", "a & b", "q\"uote", "apo's", "caf\u00e9", "\u65e5\u672c", "\U0001F600", "x > y",
         "http://h/f?a=1&b=2", "  spaced  ", ""]


def esc(s, rng):
    out = []
    for ch in s:
        if ch == "&":
            out.append("&amp;")
        elif ch == "<":
            out.append("&lt;")
        elif ch == ">" and rng.random() < 0.5:
            out.append("&gt;")
        elif ch == '"':
            out.append("&quot;")
        elif ch == "'":
            out.append("&apos;")
        else:
            out.append(ch)
    return "".join(out)


def attrs(rng):
    parts, used = [], set()
    for _ in range(rng.randrange(4)):
        name = rng.choice(["titleid", "name", "Version", "size", "url", "k:x"])
        if name in used:
            continue
        used.add(name)
        q = rng.choice(["'", '"'])
        value = esc(" ".join(rng.choice(WORDS) for _ in range(rng.randrange(3))), rng)
        parts.append("%s%s%s=%s%s%s%s" % (rng.choice([" ", "\n  ", "\t"]), name, rng.choice(["", " "]),
                                        rng.choice(["", " "]), q, value, q))
    return "".join(parts)


def content(rng, level, budget):
    out = []
    for _ in range(rng.randrange(4)):
        if budget[0] <= 0:
            break
        budget[0] -= 1
        r = rng.random()
        if r < 0.1:
            out.append("<!-- %s -->" % rng.choice(["c", "a > b", "-x-"]))
        elif r < 0.25:
            name = rng.choice(UNDESCRIBED)
            if rng.random() < 0.5:
                out.append("<%s%s/>" % (name, attrs(rng)))
            else:
                inner = content(rng, level, budget) if level < len(LEVELS) else ""
                out.append("<%s%s>%s</%s>" % (name, attrs(rng), inner, name))
        elif r < 0.3 and level + 1 < len(LEVELS):
            # A described name at the wrong level is skipped like any other.
            name = LEVELS[level + 1][0][0]
            out.append("<%s/>" % name)
        elif r < 0.4:
            out.append(esc(rng.choice(WORDS), rng))
        elif level < len(LEVELS):
            name, kind = rng.choice(LEVELS[level])
            if kind == 1:
                name = name.upper() if rng.random() < 0.1 else name
                text = esc("".join(rng.choice(WORDS) for _ in range(rng.randrange(0, 40 if rng.random() < 0.1 else 5))), rng)
                if rng.random() < 0.2:
                    out.append("<%s%s%s" % (name, attrs(rng), rng.choice(["/>", " />"])))
                else:
                    out.append("<%s%s>%s</%s>" % (name, attrs(rng), text, name))
            elif rng.random() < 0.2:
                out.append("<%s%s%s" % (name, attrs(rng), rng.choice(["/>", " />"])))
            else:
                out.append("<%s%s>%s</%s>" % (name, attrs(rng), content(rng, level + 1, budget), name))
    return "".join(out)


def document(rng):
    head = '<?xml version="1.0" encoding="UTF-8"?>\n' if rng.random() < 0.5 else ""
    body = "<titlepatch%s>%s</titlepatch>" % (attrs(rng), content(rng, 1, [30]))
    return (head + body + "\n").encode("utf-8")


def cut(text):
    data, out = b"", b""
    for ch in text:
        b = ch.encode("utf-8")
        if len(out) + len(b) > 255:
            break
        out += b
    return out


def expected(doc):
    events, stack, depth = [], [], [0]
    text = []
    p = xml.parsers.expat.ParserCreate()
    p.ordered_attributes = True

    def start(name, attributes):
        level = depth[0]
        found = None
        if level < len(LEVELS):
            for i, (n, kind) in enumerate(LEVELS[level]):
                if n.lower() == name.lower():
                    found = (i, n, kind)
        if found is None:
            stack.append(None)
            return
        i, n, kind = found
        events.append("1 %d %d x%s -" % (level, i, n.encode().hex()))
        for k in range(0, len(attributes), 2):
            events.append("4 %d %d x%s x%s" % (level, i, attributes[k].encode().hex(),
                                                attributes[k + 1].encode().hex()))
        stack.append((level, i, kind))
        depth[0] += 1
        text.clear()

    def end(name):
        top = stack.pop()
        if top is None:
            return
        level, i, kind = top
        depth[0] -= 1
        if kind == 1:
            t = cut("".join(text)).hex()
            events.append("3 %d %d x%s x%s" % (level, i, t, t))
        else:
            events.append("2 %d %d - -" % (level, i))

    p.StartElementHandler = start
    p.EndElementHandler = end
    p.CharacterDataHandler = lambda d: text.append(d)
    p.Parse(doc, True)
    return events


def main():
    tool = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 300
    rng = random.Random(32)
    docs = [document(rng) for _ in range(count)]
    pieces = (0, 1, 7, 2048)
    out = subprocess.run([tool] + [str(p) for p in pieces[1:]], input=b"\0".join(docs), capture_output=True,
                         check=True).stdout.decode().split("\n")
    passes, cur = [], []
    for line in out[:-1]:
        if line == "end":
            passes.append(cur)
            cur = []
        else:
            cur.append(line)
    if len(passes) != count * len(pieces):
        print("expected %d passes, got %d" % (count * len(pieces), len(passes)))
        return 1
    for n, doc in enumerate(docs):
        want = expected(doc)
        for k, piece in enumerate(pieces):
            got = passes[n * len(pieces) + k]
            if got != want:
                print("document %d, pieces of %d differ:\n%s" % (n, piece, doc.decode()))
                for a, b in zip(want + [""] * len(got), got + [""] * len(want)):
                    print(("   " if a == b else "!! ") + a + " | " + b)
                return 1
    print("%d documents agree" % count)
    return 0


if __name__ == "__main__":
    sys.exit(main())
