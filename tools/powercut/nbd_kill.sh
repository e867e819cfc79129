#!/usr/bin/env bash
# SIGKILL to nbdkit while the plugin serves a zone's disk: a server that
# crashes must lose nothing its clients were told is written.
#   nbd_kill.sh NCX PLUGIN DIR CYCLES [SEED]
# Each cycle serves the first 4 MiB of a formatted zone's disk, writes it
# whole with nbdcopy (one pattern a cycle, every 4 KiB block its own bytes)
# and kills nbdkit with SIGKILL: on odd cycles once nbdcopy has finished
# (every block written and flushed), on even ones at a random moment within
# the time the last finished copy took, so that it lands among the copy's
# writes (a copy takes about 0.1 s; each line says whether the kill cut it
# short, and the summary counts those). The next cycle's server reads the
# disk back first: after a
# finished copy every block must hold that cycle's pattern; after one cut
# short, each block the last finished copy's or the new one's. Exit 0 when
# every cycle held, 1 at the first that did not (its folder kept), 77 when
# nbdkit or nbdcopy is missing.
set -u
ncx=$1 plugin=$2 dir=$3 cycles=$4 seed=${5:-1}
for t in nbdkit nbdcopy python3; do
  command -v "$t" > /dev/null || { echo "SKIP: $t is not installed"; exit 77; }
done
rm -rf "$dir" && mkdir -p "$dir" && cd "$dir" || exit 1
fail() { echo "FAIL: $*"; echo "(folder kept: $dir)"; exit 1; }
"$ncx" -q -c "insmod ncxcommon; insmod ncxv3; ftl format a0" > format.log 2>&1 ||
  fail "ncx: ftl format a0: $(cat format.log)"
pattern() { # pattern CYCLE FILE: 1024 blocks of 4 KiB, each naming its cycle and block
  python3 - "$1" "$2" << 'EOF'
import struct, sys
c = int(sys.argv[1])
with open(sys.argv[2], "wb") as f:
    for b in range(1024):
        f.write((struct.pack("<QQ", c, b) * 256))
EOF
}
check() { # check FILE GOOD [NEW]: every block GOOD's (or NEW's)
  python3 - "$@" << 'EOF'
import struct, sys
data = open(sys.argv[1], "rb").read()
ok = {int(sys.argv[2])} | ({int(sys.argv[3])} if len(sys.argv) > 3 else set())
bad = 0
for b in range(1024):
    blk = data[b * 4096:(b + 1) * 4096]
    c, n = struct.unpack("<QQ", blk[:16])
    if n != b or blk != struct.pack("<QQ", c, b) * 256 or c not in ok:
        if bad < 5: print("block %d holds cycle %d block %d" % (b, c, n))
        bad += 1
print("blocks bad: %d" % bad)
sys.exit(1 if bad else 0)
EOF
}
start() {
  rm -f sock
  nbdkit -f -U "$dir/sock" --filter=truncate "$plugin" image=ncx-host disk=a0 truncate=4M \
    2>> nbdkit.log &
  pid=$!
  for _ in $(seq 1000); do [ -S sock ] && return 0; sleep 0.01; done
  fail "nbdkit did not start"
}
uri="nbd+unix:///?socket=$dir/sock"
RANDOM=$seed
good=0    # the last cycle whose copy finished (0: the zeroes of the format)
killed=0
cut=0     # kills that ended a copy before its end
copy_us=100000
for c in $(seq 1 "$cycles"); do
  start
  nbdcopy "$uri" back.img || fail "cycle $c: nbdcopy from the disk"
  if [ $good -eq 0 ]; then
    cmp -s back.img <(head -c 4194304 /dev/zero) || { [ $killed -gt 0 ] && check back.img 0 1 > check.txt; } ||
      fail "cycle $c: the disk does not hold what the last copy wrote"
  else
    check back.img $good ${new:-} > check.txt || fail "cycle $c: $(cat check.txt)"
  fi
  pattern $c data.img
  if [ $((c % 2)) -eq 1 ]; then
    t0=$(date +%s%N)
    nbdcopy data.img "$uri" || fail "cycle $c: nbdcopy to the disk"
    copy_us=$((($(date +%s%N) - t0) / 1000))
    kill -9 $pid; wait $pid 2> /dev/null
    good=$c new=""
  else
    nbdcopy data.img "$uri" 2> /dev/null & cp=$!
    us=$(((RANDOM * 32768 + RANDOM) % (copy_us > 0 ? copy_us : 1)))
    sleep "$((us / 1000000)).$(printf %06d $((us % 1000000)))"
    kill -9 $pid; wait $pid 2> /dev/null
    wait $cp 2> /dev/null && ended=1 || ended=0
    [ $ended -eq 0 ] && cut=$((cut + 1))
    new=$c
  fi
  killed=$((killed + 1))
  if [ -z "${new:-}" ]; then
    echo "cycle $c: killed after the copy"
  elif [ $ended -eq 0 ]; then
    echo "cycle $c: killed during the copy, $((us / 1000)) ms in (a copy takes $((copy_us / 1000)) ms)"
  else
    echo "cycle $c: killed $((us / 1000)) ms in, after the copy had ended"
  fi
done
start
nbdcopy "$uri" back.img || fail "last check: nbdcopy from the disk"
check back.img $good ${new:-} > check.txt || fail "last check: $(cat check.txt)"
kill $pid; wait $pid 2> /dev/null
echo "nbd_kill: $cycles cycles, $killed kills ($cut of them during a copy), nothing lost"
