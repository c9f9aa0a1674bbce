#!/usr/bin/env bash
# Builds the libFuzzer targets with clang, ASan and UBSan, and runs each.
#   fuzz/run.sh BUILD_DIR short   every target briefly (all in under two minutes)
#   fuzz/run.sh BUILD_DIR long    every target for FUZZ_SECONDS (default 3600) on FUZZ_JOBS workers
# Seeds come from fuzz/corpus/<target>/ and fuzz/regressions/<target>/; new
# corpus entries go to BUILD_DIR/corpus/<target>/, crashing inputs (a
# crash, a sanitizer report, a failed property, a leak, a timeout or an
# out-of-memory) to BUILD_DIR/crashes/<target>/, each also kept in
# BUILD_DIR/finds/<target>/ under the run's seed, where no later run
# removes it. Exits nonzero when any target found one; copy each such
# input to fuzz/regressions/<target>/ once understood.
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

# Runs of the short mode, per target, sized by how fast each one goes:
# about five to ten seconds of one core each (executions a second, one
# core, ASan and UBSan: codec_decode 45,000, aes_gcm_decode and
# chacha_decode 14,000, unpacker 6,000, wrapped_key 3,300, frame_reader
# 3,000, split_replay 2,000, round_trip 1,500, archive_reader 350).
short_runs() {
  case "$1" in
    codec_decode) echo 300000 ;;
    aes_gcm_decode | chacha_decode) echo 100000 ;;
    unpacker) echo 40000 ;;
    frame_reader | wrapped_key) echo 20000 ;;
    split_replay) echo 15000 ;;
    round_trip) echo 10000 ;;
    archive_reader) echo 3000 ;;
    index_walk) echo 100000 ;;
    *) echo 2000 ;;
  esac
}

case "$mode" in
  short) seconds=${FUZZ_SECONDS:-120}; jobs=1; seed=${FUZZ_SEED:-1} ;;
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
    # seed, a fixed number of runs per target (short_runs above),
    # and a corpus that starts from the committed seeds alone.
    rm -rf "$corpus"
    mkdir -p "$corpus"
    args+=(-seed="$seed" -runs="$(short_runs "$name")")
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
  # The seed libFuzzer drew (a long run's workers each draw their own).
  run_seed=$( { grep -m1 -oE 'Seed: [0-9]+' "$log" || true; } | awk '{print $2}')
  echo "${names[$i]}: $status, $execs executions, seed ${run_seed:-?} (log $log)"
  if [ "$status" = FAILED ]; then
    { grep -m3 -E 'ERROR|SUMMARY|property failed|Test unit written' "$log" || true; } | sed 's/^/    /'
  fi
done
# Every find is kept where the next run does not clear it, named by the
# target's seed, with the command that replays it.
stamp=$(date +%Y%m%d-%H%M%S)
for d in "$build"/crashes/*; do
  [ -d "$d" ] || continue
  name=$(basename "$d")
  n=$(find "$d" -type f | wc -l)
  [ "$n" -gt 0 ] || continue
  failed=1
  run_seed=$( { grep -m1 -oE 'Seed: [0-9]+' "$build/$name.log" || true; } | awk '{print $2}')
  keep="$build/finds/$name"
  mkdir -p "$keep"
  echo "$name: $n crashing inputs (seed ${run_seed:-?}), kept in $keep:"
  for f in "$d"/*; do
    kept="$keep/${mode}-seed${run_seed:-unknown}-$stamp-$(basename "$f")"
    cp "$f" "$kept"
    echo "    $kept"
    echo "      replay:  QCFUZZ_TRACE=1 $build/fuzz/${name}_fuzzer $kept"
    echo "      keep it: cp $kept $src/fuzz/regressions/$name/<what-it-holds>"
  done
done
exit $failed
