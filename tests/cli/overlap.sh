#!/usr/bin/env bash
# Unpacking gives the same tree for every -j: entries whose names overlap
# (a file and then a directory of that name, a directory and then a file,
# a name given twice) come out as restoring them one by one in archive
# order does, the later entry winning with -f; a damaged entry leaves no
# parent directory behind; many directories get their modes and times.
. "$2/lib.sh"

flip() {
  $PYTHON -c 'import sys; d = open(sys.argv[1], "rb").read(); sys.stdout.buffer.write(bytes([d[int(sys.argv[2])] ^ 1]))' "$1" "$3" |
    { cp "$1" "$2" && dd of="$2" bs=1 seek="$3" conv=notrunc status=none; }
}

# Names and kinds, modes and file bytes (times of what -f replaced are those of the entry that won).
tree_of() {
  (cd "$1" && find . -mindepth 1 -printf '%P|%y|%m\n' | LC_ALL=C sort -t'|' -k1,1 | while IFS= read -r line; do
    if [ -f "${line%%|*}" ]; then printf '%s|%s ' "$line" "$(cat "${line%%|*}")"; else printf '%s ' "$line"; fi
  done)
}

# The archive of format 1 whose records the edits below rewrite: the
# fixture of tests/golden/format1/overlap, packed by an earlier build from
# the tree "overlap" of its trees.sh.
cp "$HERE/../golden/format1/overlap/plain.qcp" plain.qcp
# Entries in archive order: src, src/a, src/a/k, src/b, src/b/k, src/bb, src/c.
# name;edit;what restoring one by one gives;its message
while IFS=';' read -r name edit want message; do
  $TOOL plain.qcp case.qcp "$edit" --resign
  for j in 1 2 8; do
    for round in 1 2 3; do
      rm -rf out
      mkdir out
      run "$([ -z "$message" ] && echo 0 || echo 2)" "$name -j$j" "$QCPACK" unpack -f -j$j -C out case.qcp
      [ -n "$message" ] && expect_err "$name -j$j: said" "$message"
      got="$(tree_of out)"
      if [ "$got" = "$want" ]; then pass; else fail "$name -j$j (round $round): got '$got', want '$want'"; fi
    done
  done
done <<'CASES'
file then directory;rename:src/a/k:src/b;src|d|755 src/a|d|755 src/b|d|700 src/b/k|f|644|two src/bb|d|755 src/c|f|644|file ;
directory then file;rename:src/c:src/a;src|d|755 src/a|d|755 src/a/k|f|644|one src/b|d|700 src/b/k|f|644|two src/bb|d|755 ;'src/a': a directory that is not empty is in the way
empty directory then file;rename:src/c:src/bb;src|d|755 src/a|d|755 src/a/k|f|644|one src/b|d|700 src/b/k|f|644|two src/bb|f|644|file ;
a name twice;rename:src/c:src/a/k;src|d|755 src/a|d|755 src/a/k|f|644|file src/b|d|700 src/b/k|f|644|two src/bb|d|755 ;
a file below an earlier file;rename:src/c:src/b/k/x;src|d|755 src/a|d|755 src/a/k|f|644|one src/b|d|700 src/b/k|d|755 src/b/k/x|f|644|file src/bb|d|755 ;
CASES

# Without -f an existing name is refused, whatever -j.
$TOOL plain.qcp twice.qcp "rename:src/c:src/a/k" --resign
for j in 1 8; do
  rm -rf out
  run 2 "a name twice without -f, -j$j" "$QCPACK" unpack -j$j -C out twice.qcp
  expect_err "a name twice without -f, -j$j: said" "'src/a/k' already exists; not overwritten"
  check "a name twice without -f, -j$j: the first stays" grep -qx one out/src/a/k
done

# A large file deep below directories, asked for by name: with a part of
# it damaged, no parent directory of it is made either.
mkdir -p deep/x/y/z
head -c 6000000 /dev/urandom > deep/x/y/z/big
printf 'small\n' > deep/small
"$QCPACK" pack -q -o deep.qcp deep
part=$($PYTHON "$HERE/archive2.py" deep.qcp groups | awk '$2 == "part" { n++; if (n == 2) print $3 + 200 }')
flip deep.qcp deep-bad.qcp "$part"
for j in 1 8; do
  rm -rf out
  mkdir out
  run 1 "a damaged part, -j$j" "$QCPACK" unpack -j$j -C out deep-bad.qcp deep/x/y/z/big
  expect_err "a damaged part, -j$j: named" "damaged entry 'deep/x/y/z/big'"
  check "a damaged part, -j$j: nothing made" [ -z "$(ls -A out)" ]
done

# Many directories, some read-only, each with its own time: every mode and
# time comes back, for any -j.
$PYTHON - <<'PY'
import os
for i in range(20):
    for j in range(1000):
        d = "many/d%02d/e%04d" % (i, j)
        os.makedirs(d)
        os.utime(d, (1000000000 + i * 1000 + j, 1000000000 + i * 1000 + j))
        if j % 97 == 0:
            os.chmod(d, 0o555)
    os.utime("many/d%02d" % i, (900000000 + i, 900000000 + i))
PY
chmod 0500 many/d03
"$QCPACK" pack -q -o many.qcp many
for j in 1 8; do
  rm -rf out
  mkdir out
  run 0 "20,000 directories, -j$j" "$QCPACK" unpack -j$j -C out many.qcp
  same_tree "20,000 directories, -j$j" many out/many
  chmod -R u+w out
done

finish
