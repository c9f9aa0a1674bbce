#!/usr/bin/env bash
# Archives of format 2 made by earlier versions of the tool
# (tests/golden/v2/archives/; in compact/ those with a compact index, in
# short/ those with short item digests and LZ4 windows too)
# must still verify, list and unpack to the
# trees they were made from: every entry's type, mode, time, size, bytes
# and link target as the manifests beside them list them, the two names of
# a hard-linked file as one inode, the fifo as a fifo, a sparse file's
# bytes, the large file of the compressed archives from its parts.
. "$2/lib.sh"

GOLDEN="$HERE/../golden"
ARCHIVES="$GOLDEN/v2/archives"
KEY="--key-file $ARCHIVES/key.txt"

# manifest_of DIR: the manifest of DIR, or nothing when it is not there.
manifest_of() { [ -d "$1" ] && bash "$GOLDEN/tree_manifest.sh" "$1"; }

# same_manifest "what" WANT GOT
same_manifest() {
  if cmp -s "$2" "$3"; then pass; else
    fail "$1: the unpacked tree differs from the manifest"
    diff "$2" "$3" | head -20 >&2
  fi
}

# check_out "what" TOPS: out/ holds the trees TOPS (tree, or tree and
# large) as their manifests list them, and nothing else.
check_out() {
  local top
  for top in $2; do
    manifest_of "out/$top" > "got-$top.manifest"
    same_manifest "$1: $top/" "$ARCHIVES/$top.manifest" "got-$top.manifest"
  done
  check "$1: nothing but $2 unpacked" \
    [ "$(ls -A out 2>/dev/null | LC_ALL=C sort | tr '\n' ' ')" = "$(printf '%s\n' $2 | LC_ALL=C sort | tr '\n' ' ')" ]
}

# archive | options for verify, list and unpack | the trees it holds
while IFS='|' read -r name opts tops; do
  a="$ARCHIVES/$name.qcp"
  check "$name: the archive is there" [ -f "$a" ]
  run 0 "$name: verify" "$QCPACK" verify $opts "$a"

  # The listing: every entry once, and the kinds of this format said as such.
  run 0 "$name: list" "$QCPACK" list $opts "$a"
  want=0
  for top in $tops; do want=$((want + 1 + $(wc -l < "$ARCHIVES/$top.manifest"))); done
  check "$name: list names every entry once" [ "$(wc -l < out.txt)" -eq "$want" ]
  expect_out "$name: list shows the hard link" '^ +0  tree/sub/linked-second\.txt link to tree/linked-first\.txt$'
  expect_out "$name: list shows the sparse file's size" '^ +20480  tree/sub/sparse\.bin$'
  run 0 "$name: list --json" "$QCPACK" list --json $opts "$a"
  expect_out "$name: the fifo is a fifo" '"path":"tree/sub/fifo","type":"fifo","mode":"0640"'
  expect_out "$name: the hard link names its file" \
    '"path":"tree/sub/linked-second.txt","type":"hardlink".*"target":"tree/linked-first.txt"'
  expect_out "$name: the owner by number" '"path":"tree/sub/run.sh".*"uid":4242,"gid":4243'
  # The odd name, byte for byte.
  odd_hex=$(printf 'tree/-odd \377\001 ünï\\name.txt' | od -An -tx1 | tr -d ' \n')
  expect_out "$name: the odd name" "\"path_hex\":\"$odd_hex\""

  rm -rf out
  run 0 "$name: unpack" "$QCPACK" unpack -q $opts -C out "$a"
  check_out "$name: unpack" "$tops"
  if [ "$(id -u)" = 0 ]; then
    # As root the stored owner comes back, by number where no name is known.
    check "$name: the owner of run.sh" [ "$(stat -c %u:%g out/tree/sub/run.sh 2>/dev/null)" = 4242:4243 ]
  fi

  # Through standard input, as a pipe.
  rm -rf out
  run 0 "$name: unpack from a pipe" bash -c "cat '$a' | '$QCPACK' unpack -q $opts -C out -"
  check_out "$name: unpack from a pipe" "$tops"

  # Named entries, from the file (which reads only the groups that hold
  # them) and from a pipe (read through): those alone, and for a hard link
  # the file it names too, as one inode. From a pipe the link's file is
  # named with it: the link's item comes after the file's groups.
  while IFS='|' read -r froms entries wants; do
    case " $tops " in *" ${entries%%/*} "*) ;; *) continue ;; esac
    : > want.manifest
    for w in $wants; do
      awk -F'\t' -v p="${w#*/}" '$1 == p' "$ARCHIVES/${w%%/*}.manifest" | sed "s|^|${w%%/*}/|" >> want.manifest
    done
    for from in $froms; do
      rm -rf out
      if [ "$from" = file ]; then
        run 0 "$name: unpack $entries" "$QCPACK" unpack -q $opts -C out "$a" $entries
      else
        run 0 "$name: unpack $entries from a pipe" bash -c "cat '$a' | '$QCPACK' unpack -q $opts -C out - $entries"
      fi
      # Everything but the folders made on the way, by path from out/.
      : > got.manifest
      for top in tree large; do
        manifest_of "out/$top" | awk -F'\t' '$2 != "d"' | sed "s|^|$top/|" >> got.manifest
      done
      same_manifest "$name: unpack $entries from the $from" want.manifest got.manifest
    done
  done <<ENTRIES
file pipe|tree/sub/deeper/bytes.bin|tree/sub/deeper/bytes.bin
file|tree/sub/linked-second.txt|tree/linked-first.txt tree/sub/linked-second.txt
pipe|tree/sub/linked-second.txt tree/linked-first.txt|tree/linked-first.txt tree/sub/linked-second.txt
file pipe|large/blocks.txt|large/blocks.txt
ENTRIES
done <<CASES
plain||tree
zstd||tree large
lz4||tree large
aes|$KEY|tree
chacha|$KEY|tree
zstd-aes|$KEY|tree large
compact/zstd||tree large
compact/zstd-aes|$KEY|tree large
short/zstd||tree large
short/lz4||tree large
short/zstd-aes|$KEY|tree large
CASES

finish
