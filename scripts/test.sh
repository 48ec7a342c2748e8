#!/usr/bin/env bash
# Installs, builds two test trees and runs every test through ctest in each:
#   build/asan  AddressSanitizer and UndefinedBehaviorSanitizer
#   build/tsan  ThreadSanitizer
# Every test runs in both trees; a new tests/*_test.cpp joins both without further ado.
# Each run ends with its ctest summary; the script fails when either run fails.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh build/asan -DOXA_SANITIZE=ON -DOXA_TESTS=ON
bash scripts/build.sh build/tsan -DOXA_TSAN=ON -DOXA_TESTS=ON
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
# A report makes the program exit non-zero at its end, so the test fails. No suppressions.
export TSAN_OPTIONS="second_deadlock_stack=1"
status=0
for tree in asan tsan; do
  echo "=== ctest in build/$tree"
  (cd "build/$tree" && ctest --output-on-failure --timeout 600 -j "$(nproc)") || status=1
done
exit "$status"
