#!/usr/bin/env python3
"""Writes archives of format 2 that disagree with themselves, for the tests.

An archive the tool packed without -z and -e is taken apart into its groups
and their items, changed as asked, and put together again with every length,
CRC, checksum and digest made anew, so that only the change is wrong. The
index is rebuilt from the items, in the form the archive had.

  rewrite2.py IN OUT EDIT...
    index:NAME:FIELD=VALUE   the index's items of NAME, not the group's
    group:NAME:FIELD=VALUE   the items of NAME in their group, not the index's
    item:NAME:FIELD=VALUE    both
        FIELD: path, mode (octal), size, mtime, type (f, d, l, ...), target,
        offset, length (stored bytes), and for the index alone group and at
        (where the header starts in the group's stream; +N: N bytes on)
    content:NAME:TEXT        the bytes the group stores for NAME (its length
                             follows them, in the group and the index)
    unlist:NAME              the index does not list NAME's items
    place:GROUP:FIELD=VALUE  the index's record of a group: offset, bytes,
                             items (by default, those the index lists), kind
  rewrite2.py many IN OUT N  N groups of one file each: the first file of IN
                             again and again under names f0, f1, ...
"""
import copy
import hashlib
import struct
import sys

MAGIC = b"\x89QCPAK2\n"
FLAG_COMPACT = 0x0020
FLAG_SHORT_DIGESTS = 0x0040
MEDIA_ENCRYPTED = 0x0008
MEDIA_COMPRESSED = 0x0010
MEDIA_CHECKSUMMED = 0x0020
MEDIA_SEALED = 0x0080
MOST_DATA = 1 << 20


def _crc_table():
    table = []
    for n in range(256):
        c = n
        for _ in range(8):
            c = (c >> 1) ^ 0x82F63B78 if c & 1 else c >> 1
        table.append(c)
    return table


CRC_TABLE = _crc_table()


def crc32c(data):
    c = 0xFFFFFFFF
    table = CRC_TABLE
    for b in data:
        c = table[(c ^ b) & 0xFF] ^ (c >> 8)
    return c ^ 0xFFFFFFFF


def record(rtype, body):
    head = bytes([ord(rtype)]) + struct.pack("<I", len(body))
    return head + body + struct.pack("<I", crc32c(head + body))


def records(data):
    at = len(MAGIC)
    while at + 9 <= len(data):
        (length,) = struct.unpack_from("<I", data, at + 1)
        yield chr(data[at]), data[at + 5:at + 5 + length]
        at += 9 + length


def digest(label, *parts):
    h = hashlib.sha256(label.encode() + b"\0")
    for p in parts:
        h.update(p)
    return h.digest()


def xor_checksum(data):
    """The library's checksum: byte i of the stream XORed into byte i % 4."""
    data = data + b"\0" * (-len(data) % 4)
    value = 0
    for (word,) in struct.iter_unpack("<I", data):
        value ^= word
    return struct.pack("<I", value)


def stream_header(stream_id, length, media, first):
    words = stream_id + struct.pack("<HHQHH", 0, media, length, 0, 0)
    check = 0
    for (w,) in struct.iter_unpack("<H", words):
        check ^= w
    return words + struct.pack("<H", check) + bytes([first])


def stream_records(stream_id, stream):
    """A stored stream as the packer hands it out with sealed headers."""
    out = [record("h", stream_header(stream_id, len(stream), MEDIA_CHECKSUMMED | MEDIA_SEALED, 1))]
    for at in range(0, len(stream), MOST_DATA):
        out.append(record("d", stream[at:at + MOST_DATA]))
    out.append(record("h", stream_header(b"CSUM", 4, MEDIA_SEALED, 0)))
    out.append(record("d", xor_checksum(stream)))
    return b"".join(out), len(stream) + 4


FIXED = struct.Struct("<QBBIqIQQQHH")  # the item header after its length
M64 = (1 << 64) - 1


def var(v):
    v &= M64
    out = bytearray()
    while v >= 0x80:
        out.append(v & 0x7F | 0x80)
        v >>= 7
    out.append(v)
    return bytes(out)


def signed(d):
    d &= M64
    return var(((d << 1) & M64) ^ (M64 if d >> 63 else 0))


def text(b):
    return var(len(b)) + b


def shared(before, b):
    n = 0
    while n < min(len(before), len(b)) and before[n] == b[n]:
        n += 1
    return var(n) + text(b[n:])


class Compact:
    """The compact form's predictions, as the items before leave them."""
    RESTART = 1024

    def __init__(self):
        self.count = 0

    def restart(self):
        self.group = self.next_at = self.next_entry = self.mode = self.mtime = 0
        self.last = b""
        self.folders = []  # [name, next entry]
        self.numbers = {}

    def encode(self, group, at, item):
        if self.count % self.RESTART == 0:
            self.restart()
        self.count += 1
        body = bytes([ord(item.type), item.flags])
        body += signed(group - self.group) + signed(at - (self.next_at if group == self.group else 0))
        slash = item.path.rfind(b"/")
        folder = item.path[:slash + 1] if slash >= 0 else b""
        last = item.path[len(folder):]
        if folder in self.numbers:
            number = self.numbers[folder]
            body += var(number + 1)
            next_entry = self.folders[number][1]
        else:
            body += var(0) + shared(self.folders[-1][0] if self.folders else b"", folder)
            number = len(self.folders)
            self.numbers[folder] = number
            self.folders.append([folder, 0])
            next_entry = self.next_entry
        body += signed(item.entry - next_entry) + var(item.mode ^ self.mode)
        body += signed((item.mtime & M64) - self.mtime) + var(item.ns) + var(item.size) + var(item.offset)
        body += var(item.size - item.offset - item.length) + shared(self.last, last) + text(item.target)
        rest = item.rest
        if item.flags & 2:  # a map: span, count, each extent
            span, count = struct.unpack_from("<QH", rest)
            body += var(span) + var(count)
            end = 0
            for k in range(count):
                offset, length = struct.unpack_from("<QQ", rest, 10 + 16 * k)
                body += var(offset - end) + var(length)
                end = offset + length
            rest = rest[10 + 16 * count:]
        if item.flags & 1:  # extras: owner, device, attributes
            uid, gid, rdev, u, g = struct.unpack_from("<IIQBB", rest)
            body += var(uid) + var(gid) + var(rdev) + text(rest[18:18 + u]) + text(rest[18 + u:18 + u + g])
            rest = rest[18 + u + g:]
            attributes = []
            if rest:
                (n,) = struct.unpack_from("<H", rest)
                p = 2
                for _ in range(n):
                    k = rest[p]
                    (v,) = struct.unpack_from("<H", rest, p + 1 + k)
                    attributes.append((rest[p + 1:p + 1 + k], rest[p + 3 + k:p + 3 + k + v]))
                    p += 3 + k + v
            body += var(len(attributes))
            for name, value in attributes:
                body += text(name) + text(value)
        self.group = group
        self.next_at = (at + len(item.header()) + item.length + 32) & M64
        self.next_entry = (item.entry + 1) & M64
        self.mode = item.mode
        self.mtime = item.mtime & M64
        self.folders[number][1] = (item.entry + 1) & M64
        self.last = last
        return var(len(body)) + body


class Item:
    def __init__(self, header, content=b""):
        (self.entry, t, self.flags, self.mode, self.mtime, self.ns, self.size, self.offset, self.length,
         plen, tlen) = FIXED.unpack_from(header, 0)
        self.type = chr(t)
        at = FIXED.size
        self.path = header[at:at + plen]
        self.target = header[at + plen:at + plen + tlen]
        self.rest = header[at + plen + tlen:]  # map and extras, as stored
        self.content = content
        self.group = self.at = None
        self.shift = 0  # added to where the index says it starts

    def header(self):
        body = FIXED.pack(self.entry, ord(self.type), self.flags, self.mode, self.mtime, self.ns, self.size,
                          self.offset, self.length, len(self.path), len(self.target))
        body += self.path + self.target + self.rest
        return struct.pack("<H", len(body)) + body

    def set(self, field, value):
        if field in ("path", "target"):
            setattr(self, field, value.encode("utf-8", "surrogateescape"))
        elif field == "type":
            self.type = value
        elif field == "mode":
            self.mode = int(value, 8)
        elif field == "at" and value.startswith("+"):
            self.shift = int(value[1:], 0)
        else:
            setattr(self, field, int(value, 0))


class Archive:
    def __init__(self, data):
        assert data.startswith(MAGIC), "not an archive of format 2"
        self.groups = []  # [number, kind, first entry, [Item]]
        self.tail = b""  # what the index holds after its items
        group = None
        for rtype, body in records(data):
            if rtype == "H":
                self.header = body
            elif rtype == "G":
                number, kind, items, first, _ = struct.unpack_from("<QB3xIQQ", body)
                group = [number, kind, first, items, [], []]
            elif rtype == "h":
                media, comp = struct.unpack_from("<H", body, 6)[0], struct.unpack_from("<H", body, 18)[0]
                assert comp == 0 and not media & (MEDIA_ENCRYPTED | MEDIA_COMPRESSED), "packed with -z or -e"
                group[5].append(b"")
            elif rtype == "d":
                group[5][-1] += body
            elif rtype == "g":
                if group[1] == 2:
                    self.tail = self._index_tail(group[5][0])
                else:
                    self.groups.append([group[0], group[1], group[2], self._items(group[5][0], group[3])])
        (self.flags,) = struct.unpack_from("<H", self.header, 2)
        self.digest_size = 16 if self.flags & FLAG_SHORT_DIGESTS else 32
        # The index's view: its own copy of every item.
        self.index = []
        for g in self.groups:
            for item in g[3]:
                listed = copy.copy(item)
                listed.group = g[0]
                self.index.append(listed)
        self.places = {}

    def _items(self, stream, count):
        items, at = [], 0
        dsize = 16 if struct.unpack_from("<H", self.header, 2)[0] & FLAG_SHORT_DIGESTS else 32
        for _ in range(count):
            (n,) = struct.unpack_from("<H", stream, at)
            item = Item(stream[at + 2:at + 2 + n])
            at += 2 + n
            item.content = stream[at:at + item.length]
            at += item.length + dsize
            items.append(item)
        return items

    def _index_tail(self, stream):
        groups, items = struct.unpack_from("<QQ", stream, 0)
        at = 16 + 61 * groups
        compact = struct.unpack_from("<H", self.header, 2)[0] & FLAG_COMPACT
        for _ in range(items):
            if compact:
                length, shift = 0, 0
                while True:
                    b = stream[at]
                    at += 1
                    length |= (b & 0x7F) << shift
                    shift += 7
                    if b < 0x80:
                        break
                at += length
            else:
                at += 18 + 2 + struct.unpack_from("<H", stream, at + 16)[0]
        return stream[at:]

    def named(self, items, name):
        found = [i for i in items if i.path == name.encode("utf-8", "surrogateescape")]
        assert found, "no item named " + name
        return found

    def edit(self, edit_text):
        what, rest = edit_text.split(":", 1)
        if what in ("index", "group", "item"):
            name, change = rest.rsplit(":", 1)
            field, value = change.split("=", 1)
            views = {"index": [self.index], "group": [self.stored()], "item": [self.index, self.stored()]}[what]
            targets = [i for view in views for i in self.named(view, name)]
            for item in targets:
                item.set(field, value)
        elif what == "content":
            name, text = rest.split(":", 1)
            for item in self.named(self.stored(), name) + self.named(self.index, name):
                item.content = text.encode()
                item.length = item.size = len(item.content)
        elif what == "unlist":
            gone = self.named(self.index, rest)
            self.index = [i for i in self.index if i not in gone]
        elif what == "place":
            group, change = rest.split(":", 1)
            field, value = change.split("=", 1)
            self.places.setdefault(int(group), {})[field] = int(value, 0)
        else:
            raise SystemExit("unknown edit " + edit_text)

    def stored(self):
        return [i for g in self.groups for i in g[3]]

    def write(self):
        header = self.header
        out = bytearray(MAGIC + record("H", header) * 2)
        table = []
        where = {}  # id of a stored item: (group, at)
        for number, kind, first, items in self.groups:
            stream = bytearray()
            digests = b""
            for item in items:
                where[id(item)] = len(stream)
                head = item.header()
                d = digest("qcpack item", struct.pack("<Q", number), head, item.content)[:self.digest_size]
                stream += head + item.content + d
                digests += d
            begin = struct.pack("<QB3xIQQ", number, kind, len(items), first, len(stream))
            group_digest = digest("qcpack group", begin, digests)
            body, packed = stream_records(b"GRUP", bytes(stream))
            start = len(out)
            out += record("G", begin) + body + record("g", struct.pack("<QQ", number, packed) + group_digest)
            listed = sum(1 for i in self.index if i.group == number)
            place = {"offset": start, "bytes": len(out) - start, "items": listed, "kind": kind}
            place.update(self.places.get(number, {}))
            table.append(struct.pack("<QQQBI", number, place["offset"], place["bytes"], place["kind"],
                                     place["items"]) + group_digest)
        # Index items keep the place of the stored item they were copied from, unless told otherwise.
        stored_at = {}
        for number, _, _, items in self.groups:
            for item in items:
                stored_at[(item.entry, item.offset, number)] = where[id(item)]
        index = bytearray(struct.pack("<QQ", len(table), len(self.index)) + b"".join(table))
        compact = Compact() if self.flags & FLAG_COMPACT else None
        for item in self.index:
            at = item.at if item.at is not None else stored_at.get((item.entry, item.offset, item.group), 0)
            at += item.shift
            if compact:
                index += compact.encode(item.group, at, item)
            else:
                index += struct.pack("<QQ", item.group, at) + item.header()
        index += self.tail
        number = len(self.groups)
        begin = struct.pack("<QB3xIQQ", number, 2, 0, 0, len(index))
        index_digest = digest("qcpack index", begin, bytes(index))
        body, packed = stream_records(b"INDX", bytes(index))
        index_at = len(out)
        out += record("G", begin) + body + record("g", struct.pack("<QQ", number, packed) + index_digest)
        firsts = [i for i in self.index if i.offset == 0]
        covered = struct.pack("<QQQQQQ", number, index_at, len(out) - index_at, number, len(firsts),
                              sum(i.size for i in firsts))
        out += record("Z", covered + digest("qcpack archive 2", header, covered, index_digest))
        return bytes(out)


def many(source, target, count):
    """count groups of one file each, from the first file of source."""
    a = Archive(open(source, "rb").read())
    model = next(i for i in a.stored() if i.type == "f" and i.offset == 0)
    groups = []
    for n in range(count):
        item = copy.copy(model)
        item.entry = n
        item.path = b"f%d" % n
        groups.append([n, 0, n, [item]])
    a.groups = groups
    a.index = []
    for g in groups:
        listed = copy.copy(g[3][0])
        listed.group = g[0]
        a.index.append(listed)
    open(target, "wb").write(a.write())


def main():
    if sys.argv[1] == "many":
        return many(sys.argv[2], sys.argv[3], int(sys.argv[4]))
    a = Archive(open(sys.argv[1], "rb").read())
    for edit_text in sys.argv[3:]:
        a.edit(edit_text)
    open(sys.argv[2], "wb").write(a.write())


if __name__ == "__main__":
    main()
