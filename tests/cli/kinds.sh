#!/usr/bin/env bash
# Every kind of file a backup meets: what the walk keeps and leaves out.
. "$2/lib.sh"
trap 'umount "$WORK/ofs/mnt" 2>/dev/null; chmod -R u+rwx "$WORK" 2>/dev/null; rm -rf "$WORK"' EXIT

# --one-file-system: a file system mounted inside the tree stays out, with
# a warning, as with tar; without the option it is packed.
mkdir -p ofs/mnt ofs/here
printf 'here\n' > ofs/here/f
if mount -t tmpfs qcpack-test "$WORK/ofs/mnt" 2>/dev/null; then
  printf 'there\n' > ofs/mnt/g
  run 0 "--one-file-system" "$QCPACK" pack --one-file-system -o ofs.qcp ofs
  expect_err "--one-file-system: warned" "^qcpack: warning: 'ofs/mnt' is on a different file system; not packed$"
  "$QCPACK" list ofs.qcp > listed.txt
  check "--one-file-system: the mount point is left out" bash -c '! grep -q "ofs/mnt" listed.txt'
  check "--one-file-system: the rest is there" grep -q 'ofs/here/f$' listed.txt
  tar --one-file-system -cf ofs.tar ofs 2>/dev/null
  check "--one-file-system: as tar leaves out g" bash -c '! tar -tf ofs.tar | grep -q "mnt/g"'
  run 0 "without --one-file-system" "$QCPACK" pack -f -o all.qcp ofs
  "$QCPACK" list all.qcp > listed.txt
  check "without --one-file-system: the mounted file is packed" grep -q 'ofs/mnt/g$' listed.txt
  umount "$WORK/ofs/mnt"
else
  pass  # no mounting here
fi

finish
