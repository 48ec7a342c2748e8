#!/usr/bin/env bash
# Runs the hash benchmark three times: OpenSSL as it is, with its SHA instruction path
# masked (the target processor has no SHA instructions), and with every CPU extension
# masked (OpenSSL's plain scalar code, the closest peer of ours). Prints our time over
# OpenSSL's per algorithm and size (below 1 means ours is faster), and SFMT over
# std::mt19937.
#   bench/hash/run.sh [path to oxa_hash_bench] [extra benchmark flags]
set -euo pipefail
bin=${1:-build/bench/bench/hash/oxa_hash_bench}
shift || true
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
env -u OPENSSL_ia32cap "$bin" --benchmark_format=json --benchmark_repetitions=3 \
    --benchmark_report_aggregates_only=true "$@" >"$out/plain.json"
# OPENSSL_ia32cap's second word masks CPUID leaf 7 EBX; bit 29 is SHA.
OPENSSL_ia32cap=":~0x20000000" "$bin" --benchmark_format=json --benchmark_repetitions=3 \
    --benchmark_report_aggregates_only=true "$@" >"$out/nosha.json"
OPENSSL_ia32cap="0:0" "$bin" --benchmark_format=json --benchmark_repetitions=3 \
    --benchmark_report_aggregates_only=true "$@" >"$out/scalar.json"
python3 - "$out/plain.json" "$out/nosha.json" "$out/scalar.json" <<'PY'
import json, sys
def medians(path):
    runs = json.load(open(path))["benchmarks"]
    return {r["run_name"]: r["real_time"] for r in runs if r.get("aggregate_name") == "median"}
plain, nosha, scalar = medians(sys.argv[1]), medians(sys.argv[2]), medians(sys.argv[3])
print(f"{'algorithm/size':<22}{'ours/OpenSSL':>14}{'no SHA-NI':>12}{'no extensions':>16}")
for name in plain:
    if "_Ours/" not in name:
        continue
    peer = name.replace("_Ours/", "_OpenSsl/")
    label = name.replace("_Ours", "")
    print(f"{label:<22}{plain[name] / plain[peer]:>14.2f}{nosha[name] / nosha[peer]:>12.2f}"
          f"{scalar[name] / scalar[peer]:>16.2f}")
print(f"SFMT/mt19937 (time per draw): {plain['Rand32_Sfmt'] / plain['Rand32_Mt19937']:.2f}")
print(f"SFMT array fill/mt19937:      {plain['Rand32_SfmtFillArray'] / plain['Rand32_Mt19937']:.2f}")
PY
