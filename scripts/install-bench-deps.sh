#!/usr/bin/env bash
# Installs the packages the benchmarks need besides the ordinary ones (scripts/test.sh asks for them too).
exec bash "$(dirname "$0")/install-deps.sh" --bench
