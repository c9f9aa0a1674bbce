#!/usr/bin/env bash
# The short fuzz run for `make test`: builds the libFuzzer targets in
# BUILD_DIR (default build/fuzz) and runs each, all at once, for a fixed
# number of runs from a fixed seed (FUZZ_SEED, default 1; FUZZ_SECONDS
# bounds each, default 120). Fails when a target finds a crash, a
# sanitizer report or a failed property; each such input is kept in
# BUILD_DIR/finds/<target>/ and its seed and replay command printed.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$src/build/fuzz}
exec bash "$src/fuzz/run.sh" "$build" short
