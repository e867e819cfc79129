#!/usr/bin/env python3
# Writes the reverse-map harness's seed corpus: logs as the tree writes them
# (see fuzz_rmap.cc for the layout).
import os, struct

out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "fuzz_rmap")
os.makedirs(out, exist_ok=True)

def seed(name, flags, hdrs, nodes):
    body = b"".join(h.ljust(256, b"\0") for h in hdrs).ljust(4 * 256, b"\0")
    body += b"".join(n.ljust(64, b"\xff") for n in nodes).ljust(16 * 64, b"\xff")
    with open(os.path.join(out, name), "wb") as f:
        f.write(bytes([flags]) + body)

def header(*recs):
    return struct.pack("<III", 0, len(recs), 0) + b"\0" * 20 + b"".join(recs)

def record(l0_idx, node_num, seq):
    return struct.pack("<IIIIQHHI", 0, l0_idx // 1024, l0_idx, node_num, seq, 1, 0, 0)

node0 = struct.pack("<I", 5)           # key 0 at block 5, the rest empty
node1 = struct.pack("<II", 7, 8)       # keys 16 and 17
# One node; sealed, the nodes read.
seed("one_node", 3, [header(record(0, 0, 1))], [node0])
# Two header nodes: node 0 rewritten, node 1, then node 1 dropped; with the
# log's bounds 1 to 3 and without.
log = [header(record(0, 0, 1), record(1, 1, 2)), header(record(0, 2, 3))]
seed("rewritten", 3, log, [node0, node1, node0])
seed("bounded", 0xF, log, [node0, node1, node0])
seed("dropped", 3, [header(record(1, 1, 1)), header(record(1, 0xFFFFFFFC, 2))], [node0, node1])
# A log whose sequence ends at the top of its range (the node read spun for
# ever on it once).
top = (1 << 64) - 1
seed("top_sequence", 3, [header(record(0, 0, top - 1), record(1, 1, top))], [node0, node1])
