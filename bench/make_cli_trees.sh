#!/usr/bin/env bash
# Builds the three trees bench/cli_compare.sh packs, from files of this
# system, below DIR:
#   include  a copy of /usr/include (C headers: many small files)
#   large    the biggest programs and libraries of /usr (a few hundred
#            files, up to LARGE_MB megabytes, default 550)
#   share    whole folders of /usr/share (documentation, manual pages,
#            locales and more: tens of thousands of files of every kind),
#            up to SHARE_MB megabytes, default 480
#
#   bash bench/make_cli_trees.sh DIR
set -euo pipefail
dir=${1:?usage: make_cli_trees.sh DIR}
large_mb=${LARGE_MB:-550}
share_mb=${SHARE_MB:-480}
mkdir -p "$dir"
cd "$dir"

if [ ! -d include ]; then
  cp -a /usr/include include
fi

if [ ! -d large ]; then
  mkdir large
  # Programs and libraries of 256 KiB to 120 MB, in an order fixed by a
  # hash of their names (a mix of sizes), until the budget is spent.
  find /usr/bin /usr/sbin /usr/lib /usr/libexec -xdev -type f -size +256k -size -120M \
       \( -perm -u+x -o -name '*.so*' -o -name '*.a' \) -printf '%s %p\n' 2>/dev/null |
    while read -r size path; do printf '%s %s %s\n' "$(printf '%s' "$path" | md5sum | cut -c1-8)" "$size" "$path"; done |
    sort | awk -v cap=$((large_mb * 1000000)) '{ if (sum + $2 <= cap) { sum += $2; print $3 } }' |
    while read -r f; do
      mkdir -p "large$(dirname "$f")"
      cp -p "$f" "large$f" 2>/dev/null || true
    done
fi

if [ ! -d share ]; then
  mkdir share
  budget=$((share_mb * 1000000))
  for d in doc man locale info i18n perl5 zoneinfo mime terminfo vim X11 fonts cmake gcc common-licenses \
           bash-completion python3 glib-2.0 dict misc; do
    [ -d "/usr/share/$d" ] || continue
    size=$(du -sb "/usr/share/$d" 2>/dev/null | cut -f1)
    [ "$size" -le "$budget" ] || continue
    cp -a "/usr/share/$d" "share/$d" 2>/dev/null || true
    budget=$((budget - size))
  done
fi

for t in include large share; do
  printf '%-8s %7d files %6d MB\n' "$t" "$(find "$t" -type f | wc -l)" "$(du -sm "$t" | cut -f1)"
done
