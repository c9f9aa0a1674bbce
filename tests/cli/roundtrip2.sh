#!/usr/bin/env bash
# Round trips through archive format 2 of three kinds of tree (many small
# files, a few large files, a mix) in every configuration, on one worker
# and on several; archives that do not depend on -j; format 1 still read,
# and no longer written.
. "$2/lib.sh"

# Many small files: runs of entries, several groups, names of every kind.
mkdir -p small/a/b small/c
for i in $(seq 1 400); do
  printf '#include "h%d.h"\nint f%d(void) { return %d; }\n' "$i" "$i" "$i" > "small/a/f$i.c"
  printf '/* header %d */\n#define H%d %d\n' "$i" "$i" "$i" > "small/c/h$i.h"
done
for i in $(seq 1 60); do seq 1 "$((i * 900))" > "small/a/b/n$i.txt"; done  # past one run
: > small/empty
ln -s a/f1.c small/link
# A few large files, each in several parts, one not a multiple of a part.
mkdir -p large
head -c 9000000 /dev/urandom > large/random.bin
seq 1 1500000 > large/numbers.txt
head -c 4194304 /dev/zero > large/exactly-one-part
# A sparse file: parts of holes alone, parts with a few blocks of data.
truncate -s 13M large/sparse
dd if=/dev/urandom of=large/sparse bs=4k seek=700 count=3 conv=notrunc status=none
dd if=/dev/urandom of=large/sparse bs=4k seek=3000 count=1 conv=notrunc status=none
# A mix: the tree of every test, a large file inside and small ones around it.
make_tree mix
cp large/numbers.txt "mix/dir with space/big numbers.txt"
truncate -s 1M mix/sparse
dd if=/dev/urandom of=mix/sparse bs=4k seek=100 count=2 conv=notrunc status=none
printf 'correct horse battery staple\n' > key

# configuration | pack options
while IFS='|' read -r name opts; do
  for tree in small large mix; do
    what="$name, $tree"
    k=$(key_for "$opts")
    rm -rf out
    run 0 "$what: pack -j 1" "$QCPACK" pack -q $opts $k -f -j 1 -o a1.qcp $tree
    run 0 "$what: pack -j 4" "$QCPACK" pack -q $opts $k -f -j 4 -o a4.qcp $tree
    case "$opts" in
      *-e*) check "$what: encrypted archives differ run to run" bash -c '! cmp -s a1.qcp a4.qcp' ;;
      *) check "$what: -j 1 and -j 4 give the same archive" cmp -s a1.qcp a4.qcp ;;
    esac
    run 0 "$what: verify" "$QCPACK" verify $k -j 3 a4.qcp
    run 0 "$what: unpack -j 1" "$QCPACK" unpack $k -j 1 -C out a1.qcp
    same_tree "$what, -j 1" $tree out/$tree
    rm -rf out
    run 0 "$what: unpack -j 4" "$QCPACK" unpack $k -j 4 -C out a4.qcp
    same_tree "$what, -j 4" $tree out/$tree
  done
  # Through pipes: written to standard output, read from standard input.
  rm -rf out
  "$QCPACK" pack -q $opts $k mix 2>err.txt | "$QCPACK" unpack $k -C out - 2>>err.txt
  check "$name: pipe exit status" [ "${PIPESTATUS[0]}${PIPESTATUS[1]}" = 00 ]
  same_tree "$name through pipes" mix out/mix
done <<'CASES'
plain|
zstd|-z
lz4|-z --method lz4
aes|-e
zstd and aes|-z -e
CASES

# list reads the index: every entry once, with its size, in archive order.
"$QCPACK" pack -q -z -o z.qcp mix
run 0 "list" "$QCPACK" list z.qcp
check "list: every entry once" [ "$(wc -l < out.txt)" = "$(find mix | wc -l)" ]
big=$(stat -c %s large/numbers.txt)
expect_out "list: a large file once, whole" "^ +$big  mix/dir with space/big numbers.txt\$"
expect_out "list: a link" 'mix/link-relative -> hello.txt$'
run 0 "list from a pipe: by a scan, no damage" bash -c "cat z.qcp | '$QCPACK' list -"
check "list from a pipe: the same listing" [ "$(cat out.txt)" = "$("$QCPACK" list z.qcp)" ]
run 0 "list -v" "$QCPACK" list -v z.qcp
expect_out "list -v: a compressed file" "^-rw-r--r--  .* $big +[0-9]+  zstd    - +mix/dir with space/big numbers.txt\$"
expect_out "list -v: the summary" "^$(find mix | wc -l) entries, "
rm -rf out
run 0 "unpack -v names what list shows" "$QCPACK" unpack -v -C out z.qcp
"$QCPACK" list z.qcp | sed -E 's/^ *[0-9]+  //; s|/$||; s| -> .*||' | LC_ALL=C sort > listed.txt
LC_ALL=C sort out.txt > restored.txt
check "unpack -v: the entries of list" cmp -s listed.txt restored.txt

# Runs in walk order on request (bench/cli_compare.sh measures it against
# the default order by name); --by-extension, the old name of the default.
"$QCPACK" pack -q -z --walk-order -o walk.qcp small
rm -rf out
run 0 "walk order: unpack" "$QCPACK" unpack -C out walk.qcp
same_tree "walk order" small out/small
"$QCPACK" pack -q -z -o named.qcp small
"$QCPACK" pack -q -z --by-extension -o ext.qcp small
check "--by-extension is the default" cmp -s named.qcp ext.qcp
"$QCPACK" list walk.qcp > walk-list.txt
"$QCPACK" list named.qcp > named-list.txt
check "list shows walk order whatever the order of the runs" cmp -s walk-list.txt named-list.txt

# Format 1 is read: the fixture of tests/golden/format1/roundtrip, packed
# -z by an earlier build from a tree of the same kinds as mix, which
# trees.sh builds in f1/. It is no longer written: --format 1 is a usage
# error that says so, and --format 2 is what pack writes anyway.
bash "$HERE/../golden/format1/trees.sh" mix f1
cp "$HERE/../golden/format1/roundtrip/zstd.qcp" f1.qcp
rm -rf out
check "format 1: the magic of format 1" [ "$(head -c 8 f1.qcp | od -An -c | tr -d ' ')" = "211QCPACK\\n" ]
run 0 "format 1: unpack" "$QCPACK" unpack -C out f1.qcp
same_tree "format 1" f1/mix out/mix
run 0 "format 1: verify" "$QCPACK" verify f1.qcp
rm -f x.qcp
run 2 "--format 1" "$QCPACK" pack --format 1 -o x.qcp mix
expect_err "--format 1: refused as read only" "^qcpack: format 1 is read only \\(unpack, list and verify read it\\); pack writes format 2 \\(see qcpack --help\\)$"
check "--format 1: no archive" [ ! -e x.qcp ]
run 2 "--format 3" "$QCPACK" pack --format 3 -o x.qcp mix
expect_err "--format 3: refused" '--format wants 2'
run 0 "--format 2" "$QCPACK" pack -q -z -f --format 2 -o x.qcp mix
"$QCPACK" pack -q -z -f -o y.qcp mix
check "--format 2: the archive pack writes anyway" cmp -s x.qcp y.qcp

# A file that grows while it is packed: its stat size is stored, exit 1.
mkdir -p grow
head -c 3000000 /dev/urandom > grow/file
( for _ in $(seq 200); do head -c 100000 /dev/urandom >> grow/file; done ) &
grower=$!
"$QCPACK" pack -j 1 -o g.qcp grow 2>err.txt
rc=$?
wait $grower
if grep -q 'grew while being packed' err.txt; then
  check "a growing file: exit status 1 (got $rc)" [ $rc = 1 ]
  run 0 "a growing file: the archive is sound" "$QCPACK" verify g.qcp
else
  pass  # the file did not grow while it was read this time
fi

finish
