#!/usr/bin/env bash
# Peak memory of reading an archive of many groups of one small file each
# (what no tree packs but an archive can hold): unpack at -j1 and on all
# cores, verify from the file and from a pipe, list and list -v, each
# measured by /usr/bin/time. Memory must not grow with the number of
# groups: run it at two sizes and compare.
#
#   bash bench/memory_groups.sh QCPACK_BINARY [GROUPS]   (GROUPS: 100000)
#
# The archive is written by tests/cli/rewrite2.py from a one-file archive
# the tool packs (about 390 bytes a group; 10^6 groups take a minute).
set -euo pipefail
qcpack=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
groups=${2:-100000}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/qcpack-groups-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
mkdir one
printf 'hello\n' > one/README.txt
"$qcpack" pack -q -o one.qcp one
python3 "$here/../tests/cli/rewrite2.py" many one.qcp many.qcp "$groups"
echo "$groups groups, $(stat -c %s many.qcp) bytes"
echo
echo "| command | peak memory | wall time |"
echo "|---|---|---|"
measure() {
  local what="$1"
  shift
  rm -rf out
  /usr/bin/time -f '%M %e' -o time.txt "$@" > /dev/null 2> err.txt || { echo "$what failed:"; head -5 err.txt; }
  read -r kb seconds < time.txt
  echo "| $what | $((kb / 1024)) MiB | $seconds s |"
}
measure "unpack -j1" "$qcpack" unpack -q -j1 -C out many.qcp
measure "unpack -j$(nproc)" "$qcpack" unpack -q -C out many.qcp
measure "verify" "$qcpack" verify -q many.qcp
measure "verify from a pipe" sh -c "cat many.qcp | '$qcpack' verify -q -"
measure "list" "$qcpack" list many.qcp
measure "list -v" "$qcpack" list -v many.qcp
