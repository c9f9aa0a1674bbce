#!/usr/bin/env bash
# Makes the golden set again from a given version of the library and tool.
# Only for a deliberate change of the packed form: the point of the set is
# that it was made by an earlier version.
#   regenerate.sh SOURCE_DIR BUILD_DIR
# SOURCE_DIR is that version's source tree, BUILD_DIR a build of it (with
# libqcpack.so and tools/qcpack). Writes plain/, sequences/ and archives/
# beside this script.
set -eu
src="$(cd "$1" && pwd)"
build="$(cd "$2" && pwd)"
here="$(cd "$(dirname "$0")" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

c++ -std=c++17 -O1 -Wall -Wextra -I"$src/include" "$here/make_golden.cc" -o "$work/make_golden" \
  -L"$build" -lqcpack -Wl,-rpath,"$build"
rm -rf "$here/plain" "$here/sequences"
"$work/make_golden" "$here"
(cd "$here/plain" && sha256sum *.bin > SHA256SUMS)

rm -rf "$here/archives"
mkdir "$here/archives"
"$here/make_tree.sh" "$work/tree"
"$here/tree_manifest.sh" "$work/tree" > "$here/archives/tree.manifest"
printf 'golden archive key\n' > "$here/archives/key.txt"
qcpack="$build/tools/qcpack"
(cd "$work" && "$qcpack" pack -q -o "$here/archives/plain.qcp" tree)
(cd "$work" && "$qcpack" pack -q -z -o "$here/archives/zstd.qcp" tree)
(cd "$work" && "$qcpack" pack -q -e --key-file "$here/archives/key.txt" -o "$here/archives/aes.qcp" tree)
(cd "$work" && "$qcpack" pack -q -z --method lz4 -o "$here/archives/lz4.qcp" tree)
(cd "$work" && "$qcpack" pack -q -e --cipher chacha --key-file "$here/archives/key.txt" -o "$here/archives/chacha.qcp" tree)
(cd "$work" && "$qcpack" pack -q -z -e --key-file "$here/archives/key.txt" -o "$here/archives/zstd-aes.qcp" tree)
"$qcpack" --version > "$here/archives/made-by.txt"
ls -l "$here/sequences" "$here/archives"
