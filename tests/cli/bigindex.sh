#!/usr/bin/env bash
# An archive whose index is larger than the packer keeps in memory (the
# rest waits in a temporary file): every entry is listed, restored and
# verified, and the archive is the same for every -j.
. "$2/lib.sh"

"$PYTHON" - <<'PY'
import os
# Names that share little with their neighbours, whatever the order: the
# index stores what each has of its own.
pad = "n" * 220
for d in range(40):
    os.makedirs("many/d%02d" % d)
    for i in range(1000):
        with open("many/d%02d/%02d%04d-%s" % (d, d, i, pad), "w") as f:
            if i % 7 == 0:
                f.write("entry %d of folder %d\n" % (i, d))
PY
run 0 "pack of 40,000 entries" "$QCPACK" pack -z -j4 -o many.qcp many
run 0 "the same with -j1" "$QCPACK" pack -z -j1 -o many1.qcp many
check "the archive does not depend on -j" cmp -s many.qcp many1.qcp
"$QCPACK" list many.qcp > listed.txt
check "list names every entry" test "$(wc -l < listed.txt)" -eq 40041
check "list names the last entry" grep -q "many/d39/390999-$(printf 'n%.0s' $(seq 220))\$" listed.txt
run 0 "verify" "$QCPACK" verify many.qcp
mkdir out
run 0 "unpack" "$QCPACK" unpack -C out many.qcp
check "unpacked as packed" diff -r many out/many
# The temporary file is made where TMPDIR says; where it cannot be, the
# pack fails with the reason and no archive is left.
TMPDIR="$WORK/no-such-dir" run 2 "pack without a usable temporary directory" "$QCPACK" pack -z -o spill.qcp many
expect_err "the reason is given" "temporary file"
check "no archive is left" test ! -e spill.qcp

[ "$FAILURES" -eq 0 ] || exit 1
echo "bigindex: $CHECKS checks passed"
