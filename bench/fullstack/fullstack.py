#!/usr/bin/env python3
"""The whole stack as a disk: 4 KiB random reads and writes on a zone of the
model card (zero and realistic NAND timing), queue depth 1, 32 and 128 at 1
and 8 jobs, from `ncx io`; and the same fio run through the nbdkit plugin
beside fio against `nbdkit memory` of the same size. One table: IOPS, CPU
per I/O and the plugin's ratio to memory.

  fullstack.py --ncx build/bin/ncx --plugin build/lib/nbdkit-ncx-plugin.so
               [--runtime 3] [--size 256m] [--folder DIR]

CPU per I/O: for `ncx io` the host's (the process less the card model's
threads); for fio the server's (the nbdkit process: plugin, simulated host
and card model for the plugin, nbdkit alone for memory), from /proc.
Writes the disk refuses show as "refused".
"""
import argparse
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

TIMINGS = ("zero", "realistic")
MODES = ("randread", "randwrite")
JOBS = (1, 8)
DEPTHS = (1, 32, 128)
CLK_TCK = os.sysconf("SC_CLK_TCK")


def ncx_script(ncx, folder, cmds):
    p = subprocess.run([ncx, "-q", "-c", "; ".join(cmds)], cwd=folder, capture_output=True,
                       text=True)
    return p.returncode, p.stdout + p.stderr


def ncx_runs(ncx, folder, timing, size, runtime):
    """Two boots of the host per timing: a probe that writes the region
    (data on flash, so reads reach the NAND), then every configuration in
    one script (a script stops at its first failing command, so writes go
    in only when the probe wrote)."""
    boot = ["insmod ncxcommon", "insmod ncxv3", "nand timing 0 " + timing]
    fill = "io a0 rw=write bs=52k iodepth=8 size=%s" % size
    rc, _ = ncx_script(ncx, folder, boot + [fill])
    wrote = rc == 0
    modes = MODES if wrote else ("randread",)
    cmds = list(boot)
    keys = []
    for mode in modes:
        for jobs in JOBS:
            for qd in DEPTHS:
                cmds.append("io a0 rw=%s bs=4k iodepth=%d jobs=%d size=%s runtime=%d"
                            % (mode, qd, jobs, size, runtime))
                keys.append((mode, jobs, qd))
    _, text = ncx_script(ncx, folder, cmds)
    iops = [float(x) for x in re.findall(r"io a0: ([0-9.]+) IOPS", text)]
    cpu = [float(x) for x in re.findall(r"host cpu ([0-9.]+) us per I/O", text)]
    out = {}
    for i, k in enumerate(keys):
        out[k] = (iops[i], cpu[i]) if i < len(iops) and i < len(cpu) else ("failed", None)
    if not wrote:
        for jobs in JOBS:
            for qd in DEPTHS:
                out[("randwrite", jobs, qd)] = ("refused", None)
    return out, wrote


def proc_cpu_ns(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) * 1e9 / CLK_TCK


def wait_socket(path, proc, timeout=120):
    end = time.time() + timeout
    while time.time() < end:
        if proc.poll() is not None:
            return False
        if os.path.exists(path):
            s = socket.socket(socket.AF_UNIX)
            try:
                s.connect(path)
                s.close()
                return True
            except OSError:
                pass
        time.sleep(0.2)
    return False


def fio_runs(server_cmd, folder, size, runtime, tag):
    sock = os.path.join(folder, tag + ".sock")
    if os.path.exists(sock):
        os.unlink(sock)
    srv = subprocess.Popen(["nbdkit", "-f", "-U", sock] + server_cmd, cwd=folder,
                           stdout=subprocess.DEVNULL, stderr=open(os.path.join(folder, tag + ".log"), "w"))
    out = {}
    try:
        if not wait_socket(sock, srv):
            return None
        uri = "nbd+unix:///?socket=" + sock
        for mode in MODES:
            for jobs in JOBS:
                for qd in DEPTHS:
                    c0 = proc_cpu_ns(srv.pid)
                    p = subprocess.run(["fio", "--name=b", "--ioengine=nbd", "--uri=" + uri,
                                        "--rw=" + mode, "--bs=4k", "--iodepth=%d" % qd,
                                        "--numjobs=%d" % jobs, "--size=" + size,
                                        "--runtime=%d" % runtime, "--time_based",
                                        "--group_reporting", "--output-format=json"],
                                       cwd=folder, capture_output=True, text=True)
                    cpu = proc_cpu_ns(srv.pid) - c0
                    key = (mode, jobs, qd)
                    try:
                        j = json.loads(p.stdout[p.stdout.index("{"):])["jobs"][0]
                        side = j["read" if mode == "randread" else "write"]
                        ios = side["total_ios"]
                        if j.get("error") or not ios:
                            out[key] = ("refused" if "write" in mode else "failed", None)
                        else:
                            out[key] = (side["iops"], cpu / 1e3 / ios)
                    except (ValueError, KeyError, IndexError):
                        out[key] = ("refused" if "write" in mode else "failed", None)
    finally:
        srv.send_signal(signal.SIGTERM)
        try:
            srv.wait(timeout=60)
        except subprocess.TimeoutExpired:
            srv.kill()
    return out


def cell(v):
    iops, cpu = v
    if cpu is None:
        return "%9s %8s" % (iops, "")
    return "%9.0f %8.1f" % (iops, cpu)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--ncx", required=True)
    ap.add_argument("--plugin", required=True)
    ap.add_argument("--runtime", type=int, default=3)
    ap.add_argument("--size", default="256m")
    ap.add_argument("--folder")
    a = ap.parse_args()
    for tool in ("nbdkit", "fio"):
        if not shutil.which(tool):
            sys.exit("%s is not installed (scripts/deps.sh installs it)" % tool)
    folder = a.folder or tempfile.mkdtemp(prefix="fullstack-")
    ncx = os.path.abspath(a.ncx)
    plugin = os.path.abspath(a.plugin)
    p = subprocess.run([ncx, "-q", "-c", "insmod ncxcommon; insmod ncxv3; ftl format a0"],
                       cwd=folder, capture_output=True, text=True)
    if p.returncode:
        sys.exit("ftl format a0 failed:\n" + p.stdout + p.stderr)
    size_bytes = int(re.match(r"(\d+)", a.size).group(1)) << {"k": 10, "m": 20, "g": 30}.get(a.size[-1].lower(), 0)
    print("fullstack: 4 KiB random I/O over %s, %d s a run, folder %s" % (a.size, a.runtime, folder))
    print("IOPS and CPU us per I/O; ratio = plugin / memory (IOPS, CPU)")
    print("%-9s %-9s %4s %4s | %18s | %18s | %18s | %s" % (
        "timing", "rw", "jobs", "qd", "ncx io", "fio+plugin", "fio+memory", "ratio"))
    for timing in TIMINGS:
        direct, wrote = ncx_runs(ncx, folder, timing, a.size, a.runtime)
        plug = fio_runs(["--filter=truncate", plugin, "image=ncx-host", "disk=a0",
                         "timing=" + timing, "truncate=%d" % size_bytes],
                        folder, a.size, a.runtime, "plugin")
        mem = fio_runs(["memory", "size=%d" % size_bytes], folder, a.size, a.runtime, "memory")
        if not wrote:
            print("(%s timing: writes refused, so reads find no data on flash)" % timing)
        for mode in MODES:
            for jobs in JOBS:
                for qd in DEPTHS:
                    k = (mode, jobs, qd)
                    d = direct.get(k, ("failed", None))
                    pl = plug.get(k, ("failed", None)) if plug else ("no server", None)
                    me = mem.get(k, ("failed", None)) if mem else ("no server", None)
                    ratio = ""
                    if pl[1] is not None and me[1] is not None and me[0] and me[1]:
                        ratio = "%.2f, %.1f" % (pl[0] / me[0], pl[1] / me[1])
                    print("%-9s %-9s %4d %4d | %s | %s | %s | %s" % (
                        timing, mode, jobs, qd, cell(d), cell(pl), cell(me), ratio))
    if not a.folder:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
