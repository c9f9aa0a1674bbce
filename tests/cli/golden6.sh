#!/usr/bin/env bash
# A base and a level of it made by an earlier version of the tool
# (tests/golden/v6/archives/), plain and under a key, must still verify,
# list and unpack to the trees they were packed from, the level with the
# base beside it; the level alone is refused, naming its base.
. "$2/lib.sh"

GOLDEN="$HERE/../golden"
ARCHIVES="$GOLDEN/v6/archives"

# archive | key options | manifest
while IFS='|' read -r name opts manifest; do
  a="$ARCHIVES/$name.qcp"
  check "$name: the archive is there" [ -f "$a" ]
  run 0 "$name: verify" "$QCPACK" verify $opts "$a"
  run 0 "$name: list" "$QCPACK" list $opts "$a"
  check "$name: list names every entry once" [ "$(wc -l < out.txt)" -eq "$(($(wc -l < "$ARCHIVES/$manifest") + 1))" ]
  rm -rf out
  run 0 "$name: unpack" "$QCPACK" unpack $opts -C out "$a"
  bash "$GOLDEN/tree_manifest.sh" out/week > got.manifest
  if cmp -s "$ARCHIVES/$manifest" got.manifest; then pass; else
    fail "$name: the tree differs from its manifest"
    diff "$ARCHIVES/$manifest" got.manifest | head -10 >&2
  fi
done <<LIST
base||base.manifest
level||level.manifest
e-base|--key-file $ARCHIVES/key.txt|base.manifest
e-level|--key-file $ARCHIVES/key.txt|level.manifest
LIST

"$QCPACK" list -v "$ARCHIVES/level.qcp" > listed.txt
check "the level keeps the unchanged file in its base" grep -Eq ' base +- +week/src/numbers\.txt$' listed.txt
cp "$ARCHIVES/level.qcp" alone.qcp
rm -rf out
run 2 "the level without its base" "$QCPACK" unpack -C out alone.qcp
expect_err "the base is named" "the base 'base\.qcp' of this level"
check "nothing written" test ! -e out

finish
