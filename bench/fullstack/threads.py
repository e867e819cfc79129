#!/usr/bin/env python3
"""Where one `ncx io` run spends its CPU, thread by thread: CPU, sleeps
(voluntary context switches) and preemptions (involuntary ones: mostly a
thread put off its processor by one it woke) per I/O of each thread of the host, counted
from /proc over the middle of the run (the bring-up and the unload left
out), with the host's total (the process less the card model's engine
threads, `ncx_sb*`), as `ncx io` counts it.

  threads.py --ncx build/bin/ncx --folder DIR [--rw randread] [--qd 32]
             [--runtime 10] [--timing zero] [--skip 5]
             [--plugin build/lib/nbdkit-ncx-plugin.so]

With --plugin the same split is of the nbdkit process serving the zone
through the plugin while fio (nbd engine, 4 KiB) drives it at --qd: the
nbdkit threads (`nbdkit`, as many as fullstack.py gives it: 32) beside the
host's.

DIR holds a card image with a formatted zone a0 written over the region
(`fullstack.py --folder DIR` leaves one; or `ncx -q -c 'insmod ncxcommon;
insmod ncxv3; ftl format a0'` then an `io a0 rw=write bs=52k iodepth=8
size=64m`, then a boot left idle until the drive's background erases of
what the format left end, `sleep 15`: a fresh image makes the first ten
seconds of every run on a copy of it pay for them, the erase thread 1 to
2 us a read). The window starts `--skip` seconds after the start and ends one
second before the run's end, so `--runtime` must exceed `--skip` by two.
"""
import argparse
import json
import os
import re
import subprocess
import sys
import time


def snapshot(pid):
    """Per thread id: name, CPU seconds (schedstat), voluntary and
    involuntary switches."""
    out = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        base = "/proc/%d/task/%s/" % (pid, tid)
        try:
            st = open(base + "stat").read()
            name = st[st.index("(") + 1:st.rindex(")")]
            cpu = int(open(base + "schedstat").read().split()[0]) / 1e9
            status = open(base + "status").read()
            sw = int(re.search(r"^voluntary_ctxt_switches:\s+(\d+)", status, re.M).group(1))
            pre = int(re.search(r"^nonvoluntary_ctxt_switches:\s+(\d+)", status, re.M).group(1))
        except (OSError, AttributeError, ValueError):
            continue
        out[tid] = (name, cpu, sw, pre)
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--ncx", required=True)
    ap.add_argument("--folder", required=True)
    ap.add_argument("--rw", default="randread")
    ap.add_argument("--qd", type=int, default=32)
    ap.add_argument("--runtime", type=int, default=10)
    ap.add_argument("--timing", default="zero")
    ap.add_argument("--size", default="64m")
    ap.add_argument("--skip", type=float, default=5.0)
    ap.add_argument("--plugin")
    a = ap.parse_args()
    if a.runtime < a.skip + 2:
        sys.exit("--runtime must be at least --skip + 2")
    if a.plugin:
        return plugin_split(a)
    script = "insmod ncxcommon; insmod ncxv3; nand timing 0 %s; io a0 rw=%s bs=4k iodepth=%d size=%s runtime=%d" % (
        a.timing, a.rw, a.qd, a.size, a.runtime)
    p = subprocess.Popen([os.path.abspath(a.ncx), "-q", "-c", script], cwd=a.folder,
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    time.sleep(a.skip)
    before, t0 = snapshot(p.pid), time.time()
    time.sleep(a.runtime - a.skip - 1)
    after, t1 = snapshot(p.pid), time.time()
    text = p.communicate()[0]
    m = re.search(r"reads (\d+), writes (\d+), errors \d+ in ([0-9.]+) s", text)
    if not m:
        sys.exit("the run printed no result:\n" + text)
    rate = (int(m.group(1)) + int(m.group(2))) / float(m.group(3))
    print_split(a, before, after, t0, t1, rate)
    for line in text.splitlines():
        if "host cpu" in line:
            print("  " + line)


def plugin_split(a):
    """The plugin's nbdkit process under fio, split by thread."""
    sock = os.path.join(os.path.abspath(a.folder), "threads.sock")
    if os.path.exists(sock):
        os.unlink(sock)
    # As many threads as fullstack.py gives the plugin's server.
    srv = subprocess.Popen(["nbdkit", "-f", "--threads=32", "-U", sock, os.path.abspath(a.plugin),
                            "image=ncx-host", "disk=a0", "timing=" + a.timing],
                           cwd=a.folder, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        for _ in range(600):
            if os.path.exists(sock):
                break
            time.sleep(0.1)
        uri = "nbd+unix:///?socket=" + sock
        fio = ["fio", "--name=t", "--ioengine=nbd", "--uri=" + uri, "--rw=" + a.rw, "--bs=4k",
               "--size=" + a.size]
        # The first I/O waits for the host's boot.
        subprocess.run(fio + ["--number_ios=1"], capture_output=True)
        p = subprocess.Popen(fio + ["--iodepth=%d" % a.qd, "--runtime=%d" % a.runtime,
                                    "--time_based", "--output-format=json"],
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        time.sleep(a.skip)
        before, t0 = snapshot(srv.pid), time.time()
        time.sleep(a.runtime - a.skip - 1)
        after, t1 = snapshot(srv.pid), time.time()
        out = p.communicate()[0]
        j = json.loads(out[out.index("{"):])["jobs"][0]
        rate = j["read" if "read" in a.rw else "write"]["iops"]
        print_split(a, before, after, t0, t1, rate)
    finally:
        srv.terminate()
        srv.wait(timeout=60)


def print_split(a, before, after, t0, t1, rate):
    ios = rate * (t1 - t0)
    per = {}
    for tid, (name, cpu, sw, pre) in after.items():
        if tid in before:
            c = per.setdefault(name, [0.0, 0, 0, 0])
            c[0] += cpu - before[tid][1]
            c[1] += sw - before[tid][2]
            c[2] += 1
            c[3] += pre - before[tid][3]
    total = host = 0.0
    print("%s qd %d: %.0f IOPS; per I/O over %.1f s of the run" % (a.rw, a.qd, rate, t1 - t0))
    for name, (cpu, sw, n, pre) in sorted(per.items(), key=lambda kv: -kv[1][0]):
        total += cpu
        if not name.startswith("ncx_sb"):
            host += cpu
        if cpu * 1e6 / ios >= 0.05 or sw:
            print("  %-16s x%d  cpu %7.2f us  sleeps %6.3f  preempted %6.3f" %
                  (name, n, cpu * 1e6 / ios, sw / ios, pre / ios))
    print("  process %.2f us, host %.2f us per I/O" % (total * 1e6 / ios, host * 1e6 / ios))


if __name__ == "__main__":
    main()
