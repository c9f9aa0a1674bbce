#!/usr/bin/env bash
# A pack killed while it writes -o X leaves .X.partial.*: the next pack to
# X names it with its size and leaves it alone, a partial that a running
# pack still writes is not named, and verify and unpack restore every
# entry the partial holds whole.
. "$2/lib.sh"

mkdir -p slow small
for i in $(seq -w 1 48); do head -c 1000000 /dev/urandom > "slow/f$i"; done
printf 'small\n' > small/one

partial_of() { ls -A | grep -E "^\.$1\.partial\.......$" | head -1; }

# Slow enough (level 19 of incompressible bytes on one worker) to be caught
# once its first groups are written.
"$QCPACK" pack -q -j 1 -z --level 19 -o x.qcp slow &
packer=$!
partial=""
for _ in $(seq 3000); do
  partial="$(partial_of x.qcp)"
  [ -n "$partial" ] && [ "$(stat -c %s "$partial" 2>/dev/null || echo 0)" -gt 4500000 ] && break
  partial=""
  kill -0 $packer 2>/dev/null || break
  sleep 0.01
done
if [ -z "$partial" ]; then
  fail "the pack ended before it could be killed"
  wait $packer
  finish
  exit
fi
run 0 "pack -o x.qcp while another writes it" "$QCPACK" pack -o x.qcp small
expect_no_err "a partial still written is not named" "partial"
rm -f x.qcp
kill -9 $packer
wait $packer 2>/dev/null
check "the killed pack left its partial" [ -s "$partial" ]
size=$(stat -c %s "$partial")

run 0 "the next pack -o x.qcp" "$QCPACK" pack -o x.qcp small
expect_err "it names the partial" \
  "^qcpack: warning: '$partial' \([0-9.]+ MiB\) is left from a pack to 'x.qcp' that did not end; verify or unpack it"
check "it leaves the partial alone" [ "$(stat -c %s "$partial")" = "$size" ]
run 0 "pack -f -o x.qcp names it again" "$QCPACK" pack -f -o x.qcp small
expect_err "named again" "'$partial' .* is left from a pack"
run 0 "another name: not named" "$QCPACK" pack -o y.qcp small
expect_no_err "another name: nothing said" "partial"

# Salvage: what the partial holds whole comes back.
run 1 "verify of the partial" "$QCPACK" verify "$partial"
expect_err "verify: where it is cut" "is truncated at byte [0-9]+"
run 1 "unpack of the partial" "$QCPACK" unpack -C salvaged "$partial"
restored=0
for f in slow/*; do
  [ -e "salvaged/$f" ] || continue
  if cmp -s "$f" "salvaged/$f"; then restored=$((restored + 1)); else fail "salvaged $f differs"; fi
done
check "unpack restores the entries the partial holds (got $restored)" [ $restored -ge 4 ]

finish
