#!/usr/bin/env bash
# Entries that are not what the walk saw when they are read (a read that
# fails half-way, a file that shrinks or grows meanwhile), and hard links
# into a folder that already holds a file of the same name: what pack says
# (once a file), what the archive holds, and what verify, unpack and list
# make of it. Files misbehave through a preloaded shim (read_fault.c), so
# that the cases are the same each time and for root too.
. "$2/lib.sh"

# faulty HOW FILE command...: the command, with FILE reading as HOW says.
asan=$(ldd "$QCPACK" 2>/dev/null | awk '/libasan/ {print $3; exit}')
preload="${asan:+$asan }${QCPACK_READ_FAULT:?the read fault shim}"
faulty() {
  local how="$1" file="$2"
  shift 2
  LD_PRELOAD="$preload" QCPACK_FAULT="$how" QCPACK_FAULT_PATH="$(readlink -f "$file")" "$@"
}

mkdir -p t/sub
head -c 10000000 /dev/urandom > t/big  # three parts
head -c 5000 /dev/urandom > t/small    # in a run with the others
printf 'plain\n' > t/sub/plain.txt
truncate -s 12M t/sparse               # mapped: its extents are read alone
dd if=/dev/urandom of=t/sparse bs=1M seek=1 count=1 conv=notrunc status=none
dd if=/dev/urandom of=t/sparse bs=1M seek=9 count=2 conv=notrunc status=none

# Each case: the file, the fault, pack's status, the one line pack says of
# it, the bytes unpack restores (none: no file), and list's mark.
# A file that cannot be read is an error of pack (exit 2), and it is not
# restored; one that shrank or grew is a change (exit 1), restored as read
# (that of one that grew at its stat size). Once per file, not once per
# 4 MiB part.
while IFS='|' read -r file how rc said bytes mark; do
  what="$file $how"
  run $rc "$what: pack" faulty "$how" "t/$file" "$QCPACK" pack -j 4 -f -o x.qcp t
  expect_err "$what: pack says" "$said"
  check "$what: said once ($(grep -c "'t/$file'" err.txt) lines)" [ "$(grep -c "'t/$file'" err.txt)" = 1 ]
  check "$what: nothing else said" [ "$(wc -l < err.txt)" = 1 ]
  # The archive is intact as written: verify and unpack say what pack could
  # not read in one warning, and exit 0.
  run 0 "$what: verify" "$QCPACK" verify x.qcp
  if [ -n "$mark" ]; then
    expect_err "$what: verify names it" "^qcpack: warning: 1 entry was not packed whole: 't/$file' \($mark"
    check "$what: verify says one line" [ "$(wc -l < err.txt)" = 1 ]
    run 0 "$what: verify -v" "$QCPACK" verify -v x.qcp
    expect_err "$what: verify -v sums up" ": intact as packed, but not every entry whole \(named above\)$"
  else
    check "$what: verify says nothing" [ ! -s err.txt ]
  fi
  for j in 1 4; do
    rm -rf out
    run 0 "$what -j $j: unpack" "$QCPACK" unpack -j $j -C out x.qcp
    if [ "$bytes" = none ]; then
      check "$what -j $j: not on disk" [ ! -e "out/t/$file" ]
      [ -n "$mark" ] && expect_err "$what -j $j: unpack names it" "'t/$file' \($mark.*; not restored\)"
    else
      check "$what -j $j: restored as read" cmp -s <(head -c "$bytes" "t/$file") "out/t/$file"
      [ -n "$mark" ] && expect_err "$what -j $j: unpack names it" "'t/$file' \($mark.*; restored as read\)"
    fi
    check "$what -j $j: the rest is there" cmp -s t/sub/plain.txt out/t/sub/plain.txt
    check "$what -j $j: no temporary left" [ -z "$(find out -name '.qcpack-*')" ]
  done
  # -O gives what was read, and nothing of a file not read (but for the
  # parts of a large one that came before its bad read: they are out
  # before that one is met).
  if [ "$file $bytes" != "big none" ]; then
    run 0 "$what: unpack -O" bash -c "'$QCPACK' unpack -O x.qcp t/$file > out.bin"
    check "$what: -O gives what was read" cmp -s <(head -c "${bytes/none/0}" "t/$file") out.bin
  fi
  # list marks it, in both forms, from the index and from a pipe.
  run 0 "$what: list" "$QCPACK" list x.qcp
  if [ -n "$mark" ]; then
    expect_out "$what: list marks it" "  t/$file \(not packed whole: $mark"
    check "$what: list marks it alone" [ "$(grep -c 'not packed whole' out.txt)" = 1 ]
  fi
  for from in file pipe; do
    if [ $from = file ]; then "$QCPACK" list --json x.qcp; else cat x.qcp | "$QCPACK" list --json -; fi > listed.json 2>/dev/null
    check "$what: list --json from a $from" $PYTHON - "$mark" "t/$file" listed.json <<'EOF'
import json, re, sys
mark, name = sys.argv[1], sys.argv[2]
by = {r["path"]: r for r in map(json.loads, open(sys.argv[3]))}
assert "not_packed_whole" not in by["t/sub/plain.txt"], by["t/sub/plain.txt"]
if mark:
    assert re.match(mark, by[name]["not_packed_whole"]), by[name]
else:
    assert "not_packed_whole" not in by[name], by[name]
EOF
  done
done <<'CASES'
big|eio:5000000|2|^qcpack: cannot read 't/big': Input/output error; its content is left out$|none|cannot read 't/big': Input/output error
small|eio:100|2|^qcpack: cannot read 't/small': Input/output error; its content is left out$|none|cannot read 't/small': Input/output error
big|end:6000000|1|^qcpack: warning: 't/big' shrank while being packed; its first 6000000 of 10000000 bytes are stored$|6000000|it shrank while being packed; its first 6000000 of
big|end:0|1|^qcpack: warning: 't/big' shrank while being packed; its first 0 of 10000000 bytes are stored$|0|it shrank while being packed
small|end:1000|1|^qcpack: warning: 't/small' shrank while being packed; its first 1000 of 5000 bytes are stored$|1000|it shrank while being packed
sparse|end:9500000|1|^qcpack: warning: 't/sparse' shrank while being packed; its first 9500000 of 12582912 bytes are stored$|9500000|it shrank while being packed
big|grow:3000000|1|^qcpack: warning: 't/big' grew while being packed; its first 10000000 bytes are stored$|10000000|
small|grow:10|1|^qcpack: warning: 't/small' grew while being packed; its first 5000 bytes are stored$|5000|
CASES

# One warning for everything pack could not take: an operand that is not
# there (left out by the walk) and a file it could not read, with exit 0;
# beside damage the status is damage's.
run 2 "two left out: pack" faulty eio:0 t/small "$QCPACK" pack -f -o two.qcp t nowhere
run 0 "two left out: verify" "$QCPACK" verify two.qcp
expect_err "two left out: one warning" \
  "^qcpack: warning: 2 entries were not packed whole: 'nowhere' \(cannot read 'nowhere': No such file or directory\), 't/small' \(cannot read 't/small': Input/output error\)$"
check "two left out: one line" [ "$(wc -l < err.txt)" = 1 ]
run 0 "two left out: verify of a name" "$QCPACK" verify two.qcp t/small
expect_err "two left out: verify of a name names it alone" "^qcpack: warning: 1 entry was not packed whole: 't/small'"
run 0 "two left out: verify of another name" "$QCPACK" verify two.qcp t/sub
check "two left out: verify of another name says nothing" [ ! -s err.txt ]
run 0 "two left out: verify from a pipe" bash -c "cat two.qcp | '$QCPACK' verify -"
expect_err "two left out: from a pipe too" "^qcpack: warning: 2 entries were not packed whole"
read -r _ _ start end < <($PYTHON "$HERE/archive2.py" two.qcp groups | awk '$2 == "part"' | sed -n 2p)
cp two.qcp two-bad.qcp
flip_byte two-bad.qcp $(( (start + end) / 2 ))
run 1 "two left out and damage: verify" "$QCPACK" verify two-bad.qcp
expect_err "two left out and damage: the damage" "damaged"
expect_err "two left out and damage: the warning" "^qcpack: warning: 2 entries were not packed whole"

# A hard link whose file is refused (something of its name is there) is
# not made to what is there: it would hold the user's bytes, and be one
# file with it; --skip-old-files leaves both out without a word. With -f
# both come from the archive, linked.
mkdir -p h/d
head -c 300000 /dev/urandom > h/d/f
ln h/d/f h/d/g
"$QCPACK" pack -q -f -o h.qcp h
for j in 1 4; do
  rm -rf out
  mkdir -p out/h/d
  printf 'mine\n' > out/h/d/f
  run 2 "-j $j: a link over a file of the user's" "$QCPACK" unpack -j $j -C out h.qcp
  expect_err "-j $j: the file refused" "^qcpack: 'h/d/f' already exists; not overwritten"
  expect_err "-j $j: the link named" "^qcpack: cannot restore the link 'h/d/g': 'h/d/f' is there but was not restored from this archive$"
  check "-j $j: the user's file untouched" grep -qx mine out/h/d/f
  check "-j $j: no link made" [ ! -e out/h/d/g ]
  check "-j $j: the user's file has no second name" [ "$(stat -c %h out/h/d/f)" = 1 ]
  run 2 "-j $j: the link asked for alone" "$QCPACK" unpack -j $j -C out h.qcp h/d/g
  check "-j $j: still no link" [ ! -e out/h/d/g ]
  run 0 "-j $j: --skip-old-files" "$QCPACK" unpack --skip-old-files -j $j -C out h.qcp
  check "-j $j: --skip-old-files: nothing said" [ ! -s err.txt ]
  check "-j $j: --skip-old-files: the user's file untouched, no link" bash -c \
    "grep -qx mine out/h/d/f && [ ! -e out/h/d/g ]"
  run 0 "-j $j: with -f" "$QCPACK" unpack -f -j $j -C out h.qcp
  check "-j $j: with -f: the archive's file" cmp -s h/d/f out/h/d/f
  check "-j $j: with -f: linked" [ "$(stat -c %i out/h/d/g)" = "$(stat -c %i out/h/d/f)" ]
done

finish
