#!/usr/bin/env python3
# Writes the NOR tables harness's seed corpus: the bad-block tables, P/E
# counts and format records the tests store (see fuzz_nortab.cc for the
# layout).
import os, struct, zlib

out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "fuzz_nortab")
os.makedirs(out, exist_ok=True)

# The driver's CRC-32: the reflected table walk, no inversions (seed 0).
def crc(b, seed=0):
    return zlib.crc32(b, seed ^ 0xFFFFFFFF) ^ 0xFFFFFFFF

def seed(name, kind, flags, geo, table, trailer=b"\0" * 40):
    with open(os.path.join(out, name), "wb") as f:
        f.write(bytes([kind, flags]) + bytes(geo) + trailer + table)

# Trailer of LEB 0, sequence 1; the harness seals it (flags bit 0).
def trailer(leb=0, seq=1):
    return struct.pack("<IIII", 3, 0, leb, seq) + b"\0" * 16 + struct.pack("<II", 0, 0x12345ABC)

# ---- bad blocks: 4 x 4 subchannels of 64 blocks, slices 0 and 1
def bb_table(entries, eps=1024, slices=2):
    t = bytearray(b"\xff" * (eps * slices // 2))
    for i, code in entries.items():
        t[i // 2] = (t[i // 2] & ~(0xF << 4 * (i % 2)) & 0xFF) | code << 4 * (i % 2)
    return bytes(t)

bb_geo = [0x0F, 64, 0x03, 0x00]
seed("bb_erased", 0, 0, bb_geo, b"")
seed("bb_marks", 0, 0, bb_geo,
     bb_table({5: 5, 1024 + 2 * 64 + 7: 5, 9: 4, 1024 + 10: 7, 11: 14, 3: 5, 4: 2}))
seed("bb_poison", 0, 0, bb_geo, bb_table({20: 8, 1024 + 3 * 256 + 30: 8}))
seed("bb_sixteen_slices", 0, 0, [0x0F, 64, 0xFF, 0xFF], bb_table({6: 9, 3 * 1024 + 581: 6}, slices=16))

# ---- P/E counts: 2048 blocks of 1 MiB, 16 DBs
pe_geo = [3, 2048 & 0xFF, 2048 >> 8, 16]
img = [0] * 1024
img[0], img[1] = 0x0100, 0xFFFF
seed("pe_values", 1, 1, pe_geo, struct.pack("<1024H", *img), trailer())
seed("pe_rated_past_16_bits", 1, 5, pe_geo, struct.pack("<1024H", *img), trailer())
seed("pe_two_copies", 1, 3, pe_geo, struct.pack("<4H", 7, 8, 9, 10), trailer())
seed("pe_never_written", 1, 0, pe_geo, b"")

# ---- format record: the port's header, version 2 with its CRCs
def qf_header(boot, rom, version=2, hdr_bad=False, data_bad=False):
    h = struct.pack("<HHI", 0, version, 1234) + b"\0" * 32
    hc = crc(h) ^ (0x100 if hdr_bad else 0)
    tail = struct.pack("<BI", boot, rom)
    dc = crc(tail) ^ (1 if data_bad else 0)
    return h + struct.pack("<I", hc) + tail + struct.pack("<I", dc)

rest = bytes((i * 7) & 0xFF for i in range(53, 512))
seed("qf_version_2", 2, 1, [0, 0, 0, 0], qf_header(1, 0x01020304) + rest, trailer())
seed("qf_version_1", 2, 1, [0, 0, 0, 0], qf_header(1, 0x01020304, 1, True, True) + rest, trailer())
seed("qf_bad_data_crc", 2, 1, [0, 0, 0, 0], qf_header(1, 5, data_bad=True) + rest, trailer())
seed("qf_ignored_error", 2, 5, [0, 0, 0, 0], qf_header(1, 5, data_bad=True) + rest, trailer())
seed("qf_zero_header", 2, 1, [0, 0, 0, 0], b"\0" * 53 + rest, trailer())
seed("qf_never_written", 2, 0, [0, 0, 0, 0], b"")
