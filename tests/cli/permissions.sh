#!/usr/bin/env bash
# Modes on unpack, as tar has them: as root they are kept as stored whatever
# the umask (set-user-ID and set-group-ID of a file only with its stored
# owner), --no-same-permissions applies the umask; a user who is not root
# gets the umask unless -p, and never set-ID bits.
. "$2/lib.sh"

mkdir -p m/dir m/sticky
printf 'x\n' > m/open
printf '#!/bin/sh\n' > m/suid
printf '#!/bin/sh\n' > m/sgid
chmod 0777 m/open
chmod 04755 m/suid
chmod 02755 m/sgid
chmod 02777 m/dir
chmod 01777 m/sticky
"$QCPACK" pack -q -o m2.qcp m
# Format 1, which this tool no longer writes: the fixture of
# tests/golden/format1/permissions, packed by an earlier build from the
# same tree (format 1 stores no owners).
cp "$HERE/../golden/format1/permissions/plain.qcp" m1.qcp

# modes "open suid sgid dir sticky" after unpack under umask 022
modes() {
  stat -c %a "$1/m/open" "$1/m/suid" "$1/m/sgid" "$1/m/dir" "$1/m/sticky" | tr '\n' ' ' | sed 's/ $//'
}

if [ "$(id -u)" = 0 ]; then
  # format | options | modes
  while IFS='|' read -r format args want; do
    rm -rf out
    run 0 "root, format $format, unpack $args" bash -c "umask 022 && '$QCPACK' unpack $args -C out m$format.qcp"
    got="$(modes out)"
    check "root, format $format, unpack $args: modes $want (got $got)" [ "$got" = "$want" ]
  done <<'CASES'
2||777 4755 2755 2777 1777
2|-p|777 4755 2755 2777 1777
2|--same-permissions|777 4755 2755 2777 1777
2|--no-same-permissions|755 755 755 755 1755
2|-p --no-same-permissions|755 755 755 755 1755
2|--no-same-permissions -p|777 4755 2755 2777 1777
2|--no-same-owner|777 755 755 2777 1777
2|--same-owner --numeric-owner|777 4755 2755 2777 1777
1||777 755 755 2777 1777
1|--no-same-permissions|755 755 755 755 1755
CASES
fi

# A user who is not root: the umask unless -p, set-ID bits never. Run as
# nobody where that can be done.
nobody="$(id -u nobody 2>/dev/null)"
if [ "$(id -u)" != 0 ]; then
  as_user() { "$@"; }
elif [ -n "$nobody" ] && command -v setpriv >/dev/null; then
  as_user() { setpriv --reuid="$nobody" --regid="$(id -g nobody)" --clear-groups "$@"; }
  chmod 0755 "$WORK"
  chmod 0644 m2.qcp
  mkdir -p user && chmod 0777 user
else
  as_user() { return 1; }
fi
mkdir -p user
if as_user test -w user; then
  while IFS='|' read -r args want; do
    rm -rf user/out
    run 0 "not root, unpack $args" as_user bash -c "umask 022 && '$QCPACK' unpack $args -C user/out m2.qcp"
    got="$(modes user/out)"
    check "not root, unpack $args: modes $want (got $got)" [ "$got" = "$want" ]
  done <<'CASES'
|755 755 755 755 1755
--no-same-permissions|755 755 755 755 1755
-p|777 755 755 2777 1777
CASES
else
  echo "skipped: no user who is not root to unpack as"
fi

finish
