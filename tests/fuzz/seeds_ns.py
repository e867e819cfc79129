#!/usr/bin/env python3
# Writes the namespace harness's seed corpus: namespace 0 empty or holding
# namespaces as the driver writes them, then requests as the tests send
# them (see fuzz_ns.cc for the layout).
import os, struct

out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "fuzz_ns")
os.makedirs(out, exist_ok=True)
META = 12 + 4 + 2 * (64 + 80 + 256 + 64)

def seed(name, body):
    with open(os.path.join(out, name), "wb") as f:
        f.write(body)

def req(op, name, size, total, dirty, cbyte=0, mode=0, ebyte=0, krs=(), owner=0):
    r = bytes([op]) + name.encode().ljust(16, b"\0")[:16] + struct.pack("<QQQ", size, total, dirty)
    r += bytes([cbyte, mode, ebyte, len(krs)])
    kr = b"".join(struct.pack("<QQ", a, b) for a, b in krs)
    return r + kr.ljust(128, b"\0") + struct.pack("<I", owner)

def rec_tail(size, total, dirty, kr_count, owner, mode=1, pvt=0):
    return struct.pack("<QQQ", size, total, dirty) + b"made".ljust(32, b"\0") + \
        struct.pack("<IBBBBIIII", kr_count, 0, 0, mode, 0, pvt, owner, 0, 0)

def ns_meta(name, tail, krs=()):
    kr = b"".join(struct.pack("<QQ", a, b) for a, b in krs)
    return name.encode().ljust(64, b"\0") + tail + kr.ljust(256, b"\0") + b"\0" * 64

empty = b"\0" * META
# An empty namespace 0, then creations as the tests make them.
seed("create", empty + req(0, "alpha", 64 << 20, 1 << 29, (1 << 64) - 1, 7, 0, 9,
                           [(0, (1 << 20) - 1), (1 << 20, (2 << 20) - 1)]))
seed("create_owner_delete", empty + req(0, "plain", 8 << 20, 16 << 20, 4 << 20) +
     req(2, "\x01", 0, 0, 0, owner=2) + req(1, "plain", 0, 0, 0))
seed("create_full", empty + req(0, "beta", 64 << 20, (1 << 64) - 1, 1 << 20) +
     req(0, "gamma", 64 << 20, 1 << 20, 1 << 20))
# Stored namespaces: one owned with a range, one without an owner.
meta = struct.pack("<III", 0, 8, 2) + bytes([1, 3, 0, 0]) + \
    ns_meta("ok", rec_tail(64 << 20, 64 << 20, 1 << 20, 1, 2), [(0, 9)]) + \
    ns_meta("fine", rec_tail(64 << 20, 64 << 20, 1 << 20, 0, 0))
seed("stored", meta)
seed("stored_then_delete", meta + req(1, "ok", 0, 0, 0) + req(0, "ok", 4096, 4096, 4096))
