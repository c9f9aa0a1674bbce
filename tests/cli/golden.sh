#!/usr/bin/env bash
# Archives made by an earlier version of the tool (tests/golden/archives/)
# must still verify and unpack to the tree they were made from: every
# entry's type, mode, time, size, bytes and link target as the manifest
# beside them lists them.
. "$2/lib.sh"

GOLDEN="$HERE/../golden"
ARCHIVES="$GOLDEN/archives"

# archive | options for verify and unpack
while IFS='|' read -r name opts; do
  a="$ARCHIVES/$name.qcp"
  check "$name: the archive is there" [ -f "$a" ]
  run 0 "$name: verify" "$QCPACK" verify $opts "$a"
  rm -rf out
  run 0 "$name: unpack" "$QCPACK" unpack -q $opts -C out "$a"
  if [ -d out/tree ]; then
    bash "$GOLDEN/tree_manifest.sh" out/tree > got.manifest
    if cmp -s "$ARCHIVES/tree.manifest" got.manifest; then pass; else
      fail "$name: the unpacked tree differs from the manifest"
      diff "$ARCHIVES/tree.manifest" got.manifest | head -20 >&2
    fi
  else
    fail "$name: no tree/ unpacked"
  fi
  check "$name: nothing but tree/ unpacked" [ "$(ls -A out 2>/dev/null)" = tree ]
  # Through standard input, as a pipe.
  rm -rf out
  run 0 "$name: unpack from a pipe" bash -c "cat '$a' | '$QCPACK' unpack -q $opts -C out -"
  bash "$GOLDEN/tree_manifest.sh" out/tree > pipe.manifest 2>/dev/null
  check "$name: the tree from a pipe is the same" cmp -s "$ARCHIVES/tree.manifest" pipe.manifest
done <<CASES
plain|
zstd|
lz4|
aes|--key-file $ARCHIVES/key.txt
chacha|--key-file $ARCHIVES/key.txt
zstd-aes|--key-file $ARCHIVES/key.txt
CASES

run 0 "list of the plain archive" "$QCPACK" list "$ARCHIVES/plain.qcp"
expect_out "list: a link and its target" 'tree/link-to-hello -> hello.txt$'
expect_out "list: the name with a space" ' tree/sub/two words.txt$'

finish
