"""Firmware images for the tests: a 128-byte header (magic, type, CRC,
payload length, version, compatibility words), then the payload.  Every field
can be broken on purpose.  The CRC is the table loop from 0 without
inversion at either end: the complement of zlib's crc32 from 0xFFFFFFFF."""

import struct
import zlib

HOST_PROJECT = 300  # the runner's host board: project 300, hardware 1.0
HOST_HW = 0x10
RUNNING_VERSION = (10, 4, 1)  # the program's own software release


def crc(payload):
    return ~zlib.crc32(payload, 0xFFFFFFFF) & 0xFFFFFFFF


def payload_bytes(n, seed=1):
    """n bytes that differ from position to position."""
    return bytes((i * 131 + seed + (i >> 8)) & 0xFF for i in range(n))


def build(payload, *, magic=b"LBDF", kind=b"RTFS", crc_value=None, length=None,
          project=HOST_PROJECT, hw=HOST_HW, version=(1, 2, 3)):
    head = magic + kind
    head += struct.pack(">II", crc(payload) if crc_value is None else crc_value,
                        len(payload) if length is None else length)
    head += bytes(16) + struct.pack(">BBH", *version) + bytes(32)
    words = [0, project | hw << 24] + [0] * 13
    head += struct.pack("<15I", *words)
    assert len(head) == 128
    return head + payload
