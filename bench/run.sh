#!/usr/bin/env bash
# The benchmark run behind `make bench`:
#
#   bash bench/run.sh [BUILD_DIR] [--quick]
#
# Configures and builds the suite (Release, benchmarks on, tests off),
# builds the corpus when it is missing, runs the suite and the comparison
# with the zstd and lz4 tools, and writes docs/performance.md and
# docs/performance.png. --quick uses a 48 MB corpus and 3 repetitions, for
# trying changes, and writes its page and plot into BUILD_DIR/results-quick/.
#
# Environment: QCPACK_BENCH_CORPUS (corpus directory), BENCH_FILTER (a
# Google Benchmark filter), JOBS (build jobs).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/.." && pwd)"
build="build/bench"
quick=0
for arg in "$@"; do
  case "$arg" in
    --quick) quick=1 ;;
    *) build="$arg" ;;
  esac
done
case "$build" in /*) ;; *) build="$root/$build" ;; esac
jobs="${JOBS:-$(nproc)}"

generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
if [ -f "$build/CMakeCache.txt" ]; then generator=(); fi
cmake -S "$root" -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release \
  -DQCPACK_BUILD_BENCH=ON -DQCPACK_BUILD_TESTS=OFF -DQCPACK_BUILD_TOOLS=OFF >"$build.configure.log" 2>&1 ||
  { cat "$build.configure.log"; exit 1; }
cmake --build "$build" --target qcpack_bench -j "$jobs"

if [ "$quick" = 1 ]; then
  export QCPACK_BENCH_CORPUS="${QCPACK_BENCH_CORPUS:-$here/corpus/quick}"
  mkdir -p "$QCPACK_BENCH_CORPUS"
  corpus_args=(48 16)
  reps=3
  # Quick figures are for trying changes, not for docs/.
  results="$build/results-quick"
  markdown="$results/performance.md"
  plot="$results/performance.png"
else
  corpus_args=(300 100)
  reps=5
  results="$build/results"
  markdown="$root/docs/performance.md"
  plot="$root/docs/performance.png"
fi
corpus="${QCPACK_BENCH_CORPUS:-$here/corpus}"
# Kept when present at these sizes; built (a few seconds) otherwise.
QCPACK_BENCH_CORPUS="$corpus" bash "$here/make_corpus.sh" "${corpus_args[@]}"
export QCPACK_BENCH_CORPUS="$corpus"

# Debian's python3 has matplotlib from python3-matplotlib; another python3
# earlier on PATH may not.
py=python3
for candidate in /usr/bin/python3 python3; do
  if "$candidate" -c 'import matplotlib' >/dev/null 2>&1; then py="$candidate"; break; fi
done
"$py" "$here/compare.py" --bench "$build/bench/qcpack_bench" --corpus "$corpus" \
  --repetitions "$reps" --out-dir "$results" \
  --markdown "$markdown" --plot "$plot" \
  ${BENCH_FILTER:+--filter "$BENCH_FILTER"}
