#!/usr/bin/env bash
# Incremental packs: time and size of a level against its base, where a
# few files of a large tree changed, next to a full pack of the same tree;
# and the peak memory of a level against a base of many entries.
#
#   bash bench/incremental.sh QCPACK_BINARY [FILES] [CHANGED]   (30000, 10)
#   TREE=DIR bash bench/incremental.sh QCPACK_BINARY              (a copy of DIR)
#   bash bench/incremental.sh QCPACK_BINARY --memory [FILES]    (1000000)
#
# The tree: FILES files of 1 to 8 KiB of text (words from a small
# dictionary, about 4 to 1 with zstd), 100 a folder; or a copy of TREE
# (e.g. /usr/share), CHANGED of whose files get a line more. Each figure
# is the best of three runs, measured by /usr/bin/time.
set -euo pipefail
qcpack=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
memory=0
if [ "${2:-}" = "--memory" ]; then
  memory=1
  files=${3:-1000000}
else
  files=${2:-30000}
  changed=${3:-10}
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/qcpack-incremental-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

if [ -n "${TREE:-}" ]; then
  cp -a "$TREE" tree
  files=$(find tree -type f | wc -l)
else
python3 - "$files" "$memory" <<'PY'
import os, random, sys
files, memory = int(sys.argv[1]), sys.argv[2] == "1"
random.seed(1)
words = ["alpha", "beta", "gamma", "delta", "backup", "archive", "daily", "group", "index",
         "level", "tree", "file", "folder", "change", "stream", "frame", "piece", "record"]
for i in range(files):
    d = "tree/d%04d" % (i // 100)
    if i % 100 == 0:
        os.makedirs(d, exist_ok=True)
    with open("%s/f%06d.txt" % (d, i), "w") as f:
        if memory:
            f.write("%d\n" % i)  # many entries, few bytes: the table is what is measured
        else:
            n = random.randint(1024, 8192)
            text = []
            while sum(map(len, text)) < n:
                text.append(random.choice(words) + (" " if random.random() < 0.9 else "\n"))
            f.write("".join(text)[:n])
PY
fi

# best COMMAND...: "seconds peak-KiB" of the fastest of three runs.
best() {
  local t=999999 m=0
  for _ in 1 2 3; do
    rm -f out.qcp
    /usr/bin/time -f '%e %M' -o time.txt "$@" > /dev/null
    read -r s kb < time.txt
    if awk "BEGIN { exit !($s < $t) }"; then t=$s; m=$kb; fi
  done
  echo "$t $m"
}

if [ "$memory" -eq 1 ]; then
  "$qcpack" pack -q -z -o base.qcp tree
  # A few files changed: the level walks the tree and holds the base's table.
  for i in 1 2 3; do printf 'changed\n' >> "tree/d0000/f00000$i.txt"; done
  echo "| $files entries | incremental pack | full pack |"
  echo "|---|---|---|"
  for j in "" -j1; do
    read -r s kb < <(best "$qcpack" pack -q -z $j --base base.qcp -o out.qcp tree)
    read -r fs fkb < <(best "$qcpack" pack -q -z $j -o out.qcp tree)
    echo "| ${j:-all cores} | $((kb / 1024)) MiB, $s s | $((fkb / 1024)) MiB, $fs s |"
  done
  exit 0
fi

"$qcpack" pack -q -z -o base.qcp tree
sleep 0.01
find tree -type f -size +0 -perm -u+w -printf '%P\n' | LC_ALL=C sort | awk -v n="$changed" -v all="$files" \
  'NR % int(all / n) == 1 && c < n { print; c++ }' | while IFS= read -r f; do printf 'changed today\n' >> "tree/$f"; done
read -r fs fkb < <(best "$qcpack" pack -q -z -o out.qcp tree)
read -r fs1 _ < <(best "$qcpack" pack -q -z -j1 -o out.qcp tree)
read -r is1 _ < <(best "$qcpack" pack -q -z -j1 --base base.qcp -o out.qcp tree)
"$qcpack" pack -q -z -o full.qcp tree
read -r is ikb < <(best "$qcpack" pack -q -z --base base.qcp -o out.qcp tree)
"$qcpack" pack -q -z --base base.qcp -o level.qcp tree
full=$(stat -c %s full.qcp)
level=$(stat -c %s level.qcp)
echo "$files files, $changed changed, $(nproc) cores"
echo
echo "| figure | full pack | incremental | ratio | goal |"
echo "|---|---|---|---|---|"
echo "| time | $fs s | $is s | $(awk "BEGIN { printf \"%.3f\", $is / $fs }") | at most 0.05 |"
echo "| time, -j1 | $fs1 s | $is1 s | $(awk "BEGIN { printf \"%.3f\", $is1 / $fs1 }") | |"
echo "| size | $full B | $level B | $(awk "BEGIN { printf \"%.4f\", $level / $full }") | at most 0.01 |"
echo "| peak memory | $((fkb / 1024)) MiB | $((ikb / 1024)) MiB | | |"
