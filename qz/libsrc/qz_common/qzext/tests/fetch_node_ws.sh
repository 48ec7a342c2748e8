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
  # A registry that does not answer once is tried again; a package already in npm's own
  # cache is taken from there without asking the registry first.
  for attempt in 1 2 3; do
    if npm install --prefix "$dir" --prefer-offline --no-audit --no-fund --loglevel=error ws@8 >&2; then
      break
    fi
    [ "$attempt" -lt 3 ] || exit 1
    echo "npm install of ws@8 failed; trying again" >&2
    sleep $((attempt * 10))
  done
fi
echo "$dir/node_modules"
