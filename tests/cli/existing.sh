#!/usr/bin/env bash
# Unpacking over a tree that is already there, with tar's choices:
# --keep-old-files (the default) refuses what is there, naming the first
# 10 and counting the rest; --skip-old-files leaves it without a word;
# -f and --overwrite replace it. Of these the last given wins. Either way
# the entries whose places are free are restored.
# Format 1, which this tool no longer writes, is read from the fixture of
# tests/golden/format1/existing: the same tree with a smaller large file,
# built by trees.sh in f1/.
. "$2/lib.sh"

F1="$HERE/../golden/format1"
bash "$F1/trees.sh" existing f1
mkdir -p t/d
for i in $(seq -w 1 30); do printf '%s\n' "$i" > "t/d/f$i"; done
head -c 9000000 /dev/urandom > t/big  # a large file: in parts in format 2
ln -s f01 t/d/link
# Entries: 30 small files, the large one, the link (and two directories,
# which are merged into).
refusable=32

for format in 1 2; do
  if [ $format = 1 ]; then
    cp "$F1/existing/plain.qcp" t.qcp
    tree=f1/t
  else
    "$QCPACK" pack -q -f -o t.qcp t
    tree=t
  fi
  # options | exit status | what is there afterwards: kept or replaced | refusals named
  while IFS='|' read -r args rc there named; do
    what="format $format, unpack $args"
    rm -rf out
    "$QCPACK" unpack -q -C out t.qcp
    printf 'mine\n' > out/t/d/f03
    printf 'mine\n' > out/t/big
    rm out/t/d/f05 out/t/d/link
    run "$rc" "$what" "$QCPACK" unpack $args -C out t.qcp
    check "$what: a missing file restored" cmp -s $tree/d/f05 out/t/d/f05
    check "$what: a missing link restored" [ "$(readlink out/t/d/link)" = f01 ]
    if [ "$there" = kept ]; then
      check "$what: a file that is there kept" grep -qx mine out/t/d/f03
      check "$what: a large file that is there kept" grep -qx mine out/t/big
    else
      check "$what: a file that is there replaced" cmp -s $tree/d/f03 out/t/d/f03
      check "$what: a large file that is there replaced" cmp -s $tree/big out/t/big
    fi
    lines=$(grep -c "already exists; not overwritten" err.txt)
    check "$what: $named refusals named (got $lines)" [ "$lines" = "$named" ]
    if [ "$named" = 10 ]; then
      expect_err "$what: the rest counted" \
        "^qcpack: and $((refusable - 2 - 10)) more entries exist already; not overwritten \(-f overwrites, --skip-old-files leaves them without a word\)$"
      check "$what: nothing else said ($(wc -l < err.txt) lines)" [ "$(wc -l < err.txt)" = 11 ]
    else
      check "$what: nothing said" [ ! -s err.txt ]
    fi
    check "$what: no temporary left" [ -z "$(find out -name '.qcpack-*')" ]
  done <<'CASES'
|2|kept|10
--keep-old-files|2|kept|10
-f --keep-old-files|2|kept|10
--skip-old-files|0|kept|0
-f --skip-old-files|0|kept|0
-f|0|replaced|0
--overwrite|0|replaced|0
--skip-old-files --overwrite|0|replaced|0
CASES
done

# A few refusals are all named, with no count.
rm -rf out
"$QCPACK" unpack -q -C out t.qcp
find out/t/d -mindepth 1 ! -name f01 ! -name f02 -delete
run 2 "three entries there" "$QCPACK" unpack -C out t.qcp
check "three entries there: each named ($(grep -c 'already exists' err.txt))" [ "$(grep -c 'already exists' err.txt)" = 3 ]
expect_no_err "three entries there: no count" "more entr"

finish
