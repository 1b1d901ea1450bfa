#!/usr/bin/env python3
# SPDX-License-Identifier: LGPL-2.1-or-later
"""Prints the md5 of a Matroska file with its random bytes blanked.

The Matroska muxer draws the segment and track UIDs at random for every file
it writes (they are copied into the tags), so two writes of the same packets
differ in those bytes and in the CRC-32 elements that cover them. Blanking
exactly those values leaves every other byte to compare.
"""
import hashlib
import sys

MASTERS = {0x18538067, 0x114D9B74, 0x4DBB, 0x1549A966, 0x1654AE6B, 0xAE, 0x1254C367, 0x7373,
           0x63C0, 0x1F43B675, 0x1C53BB6B, 0xBB, 0xB7}
RANDOM = {0x73A4, 0x73C5, 0x63C5, 0xBF}  # SegmentUID, TrackUID, TagTrackUID, CRC-32


def vint(data, pos, keep_marker):
    first = data[pos]
    length = 1
    while length <= 8 and not first & (0x80 >> (length - 1)):
        length += 1
    if length > 8:
        raise ValueError(f"bad EBML number at {pos}")
    value = first if keep_marker else first & (0xFF >> length)
    for byte in data[pos + 1:pos + length]:
        value = value << 8 | byte
    unknown = not keep_marker and value == (1 << (7 * length)) - 1
    return value, length, unknown


def blank(data, start, end):
    pos = start
    while pos < end:
        element, id_length, _ = vint(data, pos, True)
        size, size_length, unknown = vint(data, pos + id_length, False)
        body = pos + id_length + size_length
        stop = end if unknown else min(body + size, end)
        if element in RANDOM:
            data[body:stop] = bytes(stop - body)
        elif element in MASTERS:
            blank(data, body, stop)
        pos = stop


def main():
    with open(sys.argv[1], "rb") as f:
        data = bytearray(f.read())
    blank(data, 0, len(data))
    print(hashlib.md5(data).hexdigest())


if __name__ == "__main__":
    main()
