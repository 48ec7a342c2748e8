#!/usr/bin/env bash
# Fuzzes the libFuzzer targets from their kept corpora and merges what they find back.
#   scripts/fuzz.sh [-j N] [SECONDS] [TARGET...]
# Builds the clang tree build/fuzz (-DOXA_FUZZ=ON, AddressSanitizer and UBSan), then runs
# each chosen target (all of them by default) for SECONDS (default 600), at most N at
# once (default: the number of cores). A target starts from its named seeds
# (fuzz/corpus/TARGET/ beside it), its regression inputs (fuzz/regressions/TARGET/) and
# its grown corpus, unpacked from fuzz/corpus/TARGET_seed_corpus.zip, and writes what it
# finds into a scratch corpus. Then a fresh -merge=1 of all of them into an empty folder
# keeps a minimal set with the same coverage (so the corpus can shrink as well as grow),
# and that set, less the seeds and regression inputs, is packed into the archive again.
# Crash, time-out and leak inputs are kept in build/fuzz/fuzz-run/TARGET/artifacts/ and
# copied into fuzz/regressions/TARGET/, to be committed with their fix.
# Prints one table and exits 1 when any target found a crash, time-out or leak (or
# failed to run). A target stops at its first finding.
# Environment: FUZZ_CC / FUZZ_CXX (default clang / clang++), FUZZ_TIMEOUT (seconds one
# input may take before it counts as a time-out, default 10).
set -euo pipefail
cd "$(dirname "$0")/.."

usage() { echo "usage: $0 [-j N] [SECONDS] [TARGET...]" >&2; exit 2; }
jobs=$(nproc)
while getopts "j:h" opt; do
  case $opt in
    j) jobs=$OPTARG ;;
    *) usage ;;
  esac
done
shift $((OPTIND - 1))
seconds=600
if [[ $# -gt 0 && $1 =~ ^[0-9]+$ ]]; then seconds=$1; shift; fi
[[ $jobs =~ ^[1-9][0-9]*$ && $seconds -gt 0 ]] || usage

tree=build/fuzz
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}"
export CCACHE_NOHASHDIR=1
CC="${FUZZ_CC:-clang}" CXX="${FUZZ_CXX:-clang++}" cmake -S . -B "$tree" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOXA_FUZZ=ON -DOXA_SANITIZE=ON -DOXA_TESTS=OFF >/dev/null

# The tree's list of targets: name, program, seeds, archive, regression inputs.
declare -A program seeds archive regressions
all=()
while read -r name prog seed zip regr; do
  [[ -n $name ]] || continue
  program[$name]=$prog
  seeds[$name]=$seed
  archive[$name]=$zip
  regressions[$name]=$regr
  all+=("$name")
done <"$tree/fuzz_targets.txt"
targets=("$@")
[[ ${#targets[@]} -gt 0 ]] || targets=("${all[@]}")
for t in "${targets[@]}"; do
  [[ -n ${program[$t]:-} ]] || { echo "unknown fuzz target: $t (known: ${all[*]})" >&2; exit 2; }
done
cmake --build "$tree" -j "$jobs" --target "${targets[@]}"

run=$tree/fuzz-run
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:strict_string_checks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

count() { find "$1" -maxdepth 1 -type f -name "${2:-*}" 2>/dev/null | wc -l; }

corpus_tool() { python3 scripts/fuzz-corpus.py "$@"; }

# Fuzzes one target and writes its row to $run/TARGET/result.
fuzz_one() {
  local t=$1 prog=${program[$1]} seed=${seeds[$1]} zip=${archive[$1]} regr=${regressions[$1]}
  local dir=$run/$1
  rm -rf "$dir"
  mkdir -p "$dir/corpus" "$dir/scratch" "$dir/min" "$dir/artifacts" "$seed"
  local before status=ok
  before=$(corpus_tool unpack "$zip" "$dir/corpus")
  local inputs=("$dir/corpus" "$seed")
  [[ -d $regr ]] && inputs+=("$regr")
  # New inputs go to the first directory (scratch); the others are only read.
  # The processor time it used is kept too: on a busy machine the wall time overstates it.
  /usr/bin/time -f "%U %S" -o "$dir/cpu" \
    "$prog" -max_total_time="$seconds" -timeout="${FUZZ_TIMEOUT:-10}" -print_final_stats=1 \
    -artifact_prefix="$dir/artifacts/" "$dir/scratch" "${inputs[@]}" >"$dir/fuzz.log" 2>&1 || status=failed
  local cpu
  cpu=$(awk 'NF == 2 && $1 ~ /^[0-9.]+$/ { printf "%d", $1 + $2 }' "$dir/cpu" 2>/dev/null)
  local runs
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/fuzz.log" | tail -1)
  # A minimal set with the coverage of everything the target has seen, packed again.
  local after=$before
  if "$prog" -merge=1 -timeout="${FUZZ_TIMEOUT:-10}" "$dir/min" "${inputs[@]}" "$dir/scratch" \
      >"$dir/merge.log" 2>&1; then
    after=$(corpus_tool pack "$dir/min" "$zip" "$seed" "$regr")
  else
    status=failed
  fi
  local crashes timeouts leaks
  crashes=$(( $(count "$dir/artifacts" 'crash-*') + $(count "$dir/artifacts" 'oom-*') ))
  timeouts=$(count "$dir/artifacts" 'timeout-*')
  leaks=$(count "$dir/artifacts" 'leak-*')
  if [[ $((crashes + timeouts + leaks)) -gt 0 ]]; then
    status=found
    mkdir -p "$regr"
    cp "$dir"/artifacts/* "$regr"/
  fi
  echo "$t ${runs:-0} ${cpu:-0} $before $after $crashes $timeouts $leaks $status" >"$dir/result"
}

echo "fuzzing ${#targets[@]} targets for ${seconds}s each, $jobs at once"
running=0
for t in "${targets[@]}"; do
  if [[ $running -ge $jobs ]]; then wait -n || true; running=$((running - 1)); fi
  fuzz_one "$t" &
  running=$((running + 1))
done
wait

rc=0
{
  echo "target runs cpu_s before after crashes timeouts leaks result"
  for t in "${targets[@]}"; do
    if [[ -f $run/$t/result ]]; then cat "$run/$t/result"; else echo "$t 0 - - - - - - failed"; fi
  done
} | column -t -R 2,3,4,5,6,7,8
for t in "${targets[@]}"; do
  read -r _ _ _ _ _ _ _ _ status <"$run/$t/result" 2>/dev/null || status=failed
  case $status in
    ok) ;;
    found)
      rc=1
      for a in "$run/$t"/artifacts/*; do echo "$t: $a"; done ;;
    *)
      rc=1
      echo "$t: did not run to the end, see $run/$t/fuzz.log" ;;
  esac
done
exit $rc
