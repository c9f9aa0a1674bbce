#!/usr/bin/env bash
# The index held against the groups: an archive whose index lists other
# entries than its groups hold, or puts a group elsewhere than it stands,
# is damaged, said by name by verify and unpack (exit 1), from a file or a
# pipe, and nothing is restored under a name the index does not list. list
# -v of an index whose entries claim sizes no group holds shows what the
# groups hold, at once.
. "$2/lib.sh"
REWRITE="$PYTHON $HERE/rewrite2.py"

mkdir -p one two three/sub
printf 'hello\n' > one/README.txt
chmod 0644 one/README.txt
printf 'echo evil\n' > two/real_name.sh
chmod 0755 two/real_name.sh
head -c 5000000 /dev/urandom > three/large.bin
for i in 1 2 3; do printf 'small %s\n' "$i" > "three/sub/s$i.txt"; done
ln -s sub three/link
(cd two && "$QCPACK" pack -q -o ../two.qcp real_name.sh)
"$QCPACK" pack -q -o three.qcp three
offset_of() { $PYTHON "$HERE/archive2.py" "$1" groups | awk -v g="$2" '$1 == g { print $3 }'; }
bytes_of() { $PYTHON "$HERE/archive2.py" "$1" groups | awk -v g="$2" '$1 == g { print $4 - $3 }'; }

# The rewriting itself changes nothing of an archive the tool packed.
$REWRITE three.qcp same.qcp
check "an archive rewritten unchanged is the same" cmp -s three.qcp same.qcp

# The index names README.txt (0644, 6 bytes) where the group holds
# real_name.sh (0755, 'echo evil').
$REWRITE two.qcp renamed.qcp index:real_name.sh:path=README.txt index:README.txt:mode=0644 \
  index:README.txt:size=6 index:README.txt:length=6
run 0 "list reads the index alone" "$QCPACK" list renamed.qcp
expect_out "list shows what the index lists" "README.txt"
run 1 "verify of an index that lists another entry" "$QCPACK" verify renamed.qcp
expect_err "verify names both" "damaged entry 'README.txt': group 0 holds 'real_name.sh' in its place \(name, mode, size and stored range differ\); neither is restored"
rm -rf out
run 1 "unpack of an index that lists another entry" "$QCPACK" unpack -C out renamed.qcp
expect_err "unpack names both" "damaged entry 'README.txt': group 0 holds 'real_name.sh' in its place"
check "unpack restores neither" [ -z "$(ls -A out 2>/dev/null)" ]
rm -rf out
run 1 "unpack of the name the index lists" "$QCPACK" unpack -C out renamed.qcp README.txt
expect_err "unpack of the name says why it is not restored" "damaged entry 'README.txt': group 0 holds 'real_name.sh' in its place"
check "unpack of the name restores neither" [ -z "$(ls -A out 2>/dev/null)" ]
run 1 "verify from a pipe" sh -c "cat renamed.qcp | \"$QCPACK\" verify -"
expect_err "from a pipe the index, coming last, is held against what the group held" "damaged entry 'README.txt': group 0 holds another entry in its place"
rm -rf out && mkdir out
run 1 "unpack from a pipe" sh -c "cat renamed.qcp | (cd out && \"$QCPACK\" unpack -)"
expect_err "unpack from a pipe says what it restored" "damaged entry 'README.txt': group 0 holds another entry in its place \(restored as the group holds it"
run 1 "list from a pipe" sh -c "cat renamed.qcp | \"$QCPACK\" list -"
expect_out "list from a pipe shows what the group holds" "real_name.sh"

# One field of the index's item at a time, and items the index leaves out
# or puts elsewhere: each is damage, named; the entry is not restored.
while IFS='|' read -r what edit name pattern; do
  $REWRITE three.qcp bad.qcp $edit
  run 1 "$what: verify" "$QCPACK" verify bad.qcp
  expect_err "$what: verify says so" "$pattern"
  rm -rf out
  run 1 "$what: unpack" "$QCPACK" unpack -C out bad.qcp
  expect_err "$what: unpack says so" "$pattern"
  check "$what: not restored" [ ! -e "out/$name" ]
  check "$what: the others are" cmp -s three/sub/s3.txt out/three/sub/s3.txt
  run 1 "$what: verify from a pipe" sh -c "cat bad.qcp | \"$QCPACK\" verify -"
done <<CASES
mode|index:three/sub/s1.txt:mode=0600|three/sub/s1.txt|damaged entry 'three/sub/s1.txt': group [0-9]+ holds it otherwise than the index lists it \(mode differs\); not restored
time|index:three/sub/s1.txt:mtime=1|three/sub/s1.txt|holds it otherwise than the index lists it \(time differs\)
type|index:three/link:type=h|three/link|damaged entry 'three/link': group [0-9]+ holds it otherwise than the index lists it \(type differs\)
size|index:three/sub/s1.txt:size=9|three/sub/s1.txt|holds it otherwise than the index lists it \(size differs\)
name|index:three/sub/s1.txt:path=three/sub/other.txt|three/sub/s1.txt|damaged entry 'three/sub/other.txt': group [0-9]+ holds 'three/sub/s1.txt' in its place \(name differs\); neither is restored
not listed|unlist:three/sub/s1.txt|three/sub/s1.txt|group [0-9]+ holds 'three/sub/s1.txt', which the index does not list; not restored
elsewhere|index:three/sub/s1.txt:at=+1|three/sub/s1.txt|damaged entry 'three/sub/s1.txt': group [0-9]+ does not hold it where the index lists it
a part|index:three/large.bin:mode=0600|three/large.bin|damaged entry 'three/large.bin': group 0 holds it otherwise than the index lists it \(mode differs\)
CASES

# Groups the index puts elsewhere than they stand: verify and unpack (the
# whole archive or a name) say so.
size=$(stat -c %s three.qcp)
start1=$(offset_of three.qcp 1)
bytes1=$(bytes_of three.qcp 1)
start0=$(offset_of three.qcp 0)
bytes0=$(bytes_of three.qcp 0)
while IFS='|' read -r what edit; do
  $REWRITE three.qcp bad.qcp $edit
  run 1 "$what: verify" "$QCPACK" verify bad.qcp
  expect_err "$what: verify says so" "group 1 is not where the index says it stands"
  rm -rf out
  run 1 "$what: unpack" "$QCPACK" unpack -C out bad.qcp
  expect_err "$what: unpack says so" "group 1 is not where the index says it stands"
  rm -rf out
  run 1 "$what: unpack of its entry" "$QCPACK" unpack -C out bad.qcp three/large.bin
  run 1 "$what: verify from a pipe" sh -c "cat bad.qcp | \"$QCPACK\" verify -"
  expect_err "$what: from a pipe too" "group 1 is not where the index says it stands"
done <<CASES
past the end|place:1:offset=$size
at 2^63|place:1:offset=9223372036854775808
2^63 bytes long|place:1:bytes=9223372036854775808
over the group before|place:1:offset=$start0 place:1:bytes=$bytes0
longer, over the group after|place:1:bytes=$((bytes1 + 100))
CASES
$REWRITE three.qcp bad.qcp place:1:items=2
run 1 "a group's count of entries: verify" "$QCPACK" verify bad.qcp
expect_err "a group's count of entries: said" "the archive's index is damaged"

# An index whose entry claims 2^62 bytes: list -v shows at once what the
# groups that hold it pack it into, and verify names it.
while IFS='|' read -r what name; do
  $REWRITE three.qcp huge.qcp "index:$name:size=4611686018427387904"
  timeout 60 "$QCPACK" list -v huge.qcp > out.txt 2> err.txt
  check "$what: list -v ends at once" [ $? = 0 ]
  packed=$(awk -v n="$name" '$NF == n { print $5 }' out.txt)
  check "$what: list -v shows the claimed size" grep -q "4611686018427387904 .*$name\$" out.txt
  check "$what: packed ${packed:-?}, no more than the archive" [ "${packed:-$((size + 1))}" -le "$size" ]
  run 1 "$what: verify" "$QCPACK" verify huge.qcp
  expect_err "$what: verify names it" "damaged entry '$name': .*size differs"
done <<CASES
a file of a run|three/sub/s2.txt
a file of parts|three/large.bin
CASES
timeout 60 "$QCPACK" list -v three.qcp > out.txt 2> err.txt
large=$(awk '$NF == "three/large.bin" { print $5 }' out.txt)
check "a file of parts packs into its parts' groups ($large)" [ "$large" = "$((bytes0 + bytes1))" ]

finish
