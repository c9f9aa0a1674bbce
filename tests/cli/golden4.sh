#!/usr/bin/env bash
# Archives of format 2 to recipients made by an earlier version of the
# tool (tests/golden/v4/archives/) must still verify, list and unpack,
# with each of their identities alone (set 3's, the protected one with its
# passphrase, and one keygen wrote), to the trees of set 2 they were
# packed from; an identity they were not packed for opens none of them.
. "$2/lib.sh"

GOLDEN="$HERE/../golden"
ARCHIVES="$GOLDEN/v4/archives"
KEYS3="$GOLDEN/v3/keys"
KEYS4="$GOLDEN/v4/keys"
printf 'golden passphrase\n' > passphrase.txt

manifest_of() { [ -d "$1" ] && bash "$GOLDEN/tree_manifest.sh" "$1"; }

# check_out "what" TOPS: out/ holds the trees TOPS as their manifests list them.
check_out() {
  local top
  for top in $2; do
    manifest_of "out/$top" > "got-$top.manifest"
    if cmp -s "$ARCHIVES/$top.manifest" "got-$top.manifest"; then pass; else
      fail "$1: $top/ differs from its manifest"
      diff "$ARCHIVES/$top.manifest" "got-$top.manifest" | head -10 >&2
    fi
  done
}

# Every command is given the passphrase on descriptor 3; only the
# protected identity reads it.
# archive | identity options | the trees it holds
while IFS='|' read -r name opts tops; do
  a="$ARCHIVES/$name.qcp"
  what="$name with $(basename "${opts##* }")"
  check "$name: the archive is there" [ -f "$a" ]
  run 0 "$what: verify" "$QCPACK" verify $opts "$a" 3< passphrase.txt
  run 0 "$what: list" "$QCPACK" list $opts "$a" 3< passphrase.txt
  want=0
  for top in $tops; do want=$((want + 1 + $(wc -l < "$ARCHIVES/$top.manifest"))); done
  check "$what: list names every entry once" [ "$(wc -l < out.txt)" -eq "$want" ]
  expect_out "$what: list shows the hard link" '^ +0  tree/sub/linked-second\.txt link to tree/linked-first\.txt$'
  rm -rf out
  run 0 "$what: unpack" "$QCPACK" unpack -q $opts -C out "$a" 3< passphrase.txt
  check_out "$what: unpack" "$tops"
  rm -rf out
  run 0 "$what: unpack from a pipe" bash -c "cat '$a' | '$QCPACK' unpack -q $opts -C out - 3< passphrase.txt"
  check_out "$what: unpack from a pipe" "$tops"
  rm -rf out
  run 0 "$what: unpack of one entry" "$QCPACK" unpack -q $opts -C out "$a" tree/sub/deeper/bytes.bin 3< passphrase.txt
  check "$what: unpack of one entry: it alone" [ "$(find out -type f | wc -l)" = 1 ]
  check "$what: unpack of one entry: its bytes" [ "$(sha256sum < out/tree/sub/deeper/bytes.bin | cut -d' ' -f1)" = \
    "$(awk -F'\t' '$1 == "sub/deeper/bytes.bin" { print $6 }' "$ARCHIVES/tree.manifest")" ]
done <<CASES
recipients-aes|-i $KEYS3/first.txt|tree
recipients-aes|-i $KEYS3/second.txt|tree
recipients-aes|--passphrase-fd 3 -i $KEYS3/first-protected.txt|tree
zstd-recipients-chacha|-i $KEYS3/first.txt|tree large
zstd-recipients-chacha|--passphrase-fd 3 -i $KEYS3/first-protected.txt|tree large
lz4-recipients-aes|-i $KEYS4/keygen.key|tree large
CASES

# Identities they were not packed for.
while IFS='|' read -r name identity; do
  run 2 "$name with $identity: refused" "$QCPACK" verify -i "$identity" "$ARCHIVES/$name.qcp"
  expect_err "$name with $identity: a wrong key" 'wrong key: none of the identities given opens this archive'
done <<CASES
zstd-recipients-chacha|$KEYS3/second.txt
lz4-recipients-aes|$KEYS3/first.txt
recipients-aes|$KEYS4/keygen.key
CASES
run 2 "a wrong passphrase" "$QCPACK" verify --passphrase-fd 3 -i "$KEYS3/first-protected.txt" \
  "$ARCHIVES/recipients-aes.qcp" 3< <(echo 'not the passphrase')
expect_err "a wrong passphrase: said" 'wrong passphrase'

finish
