#!/usr/bin/env bash
# Installs, builds, prepares a default host root and runs the service process on it.
#   scripts/run.sh [HOST_ROOT]      (default: ./run-root)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh build/release -DOXA_TESTS=OFF
root="$(realpath -m "${1:-run-root}")"
if [ ! -d "$root" ]; then
  build/release/tools/oxa-mkroot "$root"
fi
export OXA_HOST_ROOT="$root"
# The service process in the foreground; SIGUSR2 shuts it down.
exec build/release/shell/oxa_core/oxa_core
