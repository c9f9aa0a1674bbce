#!/usr/bin/env bash
# Archives of format 2 with long groups (pack --long, header flag 0x0400)
# made by an earlier version of the tool (tests/golden/v7/archives/) must
# still verify, list and unpack, from a file and from a pipe, to the trees
# they were packed from: set 2's, and one of stored frames in a long window.
. "$2/lib.sh"

ARCHIVES="$HERE/../golden/v7/archives"
KEY="--key-file $ARCHIVES/key.txt"

manifest_of() { [ -d "$1" ] && bash "$HERE/../golden/tree_manifest.sh" "$1"; }

# check_out "what": out/ holds the trees tree and large as their manifests list them.
check_out() {
  local top
  for top in tree large; do
    manifest_of "out/$top" > "got-$top.manifest"
    if cmp -s "$ARCHIVES/$top.manifest" "got-$top.manifest"; then pass; else
      fail "$1: $top/ differs from its manifest"
      diff "$ARCHIVES/$top.manifest" "got-$top.manifest" | head -10 >&2
    fi
  done
}

for name in long long-aes; do
  a="$ARCHIVES/$name.qcp"
  opts=""
  [ $name = long ] || opts=$KEY
  check "$name: the archive is there" [ -f "$a" ]
  run 0 "$name: verify" "$QCPACK" verify $opts "$a"
  run 0 "$name: list -v" "$QCPACK" list -v $opts "$a"
  want=$((2 + $(wc -l < "$ARCHIVES/tree.manifest") + $(wc -l < "$ARCHIVES/large.manifest")))
  # Besides the heading and the totals line.
  check "$name: list names every entry once" [ "$(($(wc -l < out.txt) - 2))" -eq "$want" ]
  expect_out "$name: list -v shows the long method" ' zstd-L .*large/blocks\.txt$'
  rm -rf out
  run 0 "$name: unpack" "$QCPACK" unpack -q -j4 $opts -C out "$a"
  check_out "$name: unpack"
  rm -rf out
  run 0 "$name: unpack from a pipe" bash -c "cat '$a' | '$QCPACK' unpack -q $opts -C out -"
  check_out "$name: unpack from a pipe"
  rm -rf out
  run 0 "$name: unpack of one entry" "$QCPACK" unpack -q $opts -C out "$a" tree/sub/deeper/bytes.bin
  check "$name: unpack of one entry: it alone" [ "$(find out -type f | wc -l)" = 1 ]
done

# Stored frames the long window went on over, and a repeat of them.
a="$ARCHIVES/long-mixed.qcp"
run 0 "long-mixed: verify" "$QCPACK" verify "$a"
for source in file pipe; do
  rm -rf out
  if [ $source = file ]; then
    run 0 "long-mixed: unpack" "$QCPACK" unpack -q -C out "$a"
  else
    run 0 "long-mixed: unpack from a pipe" bash -c "cat '$a' | '$QCPACK' unpack -q -C out -"
  fi
  manifest_of out/mixed > got-mixed.manifest
  check "long-mixed: unpack from a $source: the tree of its manifest" cmp -s "$ARCHIVES/mixed.manifest" got-mixed.manifest
done
check "long-mixed: the repeat packed as matches" [ "$(stat -c %s "$a")" -lt 250000 ]

finish
