#!/usr/bin/env bash
# What the tool tells a person: the progress bar while pack's walk still
# runs, the summary line pack, unpack and verify end with on a terminal and
# with -v, and messages that say what happened (a wrong key for a command
# that restores nothing, an interrupted entry, packed sizes not known).
. "$2/lib.sh"
PTY="$PYTHON $HERE/pty_run.py"

mkdir -p src/d
seq 1 100000 > src/d/numbers.txt
head -c 1000000 /dev/urandom > src/random.bin
printf 'hi\n' > src/hi.txt
printf 'k3y\n' > key
printf 'not it\n' > wrong
"$QCPACK" pack -q -o f2.qcp src
"$QCPACK" pack -q -e --key-file key -o f2-aes.qcp src
# Format 1, which this tool no longer writes: the fixtures of
# tests/golden/format1/messages, packed by an earlier build from a tree of
# the same entries with less in them (5 entries, 148,897 bytes).
cp "$HERE/../golden/format1/messages/plain.qcp" f1.qcp
cp "$HERE/../golden/format1/messages/aes.qcp" f1-aes.qcp
# One bit changed in the middle of the run of files.
flip f2.qcp bad.qcp 300000

# shown TRANSCRIPT: the lines a terminal ends up showing (a line drawn over
# after a carriage return counts as one of its own).
shown() { tr '\r' '\n' < "$1" | sed 's/\x1b\[K//g' | sed '/^$/d'; }

# The summary line, of what was restored (the second unpack into a folder
# finds the files there). how: tty (standard error a terminal), v (-v given,
# standard error a file), none (neither: nothing is said).
# how | command line | exit status | the last line shown (grep -E; empty: none)
while IFS='|' read -r how args rc want; do
  [ -n "$how" ] || continue
  what="summary: $how: $args"
  case "$how" in
    tty)
      run "$rc" "$what" $PTY tty.txt --stderr-tty -- "$QCPACK" $args
      shown tty.txt > said.txt
      ;;
    *)
      run "$rc" "$what" "$QCPACK" $args
      cp err.txt said.txt
      ;;
  esac
  if [ -z "$want" ]; then
    check "$what: says nothing" [ ! -s said.txt ]
    continue
  fi
  last="$(tail -n 1 said.txt)"
  if grep -Eq -- "$want" <<<"$last"; then pass; else fail "$what: ends with '$last', wanted /$want/"; fi
  check "$what: one summary line" [ "$(grep -cE '^(packed|unpacked|verified) [0-9]+ entr' said.txt)" -eq 1 ]
done <<'CASES'
tty|pack -f -o p2.qcp src|0|^packed 5 entries, 1\.5 MiB \(archive 1\.5 MiB, 10[0-9]\.[0-9]%\) in [0-9.]+ s$
v|pack -v -f -z -o pz.qcp src|0|^packed 5 entries, 1\.5 MiB \(archive [0-9.]+ [KM]iB, [0-9]+\.[0-9]%\) in [0-9.]+ s$
tty|unpack -C out1 f2.qcp|0|^unpacked 5 entries, 1\.5 MiB \(archive 1\.5 MiB, 10[0-9]\.[0-9]%\) in [0-9.]+ s$
v|unpack -v -C out2 f1.qcp|0|^unpacked 5 entries, 145\.4 KiB \(archive 14[0-9]\.[0-9] KiB, 10[0-9]\.[0-9]%\) in [0-9.]+ s$
tty|unpack -C out1 f2.qcp|2|^unpacked 2 entries, 0 B \(archive 1\.5 MiB\) in [0-9.]+ s: errors, named above$
v|unpack -v -C out2 f1.qcp|2|^unpacked 2 entries, 0 B \(archive 14[0-9]\.[0-9] KiB\) in [0-9.]+ s: errors, named above$
tty|verify f2.qcp|0|^verified 5 entries, 1\.5 MiB \(archive 1\.5 MiB, 10[0-9]\.[0-9]%\) in [0-9.]+ s: intact$
tty|verify --key-file key f2-aes.qcp|0|^verified 5 entries, .*: intact$
v|verify -v f1.qcp|0|^verified 5 entries, 145\.4 KiB \(archive 14[0-9]\.[0-9] KiB, 10[0-9]\.[0-9]%\) in [0-9.]+ s: intact$
v|verify -v --key-file key f1-aes.qcp|0|^verified 5 entries, .*: intact$
tty|verify f2.qcp src/hi.txt|0|^verified 1 entry, 3 B in [0-9.]+ s: intact$
tty|verify bad.qcp|1|^verified [0-9] entr(y|ies), .* in [0-9.]+ s: damage found, named above$
v|verify -v bad.qcp|1|^verified [0-9] entr(y|ies), .* in [0-9.]+ s: damage found, named above$
tty|verify f2.qcp not/there|2|^verified 0 entries, 0 B in [0-9.]+ s: errors, named above$
none|verify f2.qcp|0|
none|unpack -C out3 f2.qcp|0|
tty|verify -q f2.qcp|0|
CASES

# While the walk still runs, the total grows: the bar shows the bytes done
# and the rate, and a share and the time left only of the whole total. The
# archive's reader takes nothing for a second, so the walk, held back by the
# groups queued behind it, is still running while the first frames are drawn.
# Each file of its own bytes: copies of one file would be stored as
# references, which read nothing.
mkdir many
for i in $(seq -w 1 80); do { printf '%s' "$i"; head -c 1048574 /dev/zero; } > "many/f$i"; done
run 0 "progress while the walk runs" $PTY tty.txt --stderr-tty -- \
  bash -c "\"$QCPACK\" pack --walk-order -j1 -o - many | { sleep 1; cat > /dev/null; }"
tr '\r' '\n' < tty.txt | sed 's/\x1b\[K//g' | grep -E '^packing ' > frames.txt
check "progress while the walk runs: bytes and rate, no share" \
  grep -qE '^packing [0-9.]+ [KMG]?i?B of [0-9.]+ [KMG]?i?B found so far  [0-9.]+ [KMG]?i?B/s$' frames.txt
check "progress while the walk runs: a share and time left only of the whole" \
  [ -z "$(grep -E '%|left' frames.txt | grep -vF ' / 80.0 MiB ')" ]
check "progress once the walk ended: the share" grep -qE '\] 100% 80\.0 MiB / 80\.0 MiB ' frames.txt

# A wrong key: list and verify restore nothing by nature; each says what it
# did not do. Format 1 lists without the key.
# command | archive | the message
while IFS='|' read -r cmd archive want; do
  run 2 "wrong key: $cmd $archive" "$QCPACK" $cmd --key-file wrong "$archive"
  expect_err "wrong key: $cmd $archive" "^qcpack: wrong key: the key does not open this archive; $want\$"
done <<'CASES'
list|f2-aes.qcp|nothing listed
verify|f2-aes.qcp|nothing verified
verify|f1-aes.qcp|nothing verified
unpack -C wk|f2-aes.qcp|nothing restored
unpack -C wk|f1-aes.qcp|nothing restored
CASES

# list -v: the packed sizes come from the index; from a pipe they are not
# known and not made up (format 1 records them with each entry).
# format | how the archive is read | the last line
while IFS='|' read -r format how want; do
  if [ "$how" = pipe ]; then
    run 0 "list -v: format $format from a $how" sh -c "cat f$format.qcp | \"$QCPACK\" list -v -"
  else
    run 0 "list -v: format $format from a $how" "$QCPACK" list -v "f$format.qcp"
  fi
  last="$(tail -n 1 out.txt)"
  if grep -Eq -- "$want" <<<"$last"; then pass; else
    fail "list -v: format $format from a $how: ends with '$last', wanted /$want/"
  fi
done <<'CASES'
2|pipe|^5 entries, 1588898 bytes$
2|file|^5 entries, 1588898 bytes, packed into [1-9][0-9]* \(10[0-9]\.[0-9]%\)$
1|pipe|^5 entries, 148897 bytes, packed into [1-9][0-9]* \(10[0-9]\.[0-9]%\)$
CASES

# Ctrl-C while an entry is under way: it is named as interrupted (and not
# restored), not as damaged, and no group is called damaged. The archive
# comes through a fifo that stops inside the large file's second part.
mkdir big
head -c 9000000 /dev/urandom > big/large.bin
"$QCPACK" pack -q -o big.qcp big
mkfifo fifo
# command line | what the message says it was doing
while IFS='|' read -r args doing; do
  "$QCPACK" $args - < fifo > /dev/null 2> err.txt &
  tool=$!
  { head -c 6000000 big.qcp; sleep 2; } > fifo &
  feeder=$!
  sleep 1
  kill -INT "$tool"
  wait "$tool"
  rc=$?
  wait "$feeder"
  check "interrupted $args: exit status 130 (got $rc)" [ "$rc" -eq 130 ]
  expect_err "interrupted $args" "^qcpack: interrupted while $doing 'big/large\.bin'"
  expect_no_err "interrupted $args: nothing called damaged" "damage"
  expect_no_err "interrupted $args: no summary" "^(unpacked|verified) "
done <<'CASES'
verify|verifying
unpack -C intr|restoring
unpack -O|writing out
CASES
check "interrupted unpack: the entry is not on disk" [ ! -e intr/big/large.bin ]

finish
