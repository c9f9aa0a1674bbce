#!/usr/bin/env bash
# Packs the archives of this folder again with QCPACK, a build of the tool
# that still writes format 1 (commit 43c0906 or an earlier one): the trees
# come from trees.sh, each packed from its parent on one worker.
#   make.sh QCPACK COMMIT   (COMMIT: the commit QCPACK was built from)
# Only for a deliberate change of what is stored: the tests read these
# archives as users' old archives, so they are never made by the version
# under test.
set -eu
q="$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"
here="$(cd "$(dirname "$0")" && pwd)"
work="$(mktemp -d)"
trap 'chmod -R u+rwx "$work"; rm -rf "$work"' EXIT
printf 'k3y\n' > "$work/k3y"
printf 'the key\n' > "$work/the-key"

# pack FIXTURE ARCHIVE TREE OPERAND "OPTIONS": one archive of format 1.
pack() {
  local fixture="$1" archive="$2" tree="$3" operand="$4" options="$5"
  mkdir -p "$here/$fixture"
  if [ ! -d "$work/trees/$tree" ]; then
    bash "$here/trees.sh" "$tree" "$work/trees/$tree"
  fi
  # Warnings (the fifo of "kinds" is left out) are part of the record.
  (cd "$work/trees/$tree" &&
    "$q" pack --format 1 -j 1 -f $options -o "$here/$fixture/$archive" "$operand")
}

pack damage plain.qcp damage src ""
pack damage zstd.qcp damage src "-z"
pack damage aes.qcp damage src "-e --key-file $work/k3y"
pack damage zstd-aes.qcp damage src "-z -e --key-file $work/k3y"
pack damage records.qcp records src ""
gzip -9nf "$here/damage/records.qcp"
pack encrypted aes.qcp encrypted src "-z -e --key-file $work/the-key"
pack encrypted aes-other.qcp encrypted src "-z -e --key-file $work/the-key"
pack encrypted chacha.qcp encrypted src "-z -e --cipher chacha --key-file $work/the-key"
pack encrypted chacha-other.qcp encrypted src "-z -e --cipher chacha --key-file $work/the-key"
pack existing plain.qcp existing t ""
pack fulldisk zstd.qcp fulldisk src "-z"
pack hostile plain.qcp hostile src ""
pack keycost aes.qcp keycost src "-e --key-file $work/the-key"
pack kinds kinds.qcp kinds k ""
pack kinds sparse.qcp sparse sp "-z"
pack messages plain.qcp messages src ""
pack messages aes.qcp messages src "-e --key-file $work/k3y"
pack overlap plain.qcp overlap src ""
pack permissions plain.qcp permissions m ""
pack roundtrip zstd.qcp mix mix "-z"
pack safety plain.qcp safety src ""
pack safety aes.qcp safety src "-e --key-file $work/k3y"
pack safety modes.qcp modes modes ""
pack safety deep.qcp deep deep/d1/d2/big.bin "-z"
pack select plain.qcp select j ""
{ "$q" --version; echo "built from commit $2"; } > "$here/made-by.txt"
