#!/usr/bin/env bash
# qcpack mount against the tools a reader would use without it, on a tree
# of bench/make_cli_trees.sh (include unless told):
#   1. cat of one small file through the mount: the bytes the mount reads
#      from the archive (its pread calls, by strace) over the bytes of the
#      group that holds the file (goal: at most 1.1), and its time;
#   2. every file read through a fresh mount with tar -cf - . against
#      qcpack unpack of the same archive (goal: at most 2.0 in time), and
#      the mount's peak memory meanwhile.
#
#   [PACK="--long"] bash bench/mount_bench.sh QCPACK TREES [TREE]
# QCPACK: the qcpack binary; TREES: the folder make_cli_trees.sh built (it
# is run there when TREE is missing); PACK: how the archive is packed (-z
# unless told). Needs FUSE, fusermount3 and strace.
set -euo pipefail
qcpack=$(realpath "${1:?usage: mount_bench.sh QCPACK TREES [TREE]}")
trees=$(realpath -m "${2:?usage: mount_bench.sh QCPACK TREES [TREE]}")
tree=${3:-include}
here=$(dirname "$(realpath "$0")")
[ -d "$trees/$tree" ] || bash "$here/make_cli_trees.sh" "$trees"
work=$(mktemp -d "${TMPDIR:-/tmp}/qcpack-mount-bench.XXXXXX")
pid=
cleanup() {
  mountpoint -q "$work/mnt" 2>/dev/null && fusermount3 -u "$work/mnt"
  [ -n "$pid" ] && wait "$pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
mkdir "$work/mnt"
archive="$work/$tree.qcp"
# shellcheck disable=SC2086  # PACK is options, split
"$qcpack" pack -q ${PACK:--z} -C "$trees" -o "$archive" "$tree"
echo "tree $tree: $(find "$trees/$tree" -type f | wc -l) files, $(du -sb "$trees/$tree" | cut -f1) bytes;" \
     "archive (pack ${PACK:--z}) $(stat -c %s "$archive") bytes"

mount_fg() {
  "$qcpack" mount -f "$archive" "$work/mnt" 2>"$work/mount.log" &
  pid=$!
  for _ in $(seq 1 100); do
    mountpoint -q "$work/mnt" && return 0
    sleep 0.1
  done
  echo "the mount did not come up: $(cat "$work/mount.log")" >&2
  exit 1
}
unmount() {
  fusermount3 -u "$work/mnt"
  wait "$pid"
  pid=
}

# 1. One small file: the groups' places from the archive's records, the
# mount's reads from strace.
python3 - "$archive" > "$work/groups" <<'EOF'
import struct, sys
data = open(sys.argv[1], "rb").read()
at = 8
while at + 9 <= len(data):
    kind, (length,) = data[at], struct.unpack_from("<I", data, at + 1)
    if kind == ord("G"):
        start = at
    if kind == ord("g"):
        print(start, at + 9 + length)
    at += 9 + length
EOF
small=$(cd "$trees" && find "$tree" -type f -size -8k -size +1k | LC_ALL=C sort | awk 'NR <= 100 { last = $0 } END { print last }')
if [ -z "$small" ]; then
  echo "no small file in $tree: the cat figure is left out"
else
mount_fg
strace -f -qq -e trace=pread64 -o "$work/strace" -p "$pid" &
tracer=$!
sleep 1
cat "$work/mnt/$small" > /dev/null
sleep 0.5
kill "$tracer"
wait "$tracer" 2>/dev/null || true
unmount
read -r offset bytes < <(sed -nE 's/.*pread64\([0-9]+, .*, ([0-9]+), ([0-9]+)\) = ([0-9]+).*/\2 \3/p' "$work/strace" |
  awk '{ if (first == "") first = $1; sum += $2 } END { print first, sum }')
group=$(awk -v o="$offset" '$1 <= o && o < $2 { print $2 - $1 }' "$work/groups")
# Its time through a fresh mount, untraced: its group decoded whole.
mount_fg
start=$(date +%s.%N)
cat "$work/mnt/$small" > /dev/null
took=$(python3 -c "import time; print('%.3f' % (time.time() - $start))")
unmount
echo "cat of $small ($(stat -c %s "$trees/$small") bytes): the mount read $bytes bytes of the archive;" \
     "its group is $group bytes: $(python3 -c "print('%.3f' % ($bytes / $group))") (goal: at most 1.1); ${took} s"
fi

# 2. Every file through a fresh mount (the archive in the page cache for
# both), against unpack.
cat "$archive" > /dev/null
start=$(date +%s.%N)
rm -rf "$work/out" && mkdir "$work/out"
"$qcpack" unpack -q -C "$work/out" "$archive"
unpack=$(python3 -c "import time; print('%.3f' % (time.time() - $start))")
rm -rf "$work/out"
mount_fg
start=$(date +%s.%N)
(cd "$work/mnt" && tar -cf - . | cat > /dev/null)
tar=$(python3 -c "import time; print('%.3f' % (time.time() - $start))")
peak=$(awk '/^VmHWM/ { print int($2 / 1024) }' "/proc/$pid/status")
unmount
echo "every file: tar -cf - . of the mount ${tar} s, qcpack unpack ${unpack} s:" \
     "$(python3 -c "print('%.2f' % ($tar / $unpack))") (goal: at most 2.0); the mount's peak memory ${peak} MiB"
