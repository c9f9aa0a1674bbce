#!/usr/bin/env bash
# Builds the benchmark corpora from files already on this machine.
#
#   bash bench/make_corpus.sh [MIXED_MB [TEXT_MB]] [--force]
#
# Writes into $QCPACK_BENCH_CORPUS, else bench/corpus/ (git-ignored):
#   mixed.bin   headers, documents, libraries and executables, concatenated
#   mixed.tar   the same files as a tar (sorted names, fixed owner and times)
#   text.bin    text only: headers and uncompressed documents
#   manifest.txt  sizes and SHA-256 of the above, the file lists' hashes
#
# The same machine gives the same bytes: every file list is sorted in the C
# locale, every source has a byte budget filled in that order, and single
# files are capped so that no one file dominates. The defaults give 300 MB
# and 100 MB; smaller sizes serve quick runs. An existing corpus of the
# same sizes is kept unless --force is given.
set -euo pipefail
export LC_ALL=C

here="$(cd "$(dirname "$0")" && pwd)"
out="${QCPACK_BENCH_CORPUS:-$here/corpus}"
force=0
sizes=()
for arg in "$@"; do
  case "$arg" in
    --force) force=1 ;;
    ''|*[!0-9]*) echo "usage: $0 [MIXED_MB [TEXT_MB]] [--force]" >&2; exit 2 ;;
    *) sizes+=("$arg") ;;
  esac
done
mixed_mb=${sizes[0]:-300}
text_mb=${sizes[1]:-$(( mixed_mb / 3 > 0 ? mixed_mb / 3 : 1 ))}
MB=$((1000 * 1000))

stamp="mixed_mb=$mixed_mb text_mb=$text_mb"
if [ "$force" = 0 ] && [ -f "$out/manifest.txt" ] && head -1 "$out/manifest.txt" | grep -qx "$stamp"; then
  echo "corpus present: $out ($stamp)"
  exit 0
fi

mkdir -p "$out"
work="$(mktemp -d "$out/.work.XXXXXX")"
trap 'rm -rf "$work"' EXIT

# candidates DIR PATTERN...: "size<TAB>path" of the regular, readable,
# non-empty files under DIR whose names match one of the find expressions,
# sorted by path. Names with a tab or a newline are left out.
candidates() {
  local dir="$1"
  shift
  [ -d "$dir" ] || return 0
  find "$dir" -xdev -type f -size +0 -readable \( "$@" \) -printf '%s\t%p\n' 2>/dev/null |
    awk -F'\t' 'NF == 2' | sort -t "$(printf '\t')" -k2,2
}

# pick BUDGET CAP LIST...: prints the paths from the lists (in the given
# order) until BUDGET bytes are taken, skipping files over CAP bytes and
# paths already picked.
pick() {
  local budget="$1" cap="$2"
  shift 2
  cat "$@" | awk -F'\t' -v budget="$budget" -v cap="$cap" '
    !seen[$2]++ {
      if ($1 > cap) next
      if (taken >= budget) next
      print $2
      taken += $1
    }'
}

candidates /usr/include -name '*.h' -o -name '*.hpp' -o -name '*.hh' -o -name '*.hxx' -o -name '*.tcc' -o -name '*.inc' >"$work/headers"
candidates /usr/share/doc -name '*' >"$work/docs_all"
# Uncompressed documents: what is text without a decompressor.
grep -v -E '\.(gz|bz2|xz|zst|lz4|png|jpg|jpeg|gif|svgz|pdf|ico|woff2?)$' "$work/docs_all" >"$work/docs_text" || true
candidates /usr/lib -name '*.so*' -o -name '*.a' >"$work/libs"
candidates /usr/bin -perm -u+x >"$work/bins"

# The mixed corpus: its budget split over the four sources.
# headers 30%, documents 15%, libraries 35%, executables 20%.
mixed=$((mixed_mb * MB))
pick $((mixed * 30 / 100)) $((4 * MB)) "$work/headers" >"$work/m1"
pick $((mixed * 15 / 100)) $((4 * MB)) "$work/docs_all" >"$work/m2"
pick $((mixed * 35 / 100)) $((8 * MB)) "$work/libs" >"$work/m3"
pick $((mixed * 20 / 100)) $((8 * MB)) "$work/bins" >"$work/m4"
cat "$work/m1" "$work/m2" "$work/m3" "$work/m4" >"$work/mixed.list"

# The text corpus: headers, then uncompressed documents, two thirds and
# one third; whatever one source lacks the other makes up.
text=$((text_mb * MB))
pick $((text * 2 / 3)) $((2 * MB)) "$work/headers" >"$work/t1"
t1=$(tr '\n' '\0' <"$work/t1" | xargs -0r stat -c %s | awk '{s+=$1} END {print s+0}')
pick $((text - t1)) $((2 * MB)) "$work/docs_text" "$work/headers" >"$work/t2"
cat "$work/t1" "$work/t2" | awk '!seen[$0]++' >"$work/text.list"

concat() {  # LIST OUT: the files' bytes in list order
  tr '\n' '\0' <"$1" | xargs -0r cat >"$2"
}
concat "$work/mixed.list" "$work/mixed.bin"
concat "$work/text.list" "$work/text.bin"
# The tar: the same files, relative names, reproducible metadata.
sed 's|^/||' "$work/mixed.list" >"$work/mixed.rel"
tar -C / --no-recursion --sort=name --mtime=@0 --owner=0 --group=0 --numeric-owner \
  --mode='u+rw,go+r' --format=gnu -cf "$work/mixed.tar" -T "$work/mixed.rel" 2>/dev/null

mv -f "$work/mixed.bin" "$work/mixed.tar" "$work/text.bin" "$out/"
{
  echo "$stamp"
  for f in mixed.bin mixed.tar text.bin; do
    printf '%s %s %s\n' "$f" "$(stat -c %s "$out/$f")" "$(sha256sum "$out/$f" | cut -c1-64)"
  done
  printf 'mixed files %s list %s\n' "$(wc -l <"$work/mixed.list")" "$(sha256sum "$work/mixed.list" | cut -c1-16)"
  printf 'text files %s list %s\n' "$(wc -l <"$work/text.list")" "$(sha256sum "$work/text.list" | cut -c1-16)"
} >"$out/manifest.txt"
cat "$out/manifest.txt"
