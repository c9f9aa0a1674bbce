#!/usr/bin/env bash
# Makes the sixth set: a base and a level of it (pack --base), plain and
# under a key, and the manifests of the trees each must restore.
#   make.sh QCPACK_BINARY COMMIT     (run from anywhere; writes here)
set -eu
qcpack=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
mkdir -p week/docs week/src
printf 'monday notes\n' > week/docs/notes.txt
seq 1 3000 > week/src/numbers.txt
printf 'to be removed\n' > week/docs/old.txt
printf 'a file that becomes a folder\n' > week/shape
printf '#!/bin/sh\necho hi\n' > week/src/run.sh
chmod 0755 week/src/run.sh
ln -s docs/notes.txt week/latest
touch -h -d '2026-01-05 09:00:00' week/docs/* week/src/* week/shape week/latest
printf 'golden level key\n' > key.txt
"$qcpack" pack -q -z -o base.qcp week
"$qcpack" pack -q -z -e --key-file key.txt -o e-base.qcp week
bash "$here/../tree_manifest.sh" week > base.manifest
# Tuesday: one file changed, one new, one removed, a mode changed, a file
# replaced by a folder.
printf 'tuesday notes\n' >> week/docs/notes.txt
printf 'new on tuesday\n' > week/docs/new.txt
rm week/docs/old.txt
chmod 0700 week/src/run.sh
rm week/shape
mkdir week/shape
printf 'inside\n' > week/shape/in.txt
touch -h -d '2026-01-06 09:00:00' week/docs/notes.txt week/docs/new.txt week/shape/in.txt week/shape
touch -d '2026-01-06 09:00:00' week/docs week/src week
"$qcpack" pack -q -z --base base.qcp -o level.qcp week
"$qcpack" pack -q -z -e --key-file key.txt --base e-base.qcp -o e-level.qcp week
bash "$here/../tree_manifest.sh" week > level.manifest
mkdir -p "$here/archives"
cp base.qcp level.qcp e-base.qcp e-level.qcp key.txt base.manifest level.manifest "$here/archives/"
echo "made by ${2:-an unnamed commit} with $("$qcpack" --version)" > "$here/archives/made-by.txt"
