#!/usr/bin/env bash
# What an archive can make the reader spend on key derivations. Packing
# wrote one salt and cost for the pieces of a format-1 archive; entries
# whose pieces name more than a few, or a cost dearer than packing makes,
# are damaged and named, and nothing is derived for them.
. "$2/lib.sh"

mkdir -p src
for i in $(seq 10 73); do printf 'file %d\n' "$i" > "src/f$i.txt"; done
printf 'the key\n' > key
"$QCPACK" pack --format 1 -q -e --key-file key -o one.qcp src
run 0 "format 1: the archive as packed" "$QCPACK" verify --key-file key one.qcp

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

finish
