#!/usr/bin/env python3
"""Applies a list of edits with Python's xml.etree and compares the result with a text
written by the XML library: both go through ElementTree's canonical form.

  etree_edits.py EDITS_JSON OURS_FILE

EDITS_JSON is a file holding {"input": text or null, "edits": [...]}; each edit is a list:
  ["root", name]                       the document is a new element
  ["add", path, name, attrs, text]     new last child (text may be null)
  ["insert", path, index, name]        new element that becomes element child number index
  ["remove", path]                     removes the element
  ["rename", path, name]               renames the element (content and attributes kept)
  ["set", path, attr, value]           adds or replaces an attribute
  ["unset", path, attr]                removes an attribute
  ["text", path, text]                 the text of a leaf element
  ["import", path, xml, subpath]       a copy of another document's element, last child
A path is the list of element-child indices from the root.
Exit status 0 when both trees are the same, 1 with both forms printed otherwise.
"""
import copy
import json
import sys
import xml.etree.ElementTree as ET


def find(root, path):
    e = root
    for i in path:
        e = list(e)[i]
    return e


def parent_of(root, path):
    return find(root, path[:-1]), path[-1]


def apply(root, edit):
    op = edit[0]
    if op == "root":
        return ET.Element(edit[1])
    if op == "add":
        _, path, name, attrs, text = edit
        e = ET.SubElement(find(root, path), name, attrs or {})
        if text:
            e.text = text
    elif op == "insert":
        _, path, index, name = edit
        find(root, path).insert(index, ET.Element(name))
    elif op == "remove":
        p, i = parent_of(root, edit[1])
        p.remove(list(p)[i])
    elif op == "rename":
        find(root, edit[1]).tag = edit[2]
    elif op == "set":
        find(root, edit[1]).set(edit[2], edit[3])
    elif op == "unset":
        find(root, edit[1]).attrib.pop(edit[2], None)
    elif op == "text":
        find(root, edit[1]).text = edit[2]
    elif op == "import":
        _, path, text, sub = edit
        other = find(ET.fromstring(text), sub)
        c = copy.deepcopy(other)
        c.tail = None
        find(root, path).append(c)
    else:
        raise ValueError(op)
    return root


def main():
    spec = json.load(open(sys.argv[1], encoding="utf-8"))
    ours = open(sys.argv[2], "rb").read().decode("utf-8")
    root = ET.fromstring(spec["input"]) if spec.get("input") else None
    for edit in spec["edits"]:
        root = apply(root, edit)
    want = ET.canonicalize(ET.tostring(root, encoding="unicode"))
    try:
        got = ET.canonicalize(ours)
    except ET.ParseError as e:
        print("ours does not parse: %s\n%s" % (e, ours))
        return 1
    if got != want:
        print("ours:  %s\netree: %s" % (got, want))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
