#!/usr/bin/env python3
# Writes the management harness's seed corpus: the requests the management
# tests send, in the harness's input layout (see fuzz_mgmt.cc).
import os, struct

out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "fuzz_mgmt")
os.makedirs(out, exist_ok=True)

USER, USER_FILE, COMPAT = 1, 2, 4
ZONE = 1

def seed(name, who, target, word, rec=b""):
    with open(os.path.join(out, name), "wb") as f:
        f.write(bytes([who, target]) + struct.pack("<I", word) + rec)

def ioc(d, nr, size): return (d << 30) | (size << 16) | (0xA6 << 8) | nr
def mod(m): return m << 4

# Module 0: the port layer (zeros past the header, as the harness pads).
def port(op, sub=0, word32=0):
    r = struct.pack("<I12sI4sQ", 0x73, b"a", op, b"", sub) + struct.pack("<I", word32)
    return r
seed("port_info", 0, mod(0), 1775, port(0))
seed("port_beacon_read", 0, mod(0), 1775, port(1, 1, 0))
seed("port_version", 0, mod(0), 1775, port(2))
seed("port_mininfo", 0, mod(0), 1775, port(3, 1))
seed("port_configure_user", USER, mod(0), 1775, port(4))
# Module 1: the scheduler.
def sch(op): return struct.pack("<I9sII", 0x78, b"a", 0, op)
for op, n in ((2, "get_config"), (3, "get_diag"), (5, "get_pwr"), (7, "get_temp"), (10, "version")):
    seed("sch_" + n, 0, mod(1), 99417, sch(op))
seed("sch_erase_user", USER, mod(1), 99417, sch(9))
seed("sch_version_compat", COMPAT, mod(1), 99417, sch(10))
# Module 2: the FTL's own request and the zone request.
seed("ftl_uptime", 0, mod(2), 132, struct.pack("<IIQ", 2, 0, 0))
seed("ftl_version", 0, mod(2), 132, struct.pack("<IIQ", 2, 5, 0))
seed("ftl_zone_up", 0, mod(2), 56, struct.pack("<I12sIQQ", 1, b"a0", 2, 4096, 512))
seed("ftl_zone_prepare_user", USER | USER_FILE, mod(2), 56,
     struct.pack("<I12sIQQ", 1, b"a0", 1, 4096, 512))
seed("module_out_of_range", 0, mod(15), 24, b"")
# The zone's device.
seed("zone_version", 0, ZONE, ioc(3, 1, 40), struct.pack("<I", 115))
seed("zone_info", USER, ZONE, ioc(2, 2, 116))
seed("zone_zone_info", 0, ZONE, ioc(2, 5, 32))
def raw(op, off, n, flags=0): return struct.pack("<IIQQIQI", op, flags, off, 0, n, 0, 0)
for op, n in ((1, "read"), (8, "isbad"), (32, "offinfo")):
    seed("zone_raw_" + n, 0, ZONE, ioc(3, 6, 40), raw(op, 0, 65536))
seed("zone_raw_write_user", USER | USER_FILE, ZONE, ioc(3, 6, 40), raw(2, 0, 65536))
seed("zone_raw_markbad", 0, ZONE, ioc(3, 6, 40), raw(16, 0, 0))
seed("zone_rebuild", 0, ZONE, ioc(2, 7, 32))
seed("zone_app_read", USER, ZONE, ioc(3, 8, 32), struct.pack("<IIQQQ", 0x11, 0, 0, 0, 4096))
seed("zone_app_write", 0, ZONE, ioc(3, 8, 32), struct.pack("<IIQQQ", 0x17, 0, 0, 0, 4096))
seed("zone_app_write_user", USER, ZONE, ioc(3, 8, 32), struct.pack("<IIQQQ", 0x17, 0, 0, 0, 4096))
seed("zone_offline", 0, ZONE, ioc(0, 9, 0))
seed("zone_online", 0, ZONE, ioc(0, 10, 0))
seed("zone_ftl_op", 0, ZONE, ioc(3, 11, 24), struct.pack("<IIQII", 1, 0, 0, 0, 0))
seed("zone_stats", USER | USER_FILE, ZONE, ioc(2, 15, 12))
for nr, size, n in ((3, 40, "prepare"), (9, 0, "offline"), (12, 44, "clear"), (13, 44, "purge"),
                    (14, 0, "scsi_reg")):
    seed("zone_%s_user" % n, USER, ZONE, ioc(1 if size else 0, nr, size))
seed("zone_clear_compat_user", USER | COMPAT, ZONE, ioc(3, 12, 44))
