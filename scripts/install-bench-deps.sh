#!/usr/bin/env bash
# Installs the packages the benchmarks need besides the ordinary ones. Not run by CI.
exec bash "$(dirname "$0")/install-deps.sh" --bench
