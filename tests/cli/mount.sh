#!/usr/bin/env bash
# qcpack mount: the archive's tree read through FUSE (diff -r and stat
# against the tree packed, random reads of a file of several parts, eight
# readers at once, a sparse file, hard links), an encrypted archive and
# one to recipients, a damaged group (its files fail with EIO, the others
# read), files stored as references to another's content (and the damage
# of that file), levels, archives of long groups (pack --long; their
# damage and hostile bounds), and the usage errors. Where FUSE cannot mount here, the
# test says SKIP and exits 77 (ctest's skip), after the usage checks.
. "$2/lib.sh"

A2="$PYTHON $HERE/archive2.py"
SKIP=77

make_tree src
head -c 10000000 /dev/urandom > src/big.bin  # three parts of 4 MiB
ln src/hello.txt "src/dir with space/hello again"
mkfifo src/fifo
truncate -s 9M src/sparse.img
printf 'in the middle' | dd of=src/sparse.img bs=1 seek=5000000 conv=notrunc status=none
printf 'at the end' | dd of=src/sparse.img bs=1 seek=9437174 conv=notrunc status=none
mkdir mnt

# Usage errors: whatever FUSE, exit 2 before anything is mounted.
"$QCPACK" pack -q -z -o a.qcp src
run 2 "mount without DIR" "$QCPACK" mount a.qcp
expect_err "mount without DIR: said" 'mount needs an ARCHIVE and a DIR'
run 2 "mount on a file" "$QCPACK" mount a.qcp a.qcp
expect_err "mount on a file: said" 'not a directory|FUSE'
run 2 "mount on nothing" "$QCPACK" mount a.qcp nowhere
head -c 5000 /dev/urandom > junk.qcp
run 2 "mount of what is not an archive" "$QCPACK" mount -f junk.qcp mnt
run 2 "mount of a missing archive" "$QCPACK" mount -f missing.qcp mnt
run 2 "mount with an unknown option" "$QCPACK" mount --exclude x a.qcp mnt
run 2 "a cache size that is not one" "$QCPACK" mount --cache-size 12Q a.qcp mnt

# mount_fg ARCHIVE [options]: mounts on mnt in the foreground, its
# standard error in mount.log; false when it did not come up.
MOUNT_PID=
mount_fg() {
  local archive="$1"
  shift
  "$QCPACK" mount -f "$@" "$archive" mnt 2>mount.log &
  MOUNT_PID=$!
  for _ in $(seq 1 100); do
    if mountpoint -q mnt; then return 0; fi
    if ! kill -0 "$MOUNT_PID" 2>/dev/null; then
      wait "$MOUNT_PID"
      return 1
    fi
    sleep 0.1
  done
  return 1
}
# unmount [EXPECTED_RC]: fusermount3 -u, then the mount's exit status.
unmount() {
  local want="${1:-0}"
  fusermount3 -u mnt || umount mnt
  wait "$MOUNT_PID"
  local rc=$?
  if [ "$rc" -ne "$want" ]; then
    fail "the mount ended with $rc, expected $want"
    sed 's/^/    mount: /' mount.log | head -10 >&2
  else
    pass
  fi
}

if ! command -v fusermount3 >/dev/null || ! mount_fg a.qcp; then
  echo "SKIP: FUSE cannot mount here ($(head -2 mount.log 2>/dev/null | tr '\n' ' '))"
  exit $SKIP
fi

unmount 0

# What mount does not read: an archive of format 1, one whose index is
# damaged (unpack and list read both); nothing is mounted.
run 2 "an archive of format 1" "$QCPACK" mount -f "$HERE/../golden/format1/kinds/kinds.qcp" mnt
expect_err "an archive of format 1: said" 'format 1, which mount does not read'
cp a.qcp noindex.qcp
read -r _ _ istart iend < <($A2 noindex.qcp groups | awk '$2 == "index"')
flip_byte noindex.qcp $(((istart + iend) / 2))
run 1 "an archive whose index is damaged" "$QCPACK" mount -f noindex.qcp mnt
expect_err "an archive whose index is damaged: said" 'index of .* cannot be read; mount needs it'
check "nothing mounted" bash -c '! mountpoint -q mnt'
mount_fg a.qcp || fail "the mount did not come up again"

# The tree: contents, types, modes, times (to the nanosecond), links.
describe src | grep -av '^fifo|' > src.desc
describe mnt/src | grep -av '^fifo|' > mnt.desc
sed -i -E 's/^([^|]*\|d\|[^|]*\|[^|]*\|)[0-9]+/\1-/' src.desc mnt.desc
check "mount: names, types, modes, times, sizes and link targets" cmp -s src.desc mnt.desc
check "mount: contents (diff -r)" diff -r --no-dereference --exclude=fifo src mnt/src
check "mount: a fifo is a fifo" [ -p mnt/src/fifo ]
check "mount: owners as stored" [ "$(stat -c %u:%g src/hello.txt)" = "$(stat -c %u:%g mnt/src/hello.txt)" ]
check "mount: link counts of files and directories" \
  [ "$(cd src && stat -c '%n %h' hello.txt ro 'dir with space' . | tr '\n' ' ')" = \
    "$(cd mnt/src && stat -c '%n %h' hello.txt ro 'dir with space' . | tr '\n' ' ')" ]
check "mount: hard links share an inode" \
  [ "$(stat -c %i mnt/src/hello.txt)" = "$(stat -c %i 'mnt/src/dir with space/hello again')" ]
check "mount: symbolic links read as stored" [ "$(readlink mnt/src/link-absolute)" = /etc/hostname ]
check "mount: a sparse file reads with its holes as zeros" cmp src/sparse.img mnt/src/sparse.img
check "mount: a sparse file takes the blocks of its data" [ "$(stat -c %b mnt/src/sparse.img)" -lt 100 ]
check "mount: read-only" bash -c '! (echo x > mnt/src/new) 2>/dev/null && ! (echo x >> mnt/src/hello.txt) 2>/dev/null'
check "mount: nothing where nothing is" [ ! -e mnt/src/nothing ]

# Random reads of a file of three parts, across their boundaries too.
cat > reads.py <<'EOF'
import os, random, sys
seed = int(sys.argv[3])
rng = random.Random(seed)
a = open(sys.argv[1], "rb")
b = open(sys.argv[2], "rb")
size = os.fstat(a.fileno()).st_size
# Where its parts meet (MiB, comma-separated; 4 MiB parts unless told).
cuts = [int(c) << 20 for c in (sys.argv[4] if len(sys.argv) > 4 else "4,8").split(",")]
for i in range(300):
    if i % 10 == 0:
        at = rng.choice(cuts) - rng.randrange(1, 70000)
    else:
        at = rng.randrange(0, size + 1000)
    n = rng.choice([1, 17, 4096, 65536, 200000, 1 << 20])
    a.seek(at)
    b.seek(at)
    if a.read(n) != b.read(n):
        print("seed %d: bytes differ at %d (+%d)" % (seed, at, n))
        sys.exit(1)
EOF
check "mount: random reads of a file of parts (seed 1)" $PYTHON reads.py src/big.bin mnt/src/big.bin 1

# Eight readers at once, each of every file, and eight of random ranges.
for i in 1 2 3 4 5 6 7 8; do
  (diff -r --no-dereference --exclude=fifo src mnt/src >/dev/null && echo ok > "reader$i") &
  $PYTHON reads.py src/big.bin mnt/src/big.bin "$((i + 1))" > "random$i" 2>&1 &
done
wait $(jobs -p | grep -v "^$MOUNT_PID\$")
check "mount: eight readers of the whole tree at once" [ "$(cat reader? 2>/dev/null | grep -c ok)" = 8 ]
check "mount: eight readers of random ranges at once" [ -z "$(cat random?)" ]
unmount 0

# Ctrl-C (SIGINT) unmounts a mount in the foreground.
if mount_fg a.qcp; then
  kill -INT "$MOUNT_PID"
  wait "$MOUNT_PID"
  check "Ctrl-C: the mount ends with 0" [ $? = 0 ]
  check "Ctrl-C: unmounted" bash -c '! mountpoint -q mnt'
else
  fail "a second mount did not come up"
fi

# In the background by default: the command returns once it is mounted.
run 0 "mount in the background" "$QCPACK" mount a.qcp mnt
check "mount in the background: mounted" mountpoint -q mnt
check "mount in the background: reads" cmp src/big.bin mnt/src/big.bin
fusermount3 -u mnt
check "mount in the background: unmounted" bash -c '! mountpoint -q mnt'

# Encrypted with a key, and to a recipient; a wrong key mounts nothing.
printf 'the key\n' > key
printf 'not the key\n' > wrong
"$QCPACK" pack -q -z -e --key-file key -o e.qcp src
if mount_fg e.qcp --key-file key; then
  check "encrypted: contents" diff -r --no-dereference --exclude=fifo src mnt/src
  check "encrypted: random reads (seed 11)" $PYTHON reads.py src/big.bin mnt/src/big.bin 11
  unmount 0
else
  fail "encrypted: the mount did not come up"
  cat mount.log >&2
fi
run 2 "encrypted: a wrong key" "$QCPACK" mount -f --key-file wrong e.qcp mnt
expect_err "encrypted: a wrong key is said" 'wrong key'
check "encrypted: nothing mounted with a wrong key" bash -c '! mountpoint -q mnt'
"$QCPACK" keygen -o alice.key > alice.pub 2>/dev/null
"$QCPACK" pack -q -r "$(cat alice.pub)" -o r.qcp src
if mount_fg r.qcp -i alice.key; then
  check "to a recipient: contents" diff -r --no-dereference --exclude=fifo src mnt/src
  unmount 0
else
  fail "to a recipient: the mount did not come up"
  cat mount.log >&2
fi

# A damaged group: reading its files fails with EIO and the log names the
# group and them; every other file reads as packed. Without -z the index
# can be read here to find which files the group holds.
mkdir dsrc
for i in $(seq 1 40); do head -c 200000 /dev/urandom > "dsrc/f$i"; done  # two runs and more
"$QCPACK" pack -q -o d.qcp dsrc
$A2 d.qcp members > members.txt
read -r number kind start end < <($A2 d.qcp groups | awk '$2 == "run"' | head -1)
flip_byte d.qcp $(((start + end) / 2))
if mount_fg d.qcp; then
  bad=0 good=0 wrong=0
  for f in dsrc/f*; do
    group=$(awk -v n="$f" '$2 == n { print $1 }' members.txt)
    if [ "$group" = "$number" ]; then
      if cat "mnt/$f" > /dev/null 2> cat.err; then wrong=$((wrong + 1)); fi
      grep -q 'Input/output error' cat.err && bad=$((bad + 1))
    else
      if cmp -s "$f" "mnt/$f"; then good=$((good + 1)); else wrong=$((wrong + 1)); fi
    fi
  done
  in_group=$(awk -v g="$number" '$1 == g' members.txt | grep -c dsrc/f)
  check "damage: every file of the damaged group fails with EIO" [ "$bad" = "$in_group" -a "$bad" -gt 0 ]
  check "damage: every other file reads as packed" [ "$good" = $((40 - in_group)) -a "$wrong" = 0 ]
  unmount 1
  grep -q "group $number is damaged" mount.log
  check "damage: the log names the group" [ $? = 0 ]
  first=$(awk -v g="$number" '$1 == g && $2 ~ /dsrc\/f/ { print $2; exit }' members.txt)
  check "damage: the log names its files" grep -q "'$first'" mount.log
else
  fail "damage: the mount did not come up"
  cat mount.log >&2
fi

# Files stored as references to an earlier file's content: copies in the
# file's own group and in others (9 MB of other files between, in walk
# order), a large copy (parts), a hard link to a copy. Each reads as its
# file, with its own mode and time. When the group of the file that holds
# the content is damaged, it and its copies fail with EIO and the log
# names them; every other file reads as packed.
mkdir -p rsrc/a rsrc/m rsrc/z
seq 1 20000 > rsrc/a/orig.txt
cp rsrc/a/orig.txt rsrc/a/orig2.txt
for i in 1 2 3; do head -c 3000000 /dev/urandom > "rsrc/m/filler$i.bin"; done
cp rsrc/a/orig.txt rsrc/z/copy.txt
chmod 600 rsrc/z/copy.txt
touch -d '2001-02-03 04:05:06.123456789' rsrc/z/copy.txt
head -c 6000000 /dev/urandom > rsrc/m/large.bin  # two parts
cp rsrc/m/large.bin rsrc/z/large-copy.bin
ln rsrc/z/copy.txt rsrc/z/hard.link
"$QCPACK" pack -q --walk-order -o ref.qcp rsrc
"$QCPACK" list -v ref.qcp > ref.list
for c in rsrc/a/orig2.txt rsrc/z/copy.txt; do
  check "references: $c is stored as one" grep -q "  $c (same as rsrc/a/orig.txt)$" ref.list
done
check "references: so is the large copy" grep -q "  rsrc/z/large-copy.bin (same as rsrc/m/large.bin)$" ref.list
$A2 ref.qcp members > rmembers.txt
rgroup_of() { awk -v n="$1" '$2 == n { print $1 }' rmembers.txt; }
check "references: a copy in its file's group" [ "$(rgroup_of rsrc/a/orig.txt)" = "$(rgroup_of rsrc/a/orig2.txt)" ]
check "references: a copy in another group" [ "$(rgroup_of rsrc/a/orig.txt)" != "$(rgroup_of rsrc/z/copy.txt)" ]
if mount_fg ref.qcp; then
  check "references: contents (diff -r)" diff -r rsrc mnt/rsrc
  describe rsrc > src.desc
  describe mnt/rsrc > mnt.desc
  sed -i -E 's/^([^|]*\|d\|[^|]*\|[^|]*\|)[0-9]+/\1-/' src.desc mnt.desc
  check "references: names, modes, times and sizes, each its own" cmp -s src.desc mnt.desc
  check "references: random reads of the large copy (seed 21)" \
    $PYTHON reads.py rsrc/m/large.bin mnt/rsrc/z/large-copy.bin 21
  check "references: a copy takes its file's blocks" [ "$(stat -c %b mnt/rsrc/z/copy.txt)" -gt 0 ]
  check "references: the hard link to a copy shares its inode" \
    [ "$(stat -c %i mnt/rsrc/z/copy.txt)" = "$(stat -c %i mnt/rsrc/z/hard.link)" ]
  unmount 0
  check "references: nothing in the log" [ ! -s mount.log ]
else
  fail "references: the mount did not come up"
  cat mount.log >&2
fi
# Compressed, in the packer's own order, as most archives are.
"$QCPACK" pack -q -z -o refz.qcp rsrc
if mount_fg refz.qcp; then
  check "references, -z: contents (diff -r)" diff -r rsrc mnt/rsrc
  unmount 0
else
  fail "references, -z: the mount did not come up"
  cat mount.log >&2
fi
offset=$($PYTHON - ref.qcp rsrc/a/orig.txt <<'EOF'
import sys
data = open(sys.argv[1], "rb").read()
mine = open(sys.argv[2], "rb").read()
print(data.index(mine[50000:50032]) + 8)
EOF
)
cp ref.qcp rbad.qcp
flip_byte rbad.qcp "$offset"
# Lost: the entries of the file's group, and the copy elsewhere (with its link).
lost=$( (awk -v g="$(rgroup_of rsrc/a/orig.txt)" '$1 == g {print $2}' rmembers.txt; echo rsrc/z/copy.txt rsrc/z/hard.link) |
  tr ' ' '\n' | LC_ALL=C sort -u | tr '\n' ' ')
if mount_fg rbad.qcp; then
  eio=0 good=0 wrong=0 in_lost=0
  while read -r f; do
    case " $lost " in
      *" $f "*)
        in_lost=$((in_lost + 1))
        if cat "mnt/$f" > /dev/null 2> cat.err; then wrong=$((wrong + 1)); fi
        grep -q 'Input/output error' cat.err && eio=$((eio + 1)) ;;
      *) if cmp -s "$f" "mnt/$f"; then good=$((good + 1)); else wrong=$((wrong + 1)); fi ;;
    esac
  done < <(find rsrc -type f | LC_ALL=C sort)
  check "references, damaged: the file and its copies fail with EIO" [ "$eio" = "$in_lost" -a "$eio" -ge 4 ]
  check "references, damaged: every other file reads as packed" \
    [ "$good" = $(($(find rsrc -type f | wc -l) - eio)) -a "$wrong" = 0 ]
  unmount 1
  for f in rsrc/a/orig.txt rsrc/z/copy.txt; do
    check "references, damaged: the log names $f" \
      grep -q "group $(rgroup_of rsrc/a/orig.txt) is damaged.*'$f'" mount.log
  done
else
  fail "references, damaged: the mount did not come up"
  cat mount.log >&2
fi

# A file that changed after the walk found its copies and before it was
# packed (through the read shim, as in shared_changed.sh): its copies were
# decided on its old bytes, so reading them fails; the file reads as packed.
asan=$(ldd "$QCPACK" 2>/dev/null | awk '/libasan/ {print $3; exit}')
mkdir -p csrc/a csrc/z
seq 1 6000 > csrc/a/orig.txt
cp csrc/a/orig.txt csrc/z/copy.txt
seq 1 7000 > csrc/z/other.txt
env LD_PRELOAD="${asan:+$asan }$QCPACK_READ_FAULT" QCPACK_FAULT=change:2 \
  QCPACK_FAULT_PATH="$(readlink -f csrc/a/orig.txt)" "$QCPACK" pack -q -j 1 -o changed.qcp csrc  # one worker: see shared_changed.sh
check "a changed file's copy: stored as one" grep -q "(same as csrc/a/orig.txt)" <("$QCPACK" list -v changed.qcp)
if mount_fg changed.qcp; then
  check "a changed file's copy: reading it fails" bash -c '! cat mnt/csrc/z/copy.txt > /dev/null 2> cat.err'
  check "a changed file's copy: with EIO" grep -q 'Input/output error' cat.err
  check "a changed file's copy: the file reads as packed" \
    [ "$(tr -d c < mnt/csrc/a/orig.txt | wc -c)" = 0 -a "$(stat -c %s mnt/csrc/a/orig.txt)" = "$(stat -c %s csrc/a/orig.txt)" ]
  check "a changed file's copy: the other file reads" cmp -s csrc/z/other.txt mnt/csrc/z/other.txt
  unmount 1  # as for a file packing could not read: a read failed
  check "a changed file's copy: the log names it" grep -q "'csrc/z/copy.txt' was stored as a copy of 'csrc/a/orig.txt', which changed while it was packed" mount.log
else
  fail "a changed file's copy: the mount did not come up"
  cat mount.log >&2
fi

# Levels: each level shows its whole tree, its kept files read from the
# base that holds them (a large file's parts too); a base missing or not
# the one named refuses the mount by name; a damaged group of a base fails
# the kept files it holds alone. Without -z the base's members can be read.
mkdir lsrc lsrc/sub
for i in $(seq 1 30); do head -c 200000 /dev/urandom > "lsrc/k$i"; done  # two runs and more
head -c 9000000 /dev/urandom > lsrc/big.bin
printf 'kept below\n' > lsrc/sub/kept.txt
cp lsrc/k2 lsrc/sub/k2-copy  # a copy in the base, kept by every level with its file
cp lsrc/k3 lsrc/sub/k3-copy  # a copy in the base, kept by the levels without its file
printf 'to change\n' > lsrc/changed.txt
printf 'to delete\n' > lsrc/gone.txt
"$QCPACK" pack -q -o B0.qcp lsrc
cp -a lsrc lsnap0
printf 'changed\n' >> lsrc/changed.txt
head -c 200000 /dev/urandom > lsrc/k3
printf 'added\n' > lsrc/added.txt
rm lsrc/gone.txt
"$QCPACK" pack -q --base B0.qcp -o B1.qcp lsrc
cp -a lsrc lsnap1
printf 'changed again\n' >> lsrc/changed.txt
printf 'added later\n' > lsrc/sub/added.txt
rm lsrc/k1
"$QCPACK" pack -q --base B1.qcp -o B2.qcp lsrc
cp -a lsrc lsnap2
for k in 0 1 2; do
  if mount_fg "B$k.qcp"; then
    check "level $k: its whole tree" diff -r "lsnap$k" mnt/lsrc
    describe "lsnap$k" > l.desc
    describe mnt/lsrc > m.desc
    sed -i -E 's/^([^|]*\|d\|[^|]*\|[^|]*\|)[0-9]+/\1-/' l.desc m.desc
    check "level $k: names, types, modes, times and sizes" cmp -s l.desc m.desc
    unmount 0
  else
    fail "level $k: the mount did not come up"
    cat mount.log >&2
  fi
done
# An encrypted level: the key opens its base as it opens the level (read
# once, from a descriptor that cannot be read twice).
mkdir esrc
printf 'secret one\n' > esrc/one
printf 'secret two\n' > esrc/two
"$QCPACK" pack -q -e --key-file key -o E0.qcp esrc
printf 'more\n' >> esrc/two
"$QCPACK" pack -q -e --key-file key --base E0.qcp -o E1.qcp esrc
if mount_fg E1.qcp --key-fd 3 3< key; then
  check "encrypted level: its whole tree" diff -r esrc mnt/esrc
  unmount 0
else
  fail "encrypted level: the mount did not come up"
  cat mount.log >&2
fi
mkdir bases
mv B0.qcp bases/
run 2 "a level without its base" "$QCPACK" mount -f B1.qcp mnt
expect_err "a level without its base: named" "base 'B0.qcp' .*is missing"
check "a level without its base: nothing mounted" bash -c '! mountpoint -q mnt'
if mount_fg B1.qcp --base-dir bases; then
  check "--base-dir: the level's whole tree" diff -r lsnap1 mnt/lsrc
  unmount 0
else
  fail "--base-dir: the mount did not come up"
  cat mount.log >&2
fi
mkdir others
"$QCPACK" pack -q -o others/B0.qcp lsnap0
run 2 "a level with another base of its name" "$QCPACK" mount -f --base-dir others B1.qcp mnt
expect_err "a level with another base of its name: named" "is not the base 'B0.qcp'"
mkdir dmg
cp bases/B0.qcp B1.qcp dmg/
$A2 dmg/B0.qcp members > members.txt
read -r number kind start end < <($A2 dmg/B0.qcp groups | awk '$2 == "run"' | head -1)
flip_byte dmg/B0.qcp $(((start + end) / 2))
if mount_fg dmg/B1.qcp; then
  bad=0 good=0 wrong=0
  for s in lsnap1/k*; do
    f=lsrc/${s#lsnap1/}
    group=$(awk -v n="$f" '$2 == n { print $1 }' members.txt)
    if [ "$group" = "$number" ]; then
      if cat "mnt/$f" > /dev/null 2> cat.err; then wrong=$((wrong + 1)); fi
      grep -q 'Input/output error' cat.err && bad=$((bad + 1))
    else
      if cmp -s "$s" "mnt/$f"; then good=$((good + 1)); else wrong=$((wrong + 1)); fi
    fi
  done
  in_group=$(awk -v g="$number" '$1 == g' members.txt | grep -c 'lsrc/k')
  check "damaged base: its group's kept files fail with EIO" [ "$bad" = "$in_group" -a "$bad" -gt 0 ]
  check "damaged base: the other kept files read" [ "$good" = $((30 - in_group)) -a "$wrong" = 0 ]
  check "damaged base: the level's own files read" cmp lsnap1/changed.txt mnt/lsrc/changed.txt
  unmount 1
  check "damaged base: the log names the base's group" grep -q "group $number of the base 'B0.qcp' is damaged" mount.log
else
  fail "damaged base: the mount did not come up"
  cat mount.log >&2
fi

# Long groups (pack --long): a run of up to 128 MiB (a file over 4 MiB an
# item of it) and parts of 128 MiB (of a sparse file, so that the test
# stays small), plain, encrypted, to a recipient, and a level with its
# base; an archive an earlier version packed. The decoder holds an item and
# a group's content to the header's group bound: an archive whose bound is
# under what its run holds is damage, and so is one without the flag whose
# item is over 4 MiB. Damage of a long group costs its files alone.
cp -a src gsrc
rm gsrc/fifo
truncate -s 130M gsrc/huge.img  # two parts: 128 and 2 MiB
for at in 5 127; do
  head -c 2500000 /dev/urandom | dd of=gsrc/huge.img bs=1M seek=$at conv=notrunc status=none
done
"$QCPACK" pack -q --long -o glong.qcp gsrc
if mount_fg glong.qcp; then
  check "long: contents (diff -r)" diff -r --no-dereference gsrc mnt/gsrc
  describe gsrc > src.desc
  describe mnt/gsrc > mnt.desc
  sed -i -E 's/^([^|]*\|d\|[^|]*\|[^|]*\|)[0-9]+/\1-/' src.desc mnt.desc
  check "long: names, types, modes, times and sizes" cmp -s src.desc mnt.desc
  check "long: random reads of an item over 4 MiB (seed 31)" $PYTHON reads.py src/big.bin mnt/gsrc/big.bin 31
  check "long: random reads of a file of 128 MiB parts (seed 32)" \
    $PYTHON reads.py gsrc/huge.img mnt/gsrc/huge.img 32 128
  unmount 0
  check "long: nothing in the log" [ ! -s mount.log ]
else
  fail "long: the mount did not come up"
  cat mount.log >&2
fi
"$QCPACK" pack -q --long -e --key-file key -o glong-e.qcp src
"$QCPACK" pack -q --long -r "$(cat alice.pub)" -o glong-r.qcp src
cp -a src gsrc1
printf 'a line more\n' >> gsrc1/hello.txt
"$QCPACK" pack -q --long -e --key-file key --base glong-e.qcp -o glong-e1.qcp gsrc1
# A cache that holds less than a tree read through needs: said.
if mount_fg glong.qcp --cache-size 8M; then
  unmount 0
  check "long, a small cache: the warning says what it needs" \
    grep -q "a cache of 8 MiB holds too few of: .*--cache-size 64M" mount.log
else
  fail "long, a small cache: the mount did not come up"
  cat mount.log >&2
fi
# Unless told a size, the cache of long groups holds what reading the tree
# through needs: here 270 MiB of content, more than the 256M default.
mkdir zsrc
head -c 283115520 /dev/zero > zsrc/zeros  # 270 MiB, three long groups
"$QCPACK" pack -q --long -o zlong.qcp zsrc
rm -r zsrc
if mount_fg zlong.qcp -v; then
  unmount 0
  check "long, the default cache: what the tree needs" grep -q "(decoded groups held: 320 MiB at most)" mount.log
  check "long, the default cache: no warning" bash -c '! grep -q "holds too few" mount.log'
else
  fail "long, the default cache: the mount did not come up"
  cat mount.log >&2
fi
if mount_fg zlong.qcp -v --cache-size 256M; then
  unmount 0
  check "long, a cache told: kept" grep -q "(decoded groups held: 256 MiB at most)" mount.log
  check "long, a cache told: the warning" grep -q "a cache of 256 MiB holds too few of: .*--cache-size 320M" mount.log
else
  fail "long, a cache told: the mount did not come up"
  cat mount.log >&2
fi
rm -f zlong.qcp
# archive | options | the tree packed | what
while IFS='|' read -r archive options tree what; do
  # shellcheck disable=SC2086  # options are words
  if mount_fg "$archive" $options; then
    check "long, $what: contents" diff -r --no-dereference --exclude=fifo "$tree" "mnt/$tree"
    check "long, $what: random reads (seed 33)" $PYTHON reads.py src/big.bin "mnt/$tree/big.bin" 33
    unmount 0
  else
    fail "long, $what: the mount did not come up"
    cat mount.log >&2
  fi
done <<EOF
glong-r.qcp|-i alice.key|src|to a recipient
glong-e1.qcp|--key-file key|gsrc1|encrypted, a level (its files but one read from its base)
EOF
G7="$HERE/../golden/v7/archives"
if mount_fg "$G7/long-aes.qcp" --key-file "$G7/key.txt"; then
  for top in tree large; do
    check "long, packed earlier: $top/ as its manifest lists it" \
      cmp -s "$G7/$top.manifest" <(bash "$HERE/../golden/tree_manifest.sh" "mnt/$top")
  done
  unmount 0
else
  fail "long, packed earlier: the mount did not come up"
  cat mount.log >&2
fi

# Damage: a bit flipped in the middle of the second part, then of the run.
$A2 glong.qcp groups > ggroups.txt
check "long: two parts and a run" [ "$(awk '{print $2}' ggroups.txt | tr '\n' ' ')" = "part part run index " ]
read -r part _ pstart pend < <(sed -n 2p ggroups.txt)
read -r run _ rstart rend < <(awk '$2 == "run"' ggroups.txt)
flip glong.qcp gbad.qcp $(((pstart + pend) / 2))
if mount_fg gbad.qcp; then
  check "long, a damaged part: its file fails" bash -c '! cat mnt/gsrc/huge.img > /dev/null 2> cat.err'
  check "long, a damaged part: with EIO" grep -q 'Input/output error' cat.err
  check "long, a damaged part: its file reads before it" cmp -n $((8 << 20)) gsrc/huge.img mnt/gsrc/huge.img
  check "long, a damaged part: every other file reads" diff -r --no-dereference --exclude=huge.img gsrc mnt/gsrc
  unmount 1
  check "long, a damaged part: the log names it and its file" \
    grep -q "group $part is damaged: .*reading 'gsrc/huge.img' fails" mount.log
else
  fail "long, a damaged part: the mount did not come up"
  cat mount.log >&2
fi
flip glong.qcp gbad.qcp $(((rstart + rend) / 2))
if mount_fg gbad.qcp; then
  eio=0
  for f in hello.txt big.bin random.bin "dir with space/inner/numbers.txt"; do
    if ! cat "mnt/gsrc/$f" > /dev/null 2> cat.err && grep -q 'Input/output error' cat.err; then eio=$((eio + 1)); fi
  done
  check "long, a damaged run: its files fail with EIO" [ "$eio" = 4 ]
  check "long, a damaged run: the file of parts reads (seed 34)" \
    $PYTHON reads.py gsrc/huge.img mnt/gsrc/huge.img 34 128
  unmount 1
  check "long, a damaged run: the log names it and its files" \
    grep -q "group $run is damaged: .*'gsrc/big.bin'" mount.log
else
  fail "long, a damaged run: the mount did not come up"
  cat mount.log >&2
fi

# Hostile headers (rewritten, their CRCs and the archive's digest made
# good): the run, two items of 5 MB and a small one, is damage.
mkdir hsrc
head -c 5000000 /dev/urandom > hsrc/b1
head -c 5000000 /dev/urandom > hsrc/b2
printf 'small\n' > hsrc/small
"$QCPACK" pack -q --long -o h.qcp hsrc
flags=$($PYTHON -c 'import struct,sys; print(struct.unpack_from("<H", open(sys.argv[1],"rb").read(), 8 + 5 + 2)[0])' h.qcp)
# what | header fields rewritten (offset format value; ...) | what the log says
while IFS='|' read -r what edits message; do
  cp h.qcp hbad.qcp
  IFS=';' read -ra fields <<< "$edits"
  for field in "${fields[@]}"; do
    # shellcheck disable=SC2086  # offset, format and value
    $A2 hbad.qcp header hedit.qcp $field && mv hedit.qcp hbad.qcp
  done
  if mount_fg hbad.qcp; then
    check "$what: the small file fails with EIO" \
      bash -c '! cat mnt/hsrc/small > /dev/null 2> cat.err && grep -q "Input/output error" cat.err'
    check "$what: so does a large one" bash -c '! cat mnt/hsrc/b1 > /dev/null 2>&1'
    unmount 1
    check "$what: the log says why" grep -q "group 0 is damaged: $message" mount.log
  else
    fail "$what: the mount did not come up"
    cat mount.log >&2
  fi
done <<EOF
a group bound of 4 MiB, under an item|50 I 4194304|entry header out of range
a group bound of 6 MiB, under the run's content|50 I 6291456|it holds more than a group does
an item over 4 MiB without the long flag|2 H $((flags & ~0x0400));6 B 3|entry header out of range
EOF

finish
