#!/usr/bin/env bash
# `qcpack list` and the extraction of one small file by name beside
# squashfs (`unsquashfs -l`, `unsquashfs -d out IMAGE NAME`) on the trees of
# bench/make_cli_trees.sh, side by side in one loop, the rounds alternated.
# Prints the wall times (min of the rounds, in ms) and their ratios as
# Markdown. The file is the middle one by name of those under 8 KiB (the
# smallest file where there is none).
#
#   bash bench/lookup_compare.sh QCPACK_BINARY TREES_DIR [ROUNDS] [WORK]   (ROUNDS: 3)
#
# With WORK, the archives and images are kept there and reused (packed by
# the binary given the first time).
set -euo pipefail
qcpack=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
trees=$(cd "${2:?usage: lookup_compare.sh QCPACK TREES_DIR [ROUNDS] [WORK]}" && pwd)
rounds=${3:-3}
if [ -n "${4:-}" ]; then
  mkdir -p "$4"
  work=$(cd "$4" && pwd)
else
  work=$(mktemp -d "${TMPDIR:-/tmp}/qcpack-lookup-bench.XXXXXX")
  trap 'rm -rf "$work"' EXIT
fi
command -v mksquashfs > /dev/null || { echo "needs mksquashfs and unsquashfs (squashfs-tools)" >&2; exit 2; }
names=(include share large)
declare -A T  # T[tree.command] = the wall times of the rounds in ms, space-separated
declare -A F  # the file taken from each tree

for t in "${names[@]}"; do
  small=$(cd "$trees" && find "$t" -type f -size -8k | LC_ALL=C sort)
  if [ -n "$small" ]; then
    F[$t]=$(awk -v n="$(wc -l <<<"$small")" 'NR == int((n + 1) / 2)' <<<"$small")
  else
    F[$t]=$(cd "$trees" && find "$t" -type f -printf '%s %p\n' | sort -n | head -1 | cut -d' ' -f2-)
  fi
  [ -f "$work/$t.qcp" ] || (cd "$trees" && "$qcpack" pack -z -q -o "$work/$t.qcp" "$t")
  [ -f "$work/$t.sqfs" ] || mksquashfs "$trees/$t" "$work/$t.sqfs" -comp zstd -Xcompression-level 3 \
    -keep-as-directory -no-progress -quiet > /dev/null
done

ms() { date +%s%N; }
timed() {
  rm -rf "$work/out"
  local t0 t1
  t0=$(ms)
  bash -c "$3" > /dev/null 2>&1 || { echo "failed: $3" >&2; exit 1; }
  t1=$(ms)
  T[$1.$2]+="$(( (t1 - t0) / 1000 )) "
}
for ((round = 1; round <= rounds; ++round)); do
  for t in "${names[@]}"; do
    timed $t qlist "'$qcpack' list '$work/$t.qcp'"
    timed $t slist "unsquashfs -l '$work/$t.sqfs'"
    timed $t qone "'$qcpack' unpack -q '$work/$t.qcp' '${F[$t]}' -C '$work/out'"
    timed $t sone "unsquashfs -q -d '$work/out' '$work/$t.sqfs' '${F[$t]}'"
  done
done
mn() { tr ' ' '\n' <<<"${T[$1.$2]}" | grep . | sort -n | head -1; }
msf() { awk -v u="$1" 'BEGIN { printf "%.1f", u / 1000 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
echo "Machine: $(nproc) cores, load before: $(cut -d' ' -f1-3 /proc/loadavg); $rounds rounds, min in ms."
echo
echo "| tree | file | list: qcpack, unsquashfs -l, ratio | one file: qcpack, unsquashfs, ratio |"
echo "|---|---|---|---|"
for t in "${names[@]}"; do
  echo "| $t | ${F[$t]#$t/} | $(msf "$(mn $t qlist)"), $(msf "$(mn $t slist)"), $(ratio "$(mn $t qlist)" "$(mn $t slist)") |" \
       "$(msf "$(mn $t qone)"), $(msf "$(mn $t sone)"), $(ratio "$(mn $t qone)" "$(mn $t sone)") |"
done
