#!/usr/bin/env bash
# Whether two builds of qcpack write the same archives: each tree is packed
# by both, plain, -z and -z --method lz4, and the archives are compared byte
# for byte (the first build packs each twice too, so that a difference is
# known to be the second build's and not the packing's own). An encrypted
# archive holds random salts, so for -e each build reads both builds'
# archives: the same listing and the same restored tree.
#
#   bash bench/same_bytes.sh BEFORE AFTER [TREE...]
#
# TREEs default to this repository's sources (without build/ and .git),
# /usr/include (many small files) and /usr/lib/x86_64-linux-gnu/gconv
# (shared libraries). JOBS sets pack's -j (default 8). Prints a line per
# tree and mode; exits 1 when anything differs.
set -euo pipefail
absolute() { echo "$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"; }
before=$(absolute "${1:?usage: same_bytes.sh BEFORE AFTER [TREE...]}")
after=$(absolute "${2:?usage: same_bytes.sh BEFORE AFTER [TREE...]}")
shift 2
repo=$(cd "$(dirname "$0")/.." && pwd)
trees=("$@")
[ ${#trees[@]} -gt 0 ] || trees=("$repo" /usr/include /usr/lib/x86_64-linux-gnu/gconv)
jobs=${JOBS:-8}
work=$(mktemp -d "${TMPDIR:-/tmp}/qcpack-same-bytes.XXXXXX")
trap 'rm -rf "$work"' EXIT
head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n' > "$work/key"
differ=0

# pack BINARY TREE OUTPUT OPTIONS...: packs TREE under its own name.
pack() {
  local binary=$1 tree=$2 output=$3
  shift 3
  rm -f "$output"
  "$binary" pack -q -j"$jobs" "$@" --exclude build --exclude .git -o "$output" \
    -C "$(dirname "$tree")" "$(basename "$tree")"
}

# same LABEL FILE FILE: says whether the two files are byte for byte the same.
same() {
  if cmp -s "$2" "$3"; then
    return 0
  fi
  echo "  $1: $(cmp "$2" "$3" 2>&1 | head -1)"
  return 1
}

for tree in "${trees[@]}"; do
  [ -d "$tree" ] || { echo "$tree: not a directory" >&2; exit 2; }
  for mode in plain zstd lz4; do
    case $mode in
      plain) options=() ;;
      zstd) options=(-z) ;;
      lz4) options=(-z --method lz4) ;;
    esac
    pack "$before" "$tree" "$work/before.qcp" "${options[@]}"
    pack "$before" "$tree" "$work/again.qcp" "${options[@]}"
    pack "$after" "$tree" "$work/after.qcp" "${options[@]}"
    size=$(stat -c %s "$work/before.qcp")
    if ! same "the first build packs differently each time" "$work/before.qcp" "$work/again.qcp"; then
      echo "$tree $mode: not deterministic, nothing compared"
      differ=1
    elif same "after differs" "$work/before.qcp" "$work/after.qcp"; then
      echo "$tree $mode: same bytes ($size)"
    else
      echo "$tree $mode: DIFFERENT (before $size, after $(stat -c %s "$work/after.qcp"))"
      differ=1
    fi
  done

  # -e: the salts differ, and with them the MACs stored among the packed
  # bytes, so the archives' sizes may differ by a few bytes (and the
  # packed sizes -v lists); what is stored may not. Each build reads both
  # archives: the same listing (-v, of one archive) and the same tree.
  keyed=(--key-file "$work/key")
  pack "$before" "$tree" "$work/before.qcp" -z -e "${keyed[@]}"
  pack "$after" "$tree" "$work/after.qcp" -z -e "${keyed[@]}"
  good=1
  for reader in before after; do
    binary=${!reader}
    for archive in before after; do
      "$binary" list "${keyed[@]}" "$work/$archive.qcp" > "$work/list.$reader.$archive"
      "$binary" list -v "${keyed[@]}" "$work/$archive.qcp" > "$work/long.$reader.$archive"
      rm -rf "$work/out.$reader.$archive" && mkdir "$work/out.$reader.$archive"
      "$binary" unpack -q -j"$jobs" "${keyed[@]}" -C "$work/out.$reader.$archive" "$work/$archive.qcp"
    done
  done
  for archive in before after; do
    same "list -v of $archive's archive" "$work/long.before.$archive" "$work/long.after.$archive" || good=0
  done
  for run in before.after after.before after.after; do
    same "list by $run" "$work/list.before.before" "$work/list.$run" || good=0
    diff -r --no-dereference "$work/out.before.before" "$work/out.$run" > /dev/null || {
      echo "  the tree restored by $run differs"
      good=0
    }
  done
  if [ $good = 1 ]; then
    echo "$tree -e: same listing and restored tree (sizes $(stat -c %s "$work/before.qcp") and $(stat -c %s "$work/after.qcp"))"
  else
    echo "$tree -e: DIFFERENT"
    differ=1
  fi
  rm -rf "$work"/out.* "$work"/list.* "$work"/long.* "$work"/*.qcp
done
exit $differ
