#!/usr/bin/env bash
# Runs every benchmark that measures the system beside a peer, one program after the
# other in one run, and writes one table of the results to bench/RESULTS.md (or OUT).
#   bench/run-all.sh [--quick] [--out FILE] [--raw DIR] [PROGRAM...]
#     --quick    a short subset: every program once, a few of its rows, little repetition
#                (what CI runs, so a benchmark that stops building or running fails it)
#     --raw DIR  keep each program's JSON and output in DIR (python3 bench/results.py --dir
#                DIR rewrites the table from them)
#     PROGRAM    run only these programs (names as in the list below, e.g. json xml)
# Environment: OXA_BENCH_BUILD (build tree, default build/bench), OXA_BENCH_JOBS (build
# jobs, default the core count). The tree is configured and the benchmark programs built
# when missing or out of date. Programs that need namespaces run only as root.
# Each program writes Google Benchmark's JSON (--benchmark_out); bench/results.py pairs
# our rows with the peer's rows of the same program and writes the table. The exit status
# is 1 when a program failed: it exited non-zero, reported an error in a row, or ran none.
set -euo pipefail
cd "$(dirname "$0")/.."

quick=0
out=bench/RESULTS.md
only=()
raw=
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) quick=1 ;;
    --out) out="$2"; shift ;;
    --raw) raw="$2"; shift ;;
    -h|--help) sed -n '2,13p' "$0"; exit 0 ;;
    -*) echo "run-all: unknown option $1" >&2; exit 2 ;;
    *) only+=("$1") ;;
  esac
  shift
done

build=${OXA_BENCH_BUILD:-build/bench}
jobs=${OXA_BENCH_JOBS:-$(nproc)}

# name;binary under the build tree;root only;arguments of a full run;arguments of a quick run
# (a quick run skips a program whose quick arguments are "-"; none does now).
programs=(
  "json;bench/json/json_bench;0;--benchmark_repetitions=3;--benchmark_filter=/0\$ --benchmark_min_time=0.1"
  "qz_json;bench/qz/qz_json_bench;0;--benchmark_repetitions=3;--benchmark_filter=twitter --benchmark_min_time=0.1"
  "xml;bench/xml/oxa_xml_bench;0;--benchmark_repetitions=3;--benchmark_filter=^[a-z0-9]+/(flat|attributes|one-tag)/64KiB --benchmark_min_time=0.1"
  "hash;bench/hash/oxa_hash_bench;0;--benchmark_repetitions=3;--benchmark_filter=/4096\$ --benchmark_min_time=0.1"
  "qz_queue;bench/qz/qz_queue_bench;0;--benchmark_repetitions=3;--benchmark_min_time=0.1"
  "taskstore;bench/taskstore/oxa_taskstore_bench;0;;--benchmark_filter=/1024 --benchmark_min_time=0.2"
  "taskengine;bench/taskengine/oxa_taskengine_bench;0;;--benchmark_filter=Restore/0\$ --benchmark_min_time=0.05"
  "trovex;bench/trovex/oxa_trovex_bench;0;;--benchmark_filter=BitmapCommit/1\$ --benchmark_min_time=0.05"
  "trovex_install;bench/trovex/oxa_trovex_install_bench;0;;--benchmark_filter=Install_File"
  "http;bench/http/oxa_http_bench;0;;--benchmark_filter=BM_SmallKeepAliveGets_Ours"
  "https;bench/http/oxa_https_bench;0;;--benchmark_filter=BM_HttpsSmallKeepAliveGets_Ours"
  "tls;bench/tls/oxa_tls_bench;0;;--benchmark_filter=BM_HandshakeOurs"
  "zovi_download;bench/zovi/oxa_zovi_download_bench;0;--benchmark_filter=-BM_Pkg;--benchmark_filter=BM_Engine/ranges:4/https:0/workers:4"
  "zovi_pkg;bench/zovi/oxa_zovi_download_bench;0;--benchmark_filter=BM_Pkg --benchmark_repetitions=3 --benchmark_enable_random_interleaving=true;-"
  "qz_websocket;bench/qz/qz_websocket_bench;0;;--benchmark_filter=BM_OurClientEcho/64/ --benchmark_min_time=0.05"
  "net;bench/net/oxa_net_bench;1;;--benchmark_filter=BM_UdpPingPongLibrary --benchmark_min_time=0.05"
  "dhcp;bench/dhcp/oxa_dhcp_bench;1;;--benchmark_filter=BM_LinkUpToLeaseOurs"
  "pppoe;bench/pppoe/oxa_pppoe_bench;1;;--benchmark_filter=BM_PppoeDiscovery/rp_pppoe:0"
)

wanted() {
  [ "${#only[@]}" -eq 0 ] && return 0
  local n
  for n in "${only[@]}"; do [ "$n" = "$1" ] && return 0; done
  return 1
}

targets=()
for p in "${programs[@]}"; do
  IFS=';' read -r name bin _ _ quickArgs <<<"$p"
  wanted "$name" || continue
  [ "$quick" -eq 1 ] && [ "$quickArgs" = "-" ] && continue
  targets+=("$(basename "$bin")")
done
if [ "${#targets[@]}" -eq 0 ]; then
  echo "run-all: no program selected" >&2
  exit 2
fi

export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}" CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}" CCACHE_NOHASHDIR=1
if [ ! -f "$build/build.ninja" ] &&
   ! log=$(cmake -S . -B "$build" -G Ninja -DOXA_BENCH=ON -DOXA_TESTS=OFF -DCMAKE_BUILD_TYPE=Release 2>&1); then
  echo "$log" >&2
  exit 1
fi
if ! log=$(cmake --build "$build" -j "$jobs" --target "${targets[@]}" 2>&1); then
  echo "$log" >&2
  exit 1
fi
commit=$(git rev-parse --short HEAD 2>/dev/null || echo -)
git diff --quiet HEAD 2>/dev/null || commit+=" with local changes"

if [ -n "$raw" ]; then
  results=$raw
  mkdir -p "$results"
  rm -f "$results"/*.json "$results"/*.log "$results/seconds"
else
  results=$(mktemp -d)
  trap 'rm -rf "$results"' EXIT
fi
read -r load0 _ </proc/loadavg
start=$(date -u '+%Y-%m-%d %H:%M UTC')
t0=$(date +%s)
failed=()
set -f  # the arguments below are split into words but never expanded as file names
for p in "${programs[@]}"; do
  IFS=';' read -r name bin needsRoot fullArgs quickArgs <<<"$p"
  wanted "$name" || continue
  args=$fullArgs
  if [ "$quick" -eq 1 ]; then
    [ "$quickArgs" = "-" ] && continue
    args=$quickArgs
  fi
  if [ "$needsRoot" = 1 ] && [ "$(id -u)" -ne 0 ]; then
    echo "run-all: $name skipped (needs root)" >&2
    continue
  fi
  echo "run-all: $name" >&2
  s0=$(date +%s)
  # shellcheck disable=SC2086  # the arguments are words
  if ! "$build/$bin" --benchmark_out="$results/$name.json" --benchmark_out_format=json \
      --benchmark_report_aggregates_only=true $args >"$results/$name.log" 2>&1; then
    echo "run-all: $name failed (last lines of its output follow)" >&2
    tail -5 "$results/$name.log" >&2
    failed+=("$name")
  elif ! python3 - "$results/$name.json" <<'PY'
import json, sys
rows = json.load(open(sys.argv[1])).get("benchmarks", [])
bad = [r["name"] for r in rows if r.get("error_occurred")]
for n in bad:
    print("run-all:   %s: %s" % (n, next(r.get("error_message", "") for r in rows if r["name"] == n)), file=sys.stderr)
sys.exit(1 if bad or not rows else 0)
PY
  then
    echo "run-all: $name failed (a row reported an error, or no row ran)" >&2
    failed+=("$name")
  fi
  echo "$name $(( $(date +%s) - s0 ))" >>"$results/seconds"
done
read -r load1 _ </proc/loadavg

mkdir -p "$(dirname "$out")"
python3 - "$results/meta.json" "$start" "$(nproc)" "$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)" \
  "$load0" "$load1" "$(( $(date +%s) - t0 ))" "$commit" "$quick" <<'PY'
import json, sys
keys = ["date", "cores", "cpu", "load", "load_end", "seconds", "commit", "quick"]
json.dump(dict(zip(keys, sys.argv[2:])), open(sys.argv[1], "w"))
PY
python3 bench/results.py --dir "$results" >"$out"
echo "run-all: table written to $out" >&2
if [ "${#failed[@]}" -gt 0 ]; then
  echo "run-all: failed: ${failed[*]}" >&2
  exit 1
fi
