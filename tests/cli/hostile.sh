#!/usr/bin/env bash
# Extraction is confined to the target directory: hostile names and links
# are refused and skipped, nothing outside is ever written, and existing
# files are kept unless -f.
# The archive here is of format 1, whose records the edits below rewrite:
# the fixture of tests/golden/format1/hostile, packed by an earlier build
# from the tree trees.sh builds here; the extraction code is the same for
# both formats.
. "$2/lib.sh"

F1="$HERE/../golden/format1"
bash "$F1/trees.sh" hostile .
mkdir -p outside
cp "$F1/hostile/plain.qcp" good.qcp

nothing_outside() {
  if [ -z "$(ls -A outside)" ]; then pass; else fail "$1: something was written outside: $(ls -A outside)"; fi
}

# Names that leave the directory: refused one by one (exit 1), the rest restored.
while IFS='|' read -r evil why; do
  $TOOL good.qcp bad.qcp "rename:src/one.txt:$evil" --resign
  rm -rf out
  run 1 "name '$evil'" "$QCPACK" unpack -C out bad.qcp
  expect_err "name '$evil': refused" "refusing to restore .*$why"
  check "name '$evil': the other entries are restored" cmp -s src/three.txt out/src/three.txt
  nothing_outside "name '$evil'"
  run 1 "name '$evil': verify flags it" "$QCPACK" verify bad.qcp
done <<CASES
../outside/evil|contains '\.\.'
src/../../outside/evil|contains '\.\.'
$WORK/outside/evil|is absolute
src//one.txt|empty or '\.' parts
./src/one.txt|empty or '\.' parts
CASES

# A link in the archive, then a file "through" it: the link is made last,
# so the file cannot follow it anywhere.
for target in "$WORK/outside" "../../outside" ".."; do
  $TOOL good.qcp bad.qcp "retarget:src/link:$target" "rename:src/three.txt:src/link/evil" --resign
  rm -rf out
  "$QCPACK" unpack -C out bad.qcp >out.txt 2>err.txt
  check "through a link to '$target': a failure is reported" [ $? -ne 0 ]
  nothing_outside "through a link to '$target'"
  check "through a link to '$target': the intact entries are restored" cmp -s src/sub/two.txt out/src/sub/two.txt
done

# A link that is already in the target directory is never followed.
rm -rf out && mkdir -p out && ln -s "$WORK/outside" out/src
# (exit 2: the link where the directory "src" goes is in the way, and kept)
run 2 "existing link on the way" "$QCPACK" unpack -C out good.qcp
expect_err "existing link on the way: refused" "refusing to restore 'src/one.txt': it would pass through the symbolic link 'src'"
nothing_outside "existing link on the way"
# Even with -f the link is replaced, not followed.
run 0 "existing link on the way, -f" "$QCPACK" unpack -f -j 1 -C out good.qcp
nothing_outside "existing link on the way, -f"
check "existing link on the way, -f: restored" cmp -s src/sub/two.txt out/src/sub/two.txt
check "existing link on the way, -f: now a directory" [ -d out/src ] && [ ! -L out/src ]

# A link where a file goes: -f replaces the link itself, never what it points to.
rm -rf out && mkdir -p out/src && printf 'precious\n' > outside/victim
ln -s "$WORK/outside/victim" out/src/one.txt
run 2 "link in place of a file" "$QCPACK" unpack -C out good.qcp
expect_err "link in place of a file: kept" "'src/one.txt' already exists; not overwritten \(use -f\)"
run 0 "link in place of a file, -f" "$QCPACK" unpack -f -C out good.qcp
check "link in place of a file, -f: the target is untouched" [ "$(cat outside/victim)" = precious ]
check "link in place of a file, -f: the file is restored" cmp -s src/one.txt out/src/one.txt
check "link in place of a file, -f: no link any more" [ ! -L out/src/one.txt ]
rm -f outside/victim

# Existing files are kept without -f, replaced with it.
rm -rf out && mkdir -p out/src && printf 'mine\n' > out/src/one.txt
run 2 "existing file" "$QCPACK" unpack -C out good.qcp
expect_err "existing file: named" "'src/one.txt' already exists; not overwritten"
check "existing file: kept" [ "$(cat out/src/one.txt)" = mine ]
check "existing file: the others are restored" cmp -s src/three.txt out/src/three.txt
run 0 "existing file, -f" "$QCPACK" unpack -f -C out good.qcp
check "existing file, -f: replaced" cmp -s src/one.txt out/src/one.txt

# Unprintable names are shown escaped, so they cannot forge lines or move the cursor.
$TOOL good.qcp bad.qcp "rename:src/one.txt:../$(printf 'x\033[2J\nqcpack fake')" --resign
rm -rf out
run 1 "escape sequences in a name" "$QCPACK" unpack -C out bad.qcp
check "escape sequences in a name: escaped" grep -qF "refusing to restore '../x\\033[2J\\012qcpack fake'" err.txt
check "escape sequences in a name: no raw escape" [ "$(grep -c $'\033' err.txt)" = 0 ]

finish
