#!/usr/bin/env bash
# What an archive can make the reader spend on key derivations. Packing
# wrote one salt and cost for the pieces of a format-1 archive; entries
# whose pieces name more than a few, or a cost dearer than packing makes,
# are damaged and named, and nothing is derived for them. A header of
# either format that asks for more than packing writes, with a little
# headroom, is refused before anything is derived. The format-1 archive,
# which this tool no longer writes, is the fixture of
# tests/golden/format1/keycost, packed -e by an earlier build from the tree
# trees.sh builds here.
. "$2/lib.sh"

F1="$HERE/../golden/format1"
bash "$F1/trees.sh" keycost .
printf 'the key\n' > key
cp "$F1/keycost/aes.qcp" one.qcp
run 0 "format 1: the archive as it was packed" "$QCPACK" verify --key-file key one.qcp

# Every file but the first and the last gets a salt of its own: the first
# pair is the archive's own, so is the last entry's, taken long before.
files=$($TOOL one.qcp --dump | awk '$2 ~ /\.txt$/ {print $2}')
first=$(echo "$files" | head -1)
last=$(echo "$files" | tail -1)
# cost | what is said | of how many entries | how many more were derived and fail
while IFS='|' read -r cost message count failing; do
  ops=()
  for f in $(echo "$files" | sed '1d;$d'); do ops+=("resalt:$f:$cost"); done
  $TOOL one.qcp salts.qcp "${ops[@]}"
  what="format 1, 62 salts of log2 N $cost"
  run 1 "$what: verify" "$QCPACK" verify --key-file key salts.qcp
  check "$what: $message (got $(grep -cE "$message" err.txt))" [ "$(grep -cE "$message" err.txt)" = "$count" ]
  rm -rf out
  run 1 "$what: unpack" "$QCPACK" unpack -q --key-file key -C out salts.qcp
  check "$what: 62 entries named" [ "$(grep -c '^qcpack: damaged entry' err.txt)" = 62 ]
  check "$what: $failing derived and failing" [ "$(grep -c 'decryption failed' err.txt)" = "$failing" ]
  check "$what: the first file restored" cmp -s "$first" "out/$first"
  check "$what: the last file restored" cmp -s "$last" "out/$last"
  check "$what: nothing else restored" [ "$(find out -type f | wc -l)" = 2 ]
done <<'CASES'
18|dearer key derivation than packing makes \(scrypt log2 N 18, r 8, p 1\); none was made|62|0
17|dearer key derivation than packing makes \(scrypt log2 N 17, r 8, p 1\)|62|0
16|name more than 4 key derivations in the archive \(packing names one\); none was made for them|59|3
CASES

# The header's own costs. An edited header no longer matches its key
# check: a cost accepted ends in "wrong key" once derived, one refused
# is said before.
wrong='the key does not open this archive'
range='the archive header.s encryption settings are out of range'
malformed='the archive header is malformed'
# format 1: log2 N, r, p | what is said
while IFS='|' read -r n r p said; do
  $TOOL one.qcp cost.qcp "header:10:$n" "header:11:$r" "header:12:$p"
  run 2 "format 1 header at log2 N $n, r $r, p $p" "$QCPACK" verify --key-file key cost.qcp
  expect_err "format 1 header at log2 N $n, r $r, p $p: said" "${!said}"
done <<'CASES'
16|8|1|wrong
17|4|1|wrong
17|8|1|range
16|8|2|range
20|2|4|range
9|8|1|range
CASES

"$QCPACK" pack -q -e --key-file key -o two.qcp src
# format 2: stretch, the MAC key's log2 N, r, p, the library key's | what is said
while IFS='|' read -r stretch mac lib said; do
  HERE="$HERE" $PYTHON - two.qcp cost.qcp "$stretch" $mac $lib <<'PY'
import os, struct, sys
sys.path.insert(0, os.environ["HERE"])
from archive_tool import frame
data = bytearray(open(sys.argv[1], "rb").read())
stretch, values = int(sys.argv[3]), [int(v) for v in sys.argv[4:10]]
whole = 9 + 86
body = bytearray(data[8 + 5:8 + 5 + 86])
flags, = struct.unpack_from("<H", body, 2)
struct.pack_into("<H", body, 2, flags | 4 if stretch else flags & ~4)
body[10:14] = bytes(values[:3] + [stretch])
body[30:33] = bytes(values[3:])
for copy in (0, 1):
    data[8 + copy * whole:8 + (copy + 1) * whole] = frame(ord("H"), bytes(body))
open(sys.argv[2], "wb").write(data)
PY
  what="format 2 header: stretch $stretch, MAC $mac, library $lib"
  run 2 "$what" "$QCPACK" verify --key-file key cost.qcp
  expect_err "$what: said" "${!said}"
done <<'CASES'
0|16 8 1|16 8 1|wrong
18|16 8 1|16 8 1|wrong
17|17 4 1|15 8 1|wrong
19|15 8 1|15 8 1|malformed
17|17 8 1|15 8 1|range
17|20 2 4|15 8 1|range
17|15 8 1|17 8 1|range
17|15 8 1|18 8 1|range
17|15 8 1|16 8 2|range
CASES

finish
