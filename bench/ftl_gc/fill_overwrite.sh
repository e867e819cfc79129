#!/bin/sh
# Fill a small model-card zone, overwrite it at random with verify while
# GC reclaims, read it all back, and print the write amplification of the
# overwrite: (host blocks + blocks GC moved) / host blocks.
#
#   fill_overwrite.sh NCX DIR [eb_per_schan=64] [spare=70] [loops=6] [jobs=1]
#
# DIR is made and holds the card image (256 KB erase blocks: the image's
# test geometry); delete it afterwards (it grows to the zone's raw size).
set -e
ncx=$1
dir=$2
ebs=${3:-64}
spare=${4:-70}
loops=${5:-6}
jobs=${6:-1}
if [ -z "$ncx" ] || [ -z "$dir" ] || [ -e "$dir" ]; then
    echo "usage: $0 NCX NEW_DIR [eb_per_schan] [spare] [loops] [jobs]" >&2
    exit 2
fi
mkdir -p "$dir/ncx-host/card0"
printf 'kind=gen3\ndbid=0x06000000\neb_pages=32\n' >"$dir/ncx-host/card0/card.conf"
cat >"$dir/run.ncx" <<EOF
insmod ncxcommon
insmod ncxv3 eb_per_schan=$ebs
ftl format a0 spare=$spare
scsi a0 capacity
reg read ncxdrivea0 alloc_stats
io a0 rw=write bs=32k iodepth=32 jobs=$jobs verify=1
reg read ncxdrivea0 gc
io a0 rw=randrw bs=4k iodepth=32 jobs=$jobs loops=$loops verify=1
reg read ncxdrivea0 gc
io a0 rw=read bs=32k iodepth=32 jobs=$jobs verify=1
EOF
ncx_abs=$(cd "$(dirname "$ncx")" && pwd)/$(basename "$ncx")
cd "$dir"
rc=0
"$ncx_abs" -q run.ncx >run.out 2>&1 || rc=$?
grep -E '^(zone a0: formatted|scsi a0: capacity|io a0: (rw=|reads|verify)|error)' run.out
grep -E '^GC (blocks moved|collision|segs|SOS|rate half|rate zero|rate inc) ' run.out
awk '
/^io a0: rw=/ { split($3, r, "="); split($4, b, "="); rw = r[2]; bs = b[2]; next }
/^io a0: reads/ { w = $6; sub(",", "", w); if (rw == "randrw") host = w * bs / 4096 }
/^GC blocks moved/ { if (rw == "write") before = $NF; else moved = $NF - before }
END {
    if (host) printf("overwrite: host blocks %d, GC blocks moved %d, write amplification %.3f\n",
                     host, moved, (host + moved) / host)
}' run.out
# The victim rule's model at the share of the flash the user does not get,
# and at the share the collector lets data use: it keeps the passive
# segments between T - 2P and T (T the data segments, P the pools) and has
# about 2P open, so data lives on about T + P of them (4 MB each here).
model=$(dirname "$ncx_abs")/bench_ftl_gc
if [ -x "$model" ]; then
    echo "model at the format's spare:"
    "$model" 512 128 4 "$(awk -v s="$spare" 'BEGIN { printf("%.3f", s / (100 - s)) }')" | tail -1
    data=$(awk '
/^scsi a0: capacity/ { cap = $4 }
/Passive threshold:/ { t = $NF }
/^[0-9a-f][0-9a-f]\t/ && !seen[$1]++ { p++ }
END { if (cap && t) printf("%.3f", (t + p) * 4194304 / cap - 1) }' run.out)
    if [ -n "$data" ]; then
        echo "model at the spare the collector's threshold leaves data:"
        "$model" 512 128 4 "$data" | tail -1
    fi
fi
exit $rc
