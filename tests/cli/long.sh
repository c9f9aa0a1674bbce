#!/usr/bin/env bash
# pack --long (header flag 0x0400, zstd's long window): a tree with a file
# larger than 4 MiB and repeats far apart round trips and packs smaller
# than -z; the archive is the same for every -j; damage costs the entries
# of its long group alone, each named; a reader refuses a header whose
# long groups are out of range or whose method it does not know.
. "$2/lib.sh"
A2="$PYTHON $HERE/archive2.py"

# Text that repeats only far apart: a 2 MB stretch twice, 3 MB of other
# text between (past the 4 MiB window of -z, well within the long one; the
# names keep them apart in pack's order too).
mkdir -p src/a src/b src/c
head -c 1500000 /dev/urandom | base64 -w 76 > src/a/far.txt
head -c 2300000 /dev/urandom | base64 -w 76 > src/b/m-between.txt
# Not a copy of the whole file, which would be stored as a reference to it.
{ cat src/a/far.txt; echo 'one line more'; } > src/c/zfar.txt
# A file larger than 4 MiB: an item of a long run, not parts.
yes 'a line of a file larger than four MiB' | head -c 5000000 > src/big.txt
for i in $(seq 1 30); do seq "$i" 3 $((i * 900)) > "src/a/n$i.txt"; done
# A sparse file larger than a long group: three parts of up to 128 MiB,
# which store their data extents alone.
truncate -s 300M src/sparse.bin
for at in 5 140 290; do head -c 200000 /dev/urandom | dd of=src/sparse.bin bs=1M seek=$at conv=notrunc status=none; done
find src -type f | LC_ALL=C sort > files.txt

run 0 "pack --long" "$QCPACK" pack -q --long -o long.qcp src
run 0 "pack -z" "$QCPACK" pack -q -z -o zstd.qcp src
long=$(stat -c %s long.qcp)
zstd=$(stat -c %s zstd.qcp)
# The far copy costs next to nothing under --long.
check "--long finds the far repeat ($long against $zstd bytes)" [ "$long" -lt $((zstd - 1500000)) ]
run 0 "verify --long" "$QCPACK" verify long.qcp
run 0 "list -v --long" "$QCPACK" list -v long.qcp
expect_out "list -v: the method" "^-rw-r--r--  .* 5000000 +[0-9]+  zstd-L  - +src/big.txt\$"
for source in file pipe; do
  rm -rf out
  if [ $source = file ]; then
    run 0 "unpack --long from a $source" "$QCPACK" unpack -q -j4 -C out long.qcp
  else
    run 0 "unpack --long from a $source" bash -c "cat long.qcp | '$QCPACK' unpack -q -j4 -C out -"
  fi
  check "unpack --long from a $source: the same tree" diff -r src out/src
done
check "the sparse file comes back sparse" [ "$(stat -c %b out/src/sparse.bin)" -lt 20000 ]
rm -rf out
run 0 "unpack of one entry" "$QCPACK" unpack -q -C out long.qcp src/c/zfar.txt
check "unpack of one entry: it alone, whole" cmp src/c/zfar.txt out/src/c/zfar.txt
check "unpack of one entry: nothing else" [ "$(find out -type f | wc -l)" = 1 ]

# The same bytes for every -j, with --long and without.
for opts in "--long" "-z"; do
  "$QCPACK" pack -q -f -j1 $opts -o j1.qcp src
  for j in 2 3 8; do
    "$QCPACK" pack -q -f -j$j $opts -o j$j.qcp src
    check "pack $opts -j$j writes what -j1 writes" cmp -s j1.qcp j$j.qcp
  done
done

# Damage in one long group costs its entries alone, and names them: a byte
# flipped in the middle of each group's records.
$A2 long.qcp groups > groups.txt
check "three parts, a run and the index" [ "$(awk '{print $2}' groups.txt | tr '\n' ' ')" = "part part part run index " ]
while read -r group kind start end; do
  if [ "$kind" = part ]; then echo "$group src/sparse.bin"; fi
  if [ "$kind" = run ]; then grep -v '^src/sparse.bin$' files.txt | sed "s/^/$group /"; fi
done < groups.txt > members.txt
while read -r group kind start end; do
  [ "$kind" != index ] || continue
  for k in 1 2; do
    at=$((start + (end - start) * k / 3))
    flip long.qcp bad.qcp $at
    rm -rf out
    run 1 "group $group ($kind), byte $at flipped: unpack" "$QCPACK" unpack -q -j2 -C out bad.qcp
    if $A2 contained members.txt "$group" files.txt out err.txt > wrong.txt; then pass; else
      fail "group $group ($kind), byte $at: $(tr '\n' ';' < wrong.txt)"
    fi
  done
done < groups.txt

# Hostile headers: both copies of the header rewritten (their CRCs made
# good), each refused before anything is read.
# edit_header ARCHIVE OUT OFFSET FORMAT VALUE: the header bodies' field at
# OFFSET packed with struct FORMAT.
edit_header() {
  "$PYTHON" - "$HERE" "$@" <<'EOF'
import struct, sys
sys.path.insert(0, sys.argv[1])
from archive_tool import crc32c
src, out, offset, fmt, value = sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5], int(sys.argv[6])
data = bytearray(open(src, "rb").read())
for at in (8, 8 + 9 + 86):
    assert data[at] == ord("H")
    struct.pack_into("<" + fmt, data, at + 5 + offset, value)
    struct.pack_into("<I", data, at + 5 + 86, crc32c(bytes(data[at:at + 5 + 86])))
open(out, "wb").write(bytes(data))
EOF
}
flags=$("$PYTHON" -c 'import struct,sys; print(struct.unpack_from("<H", open(sys.argv[1],"rb").read(), 8 + 5 + 2)[0])' long.qcp)
check "the long flag is set" [ $((flags & 0x0400)) != 0 ]
# what | offset | format | value | message
while IFS='|' read -r what offset format value message; do
  edit_header long.qcp bad.qcp "$offset" "$format" "$value"
  for command in verify list; do
    run 2 "$what: $command" "$QCPACK" $command bad.qcp
    expect_err "$what: $command says why" "$message"
  done
done <<EOF
a group bound of 128 MiB and one byte|50|I|134217729|long groups are out of range
a group bound of 4 GiB less one|50|I|4294967295|long groups are out of range
a group bound under 4 MiB|50|I|4194303|long groups are out of range
the long flag without the long method|6|B|3|long groups are out of range
the long flag taken away|2|H|$((flags & ~0x0400))|long groups are out of range
a method this version does not know|6|B|7|features this version does not know
EOF
# An archive without the flag whose run holds an item over 4 MiB (the
# long one with its flag and method taken away) is damage, not restored.
edit_header long.qcp bad.qcp 2 H $((flags & ~0x0400))
edit_header bad.qcp bad2.qcp 6 B 3
rm -rf out
run 1 "an item over 4 MiB without the long flag" "$QCPACK" unpack -q -C out bad2.qcp
check "an item over 4 MiB without the long flag: nothing of its run restored" [ ! -e out/src/big.txt ]

# --long wants zstd, and implies -z.
run 2 "--long with lz4" "$QCPACK" pack -q --long --method lz4 -o x.qcp src/a
expect_err "--long with lz4: said" "--long needs zstd"

finish
