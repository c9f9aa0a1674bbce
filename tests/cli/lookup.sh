#!/usr/bin/env bash
# One name out of many: unpack of a name restores that entry (and what is
# below it) and nothing else, whatever order the index lists the entries
# in, among names that share their last part, a name that starts another,
# and names that are not there; list and its order are the same from both
# orders. A group is decoded only as far as the entries asked for: damage
# further on in it costs them nothing, and is still found when asked for.
. "$2/lib.sh"

mkdir -p t/d1 t/d2 t/d3/sub t/a t/x
for f in d1/README d2/README d3/sub/README d3/README.md a/b a/bc a/b.txt a/bc.txt x/README.md x/b; do
  printf 'content of %s\n' "$f" > "t/$f"
done
mkdir t/a/b.d
printf 'below\n' > t/a/b.d/in

# restored: the files below out, sorted, one a line.
restored() { (cd out && find . -type f | sed 's:^\./::' | LC_ALL=C sort | tr '\n' ' '); }

for order in "" --walk-order; do
  rm -f x.qcp
  run 0 "pack ${order:-by name}" "$QCPACK" pack -q $order -C t -o x.qcp d1 d2 d3 a x
  # name | the files restored
  while IFS='|' read -r name want; do
    rm -rf out
    run 0 "${order:-by name}: unpack $name" "$QCPACK" unpack -q x.qcp "$name" -C out
    got=$(restored)
    if [ "$got" = "$want" ]; then pass; else fail "${order:-by name}: unpack $name restored '$got', expected '$want'"; fi
    for f in $got; do
      cmp -s "out/$f" "t/$f" || fail "${order:-by name}: unpack $name: $f differs"
    done
  done <<'CASES'
d1/README|d1/README 
d3/sub/README|d3/sub/README 
d3/README.md|d3/README.md 
d3|d3/README.md d3/sub/README 
a/b|a/b 
a/bc|a/bc 
a/b.txt|a/b.txt 
a/b.d|a/b.d/in 
x/b|x/b 
CASES
  # Names that are not there, though others start or end with them.
  for name in README d1/READ a/b/c b a/b.tx d3/sub/README/x; do
    rm -rf out
    run 2 "${order:-by name}: unpack $name" "$QCPACK" unpack -q x.qcp "$name" -C out
    expect_err "${order:-by name}: unpack $name" "'$name': not found in the archive"
    [ -z "$(find out -type f 2>/dev/null)" ] && pass || fail "${order:-by name}: unpack $name restored something"
  done
  # One present and one absent: the first restored, the second named.
  rm -rf out
  run 2 "${order:-by name}: unpack a/bc README" "$QCPACK" unpack -q x.qcp a/bc README -C out
  expect_err "${order:-by name}: unpack a/bc README" "'README': not found in the archive"
  [ "$(restored)" = "a/bc " ] && pass || fail "${order:-by name}: unpack a/bc README restored '$(restored)'"
  "$QCPACK" list x.qcp > "list${order}.txt" 2>&1 || fail "${order:-by name}: list"
  "$QCPACK" list --json x.qcp > "json${order}.txt" 2>&1 || fail "${order:-by name}: list --json"
done
# The listing is in walk order whatever order the groups hold the entries in.
cmp -s list.txt list--walk-order.txt && pass || fail "list differs between the two orders"
cmp -s json.txt json--walk-order.txt && pass || fail "list --json differs between the two orders"
# A listing's lines come before what is said after them, on one output.
"$QCPACK" list x.qcp a/b nothere > both.txt 2>&1
[ "$(tail -1 both.txt)" = "qcpack: 'nothere': not found in the archive" ] && [ "$(wc -l < both.txt)" = 2 ] && pass ||
  fail "list of a name and one not there: $(tr '\n' '|' < both.txt)"

# An index that is not whole names nothing: a name it alone lists (before
# the item that breaks it) is not found by the scan that reads the groups.
mkdir -p h
printf 'one\n' > h/a.txt
printf 'two\n' > h/b.txt
run 0 "pack h" "$QCPACK" pack -q -C h -o h.qcp a.txt b.txt
run 0 "a hostile index" $PYTHON "$HERE/rewrite2.py" h.qcp hostile.qcp index:a.txt:path=ghost.txt index:b.txt:group=99
rm -rf out
run 2 "unpack a name only a broken index lists" "$QCPACK" unpack hostile.qcp ghost.txt -C out
expect_err "unpack a name only a broken index lists" "'ghost.txt': not found in the archive"
[ -z "$(find out -type f 2>/dev/null)" ] && pass || fail "unpack of a name only a broken index lists restored something"

# A copy asked for alone, whose file stands after it in their group (b/y.h
# before a/z.h by name): the group is decoded as far as that file.
mkdir -p c/a c/b
$PYTHON -c 'import sys; sys.stdout.write("".join("line %06d of a file and its copy\n" % i for i in range(2000)))' > c/a/z.h
cp c/a/z.h c/b/y.h
run 0 "pack c" "$QCPACK" pack -q -C c -o c.qcp a b
rm -rf out
run 0 "unpack a copy before its file" "$QCPACK" unpack c.qcp b/y.h -C out
cmp -s out/b/y.h c/b/y.h && pass || fail "a copy before its file is not restored"
[ ! -e out/a/z.h ] && pass || fail "unpack of a copy alone restored its file too"

# A run of a.txt, then b.txt, stored as they are (no -z): a byte of b's
# content changed, its record's CRC made good again.
mkdir -p u
printf 'the first\n' > u/a.txt
$PYTHON -c 'import sys; sys.stdout.write("".join("line %06d of the second file\n" % i for i in range(4000)))' > u/b.txt
run 0 "pack u" "$QCPACK" pack -q -C u -o u.qcp a.txt b.txt
$PYTHON - u.qcp <<'EOF'
import struct, sys
path = sys.argv[1]
data = bytearray(open(path, "rb").read())
table = []
for n in range(256):
    c = n
    for _ in range(8):
        c = (c >> 1) ^ 0x82F63B78 if c & 1 else c >> 1
    table.append(c)
def crc32c(b):
    c = 0xFFFFFFFF
    for x in b:
        c = table[(c ^ x) & 0xFF] ^ (c >> 8)
    return c ^ 0xFFFFFFFF
at = data.index(b"line 003000 of the second file")
data[at] ^= 0x01
r = 8
while r < len(data):
    length = struct.unpack_from("<I", data, r + 1)[0]
    if r < at < r + 5 + length:
        struct.pack_into("<I", data, r + 5 + length, crc32c(bytes(data[r:r + 5 + length])))
        break
    r += 9 + length
open(path, "wb").write(bytes(data))
EOF
rm -rf out
run 0 "unpack a.txt before the damage" "$QCPACK" unpack u.qcp a.txt -C out
cmp -s out/a.txt u/a.txt && pass || fail "a.txt before the damage is not restored"
expect_no_err "unpack a.txt before the damage" "damaged"
rm -rf out
run 1 "unpack b.txt, damaged" "$QCPACK" unpack u.qcp b.txt -C out
expect_err "unpack b.txt, damaged" "damaged entry 'b.txt'"
[ ! -e out/b.txt ] && pass || fail "damaged b.txt was restored"
run 1 "verify of the damaged group" "$QCPACK" verify u.qcp
expect_err "verify of the damaged group" "damaged entry 'b.txt'"

finish
