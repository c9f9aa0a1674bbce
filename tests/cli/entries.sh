#!/usr/bin/env bash
# Hard links into a folder that already holds a file of the same name.
. "$2/lib.sh"

# A hard link whose file is refused (something of its name is there) is
# not made to what is there: it would hold the user's bytes, and be one
# file with it; --skip-old-files leaves both out without a word. With -f
# both come from the archive, linked.
mkdir -p h/d
head -c 300000 /dev/urandom > h/d/f
ln h/d/f h/d/g
"$QCPACK" pack -q -f -o h.qcp h
for j in 1 4; do
  rm -rf out
  mkdir -p out/h/d
  printf 'mine\n' > out/h/d/f
  run 2 "-j $j: a link over a file of the user's" "$QCPACK" unpack -j $j -C out h.qcp
  expect_err "-j $j: the file refused" "^qcpack: 'h/d/f' already exists; not overwritten"
  expect_err "-j $j: the link named" "^qcpack: cannot restore the link 'h/d/g': 'h/d/f' is there but was not restored from this archive$"
  check "-j $j: the user's file untouched" grep -qx mine out/h/d/f
  check "-j $j: no link made" [ ! -e out/h/d/g ]
  check "-j $j: the user's file has no second name" [ "$(stat -c %h out/h/d/f)" = 1 ]
  run 2 "-j $j: the link asked for alone" "$QCPACK" unpack -j $j -C out h.qcp h/d/g
  check "-j $j: still no link" [ ! -e out/h/d/g ]
  run 0 "-j $j: --skip-old-files" "$QCPACK" unpack --skip-old-files -j $j -C out h.qcp
  check "-j $j: --skip-old-files: nothing said" [ ! -s err.txt ]
  check "-j $j: --skip-old-files: the user's file untouched, no link" bash -c \
    "grep -qx mine out/h/d/f && [ ! -e out/h/d/g ]"
  run 0 "-j $j: with -f" "$QCPACK" unpack -f -j $j -C out h.qcp
  check "-j $j: with -f: the archive's file" cmp -s h/d/f out/h/d/f
  check "-j $j: with -f: linked" [ "$(stat -c %i out/h/d/g)" = "$(stat -c %i out/h/d/f)" ]
done

finish
