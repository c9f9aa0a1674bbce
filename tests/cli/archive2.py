#!/usr/bin/env python3
"""Reads the record layout of a qcpack archive of format 2 for the tests.

  archive2.py ARCHIVE groups       one line per group: number kind start end
                                   (byte offsets of its 'G' record and just
                                   past its 'g' record; kind run, part, index)
  archive2.py ARCHIVE trailer      the offset of the trailer record
  archive2.py ARCHIVE headers      the offsets of the two header records
  archive2.py ARCHIVE members      one line per item of the index: group and
                                   name (an archive packed without -z and -e,
                                   whose index stream is stored as it is)
  archive2.py ARCHIVE header OUT OFFSET FORMAT VALUE
                                   OUT: ARCHIVE with the field at OFFSET of
                                   both header bodies packed with struct
                                   FORMAT, their CRCs and the trailer's
                                   digest made good again (an archive
                                   without -e, whose digests are unkeyed)
  archive2.py contained MEMBERS GROUP FILES OUT ERR
                                   after an unpack into OUT with its standard
                                   error in ERR: every file of FILES outside
                                   GROUP (by MEMBERS, the output of members)
                                   is restored exactly; every file of GROUP is
                                   restored exactly or absent and named; no
                                   entry outside GROUP is named; no temporary
                                   is left. Prints what is wrong; exit 1 then.
"""
import hashlib
import os
import re
import struct
import sys

MAGIC = b"\x89QCPAK2\n"
KINDS = {0: "run", 1: "part", 2: "index"}


def records(data):
    at = len(MAGIC)
    while at + 9 <= len(data):
        rtype = data[at]
        (length,) = struct.unpack_from("<I", data, at + 1)
        yield at, chr(rtype), data[at + 5:at + 5 + length]
        at += 9 + length


def varint(data, at):
    value, shift = 0, 0
    while True:
        byte = data[at]
        at += 1
        value |= (byte & 0x7F) << shift
        shift += 7
        if byte < 0x80:
            return value, at


def compact_names(content, at, items):
    """(group, name) of each item of a compact index, from `at`."""
    def signed(z):
        return (z >> 1) ^ -(z & 1)
    for k in range(items):
        if k % 1024 == 0:
            group, folders, last = 0, [], b""
        length, at = varint(content, at)
        body, at = content[at:at + length], at + length
        p = 2
        z, p = varint(body, p)
        group += signed(z)
        _, p = varint(body, p)  # where it starts
        ref, p = varint(body, p)
        if ref == 0:
            shared, p = varint(body, p)
            n, p = varint(body, p)
            newest = folders[-1] if folders else b""
            folders.append(newest[:shared] + body[p:p + n])
            p += n
            folder = folders[-1]
        else:
            folder = folders[ref - 1]
        for _ in range(7):  # entry, mode, mtime, nanoseconds, size, offset, length
            _, p = varint(body, p)
        shared, p = varint(body, p)
        n, p = varint(body, p)
        last = last[:shared] + body[p:p + n]
        yield group, folder + last


def members(data):
    """The index's items, from the plain bytes of the index group."""
    inside = False
    heads = 0
    content = b""
    flags = 0
    for at, rtype, body in records(data):
        if rtype == "H":
            (flags,) = struct.unpack_from("<H", body, 2)
        elif rtype == "G":
            inside = body[8] == 2
            heads = 0
        elif inside and rtype == "h":
            heads += 1
        elif inside and rtype == "d" and heads == 1:
            content += body
        elif rtype == "g":
            inside = False
    groups, items = struct.unpack_from("<QQ", content, 0)
    at = 16 + groups * 61
    if flags & 0x0020:
        for group, name in compact_names(content, at, items):
            print(group, name.decode("utf-8", "surrogateescape"))
        return
    for _ in range(items):
        group, _where, length = struct.unpack_from("<QQH", content, at)
        body = content[at + 18:at + 18 + length]
        plen, tlen = struct.unpack_from("<HH", body, 50)
        print(group, body[54:54 + plen].decode("utf-8", "surrogateescape"))
        at += 18 + length


def contained(members, group, files, out, err):
    inside = set()
    for line in open(members, encoding="utf-8", errors="surrogateescape"):
        g, name = line.rstrip("\n").split(" ", 1)
        if g == group:
            inside.add(name)
    text = open(err, encoding="utf-8", errors="replace").read()
    named = set(re.findall(r"damaged entry '([^']*)'", text))
    wrong = []
    for f in open(files, encoding="utf-8", errors="surrogateescape").read().split("\n"):
        if not f:
            continue
        got = os.path.join(out, f)
        same = os.path.isfile(got) and open(f, "rb").read() == open(got, "rb").read()
        if f in inside:
            if os.path.lexists(got) and not same:
                wrong.append(f + " restored wrong")
            elif not os.path.lexists(got) and f not in named:
                wrong.append(f + " lost but not named")
        elif not same:
            wrong.append(f + " (outside group " + group + ") not restored")
    for n in sorted(named - inside):
        wrong.append(n + " (outside group " + group + ") named")
    for root, _dirs, names in os.walk(out):
        wrong += [os.path.join(root, n) + " left behind" for n in names if n.startswith(".qcpack-")]
    for w in wrong[:5]:
        print(w)
    return 1 if wrong else 0


def rewrite_header(data, out, offset, fmt, value):
    from archive_tool import frame
    data = bytearray(data)
    index_digest = None
    for at, rtype, body in list(records(bytes(data))):
        if rtype == "H":
            body = bytearray(body)
            struct.pack_into("<" + fmt, body, int(offset), int(value))
            data[at:at + 9 + len(body)] = frame(ord("H"), bytes(body))
            header = bytes(body)
        elif rtype == "G":
            is_index = body[8] == 2
        elif rtype == "g" and is_index:
            index_digest = body[16:48]
        elif rtype == "Z":
            covered = body[:48]
            digest = hashlib.sha256(b"qcpack archive 2\0" + header + covered + index_digest).digest()
            data[at:at + 9 + len(body)] = frame(ord("Z"), covered + digest)
    open(out, "wb").write(bytes(data))


def main():
    if sys.argv[1] == "contained":
        sys.exit(contained(*sys.argv[2:7]))
    data = open(sys.argv[1], "rb").read()
    assert data.startswith(MAGIC), "not an archive of format 2"
    what = sys.argv[2]
    if what == "members":
        return members(data)
    if what == "header":
        return rewrite_header(data, *sys.argv[3:7])
    start = None
    for at, rtype, body in records(data):
        if what == "headers" and rtype == "H":
            print(at)
        if what == "trailer" and rtype == "Z":
            print(at)
        if what == "groups":
            if rtype == "G":
                start = at
                number = struct.unpack_from("<Q", body, 0)[0]
                kind = KINDS[body[8]]
            elif rtype == "g":
                print(number, kind, start, at + 9 + len(body))


if __name__ == "__main__":
    main()
