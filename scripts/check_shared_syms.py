#!/usr/bin/env python3
"""Checks that the port layer's shared folders stand on their own.

Usage: check_shared_syms.py [--build DIR] [--module M] [--ns NAMESPACE] [-j N] [-v]
                            [--without FILE.cc ...]

Compiles every source of drivers/port/src, drivers/port/enor and
drivers/port/mc_hal alone, with only the include directories a second driver
module has as well (the shared folders' own, the platform, the common
module, the hardware definitions, the card ids, the stack framework). Then
lists the symbols of the module namespace that those objects use and none of
them defines: each is something only one generation's code (drivers/port/gen3,
the scheduler, the FTL, the module entry) provides. The one exception is the
module's `port_gen` record, which every module defines for the shared code.
A source that does not compile on that include path names a header of one
generation (the fixed-name headers each generation supplies, such as
nand_params.h, are taken from drivers/port/gen3/include).

The compile flags come from the build's compile_commands.json (any object of
the module). Exit status 0 when nothing is missing, 1 otherwise.
"""
import argparse
import concurrent.futures
import json
import os
import shlex
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SHARED = ["drivers/port/src", "drivers/port/enor", "drivers/port/mc_hal"]
# Include directories both driver modules have (relative to the tree, or to
# the build directory for generated headers).
ALLOWED = [d + "/include" for d in SHARED] + [
    "platform/include",
    "drivers/diagnostic/include",
    "drivers/busif/include",
    "card/include",
    "hwdef/include",
    "module/include",
]
# Headers of fixed name that each generation supplies on its module's path
# (the third generation's, standing for every generation's). Only these are
# put on the path, not the rest of their folder.
SUPPLIED = ["drivers/port/gen3/include/nand_params.h"]
# The one object each module defines for the shared code.
CONTRACT = {"port_gen"}


def module_flags(build, module):
    with open(os.path.join(build, "compile_commands.json")) as f:
        entries = json.load(f)
    for e in entries:
        if "/%s_obj.dir/" % module in e.get("output", e["command"]) or \
                "/%s_obj.dir/" % module in e["file"]:
            args = e.get("arguments") or shlex.split(e["command"])
            return args[0], args[1:], e["directory"]
    sys.exit("no object of %s in %s/compile_commands.json" % (module, build))


def keep_flags(args, build, supplied_dir):
    allowed = {os.path.realpath(os.path.join(ROOT, d)) for d in ALLOWED}
    allowed.add(os.path.realpath(os.path.join(build, "generated")))
    out, skip = [], False
    for a in args:
        if skip:
            skip = False
            continue
        if a in ("-o", "-c"):
            skip = a == "-o"
            continue
        if a.startswith("-I"):
            if os.path.realpath(a[2:]) in allowed:
                out.append(a)
            continue
        if a.startswith("-O") or a.startswith("-g") or not a.startswith("-"):
            continue
        out.append(a)
    return out + ["-I" + supplied_dir, "-O0", "-g0"]


def nm(obj, *opts):
    res = subprocess.run(["nm", "-C", *opts, obj], capture_output=True, text=True, check=True)
    syms = set()
    for line in res.stdout.splitlines():
        parts = line.split(None, 2) if not line.startswith(" ") else line.split(None, 1)
        if len(parts) >= 2:
            syms.add(parts[-1])
    return syms


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--module", default="ncxv3")
    ap.add_argument("--ns", default="ncxv3")
    ap.add_argument("-j", type=int, default=2)
    ap.add_argument("-v", action="store_true", help="name the sources that use each symbol")
    ap.add_argument("--without", action="append", default=[],
                    help="leave out a shared source (to see what a move would cut)")
    opt = ap.parse_args()

    cxx, args, cwd = module_flags(opt.build, opt.module)
    sources = sorted(os.path.join(ROOT, d, f) for d in SHARED
                     for f in os.listdir(os.path.join(ROOT, d))
                     if f.endswith(".cc") and f not in opt.without)

    failed = []
    with tempfile.TemporaryDirectory() as tmp:
        supplied = os.path.join(tmp, "supplied")
        os.mkdir(supplied)
        for h in SUPPLIED:
            os.symlink(os.path.join(ROOT, h), os.path.join(supplied, os.path.basename(h)))
        flags = keep_flags(args, opt.build, supplied)

        def build(src):
            obj = os.path.join(tmp, os.path.relpath(src, ROOT).replace("/", "_") + ".o")
            res = subprocess.run([cxx, *flags, "-c", src, "-o", obj], cwd=cwd,
                                 capture_output=True, text=True)
            return src, obj, res

        defined, used = set(), {}
        with concurrent.futures.ThreadPoolExecutor(opt.j) as pool:
            for src, obj, res in pool.map(build, sources):
                rel = os.path.relpath(src, ROOT)
                if res.returncode:
                    first = next((l for l in res.stderr.splitlines() if "error" in l), res.stderr)
                    failed.append((rel, first.strip()))
                    continue
                defined |= nm(obj, "--defined-only")
                for s in nm(obj, "-u"):
                    used.setdefault(s, []).append(os.path.basename(rel))

    prefix = opt.ns + "::"
    contract = {prefix + c for c in CONTRACT}
    missing = sorted(s for s in used
                     if s.startswith(prefix) and s not in defined and s not in contract)
    for rel, err in failed:
        print("does not compile alone: %s: %s" % (rel, err))
    for s in missing:
        print(s + ("    <- " + " ".join(sorted(used[s])) if opt.v else ""))
    print("%d sources, %d not compiled, %d symbols missing" %
          (len(sources), len(failed), len(missing)))
    return 1 if failed or missing else 0


if __name__ == "__main__":
    sys.exit(main())
