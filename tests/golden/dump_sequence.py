#!/usr/bin/env python3
"""Prints a golden sequence (.qcseq) call by call, for looking into one:
   dump_sequence.py FILE.qcseq"""
import struct
import sys


def main(path):
    data = open(path, "rb").read()
    at = 0
    while at < len(data):
        op = data[at]
        at += 1
        if op == 0:
            sid, fs, media, length, enc, cmp, check = struct.unpack_from("<IHHQHHH", data, at)
            first = data[at + 22]
            at += 23
            name = struct.pack("<I", sid).decode("latin-1")
            print(f"header {name!r} fs=0x{fs:04X} media=0x{media:04X} length={length} "
                  f"enc={enc} cmp={cmp} check=0x{check:04X} firstPiece={first}")
        elif op == 1:
            (n,) = struct.unpack_from("<H", data, at)
            at += 2 + n
            print(f"  bytes {n}")
        else:
            sys.exit(f"{path}: unknown op {op} at {at - 1}")
    if at != len(data):
        sys.exit(f"{path}: cut short")


if __name__ == "__main__":
    main(sys.argv[1])
