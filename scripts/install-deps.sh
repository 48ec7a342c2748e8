#!/usr/bin/env bash
# Installs what the build, a run and the tests need on Debian 12. Idempotent: when every
# package is present, the package manager is not asked for anything (its lock, which
# another installation or an unattended upgrade may hold, is not needed then).
#   scripts/install-deps.sh           build and run (scripts/run.sh): compiler, cmake,
#                                     the libraries, dnsmasq and Python's websockets for
#                                     the run's virtual network and fake servers
#   scripts/install-deps.sh --tests   also every test peer (GoogleTest, clang, the DHCP
#                                     clients, PPPoE, scapy, tcpdump, nginx, tinyproxy,
#                                     npm...): scripts/test.sh asks for this
#   scripts/install-deps.sh --bench   also the peers the benchmarks measure against
#   scripts/install-deps.sh --i386    also the 32-bit x86 tree's compiler support (g++ -m32)
#                                     and the i386 libraries (multiarch): scripts/test.sh
#                                     asks for this
#   scripts/install-deps.sh --armhf   also the 32-bit ARM cross compiler, qemu-user and the
#                                     armhf libraries (multiarch)
# Options combine (--bench, --i386 and --armhf include --tests).
set -euo pipefail

usage="usage: install-deps.sh [--tests] [--bench] [--i386] [--armhf]"
tests=0 bench=0 i386=0 armhf=0
for option in "$@"; do
  case "$option" in
    --tests) tests=1 ;;
    --bench) tests=1 bench=1 ;;
    --i386) tests=1 i386=1 ;;
    --armhf) tests=1 armhf=1 ;;
    -h|--help) echo "$usage"; exit 0 ;;
    *) echo "$usage" >&2; exit 2 ;;
  esac
done

# The build of the service process and its tools, and what scripts/run.sh runs beside it.
packages=(
  build-essential g++ cmake ninja-build ccache pkg-config
  libssl-dev zlib1g-dev libpsl-dev
  python3 iproute2 dnsmasq-base python3-websockets
)
if [ "$tests" = 1 ]; then
  packages+=(
    libtsan2 libgtest-dev libgmock-dev libbenchmark-dev
    clang libclang-rt-14-dev
    time iputils-ping tcpdump
    busybox isc-dhcp-client dhcpcd-base
    openssl
    pppoe python3-scapy python3-oauthlib
    nginx-light curl tinyproxy
  )
  # The XML conformance tests fetch their suite with npm. A machine whose Node.js already
  # brings npm keeps it (Debian's npm package conflicts with such a Node.js).
  if ! command -v npm >/dev/null 2>&1; then
    packages+=(nodejs npm)
  fi
fi
if [ "$bench" = 1 ]; then
  packages+=(libexpat1-dev libxml2-dev rapidjson-dev nlohmann-json3-dev libsqlite3-dev libsimdjson-dev aria2)
fi
# Two architectures of one library must have one version: the i386 and armhf libraries
# bring this machine's own (libc6, libssl3, zlib1g...) to their version. A new
# architecture's packages are missing at first, so the package lists are read again below.
if [ "$i386" = 1 ]; then
  packages+=(g++-12-multilib
             libgtest-dev:i386 libgmock-dev:i386 libssl-dev:i386 zlib1g-dev:i386 libpsl-dev:i386)
  if [ "$(id -u)" -eq 0 ] && ! dpkg --print-foreign-architectures | grep -qx i386; then
    dpkg --add-architecture i386
  fi
fi
if [ "$armhf" = 1 ]; then
  packages+=(crossbuild-essential-armhf qemu-user-static binfmt-support
             libgtest-dev:armhf libgmock-dev:armhf libssl-dev:armhf zlib1g-dev:armhf libpsl-dev:armhf libubsan1:armhf)
  if [ "$(id -u)" -eq 0 ] && ! dpkg --print-foreign-architectures | grep -qx armhf; then
    dpkg --add-architecture armhf
  fi
fi

# A package counts as present once dpkg has its files: installed (held or not), or being
# changed by another dpkg run at this moment (unpacked, half-configured, triggers
# pending), which an installation from here would only wait for. One reading of dpkg's
# database (without its lock) tells every package's state; a package of this machine's
# own architecture is named with or without it.
native="$(dpkg --print-architecture)"
declare -A present=()
while read -r name state; do
  case "$state" in
    installed|unpacked|half-configured|half-installed|triggers-awaited|triggers-pending)
      present["$name"]=1
      present["${name%:"$native"}"]=1 ;;
  esac
done < <(dpkg-query -W -f='${binary:Package} ${db:Status-Status}\n' 2>/dev/null)
missing=()
for p in "${packages[@]}"; do
  [ -n "${present[$p]:-}" ] || missing+=("$p")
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
