#!/usr/bin/env python3
"""What the card services both drivers build need of the rest of ncxv3.

Compiles each card-service source alone with ncxv3's flags (the module build
groups sources, so its objects cannot be read one by one), then lists:
  - the project headers it pulls in that only the third generation has;
  - its undefined ncxv3 symbols that no other card-service source defines,
    with the folders of the ncxv3 objects that define them.
The port layer's headers and symbols are a shared group of their own, and
the headers each module supplies under a fixed name (ncx_module_self.h,
ncx_module_names.h) are the module's: both are listed apart. Exit status 1
when any gen3-only header is still included (directly or through another).

Usage: scripts/check_svc_syms.py [--build build] [--all] [files...]
Run after a default build (it reads build/compile_commands.json).
"""

import argparse
import json
import os
import shlex
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# The card-service sources both drivers compile.
SVC_SOURCES = [
    "drivers/sch_sb/src/sdf.cc",
    "drivers/sch_sb/src/dm.cc",
    "drivers/sch_sb/src/pemu.cc",
    "drivers/sch_sb/src/mp_ctr.cc",
    "drivers/sch_sb/src/ndm_callbacks.cc",
    "drivers/sch_sb/b2mu/b2mu_main.cc",
    "drivers/lib/ndm_mempool.cc",
    "drivers/qsim/nn.cc",
    "drivers/qsim/qsim_nor.cc",
]

# Headers every module may include: the platform, the common module, the
# hardware definitions, the stack framework, and the card services' own.
NEUTRAL_DIRS = [
    "platform/", "hwdef/", "module/", "card/include/", "drivers/diagnostic/",
    "drivers/busif/", "drivers/include/", "build/generated/",
    "drivers/lib/include/", "drivers/qsim/include/", "drivers/sch_sb/b2mu/include/",
]
# Headers every driver module supplies under the same name.
MODULE_HEADERS = {"ncx_module_self.h", "ncx_module_names.h"}
NEUTRAL_HEADERS = {
    "drivers/sch_sb/src/include/sdf.h",
    "drivers/sch_sb/src/include/dm.h",
    "drivers/sch_sb/src/include/pemu.h",
    "drivers/sch_sb/src/include/mp_ctr.h",
    "drivers/sch_sb/include/ndm_callbacks.h",
    "drivers/sch_sb/include/mpscq.h",
}
PORT_DIRS = ["drivers/port/src/", "drivers/port/enor/"]


def rel(path):
    p = os.path.relpath(os.path.realpath(path), ROOT)
    return p


def module_flags(build):
    with open(os.path.join(build, "compile_commands.json")) as f:
        db = json.load(f)
    for e in db:
        cmd = e.get("command") or " ".join(map(shlex.quote, e["arguments"]))
        if "ncxv3_obj" in cmd:
            args = shlex.split(cmd)
            out, skip = [], False
            for a in args[1:]:
                if skip:
                    skip = False
                    continue
                if a in ("-o", "-c"):
                    skip = True
                    continue
                out.append(a)
            return args[0], out, e["directory"]
    sys.exit("no ncxv3 object in compile_commands.json: build the default preset first")


def nm(obj, flag):
    r = subprocess.run(["nm", "-C", flag, obj], capture_output=True, text=True, check=True)
    syms = set()
    for line in r.stdout.splitlines():
        parts = line.split(None, 2) if flag == "--defined-only" else line.split(None, 1)
        if flag == "--defined-only":
            if len(parts) == 3 and parts[1] in "TDBRVWtdbr":
                syms.add(parts[2])
        elif len(parts) == 2:
            syms.add(parts[1])
    return syms


def classify_header(h):
    if os.path.basename(h) in MODULE_HEADERS:
        return "module"
    if h in NEUTRAL_HEADERS or any(h.startswith(d) for d in NEUTRAL_DIRS):
        return "neutral"
    if any(h.startswith(d) for d in PORT_DIRS):
        return "port"
    if h.startswith("drivers/"):
        return "gen3"
    return "neutral"


def module_definitions(build):
    """Symbol -> folders of the ncxv3 object (or unity group) defining it."""
    objdir = os.path.join(build, "drivers/ncxv3/CMakeFiles/ncxv3_obj.dir")
    where = {}
    for dirpath, _, files in os.walk(objdir):
        for fn in files:
            if not fn.endswith(".o"):
                continue
            obj = os.path.join(dirpath, fn)
            if fn.startswith("unity_"):
                with open(obj[:-2]) as f:
                    srcs = [l.split('"')[1] for l in f if l.startswith("#include")]
                folders = sorted({os.path.dirname(rel(s)) for s in srcs})
            elif dirpath.startswith(objdir + "/__/"):
                src = os.path.join(ROOT, "drivers", os.path.relpath(dirpath, objdir + "/__"))
                folders = [rel(src)]
            else:
                folders = ["drivers/ncxv3"]
            for s in nm(obj, "--defined-only"):
                where.setdefault(s, set()).update(folders)
    return where


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--all", action="store_true", help="also list neutral headers")
    ap.add_argument("files", nargs="*")
    a = ap.parse_args()
    files = a.files or SVC_SOURCES
    cxx, flags, cwd = module_flags(a.build)
    where = module_definitions(a.build)
    tmp = tempfile.mkdtemp()
    undefined, defined, headers = {}, set(), {}
    for src in files:
        path = os.path.join(ROOT, src)
        if not os.path.exists(path):
            print(f"{src}: missing")
            continue
        obj = os.path.join(tmp, os.path.basename(src) + ".o")
        subprocess.run([cxx, *flags, "-c", path, "-o", obj], cwd=cwd, check=True)
        deps = subprocess.run([cxx, *flags, "-MM", path], cwd=cwd, capture_output=True,
                              text=True, check=True).stdout
        hs = [rel(d) for d in deps.replace("\\\n", " ").split()[2:] if d.endswith(".h")]
        headers[src] = hs
        defined |= nm(obj, "--defined-only")
        undefined[src] = {s for s in nm(obj, "--undefined-only") if s.startswith("ncxv3::")}
    bad = False
    for src in files:
        if src not in headers:
            continue
        print(f"== {src}")
        for h in headers[src]:
            kind = classify_header(h)
            if kind == "gen3":
                bad = True
            if kind != "neutral" or a.all:
                print(f"  header {kind:7} {h}")
        for s in sorted(undefined[src] - defined):
            folders = sorted(where.get(s, {"(nowhere in ncxv3)"}))
            kind = "port" if folders and all(f.startswith("drivers/port/") for f in folders) \
                else "module"
            print(f"  symbol {kind:7} {s}  [{', '.join(folders)}]")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
