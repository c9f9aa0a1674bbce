#!/usr/bin/env bash
# Damaged and truncated archives: every damaged entry is named with what
# failed, the exit status is 1, and every intact entry is still restored.
# Archives of format 1, which this tool no longer writes: the fixtures of
# tests/golden/format1/damage, packed by an earlier build from the tree that
# trees.sh builds here; their records are edited one by one. damage2.sh
# covers format 2.
. "$2/lib.sh"

F1="$HERE/../golden/format1"
bash "$F1/trees.sh" damage .
for a in plain zstd aes zstd-aes; do cp "$F1/damage/$a.qcp" .; done
printf 'k3y\n' > key
T=src/d/target.txt

# restored_except "what" DIR NAME...: every file of src except NAMEs is in DIR
# with the same bytes, and none of NAMEs is there (not even in part).
restored_except() {
  local what="$1" dir="$2"
  shift 2
  local f
  for f in src/a.txt src/d/target.txt src/d/zz-random.bin src/z.txt; do
    local skip=0 n
    for n in "$@"; do [ "$f" = "$n" ] && skip=1; done
    if [ $skip = 1 ]; then
      check "$what: $f is not restored" [ ! -e "$dir/$f" ]
    else
      check "$what: $f is restored" cmp -s "$f" "$dir/$f"
    fi
  done
  if find "$dir" -name '.qcpack-*' | grep -q .; then fail "$what: a temporary file was left"; else pass; fi
}

# archive | edit | what stderr must name
while IFS='|' read -r archive edit expected; do
  what="$archive $edit"
  $TOOL "$archive.qcp" bad.qcp $edit
  run 1 "$what: verify" "$QCPACK" verify $(key_for $archive) bad.qcp
  expect_err "$what: verify names the entry" "damaged entry '$T': $expected"
  rm -rf out
  run 1 "$what: unpack" "$QCPACK" unpack $(key_for $archive) -C out bad.qcp
  expect_err "$what: unpack names the entry" "damaged entry '$T': $expected"
  restored_except "$what" out "$T"
done <<'CASES'
plain|flip:src/d/target.txt:5000|a record of it is damaged
plain|flipfix:src/d/target.txt:5000|checksum mismatch
plain|flip2fix:src/d/target.txt:5000 --resign|its content does not match its checksum
zstd|flip:src/d/target.txt:300|a record of it is damaged
zstd|flipfix:src/d/target.txt:300|checksum mismatch
zstd|flip2fix:src/d/target.txt:30 --resign|decompression failed
zstd|flip2fix:src/d/target.txt:1000 --resign|(decompression failed|its content does not match its checksum)
aes|flip:src/d/target.txt:100|a record of it is damaged
aes|flipfix:src/d/target.txt:100|decryption failed
aes|flip2fix:src/d/target.txt:100|decryption failed
zstd-aes|flipfix:src/d/target.txt:100|decryption failed
CASES

# list needs no key and names the same damage.
$TOOL zstd.qcp bad.qcp flip:src/d/target.txt:300
run 1 "list of a damaged archive" "$QCPACK" list bad.qcp
expect_err "list names the damaged entry" "damaged entry '$T'"
expect_out "list still shows the entries after it" 'src/z.txt$'

# Truncation anywhere: the entries before the cut are restored, and the cut is reported.
size=$(stat -c %s plain.qcp)
start_target=$(grep -abo 'src/d/target.txt' plain.qcp | head -1 | cut -d: -f1)
inside_last=$(( $(grep -abo 'src/z.txt' plain.qcp | head -1 | cut -d: -f1) + $(stat -c %s src/z.txt) / 2 ))
for cut in 3 40 $((start_target + 200)) $inside_last $((size - 70)) $((size - 1)); do
  head -c "$cut" plain.qcp > cut.qcp
  rm -rf out
  "$QCPACK" unpack -C out cut.qcp 2>err.txt
  rc=$?
  if [ "$cut" -lt 8 ]; then
    check "cut at $cut: not an archive (exit 2, got $rc)" [ "$rc" = 2 ]
    continue
  fi
  check "cut at $cut: exit status 1 (got $rc)" [ "$rc" = 1 ]
  expect_err "cut at $cut: truncation reported" 'truncated|damaged'
  if [ "$cut" -gt "$start_target" ]; then
    check "cut at $cut: the entry before the cut is restored" cmp -s src/a.txt out/src/a.txt
  fi
done
head -c $((size - 70)) plain.qcp > cut.qcp
run 1 "cut in the final record" "$QCPACK" verify cut.qcp
expect_err "cut in the final record: reported" "is truncated .*final record is missing"

# A flip in the final record is damage of that record, not a cut.
cp plain.qcp flipped.qcp
flip_byte flipped.qcp $((size - 20))
run 1 "a flip in the final record" "$QCPACK" verify flipped.qcp
expect_err "a flip in the final record: said" "the final record of 'flipped.qcp' at byte $((size - 65)) is damaged"
expect_no_err "a flip in the final record: not called truncated" "truncated"

# After damage the scan checks an entry record's cheap fields before its
# CRC: 2 MB of repeated entry-record starts, each claiming the longest
# body, cost about what random bytes do (timed for the log, not asserted;
# the timeout only stops a scan gone quadratic).
python3 - plain.qcp <<'PY'
import os, struct, sys
data = open(sys.argv[1], "rb").read()
at = 8 + 5 + 62 + 4  # after the header record
starts = b"E" + struct.pack("<I", 38 + 4096 + 4096)
for name, filler in (("starts", starts * ((2 << 20) // len(starts))), ("random", os.urandom(2 << 20))):
    open(name + ".qcp", "wb").write(data[:at] + filler + data[at:])
PY
for kind in starts random; do
  rm -rf out
  begin=$(date +%s.%N)
  run 1 "2 MB of $kind bytes after the header: unpack" timeout 120 "$QCPACK" unpack -C out $kind.qcp
  echo "scan of 2 MB of $kind bytes: $(echo "$(date +%s.%N) - $begin" | bc) s" >&2
  restored_except "2 MB of $kind bytes"  out
done

# Damage that breaks a record's length: the reader finds the next entry again.
python3 - plain.qcp smashed.qcp "$T" <<'PY'
import sys
data = bytearray(open(sys.argv[1], "rb").read())
at = data.index(sys.argv[3].encode()) + 200
data[at:at + 64] = b"\xff" * 64
open(sys.argv[2], "wb").write(data)
PY
rm -rf out
run 1 "smashed lengths: unpack" "$QCPACK" unpack -C out smashed.qcp
expect_err "smashed lengths: the entry is named" "damaged entry '$T'"
restored_except "smashed lengths" out "$T"

# Garbage after the end, and garbage instead of an archive.
cp plain.qcp tail.qcp
printf 'junk' >> tail.qcp
run 1 "data after the end" "$QCPACK" verify tail.qcp
expect_err "data after the end: reported" 'unexpected data after the end'
head -c 10000 /dev/urandom > noise.bin
run 2 "not an archive" "$QCPACK" verify noise.bin
expect_err "not an archive: one line" "^qcpack: 'noise.bin' is not a qcpack archive$"
# A damaged archive header stops everything, as damage.
python3 -c "
import sys; d = bytearray(open('plain.qcp','rb').read()); d[20] ^= 1; open('hdr.qcp','wb').write(d)"
run 1 "damaged archive header" "$QCPACK" verify hdr.qcp
expect_err "damaged archive header: reported" 'archive header .* is damaged'

# A hostile length cannot make the reader allocate: a data record that
# claims 4 GiB is damage, and the run stays small.
python3 - plain.qcp huge.qcp <<'PY'
import struct, sys
data = bytearray(open(sys.argv[1], "rb").read())
at = data.index(b"d", data.index(b"src/a.txt"))
while data[at] != ord("d") or struct.unpack_from("<I", data, at + 1)[0] > 1 << 20:
    at = data.index(b"d", at + 1)
struct.pack_into("<I", data, at + 1, 0xFFFFFFF0)
open(sys.argv[2], "wb").write(data)
PY
rm -rf out
$PYTHON - "$QCPACK" unpack -C out huge.qcp >out.txt 2>err.txt <<'PY'
import resource, subprocess, sys
rc = subprocess.call(sys.argv[1:])
peak = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss // 1024
print("peak MiB", peak)
sys.exit(rc if peak < 1024 else 99)
PY
rc=$?
check "huge length: exit status 1, under 1 GiB (got $rc, $(cat out.txt))" [ $rc = 1 ]
expect_err "huge length: the entry is named" "damaged entry 'src/a.txt'"
check "huge length: a later entry is restored" cmp -s src/z.txt out/src/z.txt


# An entry of several data records: a plain archive of a 2.5 MB file (one
# packed header, three data records; kept gzip-compressed). It comes back
# whole; damage in its second record names it and leaves nothing of it.
bash "$F1/trees.sh" records rec
gzip -dc "$F1/damage/records.qcp.gz" > records.qcp
rm -rf out
run 0 "several data records: unpack" "$QCPACK" unpack -C out records.qcp
check "several data records: the bytes" cmp -s rec/src/blocks.txt out/src/blocks.txt
while IFS='|' read -r edit expected; do
  $TOOL records.qcp bad.qcp $edit
  run 1 "several data records, $edit: verify" "$QCPACK" verify bad.qcp
  expect_err "several data records, $edit: named" "damaged entry 'src/blocks.txt': $expected"
  rm -rf out
  run 1 "several data records, $edit: unpack" "$QCPACK" unpack -C out bad.qcp
  check "several data records, $edit: nothing of it restored" [ -z "$(find out -type f)" ]
done <<'CASES'
flip:src/blocks.txt:1500000|a record of it is damaged
flipfix:src/blocks.txt:1500000|checksum mismatch
CASES

# A record of an entry's checksum stream, after all its content: the entry
# is named, and the entry the same worker takes next comes back whole (the
# unpacker starts afresh, though the library had nothing left to report).
# Byte 63260 of the fulldisk fixture lies in src/small/s10's last packed
# record.
bash "$F1/trees.sh" fulldisk next
python3 -c '
import sys
d = bytearray(open(sys.argv[1], "rb").read()); d[63260] ^= 0x10
open("next.qcp", "wb").write(d)' "$F1/fulldisk/zstd.qcp"
for jobs in 1 4; do
  run 1 "checksum record cut, -j$jobs: verify" "$QCPACK" verify -j$jobs next.qcp
  expect_err "checksum record cut, -j$jobs: the entry is named" "damaged entry 'src/small/s10': a record of it is damaged"
  if grep -v "src/small/s10'" err.txt | grep -q "damaged entry"; then
    fail "checksum record cut, -j$jobs: only s10 is damaged ($(cat err.txt))"
  else
    pass
  fi
  rm -rf out
  run 1 "checksum record cut, -j$jobs: unpack" "$QCPACK" unpack -j$jobs -C out next.qcp
  for i in 09 11 12 40; do
    check "checksum record cut, -j$jobs: s$i restored" cmp -s next/src/small/s$i out/src/small/s$i
  done
done

finish
