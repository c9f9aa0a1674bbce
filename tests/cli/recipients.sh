#!/usr/bin/env bash
# Write-only backups: keygen makes identities, pack -r and -R pack to
# their recipients with no secret on the packing machine, and unpack,
# verify and list open the archive with any one identity (-i), a
# protected one with its passphrase. A wrong identity, a mistyped
# recipient, a wrong passphrase and a changed key block are each refused
# clearly; damage in one group costs only its entries.
. "$2/lib.sh"
A2="$PYTHON $HERE/archive2.py"
PTY="$PYTHON $HERE/pty_run.py"

mkdir -p src/payroll-folder src/more
for i in $(seq 1 60); do seq "$i" 3 $((i * 2000)) > "src/payroll-folder/f$i.txt"; done
for i in $(seq 1 20); do head -c $((i * 900)) /dev/urandom > "src/more/r$i.bin"; done
head -c 5000000 /dev/urandom > src/large.bin
ln -s f1.txt src/payroll-folder/link

# keygen: the identity in a file of mode 0600 whatever the umask, its
# recipient alone on standard output and in the file's comment.
run 0 "keygen" bash -c "umask 000 && '$QCPACK' keygen -o alice.key"
cp out.txt alice.pub
check "keygen: mode 0600" [ "$(stat -c %a alice.key)" = 600 ]
check "keygen: one recipient line on stdout" grep -qxE 'qcpack-recipient-1:[A-Za-z0-9_-]{48}' alice.pub
check "keygen: one line only" [ "$(wc -l < alice.pub)" = 1 ]
check "keygen: the file names its recipient" grep -qxF "# recipient: $(cat alice.pub)" alice.key
check "keygen: the identity is in the file" grep -qE '^QCPACK-IDENTITY-1:' alice.key
check "keygen: the identity is not on stdout" [ "$(grep -c IDENTITY alice.pub)" = 0 ]
"$QCPACK" keygen -o bob.key > bob.pub
"$QCPACK" keygen -o carol.key > carol.pub
cp alice.key alice.saved
run 2 "keygen over an existing file" "$QCPACK" keygen -o alice.key
expect_err "keygen over an existing file: refused" "'alice.key' exists; refused \(-f replaces it\)"
check "keygen over an existing file: it is unchanged" cmp -s alice.key alice.saved
ln -s alice.saved through-link.key
run 2 "keygen onto a symbolic link" "$QCPACK" keygen -o through-link.key
check "keygen onto a symbolic link: its target is unchanged" cmp -s alice.saved alice.key
run 0 "keygen -f" "$QCPACK" keygen -f -o spare.key
run 0 "keygen -f over it" "$QCPACK" keygen -f -o spare.key
check "keygen -f: a new identity" [ "$(grep -cxF "# recipient: $(cat out.txt)" alice.key)" = 0 ]
check "keygen -f: the file names the new recipient" grep -qxF "# recipient: $(cat out.txt)" spare.key
check "keygen -f: mode 0600" [ "$(stat -c %a spare.key)" = 600 ]
for args in "" "-o -" "-o x.key extra"; do
  run 2 "keygen $args: usage" "$QCPACK" keygen $args
  expect_err "keygen $args: usage" 'see qcpack --help'
done

# The packing machine needs no secret: no terminal, no key file, nothing
# to read but the recipients. Two of them: each restores alone.
run 0 "pack to two recipients, no terminal" setsid env -u QCPACK_KEY_FILE "$QCPACK" pack -z \
  -r "$(cat alice.pub)" -r "$(cat bob.pub)" -o two.qcp src < /dev/null
run 0 "pack to recipients ignores QCPACK_KEY_FILE" setsid env QCPACK_KEY_FILE=/nonexistent "$QCPACK" pack \
  -r "$(cat alice.pub)" -o one.qcp src/more < /dev/null
check "no name in the archive" [ "$(grep -c -a -e payroll -e large.bin two.qcp)" = 0 ]
for who in alice bob; do
  rm -rf out
  run 0 "$who alone unpacks" "$QCPACK" unpack -i $who.key -C out two.qcp
  same_tree "$who alone unpacks" src out/src
  run 0 "$who alone verifies" "$QCPACK" verify -i $who.key two.qcp
done
rm -rf out
run 0 "unpack from a pipe" bash -c "cat two.qcp | '$QCPACK' unpack -i bob.key -C out -"
same_tree "unpack from a pipe" src out/src
rm -rf out
run 0 "unpack of one name" "$QCPACK" unpack -i alice.key -C out two.qcp src/payroll-folder/f7.txt
check "unpack of one name: restored" cmp -s src/payroll-folder/f7.txt out/src/payroll-folder/f7.txt
check "unpack of one name: alone" [ "$(find out -type f | wc -l)" = 1 ]

# list needs the identity: names and sizes are encrypted.
run 2 "list without an identity" "$QCPACK" list two.qcp
expect_err "list without an identity: said" 'packed to recipients: give the identity of one of them \(-i FILE\)'
run 2 "list with a key" "$QCPACK" list --key-file alice.pub two.qcp
expect_err "list with a key: a key opens nothing" 'a key does not open it'
run 0 "list with an identity" "$QCPACK" list -v -i bob.key two.qcp
expect_out "list: a name" 'src/payroll-folder/f60.txt$'
expect_out "list -v: the cipher" 'recipients-aes'

# A wrong identity opens nothing: exit 2, nothing restored.
for command in verify list; do
  run 2 "$command with a wrong identity" "$QCPACK" $command -i carol.key two.qcp
  expect_err "$command with a wrong identity: said" "^qcpack: wrong key: none of the identities given opens this archive"
done
rm -rf out
run 2 "unpack with a wrong identity" "$QCPACK" unpack -i carol.key -C out two.qcp
expect_err "unpack with a wrong identity: said" '^qcpack: wrong key: none of the identities given opens this archive .*; nothing restored$'
check "unpack with a wrong identity: nothing restored" [ ! -e out ]
run 0 "a wrong identity and a right one" "$QCPACK" verify -i carol.key -i bob.key two.qcp

# -R: one recipient a line, comments and blank lines skipped, the same
# recipient twice counted once.
{
  echo "# the offline keys"
  echo
  cat alice.pub
  printf '   %s   \r\n' "$(cat carol.pub)"
  cat alice.pub
} > team.txt
run 0 "pack -R" "$QCPACK" pack -R team.txt -o team.qcp src/more
for who in alice carol; do
  run 0 "-R: $who verifies" "$QCPACK" verify -i $who.key team.qcp
done
run 2 "-R: bob is not a recipient" "$QCPACK" verify -i bob.key team.qcp

# A recipient with a typo is a usage error naming where it stands, and no
# archive is written. An identity where a recipient belongs is refused
# without being shown.
typo="$(sed -E 's/(.{30})./\1Q/' bob.pub)"
[ "$typo" != "$(cat bob.pub)" ] || typo="$(sed -E 's/(.{30})./\1R/' bob.pub)"
run 2 "a mistyped -r" "$QCPACK" pack -r "$(cat alice.pub)" -r "$typo" -o typo.qcp src/more
expect_err "a mistyped -r: named" '^qcpack: -r number 2: a typing error.*\(see qcpack --help\)$'
check "a mistyped -r: no archive" [ ! -e typo.qcp ]
{ echo "# team"; cat alice.pub; echo "$typo"; } > typo.txt
run 2 "a mistyped line of -R" "$QCPACK" pack -R typo.txt -o typo.qcp src/more
expect_err "a mistyped line of -R: its line" "^qcpack: 'typo.txt' line 3: a typing error"
check "a mistyped line of -R: no archive" [ ! -e typo.qcp ]
run 2 "an identity as -R" "$QCPACK" pack -R alice.key -o typo.qcp src/more
expect_err "an identity as -R: said" "'alice.key' line 5: a private identity where a recipient belongs"
expect_no_err "an identity as -R: not shown" 'QCPACK-IDENTITY'
run 2 "an identity as -r" "$QCPACK" pack -r "$(grep IDENTITY alice.key)" -o typo.qcp src/more
expect_no_err "an identity as -r: not shown" 'QCPACK-IDENTITY'
run 2 "a recipient as -i" "$QCPACK" verify -i alice.pub two.qcp
expect_err "a recipient as -i: said" "'alice.pub' line 1: a recipient line; -i takes the identity"
for opts in "--key-file alice.pub" "--format 1" "--key-fd 0"; do
  run 2 "-r with $opts" "$QCPACK" pack -r "$(cat alice.pub)" $opts -o typo.qcp src/more
done
check "-r with a key: no archive" [ ! -e typo.qcp ]

# A protected identity: keygen asks twice on the terminal; the passphrase
# then comes from the terminal or from --passphrase-fd.
run 0 "keygen --passphrase" $PTY tty.txt --answer 'long passphrase' --answer 'long passphrase' -- \
  "$QCPACK" keygen --passphrase -o locked.key
cp out.txt locked.pub
check "keygen --passphrase: protected" grep -qE '^QCPACK-PROTECTED-IDENTITY-1:' locked.key
check "keygen --passphrase: no plain identity" [ "$(grep -c '^QCPACK-IDENTITY-1:' locked.key)" = 0 ]
check "keygen --passphrase: the recipient" grep -qxF "# recipient: $(cat locked.pub)" locked.key
run 2 "keygen: passphrases that differ" $PTY tty.txt --answer 'one' --answer 'two' -- \
  "$QCPACK" keygen --passphrase -o differ.key
check "keygen: passphrases that differ: no file" [ ! -e differ.key ]
run 2 "keygen --passphrase without a terminal" setsid "$QCPACK" keygen --passphrase -o differ.key < /dev/null
check "keygen --passphrase without a terminal: no file" [ ! -e differ.key ]
printf 'fd passphrase\n' > pass.txt
run 0 "keygen --passphrase-fd" "$QCPACK" keygen --passphrase-fd 3 -o fd.key 3< pass.txt
cp out.txt fd.pub
"$QCPACK" pack -q -R locked.pub -R fd.pub -o locked.qcp src/more
run 0 "the passphrase on the terminal" $PTY tty.txt --answer 'long passphrase' -- \
  "$QCPACK" verify -i locked.key locked.qcp
check "the passphrase on the terminal: asked for the file" grep -q "Passphrase for locked.key: " tty.txt
run 0 "the passphrase from a descriptor" "$QCPACK" verify -i fd.key --passphrase-fd 3 locked.qcp 3< pass.txt
printf 'not it\n' > wrong.txt
rm -rf out
run 2 "a wrong passphrase" "$QCPACK" unpack -i fd.key --passphrase-fd 3 -C out locked.qcp 3< wrong.txt
expect_err "a wrong passphrase: said" "^qcpack: wrong passphrase: it does not open the identity in 'fd.key'; nothing restored$"
check "a wrong passphrase: nothing restored" [ ! -e out ]
run 2 "a wrong passphrase on the terminal" $PTY tty.txt --answer 'not it' -- \
  "$QCPACK" verify -i locked.key locked.qcp
run 2 "a protected identity without a terminal" setsid "$QCPACK" verify -i locked.key locked.qcp < /dev/null
expect_err "a protected identity without a terminal: said" "'locked.key' holds a protected identity: .*--passphrase-fd N"

# Identities for archives that are not to recipients.
printf 'k3y\n' > key
"$QCPACK" pack -q -e --key-file key -o keyed.qcp src/more
"$QCPACK" pack -q -o plain.qcp src/more
run 2 "-i for an archive under a key" "$QCPACK" verify -i alice.key keyed.qcp
expect_err "-i for an archive under a key: said" 'encrypted under a key, not to recipients'
run 2 "-i for an unencrypted archive" "$QCPACK" verify -i alice.key plain.qcp
run 0 "-i for an unencrypted archive, allowed" "$QCPACK" verify -i alice.key --allow-unencrypted plain.qcp
# Format 1 was never packed to recipients: -i is refused as above, at once,
# with no prompt for a key (setsid: none could be answered).
F1="$HERE/../golden/format1"
for command in verify list; do
  run 2 "-i for a format-1 archive under a key: $command" setsid "$QCPACK" $command -i alice.key \
    "$F1/encrypted/aes.qcp" < /dev/null
  expect_err "-i for a format-1 archive under a key: $command: said" 'encrypted under a key, not to recipients'
  run 2 "-i for an unencrypted format-1 archive: $command" "$QCPACK" $command -i alice.key "$F1/overlap/plain.qcp"
  expect_err "-i for an unencrypted format-1 archive: $command: said" 'an identity is given but the archive is not encrypted'
done
run 0 "-i for an unencrypted format-1 archive, allowed" "$QCPACK" verify -i alice.key --allow-unencrypted \
  "$F1/overlap/plain.qcp"

# ChaCha20-Poly1305 to recipients.
run 0 "pack --cipher chacha -r" "$QCPACK" pack --cipher chacha -r "$(cat bob.pub)" -o chacha.qcp src/more
run 0 "list -v of chacha to recipients" "$QCPACK" list -v -i bob.key chacha.qcp
expect_out "list -v: its cipher" 'recipients-chacha'

# The key block, twice after the headers: the first copy damaged, the
# second serves; both damaged, nothing is read. A key block of another
# archive to the same recipient opens, but the header's check fails.
"$QCPACK" pack -q -r "$(cat alice.pub)" -o other.qcp src/more
HERE="$HERE" $PYTHON - one.qcp other.qcp <<'PY'
import os, sys
sys.path.insert(0, os.environ["HERE"])
import archive2 as t
data = open(sys.argv[1], "rb").read()
other = open(sys.argv[2], "rb").read()
blocks = [(at, body) for at, rtype, body in t.records(data) if rtype == "K"]
theirs = [(at, body) for at, rtype, body in t.records(other) if rtype == "K"]
assert len(blocks) == 2 and blocks[0][1] == blocks[1][1], "two copies of one key block"
(first, body), (second, _) = blocks
def flipped(at):
    out = bytearray(data)
    out[at] ^= 0x10
    return out
open("first-bad.qcp", "wb").write(flipped(first + 40))
open("length-bad.qcp", "wb").write(flipped(first + 1))
both = flipped(first + 40)
both[second + 60] ^= 0x10
open("both-bad.qcp", "wb").write(both)
end = second + 9 + len(body)
open("swapped.qcp", "wb").write(data[:first] + other[theirs[0][0]:theirs[1][0] + 9 + len(theirs[1][1])] + data[end:])
PY
for name in first-bad length-bad; do
  run 0 "$name: the second copy serves" "$QCPACK" verify -i alice.key $name.qcp
  expect_err "$name: said" 'the first copy of the archive.s key block is damaged; the second one is used'
done
run 1 "both copies damaged" "$QCPACK" verify -i alice.key both-bad.qcp
expect_err "both copies damaged: said" "the key block of 'both-bad.qcp' is damaged in both copies"
run 1 "another archive's key block" "$QCPACK" verify -i alice.key swapped.qcp
expect_err "another archive's key block: said" 'the archive header does not match its key block'

# Damage in one group costs only its entries, as without recipients: the
# same entries make the same groups, so the plain archive tells which.
"$QCPACK" pack -q -o plain-all.qcp src
$A2 plain-all.qcp members > members.txt
find src -type f | LC_ALL=C sort > files.txt
$A2 two.qcp groups > groups.txt
read -r group kind start end < <(awk '$2 == "run" && $1 > 0' groups.txt | head -1)
cp two.qcp bad.qcp
flip_byte bad.qcp $(( (start + end) / 2 ))
rm -rf out
run 1 "a damaged group" "$QCPACK" unpack -q -i alice.key -C out bad.qcp
if $A2 contained members.txt "$group" files.txt out err.txt > wrong.txt; then pass; else
  fail "a damaged group: $(tr '\n' ';' < wrong.txt)"
fi
expect_err "a damaged group: named" "group $group is damaged"

finish
