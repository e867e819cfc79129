#!/usr/bin/env bash
# SIGKILL to nbdkit while the plugin serves a zone's disk: a server that
# crashes must lose nothing its clients were told is written.
#   nbd_kill.sh NCX PLUGIN DIR CYCLES [SEED]
# Each cycle serves the first 4 MiB of a formatted zone's disk and writes it
# whole with nbdcopy, a file of blocks stamped with the journal's next
# generation (`ncx journal-write`: the copy is journalled as sent before it
# starts, and as acknowledged once nbdcopy has ended well), then kills
# nbdkit with SIGKILL: on odd cycles once nbdcopy has finished, on even ones
# at a random moment within the time the last finished copy took, so that
# it lands among the copy's writes (each line says whether the kill cut it
# short). Every other pair of cycles the plugin recovers the killed image
# first (nbdkit started and stopped cleanly); then `ncx verify-journal`
# reads back every journalled block: after a finished copy each must hold
# it, after one cut short the last finished copy's or the new one's, and
# from then on the value it read. Exit 0 when every check held, 1 at the
# first that did not (its folder kept), 77 when nbdkit, nbdcopy or
# nbdinfo is missing.
set -u
ncx=$1 plugin=$2 dir=$3 cycles=$4 seed=${5:-1}
for t in nbdkit nbdcopy nbdinfo; do
  command -v "$t" > /dev/null || { echo "SKIP: $t is not installed"; exit 77; }
done
rm -rf "$dir" && mkdir -p "$dir" && cd "$dir" || exit 1
fail() { echo "FAIL: $*"; echo "(folder kept: $dir)"; exit 1; }
load="insmod ncxcommon; insmod ncxv3"
"$ncx" -q -c "$load; ftl format a0" > format.log 2>&1 ||
  fail "ncx: ftl format a0: $(cat format.log)"
uri="nbd+unix:///?socket=$dir/sock"
start() {
  rm -f sock
  nbdkit -f -U "$dir/sock" --filter=truncate "$plugin" image=ncx-host disk=a0 truncate=4M \
    2>> nbdkit.log &
  pid=$!
  for _ in $(seq 1000); do [ -S sock ] && break; sleep 0.01; done
  # The plugin brings the stack up as the first client connects (a second
  # or more): a copy timed from there would be killed in that bring-up,
  # before its first write.
  nbdinfo --size "$uri" > /dev/null 2>&1 || fail "nbdkit did not start"
}
# ncx journal-write from a folder of its own: its host's card is not the
# image nbdkit holds.
mkdir -p jw
jw() { (cd jw && "$ncx" -q -c "journal-write ../journal $1 ../$2 ${3:-}"); }
# The counts of every check: blocks, in flight (old and new), lost, corrupt, unreadable.
sums=(0 0 0 0 0 0)
check() { # check WHAT: verify-journal on the image nbdkit left
  "$ncx" -q -c "$load; verify-journal a0 journal" > check.txt 2>&1 ||
    fail "$1: $(grep -E 'verify-journal a0: (blocks|lba)|error' check.txt | head -8)"
  local n
  n=($(sed -n 's/^verify-journal a0: blocks \([0-9]*\), intact [0-9]*, in flight old \([0-9]*\), in flight new \([0-9]*\), lost \([0-9]*\), corrupt \([0-9]*\), unreadable \([0-9]*\)$/\1 \2 \3 \4 \5 \6/p' check.txt))
  [ ${#n[@]} -eq 6 ] || fail "$1: no counts from verify-journal: $(cat check.txt)"
  for i in 0 1 2 3 4 5; do sums[$i]=$((sums[i] + n[i])); done
}
RANDOM=$seed
killed=0
cut=0      # kills that ended a copy before its end
by_plugin=0 # checks after the plugin's own recovery of the killed image
copy_us=100000
for c in $(seq 1 "$cycles"); do
  start
  jw submit data.img 8192 > submit.txt 2>&1 ||
    fail "cycle $c: $(cat submit.txt)"
  if [ $((c % 2)) -eq 1 ]; then
    t0=$(date +%s%N)
    nbdcopy data.img "$uri" || fail "cycle $c: nbdcopy to the disk"
    copy_us=$((($(date +%s%N) - t0) / 1000))
    ended=1 us=-1
    kill -9 $pid; wait $pid 2> /dev/null
  else
    nbdcopy data.img "$uri" 2> /dev/null & cp=$!
    us=$(((RANDOM * 32768 + RANDOM) % (copy_us > 0 ? copy_us : 1)))
    sleep "$((us / 1000000)).$(printf %06d $((us % 1000000)))"
    kill -9 $pid; wait $pid 2> /dev/null
    wait $cp 2> /dev/null && ended=1 || ended=0
    [ $ended -eq 0 ] && cut=$((cut + 1))
  fi
  # Every write of a copy that ended well was answered before the kill.
  if [ $ended -eq 1 ]; then
    jw ack data.img > ack.txt 2>&1 ||
      fail "cycle $c: $(cat ack.txt)"
  fi
  killed=$((killed + 1))
  how="ncx"
  if [ $((c % 4)) -ge 2 ]; then
    start
    kill $pid; wait $pid 2> /dev/null
    by_plugin=$((by_plugin + 1)) how="the plugin"
  fi
  check "cycle $c"
  if [ $us -lt 0 ]; then
    what="killed after the copy"
  elif [ $ended -eq 0 ]; then
    what="killed during the copy, $((us / 1000)) ms in (a copy takes $((copy_us / 1000)) ms)"
  else
    what="killed $((us / 1000)) ms in, after the copy had ended"
  fi
  echo "cycle $c: $what; recovered by $how; $(sed -n 's/^verify-journal a0: //p' check.txt | tail -n +2 | head -1)"
done
echo "nbd_kill: $cycles cycles, $killed kills ($cut of them during a copy, $by_plugin recovered" \
  "by the plugin first); blocks checked ${sums[0]}, in flight $((sums[1] + sums[2])), lost" \
  "${sums[3]}, corrupt ${sums[4]}, unreadable ${sums[5]}"
