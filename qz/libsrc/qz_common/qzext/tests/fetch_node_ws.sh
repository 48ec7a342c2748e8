#!/usr/bin/env bash
# Installs node's "ws" package from the npm registry below DIR when it is missing (never
# committed). Several test processes may call it at once: the install runs under a lock.
# Prints the node_modules directory.
#   fetch_node_ws.sh DIR
set -euo pipefail
dir="$1"
mkdir -p "$dir"
exec 9>"$dir/.install.lock"
flock 9
if [ ! -f "$dir/node_modules/ws/package.json" ]; then
  npm install --prefix "$dir" --no-audit --no-fund --loglevel=error ws@8 >&2
fi
echo "$dir/node_modules"
