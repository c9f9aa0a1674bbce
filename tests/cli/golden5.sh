#!/usr/bin/env bash
# Archives with content references made by an earlier version of the tool
# (tests/golden/v5/) must still verify, list their shared content, and
# unpack, from the file and from a pipe, whole and one copy alone.
. "$2/lib.sh"

GOLDEN="$HERE/../golden/v5"
manifest_of() { bash "$HERE/../golden/tree_manifest.sh" "$1"; }

for name in shared zstd-aes-shared; do
  a="$GOLDEN/$name.qcp"
  key=""
  [ "$name" = shared ] || key="--key-file $GOLDEN/key.txt"
  run 0 "$name: verify" "$QCPACK" verify $key "$a"
  run 0 "$name: list -v" "$QCPACK" list -v $key "$a"
  expect_out "$name: a copy in another folder" "  shared/c/other-name.dat \(same as shared/a/orig.txt\)$"
  expect_out "$name: a hard link to a copy" "  shared/b/deep/copy.txt.link link to shared/b/deep/copy.txt$"
  check "$name: three copies" [ "$(grep -c '(same as ' out.txt)" -eq 3 ]
  rm -rf out
  run 0 "$name: unpack" "$QCPACK" unpack $key -C out "$a"
  check "$name: the tree" cmp -s "$GOLDEN/shared.manifest" <(manifest_of out/shared)
  rm -rf out
  run 0 "$name: unpack from a pipe" sh -c "'$QCPACK' unpack $key -C out - < '$a'"
  check "$name: the tree from a pipe" cmp -s "$GOLDEN/shared.manifest" <(manifest_of out/shared)
  rm -rf out
  run 0 "$name: one copy alone" "$QCPACK" unpack $key -C out "$a" shared/c/other-name.dat
  check "$name: its bytes" [ "$(sha256sum < out/shared/c/other-name.dat)" = "$(seq 1 5000 | sha256sum)" ]
  check "$name: its mode" [ "$(stat -c %a out/shared/c/other-name.dat)" = 600 ]
done
finish
