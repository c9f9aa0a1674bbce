#!/usr/bin/env bash
# Incremental archives: pack --base keeps unchanged files in the archive
# that holds them; each level lists and restores the whole tree as it was.
. "$2/lib.sh"

# The tree as a level must give it back: describe's fields, and the link
# count of every file (a hard link made or broken shows there).
snapshot() {
  rm -rf "$2"
  cp -a "$1" "$2"
}
same_level() {
  same_tree "$1" "$2" "$3"
  (cd "$2" && find . -type f -printf '%P %n\n' | LC_ALL=C sort) > a.links
  (cd "$3" && find . -type f -printf '%P %n\n' | LC_ALL=C sort) > b.links
  if cmp -s a.links b.links; then pass; else
    fail "$1: hard links differ"
    diff a.links b.links | head -5 >&2
  fi
}
# The names a listing shows, against the tree's.
same_names() {
  "$QCPACK" list "$2" | sed -E 's/^ *[0-9]+  //; s/ (->|link to) .*$//; s|/$||' | grep -v '^t/bytes-' | LC_ALL=C sort > listed.names
  (cd "$3" && find . -printf "$4/%P\n") | sed -E 's|/$||' | grep -v '^t/bytes-' | LC_ALL=C sort > tree.names
  if cmp -s listed.names tree.names; then pass; else
    fail "$1: list shows another tree"
    diff listed.names tree.names | head -5 >&2
  fi
}

# A table of changes, one level each, every level restored alone (with
# its bases beside it) and compared with the tree as it was.
make_tree t
seq 1 5000 > t/keep.txt
printf 'same size 1\n' > t/sized.txt
printf 'to delete\n' > t/gone.txt
printf 'to rename\n' > t/old-name.txt
printf 'mode only\n' > t/mode.txt
printf 'a file first\n' > t/shape
printf 'linked\n' > t/linked
ln t/linked t/linked-too
printf 'to link\n' > t/lonely
run 0 "level 0 (full)" "$QCPACK" pack -z -o L0.qcp t
snapshot t snap0
change_1() {  # new, changed, deleted, renamed; a change that keeps size and mtime
  printf 'new\n' > t/new.txt
  printf 'changed\n' >> t/hello.txt
  rm t/gone.txt
  mv t/old-name.txt t/new-name.txt
  touch -r t/sized.txt ref.time
  printf 'same size 2\n' > t/sized.txt
  touch -r ref.time t/sized.txt
}
change_2() {  # mode only; a file becomes a folder; a hard link made
  chmod 0640 t/mode.txt
  rm t/shape
  mkdir t/shape
  printf 'inside\n' > t/shape/in.txt
  ln t/lonely t/lonely-too
}
change_3() {  # the folder becomes a file again; a hard link broken
  rm -r t/shape
  printf 'a file again\n' > t/shape
  rm t/linked-too
}
change_4() { :; }  # nothing: everything kept
for k in 1 2 3 4; do
  "change_$k"
  run 0 "level $k" "$QCPACK" pack -z --base "L$((k - 1)).qcp" -o "L$k.qcp" t
  snapshot t "snap$k"
done
for k in 0 1 2 3 4; do
  rm -rf "out$k"
  run 0 "unpack level $k" "$QCPACK" unpack -C "out$k" "L$k.qcp"
  same_level "level $k restored" "snap$k" "out$k/t"
  run 0 "verify level $k" "$QCPACK" verify "L$k.qcp"
  same_names "list level $k" "L$k.qcp" "snap$k" t
done
# The summary counts what the bases gave as well as what the level holds.
entries=$("$QCPACK" list L4.qcp | wc -l)
rm -rf outv
run 0 "unpack -v of a level" "$QCPACK" unpack -v -C outv L4.qcp
expect_err "unpack -v: every entry counted" "^unpacked $entries entries, [^,]*, [1-9][0-9]* of them from its bases "
run 0 "verify -v of a level" "$QCPACK" verify -v L4.qcp
expect_err "verify -v: every entry counted" "^verified $entries entries, [^,]*, [1-9][0-9]* of them from its bases .*: intact$"
"$QCPACK" list -v L1.qcp > listed.txt
check "list -v: a kept file is in a base" grep -Eq ' base +- +t/keep\.txt$' listed.txt
check "list -v: a changed file is stored" grep -Eq ' (zstd|stored) .*t/hello\.txt$' listed.txt
check "the same size and mtime, but a new change time: packed again" \
  bash -c '"$0" list -v L1.qcp | grep -Eq " zstd .*t/sized\.txt$"' "$QCPACK"
check "an unchanged level is small" test "$(stat -c %s L4.qcp)" -lt "$(($(stat -c %s L0.qcp) / 10))"

# A name asked for that a base holds: restored from it, and not said unmatched.
rm -rf sel
run 0 "unpack a kept name" "$QCPACK" unpack -C sel L3.qcp t/keep.txt
check "the kept name is restored" cmp sel/t/keep.txt snap3/keep.txt
check "nothing else" test "$(find sel -type f | wc -l)" -eq 1

cp L0.qcp same.qcp
run 2 "a level over its own base" "$QCPACK" pack -f --base same.qcp -o same.qcp t
expect_err "refused" "would replace its base"
check "the base is left as it was" cmp same.qcp L0.qcp

# A level made against a level that is not the latest one.
run 0 "a level against level 1" "$QCPACK" pack -z --base L1.qcp -o Lx.qcp t
rm -rf outx
run 0 "unpack it" "$QCPACK" unpack -C outx Lx.qcp
same_level "a level against level 1, restored" snap4 outx/t

# Bases found with --base-dir; one missing; another archive under its name;
# a damaged one. Refused before anything is written, naming the base.
mkdir -p moved elsewhere
cp L0.qcp L1.qcp L2.qcp moved/
cp L3.qcp elsewhere/
rm -rf outd
run 0 "--base-dir" "$QCPACK" unpack --base-dir moved -C outd elsewhere/L3.qcp
same_level "--base-dir, restored" snap3 outd/t
rm -rf outm
run 2 "a missing base" "$QCPACK" unpack -C outm elsewhere/L3.qcp
expect_err "a missing base is named" "the base 'L[0-2]\.qcp' of this level .* is missing"
check "nothing written without its base" test ! -e outm
run 2 "verify without its base" "$QCPACK" verify -v elsewhere/L3.qcp
expect_err "verify names the missing base" "the base 'L[0-2]\.qcp' of this level .* is missing"
expect_err "verify checks what the level stores" "^verified [1-9][0-9]* entries"
cp L4.qcp moved/L0.qcp
rm -rf outw
run 2 "another archive under the base's name" "$QCPACK" unpack --base-dir moved -C outw elsewhere/L3.qcp
expect_err "a wrong base is named" "'moved/L0\.qcp' is not the base 'L0\.qcp' this level was made against"
check "nothing written with a wrong base" test ! -e outw
cp L0.qcp moved/L0.qcp
# A byte in the middle of level 0's first group (keep.txt's run) flipped.
flip_byte moved/L0.qcp 400
rm -rf outb
run 1 "a damaged base" "$QCPACK" unpack --base-dir moved -C outb elsewhere/L3.qcp
expect_err "the lost entries are named" "damaged entry 't/"
check "what the level stores is restored" cmp outb/t/shape snap3/shape
check "a pipe is refused for a level" bash -c '! cat L1.qcp | "$0" unpack -C outp - 2>err.txt && grep -q "from a file, not a pipe" err.txt' "$QCPACK"
# list reads a level from a pipe: its kept entries are in the index it ends with.
run 0 "list of a level from a pipe" sh -c "cat L3.qcp | '$QCPACK' list -v -"
"$QCPACK" list -v L3.qcp > from-file.txt
# Without the packed sizes, which a pipe does not know.
unsized() { sed -E 's/  +[0-9?]+  (base|zstd|stored|-)  / \1 /' "$1" | grep -v ' entries, '; }
check "list from a pipe: the lines of list from the file" cmp -s <(unsized out.txt) <(unsized from-file.txt)

# Damage in a level costs what it stores alone: its bases' entries come back.
cp L1.qcp damaged-L1.qcp
flip_byte damaged-L1.qcp 400
rm -rf outl
run 1 "a damaged level" "$QCPACK" unpack -C outl damaged-L1.qcp
expect_err "its lost entries are named" "damaged entry 't/"
check "what its base holds is restored" cmp outl/t/keep.txt snap1/keep.txt

# An archive of an earlier packer cannot be a base: its items say no change times or inodes.
run 2 "an old archive as a base" "$QCPACK" pack --base "$HERE/../golden/v2/archives/zstd.qcp" -o old.qcp t
expect_err "the old base is refused" "kept no change times and inodes"
check "nothing written for an old base" test ! -e old.qcp

# A chain of 30 daily levels of a small tree, a few changes each; each
# level names the archives that hold its bytes directly.
mkdir -p c
for i in 1 2 3 4 5 6; do printf 'file %s\n' "$i" > "c/f$i"; done
run 0 "chain: level 0" "$QCPACK" pack -o C0.qcp c
for k in $(seq 1 30); do
  printf 'day %s\n' "$k" >> "c/f$((k % 6 + 1))"
  [ $((k % 7)) -eq 0 ] && printf 'weekly %s\n' "$k" > "c/w$k"
  "$QCPACK" pack -q --base "C$((k - 1)).qcp" -o "C$k.qcp" c || fail "chain: level $k"
  [ "$k" -eq 17 ] && snapshot c csnap17
done
for k in 17 30; do
  rm -rf "cout$k"
  run 0 "chain: unpack level $k" "$QCPACK" unpack -C "cout$k" "C$k.qcp"
done
same_level "chain: level 17 restored" csnap17 cout17/c
same_level "chain: level 30 restored" c cout30/c
run 0 "chain: verify level 30" "$QCPACK" verify C30.qcp

# A base that stores copies of a file as references to it: a level keeps
# them, and each comes back from the base, alone or with the rest.
mkdir -p s
seq 1 20000 > s/one
cp s/one s/two
printf 'small\n' > s/three
run 0 "refs: level 0" "$QCPACK" pack -o S0.qcp s
printf 'more\n' >> s/three
run 0 "refs: level 1" "$QCPACK" pack --base S0.qcp -o S1.qcp s
rm -rf sout
run 0 "refs: unpack the copy alone" "$QCPACK" unpack -C sout S1.qcp s/two
check "refs: the copy comes back from its base's reference" cmp sout/s/two s/two
rm -rf sout
run 0 "refs: unpack level 1" "$QCPACK" unpack -C sout S1.qcp
same_level "refs: level 1 restored" s sout/s

# Encrypted levels: the key opens the bases as it opens the level.
printf 'a key for the levels\n' > key
mkdir -p e
printf 'secret one\n' > e/one
printf 'secret two\n' > e/two
run 0 "-e: level 0" "$QCPACK" pack -e --key-file key -o E0.qcp e
printf 'more\n' >> e/two
run 0 "-e: level 1" "$QCPACK" pack -e --key-file key --base E0.qcp -o E1.qcp e
rm -rf eout
run 0 "-e: unpack level 1" "$QCPACK" unpack --key-file key -C eout E1.qcp
same_level "-e: level 1 restored" e eout/e
"$QCPACK" list --key-file key -v E1.qcp > listed.txt
check "-e: one is kept in level 0" grep -Eq ' base .* e/one$' listed.txt
# To recipients: the identity opens the base when packing and every archive when unpacking.
run 0 "keygen" "$QCPACK" keygen -o id.key
recipient=$(grep -v '^#' out.txt | head -1)
run 0 "-r: level 0" "$QCPACK" pack -r "$recipient" -o R0.qcp e
printf 'even more\n' >> e/one
run 0 "-r: level 1" "$QCPACK" pack -r "$recipient" -i id.key --base R0.qcp -o R1.qcp e
rm -rf rout
run 0 "-r: unpack level 1" "$QCPACK" unpack -i id.key -C rout R1.qcp
same_level "-r: level 1 restored" e rout/e
"$QCPACK" list -i id.key -v R1.qcp > listed.txt
check "-r: two is kept in level 0" grep -Eq ' base .* e/two$' listed.txt
run 2 "-e: a plain level of an encrypted base" "$QCPACK" pack --base E0.qcp -o plain-of-e.qcp e
expect_err "-e: refused, as it would list the base's names in the clear" "is encrypted: a level of it is encrypted too"
printf 'another key\n' > key2
run 2 "-e: a level against a base of another key" "$QCPACK" pack -e --key-file key2 --base E0.qcp -o E2.qcp e
# A key read once serves the level and its bases: from a descriptor, which
# cannot be read twice, and typed on the terminal, asked once.
printf 'yet more\n' >> e/one
run 0 "-e --key-fd: level 2" "$QCPACK" pack -e --key-fd 3 --base E1.qcp -o E2.qcp e 3< key
rm -rf eout
run 0 "-e --key-fd: unpack level 2" "$QCPACK" unpack --key-fd 3 -C eout E2.qcp 3< key
same_level "-e --key-fd: level 2 restored" e eout/e
PTY="$PYTHON $HERE/pty_run.py"
run 0 "-e typed: level 0" $PTY tty.txt --answer 'typed levels' --answer 'typed levels' -- \
  "$QCPACK" pack -e -o T0.qcp e
printf 'typed more\n' >> e/two
run 0 "-e typed: level 1, the key asked once" $PTY tty-pack.txt --answer 'typed levels' -- \
  "$QCPACK" pack -e --base T0.qcp -o T1.qcp e
check "-e typed: level 1 asked once" [ "$(grep -c 'Key:' tty-pack.txt)" = 1 ]
rm -rf tout
run 0 "-e typed: unpack level 1, the key asked once" $PTY tty.txt --answer 'typed levels' -- \
  "$QCPACK" unpack -C tout T1.qcp
check "-e typed: unpack asked once" [ "$(grep -c 'Key:' tty.txt)" = 1 ]
same_level "-e typed: level 1 restored" e tout/e

finish
