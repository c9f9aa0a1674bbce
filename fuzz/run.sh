#!/usr/bin/env bash
# Builds the libFuzzer targets with clang, ASan and UBSan, and runs each.
#   fuzz/run.sh BUILD_DIR short   every target briefly (all in under two minutes)
#   fuzz/run.sh BUILD_DIR long    every target for FUZZ_SECONDS (default 3600) on FUZZ_JOBS workers
# Seeds come from fuzz/corpus/<target>/ and fuzz/regressions/<target>/; new
# corpus entries go to BUILD_DIR/corpus/<target>/, crashing inputs to
# BUILD_DIR/crashes/<target>/. Exits nonzero when any target crashed; copy
# each crashing input to fuzz/regressions/<target>/ once understood.
# QCFUZZ_TRACE=1 BUILD_DIR/fuzz/<target>_fuzzer INPUT prints the calls.
set -euo pipefail
build=${1:?usage: fuzz/run.sh BUILD_DIR short|long}
mode=${2:-short}
src=$(cd "$(dirname "$0")/.." && pwd)

cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link \
  -DQCPACK_BUILD_FUZZ=ON -DQCPACK_SANITIZE=ON -DQCPACK_BUILD_TESTS=OFF -DQCPACK_BUILD_TOOLS=ON >/dev/null
cmake --build "$build" -j "$(nproc)" --target \
  $(cd "$build" && ninja -t targets all | sed -n 's/^\(fuzz\/\)\{0,1\}\([a-z_]*_fuzzer\):.*/\2/p' | sort -u)

# Runs of the short mode, per target, sized by how fast each one goes.
short_runs() {
  case "$1" in
    codec_decode) echo 300000 ;;
    unpacker) echo 12000 ;;
    frame_reader) echo 10000 ;;
    aes_gcm_decode | chacha_decode | archive_reader) echo 800 ;;
    round_trip) echo 400 ;;
    *) echo 2000 ;;
  esac
}

case "$mode" in
  short) seconds=${FUZZ_SECONDS:-120}; jobs=1 ;;
  long) seconds=${FUZZ_SECONDS:-3600}; jobs=${FUZZ_JOBS:-$(( $(nproc) / 2 > 0 ? $(nproc) / 2 : 1 ))} ;;
  *) echo "mode is short or long" >&2; exit 2 ;;
esac

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:${ASAN_OPTIONS:-}
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}
failed=0
pids=()
names=()
for bin in "$build"/fuzz/*_fuzzer; do
  name=$(basename "$bin" _fuzzer)
  corpus="$build/corpus/$name"
  crashes="$build/crashes/$name"
  rm -rf "$crashes"
  mkdir -p "$corpus" "$crashes"
  seeds=()
  for d in "$src/fuzz/corpus/$name" "$src/fuzz/regressions/$name"; do
    [ -d "$d" ] && seeds+=("$d")
  done
  args=(-max_total_time="$seconds" -dict="$src/fuzz/qcpack.dict" -max_len=65536
        -rss_limit_mb=4096 -timeout=30 -print_final_stats=1
        -artifact_prefix="$crashes/")
  # A long run forks and goes on after a crash, so one known fault does
  # not hide the rest of it; every crashing input is kept. A short run
  # stops at the first.
  if [ "$mode" = long ]; then
    args+=(-fork="$jobs" -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1)
  else
    # The short run of `make test` is the same on every machine: a fixed
    # seed, a fixed number of runs per target (about ten seconds here),
    # and a corpus that starts from the committed seeds alone.
    rm -rf "$corpus"
    mkdir -p "$corpus"
    args+=(-seed=1 -runs="$(short_runs "$name")")
  fi
  "$bin" "${args[@]}" "$corpus" "${seeds[@]}" >"$build/$name.log" 2>&1 &
  pids+=($!)
  names+=("$name")
done
for i in "${!pids[@]}"; do
  if wait "${pids[$i]}"; then status=ok; else status=FAILED; failed=1; fi
  log="$build/${names[$i]}.log"
  execs=$( { grep -o 'stat::number_of_executed_units: [0-9]*' "$log" || true; } | awk '{s+=$2} END {print s+0}')
  if [ "$execs" = 0 ]; then  # fork mode: the last progress line counts them
    execs=$( { grep -oE '^#[0-9]+' "$log" || true; } | tail -n 1 | tr -d '#')
  fi
  echo "${names[$i]}: $status, $execs executions (log $build/${names[$i]}.log)"
  if [ "$status" = FAILED ]; then
    { grep -m3 -E 'ERROR|SUMMARY|property failed' "$log" || true; } | sed 's/^/    /'
  fi
done
if ls "$build"/crashes/*/* >/dev/null 2>&1; then
  failed=1
  for d in "$build"/crashes/*; do
    n=$(ls "$d" | wc -l)
    [ "$n" -gt 0 ] && echo "$(basename "$d"): $n crashing inputs in $d"
  done
fi
exit $failed
