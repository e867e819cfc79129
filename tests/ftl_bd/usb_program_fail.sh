#!/bin/bash
# Unaligned writes while every K-th program fails (K from 30 to 50), then
# the journal read back after `ftl down`/`ftl up` and again from a new ncx
# run on the same image. Usage: usb_program_fail.sh NCX RUNS PARALLEL [DIR]
# Prints one line a run and "N passed, N failed".
set -u
ncx=$(realpath "$1"); runs=$2; par=$3; top=${4:-$(mktemp -d)}
one() {
    local i=$1 every=$((30 + ($1 * 7) % 21)) d="$top/run$1"
    rm -rf "$d"; mkdir -p "$d"; cd "$d" || return 1
    local r=ok
    # With the kernel's lines: a partition that went read-only says so there.
    "$ncx" -c "insmod ncxcommon; insmod ncxv3 eb_per_schan=512; ftl format a0; \
nand fault 0 program program-fail every=$every; \
io a0 rw=randwrite bs=2560 size=4m iodepth=16 jobs=4 verify=1 journal=$d/J; nand clear 0; \
ftl down a0; ftl up a0; verify-journal a0 $d/J" > first.txt 2>&1 || r=fail
    "$ncx" -q -c "insmod ncxcommon; insmod ncxv3 eb_per_schan=512; verify-journal a0 $d/J" \
        > second.txt 2>&1 || r=fail
    grep -q "Segment header write failed\|READ-ONLY" first.txt && r="$r (read-only)"
    # Images are large: only a failed run's is kept.
    [ "$r" = ok ] || [ "$r" = "ok (read-only)" ] && rm -rf "$d/ncx-host" "$d/J"
    echo "run $i every=$every: $r"
}
export -f one; export ncx top
seq 1 "$runs" | xargs -P "$par" -I{} bash -c 'one {}' | tee "$top/summary.txt"
p=$(grep -c ": ok" "$top/summary.txt"); f=$(grep -c ": fail" "$top/summary.txt")
echo "$p passed, $f failed"
[ "$f" = 0 ]
