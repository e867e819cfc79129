#!/usr/bin/env python3
# Writes the records harness's seed corpus: a good record of each kind, as
# the card and the FTL write them (see fuzz_records.cc for the layout).
import os, struct

out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "fuzz_records")
os.makedirs(out, exist_ok=True)

def seed(name, kind, body, seal=1):
    with open(os.path.join(out, name), "wb") as f:
        f.write(bytes([kind, seal]) + body)

def text(s, n): return s.encode().ljust(n, b"\0")

# OTP (kind 0): versions 1, 2 and 5, the CRC sealed by the harness.
v1 = struct.pack("<H", 1) + text("PN-0001", 30) + struct.pack("<IH", 0x0C0E, 7) + \
     text("SN000123", 16) + struct.pack("<H", 3) + text("first", 64) + b"\0" * 4
seed("otp_v1", 0, v1)
seed("otp_v2", 0, struct.pack("<H", 2) + text("PN-0002", 80) + text("SN000456", 16) + b"\0" * 278)
seed("otp_v5", 0, struct.pack("<H", 5) + text("PN-0005", 65) + text("TA-SERIAL", 26) + b"\0" * 1147)
# OEM (kind 1): versions 1 and 2.
oem = text("NCXVEND", 8) + text("NCX-FLASH-CARD", 16) + text("5.1", 28) + text("", 0)
seed("oem_v1", 1, struct.pack("<H", 1) + text("NCXVEND", 8) + text("NCX-FLASH-CARD", 16) +
     text("5.1", 4), 0)
seed("oem_v2", 1, struct.pack("<H", 2) + text("NCXVEND", 8) + text("NCX-FLASH-CARD", 16) +
     text("5.1", 4) + b"\0" * 116 + text("SERIAL2", 16), 0)
# Superblock (kind 2) of the harness's instance.
sb = struct.pack("<8I", 0x66746C01, 140, 8 * 65536 * 4, 65536, 262144, 4096, 4096, 512) + \
     struct.pack("<QQ", 4 * 2 * 262144, 0)
seed("superblock", 2, sb)
seed("superblock_old", 2, struct.pack("<2I", 0x66746C01, 139) + sb[8:])
# Segment headers (kind 3): an active one and the map dump's.
seed("segh_active", 3, struct.pack("<8I", 1, 8, 0x2, 5, 10, 0, 0, 0x1234))
seed("segh_dump", 3, struct.pack("<8I", 2, 16, 0x200, 1, 3, 0, 0, 0x1234) + struct.pack("<4I", 1, 0, 0, 0))
seed("segh_mtlog", 3, struct.pack("<8I", 3, 24, 0x1000A, 9, 1, 0, 0, 0x1234))
# Metadata-log records (kind 4): one of each layout (flags: sealed, sparse,
# attributes), a map update of block 7 to 300 at sequence 5.
seed("mtlog", 4, struct.pack("<IIQ", 0, 1, 5) + struct.pack("<II", 7, 300) + b"\0" * 40, 1)
seed("mtlog_attr", 4, struct.pack("<IIQ", 0, 1, 5) + struct.pack("<IIII", 7, 300, 2, 0) + b"\0" * 32, 5)
seed("mtlog_sparse", 4, struct.pack("<IIQ", 0, 2, 5) + struct.pack("<QII", 7, 1, 300) +
     struct.pack("<QII", 8, 1, 301) + b"\0" * 16, 3)
# Software data fields (kind 5): a 32-bit field and a string, sealed; then
# the id and value the harness writes.
def field(fid, ftype, value):
    return struct.pack("<IHB", 0x7896EDCB, fid, ftype) + b"\0" * 13 + value.ljust(40, b"\0") + b"\0" * 4
area = field(3, 2, struct.pack("<I", 42)) + field(7, 4, b"NCX")
seed("sdf", 5, area + b"\0" * (1989 - len(area)) + struct.pack("<H", 9) + struct.pack("<Q", 5))
