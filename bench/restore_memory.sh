#!/usr/bin/env bash
# Peak memory and wall time of reading the trees of bench/make_cli_trees.sh
# back, for a range of -j: `qcpack unpack` and `qcpack verify`, beside the
# peers on all cores (`zstd -d | tar -x`, `tar -I zstd -x`, `unsquashfs`
# when it is installed). Each command runs ROUNDS times, alternated; the
# table gives the least wall time and the largest peak memory of the
# rounds (/usr/bin/time). The ratio is qcpack unpack on all cores over
# the fastest peer.
#
#   bash bench/restore_memory.sh QCPACK_BINARY TREES_DIR ["JOBS..."] [ROUNDS]
#        (JOBS: "1 2 4 8 15" up to the cores; ROUNDS: 3)
set -euo pipefail
qcpack=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
trees=$(cd "${2:?usage: restore_memory.sh QCPACK TREES_DIR [JOBS] [ROUNDS]}" && pwd)
cores=$(nproc)
jobs=${3:-"$(for j in 1 2 4 8 $cores; do [ "$j" -le "$cores" ] && echo $j; done | sort -nu | tr '\n' ' ')"}
rounds=${4:-3}
work=$(mktemp -d "${TMPDIR:-/tmp}/qcpack-restore-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
names=(include share large)
squash=0
command -v mksquashfs > /dev/null && command -v unsquashfs > /dev/null && squash=1

declare -A W M  # W[tree.key]: least wall time (s); M[tree.key]: largest peak memory (KiB)

# measure TREE KEY COMMAND: runs COMMAND in a fresh out/.
measure() {
  rm -rf "$work/out" && mkdir "$work/out"
  /usr/bin/time -f '%M %e' -o "$work/time.txt" bash -c "$3" > /dev/null 2> "$work/err.txt" ||
    { echo "failed: $3" >&2; head -5 "$work/err.txt" >&2; exit 1; }
  local kb s
  read -r kb s < <(tail -1 "$work/time.txt")
  local k="$1.$2"
  if [ -z "${W[$k]:-}" ] || awk -v a="$s" -v b="${W[$k]}" 'BEGIN { exit !(a < b) }'; then W[$k]=$s; fi
  if [ -z "${M[$k]:-}" ] || [ "$kb" -gt "${M[$k]}" ]; then M[$k]=$kb; fi
}

for t in "${names[@]}"; do
  a="$work/$t"
  (cd "$trees" && "$qcpack" pack -z -q -o "$a.qcp" "$t")
  tar -C "$trees" -cf - "$t" | zstd -3 -q -T0 -o "$a.tar.zst"
  [ $squash = 1 ] && mksquashfs "$trees/$t" "$a.sqfs" -comp zstd -Xcompression-level 3 -quiet -no-progress > /dev/null
done

for ((round = 1; round <= rounds; ++round)); do
  for t in "${names[@]}"; do
    a="$work/$t"
    for j in $jobs; do
      measure $t unpack$j "'$qcpack' unpack -q -j$j -C '$work/out' '$a.qcp'"
      measure $t verify$j "'$qcpack' verify -q -j$j '$a.qcp'"
    done
    measure $t untar "zstd -d -q -c '$a.tar.zst' | tar -C '$work/out' -xf -"
    measure $t tarI "tar -C '$work/out' -I zstd -xf '$a.tar.zst'"
    [ $squash = 1 ] && measure $t unsquash "rmdir '$work/out' && unsquashfs -q -n -p $cores -d '$work/out' '$a.sqfs'"
  done
done

echo "Machine: $cores cores ($(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//')), load after: $(cut -d' ' -f1-3 /proc/loadavg); $rounds rounds; least wall time, largest peak memory."
echo
echo "| tree | command | -j | peak memory | wall time |"
echo "|---|---|---:|---:|---:|"
for t in "${names[@]}"; do
  for j in $jobs; do
    for c in unpack verify; do
      echo "| $t | qcpack $c | $j | $((M[$t.$c$j] / 1024)) MiB | ${W[$t.$c$j]} s |"
    done
  done
  peers="untar tarI"
  [ $squash = 1 ] && peers+=" unsquash"
  fastest=""
  for p in $peers; do
    echo "| $t | $p | all | $((M[$t.$p] / 1024)) MiB | ${W[$t.$p]} s |"
    if [ -z "$fastest" ] || awk -v a="${W[$t.$p]}" -v b="${W[$t.$fastest]}" 'BEGIN { exit !(a < b) }'; then fastest=$p; fi
  done
  echo "| $t | unpack -j$cores / $fastest | | | $(awk -v a="${W[$t.unpack$cores]:-0}" -v b="${W[$t.$fastest]}" 'BEGIN { printf "%.2f", a / b }') |"
done
