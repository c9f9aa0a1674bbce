#!/usr/bin/env bash
# The qcpack tool beside every tool a user would pick instead, on the trees
# of bench/make_cli_trees.sh: tar | zstd (-T1, -T0, --long=27), tar -I zstd,
# bsdtar with zstd, squashfs with zstd, restic, borg, and 7z (size only).
# One or two qcpack binaries (BEFORE, AFTER) run in the same rounds as the
# peers: every command of a round runs once per tree, the rounds repeat, and
# every other round runs each phase's commands in the reverse order, so
# that a change of load touches all alike.
#
#   bash bench/cli_peers.sh [-o OUT_DIR] TREES_DIR ROUNDS BEFORE [AFTER]
#
# BEFORE_LABEL and AFTER_LABEL name the two binaries in the tables (e.g. a
# commit); SLOW_ROUNDS=N runs restic and borg only in the first N rounds.
# Missing peers are installed with apt-get (Debian's packages). Writes into
# OUT_DIR (default: cli-peers.out) runs.tsv (round, tree, command, wall in
# microseconds, peak resident KiB), sizes.tsv, meta.tsv, the Markdown
# report (report.md, also printed) and the plot (cli-performance.png).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=cli-peers.out
if [ "${1:-}" = -o ]; then out=$2; shift 2; fi
usage="usage: cli_peers.sh [-o OUT_DIR] TREES_DIR ROUNDS BEFORE [AFTER]"
trees=$(cd "${1:?$usage}" && pwd)
rounds=${2:?$usage}
abs() { echo "$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"; }
declare -A bin
bin[before]=$(abs "${3:?$usage}")
sides=(before)
if [ -n "${4:-}" ]; then bin[after]=$(abs "$4"); sides+=(after); fi
slow_rounds=${SLOW_ROUNDS:-$rounds}
cores=$(nproc)
names=(include large share)
export LC_ALL=C

need() {  # need COMMAND PACKAGE: installs PACKAGE when COMMAND is missing
  command -v "$1" >/dev/null && return
  if [ -z "${apt_updated:-}" ]; then apt-get update -qq; apt_updated=1; fi
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$2" >/dev/null
}
need zstd zstd
need bsdtar libarchive-tools
need mksquashfs squashfs-tools
need restic restic
need borg borgbackup
need 7zz 7zip
[ -x /usr/bin/time ] || need /usr/bin/time time

mkdir -p "$out"
out=$(cd "$out" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/qcpack-peers.XXXXXX")
trap 'rm -rf "$work"' EXIT
: > "$out/runs.tsv"
: > "$out/sizes.tsv"
: > "$out/meta.tsv"
meta() { printf '%s\t%s\n' "$1" "$2" >> "$out/meta.tsv"; }

# The repositories' secret comes from a variable, never a command line.
RESTIC_PASSWORD=$(head -c 18 /dev/urandom | base64)
export RESTIC_PASSWORD RESTIC_CACHE_DIR="$work/restic-cache"
export BORG_UNKNOWN_UNENCRYPTED_REPO_ACCESS_IS_OK=yes BORG_RELOCATED_REPO_ACCESS_IS_OK=yes

declare -A long
for s in "${sides[@]}"; do
  if "${bin[$s]}" pack --help 2>&1 | grep -q -- '--long'; then long[$s]=1; else long[$s]=0; fi
  meta "binary.$s" "${bin[$s]}"
  meta "label.$s" "$(eval echo "\${${s^^}_LABEL:-$s}")"
  meta "version.$s" "$("${bin[$s]}" --version 2>&1 | head -1)"
  meta "long.$s" "${long[$s]}"
done
meta cores "$cores"
meta cpu "$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//')"
meta memory_kib "$(awk '/MemTotal/ { print $2 }' /proc/meminfo)"
meta rounds "$rounds"
meta slow_rounds "$slow_rounds"
meta started "$(date -u '+%Y-%m-%d %H:%M UTC')"
meta "tool.zstd" "$(zstd --version | grep -o 'v[0-9.]*' | head -1)"
meta "tool.tar" "$(tar --version | head -1)"
meta "tool.bsdtar" "$(bsdtar --version | cut -d' ' -f1-5)"
meta "tool.squashfs" "$(mksquashfs -version | head -1)"
meta "tool.restic" "$(restic version | cut -d' ' -f1-2)"
meta "tool.borg" "$(borg --version)"
meta "tool.7z" "$(7zz | grep -m1 -o '7-Zip ([a-z]*) [0-9.]*')"

# The small file each tree gives "one file by name": the middle one, in
# byte order of names, of its files of 1 to 16 KiB; else its smallest file.
# Only names that need no quoting.
declare -A small files
for t in "${names[@]}"; do
  [ -d "$trees/$t" ] || { echo "no tree $trees/$t (bench/make_cli_trees.sh)" >&2; exit 2; }
  list=$(cd "$trees/$t" && find . -type f -size +1k -size -17k -printf '%P\n' | { grep -E '^[A-Za-z0-9._/+-]+$' || true; } | sort)
  if [ -n "$list" ]; then
    small[$t]=$(awk '{ v[NR] = $0 } END { print v[int((NR + 1) / 2)] }' <<<"$list")
  else
    small[$t]=$(cd "$trees/$t" && find . -type f -printf '%s %P\n' | grep -E ' [A-Za-z0-9._/+-]+$' | sort -n | head -1 | cut -d' ' -f2-)
  fi
  files[$t]=$(find "$trees/$t" -type f | wc -l)
  meta "small.$t" "${small[$t]} ($(stat -c %s "$trees/$t/${small[$t]}") bytes)"
  meta "files.$t" "${files[$t]}"
  printf '%s\t%s\t%s\n' "$t" tar "$(tar -C "$trees" -cf - "$t" | wc -c)" >> "$out/sizes.tsv"  # also fills the page cache
done

round=0
tree=
# run KEY COMMAND: runs COMMAND (bash) once, adds its wall time and peak
# resident memory (of its largest process) to runs.tsv.
run() {
  local t0 t1
  t0=$(date +%s%N)
  if ! /usr/bin/time -f %M -o "$work/rss" bash -c "$2" >/dev/null 2>"$work/err"; then
    echo "failed ($tree $1): $2" >&2
    tail -5 "$work/err" >&2
    exit 1
  fi
  t1=$(date +%s%N)
  printf '%s\t%s\t%s\t%s\t%s\n' "$round" "$tree" "$1" $(((t1 - t0) / 1000)) "$(tail -1 "$work/rss")" >> "$out/runs.tsv"
}
size() { [ "$round" = 1 ] && printf '%s\t%s\t%s\n' "$tree" "$1" "$2" >> "$out/sizes.tsv"; return 0; }
fresh_out() { rm -rf "$work/out" && mkdir -p "$work/out"; }
check_restored() {  # every file of the tree came back (the count of regular files)
  local n
  n=$(find "$work/out" -type f | wc -l)
  [ "$n" = "${files[$tree]}" ] || { echo "$tree $1: $n files restored of ${files[$tree]}" >&2; exit 1; }
}
slow() { [ "$round" -le "$slow_rounds" ]; }

# pack KEY: one packing command of the tree $tree into $a.*
pack() {
  local a="$work/$tree" s=${1%%.*} qc="${bin[${1%%.*}]:-}"
  case $1 in
    *.pack)  rm -f "$a.$s.qcp"; run "$1" "cd '$trees' && '$qc' pack -z -q -j$cores -o '$a.$s.qcp' '$tree'"
             size "$1" "$(stat -c %s "$a.$s.qcp")" ;;
    *.pack1) rm -f "$a.$s.j1.qcp"; run "$1" "cd '$trees' && '$qc' pack -z -q -j1 -o '$a.$s.j1.qcp' '$tree'"
             size "$1" "$(stat -c %s "$a.$s.j1.qcp")"; rm -f "$a.$s.j1.qcp" ;;
    *.long)  [ "${long[$s]}" = 1 ] || return 0
             rm -f "$a.$s.long.qcp"; run "$1" "cd '$trees' && '$qc' pack -z --long -q -j$cores -o '$a.$s.long.qcp' '$tree'"
             size "$1" "$(stat -c %s "$a.$s.long.qcp")"; rm -f "$a.$s.long.qcp" ;;
    zstdT1)  run "$1" "tar -C '$trees' -cf - '$tree' | zstd -3 -q -T1 -f -o '$a.zst'"
             size "$1" "$(stat -c %s "$a.zst")" ;;
    zstdT0)  run "$1" "tar -C '$trees' -cf - '$tree' | zstd -3 -q -T0 -f -o '$a.t0.zst'"
             size "$1" "$(stat -c %s "$a.t0.zst")"; rm -f "$a.t0.zst" ;;
    zstdlong) run "$1" "tar -C '$trees' -cf - '$tree' | zstd -3 -q -T0 --long=27 -f -o '$a.long.zst'"
             size "$1" "$(stat -c %s "$a.long.zst")"; rm -f "$a.long.zst" ;;
    tarI)    run "$1" "tar -C '$trees' -I 'zstd -3 -T0' -cf '$a.I.tzst' '$tree'"
             size "$1" "$(stat -c %s "$a.I.tzst")" ;;
    bsdtar)  run "$1" "bsdtar -C '$trees' -c --zstd --options zstd:compression-level=3,zstd:threads=$cores -f '$a.bsd.tzst' '$tree'"
             size "$1" "$(stat -c %s "$a.bsd.tzst")" ;;
    sqfs)    run "$1" "cd '$trees' && mksquashfs '$tree' '$a.sqfs' -comp zstd -Xcompression-level 3 -noappend -quiet -no-progress -processors $cores"
             size "$1" "$(stat -c %s "$a.sqfs")" ;;
    restic)  slow || return 0
             rm -rf "$a.restic" "$RESTIC_CACHE_DIR"
             restic -q -r "$a.restic" init --repository-version 2 >/dev/null
             run "$1" "cd '$trees' && restic -q -r '$a.restic' backup '$tree'"
             size "$1" "$(du -sb "$a.restic" | cut -f1)" ;;
    borg)    slow || return 0
             rm -rf "$a.borg" "$work/borg-$tree"
             BORG_BASE_DIR="$work/borg-$tree" borg init -e none "$a.borg" 2>/dev/null
             run "$1" "cd '$trees' && BORG_BASE_DIR='$work/borg-$tree' borg create --compression zstd,3 '$a.borg::a' '$tree'"
             size "$1" "$(du -sb "$a.borg" | cut -f1)" ;;
    7z)      [ "$round" = 1 ] || return 0   # size only: once
             rm -f "$a.7z"; run "$1" "cd '$trees' && 7zz a -bd -snl -mx=5 -mmt=on '$a.7z' '$tree'"
             size "$1" "$(stat -c %s "$a.7z")"; rm -f "$a.7z" ;;
  esac
}

# restore KEY: one restoring command into a fresh out/
restore() {
  local a="$work/$tree" s=${1%%.*} qc="${bin[${1%%.*}]:-}"
  case $1 in
    restic|borg) slow || return 0 ;;
  esac
  fresh_out
  case $1 in
    *.unpack)  run "$1" "'$qc' unpack -q -j$cores -C '$work/out' '$a.$s.qcp'" ;;
    *.unpack1) run "$1" "'$qc' unpack -q -j1 -C '$work/out' '$a.$s.qcp'" ;;
    zstdT1)    run "$1.x" "zstd -d -q -c '$a.zst' | tar -C '$work/out' -xf -" ;;
    tarI)      run "$1.x" "tar -C '$work/out' -I zstd -xf '$a.I.tzst'" ;;
    bsdtar)    run "$1.x" "bsdtar -C '$work/out' -xf '$a.bsd.tzst'" ;;
    sqfs)      run "$1.x" "unsquashfs -no-progress -d '$work/out/x' '$a.sqfs'" ;;
    restic)    run "$1.x" "restic -q -r '$a.restic' restore latest --target '$work/out'" ;;
    borg)      run "$1.x" "cd '$work/out' && BORG_BASE_DIR='$work/borg-$tree' borg extract '$a.borg::a'" ;;
  esac
  check_restored "$1"
}

# lookup KEY: list the archive (into a file), or restore the tree's small
# file by name; three times a round (they take milliseconds).
lookup() {
  local a="$work/$tree" s=${1%%.*} qc="${bin[${1%%.*}]:-}" name=${small[$tree]}
  for _ in 1 2 3; do
    case $1 in
      *.list)   run "$1" "'$qc' list '$a.$s.qcp' > '$work/list.txt'" ;;
      sqfslist) run "$1" "unsquashfs -l '$a.sqfs' > '$work/list.txt'" ;;
      *.one)    fresh_out; run "$1" "'$qc' unpack -q -C '$work/out' '$a.$s.qcp' '$tree/$name'"
                cmp -s "$work/out/$tree/$name" "$trees/$tree/$name" || { echo "$tree: $1 did not restore $name" >&2; exit 1; } ;;
      sqfsone)  fresh_out; run "$1" "unsquashfs -no-progress -d '$work/out/x' '$a.sqfs' '$name'"
                cmp -s "$work/out/x/$name" "$trees/$tree/$name" || { echo "$tree: $1 did not restore $name" >&2; exit 1; } ;;
    esac
  done
}

packs=() restores=() lookups=()
for s in "${sides[@]}"; do packs+=("$s.pack"); done
packs+=(zstdT1)
for s in "${sides[@]}"; do packs+=("$s.pack1"); done
packs+=(zstdT0 tarI bsdtar sqfs zstdlong)
for s in "${sides[@]}"; do packs+=("$s.long"); done
packs+=(restic borg 7z)
for s in "${sides[@]}"; do restores+=("$s.unpack" "$s.unpack1"); done
restores+=(zstdT1 tarI bsdtar sqfs restic borg)
for s in "${sides[@]}"; do lookups+=("$s.list" "$s.one"); done
lookups+=(sqfslist sqfsone)

in_order() {  # in_order ROUND ITEMS...: the items, reversed in even rounds
  local r=$1
  shift
  if ((r % 2)); then printf '%s\n' "$@"; else printf '%s\n' "$@" | tac; fi
}

for ((round = 1; round <= rounds; ++round)); do
  meta "load.$round" "$(cut -d' ' -f1-3 /proc/loadavg)"
  echo "round $round of $rounds, load $(cut -d' ' -f1-3 /proc/loadavg) ($(date -u +%H:%M:%S))" >&2
  for tree in "${names[@]}"; do
    for k in $(in_order $round "${packs[@]}"); do pack "$k"; done
    for k in $(in_order $round "${restores[@]}"); do restore "$k"; done
    for k in $(in_order $round "${lookups[@]}"); do lookup "$k"; done
  done
done
meta finished "$(date -u '+%Y-%m-%d %H:%M UTC')"

py=python3
python3 -c 'import matplotlib' 2>/dev/null || py=/usr/bin/python3
"$py" "$here/cli_report.py" "$out" | tee "$out/report.md"
"$py" "$here/plot_cli.py" "$out" "$out/cli-performance.png" || echo "no plot (matplotlib missing?)" >&2
