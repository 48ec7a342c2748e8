#!/usr/bin/env bash
# Installs the packages that only the benchmarks need (peers measured side by side) on
# Debian 12. Idempotent: packages already present are not fetched again. Not run by CI.
set -euo pipefail

packages=(
  libbenchmark-dev
  libexpat1-dev libxml2-dev
  rapidjson-dev nlohmann-json3-dev
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "install-bench-deps: missing packages (${missing[*]}); run as root" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
