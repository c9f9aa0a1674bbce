#!/usr/bin/env bash
# A disk that fills up while a large file is restored: the file is named
# for the write that failed (an error, not damage), its temporary gives its
# room back at once, and the small files after it in the archive are all
# restored. On a small tmpfs, so as root only. Format 1, which this tool no
# longer writes, is read from the fixture of tests/golden/format1/fulldisk
# (-z: 12 MB of zeros, then 40 small files), its tree built by trees.sh in f1/.
. "$2/lib.sh"

F1="$HERE/../golden/format1"
bash "$F1/trees.sh" fulldisk f1
mkdir -p src/small full
head -c 12000000 /dev/urandom > src/big.bin
for i in $(seq -w 1 40); do head -c 5000 /dev/urandom > "src/small/s$i"; done
if ! mount -t tmpfs -o size=8m tmpfs full 2>/dev/null; then
  echo "skipped: no tmpfs can be mounted here (needs root)"
  finish
  exit
fi
trap 'umount "$WORK/full" 2>/dev/null; chmod -R u+rwx "$WORK" 2>/dev/null; rm -rf "$WORK"' EXIT

# The large file's parts come before the run of small files in the
# archive; with one worker they are placed in that order.
for format in 1 2; do
  if [ $format = 1 ]; then
    cp "$F1/fulldisk/zstd.qcp" full.qcp
    tree=f1
  else
    "$QCPACK" pack -q -f -o full.qcp src
    tree=.
  fi
  rm -rf full/src
  run 2 "format $format: unpack onto a disk too small for the large file" \
    "$QCPACK" unpack -j 1 -C full full.qcp
  expect_err "format $format: the failed write is named" "^qcpack: cannot write 'src/big.bin': No space left on device$"
  expect_no_err "format $format: not taken for damage" "damaged"
  check "format $format: the large file is not there" [ ! -e full/src/big.bin ]
  restored=0
  for f in src/small/*; do cmp -s "$tree/$f" "full/$f" && restored=$((restored + 1)); done
  check "format $format: every small file after it restored (got $restored of 40)" [ $restored = 40 ]
  check "format $format: no temporary left" [ -z "$(find full -name '.qcpack-*')" ]

  # A large file that is already there is refused (or skipped) before any
  # of its bytes are written: it needs no room.
  printf 'mine\n' > full/src/big.bin
  run 2 "format $format: again over it" "$QCPACK" unpack -j 1 -C full full.qcp
  expect_err "format $format: again: refused" "^qcpack: 'src/big.bin' already exists; not overwritten"
  expect_no_err "format $format: again: no write failed" "No space"
  run 0 "format $format: again, --skip-old-files" "$QCPACK" unpack -j 1 --skip-old-files -C full full.qcp
  check "format $format: --skip-old-files: nothing said" [ ! -s err.txt ]
  check "format $format: --skip-old-files: the file there kept" grep -qx mine full/src/big.bin
done

finish
