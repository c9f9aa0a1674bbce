# Shared by the CLI test scripts: sourced with the tool and this folder as $1 and $2.
set -u
QCPACK="$1"
HERE="$2"
PYTHON="${PYTHON:-python3}"
TOOL="$PYTHON $HERE/archive_tool.py"
WORK="$(mktemp -d "${QCPACK_TEST_TMP:-/tmp}/qcpack-cli.XXXXXX")"
trap 'chmod -R u+rwx "$WORK" 2>/dev/null; rm -rf "$WORK"' EXIT
cd "$WORK"
FAILURES=0
CHECKS=0

fail() {
  echo "FAIL: $*" >&2
  FAILURES=$((FAILURES + 1))
}
pass() { CHECKS=$((CHECKS + 1)); }

# check "what" command...: the command must succeed.
check() {
  local what="$1"
  shift
  if "$@"; then pass; else fail "$what"; fi
}

# flip_byte FILE OFFSET: inverts every bit of that byte, a change whatever
# it was (writing a fixed byte leaves one byte in 256 as it was).
flip_byte() {
  local old
  old=$(od -An -tu1 -j "$2" -N1 "$1" | tr -d ' ')
  printf "\\$(printf '%03o' $((old ^ 255)))" | dd of="$1" bs=1 seek="$2" conv=notrunc status=none
}

# flip ARCHIVE OUT OFFSET: OUT is ARCHIVE with one bit of the byte at OFFSET changed.
flip() {
  cp "$1" "$2"
  printf "$(printf '\\%03o' $(( $(od -An -tu1 -j "$3" -N1 "$1") ^ 16 )))" |
    dd of="$2" bs=1 seek="$3" conv=notrunc status=none
}

# run EXPECTED_RC "what" command...: runs with stdout in out.txt, stderr in err.txt.
run() {
  local want="$1" what="$2"
  shift 2
  "$@" >out.txt 2>err.txt
  local rc=$?
  if [ "$rc" -ne "$want" ]; then
    fail "$what: exit status $rc, expected $want"
    sed 's/^/    stderr: /' err.txt | head -20 >&2
  else
    pass
  fi
}

# expect_err "what" PATTERN: the last run's stderr has a line matching PATTERN (grep -E).
expect_err() {
  if grep -Eq -- "$2" err.txt; then pass; else
    fail "$1: no stderr line matches /$2/"
    sed 's/^/    stderr: /' err.txt | head -20 >&2
  fi
}
expect_no_err() {
  if ! grep -Eq -- "$2" err.txt; then pass; else fail "$1: stderr matches /$2/"; fi
}
expect_out() {
  if grep -Eq -- "$2" out.txt; then pass; else
    fail "$1: no stdout line matches /$2/"
    sed 's/^/    stdout: /' out.txt | head -20 >&2
  fi
}

# key_for OPTS|ARCHIVE: "--key-file key" when the pack options or the archive's
# name say it is encrypted (a key given for a plain archive is refused).
key_for() {
  case " $1 " in
    *" -e "* | *aes* | *chacha*) echo "--key-file key" ;;
  esac
}

# The tree every test packs: odd names, empty files and directories, links
# (relative, absolute, dangling), modes, exact times, a file of many pieces.
make_tree() {
  local t="$1"
  mkdir -p "$t/dir with space/inner" "$t/empty dir" "$t/ünïcödé" "$t/ro"
  printf 'hello\n' > "$t/hello.txt"
  : > "$t/empty"
  : > "$t/dir with space/empty too"
  printf 'café\n' > "$t/ünïcödé/naïve résumé.txt"
  printf 'raw\n' > "$t/bytes-$(printf '\377\001')-name"
  seq 1 200000 > "$t/dir with space/inner/numbers.txt"  # about 1.2 MB, compressible
  head -c 300000 /dev/urandom > "$t/random.bin"
  printf '#!/bin/sh\n' > "$t/script.sh"
  chmod 0755 "$t/script.sh"
  chmod 0600 "$t/hello.txt"
  chmod 0444 "$t/ünïcödé/naïve résumé.txt"
  ln -s hello.txt "$t/link-relative"
  ln -s /etc/hostname "$t/link-absolute"
  ln -s "does not exist" "$t/dir with space/dangling"
  ln -s ../hello.txt "$t/dir with space/up-link"
  touch -h -d '2001-02-03 04:05:06.123456789' "$t/hello.txt" "$t/link-relative"
  touch -d '1999-12-31 23:59:59' "$t/empty dir"
  chmod 0555 "$t/ro"
  chmod 0750 "$t/dir with space"
}

# One line per file: name, type, mode, modification time (ns), size and
# link target; directories' times are compared too.
describe() {
  (cd "$1" && find . -mindepth 1 -printf '%P|%y|%m|%T@|%s|%l\n' | LC_ALL=C sort)
}

# same_tree "what" A B: identical content, types, modes, times and links.
same_tree() {
  if ! diff -r --no-dereference "$2" "$3" >diff.txt 2>&1; then
    fail "$1: contents differ"
    head -10 diff.txt >&2
    return
  fi
  describe "$2" > a.desc
  describe "$3" > b.desc
  # Directory sizes depend on the file system's history, not on the archive.
  sed -i -E 's/^([^|]*\|d\|[^|]*\|[^|]*\|)[0-9]+/\1-/' a.desc b.desc
  if cmp -s a.desc b.desc; then pass; else
    fail "$1: metadata differs"
    diff a.desc b.desc | head -10 >&2
  fi
}

finish() {
  echo "$((CHECKS)) passed, $FAILURES failed"
  [ "$FAILURES" -eq 0 ]
}
