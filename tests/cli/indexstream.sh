#!/usr/bin/env bash
# An archive of many entries whose index is more than a reader keeps in
# memory and is not in walk order (a large file's parts go out before the
# run around them): list and list --json, from the file or a pipe, name
# every entry once, in walk order; verify names each entry of a group that was cut out, once; an
# unpack of one name reads the index and that name's group only; a reader
# with nowhere to keep the index says so.
. "$2/lib.sh"
A2="$PYTHON $HERE/archive2.py"

"$PYTHON" - <<'PY'
import os
# Names that share little with their neighbours, whatever the order: the
# index stores what each has of its own.
pad = "p" * 200
names = ["many", "many/a-large"]
os.makedirs("many")
with open("many/a-large", "wb") as f:
    f.write(os.urandom(5 << 20))
for d in range(12):
    folder = "many/d%02d" % d
    os.makedirs(folder)
    names.append(folder)
    for i in range(1000):
        name = "%s/%02d%04d-%s" % (folder, d, i, pad)
        with open(name, "wb") as f:
            f.write(os.urandom(1000 + i % 100))
        names.append(name)
with open("walked.txt", "w") as f:
    f.write("".join(n + "\n" for n in names))
PY
run 0 "pack of 12,014 entries" "$QCPACK" pack -o many.qcp many
$A2 many.qcp groups > groups.txt
$A2 many.qcp members > members.txt
cut -d' ' -f2- members.txt | awk '!seen[$0]++' > stored.txt
check "the index is not in walk order" [ "$(cmp -s stored.txt walked.txt; echo $?)" != 0 ]

run 0 "list" "$QCPACK" list many.qcp
sed -e 's/^ *[0-9]*  //' -e 's|/$||' out.txt > listed.txt
check "list names every entry once, in walk order" cmp -s listed.txt walked.txt
check "list gives sizes" grep -Eq "^ *5242880  many/a-large$" out.txt
run 0 "list --json" "$QCPACK" list --json many.qcp
sed -e 's/^{"path":"\([^"]*\)".*/\1/' out.txt > listed.txt
check "list --json names every entry once, in walk order" cmp -s listed.txt walked.txt

# From a pipe the index comes last: list goes through every group and
# still names every entry once, in walk order.
"$QCPACK" list - < many.qcp > out.txt 2> err.txt
check "list from a pipe" [ $? = 0 ]
sed -e 's/^ *[0-9]*  //' -e 's|/$||' out.txt > listed.txt
check "list from a pipe names every entry once, in walk order" cmp -s listed.txt walked.txt

# A run group cut out: verify names each of its entries, once, and no other.
read -r group kind start end < <(awk '$2 == "run"' groups.txt | sed -n 2p)
{ head -c "$start" many.qcp; tail -c +$((end + 1)) many.qcp; } > cut.qcp
run 1 "verify with a group cut out" "$QCPACK" verify cut.qcp
expect_err "the gap is said" "group $((group + 1)) stands where group $group belongs"
sed -n "s/^.*damaged entry .\(.*\).: lost with its group $group\$/\1/p" err.txt | sort > lost.txt
awk -v g="$group" '$1 == g { print $2 }' members.txt | sort > want.txt
check "its entries are named once each ($(wc -l < lost.txt) of $(wc -l < want.txt))" cmp -s lost.txt want.txt
check "nothing else is named" [ "$(grep -c 'damaged entry' err.txt)" = "$(wc -l < want.txt)" ]

# One name: the trailer, the index group and the name's group are read, no other.
read -r index ikind istart iend < <(awk '$2 == "index"' groups.txt)
read -r group kind start end < <(awk '$2 == "run"' groups.txt | tail -1)
name=$(awk -v g="$group" '$1 == g && $2 ~ /\/[0-9]+-p+$/ { print $2; exit }' members.txt)
mkdir out
QCPACK_REPORT_READ=1 run 0 "unpack of one name" "$QCPACK" unpack -C out many.qcp "$name"
check "the name is restored" cmp -s "$name" "out/$name"
check "nothing else is" [ "$(find out -type f | wc -l)" = 1 ]
read_bytes=$(sed -n 's/^qcpack: read \([0-9]*\) of .*/\1/p' err.txt)
most=$((iend - istart + end - start + 16384))
check "read ${read_bytes:-?} bytes, at most $most" [ "${read_bytes:-$most}" -le "$most" ]

# Where no temporary file can be made for the index, that is said as an
# error, not as damage of the archive.
for command in list verify; do
  TMPDIR="$WORK/no-such-dir" run 2 "$command without a usable temporary directory" "$QCPACK" $command many.qcp
  expect_err "$command: the reason is given" "temporary file"
  expect_no_err "$command: no damage is claimed" "damaged|cannot be read"
done

# Entries whose index order is far from walk order (runs ordered by
# extension): list puts them in walk order through its scratch file, read
# back in long runs, about what was written, not a page for each entry.
"$PYTHON" - <<'PY'
import os
os.makedirs("shuffled")
for i in range(20000):
    with open("shuffled/%05d-%s.e%02d" % (i, "q" * 180, i % 40), "w") as f:
        f.write("%d\n" % i)
PY
"$QCPACK" pack -q -o shuffled.qcp shuffled
QCPACK_REPORT_READ=1 run 0 "list of entries stored by extension" "$QCPACK" list shuffled.qcp
check "they are listed in walk order" [ "$(sed 's/^ *[0-9]*  //' out.txt | sed 1d | LC_ALL=C sort -c 2>&1)" = "" ]
check "every one" [ "$(wc -l < out.txt)" = 20001 ]
read -r written back reads < <(sed -n 's/^qcpack: scratch files: \([0-9]*\) bytes written, \([0-9]*\) bytes read in \([0-9]*\) reads$/\1 \2 \3/p' err.txt)
check "scratch files: ${back:-?} bytes read back of ${written:-?} written" [ "${back:-1}" -le "$((3 * ${written:-0}))" ]
check "scratch files: read in ${reads:-?} reads" [ "${reads:-100000}" -le "$((${written:-0} / 16384 + 16))" ]

[ "$FAILURES" -eq 0 ] || exit 1
echo "indexstream: $CHECKS checks passed"
