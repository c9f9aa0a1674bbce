#!/usr/bin/env bash
# The qcpack tool beside tar and zstd on one directory tree, side by side:
# wall time and size of packing, unpacking and verifying, and the tool's
# scaling with -j. Prints a Markdown table.
#
#   bash bench/cli_compare.sh QCPACK_BINARY [TREE]    (TREE: /usr/include)
set -euo pipefail
qcpack=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
tree=${2:-/usr/include}
cores=$(nproc)
work=$(mktemp -d "${TMPDIR:-/tmp}/qcpack-cli-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
parent=$(dirname "$tree")
name=$(basename "$tree")

# Best of three wall times of a shell command, in seconds.
best() {
  local best=""
  for _ in 1 2 3; do
    rm -rf "$work/out" && mkdir -p "$work/out"
    local t0 t1
    t0=$(date +%s.%N)
    bash -c "$1" >/dev/null 2>&1
    t1=$(date +%s.%N)
    best=$(awk -v a="$t0" -v b="$t1" -v c="$best" 'BEGIN { d = b - a; if (c == "" || d < c) c = d; printf "%.3f", c }')
  done
  echo "$best"
}
size() { stat -c %s "$1"; }

# Warm the page cache.
tar -C "$parent" -cf - "$name" >/dev/null
raw=$(tar -C "$parent" -cf - "$name" | wc -c)

t_tar1=$(best "tar -C '$parent' -cf - '$name' | zstd -3 -q -T1 -o '$work/t1.zst' -f")
t_tarN=$(best "tar -C '$parent' -cf - '$name' | zstd -3 -q -T0 -o '$work/tN.zst' -f")
t_qc1=$(best "cd '$parent' && '$qcpack' pack -z -q -j1 -o '$work/q1.qcp' '$name'")
t_qcN=$(best "cd '$parent' && '$qcpack' pack -z -q -j$cores -o '$work/qN.qcp' '$name'")
t_untar=$(best "zstd -d -q -c '$work/tN.zst' | tar -C '$work/out' -xf -")
t_unq=$(best "'$qcpack' unpack -q -C '$work/out' '$work/qN.qcp'")
t_ver=$(best "'$qcpack' verify -q '$work/qN.qcp'")
t_zstdtest=$(best "zstd -t -q '$work/tN.zst'")

rate() { awk -v b="$raw" -v s="$1" 'BEGIN { printf "%.0f", b / s / 1e6 }'; }
pct() { awk -v a="$1" -v b="$raw" 'BEGIN { printf "%.1f %%", 100 * a / b }'; }

echo "Tree: $tree, $(awk -v b="$raw" 'BEGIN { printf "%.1f MB", b / 1e6 }') as a tar; $cores cores; best of 3 wall times."
echo
echo "| command | seconds | MB/s | size |"
echo "| --- | ---: | ---: | ---: |"
echo "| \`tar -c | zstd -3 -T1\` | $t_tar1 | $(rate "$t_tar1") | $(pct "$(size "$work/t1.zst")") |"
echo "| \`qcpack pack -z -j1\` | $t_qc1 | $(rate "$t_qc1") | $(pct "$(size "$work/q1.qcp")") |"
echo "| \`tar -c | zstd -3 -T0\` | $t_tarN | $(rate "$t_tarN") | $(pct "$(size "$work/tN.zst")") |"
echo "| \`qcpack pack -z -j$cores\` | $t_qcN | $(rate "$t_qcN") | $(pct "$(size "$work/qN.qcp")") |"
echo "| \`zstd -d | tar -x\` | $t_untar | $(rate "$t_untar") | |"
echo "| \`qcpack unpack -j$cores\` | $t_unq | $(rate "$t_unq") | |"
echo "| \`zstd -t\` (test only) | $t_zstdtest | $(rate "$t_zstdtest") | |"
echo "| \`qcpack verify -j$cores\` | $t_ver | $(rate "$t_ver") | |"
echo
echo "| -j | seconds | efficiency |"
echo "| ---: | ---: | ---: |"
one=""
for j in 1 2 4 8 "$cores"; do
  t=$(best "cd '$parent' && '$qcpack' pack -z -q -j$j -o '$work/s.qcp' '$name'")
  [ -z "$one" ] && one=$t
  echo "| $j | $t | $(awk -v a="$one" -v b="$t" -v j="$j" 'BEGIN { printf "%.2f", a / (b * j) }') |"
done
