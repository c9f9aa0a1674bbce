#!/usr/bin/env python3
"""Reads, edits and rewrites qcpack archives for the command-line tests.

Edits are applied in order to the archive's entries; with --resign the
digests of an unencrypted archive are recomputed afterwards, so that only
the change under test remains (an encrypted archive cannot be re-signed
without its key: that is what its tests check).

  archive_tool.py IN OUT [--resign] OP...
  archive_tool.py IN --dump

Operations (PATH names an entry, N counts from 0):
  rename:PATH:NEW        store the entry under another name
  retarget:PATH:TARGET   give a link entry another target
  swap:PATH:PATH         exchange two entries
  move:PATH:N            move an entry to position N
  dup:PATH               repeat an entry right after itself
  drop:PATH              remove an entry
  droppiece:PATH         remove the entry's second packed header and its data
  flip:PATH:N            flip a bit in byte N of the entry's packed data
                         (the record's CRC is left wrong)
  flipfix:PATH:N         the same, with the record's CRC fixed
  flip2fix:PATH:N        flip the same bit in bytes N and N+4 (the library's
                         XOR checksum cannot see it), with the CRC fixed
  resalt:PATH:LOG2N      make every encrypted piece of the entry name a salt
                         of its own at scrypt cost LOG2N (the CRCs fixed)
  header:N:V             set byte N of the archive header's body to V
  cut:BYTES              keep only the first BYTES bytes of the output
  cutfinal               leave out the final record
"""
import hashlib
import os
import struct
import sys

MAGIC = b"\x89QCPACK\n"


def _crc_table():
    table = []
    for i in range(256):
        c = i
        for _ in range(8):
            c = (c >> 1) ^ 0x82F63B78 if c & 1 else c >> 1
        table.append(c)
    return table


TABLE = _crc_table()


def crc32c(data):
    c = 0xFFFFFFFF
    for b in data:
        c = (c >> 8) ^ TABLE[(c ^ b) & 0xFF]
    return c ^ 0xFFFFFFFF


def frame(rtype, body):
    head = bytes([rtype]) + struct.pack("<I", len(body)) + body
    return head + struct.pack("<I", crc32c(head))


class Record:
    def __init__(self, rtype, body, raw=None):
        self.type = rtype
        self.body = bytearray(body)
        self.crc_ok = True
        # The stored bytes, reused while the body is unchanged (Python's CRC is slow).
        self.stored = (bytes(body), raw) if raw is not None else None

    def raw(self):
        if self.stored is not None and self.crc_ok and self.stored[0] == self.body:
            return self.stored[1]
        raw = frame(self.type, bytes(self.body))
        if not self.crc_ok:
            raw = raw[:-4] + bytes(b ^ 0xFF for b in raw[-4:])
        return raw


class Entry:
    def __init__(self, begin):
        self.begin = begin
        self.records = []
        self.end = None

    @property
    def path(self):
        b = self.begin.body
        n, = struct.unpack_from("<H", b, 34)
        return bytes(b[38:38 + n]).decode("utf-8", "surrogateescape")

    @property
    def index(self):
        return struct.unpack_from("<Q", self.begin.body, 0)[0]

    def set_names(self, path=None, target=None):
        b = self.begin.body
        plen, tlen = struct.unpack_from("<HH", b, 34)
        old_path = bytes(b[38:38 + plen])
        old_target = bytes(b[38 + plen:38 + plen + tlen])
        p = old_path if path is None else path.encode("utf-8", "surrogateescape")
        t = old_target if target is None else target.encode("utf-8", "surrogateescape")
        self.begin.body = bytearray(bytes(b[:34]) + struct.pack("<HH", len(p), len(t)) + p + t)

    def data_records(self):
        return [r for r in self.records if r.type == ord("d")]


class Archive:
    def __init__(self, data):
        if data[:8] != MAGIC:
            raise SystemExit("not an archive")
        at = 8
        records = []
        while at < len(data):
            rtype = data[at]
            n, = struct.unpack_from("<I", data, at + 1)
            body = data[at + 5:at + 5 + n]
            records.append(Record(rtype, body, data[at:at + 9 + n]))
            at += 9 + n
        self.header = records[0]
        self.entries = []
        self.final = None
        for r in records[1:]:
            if r.type == ord("E"):
                self.entries.append(Entry(r))
            elif r.type == ord("Z"):
                self.final = r
            elif r.type == ord("e"):
                self.entries[-1].end = r
            else:
                self.entries[-1].records.append(r)
        self.cut = None

    @property
    def encrypted(self):
        return bool(struct.unpack_from("<H", self.header.body, 2)[0] & 2)

    def find(self, path):
        for i, e in enumerate(self.entries):
            if e.path == path:
                return i
        raise SystemExit("no entry %r (have %r)" % (path, [e.path for e in self.entries]))

    def resign(self):
        if self.encrypted:
            raise SystemExit("an encrypted archive cannot be re-signed")
        final = hashlib.sha256(b"qcpack archive\0")
        final.update(self.header.raw())
        for e in self.entries:
            h = hashlib.sha256(b"qcpack entry records\0")
            h.update(e.begin.raw())
            for r in e.records:
                h.update(r.raw())
            body = e.end.body
            body[0:8] = e.begin.body[0:8]  # the index
            body[56:88] = h.digest()
            final.update(bytes(body))
        count = struct.pack("<Q", len(self.entries))
        self.final.body[0:8] = count
        final.update(bytes(self.final.body[0:24]))
        self.final.body[24:56] = final.digest()

    def serialize(self):
        out = bytearray(MAGIC) + self.header.raw()
        for e in self.entries:
            out += e.begin.raw()
            for r in e.records:
                out += r.raw()
            if e.end is not None:
                out += e.end.raw()
        if self.final is not None:
            out += self.final.raw()
        if self.cut is not None:
            out = out[:self.cut]
        return bytes(out)


def flip(archive, path, offset, fix, twice=False):
    e = archive.entries[archive.find(path)]
    for r in e.data_records():
        if offset < len(r.body) - (4 if twice else 0):
            r.body[offset] ^= 0x10
            if twice:
                r.body[offset + 4] ^= 0x10
            r.crc_ok = fix
            return
        offset -= len(r.body)
    raise SystemExit("entry %r has no byte %d" % (path, offset))


def resalt(archive, path, log2n):
    """Every piece of the entry's encrypted streams: a length (4), then
    version, cipher, log2N, r, p and the 16-byte salt."""
    e = archive.entries[archive.find(path)]
    salt = os.urandom(16)
    data, encrypted = [], False
    for r in e.records + [Record(ord("h"), b"\0" * 23)]:
        if r.type == ord("d"):
            data.append(r)
            continue
        if encrypted:
            joined = bytearray(b"".join(bytes(d.body) for d in data))
            at = 0
            while at + 4 + 21 <= len(joined):
                n, = struct.unpack_from("<I", joined, at)
                joined[at + 6] = log2n
                joined[at + 9:at + 25] = salt
                at += 4 + n
            for d in data:
                d.body, joined = joined[:len(d.body)], joined[len(d.body):]
        data = []
        encrypted = bool(struct.unpack_from("<H", r.body, 6)[0] & 0x08) and bytes(r.body[0:4]) != b"CSUM"


def apply(archive, op):
    name, _, rest = op.partition(":")
    args = rest.split(":") if rest else []
    ents = archive.entries
    if name == "rename":
        ents[archive.find(args[0])].set_names(path=args[1])
    elif name == "retarget":
        ents[archive.find(args[0])].set_names(target=args[1])
    elif name == "swap":
        i, j = archive.find(args[0]), archive.find(args[1])
        ents[i], ents[j] = ents[j], ents[i]
    elif name == "move":
        e = ents.pop(archive.find(args[0]))
        ents.insert(int(args[1]), e)
    elif name == "dup":
        i = archive.find(args[0])
        ents.insert(i + 1, ents[i])
    elif name == "drop":
        ents.pop(archive.find(args[0]))
    elif name == "droppiece":
        e = ents[archive.find(args[0])]
        heads = [k for k, r in enumerate(e.records) if r.type == ord("h")]
        if len(heads) < 3:
            raise SystemExit("entry %r has too few pieces" % args[0])
        start, stop = heads[1], heads[2]
        del e.records[start:stop]
    elif name in ("flip", "flipfix", "flip2fix"):
        flip(archive, args[0], int(args[1]), name != "flip", name == "flip2fix")
    elif name == "resalt":
        resalt(archive, args[0], int(args[1]))
    elif name == "header":
        archive.header.body[int(args[0])] = int(args[1])
    elif name == "cut":
        archive.cut = int(args[0])
    elif name == "cutfinal":
        archive.final = None
    else:
        raise SystemExit("unknown operation " + op)


def dump(archive):
    print("encrypted" if archive.encrypted else "plain", len(archive.entries), "entries")
    for e in archive.entries:
        kinds = "".join(chr(r.type) for r in e.records)
        print("%4d %-30s %s" % (e.index, e.path, kinds[:60]))


def main(argv):
    if len(argv) >= 2 and argv[1] == "--dump":
        dump(Archive(open(argv[0], "rb").read()))
        return
    src, dst, ops = argv[0], argv[1], argv[2:]
    resign = "--resign" in ops
    ops = [o for o in ops if o != "--resign"]
    archive = Archive(open(src, "rb").read())
    for op in ops:
        apply(archive, op)
    if resign:
        archive.resign()
    open(dst, "wb").write(archive.serialize())


if __name__ == "__main__":
    main(sys.argv[1:])
