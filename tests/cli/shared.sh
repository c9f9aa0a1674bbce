#!/usr/bin/env bash
# Files whose bytes are those of an earlier file are stored once, as
# references to it: they come back as copies (hard links stay links), in
# one group or many, under a key too, alone when asked for by name; the
# archive is the same for every -j; damage of the file that holds the
# content names every file that shares it and costs no other.
. "$2/lib.sh"
A2="$PYTHON $HERE/archive2.py"
manifest_of() { bash "$HERE/../golden/tree_manifest.sh" "$1"; }

# One file of text and its copies: beside it (one run), in folders the walk
# meets after 9 MB of other bytes (other runs), a copy that is also hard
# linked, a hard link of the file itself; a large file (parts) and its
# copy; files of the same size and other bytes, and tiny copies, which stay
# files of their own.
mkdir -p s/a s/m s/z/deep
seq 1 6000 > s/a/orig.txt
cp s/a/orig.txt s/a/orig2.txt
for i in 1 2 3; do head -c 3000000 /dev/urandom > "s/m/filler$i.bin"; done
cp s/a/orig.txt s/z/copy.txt
cp s/a/orig.txt s/z/deep/renamed.dat
ln s/z/copy.txt s/z/copy.txt.link
ln s/a/orig.txt s/a/orig.txt.link
head -c 5000000 /dev/urandom > s/m/large.bin
cp s/m/large.bin s/z/large-copy.bin
{ seq 1 6000 | sed 's/^1$/2/'; } > s/z/same-size.txt
{ head -c 28000 s/a/orig.txt; head -c 893 /dev/urandom; } > s/z/same-head.txt  # the first bytes too
printf 'tiny\n' > s/a/t1
printf 'tiny\n' > s/z/t2
printf 'k3y\n' > key
copies="s/a/orig2.txt s/z/copy.txt s/z/deep/renamed.dat"
manifest_of s > want.manifest

# restored WHAT: out/s is s, entry for entry, hard links as links.
restored() {
  manifest_of out/s > got.manifest
  if cmp -s want.manifest got.manifest; then pass; else
    fail "$1: the tree differs"
    diff want.manifest got.manifest | head -10 >&2
  fi
}

for opts in "" "-z" "-z -e" "--walk-order"; do
  name="pack${opts:+ $opts}"
  run 0 "$name" "$QCPACK" pack -q -f $opts $(key_for "$opts") -o a.qcp s
  run 0 "$name: list -v" "$QCPACK" list -v $(key_for "$opts") a.qcp
  for c in $copies; do expect_out "$name: $c shares its content" "  $c \(same as s/a/orig.txt\)$"; done
  expect_out "$name: the large copy shares the large file's" "  s/z/large-copy.bin \(same as s/m/large.bin\)$"
  expect_out "$name: hard links stay links" "  s/z/copy.txt.link link to s/z/copy.txt$"
  expect_out "$name: a copy's packed bytes are none" " 28893 +0 .* s/z/copy.txt "
  for f in s/z/same-size.txt s/z/same-head.txt s/a/t1 s/z/t2 s/a/orig.txt; do
    if grep -q "  $f (same as" out.txt; then fail "$name: $f is no copy"; else pass; fi
  done
  run 0 "$name: list --json" "$QCPACK" list --json $(key_for "$opts") a.qcp
  expect_out "$name: --json names the file shared" '"path":"s/z/copy.txt".*"same_as":"s/a/orig.txt"'
  for j in 1 4; do
    rm -rf out
    run 0 "$name: unpack -j $j" "$QCPACK" unpack -q -j $j $(key_for "$opts") -C out a.qcp
    restored "$name: unpack -j $j"
  done
  rm -rf out
  run 0 "$name: unpack from a pipe" sh -c "cat a.qcp | '$QCPACK' unpack -q $(key_for "$opts") -C out -"
  restored "$name: unpack from a pipe"
  run 0 "$name: verify" "$QCPACK" verify -q $(key_for "$opts") a.qcp
  # A copy asked for alone comes back with its bytes, and nothing else;
  # so does a large one, and a hard link to a copy (with the copy it names).
  rm -rf out
  run 0 "$name: unpack of one copy" "$QCPACK" unpack -q $(key_for "$opts") -C out a.qcp s/z/deep/renamed.dat s/z/large-copy.bin
  check "$name: the copy asked for alone" cmp -s s/a/orig.txt out/s/z/deep/renamed.dat
  check "$name: the large copy asked for alone" cmp -s s/m/large.bin out/s/z/large-copy.bin
  check "$name: nothing else" \
    [ "$(cd out && find . -type f | LC_ALL=C sort | tr '\n' ' ')" = "./s/z/deep/renamed.dat ./s/z/large-copy.bin " ]
  check "$name: the copy's mode and time" [ "$(stat -c %a.%Y out/s/z/deep/renamed.dat)" = "$(stat -c %a.%Y s/z/deep/renamed.dat)" ]
  rm -rf out
  run 0 "$name: unpack of the hard link to a copy" "$QCPACK" unpack -q $(key_for "$opts") -C out a.qcp s/z/copy.txt.link
  check "$name: the link's bytes" cmp -s s/a/orig.txt out/s/z/copy.txt.link
  check "$name: the link, and the copy it names" \
    [ "$(cd out && find . -type f | LC_ALL=C sort | tr '\n' ' ')" = "./s/z/copy.txt ./s/z/copy.txt.link " ]
  # A copy and the file it names, both asked for.
  rm -rf out
  run 0 "$name: unpack of a copy and its file" "$QCPACK" unpack -q $(key_for "$opts") -C out a.qcp s/z/copy.txt s/a/orig.txt
  check "$name: both" cmp -s out/s/a/orig.txt out/s/z/copy.txt
  # The file left out by --exclude (with its hard link): its copies still
  # come back (and are still checked by verify, written out by -O), it does not.
  rm -rf out
  run 0 "$name: unpack --exclude of the file" "$QCPACK" unpack -q --exclude 's/a/orig.txt*' $(key_for "$opts") -C out a.qcp
  for c in $copies; do check "$name: --exclude: $c" cmp -s s/a/orig.txt "out/$c"; done
  check "$name: --exclude: the file left out" [ ! -e out/s/a/orig.txt ]
  run 0 "$name: verify --exclude of the file" "$QCPACK" verify -q --exclude 's/a/orig.txt*' $(key_for "$opts") a.qcp
  run 0 "$name: -O --exclude of the file" "$QCPACK" unpack -O --exclude 's/a/*' $(key_for "$opts") a.qcp s/z/copy.txt
  check "$name: -O --exclude: the copy's bytes" cmp -s out.txt s/a/orig.txt
  # -O: a copy's bytes, alone or after every other file's.
  run 0 "$name: -O of a copy" "$QCPACK" unpack -O $(key_for "$opts") a.qcp s/z/copy.txt
  check "$name: -O gives the copy's bytes" cmp -s out.txt s/a/orig.txt
  "$QCPACK" unpack -O $(key_for "$opts") a.qcp s/z/deep/renamed.dat s/z/same-size.txt s/z/large-copy.bin > o.bin 2>err.txt
  check "$name: -O of copies and a file, the copies last" cmp -s o.bin <(cat s/z/same-size.txt s/a/orig.txt s/m/large.bin)
  "$QCPACK" unpack -O $(key_for "$opts") a.qcp > o.bin 2>err.txt
  check "$name: -O of everything, as many bytes as the files (links give none)" \
    [ "$(stat -c %s o.bin)" = "$(cat $(find s -type f ! -name '*.link') | wc -c)" ]
  # From a pipe the copies are not known before their file: name it too.
  run 2 "$name: a copy alone from a pipe" sh -c "cat a.qcp | '$QCPACK' unpack $(key_for "$opts") -C out2 - s/z/copy.txt"
  expect_err "$name: from a pipe, the copy's file is to be named" \
    "cannot restore 's/z/copy.txt': its content is that of 's/a/orig.txt', which was not asked for \(from a pipe, name it too"
  rm -rf out2
  run 0 "$name: a copy and its file from a pipe" sh -c "cat a.qcp | '$QCPACK' unpack $(key_for "$opts") -C out2 - s/z/copy.txt s/a/orig.txt"
  check "$name: the copy from a pipe" cmp -s s/a/orig.txt out2/s/z/copy.txt
  rm -rf out2
  run 2 "$name: -O of a copy from a pipe" sh -c "cat a.qcp | '$QCPACK' unpack -O $(key_for "$opts") - s/z/copy.txt s/a/orig.txt"
  expect_err "$name: -O from a pipe names the copy" "cannot write 's/z/copy.txt' out: its content is stored once, with 's/a/orig.txt', and the archive's index was not read first"
done

# Copies of one file in many groups (in walk order, 9 MB apart), and in one.
"$QCPACK" pack -q --walk-order -o plain.qcp s
$A2 plain.qcp members > members.txt
group_of() { grep " $1$" members.txt | cut -d' ' -f1; }
check "copies in more than one group" [ "$(group_of s/a/orig2.txt)" != "$(group_of s/z/copy.txt)" ]
check "a copy in the file's own group" [ "$(group_of s/a/orig.txt)" = "$(group_of s/a/orig2.txt)" ]
check "the copies cost no room" [ "$(stat -c %s plain.qcp)" -lt 14200000 ]

# The same archive for every -j.
for opts in "-z" "-z -e"; do
  "$QCPACK" pack -q -f -j 1 $opts $(key_for "$opts") -o j1.qcp s
  "$QCPACK" pack -q -f -j 8 $opts $(key_for "$opts") -o j8.qcp s
  if [ "$opts" = "-z" ]; then
    check "$opts: -j 1 and -j 8 write the same archive" cmp -s j1.qcp j8.qcp
  else
    # Fresh salts and nonces each time: the same entries.
    "$QCPACK" list --json --key-file key j1.qcp > j1.txt
    "$QCPACK" list --json --key-file key j8.qcp > j8.txt
    check "$opts: -j 1 and -j 8 list alike" cmp -s j1.txt j8.txt
  fi
done

# Under a key the references are inside the encrypted streams.
"$QCPACK" pack -q -e --key-file key -o e.qcp s
run 2 "list of an encrypted archive without its key" "$QCPACK" list -v e.qcp
check "no name stands in the encrypted archive" bash -c '! grep -q "renamed.dat" e.qcp'

# Damage of the file that holds the content: its copies are named, and
# nothing else is lost or named.
offset=$($PYTHON - plain.qcp s/a/orig.txt <<'EOF'
import sys
data = open(sys.argv[1], "rb").read()
mine = open(sys.argv[2], "rb").read()
print(data.index(mine[20000:20032]) + 8)
EOF
)
cp plain.qcp bad.qcp
flip_byte bad.qcp "$offset"
# Lost: the entries of the file's group, and the files that share its
# content (and the hard link to one of them), each named; nothing else.
lost="$(awk -v g="$(group_of s/a/orig.txt)" '$1 == g {print $2}' members.txt | tr '\n' ' ') $copies s/z/copy.txt.link"
find s -type f | LC_ALL=C sort > files.txt
for cmd in verify unpack; do
  rm -rf out
  if [ $cmd = verify ]; then run 1 "damaged file: verify" "$QCPACK" verify bad.qcp
  else run 1 "damaged file: unpack" "$QCPACK" unpack -C out bad.qcp; fi
  expect_err "$cmd: the file is named" "damaged entry 's/a/orig.txt'"
  # Those in its group are lost with it; those elsewhere with its content.
  for c in $copies; do expect_err "$cmd: $c is named" "damaged entry '$c'"; done
  expect_err "$cmd: a copy in another group is named" "damaged entry 's/z/copy.txt': the file whose content it shares"
  for n in $(sed -n "s/.*damaged entry '\([^']*\)'.*/\1/p" err.txt); do
    case " $lost " in *" $n "*) pass ;; *) fail "$cmd: $n is named, outside the group and its copies" ;; esac
  done
done
expect_err "unpack: the link to a copy is named" "damaged entry 's/z/copy.txt.link': the file it links to"
while read -r f; do
  case " $lost " in
    *" $f "*) [ -e "out/$f" ] && ! cmp -s "$f" "out/$f" && fail "damaged file: $f restored wrong" ;;
    *) check "damaged file: $f restored" cmp -s "$f" "out/$f" ;;
  esac
done < files.txt
for c in $copies; do check "damaged file: $c is not there" [ ! -e "out/$c" ]; done

finish
