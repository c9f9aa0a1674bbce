#!/usr/bin/env bash
# Safe defaults: a key option needs -e, a key refuses an unencrypted
# archive, an archive is not replaced without -f, a wrong key is not
# damage, the prompt reads the terminal, the umask applies unless -p.
# Format 1, which this tool no longer writes, is read from the fixtures of
# tests/golden/format1/safety, packed by an earlier build from the trees
# trees.sh builds in f1/ (src and modes as here, deep with less in it).
. "$2/lib.sh"

F1="$HERE/../golden/format1"
for t in safety modes deep; do bash "$F1/trees.sh" $t f1; done

mkdir -p src/sub
printf 'one\n' > src/one.txt
printf 'two\n' > src/sub/two.txt
printf 'k3y\n' > key
printf 'wrong\n' > wrong

# A key option without -e: a usage error, and no archive written.
while IFS='|' read -r args pattern; do
  rm -f x.qcp
  run 2 "pack $args" "$QCPACK" pack $args -o x.qcp src
  expect_err "pack $args: says" "$pattern"
  check "pack $args: no archive" [ ! -e x.qcp ]
done <<'CASES'
--key-file key|--key-file needs -e \(it does not imply it\)
--key-fd 0|--key-fd needs -e
--cipher chacha|--cipher needs -e
-z --cipher aes --key-file key|--cipher needs -e
CASES
run 0 "--help says a key option does not imply -e" "$QCPACK" --help
expect_out "--help: key options" 'a key option without -e is a usage error'

for format in 1 2; do
  rm -f plain.qcp enc.qcp
  if [ $format = 1 ]; then
    cp "$F1/safety/plain.qcp" plain.qcp
    cp "$F1/safety/aes.qcp" enc.qcp
  else
    "$QCPACK" pack -q -o plain.qcp src
    "$QCPACK" pack -q -e --key-file key -o enc.qcp src
  fi

  # With a key given, an unencrypted archive is refused (a downgrade),
  # unless the user says it is expected.
  for cmd in unpack verify list; do
    rm -rf out
    extra=""; [ $cmd = unpack ] && extra="-C out"
    run 2 "format $format: $cmd of a plain archive with a key" "$QCPACK" $cmd --key-file key $extra plain.qcp
    expect_err "format $format: $cmd: refused" '^qcpack: a key is given but the archive is not encrypted; refused'
    check "format $format: $cmd: nothing restored" [ ! -e out/src ]
    QCPACK_KEY_FILE="$WORK/key" run 2 "format $format: $cmd with QCPACK_KEY_FILE" "$QCPACK" $cmd $extra plain.qcp
    run 0 "format $format: $cmd --allow-unencrypted" "$QCPACK" $cmd --allow-unencrypted --key-file key $extra plain.qcp
    [ $cmd = unpack ] && check "format $format: --allow-unencrypted restores" cmp -s src/one.txt out/src/one.txt
  done
  run 0 "format $format: a plain archive without a key" "$QCPACK" verify plain.qcp

  # A wrong key is not damage: exit 2 with its own message.
  rm -rf out
  run 2 "format $format: wrong key: unpack" "$QCPACK" unpack --key-file wrong -C out enc.qcp
  expect_err "format $format: wrong key: said" '^qcpack: wrong key: the key does not open this archive'
  expect_no_err "format $format: wrong key: not called damage" 'damage'
  check "format $format: wrong key: nothing restored" [ ! -e out/src ]
  run 2 "format $format: wrong key: verify" "$QCPACK" verify --key-file wrong enc.qcp
done

# pack does not replace an existing archive without -f.
printf 'precious\n' > old.qcp
run 2 "pack -o existing" "$QCPACK" pack -o old.qcp src
expect_err "pack -o existing: says" "^qcpack: 'old.qcp' already exists; not overwritten \(use -f\)$"
check "pack -o existing: left alone" grep -qx precious old.qcp
run 0 "pack -f -o existing" "$QCPACK" pack -f -o old.qcp src
run 0 "pack -f: the new archive" "$QCPACK" verify old.qcp
run 0 "pack --force -o existing" "$QCPACK" pack --force -o old.qcp src
run 0 "pack -o /dev/null (not a file)" "$QCPACK" pack -o /dev/null src

# The prompt reads the terminal even when standard input is a pipe (the
# archive comes through it).
"$QCPACK" pack -q -e --key-file key -o typed.qcp src
rm -rf out
run 0 "prompt with the archive on a pipe" $PYTHON "$HERE/pty_run.py" tty.txt --answer 'k3y' -- \
  bash -c "cat typed.qcp | '$QCPACK' unpack -q -C out -"
check "prompt with a pipe: asked on the terminal" grep -q 'Key: ' tty.txt
check "prompt with a pipe: restored" cmp -s src/one.txt out/src/one.txt
run 0 "prompt with the archive on a pipe, packing" $PYTHON "$HERE/pty_run.py" tty.txt --answer 'k3y' --answer 'k3y' -- \
  bash -c "echo | '$QCPACK' pack -q -e -o piped.qcp src"
run 0 "the key typed while standard input was a pipe" "$QCPACK" verify --key-file key piped.qcp

# A typed key is stretched at a cost of log2 N 17 before anything is
# derived from it; the archive says so (flag 0x0004 and the cost in byte 13
# of its header), and opens with the same text from a key file. A key file
# keeps the fast derivation.
header_byte() { od -An -tu1 -j $((13 + $2)) -N1 "$1" | tr -d ' '; }
check "typed key: the stretch flag (got $(header_byte piped.qcp 2))" [ $(( $(header_byte piped.qcp 2) & 4 )) = 4 ]
check "typed key: the cost 17 recorded (got $(header_byte piped.qcp 13))" [ "$(header_byte piped.qcp 13)" = 17 ]
check "typed key: both header copies say so" [ "$(od -An -tu1 -j $((13 + 95 + 13)) -N1 piped.qcp | tr -d ' ')" = 17 ]
check "key file: no stretch flag" [ $(( $(header_byte typed.qcp 2) & 4 )) = 0 ]
check "key file: no stretch cost" [ "$(header_byte typed.qcp 13)" = 0 ]
run 0 "typed key: list with the key file" "$QCPACK" list --key-file key piped.qcp
expect_out "typed key: list names the entries" 'src/one.txt$'
run 2 "typed key: a wrong key" "$QCPACK" verify --key-file wrong piped.qcp
expect_err "typed key: a wrong key: said" '^qcpack: wrong key'

# The umask applies unless -p, as tar does; set-user-ID and set-group-ID
# are dropped without -p. As root -p is the default, so these runs ask for
# what is the default of other users (see permissions.sh).
mkdir -p modes/dir
printf 'x\n' > modes/open
chmod 0777 modes/open
chmod 02777 modes/dir
for format in 1 2; do
  if [ $format = 1 ]; then
    cp "$F1/safety/modes.qcp" modes.qcp
  else
    "$QCPACK" pack -q -f -o modes.qcp modes
  fi
  rm -rf out
  run 0 "format $format: unpack under umask 022" bash -c "umask 022 && '$QCPACK' unpack --no-same-permissions -C out modes.qcp"
  check "format $format: file 0777 under umask 022 (got $(stat -c %a out/modes/open))" [ "$(stat -c %a out/modes/open)" = 755 ]
  check "format $format: dir 02777 under umask 022 (got $(stat -c %a out/modes/dir))" [ "$(stat -c %a out/modes/dir)" = 755 ]
  rm -rf out
  run 0 "format $format: unpack -p" bash -c "umask 077 && '$QCPACK' unpack -p -C out modes.qcp"
  check "format $format: -p keeps file 0777 (got $(stat -c %a out/modes/open))" [ "$(stat -c %a out/modes/open)" = 777 ]
  check "format $format: -p keeps dir 02777 (got $(stat -c %a out/modes/dir))" [ "$(stat -c %a out/modes/dir)" = 2777 ]
done

# Nothing is made on disk for an entry, its parent directories included,
# before it is authenticated: a large file named alone (its directories are
# no entries) whose second part is damaged leaves no trace, in any -j and
# either format (format 1's, -z, in frames); intact, it appears whole.
mkdir -p deep/d1/d2
head -c 9500000 /dev/urandom > deep/d1/d2/big.bin
for format in 1 2; do
  if [ $format = 2 ]; then
    "$QCPACK" pack -q -f -o deep.qcp deep/d1/d2/big.bin
    read -r _ _ start end < <($PYTHON "$HERE/archive2.py" deep.qcp groups | awk '$2 == "part"' | sed -n 2p)
    at=$(( (start + end) / 2 ))
    tree=.
  else
    cp "$F1/safety/deep.qcp" deep.qcp
    at=$(( $(stat -c %s deep.qcp) / 2 ))
    tree=f1
  fi
  flip deep.qcp deep-bad.qcp $at
  for j in 1 4; do
    rm -rf out
    run 1 "format $format -j $j: a damaged part: unpack" "$QCPACK" unpack -j $j -C out deep-bad.qcp
    check "format $format -j $j: a damaged part: nothing below the root" [ -z "$(ls -A out)" ]
    rm -rf out
    run 0 "format $format -j $j: intact: unpack" "$QCPACK" unpack -j $j -C out deep.qcp
    check "format $format -j $j: intact: the file" cmp -s $tree/deep/d1/d2/big.bin out/deep/d1/d2/big.bin
    run 0 "format $format -j $j: again with -f: replaced" "$QCPACK" unpack -f -j $j -C out deep.qcp
    run 2 "format $format -j $j: again without -f" "$QCPACK" unpack -j $j -C out deep.qcp
    expect_err "format $format -j $j: not overwritten" "already exists; not overwritten"
    check "format $format -j $j: no temporary left" [ -z "$(find out -name '.qcpack-*')" ]
  done
done

# A file that changed while it was read: a warning and exit 1, as tar; the
# archive is sound. A file of /sys says 4096 bytes and holds fewer: it
# shrinks between the walk and the read every time.
shrinking=/sys/kernel/profiling
if [ -r "$shrinking" ] && [ "$(stat -c %s "$shrinking")" -gt "$(wc -c < "$shrinking")" ]; then
  run 1 "a file that shrank" "$QCPACK" pack -f -o shrank.qcp "$shrinking"
  expect_err "a file that shrank: warned" \
    "^qcpack: warning: '$shrinking' shrank while being packed; its first [0-9]+ of [0-9]+ bytes are stored$"
  run 0 "a file that shrank: the archive is sound" "$QCPACK" verify shrank.qcp
  run 1 "a file that shrank, -q: still exit 1" "$QCPACK" pack -q -f -o shrank.qcp "$shrinking"
  check "a file that shrank, -q: nothing said" [ ! -s err.txt ]
else
  pass  # no such file here
fi
# What could not be packed is an error when packing; verify and unpack of
# the archive, which is sound as written, say that it was left out in a
# warning (exit 0): monitoring that alarms on damage does not alarm.
run 2 "pack of a path that cannot be read" "$QCPACK" pack -f -o part.qcp src nowhere
expect_err "pack: said" "^qcpack: cannot read 'nowhere': No such file or directory$"
run 0 "verify of it" "$QCPACK" verify part.qcp
expect_err "verify: the entry left out is named" "^qcpack: warning: 1 entry was not packed whole: 'nowhere' \(cannot read 'nowhere'"
rm -rf out
run 0 "unpack of it" "$QCPACK" unpack -C out part.qcp
check "unpack: the rest is restored" cmp -s src/one.txt out/src/one.txt
run 0 "verify of the names that are there" "$QCPACK" verify part.qcp src
run 0 "list of it" "$QCPACK" list part.qcp

# Rewritten in place at the same length while it is read: only its time
# tells (when the rewrite lands while it is read).
mkdir -p change
head -c 6000000 /dev/urandom > change/file
( for _ in $(seq 100); do printf 'x' | dd of=change/file bs=1 seek=5999000 conv=notrunc status=none; done ) &
changer=$!
"$QCPACK" pack -j 1 -f -o c.qcp change 2>err.txt
rc=$?
wait $changer
if grep -q 'changed while being packed' err.txt; then
  check "a file rewritten in place: exit status 1 (got $rc)" [ $rc = 1 ]
else
  check "a file rewritten in place: untouched meanwhile (got $rc)" [ $rc = 0 ]
fi

finish
