#!/usr/bin/env bash
# Prints the manifest of a tree: one line per entry below DIR, sorted by
# path, tab-separated: path, type (f file, d directory, l link), mode
# (octal), modification time (whole seconds since 1970), size (files and
# links), SHA-256 of a file's bytes ("-" otherwise), link target ("-"
# otherwise).
#   tree_manifest.sh DIR
set -eu
cd "$1"
find . -mindepth 1 -printf '%P\n' | LC_ALL=C sort | while IFS= read -r p; do
  type=$(stat -c '%F' -- "$p")
  mode=$(stat -c '%a' -- "$p")
  time=$(stat -c '%Y' -- "$p")
  case "$type" in
    "regular file"|"regular empty file")
      printf '%s\tf\t%s\t%s\t%s\t%s\t-\n' "$p" "$mode" "$time" "$(stat -c '%s' -- "$p")" \
        "$(sha256sum < "$p" | cut -d' ' -f1)" ;;
    directory) printf '%s\td\t%s\t%s\t-\t-\t-\n' "$p" "$mode" "$time" ;;
    "symbolic link")
      printf '%s\tl\t-\t%s\t%s\t-\t%s\n' "$p" "$time" "$(stat -c '%s' -- "$p")" "$(readlink -- "$p")" ;;
    *) printf '%s\t?\t%s\t%s\t-\t-\t-\n' "$p" "$mode" "$time" ;;
  esac
done
