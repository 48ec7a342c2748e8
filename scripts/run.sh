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
if [ -x build/release/shell/oxa_core/oxa_core ]; then
  exec build/release/shell/oxa_core/oxa_core
fi
# Until the process exists: the registry as it reads it, from the /user partition folder
# (the mount point itself is empty while nothing is mounted).
exec build/release/tools/oxa-registry dump "$root/dev/da0x13.crypt/settings/system.oxa"
