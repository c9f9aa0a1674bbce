#!/usr/bin/env bash
# Round trips of a tree through every configuration, through files and
# pipes; what list shows; archives that do not depend on -j.
. "$2/lib.sh"

make_tree src
printf 'correct horse battery staple\n' > key

# configuration | pack options
while IFS='|' read -r name opts; do
  rm -rf out
  k=$(key_for "$opts")
  run 0 "$name: pack" "$QCPACK" pack $opts $k -f -o a.qcp src
  run 0 "$name: verify" "$QCPACK" verify $k a.qcp
  run 0 "$name: unpack" "$QCPACK" unpack $k -C out a.qcp
  same_tree "$name" src out/src
  # Through pipes, with the archive on standard output and input.
  rm -rf out
  "$QCPACK" pack $opts $k src 2>err.txt | "$QCPACK" unpack $k -C out - 2>>err.txt
  check "$name: pipe exit status" [ "${PIPESTATUS[0]}${PIPESTATUS[1]}" = 00 ]
  same_tree "$name through pipes" src out/src
done <<'CASES'
plain|
zstd|-z
lz4|-z --method lz4
zstd level 19|-z --level 19
aes|-e
chacha|-e --cipher chacha
zstd and aes|-z -e
lz4 and chacha|-z --method lz4 -e --cipher chacha
CASES

# Compression shrinks what compresses; encryption is shown per entry.
"$QCPACK" pack -q -z -e --key-file key -o ze.qcp src
run 2 "list of an encrypted archive needs the key" "$QCPACK" list ze.qcp </dev/null
expect_err "list without the key: says so" 'the archive is encrypted: a key is needed'
run 0 "list -v" "$QCPACK" list -v --key-file key ze.qcp
expect_out "list -v: a compressed, encrypted file" \
  '^-rw-r--r--  .* 1288895 +[0-9]+  zstd    aes-256-gcm +src/dir with space/inner/numbers.txt$'
expect_out "list -v: a link and its target" '^lrwxrwxrwx  2001-02-03 04:05:06 .* src/link-relative -> hello.txt$'
expect_out "list -v: a directory" '^drwxr-x---  .*dir with space/$'
expect_out "list -v: mode and time" '^-rw-------  2001-02-03 04:05:06 +6 .* src/hello.txt$'
expect_out "list -v: an unprintable name is escaped" 'src/bytes-\\377\\001-name$'
expect_out "list -v: the summary" '^18 entries, '
packed=$(awk '/numbers.txt$/ {print $5}' out.txt)
check "list -v: numbers.txt packs small (got $packed)" [ "${packed:-9999999}" -lt 600000 ]

run 0 "list" "$QCPACK" list --key-file key ze.qcp
LC_ALL=C sort out.txt > listed.txt
cat > expected.txt <<'LIST'
           0  src/
           0  src/dir with space/
           0  src/dir with space/dangling -> does not exist
           0  src/dir with space/empty too
           0  src/dir with space/inner/
           0  src/dir with space/up-link -> ../hello.txt
           0  src/empty
           0  src/empty dir/
           0  src/link-absolute -> /etc/hostname
           0  src/link-relative -> hello.txt
           0  src/ro/
           0  src/ünïcödé/
           4  src/bytes-\377\001-name
           6  src/hello.txt
           6  src/ünïcödé/naïve résumé.txt
          10  src/script.sh
      300000  src/random.bin
     1288895  src/dir with space/inner/numbers.txt
LIST
LC_ALL=C sort expected.txt > expected.sorted
check "list: names and sizes" cmp -s listed.txt expected.sorted || diff listed.txt expected.sorted >&2

# Without -e the archive does not depend on the number of threads.
for opts in "" "-z"; do
  "$QCPACK" pack $opts -j 1 -o j1.qcp src 2>/dev/null
  "$QCPACK" pack $opts -j 4 -o j4.qcp src 2>/dev/null
  check "-j 1 and -j 4 give the same archive (options '$opts')" cmp -s j1.qcp j4.qcp
done
# Nor on where the walk starts from, for the same names.
(cd src && "$QCPACK" pack -j 3 -o ../rel.qcp . 2>/dev/null)
run 0 "pack . stores names below it" "$QCPACK" list rel.qcp
expect_out "pack .: a name" '^ +6  hello.txt$'
if grep -q '^ *0  \./\?$' out.txt; then fail "pack .: the operand itself is an entry"; else pass; fi

# Unpack and verify on one thread and on many agree.
rm -rf out1 out8
run 0 "unpack -j 1" "$QCPACK" unpack -j 1 -C out1 ze.qcp --key-file key
run 0 "unpack -j 8" "$QCPACK" unpack -j 8 -C out8 ze.qcp --key-file key
same_tree "-j 1 restore" src out1/src
same_tree "-j 8 restore" src out8/src

# -v names every entry once as it is restored (in archive order, where
# list shows walk order).
rm -rf outv
run 0 "unpack -v" "$QCPACK" unpack -v -j 4 -C outv ze.qcp --key-file key
"$QCPACK" list --key-file key ze.qcp | sed -E 's/^ *[0-9]+  //; s|/$||; s| -> .*||' | LC_ALL=C sort > order.txt
LC_ALL=C sort out.txt > named.txt
check "unpack -v: names every entry once" cmp -s named.txt order.txt

# A large file is packed in many pieces and comes back whole.
head -c 5000000 /dev/urandom > big.bin
seq 1 700000 >> big.bin
rm -rf outbig
run 0 "large file: pack" "$QCPACK" pack -z -e --key-file key -o big.qcp big.bin
run 0 "large file: unpack" "$QCPACK" unpack --key-file key -C outbig big.qcp
check "large file: same bytes" cmp -s big.bin outbig/big.bin

finish
