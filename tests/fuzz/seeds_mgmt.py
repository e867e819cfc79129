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
# /proc entries (who bit 3, target bit 0 clear), the entry by number in
# name order: a register's level and a module's list, by root and a user.
NODE = 8
for i in range(0, 64, 8):
    seed("proc_%d" % i, NODE, 0, i, b"1\n")
    seed("proc_%d_user" % i, NODE | USER, 0, i, b"0\n")
# NOR management nodes (target bit 0 set, partition in bits 4-7): info, a
# read and a write of the diagnostics partition, an erase of its first
# 4 KiB, an option, by root and a user.
def nor(part): return 1 | (part << 4)
seed("nor_info", NODE, nor(8), 4)
seed("nor_read", NODE | USER, nor(7), 1, b"\0" * 64)
seed("nor_write", NODE, nor(8), 0 | (4096 << 3), b"diags" * 16)
seed("nor_write_user", NODE | USER, nor(8), 0, b"diags")
seed("nor_erase", NODE, nor(8), 2, struct.pack("<qQ", 0, 4096))
seed("nor_erase_user", NODE | USER, nor(3), 2, struct.pack("<qQ", 0, 4096))
seed("nor_option", NODE, nor(8), 3, struct.pack("<I", 1))
seed("nor_option_user", NODE | USER, nor(8), 3, struct.pack("<I", 1))
seed("nor_ioctl", NODE, nor(2), 5, struct.pack("<I", 0xc0204e03))
# Registers (target bit 1 alone), by number in the listed order: reads by a
# user, writes by root and a user.
for i in range(0, 48, 6):
    seed("reg_%d_read_user" % i, NODE | USER, 2, i, b"r")
    seed("reg_%d_write" % i, NODE, 2, i, b"w0")
    seed("reg_%d_write_user" % i, NODE | USER | USER_FILE, 2, i, b"w1")
