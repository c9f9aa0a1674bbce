#!/usr/bin/env bash
# Builds the tree of the fifth golden set in DIR/shared: a file, copies of
# it beside it and in other folders, a hard link to one copy, a file of the
# same size and other bytes, and a tiny copy (stored as a file), at fixed
# times.
#   make_tree.sh DIR
set -eu
t="$1/shared"
mkdir -p "$t/a" "$t/b/deep" "$t/c"
seq 1 5000 > "$t/a/orig.txt"
cp "$t/a/orig.txt" "$t/a/orig2.txt"
cp "$t/a/orig.txt" "$t/b/deep/copy.txt"
cp "$t/a/orig.txt" "$t/c/other-name.dat"
ln "$t/b/deep/copy.txt" "$t/b/deep/copy.txt.link"
seq 2 5001 | head -c "$(stat -c %s "$t/a/orig.txt")" > "$t/c/same-size.txt"
printf 'tiny\n' > "$t/a/t1"
printf 'tiny\n' > "$t/c/t2"
chmod 0600 "$t/c/other-name.dat"
find "$t" -exec touch -h -d '2026-06-01 12:00:00 UTC' {} +
