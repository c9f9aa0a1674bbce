#!/usr/bin/env bash
# A read under a memory budget far smaller than one group (one byte, set
# by QCPACK_READ_BUDGET) restores what it restores under the default one:
# the same tree, the same messages in the same order, the same bytes
# with -O, at -j1 and on many workers, from a file and from a pipe, with a
# damaged group in the middle too; and it never waits for ever (timeout).
. "$2/lib.sh"
A2="$PYTHON $HERE/archive2.py"

# Several runs of small files (more than a group's worth), a large file of
# three parts, and the usual odd names and links.
make_tree src
mkdir -p src/text
for i in $(seq 1 260); do seq "$i" 3 $((i * 500)) > "src/text/f$i.txt"; done
head -c 9000000 /dev/urandom > src/large.bin
"$QCPACK" pack -q -z -o a.qcp src
check "the archive has several groups" [ "$($A2 a.qcp groups | awk '$2 == "run"' | wc -l)" -ge 3 ]

# A byte flipped in the middle of the second run of small files.
read -r _group _kind start end < <($A2 a.qcp groups | awk '$2 == "run"' | sed -n 2p)
flip a.qcp bad.qcp $(( (start + end) / 2 ))

# unpack_as BUDGET J ARCHIVE DIR: unpacks into DIR; its exit status in
# DIR.rc, its messages in DIR.err. BUDGET empty: the default.
unpack_as() {
  rm -rf "$4"
  mkdir "$4"
  QCPACK_READ_BUDGET="$1" timeout 120 "$QCPACK" unpack -j"$2" -C "$4" "$3" > /dev/null 2> "$4.err"
  echo $? > "$4.rc"
}

for archive in a bad; do
  unpack_as "" 1 $archive.qcp want-$archive
  QCPACK_READ_BUDGET= "$QCPACK" unpack -O -j1 $archive.qcp > want-$archive.out 2> /dev/null
  for j in 1 4; do
    what="$archive, -j$j, a budget of one byte"
    unpack_as 1 $j $archive.qcp got
    check "$what: exit status" cmp -s want-$archive.rc got.rc
    check "$what: messages" cmp -s want-$archive.err got.err
    same_tree "$what: tree" want-$archive got
    rm -rf got
    mkdir got
    QCPACK_READ_BUDGET=1 timeout 120 sh -c "cat $archive.qcp | '$QCPACK' unpack -j$j -C got -" > /dev/null 2> got.err
    echo $? > got.rc
    check "$what, from a pipe: exit status" cmp -s want-$archive.rc got.rc
    same_tree "$what, from a pipe: tree" want-$archive got
    QCPACK_READ_BUDGET=1 timeout 120 "$QCPACK" unpack -O -j$j $archive.qcp > got.out 2> /dev/null
    check "$what, -O: the same bytes" cmp -s want-$archive.out got.out
    QCPACK_READ_BUDGET=1 timeout 120 "$QCPACK" verify -q -j$j $archive.qcp > /dev/null 2> got.err
    check "$what, verify: exit status" [ "$?" = "$(cat want-$archive.rc)" ]
  done
done
check "the damage is said" grep -q "is damaged" want-bad.err
check "the damaged archive restores the large file" cmp -s src/large.bin want-bad/src/large.bin

finish
