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

# Hard links are stored once and come back as links (within the archive);
# fifos and (as root) devices come back as themselves; owners by name or
# number as root, and not with --no-same-owner.
mkdir -p k/sub
head -c 3000000 /dev/urandom > k/big
ln k/big k/sub/big-again
ln k/big k/third
printf 'small\n' > k/small
ln k/small k/sub/small-again
mkfifo k/fifo
chmod 0640 k/fifo
printf 'o\n' > k/owned-by-name
printf 'o\n' > k/owned-by-number
chown daemon:daemon k/owned-by-name 2>/dev/null || chown 1:1 k/owned-by-name
chown 12345:23456 k/owned-by-number
root=0; [ "$(id -u)" = 0 ] && mknod k/null c 1 3 2>/dev/null && root=1
run 0 "pack of every kind" "$QCPACK" pack -o k.qcp k
size=$(stat -c %s k.qcp)
check "a hard-linked file is stored once (archive $size bytes)" [ "$size" -lt 4000000 ]
for j in 1 4; do
  rm -rf out
  run 0 "-j $j: unpack of every kind" "$QCPACK" unpack -j $j -C out k.qcp
  check "-j $j: three names, one inode" [ "$(stat -c %i out/k/big)" = "$(stat -c %i out/k/sub/big-again)" ] \
    && check "-j $j: the third name too" [ "$(stat -c %i out/k/big)" = "$(stat -c %i out/k/third)" ]
  check "-j $j: link count 3" [ "$(stat -c %h out/k/big)" = 3 ]
  check "-j $j: the bytes" cmp -s k/big out/k/sub/big-again
  check "-j $j: a small file's link" [ "$(stat -c %i out/k/small)" = "$(stat -c %i out/k/sub/small-again)" ]
  check "-j $j: the fifo is a fifo, mode 640" [ -p out/k/fifo ] && [ "$(stat -c %a out/k/fifo)" = 640 ]
  if [ $root = 1 ]; then
    check "-j $j: the device (got $(stat -c '%F %t:%T' out/k/null))" [ "$(stat -c '%F %t:%T' out/k/null)" = "character special file 1:3" ]
    check "-j $j: owner by name" [ "$(stat -c %U:%G out/k/owned-by-name)" = "$(stat -c %U:%G k/owned-by-name)" ]
    check "-j $j: owner by number" [ "$(stat -c %u:%g out/k/owned-by-number)" = 12345:23456 ]
  fi
done
"$QCPACK" list k.qcp > listed.txt
check "list: a hard link names its first name" grep -q ' k/sub/big-again link to k/big$' listed.txt
"$QCPACK" list --json k.qcp > listed.json
check "list --json: kinds and owners" $PYTHON -c '
import json, sys
by = {r["path"]: r for r in map(json.loads, open(sys.argv[1]))}
assert by["k/sub/big-again"]["type"] == "hardlink" and by["k/sub/big-again"]["target"] == "k/big", by["k/sub/big-again"]
assert by["k/fifo"]["type"] == "fifo"
assert by["k/owned-by-number"]["uid"] == 12345 and by["k/owned-by-number"]["gid"] == 23456
assert "owner" not in by["k/owned-by-number"]
' listed.json
if [ $root = 1 ]; then
  rm -rf out
  run 0 "--no-same-owner" "$QCPACK" unpack --no-same-owner -C out k.qcp
  check "--no-same-owner: owned by whoever unpacks" [ "$(stat -c %u:%g out/k/owned-by-number)" = "$(id -u):$(id -g)" ]
  rm -rf out
  run 0 "--numeric-owner" "$QCPACK" unpack --numeric-owner -C out k.qcp
  check "--numeric-owner: the numbers" [ "$(stat -c %u:%g out/k/owned-by-name)" = "$(stat -c %u:%g k/owned-by-name)" ]
fi
# A hard link asked for alone: through the index of an archive file, the
# file it names comes too; read from a pipe, the file is not there and
# the link is reported, not made.
rm -rf out
run 0 "a hard link asked for alone" "$QCPACK" unpack -C out k.qcp k/sub/big-again
check "a hard link asked for alone: linked to its file" [ "$(stat -c %i out/k/sub/big-again)" = "$(stat -c %i out/k/big)" ]
rm -rf out
run 2 "a hard link asked for alone, from a pipe" bash -c "cat k.qcp | '$QCPACK' unpack -C out - k/sub/big-again"
expect_err "from a pipe: said" "'k/big' is not a restored file"
# Sparse files: holes at the start, in the middle and at the end are read
# as zeros (SEEK_DATA) and come back as holes; a large file (in parts) and
# a small one (in a run), in both formats. With -z the holes cost nothing.
# Format 1, which this tool no longer writes, is read from the fixture of
# tests/golden/format1/kinds (the same shape with less data), its tree
# built by trees.sh in f1/.
F1="$HERE/../golden/format1"
bash "$F1/trees.sh" sparse f1
mkdir -p sp
truncate -s 20M sp/large
dd if=/dev/urandom of=sp/large bs=1M seek=5 count=1 conv=notrunc status=none
dd if=/dev/urandom of=sp/large bs=1M seek=12 count=1 conv=notrunc status=none
truncate -s 3M sp/small
dd if=/dev/urandom of=sp/small bs=4k seek=200 count=2 conv=notrunc status=none
for format in 2 1; do
  if [ $format = 1 ]; then
    cp "$F1/kinds/sparse.qcp" sp.qcp
    tree=f1/sp
  else
    run 0 "format $format: pack -z of sparse files" "$QCPACK" pack -z -f -o sp.qcp sp
    check "format $format: the holes take no room in the archive ($(stat -c %s sp.qcp) bytes)" [ "$(stat -c %s sp.qcp)" -lt 2300000 ]
    tree=sp
  fi
  for j in 1 4; do
    rm -rf out
    run 0 "format $format -j $j: unpack of sparse files" "$QCPACK" unpack -j $j -C out sp.qcp
    for f in large small; do
      check "format $format -j $j: $f: the bytes" cmp -s $tree/$f out/sp/$f
      check "format $format -j $j: $f: the size" [ "$(stat -c %s out/sp/$f)" = "$(stat -c %s $tree/$f)" ]
      check "format $format -j $j: $f: sparse ($(du -k out/sp/$f | cut -f1) KiB, was $(du -k $tree/$f | cut -f1))" \
        [ "$(du -k out/sp/$f | cut -f1)" -le $(( $(du -k $tree/$f | cut -f1) + 64 )) ]
    done
  done
done

# Format 2 stores a sparse file's data extents alone: a plain archive of
# 64 MiB with a few KiB of data at its start, middle and end is small, and
# restores with the same bytes and blocks, from a file and from a pipe; -O
# gives its bytes, holes as zeros.
printf 'correct horse battery staple\n' > key
mkdir -p sx
truncate -s 64M sx/img
dd if=/dev/urandom of=sx/img bs=1k count=5 conv=notrunc status=none
dd if=/dev/urandom of=sx/img bs=1k seek=32768 count=7 conv=notrunc status=none
dd if=/dev/urandom of=sx/img bs=1k seek=65533 count=3 conv=notrunc status=none
for opts in "" "-z" "-e" "-z -e"; do
  k=$(key_for "$opts")
  run 0 "sparse, pack $opts" "$QCPACK" pack -q $opts $k -f -o sx.qcp sx
  check "sparse, $opts: the archive is small ($(stat -c %s sx.qcp) bytes)" [ "$(stat -c %s sx.qcp)" -lt 1048576 ]
  for from in file pipe; do
    rm -rf out
    if [ $from = file ]; then
      run 0 "sparse, $opts: unpack" "$QCPACK" unpack $k -C out sx.qcp
    else
      run 0 "sparse, $opts: unpack from a pipe" bash -c "cat sx.qcp | '$QCPACK' unpack $k -C out -"
    fi
    check "sparse, $opts, from a $from: the bytes" cmp -s sx/img out/sx/img
    check "sparse, $opts, from a $from: the holes ($(du -k out/sx/img | cut -f1) KiB, was $(du -k sx/img | cut -f1))" \
      [ "$(du -k out/sx/img | cut -f1)" -le $(( $(du -k sx/img | cut -f1) + 64 )) ]
  done
  run 0 "sparse, $opts: verify" "$QCPACK" verify $k sx.qcp
  check "sparse, $opts: -O gives its bytes" bash -c "'$QCPACK' unpack $k -O sx.qcp sx/img | cmp -s - sx/img"
done
"$QCPACK" pack -q -f -o sx.qcp sx
run 0 "sparse: list" "$QCPACK" list -v sx.qcp
expect_out "sparse: list shows the size, and the bytes stored" "  67108864 +[0-9]{4,5}  stored .* sx/img\$"

# An archive whose header does not say it has maps has items without
# them: one whose items claim a map is damaged, and nothing of it is written.
HERE="$HERE" $PYTHON - sx.qcp noflag.qcp <<'PY'
import os, struct, sys
sys.path.insert(0, os.environ["HERE"])
import archive2 as t
from archive_tool import crc32c
data = bytearray(open(sys.argv[1], "rb").read())
for at, rtype, body in list(t.records(bytes(data))):
    if rtype == "H":
        body = bytearray(body)
        struct.pack_into("<H", body, 2, struct.unpack_from("<H", body, 2)[0] & ~0x0010)
        head = b"H" + struct.pack("<I", len(body)) + bytes(body)
        data[at:at + len(head) + 4] = head + struct.pack("<I", crc32c(head))
open(sys.argv[2], "wb").write(data)
PY
rm -rf out
run 1 "sparse, no flag: unpack" "$QCPACK" unpack -C out noflag.qcp
expect_err "sparse, no flag: the map is damage" "^qcpack: group [0-9]+ is damaged: a map of extents in an archive that has none$"
check "sparse, no flag: nothing written" [ ! -e out/sx/img ]

# A file of 5 GB with data in two places: parts of holes cost a header
# each; it comes back sparse and equal.
mkdir -p sb
truncate -s 5G sb/huge
dd if=/dev/urandom of=sb/huge bs=4k seek=1000 count=4 conv=notrunc status=none
dd if=/dev/urandom of=sb/huge bs=4k seek=1000000 count=2 conv=notrunc status=none
run 0 "5 GB sparse: pack" "$QCPACK" pack -q -f -o sb.qcp sb
check "5 GB sparse: the archive is small ($(stat -c %s sb.qcp) bytes)" [ "$(stat -c %s sb.qcp)" -lt 1048576 ]
rm -rf out
run 0 "5 GB sparse: unpack" "$QCPACK" unpack -j 4 -C out sb.qcp
check "5 GB sparse: the size" [ "$(stat -c %s out/sb/huge)" = "$(stat -c %s sb/huge)" ]
check "5 GB sparse: sparse ($(du -k out/sb/huge | cut -f1) KiB)" [ "$(du -k out/sb/huge | cut -f1)" -le 1024 ]
check "5 GB sparse: the bytes" cmp -s sb/huge out/sb/huge
rm -rf out sb sb.qcp

# More extents than a map holds: those apart by the narrowest holes are
# merged, their zeros stored; the file comes back exactly, in a run and in
# parts.
mkdir -p sm
# Blocks of data 1, 2 or 3 blocks apart: 400 in 4 MiB (a run), 600 over
# 9 MiB (parts of some 300 each).
$PYTHON -c '
import os, sys
for name, size, count in (("sm/run", 4 << 20, 400), ("sm/parts", 9 << 20, 600)):
    with open(name, "wb") as f:
        f.truncate(size)
        b = 0
        for i in range(count):
            f.seek(b * 4096)
            f.write(b"block %d\n" % i)
            b += 2 + i % 3 if name == "sm/parts" else 2 + i % 2
'
run 0 "many extents: pack" "$QCPACK" pack -q -f -o sm.qcp sm
rm -rf out
run 0 "many extents: unpack" "$QCPACK" unpack -C out sm.qcp
for f in run parts; do
  check "many extents: $f: the bytes" cmp -s sm/$f out/sm/$f
  check "many extents: $f: sparse" [ "$(du -k out/sm/$f | cut -f1)" -le $(( $(du -k sm/$f | cut -f1) * 2 + 64 )) ]
done

# --xattrs keeps user.* attributes, --acls the ACLs, on files and
# directories, when given on both sides (as tar); skipped where the file
# system has no user attributes.
mkdir -p xa/dir
printf 'x\n' > xa/file
head -c 5000000 /dev/urandom > xa/large
if $PYTHON -c 'import os,sys; [os.setxattr(p, "user.note", b"n\0te of " + p.encode()) for p in sys.argv[1:]]' \
     xa/file xa/dir xa/large 2>/dev/null; then
  acl=0
  # A default ACL on the directory (user::rwx group::r-x other::r-x, and a named user 1 r--).
  $PYTHON -c '
import os, struct, sys
e = lambda tag, perm, id: struct.pack("<HHI", tag, perm, id)
acl = struct.pack("<I", 2) + e(1, 7, 0xFFFFFFFF) + e(2, 4, 1) + e(4, 5, 0xFFFFFFFF) + e(0x10, 7, 0xFFFFFFFF) + e(0x20, 5, 0xFFFFFFFF)
os.setxattr(sys.argv[1], "system.posix_acl_default", acl)' xa/dir 2>/dev/null && acl=1
  xattrs_of() { $PYTHON -c 'import os,sys; print(sorted((n, os.getxattr(sys.argv[1], n)) for n in os.listxattr(sys.argv[1]) if n.startswith(sys.argv[2])))' "$1" "$2"; }
  run 0 "pack --xattrs --acls" "$QCPACK" pack --xattrs --acls -o xa.qcp xa
  for j in 1 4; do
    rm -rf out
    run 0 "-j $j: unpack --xattrs --acls" "$QCPACK" unpack -j $j --xattrs --acls -C out xa.qcp
    for f in file dir large; do
      check "-j $j: $f: user.* attributes" [ "$(xattrs_of out/xa/$f user.)" = "$(xattrs_of xa/$f user.)" ]
    done
    [ $acl = 1 ] && check "-j $j: the directory's default ACL" [ "$(xattrs_of out/xa/dir system.)" = "$(xattrs_of xa/dir system.)" ]
  done
  rm -rf out
  run 0 "unpack without --xattrs" "$QCPACK" unpack -C out xa.qcp
  check "without --xattrs: none given back" [ "$(xattrs_of out/xa/file user.)" = "[]" ]
  "$QCPACK" pack -f -o plain-xa.qcp xa
  rm -rf out
  run 0 "pack without --xattrs, unpack with" "$QCPACK" unpack --xattrs -C out plain-xa.qcp
  check "pack without --xattrs: none kept" [ "$(xattrs_of out/xa/file user.)" = "[]" ]
else
  pass  # no user attributes on this file system
fi

# Format 1 keeps what it always did: copies, and no fifos. The fixture of
# tests/golden/format1/kinds was packed by an earlier build from a tree of
# three names of one file, two of another and a fifo (left out then); its
# tree is built by trees.sh in f1/.
bash "$F1/trees.sh" kinds f1
rm -rf out
run 0 "format 1: unpack" "$QCPACK" unpack -C out "$F1/kinds/kinds.qcp"
check "format 1: copies" cmp -s f1/k/big out/k/third
check "format 1: copies, not links" [ "$(stat -c %h out/k/big) $(stat -c %h out/k/third)" = "1 1" ]
check "format 1: copies of the small file" cmp -s f1/k/small out/k/sub/small-again
check "format 1: no fifo" [ ! -e out/k/fifo ]

finish
