#!/usr/bin/env python3
"""The whole stack as a disk, in one run: 4 KiB random reads and writes on a
zone of the model card (zero NAND timing unless --timing says otherwise).

- `ncx io`: IOPS and host CPU per I/O at queue depth 1, 8, 32 and 128.
- fio (nbd engine) at queue depth 1 and 32 through the nbdkit plugin, beside
  the same fio against `nbdkit memory` of the same size and `qemu-nbd`
  serving a file of that size: IOPS, server CPU per I/O, and the plugin's
  IOPS as a ratio to each peer.

Every figure is the median of --repeat runs (default 3). Before them the
region is written once and the drive left idle until its background erases
of what the format left end, so no run pays for the preparation.

  fullstack.py --ncx build/bin/ncx --plugin build/lib/nbdkit-ncx-plugin.so
               [--runtime 2] [--size 256m] [--repeat 3] [--timing zero]
               [--folder DIR] [--cpus 0-5]

--cpus pins every process of the run (the host, the servers, fio) to those
processors (taskset), so a run on a shared machine competes for a known
share. The header names the commit of the source tree and the load before
and after.

CPU per I/O: for `ncx io` the host's (the process less the card model's
threads); for fio the server's (the nbdkit or qemu-nbd process: plugin,
simulated host and card model for the plugin), from /proc, counted from the
server's first I/O on (the plugin boots the host after its socket is bound).
Writes the disk refuses show as "refused". Beside the IOPS ratios, the
CPU ratios (plugin CPU per I/O over the peer's) and the targets.
"""
import argparse
import json
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

MODES = ("randread", "randwrite")
NCX_DEPTHS = (1, 8, 32, 128)
FIO_DEPTHS = (1, 32)
CLK_TCK = os.sysconf("SC_CLK_TCK")
PIN = []  # taskset prefix of every command, from --cpus


def ncx_script(ncx, folder, cmds):
    p = subprocess.run(PIN + [ncx, "-q", "-c", "; ".join(cmds)], cwd=folder, capture_output=True,
                       text=True)
    return p.returncode, p.stdout + p.stderr


def ncx_fill(ncx, folder, timing, size):
    """Writes the region once, so reads reach the NAND; False when the disk
    refuses writes."""
    boot = ["insmod ncxcommon", "insmod ncxv3", "nand timing 0 " + timing]
    rc, _ = ncx_script(ncx, folder, boot + ["io a0 rw=write bs=52k iodepth=8 size=%s" % size])
    return rc == 0


def ncx_settle(ncx, folder, quiet=1000, span=4, boots=20):
    """Lets the drive finish erasing what its format left to erase in the
    background (the whole card's free segments: half a million block erases,
    about 10 s of the first bring-ups' CPU), so every measured run starts
    from a card in its steady state rather than paying the fill's debt. Ends
    when a host left idle for `span` seconds erased fewer than `quiet`
    blocks; returns the boots it took, or None if it never did."""
    for n in range(1, boots + 1):
        rc, text = ncx_script(ncx, folder, ["insmod ncxcommon", "insmod ncxv3", "nand show 0",
                                            "sleep %d" % span, "nand show 0"])
        counts = [int(x) for x in re.findall(r"^erases: (\d+)", text, re.M)]
        if rc or len(counts) != 2:
            return None
        if counts[1] - counts[0] < quiet:
            return n
    return None


def ncx_runs(ncx, folder, timing, size, runtime, wrote):
    """Every depth and mode in one boot of the host (a script stops at its
    first failing command, so writes go in only when the fill wrote)."""
    cmds = ["insmod ncxcommon", "insmod ncxv3", "nand timing 0 " + timing]
    keys = []
    for mode in MODES if wrote else ("randread",):
        for qd in NCX_DEPTHS:
            cmds.append("io a0 rw=%s bs=4k iodepth=%d size=%s runtime=%d" % (mode, qd, size, runtime))
            keys.append((mode, qd))
    _, text = ncx_script(ncx, folder, cmds)
    iops = [float(x) for x in re.findall(r"io a0: ([0-9.]+) IOPS", text)]
    cpu = [float(x) for x in re.findall(r"host cpu ([0-9.]+) us per I/O", text)]
    out = {}
    for i, k in enumerate(keys):
        out[k] = (iops[i], cpu[i]) if i < len(iops) and i < len(cpu) else ("failed", None)
    if not wrote:
        for qd in NCX_DEPTHS:
            out[("randwrite", qd)] = ("refused", None)
    return out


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


def server_cmd(kind, sock, args):
    if kind == "qemu-nbd":
        return ["qemu-nbd", "-k", sock, "-t", "--shared=8", "-f", "raw", "--cache=writeback"] + args
    # As many server threads as the deepest fio queue: nbdkit's default of
    # 16 would hold a depth of 32 to 16 at the disk (qemu-nbd has no such
    # bound).
    return ["nbdkit", "-f", "--threads=%d" % max(FIO_DEPTHS), "-U", sock] + args


def fio_runs(kind, args, folder, size, runtime, tag):
    """fio at each mode and depth against one server; None when it does not
    start."""
    sock = os.path.join(folder, tag + ".sock")
    if os.path.exists(sock):
        os.unlink(sock)
    srv = subprocess.Popen(PIN + server_cmd(kind, sock, args), cwd=folder, stdout=subprocess.DEVNULL,
                           stderr=open(os.path.join(folder, tag + ".log"), "w"))
    out = {}
    try:
        if not wait_socket(sock, srv):
            return None
        uri = "nbd+unix:///?socket=" + sock
        # The plugin boots the host after the socket is bound: one I/O first,
        # so that the boot's CPU is not counted to the first figure.
        subprocess.run(PIN + ["fio", "--name=w", "--ioengine=nbd", "--uri=" + uri, "--rw=randread",
                        "--bs=4k", "--size=" + size, "--number_ios=1"],
                       cwd=folder, capture_output=True, text=True)
        for mode in MODES:
            for qd in FIO_DEPTHS:
                c0 = proc_cpu_ns(srv.pid)
                p = subprocess.run(PIN + ["fio", "--name=b", "--ioengine=nbd", "--uri=" + uri,
                                    "--rw=" + mode, "--bs=4k", "--iodepth=%d" % qd,
                                    "--size=" + size, "--runtime=%d" % runtime, "--time_based",
                                    "--group_reporting", "--output-format=json"],
                                   cwd=folder, capture_output=True, text=True)
                cpu = proc_cpu_ns(srv.pid) - c0
                key = (mode, qd)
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


def median(samples):
    """The median of the runs that gave figures, else the first run's word."""
    good = [s for s in samples if s[1] is not None]
    if not good:
        return samples[0] if samples else ("failed", None)
    return (statistics.median(s[0] for s in good), statistics.median(s[1] for s in good))


def cell(v):
    iops, cpu = v
    if cpu is None:
        return "%9s %8s" % (iops, "")
    return "%9.0f %8.1f" % (iops, cpu)


def ratio(a, b, k=0):
    """a / b of the IOPS (k 0) or the CPU per I/O (k 1)."""
    if a[1] is None or b[1] is None or not b[k]:
        return "    -"
    return "%5.2f" % (a[k] / b[k])


def source_commit():
    here = os.path.dirname(os.path.abspath(__file__))
    p = subprocess.run(["git", "-C", here, "describe", "--always", "--dirty", "--abbrev=10"],
                       capture_output=True, text=True)
    return p.stdout.strip() or "unknown"


def load():
    return "%.1f" % os.getloadavg()[0]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--ncx", required=True)
    ap.add_argument("--plugin", required=True)
    ap.add_argument("--runtime", type=int, default=2)
    ap.add_argument("--size", default="256m")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--timing", default="zero")
    ap.add_argument("--folder")
    ap.add_argument("--cpus")
    a = ap.parse_args()
    if a.cpus:
        if not shutil.which("taskset"):
            sys.exit("taskset is not installed (util-linux)")
        PIN[:] = ["taskset", "-c", a.cpus]
    load0 = load()
    for tool in ("nbdkit", "fio", "qemu-nbd"):
        if not shutil.which(tool):
            sys.exit("%s is not installed (scripts/deps.sh installs it)" % tool)
    folder = a.folder or tempfile.mkdtemp(prefix="fullstack-")
    ncx = os.path.abspath(a.ncx)
    plugin = os.path.abspath(a.plugin)
    p = subprocess.run(PIN + [ncx, "-q", "-c", "insmod ncxcommon; insmod ncxv3; ftl format a0"],
                       cwd=folder, capture_output=True, text=True)
    if p.returncode:
        sys.exit("ftl format a0 failed:\n" + p.stdout + p.stderr)
    size_bytes = int(re.match(r"(\d+)", a.size).group(1)) << {"k": 10, "m": 20, "g": 30}.get(
        a.size[-1].lower(), 0)
    image = os.path.join(folder, "qemu-nbd.img")
    with open(image, "wb") as f:
        f.truncate(size_bytes)
    wrote = ncx_fill(ncx, folder, a.timing, a.size)
    if ncx_settle(ncx, folder) is None:
        print("(the drive's background erases did not settle: the first runs pay for them)")
    servers = (
        ("plugin", "nbdkit", ["--filter=truncate", plugin, "image=ncx-host", "disk=a0",
                              "timing=" + a.timing, "truncate=%d" % size_bytes]),
        ("memory", "nbdkit", ["memory", "size=%d" % size_bytes]),
        ("qemu-nbd", "qemu-nbd", [image]),
    )
    direct_runs, fio = [], {tag: [] for tag, _, _ in servers}
    for _ in range(a.repeat):
        direct_runs.append(ncx_runs(ncx, folder, a.timing, a.size, a.runtime, wrote))
        for tag, kind, args in servers:
            fio[tag].append(fio_runs(kind, args, folder, a.size, a.runtime, tag))

    print("fullstack: 4 KiB random I/O over %s, %s timing, %d s a run, median of %d, folder %s"
          % (a.size, a.timing, a.runtime, a.repeat, folder))
    print("source %s; load %s before, %s after on %d processors%s" % (
        source_commit(), load0, load(), os.cpu_count(), ", pinned to " + a.cpus if a.cpus else ""))
    if not wrote:
        print("(writes refused, so reads find no data on flash)")
    print("ncx io: IOPS and host CPU us per I/O (targets at depth 32, zero timing: 8 us a read, "
          "15 us a write)")
    print("%-9s %4s | %18s" % ("rw", "qd", "ncx io"))
    for mode in MODES:
        for qd in NCX_DEPTHS:
            v = median([r.get((mode, qd), ("failed", None)) for r in direct_runs])
            print("%-9s %4d | %s" % (mode, qd, cell(v)))
    print("fio (nbd engine): IOPS and server CPU us per I/O; plugin IOPS / peer IOPS (targets: "
          "0.7 of memory, 1.0 of qemu-nbd), plugin CPU / peer CPU")
    print("%-9s %4s | %18s | %18s | %18s | %6s %6s | %7s %7s" % (
        "rw", "qd", "fio+plugin", "fio+memory", "fio+qemu-nbd", "/mem", "/qemu", "cpu/mem",
        "cpu/qemu"))
    for mode in MODES:
        for qd in FIO_DEPTHS:
            cells = {}
            for tag, _, _ in servers:
                runs = [r.get((mode, qd), ("failed", None)) if r else ("no server", None)
                        for r in fio[tag]]
                cells[tag] = median(runs)
            print("%-9s %4d | %s | %s | %s | %6s %6s | %7s %7s" % (
                mode, qd, cell(cells["plugin"]), cell(cells["memory"]), cell(cells["qemu-nbd"]),
                ratio(cells["plugin"], cells["memory"]), ratio(cells["plugin"], cells["qemu-nbd"]),
                ratio(cells["plugin"], cells["memory"], 1),
                ratio(cells["plugin"], cells["qemu-nbd"], 1)))
    if not a.folder:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
