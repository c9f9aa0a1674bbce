#!/usr/bin/env bash
# The tool's manual page and bash completion against the tool itself:
# every option --help shows is in both; every option the completion offers
# for a command is one that command accepts, and every option of --help a
# command accepts is offered for it; --json is named JSON Lines in both
# --help and the manual page, which names every entry type it prints; and a
# table of command lines with what the completion offers for their last
# word.
#
#   bash tool_docs.sh QCPACK MANPAGE COMPLETION
set -uo pipefail
export LC_ALL=C
qcpack="$1"
manpage="$2"
completion="$3"
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

work="$(mktemp -d "${TMPDIR:-/tmp}/qcpack-docs.XXXXXX")"
trap 'rm -rf "$work"' EXIT

# The manual page is well formed: groff warns about nothing.
if command -v groff > /dev/null; then
  warnings="$(groff -man -ww -z "$manpage" 2>&1)"
  [ -z "$warnings" ] || fail "groff warns about $manpage: $warnings"
fi

# Every option of --help in the manual page and in the completion.
"$qcpack" --help > "$work/help.txt" || fail "qcpack --help exits $?"
options="$(grep -oE '(^|[ ,])--?[A-Za-z][A-Za-z-]*' "$work/help.txt" | grep -oE -- '--?[A-Za-z][A-Za-z-]*' | sort -u)"
[ "$(wc -w <<<"$options")" -gt 10 ] || fail "found too few options in --help: $options"
for o in $options; do
  grep -qF -- "$(sed 's/-/\\-/g' <<<"$o")" "$manpage" || fail "the manual page lacks $o"
  grep -qE -- "(^|[ \"])$o([ \"]|$)" "$completion" || fail "the completion lacks $o"
done

# shellcheck disable=SC1090
. "$completion"
complete -p qcpack > /dev/null 2>&1 || fail "sourcing $completion registers no completion for qcpack"

# Offers: the completion of LINE (its last word is completed; a trailing
# space starts a new empty word), one word a line, sorted.
offers() {
  local line="$1"
  # Split as bash does for completion: "=" is a word of its own.
  line="${line//=/ = }"
  read -r -a COMP_WORDS <<<"$line"
  [[ "$1" == *" " || "$1" == *"=" ]] && COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _qcpack
  printf '%s\n' "${COMPREPLY[@]}" | sed '/^$/d' | sort
}

# Every option offered for a command is accepted by it: with -h after it,
# the command prints its help and exits 0 instead of a usage error.
value_of() {
  case "$1" in
    -j | --jobs | --level | --format) echo 2 ;;
    --cache-size) echo 256M ;;
    --exclude) echo '*.o' ;;
    --method) echo zstd ;;
    --cipher) echo aes ;;
    --key-fd | --passphrase-fd) echo 0 ;;
    -r | --recipient) echo qcpack-recipient-1:x ;;
    -o | --output | --key-file | -C | --directory | -i | --identity | -R | --recipients-file | --base | --base-dir)
      echo "$work/x" ;;
    --exclude-from | -T | --files-from) echo /dev/null ;;
  esac
}
for command in pack unpack list verify keygen mount; do
  offered="$(offers "qcpack $command -")"
  [ -n "$offered" ] || fail "no options offered for $command"
  for o in $offered; do
    v="$(value_of "$o")"
    "$qcpack" "$command" "$o" ${v:+"$v"} -h > /dev/null 2> "$work/err.txt" ||
      fail "completion offers $o for $command, which refuses it: $(cat "$work/err.txt")"
  done
  # And the other way: what the command accepts is offered (or, as the
  # abbreviation of a longer option, that option: list takes --force as
  # --force-tty).
  for o in $options; do
    v="$(value_of "$o")"
    "$qcpack" "$command" "$o" ${v:+"$v"} -h > /dev/null 2>&1 || continue
    grep -qE -- "^$o" <<<"$offered" || fail "$command accepts $o, which the completion does not offer"
  done
done

# --json is JSON Lines, said so where it is described.
grep -qF 'JSON Lines' "$work/help.txt" || fail "--help does not say that --json is JSON Lines"
json_section="$(sed -n '/^\.B \\-\\-json$/,/^\.S[SH] /p' "$manpage")"
[ -n "$json_section" ] || fail "the manual page has no paragraph for --json"
grep -qF 'JSON Lines' <<<"$json_section" || fail "the manual page does not say that --json is JSON Lines"
# Every entry type --json prints is named there: an archive with one of
# each kind this user can make (devices need root).
mkdir -p "$work/kinds/dir"
: > "$work/kinds/file"
ln -s file "$work/kinds/symlink"
ln "$work/kinds/file" "$work/kinds/hardlink"
mkfifo "$work/kinds/fifo"
mknod "$work/kinds/chardev" c 1 3 2> /dev/null
mknod "$work/kinds/blockdev" b 7 0 2> /dev/null
"$qcpack" pack -q -o "$work/kinds.qcp" -C "$work" kinds || fail "pack of every kind exits $?"
types="$("$qcpack" list --json "$work/kinds.qcp" | grep -oE '"type":"[a-z]+"' | cut -d'"' -f4 | sort -u)"
[ "$(wc -w <<<"$types")" -ge 5 ] || fail "list --json printed too few types: $types"
for t in $types; do
  grep -qE "(^|[ (,])$t([ ,)]|$)" <<<"$json_section" || fail "the manual page's --json names no type $t"
done

# A small tree for the file and directory names.
mkdir -p "$work/tree/dir.d" && : > "$work/tree/file.qcp"
cd "$work/tree" || exit 2

# line | what is offered (space separated, sorted; empty for nothing)
while IFS='|' read -r line want; do
  got="$(offers "$line" | tr '\n' ' ' | sed 's/ $//')"
  [ "$got" = "$want" ] || fail "completing '$line': offered '$got', wanted '$want'"
done <<'CASES'
qcpack |--help --version -V -h keygen list mount pack unpack verify
qcpack un|unpack
qcpack -|--help --version -V -h
qcpack pack --me|--method
qcpack pack --method |lz4 zstd
qcpack pack --method=|lz4 zstd
qcpack pack --cipher=ch|chacha
qcpack pack -z --cipher |aes chacha
qcpack pack --level |
qcpack pack -j |
qcpack pack -o f|file.qcp
qcpack pack -o |dir.d file.qcp
qcpack pack |dir.d file.qcp
qcpack pack -- -|
qcpack unpack -C |dir.d
qcpack unpack --directory=d|dir.d
qcpack unpack --directory=|dir.d
qcpack unpack --f|--force --force-tty
qcpack unpack file.qcp --ke|--keep-old-files --key-fd --key-file
qcpack verify --key-file |dir.d file.qcp
qcpack verify -C|
qcpack list --k|--key-fd --key-file
qcpack list -|--allow-unencrypted --exclude --exclude-from --force-tty --help --identity --jobs --json --key-fd --key-file --no-progress --passphrase-fd --progress --quiet --verbose -h -i -j -q -v
qcpack verify -|--allow-unencrypted --base-dir --exclude --exclude-from --force-tty --help --identity --jobs --key-fd --key-file --no-progress --passphrase-fd --progress --quiet --verbose -h -i -j -q -v
qcpack keygen -|--force --help --output --passphrase --passphrase-fd -f -h -o
qcpack keygen -o |dir.d file.qcp
qcpack unpack -i |dir.d file.qcp
qcpack pack -R |dir.d file.qcp
qcpack pack -r |
qcpack mount -|--allow-unencrypted --base-dir --cache-size --force-tty --foreground --help --identity --key-fd --key-file --passphrase-fd --quiet --verbose -f -h -i -q -v
qcpack mount --cache-size |
qcpack frobnicate -|
CASES

if [ "$failures" -ne 0 ]; then
  echo "$failures failures" >&2
  exit 1
fi
echo "manual page and completion agree with the tool"
