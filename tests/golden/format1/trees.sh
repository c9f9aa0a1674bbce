#!/usr/bin/env bash
# Builds one of the trees the archives of this folder were packed from, the
# same on every run and every machine: contents, modes and times are fixed,
# and the bytes that look random come from SHAKE-256 of a seed.
#   trees.sh NAME DIR   (the tree's top folder is made below DIR)
# The CLI tests build the tree of the archive they read, to compare what
# they unpack with it.
set -eu
name="$1"
dir="$2"
py="${PYTHON:-python3}"
mkdir -p "$dir"
cd "$dir"

# noise FILE BYTES SEED: bytes no compressor shrinks.
noise() {
  "$py" -c 'import hashlib, sys
sys.stdout.buffer.write(hashlib.shake_256(sys.argv[2].encode()).digest(int(sys.argv[1])))' "$2" "$3" > "$1"
}
# blocks FILE BYTES: 4 KiB blocks, each led by its number, the rest the same
# text: highly compressible, yet no two blocks alike.
blocks() {
  "$py" -c 'import sys
n = int(sys.argv[1])
text = b"a block of text that repeats itself in every block, so it compresses well. " * 60
out = bytearray()
i = 0
while len(out) < n:
    out += (b"block %06d\n" % i + text)[:4096]
    i += 1
sys.stdout.buffer.write(out[:n])' "$2" > "$1"
}
# sparse FILE SIZE OFFSET:BYTES:SEED...: a file of SIZE bytes, holes but for
# noise at each OFFSET.
sparse() {
  "$py" -c 'import hashlib, sys
with open(sys.argv[1], "wb") as f:
    f.truncate(int(sys.argv[2]))
    for extent in sys.argv[3:]:
        at, n, seed = extent.split(":")
        f.seek(int(at))
        f.write(hashlib.shake_256(seed.encode()).digest(int(n)))' "$@"
}
# stamp TOP [SECONDS]: one time on every entry below and of TOP.
stamp() { find "$1" -depth -exec touch -h -d "@${2:-1600000000}" {} +; }

case "$name" in
  damage)
    # Four files; the one that gets damaged sits between the others.
    mkdir -p src/d
    seq 1 6000 > src/a.txt
    seq 1 12000 > src/d/target.txt
    noise src/d/zz-random.bin 32768 damage
    seq 5 6000 > src/z.txt
    chmod 0755 src src/d
    chmod 0644 src/a.txt src/d/target.txt src/d/zz-random.bin src/z.txt
    stamp src
    ;;
  records)
    # A file larger than a data record: one packed header, three data records.
    mkdir -p src
    blocks src/blocks.txt 2500000
    chmod 0755 src
    chmod 0644 src/blocks.txt
    stamp src
    ;;
  encrypted)
    # b.bin is read in more than one portion, so it is packed in many pieces.
    mkdir -p src/d
    seq 1 5000 > src/a.txt
    blocks src/b.bin 1200000
    printf 'small\n' > src/d/c.txt
    ln -s a.txt src/d/link
    chmod 0755 src src/d
    chmod 0644 src/a.txt src/b.bin src/d/c.txt
    stamp src
    ;;
  existing)
    mkdir -p t/d
    for i in $(seq -w 1 30); do printf '%s\n' "$i" > "t/d/f$i"; done
    noise t/big 49152 existing
    ln -s f01 t/d/link
    chmod 0755 t t/d
    chmod 0644 t/d/f* t/big
    stamp t
    ;;
  fulldisk)
    # 12 MB, larger than the test's 8 MiB disk (of text: zeros would be
    # restored as holes and take no room), then 40 small files.
    mkdir -p src/small
    blocks src/big.bin 12000000
    for i in $(seq -w 1 40); do noise "src/small/s$i" 1500 "small $i"; done
    chmod 0755 src src/small
    chmod 0644 src/big.bin src/small/*
    stamp src
    ;;
  hostile)
    mkdir -p src/sub
    printf 'one\n' > src/one.txt
    printf 'two\n' > src/sub/two.txt
    printf 'three\n' > src/three.txt
    ln -s one.txt src/link
    chmod 0755 src src/sub
    chmod 0644 src/one.txt src/sub/two.txt src/three.txt
    stamp src
    ;;
  keycost)
    mkdir -p src
    for i in $(seq 10 73); do printf 'file %d\n' "$i" > "src/f$i.txt"; done
    chmod 0755 src
    chmod 0644 src/*
    stamp src
    ;;
  kinds)
    # Hard links (format 1 stores each name as a copy) and a fifo (left out).
    mkdir -p k/sub
    noise k/big 20000 kinds
    ln k/big k/sub/big-again
    ln k/big k/third
    printf 'small\n' > k/small
    ln k/small k/sub/small-again
    mkfifo k/fifo
    chmod 0755 k k/sub
    chmod 0644 k/big k/small
    chmod 0640 k/fifo
    stamp k
    ;;
  sparse)
    # Holes at the start, in the middle and at the end of each.
    mkdir -p sp
    sparse sp/large 20971520 5242880:16384:large-1 12582912:16384:large-2
    sparse sp/small 3145728 819200:8192:small
    chmod 0755 sp
    chmod 0644 sp/large sp/small
    stamp sp
    ;;
  messages)
    # 5 entries, 148,897 bytes.
    mkdir -p src/d
    seq 1 10000 > src/d/numbers.txt
    noise src/random.bin 100000 messages
    printf 'hi\n' > src/hi.txt
    chmod 0755 src src/d
    chmod 0644 src/d/numbers.txt src/random.bin src/hi.txt
    stamp src
    ;;
  overlap)
    # In archive order: src, src/a, src/a/k, src/b, src/b/k, src/bb, src/c.
    mkdir -p src/a src/b src/bb
    printf 'one\n' > src/a/k
    printf 'two\n' > src/b/k
    printf 'file\n' > src/c
    chmod 0755 src src/a src/bb
    chmod 0700 src/b
    chmod 0644 src/a/k src/b/k src/c
    stamp src
    ;;
  permissions)
    mkdir -p m/dir m/sticky
    printf 'x\n' > m/open
    printf '#!/bin/sh\n' > m/suid
    printf '#!/bin/sh\n' > m/sgid
    chmod 0755 m
    chmod 0777 m/open
    chmod 04755 m/suid
    chmod 02755 m/sgid
    chmod 02777 m/dir
    chmod 01777 m/sticky
    stamp m
    ;;
  mix)
    # The shape of the tree every CLI test packs (lib.sh's make_tree): odd
    # names, empty files and directories, links (relative, absolute,
    # dangling), modes, exact times; a larger file and a sparse one.
    mkdir -p "mix/dir with space/inner" "mix/empty dir" "mix/ünïcödé" mix/ro
    printf 'hello\n' > mix/hello.txt
    : > mix/empty
    : > "mix/dir with space/empty too"
    printf 'café\n' > "mix/ünïcödé/naïve résumé.txt"
    printf 'raw\n' > "mix/bytes-$(printf '\377\001')-name"
    seq 1 20000 > "mix/dir with space/inner/numbers.txt"
    noise mix/random.bin 30000 mix
    printf '#!/bin/sh\n' > mix/script.sh
    seq 1 60000 > "mix/dir with space/big numbers.txt"
    sparse mix/sparse 1048576 409600:8192:mix-sparse
    ln -s hello.txt mix/link-relative
    ln -s /etc/hostname mix/link-absolute
    ln -s "does not exist" "mix/dir with space/dangling"
    ln -s ../hello.txt "mix/dir with space/up-link"
    chmod 0644 mix/empty "mix/dir with space/empty too" "mix/bytes-$(printf '\377\001')-name" \
      "mix/dir with space/inner/numbers.txt" mix/random.bin "mix/dir with space/big numbers.txt" mix/sparse
    chmod 0755 mix/script.sh mix "mix/dir with space/inner" "mix/empty dir" "mix/ünïcödé"
    chmod 0600 mix/hello.txt
    chmod 0444 "mix/ünïcödé/naïve résumé.txt"
    stamp mix
    touch -h -d '@981173106.123456789' mix/hello.txt mix/link-relative
    touch -d '@946684799' "mix/empty dir"
    chmod 0555 mix/ro
    chmod 0750 "mix/dir with space"
    ;;
  safety)
    mkdir -p src/sub
    printf 'one\n' > src/one.txt
    printf 'two\n' > src/sub/two.txt
    chmod 0755 src src/sub
    chmod 0644 src/one.txt src/sub/two.txt
    stamp src
    ;;
  modes)
    mkdir -p modes/dir
    printf 'x\n' > modes/open
    chmod 0755 modes
    chmod 0777 modes/open
    chmod 02777 modes/dir
    stamp modes
    ;;
  deep)
    # Packed as the one operand deep/d1/d2/big.bin: its folders are no entries.
    mkdir -p deep/d1/d2
    blocks deep/d1/d2/big.bin 3000000
    chmod 0755 deep deep/d1 deep/d1/d2
    chmod 0644 deep/d1/d2/big.bin
    stamp deep
    ;;
  select)
    mkdir -p j
    printf 'x' > "j/bad-$(printf '\377')-name"
    printf 'q' > 'j/quote"back\slash'
    chmod 0755 j
    chmod 0644 "j/bad-$(printf '\377')-name"
    chmod 0640 'j/quote"back\slash'
    stamp j
    touch -d '@981173106.5' 'j/quote"back\slash'
    ;;
  *)
    echo "trees.sh: no tree '$name'" >&2
    exit 2
    ;;
esac
