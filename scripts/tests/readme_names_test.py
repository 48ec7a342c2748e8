#!/usr/bin/env python3
"""scripts/check-readme-names.py on a small checkout: each README pair of the table below
either holds (the file defines the name) or is reported with its README line, the pairs of a
note below docs/ are checked alike, and nothing else is reported (a Markdown file elsewhere
is no README).

    readme_names_test.py CHECKER
"""
import os
import shutil
import subprocess
import sys
import tempfile

CHECKER = sys.argv[1]

SOURCES = {
    "lib/src/api.cpp": """
// tejOldName() was the entry before; a comment names no definition.
int32_t tejEntry(const Param* p, int32_t* id) {
  return helper(p, id);
}
static int helper(const Param* p,
                  int32_t* id) noexcept {
  tejCalledOnly(p);
  return 0;
}
int32_t Engine::run(int x) const {
  return x;
}
Engine::Engine() : count_(0) {}
std::mutex g_lock;
const char* const kTable[] = {"a", "b"};
int user() { return g_unused; }
int32_t readLocked(Request* r, int n)
    OXA_REQUIRES(r->lock) {
  return n;
}
int32_t lockedRead(Request* r) OXA_REQUIRES(r->lock) {
  return 0;
}
int32_t unlockedRead(Request* r)
    OXA_NO_THREAD_SAFETY_ANALYSIS {
  return 0;
}
""",
    "lib/include/lib/api.h": """
class Engine {
 public:
  int32_t run(int x) const;
};
class Forward;
int32_t tejDeclared(int x);
class OXA_CAPABILITY("mutex") EngineLock {
 public:
  void Lock();
};
""",
    "lib/src/other.cpp": "int32_t tejDeclaredHereOnly(int x);\n",
    "lib/tools/peer.py": "def serve(port):\n    pass\n\nclass Peer:\n    pass\n",
    "lib/CMakeLists.txt": "add_executable(lib_tool main.cpp)\n",
    "lib/run.sh": "start_peer() {\n  :\n}\n",
}

# A note of docs/, naming files by their whole path, and what the checker says of each line.
NOTE = [
    ("`Engine::run` (lib/src/api.cpp), then `tejEntry` (lib/src/api.cpp)", None),
    ("`tejGone` (lib/src/api.cpp)", "`tejGone` is defined in none of lib/src/api.cpp"),
]

# README line, and what the checker says of it (None: it holds).
TABLE = [
    ("`tejEntry` (src/api.cpp)", None),
    ("`tejOldName` (src/api.cpp)", "`tejOldName` is defined in none of src/api.cpp"),
    ("`tejCalledOnly` (src/api.cpp)", "`tejCalledOnly` is defined in none of src/api.cpp"),
    ("`helper()` (src/api.cpp)", None),
    ("`readLocked` (src/api.cpp)", None),
    ("`Engine::run` (src/api.cpp)", None),
    ("`Motor::run` (src/api.cpp)", "`Motor::run` is defined in none of src/api.cpp"),
    ("`Engine` (src/api.cpp)", None),
    ("`Engine` (api.h)", None),
    ("`Forward` (api.h)", "`Forward` is defined in none of api.h"),
    ("`EngineLock` (api.h)", None),
    ("`tejDeclared` (include/lib/api.h)", None),
    ("`tejDeclaredHereOnly` (src/other.cpp)", "`tejDeclaredHereOnly` is defined in none of src/other.cpp"),
    ("`g_lock` (src/api.cpp, recursive)", None),
    ("`g_unused` (src/api.cpp)", "`g_unused` is defined in none of src/api.cpp"),
    ("`kTable` (src/api.cpp)", None),
    ("`lockedRead` and `unlockedRead` (src/api.cpp)", None),
    ("`tejEntry`, `helper` and `tejGone` (src/api.cpp)", "`tejGone` is defined in none of src/api.cpp"),
    ("`tejDeclared` (src/other.cpp, include/lib/api.h)", None),
    ("`tejEntry` (src/missing.cpp)", "no file src/missing.cpp"),
    ("`serve` and `Peer` (`tools/peer.py`)", None),
    ("`lib_tool` (CMakeLists.txt)", None),
    ("`start_peer` (run.sh)", None),
    # Not pairs: a parenthesis that does not start with a file, a backticked path or option.
    ("`tejNowhere` (the entry, src/api.cpp)", None),
    ("`include/lib/api.h` (src/api.cpp)", None),
    ("`--flag` (run.sh)", None),
]


def main():
    root = tempfile.mkdtemp(prefix="oxa-readme-names-test-")
    try:
        for path, text in SOURCES.items():
            os.makedirs(os.path.dirname(os.path.join(root, path)), exist_ok=True)
            with open(os.path.join(root, path), "w") as f:
                f.write(text)
        with open(os.path.join(root, "lib/README.md"), "w") as f:
            f.write("# lib\n\n" + "".join("- %s.\n" % line for line, _ in TABLE))
        os.makedirs(os.path.join(root, "docs"))
        with open(os.path.join(root, "docs/life.md"), "w") as f:
            f.write("# life\n\n" + "".join("%d. %s.\n" % (n + 1, line) for n, (line, _) in enumerate(NOTE)))
        with open(os.path.join(root, "lib/notes.md"), "w") as f:
            f.write("`tejNowhereElse` (src/api.cpp)\n")
        subprocess.run(["git", "init", "-q", root], check=True)
        r = subprocess.run([sys.executable, CHECKER, root], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                           text=True)
        want = ["lib/README.md:%d: %s" % (n + 3, said) for n, (_, said) in enumerate(TABLE) if said]
        want += ["docs/life.md:%d: %s" % (n + 3, said) for n, (_, said) in enumerate(NOTE) if said]
        got = [l.strip() for l in r.stdout.splitlines() if l.startswith("  ")]
        failures = []
        if r.returncode != 1:
            failures.append("exit status %d, not 1" % r.returncode)
        for line in want:
            if line not in got:
                failures.append("not reported: %s" % line)
        for line in got:
            if line not in want:
                failures.append("reported wrongly: %s" % line)
        # Once the wrong pairs are gone the checkout passes.
        with open(os.path.join(root, "lib/README.md"), "w") as f:
            f.write("".join("- %s.\n" % line for line, said in TABLE if not said))
        with open(os.path.join(root, "docs/life.md"), "w") as f:
            f.write("".join("- %s.\n" % line for line, said in NOTE if not said))
        r = subprocess.run([sys.executable, CHECKER, root], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                           text=True)
        if r.returncode != 0:
            failures.append("the right pairs alone exit %d: %s" % (r.returncode, r.stdout))
        for f in failures:
            print("FAIL: " + f)
        print("%d cases, %d failures" % (len(TABLE) + len(NOTE), len(failures)))
        return 1 if failures else 0
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
