#!/usr/bin/env python3
"""Peak resident memory of the simulated host against its targets.

- The default scenario (`ncx` alone, over the image its first run made):
  the peak it reports on its last lines and the kernel's (ru_maxrss), the
  median of --repeat runs. Target: 250 MB.
- A sequential write of --gib GiB through the nbdkit plugin (fio, nbd
  engine), one GiB at a time: the server's resident memory after each GiB
  and its peak (VmHWM). Target: the default scenario's target + 64 MB per
  GiB written (the maps).

  memory.py --ncx build/bin/ncx --plugin build/lib/nbdkit-ncx-plugin.so
            [--gib 4] [--repeat 3] [--folder DIR]

The images need --gib + 2 GiB of free room in the folder (a fresh one
under the system's temporary folder unless --folder says otherwise; it is
removed at the end unless given).
"""
import argparse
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

MB = 1000 * 1000
MIB = 1 << 20
DEFAULT_TARGET = 250 * MB
PER_GIB_TARGET = 64 * MB


def default_runs(ncx, folder, repeat):
    """Runs `ncx` once to make the image, then `repeat` times over it; the
    peaks (the scenario's own line, the kernel's) of those runs in bytes."""
    own, kernel = [], []
    for i in range(repeat + 1):
        p = subprocess.Popen([ncx], cwd=folder, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                             text=True)
        out = p.stdout.read()
        _, status, ru = os.wait4(p.pid, 0)
        if os.waitstatus_to_exitcode(status):
            sys.exit("ncx failed:\n" + out[-2000:])
        m = re.search(r"host: peak resident memory (\d+) MiB", out)
        if i and m:
            own.append(int(m.group(1)) * MIB)
            kernel.append(ru.ru_maxrss * 1024)
    return own, kernel


def status_kib(pid, field):
    with open("/proc/%d/status" % pid) as f:
        m = re.search(r"^%s:\s+(\d+) kB" % field, f.read(), re.M)
    return int(m.group(1)) * 1024 if m else 0


def wait_socket(path, proc, timeout=300):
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


def plugin_write(ncx, plugin, folder, gib):
    """Formats a fresh zone, serves it and writes `gib` GiB from its start.
    Returns (resident after boot, [(GiB written, resident, seconds)], peak)."""
    p = subprocess.run([ncx, "-q", "-c", "insmod ncxcommon; insmod ncxv3; ftl format a0"],
                       cwd=folder, capture_output=True, text=True)
    if p.returncode:
        sys.exit("ftl format a0 failed:\n" + p.stdout + p.stderr)
    sock = os.path.join(folder, "plugin.sock")
    srv = subprocess.Popen(["nbdkit", "-f", "-U", sock, plugin, "image=ncx-host", "disk=a0"],
                           cwd=folder, stdout=subprocess.DEVNULL,
                           stderr=open(os.path.join(folder, "plugin.log"), "w"))
    steps = []
    try:
        if not wait_socket(sock, srv):
            sys.exit("the plugin did not start (%s)" % os.path.join(folder, "plugin.log"))
        uri = "nbd+unix:///?socket=" + sock
        # The plugin boots the host at the first connection.
        r = subprocess.run(["fio", "--name=r", "--ioengine=nbd", "--uri=" + uri, "--rw=read",
                            "--bs=4k", "--size=4k"], cwd=folder, capture_output=True, text=True)
        if r.returncode:
            sys.exit("fio failed to read:\n" + r.stdout + r.stderr)
        boot = status_kib(srv.pid, "VmRSS")
        for g in range(gib):
            t0 = time.time()
            r = subprocess.run(["fio", "--name=w", "--ioengine=nbd", "--uri=" + uri, "--rw=write",
                                "--bs=256k", "--iodepth=8", "--offset=%dg" % g, "--size=1g"],
                               cwd=folder, capture_output=True, text=True)
            if r.returncode:
                sys.exit("fio failed at GiB %d:\n%s" % (g, r.stdout + r.stderr))
            steps.append((g + 1, status_kib(srv.pid, "VmRSS"), time.time() - t0))
        peak = status_kib(srv.pid, "VmHWM")
    finally:
        srv.send_signal(signal.SIGTERM)
        # The clean stop (the map's dump among it) counts too: the peak of
        # the whole run is the server's ru_maxrss, reaped here (Popen's wait
        # would drop the usage).
        end = time.time() + 120
        while time.time() < end:
            try:
                pid, status, ru = os.wait4(srv.pid, os.WNOHANG)
            except ChildProcessError:  # ended early and reaped already
                break
            if pid:
                srv.returncode = os.waitstatus_to_exitcode(status)
                steps.append(("stop", ru.ru_maxrss * 1024, 0))
                break
            time.sleep(0.2)
        if srv.returncode is None and srv.poll() is None:
            srv.kill()
            srv.wait()
    return boot, steps, peak


def mib(b):
    return "%.0f MiB" % (b / MIB)


def verdict(value, target):
    return "%s (target %s = %.0f MB: %s)" % (mib(value), mib(target), target / MB,
                                             "met" if value <= target else "MISSED")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--ncx", required=True)
    ap.add_argument("--plugin", required=True)
    ap.add_argument("--gib", type=int, default=4)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--folder")
    a = ap.parse_args()
    for tool in ("nbdkit", "fio"):
        if not shutil.which(tool):
            sys.exit("%s is not installed (scripts/deps.sh installs it)" % tool)
    folder = a.folder or tempfile.mkdtemp(prefix="memory-")
    ncx = os.path.abspath(a.ncx)
    plugin = os.path.abspath(a.plugin)
    dflt = os.path.join(folder, "default")
    wr = os.path.join(folder, "write")
    os.makedirs(dflt, exist_ok=True)
    os.makedirs(wr, exist_ok=True)
    # The card's image holds what is written: a full disk fails the card's
    # writes, not a figure of this benchmark.
    st = os.statvfs(folder)
    need = (a.gib + 2) << 30
    if st.f_bavail * st.f_frsize < need:
        sys.exit("%s has %s free; the images need %s (--folder elsewhere, e.g. under /dev/shm)"
                 % (folder, mib(st.f_bavail * st.f_frsize), mib(need)))

    own, kernel = default_runs(ncx, dflt, a.repeat)
    print("memory: default scenario, %d runs over a kept image" % len(own))
    print("  ncx's line:  %s" % ", ".join(mib(x) for x in own))
    print("  ru_maxrss:   %s" % ", ".join(mib(x) for x in kernel))
    med = statistics.median(kernel)
    print("  peak (median): %s" % verdict(med, DEFAULT_TARGET))

    boot, steps, peak = plugin_write(ncx, plugin, wr, a.gib)
    print("memory: %d GiB sequential write through the plugin (fio nbd, 256 KiB, depth 8)" % a.gib)
    print("  resident after boot (one 4 KiB read): %s" % mib(boot))
    stop = [x for x in steps if x[0] == "stop"]
    steps = [x for x in steps if x[0] != "stop"]
    prev = boot
    for g, rss, secs in steps:
        print("  after %d GiB: resident %s (+%s), %.1f s" % (g, mib(rss), mib(rss - prev), secs))
        prev = rss
    if len(steps) > 1:
        per_gib = (steps[-1][1] - steps[0][1]) / (len(steps) - 1)
        print("  growth per GiB after the first: %s" % mib(per_gib))
    if stop:
        peak = max(peak, stop[0][1])
        print("  peak of the whole run, the clean stop included: %s" % mib(stop[0][1]))
    print("  peak: %s" % verdict(peak, DEFAULT_TARGET + a.gib * PER_GIB_TARGET))
    print("  peak against the measured default: %s over (allowed %.0f MB)" % (
        mib(peak - med), a.gib * PER_GIB_TARGET / MB))
    if not a.folder:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
