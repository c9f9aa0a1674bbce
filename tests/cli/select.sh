#!/usr/bin/env bash
# Selection: --exclude and --exclude-from against what tar selects on the
# same tree, file lists (-T, --null), pack -C; unpack, list and verify of
# names and patterns; unpack -O; list --json.
. "$2/lib.sh"

mkdir -p t/a/b/c t/a/.hid "t/a/sp ace" t/z
for f in a/x.txt a/b/y.txt a/b/c/z.log a/b/c/w.txt a/.hid/q "a/sp ace/n.txt" z/top.log a/b/c.txt; do
  printf '%s\n' "$f" > "t/$f"
done
ln -s x.txt t/a/link.txt

# names ARCHIVE: the entry names list --json gives, sorted.
names() {
  "$QCPACK" list --json "$@" | $PYTHON -c 'import json,sys; [print(json.loads(l)["path"]) for l in sys.stdin]' | LC_ALL=C sort
}
# tar_names ARGS...: what tar packs of t with ARGS, in the same form.
tar_names() {
  tar -C t -cf - "$@" | tar -tf - | sed 's:/$::' | LC_ALL=C sort
}

# pattern (one --exclude each; "||" separates two)
while IFS= read -r patterns; do
  args=()
  IFS='|' read -r -a list <<<"$patterns"
  for p in "${list[@]}"; do [ -n "$p" ] && args+=(--exclude "$p"); done
  rm -f x.qcp
  run 0 "--exclude $patterns: pack" "$QCPACK" pack -C t -o x.qcp "${args[@]}" a z
  names x.qcp > ours.txt
  tar_names "${args[@]}" a z > tars.txt
  if cmp -s ours.txt tars.txt; then pass; else
    fail "--exclude $patterns: qcpack and tar differ"
    diff ours.txt tars.txt | head -8 >&2
  fi
done <<'CASES'
*.txt
*.log
b
a/b
c/*.log
.hid
b/c
*/c
a
*b*
?.txt
x.t[x]t
b/
sp ace
*.txt|*.log
link.txt
c
z/top.log
[xy].txt
CASES

# --exclude-from: the patterns of a file, one a line.
printf '*.log\n.hid\n' > patterns.txt
run 0 "--exclude-from" "$QCPACK" pack -C t -o x.qcp -f --exclude-from patterns.txt a z
names x.qcp > ours.txt
tar_names --exclude-from patterns.txt a z > tars.txt
check "--exclude-from: as tar" cmp -s ours.txt tars.txt
run 2 "--exclude-from a missing file" "$QCPACK" pack -o y.qcp --exclude-from nowhere t
expect_err "--exclude-from a missing file: said" "cannot open 'nowhere'"

# -T: the paths to pack from a file (newlines, or zero bytes with --null),
# with or without operands beside them; - is standard input.
printf 'a/x.txt\na/sp ace\n' > list.txt
run 0 "-T" "$QCPACK" pack -C t -f -o x.qcp -T list.txt z
names x.qcp > ours.txt
tar_names -T "$WORK/list.txt" z > tars.txt
check "-T: as tar" cmp -s ours.txt tars.txt
printf 'a/b/c\0a/sp ace/n.txt\0' > list0.txt
run 0 "-T --null" "$QCPACK" pack -C t -f -o x.qcp --null -T list0.txt
names x.qcp > ours.txt
tar_names --null -T "$WORK/list0.txt" > tars.txt
check "-T --null: as tar" cmp -s ours.txt tars.txt
run 0 "-T -" bash -c "printf 'a/x.txt\n' | '$QCPACK' pack -C t -f -o x.qcp -T -"
check "-T -: the one name" [ "$(names x.qcp)" = "a/x.txt" ]
run 0 "-T of an empty list: an empty archive" "$QCPACK" pack -f -o x.qcp -T /dev/null
check "-T /dev/null: no entries" [ -z "$(names x.qcp)" ]

# pack -C: names are stored without DIR; the archive goes where -o says.
run 0 "pack -C" "$QCPACK" pack -C t/a -f -o c.qcp b x.txt
check "pack -C: names below DIR" [ "$(names c.qcp | head -1)" = b ]
check "pack -C: the archive is here" [ -s c.qcp ]

# unpack, list and verify of names and patterns: tar --wildcards picks the
# same entries of the same archive.
"$QCPACK" pack -q -C t -f -o all.qcp a z
tar -C t -cf all.tar a z
while IFS= read -r want; do
  read -r -a ops <<<"$want"
  rm -rf out tout
  mkdir -p out tout
  run 0 "unpack $want" "$QCPACK" unpack -C out all.qcp "${ops[@]}"
  tar -C tout --wildcards -xf all.tar "${ops[@]}"
  (cd out && find . -mindepth 1 | LC_ALL=C sort) > ours.txt
  (cd tout && find . -mindepth 1 | LC_ALL=C sort) > tars.txt
  if cmp -s ours.txt tars.txt; then pass; else
    fail "unpack $want: qcpack and tar differ"
    diff ours.txt tars.txt | head -8 >&2
  fi
  names all.qcp "${ops[@]}" > ours.txt
  tar -tf all.tar --wildcards "${ops[@]}" | sed 's:/$::' | LC_ALL=C sort > tars.txt
  check "list $want: as tar -t" cmp -s ours.txt tars.txt
done <<'CASES'
a/x.txt
a/b
a/b/
a/*.txt
*.log
a/?.txt
a/b/c z/top.log
*/c
CASES
run 0 "unpack a name and --exclude" "$QCPACK" unpack -C out2 all.qcp a/b --exclude '*.log'
check "unpack a/b --exclude *.log: no log" [ ! -e out2/a/b/c/z.log ]
check "unpack a/b --exclude *.log: the rest" [ -e out2/a/b/c/w.txt ]
# A hard link whose file --exclude leaves out is not made, and says why
# (tar fails the same way).
mkdir -p hl
printf 'linked\n' > hl/file
ln hl/file hl/link
"$QCPACK" pack -q -o hl.qcp hl
run 2 "unpack --exclude of a link's file" "$QCPACK" unpack -C out4 hl.qcp --exclude hl/file
expect_err "a link's file left out: said" "^qcpack: cannot restore the link 'hl/link': its file 'hl/file' is left out by --exclude$"
check "a link's file left out: neither is there" [ ! -e out4/hl/file -a ! -e out4/hl/link ]
run 0 "verify of a name" "$QCPACK" verify -v all.qcp a/x.txt
check "verify -v of a name: only it" [ "$(cat out.txt)" = "a/x.txt" ]
run 2 "unpack of a name not in the archive" "$QCPACK" unpack -C out3 all.qcp a/x.txt nothere
expect_err "a name not in the archive: said" "^qcpack: 'nothere': not found in the archive$"
check "a name not in the archive: the other restored" [ -e out3/a/x.txt ]
run 2 "list of a name not in the archive" "$QCPACK" list all.qcp nothere

# Names asked for in an archive file are found through its index: only
# their groups are read, and damage there is still found and named.
mkdir -p big/a big/b
for i in 1 2 3 4 5 6 7 8; do head -c 3000000 /dev/urandom > big/a/r$i; done
printf 'hello\n' > big/b/small.txt
head -c 9000000 /dev/urandom > big/b/large
ln big/b/small.txt big/c-again.txt
"$QCPACK" pack -q -f -o big.qcp big
size=$(stat -c %s big.qcp)
rm -rf out
QCPACK_REPORT_READ=1 run 0 "unpack of one name through the index" "$QCPACK" unpack -C out big.qcp big/b/small.txt
read_bytes=$(sed -n 's/^qcpack: read \([0-9]*\) of .*/\1/p' err.txt)
check "one name: read $read_bytes of $size bytes" [ "${read_bytes:-$size}" -lt $((size / 4)) ]
check "one name: restored" cmp -s big/b/small.txt out/big/b/small.txt
check "one name: nothing else" [ "$(find out -type f | wc -l)" = 1 ]
QCPACK_REPORT_READ=1 run 0 "verify of a large file through the index" "$QCPACK" verify big.qcp big/b/large
read_bytes=$(sed -n 's/^qcpack: read \([0-9]*\) of .*/\1/p' err.txt)
check "a large file: read $read_bytes of $size bytes" [ "${read_bytes:-$size}" -lt $((size / 2)) ]
rm -rf out
run 0 "a hard link asked for alone brings the file it names" "$QCPACK" unpack -C out big.qcp big/c-again.txt
check "the hard link's bytes" cmp -s big/b/small.txt out/big/c-again.txt
check "the hard link and its file share an inode" [ "$(stat -c %i out/big/c-again.txt)" = "$(stat -c %i out/big/b/small.txt)" ]
group=$($PYTHON "$HERE/archive2.py" big.qcp members | awk '$2 == "big/b/small.txt" {print $1}')
read -r _ _ start end < <($PYTHON "$HERE/archive2.py" big.qcp groups | awk -v g="$group" '$1 == g')
cp big.qcp bad.qcp
flip_byte bad.qcp $(( (start + end) / 2 ))
rm -rf out
run 1 "one name in a damaged group" "$QCPACK" unpack -C out bad.qcp big/b/small.txt
expect_err "one name in a damaged group: named" "big/b/small.txt"
check "one name in a damaged group: not restored" [ ! -e out/big/b/small.txt ]

# unpack -O: the selected files' bytes, in archive order (runs order files
# by extension, then name), nothing on disk.
rm -rf out
run 0 "unpack -O" "$QCPACK" unpack -O -C out all.qcp 'a/b/c/*'
check "unpack -O: the bytes" [ "$(cat out.txt)" = "$(cat t/a/b/c/z.log t/a/b/c/w.txt)" ]
check "unpack -O: nothing restored" [ ! -e out ]
head -c 9000000 /dev/urandom > big.bin
"$QCPACK" pack -q -f -o big.qcp big.bin t/a/x.txt
"$QCPACK" unpack -O big.qcp > big.out 2>err.txt
check "unpack -O of a large file in parts, then a small one" cmp -s big.out <(cat big.bin t/a/x.txt)
run 2 "unpack -O of format 1" "$QCPACK" unpack -O "$HERE/../golden/archives/plain.qcp"
expect_err "unpack -O of format 1: said" 'needs an archive of format 2'
run 2 "-O is for unpack" "$QCPACK" verify -O all.qcp

# list --json: one object a line, every field; names that are not UTF-8
# come exactly in path_hex.
mkdir -p j
printf 'x' > "j/bad-$(printf '\377')-name"
printf 'q' > 'j/quote"back\slash'
touch -d '2001-02-03 04:05:06.5' j/quote*
chmod 0640 j/quote*
"$QCPACK" pack -q -f -o j.qcp j
# Format 1, which this tool no longer writes: the fixture of
# tests/golden/format1/select, packed by an earlier build from the same tree.
cp "$HERE/../golden/format1/select/plain.qcp" j1.qcp
for format in 2 1; do
  [ $format = 2 ] && "$QCPACK" pack -q -f -o j2.qcp j
  run 0 "format $format: list --json" "$QCPACK" list --json j$format.qcp
  check "format $format: list --json: each line is JSON" $PYTHON -c '
import json, sys
rows = [json.loads(l) for l in open(sys.argv[1])]
by = {r["path"]: r for r in rows}
q = by["j/quote\"back\\slash"]
want = {"path": "j/quote\"back\\slash", "type": "file", "mode": "0640", "size": 1, "mtime_nsec": 500000000}
assert {k: q[k] for k in want} == want, q
assert set(q) <= set(want) | {"mtime", "uid", "gid", "owner", "group"}, q
bad = [r for r in rows if "path_hex" in r]
assert len(bad) == 1 and bytes.fromhex(bad[0]["path_hex"]) == b"j/bad-\xff-name", bad
assert by["j"]["type"] == "directory"
' out.txt
done

finish
