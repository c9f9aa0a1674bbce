#!/usr/bin/env bash
# Every pool of workers the tool has, busy at once on one tree: pack,
# unpack, verify and list on 8 workers, plain, under a key, with copies,
# with a level and its base, with long groups, and an archive whose group
# is damaged. Run on every build; on one built with ThreadSanitizer it
# finds the races of these pools (a report ends the tool with its own
# status, which fails the run).
. "$2/lib.sh"

mkdir -p src/a src/b src/big
for i in $(seq 1 300); do printf 'file %d\n%s\n' "$i" "$(seq 1 $((i * 7)))" > "src/a/f$i.txt"; done
for i in $(seq 1 12); do head -c $((20000 + i * 3000)) /dev/urandom > "src/b/r$i.bin"; done
for i in 1 2 3; do cp "src/b/r$i.bin" "src/a/copy$i.bin"; done  # stored as copies
head -c 9000000 /dev/urandom > src/big/random.bin                   # in parts
seq 1 900000 > src/big/numbers.txt
truncate -s 11M src/big/sparse
printf 'data' | dd of=src/big/sparse bs=1 seek=6000000 conv=notrunc status=none
ln -s a/f1.txt src/link
ln src/a/f2.txt src/hard
printf 'k%.0s' $(seq 1 40) > key

# round WHAT PACK-OPTIONS...: packs src with those options on 8 workers,
# then unpacks, verifies and lists it on 8.
round() {
  local what="$1"
  shift
  rm -rf out
  run 0 "$what: pack" "$QCPACK" pack -j 8 -f -o t.qcp "$@" src
  run 0 "$what: unpack" "$QCPACK" unpack -j 8 $(key_for "$*") -C out t.qcp
  check "$what: restored" diff -r src out/src
  run 0 "$what: verify" "$QCPACK" verify -j 8 $(key_for "$*") t.qcp
  run 0 "$what: list" "$QCPACK" list -v $(key_for "$*") t.qcp
  run 0 "$what: one file" "$QCPACK" unpack -j 8 $(key_for "$*") -O t.qcp src/a/copy2.bin
  check "$what: the copy alone" cmp -s out.txt src/a/copy2.bin
}
round "plain"
round "zstd" -z
round "lz4 under a key" --method lz4 -e --key-file key
round "long" --long

# A level and its base, each on 8 workers.
"$QCPACK" pack -q -j 8 -z -o base.qcp src
printf 'changed\n' >> src/a/f7.txt
rm src/a/f9.txt
run 0 "level: pack" "$QCPACK" pack -j 8 -z --base base.qcp -o level.qcp src
rm -rf out
run 0 "level: unpack" "$QCPACK" unpack -j 8 -C out level.qcp
check "level: restored" diff -r src out/src
run 0 "level: verify" "$QCPACK" verify -j 8 level.qcp

# A damaged group: its entries are named while the other workers go on.
read -r _group _kind start end < <($PYTHON "$HERE/archive2.py" base.qcp groups | awk '$2 == "run"' | head -1)
flip base.qcp bad.qcp $(((start + end) / 2))
rm -rf out
run 1 "damaged: unpack" "$QCPACK" unpack -j 8 -C out bad.qcp
expect_err "damaged: named" "is damaged"
run 1 "damaged: verify" "$QCPACK" verify -j 8 bad.qcp

finish
