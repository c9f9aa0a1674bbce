#!/usr/bin/env bash
# Keys of archive format 2: names and metadata encrypted (list needs the
# key), the key text hashed before derivation, one derivation of the
# library's key whatever the archive names, and groups moved between
# archives or within one found.
. "$2/lib.sh"
A2="$PYTHON $HERE/archive2.py"

mkdir -p src/secret-folder
seq 1 40000 > src/secret-folder/payroll-2026.txt
head -c 5000000 /dev/urandom > src/secret-folder/big.bin
printf 'small\n' > src/tiny.txt
printf 'the key\n' > key
printf 'wrong\n' > wrong

# Names, sizes and times are inside the encrypted stream.
run 0 "pack -e" "$QCPACK" pack -e --key-file key -o e.qcp src
check "no name in the archive" [ "$(grep -c -a -e payroll -e secret-folder e.qcp)" = 0 ]
run 2 "list without a key" "$QCPACK" list e.qcp </dev/null
expect_err "list without a key: says a key is needed" 'the archive is encrypted: a key is needed'
run 2 "list with the wrong key" "$QCPACK" list --key-file wrong e.qcp
expect_err "list with the wrong key: said" 'the key does not open this archive'
run 0 "list with the key" "$QCPACK" list --key-file key e.qcp
expect_out "list with the key: a name" 'src/secret-folder/payroll-2026.txt$'

# The key text is hashed first: a key and the same key with a zero byte
# appended are different keys.
printf 'secret' > k1
printf 'secret\0' > k2
run 0 "pack with 'secret'" "$QCPACK" pack -e --key-file k1 -o s.qcp src/tiny.txt
run 0 "'secret' opens it" "$QCPACK" verify --key-file k1 s.qcp
run 2 "'secret\\0' does not" "$QCPACK" verify --key-file k2 s.qcp
expect_err "'secret\\0': the key does not open it" 'the key does not open this archive'

# A group of another archive under the same key does not authenticate
# here; two groups swapped are found out of place.
"$QCPACK" pack -q -e --key-file key -o other.qcp src
$A2 e.qcp groups > groups.txt
$A2 other.qcp groups > other.txt
HERE="$HERE" $PYTHON - e.qcp other.qcp groups.txt other.txt <<'PY'
import sys
a = open(sys.argv[1], "rb").read()
b = open(sys.argv[2], "rb").read()
ga = [list(map(int, l.split()[2:])) for l in open(sys.argv[3]) if " index " not in l]
gb = [list(map(int, l.split()[2:])) for l in open(sys.argv[4]) if " index " not in l]
# Group 1 of the other archive in place of group 1 (the same entries).
(s, e), (t, f) = ga[1], gb[1]
open("foreign.qcp", "wb").write(a[:s] + b[t:f] + a[e:])
# Groups 0 and 1 swapped.
(s0, e0), (s1, e1) = ga[0], ga[1]
open("swapped.qcp", "wb").write(a[:s0] + a[s1:e1] + a[s0:e0] + a[e1:])
PY
rm -rf out
run 1 "a group of another archive" "$QCPACK" unpack --key-file key -C out foreign.qcp
expect_err "a group of another archive: the group fails" 'group 1 is damaged: .*(authentication failed|decryption failed)'
check "a group of another archive: tiny.txt is restored" cmp -s src/tiny.txt out/src/tiny.txt
run 1 "two groups swapped" "$QCPACK" verify --key-file key swapped.qcp
expect_err "two groups swapped: found" 'group 1 stands where group 0 belongs'

# A hostile archive: the header of a genuine one, then a thousand groups
# whose pieces each name another salt at the highest cost. Nothing but
# the header's key is derived: it ends quickly, small, with exit 1.
"$QCPACK" pack -q -e --key-file key -o one.qcp src/tiny.txt
HERE="$HERE" $PYTHON - one.qcp hostile.qcp <<'PY'
import os, struct, sys
sys.path.insert(0, os.environ["HERE"])
import archive2 as t
from archive_tool import crc32c
data = open(sys.argv[1], "rb").read()
recs = list(t.records(data))
def frame(rtype, body):
    head = rtype.encode() + struct.pack("<I", len(body)) + body
    return head + struct.pack("<I", crc32c(head))
start = recs[2][0]
group = []
for at, rtype, body in recs[2:]:
    group.append((rtype, body))
    if rtype == "g":
        break
out = bytearray(data[:start])
for n in range(1000):
    encrypted = False
    for rtype, body in group:
        body = bytearray(body)
        if rtype in "Gg":
            struct.pack_into("<Q", body, 0, n)
        if rtype == "h":
            encrypted = bool(struct.unpack_from("<H", body, 6)[0] & 0x08)
        elif rtype == "d" and encrypted and len(body) > 25:
            body[6] = 18          # log2N: the highest the library takes
            body[9:25] = os.urandom(16)  # a salt of its own
            encrypted = False
        out += frame(rtype, bytes(body))
out += data[[at for at, rtype, _ in recs if rtype == "G"][-1]:]  # the index and the trailer
open(sys.argv[2], "wb").write(out)
PY
rm -rf out
$PYTHON - "$QCPACK" unpack -q --key-file key -C out hostile.qcp >out.txt 2>err.txt <<'PY'
import resource, subprocess, sys, time
t0 = time.time()
rc = subprocess.call(sys.argv[1:])
peak = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss // 1024
print("peak MiB", peak, "seconds", round(time.time() - t0, 1))
sys.exit(rc if peak < 400 and time.time() - t0 < 60 else 99)
PY
rc=$?
check "many salts: exit status 1, bounded ($(cat out.txt); got $rc)" [ $rc = 1 ]
expect_err "many salts: a clear message" 'name another key derivation than the archive header; none was made for them'
check "many salts: every group said" [ "$(grep -c 'is damaged' err.txt)" -ge 1000 ]
expect_err "many salts: the count found" 'the archive holds 1000 groups, its index lists 1'
sed 's/^/    /' out.txt

finish
