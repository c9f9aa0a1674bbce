#!/usr/bin/env bash
# Prints the manifest of a tree: one line per entry below DIR, sorted by
# path, tab-separated: path, type (f file, d directory, l link, p fifo),
# mode (octal), modification time (whole seconds since 1970), size (files
# and links), SHA-256 of a file's bytes ("-" otherwise), link target ("-"
# otherwise). A file of more than one name has two fields more: its link
# count and the first path (in this order) of its inode in the tree.
#   tree_manifest.sh DIR
set -eu
cd "$1"
declare -A firstOf
find . -mindepth 1 -printf '%P\n' | LC_ALL=C sort | while IFS= read -r p; do
  type=$(stat -c '%F' -- "$p")
  mode=$(stat -c '%a' -- "$p")
  time=$(stat -c '%Y' -- "$p")
  case "$type" in
    "regular file"|"regular empty file")
      printf '%s\tf\t%s\t%s\t%s\t%s\t-' "$p" "$mode" "$time" "$(stat -c '%s' -- "$p")" \
        "$(sha256sum < "$p" | cut -d' ' -f1)"
      links=$(stat -c '%h' -- "$p")
      if [ "$links" -gt 1 ]; then
        inode=$(stat -c '%d:%i' -- "$p")
        [ -n "${firstOf[$inode]:-}" ] || firstOf[$inode]="$p"
        printf '\t%s\t%s' "$links" "${firstOf[$inode]}"
      fi
      printf '\n' ;;
    directory) printf '%s\td\t%s\t%s\t-\t-\t-\n' "$p" "$mode" "$time" ;;
    "symbolic link")
      printf '%s\tl\t-\t%s\t%s\t-\t%s\n' "$p" "$time" "$(stat -c '%s' -- "$p")" "$(readlink -- "$p")" ;;
    fifo) printf '%s\tp\t%s\t%s\t-\t-\t-\n' "$p" "$mode" "$time" ;;
    *) printf '%s\t?\t%s\t%s\t-\t-\t-\n' "$p" "$mode" "$time" ;;
  esac
done
