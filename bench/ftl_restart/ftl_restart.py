#!/usr/bin/env python3
"""Clean restart of a zone of the model card, with and without the map dump:
for each row a zone (eb_per_schan=512, zero NAND timing) is formatted and
SIZE written (the model's image is sparse: a fresh one per row costs less
than a copy); then the zone is taken down cleanly (with dump_flags=3 the stop saves the data nodes and the map nodes)
and brought up again. Each row: the stop's and the start's wall time (from
ncx's line-buffered output), and how the start went.

  ftl_restart.py --ncx build/bin/ncx [--size 1g] [--folder DIR]
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

BOOT = "insmod ncxcommon; insmod ncxv3 eb_per_schan=512"


def run_timed(ncx, folder, cmds):
    """Runs one ncx script; returns (rc, [(seconds since start, line)])."""
    start = time.monotonic()
    p = subprocess.Popen(["stdbuf", "-oL", ncx, "-q", "-c", "; ".join(cmds)], cwd=folder,
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, bufsize=1)
    lines = [(time.monotonic() - start, ln.rstrip("\n")) for ln in p.stdout]
    return p.wait(), lines


def at(lines, text, after=-1.0):
    for t, ln in lines:
        if t > after and ln.startswith(text):
            return t
    return None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--ncx", required=True)
    ap.add_argument("--size", default="1g")
    ap.add_argument("--folder")
    a = ap.parse_args()
    ncx = os.path.abspath(a.ncx)
    base = a.folder or tempfile.mkdtemp(prefix="ftl_restart.")
    print("zone a0, %s written; restart after a clean stop" % a.size)
    print("%-22s %10s %10s  %s" % ("restart", "stop s", "start s", "start"))
    for name, flags in (("rebuild (no dump)", 0), ("from the map dump", 3)):
        folder = os.path.join(base, "dump%d" % flags)
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
        rc, lines = run_timed(ncx, folder, [BOOT, "ftl format a0",
                                            "io a0 rw=write bs=52k iodepth=8 size=%s" % a.size])
        if rc:
            print("fill failed (%d):\n%s" % (rc, "\n".join(ln for _, ln in lines[-5:])))
            return 1
        rc, lines = run_timed(ncx, folder, [BOOT + " dump_flags=%d" % flags, "ftl down a0",
                                            "ftl up a0", "reg read ncxdrivea0 info"])
        loaded = at(lines, "module ncxv3: loaded")
        down = at(lines, "zone a0: down")
        up = at(lines, "zone a0: up")
        stop = "%10.2f" % (down - loaded) if loaded is not None and down is not None else "%10s" % "-"
        if up is not None and down is not None:
            print("%-22s %s %10.2f  up" % (name, stop, up - down))
        else:
            err = [ln for _, ln in lines if ln.startswith("error:")]
            print("%-22s %s %10s  %s" % (name, stop, "-", err[0] if err else "rc %d" % rc))
        shutil.rmtree(folder, ignore_errors=True)
    if not a.folder:
        shutil.rmtree(base, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
