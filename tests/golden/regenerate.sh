#!/usr/bin/env bash
# Makes a golden set again from a given version of the library and tool.
# Only for a deliberate change of the packed form: the point of a set is
# that it was made by an earlier version.
#   regenerate.sh [--set 2|3|4|7] SOURCE_DIR BUILD_DIR
# SOURCE_DIR is that version's source tree, BUILD_DIR a build of it (with
# libqcpack.so and tools/qcpack). The first set (the default) is written
# to plain/, sequences/ and archives/ beside this script; --set 2 writes
# v2/plain, v2/sequences and v2/archives: the zstd window and sealed
# headers among the sequences, and archives of format 2 of the trees that
# v2/make_tree.sh builds; --set 3 writes v3/plain, v3/sequences and
# v3/keys: sequences of the recipient ciphers and the identities that open
# them (no archives); --set 4 writes v4/archives and v4/keys: archives of
# format 2 to recipients (set 3's identities, and one keygen makes), of
# the trees of set 2; --set 7 writes v7/archives: archives of format 2
# with long groups (pack --long), of the trees of set 2.
set -eu
set=1
if [ "${1:-}" = --set ]; then
  set="$2"
  shift 2
fi
case "$set" in
  1 | 2 | 3 | 4 | 7) ;;
  *) echo "regenerate.sh: no set $set" >&2; exit 2 ;;
esac
src="$(cd "$1" && pwd)"
build="$(cd "$2" && pwd)"
here="$(cd "$(dirname "$0")" && pwd)"
out="$here"
[ "$set" = 1 ] || out="$here/v$set"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

if [ "$set" = 4 ]; then
  # No sequences: the library's pieces to recipients are set 3's. The
  # archives are packed from the parent of set 2's trees.
  qcpack="$build/tools/qcpack"
  keys="$here/v3/keys"
  rm -rf "$out/archives" "$out/keys"
  mkdir -p "$out/archives" "$out/keys"
  "$qcpack" keygen -o "$out/keys/keygen.key" > "$out/keys/keygen.pub"
  "$here/v2/make_tree.sh" "$work/trees"
  "$here/tree_manifest.sh" "$work/trees/tree" > "$out/archives/tree.manifest"
  "$here/tree_manifest.sh" "$work/trees/large" > "$out/archives/large.manifest"
  pack() { (cd "$work/trees" && "$qcpack" pack -q "$@"); }
  pack -R "$keys/recipients.txt" -o "$out/archives/recipients-aes.qcp" tree
  pack -z --cipher chacha -r "$(head -1 "$keys/recipients.txt")" -o "$out/archives/zstd-recipients-chacha.qcp" \
    tree large
  pack -z --method lz4 -R "$out/keys/keygen.pub" -o "$out/archives/lz4-recipients-aes.qcp" tree large
  { "$qcpack" --version; echo "commit $(git -C "$src" rev-parse HEAD)"; } > "$out/archives/made-by.txt"
  ls -l "$out/archives" "$out/keys"
  exit 0
fi

if [ "$set" = 7 ]; then
  # No sequences: the long window's frames are in the archives.
  qcpack="$build/tools/qcpack"
  rm -rf "$out/archives"
  mkdir -p "$out/archives"
  printf 'golden archive key\n' > "$out/archives/key.txt"
  "$here/v2/make_tree.sh" "$work/trees"
  "$here/tree_manifest.sh" "$work/trees/tree" > "$out/archives/tree.manifest"
  "$here/tree_manifest.sh" "$work/trees/large" > "$out/archives/large.manifest"
  # Text, then random bytes twice (in pack's order: a, b, m-noise,
  # z-noise): stored frames that the long window goes on over, and matches
  # into them.
  m="$work/trees/mixed"
  mkdir "$m"
  seq 1 30000 > "$m/a.txt"
  python3 -c 'import random, sys; random.seed(5); sys.stdout.buffer.write(random.randbytes(140000))' > "$m/m-noise.txt"
  seq 30000 60000 > "$m/b.txt"
  # Not a copy of the whole file, which would be stored as a reference.
  { cat "$m/m-noise.txt"; echo "one line more"; } > "$m/z-noise.txt"
  chmod 0644 "$m"/*
  touch -d '2022-02-03 04:05:06 UTC' "$m"/* "$m"
  "$here/tree_manifest.sh" "$m" > "$out/archives/mixed.manifest"
  pack() { (cd "$work/trees" && "$qcpack" pack -q "$@"); }
  pack --long -o "$out/archives/long.qcp" tree large
  pack --long -e --key-file "$out/archives/key.txt" -o "$out/archives/long-aes.qcp" tree large
  pack --long -o "$out/archives/long-mixed.qcp" mixed
  { "$qcpack" --version; echo "commit $(git -C "$src" rev-parse HEAD)"; } > "$out/archives/made-by.txt"
  ls -l "$out/archives"
  exit 0
fi

c++ -std=c++17 -O1 -Wall -Wextra -DQCPACK_GOLDEN_SET="$set" -I"$src/include" "$here/make_golden.cc" \
  -o "$work/make_golden" -L"$build" -lqcpack -Wl,-rpath,"$build"
rm -rf "$out/plain" "$out/sequences"
[ "$set" != 3 ] || rm -rf "$out/keys"
"$work/make_golden" "$out"
(cd "$out/plain" && sha256sum *.bin > SHA256SUMS)
if [ "$set" = 3 ]; then
  echo "commit $(git -C "$src" rev-parse HEAD)" > "$out/sequences/made-by.txt"
  ls -l "$out/sequences" "$out/keys"
  exit 0
fi

rm -rf "$out/archives"
mkdir "$out/archives"
printf 'golden archive key\n' > "$out/archives/key.txt"
key="$out/archives/key.txt"
qcpack="$build/tools/qcpack"
if [ "$set" = 1 ]; then
  "$here/make_tree.sh" "$work/tree"
  "$here/tree_manifest.sh" "$work/tree" > "$out/archives/tree.manifest"
  pack() { (cd "$work" && "$qcpack" pack -q "$@" tree); }
else
  # The large file goes only into the compressed archives, which take it to
  # almost nothing.
  "$out/make_tree.sh" "$work/trees"
  "$here/tree_manifest.sh" "$work/trees/tree" > "$out/archives/tree.manifest"
  "$here/tree_manifest.sh" "$work/trees/large" > "$out/archives/large.manifest"
  pack() {
    local operands=tree
    case " $* " in *" -z "*) operands="tree large" ;; esac
    (cd "$work/trees" && "$qcpack" pack -q --format 2 "$@" $operands)
  }
fi
pack -o "$out/archives/plain.qcp"
pack -z -o "$out/archives/zstd.qcp"
pack -e --key-file "$key" -o "$out/archives/aes.qcp"
pack -z --method lz4 -o "$out/archives/lz4.qcp"
pack -e --cipher chacha --key-file "$key" -o "$out/archives/chacha.qcp"
pack -z -e --key-file "$key" -o "$out/archives/zstd-aes.qcp"
"$qcpack" --version > "$out/archives/made-by.txt"
if [ "$set" != 1 ]; then
  echo "commit $(git -C "$src" rev-parse HEAD)" >> "$out/archives/made-by.txt"
fi
ls -l "$out/sequences" "$out/archives"
