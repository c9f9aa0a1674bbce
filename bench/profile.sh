#!/usr/bin/env bash
# Instruction profiles of the hot paths under callgrind:
#
#   bash bench/profile.sh [BUILD_DIR] [SCENARIO...]
#
# Each scenario is `qcpack_bench --profile=SCENARIO` over a fixed slice of
# the mixed corpus, collected only around the packing or unpacking itself.
# Instruction counts are repeatable from run to run (unlike times), so
# they show what a change saves. Writes BUILD_DIR/profile/SCENARIO.out
# (callgrind's data) and SCENARIO.txt (the top functions), and prints a
# summary: instructions per plain byte and heap allocations per MiB.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/.." && pwd)"
build="${1:-build/bench}"
shift || true
case "$build" in /*) ;; *) build="$root/$build" ;; esac
bench="$build/bench/qcpack_bench"
[ -x "$bench" ] || { echo "no $bench: run bench/run.sh first" >&2; exit 1; }
command -v valgrind >/dev/null || { echo "valgrind is not installed" >&2; exit 1; }

# scenario and its length in bytes: the codecs run 20-50 times slower here.
declare -A length=(
  [pack-none]=$((64 << 20)) [unpack-none]=$((64 << 20))
  [pack-zstd3]=$((8 << 20)) [unpack-zstd3]=$((8 << 20))
  [encode-zstd3]=$((8 << 20)) [raw-zstd3]=$((8 << 20))
  [pack-lz4]=$((8 << 20)) [unpack-lz4]=$((8 << 20))
  [encode-lz4]=$((8 << 20)) [raw-lz4]=$((8 << 20))
  [pack-aes256gcm]=$((8 << 20)) [unpack-aes256gcm]=$((8 << 20))
  [pack-chacha20poly1305]=$((8 << 20)) [unpack-chacha20poly1305]=$((8 << 20))
  [pack-zstd3+aes256gcm]=$((8 << 20)) [unpack-zstd3+aes256gcm]=$((8 << 20))
  [streams-pack]=$((16 << 20)) [streams-unpack]=$((16 << 20))
)
scenarios=("$@")
if [ ${#scenarios[@]} -eq 0 ]; then
  scenarios=(pack-none unpack-none pack-zstd3 encode-zstd3 raw-zstd3 unpack-zstd3
             pack-lz4 encode-lz4 raw-lz4 unpack-lz4 pack-aes256gcm unpack-aes256gcm
             pack-zstd3+aes256gcm unpack-zstd3+aes256gcm streams-pack streams-unpack)
fi

out="$build/profile"
mkdir -p "$out"
printf '%-26s %10s %14s %10s %12s\n' scenario MiB instructions "Ir/byte" "allocs/MiB"
for s in "${scenarios[@]}"; do
  n=${length[$s]:-$((8 << 20))}
  f="$out/$s.out"
  log="$out/$s.log"
  valgrind --tool=callgrind --instr-atstart=no --callgrind-out-file="$f" \
    "$bench" --profile="$s" --length="$n" >"$log" 2>&1 || { echo "$s failed: see $log" >&2; continue; }
  { callgrind_annotate --threshold=99 "$f" 2>/dev/null || true; } | head -60 >"$out/$s.txt" || true
  total=$(grep -o "Collected : [0-9]*" "$log" | awk "{print \$3}")
  allocs=$(grep -o '[0-9]* allocations' "$log" | awk '{print $1}')
  awk -v s="$s" -v n="$n" -v t="$total" -v a="${allocs:-0}" 'BEGIN {
    printf "%-26s %10.0f %14.0f %10.3f %12.1f\n", s, n / 1048576, t, t / n, a / (n / 1048576) }'
done
echo "details: $out/*.txt (callgrind_annotate), $out/*.out (kcachegrind)"
