#!/usr/bin/env bash
# Builds the tree the golden archives were packed from, the same on every
# run: contents, modes and times are fixed.
#   make_tree.sh DIR   (DIR must not exist; the tree is DIR itself)
set -eu
t="$1"
mkdir "$t"
mkdir -p "$t/sub/deeper" "$t/vacant"
printf 'hello, golden tree\n' > "$t/hello.txt"
: > "$t/empty"
printf 'a name with a space\n' > "$t/sub/two words.txt"
seq 1 20000 > "$t/sub/numbers.txt"  # about 109 KB, several pieces, compressible
# Every byte value, four times over: a file no text tool would make.
for round in 1 2 3 4; do
  for i in $(seq 0 255); do printf "\\$(printf '%03o' "$i")"; done
done > "$t/sub/deeper/bytes.bin"
printf '#!/bin/sh\necho golden\n' > "$t/sub/run.sh"
ln -s hello.txt "$t/link-to-hello"
ln -s ../empty "$t/sub/link-up"
chmod 0644 "$t/hello.txt" "$t/empty" "$t/sub/two words.txt" "$t/sub/numbers.txt" "$t/sub/deeper/bytes.bin"
chmod 0600 "$t/empty"
chmod 0755 "$t/sub/run.sh" "$t/sub" "$t/sub/deeper" "$t"
chmod 0750 "$t/vacant"
# Times last, deepest first, so that making entries does not move a
# directory's time again.
find "$t" -mindepth 1 ! -type d -exec touch -h -d '2021-06-07 08:09:10 UTC' {} +
touch -h -d '2019-01-02 03:04:05 UTC' "$t/hello.txt" "$t/link-to-hello"
for d in "$t/sub/deeper" "$t/sub" "$t/vacant" "$t"; do touch -d '2020-03-04 05:06:07 UTC' "$d"; done
