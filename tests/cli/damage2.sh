#!/usr/bin/env bash
# Damage in archives of format 2 is contained to a group: a flipped byte
# anywhere in one group's records loses at most entries of that group,
# names every one it loses, and restores every other entry; a damaged or
# missing index is made up for by a scan; a damaged first header copy is
# made up for by the second.
. "$2/lib.sh"
A2="$PYTHON $HERE/archive2.py"

# Three runs of small files, then a large file in three parts.
mkdir -p src/text src/more
for i in $(seq 1 90); do seq "$i" 7 $((i * 1500)) > "src/text/f$i.txt"; done
for i in $(seq 1 40); do head -c $((i * 700)) /dev/urandom > "src/more/r$i.bin"; done
head -c 8800000 /dev/urandom > src/large.bin
printf 'k3y\n' > key
"$QCPACK" pack -q -o plain.qcp src
"$QCPACK" pack -q -z -o zstd.qcp src
"$QCPACK" pack -q -z --method lz4 -o lz4.qcp src
"$QCPACK" pack -q -z -e --key-file key -o zstd-aes.qcp src
$A2 plain.qcp members > members.txt
find src -type f | LC_ALL=C sort > files.txt


# contained WHAT GROUP: after an unpack into out/ with stderr in err.txt,
# every file outside GROUP is restored exactly, every file of GROUP is
# restored exactly or absent and then named, and no other entry is named.
contained() {
  if $A2 contained members.txt "$2" files.txt out err.txt > wrong.txt; then pass; else
    fail "$1: $(tr '\n' ';' < wrong.txt)"
  fi
}

# A sample of every group kind's records, in each configuration: the first
# and last bytes (group and end records), and positions spread through.
for archive in plain zstd lz4 zstd-aes; do
  $A2 $archive.qcp groups > groups.txt
  # The middle part of the large file, and the first run of small files.
  { awk '$2 == "part"' groups.txt | sed -n 2p; awk '$2 == "run" && $1 > 0' groups.txt | head -1; } > sweep.txt
  while read -r group kind start end; do
    for k in 0 1 2 3 4 5; do
      at=$((start + 3 + (end - start - 6) * k / 5))
      flip $archive.qcp bad.qcp $at
      rm -rf out
      run 1 "$archive: group $group ($kind), byte $at flipped: unpack" "$QCPACK" unpack -q $(key_for $archive) -C out bad.qcp
      contained "$archive: group $group ($kind), byte $at" "$group"
    done
  done < sweep.txt
done

# verify says the same as unpack, and list still lists everything.
read -r group kind start end < <(tail -1 sweep.txt)
flip zstd-aes.qcp bad.qcp $(( (start + end) / 2 ))
run 1 "verify of a damaged group" "$QCPACK" verify --key-file key bad.qcp
expect_err "verify: the group is named" "group $group is damaged"
run 0 "list of an archive with a damaged group" "$QCPACK" list --key-file key bad.qcp
check "list: every file listed" [ "$(grep -c '  src/.*[nt]$' out.txt)" = "$(wc -l < files.txt)" ]

# The index damaged or cut off: unpack restores everything by its scan
# (exit 1, said), and list lists everything by a scan.
read -r group kind start end < <(grep ' index ' groups.txt)
trailer=$($A2 zstd-aes.qcp trailer)
for edit in "flip:$((start + 40))" "flip:$((end - 20))" "flip:$((trailer + 30))" "cut:$start" "cut:$((trailer + 10))"; do
  case $edit in
    flip:*) flip zstd-aes.qcp bad.qcp "${edit#flip:}" ;;
    cut:*) head -c "${edit#cut:}" zstd-aes.qcp > bad.qcp ;;
  esac
  rm -rf out
  run 1 "index $edit: unpack" "$QCPACK" unpack --key-file key -C out bad.qcp
  expect_err "index $edit: said" "index|truncated"
  contained "index $edit" none
  run 1 "index $edit: list" "$QCPACK" list --key-file key bad.qcp
  expect_err "index $edit: list says it scans" "listing by a scan"
  check "index $edit: list names every file" [ "$(grep -c '  src/.*[nt]$' out.txt)" = "$(wc -l < files.txt)" ]
done

# The index lists an entry whose group was cut out: it is named.
read -r group kind start end < <(tail -1 sweep.txt)
{ head -c "$start" zstd-aes.qcp; tail -c +$((end + 1)) zstd-aes.qcp; } > bad.qcp
rm -rf out
run 1 "a group removed" "$QCPACK" unpack --key-file key -C out bad.qcp
expect_err "a group removed: the gap is said" "group $((group + 1)) stands where group $group belongs"
contained "a group removed" "$group"
check "a group removed: its entries are named" grep -q "damaged entry .*lost with its group $group" err.txt

# The first header copy damaged: the second one serves, and nothing is lost.
for archive in plain zstd-aes; do
  read -r first second < <($A2 $archive.qcp headers | tr '\n' ' ')
  flip $archive.qcp bad.qcp $((first + 20))
  rm -rf out
  run 0 "$archive: first header copy damaged: unpack" "$QCPACK" unpack $(key_for $archive) -C out bad.qcp
  expect_err "$archive: first header copy damaged: warned" "first copy of the archive header is damaged"
  contained "$archive: first header copy damaged" none
  flip bad.qcp bad2.qcp $((second + 20))
  run 1 "$archive: both header copies damaged" "$QCPACK" verify $(key_for $archive) bad2.qcp
  expect_err "$archive: both header copies damaged: said" "damaged in both copies"
done

# Every byte of the first header copy's frame and body (9 to 70 of the file)
# flipped in turn: the second copy serves and nothing is lost.
"$QCPACK" pack -q -o hdr.qcp src/text/f1.txt src/text/f2.txt
lost=""
for at in $(seq 9 70); do
  flip hdr.qcp bad.qcp $at
  "$QCPACK" verify bad.qcp > out.txt 2> err.txt
  rc=$?
  if [ $rc != 0 ] || ! grep -q "first copy of the archive header is damaged; the second one is used" err.txt; then
    lost="$lost $at(rc=$rc)"
  fi
done
check "header flips 9..70: each is made up for by the second copy (failed at:$lost)" [ -z "$lost" ]

# A flip in the trailer, the last record: said as damage of the trailer,
# not as a cut; a real cut is still a cut.
size=$(stat -c %s plain.qcp)
for at in $((size - 88)) $((size - 40)) $((size - 2)); do
  flip plain.qcp bad.qcp $at
  rm -rf out
  run 1 "trailer byte $at flipped: unpack" "$QCPACK" unpack -C out bad.qcp
  expect_err "trailer byte $at flipped: said" "^qcpack: the trailer of 'bad.qcp' at byte $((size - 89)) is damaged \(checksum mismatch\)$"
  expect_no_err "trailer byte $at flipped: not called truncated" "truncated"
  contained "trailer byte $at flipped" none
done
head -c $((size - 30)) plain.qcp > cut.qcp
run 1 "cut in the trailer" "$QCPACK" verify cut.qcp
expect_err "cut in the trailer: a cut" "is truncated at byte $((size - 89)): its trailer is missing"

# After damage the scan checks cheap fields before any CRC: 2 MB of
# repeated record starts (group records that fail on their kind or
# reserved bytes, then ones that pass them and fail only their CRC) cost
# about what 2 MB of random bytes do. Timed for the log, not asserted; the
# timeout only stops a scan gone quadratic.
read -r first second < <($A2 plain.qcp headers | tr '\n' ' ')
$PYTHON - plain.qcp $((second + 95)) <<'PY'
import os, struct, sys
data = open(sys.argv[1], "rb").read()
at = int(sys.argv[2])
starts = b"G" + struct.pack("<I", 32)
plausible = b"G" + struct.pack("<I", 32) + bytes(32) + b"\0\0\0\0"  # passes the cheap fields
two = 2 << 20
for name, filler in (("starts", starts * (two // len(starts))), ("plausible", plausible * (two // len(plausible))),
                     ("random", os.urandom(two))):
    open(name + ".qcp", "wb").write(data[:at] + filler + data[at:])
PY
for kind in starts plausible random; do
  rm -rf out
  begin=$(date +%s.%N)
  run 1 "2 MB of $kind bytes before the first group: unpack" timeout 120 "$QCPACK" unpack -C out $kind.qcp
  end=$(date +%s.%N)
  echo "scan of 2 MB of $kind bytes: $(echo "$end - $begin" | bc) s" >&2
  expect_err "2 MB of $kind bytes: said" "damaged data in '$kind.qcp' at byte $((second + 95)); skipped"
  contained "2 MB of $kind bytes" none
done

# A hard link whose file is lost with a damaged group is named as damaged
# (exit 1), not as a link to a file that was never there (exit 2).
mkdir -p hl/a hl/z
head -c 100000 /dev/urandom > hl/a/target.bin
for i in 1 2 3 4 5; do head -c 1000000 /dev/urandom > "hl/a/fill$i.bin"; done  # two runs
ln hl/a/target.bin hl/z/link
"$QCPACK" pack -q -o links.qcp hl
group=$($A2 links.qcp members | awk '$2 == "hl/a/target.bin" { print $1 }')
read -r _ _ start end < <($A2 links.qcp groups | awk -v g="$group" '$1 == g')
flip links.qcp bad.qcp $(((start + end) / 2))
for jobs in 1 4; do
  rm -rf out
  run 1 "a link to a lost file, -j$jobs" "$QCPACK" unpack -q -j $jobs -C out bad.qcp
  expect_err "a link to a lost file, -j$jobs: named" "damaged entry 'hl/z/link': the file it links to, 'hl/a/target.bin', is damaged"
  expect_no_err "a link to a lost file, -j$jobs: no error" "cannot restore the link"
done

finish
