#!/usr/bin/env bash
# Builds the trees the archives of this folder were packed from, the same
# on every run: contents, modes, owners and times are fixed.
#   make_tree.sh DIR
# DIR must not exist. Makes DIR/tree (the older tree, plus a hard link
# pair, a sparse file, a fifo, a file of another owner and an odd name)
# and DIR/large (one file big enough to be cut into parts).
set -eu
here="$(cd "$(dirname "$0")" && pwd)"
mkdir "$1"
t="$1/tree"
"$here/../make_tree.sh" "$t"

# Two names of one file, in different folders.
printf 'one file under two names\n' > "$t/linked-first.txt"
ln "$t/linked-first.txt" "$t/sub/linked-second.txt"
chmod 0640 "$t/linked-first.txt"

# A sparse file: a hole at its start, one in the middle and one at its end,
# each of whole 4 KiB blocks; 20 KiB in all, 8 KiB of it written.
s="$t/sub/sparse.bin"
: > "$s"
printf 'data after the first hole\n' | dd of="$s" bs=4096 seek=1 conv=notrunc status=none
printf 'data after the middle hole\n' | dd of="$s" bs=4096 seek=3 conv=notrunc status=none
truncate -s 20480 "$s"
chmod 0644 "$s"

mkfifo -m 0640 "$t/sub/fifo"

# A name no text tool likes: a byte that is not UTF-8, a control byte,
# letters beyond ASCII, a backslash and a leading dash.
odd="$t/-odd $(printf '\377\001') ünï\\name.txt"
printf 'an odd name\n' > "$odd"
chmod 0644 "$odd"

# Owned by numbers that name no user or group here.
chown 4242:4243 "$t/sub/run.sh"

# A file of several parts: 9 MiB and a bit, each 4 KiB block led by its
# number so that a part restored at another offset shows, the rest filler
# that every compressor takes to almost nothing.
mkdir "$1/large"
l="$1/large/blocks.txt"
awk 'BEGIN {
  filler = "";
  while (length(filler) < 4096) filler = filler "all work and no play makes a golden part\n";
  for (i = 0; i < 2310; i++) {
    head = sprintf("block %07d\n", i);
    printf "%s%s", head, substr(filler, 1, 4096 - length(head));
  }
  printf "the end\n";
}' > "$l"
chmod 0644 "$l"
chmod 0755 "$1/large"

# Times last, deepest first (the older tree's times stay as they were).
touch -h -d '2021-06-07 08:09:10 UTC' "$t/linked-first.txt" "$s" "$t/sub/fifo" "$odd" "$l"
for d in "$t/sub/deeper" "$t/sub" "$t/vacant" "$t" "$1/large"; do touch -d '2020-03-04 05:06:07 UTC' "$d"; done
