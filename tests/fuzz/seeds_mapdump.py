#!/usr/bin/env python3
# Writes the map-dump harness's seed corpus: the harness's sound dump and
# the damages the tests make to one (see fuzz_mapdump.cc for the layout).
import os, struct

out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "fuzz_mapdump")
os.makedirs(out, exist_ok=True)
HDR, CRCS, NODES = 0, 1 << 22, 2 << 22

def seed(name, flags, words=(0, 1), extra=(0, 0), patches=()):
    body = bytes([flags]) + struct.pack("<IIII", *words, *extra)
    for off, data in patches:
        body += struct.pack("<I", off)[:3] + bytes([len(data)]) + data
    with open(os.path.join(out, name), "wb") as f:
        f.write(body)

# A clean stop's dump, read back whole.
seed("sound", 0)
# An entry of node 0 moved to another block, every CRC written again:
# installed as it stands.
seed("node_rewritten", 7, patches=[(NODES + 4092, struct.pack("<I", 5000))])
# A map key without its block, the CRCs right: the node check refuses it.
seed("node_entry_zero", 7, patches=[(NODES + 4092, b"\0\0\0\0")])
# A node's bytes changed under its CRC.
seed("node_crc_wrong", 0, patches=[(NODES + 100, b"\x55")])
# The CRC block damaged, the header's CRCs right.
seed("crc_block_damaged", 6, patches=[(CRCS, b"\x01\x02\x03\x04")])
# The header: its magic, its CRC, another geometry.
seed("header_magic", 4, patches=[(HDR + 4, b"\x00\x00\x00\x00")])
seed("header_crc", 0, patches=[(HDR, b"\xff")])
seed("header_crc_blocks", 4, patches=[(HDR + 12, struct.pack("<I", 2))])
seed("header_node_blocks", 4, patches=[(HDR + 16, struct.pack("<I", 0xFFFFFFFF))])
# The segments' words: two segments of index 0, a dump never completed, an
# index past the last.
seed("two_segments_index_0", 16, extra=(0, 1))
seed("not_complete", 8, words=(0, 0))
seed("index_past_the_last", 8, words=(4, 1))
seed("second_segment_index_1", 16, extra=(1, 1))
# The only dump segment says index 1: no segment 0 to read the header from
# (the reader took a null segment once).
seed("first_segment_index_1", 8, words=(1, 1))
