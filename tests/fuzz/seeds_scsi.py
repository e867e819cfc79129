#!/usr/bin/env python3
# Writes the SCSI harness's seed corpus: the commands the adapter's tests
# send, in the harness's input layout (see fuzz_scsi.cc).
import os, struct, sys

out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "fuzz_scsi")
os.makedirs(out, exist_ok=True)

def seed(name, cdb, buf_len, flags=0, data=b""):
    b = bytes([len(cdb), flags]) + struct.pack("<I", buf_len)[:3] + bytes(cdb) + data
    with open(os.path.join(out, name), "wb") as f:
        f.write(b)

def rw10(op, lba, n): return [op, 0] + list(struct.pack(">I", lba)) + [0] + list(struct.pack(">H", n)) + [0]
def rw16(op, lba, n): return [op, 0] + list(struct.pack(">Q", lba)) + list(struct.pack(">I", n)) + [0, 0]

R = 1
seed("tur", [0, 0, 0, 0, 0, 0], 0, R)
seed("inquiry", [0x12, 0, 0, 0, 96, 0], 96, R)
for page in (0x00, 0x80, 0x83, 0xB0, 0xB1, 0xC0):
    seed("vpd_%02x" % page, [0x12, 1, page, 0, 255, 0], 255, R)
seed("capacity10", [0x25] + [0] * 9, 8, R)
seed("capacity16", [0x9E, 0x10] + [0] * 11 + [32, 0, 0], 32, R)
seed("report_luns", [0xA0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 0, 0], 16, R | 4)
seed("request_sense", [0x03, 0, 0, 0, 64, 0], 18, R)
seed("mode_sense", [0x1A, 0, 0x3F, 0, 255, 0], 255, R)
seed("sync_cache", [0x35] + [0] * 9, 0, R)
pattern = bytes((i * 13 + 5) & 0xFF for i in range(512))
seed("write10", rw10(0x2A, 16, 8), 8 * 512, 0, pattern)
seed("read10", rw10(0x28, 16, 8), 8 * 512, R)
seed("write10_unaligned", rw10(0x2A, 3, 5), 5 * 512, 0, pattern[:100])
seed("write10_sg", rw10(0x2A, 40, 3), 3 * 512, 16, pattern)
seed("write16", rw16(0x8A, 100, 24), 24 * 512, 0, pattern)
seed("read16", rw16(0x88, 100, 24), 24 * 512, R)
seed("write6", [0x0A, 0, 0, 7, 1, 0], 512, 0, b"\x5a")
seed("read6", [0x08, 0, 0, 7, 1, 0], 512, R)
seed("read10_cut", rw10(0x28, 0, 8), 8 * 512, R | 2, b"\x64")
seed("dump_write10", rw10(0x2A, 200, 2), 2 * 512, 8, pattern)
# What runs found, kept as seeds: a READ into 512-byte elements off the DMA
# alignment (after write10_unaligned), and a READ on the dump path.
seed("read10_sg_cut", rw10(0x28, 0, 8), 8 * 512, R | 2 | 16, b"\x64")
seed("dump_read10", rw10(0x28, 0, 8), 8 * 512, R | 8)
