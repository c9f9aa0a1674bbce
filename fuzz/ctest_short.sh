#!/usr/bin/env bash
# The short fuzz run for `make test`: builds the libFuzzer targets in
# BUILD_DIR (default build/fuzz) and runs each, all at once, for a fixed
# number of runs from a fixed seed (FUZZ_SECONDS bounds each, default 120).
# Fails when a target finds a crash or a failed property.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$src/build/fuzz}
exec bash "$src/fuzz/run.sh" "$build" short
