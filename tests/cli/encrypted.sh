#!/usr/bin/env bash
# Encrypted archives: keys and where they come from, wrong keys, and the
# archive-wide authentication that catches what a piece's own cannot:
# entries or pieces moved, repeated, removed or cut off.
# The archives read are of format 1, which this tool no longer writes: the
# fixtures of tests/golden/format1/encrypted, packed -z -e by an earlier
# build from the tree trees.sh builds here (b.bin was read in several
# portions, so it is in many pieces); the edits below rewrite their records.
# Packing, which writes format 2, asks for its key as below; keys2.sh covers
# what format 2 adds.
. "$2/lib.sh"

F1="$HERE/../golden/format1"
bash "$F1/trees.sh" encrypted .
cp "$F1/encrypted/aes.qcp" e.qcp
printf 'the key\n' > key
printf 'the key' > key-no-newline
printf 'xyzzy-wrong\n' > wrong

# Key sources: a file (a trailing newline is not part of the key), a
# descriptor, $QCPACK_KEY_FILE; all give the same key.
run 0 "--key-file" "$QCPACK" verify --key-file key e.qcp
run 0 "--key-file without the newline" "$QCPACK" verify --key-file key-no-newline e.qcp
run 0 "--key-fd" "$QCPACK" verify --key-fd 3 e.qcp 3<key
QCPACK_KEY_FILE="$WORK/key" run 0 "QCPACK_KEY_FILE" "$QCPACK" verify e.qcp
run 0 "a pipe as the key's descriptor" bash -c "printf 'the key' | '$QCPACK' verify --key-fd 0 e.qcp"
"$QCPACK" pack -q -e --key-file key -o packed.qcp src
check "the key appears nowhere in an archive packed with it" [ "$(grep -c 'the key' packed.qcp)" = 0 ]

# No key, an empty key, a missing key file: usage errors, one line each.
run 2 "no key and no terminal" "$QCPACK" verify e.qcp </dev/null
expect_err "no key: says how to give one" '^qcpack: the archive is encrypted: a key is needed: give --key-file'
run 2 "pack -e without a key" "$QCPACK" pack -e -o x.qcp src </dev/null
: > empty-key
run 2 "an empty key file" "$QCPACK" pack -e --key-file empty-key -o x.qcp src
expect_err "an empty key file: said" 'is empty'
run 2 "a missing key file" "$QCPACK" verify --key-file nowhere e.qcp
check "failed packs leave no archive" [ ! -e x.qcp ]
run 2 "keys are not taken from the command line" "$QCPACK" pack -e --key 'the key' -o x.qcp src
expect_err "--key is unknown" "unknown option '--key"

# Wrong key: nothing is restored, and no secret is printed.
rm -rf out
run 2 "wrong key: unpack" "$QCPACK" unpack --key-file wrong -C out e.qcp
expect_err "wrong key: said" '^qcpack: wrong key: the key does not open this archive'
check "wrong key: nothing restored" [ -z "$(find out -type f 2>/dev/null)" ]
expect_no_err "wrong key: no key text printed" 'xyzzy'
run 2 "wrong key: verify" "$QCPACK" verify --key-file wrong e.qcp

# A prompt on the terminal, without echo: once to unpack, twice to pack.
run 0 "prompt: pack" $PYTHON "$HERE/pty_run.py" tty.txt --answer 'typed key' --answer 'typed key' -- \
  "$QCPACK" pack -q -e -o typed.qcp src
check "prompt: asked twice" grep -q 'Repeat key: ' tty.txt
check "prompt: the key is not echoed" [ "$(grep -c 'typed key' tty.txt)" = 0 ]
printf 'typed key' > typed-key
run 0 "prompt: the typed key is the key" "$QCPACK" verify --key-file typed-key typed.qcp
run 2 "prompt: keys that differ" $PYTHON "$HERE/pty_run.py" tty.txt --answer 'one' --answer 'two' -- \
  "$QCPACK" pack -q -e -o typed2.qcp src
expect_err "prompt: keys that differ are refused" 'the keys do not match'
rm -rf out
run 0 "prompt: unpack asks once" $PYTHON "$HERE/pty_run.py" tty.txt --answer 'typed key' -- \
  "$QCPACK" unpack -q -C out typed.qcp
check "prompt: unpack restored" cmp -s src/a.txt out/src/a.txt
check "prompt: asked once" [ "$(grep -c 'Key: ' tty.txt)" = 1 ]

# Changes an attacker can make without the key: each is found by verify
# and by unpack (exit 1), whatever the pieces' own authentication says.
# Each cipher: two archives of the same tree with the same key.
for opts in aes chacha; do
  cp "$F1/encrypted/$opts.qcp" enc.qcp
  cp "$F1/encrypted/$opts-other.qcp" other.qcp
  # edit | what stderr must say
  while IFS='|' read -r edit expected; do
    what="[$opts] $edit"
    $TOOL enc.qcp bad.qcp $edit
    run 1 "$what: verify" "$QCPACK" verify --key-file key bad.qcp
    expect_err "$what: verify says" "$expected"
    rm -rf out
    run 1 "$what: unpack" "$QCPACK" unpack --key-file key -C out bad.qcp
    expect_err "$what: unpack says" "$expected"
  done <<'CASES'
swap:src/a.txt:src/d/c.txt|out of order
move:src/d/link:0|out of order
dup:src/b.bin|appears twice
drop:src/b.bin|lists 6 entries, but 5 were found
droppiece:src/b.bin|damaged entry 'src/b.bin': (authentication failed|checksum mismatch|decryption failed|decompression failed)
cutfinal|truncated
rename:src/d/c.txt:src/d/renamed.txt|damaged entry 'src/d/renamed.txt': authentication failed
CASES
  # An entry cut off at a piece boundary, its end record kept: found by the MAC.
  HERE="$HERE" $PYTHON - enc.qcp bad.qcp <<'PY'
import os, sys
sys.path.insert(0, os.environ["HERE"])
import archive_tool as t
a = t.Archive(open(sys.argv[1], "rb").read())
e = a.entries[a.find("src/b.bin")]
heads = [k for k, r in enumerate(e.records) if r.type == ord("h")]
del e.records[heads[-2]:]   # the last piece(s) and the checksum stream
open(sys.argv[2], "wb").write(a.serialize())
PY
  run 1 "[$opts] an entry cut at a piece boundary" "$QCPACK" verify --key-file key bad.qcp
  expect_err "[$opts] cut at a piece boundary: named" "damaged entry 'src/b.bin'"
  # An entry of another archive with the same key does not authenticate here.
  HERE="$HERE" $PYTHON - enc.qcp other.qcp bad.qcp <<'PY'
import os, sys
sys.path.insert(0, os.environ["HERE"])
import archive_tool as t
a = t.Archive(open(sys.argv[1], "rb").read())
b = t.Archive(open(sys.argv[2], "rb").read())
i = a.find("src/a.txt")
a.entries[i] = b.entries[b.find("src/a.txt")]
open(sys.argv[3], "wb").write(a.serialize())
PY
  run 1 "[$opts] an entry from another archive" "$QCPACK" verify --key-file key bad.qcp
  expect_err "[$opts] an entry from another archive: named" "damaged entry 'src/a.txt': (authentication failed|decryption failed)"
  # Untouched, the archive is fine.
  run 0 "[$opts] untouched" "$QCPACK" verify --key-file key enc.qcp
done

finish
