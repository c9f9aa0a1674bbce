#!/usr/bin/env bash
# A file that changes after the walk found its copies and before it is
# packed: its copies were decided on its old bytes, so they are not made
# from its new ones. verify and unpack name them with what packing could
# not take whole (exit 0); unpack restores neither them nor anything in
# their place, the file itself as packed, and every other file as it was;
# read at -j 1 and -j 4, under a key too, from a pipe, by name and with -O.
# The file changes through the preloaded shim (read_fault.c): it reads as
# it is for the walk's two reads (its first bytes, then all), then as
# other bytes.
. "$2/lib.sh"
manifest_of() { bash "$HERE/../golden/tree_manifest.sh" "$1"; }

asan=$(ldd "$QCPACK" 2>/dev/null | awk '/libasan/ {print $3; exit}')
preload="${asan:+$asan }${QCPACK_READ_FAULT:?the read fault shim}"

mkdir -p s/a s/m s/z
seq 1 6000 > s/a/orig.txt
cp s/a/orig.txt s/a/orig2.txt   # in the file's own run
cp s/a/orig.txt s/z/copy.txt    # in the same run, later
ln s/z/copy.txt s/z/copy.txt.link  # a hard link to a copy: not made either
head -c 5000000 /dev/urandom > s/m/large.bin
cp s/m/large.bin s/z/large-copy.bin  # a copy of a file that stays as it was
seq 1 7000 > s/z/other.txt
printf 'k3y\n' > key
changed="s/a/orig2.txt s/z/copy.txt"
# What comes back: the file as packed (its new bytes), no copy of it.
cp -a s want
head -c "$(stat -c %s s/a/orig.txt)" /dev/zero | tr '\0' c > want/a/orig.txt
touch -r s/a/orig.txt want/a/orig.txt
rm want/a/orig2.txt want/z/copy.txt want/z/copy.txt.link
manifest_of want > want.manifest

# The warning names every copy, and says it was not restored when
# restoring (with the hard link to one, which is not made, when links
# are made: said WHAT TAIL [link]).
said() {
  local what="$1" tail="$2" c names=$changed n=2
  [ -z "${3:-}" ] || { names="$names s/z/copy.txt.link"; n=3; }
  for c in $names; do
    expect_err "$what: $c named" "not packed whole: .*'$c' \\(its content is that of 's/a/orig.txt', which changed while it was packed$tail\\)"
  done
  expect_err "$what: all in one warning" "^qcpack: warning: $n entries were not packed whole"
  expect_no_err "$what: nothing more" "damaged|large|error"
}

for opts in "" "-z -e"; do
  # Packed on one worker: on more, the reads that decide the copies and
  # the read that packs the file overlap, and which of them the shim's
  # change meets first is a matter of timing (the archive is the same for
  # every -j, as tests/cli/shared.sh shows).
  for pj in 1; do
    name="pack -j $pj${opts:+ $opts}"
    run 0 "$name" env LD_PRELOAD="$preload" QCPACK_FAULT=change:2 QCPACK_FAULT_PATH="$(readlink -f s/a/orig.txt)" \
      "$QCPACK" pack -q -f -j $pj $opts $(key_for "$opts") -o a.qcp s
    run 0 "$name: list -v" "$QCPACK" list -v $(key_for "$opts") a.qcp
    for c in $changed s/z/large-copy.bin; do expect_out "$name: $c is stored as a copy" "  $c \\(same as "; done

    run 0 "$name: verify" "$QCPACK" verify $(key_for "$opts") a.qcp
    said "$name: verify" ""
    run 0 "$name: verify -v" "$QCPACK" verify -v $(key_for "$opts") a.qcp
    expect_err "$name: verify -v: not passed off as whole" \
      "^verified 9 entries, .*: intact as packed, but not every entry whole \\(named above\\)$"
    check "$name: verify -v lists no copy of the file" [ -z "$(grep -E '^s/(a/orig2|z/copy)\.txt$' out.txt)" ]
    expect_out "$name: verify -v lists the large copy" "^s/z/large-copy\.bin$"
    run 0 "$name: verify from a pipe" sh -c "cat a.qcp | '$QCPACK' verify $(key_for "$opts") -"
    said "$name: verify from a pipe" ""
    for j in 1 4; do
      rm -rf out
      run 0 "$name: unpack -j $j" "$QCPACK" unpack -j $j $(key_for "$opts") -C out a.qcp
      said "$name: unpack -j $j" "; not restored" link
      manifest_of out/s > got.manifest
      if cmp -s want.manifest got.manifest; then pass; else
        fail "$name: unpack -j $j: the tree differs"
        diff want.manifest got.manifest | head -10 >&2
      fi
    done
    rm -rf out
    run 0 "$name: unpack from a pipe" sh -c "cat a.qcp | '$QCPACK' unpack $(key_for "$opts") -C out -"
    said "$name: unpack from a pipe" "; not restored" link
    check "$name: from a pipe, no copy" [ ! -e out/s/a/orig2.txt ] && [ ! -e out/s/z/copy.txt ]
    check "$name: from a pipe, the large copy" cmp -s s/m/large.bin out/s/z/large-copy.bin
    # Asked for alone, the copy is copied from its file's bytes kept aside.
    rm -rf out
    run 0 "$name: unpack of a copy alone" "$QCPACK" unpack $(key_for "$opts") -C out a.qcp s/z/copy.txt s/z/large-copy.bin
    expect_err "$name: the copy alone named" "'s/z/copy.txt' \\(its content is that of 's/a/orig.txt', which changed while it was packed; not restored\\)"
    check "$name: the copy alone not restored" [ ! -e out/s/z/copy.txt ]
    check "$name: the large copy beside it" cmp -s s/m/large.bin out/s/z/large-copy.bin
    check "$name: nothing else" [ "$(cd out && find . -type f | tr '\n' ' ')" = "./s/z/large-copy.bin " ]
    # -O writes out no bytes for them.
    "$QCPACK" unpack -O $(key_for "$opts") a.qcp > o.bin 2>err.txt
    check "$name: -O exits 0" [ $? = 0 ]
    said "$name: -O" "; not restored"
    check "$name: -O gives every other file's bytes, and no more" \
      [ "$(stat -c %s o.bin)" = "$(cat want/a/orig.txt s/m/large.bin s/z/other.txt s/m/large.bin | wc -c)" ]
  done
done

# The same archive, its file unchanged, restores every copy without a word.
run 0 "unchanged: pack" "$QCPACK" pack -q -f -o b.qcp s
run 0 "unchanged: verify" "$QCPACK" verify b.qcp
expect_no_err "unchanged: verify says nothing" "."
rm -rf out
run 0 "unchanged: unpack" "$QCPACK" unpack -C out b.qcp
expect_no_err "unchanged: unpack says nothing" "."
check "unchanged: the copies" cmp -s s/a/orig.txt out/s/z/copy.txt

finish
