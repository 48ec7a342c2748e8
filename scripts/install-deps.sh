#!/usr/bin/env bash
# Installs everything the build, the tools and the tests need on Debian 12. Idempotent:
# packages already present are not fetched again.
set -euo pipefail

packages=(
  build-essential g++ cmake ninja-build ccache pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libssl-dev zlib1g-dev
  clang libclang-rt-14-dev
  python3
  iproute2 iputils-ping dnsmasq-base tcpdump
  nodejs npm
  openssl
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "install-deps: missing packages (${missing[*]}); run as root" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
