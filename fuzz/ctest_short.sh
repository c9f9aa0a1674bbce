#!/usr/bin/env bash
# The short fuzz run for `make test`: builds the libFuzzer targets in
# BUILD_DIR (default build/fuzz) and runs each for FUZZ_SECONDS (default 10)
# at once. Fails when a target finds a crash or a failed property.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$src/build/fuzz}
FUZZ_SECONDS=${FUZZ_SECONDS:-10} exec bash "$src/fuzz/run.sh" "$build" short
