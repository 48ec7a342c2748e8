#!/usr/bin/env python3
"""Fails on a README or note that names a function, class or table in a file that does not define it.

The READMEs, and the notes of docs/ that follow data across the libraries, lead a reader
through the code by pairs of a name and the file that holds it,
"`tejZoviDownloadRegisterTask` (tej_zovi_api_tasks.cpp)" or a list of names before one
file, "`mainProcess`, `runPackage` and `copy` (yra_act_dl_pkg.cpp)". This check reads every
tracked README.md and every Markdown file below docs/ and, for each such pair (names in backticks right before a parenthesis
whose first item is a file path, the files being the leading items of that form), looks up
each file (below the README's folder first, then anywhere in the checkout, by the end of its
path) and fails when a name is defined in none of them. A name is defined in a C or C++
file by a function's definition (or, in a header, its declaration), a class, struct, union
or enum with its body, a type alias, a macro, a namespace or a variable (a table, a lock);
in a Python, shell or JavaScript file by its def, class, function or assignment; in a CMake
file by its function or target. A qualified name, `YraAct::execute`, needs its last part
defined and each qualifier named in the file. Backticked texts that are no identifier
(a path, an option, a log line) are not looked up.

usage: scripts/check-readme-names.py [ROOT]     exit 0 when every pair holds, 1 with a list
"""
import os
import re
import subprocess
import sys

NAME = re.compile(r"^~?[A-Za-z_]\w*(?:::~?[A-Za-z_]\w*)*(?:\(\))?$")
FILE = re.compile(r"^[\w./-]*\w\.(?:cpp|cc|c|h|hpp|py|sh|js|cmake)$|^(?:[\w./-]*/)?CMakeLists\.txt$")
# A parenthesis right after a backticked name, and the backticked names joined to it
# before ("`a`, `b` and `c` (file)").
PAIR = re.compile(r"((?:`[^`\n]+`(?:,\s*|\s+and\s+|\s+or\s+|\s*/\s*))*`[^`\n]+`)\s*\(([^()]*)\)")
TICKED = re.compile(r"`([^`\n]+)`")
CLIKE = (".cpp", ".cc", ".c", ".h", ".hpp", ".js")
KEYWORDS = {"return", "else", "case", "delete", "new", "throw", "goto", "sizeof", "co_return", "co_await",
            "if", "while", "for", "switch", "do"}
# Words before a name that declare it without making a variable (a forward declaration).
DECLARERS = {"class", "struct", "union", "enum", "friend", "typename", "namespace", "using"}


def tracked_files(root):
    listed = subprocess.run(["git", "-C", root, "ls-files", "--cached", "--others", "--exclude-standard"],
                            check=True, stdout=subprocess.PIPE, text=True).stdout.split("\n")
    return [p for p in listed if p and os.path.isfile(os.path.join(root, p))]


def without_comments(text):
    """C-like text with comments and string and character literals blanked, lines kept."""
    pattern = re.compile(r"//[^\n]*|/\*.*?\*/|\"(?:\\.|[^\"\\\n])*\"|'(?:\\.|[^'\\\n])*'", re.S)
    return pattern.sub(lambda m: re.sub(r"[^\n]", " ", m.group(0)), text)


def closing_paren(text, start):
    """The index after the parenthesis that closes the one at start, or -1."""
    depth = 0
    for i in range(start, len(text)):
        if text[i] == "(":
            depth += 1
        elif text[i] == ")":
            depth -= 1
            if depth == 0:
                return i + 1
    return -1


# What may follow a function's parameters before its body: qualifiers, a trailing return
# type and annotation macros in capitals (OXA_REQUIRES(r->lock)).
AFTER_PARAMS = re.compile(r"(?:\s|const\b|noexcept(?:\([^)]*\))?|override\b|final\b|volatile\b|&&?|mutable\b|"
                          r"->\s*[\w:<>,*& ]+?(?=[{;=])|throw\(\)|"
                          r"\b[A-Z][A-Z0-9]*_[A-Z0-9_]*\b(?:\((?:[^()]|\([^()]*\))*\))?)*")


def defines_function(code, name, header):
    for m in re.finditer(r"\b%s\s*\(" % re.escape(name), code):
        before = code[:m.start()].rstrip()
        # A call through an object, or a keyword before it (a return, a condition).
        if before.endswith((".", "->")):
            continue
        word = re.search(r"(\w+)$", before)
        if word and word.group(1) in KEYWORDS:
            continue
        if not before or before[-1] not in "_*&>:~" and not before[-1].isalnum():
            # A constructor or destructor in its class body follows a brace, a semicolon or
            # an access label; anything else is a call.
            if not (before.endswith(("{", "}", ";")) or re.search(r"\b(?:public|private|protected)\s*:$", before)):
                continue
        end = closing_paren(code, m.end() - 1)
        if end < 0:
            continue
        rest = code[end:]
        skip = AFTER_PARAMS.match(rest)
        rest = rest[skip.end():] if skip else rest
        if rest.startswith("{") or (rest.startswith(":") and not rest.startswith("::")) or rest.startswith("try"):
            return True
        if re.match(r"=\s*(?:default|delete|0)\b", rest):
            return True
        if header and rest.startswith(";"):
            return True
    return False


def defines_clike(code, name, header):
    n = re.escape(name)
    if defines_function(code, name, header):
        return True
    # An attribute or an annotation macro in capitals may stand before the name
    # (class OXA_CAPABILITY("mutex") Lock).
    if re.search(r"\b(?:class|struct|union|enum(?:\s+class)?)\s+(?:\[\[[^\]]*\]\]\s*)?"
                 r"(?:[A-Z][A-Z0-9]*_[A-Z0-9_]*(?:\([^)]*\))?\s+)?%s\b\s*(?:final\b\s*)?[{:]" % n, code):
        return True
    # A class whose members are defined here (its body being in a header).
    for m in re.finditer(r"\b%s\s*::\s*(~?\w+)" % n, code):
        if m.group(1) != name and defines_function(code[m.start():], m.group(1), header):
            return True
    if re.search(r"\busing\s+%s\s*=|\btypedef\b[^;]*\b%s\s*;|^\s*#\s*define\s+%s\b|\bnamespace\s+(?:\w+::)*%s\b"
                 % (n, n, n, n), code, re.M):
        return True
    # A variable: a type (or a pointer, reference or template) before it, an initialiser,
    # a size or the end of the declaration after it.
    for m in re.finditer(r"([\w>*&\]:])\s*\b%s\s*(?:\[[^\]]*\]\s*)*(?:=|\{|;|\()" % n, code):
        word = re.search(r"(\w+)\s*$", code[:m.start(1) + 1])
        if word and word.group(1) in KEYWORDS | DECLARERS:
            continue
        if m.group(0).rstrip().endswith("("):
            continue  # a function, looked for above
        return True
    return False


def text_of(path):
    """A file's text, or None when it cannot be read."""
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except OSError:
        return None


def defines(path, name):
    text = text_of(path)
    if text is None:
        return False
    n = re.escape(name)
    base = os.path.basename(path)
    if path.endswith(CLIKE):
        code = without_comments(text)
        return defines_clike(code, name, path.endswith((".h", ".hpp")))
    if path.endswith(".py"):
        return re.search(r"^\s*(?:async\s+def|def|class)\s+%s\b|^\s*%s\s*(?::[^=\n]*)?=" % (n, n), text, re.M) is not None
    if path.endswith(".sh"):
        return re.search(r"^\s*(?:function\s+)?%s\s*\(\)|^\s*(?:local\s+|export\s+)?%s=" % (n, n), text, re.M) is not None
    if path.endswith(".cmake") or base == "CMakeLists.txt":
        return re.search(r"\b(?:function|macro|add_executable|add_library|add_custom_target|oxa_library|oxa_fuzzer)"
                         r"\s*\(\s*%s\b|\badd_test\s*\(\s*NAME\s+%s\b" % (n, n), text, re.I) is not None
    return False


def qualifiers_named(path, qualifiers):
    text = text_of(path)
    return text is not None and all(re.search(r"\b%s\b" % re.escape(q), text) for q in qualifiers)


def find_files(files, readme_dir, wanted):
    """The checked-out files whose path ends with wanted: below the README's folder first."""
    wanted = wanted.lstrip("./") if wanted.startswith("./") else wanted
    matches = [p for p in files if p == wanted or p.endswith("/" + wanted)]
    below = [p for p in matches if readme_dir == "" or p.startswith(readme_dir + "/")]
    return below or matches


def pairs(text):
    """(line number, names, files) of each name-and-file pair of a README."""
    for m in PAIR.finditer(text):
        items = [i.strip().strip("`").strip() for i in re.split(r"[,;]", m.group(2))]
        files = []
        for item in items:
            if not FILE.match(item):
                break
            files.append(item)
        if not files:
            continue
        names = [t.strip() for t in TICKED.findall(m.group(1))]
        names = [t[:-2] if t.endswith("()") else t for t in names if NAME.match(t)]
        if names:
            yield text.count("\n", 0, m.start()) + 1, names, files


def checked(path):
    """A README anywhere, or a note below docs/."""
    return os.path.basename(path) == "README.md" or (path.startswith("docs/") and path.endswith(".md"))


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    files = tracked_files(root)
    failures = []
    count = 0
    for readme in sorted(p for p in files if checked(p)):
        readme_dir = os.path.dirname(readme)
        text = text_of(os.path.join(root, readme)) or ""
        for line, names, wanted in pairs(text):
            paths = []
            for w in wanted:
                found = find_files(files, readme_dir, w)
                if not found:
                    failures.append("%s:%d: no file %s" % (readme, line, w))
                paths += found
            if not paths:
                continue
            for name in names:
                count += 1
                parts = name.split("::")
                ok = any(defines(os.path.join(root, p), parts[-1]) and
                         qualifiers_named(os.path.join(root, p), parts[:-1]) for p in paths)
                if not ok:
                    failures.append("%s:%d: `%s` is defined in none of %s" % (readme, line, name, ", ".join(wanted)))
    if failures:
        print("README and note names that their files do not define:")
        for f in failures:
            print("  " + f)
        return 1
    print("README and note names: %d names in their files" % count)
    return 0


if __name__ == "__main__":
    sys.exit(main())
