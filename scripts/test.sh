#!/usr/bin/env bash
# Installs, builds two test trees and runs every test through ctest in each:
#   build/asan  AddressSanitizer and UndefinedBehaviorSanitizer, built for 32 bits (g++ -m32
#               with the i386 libraries, cmake/toolchain-i386.cmake): size_t and long have
#               32 bits as on the console's ARM processor, so a shift or a product that
#               needs 64 bits fails here as a memory error does
#   build/tsan  ThreadSanitizer, built with clang for 64 bits: its ThreadSanitizer is
#               clang's own, and its -Wthread-safety checks the lock annotations (the HTTP
#               library's and the transfer engine's, as errors); the other trees stay with g++
# Every test runs in both trees; a new tests/*_test.cpp joins both without further ado.
# Then each test program of build/asan and of build/tsan runs once more whole in one
# process, its cases shuffled (the ctest entries labelled "whole"): a case that passes only
# in a process of its own fails there. Each run ends with its ctest summary; the script
# fails when any run fails. Before the builds, a result-code literal outside the error
# headers fails the run at once (scripts/check-result-literals.py lists them), and so does
# a README or a note of docs/ that names a function in a file that does not define it
# (scripts/check-readme-names.py).
# Between the builds and the test runs, every benchmark program is built (build/bench)
# and started once with a few of its rows (bench/run-all.sh --quick), so a benchmark that
# no longer builds or runs fails the run; its figures are no measurement and go to
# build/bench/quick.md.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh --bench --i386
python3 scripts/check-result-literals.py
python3 scripts/check-readme-names.py
# A tree configured with another compiler or for another word size is made again: cmake
# does not switch one in place.
if [ -f build/asan/CMakeCache.txt ] && ! grep -q '^CMAKE_TOOLCHAIN_FILE:[A-Z]*=.*toolchain-i386.cmake' build/asan/CMakeCache.txt; then
  rm -rf build/asan
fi
bash scripts/build.sh build/asan -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-i386.cmake -DOXA_SANITIZE=ON -DOXA_TESTS=ON
if [ -f build/tsan/CMakeCache.txt ] && ! grep -q '^CMAKE_CXX_COMPILER:[A-Z]*=.*clang++' build/tsan/CMakeCache.txt; then
  rm -rf build/tsan
fi
bash scripts/build.sh build/tsan -DOXA_TSAN=ON -DOXA_TESTS=ON -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
echo "=== benchmarks: every program once (bench/run-all.sh --quick)"
bash bench/run-all.sh --quick --out build/bench/quick.md
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
# A report makes the program exit non-zero at its end, so the test fails. No suppressions.
export TSAN_OPTIONS="second_deadlock_stack=1"
# Many tests spend much of their time waiting on peer processes, network namespaces and
# time-outs: on a small machine two tests run per core.
cores="$(nproc)"
if [ "$cores" -lt 4 ]; then jobs=$((cores * 2)); else jobs=$((cores + 2)); fi
status=0
failed=()
for tree in asan tsan; do
  echo "=== ctest in build/$tree"
  rm -f "build/$tree/failed-tests.txt" "build/$tree/failed-run.log"
  if ! (cd "build/$tree" && ctest -LE whole --output-on-failure --timeout 600 -j "$jobs"); then
    status=1
    failed+=("$tree")
    cp "build/$tree/Testing/Temporary/LastTestsFailed.log" "build/$tree/failed-tests.txt" 2>/dev/null || true
    # ctest's own log of this run: the whole run below writes build/asan's anew.
    cp "build/$tree/Testing/Temporary/LastTest.log" "build/$tree/failed-run.log" 2>/dev/null || true
  fi
done
# After the cases, so that no case runs beside its own program's whole run. A failed whole
# run names its seed ("Randomizing tests' orders with a seed of N"): the same
# --gtest_shuffle --gtest_random_seed=N gives the same order again.
whole_failed=()
for tree in asan tsan; do
  echo "=== ctest in build/$tree: each test program whole, shuffled"
  rm -f "build/$tree/failed-whole.txt" "build/$tree/failed-whole-run.log"
  if ! (cd "build/$tree" && ctest -L whole --output-on-failure -j "$jobs"); then
    status=1
    whole_failed+=("$tree")
    cp "build/$tree/Testing/Temporary/LastTestsFailed.log" "build/$tree/failed-whole.txt" 2>/dev/null || true
    cp "build/$tree/Testing/Temporary/LastTest.log" "build/$tree/failed-whole-run.log" 2>/dev/null || true
  fi
done
# A failure in the first tree scrolls far up behind the second tree's run, and a CI log may
# be read only at its end: repeat there, for each failed test, the end of its output (from
# ctest's own log), whether it fails again when run alone, and the list (the status stays
# failed whatever the second run gives).
for tree in "${failed[@]}"; do
  dir="build/$tree"
  [ -f "$dir/failed-tests.txt" ] || continue  # ctest failed before any test ran
  echo "=== failed in $dir: the end of each one's output"
  while IFS=: read -r _ name; do
    [ -n "$name" ] || continue
    echo "--- $name"
    awk -v n="$name" '$0 ~ ("Testing: " n "$") {p = 1; k = 0; m = 0; next}
      p && / end time: / {p = 0}
      p && m < 16 && /Failure|[Ee]rror|Expected|Which is|Value of|Actual|[Tt]imeout|Sanitizer|SUMMARY|FAILED|Traceback|assert/ {hits[m++] = $0}
      p {last[k++ % 6] = $0}
      END {for (i = 0; i < m; i++) print "  " hits[i]
           print "  ..."; s = (k > 6) ? k - 6 : 0; for (i = s; i < k; i++) print "  " last[i % 6]}' \
      "$dir/failed-run.log"
    if (cd "$dir" && ctest -R "^${name}\$" --no-tests=error --timeout 600 >/dev/null 2>&1); then
      echo "  (passed when run again alone)"
    else
      echo "  (failed again when run alone)"
    fi
  done < "$dir/failed-tests.txt"
done
for tree in "${failed[@]}"; do
  echo "=== tests that failed in build/$tree:"
  sed 's/^/  /' "build/$tree/failed-tests.txt" 2>/dev/null || true
done
for tree in "${whole_failed[@]}"; do
  echo "=== whole programs that failed in build/$tree (seed, failed cases):"
  sed 's/^/  /' "build/$tree/failed-whole.txt" 2>/dev/null || true
  grep -E "Randomizing tests' orders with a seed|^\[  FAILED  \] [^ ]+\.[^ ]+ \(" "build/$tree/failed-whole-run.log" 2>/dev/null |
    sed 's/^/  /' || true
done
exit "$status"
