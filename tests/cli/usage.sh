#!/usr/bin/env bash
# The command line: help and version, usage errors, terminals, progress,
# -v, what the walk leaves out, and interrupts.
. "$2/lib.sh"

mkdir -p src/sub
seq 1 20000 > src/one.txt
printf 'two\n' > src/sub/two.txt

run 0 "--help" "$QCPACK" --help
expect_out "--help: usage" '^usage: qcpack pack'
run 0 "pack --help" "$QCPACK" pack --help
expect_out "pack --help: options" 'key-file FILE'
run 0 "--version" "$QCPACK" --version
expect_out "--version: the library's version" '^qcpack [0-9]+\.[0-9]+\.[0-9]+ \(archive format 2; reads 1 and 2\)$'

# Usage errors: exit 2 with a one-line message.
while IFS='|' read -r args pattern; do
  run 2 "usage error: qcpack $args" "$QCPACK" $args
  expect_err "usage error: qcpack $args: says" "$pattern"
  check "usage error: qcpack $args: one line" [ "$(wc -l < err.txt)" = 1 ]
done <<'CASES'
frobnicate|unknown command 'frobnicate'
pack|pack needs at least one PATH
pack --bogus src|unknown option '--bogus'
pack -j 0 src|-j wants a number
pack -j many src|-j wants a number
pack -z --method brotli src|unknown compression method 'brotli'
pack -e --cipher rot13 src|unknown cipher 'rot13'
pack -o|needs a value
unpack|unpack needs an ARCHIVE
list|list needs an ARCHIVE
list -C dir a.qcp|unknown option '-C'
verify missing.qcp|cannot open 'missing.qcp'
CASES
run 2 "no command" "$QCPACK"

# Options may come after the operands.
run 0 "options after operands" "$QCPACK" pack src -z -o late.qcp
run 0 "options after operands: an archive" "$QCPACK" verify late.qcp

# A missing operand is an error, but the rest is still packed.
run 2 "a missing path" "$QCPACK" pack -o part.qcp src nowhere
expect_err "a missing path: named" "cannot read 'nowhere'"
run 0 "a missing path: the archive holds the rest" "$QCPACK" list part.qcp
expect_out "a missing path: src is there" 'src/one.txt$'

# What the walk leaves out: what is no file, directory, link, fifo or
# device (a socket; a warning), and the archive being written.
$PYTHON -c 'import socket, sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])' src/sock
run 0 "a socket in the tree" "$QCPACK" pack -o src/self.qcp src
expect_err "a socket: warned" "'src/sock' is not a file, directory or link, fifo or device; left out"
run 0 "a socket: list" "$QCPACK" list src/self.qcp
if grep -Eq 'sock|self.qcp' out.txt; then fail "the socket or the archive itself was packed"; else pass; fi
run 0 "-q: no warnings" "$QCPACK" pack -f -q -o src/self.qcp src
check "-q: stderr is empty" [ ! -s err.txt ]
rm -f src/sock src/self.qcp

# A leading "/" is dropped, as tar does, with a warning.
run 0 "an absolute operand" "$QCPACK" pack -o abs.qcp "$WORK/src"
expect_err "an absolute operand: warned" "storing '$WORK/src' as '${WORK#/}/src'"
run 2 "'..' inside an operand" "$QCPACK" pack -o x.qcp src/../src
expect_err "'..' inside an operand: refused" "has '\.\.' after its start"

# Terminals: no archive is written to one, or read from one, unless forced.
run 2 "archive to a terminal" $PYTHON "$HERE/pty_run.py" tty.txt --stdout-tty -- "$QCPACK" pack src
expect_err "archive to a terminal: refused" 'refusing to write an archive to a terminal' 
run 0 "archive to a terminal, forced" $PYTHON "$HERE/pty_run.py" tty.txt --stdout-tty -- "$QCPACK" pack --force-tty src
run 2 "archive from a terminal" $PYTHON "$HERE/pty_run.py" tty.txt -- "$QCPACK" list -
expect_err "archive from a terminal: refused" 'refusing to read an archive from a terminal'

# Progress: off when standard error is not a terminal, forced with --progress.
run 0 "no progress by default here" "$QCPACK" pack -o p.qcp src
check "no progress by default here: stderr is empty" [ ! -s err.txt ]
run 0 "--progress" "$QCPACK" pack -f --progress -o p.qcp src
check "--progress: a bar with sizes and rate" grep -qE 'packing \[#+ *\] +100% .* / .*/s' err.txt
run 0 "--progress on unpack" "$QCPACK" unpack --progress -C pout p.qcp
check "--progress on unpack: a bar" grep -qE 'unpacking .*100%' err.txt
run 0 "-q silences --progress" "$QCPACK" pack -f -q --progress -o p.qcp src
check "-q: no bar" [ ! -s err.txt ]
run 0 "--no-progress" "$QCPACK" pack -f --no-progress -o p.qcp src
check "--no-progress: no bar" [ ! -s err.txt ]

# -v: names on standard output, or on standard error when the archive is there.
run 0 "pack -v" "$QCPACK" pack -f -v -o p.qcp src
check "pack -v: names on stdout" [ "$(cat out.txt)" = "$(printf 'src\nsrc/one.txt\nsrc/sub\nsrc/sub/two.txt')" ]
"$QCPACK" pack -v src > piped.qcp 2>err.txt
check "pack -v to stdout: names on stderr" grep -qx 'src/sub/two.txt' err.txt
run 0 "pack -v to stdout: a good archive" "$QCPACK" verify piped.qcp

# Interrupts: exit 130 and no partial output: no archive left behind, no
# temporary files where unpacking was under way.
head -c 30000000 /dev/urandom > big.bin
"$QCPACK" pack -o big.qcp big.bin src
mkfifo slow
( head -c 20000000 big.qcp; exec sleep 30 ) > slow 2>/dev/null &
feeder=$!
"$QCPACK" unpack -C iout slow >out.txt 2>err.txt &
pid=$!
for _ in $(seq 50); do [ -n "$(find iout -name '.qcpack-*' 2>/dev/null)" ] && break; sleep 0.1; done
kill -INT $pid
wait $pid
rc=$?
check "SIGINT during unpack: exit 130 (got $rc)" [ $rc = 130 ]
kill $feeder 2>/dev/null; wait $feeder 2>/dev/null
check "SIGINT during unpack: no temporary file left" [ -z "$(find iout -name '.qcpack-*')" ]
check "SIGINT during unpack: no partial file" [ ! -e iout/big.bin ]

mkfifo stuck
( exec sleep 30 < stuck ) 2>/dev/null &
reader=$!
"$QCPACK" pack -o - big.bin > stuck 2>/dev/null &
pid=$!
sleep 0.5
kill -TERM $pid
wait $pid
rc=$?
check "SIGTERM during pack to a stalled pipe: exit 130 (got $rc)" [ $rc = 130 ]
kill $reader 2>/dev/null; wait $reader 2>/dev/null

"$QCPACK" pack -z --level 19 -j 1 -o half.qcp big.bin &
pid=$!
sleep 0.2
kill -INT $pid
wait $pid
rc=$?
check "SIGINT during pack to a file: exit 130 (got $rc)" [ $rc = 130 ]
check "SIGINT during pack to a file: no archive" [ ! -e half.qcp ]
check "SIGINT during pack to a file: no temporary" [ -z "$(ls -A | grep partial)" ]

finish
