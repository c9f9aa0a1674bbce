#!/usr/bin/env bash
# The qcpack tool beside tar and zstd (and lz4) on the trees of
# bench/make_cli_trees.sh, side by side in one loop: every command of a
# round runs once per tree, and the rounds repeat, so that a change of load
# touches all alike. Prints the ratios as Markdown, min and median of the
# rounds for every wall time.
#
#   bash bench/cli_compare.sh QCPACK_BINARY TREES_DIR [ROUNDS]   (ROUNDS: 3)
#
# Also prints, for each tree: sizes, the bytes of the archive `list` reads
# (strace), and
# the peak memory of packing on all cores and on one (/usr/bin/time).
#
#   bash bench/cli_compare.sh --peers [-o OUT_DIR] TREES_DIR ROUNDS BEFORE [AFTER]
#
# measures against every peer (squashfs, restic, borg, bsdtar, zstd --long,
# 7z) instead, one or two qcpack binaries in the same rounds: bench/cli_peers.sh.
set -euo pipefail
if [ "${1:-}" = --peers ]; then
  shift
  exec bash "$(dirname "$0")/cli_peers.sh" "$@"
fi
qcpack=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
trees=$(cd "${2:?usage: cli_compare.sh QCPACK TREES_DIR [ROUNDS]}" && pwd)
rounds=${3:-3}
cores=$(nproc)
work=$(mktemp -d "${TMPDIR:-/tmp}/qcpack-cli-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
names=(include large share)
# Runs in walk order against the default order by name (tools before the
# order by name have no --walk-order).
if "$qcpack" pack --help | grep -q -- --walk-order; then walk=1; else walk=0; fi

declare -A T  # T[tree.command] = the wall times of the rounds, space-separated
declare -A S  # sizes in bytes

clock() { date +%s.%N; }
# timed TREE KEY COMMAND [OUTPUT]: runs COMMAND in a fresh out/ (OUTPUT
# removed first: the tool does not replace an archive unasked), adds its
# wall time.
timed() {
  rm -rf "$work/out" && mkdir -p "$work/out"
  [ -n "${4:-}" ] && rm -f "$4"
  local t0 t1
  t0=$(clock)
  bash -c "$3" >/dev/null 2>&1 || { echo "failed: $3" >&2; exit 1; }
  t1=$(clock)
  T[$1.$2]+="$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }') "
}

for t in "${names[@]}"; do tar -C "$trees" -cf - "$t" > /dev/null; done  # the page cache
for ((round = 1; round <= rounds; ++round)); do
  for t in "${names[@]}"; do
    a="$work/$t"
    timed $t tar1 "tar -C '$trees' -cf - '$t' | zstd -3 -q -T1 -o '$a.zst' -f"
    timed $t tarN "tar -C '$trees' -cf - '$t' | zstd -3 -q -T0 -o '$a.zst' -f"
    timed $t tarlz4 "tar -C '$trees' -cf - '$t' | lz4 -q -f - '$a.lz4'"
    timed $t qc1 "cd '$trees' && '$qcpack' pack -z -q -j1 -o '$a.qcp' '$t'" "$a.qcp"
    timed $t qcN "cd '$trees' && '$qcpack' pack -z -q -j$cores -o '$a.qcp' '$t'" "$a.qcp"
    timed $t qclz4 "cd '$trees' && '$qcpack' pack -z --method lz4 -q -j$cores -o '$a.lz4.qcp' '$t'" "$a.lz4.qcp"
    if [ $walk = 1 ]; then
      timed $t qcext "cd '$trees' && '$qcpack' pack -z -q -j$cores --walk-order -o '$a.ext.qcp' '$t'" "$a.ext.qcp"
    fi
    timed $t untar "zstd -d -q -c '$a.zst' | tar -C '$work/out' -xf -"
    timed $t unqc "'$qcpack' unpack -q -j$cores -C '$work/out' '$a.qcp'"
    timed $t zstdt "zstd -t -q '$a.zst'"
    timed $t verify "'$qcpack' verify -q -j$cores '$a.qcp'"
  done
done

for t in "${names[@]}"; do
  a="$work/$t"
  S[$t.tar]=$(tar -C "$trees" -cf - "$t" | wc -c)
  S[$t.zst]=$(stat -c %s "$a.zst")
  S[$t.lz4]=$(stat -c %s "$a.lz4")
  S[$t.qcp]=$(stat -c %s "$a.qcp")
  S[$t.qcplz4]=$(stat -c %s "$a.lz4.qcp")
  [ $walk = 1 ] && S[$t.ext]=$(stat -c %s "$a.ext.qcp")
  # Bytes list reads: every read and pread of the process and its threads.
  # Only reads of the archive count: not those of the tool's own scratch
  # file, where a large index waits (strace -y names each descriptor's file).
  strace -f -y -qq -e trace=read,pread64 -o "$work/strace.txt" "$qcpack" list "$a.qcp" >/dev/null
  S[$t.listread]=$(awk -F'= ' -v f="<$a.qcp>" 'index($0, f) && /^[0-9]+ +(read|pread64)\(/ { n = $NF + 0; if (n > 0) s += n } END { print s + 0 }' "$work/strace.txt")
  mem() {
    rm -f "$work/m.qcp"
    /usr/bin/time -f %M bash -c "cd '$trees' && '$qcpack' pack -z -q $1 -o '$work/m.qcp' '$t'" 2>&1 >/dev/null | tail -1
  }
  S[$t.memN]=$(mem "-j$cores")
  S[$t.mem1]=$(mem "-j1")
done

# stat TREE KEY: "min / median" of the rounds' times.
mn() { tr ' ' '\n' <<<"${T[$1.$2]}" | grep . | sort -n | head -1; }
md() { tr ' ' '\n' <<<"${T[$1.$2]}" | grep . | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
# wall TREE A B: the ratio A/B of the minima and of the medians.
wall() { echo "$(ratio "$(mn $1 $2)" "$(mn $1 $3)") / $(ratio "$(md $1 $2)" "$(md $1 $3)")"; }
row() {
  local label="$1"
  shift
  local line="| $label |"
  for t in "${names[@]}"; do line+=" $("$1" "$t" "${@:2}") |"; done
  echo "$line"
}
sz() { ratio "${S[$1.$2]}" "${S[$1.$3]}"; }

echo "Machine: $(nproc) cores ($(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//')), load before: $(cut -d' ' -f1-3 /proc/loadavg); $rounds rounds; wall ratios are min / median."
echo
echo "| ratio | ${names[0]} | ${names[1]} | ${names[2]} |"
echo "|---|---|---|---|"
row "size, \`qcpack pack -z\` / \`tar \\| zstd -3\`" sz qcp zst
row "size, \`qcpack pack -z --method lz4\` / \`tar \\| lz4\`" sz qcplz4 lz4
[ $walk = 1 ] && row "size, \`-z\` (by name) / \`-z --walk-order\`" sz qcp ext
row "wall, \`-j1\` / \`tar \\| zstd -3 -T1\`" wall qc1 tar1
row "wall, all cores / \`tar \\| zstd -3 -T0\`" wall qcN tarN
row "wall, \`unpack\` all cores / \`zstd -d \\| tar -x\`" wall unqc untar
row "wall, \`verify\` all cores / \`zstd -t\`" wall verify zstdt
pct() { awk -v a="${S[$1.listread]}" -v b="${S[$1.qcp]}" 'BEGIN { printf "%.2f %%", 100 * a / b }'; }
row "bytes read by \`list\` / archive" pct
mib() { awk -v k="${S[$1.memN]}" -v l="${S[$1.mem1]}" 'BEGIN { printf "%.0f / %.0f MiB", k / 1024, l / 1024 }'; }
row "peak memory, all cores / \`-j1\`" mib
echo
echo "| tree | tar | tar.zst | qcpack -z | tar.lz4 | qcpack -z lz4 |"
echo "|---|---:|---:|---:|---:|---:|"
for t in "${names[@]}"; do
  echo "| $t | ${S[$t.tar]} | ${S[$t.zst]} | ${S[$t.qcp]} | ${S[$t.lz4]} | ${S[$t.qcplz4]} |"
done
echo
echo "| tree | command | seconds (each round) |"
echo "|---|---|---|"
for t in "${names[@]}"; do
  for k in tar1 qc1 tarN qcN tarlz4 qclz4 untar unqc zstdt verify; do
    echo "| $t | $k | ${T[$t.$k]} |"
  done
done
