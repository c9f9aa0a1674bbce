#!/usr/bin/env bash
# Packs a real directory tree with compression, unpacks it into a
# temporary folder, compares the two, and prints entries, sizes, ratio and
# speed. Exits nonzero when anything differs.
#
#   bash tools/demo.sh BUILD_DIR [TREE]
set -euo pipefail

build="$(cd "${1:?usage: demo.sh BUILD_DIR [TREE]}" && pwd)"
here="$(cd "$(dirname "$0")/.." && pwd)"
qcpack="$build/tools/qcpack"
[ -x "$qcpack" ] || { echo "demo: $qcpack is not built" >&2; exit 2; }
work="$(mktemp -d "${TMPDIR:-/tmp}/qcpack-demo.XXXXXX")"
trap 'chmod -R u+rwx "$work" 2>/dev/null; rm -rf "$work"' EXIT

tree="${2:-/usr/include}"
if [ ! -d "$tree" ]; then
  # No system headers here: a still copy of the project's own sources.
  mkdir -p "$work/sources"
  for d in include records components pack unpack plugins tools tests docs examples; do
    [ -d "$here/$d" ] && cp -a "$here/$d" "$work/sources/"
  done
  tree="$work/sources"
fi
tree="$(cd "$tree" && pwd)"

now() { date +%s.%N; }
rate() { awk -v b="$1" -v s="$2" 'BEGIN { if (s <= 0) s = 1e-9; printf "%.1f MiB/s", b / s / 1048576 }'; }
seconds() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b - a }'; }

echo "demo: packing $tree with $("$qcpack" --version)"
parent="$(dirname "$tree")"
name="$(basename "$tree")"

t0=$(now)
(cd "$parent" && "$qcpack" pack -z -q -o "$work/tree.qcp" "$name")
t1=$(now)
"$qcpack" verify -q "$work/tree.qcp"
t2=$(now)
"$qcpack" unpack -q -C "$work/out" "$work/tree.qcp"
t3=$(now)

if ! diff -r --no-dereference "$tree" "$work/out/$name" > "$work/diff.txt" 2>&1; then
  echo "demo: FAILED: the unpacked tree differs from $tree:" >&2
  head -20 "$work/diff.txt" >&2
  exit 1
fi

summary="$("$qcpack" list -v "$work/tree.qcp" | tail -1)"
entries=$(awk '{print $1}' <<<"$summary")
plain=$(awk '{print $3}' <<<"$summary")
packed=$(stat -c %s "$work/tree.qcp")
files=$(find "$tree" -type f | wc -l)
dirs=$(find "$tree" -type d | wc -l)
links=$(find "$tree" -type l | wc -l)

echo "demo: $entries entries ($files files, $dirs directories, $links links)"
awk -v p="$plain" -v a="$packed" 'BEGIN {
  printf "demo: %.1f MiB of content, archive %.1f MiB, ratio %.2f (%.1f%% of the original)\n",
         p / 1048576, a / 1048576, (a > 0 ? p / a : 0), (p > 0 ? 100 * a / p : 0) }'
echo "demo: pack   $(seconds "$t0" "$t1") s  $(rate "$plain" "$(seconds "$t0" "$t1")")"
echo "demo: verify $(seconds "$t1" "$t2") s  $(rate "$plain" "$(seconds "$t1" "$t2")")"
echo "demo: unpack $(seconds "$t2" "$t3") s  $(rate "$plain" "$(seconds "$t2" "$t3")")"
echo "demo: OK: diff -r finds the unpacked tree identical to $tree"
